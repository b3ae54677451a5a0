// mcu_sim entry point: the MCU, or its control client.
#include <cstdio>
#include <string>
#include <vector>

#include "mcu_sim.h"

// The first argument picks the mode. "ctl" hands the remaining arguments to the control client,
// and -h or --help prints usage. Anything else, including no arguments at all, goes to run_server,
// which parses and rejects options itself.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "ctl" is tested first, so "ctl --help" reaches the client rather than this usage text.
  if (!args.empty() && args[0] == "ctl") {
    return mcu_sim::run_ctl({args.begin() + 1, args.end()});
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::puts(
        "usage: mcu_sim [--version N|none] [--ft MS] [--fl BYTES]\n"
        "       mcu_sim ctl at <text> | at-raw <hex> | frame <type> [<hex>] | inject <hex>\n"
        "                   | serial <text> | version <n>|none | cut <ms>|auto <len>|auto\n"
        "                   | params [clear] | at-answers [clear] | received [clear] | stats\n"
        "UART: $KIV_ROOT/dev/ttyS0; customer's serial device: $KIV_ROOT/tmp/mcu_sim.serial\n"
        "(a Unix stream socket); control: $KIV_ROOT/tmp/mcu_sim.ctl.");
    return 0;
  }
  return mcu_sim::run_server(args);
}
