// Spread waits: every draw within [0.8, 1.2] of the wait and never under the
// floor, the mean kept, and different routers (SN) or runs (pid) drawing
// differently. No clock is involved.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "spread.h"

namespace {

using kiv::cloud::spread_ms;
using kiv::cloud::spread_source;

TEST(CloudSpread, DrawsStayInTheirBandAndKeepTheMean) {
  struct Case {
    uint64_t mean_ms, lo_ms, hi_ms;
  };
  // The link loop's turn, the hub's first and longest back-off, and a wait
  // just over the floor, whose low draws are lifted to it.
  for (const Case c : {Case{5000, 4000, 6000}, Case{75000, 60000, 90000}, Case{600000, 480000, 720000},
                       Case{1100, 1000, 1320}}) {
    std::mt19937_64 rng = spread_source("F1EE0000000000000001", 4242);
    constexpr int kDraws = 20000;
    double sum = 0;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < kDraws; ++i) {
      const uint64_t v = spread_ms(c.mean_ms, rng);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += static_cast<double>(v);
    }
    EXPECT_GE(lo, c.lo_ms) << c.mean_ms;
    EXPECT_LE(hi, c.hi_ms) << c.mean_ms;
    // The whole band is used, up to both of its ends.
    EXPECT_LT(lo, c.lo_ms + c.mean_ms / 20) << c.mean_ms;
    EXPECT_GT(hi, c.hi_ms - c.mean_ms / 20) << c.mean_ms;
    EXPECT_NEAR(sum / kDraws, static_cast<double>(c.mean_ms), static_cast<double>(c.mean_ms) * 0.02)
        << c.mean_ms;
  }
}

TEST(CloudSpread, WaitsAtOrUnderTheFloorAreNotSpread) {
  std::mt19937_64 rng = spread_source("F1EE0000000000000001", 1);
  for (uint64_t ms : {0, 1, 100, 1000}) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(spread_ms(ms, rng), ms);
  }
}

TEST(CloudSpread, RoutersAndRunsDrawApart) {
  const auto first_draws = [](std::mt19937_64 rng) {
    std::vector<uint64_t> v;
    for (int i = 0; i < 8; ++i) v.push_back(spread_ms(5000, rng));
    return v;
  };
  const auto a = first_draws(spread_source("F1EE0000000000000001", 100));
  EXPECT_EQ(a, first_draws(spread_source("F1EE0000000000000001", 100)));
  EXPECT_NE(a, first_draws(spread_source("F1EE0000000000000002", 100)));
  EXPECT_NE(a, first_draws(spread_source("F1EE0000000000000001", 101)));
}

}  // namespace
