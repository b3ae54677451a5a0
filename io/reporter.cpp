// The slow half of the input handling, on a thread of its own: running
// kiv_altsend for an input event and committing io_info both take
// milliseconds (a process start, an fsync), and an input edge that comes and
// goes while the sampling loop waits for them would never be seen. The
// sampling loop only posts here and goes back to the lines at once.
//
// Status writes are merged (the last value of each option wins, one commit
// per batch); events keep their order, at most kEventLimit wait, and what
// does not fit is dropped and counted in one log line. At a stop, what is
// queued goes out within a bounded time.
#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include "kiv/process.h"
#include "kiv/time.h"
#include "kiv_io.h"

namespace kiv::io {
namespace {

constexpr size_t kEventLimit = 64;
constexpr int kReportTimeoutMs = 5000;
constexpr size_t kReporterStack = 0x40000;

struct PendingEvent {
  std::string name;  // "di1on"
  int64_t time;
  std::string message;
};

std::mutex g_mutex;
std::condition_variable g_wake;
std::condition_variable g_idle;
std::deque<PendingEvent> g_events;
StatusUpdates g_status;
size_t g_dropped = 0;
bool g_busy = false;
bool g_stopping = false;
uint64_t g_give_up_ms = 0;  // while stopping: events not sent by then are dropped

void merge_status(StatusUpdates& into, const StatusUpdates& updates) {
  for (const auto& [option, value] : updates) {
    bool found = false;
    for (auto& entry : into) {
      if (entry.first == option) {
        entry.second = value;
        found = true;
        break;
      }
    }
    if (!found) {
      into.emplace_back(option, value);
    }
  }
}

void run_altsend(const PendingEvent& ev) {
  std::vector<std::string> argv{"kiv_altsend", "-n", ev.name, "-s", std::to_string(ev.time)};
  if (!ev.message.empty()) {
    argv.emplace_back("-m");
    argv.push_back(ev.message);
  }
  kiv::RunOptions opt;
  opt.capture = false;
  opt.timeout_ms = kReportTimeoutMs;
  if (!kiv::run_program(argv, opt).started) {
    IO_LOG(3, "run kiv_altsend fail");
  }
}

bool stop_deadline_passed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stopping && kiv::mono_ms() >= g_give_up_ms;
}

void* reporter(void*) {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    g_wake.wait(lock, [] { return g_stopping || !g_status.empty() || !g_events.empty(); });
    if (g_status.empty() && g_events.empty()) {
      break;  // stopping with nothing left
    }
    StatusUpdates status;
    status.swap(g_status);
    std::deque<PendingEvent> events;
    events.swap(g_events);
    size_t dropped = g_dropped;
    g_dropped = 0;
    g_busy = true;
    lock.unlock();

    io_info_publish(status);
    for (const auto& ev : events) {
      if (stop_deadline_passed()) {
        ++dropped;
        continue;
      }
      run_altsend(ev);
    }
    if (dropped != 0) {
      IO_LOG(3, "%zu input events dropped: the alarm service could not take them in time", dropped);
    }

    lock.lock();
    g_busy = false;
    g_idle.notify_all();
  }
  g_idle.notify_all();
  return nullptr;
}

}  // namespace

int reporter_start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReporterStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, reporter, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    IO_LOG(3, "create report thread failed.");
    return -1;
  }
  return 0;
}

void report_event(int input_index, const char* suffix, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_events.size() >= kEventLimit) {
    ++g_dropped;
    return;
  }
  g_events.push_back(PendingEvent{"di" + std::to_string(input_index + 1) + suffix,
                                  static_cast<int64_t>(std::time(nullptr)), message});
  g_wake.notify_one();
}

void report_status(const StatusUpdates& updates) {
  if (updates.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  merge_status(g_status, updates);
  g_wake.notify_one();
}

bool reporter_drain(int limit_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_stopping = true;
  // Leaves time for the kiv_altsend run in progress to end.
  g_give_up_ms = kiv::mono_ms() + static_cast<uint64_t>(limit_ms) / 2;
  g_wake.notify_one();
  return g_idle.wait_for(lock, std::chrono::milliseconds(limit_ms),
                         [] { return !g_busy && g_status.empty() && g_events.empty(); });
}

}  // namespace kiv::io
