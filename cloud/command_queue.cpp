// The command thread and its queue. The MQTT library's callback thread only
// hands received messages over; the commands (AT commands, the tunnel
// request's wait, the correct back-off) run here, so that none of them keeps
// the library from its keep-alive and the heart replies.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "commands.h"

namespace kiv::cloud {

bool CommandQueue::push(const CloudRecord& rec) {
  const size_t len = rec.len > 0 ? std::min(static_cast<size_t>(rec.len), kPayloadMax) : 0;
  size_t refused = 0;
  if (items_.push(Item{std::string(rec.topic, strnlen(rec.topic, sizeof rec.topic - 1)),
                       std::string(rec.payload, len)},
                  &refused)) {
    return true;
  }
  // One line when the queue overflows and one with the count once it is
  // empty again: a flood of thousands must not wash the log away.
  if (refused == 1) {
    CLOUD_LOG(3, "command queue full (%zu): message on %.127s dropped", items_.capacity(), rec.topic);
  }
  return false;
}

bool CommandQueue::pop(CloudRecord& rec) {
  if (holding_) {
    holding_ = false;
    items_.done();
  }
  Item item;
  size_t refused = 0;
  if (!items_.take(item, &refused)) return false;
  holding_ = true;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.topic, item.topic.data(), item.topic.size());
  std::memcpy(rec.payload, item.payload.data(), item.payload.size());
  rec.len = static_cast<int32_t>(item.payload.size());
  if (refused > 0) {
    CLOUD_LOG(3, "command queue: %zu message(s) dropped while full", refused);
  }
  return true;
}

namespace {

CommandQueue command_queue(kCommandQueueMax);
std::atomic<bool> command_thread_started{false};
std::thread::id command_thread_id;

}  // namespace

bool command_queue_push(const CloudRecord& rec) { return command_queue.push(rec); }

void* cloudkiv_cmd_thread(void*) {
  command_thread_id = std::this_thread::get_id();
  command_thread_started = true;
  CloudRecord rec;
  while (command_queue.pop(rec)) {
    kiv::msg_handle handle = worker_handle(kMsgPublish);
    handle_queued_message(&handle, &rec);
  }
  // Stopped: the process is ending; this thread never returns on its own.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void stop_command_thread() {
  if (!command_thread_started) return;
  const bool self = std::this_thread::get_id() == command_thread_id;
  if (!command_queue.stop(self ? 0 : kCommandStopWaitMs) && !self) {
    CLOUD_LOG(3, "command thread still busy, leaving it");
  }
}

}  // namespace kiv::cloud
