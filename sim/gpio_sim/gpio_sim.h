// gpio_sim: the GPIO device of the simulated board, and its two clients.
//
//   gpio_sim [--loopback]          the device (foreground) on /dev/gpio, with
//                                  the control socket /tmp/gpio_sim.ctl
//   gpio_sim ctl <command...>      one control command (see server.cpp)
//   gpio_sim gpio s <line> <lvl>   the board's gpio tool: drive an output
//   gpio_sim gpio g <line>         the board's gpio tool: print a level
#pragma once
#include <string>
#include <vector>

#include "kiv/paths.h"
#include "sim_common.h"

namespace gpio_sim {

inline constexpr const char* kDevicePath = "/dev/gpio";
inline constexpr const char* kControlPath = "/tmp/gpio_sim.ctl";
inline constexpr const char* kPidPath = "/tmp/gpio_sim.pid";

int run_server(const std::vector<std::string>& args);
inline int run_ctl(const std::vector<std::string>& args) {
  return simcommon::run_ctl("gpio_sim", "device", kiv::sys_path(kControlPath), args, false);
}
int run_gpio_tool(const std::vector<std::string>& args);

inline int listen_unix(const std::string& path, int type) {
  return simcommon::listen_unix("gpio_sim", path, type);
}
inline int connect_unix(const std::string& path, int type) { return simcommon::connect_unix(path, type); }

// Parses a whole decimal number within [lo, hi].
bool parse_int(const std::string& text, long lo, long hi, long& out);

}  // namespace gpio_sim
