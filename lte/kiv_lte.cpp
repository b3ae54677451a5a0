// kiv_lte: the LTE manager daemon. Owns the cellular module, the data call
// and the status package /tmp/module_info; serves "lteserver".
#include <csignal>
#include <cstdlib>

#include "kiv/daemon.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "kiv/time.h"
#include "status_file.h"
#include "supervisor.h"

using namespace kiv::lte;

int main() {
  kiv::set_program_profile(kiv::Profile::Lte);
  static LteDaemon d;

  // First, so that a stop signal during start-up still ends the daemon cleanly.
  kiv::install_stop_handlers({SIGQUIT, SIGTERM, SIGINT});
  read_settings(d);
  run_board_setup();
  wan_4g_down();
  module_info_reset();
  set_net_type_leds(0);
  set_signal_leds(0);
  if (create_queues(d) != 0) {
    return EXIT_FAILURE;
  }
  enter_loop(d);

  while (!kiv::stop_requested()) {
    serve_one_request(d);
    supervise_step(d);
    publish_lte_status(d);
    kiv::sleep_ms(lte_timing().step_ms);
  }
  shut_down(d);
}
