// kiv_cloud: start-up and supervision of the cloud agent's threads: the link
// loop, the worker, the timer and the command thread.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "commands.h"
#include "frame.h"
#include "kiv/profile.h"
#include "kiv/time.h"
#include "session.h"
#include "status_file.h"
#include "transfer.h"

namespace {

// A worker that returns is as dead as one that vanished: the supervisor
// sees both.
using Entry = void* (*)(void*);
struct Worker {
  Entry entry;
  std::atomic<bool> returned{false};
};
constexpr int kWorkers = 4;
Worker g_workers[kWorkers] = {{kiv::cloud::cloudkiv_main_thread},
                              {kiv::cloud::cloudkiv_msg_thread},
                              {kiv::cloud::cloudkiv_timer_thread},
                              {kiv::cloud::cloudkiv_cmd_thread}};

void* run_worker(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->entry(nullptr);
  w->returned = true;
  return nullptr;
}

}  // namespace

int main() {
  kiv::set_program_profile(kiv::Profile::Cloud);
  kiv::cloud::say("\033[31;43mKIV_CLOUD START!\033[0m\n");
  CLOUD_LOG(6, "KIV_CLOUD START!");
  kiv::cloud::install_signal_handlers();

  if (kiv::cloud::init_queues() != 0) {
    std::fflush(nullptr);
    std::_Exit(-1);
  }

  // /tmp is RAM on the router: what a killed run was downloading or
  // uploading must not stay there.
  kiv::cloud::remove_transfer_leftovers();

  constexpr const char* kStartFailed[kWorkers] = {
      "loudkiv_main_thread start failed!", "cloudkiv_msg_thread start failed!",
      "cloudkiv_timer_thread start failed!", "cloudkiv_cmd_thread start failed!"};
  pthread_t threads[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    if (::pthread_create(&threads[i], nullptr, run_worker, &g_workers[i]) != 0) {
      CLOUD_LOG(3, "%s", kStartFailed[i]);
      kiv::cloud::exit_process();
    }
  }

  while (kiv::cloud::exit_sig == 0 && kiv::cloud::quit_sig == 0) {
    kiv::sleep_s(1);
    kiv::cloud::publish_cloud_status();
    for (int i = 0; i < kWorkers; ++i) {
      int rc = ::pthread_kill(threads[i], 0);
      if (rc == ESRCH || rc == EINVAL || g_workers[i].returned) {
        kiv::cloud::say("sub thread[%d] is dead, process will quit and restart now\n", i);
        CLOUD_LOG(3, "sub thread[%d] is dead, process will quit and restart now", i);
        kiv::cloud::exit_process();
      }
    }
  }
  if (kiv::cloud::quit_sig != 0) {
    CLOUD_LOG(6, "Recv signal Ctrl-\\. Now exit waiting for restart!");
  } else if (kiv::cloud::exit_sig == SIGINT) {
    CLOUD_LOG(6, "Recv signal Ctrl-C. Now exit waiting for restart!");
  } else {
    CLOUD_LOG(6, "Recv signal kill. Now exit waiting for restart!");
  }
  kiv::cloud::exit_process();
}
