// ChannelSocket: the one way anything is sent on a network channel of the
// DTU (serial data, AT answers, pipe forwarding, heartbeats), for every
// channel type (TCP client, TCP server clients, UDP).
//
// Rules it keeps:
// - A block goes out whole or not at all. A stream socket that cannot take
//   the whole block at once keeps the rest in the socket's send queue
//   (at most kSendQueueMax bytes); the channel writer thread sends it as
//   soon as the peer reads. A block that does not fit beside what is still
//   queued is dropped whole, counted, and logged at most once per
//   kDropLogIntervalMs per socket.
// - No sender ever waits for a peer: send() only takes the socket's mutex,
//   which is held for non-blocking system calls only. The serial thread
//   therefore keeps reading the MCU link whatever a peer does.
// - send() and close() exclude each other: once close() returns, no send of
//   any thread reaches that descriptor, even if its number is reused at once.
//   Nobody but the owning channel thread ever sees the descriptor.
//
// Use: the channel thread connects a socket, sends what must come first
// (registration) on the raw descriptor, then hands it over with open();
// from then on it receives on fd() and closes with close(). Any thread sends
// with send() (streams) or send_to()/send_to_peer() (datagrams).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kiv::dtu {

inline constexpr size_t kSendQueueMax = 64 * 1024;     // bytes waiting per stream socket
inline constexpr uint64_t kDropLogIntervalMs = 10000;  // one drop line per socket per interval

enum class SendResult {
  Sent,     // handed to the kernel whole
  Queued,   // accepted whole; part or all of it waits in the send queue
  Dropped,  // dropped whole: no room, a send error, or (datagram) no known peer
  Closed,   // the socket is not open: nothing sent, nothing counted
};

class ChannelSocket {
 public:
  ChannelSocket();
  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  // The name used in log lines, e.g. "socket[A]" (kept, not copied).
  void set_name(const char* name) { name_ = name; }

  // Owner thread: takes ownership of a connected (or bound) socket; a socket
  // still open is closed first. datagram: sends use send_to / send_to_peer.
  void open(int fd, bool datagram = false);
  // Owner thread: closes the socket (shutting it down first when asked) and
  // discards queued bytes. Sends after this are Closed until the next open().
  void close(bool shutdown_first = false);
  // Owner thread only, between its open() and close(): the descriptor to
  // select/recv on. -1 when closed.
  int fd() const;
  bool is_open() const;

  // Any thread: one block on a stream socket, whole or not at all.
  SendResult send(const void* data, size_t length);
  // Any thread: one datagram to peer; never blocks (no room: Dropped).
  SendResult send_to(const void* data, size_t length, const sockaddr_in& peer);
  // The datagram peer (UDP: the configured server, or the last sender).
  void set_peer(const sockaddr_in& peer);
  bool peer(sockaddr_in* out) const;  // false while no peer is known
  SendResult send_to_peer(const void* data, size_t length);

  // Any thread: a block meant for this channel while it has no connection
  // (down, or reconnecting): counted and logged as dropped, never silent.
  void drop(size_t length);

  // Blocks dropped since start, and their bytes (for tests and status).
  uint64_t dropped_blocks() const;
  uint64_t dropped_bytes() const;
  // Blocks accepted whole (sent or queued) since start, and their bytes.
  uint64_t sent_blocks() const;
  uint64_t sent_bytes() const;
  // Bytes waiting in the send queue.
  size_t queued_bytes() const;

 private:
  friend class ChannelWriter;
  // With mutex_ held: sends queued bytes without blocking; false on a
  // socket error (the queue is then discarded).
  bool flush_locked();
  SendResult send_to_locked(const void* data, size_t length, const sockaddr_in& peer);
  void count_drop_locked(size_t length);
  void count_sent_locked(size_t length);
  void log_drops();  // outside the mutex

  mutable std::mutex mutex_;
  int fd_ = -1;
  bool datagram_ = false;
  sockaddr_in peer_{};
  bool peer_known_ = false;
  std::vector<uint8_t> queue_;  // bytes not yet sent, from queue_head_ on
  size_t queue_head_ = 0;
  uint64_t dropped_blocks_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t sent_blocks_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t logged_blocks_ = 0;  // dropped_blocks_ at the last drop line
  uint64_t last_drop_log_ms_ = 0;
  bool drop_log_due_ = false;
  const char* name_ = "socket";
  ChannelSocket* next_ = nullptr;  // the writer's list of every socket
  ChannelSocket* prev_ = nullptr;
};

// Stops the writer thread and waits for it (idempotent; a later queued
// send starts it again). The daemon calls this before it ends.
void channel_writer_stop();

}  // namespace kiv::dtu
