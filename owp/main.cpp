// kiv_owp: the web tunnel service.
//
//   1. SIGINT/SIGTERM/SIGQUIT stop it, SIGPIPE is ignored
//   2. the queue service "owpserver", drained of requests left from before
//   3. serial number, local web server, epoll set
//   4. tunnel reader and web reader threads; the request loop
//
// "kiv_owp open <session> <server> <port>" sends one open request to the
// running service, as the cloud agent does, and prints the result.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/daemon.h"
#include "kiv/msg_queue.h"
#include "kiv/text.h"

#include "owp.h"

namespace {

// The request loop may be about to block on the queue when the stop comes:
// an alarm interrupts it once a second until it has seen the stop. SIGALRM
// is raised only after a stop and handled as one, so that it too lands in
// the request loop alone.
void interrupt_again(int) { ::alarm(1); }

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The request from a shell: its own client name, so that the cloud agent's
// replies are never taken.
int open_from_shell(int argc, char** argv) {
  char* end = nullptr;
  long port = argc == 5 ? std::strtol(argv[4], &end, 10) : -1;
  if (argc != 5 || *end != '\0' || port < 1 || port > 65535 || std::strlen(argv[3]) > kiv::kOwpServerMax) {
    std::fputs("usage: kiv_owp open <session> <server> <port>   (server: at most 19 characters)\n", stderr);
    return 2;
  }
  kiv::msg_handle h{};
  if (kiv::msg_client_init(&h, "owp_shell", kiv::kOwpServiceName) != 0) {
    std::fputs("kiv_owp: the service has never run here\n", stderr);
    return 1;
  }
  h.mtype = 1;
  kiv::OwpRequest req{};
  req.command = kiv::kOwpOpen;
  std::memcpy(req.session, argv[2], strnlen(argv[2], sizeof req.session));
  kiv::copy_text(req.server, argv[3]);
  req.port = static_cast<uint16_t>(port);
  if (kiv::msg_client_send(&h, &req, sizeof req) != 0) return 1;
  kiv::OwpRequest reply{};
  if (kiv::msg_client_recv(&h, &reply, sizeof reply) != static_cast<int>(sizeof reply)) return 1;
  std::printf("result %d\n", reply.result);
  return reply.result == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::owp;
  if (argc > 1 && std::strcmp(argv[1], "open") == 0) return open_from_shell(argc, argv);
  if (argc > 1) {
    std::fputs("usage: kiv_owp                                    the service\n"
               "       kiv_owp open <session> <server> <port>     ask it for a tunnel\n", stderr);
    return 2;
  }
  kiv::install_stop_handlers({SIGINT, SIGTERM, SIGQUIT, SIGALRM}, interrupt_again);
  kiv::block_stop_signals(true);  // the readers inherit the mask
  kiv::ignore_sigpipe();

  if (!service_init()) {
    OWP_LOG(3, "Owp_ConfigInit error.");
    end(-1);
  }
  if (!start_threads()) end(-1);
  kiv::block_stop_signals(false);  // signals land in the request loop

  request_loop();
  OWP_LOG(6, "kiv_owp program exit.");
  service_stop();
  end(0);
}
