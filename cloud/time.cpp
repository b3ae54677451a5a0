// Pauses of the agent, divided by $KIV_CLOUD_TIME_DIVISOR for tests and demos.
#include <cstdarg>
#include <cstdio>

#include "cloud.h"
#include "kiv/time.h"

namespace kiv::cloud {

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

uint64_t time_divisor() {
  static const uint64_t divisor = kiv::time_divisor("KIV_CLOUD_TIME_DIVISOR");
  return divisor;
}

uint64_t scaled_ms(uint64_t ms) { return kiv::divided_ms(ms, time_divisor()); }

void pause_ms(uint64_t ms) { kiv::sleep_ms(scaled_ms(ms)); }

void pause_s(unsigned seconds) { pause_ms(uint64_t{seconds} * 1000); }

}  // namespace kiv::cloud
