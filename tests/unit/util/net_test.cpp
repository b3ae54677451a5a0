// TCP connects on loopback: one that completes, one refused, one that the
// peer never answers (its accept queue is full) and that the limit ends.
#include "kiv/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// A listening socket on a free loopback port.
kiv::Fd listen_loopback(int backlog, uint16_t& port) {
  // Binding a zeroed address leaves the port at 0, so the kernel picks a free loopback port;
  // getsockname below reads that port back.
  kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If any step fails, the function returns an empty Fd and leaves port unchanged. Callers check
  // the Fd before they use port.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0) {
    return kiv::Fd();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int option(int fd, int level, int name) {
  // Starts at -1, so a getsockopt that fails reads as -1 rather than as a value one of the checks
  // could accept.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Resolve, TakesDottedAddressesAndRefusesEmptyNames) {
  sockaddr_in a{};
  // The overload with a port fills a whole sockaddr_in. The other overload fills an in_addr and
  // can report the lookup's return code through rc.
  ASSERT_TRUE(kiv::resolve_ipv4("127.0.0.1", 8080, a));
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 8080);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  in_addr b{};
  // Seeded with -1, so the check below proves a successful lookup writes 0 into rc.
  int rc = -1;
  EXPECT_TRUE(kiv::resolve_ipv4("127.0.0.1", b, &rc));
  EXPECT_EQ(rc, 0);
  // An empty name fails with the getaddrinfo code EAI_NONAME. A null name is refused even without
  // rc.
  EXPECT_FALSE(kiv::resolve_ipv4("", b, &rc));
  EXPECT_EQ(rc, EAI_NONAME);
  EXPECT_FALSE(kiv::resolve_ipv4(nullptr, b));
}

TEST(TcpConnect, ConnectsBlockingWithTheOptionsSet) {
  uint16_t port = 0;
  kiv::Fd server = listen_loopback(4, port);
  ASSERT_TRUE(server);
  kiv::TcpOptions opts;
  // The three values come back below as TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, in that
  // order.
  opts.probes = kiv::TcpKeepalive{30, 5, 2};
  // Seeded with a failure, so the check below proves that tcp_connect writes None when it
  // succeeds.
  kiv::ConnectFailure why = kiv::ConnectFailure::Socket;
  kiv::Fd fd = kiv::tcp_connect("127.0.0.1", port, 5000, opts, &why);
  ASSERT_TRUE(fd) << static_cast<int>(why);
  EXPECT_EQ(why, kiv::ConnectFailure::None);
  // The finished socket must be back in blocking mode and must keep close-on-exec, whatever mode
  // the connect itself used.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Only probes was set, yet TCP_NODELAY and SO_KEEPALIVE are both expected to be on.
  EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 2);
}

TEST(TcpConnect, NamesTheStepThatFailed) {
  uint16_t port = 0;
  {
    // The listener closes at the end of this scope, so port names a loopback port nothing listens
    // on and a connect to it is refused.
    kiv::Fd gone = listen_loopback(1, port);
    ASSERT_TRUE(gone);
  }  // closed: the port refuses
  kiv::ConnectFailure why = kiv::ConnectFailure::None;
  EXPECT_FALSE(kiv::tcp_connect("127.0.0.1", port, 5000, {}, &why));
  EXPECT_EQ(why, kiv::ConnectFailure::Connect);
  // An empty host fails before any socket is connected, so the reported step is Resolve, not
  // Connect.
  EXPECT_FALSE(kiv::tcp_connect("", port, 5000, {}, &why));
  EXPECT_EQ(why, kiv::ConnectFailure::Resolve);
}

TEST(ConnectWithin, EndsAConnectThePeerNeverAnswers) {
  uint16_t port = 0;
  // A backlog of 0 keeps the accept queue as short as the kernel allows, so few connects are
  // needed to fill it.
  kiv::Fd server = listen_loopback(0, port);
  ASSERT_TRUE(server);
  sockaddr_in peer{};
  ASSERT_TRUE(kiv::resolve_ipv4("127.0.0.1", port, peer));
  // Fill the accept queue that nobody takes from; the kernel then drops
  // further handshakes and a connect waits. Bounded: a kernel that keeps
  // accepting ends the test as skipped.
  std::vector<kiv::Fd> queued;
  for (int i = 0; i < 16; ++i) {
    kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    errno = 0;
    // Each connect gets 300 ms. A nonzero result means the handshake went unanswered, and
    // tcp_connect with the same limit must then fail with TimedOut.
    if (kiv::connect_within(fd.get(), peer, 300) != 0) {
      EXPECT_EQ(errno, ETIMEDOUT);
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking mode kept";
      kiv::ConnectFailure why = kiv::ConnectFailure::None;
      EXPECT_FALSE(kiv::tcp_connect("127.0.0.1", port, 300, {}, &why));
      EXPECT_EQ(why, kiv::ConnectFailure::TimedOut);
      return;
    }
    // Kept open until the test returns, so each finished handshake keeps its place in the queue.
    queued.push_back(std::move(fd));
  }
  GTEST_SKIP() << "the loopback peer accepted every handshake";
}

}  // namespace
