// Sleeping and clocks. Sleeps resume after a signal so that a handler never
// shortens a daemon's built-in pause.
#pragma once
#include <cstdint>

namespace kiv {

void sleep_ms(uint64_t ms);
void sleep_s(unsigned seconds);

// Monotonic milliseconds, for time-outs and intervals.
uint64_t mono_ms();

}  // namespace kiv
