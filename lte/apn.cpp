// APN selection (operator table, /etc/apns.conf), network scan settings, the
// EC20 APN slot and the data call through the connection manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/log.h"
#include "kiv/netinfo.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// One operator table entry: the code that is searched for in the IMSI, the group it belongs to,
// the APN, and the authentication type text.
struct OperatorRow {
  int32_t group;
  const char* code;
  const char* apn;
  const char* authtype;
};

// Group-3 rows take their PPP user name and password from the settings.
constexpr OperatorRow kOperators[] = {
    {1, "46000", "cmnet", ""}, {1, "46002", "cmnet", ""}, {1, "46004", "cmnet", ""},
    {1, "46007", "cmnet", ""}, {1, "46008", "cmnet", ""}, {2, "46001", "3gnet", ""},
    {2, "46006", "3gnet", ""}, {2, "46009", "3gnet", ""}, {3, "46003", "ctlte", "1"},
    {3, "46005", "ctlte", "1"}, {3, "46011", "ctlte", "1"},
};

// name must include the opening quote; the value runs to the next '"' or to the line end, and is
// cut to 199 characters. Example: name mcc=" on the line <apn mcc="460" mnc="01" /> gives 460.
std::string attribute(const std::string& line, const char* name) {
  size_t p = line.find(name);
  if (p == std::string::npos) {
    return {};
  }
  p += std::strlen(name);
  size_t q = line.find('"', p);
  std::string v = line.substr(p, q == std::string::npos ? std::string::npos : q - p);
  if (v.size() > 199) {
    v.resize(199);
  }
  return v;
}

}  // namespace

// Returns the group of the first row whose code appears anywhere in the IMSI, not only at its
// start, or 0 for an empty IMSI or no match. dst is written only on a match.
int operator_group(const ApnSettings& settings, std::string_view imsi, ApnCredentials* dst) {
  if (imsi.empty()) {
    return 0;
  }
  for (const OperatorRow& r : kOperators) {
    if (imsi.find(r.code) == std::string_view::npos) {
      continue;
    }
    if (dst != nullptr) {
      ApnCredentials c{};
      copy_text(c.apn, r.apn);
      if (r.group == 3) {
        copy_text(c.username, settings.group3_user);
        copy_text(c.password, settings.group3_password);
      }
      copy_text(c.authtype, r.authtype);
      *dst = c;
    }
    return r.group;
  }
  return 0;
}

// Scans the file line by line and fills dst from the first single-line <apn .../> entry whose code
// prefixes the IMSI, then returns 0. It returns -1 when the file cannot be opened or nothing
// matches, and then leaves dst untouched.
int apns_conf_lookup(std::string_view imsi, ApnCredentials* dst) {
  std::ifstream f(kiv::sys_path("/etc/apns.conf"));
  if (!f) {
    std::printf("open /etc/apns.conf file error\n");
    return -1;
  }
  std::string line;
  while (std::getline(f, line)) {
    if (line.find("<apn") == std::string::npos || line.find("/>") == std::string::npos) {
      continue;
    }
    std::string mcc = attribute(line, "mcc=\"");
    std::string mnc = attribute(line, "mnc=\"");
    std::string apn = attribute(line, "apn=\"");
    std::string user = attribute(line, "user=\"");
    std::string password = attribute(line, "password=\"");
    std::string auth = attribute(line, "authenticationtype=\"");
    // Entries with a malformed mcc or no mnc are skipped.
    if (mcc.size() != 3 || mnc.empty()) {
      continue;
    }
    // A one-digit mnc is padded with a zero: mcc 460 with mnc 1 gives 46001.
    std::string code = mcc + (mnc.size() == 1 ? "0" : "") + mnc;
    if (imsi.substr(0, code.size()) != code) {
      continue;
    }
    if (dst != nullptr) {
      ApnCredentials c{};
      copy_text(c.apn, apn);
      copy_text(c.username, user);
      copy_text(c.password, password);
      // PAPCHAP is tested first because it also contains both PAP and CHAP.
      c.authtype[0] = auth.find("PAPCHAP") != std::string::npos ? '3'
                      : auth.find("PAP") != std::string::npos  ? '1'
                      : auth.find("CHAP") != std::string::npos ? '2'
                                                               : '0';
      *dst = c;
      // The password never reaches the log or the console.
      std::printf("get apn: apnaddr(%s), %s, %s, %s, %s\n", c.apn, c.username,
                  c.password[0] ? "******" : "", c.authtype, code.c_str());
      LTE_LOG(6, "get apn: apnaddr(%s), %s, %s, %s, %s\n", c.apn, c.username,
              c.password[0] ? "******" : "", c.authtype, code.c_str());
    }
    return 0;
  }
  return -1;
}

// The row is picked by the first of "2g", "3g", "4g" found in net_mode, and the column by group.
// Example: "4g" with group 2 gives 3. A group outside 0..3 or no tag gives 0.
int scan_mode_value(std::string_view net_mode, int group) {
  static const int kTable[3][4] = {
      // g = 0, 1, 2, 3
      {0, 1, 1, 6},  // 2g
      {0, 4, 2, 8},  // 3g
      {0, 3, 3, 3},  // 4g
  };
  if (group < 0 || group > 3) {
    return 0;
  }
  if (net_mode.find("2g") != std::string_view::npos) return kTable[0][group];
  if (net_mode.find("3g") != std::string_view::npos) return kTable[1][group];
  if (net_mode.find("4g") != std::string_view::npos) return kTable[2][group];
  return 0;
}

// Only priorities "1", "5" and "6" have their own sequence; anything else gives "00".
const char* scan_sequence_value(std::string_view priority) {
  if (priority == "1") return "01020304";
  if (priority == "5") return "0504030201";
  if (priority == "6") return "0402030501";
  return "00";
}

std::string eth1_address() {
  // Static, so the cache lives across calls.
  static kiv::netinfo::AddressCache addresses;
  std::string addr;
  addresses.lookup("eth1", addr);
  if (addr.size() > 19) {
    addr.resize(19);
  }
  return addr;
}

// A fixed apnaddr replaces only cred.apn and keeps the stored user, password and authtype.
// "autocheck" replaces all of cred with the operator-table result when g is non-zero, or otherwise
// with the apns.conf result; when neither matches, cred is left all empty. The final text
// published as apn_cfg is apn,user,password,authtype.
void choose_apn(ModuleInfo* mi, ApnSettings* s, int g, const char* empty_authtype) {
  if (std::strcmp(s->apnaddr, "autocheck") != 0) {
    copy_text(s->cred.apn, s->apnaddr);
  } else {
    ApnCredentials c{};
    if (g != 0) {
      operator_group(*s, mi->imsi, &c);
    } else {
      std::printf("autocheck form apns.conf\n");
      apns_conf_lookup(mi->imsi, &c);
    }
    s->cred = c;
    std::printf("%d -- %s\n", g, s->cred.apn);
  }
  if (s->cred.authtype[0] == '\0') {
    copy_text(s->cred.authtype, empty_authtype);
  }
  std::string cfg = std::string(s->cred.apn) + "," + s->cred.username + "," + s->cred.password + "," +
                    s->cred.authtype;
  module_info_set("apn_cfg", cfg);
}

int ec20_set_apn(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  // Group only; credentials are filled later by choose_apn.
  int g = operator_group(*s, mi->imsi, nullptr);
  AtTransaction tx = module_tx(drv, mi);

  char cmd[128];
  std::snprintf(cmd, sizeof(cmd), "AT+QCFG=\"nwscanmode\",%d\r\n", scan_mode_value(s->net_mode, g));
  // A failed scan-mode setting is only logged; setup continues.
  if (at_cmd(&tx, cmd, "OK") == 0) {
    LTE_LOG(6, "config scanmode success: %s\n", cmd);
    std::printf("config scanmode success: %s\n", cmd);
  } else {
    LTE_LOG(3, "config scanmode error: %s\n", cmd);
    std::printf("config scanmode error: %s\n", cmd);
  }
  // The scan sequence is set only when a mode other than "auto" is configured.
  if (std::strcmp(s->net_mode, "auto") != 0) {
    std::snprintf(cmd, sizeof(cmd), "AT+QCFG=\"nwscanseq\",%s\r\n", scan_sequence_value(s->priority));
    if (at_cmd(&tx, cmd, "OK") != 0) {
      LTE_LOG(3, "config nwscanseq error: %s\n", cmd);
    }
    LTE_LOG(6, "config nwscanseq success: %s\n", cmd);
  }

  choose_apn(mi, s, g);

  // Only a failure of these two registration-report settings fails the slot.
  if (at_cmd(&tx, "AT+CGREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send cgreg cmd error.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+CREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send creg cmd error.\n");
    return kSlotFailed;
  }
  return kSlotDone;
}

namespace {
// The pid is reset to -1 when the manager is stopped.
pid_t g_dial_pid = -1;  // the connection manager started by the last dial
}  // namespace

// Clears the stored pid first, so a repeated call does nothing. After SIGTERM it polls up to 150
// times at 20 ms intervals, about 3 s, then kills the group and waits without a limit.
void dial_stop() {
  if (g_dial_pid <= 0) {
    return;
  }
  const pid_t pid = g_dial_pid;
  g_dial_pid = -1;
  // It runs in a process group of its own: the group goes, helpers included.
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // The wait ends when the child is reaped, or on an error other than EINTR, such as no child
    // left to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) {
      return;
    }
    kiv::sleep_ms(20);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// -1 when no manager is recorded.
pid_t dial_pid() { return g_dial_pid; }

// Spawns the connection manager once, until mi->call_started is cleared. Every call then reads
// eth1's address into mi->ip and fails the slot while it is empty, without spawning again.
int gobinet_dial(const ModuleDriver&, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  if (mi->call_started == 0) {
    // Empty credentials are left out, as a command line would drop them.
    std::vector<std::string> argv = {"quectel-CM", "-s"};
    std::string shown = "quectel-CM -s";
    // Fields keep this order but take no place when empty, so with no user the password follows
    // the APN directly.
    const char* parts[] = {s->cred.apn, s->cred.username, s->cred.password, s->cred.authtype};
    for (const char* part : parts) {
      if (part[0] != '\0') {
        argv.emplace_back(part);
        shown += " ";
        // The comparison is by address, so only the password field is masked, even if another
        // field holds the same text.
        shown += part == s->cred.password ? "******" : part;
      }
    }
    argv.emplace_back("-f");
    // The connection manager resolves its log path itself.
    argv.emplace_back("/tmp/gobinet_log.txt");
    shown += " -f /tmp/gobinet_log.txt &";
    std::printf("%s\n", shown.c_str());
    // The previous attempt's connection manager keeps running until it is
    // stopped: two of them would fight over the module and eth1.
    dial_stop();
    kiv::SpawnOptions opt;
    // The manager's output goes to /dev/null; its own log goes through -f.
    kiv::Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    opt.stdout_fd = null_fd.get();
    opt.stderr_fd = null_fd.get();
    g_dial_pid = kiv::spawn_program(argv, opt);
    mi->call_started = 1;
    LTE_LOG(3, "%s", shown.c_str());
  }
  copy_text(mi->ip, eth1_address());
  if (mi->ip[0] == '\0') {
    return kSlotFailed;
  }
  LTE_LOG(6, "IP: %s\n", mi->ip);
  std::printf("IP: %s\n", mi->ip);
  return kSlotDone;
}

}  // namespace kiv::lte
