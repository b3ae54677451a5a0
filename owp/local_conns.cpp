// The rules that keep local connection slots coming back: idle connections
// are closed, and a full table makes room for a new connection.
#include <cstdint>

#include "owp.h"

namespace kiv::owp {

IdleSweep sweep_idle(uint64_t now_ms, std::span<const uint64_t> last_ms, uint64_t limit_ms) {
  IdleSweep sweep;
  for (size_t i = 0; i < last_ms.size(); ++i) {
    const uint64_t quiet = now_ms > last_ms[i] ? now_ms - last_ms[i] : 0;
    if (quiet >= limit_ms) {
      sweep.due.push_back(i);
    } else if (limit_ms - quiet < sweep.next_in_ms) {
      sweep.next_in_ms = limit_ms - quiet;
    }
  }
  return sweep;
}

size_t longest_without_traffic(std::span<const uint64_t> last_ms) {
  size_t best = last_ms.size();
  for (size_t i = 0; i < last_ms.size(); ++i) {
    if (best == last_ms.size() || last_ms[i] < last_ms[best]) best = i;
  }
  return best;
}

}  // namespace kiv::owp
