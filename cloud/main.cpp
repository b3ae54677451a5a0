// kiv_cloud: start-up and supervision of the cloud agent's threads: the link
// loop, the worker, the timer and the command thread.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "frame.h"
#include "kiv/daemon.h"
#include "kiv/profile.h"
#include "session.h"
#include "status_file.h"
#include "transfer.h"

namespace {

struct Worker {
  const char* name;
  void* (*entry)(void*);
  const char* start_failed;
};
constexpr Worker kWorkers[] = {
    {"cloudkiv_main_thread", kiv::cloud::cloudkiv_main_thread, "loudkiv_main_thread start failed!"},
    {"cloudkiv_msg_thread", kiv::cloud::cloudkiv_msg_thread, "cloudkiv_msg_thread start failed!"},
    {"cloudkiv_timer_thread", kiv::cloud::cloudkiv_timer_thread, "cloudkiv_timer_thread start failed!"},
    {"cloudkiv_cmd_thread", kiv::cloud::cloudkiv_cmd_thread, "cloudkiv_cmd_thread start failed!"},
};
constexpr uint64_t kSupervisePeriodMs = 1000;

}  // namespace

int main() {
  namespace cloud = kiv::cloud;
  kiv::set_program_profile(kiv::Profile::Cloud);
  cloud::say("\033[31;43mKIV_CLOUD START!\033[0m\n");
  CLOUD_LOG(6, "KIV_CLOUD START!");
  cloud::install_signal_handlers();

  if (cloud::init_queues() != 0) {
    std::fflush(nullptr);
    std::_Exit(-1);
  }

  // /tmp is RAM on the router: what a killed run was downloading or
  // uploading must not stay there.
  cloud::remove_transfer_leftovers();

  // The stop signals land in main alone: the handler has recorded which one
  // came before main wakes to log it.
  kiv::block_stop_signals(true);
  kiv::ThreadGroup threads;
  for (const Worker& w : kWorkers) {
    if (!threads.start(w.name, [entry = w.entry] { entry(nullptr); })) {
      CLOUD_LOG(3, "%s", w.start_failed);
      cloud::exit_process();
    }
  }
  kiv::block_stop_signals(false);

  // A worker that returns is as dead as one that vanished.
  const int dead = kiv::supervise(threads, kSupervisePeriodMs, [] { cloud::publish_cloud_status(); });
  if (dead >= 0) {
    cloud::say("sub thread[%d] is dead, process will quit and restart now\n", dead);
    CLOUD_LOG(3, "sub thread[%d] is dead, process will quit and restart now", dead);
    cloud::exit_process();
  }
  // What was published up to the stop stays readable for the watchers.
  cloud::publish_cloud_status(true);
  if (cloud::quit_sig != 0) {
    CLOUD_LOG(6, "Recv signal Ctrl-\\. Now exit waiting for restart!");
  } else if (cloud::exit_sig == SIGINT) {
    CLOUD_LOG(6, "Recv signal Ctrl-C. Now exit waiting for restart!");
  } else {
    CLOUD_LOG(6, "Recv signal kill. Now exit waiting for restart!");
  }
  cloud::exit_process();
}
