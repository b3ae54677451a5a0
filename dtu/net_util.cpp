/*
 * Waits until one socket is readable or wait_ms passes: 2500 ms becomes a 2 s, 500000 µs select()
 * time-out.
 */
#include "net_util.h"

#include <sys/select.h>

namespace kiv::dtu {

int wait_readable(int fd, uint64_t wait_ms) {
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(fd, &rfds);
  timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
  return ::select(fd + 1, &rfds, nullptr, nullptr, &tv);
}

}  // namespace kiv::dtu
