// kiv_io: the digital I/O service.
//
//   1. status package io_info      4. edge notification for the button and inputs
//   2. settings of package kiv_io  5. present levels published, outputs set up
//   3. the GPIO device             6. one worker per output and the reporter,
//                                      then the sampling loop
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "kiv/daemon.h"
#include "kiv/gpio.h"
#include "kiv/time.h"
#include "kiv_io.h"

namespace kiv::io {

// The watched lines in the order the device reports their levels.
constexpr int kWatched[3] = {kReloadLine, kInputLines[0], kInputLines[1]};

namespace {

constexpr int kWaitMs = 5000;
constexpr int kStopDrainMs = 2000;  // within the init system's stop grace

// A device that can no longer be read: end so that the init system starts
// the service again. The workers may be in the middle of a wait, so the
// process ends without running destructors under them.
[[noreturn]] void device_lost() {
  IO_LOG(3, "read gpio fail. Now exit waiting for restart!");
  std::fflush(nullptr);
  std::_Exit(-1);
}

// An input line that wakes the main loop when its level changes.
void watch_line(int fd, int line) {
  if (kiv::gpio_set_dir(fd, line, kiv::GPIO_DIR_IN) != 0) {
    IO_LOG(3, "ioctl error");
  }
  if (kiv::gpio_register_edge(fd, line) != 0) {
    IO_LOG(3, "fd < 0 or ioctl error");
  }
}

void register_edges(int fd, const Settings& s) {
  if (kiv::gpio_enable_irq(fd) != 0) {
    IO_LOG(3, "fd < 0 or ioctl error");
  }
  watch_line(fd, kReloadLine);
  for (int i = 0; i < kInputCount; ++i) {
    if (s.inputs[i].enable == 1) {
      watch_line(fd, kInputLines[i]);
    }
  }
}

void publish_levels(const uint8_t levels[3]) {
  io_info_publish({{"di_status0", level_text(levels[1])},
                   {"di_counter0", "0"},
                   {"di_status1", level_text(levels[2])},
                   {"di_counter1", "0"}});
}

// One level change of a watched line.
void line_changed(int line, int level, StatusUpdates& updates) {
  if (line == kReloadLine) {
    button_changed(level, kiv::mono_ms());
  } else if (line == kInputLines[0]) {
    input_changed(0, level, updates);
  } else if (line == kInputLines[1]) {
    input_changed(1, level, updates);
  } else {
    IO_LOG(3, "unknown gpio num.gpio %d, value %d", line, level);
  }
}

// What is queued for io_info and the alarm service goes out, then the process
// ends at once: the output workers may be in the middle of a pulse and own
// nothing that needs tearing down (a new start sets every line again).
[[noreturn]] void stop_service(int signo) {
  IO_LOG(6, "signal %d, kiv_io stops", signo);
  if (!reporter_drain(kStopDrainMs)) {
    IO_LOG(3, "reports still pending at stop are lost");
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

[[noreturn]] void main_loop(int fd, uint8_t previous[3]) {
  const int stop_fd = kiv::stop_fd();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(p, stop_fd >= 0 ? 2 : 1, kWaitMs);
    // The stop wakes the wait: its descriptor, or the signal interrupting it.
    if (kiv::stop_requested()) {
      stop_service(kiv::stop_signal());
    }
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      device_lost();
    }
    if (rc == 0) {
      std::printf("time out\n");
      std::fflush(stdout);
      continue;
    }
    if (p[0].revents == 0) {
      continue;
    }
    uint8_t levels[3];
    if ((p[0].revents & POLLNVAL) != 0 || kiv::gpio_read_levels(fd, levels) != 0) {
      device_lost();
    }
    std::printf("key_val: %x, %x, %x\n", levels[0], levels[1], levels[2]);
    StatusUpdates updates;
    for (int i = 0; i < 3; ++i) {
      if (levels[i] != previous[i]) {
        line_changed(kWatched[i], levels[i], updates);
      }
      previous[i] = levels[i];
    }
    // All changes of one reading land in io_info together.
    report_status(updates);
  }
}

}  // namespace
}  // namespace kiv::io

int main() {
  using namespace kiv::io;
  // SIGTERM and SIGINT: blocked until the threads have started (they inherit
  // the mask), then taken by the sampling loop alone.
  if (!kiv::install_stop_handlers({SIGTERM, SIGINT}) || kiv::stop_fd() < 0) {
    IO_LOG(3, "stop signals cannot be set up");
  }
  kiv::block_stop_signals(true);
  io_info_init();

  Settings settings;
  read_settings(settings);

  int fd = kiv::gpio_open();
  if (fd < 0) {
    IO_LOG(3, "open gpio fail");
    return -1;
  }
  register_edges(fd, settings);

  uint8_t levels[3] = {1, 0, 0};
  for (int i = 0; i < 3; ++i) {
    int level = kiv::gpio_read(fd, kWatched[i]);
    if (level < 0) {
      IO_LOG(3, "ioctl error");
    } else {
      levels[i] = static_cast<uint8_t>(level);
    }
  }
  publish_levels(levels);
  inputs_init(settings, levels);
  button_init(settings.reload_command);

  outputs_init(fd, settings);
  if (outputs_start() != 0 || reporter_start() != 0) {
    std::fflush(nullptr);
    std::_Exit(-1);  // a worker may already run: nothing is destroyed under it
  }
  kiv::block_stop_signals(false);
  main_loop(fd, levels);
}
