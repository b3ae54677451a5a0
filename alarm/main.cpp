// kiv_alarm: the alarm service.
//
//   1. stop signals              4. "altserver", the "lteserver" client, settings
//   2. register block, LED lines 5. receiver, SMS, e-mail, DO and LED threads
//   3. /tmp/user_led             6. once a second: threads alive? stop signal?
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "alarm.h"
#include "kiv/process.h"
#include "kiv/time.h"

namespace kiv::alarm {

uint64_t scaled_ms(uint64_t ms) {
  static const uint64_t divisor = kiv::time_divisor("KIV_ALARM_TIME_DIVISOR");
  return kiv::divided_ms(ms, divisor);
}

namespace {

constexpr size_t kThreadStack = 512 * 1024;
constexpr int kUserLedLine = 61;
constexpr int kSpareLine = 62;

struct Worker {
  void* (*run)(void*);
  const char* failure;  // logged when it cannot be started
  std::atomic<bool> alive{false};
};

Worker g_workers[] = {
    {receiver, "create message receive thread failed.", {}},
    {sms_worker, "create SMS send thread failed.", {}},
    {email_worker, "create Email send  thread failed.", {}},
    {do_worker, "create DO1 thread failed.", {}},
    {led_worker, "create LED thread failed.", {}},
};

void* run_worker(void* raw) {
  auto* w = static_cast<Worker*>(raw);
  w->run(nullptr);
  w->alive = false;
  return nullptr;
}

bool start_workers() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool ok = true;
  for (auto& w : g_workers) {
    pthread_t tid;
    w.alive = true;
    if (pthread_create(&tid, &attr, run_worker, &w) != 0) {
      w.alive = false;
      ALARM_LOG(3, "%s", w.failure);
      ok = false;
      break;
    }
  }
  pthread_attr_destroy(&attr);
  return ok;
}

// Ends the process without tearing anything down under the workers: they
// may be waiting on a semaphore, a queue or a child program, and what they
// hold is the process's own memory.
[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace
}  // namespace kiv::alarm

int main() {
  using namespace kiv::alarm;
  // Blocked in every thread (the workers inherit the mask) and taken by the
  // main thread's timed wait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGQUIT);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kiv::run_program({"reg", "s", "0"}, kiv::RunOptions{.timeout_ms = 60000, .capture = false});
  set_output(kUserLedLine, 1);
  set_output(kSpareLine, 1);
  if (!user_led_init()) {
    ALARM_LOG(3, "cannot create /tmp/user_led");
  }

  static Settings settings;
  if (!receiver_init(settings) || !workers_init(settings) || !read_settings(settings)) {
    ALARM_LOG(3, "Alarm_Paraminit error. exit.");
    return -1;
  }
  if (!start_workers()) {
    end(-1);
  }

  const uint64_t tick = scaled_ms(1000);
  const timespec wait{static_cast<time_t>(tick / 1000), static_cast<long>(tick % 1000) * 1000000L};
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &wait);
    if (sig > 0) {
      ALARM_LOG(6, "kiv_alarm program exit.");
      end(0);
    }
    for (size_t i = 0; i < sizeof g_workers / sizeof g_workers[0]; ++i) {
      if (!g_workers[i].alive) {
        ALARM_LOG(3, "sub thread[%zu] is dead, process will quit and restart now", i);
        end(-1);
      }
    }
  }
}
