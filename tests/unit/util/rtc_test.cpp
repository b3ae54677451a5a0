/*
 * Checks how RD_RTC_Time fails: a null record, a missing /dev/rtc0 in the sandbox, and a device
 * that refuses the time request. Each case returns -1. The error text names the failing step, and
 * the record stays untouched.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "kiv/rtc.h"
#include "sandbox.h"

namespace {

TEST(Rtc, NullRecordIsRefused) { EXPECT_EQ(kiv::RD_RTC_Time(nullptr), -1); }

TEST(Rtc, MissingDeviceReportsTheDevicePath) {
  kiv::test::Sandbox sb;
  struct tm tm {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::RD_RTC_Time(&tm), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("/dev/rtc0: ", 0), 0u);
}

TEST(Rtc, DeviceThatRefusesTheRequestReportsIoctl) {
  kiv::test::Sandbox sb;
  // A plain file opens without error but refuses the clock request, so the failure is reported
  // from ioctl.
  sb.write("/dev/rtc0", "not a clock");
  struct tm tm {};
  tm.tm_year = 99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kiv::RD_RTC_Time(&tm), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ioctl: ", 0), 0u);
  EXPECT_EQ(tm.tm_year, 99);  // untouched on failure
}

}  // namespace
