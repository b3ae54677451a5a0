// TCP connections of the service: to the tunnel server and to the local web
// server, and whole-packet writes.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>

#include "kiv/net.h"
#include "owp.h"

namespace kiv::owp {

// The tunnel and each local connection share these keep-alive settings. Only a failed name lookup
// or a failed connect is printed here. Any other failure reason passes without output.
int connect_tcp(const std::string& host, uint16_t port, uint64_t connect_ms) {
  kiv::TcpOptions options;
  options.probes = kiv::TcpKeepalive{.idle_s = 30, .interval_s = 5, .count = 2};
  kiv::ConnectFailure why = kiv::ConnectFailure::None;
  kiv::Fd fd = kiv::tcp_connect(host.c_str(), port, connect_ms, options, &why);
  if (why == kiv::ConnectFailure::Resolve) {
    std::printf("==%s\n", host.c_str());
  } else if (why == kiv::ConnectFailure::Connect) {
    std::printf("connect socket error\n");
  }
  return fd.release();
}

bool send_all(int fd, std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 4;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    // Empty pieces take no slot. A fifth non-empty piece fails the whole call before any byte is
    // written.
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
    // MSG_NOSIGNAL turns a write to a peer that has closed into an EPIPE error instead of a
    // SIGPIPE.
    ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same iovec range is sent again.
      if (errno == EINTR) continue;
      return false;
    }
    // Step over what was written; a short write continues where it stopped.
    size_t left = static_cast<size_t>(n);
    // With pieces of 11 and 100 bytes and n = 50, the first piece is used up (left 39), first
    // becomes 1, and the second piece shrinks to 61 bytes starting 39 bytes in.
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
