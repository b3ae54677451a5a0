// Small text helpers of the device.
#include <cstdlib>

#include "gpio_sim.h"

namespace gpio_sim {

// Same rules as the other parse_int: up to 12 characters, digits with an optional leading minus,
// and the result is stored only when it lies within lo..hi.
bool parse_int(const std::string& text, long lo, long hi, long& out) {
  if (text.empty() || text.size() > 12) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) {
      return false;
    }
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace gpio_sim
