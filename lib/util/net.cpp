/*
 * Resolves IPv4 hosts and opens TCP connections within a time limit. tcp_connect first resolves
 * through resolve_ipv4, which tries a numeric address before getaddrinfo. It then creates a
 * close-on-exec socket, applies TcpOptions and calls connect_within. connect_within makes the
 * descriptor non-blocking only for the wait and restores its flags afterwards. Failures come back
 * as ConnectFailure values, while errno keeps the cause.
 */
#include "kiv/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "kiv/time.h"

namespace kiv {

bool resolve_ipv4(const char* host, in_addr& out, int* resolver_error) {
  int ignored = 0;
  // rc refers to the caller's slot or to a local, so later writes need no null checks; it holds an
  // EAI_* code, or 0 on success.
  int& rc = resolver_error != nullptr ? *resolver_error : ignored;
  rc = 0;
  if (host == nullptr || *host == '\0') {
    rc = EAI_NONAME;
    return false;
  }
  if (::inet_pton(AF_INET, host, &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  rc = ::getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    // A success that returns no result is still reported as a failure, with EAI_NONAME, so a
    // failed call never leaves 0 behind.
    if (rc == 0) rc = EAI_NONAME;
    return false;
  }
  // Only the first result is used.
  out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

bool resolve_ipv4(const char* host, uint16_t port, sockaddr_in& out, int* resolver_error) {
  // Zeroing first clears sin_zero and every field not set below.
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return resolve_ipv4(host, out.sin_addr, resolver_error);
}

int connect_within(int fd, const sockaddr_in& peer, uint64_t limit_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const bool was_blocking = (flags & O_NONBLOCK) == 0;
  if (was_blocking) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  // Only EINPROGRESS leads to waiting; an immediate success or any other error goes straight to
  // restoring the flags.
  if (rc != 0 && errno == EINPROGRESS) {
    // The limit counts from here, so a poll retried after EINTR waits only for the time left.
    const uint64_t deadline = mono_ms() + limit_ms;
    for (;;) {
      const uint64_t now = mono_ms();
      if (now >= deadline) {
        errno = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(deadline - now));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        errno = ETIMEDOUT;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Writable means the attempt has finished; SO_ERROR tells success from failure, and an error
      // such as ECONNREFUSED is moved into errno.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) break;
      if (err != 0) {
        errno = err;
        break;
      }
      rc = 0;
      break;
    }
  }
  // fcntl may change errno, so the connect error is saved around restoring the flags.
  const int saved = errno;
  if (was_blocking) ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc == 0 ? 0 : -1;
}

void set_tcp_options(int fd, const TcpOptions& options) {
  const int one = 1;
  if (options.nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keepalive timing is set only together with SO_KEEPALIVE; a failure of any setsockopt here is
  // ignored.
  if (options.keepalive) {
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.probes.idle_s, sizeof options.probes.idle_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.probes.interval_s, sizeof options.probes.interval_s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.probes.count, sizeof options.probes.count);
  }
}

Fd tcp_connect(const char* host, uint16_t port, uint64_t limit_ms, const TcpOptions& options,
               ConnectFailure* why) {
  ConnectFailure ignored;
  ConnectFailure& failure = why != nullptr ? *why : ignored;
  failure = ConnectFailure::None;
  sockaddr_in peer{};
  if (!resolve_ipv4(host, port, peer)) {
    failure = ConnectFailure::Resolve;
    return Fd();
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    failure = ConnectFailure::Socket;
    return fd;
  }
  set_tcp_options(fd.get(), options);
  if (connect_within(fd.get(), peer, limit_ms) != 0) {
    // ETIMEDOUT comes either from the deadline or from the socket's own error, and both map to
    // TimedOut.
    failure = errno == ETIMEDOUT ? ConnectFailure::TimedOut : ConnectFailure::Connect;
    return Fd();
  }
  return fd;
}

}  // namespace kiv
