// The command thread and its queue. The MQTT library's callback thread only
// hands received messages over; the commands (AT commands, the tunnel
// request's wait, the correct back-off) run here, so that none of them keeps
// the library from its keep-alive and the heart replies.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "commands.h"

namespace kiv::cloud {

CommandQueue::CommandQueue(size_t capacity) : capacity_(capacity) {}

bool CommandQueue::push(const CloudRecord& rec) {
  const size_t len = rec.len > 0 ? std::min(static_cast<size_t>(rec.len), kPayloadMax) : 0;
  bool first_drop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (items_.size() < capacity_) {
      items_.push_back(Item{std::string(rec.topic, strnlen(rec.topic, sizeof rec.topic - 1)),
                            std::string(rec.payload, len)});
      ready_.notify_one();
      return true;
    }
    first_drop = dropped_++ == 0;
  }
  // One line when the queue overflows and one with the count once it is
  // empty again: a flood of thousands must not wash the log away.
  if (first_drop) {
    CLOUD_LOG(3, "command queue full (%zu): message on %.127s dropped", capacity_, rec.topic);
  }
  return false;
}

bool CommandQueue::pop(CloudRecord& rec) {
  unsigned long dropped = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    busy_ = false;
    idle_.notify_all();
    ready_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (stopping_) return false;
    Item item = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    if (items_.empty()) std::swap(dropped, dropped_);
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.topic, item.topic.data(), item.topic.size());
    std::memcpy(rec.payload, item.payload.data(), item.payload.size());
    rec.len = static_cast<int32_t>(item.payload.size());
  }
  if (dropped > 0) {
    CLOUD_LOG(3, "command queue: %lu message(s) dropped while full", dropped);
  }
  return true;
}

bool CommandQueue::stop(uint64_t limit_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  return idle_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !busy_; });
}

size_t CommandQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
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
