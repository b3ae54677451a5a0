// The daemons' time divisor: which texts divide, and that a built-in pause
// never becomes zero.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kiv/clock.h"

namespace {

// Only a whole integer from 1 to 100000 is taken; anything else, unset or empty gives 1. A leading
// space is accepted, so " 7" gives 7, but trailing characters as in "12abc" are not.
TEST(TimeDivisor, AcceptsOnlyAnIntegerFrom1To100000) {
  constexpr const char* kVar = "KIV_TEST_TIME_DIVISOR";
  struct Case {
    const char* text;  // nullptr: unset
    uint64_t want;
  };
  const Case cases[] = {
      {nullptr, 1}, {"", 1},     {"20", 20},      {"100000", 100000}, {"100001", 1},
      {"0", 1},     {"-5", 1},   {"12abc", 1},    {"abc", 1},         {" 7", 7},
  };
  for (const auto& c : cases) {
    if (c.text == nullptr) {
      ::unsetenv(kVar);
    } else {
      ::setenv(kVar, c.text, 1);
    }
    EXPECT_EQ(kiv::time_divisor(kVar), c.want) << (c.text ? c.text : "(unset)");
  }
  ::unsetenv(kVar);
}

// The result is the pause divided by the divisor, but never less than 1 ms unless the pause itself
// is 0. For example, 10 / 100 gives 1, and 10000 / 20 gives 500.
TEST(TimeDivisor, DividedPausesStayAtLeastOneMillisecond) {
  EXPECT_EQ(kiv::divided_ms(10000, 1), 10000u);
  EXPECT_EQ(kiv::divided_ms(10000, 20), 500u);
  EXPECT_EQ(kiv::divided_ms(10, 100), 1u);
  EXPECT_EQ(kiv::divided_ms(0, 100), 0u);
}

}  // namespace
