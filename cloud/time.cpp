// Pauses of the agent, divided by $KIV_CLOUD_TIME_DIVISOR for tests and demos.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cloud.h"
#include "kiv/time.h"

namespace cloud {

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

uint64_t time_divisor() {
  static const uint64_t divisor = [] {
    const char* text = std::getenv("KIV_CLOUD_TIME_DIVISOR");
    if (text == nullptr || *text == '\0') return uint64_t{1};
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == nullptr || *end != '\0' || v == 0 || v > 100000) return uint64_t{1};
    return static_cast<uint64_t>(v);
  }();
  return divisor;
}

uint64_t scaled_ms(uint64_t ms) {
  uint64_t scaled = ms / time_divisor();
  return (ms > 0 && scaled == 0) ? 1 : scaled;
}

void pause_ms(uint64_t ms) { kiv::sleep_ms(scaled_ms(ms)); }

void pause_s(unsigned seconds) { pause_ms(uint64_t{seconds} * 1000); }

}  // namespace cloud
