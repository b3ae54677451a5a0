// The scaled clock and the environment periods: read once at the first use,
// the same for every thread, read again only by reload().
#include "kiv/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Each test sets its variable before it builds the clock or period and unsets it at the end, so
// the next test starts with the variable unset.
constexpr const char* kDivisorVar = "KIV_CLOCK_TEST_DIVISOR";
constexpr const char* kPeriodVar = "KIV_CLOCK_TEST_PERIOD_MS";

TEST(ScaledClock, ReadsTheDivisorAtFirstUseAndKeepsItUntilReload) {
  ::setenv(kDivisorVar, "20", 1);
  kiv::ScaledClock clock{kDivisorVar};
  // 10000 ms divided by the divisor 20 gives 500.
  EXPECT_EQ(clock.scaled_ms(10000), 500u);
  ::setenv(kDivisorVar, "1000", 1);
  EXPECT_EQ(clock.divisor(), 20u) << "a changed variable is not read again";
  clock.reload();
  EXPECT_EQ(clock.divisor(), 1000u);
  ::unsetenv(kDivisorVar);
  clock.reload();
  // With the variable unset, reload falls back to a divisor of 1, so durations pass through
  // unscaled.
  EXPECT_EQ(clock.divisor(), 1u);
}

TEST(ScaledClock, RoundsLikeTheBuiltInPauses) {
  ::setenv(kDivisorVar, "100", 1);
  kiv::ScaledClock clock{kDivisorVar};
  struct Case {
    uint64_t ms, want;
  };
  // With divisor 100, the quotient is rounded down, but a nonzero duration never becomes 0: 10 and
  // 99 give 1, 150 gives 1, 250 gives 2, 180000 gives 1800, and only 0 gives 0.
  for (const Case& c : {Case{0, 0}, Case{10, 1}, Case{99, 1}, Case{150, 1}, Case{250, 2}, Case{180000, 1800}}) {
    EXPECT_EQ(clock.scaled_ms(c.ms), c.want) << c.ms;
  }
  ::unsetenv(kDivisorVar);
}

TEST(ScaledClock, EveryThreadSeesTheSameDivisor) {
  ::setenv(kDivisorVar, "50", 1);
  kiv::ScaledClock clock{kDivisorVar};
  std::vector<uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value so each thread writes only its own slot, and seen is read only after
    // every join.
    threads.emplace_back([&, i] { seen[i] = clock.divisor(); });
  }
  for (auto& t : threads) t.join();
  for (uint64_t d : seen) EXPECT_EQ(d, 50u);
  ::unsetenv(kDivisorVar);
}

TEST(EnvMs, TakesAWholeUnsignedNumberElseTheFallback) {
  struct Case {
    const char* text;  // nullptr: unset
    uint64_t want;
  };
  // Only a text made wholly of digits is taken; unset, empty, "12x" and "x" all give the fallback
  // 200, while "0" is a real value distinct from it.
  const Case cases[] = {{nullptr, 200}, {"", 200}, {"5", 5}, {"0", 0}, {"12x", 200}, {"x", 200}, {"1000000", 1000000}};
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ::unsetenv(kPeriodVar);
    } else {
      ::setenv(kPeriodVar, c.text, 1);
    }
    EXPECT_EQ(kiv::env_ms(kPeriodVar, 200), c.want) << (c.text ? c.text : "(unset)");
    // A freshly built EnvMs must parse each text exactly as env_ms does.
    kiv::EnvMs period{kPeriodVar, 200};
    EXPECT_EQ(period.get(), c.want) << (c.text ? c.text : "(unset)");
  }
  ::unsetenv(kPeriodVar);
}

TEST(EnvMs, KeepsTheFirstReadUntilReload) {
  ::setenv(kPeriodVar, "5", 1);
  kiv::EnvMs period{kPeriodVar, 200};
  EXPECT_EQ(period.get(), 5u);
  ::setenv(kPeriodVar, "7", 1);
  EXPECT_EQ(period.get(), 5u);
  period.reload();
  EXPECT_EQ(period.get(), 7u);
  ::unsetenv(kPeriodVar);
}

}  // namespace
