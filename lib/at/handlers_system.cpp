// AT command handlers for system settings outside the DTU package (APN, LAN
// address, web language, DHCP service, clock, tunnel server), device actions
// (service restart, reboot, factory reset), command-line runners, and the
// factory tests (MAC addresses in flash, storage, Wi-Fi settings, pings
// through an interface, digital I/O loop-back).
//
// Platform programs are started by name with an argument vector and their
// output is parsed here; only AT+LINUXCMD, AT+LINUXCMP and AT+IPTCMD hand a
// command line to the shell, because running it is what they are for.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "handlers.h"
#include "kiv/fd.h"
#include "kiv/gpio.h"
#include "kiv/hex.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/rtc.h"
#include "kiv/time.h"
#include "kiv/validate.h"

namespace {

constexpr const char* kDtuServiceScript = "/etc/init.d/kiv_dtu_service";
constexpr const char* kDnsmasqScript = "/etc/init.d/dnsmasq";
constexpr const char* kWifiSettings = "/etc/wireless/mt7620/mt7620.dat";
constexpr const char* kFactoryFlash = "/dev/mtd3";

constexpr const char* kApnAddr = "apnset.@apnset[0].apnaddr";
constexpr const char* kApnUser = "apnset.@apnset[0].username";
constexpr const char* kApnPassword = "apnset.@apnset[0].password";
constexpr const char* kApnAuth = "apnset.@apnset[0].authtype";
constexpr const char* kLanIpaddr = "network.lan.ipaddr";
constexpr const char* kLanNetmask = "network.lan.netmask";
constexpr const char* kLuciLang = "luci.main.lang";
constexpr const char* kOwpDefault = "kiv_cloud.owp.default";
constexpr const char* kOwpIpaddr = "kiv_cloud.owp.ipaddr";
constexpr const char* kOwpPort = "kiv_cloud.owp.port";
constexpr const char* kSockInd = "kiv_dtu.basic.sock_ind";

// Shell-command runners: the cut-off and the command's length limit.
constexpr int kShellCutoffMs = 15000;
constexpr size_t kShellCommandSize = 512;  // at most 511 characters
// Platform programs the handlers wait for; none of them should take long.
constexpr int kProgramTimeoutMs = 60000;

// Text parameter index of the parameter text; false when it is missing or
// does not fit capacity - 1 characters.
template <size_t N>
bool text_param(const AtCmdContext* ctx, int index, char (&dst)[N]) {
  dst[0] = '\0';
  return ctx->params != nullptr && AtCmd_GetPara(index, ctx->params, dst, N, 4) == 1;
}

// The parameter text up to its first CR or LF.
std::string raw_params(const AtCmdContext* ctx) {
  if (ctx->params == nullptr) {
    return {};
  }
  std::string_view p(ctx->params);
  return std::string(p.substr(0, p.find_first_of("\r\n")));
}

std::string read_option(const char* path) {
  char value[256];
  value[0] = '\0';
  Para_Get_type(path, value, sizeof value, PARA_TYPE_TEXT);
  return value;
}

int32_t read_int_option(const char* path) {
  int32_t value = 0;
  if (Para_Get_type(path, &value, sizeof value, PARA_TYPE_I32) != 1) {
    value = 0;
  }
  return value;
}

void write_option(const char* path, const char* value) {
  Para_Set_type(path, value, std::strlen(value) + 1, PARA_TYPE_TEXT);
}

// The first line of a text, without its line end, at most limit characters.
std::string first_line(std::string_view text, size_t limit) {
  text = text.substr(0, text.find_first_of("\r\n"));
  return std::string(text.substr(0, limit));
}

kiv::RunResult run(const std::vector<std::string>& argv, bool merge_stderr = false) {
  kiv::RunOptions opt;
  opt.timeout_ms = kProgramTimeoutMs;
  opt.merge_stderr = merge_stderr;
  opt.max_output = AT_RESP_SIZE;
  return kiv::run_program(argv, opt);
}

// ---- settings ------------------------------------------------------------------

bool valid_auth(const char* auth) {
  return std::strcmp(auth, "none") == 0 || std::strcmp(auth, "pap") == 0 || std::strcmp(auth, "chap") == 0;
}

// A user name or password of the APN: fewer than 63 characters, printable
// ASCII without white space.
bool valid_apn_credential(const char* text) {
  return std::strlen(text) < 63 && kiv::CheckData_NonChinese(text) == 1 && kiv::CheckData_NonSpace(text) == 1;
}

bool valid_lan_mask(const char* mask) {
  return kiv::IsValidMask(mask) == 1 && std::strcmp(mask, "0.0.0.0") != 0 &&
         std::strcmp(mask, "255.255.255.255") != 0;
}

// A host for the ping handlers: an address or a host name, so that nothing
// in it can be read as an option of the ping program.
bool valid_ping_host(const char* host) {
  return kiv::CheckData_Ipaddr(host) == 1 || kiv::CheckData_Hostname(host) == 1;
}

// ---- shell-command runners -------------------------------------------------------

enum class ShellCmd { Linux, Compare, Iptables };

// "atcli" as the first word, after leading blanks.
bool starts_with_atcli(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) {
    return false;
  }
  text.remove_prefix(i);
  if (text.substr(0, 5) != "atcli") {
    return false;
  }
  return text.size() == 5 || text[5] == ' ' || text[5] == '\t' || text[5] == '\r' || text[5] == '\n';
}

int run_command_line(AtCmdContext* ctx, ShellCmd which) {
  const char* started_prefix = which == ShellCmd::Linux     ? "\r\n+LINUXCMD:"
                               : which == ShellCmd::Compare ? "\r\n+LINUXCMP:"
                                                            : "\r\n+IPTCMD:";
  if (which == ShellCmd::Iptables && ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  if (ctx->params == nullptr) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  const std::string raw = raw_params(ctx);
  if (starts_with_atcli(raw)) {
    return atcmd_respond(AT_ERR4, ctx);
  }

  std::string command;
  if (which == ShellCmd::Iptables) {
    if (ctx->count != 1 || raw.empty()) {
      atcmd_respond(AT_ERR4, ctx);
      return atcmd_respond("\r\n\r\n", ctx);
    }
    command = raw;
  } else {
    char first[kShellCommandSize];
    if (!text_param(ctx, 1, first) || first[0] == '\0') {
      return atcmd_respond(AT_ERR4, ctx);
    }
    command = first;
  }

  kiv::RunOptions opt;
  opt.timeout_ms = kShellCutoffMs;
  opt.max_output = AT_RESP_SIZE;
  kiv::RunResult res = kiv::run_shell(command, opt);
  if (!res.started) {
    atcmd_respond(started_prefix, ctx);
    return atcmd_respond("\r\n\r\n", ctx);
  }
  // Keep the closing blank line within the answer size.
  std::string answer = res.output.substr(0, AT_RESP_SIZE - 1 - 4);
  answer += "\r\n\r\n";
  return atcmd_respond(answer.c_str(), ctx);
}

// ---- factory tests -----------------------------------------------------------------

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A line holding word with no word character on either side.
bool line_has_word(std::string_view line, std::string_view word) {
  for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    bool left = at == 0 || !is_word_char(line[at - 1]);
    size_t end = at + word.size();
    bool right = end == line.size() || !is_word_char(line[end]);
    if (left && right) {
      return true;
    }
  }
  return false;
}

// The second "="-separated field of the first line of the settings text
// that holds key as a whole word; at most 63 characters, cut at a line end.
std::string wifi_setting(const std::string& text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!line_has_word(line, key)) {
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return {};
    }
    std::string_view field = line.substr(eq + 1);
    field = field.substr(0, field.find('='));
    return first_line(field, 63);
  }
  return {};
}

// Six bytes of the factory flash as 12 upper-case hex digits; false when the
// partition cannot be read there.
bool flash_mac(off_t offset, std::string& mac) {
  const std::string path = kiv::sys_path(kFactoryFlash);
  kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  unsigned char bytes[6];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::pread(fd.get(), bytes + got, sizeof bytes - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  mac = kiv::hex_encode(bytes, sizeof bytes, kiv::HexCase::Upper);
  return true;
}

int mac_handler(AtCmdContext* ctx, off_t offset, const char* name) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string mac;
  if (!flash_mac(offset, mac)) {
    return atcmd_respond(AT_NONE, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", name, mac.c_str());
}

// Size in 1 KiB blocks of the first file system df lists on a device whose
// name holds device; the storage passes at 128 MiB.
int storage_handler(AtCmdContext* ctx, std::string_view device) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  kiv::RunResult res = run({"df"});
  if (!res.started) {
    return atcmd_respond(AT_NONE, ctx);
  }
  std::string_view out = res.output;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string_view line = out.substr(pos, (end == std::string_view::npos ? out.size() : end) - pos);
    pos = end == std::string_view::npos ? out.size() : end + 1;
    if (line.find(device) == std::string_view::npos) {
      continue;
    }
    // Second blank-separated field.
    size_t f1 = line.find_first_not_of(" \t");
    size_t f1_end = f1 == std::string_view::npos ? f1 : line.find_first_of(" \t", f1);
    size_t f2 = f1_end == std::string_view::npos ? f1_end : line.find_first_not_of(" \t", f1_end);
    uint64_t blocks = 0;
    for (size_t i = f2; i != std::string_view::npos && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      blocks = blocks * 10 + static_cast<uint64_t>(line[i] - '0');
      if (blocks >= 131072) {
        return atcmd_respond(AT_OK, ctx);
      }
    }
    return atcmd_respond(AT_NONE, ctx);
  }
  return atcmd_respond(AT_NONE, ctx);
}

int gonet_handler(AtCmdContext* ctx, const char* iface, const char* usage) {
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(usage, ctx);
  }
  char host[20];
  if (ctx->count != 1 || !text_param(ctx, 1, host) || !valid_ping_host(host)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  kiv::RunResult res = run({"ping", host, "-I", iface, "-c", "1", "-w", "2"});
  std::string_view head = std::string_view(res.output).substr(0, 299);
  return atcmd_respond(head.find("64 bytes from") != std::string_view::npos ? AT_OK : AT_NONE, ctx);
}

// Output line 1 drives input line 2 through an inverting loop-back.
int dido_handler(AtCmdContext* ctx, int out_line, int in_line, const char* error) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  int fd = kiv::gpio_open();
  if (fd < 0) {
    return atcmd_respond(error, ctx);
  }
  bool ok = kiv::gpio_set_dir(fd, out_line, kiv::GPIO_DIR_OUT) == 0 &&
            kiv::gpio_set_dir(fd, in_line, kiv::GPIO_DIR_IN) == 0;
  if (ok) {
    kiv::gpio_write(fd, out_line, 1);
    kiv::sleep_ms(10);
    ok = kiv::gpio_read(fd, in_line) == 0;
  }
  if (ok) {
    kiv::gpio_write(fd, out_line, 0);
    kiv::sleep_ms(10);
    ok = kiv::gpio_read(fd, in_line) == 1;
  }
  kiv::gpio_close(fd);
  return atcmd_respond(ok ? AT_OK : error, ctx);
}

// One decimal number as scanf's %d reads it (leading white space, a sign);
// false when there is none or it does not fit an int.
bool scan_int(const char*& p, int& value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  value = static_cast<int>(v);
  p = end;
  return true;
}

bool scan_char(const char*& p, char c) {
  if (*p != c) {
    return false;
  }
  ++p;
  return true;
}

// "Y-M-D h:m:s" with one or more blanks between the date and the time.
bool parse_rtc_time(const char* text, int v[6]) {
  const char* p = text;
  if (!scan_int(p, v[0]) || !scan_char(p, '-') || !scan_int(p, v[1]) || !scan_char(p, '-') ||
      !scan_int(p, v[2]) || *p != ' ') {
    return false;
  }
  while (*p == ' ') {
    ++p;
  }
  return scan_int(p, v[3]) && scan_char(p, ':') && scan_int(p, v[4]) && scan_char(p, ':') && scan_int(p, v[5]);
}

}  // namespace

// ---- actions ----------------------------------------------------------------------

int AtCmd_Handler_Z(AtCmdContext* ctx) {
  if (ctx->type != AT_CMD_EXECUTE) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  int answered = atcmd_respond(AT_OK, ctx);
  // After a pause and detached, with its output discarded: the answer goes
  // out first.
  kiv::spawn_detached({kiv::sys_path(kDtuServiceScript), "restart"}, 1000, true);
  return answered;
}

int AtCmd_Handler_R(AtCmdContext* ctx) {
  if (ctx->type != AT_CMD_EXECUTE) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  int answered = atcmd_respond(AT_OK, ctx);
  kiv::spawn_detached({"reboot.sh", "AT+R"});
  return answered;
}

int AtCmd_Handler_CLEAR(AtCmdContext* ctx) {
  if (ctx->type != AT_CMD_EXECUTE) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  int answered = atcmd_respond(AT_OK, ctx);
  kiv::sleep_s(2);
  run({"jffs2reset", "-y"});
  kiv::sleep_s(2);
  run({"reboot.sh", "AT+CLEAR"});
  return answered;
}

// ---- digital I/O placeholders -----------------------------------------------------

int AtCmd_Handler_DI1CTL(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  return atcmd_respond(read_option(kSockInd) == "ON" ? "\r\n+SOCKIND:ON\r\n" : "\r\n+SOCKIND:OFF\r\n", ctx);
}

int AtCmd_Handler_DO1CTL(AtCmdContext*) { return 0; }
int AtCmd_Handler_DI2CTL(AtCmdContext*) { return 0; }
int AtCmd_Handler_DO2CTL(AtCmdContext*) { return 0; }

// ---- settings outside the DTU package --------------------------------------------

int AtCmd_Handler_APN(AtCmdContext* ctx) {
  if (is_read_form(ctx)) {
    return atcmd_respondf(ctx, "\r\n+APN:%s,%s,%s,%s\r\n", read_option(kApnAddr).c_str(),
                          read_option(kApnUser).c_str(), read_option(kApnPassword).c_str(),
                          read_option(kApnAuth).c_str());
  }
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char apn[64], user[64], password[64], auth[8];
  if (ctx->count != 4 || !text_param(ctx, 1, apn) || !text_param(ctx, 2, user) ||
      !text_param(ctx, 3, password) || !text_param(ctx, 4, auth) || std::strlen(apn) >= 63 ||
      kiv::CheckData_Apn(apn) != 1 || !valid_apn_credential(user) || !valid_apn_credential(password) ||
      !valid_auth(auth)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  write_option(kApnAddr, apn);
  write_option(kApnUser, user);
  write_option(kApnPassword, password);
  write_option(kApnAuth, auth);
  return atcmd_respond(AT_OK, ctx);
}

int AtCmd_Handler_PLANG(AtCmdContext* ctx) {
  if (is_read_form(ctx)) {
    return atcmd_respondf(ctx, "\r\n+PLANG:%s\r\n", read_option(kLuciLang).c_str());
  }
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char lang[8];
  if (ctx->count != 1 || !text_param(ctx, 1, lang) ||
      (std::strcmp(lang, "zh_cn") != 0 && std::strcmp(lang, "en") != 0 && std::strcmp(lang, "auto") != 0)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  write_option(kLuciLang, lang);
  return atcmd_respond(AT_OK, ctx);
}

int AtCmd_Handler_LAN(AtCmdContext* ctx) {
  if (is_read_form(ctx)) {
    return atcmd_respondf(ctx, "\r\n+LAN:%s,%s\r\n\r\n", read_option(kLanIpaddr).c_str(),
                          read_option(kLanNetmask).c_str());
  }
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char ip[32], mask[32];
  if (ctx->count != 2 || !text_param(ctx, 1, ip) || !text_param(ctx, 2, mask) ||
      kiv::CheckData_Ipaddr(ip) != 1 || !valid_lan_mask(mask)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  write_option(kLanNetmask, mask);
  write_option(kLanIpaddr, ip);
  return atcmd_respond(AT_OK, ctx);
}

int AtCmd_Handler_DHCPEN(AtCmdContext* ctx) {
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  if (ctx->count != 1) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  char word[8];
  const bool have = text_param(ctx, 1, word);
  const std::string script = kiv::sys_path(kDnsmasqScript);
  if (have && strcasecmp(word, "on") == 0) {
    if (run({script, "start"}).ok()) {
      run({script, "enable"});
    }
  } else if (have && strcasecmp(word, "off") == 0) {
    if (run({script, "stop"}).ok()) {
      run({script, "disable"});
    }
  } else {
    return atcmd_respond(AT_ERR2, ctx);
  }
  return atcmd_respond(AT_OK, ctx);
}

int AtCmd_Handler_OWP(AtCmdContext* ctx) {
  if (is_read_form(ctx)) {
    int32_t flag = read_int_option(kOwpDefault);
    std::string addr = read_option(kOwpIpaddr);
    int32_t port = read_int_option(kOwpPort);
    return atcmd_respondf(ctx, "\r\n+OWP:%d,%s,%d\r\n", flag, addr.c_str(), port);
  }
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char flag[4];
  if (!text_param(ctx, 1, flag)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  if (ctx->count == 1 && std::strcmp(flag, "1") == 0) {
    write_option(kOwpDefault, "1");
    return atcmd_respond(AT_OK, ctx);
  }
  char addr[32];
  uint16_t port = 0;
  if (ctx->count != 3 || std::strcmp(flag, "0") != 0 || !text_param(ctx, 2, addr) ||
      kiv::CheckData_Ipaddr(addr) != 1 || AtCmd_GetPara(3, ctx->params, &port, sizeof port, 2) != 1 ||
      port == 0) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  write_option(kOwpDefault, "0");
  write_option(kOwpIpaddr, addr);
  const std::string port_text = std::to_string(port);
  write_option(kOwpPort, port_text.c_str());
  return atcmd_respond(AT_OK, ctx);
}

// ---- ping and command lines ----------------------------------------------------------

int AtCmd_Handler_PING(AtCmdContext* ctx) {
  if (ctx->type != AT_CMD_SET) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char host[200];
  if (ctx->count != 1 || !text_param(ctx, 1, host) || host[0] == '\0' || !valid_ping_host(host)) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  kiv::RunResult res = run({"ping", host, "-c", "1", "-w", "1", "-W", "1"}, true);
  if (!res.started) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string answer = res.output.substr(0, AT_RESP_SIZE - 2);
  answer += '\n';
  return atcmd_respond(answer.c_str(), ctx);
}

int AtCmd_Handler_IPTCMD(AtCmdContext* ctx) { return run_command_line(ctx, ShellCmd::Iptables); }
int AtCmd_Handler_CMD(AtCmdContext* ctx) { return run_command_line(ctx, ShellCmd::Linux); }
int AtCmd_Handler_CMP(AtCmdContext* ctx) { return run_command_line(ctx, ShellCmd::Compare); }

// ---- factory tests ----------------------------------------------------------------------

int AtCmdHandlerWANGONET(AtCmdContext* ctx) { return gonet_handler(ctx, "eth0.2", "\r\n+WANGONET:<ip addr>\r\n"); }
int AtCmdHandlerLTEGONET(AtCmdContext* ctx) { return gonet_handler(ctx, "eth1", "\r\n+4GGONET:<ip addr>\r\n"); }

int At_CmdHandler_USBTEST(AtCmdContext* ctx) { return storage_handler(ctx, "/dev/sda"); }
int At_CmdHandler_SDTEST(AtCmdContext* ctx) { return storage_handler(ctx, "/dev/mmcblk"); }

int AtCmdHandlerWAP(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string text;
  kiv::read_file(kiv::sys_path(kWifiSettings), text);
  return atcmd_respondf(ctx, "\r\n+WAP:%s,%s\r\n", wifi_setting(text, "SSID1").c_str(),
                        wifi_setting(text, "WPAPSK1").c_str());
}

int At_CmdHandler_LANMAC(AtCmdContext* ctx) { return mac_handler(ctx, 0x2E, "LANMAC"); }
int At_CmdHandler_WANMAC(AtCmdContext* ctx) { return mac_handler(ctx, 0x28, "WANMAC"); }
int At_CmdHandler_WIFIMAC(AtCmdContext* ctx) { return mac_handler(ctx, 0x04, "WIFIMAC"); }

int At_CmdHandler_RTCTIME(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char text[24];
    int v[6] = {};
    if (ctx->count != 1 || !text_param(ctx, 1, text) || std::strlen(text) != 19 || !parse_rtc_time(text, v) ||
        v[0] < 1901 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 23 || v[4] < 0 ||
        v[4] > 59 || v[5] < 0 || v[5] > 59) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4], v[5]);
    run({"date", "-s", stamp});
    run({"hwclock", "-w", "-u"});
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  // Without a readable hardware clock there is no RTC time to report.
  struct tm rtc {};
  if (kiv::RD_RTC_Time(&rtc) != 0) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  run({"hwclock", "-s"});
  kiv::RunResult now = run({"date", "+%Y-%m-%d %H:%M:%S"});
  if (!now.started) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+RTCTIME:%s\n", first_line(now.output, 63).c_str());
}

int At_CmdHandler_DIDOTEST1(AtCmdContext* ctx) { return dido_handler(ctx, 29, 24, "\r\n+DIDOTEST1:ERROR\r\n"); }
int At_CmdHandler_DIDOTEST2(AtCmdContext* ctx) { return dido_handler(ctx, 30, 28, "\r\n+DIDOTEST2:ERROR\r\n"); }
