// The scaled clock of a daemon: its built-in pauses and periods divided by
// the integer in its divisor variable (KIV_DTU_TIME_DIVISOR, ...) for tests
// and demos. A daemon defines one, constinit, at namespace scope:
//
//   constinit kiv::ScaledClock clock{"KIV_CLOUD_TIME_DIVISOR"};
//
// The variable is read at the first use, by whichever thread comes first;
// every thread sees the same divisor. reload() reads it again (tests that
// change it). Rounding is divided_ms(): a pause never becomes 0 ms unless it
// was 0. Sleeps resume after a signal.
#pragma once
#include <atomic>
#include <cstdint>

namespace kiv {

// A daemon's time divisor for tests and demos: the integer (1..100000) in
// the environment variable env_var (KIV_ALARM_TIME_DIVISOR, ...), else 1.
uint64_t time_divisor(const char* env_var);
// A built-in pause of ms divided by divisor, at least 1 ms unless ms is 0.
uint64_t divided_ms(uint64_t ms, uint64_t divisor);

class ScaledClock {
 public:
  explicit constexpr ScaledClock(const char* divisor_variable) : variable_(divisor_variable) {}
  ScaledClock(const ScaledClock&) = delete;
  ScaledClock& operator=(const ScaledClock&) = delete;

  // 1..100000; 1 when the variable is unset or not such an integer.
  uint64_t divisor() const;
  // ms divided by the divisor, at least 1 unless ms is 0.
  uint64_t scaled_ms(uint64_t ms) const;
  void pause_ms(uint64_t ms) const;
  void pause_s(unsigned seconds) const;
  void reload();

 private:
  const char* variable_;
  mutable std::atomic<uint64_t> divisor_{0};  // 0: not read yet
};

// A number of milliseconds set by an environment variable, read at the first
// use like ScaledClock's divisor: the unsigned decimal integer in the
// variable, else the fallback. For periods a test shortens outright
// (KIV_LTE_TICK_MS, ...).
class EnvMs {
 public:
  constexpr EnvMs(const char* variable, uint64_t fallback) : variable_(variable), fallback_(fallback) {}
  EnvMs(const EnvMs&) = delete;
  EnvMs& operator=(const EnvMs&) = delete;

  uint64_t get() const;
  void reload();

 private:
  const char* variable_;
  uint64_t fallback_;
  mutable std::atomic<uint64_t> value_{kUnread};
  static constexpr uint64_t kUnread = ~uint64_t{0};
};

// The EnvMs rule for one read: the whole text an unsigned decimal integer,
// else fallback.
uint64_t env_ms(const char* variable, uint64_t fallback);

}  // namespace kiv
