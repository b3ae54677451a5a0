// What the fuzz targets link in place of the process runner and the sleeps:
// no input may start a program (a shell command, a reboot), and a handler's
// pause must not slow the search. The clock jumps forward by every sleep, so
// code that waits for a deadline still sees it pass.
#include <atomic>
#include <ctime>

#include "kiv/process.h"
#include "kiv/time.h"

namespace kiv {
namespace {
std::atomic<uint64_t> g_skipped_ms{0};
}

std::string find_program(std::string_view) { return {}; }
pid_t spawn_program(const std::vector<std::string>&, const SpawnOptions&) { return -1; }
RunResult run_program(const std::vector<std::string>&, const RunOptions&) { return {}; }
int spawn_detached(const std::vector<std::string>&, unsigned, bool) { return -1; }
RunResult run_shell(std::string_view, const RunOptions&) { return {}; }

void sleep_ms(uint64_t ms) { g_skipped_ms += ms; }
void sleep_s(unsigned seconds) { sleep_ms(static_cast<uint64_t>(seconds) * 1000); }

uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 +
         g_skipped_ms.load();
}

}  // namespace kiv
