// kiv_owp: the web tunnel service.
//
//   1. SIGINT/SIGTERM/SIGQUIT stop it, SIGPIPE is ignored
//   2. the queue service "owpserver", drained of requests left from before
//   3. serial number, local web server, epoll set
//   4. tunnel reader and web reader threads; the request loop
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "owp.h"

namespace {

volatile sig_atomic_t g_stopping = 0;

void on_stop(int) {
  g_stopping = 1;
  kiv_owp::request_stop();
  // The request loop may be about to block on the queue: keep interrupting
  // it until it has seen the flag.
  alarm(1);
}

void on_alarm(int) {
  if (g_stopping) alarm(1);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked queue receive returns
  sigaction(sig, &sa, nullptr);
}

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  using namespace kiv_owp;
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGALRM}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the readers inherit the mask
  install(SIGINT, on_stop);
  install(SIGTERM, on_stop);
  install(SIGQUIT, on_stop);
  install(SIGALRM, on_alarm);
  signal(SIGPIPE, SIG_IGN);

  if (!service_init()) {
    OWP_LOG(3, "Owp_ConfigInit error.");
    end(-1);
  }
  if (!start_threads()) end(-1);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // signals land in the request loop

  request_loop();
  OWP_LOG(6, "kiv_owp program exit.");
  service_stop();
  end(0);
}
