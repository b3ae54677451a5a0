// The link supervision state machine of kiv_lte and its start-up steps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lte.h"

namespace kiv::lte {

enum LinkStateId : int32_t {
  DETECT = 0,
  RESET = 1,
  POWER_ON = 2,
  INIT = 3,
  GET_IMEI = 4,
  CHECK_SIM = 5,
  GET_ICCID = 6,
  GET_CNUM = 7,
  GET_IMSI = 8,
  SET_APN = 9,
  WAIT_REG = 10,
  GET_NETINFO = 11,
  DIAL = 12,
  ONLINE = 13,
};

inline constexpr int kCnumBudget = 10;

struct LinkState {
  int32_t state = DETECT;
  int32_t fail_count = 0;
  int32_t init_fail_count = 0;
  int32_t cnum_budget = kCnumBudget;
  int32_t loop_count = 0;
  int32_t ping_fail_count = 0;
  int32_t status_fail_count = 0;
  uint64_t phase_start_ms = 0;  // registration start or last ping check
  int32_t led_net_type = 0;
  int32_t led_csq = 0;
};

struct LteDaemon {
  ApnSettings settings{};
  ModuleInfo mi{};
  const ModuleDriver* driver = nullptr;
  LinkState link;
  msg_handle server{};
  msg_handle client{};
};

extern const SupportedModule kSupportedModules[3];

// Start-up steps, in the order main calls them.
void read_settings(LteDaemon& d);
void run_board_setup();
void wan_4g_down();
void wan_4g_dhcp();
int create_queues(LteDaemon& d);  // 0, or -1 after logging
void enter_loop(LteDaemon& d);

// One loop iteration's parts.
void serve_one_request(LteDaemon& d);
void supervise_step(LteDaemon& d);
void close_port(LteDaemon& d);
// The end after a stop signal: lets SMS commands in the AT engine finish
// (bounded), closes the port, stops the connection manager, flushes and
// leaves with status 0 without running exit handlers under the engine's
// worker thread.
[[noreturn]] void shut_down(LteDaemon& d);

// The ttyUSB device names of /dev, in listing order.
std::vector<std::string> tty_usb_devices();

}  // namespace kiv::lte
