// Short read cycles and pulses for every LTE unit test, set before any test runs.
#include <cstdlib>

#include "lte.h"

namespace {
struct ShortTiming {
  ShortTiming() {
    ::setenv("KIV_LTE_TICK_MS", "5", 1);
    ::setenv("KIV_LTE_PULSE_MS", "0", 1);
    ::setenv("KIV_LTE_STEP_MS", "0", 1);
    kiv::lte::lte_timing_reload();
  }
} g_short_timing;
}  // namespace
