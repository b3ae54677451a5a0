// modem_sim entry point: the module, or its control client.
#include <cstdio>
#include <string>
#include <vector>

#include "modem_sim.h"

// "ctl" as the first argument runs the control client on the remaining words. "-h" or "--help"
// prints the usage. Anything else, including no arguments, goes unchanged to run_server.
int main(int argc, char** argv) {
  // argv[0] is left out, so args holds only the user's words.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    return modem_sim::run_ctl({args.begin() + 1, args.end()});
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::puts(
        "usage: modem_sim [--scenario NAME|FILE] [--dialect FILE]\n"
        "       modem_sim ctl detach | attach | sim-lost | sim-back | silent on|off\n"
        "                     | error on|off | usb-gone | usb-back | reboot\n"
        "                     | signal <rssi> [<ber>] | set <key> [<value>] | urc <text>\n"
        "                     | sms <number> <text> | sent [clear]\n"
        "                     | call <number> [data] | hangup | module-line 0|1\n"
        "                     | nv <key> <value> | log [clear] | state\n"
        "Scenario: --scenario, else $KIV_MODEM_SCENARIO, else \"default\".");
    return 0;
  }
  return modem_sim::run_server(args);
}
