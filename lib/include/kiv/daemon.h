// The frame of a daemon: stop signals and the supervision of its threads.
//
// Stop: the handler only records the signal and wakes whoever waits for the
// stop (wait_for_stop, a poll on stop_fd); the daemon's own loop then logs and
// ends. A stop, once asked, stays asked for the life of the process.
//
// Threads: a daemon's threads run detached for the life of the process. One
// that returns (or exits) has ended; supervise() notices it, so the daemon
// can end and the init system start it again.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

// Installs the handler for these signals. No SA_RESTART: a blocking call in
// the thread that takes the signal returns with EINTR, so a loop blocked on
// a queue sees the stop. on_stop, when given, is called by the handler after
// the stop is recorded and must be async-signal-safe. false when a handler
// cannot be installed.
bool install_stop_handlers(std::initializer_list<int> signals = {SIGTERM, SIGINT, SIGQUIT},
                           void (*on_stop)(int) = nullptr);
// Blocks or unblocks the installed stop signals in the calling thread; the
// threads it starts later inherit its mask. Blocked in every thread but one,
// the signals land in that one.
void block_stop_signals(bool blocked);
// A write to a peer that has gone fails with EPIPE instead of ending the
// process.
void ignore_sigpipe();

// Asks for the stop from within the process, as the signal sig would (0:
// no signal). Async-signal-safe.
void request_stop(int sig);
bool stop_requested();
// The signal that asked first; 0 while none has.
int stop_signal();
// A descriptor that becomes readable, and stays so, once the stop is asked.
int stop_fd();
// Waits up to limit_ms for the stop; true when it is asked.
bool wait_for_stop(uint64_t limit_ms);

class ThreadGroup {
 public:
  // Starts body on a new detached thread; stack_bytes 0 keeps the default
  // size. false when the thread cannot be started (it is then not counted).
  bool start(std::string name, std::function<void()> body, size_t stack_bytes = 0);
  size_t size() const;
  // The name given to start(); the index counts the started threads from 0.
  std::string name(size_t index) const;
  bool alive(size_t index) const;
  // The first thread that has ended, -1 while every one runs.
  int first_ended() const;

 private:
  struct Slot;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// The supervision loop: waits period_ms, runs each_pass, checks the
// threads; again, until a thread has ended (returns its index) or the stop
// is asked (returns -1 at once, without a further pass).
int supervise(const ThreadGroup& threads, uint64_t period_ms, const std::function<void()>& each_pass = {});

}  // namespace kiv
