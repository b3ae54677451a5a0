// Link supervision: detection, the initialisation sequence, the data call,
// the online checks and the recovery pulses, one step per loop iteration; and
// the "lteserver" requests served between steps.
#include "supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "status_file.h"
#include "kiv/time.h"

namespace kiv::lte {

// Each row gives a USB id searched for in the lsusb output, an index into the sorted ttyUS device
// list, a type, the name and the driver. The first row whose id appears and whose index exists in
// the list wins.
const SupportedModule kSupportedModules[3] = {
    {"2c7c:0125", 2, 0, "EC20", &kEc20Driver},
    {"19d2:0579", 0, 1, "G405TF", &kG405Driver},
    {"1508:1001", 2, 2, "NL668", &kNl668Driver},
};

namespace {

// Failure limits per state, counted in loop steps through link.fail_count; INIT uses its own
// counter. For example, 151 failed detections in a row move to POWER_ON. Registration also gives
// up 180 s after SET_APN started its clock.
constexpr int kDetectLimit = 151;
constexpr int kInitLimit = 4;
constexpr int kSimLimit = 4;
constexpr int kRegLimit = 101;
constexpr uint64_t kRegTimeoutMs = 180000;
constexpr int kNetInfoLimit = 11;
constexpr int kDialLimit = 101;
constexpr int kPollFailLimit = 4;
constexpr int kStatusFailLimit = 4;
constexpr int kSummaryEvery = 300;

// Each external tool run is given a 30 s timeout.
kiv::RunOptions tool_options() {
  kiv::RunOptions opt;
  opt.timeout_ms = 30000;
  return opt;
}

// Every transition clears fail_count, so each state's limit counts only its own consecutive
// failures. Callers that need other counters cleared reset them themselves.
void go(LteDaemon& d, int32_t state) {
  d.link.state = state;
  d.link.fail_count = 0;
}

// Calls one of the driver's slots; a slot the driver leaves empty succeeds.
template <typename... Args>
int call_slot(const LteDaemon& d, int (*slot)(const ModuleDriver&, Args...),
              std::type_identity_t<Args>... args) {
  return slot != nullptr ? slot(*d.driver, args...) : kSlotDone;
}

// ---- recovery -----------------------------------------------------------------

// RESET and POWER_ON: LEDs off, the pulse, then the module is forgotten
// and detection starts again.
void recover(LteDaemon& d, void (*pulse)(), const char* done_text) {
  set_net_type_leds(0);
  set_signal_leds(0);
  pulse();
  module_info_reset();
  d.mi.call_started = 0;
  // With the driver cleared, supervise_step sends any state other than DETECT, RESET and POWER_ON
  // back to DETECT until a module is found again.
  d.driver = nullptr;
  wan_4g_down();
  close_port(d);
  d.link.fail_count = 0;
  d.link.loop_count = 0;
  // The CNUM budget is refilled, so the next pass through GET_CNUM and ONLINE may query the own
  // number again.
  d.link.cnum_budget = kCnumBudget;
  LTE_LOG(3, "%s", done_text);
  go(d, DETECT);
}

void link_up(LteDaemon& d) {
  set_net_type_leds(d.mi.net_type);
  // With no network type the signal LEDs get 99, and that value is remembered, so step_online
  // redraws the LEDs only when the type or csq changes.
  int csq = d.mi.net_type != 0 ? d.mi.csq : 99;
  set_signal_leds(csq);
  d.link.led_net_type = d.mi.net_type;
  d.link.led_csq = csq;
  module_info_set("alive", "1");
  send_event(EVENT_4GUP, d.mi.ip);
  // A line is appended to the serial console device; open and write failures are ignored.
  int fd = ::open(kiv::sys_path("/dev/ttyS1").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0) {
    static const char kLine[] = "I am here!!4G is connect success.\n";
    ssize_t n = ::write(fd, kLine, sizeof(kLine) - 1);
    (void)n;
    ::close(fd);
  }
  // Restarts the ping timer, so the first online ping comes one ping_interval after the link went
  // up.
  d.link.phase_start_ms = kiv::mono_ms();
}

void link_down(LteDaemon& d) {
  // call_started and poll_index go back to zero, so the next dial and poll cycle start from their
  // beginning.
  d.mi.call_started = 0;
  d.mi.poll_index = 0;
  module_info_set("alive", "0");
  module_info_set("creg", "");
  send_event(EVENT_4GDOWN, nullptr);
}

// ---- states ---------------------------------------------------------------------

void step_detect(LteDaemon& d) {
  // lsusb runs once per step. The tty list is read only for a row whose id was seen, and a row
  // whose tty index is past the end of that list is skipped so a later row can still match.
  kiv::RunResult usb = kiv::run_program({"lsusb"}, tool_options());
  const SupportedModule* found = nullptr;
  std::string port;
  if (usb.started) {
    for (const SupportedModule& row : kSupportedModules) {
      if (usb.output.find(row.usb_id) == std::string::npos) {
        continue;
      }
      std::vector<std::string> ttys = tty_usb_devices();
      size_t idx = static_cast<size_t>(row.tty_index);
      if (idx < ttys.size()) {
        found = &row;
        port = "/dev/" + ttys[idx];
        break;
      }
    }
  }
  int fd = -1;
  if (found != nullptr) {
    LTE_LOG(6, "device type: %s, tty: %s\n", found->name, port.c_str());
    // A matched row without a driver never opens the port, which counts as a failed detection
    // below.
    if (found->driver != nullptr) {
      ComSettings cs;
      copy_text(cs.device, port);
      cs.baud = 115200;
      fd = com_open(cs);
    }
  }
  // For example, with no module plugged in, the 151st consecutive miss leads to a power cycle;
  // go() then clears the count.
  if (fd < 0) {
    std::printf("Not find usb\n");
    if (++d.link.fail_count >= kDetectLimit) {
      LTE_LOG(3, "Not find usb and restart module\n");
      go(d, POWER_ON);
    }
    return;
  }
  d.mi.fd = fd;
  d.driver = found->driver;
  module_info_set("module_type", found->name);
  LTE_LOG(6, "module type %d, module name %s, tty %s\n", found->type, found->name, port.c_str());
  if (found->type == 1) {
    d.mi.is_g405 = 1;
  }
  go(d, INIT);
}

// init_fail_count survives go(), unlike fail_count. A plain failure stays in INIT and the slot is
// retried next step. A power-cycle answer sets the counter to 1, so after that three more plain
// failures also power cycle.
void step_init(LteDaemon& d) {
  int rc = call_slot(d, d.driver->cb_ModuleInit, &d.mi);
  if (rc >= 0) {
    d.link.init_fail_count = 0;
    go(d, GET_IMEI);
  } else if (rc == kSlotPowerCycle) {
    d.link.init_fail_count = 1;
    go(d, POWER_ON);
  } else if (++d.link.init_fail_count >= kInitLimit) {
    d.link.init_fail_count = 0;
    go(d, POWER_ON);
  }
}

// A slot whose failure resets the module at once.
void step_simple(LteDaemon& d, int (*slot)(const ModuleDriver&, ModuleInfo*), int32_t next) {
  // No retry here: a single negative result goes straight to RESET.
  int rc = call_slot(d, slot, &d.mi);
  go(d, rc >= 0 ? next : RESET);
}

void step_check_sim(LteDaemon& d) {
  // kSlotChangedReset and kSlotPowerCycle both lead to RESET, not POWER_ON. Other failures are
  // retried until 4 in a row.
  int rc = call_slot(d, d.driver->cb_ModuleGetCPIN, &d.mi, &d.settings);
  if (rc >= 0) {
    LTE_LOG(6, "SIM CARD is Ready.\n");
    go(d, GET_ICCID);
  } else if (rc == kSlotChangedReset) {
    LTE_LOG(3, "EHPRD SWITCH.\n");
    go(d, RESET);
  } else if (rc == kSlotPowerCycle) {
    LTE_LOG(3, "now to reset let module\n");
    go(d, RESET);
  } else if (++d.link.fail_count >= kSimLimit) {
    LTE_LOG(3, "SIM CARD is not found.\n");
    go(d, RESET);
  }
}

void step_get_cnum(LteDaemon& d) {
  int rc = call_slot(d, d.driver->cb_ModuleGetCNUM, &d.mi);
  // The budget is set whatever the slot returned. If the number is still empty, ONLINE may retry
  // the query kCnumBudget - 1 times; once a number is known, no retries remain. A negative result
  // still resets.
  d.link.cnum_budget = kCnumBudget - 1;
  if (d.mi.cnum[0] != '\0') {
    d.link.cnum_budget = 0;
  }
  go(d, rc >= 0 ? GET_IMSI : RESET);
}

void step_set_apn(LteDaemon& d) {
  int rc = call_slot(d, d.driver->cb_ModuleSetAPN, &d.mi, &d.settings);
  if (rc >= 0) {
    // Starts the registration clock that step_wait_reg checks.
    d.link.phase_start_ms = kiv::mono_ms();
    go(d, WAIT_REG);
  } else {
    go(d, RESET);
  }
}

void step_wait_reg(LteDaemon& d) {
  int rc = call_slot(d, d.driver->cb_ModuleGetReg, &d.mi);
  if (rc >= 0) {
    go(d, GET_NETINFO);
    return;
  }
  ++d.link.fail_count;
  if (kiv::mono_ms() - d.link.phase_start_ms >= kRegTimeoutMs || d.link.fail_count >= kRegLimit) {
    go(d, RESET);
  }
}

void step_get_netinfo(LteDaemon& d) {
  // The wan_4g interface is switched to DHCP and brought up on every attempt, before the slot
  // runs.
  wan_4g_dhcp();
  int rc = call_slot(d, d.driver->cb_ModuleGetNetInfo, &d.mi);
  if (rc >= 0) {
    go(d, DIAL);
  } else if (++d.link.fail_count >= kNetInfoLimit) {
    go(d, RESET);
  }
}

void step_dial(LteDaemon& d) {
  // Unlike call_slot's default, a missing dial slot counts as failure and resets.
  if (d.driver->cb_ModuleGetGOBINET == nullptr) {
    std::printf("cb_ModuleGetGOBINET is NULL\n");
    LTE_LOG(3, "cb_ModuleGetGOBINET is NULL\n");
    go(d, RESET);
    return;
  }
  int rc = call_slot(d, d.driver->cb_ModuleGetGOBINET, &d.mi, &d.settings);
  if (rc >= 0) {
    link_up(d);
    go(d, ONLINE);
  } else if (rc == kSlotPowerCycle) {
    d.mi.call_started = 0;
    go(d, POWER_ON);
  } else if (++d.link.fail_count >= kDialLimit) {
    d.mi.call_started = 0;
    go(d, RESET);
  }
}

// go() clears only fail_count, so loop_count and the ping and status counters are cleared here
// after it.
void online_failure(LteDaemon& d) {
  link_down(d);
  std::printf("net status return failed, reset module\n");
  LTE_LOG(3, "net status return failed, reset module\n");
  go(d, RESET);
  d.link.loop_count = 0;
  d.link.ping_fail_count = 0;
  d.link.status_fail_count = 0;
}

void step_online(LteDaemon& d) {
  LinkState& l = d.link;
  uint64_t now = kiv::mono_ms();
  // Elapsed milliseconds are compared signed against ping_interval seconds. For example, with
  // ping_interval 60 a ping runs once 60000 ms have passed since the last ping or since link_up.
  if (static_cast<int64_t>(now - l.phase_start_ms) >= static_cast<int64_t>(d.settings.ping_interval) * 1000) {
    l.phase_start_ms = now;
    if (ping_check(d.settings) != 0) {
      std::printf("ping failed\n");
      LTE_LOG(3, "ping failed\n");
      ++l.ping_fail_count;
    } else {
      std::printf("ping success\n");
      l.ping_fail_count = 0;
    }
  }
  // Reaching ping_fail_num failures resets the module, and a count already past it power cycles
  // instead. Either way the link is reported down first.
  if (l.ping_fail_count >= d.settings.ping_fail_num) {
    bool above = l.ping_fail_count > d.settings.ping_fail_num;
    link_down(d);
    LTE_LOG(3, "ping failed, reset module\n");
    std::printf("ping failed, reset module\n");
    go(d, above ? POWER_ON : RESET);
    l.loop_count = 0;
    l.ping_fail_count = 0;
    return;
  }
  // A driver without a poll slot cannot be checked online, so detection starts over.
  if (d.driver->cb_ModulePollStatus == nullptr) {
    go(d, DETECT);
    return;
  }
  int rc = call_slot(d, d.driver->cb_ModulePollStatus, &d.mi);
  switch (rc) {
    // A good full cycle also clears the status failure count. Both good outcomes redraw the LEDs
    // only on change and clear fail_count.
    case kPollCycleGood:
      l.status_fail_count = 0;
      [[fallthrough]];
    case kPollStepDone:
      if (d.mi.net_type != l.led_net_type) {
        set_net_type_leds(d.mi.net_type);
        l.led_net_type = d.mi.net_type;
      }
      if (d.mi.csq != l.led_csq) {
        set_signal_leds(d.mi.csq);
        l.led_csq = d.mi.csq;
      }
      l.fail_count = 0;
      break;
    // Four failed poll steps in a row, or four address, attach or SIM problems since the last good
    // cycle, take the link down and reset.
    case kPollStepFailed:
      if (++l.fail_count >= kPollFailLimit) {
        online_failure(d);
        return;
      }
      break;
    case kPollNoAddress:
    case kPollDetached:
    case kPollSimNotReady:
      if (++l.status_fail_count >= kStatusFailLimit) {
        online_failure(d);
        return;
      }
      break;
    default:
      break;
  }
  // While no own number is known, each online step spends one unit of the budget on another CNUM
  // query.
  if (l.cnum_budget > 0 && d.mi.cnum[0] == '\0' && d.driver->cb_ModuleGetCNUM != nullptr) {
    --l.cnum_budget;
    call_slot(d, d.driver->cb_ModuleGetCNUM, &d.mi);
    if (d.mi.cnum[0] != '\0') {
      l.cnum_budget = 0;
    }
  }
  if (++l.loop_count % kSummaryEvery == 0) {
    LTE_LOG(6, "NetMode: %s", d.mi.net_mode_name);
    LTE_LOG(6, "csq: %d", d.mi.csq);
    LTE_LOG(6, "ip: %s", d.mi.ip);
    LTE_LOG(6, "lac: %s, ci: %s", d.mi.cell_lac, d.mi.cell_ci);
  }
}

}  // namespace

// ---- start-up steps ---------------------------------------------------------------

void read_settings(LteDaemon& d) { load_apn_settings(&d.settings); }

// Runs four "reg" tool invocations in this order; their results are not checked.
void run_board_setup() {
  const std::vector<std::vector<std::string>> cmds = {
      {"reg", "s", "0"},
      {"reg", "m", "60", "1", "9", "1"},
      {"reg", "m", "60", "1", "10", "1"},
      {"reg", "m", "60", "2", "7", "2"},
  };
  for (const auto& c : cmds) {
    kiv::run_program(c, tool_options());
  }
}

void wan_4g_down() {
  Para_Set("network.wan_4g.proto", "none");
  kiv::run_program({"ifdown", "wan_4g"}, tool_options());
}

void wan_4g_dhcp() {
  Para_Set("network.wan_4g.proto", "dhcp");
  kiv::run_program({"ifup", "wan_4g"}, tool_options());
}

int create_queues(LteDaemon& d) {
  if (kiv::msg_service_init(&d.server, "lteserver") != 0) {
    LTE_LOG(3, "creat message queue server error.");
    return -1;
  }
  if (kiv::msg_client_init(&d.client, "lteclient", "lteserver") != 0) {
    LTE_LOG(3, "creat message queue queue client error.");
    return -1;
  }
  // Messages sent through this client carry mtype 1. serve_one_request calls this function again
  // when the queue has vanished.
  d.client.mtype = 1;
  return 0;
}

void enter_loop(LteDaemon& d) {
  // mi holds its own copy of the client, which the SMS answer path posts through;
  // serve_one_request refreshes this copy when the queues are remade.
  d.mi.reply_client = d.client;
  copy_text(d.mi.cmdpw, d.settings.cmdpw);
  d.mi.sms_type = d.settings.sms_type;
  d.mi.fd = -1;
  // From here on, every received SMS line goes through counted_sms_step.
  set_sms_line_hook(counted_sms_step);
  d.link = LinkState{};
  d.link.state = DETECT;
}

void close_port(LteDaemon& d) {
  int fd = d.mi.fd;
  com_close(&fd);
  // mi.fd takes whatever value com_close leaves in the local copy.
  d.mi.fd = fd;
}

void shut_down(LteDaemon& d) {
  // Waits up to 5 s for SMS command answers still in flight before closing the port. _exit skips
  // static destructors and atexit handlers, so stdout and stderr are flushed by hand first.
  sms_commands_drain(5000);
  close_port(d);
  dial_stop();
  LTE_LOG(6, "kiv_lte stopped\n");
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// Lists the /dev names containing "ttyUS", sorted so an index from kSupportedModules picks the
// same device each time. The list is empty when /dev cannot be opened.
std::vector<std::string> tty_usb_devices() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kiv::sys_path("/dev").c_str());
  if (dir == nullptr) {
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strstr(e->d_name, "ttyUS") != nullptr) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int serve_at_commands(int fd, const LteRequest& req) {
  char text[sizeof(req.text)];
  int len = req.len;
  if (len < 0) {
    len = 0;
  }
  if (len > static_cast<int>(sizeof(text))) {
    len = static_cast<int>(sizeof(text));
  }
  std::memcpy(text, req.text, static_cast<size_t>(len));
  // The last of the len bytes is taken as the sender's terminator and overwritten. For example,
  // len 7 for "AT;ATI" plus its NUL keeps all six characters, and len 0 leaves an empty string.
  text[len > 0 ? len - 1 : 0] = '\0';
  int written = 0;
  size_t count = 0;
  std::string_view all(text);
  size_t start = 0;
  // Every ';'-separated piece counts toward kMaxAtCommandsPerRequest, empty pieces too, but only
  // non-empty ones are written, each with a CR and a 200 ms pause. For example, "AT;;ATI" sends
  // two commands and uses three of the allowance.
  while (start <= all.size() && count < kMaxAtCommandsPerRequest) {
    size_t end = all.find(';', start);
    std::string_view cmd = all.substr(start, end == std::string_view::npos ? all.size() - start : end - start);
    ++count;
    if (!cmd.empty()) {
      std::string line(cmd);
      line += '\r';
      // The return value counts the pieces for which com_write_text returned 0.
      if (com_write_text(fd, line) == 0) {
        ++written;
      }
      lte_pause_ms(200);
      LTE_LOG(6, "kiv_lte Sending CMD: [%s]\n", std::string(cmd).c_str());
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return written;
}

void serve_one_request(LteDaemon& d) {
  LteRequest req{};
  int n = kiv::msg_service_recv_onwait(&d.server, &req, static_cast<int>(sizeof(req)));
  if (n < 0) {
    // Anything but an empty queue means it is gone (removed from outside):
    // it is made again, or every later request and SMS answer is lost.
    if (errno != ENOMSG && create_queues(d) == 0) {
      d.mi.reply_client = d.client;
      LTE_LOG(4, "request queue made again\n");
    }
    return;
  }
  // Both strings are terminated in place, so logging and the SMS code stay inside the buffers
  // whatever the sender filled in.
  req.text[sizeof(req.text) - 1] = '\0';
  req.phone[sizeof(req.phone) - 1] = '\0';
  LTE_LOG(6, "lte msg->[%ld,%d,%s], phonenumber = %s\n", static_cast<long>(req.cmd), req.len,
          req.text, req.phone);
  switch (req.cmd) {
    case LTE_REQ_AT_COMMANDS:
      serve_at_commands(d.mi.fd, req);
      break;
    case LTE_REQ_SEND_SMS:
    case LTE_REQ_SMS_TEST:
      // cmgs_ref is cleared first, so count_sms_send sees only a reference set by this request. A
      // request dropped for lack of a driver, or held back by the failure limit, counts as failed.
      d.mi.cmgs_ref = 0;
      sms_serve_request(&d.mi, &d.settings, d.driver, req);
      count_sms_send(d.mi.cmgs_ref > 0);
      break;
    default:
      break;
  }
}

void supervise_step(LteDaemon& d) {
  // Without a driver, only DETECT, RESET and POWER_ON may run. Any other state is sent to DETECT
  // first, so the d.driver reads below never see null.
  if (d.driver == nullptr && d.link.state != DETECT && d.link.state != RESET &&
      d.link.state != POWER_ON) {
    go(d, DETECT);
  }
  switch (d.link.state) {
    case DETECT: step_detect(d); break;
    case RESET: recover(d, module_reset_pulse, "Reset lte module\n"); break;
    case POWER_ON: recover(d, module_power_pulse, "Power on lte module\n"); break;
    case INIT: step_init(d); break;
    case GET_IMEI: step_simple(d, d.driver->cb_ModuleGetIMEI, CHECK_SIM); break;
    case CHECK_SIM: step_check_sim(d); break;
    case GET_ICCID: step_simple(d, d.driver->cb_ModuleGetICCID, GET_CNUM); break;
    case GET_CNUM: step_get_cnum(d); break;
    case GET_IMSI: step_simple(d, d.driver->cb_ModuleGetIMSI, SET_APN); break;
    case SET_APN: step_set_apn(d); break;
    case WAIT_REG: step_wait_reg(d); break;
    case GET_NETINFO: step_get_netinfo(d); break;
    case DIAL: step_dial(d); break;
    case ONLINE: step_online(d); break;
    // An unknown state value restarts detection.
    default: go(d, DETECT); break;
  }
}

}  // namespace kiv::lte
