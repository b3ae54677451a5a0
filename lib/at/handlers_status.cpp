// Device and network status commands: module and SIM state from the LTE
// manager's module_info, identity from kiv_info, firmware version, interface
// addresses and counters, traffic since the previous reading, uptime and the
// current uplink. Every command answers its query and execute forms only.
//
// Status packages are read through the configuration store (configuration
// directory /tmp); the platform's ifconfig, route, ifstatus and date run by
// name with an argument vector and their output is parsed here.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "handlers.h"
#include "kiv/netinfo.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/status_package.h"

namespace {

namespace ni = kiv::netinfo;

constexpr int kProgramTimeoutMs = 10000;

// At most capacity - 1 characters, as a C text of that capacity holds.
std::string fit(std::string_view text, size_t capacity) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  if (capacity == 0) {
    return {};
  }
  return std::string(text.substr(0, capacity - 1));
}

// An option of a status package under /tmp (module_info, kiv_info): the
// value's first line, "" when unset or the package is missing.
std::string status_value(std::string_view path, size_t capacity) {
  return fit(kiv::status_first_line(path), capacity);
}

// Standard output of a platform program ("" when it cannot be started).
std::string program_output(const std::vector<std::string>& argv) {
  kiv::RunOptions opt;
  opt.timeout_ms = kProgramTimeoutMs;
  opt.max_output = 64 * 1024;
  return kiv::run_program(argv, opt).output;
}

std::string ifconfig(const char* iface) { return program_output({"ifconfig", iface}); }

// A typed text read of a persistent option ("" when unset or too long).
std::string config_text(const char* path) {
  char buf[128] = {};
  if (Para_Get_type(path, buf, sizeof buf, PARA_TYPE_TEXT) != 1) {
    buf[0] = '\0';
  }
  return std::string(buf);
}

// One status-package option wrapped in the command's answer:
// CR LF "+" word ":" value, then tail.
int answer_status(AtCmdContext* ctx, const char* word, std::string_view path, size_t capacity,
                  const char* tail = "\r\n") {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string value = status_value(path, capacity);
  return atcmd_respondf(ctx, "\r\n+%s:%s%s", word, value.c_str(), tail);
}

// Whole seconds since boot from the first field of /proc/uptime. A sandbox
// without its own file reads the host's, which is the simulated device's
// uptime. false when neither can be read.
bool read_uptime(uint64_t& seconds) {
  std::string text;
  const std::string path = kiv::sys_path("/proc/uptime");
  if (!kiv::read_file(path, text) && !(path != "/proc/uptime" && kiv::read_file("/proc/uptime", text))) {
    return false;
  }
  return ni::parse_uptime(text, seconds);
}

// Seconds since 1970 as the platform's date prints them; the process's own
// clock when date prints nothing usable.
int64_t current_time() {
  std::string out = program_output({"date", "+%s"});
  size_t i = 0;
  int64_t v = 0;
  bool neg = false;
  if (i < out.size() && out[i] == '-') {
    neg = true;
    ++i;
  }
  size_t digits = 0;
  for (; i < out.size() && out[i] >= '0' && out[i] <= '9' && digits < 18; ++i, ++digits) {
    v = v * 10 + (out[i] - '0');
  }
  if (digits == 0) {
    return static_cast<int64_t>(::time(nullptr));
  }
  return neg ? -v : v;
}

// The previous reading of one traffic command, kept for the process's life.
struct TrafficReading {
  int64_t tx = 0;
  int64_t rx = 0;
  int64_t uptime = 0;
};

int answer_traffic(AtCmdContext* ctx, const char* iface, const char* word, TrafficReading& prev) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  static std::mutex traffic_mutex;
  std::lock_guard<std::mutex> lock(traffic_mutex);
  int64_t tx = 0;
  int64_t rx = 0;
  ni::iface_byte_counters(ifconfig(iface), tx, rx);
  const int64_t now = current_time();
  uint64_t up = 0;
  read_uptime(up);
  const int64_t uptime = static_cast<int64_t>(up);
  int64_t dtx = tx - prev.tx;
  int64_t drx = rx - prev.rx;
  if (dtx < 0 || drx < 0) {  // the counters restarted
    dtx = tx;
    drx = rx;
  }
  const int64_t previous_time = now - (uptime - prev.uptime);
  prev = TrafficReading{tx, rx, uptime};
  return atcmd_respondf(ctx, "\r\n+%s:%lldB,%lldB,%lld,%lld\r\n", word, static_cast<long long>(drx),
                        static_cast<long long>(dtx), static_cast<long long>(previous_time),
                        static_cast<long long>(now));
}

int answer_iface_summary(AtCmdContext* ctx, const char* iface, const char* word) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string summary = ni::iface_summary(ifconfig(iface));
  return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", word, summary.c_str());
}

}  // namespace

int AtCmd_Handler_CSQ(AtCmdContext* ctx) {
  return answer_status(ctx, "CSQ", "module_info.info.csq", 10);
}

int AtCmd_Handler_CPIN(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string value = status_value("module_info.info.cpin", 128);
  if (value.empty()) {
    value = "NOT READY";
  }
  return atcmd_respondf(ctx, "\r\n+CPIN:%s\r\n", value.c_str());
}

int AtCmd_Handler_ICCID(AtCmdContext* ctx) {
  return answer_status(ctx, "ICCID", "module_info.info.iccid", 512);
}

int AtCmd_Handler_IMEI(AtCmdContext* ctx) {
  return answer_status(ctx, "IMEI", "module_info.info.imei", 512);
}

int AtCmd_Handler_MCCMNC(AtCmdContext* ctx) {
  return answer_status(ctx, "MCCMNC", "module_info.info.cimi", 512, "\r\n\r\n");
}

int AtCmd_Handler_CNUM(AtCmdContext* ctx) {
  return answer_status(ctx, "CNUM", "module_info.info.cnum", 512);
}

int AtCmd_Handler_SYSINFO(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string op = status_value("module_info.info.ops_operate", 512);
  std::string type = status_value("module_info.info.ops_net_type", 512);
  return atcmd_respondf(ctx, "\r\n+SYSINFO:%s,%s\r\n", op.c_str(), type.c_str());
}

int AtCmd_Handler_CELLULAR(AtCmdContext* ctx) {
  return answer_status(ctx, "CELLULAR", "module_info.info.ops_net_type", 10);
}

int AtCmd_Handler_NETMODE(AtCmdContext* ctx) {
  return answer_status(ctx, "NETMODE", "module_info.info.ops_net_type", 10);
}

int AtCmd_Handler_SN(AtCmdContext* ctx) {
  return answer_status(ctx, "SN", "kiv_info.info.sn", 50);
}

int AtCmd_Handler_HWVER(AtCmdContext* ctx) {
  return answer_status(ctx, "HWVER", "kiv_info.info.hwver", 512);
}

int AtCmd_Handler_HDVER(AtCmdContext* ctx) {
  return answer_status(ctx, "HDVER", "kiv_info.info.hwver", 512);
}

int AtCmd_Handler_BDTIME(AtCmdContext* ctx) {
  return answer_status(ctx, "BUILDTIME", "kiv_info.info.buildtime", 100, "\r\n\r\n");
}

int AtCmd_Handler_VER(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string text;
  if (!kiv::read_file(kiv::sys_path("/etc/ver"), text)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string ver = fit(text, 64);
  if (size_t end = ver.find_first_of("\r\n"); end != std::string::npos) {
    ver.resize(end);
  }
  if (ver.size() < 2) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+VER:%s\r\n", ver.c_str());
}

int AtCmd_Handler_MAC(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string mac = fit(ni::iface_mac_digits(ifconfig("eth0.1")), 64);
  if (mac.size() < 4) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+MAC:%s\r\n", mac.c_str());
}

int AtCmd_Handler_WEBU(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string text;
  kiv::read_file(kiv::sys_path("/etc/webpsw"), text);
  std::string psw = fit(text, 128);
  if (psw.empty()) {
    return atcmd_respond(AT_NONE, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+WEBU:%s\r\n", psw.c_str());
}

int AtCmd_Handler_BUILD(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+BUILD:%s %s\r\n", __DATE__, __TIME__);
}

int AtCmd_Handler_UPTIME(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  uint64_t seconds = 0;
  std::string text;
  if (read_uptime(seconds)) {
    text = ni::uptime_text(seconds, 50);
  }
  return atcmd_respondf(ctx, "\r\n+UPTIME:%s\r\n", text.c_str());
}

int AtCmd_Handler_NETSTATUS(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  // The interface of the routing table's first route (third line).
  std::string iface = fit(ni::line_field(program_output({"route", "-n"}), 3, 8), 1000);
  const char* word = nullptr;
  if (iface.find("eth1") != std::string::npos) {
    word = "4G";
  } else if (iface.find("eth0.2") != std::string::npos) {
    word = "wired";
  } else if (iface.find("br-wwan") != std::string::npos) {
    word = "wwan";
  }
  return atcmd_respondf(ctx, "\r\n+NETSTATUS:%s\r\n", word != nullptr ? word : iface.c_str());
}

int AtCmd_Handler_WANINFO(AtCmdContext* ctx) { return answer_iface_summary(ctx, "eth0.2", "WANINFO"); }

int AtCmd_Handler_4GINFO(AtCmdContext* ctx) { return answer_iface_summary(ctx, "eth1", "4GINFO"); }

int AtCmd_Handler_LANINFO(AtCmdContext* ctx) { return answer_iface_summary(ctx, "br-lan", "LANINFO"); }

int AtCmd_Handler_LANN(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string addr = config_text("network.lan.ipaddr");
  std::string mask = config_text("network.lan.netmask");
  return atcmd_respondf(ctx, "\r\n+LANN:%s,%s\r\n", addr.c_str(), mask.c_str());
}

int AtCmd_Handler_WANN(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string answer = "\r\n+WANN:";
  const std::string proto = config_text("network.wan_wired.proto");
  if (proto == "static") {
    answer += "STATIC,";
    answer += config_text("network.wan_wired.ipaddr");
    answer += ",";
    answer += config_text("network.wan_wired.netmask");
    answer += ",";
    answer += config_text("network.wan_wired.gateway");
    answer += "\r\n";
  } else if (proto == "dhcp") {
    answer += "DHCP,";
    answer += ni::iface_ip(ifconfig("eth0.2"));
    answer += ",";
    answer += ni::ifstatus_nexthop(program_output({"ifstatus", "wan_wired"}));
    answer += "\r\n";
  } else {
    answer += "PPPOE\r\n";
  }
  for (char& c : answer) {
    if (c == '|') {
      c = ',';
    }
  }
  return atcmd_respondf(ctx, "%s", answer.c_str());
}

int AtCmd_Handler_TRAFFIC(AtCmdContext* ctx) {
  static TrafficReading prev;
  return answer_traffic(ctx, "eth1", "TRAFFIC", prev);
}

int AtCmd_Handler_WIREDTRAFFIC(AtCmdContext* ctx) {
  static TrafficReading prev;
  return answer_traffic(ctx, "eth0.2", "WIREDTRAFFIC", prev);
}
