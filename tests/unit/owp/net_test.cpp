// The service's sockets: the options of its connections, and whole-packet
// writes that survive short writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kiv/fd.h"
#include "owp.h"

namespace {

int get_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(OwpConnect, KeepAliveAndNoDelayOnEveryConnection) {
  kiv::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  kiv::Fd fd(kiv::owp::connect_tcp("127.0.0.1", port, 10000));
  ASSERT_TRUE(fd.valid());
  struct Option {
    int level, name, want;
    const char* what;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive"}, {IPPROTO_TCP, TCP_NODELAY, 1, "no delay"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 30, "idle"},     {IPPROTO_TCP, TCP_KEEPINTVL, 5, "interval"},
      {IPPROTO_TCP, TCP_KEEPCNT, 2, "probes"},
  };
  for (const auto& o : options) EXPECT_EQ(get_int(fd.get(), o.level, o.name), o.want) << o.what;
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again once connected";

  listener.reset();  // nothing listens on the port now
  EXPECT_EQ(kiv::owp::connect_tcp("127.0.0.1", port, 10000), -1);
}

void on_alarm(int) {}

TEST(OwpSendAll, ShortWritesAreContinuedAcrossPieces) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  kiv::Fd writer(sv[0]), reader(sv[1]);
  int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string head(11, 'h'), body(1 << 20, '\0'), tail(3000, 't');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const std::string want = head + body + tail;

  std::string got;
  // The reader starts with SIGALRM blocked, so every alarm lands on the
  // writer; a reader interrupted would stop draining and the writer would
  // block for good.
  sigset_t alarm_only, before;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &alarm_only, &before);
  std::thread drain([&] {
    char buf[1500];  // small reads: the writer keeps finding the buffer full
    while (got.size() < want.size()) {
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  // A signal every millisecond interrupts the blocked write: it returns what
  // it wrote so far, or fails with EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, &old);
  itimerval every{{0, 1000}, {0, 1000}}, off{};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  auto as_span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::span<const uint8_t> pieces[] = {as_span(head), as_span(body), as_span(tail)};
  const bool sent = kiv::owp::send_all(writer.get(), pieces);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  drain.join();

  EXPECT_TRUE(sent);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes lost, doubled or out of order";
}

}  // namespace
