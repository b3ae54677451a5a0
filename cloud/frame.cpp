// Process frame: the stop signals, the queues and the tunnel link, the
// worker's address, publishing and the one way out of the process.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "frame.h"
#include "kiv/daemon.h"
#include "kiv/owp_request.h"
#include "status_file.h"

namespace kiv::cloud {

std::atomic<uint8_t> exit_sig{0};
std::atomic<uint8_t> quit_sig{0};
kiv::msg_handle cloudkiv_msg_handle;
kiv::msg_handle cloudkiv_msg_msg;
OwpLink msg_owp;

namespace {

// The service handle addressed to the worker's queue, fixed once the queues
// are set up: the live handles change on every receive of their thread.
kiv::msg_handle to_worker{};
std::atomic<PublishFn> publisher{nullptr};

constexpr int kQueueAttempts = 3;
// Pause before attempt 2 and attempt 3.
constexpr unsigned kQueueRetryPause_s[kQueueAttempts] = {0, 5, 10};

// Called by the stop handler: it only records which signal came; main,
// woken by the stop, writes the log line, where it is safe to do so.
void note_stop_signal(int sig) {
  if (sig == SIGQUIT) {
    quit_sig = static_cast<uint8_t>(sig);
  } else {
    exit_sig = static_cast<uint8_t>(sig);
  }
}

}  // namespace

void install_signal_handlers() {
  kiv::install_stop_handlers({SIGQUIT, SIGINT, SIGTERM}, note_stop_signal);
  // A peer that vanishes mid-send must not end the agent.
  kiv::ignore_sigpipe();
}

int owp_init(const char* cname, const char* sname) {
  std::memset(&msg_owp, 0, sizeof msg_owp);
  int rc = kiv::msg_client_init(&msg_owp.handle, cname, sname);
  if (rc != 0) {
    return rc;
  }
  msg_owp.usable = true;
  return 0;
}

void owp_destory() {
  if (msg_owp.usable) {
    kiv::msg_client_destroy(&msg_owp.handle);
  }
  msg_owp.usable = false;
}

bool owp_ready() {
  return msg_owp.usable || owp_init(kiv::kOwpCloudClientName, kiv::kOwpServiceName) == 0;
}

int owp_send(long type, const void* rec, size_t len) {
  msg_owp.handle.mtype = type;
  return kiv::msg_client_send_nowait(&msg_owp.handle, rec, static_cast<int>(len)) == 0 ? 0 : -1;
}

int owp_recv(void* rec, size_t len) {
  return kiv::msg_client_recv_nowait(&msg_owp.handle, rec, static_cast<int>(len));
}

int init_queues() {
  for (int attempt = 0; attempt < kQueueAttempts; ++attempt) {
    if (kQueueRetryPause_s[attempt] > 0) {
      clock.pause_s(kQueueRetryPause_s[attempt]);
    }
    int rc = kiv::msg_service_init(&cloudkiv_msg_handle, "main_thread");
    if (rc == -2) {
      CLOUD_LOG(3, "msg server init failed! [%d]", rc);
      kiv::msg_service_destroy(&cloudkiv_msg_handle);
      continue;
    }
    rc = kiv::msg_client_init(&cloudkiv_msg_msg, "msg_thread", "main_thread");
    if (rc == -2) {
      CLOUD_LOG(3, "msg client init failed! [%d]", rc);
      kiv::msg_client_destroy(&cloudkiv_msg_msg);
      continue;
    }
    rc = owp_init(kiv::kOwpCloudClientName, kiv::kOwpServiceName);
    if (rc == -2) {
      CLOUD_LOG(3, "owp_client failed! [%d]", rc);
      owp_destory();
      continue;
    }
    if (rc < 0) {
      // The tunnel service has not run yet: the agent works without it.
      CLOUD_LOG(3, "owp_client init failed! [%d]", rc);
    }
    to_worker = cloudkiv_msg_handle;
    to_worker.ckey = cloudkiv_msg_msg.ckey;
    return 0;
  }
  CLOUD_LOG(3, "msg init failed over 3 times, now exit!");
  return -1;
}

void destroy_queues() {
  if (kiv::msg_client_destroy(&cloudkiv_msg_msg) != 0) {
    CLOUD_LOG(3, "msg client destroy failed!");
  }
  if (kiv::msg_service_destroy(&cloudkiv_msg_handle) != 0) {
    CLOUD_LOG(3, "msg server destroy failed!");
  }
  owp_destory();
}

void exit_process() {
  // A command half done (a setting being written) gets a moment to end;
  // transfers are not waited for.
  stop_command_thread();
  destroy_queues();
  std::fflush(nullptr);
  // Other threads may be in the middle of a wait: no destructors under them.
  std::_Exit(-1);
}

int cloudkiv_send(kiv::msg_handle* handle, const CloudRecord* rec, size_t len) {
  if (handle == nullptr || rec == nullptr || handle->ckey == 0 || handle->ckey == -1 ||
      len > sizeof(CloudRecord)) {
    return -1;
  }
  return kiv::msg_service_send(handle, rec, static_cast<int>(len)) == 0 ? 0 : -1;
}

kiv::msg_handle worker_handle(long type) {
  kiv::msg_handle h = to_worker;
  h.mtype = type;
  return h;
}

int post_to_worker(long type, const CloudRecord& rec) {
  kiv::msg_handle h = worker_handle(type);
  return cloudkiv_send(&h, &rec, sizeof rec);
}

int post_event(long type) {
  CloudRecord rec{};
  return post_to_worker(type, rec);
}

void set_publisher(PublishFn fn) { publisher = fn; }

int mqtt_publish(const char* topic, const void* payload, size_t len) {
  PublishFn fn = publisher.load();
  const int rc = fn == nullptr ? -1 : fn(topic, payload, len);
  note_publish(topic, rc == 0);
  return rc;
}

}  // namespace kiv::cloud
