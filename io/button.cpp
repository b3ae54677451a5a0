// The reload button (line 22, low while pressed): a press held from 3001 to
// 14999 ms runs the configured reload command in the background; a release
// less than 40 ms after the previous one is contact bounce and ignored.
#include "kiv/process.h"
#include "kiv_io.h"

namespace kiv::io {
namespace {

constexpr uint64_t kBounceMs = 40;
constexpr uint64_t kLongPressMinMs = 3001;
constexpr uint64_t kLongPressMaxMs = 14999;

std::string g_command;
uint64_t g_pressed_ms = 0;
uint64_t g_released_ms = 0;
bool g_released_once = false;

void run_reload_command() {
  IO_LOG(6, "execute: %s", g_command.c_str());
  // Running the configured command line is this button's job: the one place
  // the service starts a shell. Detached, so the button loop never waits.
  if (kiv::spawn_detached({"sh", "-c", g_command}) != 0) {
    IO_LOG(3, "execute fail: %s", g_command.c_str());
  }
}

}  // namespace

void button_init(const std::string& reload_command) { g_command = reload_command; }

void button_changed(int level, uint64_t now_ms) {
  if (level == 0) {
    g_pressed_ms = now_ms;
    return;
  }
  if (g_released_once && now_ms - g_released_ms < kBounceMs) {
    return;
  }
  g_released_once = true;
  g_released_ms = now_ms;
  uint64_t held = now_ms - g_pressed_ms;
  if (held >= kLongPressMinMs && held <= kLongPressMaxMs) {
    IO_LOG(6, "long press");
    if (!g_command.empty()) {
      run_reload_command();
    }
  } else {
    IO_LOG(6, "short press");
  }
}

}  // namespace kiv::io
