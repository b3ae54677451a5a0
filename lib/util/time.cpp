/*
 * Millisecond sleeps that resume after signal interruptions, and a monotonic millisecond clock for
 * measuring intervals.
 */
#include "kiv/time.h"

#include <cerrno>
#include <ctime>

namespace kiv {

void sleep_ms(uint64_t ms) {
  // Example: 1500 ms becomes 1 s plus 500000000 ns.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
  // On EINTR, nanosleep stores the unslept remainder, so the loop sleeps only what is left; any
  // other error ends the sleep early.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
    req = rem;
  }
}

void sleep_s(unsigned seconds) { sleep_ms(static_cast<uint64_t>(seconds) * 1000); }

uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace kiv
