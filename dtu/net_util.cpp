#include "net_util.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

namespace kiv::dtu {

bool resolve_ipv4(const char* host, uint16_t port, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  out.sin_port = htons(port);
  return true;
}

void set_tcp_keepalive(int fd, int idle_s, bool nodelay) {
  const int one = 1, intvl = 5, cnt = 3;
  if (nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

int wait_readable(int fd, uint64_t wait_ms) {
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(fd, &rfds);
  timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
  return ::select(fd + 1, &rfds, nullptr, nullptr, &tv);
}

kiv::uci::Context& status_store() {
  static kiv::uci::Context ctx = [] {
    kiv::uci::Context c;
    c.confdir = "/tmp";
    return c;
  }();
  return ctx;
}

}  // namespace kiv::dtu
