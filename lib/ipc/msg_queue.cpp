// The service/client message-queue scheme: key files, set-up, send and the
// receive flavours. The cloud agent's behaviour differs at a few points, each
// marked by a cloud() test.
#include "kiv/msg_queue.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kiv/fd.h"
#include "kiv/paths.h"
#include "kiv/profile.h"
#include "kiv/time.h"

namespace kiv {
namespace {

[[noreturn]] void assertion_failed(const char* condition) {
  std::fprintf(stderr, "msg_queue: assertion \"%s\" failed\n", condition);
  std::fflush(stderr);
  std::abort();
}

// Active in every build type: a missing handle, buffer or name is a
// programming error that must not turn into a write through a null pointer.
#define MSGQ_ASSERT(cond)      \
  do {                         \
    if (!(cond)) {             \
      assertion_failed(#cond); \
    }                          \
  } while (0)

constexpr const char* kKeyDir = "/tmp/ipc/msgqueue";
constexpr int kCreateFlags = IPC_CREAT | 0666;
constexpr int kOpenFlags = 0666;
static_assert(kCreateFlags == 01666 && kOpenFlags == 438);

constexpr size_t kMaxClientName = sizeof(msg_handle::cname) - 1;   // 32
constexpr size_t kMaxServiceName = sizeof(msg_handle::sname) - 1;  // 34

// Stall rule of the polling receive.
constexpr unsigned long kStallMinQueued = 13;
constexpr int kStallLimit = 1000;

bool cloud() { return program_profile() == Profile::Cloud; }

// A name ends up in a fixed handle field and in a key file name: it must fit
// the field and must not lead the key file out of the key directory.
bool name_fits(const char* name, size_t max) {
  if (std::strlen(name) > max || std::strchr(name, '/') != nullptr) {
    std::fprintf(stderr, "msg_queue: invalid queue name \"%.*s\"\n", 64, name);
    return false;
  }
  return true;
}

void store_name(char* field, size_t field_size, const std::string& name) {
  std::memset(field, 0, field_size);
  std::memcpy(field, name.data(), std::min(name.size(), field_size - 1));
}

std::string key_dir() {
  std::string dir = sys_path(kKeyDir);
  if (::access(dir.c_str(), F_OK) != 0) {
    make_dirs(dir);
  }
  return dir;
}

// Creates the key file when missing, as touch does; an existing file keeps
// its identity and so its key.
void touch(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
}

std::string service_key_file(const std::string& dir, const std::string& sname) { return dir + "/" + sname + "-s"; }

std::string client_key_file(const std::string& dir, const std::string& sname, const std::string& cname) {
  return dir + "/" + sname + (cloud() ? "-client-" : "-c-") + cname;
}

// Opens an existing queue. The key 0 (IPC_PRIVATE) belongs to a handle that
// was never set up or has not received anything yet; msgget would make a new
// private queue of it on every call, so it counts as a missing queue.
int open_queue(key_t key) {
  if (key == IPC_PRIVATE) {
    errno = ENOENT;
    return -1;
  }
  return ::msgget(key, kOpenFlags);
}

int setup_failure() { return cloud() ? -2 : -1; }

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using MessageBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

// A cleared buffer for one message with up to len payload bytes.
MessageBuffer alloc_message(int len) {
  auto* p = static_cast<unsigned char*>(std::calloc(1, kMsgPayloadOffset + static_cast<size_t>(len)));
  if (p == nullptr) {
    std::perror("fail to malloc");
  }
  return MessageBuffer(p);
}

// Copies a received message of `got` bytes (reply key + payload) out to the
// handle and the caller's buffer; returns the payload length.
int take_message(msg_handle* msg, const unsigned char* buf, ssize_t got, void* msg_ptr, bool store_reply_key) {
  long type = 0;
  std::memcpy(&type, buf, sizeof type);
  msg->mtype = type;
  if (got < static_cast<ssize_t>(sizeof(int32_t))) {
    return 0;  // not one of ours: no reply key, no payload
  }
  if (store_reply_key) {
    int32_t key = 0;
    std::memcpy(&key, buf + kMsgReplyKeyOffset, sizeof key);
    msg->ckey = key;
  }
  size_t n = static_cast<size_t>(got) - sizeof(int32_t);
  if (n > 0) {
    std::memcpy(msg_ptr, buf + kMsgPayloadOffset, n);
  }
  return static_cast<int>(n);
}

// Sets a service handle up again after a receive failure, re-creating the
// key file and queue if they were removed.
void setup_again(msg_handle* msg) {
  const std::string name(msg->sname, strnlen(msg->sname, sizeof msg->sname));
  if (!name.empty()) {
    msg_service_init(msg, name.c_str());
  }
}

// What every send and receive starts with: the handle and buffer checks, the
// queue of the handle's key `which` opened, and a cleared message buffer.
struct Transfer {
  int id = -1;
  MessageBuffer buf;
  size_t size = 0;  // the size given to the queue: reply key + payload
};

bool begin_transfer(msg_handle* msg, const void* msg_ptr, int len, key_t msg_handle::*which, bool report,
                    Transfer& t) {
  MSGQ_ASSERT(msg != NULL);
  MSGQ_ASSERT(msg_ptr != NULL);
  if (len < 0) {
    return false;
  }
  t.id = open_queue(msg->*which);
  if (t.id < 0) {
    if (report) {
      std::perror("fail to msgget");
    }
    return false;
  }
  t.buf = alloc_message(len);
  if (!t.buf) {
    return false;
  }
  t.size = static_cast<size_t>(len) + sizeof(int32_t);
  return true;
}

int send_message(msg_handle* msg, const void* msg_ptr, int len, bool from_client, bool nowait) {
  Transfer t;
  if (!begin_transfer(msg, msg_ptr, len, from_client ? &msg_handle::skey : &msg_handle::ckey, true, t)) {
    return -1;
  }
  unsigned char* buf = t.buf.get();
  const long type = msg->mtype;
  const int32_t reply_key = from_client ? msg->ckey : msg->skey;
  std::memcpy(buf, &type, sizeof type);
  std::memcpy(buf + kMsgReplyKeyOffset, &reply_key, sizeof reply_key);
  if (len > 0) {
    std::memcpy(buf + kMsgPayloadOffset, msg_ptr, static_cast<size_t>(len));
  }
  if (::msgsnd(t.id, buf, t.size, nowait ? IPC_NOWAIT : 0) != 0) {
    if (from_client) {
      std::perror("msgsnd to error ");
    }
    return -1;
  }
  return 0;
}

enum class ServiceRecv { Blocking, NoWait };

int service_receive(msg_handle* msg, void* msg_ptr, int len, ServiceRecv mode) {
  Transfer t;
  if (!begin_transfer(msg, msg_ptr, len, &msg_handle::skey, true, t)) {
    return -1;
  }
  const int flags = mode == ServiceRecv::NoWait ? IPC_NOWAIT : 0;
  ssize_t got = ::msgrcv(t.id, t.buf.get(), t.size, 0, flags);
  if (got < 0) {
    if (mode == ServiceRecv::Blocking && !cloud()) {
      std::perror("msgrcv error");
      setup_again(msg);
    }
    return -1;
  }
  return take_message(msg, t.buf.get(), got, msg_ptr, true);
}

int client_setup(msg_handle* msg, const char* cname, const char* sname, bool create_service) {
  MSGQ_ASSERT(msg != NULL);
  MSGQ_ASSERT(cname != NULL);
  MSGQ_ASSERT(cname[0] != '\0');
  MSGQ_ASSERT(sname != NULL);
  MSGQ_ASSERT(sname[0] != '\0');
  if (!name_fits(cname, kMaxClientName) || !name_fits(sname, kMaxServiceName)) {
    return -1;
  }
  const std::string client(cname);
  const std::string service(sname);
  const std::string dir = key_dir();

  const std::string cpath = client_key_file(dir, service, client);
  touch(cpath);
  key_t ckey = queue_key(cpath.c_str());
  if (ckey == -1) {
    std::perror("fail to ftok");
    return -1;
  }
  if (cloud()) {
    std::printf("%d--\n", ckey);
  }
  msg->ckey = ckey;
  store_name(msg->cname, sizeof msg->cname, client);

  const std::string spath = service_key_file(dir, service);
  if (create_service) {
    touch(spath);
  }
  key_t skey = queue_key(spath.c_str());
  if (skey == -1) {
    std::perror("fail to ftok");
    std::printf("error :spath = %s\n", spath.c_str());
    return -1;
  }
  if (cloud()) {
    std::printf("%d-ss-\n", skey);
  }
  if (create_service && ::msgget(skey, kOpenFlags) < 0) {
    // The service has not run yet: make its queue so that what is sent now
    // waits there for it.
    std::perror("fail to msgget");
    if (::msgget(skey, kCreateFlags) < 0) {
      std::perror("fail to msgget");
      return setup_failure();
    }
  }
  int id = ::msgget(ckey, kCreateFlags);
  if (id < 0) {
    std::perror("fail to msgget");
    return setup_failure();
  }
  if (cloud()) {
    std::printf("*****msg client msgid:%d*****\n", id);
  }
  msg->skey = skey;
  store_name(msg->sname, sizeof msg->sname, client);
  return 0;
}

int destroy_queue(key_t key, const char* operation) {
  int id = open_queue(key);
  if (id < 0) {
    return -1;
  }
  std::printf("*****%s :msgid:%d*****\n", operation, id);
  int rc = ::msgctl(id, IPC_RMID, nullptr);
  if (rc != 0) {
    std::perror("msgctl(IPC_RMID) failed");
  }
  return rc;
}

}  // namespace

key_t queue_key(const char* path) {
  if (sandbox_root().empty()) {
    return ::ftok(path, kMsgProjectId);
  }
  struct stat st {};
  if (::stat(path, &st) != 0) {
    return -1;
  }
  // Bit 31 stays clear (no negative key, never -1) and the inode's bits sit
  // apart from the top byte, so the key is never IPC_PRIVATE (0).
  const auto top = static_cast<uint32_t>((kMsgProjectId ^ st.st_dev) & 0x7F) | 0x01;
  return static_cast<key_t>((top << 24) | (static_cast<uint32_t>(st.st_ino) & 0xFFFFFF));
}

int msg_service_init(msg_handle* msg, const char* sname) {
  MSGQ_ASSERT(msg != NULL);
  MSGQ_ASSERT(sname != NULL);
  MSGQ_ASSERT(sname[0] != '\0');
  if (!name_fits(sname, kMaxServiceName)) {
    return -1;
  }
  const std::string service(sname);  // sname may be the handle's own field
  const std::string path = service_key_file(key_dir(), service);
  touch(path);
  key_t key = queue_key(path.c_str());
  if (key == -1) {
    std::perror("fail to ftok");
    std::printf("error :spath = %s\n", path.c_str());
    return -1;
  }
  int id = ::msgget(key, kCreateFlags);
  if (id < 0) {
    std::perror("fail to msgget");
    return setup_failure();
  }
  if (cloud()) {
    std::printf("*****msg service msgid:%d*****\n", id);
  }
  msg->skey = key;
  store_name(msg->sname, sizeof msg->sname, service);
  return 0;
}

int msg_service_recv(msg_handle* msg, void* msg_ptr, int len) {
  return service_receive(msg, msg_ptr, len, ServiceRecv::Blocking);
}

int msg_service_recv_onwait(msg_handle* msg, void* msg_ptr, int len) {
  return service_receive(msg, msg_ptr, len, ServiceRecv::NoWait);
}

int msg_service_recv_2(msg_handle* msg, void* msg_ptr, int len) {
  Transfer t;
  if (!begin_transfer(msg, msg_ptr, len, &msg_handle::skey, true, t)) {
    return -1;
  }
  const int id = t.id;
  msqid_ds st{};
  if (::msgctl(id, IPC_STAT, &st) != 0) {
    std::perror("msgctl error");
    setup_again(msg);
    return -1;
  }
  const time_t start_time = st.msg_stime;
  const auto start_count = st.msg_qnum;
  int stalls = 0;
  for (;;) {
    ssize_t got = ::msgrcv(id, t.buf.get(), t.size, 0, IPC_NOWAIT);
    if (got > 0) {
      return take_message(msg, t.buf.get(), got, msg_ptr, true);
    }
    if (got < 0 && errno != ENOMSG) {
      std::perror("msgrcv error");
      setup_again(msg);
      return -1;
    }
    if (::msgctl(id, IPC_STAT, &st) != 0) {
      std::perror("msgctl error");
      setup_again(msg);
      return -1;
    }
    if (start_count >= kStallMinQueued && st.msg_stime == start_time && st.msg_qnum == start_count) {
      if (++stalls >= kStallLimit) {
        setup_again(msg);
        return -1;
      }
    }
    sleep_ms(1);
  }
}

int msg_service_send(msg_handle* msg, const void* msg_ptr, int len) {
  return send_message(msg, msg_ptr, len, false, false);
}

int msg_service_send_nowait(msg_handle* msg, const void* msg_ptr, int len) {
  return send_message(msg, msg_ptr, len, false, true);
}

int msg_client_init(msg_handle* msg, const char* cname, const char* sname) {
  return client_setup(msg, cname, sname, false);
}

int msg_client_init_2(msg_handle* msg, const char* cname, const char* sname) {
  return client_setup(msg, cname, sname, true);
}

int msg_client_send(msg_handle* msg, const void* msg_ptr, int len) {
  return send_message(msg, msg_ptr, len, true, false);
}

int msg_client_send_nowait(msg_handle* msg, const void* msg_ptr, int len) {
  return send_message(msg, msg_ptr, len, true, true);
}

int msg_client_recv_with_flag(msg_handle* msg, void* msg_ptr, int len, int flag) {
  const bool quiet = cloud();
  Transfer t;
  if (!begin_transfer(msg, msg_ptr, len, &msg_handle::ckey, !quiet, t)) {
    return -1;
  }
  ssize_t got = ::msgrcv(t.id, t.buf.get(), t.size, 0, flag != 0 ? 0 : IPC_NOWAIT);
  if (got < 0) {
    if (quiet) {
      return (flag == 0 && errno == ENOMSG) ? 0 : -1;
    }
    std::perror("msgrcv error");
    return -1;
  }
  return take_message(msg, t.buf.get(), got, msg_ptr, false);
}

int msg_client_recv(msg_handle* msg, void* msg_ptr, int len) { return msg_client_recv_with_flag(msg, msg_ptr, len, 1); }

int msg_client_recv_nowait(msg_handle* msg, void* msg_ptr, int len) {
  return msg_client_recv_with_flag(msg, msg_ptr, len, 0);
}

int msg_service_destroy(msg_handle* msg) {
  MSGQ_ASSERT(msg != NULL);
  return destroy_queue(msg->skey, "msg_service_destroy");
}

int msg_client_destroy(msg_handle* msg) {
  MSGQ_ASSERT(msg != NULL);
  return destroy_queue(msg->ckey, "msg_client_destroy");
}

}  // namespace kiv
