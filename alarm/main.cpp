// kiv_alarm: the alarm service.
//
//   1. stop signals              4. "altserver", the "lteserver" client, settings
//   2. register block, LED lines 5. receiver, SMS, e-mail, DO and LED threads
//   3. /tmp/user_led             6. once a second: threads alive? stop signal?
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "alarm.h"
#include "kiv/daemon.h"
#include "kiv/process.h"

namespace kiv::alarm {
namespace {

constexpr size_t kThreadStack = 512 * 1024;
constexpr int kSpareLine = 62;

struct Worker {
  const char* name;
  void (*run)();
  const char* failure;  // logged when it cannot be started
};

constexpr Worker kWorkers[] = {
    {"receiver", receiver, "create message receive thread failed."},
    {"sms", sms_worker, "create SMS send thread failed."},
    {"email", email_worker, "create Email send  thread failed."},
    {"do", do_worker, "create DO1 thread failed."},
    {"led", led_worker, "create LED thread failed."},
};

bool start_workers(kiv::ThreadGroup& threads) {
  for (const auto& w : kWorkers) {
    if (!threads.start(w.name, w.run, kThreadStack)) {
      ALARM_LOG(3, "%s", w.failure);
      return false;
    }
  }
  return true;
}

// Ends the process without tearing anything down under the workers: they
// may be waiting on a queue or a child program, and what they hold is the
// process's own memory.
[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int run() {
  // Blocked until the workers have started (they inherit the mask), then
  // taken by the main thread alone.
  kiv::install_stop_handlers({SIGTERM, SIGQUIT, SIGINT});
  kiv::block_stop_signals(true);

  kiv::run_program({"reg", "s", "0"}, kiv::RunOptions{.timeout_ms = 60000, .capture = false});
  set_output(kUserLedLine, 1);
  set_output(kSpareLine, 1);
  if (!user_led_init()) {
    ALARM_LOG(3, "cannot create %s", kiv::status_package_path(kUserLedPackage).c_str());
  }

  static Settings settings;
  if (!receiver_init(settings) || !workers_init(settings) || !read_settings(settings)) {
    ALARM_LOG(3, "Alarm_Paraminit error. exit.");
    return -1;
  }
  static kiv::ThreadGroup threads;
  if (!start_workers(threads)) {
    end(-1);
  }
  kiv::block_stop_signals(false);

  const int ended = kiv::supervise(threads, clock.scaled_ms(1000));
  if (ended < 0) {
    ALARM_LOG(6, "kiv_alarm program exit.");
    end(0);
  }
  ALARM_LOG(3, "sub thread[%d] is dead, process will quit and restart now", ended);
  end(-1);
}

}  // namespace kiv::alarm

int main() { return kiv::alarm::run(); }
