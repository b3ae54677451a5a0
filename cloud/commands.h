// Incoming commands (commands.cpp): every received message routed by its
// topic letter, the d and p queries, the heart reply and the a-commands
// (their handlers: commands_a.h); the command thread and its bounded queue
// (command_queue.cpp), filled by the MQTT library's message callback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud.h"
#include "frame.h"
#include "kiv/work_queue.h"

namespace kiv::cloud {

// ---- routing ----------------------------------------------------------------------------

// Routes one received message by the second character of its topic; the
// handle is a copy of the service handle addressed to the worker. -1 for an
// unknown letter.
int cloudkiv_message_handle(kiv::msg_handle* handle, CloudRecord* rec);
// The MQTT callback's part of a received message, what must not wait behind
// other commands: a heart reply restarts the heart supervision at once, and
// the server's acceptance ("e":0) of an a-message ends the correct exchange
// the link loop waits for. true when the rest is left to the command thread
// (handle_queued_message); false for a heart reply and an unusable record.
bool take_received_now(const CloudRecord& rec);
// The command thread's part: cloudkiv_message_handle without what
// take_received_now already did.
int handle_queued_message(kiv::msg_handle* handle, CloudRecord* rec);

// ---- the command thread (command_queue.cpp) ---------------------------------------------

// Received messages waiting for the command thread, in arrival order: the
// records on a bounded work queue, with the log lines of an overflow. A
// message that does not fit is dropped (the cloud sees no answer, as for a
// lost message).
class CommandQueue {
 public:
  explicit CommandQueue(size_t capacity) : items_(capacity) {}
  // false when full (or stopped): the message is dropped and logged.
  bool push(const CloudRecord& rec);
  // Waits for the next message; false once stopped. Also marks the previous
  // message as done. One thread takes the messages.
  bool pop(CloudRecord& rec);
  // No message is taken any more; waits up to limit_ms for the one being
  // handled. true when none is.
  bool stop(uint64_t limit_ms) { return items_.stop(limit_ms); }
  size_t size() const { return items_.size(); }

 private:
  struct Item {
    std::string topic;
    std::string payload;
  };
  kiv::WorkQueue<Item> items_;
  bool holding_ = false;  // the taker has a message it has not finished
};
// Sized by time, not memory: the worker publishes one answer a 100 ms turn,
// so each queued command costs about 0.1 s (an "at" command itself takes
// a few ms). 256 waiting messages are worked off in about 26 s: a command
// sent a minute after any burst finds the queue empty.
inline constexpr size_t kCommandQueueMax = 256;
// How long the way out of the process waits for the command being handled.
inline constexpr uint64_t kCommandStopWaitMs = 2000;
// The agent's queue, filled by the MQTT callback.
bool command_queue_push(const CloudRecord& rec);
void* cloudkiv_cmd_thread(void*);
// Part of every exit: stops the command thread, waiting a bounded time.
void stop_command_thread();

}  // namespace kiv::cloud
