// SMS and calls: the SMS commands handed to the AT command engine.
#include <atomic>

#include "kiv/time.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// SMS commands handed to the AT engine whose answer has not been posted yet.
std::atomic<int> g_in_flight{0};

}  // namespace

bool sms_commands_drain(uint64_t max_wait_ms) {
  const uint64_t until = kiv::mono_ms() + max_wait_ms;
  while (g_in_flight.load() > 0) {
    if (kiv::mono_ms() >= until) {
      return false;
    }
    kiv::sleep_ms(10);
  }
  return true;
}

}  // namespace kiv::lte
