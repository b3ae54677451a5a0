// Network health check, module reset and power pulses, LEDs, and the events
// sent to the alarm service.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kiv/log.h"
#include "kiv/netinfo.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// GPIO line numbers handed to the external gpio tool.
constexpr int kLineReset = 25;
constexpr int kLinePower = 64;
constexpr int kLedNetA = 33;
constexpr int kLedNetB = 32;
constexpr int kLedBar1 = 31;
constexpr int kLedBar2 = 35;
constexpr int kLedBar3 = 34;

// Indexed by LteEvent, so the order must stay 4gup, 4gdown, callreboot.
const char* const kEventNames[] = {"4gup", "4gdown", "callreboot"};

kiv::RunOptions tool_options() {
  kiv::RunOptions opt;
  opt.timeout_ms = 10000;
  return opt;
}

}  // namespace

// Each call runs "gpio s <line> <value>" with a 10 s limit; the result is ignored.
void gpio_set(int line, int value) {
  kiv::run_program({"gpio", "s", std::to_string(line), std::to_string(value)}, tool_options());
}

// Two LEDs encode net_type: 1 lights A, 2 lights B, 3 lights both, and anything else turns both
// off.
void set_net_type_leds(int type) {
  int a = 0;
  int b = 0;
  switch (type) {
    case 1: a = 1; break;
    case 2: b = 1; break;
    case 3: a = 1; b = 1; break;
    default: break;
  }
  gpio_set(kLedNetA, a);
  gpio_set(kLedNetB, b);
}

// Values below 100 use the 0..31 scale and higher values a second scale. For example, 20 gives 2
// bars, 99 gives 0 and 140 gives 2; the bars light cumulatively.
void set_signal_leds(int csq) {
  int bars = 0;
  if (csq < 100) {
    bars = (csq >= 25 && csq <= 31) ? 3 : (csq >= 15 && csq <= 24) ? 2 : (csq >= 1 && csq <= 14) ? 1 : 0;
  } else {
    bars = (csq >= 145 && csq <= 199) ? 3 : (csq >= 130 && csq <= 144) ? 2 : (csq >= 100 && csq <= 129) ? 1 : 0;
  }
  gpio_set(kLedBar1, bars >= 1 ? 1 : 0);
  gpio_set(kLedBar2, bars >= 2 ? 1 : 0);
  gpio_set(kLedBar3, bars >= 3 ? 1 : 0);
}

// Returns -1 only when pinging is "ON", a default route uses eth1, fping produced output, and its
// last line lacks "Enough hosts reachable". Every other outcome, including fping failing to start,
// returns 0.
int ping_check(const ApnSettings& s) {
  if (std::strcmp(s.ping_en, "ON") != 0) {
    return 0;
  }
  std::string routes;
  if (!kiv::netinfo::read_kernel_routes(routes)) {
    return 0;
  }
  bool default_via_eth1 = false;
  for (const kiv::netinfo::KernelRoute& r : kiv::netinfo::parse_kernel_routes(routes)) {
    default_via_eth1 = default_via_eth1 || (r.is_default() && r.iface == "eth1");
  }
  if (!default_via_eth1) {
    return 0;
  }
  std::vector<std::string> argv = {"fping"};
  for (const char* target : {s.ping_first, s.ping_second}) {
    if (target[0] != '\0') {
      argv.emplace_back(target);
    }
  }
  for (const char* target : {"223.5.5.5", "180.76.76.76", "114.114.115.115"}) {
    argv.emplace_back(target);
  }
  // fping is bound to eth1 and sends one 100-byte probe per target, with a 2000 ms timeout, one
  // retry and -x 1.
  for (const char* a : {"-4", "-I", "eth1", "-c", "1", "-b", "100", "-t", "2000", "-r", "1", "-x", "1"}) {
    argv.emplace_back(a);
  }
  kiv::RunOptions opt;
  opt.timeout_ms = 30000;
  kiv::RunResult r = kiv::run_program(argv, opt);
  if (!r.started || r.output.empty()) {
    return 0;
  }
  // The last line read decides.
  std::string out = r.output;
  // Trailing line ends are stripped first, so rfind finds the start of the last text line rather
  // than the final newline.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  size_t nl = out.rfind('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  return last.find("Enough hosts reachable") != std::string::npos ? 0 : -1;
}

void module_reset_pulse() {
  gpio_set(kLineReset, 1);
  kiv::sleep_ms(lte_timing().pulse_ms);
  gpio_set(kLineReset, 0);
}

// Power and reset are raised together, then reset is released before power after pulse_ms.
void module_power_pulse() {
  gpio_set(kLinePower, 1);
  gpio_set(kLineReset, 1);
  kiv::sleep_ms(lte_timing().pulse_ms);
  gpio_set(kLineReset, 0);
  gpio_set(kLinePower, 0);
}

void send_event(int event, const char* message) {
  // Events outside 0..2 would index past kEventNames, so they are dropped.
  if (event < 0 || event > 2) {
    return;
  }
  std::vector<std::string> argv = {"kiv_altsend", "-n", kEventNames[event], "-s",
                                   std::to_string(static_cast<long long>(std::time(nullptr)))};
  if (message != nullptr && message[0] != '\0') {
    argv.emplace_back("-m");
    argv.emplace_back(message);
  }
  kiv::run_program(argv, tool_options());
}

}  // namespace kiv::lte
