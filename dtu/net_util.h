// Small socket and store helpers the channel and report threads share.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "kiv/uci.h"

namespace kiv::dtu {

// First IPv4 address of host with port; false when the name does not resolve.
bool resolve_ipv4(const char* host, uint16_t port, sockaddr_in& out);
// SO_KEEPALIVE with the given idle time, 5 s interval, 3 probes; TCP_NODELAY
// when nodelay is set.
void set_tcp_keepalive(int fd, int idle_s, bool nodelay);
// select() for reading on fd for at most wait_ms: > 0 readable, 0 time-out,
// < 0 error (EINTR included).
int wait_readable(int fd, uint64_t wait_ms);
// The store of the volatile status packages under /tmp (module_info).
kiv::uci::Context& status_store();

}  // namespace kiv::dtu
