// Small socket helper the channel and report threads share.
#pragma once
#include <cstdint>

namespace kiv::dtu {

// select() for reading on fd for at most wait_ms: > 0 readable, 0 time-out,
// < 0 error (EINTR included).
int wait_readable(int fd, uint64_t wait_ms);

}  // namespace kiv::dtu
