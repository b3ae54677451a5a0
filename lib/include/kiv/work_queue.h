// A bounded first-in first-out queue between the threads of one process.
// push never blocks: a full queue refuses the item, so a flood from outside
// cannot grow memory. take blocks until an item comes or the queue stops.
// stop ends every wait; nothing is pushed or taken after it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace kiv {

template <typename T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : capacity_(capacity) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // false when full or stopped. On a full queue, refused (if given) is the
  // number of items refused since the queue last ran empty, this one
  // included: 1 for the first of a flood.
  bool push(T item, size_t* refused = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    if (items_.size() >= capacity_) {
      ++refused_;
      if (refused != nullptr) *refused = refused_;
      return false;
    }
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Waits for the oldest item; false once stopped. The taker is busy with
  // the item until it calls done(). When this take empties the queue,
  // refused (if given) receives the items refused since it last ran empty
  // and the count starts again; else 0.
  bool take(T& out, size_t* refused = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return stopped_ || !items_.empty(); });
    if (stopped_) return false;
    out = std::move(items_.front());
    items_.pop_front();
    ++busy_;
    size_t count = 0;
    if (items_.empty()) std::swap(count, refused_);
    if (refused != nullptr) *refused = count;
    return true;
  }

  // The item last taken is finished.
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ > 0 && --busy_ == 0) idle_.notify_all();
  }

  // Stops the queue (items still in it stay untaken) and waits up to
  // limit_ms for the takers to finish what they hold; true when none holds
  // an item.
  bool stop(uint64_t limit_ms = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    return idle_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return busy_ == 0; });
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<T> items_;
  size_t refused_ = 0;
  size_t busy_ = 0;
  bool stopped_ = false;
};

}  // namespace kiv
