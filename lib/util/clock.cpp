/*
 * Reads millisecond settings and a time divisor from environment variables, caching each after its
 * first read until reload() reads the variable again. ScaledClock divides waits by the divisor and
 * keeps any nonzero wait at least 1 ms long; EnvMs holds a millisecond value that falls back to a
 * given default.
 */
#include "kiv/clock.h"

#include <cstdlib>

#include "kiv/time.h"

namespace kiv {

// Anything but a whole decimal from 1 to 100000 gives 1, so a bad or missing setting leaves times
// unscaled.
uint64_t time_divisor(const char* env_var) {
  const char* text = std::getenv(env_var);
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return (end == nullptr || *end != '\0' || v == 0 || v > 100000) ? 1 : static_cast<uint64_t>(v);
}

uint64_t divided_ms(uint64_t ms, uint64_t divisor) {
  uint64_t scaled = ms / divisor;
  // Rounds a nonzero wait up to 1 ms so it stays a wait: 5 ms over divisor 10 gives 0, returned as
  // 1.
  return ms > 0 && scaled == 0 ? 1 : scaled;
}

uint64_t ScaledClock::divisor() const {
  uint64_t d = divisor_.load();
  // 0 marks the divisor as unread, which works because time_divisor() never returns 0.
  if (d == 0) {
    // Two first users may both read the variable: they read the same value.
    d = time_divisor(variable_);
    divisor_.store(d);
  }
  return d;
}

uint64_t ScaledClock::scaled_ms(uint64_t ms) const { return divided_ms(ms, divisor()); }

void ScaledClock::pause_ms(uint64_t ms) const { sleep_ms(scaled_ms(ms)); }

void ScaledClock::pause_s(unsigned seconds) const { pause_ms(uint64_t{seconds} * 1000); }

void ScaledClock::reload() { divisor_.store(time_divisor(variable_)); }

uint64_t env_ms(const char* variable, uint64_t fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // The unread marker is no value a setting can take.
  if (end == text || *end != '\0' || v == ~0ULL) return fallback;
  return v;
}

uint64_t EnvMs::get() const {
  uint64_t v = value_.load();
  if (v == kUnread) {
    v = env_ms(variable_, fallback_);
    value_.store(v);
  }
  return v;
}

void EnvMs::reload() { value_.store(env_ms(variable_, fallback_)); }

}  // namespace kiv
