// ChannelSocket and the channel writer thread, which sends what stream
// sockets could not take at once as soon as their peers read again.
#include "channel_socket.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>

#include "dtu.h"
#include "kiv/time.h"

namespace kiv::dtu {

// One thread for the whole process: it polls, for writing, every socket
// with queued bytes, and an eventfd that senders and stop() signal. It
// sleeps without a time-out while nothing is queued.
class ChannelWriter {
 public:
  // wake_ is -1 when eventfd fails, and signal then writes nothing.
  ChannelWriter() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ChannelWriter() {
    stop();
    if (wake_ >= 0) ::close(wake_);
  }

  // The lock order everywhere is list_mutex_ before a socket's mutex_; add and remove take only
  // the list lock.
  void add(ChannelSocket* s) {
    std::lock_guard<std::mutex> lock(list_mutex_);
    s->next_ = head_;
    s->prev_ = nullptr;
    if (head_ != nullptr) head_->prev_ = s;
    head_ = s;
  }
  // Once remove returns, the loop, which walks the list under the same lock, can no longer reach
  // s, so a socket being destroyed is never touched.
  void remove(ChannelSocket* s) {
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (s->prev_ != nullptr) s->prev_->next_ = s->next_;
    if (s->next_ != nullptr) s->next_->prev_ = s->prev_;
    if (head_ == s) head_ = s->next_;
    s->next_ = s->prev_ = nullptr;
  }

  // A socket has bytes queued: make sure the thread runs and looks again.
  void kick() {
    {
      std::lock_guard<std::mutex> lock(thread_mutex_);
      // The thread starts on the first queued bytes and again after stop(). If pthread_create
      // fails, running_ stays false and a queue is then flushed only by later send calls.
      if (!running_) {
        stopping_ = false;
        // The writer takes no signal: the daemon's handlers run elsewhere.
        sigset_t all, old;
        // The new thread inherits the fully blocked mask; the caller's own mask is restored right
        // after.
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        running_ = pthread_create(&thread_, nullptr, &ChannelWriter::run, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
      }
    }
    // Every kick writes the eventfd, so a sleeping poll returns and rebuilds its list with the new
    // socket.
    signal();
  }

  void stop() {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!running_) return;
    // The flag and a wake-up end the loop at its next test. The join runs under thread_mutex_,
    // which the loop never takes.
    stopping_ = true;
    signal();
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  void signal() {
    const uint64_t one = 1;
    if (wake_ >= 0) {
      [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    }
  }

  static void* run(void* self) {
    static_cast<ChannelWriter*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
      // The poll list is rebuilt each round: the eventfd first, then only the sockets with unsent
      // bytes.
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      {
        std::lock_guard<std::mutex> lock(list_mutex_);
        for (ChannelSocket* s = head_; s != nullptr; s = s->next_) {
          std::lock_guard<std::mutex> sl(s->mutex_);
          if (s->fd_ >= 0 && s->queue_head_ < s->queue_.size()) {
            fds.push_back(pollfd{s->fd_, POLLOUT, 0});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        kiv::sleep_ms(100);  // never spin on a persistent poll failure
      }
      uint64_t count;
      // Reading the nonblocking eventfd resets its counter, so old wake-ups do not make the next
      // poll return at once.
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
      // Flushing a socket whose peer is not ready costs one EAGAIN: simpler
      // and safer than matching poll results to sockets that may have been
      // closed and reopened meanwhile.
      std::lock_guard<std::mutex> lock(list_mutex_);
      for (ChannelSocket* s = head_; s != nullptr; s = s->next_) {
        std::lock_guard<std::mutex> sl(s->mutex_);
        if (s->fd_ >= 0 && s->queue_head_ < s->queue_.size()) {
          s->flush_locked();
        }
      }
    }
  }

  int wake_;
  std::mutex list_mutex_;
  ChannelSocket* head_ = nullptr;
  std::mutex thread_mutex_;
  pthread_t thread_{};
  bool running_ = false;
  std::atomic<bool> stopping_{false};
};

namespace {

ChannelWriter& writer() {
  static ChannelWriter w;
  return w;
}

}  // namespace

void channel_writer_stop() { writer().stop(); }

ChannelSocket::ChannelSocket() { writer().add(this); }

ChannelSocket::~ChannelSocket() {
  writer().remove(this);
  close();
}

// A previous descriptor is closed first, and its queue is lost. The new fd is owned from here on
// and closed by close().
void ChannelSocket::open(int fd, bool datagram) {
  close();
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  datagram_ = datagram;
}

void ChannelSocket::close(bool shutdown_first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    if (shutdown_first) ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // The peer and any queued bytes are discarded; the counters are kept.
  fd_ = -1;
  peer_known_ = false;
  queue_.clear();
  queue_head_ = 0;
}

int ChannelSocket::fd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_;
}

bool ChannelSocket::is_open() const { return fd() >= 0; }

// The caller holds mutex_. Sends from queue_head_ on and advances it on partial sends instead of
// erasing. Returns true when the queue emptied or the peer is not ready, and false when a send
// error dropped the whole queue.
bool ChannelSocket::flush_locked() {
  while (queue_head_ < queue_.size()) {
    const ssize_t w =
        ::send(fd_, queue_.data() + queue_head_, queue_.size() - queue_head_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      queue_.clear();  // the connection is broken; its thread sees that on its next receive
      queue_head_ = 0;
      return false;
    }
    queue_head_ += static_cast<size_t>(w);
  }
  queue_.clear();
  queue_head_ = 0;
  return true;
}

void ChannelSocket::count_drop_locked(size_t length) {
  ++dropped_blocks_;
  dropped_bytes_ += length;
  const uint64_t now = kiv::mono_ms();
  // Logging is rate-limited: the first drop marks a log due, and later drops do so only once
  // kDropLogIntervalMs has passed since the last mark.
  if (logged_blocks_ == 0 || now - last_drop_log_ms_ >= kDropLogIntervalMs) {
    drop_log_due_ = true;
    last_drop_log_ms_ = now;
  }
}

void ChannelSocket::count_sent_locked(size_t length) {
  ++sent_blocks_;
  sent_bytes_ += length;
}

void ChannelSocket::log_drops() {
  uint64_t blocks, bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drop_log_due_) return;
    drop_log_due_ = false;
    // Example: after a logged first drop, four more within the interval and a sixth after it, this
    // logs 6 - 1 = 5 blocks.
    blocks = dropped_blocks_ - logged_blocks_;
    bytes = dropped_bytes_;
    logged_blocks_ = dropped_blocks_;
  }
  // The log is written after mutex_ is released.
  DTU_LOG(4, "%s: %" PRIu64 " block(s) dropped whole, the peer takes data too slowly or the link is broken (%" PRIu64 " bytes dropped since start)",
          name_, blocks, bytes);
}

// Counts a block that was dropped before it reached this socket, then logs if a log is due.
void ChannelSocket::drop(size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_drop_locked(length);
  }
  log_drops();
}

SendResult ChannelSocket::send(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  SendResult result = SendResult::Sent;
  bool queued_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Datagram sockets go through send_to or send_to_peer. An empty block counts as sent without
    // touching the socket or the counters.
    if (fd_ < 0 || datagram_) return SendResult::Closed;
    if (length == 0) return SendResult::Sent;
    // A queue that still holds bytes is flushed first, and a broken connection drops this block as
    // well.
    if (queue_head_ < queue_.size() && !flush_locked()) {
      count_drop_locked(length);
      result = SendResult::Dropped;
    } else if (queue_head_ < queue_.size()) {
      // Earlier bytes still wait: this block goes behind them or not at all.
      if (queue_.size() - queue_head_ + length > kSendQueueMax) {
        count_drop_locked(length);
        result = SendResult::Dropped;
      } else {
        // Consumed bytes are erased only now, just before appending. Example: 100 bytes with
        // queue_head_ 40 and a 30-byte block: 60 + 30 is checked against kSendQueueMax, then 40
        // bytes are erased and the queue holds 90.
        if (queue_head_ > 0) {
          queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(queue_head_));
          queue_head_ = 0;
        }
        queue_.insert(queue_.end(), p, p + length);
        result = SendResult::Queued;
      }
    } else {
      // The queue is empty here, so the block goes straight to the kernel, as much as it takes
      // without blocking.
      size_t off = 0;
      while (off < length) {
        const ssize_t w = ::send(fd_, p + off, length - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
          if (errno == EINTR) continue;
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (off == length) {
        result = SendResult::Sent;
      } else if (off > 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Accepted: the rest goes out behind what the kernel took (it may
        // exceed the queue bound once, a block is never cut).
        queue_.assign(p + off, p + length);
        queue_head_ = 0;
        queued_now = true;
        result = SendResult::Queued;
      } else {
        // Nothing went out and the error was not EAGAIN, so the block is dropped whole.
        count_drop_locked(length);
        result = SendResult::Dropped;
      }
    }
    // Queued blocks count as sent too.
    if (result != SendResult::Dropped) count_sent_locked(length);
  }
  // The writer is kicked only after mutex_ is released, because its loop takes list_mutex_ and
  // then this mutex.
  if (queued_now) writer().kick();
  if (result == SendResult::Dropped) log_drops();
  return result;
}

// The caller holds mutex_. A datagram is never queued: any error other than EINTR, EAGAIN
// included, drops it.
SendResult ChannelSocket::send_to_locked(const void* data, size_t length, const sockaddr_in& peer) {
  for (;;) {
    const ssize_t w = ::sendto(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (w >= 0) {
      count_sent_locked(length);
      return SendResult::Sent;
    }
    if (errno != EINTR) break;
  }
  count_drop_locked(length);
  return SendResult::Dropped;
}

SendResult ChannelSocket::send_to(const void* data, size_t length, const sockaddr_in& peer) {
  SendResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return SendResult::Closed;
    result = send_to_locked(data, length, peer);
  }
  if (result == SendResult::Dropped) log_drops();
  return result;
}

void ChannelSocket::set_peer(const sockaddr_in& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = peer;
  // A peer counts as known only with family AF_INET and a nonzero port; any other address clears
  // it.
  peer_known_ = peer.sin_family == AF_INET && peer.sin_port != 0;
}

bool ChannelSocket::peer(sockaddr_in* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // out may be null, which just tests whether a peer is known.
  if (peer_known_ && out != nullptr) *out = peer_;
  return peer_known_;
}

SendResult ChannelSocket::send_to_peer(const void* data, size_t length) {
  SendResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return SendResult::Closed;
    if (!peer_known_) return SendResult::Dropped;  // nobody to send to yet: not counted
    result = send_to_locked(data, length, peer_);
  }
  if (result == SendResult::Dropped) log_drops();
  return result;
}

uint64_t ChannelSocket::dropped_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_blocks_;
}

uint64_t ChannelSocket::dropped_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_bytes_;
}

uint64_t ChannelSocket::sent_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_blocks_;
}

uint64_t ChannelSocket::sent_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_bytes_;
}

size_t ChannelSocket::queued_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes still to send, not counting those already sent before queue_head_.
  return queue_.size() - queue_head_;
}

}  // namespace kiv::dtu
