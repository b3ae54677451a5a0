// Hardware clock read: one RTC_RD_TIME request on /dev/rtc0.
#include "kiv/rtc.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "kiv/fd.h"
#include "kiv/paths.h"

namespace kiv {
namespace {

// The kernel's read-time request for its 36-byte record; the direction bits
// differ between architectures (0x40247009 on the MIPS boards, 0x80247009 on
// x86), so the value comes from the kernel header of the build target.
static_assert(sizeof(rtc_time) == 36);
#if defined(__mips__)
static_assert(RTC_RD_TIME == 0x40247009);
#endif

}  // namespace

int RD_RTC_Time(struct tm* tm) {
  if (tm == nullptr) {
    return -1;
  }
  const std::string path = sys_path("/dev/rtc0");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::perror("/dev/rtc0");
    return -1;
  }
  rtc_time rt{};
  if (::ioctl(fd.get(), RTC_RD_TIME, &rt) < 0) {
    std::perror("ioctl");
    return -1;
  }
  tm->tm_sec = rt.tm_sec;
  tm->tm_min = rt.tm_min;
  tm->tm_hour = rt.tm_hour;
  tm->tm_mday = rt.tm_mday;
  tm->tm_mon = rt.tm_mon;
  tm->tm_year = rt.tm_year;
  tm->tm_wday = rt.tm_wday;
  tm->tm_yday = rt.tm_yday;
  tm->tm_isdst = rt.tm_isdst;
  return 0;
}

}  // namespace kiv
