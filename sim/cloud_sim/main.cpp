// cloud_sim entry point: the simulated cloud, or its control client.
#include <cstdio>
#include <string>
#include <vector>

#include "cloud_sim.h"

// Picks the mode from the first argument and passes the rest on. "ctl" sends the remaining words
// to the running server as one control command. A lone "console" reads such commands from standard
// input; "console" followed by anything falls through to the server's option parser like any other
// unknown word. "-h" or "--help" prints the usage text and exits 0 without starting anything.
// Everything else, including no arguments, is handed whole to run_server, which parses the options
// and runs until a stop signal.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    return cloud_sim::run_ctl({args.begin() + 1, args.end()});
  }
  if (args.size() == 1 && args[0] == "console") {
    return cloud_sim::run_console();
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::puts(
        "usage: cloud_sim [--hub-port N] [--presence-port N] [--broker ADDR:PORT]\n"
        "                 [--tunnel-port N] [--http-port N]\n"
        "       cloud_sim ctl ports | hub right|wrong-sn|wrong-status|silent|short\n"
        "                   | presence right|refuse|silent|garbage | hearts answer|ignore|bad-reply\n"
        "                   | order-online [all|<SN>] | reconnect | command <code> [<len>]\n"
        "                   | send hub|presence <hex> | flood <count> <hex>\n"
        "                   | broker <addr> <port> | token <hex> | received [clear] | stats | devices\n"
        "                   | tunnel ports|devices|clients|stats|drop | tunnel register answer|silent\n"
        "                   | tunnel send <hex>\n"
        "                   | mqtt status | mqtt hearts answer|ignore | mqtt correct accept|refuse|ignore\n"
        "                   | mqtt positions accept|ignore | mqtt a <NNNNNN> <json> | mqtt d|p <json>\n"
        "                   | mqtt publish <topic> <hex> | mqtt received [clear] | mqtt devices [json]\n"
        "                   | mqtt to <SN> a|d|p ...\n"
        "       cloud_sim console   the same commands typed one a line\n"
        "Hub and presence server on 127.0.0.1 (UDP); control: $KIV_ROOT/tmp/cloud_sim.ctl;\n"
        "ports: $KIV_ROOT/tmp/sim/cloud/ports.");
    return 0;
  }
  return cloud_sim::run_server(args);
}
