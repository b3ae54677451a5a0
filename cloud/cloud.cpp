// The agent's print helper.
#include <cstdarg>
#include <cstdio>

#include "cloud.h"

namespace kiv::cloud {

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace kiv::cloud
