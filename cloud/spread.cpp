/*
 * Spreads waits with one generator per process, shared under spread_mutex. source() first seeds it
 * from the process id alone, and seed_spread replaces it once with a seed made from the SN and the
 * pid. pause_spread_s draws under the lock but pauses only after releasing it.
 */
#include "spread.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>

#include "cloud.h"

namespace kiv::cloud {
namespace {

std::mutex spread_mutex;
bool seeded = false;
std::mt19937_64& source() {
  static std::mt19937_64 rng = spread_source({}, ::getpid());
  return rng;
}

}  // namespace

uint64_t spread_ms(uint64_t mean_ms, std::mt19937_64& rng) {
  // Waits of 1 s or less come back unchanged. For example, 60000 ms is drawn from [48000, 72000]
  // and rounded, while a 1200 ms wait may draw 960, which max lifts to 1000.
  if (mean_ms <= kSpreadFloorMs) return mean_ms;
  const double mean = static_cast<double>(mean_ms);
  std::uniform_real_distribution<double> draw(mean * (1.0 - kSpreadFraction), mean * (1.0 + kSpreadFraction));
  return std::max(kSpreadFloorMs, static_cast<uint64_t>(std::llround(draw(rng))));
}

std::mt19937_64 spread_source(std::string_view sn, pid_t pid) {
  const size_t h = std::hash<std::string_view>{}(sn);
  std::seed_seq seq{static_cast<uint32_t>(h), static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32),
                    static_cast<uint32_t>(pid)};
  return std::mt19937_64(seq);
}

void seed_spread(std::string_view sn) {
  std::lock_guard<std::mutex> lock(spread_mutex);
  if (seeded) return;
  seeded = true;
  source() = spread_source(sn, ::getpid());
}

void pause_spread_s(unsigned seconds) {
  uint64_t ms = 0;
  {
    std::lock_guard<std::mutex> lock(spread_mutex);
    ms = spread_ms(uint64_t{seconds} * 1000, source());
  }
  clock.pause_ms(ms);
}

}  // namespace kiv::cloud
