/*
 * Loopback helpers for the DTU process tests, plus the DtuRigTest fixture. Every reading helper
 * polls in short steps until a byte count, a window or the peer's close ends it, so a silent
 * daemon fails a test after a bounded time instead of hanging it. start writes the options, then
 * starts mcu_sim, kiv_dtu and the device connection in that order.
 */
#include "net_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "kiv/time.h"

namespace dtu_test {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

namespace {
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

uint16_t free_port(int type) {
  kiv::Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return port_of(fd.get());
}

std::string read_stream(int fd, size_t n, int window_ms) {
  std::string got;
  const uint64_t end = kiv::mono_ms() + static_cast<uint64_t>(window_ms);
  while (got.size() < n && kiv::mono_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    // 20 ms steps let the loop see the deadline; one recv can bring more than n bytes.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // The peer's close or an error ends reading with what arrived so far.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool closed_by_peer(int fd, int window_ms) {
  const uint64_t end = kiv::mono_ms() + static_cast<uint64_t>(window_ms);
  while (kiv::mono_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Arriving data is dropped; only end-of-stream or a reset counts as closed.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

kiv::Fd connect_to(uint16_t port) {
  // 200 tries 50 ms apart, about 10 s for the daemon to listen, each on a new socket.
  for (int i = 0; i < 200; ++i) {
    kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    kiv::sleep_ms(50);
  }
  return kiv::Fd();
}

UdpPeer::UdpPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback(port);
  ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // 4 << 20 asks for 4 MiB so a datagram burst queues; the kernel may grant less.
  int big = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

uint16_t UdpPeer::port() const { return port_of(fd_.get()); }

bool UdpPeer::send_to(uint16_t port, const std::string& bytes) {
  sockaddr_in a = loopback(port);
  return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::string UdpPeer::receive(int timeout_ms, uint16_t* from_port) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return "";
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void DtuRigTest::TearDown() {
  if (HasFailure()) {
    const std::string out = rig_.dtu_stdout();
    std::printf("---- KIV_DTU log ----\n%s\n---- stdout (tail) ----\n%s\n", rig_.dtu_log().c_str(),
                out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
  }
}

void DtuRigTest::start(const Options& o) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  rig_.configure(o);
  ASSERT_TRUE(rig_.start_mcu());
  ASSERT_TRUE(rig_.start_dtu());
  ASSERT_TRUE(rig_.device_connect());
  auto mode = o.find("basic.wkmod");
  if (mode != o.end() && mode->second == "HTTPD") {
    // Serial data before the HTTP thread is ready is dropped.
    ASSERT_TRUE(wait_for([&] { return rig_.dtu_stdout().find("httpd client started") != std::string::npos; }));
  }
}

bool DtuRigTest::link_flag_becomes(char letter, const std::string& word) {
  // Letter 'a' reads /tmp/sockalk; the whole content must equal word, so a trailing newline won't
  // match.
  const std::string file = std::string("/tmp/sock") + letter + "lk";
  return wait_for([&] { return rig_.sandbox().read(file) == word; });
}

}  // namespace dtu_test
