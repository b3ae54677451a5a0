// The process frame (frame.cpp): the stop signals, the in-process queues and
// the tunnel link, the record they carry, publishing, and the one way out
// of the process.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cloud.h"
#include "kiv/msg_queue.h"

namespace kiv::cloud {

// ---- signals and the way out --------------------------------------------------------

// Set by the stop handler only (SIGTERM and SIGINT in exit_sig, SIGQUIT in
// quit_sig); main, woken by the stop, logs which one came.
extern std::atomic<uint8_t> exit_sig;
extern std::atomic<uint8_t> quit_sig;
// The stop signals through the daemon kit's handler; SIGPIPE ignored.
void install_signal_handlers();

// Ends the process the way every fatal condition does: queues removed,
// exit(-1), so that the init system starts the agent again.
[[noreturn]] void exit_process();

// ---- the queues -------------------------------------------------------------------------

// Written by init_queues and destroy_queues only, before the threads start
// and on the way out; the threads use copies or their own receive.
extern kiv::msg_handle cloudkiv_msg_handle;  // service "main_thread"
extern kiv::msg_handle cloudkiv_msg_msg;     // its client "msg_thread"

// Link to the web tunnel service: client "owp_client" of "owpserver".
struct OwpLink {
  kiv::msg_handle handle;
  bool usable;
};
// Written here only: by init_queues and destroy_queues, and by the command
// thread through owp_ready, owp_send and owp_recv.
extern OwpLink msg_owp;
int owp_init(const char* cname, const char* sname);
void owp_destory();
// The tunnel link for a request: joined now when the service was not there
// at start. false when it is still not there.
bool owp_ready();
// A request of the given type, without waiting; 0 or -1.
int owp_send(long type, const void* rec, size_t len);
// An answer waiting on the link: its length, 0 when none, < 0 on error.
int owp_recv(void* rec, size_t len);

// Set up the three queues, in up to 3 attempts 5 s and 10 s apart; 0, or -1
// after the third failed attempt (the caller exits).
int init_queues();
// Removes the process's queues (the in-process pair and the tunnel link).
void destroy_queues();

// The payload of every in-process queue message.
struct CloudRecord {
  char topic[128];
  int32_t len;
  char payload[4096];
};
static_assert(sizeof(CloudRecord) == 4228, "record size of the in-process queues");
inline constexpr size_t kPayloadMax = sizeof(CloudRecord::payload);

// Types of the in-process queue messages.
enum : long {
  kMsgSubscribe = 1001,
  kMsgUnsubscribe = 1002,
  kMsgPublish = 1003,
  kMsgForbid = 1005,
  kMsgSubscribed = 2001,
  kMsgSubscribeFailed = 2002,
  kMsgHeartReply = 2007,
  kMsgFirstPosAccepted = 2008,
  kMsgCorrectOk = 3004,
  kMsgReload = 3005,
  kMsgCorrectFailed = 3006,
};

// Posts a request to the worker: sends on `handle` (a copy of the service
// handle "main_thread" whose client key is that of "msg_thread") with the
// handle's type. 0, or -1 when the handle has no client or the send fails.
int cloudkiv_send(kiv::msg_handle* handle, const CloudRecord* rec, size_t len);
// A copy of the service handle addressed to the worker, with the given type.
kiv::msg_handle worker_handle(long type);
// cloudkiv_send of a whole record with the given type on worker_handle().
int post_to_worker(long type, const CloudRecord& rec);
// A control event without a record (2007, 2008, 3004, 3005, 3006, 1005).
int post_event(long type);

// ---- publishing -------------------------------------------------------------------------

// Only the worker thread calls mqtt_publish. The MQTT session installs the
// client's publish (QoS 0, not retained, wait 1000 ms for completion); tests
// install a recorder. 0 published, -1 failed or none.
using PublishFn = int (*)(const char* topic, const void* payload, size_t len);
void set_publisher(PublishFn fn);
int mqtt_publish(const char* topic, const void* payload, size_t len);

}  // namespace kiv::cloud
