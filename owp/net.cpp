// TCP connections of the service: to the tunnel server and to the local web
// server, and whole-packet writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv/fd.h"
#include "kiv/time.h"
#include "owp.h"

namespace kiv::owp {

namespace {

bool resolve(const std::string& host, in_addr& out) {
  if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    std::printf("==%s\n", host.c_str());
    return false;
  }
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

void set_int(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

int connect_tcp(const std::string& host, uint16_t port, uint64_t connect_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!resolve(host, to.sin_addr)) return -1;
  kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  set_int(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, 30);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, 5);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, 2);
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno != EINPROGRESS) {
    std::printf("connect socket error\n");
    return -1;
  }
  if (rc != 0) {
    const uint64_t deadline = kiv::mono_ms() + connect_ms;
    for (;;) {
      uint64_t now = kiv::mono_ms();
      if (now >= deadline) return -1;  // timed out: the socket is closed
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(deadline - now));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        std::printf("connect socket error\n");
        return -1;
      }
      break;
    }
  }
  ::fcntl(fd.get(), F_SETFL, flags);
  return fd.release();
}

bool send_all(int fd, std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 4;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (count == kMaxPieces) return false;
    iov[count].iov_base = const_cast<uint8_t*>(p.data());
    iov[count].iov_len = p.size();
    ++count;
  }
  size_t first = 0;
  while (first < count) {
    msghdr mh{};
    mh.msg_iov = iov + first;
    mh.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Step over what was written; a short write continues where it stopped.
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace kiv::owp
