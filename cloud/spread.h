// Spread waits. The link loop's turn, the hub's back-off and the pause
// before the agent ends when the hub gave no answer are the same on every
// router: a fleet that lost its broker or its hub at one moment would come
// back in step and meet the cloud all at once. Each such wait is drawn
// uniformly from [0.8, 1.2] of its length, so its mean stays what it was; a
// draw never goes below 1 s, and a wait shorter than that is not spread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string_view>

namespace kiv::cloud {

inline constexpr double kSpreadFraction = 0.2;
inline constexpr uint64_t kSpreadFloorMs = 1000;

// One spread length for a wait of mean_ms, drawn from rng.
uint64_t spread_ms(uint64_t mean_ms, std::mt19937_64& rng);
// The draws of one process: seeded from the router's SN and the process id,
// so routers differ, and so does a restarted agent from its predecessor.
std::mt19937_64 spread_source(std::string_view sn, pid_t pid);
// Seeds this process's draws (once; the SN is known after the start-up
// parameters). Until then the process id alone seeds them.
void seed_spread(std::string_view sn);
// Pauses about seconds on the agent's clock (spread as above).
void pause_spread_s(unsigned seconds);

}  // namespace kiv::cloud
