// Message-queue IPC: the service/client scheme over System V message queues.
//
// A service owns one queue that any number of clients send requests to; each
// client owns a private queue on which it receives the service's replies.
// Queues are found by name: a name becomes an IPC key through a key file under
// /tmp/ipc/msgqueue (resolved through the sandbox root, so two sandboxes never
// share a queue): "<service>-s" for a service, "<service>-c-<client>" for a
// client's reply queue, both keyed by queue_key() (ftok, project id 106).
//
// Every message carries the key of the sender's own queue, so a service
// answers whoever sent the message it received last. Queues are looked up
// again on every call and outlive the processes; nothing here removes a queue
// except the two destroy operations.
//
// Results: 0 (init, send) or the payload length (receive) on success, -1 on
// failure, with the perror texts "fail to ftok", "fail to msgget",
// "fail to malloc", "msgsnd to error " and "msgrcv error". A missing handle or
// payload buffer, or a missing or empty name, stops the process with an
// assertion naming the condition.
//
// The cloud agent (kiv::Profile::Cloud) uses the same operations with its own
// behaviour: client key file "<service>-client-<client>", queue ids printed
// on set-up, -2 when a queue cannot be opened during set-up, no set-up again
// after a failed blocking receive, and a silent client receive that returns 0
// for an empty queue in no-wait mode.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kiv {

// One service or client; owned by the caller, holds no resource.
struct msg_handle {
  long mtype;      // set before a send; replaced by the type of each message received
  key_t ckey;      // client: its own reply queue; service: the last sender's queue
  key_t skey;      // the service's queue
  char cname[33];  // client: the client name
  char sname[35];  // service: the service name; client: the client name again
};

// A message as it lies in the queue: the type, the sender's own key, then the
// payload bytes. The size given to the queue is the payload length + 4 (the
// type is not counted).
struct msg_queue_header {
  long mtype;
  int32_t reply_key;
};
inline constexpr size_t kMsgReplyKeyOffset = offsetof(msg_queue_header, reply_key);
inline constexpr size_t kMsgPayloadOffset = kMsgReplyKeyOffset + sizeof(int32_t);
static_assert(kMsgReplyKeyOffset == sizeof(long), "reply key follows the type directly");
static_assert(sizeof(long) != 8 || kMsgPayloadOffset == 12, "64-bit layout");
static_assert(sizeof(long) != 4 || kMsgPayloadOffset == 8, "32-bit layout");
static_assert(sizeof(key_t) == sizeof(int32_t), "keys travel as 32-bit values");

inline constexpr int kMsgProjectId = 106;  // ftok project id, the character 'j'

// The IPC key of a key file, -1 when it does not exist. On the device it is
// ftok(path, kMsgProjectId). Under a sandbox root ($KIV_ROOT) many sandboxes
// share the machine's queues, and ftok's 16 bits of inode would let two of
// them meet in one queue: there the key holds 24 bits of the inode (unique
// among the files of a file system of up to 16 million inodes) and the
// project id mixed with the device.
key_t queue_key(const char* path);

// Service side.
int msg_service_init(msg_handle* msg, const char* sname);
// Blocks until a message arrives. On failure the handle is set up again.
int msg_service_recv(msg_handle* msg, void* msg_ptr, int len);
// Never blocks; -1 when nothing is queued.
int msg_service_recv_onwait(msg_handle* msg, void* msg_ptr, int len);
// Polls every millisecond; -1 on failure or on a detected stall.
int msg_service_recv_2(msg_handle* msg, void* msg_ptr, int len);
// Reply to the client of the message received last.
int msg_service_send(msg_handle* msg, const void* msg_ptr, int len);
int msg_service_send_nowait(msg_handle* msg, const void* msg_ptr, int len);

// Client side. msg_client_init needs the service to have been set up once;
// msg_client_init_2 creates the service's key file and queue when missing.
int msg_client_init(msg_handle* msg, const char* cname, const char* sname);
int msg_client_init_2(msg_handle* msg, const char* cname, const char* sname);
int msg_client_send(msg_handle* msg, const void* msg_ptr, int len);
int msg_client_send_nowait(msg_handle* msg, const void* msg_ptr, int len);
// flag != 0 blocks, flag == 0 does not.
int msg_client_recv_with_flag(msg_handle* msg, void* msg_ptr, int len, int flag);
int msg_client_recv(msg_handle* msg, void* msg_ptr, int len);
int msg_client_recv_nowait(msg_handle* msg, void* msg_ptr, int len);

// Remove the queue keyed by skey / ckey (the cloud agent's operations).
int msg_service_destroy(msg_handle* msg);
int msg_client_destroy(msg_handle* msg);

}  // namespace kiv
