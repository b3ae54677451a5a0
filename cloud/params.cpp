// Start-up parameters (get_cloud_param), the hub in use, the reachability
// probe (check_ping) and the sampling/report periods with their cap.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/netinfo.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/status_package.h"
#include "kiv/text.h"
#include "params.h"

namespace kiv::cloud {

// Probe targets tried in turn by check_ping, wrapping back to the start after the sixteenth; when
// a private hub address is configured, that host takes the place of the first entry.
const std::array<const char*, 16> kProbeTable = {
    "114.114.114.114", "1.2.4.8",         "8.8.8.8",         "8.8.4.4",
    "119.29.29.29",    "182.254.116.116", "114.114.114.115", "223.5.5.5",
    "223.6.6.6",       "101.226.4.6",     "218.30.118.6",    "202.98.0.68",
    "208.67.222.222",  "208.67.220.220",  "1.1.1.1",         "1.0.0.1"};

namespace {

// Hub port used in the public case when kiv_cloud.server.div_srv_port cannot be read.
constexpr int kDefaultHubPort = 7100;
// The probe's own limit ("-w 2") plus room for a slow start.
constexpr int kPingTimeoutMs = 5000;

// Addresses of the default route's interfaces.
kiv::netinfo::AddressCache g_addresses;

// Text cut at the first CR or LF, so "1.2.3\r\nx" gives "1.2.3"; text with neither comes back
// whole.
std::string first_line(std::string text) {
  if (size_t end = text.find_first_of("\r\n"); end != std::string::npos) {
    text.resize(end);
  }
  return text;
}

// A host name handed to a program as an argument must not read as an option.
bool usable_host(const std::string& host) { return !host.empty() && host[0] != '-'; }

}  // namespace

// With kiv_cloud.server.private nonzero, both the private address and port must be read or false
// is returned; otherwise the address falls back to the built-in default setting and the port to
// 7100, and true is returned whatever the address reads gave.
bool read_hub(HubTarget& hub) {
  int priv = 0;
  if (::get_param_int("kiv_cloud.server.private", &priv) != 0) {
    priv = 0;
  }
  char host[128] = {};
  // Reset first so a reused HubTarget carries no field, such as is_private, from an earlier call.
  hub = HubTarget{};
  if (priv != 0) {
    hub.is_private = true;
    if (::get_param_string("kiv_cloud.server.priv_srv_addr", host, sizeof host) != 0) {
      CLOUD_LOG(3, "get priv hub addr error, exit");
      return false;
    }
    hub.host = host;
    if (::get_param_int("kiv_cloud.server.priv_srv_port", &hub.port) != 0) {
      CLOUD_LOG(3, "get priv hub port error, exit");
      return false;
    }
    return true;
  }
  if (::get_param_string("kiv_cloud.server.div_srv_addr", host, sizeof host) != 0) {
    // The built-in hub host is a setting of its own, shipped with the image.
    if (::get_param_string("kiv_cloud.server.div_srv_addr_default", host, sizeof host) == 0) {
      say("get hub addr error, use the built-in hub host %s\n", host);
      CLOUD_LOG(5, "get hub addr error, use the built-in hub host %s", host);
    } else {
      CLOUD_LOG(3, "get hub addr error, kiv_cloud.server.div_srv_addr_default is missing");
    }
  }
  hub.host = host;
  if (::get_param_int("kiv_cloud.server.div_srv_port", &hub.port) != 0) {
    CLOUD_LOG(5, "get hub port error, set as 7100");
    hub.port = kDefaultHubPort;
  }
  return true;
}

// True when the kernel routes were read; true with an empty iface means there is no default route,
// which get_cloud_param reports as its own error.
bool default_interface(std::string& iface) {
  iface.clear();
  std::string text;
  if (!kiv::netinfo::read_kernel_routes(text)) {
    return false;
  }
  const std::vector<kiv::netinfo::KernelRoute> routes = kiv::netinfo::parse_kernel_routes(text);
  if (const kiv::netinfo::KernelRoute* r = kiv::netinfo::default_route(routes)) {
    iface = r->iface;
  }
  return true;
}

bool interface_address(const std::string& iface, std::string& addr) { return g_addresses.lookup(iface, addr); }

std::string read_sn() { return kiv::status_first_line("kiv_info.info.sn"); }

// The memset leaves every field not yet reached at zero; the steps run in a fixed order
// (interface, its address, version, sn, psw, hub) and the first failure returns -1, while the
// enable flag, UDP heart and heart time only fall back to 2, 1 and 30.
int get_cloud_param(CloudParam* param) {
  std::memset(param, 0, sizeof *param);
  std::string phy;
  if (!default_interface(phy)) {
    CLOUD_LOG(3, "get default phy name error");
    return -1;
  }
  if (phy.empty()) {
    CLOUD_LOG(3, "Do not have default gw");
    return -1;
  }
  kiv::copy_text(param->phy, phy);
  std::string ip;
  if (!interface_address(param->phy, ip)) {
    CLOUD_LOG(3, "get default ip error");
    return -1;
  }
  kiv::copy_text(param->ip, ip);

  std::string ver;
  if (!read_running_version(ver)) {
    CLOUD_LOG(3, "get ver error");
    return -1;
  }
  kiv::copy_text(param->version, ver);
  std::string sn = read_sn();
  if (sn.empty()) {
    CLOUD_LOG(3, "get sn error");
    return -1;
  }
  kiv::copy_text(param->sn, sn);
  std::string psw = kiv::status_first_line("kiv_info.info.psw");
  if (psw.empty()) {
    CLOUD_LOG(3, "get cloud_pw error");
    return -1;
  }
  kiv::copy_text(param->psw, psw);
  kiv::log_register_secret(param->psw);

  HubTarget hub;
  if (!read_hub(hub)) {
    return -1;
  }
  kiv::copy_text(param->hub_host, hub.host);
  param->hub_port = hub.port;

  if (::get_param_int("kiv_cloud.status.kiv_cloud_enable", &param->cloud_enable) != 0) {
    CLOUD_LOG(5, "get cloud enable error, set as disable");
    param->cloud_enable = 2;
  }
  if (::get_param_int("kiv_cloud.status.udp_heart", &param->udp_heart) != 0) {
    param->udp_heart = 1;
  }
  if (::get_param_int("kiv_cloud.topic.h_time", &param->heart_time) != 0) {
    param->heart_time = 30;
  }
  return 0;
}

bool read_running_version(std::string& ver) {
  std::string text;
  if (!kiv::read_file(kiv::sys_path("/etc/ver"), text)) return false;
  ver = first_line(text);
  // The version is kept to at most 100 characters.
  if (ver.size() > 100) ver.resize(100);
  return true;
}

// An empty host or one starting with '-' is refused before ping runs; a timeout or output without
// a summary line gives false.
bool ping_once(const std::string& host) {
  if (!usable_host(host)) {
    return false;
  }
  kiv::RunOptions opt;
  opt.timeout_ms = kPingTimeoutMs;
  opt.max_output = 16 * 1024;
  kiv::RunResult r = kiv::run_program({"ping", host, "-c", "1", "-w", "2"}, opt);
  // The summary line: "<n> packets transmitted, <m> packets received, ...";
  // its fourth field is the number of replies.
  size_t pos = 0;
  const std::string& out = r.output;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string_view line(out.data() + pos, (end == std::string::npos ? out.size() : end) - pos);
    if (line.find("pack") != std::string_view::npos) {
      std::string received = kiv::netinfo::line_field(line, 1, 4);
      // With "-c 1" at most one reply is counted, so a field starting with '1' means it arrived
      // and "0" means it did not.
      return !received.empty() && received[0] == '1';
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// Loops until one probe answers, pausing a second before each try, so the only return is 0; the
// failure is logged once for each full round of sixteen targets.
int check_ping() {
  int priv = 0;
  char priv_host[128] = {};
  if (::get_param_int("kiv_cloud.server.private", &priv) != 0) {
    priv = 0;
  }
  // An unreadable private address turns the private case off, so index 0 probes the table entry
  // instead.
  if (priv != 0 &&
      ::get_param_string("kiv_cloud.server.priv_srv_addr", priv_host, sizeof priv_host) != 0) {
    priv = 0;
  }
  CLOUD_LOG(6, "Start ping test!");
  for (size_t i = 0;; i = (i + 1) % kProbeTable.size()) {
    clock.pause_s(1);
    std::string target = (i == 0 && priv != 0) ? std::string(priv_host) : kProbeTable[i];
    if (ping_once(target)) {
      say("Network unobstructed\n");
      CLOUD_LOG(6, "Stop ping test,Network unobstructed!");
      return 0;
    }
    say("ping %s failed!\n", kProbeTable[i]);
    if (i == kProbeTable.size() - 1) {
      CLOUD_LOG(3, "ping test failed!");
    }
  }
}

// When tk_s is positive and up_s / tk_s exceeds kMaxSamplesPerReport, the period becomes
// kMaxSamplesPerReport * tk_s, so with tk_s 60 the result is that many minutes; a tk_s of 0 or
// less leaves up_s unchanged and capped false.
int cap_report_period(int up_s, int tk_s, bool& capped) {
  capped = false;
  if (tk_s > 0 && up_s / tk_s > kMaxSamplesPerReport) {
    capped = true;
    return kMaxSamplesPerReport * tk_s;
  }
  return up_s;
}

namespace {

int read_minutes(const char* path, int def) {
  int v = 0;
  if (::get_param_int(path, &v) != 0) {
    v = def;
  }
  return v;
}

// One report period: minutes to seconds, the cap, the capped value written back.
int report_period_s(const char* up_key, int up_def, int tk_s) {
  // The stored setting is in minutes; e.g. the default 60 becomes 3600 seconds.
  int up_s = read_minutes(up_key, up_def) * 60;
  bool capped = false;
  int result = cap_report_period(up_s, tk_s, capped);
  if (capped) {
    say("%s over %d samples a report, set as %d min\n", up_key, kMaxSamplesPerReport, result / 60);
    CLOUD_LOG(5, "%s over %d samples a report, set as %d min", up_key, kMaxSamplesPerReport,
              result / 60);
    ::set_param_int(up_key, result / 60);
  }
  return result;
}

}  // namespace

Periods read_periods() {
  Periods p;
  // The defaults are 10 and 5 minutes for sampling; the report periods default to 60 and 20
  // minutes.
  int data_tk = read_minutes("kiv_cloud.topic.d_data_tk_time", 10);
  int net_tk = read_minutes("kiv_cloud.topic.d_net_tk_time", 5);
  // 0 (and, as a sound reading, a negative value) counts as one minute.
  p.data_tk_s = (data_tk <= 0 ? 1 : data_tk) * 60;
  p.net_tk_s = (net_tk <= 0 ? 1 : net_tk) * 60;
  // Each report period is capped against its own sampling period, which is why the sampling
  // periods are computed first.
  p.data_up_s = report_period_s("kiv_cloud.topic.d_data_up_time", 60, p.data_tk_s);
  p.net_up_s = report_period_s("kiv_cloud.topic.d_net_up_time", 20, p.net_tk_s);
  return p;
}

}  // namespace kiv::cloud
