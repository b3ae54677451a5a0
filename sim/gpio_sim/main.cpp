// gpio_sim entry point: the device, or one of its command-line clients.
#include <cstdio>
#include <string>
#include <vector>

#include "gpio_sim.h"

// Dispatches on the first argument: "ctl" and "gpio" run a client with the remaining arguments,
// "-h" or "--help" prints the usage, and anything else, including no arguments at all, starts the
// device with every argument passed on.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    return gpio_sim::run_ctl({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "gpio") {
    return gpio_sim::run_gpio_tool({args.begin() + 1, args.end()});
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::puts(
        "usage: gpio_sim [--loopback]\n"
        "       gpio_sim ctl set <line> <0|1> | get <line> | list | press <ms>\n"
        "                    | pulse <line> <count> [<ms>] | history <line>\n"
        "                    | wire <out> <in> [invert]\n"
        "       gpio_sim gpio s <line> <level> | g <line>");
    return 0;
  }
  // run_server accepts only --loopback and refuses any other argument.
  return gpio_sim::run_server(args);
}
