// IPv4 name resolution and TCP connects with a time limit. A connect never
// blocks longer than its limit, whatever the peer does; the socket comes
// back blocking, owned by the caller.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "kiv/fd.h"

namespace kiv {

// The first IPv4 address of host, a dotted address or a name; false when it
// does not resolve. resolver_error, when given, receives the resolver's code
// (0, or EAI_... as getaddrinfo returns it; EAI_NONAME for an empty host).
bool resolve_ipv4(const char* host, in_addr& out, int* resolver_error = nullptr);
// The same as a socket address with the port set.
bool resolve_ipv4(const char* host, uint16_t port, sockaddr_in& out, int* resolver_error = nullptr);

// Why tcp_connect failed: the name, the socket, the peer (refused,
// unreachable, ...) or the time limit.
enum class ConnectFailure { None, Resolve, Socket, Connect, TimedOut };

// Connects the socket fd to peer within limit_ms. 0 when connected; -1 with
// errno set otherwise (ETIMEDOUT when the limit passed). fd keeps its
// blocking mode.
int connect_within(int fd, const sockaddr_in& peer, uint64_t limit_ms);

// TCP keep-alive probes: first after idle_s of silence, then every
// interval_s, the connection dropped after count unanswered.
struct TcpKeepalive {
  int idle_s = 30;
  int interval_s = 5;
  int count = 3;
};
struct TcpOptions {
  bool nodelay = true;
  bool keepalive = true;
  TcpKeepalive probes = {};
};
void set_tcp_options(int fd, const TcpOptions& options);

// Resolves host, makes a socket (close-on-exec), sets the options and
// connects within limit_ms. An invalid Fd on failure, why says which step.
Fd tcp_connect(const char* host, uint16_t port, uint64_t limit_ms, const TcpOptions& options = {},
               ConnectFailure* why = nullptr);

}  // namespace kiv
