// Sleeping and clocks. Sleeps resume after a signal so that a handler never
// shortens a daemon's built-in pause.
#pragma once
#include <cstdint>

namespace kiv {

void sleep_ms(uint64_t ms);
void sleep_s(unsigned seconds);

// Monotonic milliseconds, for time-outs and intervals.
uint64_t mono_ms();

// A daemon's time divisor for tests and demos: the integer (1..100000) in
// the environment variable env_var (KIV_ALARM_TIME_DIVISOR, ...), else 1.
uint64_t time_divisor(const char* env_var);
// A built-in pause of ms divided by divisor, at least 1 ms unless ms is 0.
uint64_t divided_ms(uint64_t ms, uint64_t divisor);

}  // namespace kiv
