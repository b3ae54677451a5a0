/*
 * Turns stop signals and request_stop() calls into a process-wide stop flag, the first stop
 * signal's number and a wakeup on an eventfd, so waiters can sleep until a stop or a deadline.
 * install_stop_handlers() creates the descriptor before routing signals to the handler. A
 * ThreadGroup starts detached threads and marks a thread's slot ended when its body returns or
 * unwinds. supervise() waits between passes and reports the first thread found ended.
 */
#include "kiv/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kiv/fd.h"
#include "kiv/time.h"

namespace kiv {
namespace {

// Plain lock-free atomics: the signal handler reads and writes them.
std::atomic<bool> g_stop{false};
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_stop_fd{-1};
// Optional extra hook that runs inside the signal handler after the stop is recorded.
std::atomic<void (*)(int)> g_on_stop{nullptr};
sigset_t g_stop_set;
std::once_flag g_stop_fd_once;

void on_stop_signal(int sig) {
  // errno is saved because request_stop()'s write and the hook may change it under the interrupted
  // code.
  const int saved = errno;
  request_stop(sig);
  if (auto hook = g_on_stop.load(); hook != nullptr) hook(sig);
  errno = saved;
}

// Made before the first wait. A stop asked before it existed is seen by the
// flag, which a waiter reads after the descriptor is in place.
int ensure_stop_fd() {
  std::call_once(g_stop_fd_once, [] {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_stop_fd.store(fd);
    // A stop requested before the eventfd existed had no descriptor to write to, so the counter is
    // raised here and the first poll returns at once.
    if (fd >= 0 && g_stop.load()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  });
  return g_stop_fd.load();
}

}  // namespace

bool install_stop_handlers(std::initializer_list<int> signals, void (*on_stop)(int)) {
  ensure_stop_fd();
  g_on_stop.store(on_stop);
  sigemptyset(&g_stop_set);
  for (int sig : signals) sigaddset(&g_stop_set, sig);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  bool ok = true;
  for (int sig : signals) {
    // Every signal is attempted even after a failure; the result is false if any sigaction call
    // failed.
    ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  }
  return ok;
}

void block_stop_signals(bool blocked) { pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &g_stop_set, nullptr); }

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void request_stop(int sig) {
  int none = 0;
  // Compare-exchange from 0 keeps the first signal number; sig 0, a stop asked by code, records no
  // signal.
  if (sig != 0) g_stop_signal.compare_exchange_strong(none, sig);
  g_stop.store(true);
  // Nothing here reads the counter back, so once written it stays readable and every later poll
  // returns at once.
  if (int fd = g_stop_fd.load(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
}

bool stop_requested() { return g_stop.load(); }

int stop_signal() { return g_stop_signal.load(); }

int stop_fd() { return ensure_stop_fd(); }

bool wait_for_stop(uint64_t limit_ms) {
  const int fd = ensure_stop_fd();
  const uint64_t deadline = mono_ms() + limit_ms;
  while (!g_stop.load()) {
    const uint64_t now = mono_ms();
    if (now >= deadline) return false;
    if (fd < 0) {
      // Without an eventfd the loop falls back to checking the flag at least every 10 ms.
      sleep_ms(deadline - now < 10 ? deadline - now : 10);  // no descriptor: look again soon
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout is capped at 60000 ms per poll because poll takes an int; the loop recomputes
    // what is left each time.
    const uint64_t left = deadline - now;
    ::poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
  }
  return true;
}

// ---- threads -------------------------------------------------------------------

struct ThreadGroup::Slot {
  std::string name;
  std::atomic<bool> alive{true};
};

namespace {

struct Start {
  std::function<void()> body;
  // Keeps the Slot alive while the thread runs even if the group is gone, so alive stays a valid
  // pointer.
  std::shared_ptr<void> slot_owner;
  std::atomic<bool>* alive;
};

void* run_thread(void* raw) {
  // Takes ownership of the heap Start passed through pthread_create, freeing it when the thread
  // ends.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Runs also when the thread leaves by pthread_exit, which unwinds.
  Cleanup ended([&] { start->alive->store(false); });
  start->body();
  return nullptr;
}

}  // namespace

bool ThreadGroup::start(std::string name, std::function<void()> body, size_t stack_bytes) {
  auto slot = std::make_shared<Slot>();
  slot->name = std::move(name);
  // Owned by run_thread once the thread starts; freed here only when creation fails.
  auto* start = new Start{std::move(body), slot, &slot->alive};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A stack_bytes of 0 keeps the default stack size.
  bool ok = stack_bytes == 0 || pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t tid;
  ok = ok && pthread_create(&tid, &attr, run_thread, start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete start;
    return false;
  }
  // The slot is listed only after the thread started; a short body may already have ended by then.
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.push_back(std::move(slot));
  return true;
}

size_t ThreadGroup::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

std::string ThreadGroup::name(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < slots_.size() ? slots_[index]->name : std::string();
}

bool ThreadGroup::alive(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < slots_.size() && slots_[index]->alive.load();
}

int ThreadGroup::first_ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]->alive.load()) return static_cast<int>(i);
  }
  return -1;
}

int supervise(const ThreadGroup& threads, uint64_t period_ms, const std::function<void()>& each_pass) {
  while (!stop_requested()) {
    // A stop during the wait ends supervision with -1 and no last pass.
    if (wait_for_stop(period_ms)) break;
    if (each_pass) each_pass();
    // After each pass returns the lowest index whose thread has ended.
    if (int ended = threads.first_ended(); ended >= 0) return ended;
  }
  return -1;
}

}  // namespace kiv
