// Hardware clock read through the RTC device /dev/rtc0.
#pragma once
#include <ctime>

namespace kiv {

// Reads the hardware clock into tm's second..isdst fields. 0 on success;
// -1 for a null tm, or after perror("/dev/rtc0") when the device cannot be
// opened, or perror("ioctl") when the read request fails.
int RD_RTC_Time(struct tm* tm);

}  // namespace kiv
