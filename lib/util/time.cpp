#include "kiv/time.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace kiv {

void sleep_ms(uint64_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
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

uint64_t time_divisor(const char* env_var) {
  const char* text = std::getenv(env_var);
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return (end == nullptr || *end != '\0' || v == 0 || v > 100000) ? 1 : static_cast<uint64_t>(v);
}

uint64_t divided_ms(uint64_t ms, uint64_t divisor) {
  uint64_t scaled = ms / divisor;
  return ms > 0 && scaled == 0 ? 1 : scaled;
}

}  // namespace kiv
