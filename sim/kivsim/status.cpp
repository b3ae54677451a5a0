// The live view of `kivsim status`: the device at a glance, read only from
// what the daemons publish (status packages, flag files, the counters under
// /tmp/kiv_stats, the last state lines of their logs) and from the platform
// (ifconfig, the GPIO device, the kernel's socket tables), never from the
// simulators' own state.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/fd.h"
#include "kiv/gpio.h"
#include "kiv/netinfo.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/stats_file.h"
#include "kiv/status_package.h"
#include "kiv/uci.h"
#include "kivsim.h"

namespace kivsim {
namespace {

// log_tail keeps only this many trailing bytes, so the first line it returns may start mid-line.
// Only late lines are matched, so this is acceptable.
constexpr size_t kLogTail = 256 * 1024;  // enough for the last state lines
// collect_alarm reports at most this many of the newest events.
constexpr int kAlarmEventsShown = 5;
// These are the GPIO line numbers read for outputs DO0 and DO1, in that order.
constexpr int kOutputLines[2] = {29, 30};
// These are the link flag files of channels A to D. Index i matches the letter 'a'+i used in
// collect_dtu.
constexpr const char* kFlagFiles[4] = {"/tmp/sockalk", "/tmp/sockblk", "/tmp/sockclk", "/tmp/sockdlk"};

// Reads one uci option from the given config directory. Any result other than UCI_OK yields an
// empty string, so a missing option and an unreadable one look the same.
std::string uci_value(const char* confdir, const std::string& path) {
  kiv::uci::Context ctx;
  ctx.confdir = confdir;
  std::string value;
  if (kiv::uci::get(ctx, path, value) != kiv::uci::UCI_OK) return {};
  return value;
}
std::string config_value(const std::string& path) { return uci_value("/etc/config", path); }

// Does a linear search in which the first entry with the key wins. A missing key gives an empty
// string, which number() turns into 0.
std::string stat(const kiv::StatsFields& f, std::string_view key) {
  for (const auto& [k, v] : f) {
    if (k == key) return v;
  }
  return {};
}

// Empty text gives 0. Otherwise strtod takes the leading number, so "12abc" gives 12 and text with
// no leading number gives 0.
double number(const std::string& text) { return text.empty() ? 0 : std::strtod(text.c_str(), nullptr); }

// The last kLogTail bytes of a daemon's log, split into lines.
std::vector<std::string> log_tail(const Env& env, const char* ident) {
  std::string text;
  kiv::read_file(log_dir(env) + "/" + ident + ".log", text);
  // Keeps only the tail of the log. For a 300 KiB log, the first 44 KiB are dropped.
  if (text.size() > kLogTail) text.erase(0, text.size() - kLogTail);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line, because the loop stops once start reaches the end. An
  // empty line in the middle still yields an empty string, so "a\n\nb" gives "a", "", "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

// The text after "]: " (the source position prefix of every log line).
std::string_view message_of(std::string_view line) {
  const size_t p = line.find("]: ");
  // A line without "]: " is returned whole.
  return p == std::string_view::npos ? line : line.substr(p + 3);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// One row of a table of log texts: the first row whose text the line holds names its state.
struct LogState {
  const char* text;
  const char* state;
};
// The state named by the last line that matches a row; "" when none did.
std::string last_state(const std::vector<std::string>& lines, std::initializer_list<LogState> table,
                       std::string* line_out = nullptr) {
  // Searches from the newest line backwards. When one line holds texts of several rows, the
  // earlier row in the table decides.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    for (const LogState& row : table) {
      if (contains(*it, row.text)) {
        // line_out is left untouched when nothing matches, which is why callers pass an empty
        // string.
        if (line_out != nullptr) *line_out = std::string(message_of(*it));
        return row.state;
      }
    }
  }
  // Callers replace this empty result with their own default, such as "not asked", "off" or
  // "idle".
  return {};
}

void add_text(cJSON* o, const char* key, const std::string& v) { cJSON_AddStringToObject(o, key, v.c_str()); }

// ---- LTE ---------------------------------------------------------------------------------------

cJSON* collect_lte(bool live) {
  // Combines the kiv_lte stats file with module_info status values. The interface address is
  // looked up only on a live device.
  cJSON* o = cJSON_CreateObject();
  const kiv::StatsFields s = kiv::read_stats("kiv_lte");
  const auto info = [](const char* key) { return kiv::status_value(std::string("module_info.info.") + key); };
  add_text(o, "module", info("module_type"));
  add_text(o, "state", stat(s, "state"));
  cJSON_AddBoolToObject(o, "data_call", info("alive") == "1");
  add_text(o, "sim", info("cpin"));
  // Prefers cereg. cgreg is used when cereg is empty or "Not Registered", and creg only when the
  // value so far is empty. So cereg "Not Registered" with an empty cgreg falls through to creg.
  std::string reg = info("cereg");
  if (reg.empty() || reg == "Not Registered") reg = info("cgreg");
  if (reg.empty()) reg = info("creg");
  add_text(o, "registration", reg);
  add_text(o, "operator", info("ops_operate"));
  add_text(o, "technology", info("ops_net_type"));
  add_text(o, "csq", info("csq"));
  add_text(o, "dbm", info("dbm"));
  add_text(o, "imei", info("imei"));
  add_text(o, "iccid", info("iccid"));
  std::string address;
  // The live flag comes from the supervisor being alive. A stopped device skips ifconfig, and a
  // failed or timed-out run leaves the address empty.
  if (live) {
    kiv::RunOptions opt;
    opt.timeout_ms = 5000;
    kiv::RunResult r = kiv::run_program({"ifconfig", "eth1"}, opt);
    if (r.ok()) address = kiv::netinfo::parse_ifconfig(r.output).addr;
  }
  add_text(o, "address", address);
  cJSON_AddNumberToObject(o, "sms_sent", number(stat(s, "sms_sent")));
  cJSON_AddNumberToObject(o, "sms_failed", number(stat(s, "sms_failed")));
  cJSON_AddNumberToObject(o, "sms_received", number(stat(s, "sms_received")));
  return o;
}

// ---- DTU ---------------------------------------------------------------------------------------

cJSON* collect_dtu() {
  // Lists only channels whose enable option is exactly "ON". Each channel gets its type, peer,
  // link flag and stats counters, followed by the serial side's baud rate, MCU version and
  // counters.
  cJSON* o = cJSON_CreateObject();
  const kiv::StatsFields s = kiv::read_stats("kiv_dtu");
  add_text(o, "work_mode", config_value("kiv_dtu.basic.wkmod"));
  cJSON* channels = cJSON_AddArrayToObject(o, "channels");
  for (int i = 0; i < 4; ++i) {
    // For i=1 this builds the config prefix "kiv_dtu.socket.sb_", the stats prefix "sockb_" and
    // the display name "B".
    const std::string opt = std::string("kiv_dtu.socket.s") + static_cast<char>('a' + i) + "_";
    if (config_value(opt + "enable") != "ON") continue;
    const std::string key = std::string("sock") + static_cast<char>('a' + i) + "_";
    cJSON* c = cJSON_CreateObject();
    add_text(c, "name", std::string(1, static_cast<char>('A' + i)));
    add_text(c, "type", config_value(opt + "type"));
    add_text(c, "peer", config_value(opt + "server") + ":" + config_value(opt + "port"));
    std::string flag;
    kiv::read_file(kiv::sys_path(kFlagFiles[i]), flag);
    // The flag file content is compared whole, with no trimming. Anything other than "ON",
    // including an unreadable file, shows as OFF.
    add_text(c, "link", flag == "ON" ? "ON" : "OFF");
    for (const char* k : {"sent_bytes", "sent_blocks", "received_bytes", "received_blocks", "dropped_blocks",
                          "dropped_bytes"}) {
      cJSON_AddNumberToObject(c, k, number(stat(s, key + k)));
    }
    const std::string clients = stat(s, key + "clients");
    // "clients" is added only when the stats file carries a value for it, so other channels have
    // no such key.
    if (!clients.empty()) cJSON_AddNumberToObject(c, "clients", number(clients));
    cJSON_AddItemToArray(channels, c);
  }
  cJSON* serial = cJSON_AddObjectToObject(o, "serial");
  add_text(serial, "baud", config_value("kiv_dtu.uart2.baud"));
  std::string version;
  kiv::read_file(kiv::sys_path("/tmp/st_version"), version);
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  add_text(serial, "mcu_version", version);
  for (const char* k : {"received_bytes", "received_blocks", "skipped_bytes", "sent_bytes", "sent_blocks"}) {
    cJSON_AddNumberToObject(serial, k, number(stat(s, std::string("serial_") + k)));
  }
  return o;
}

// ---- cloud -------------------------------------------------------------------------------------

size_t line_count(const char* sys) {
  // Counts non-empty lines under the sys_path of the file, so "a\n\nb\n" counts 2. An unread file
  // counts 0 because text stays empty.
  std::string text;
  kiv::read_file(kiv::sys_path(sys), text);
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    n += end > start ? 1 : 0;
    start = end + 1;
  }
  return n;
}

cJSON* collect_cloud(const Env& env) {
  // Derives hub, presence and MQTT states from the last matching lines of the cloud daemon's log.
  // Counters come from the kiv_cloud stats, and pending samples from the line counts of the
  // collect files.
  cJSON* o = cJSON_CreateObject();
  const std::vector<std::string> lines = log_tail(env, "KIV_CLOUD_LOG");
  const std::string hub = last_state(lines, {{"cloudkiv_req_addr_from_hub success!", "answered"},
                                             {"cloudkiv_req_addr_from_hub online status is error", "refused"},
                                             {"cloudkiv_req_addr_from_hub failed", "failed"},
                                             {"get address from hub error", "failed"},
                                             {"start cloudkiv_req_addr_from_hub", "asking"}});
  add_text(o, "hub", hub.empty() ? "not asked" : hub);
  std::string hub_line;
  // This pass only wants the message of the newest "Get cloud -- online" line, so the row's state
  // is empty and the return value is ignored.
  last_state(lines, {{"Get cloud -- online", ""}}, &hub_line);
  // Tabs become spaces so the hub answer prints on a single line.
  for (char& c : hub_line) c = c == '\t' ? ' ' : c;
  add_text(o, "hub_answer", hub_line);
  add_text(o, "presence", last_state(lines, {{"online udp server success!", "online"},
                                             {"online udp server failed!", "offline"},
                                             {"request online udp server error", "offline"},
                                             {"udp heart timeout", "offline"},
                                             {"recv order form udp to online mqtt", "ordered to MQTT"},
                                             {"start to online udp server", "connecting"}}));
  const std::string mqtt = last_state(lines, {{"mqtt correct success", "logged in"},
                                              {"mqtt correct failed", "lost"},
                                              {"Disconnect from Mqtt", "lost"},
                                              {"----All topic  subscribe successful!----", "subscribed"},
                                              {"connect to ", "connected"},
                                              {"start to online mqtt server", "connecting"},
                                              {"can't connect to", "connecting"},
                                              {"cloud connect lost!", "lost"},
                                              {"Heart Timeout", "lost"},
                                              {"mqtt connect lost", "lost"}});
  add_text(o, "mqtt", mqtt.empty() ? "off" : mqtt);
  const kiv::StatsFields st = kiv::read_stats("kiv_cloud");
  cJSON_AddBoolToObject(o, "mqtt_connected", stat(st, "mqtt_connected") == "1");
  // Counts and the time (seconds since 1970, 0: none yet) of the last one
  // the peer took: hearts to the presence server and to the broker, d and p
  // reports, answers to commands.
  for (const char* k : {"udp_heart", "mqtt_heart", "report_d", "report_p", "answer"}) {
    // Each name yields three keys, for example udp_heart_sent, udp_heart_failed and
    // udp_heart_last. A missing key becomes 0.
    const std::string key(k);
    cJSON_AddNumberToObject(o, (key + "_sent").c_str(), number(stat(st, key + "_sent")));
    cJSON_AddNumberToObject(o, (key + "_failed").c_str(), number(stat(st, key + "_failed")));
    cJSON_AddNumberToObject(o, (key + "_last").c_str(), number(stat(st, key + "_last")));
  }
  cJSON_AddBoolToObject(o, "upgrade_running", stat(st, "upgrade_running") == "1");
  // Transfers not finished: log uploads running and waiting for their turn,
  // and outcomes kept until the broker takes them.
  cJSON_AddNumberToObject(o, "uploads_running", number(stat(st, "uploads_running")));
  cJSON_AddNumberToObject(o, "uploads_waiting", number(stat(st, "uploads_waiting")));
  cJSON_AddNumberToObject(o, "outcomes_kept", number(stat(st, "outcomes_kept")));
  cJSON_AddNumberToObject(o, "pending_data_samples", static_cast<double>(line_count("/tmp/data_collect")));
  cJSON_AddNumberToObject(o, "pending_net_samples", static_cast<double>(line_count("/tmp/net_collect")));
  return o;
}

// ---- I/O ---------------------------------------------------------------------------------------

cJSON* collect_io(bool live) {
  // Inputs are copied from io_info status values. The outputs are GPIO levels read directly from
  // the device.
  cJSON* o = cJSON_CreateObject();
  cJSON* inputs = cJSON_AddArrayToObject(o, "inputs");
  for (int i = 0; i < 2; ++i) {
    cJSON* in = cJSON_CreateObject();
    cJSON_AddNumberToObject(in, "index", i);
    add_text(in, "status", kiv::status_value("io_info.info.di_status" + std::to_string(i)));
    add_text(in, "counter", kiv::status_value("io_info.info.di_counter" + std::to_string(i)));
    cJSON_AddItemToArray(inputs, in);
  }
  cJSON* outputs = cJSON_AddArrayToObject(o, "outputs");
  // A stopped device has no GPIO device to read (and opening one that is
  // missing would try to create it).
  const bool have_gpio = live && ::access(kiv::sys_path("/dev/gpio").c_str(), F_OK) == 0;
  // fd stays -1 when the device is stopped or has no GPIO node. Each output then gets a null
  // level, which print_live shows as "-".
  const int fd = have_gpio ? kiv::gpio_open() : -1;
  for (int i = 0; i < 2; ++i) {
    cJSON* out = cJSON_CreateObject();
    cJSON_AddNumberToObject(out, "index", i);
    cJSON_AddNumberToObject(out, "line", kOutputLines[i]);
    // A negative read result is also stored as null rather than as a number.
    const int level = fd >= 0 ? kiv::gpio_read(fd, kOutputLines[i]) : -1;
    if (level >= 0) {
      cJSON_AddNumberToObject(out, "level", level);
    } else {
      cJSON_AddNullToObject(out, "level");
    }
    cJSON_AddItemToArray(outputs, out);
  }
  // Only a descriptor that was actually opened is closed.
  if (fd >= 0) kiv::gpio_close(fd);
  return o;
}

// ---- alarm -------------------------------------------------------------------------------------

// The last events the alarm service took, each with what it sent after it
// (SMS texts, mails, LED states), from its log.
cJSON* collect_alarm(const Env& env) {
  cJSON* o = cJSON_CreateObject();
  const std::vector<std::string> lines = log_tail(env, "KIV_ALARM");
  struct Event {
    std::string text;
    std::vector<std::string> sent;
  };
  std::vector<Event> events;
  for (const std::string& line : lines) {
    const std::string_view m = message_of(line);
    // A line starting with "Event: " opens a new event. Send lines and lines containing "fail"
    // attach to the newest event, and such lines seen before any event are dropped.
    if (m.rfind("Event: ", 0) == 0) {
      events.push_back({std::string(m.substr(7)), {}});  // "<name>, Time: <t>, Message: <text>"
    } else if (!events.empty() && (m.rfind("send sms: ", 0) == 0 || m.rfind("email.sh send ", 0) == 0 ||
                                   m.rfind("send email ", 0) == 0 || m.rfind("get event led ", 0) == 0 ||
                                   contains(m, "fail"))) {
      events.back().sent.emplace_back(m);
    }
  }
  cJSON* arr = cJSON_AddArrayToObject(o, "events");
  // Keeps the newest kAlarmEventsShown events. With 8 events, first is 3 and events 3 to 7 are
  // shown.
  const size_t first = events.size() > kAlarmEventsShown ? events.size() - kAlarmEventsShown : 0;
  for (size_t i = first; i < events.size(); ++i) {
    cJSON* e = cJSON_CreateObject();
    const std::string& t = events[i].text;
    const size_t time_at = t.find(", Time: ");
    const size_t message_at = t.find(", Message: ");
    // The event name runs up to ", Time: ", or is the whole text when that is absent, because
    // substr with npos takes everything.
    add_text(e, "event", t.substr(0, time_at));
    // atof reads the time 8 characters past ", Time: ". A missing time gives 0, which print_live
    // shows without a timestamp.
    cJSON_AddNumberToObject(e, "time", time_at == std::string::npos ? 0 : std::atof(t.c_str() + time_at + 8));
    // The message starts 11 characters past ", Message: " and is empty when that marker is
    // missing.
    add_text(e, "message", message_at == std::string::npos ? std::string() : t.substr(message_at + 11));
    cJSON* sent = cJSON_AddArrayToObject(e, "sent");
    for (const std::string& s : events[i].sent) cJSON_AddItemToArray(sent, cJSON_CreateString(s.c_str()));
    cJSON_AddItemToArray(arr, e);
  }
  return o;
}

// ---- tunnel ------------------------------------------------------------------------------------

// Socket inodes a process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  // Returns the inode numbers of descriptors whose link target reads "socket:[N]", so
  // "socket:[4711]" gives "4711". An unreadable fd directory gives an empty set.
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    // readlink does not terminate the string, so one byte is kept free and set to NUL at position
    // n. Longer targets are cut at 63 bytes.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::string(target + 8, std::strcspn(target + 8, "]")));
  }
  ::closedir(d);
  return inodes;
}

// Established TCP connections of the process to 127.0.0.1:port (the web
// server the tunnel relays to), from the kernel's table.
int local_connections(pid_t pid, int port) {
  // With no live tunnel process or no configured port, the count is 0 without reading /proc.
  if (pid <= 0 || port <= 0) return 0;
  const std::set<std::string> mine = socket_inodes(pid);
  std::string table;
  if (!kiv::read_file("/proc/net/tcp", table)) return 0;
  char remote[32];
  // The remote address is written as in the kernel table, with the port as four hex digits. Port
  // 80 gives "0100007F:0050".
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  int n = 0;
  // start begins at the header's newline, so the header row is skipped. Each pass takes the text
  // between one newline and the next.
  size_t start = table.find('\n');
  while (start != std::string::npos && start + 1 < table.size()) {
    const size_t end = table.find('\n', start + 1);
    const std::string row = table.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    char local_addr[64], rem[64], st[8];
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(row.c_str(), "%*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local_addr, rem, st, &inode) != 4) continue;
    // A row counts when its remote address matches, its state is "01" (established) and its inode,
    // in decimal, is among the process's sockets.
    if (std::strcmp(rem, remote) == 0 && std::strcmp(st, "01") == 0 && mine.count(std::to_string(inode)) != 0) ++n;
  }
  return n;
}

cJSON* collect_tunnel(const Env& env, const std::vector<Running>& running) {
  // Reads the registration state and the last session request from the tunnel daemon's log. It
  // then counts the live tunnel process's connections to the local web server port.
  cJSON* o = cJSON_CreateObject();
  const std::vector<std::string> lines = log_tail(env, "KIV_OWP");
  std::string line;
  const std::string state = last_state(lines,
                                       {{"register tcp pipe success.", "registered"},
                                        {"register tcp pipe fail.", "not registered"},
                                        {"register package error.", "not registered"},
                                        {"connect socket error", "not registered"},
                                        {"tcp socket error.", "closed"},
                                        {"tcp socket timeout.", "closed"},
                                        {"tcp socket read error or socket closed.", "closed"},
                                        {"pkg error,exit.", "closed"}});
  cJSON_AddBoolToObject(o, "registered", state == "registered");
  add_text(o, "state", state.empty() ? "idle" : state);
  std::string session_line;
  last_state(lines, {{"get message: sessionId:", ""}}, &session_line);
  add_text(o, "last_request", session_line);
  pid_t owp = 0;
  for (const Running& r : running) {
    // The last live kiv_owp entry in the list wins. owp stays 0 when none is alive.
    if (r.name == "kiv_owp" && process_alive(r.pid)) owp = r.pid;
  }
  // A missing or non-numeric port option gives 0, and local_connections then reports 0.
  const int http_port = std::atoi(uci_value("/etc/config", "system.@uhttpd[0].port").c_str());
  cJSON_AddNumberToObject(o, "local_connections", local_connections(owp, http_port));
  return o;
}

// ---- device ------------------------------------------------------------------------------------

cJSON* collect_device(const Env& env, pid_t supervisor, const std::vector<Running>& running) {
  // Describes the supervisor and the started programs. Identity fields are read straight from
  // status values, each empty when unset.
  cJSON* o = cJSON_CreateObject();
  add_text(o, "root", env.root);
  cJSON_AddBoolToObject(o, "running", process_alive(supervisor));
  cJSON_AddNumberToObject(o, "supervisor_pid", supervisor);
  for (const char* k : {"sn", "ver", "hwver", "buildtime"}) {
    add_text(o, k, kiv::status_value(std::string("kiv_info.info.") + k));  // never the password
  }
  cJSON* programs = cJSON_AddArrayToObject(o, "programs");
  for (const Running& r : running) {
    cJSON* p = cJSON_CreateObject();
    add_text(p, "name", r.name);
    cJSON_AddNumberToObject(p, "pid", r.pid);
    cJSON_AddBoolToObject(p, "running", process_alive(r.pid));
    cJSON_AddItemToArray(programs, p);
  }
  return o;
}

// ---- text --------------------------------------------------------------------------------------

std::string text(const cJSON* o, const char* key) {
  // Renders a JSON value for display. Empty strings, nulls and missing keys become "-". Numbers
  // are truncated to integers (12.9 gives "12"), and booleans become yes or no.
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  if (cJSON_IsString(v)) return *v->valuestring != '\0' ? v->valuestring : "-";
  if (cJSON_IsNumber(v)) return std::to_string(static_cast<long long>(v->valuedouble));
  if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? "yes" : "no";
  return "-";
}

// "<count> (last hh:mm:ss, <n> failed)" of a cloud counter.
std::string count_and_time(const cJSON* o, const std::string& key) {
  // For example, sent 12, a non-zero last time and failed 2 give "12 (last 14:03:07, 2 failed)".
  // With no last time and no failures, only "12" is returned.
  std::string out = text(o, (key + "_sent").c_str());
  const time_t t = static_cast<time_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(o, (key + "_last").c_str())));
  struct tm tm_buf {};
  char when[16];
  std::string extra;
  if (t > 0 && ::localtime_r(&t, &tm_buf) != nullptr && std::strftime(when, sizeof when, "%T", &tm_buf) > 0) {
    extra = std::string("last ") + when;
  }
  const std::string failed = text(o, (key + "_failed").c_str());
  if (failed != "0" && failed != "-") extra += (extra.empty() ? "" : ", ") + failed + " failed";
  return extra.empty() ? out : out + " (" + extra + ")";
}

}  // namespace

cJSON* collect_status(const Env& env, pid_t supervisor, const std::vector<Running>& running) {
  // Library calls print their complaints ("open /dev/gpio error") on
  // standard output: kept out of what this command prints.
  std::fflush(stdout);
  // The real stdout is duplicated first. If either the dup or the open of /dev/null fails, no
  // redirect happens and library messages reach the terminal.
  kiv::Fd saved(::dup(STDOUT_FILENO));
  kiv::Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (saved && null_fd) ::dup2(null_fd.get(), STDOUT_FILENO);
  // Builds one JSON object with seven sections, each from its collector. The caller owns the
  // returned tree.
  cJSON* o = cJSON_CreateObject();
  // live controls whether ifconfig runs and whether the GPIO device is read.
  const bool live = process_alive(supervisor);
  cJSON_AddItemToObject(o, "lte", collect_lte(live));
  cJSON_AddItemToObject(o, "dtu", collect_dtu());
  cJSON_AddItemToObject(o, "cloud", collect_cloud(env));
  cJSON_AddItemToObject(o, "io", collect_io(live));
  cJSON_AddItemToObject(o, "alarm", collect_alarm(env));
  cJSON_AddItemToObject(o, "tunnel", collect_tunnel(env, running));
  cJSON_AddItemToObject(o, "device", collect_device(env, supervisor, running));
  // Flushed before stdout is restored, so text buffered during collection goes to /dev/null
  // instead of appearing afterwards.
  std::fflush(stdout);
  if (saved && null_fd) ::dup2(saved.get(), STDOUT_FILENO);
  return o;
}

// Prints the object from collect_status as fixed text lines, one block per section. Missing
// sections or keys print as "-".
void print_live(const cJSON* s) {
  const cJSON* lte = cJSON_GetObjectItemCaseSensitive(s, "lte");
  std::string state = text(lte, "state");
  // Only the value "online" is upper-cased, to make it stand out.
  if (state == "online") state = "ONLINE";
  std::printf("LTE     %-8s %s, SIM %s, %s, operator %s, %s\n", text(lte, "module").c_str(), state.c_str(),
              text(lte, "sim").c_str(), text(lte, "registration").c_str(), text(lte, "operator").c_str(),
              text(lte, "technology").c_str());
  std::printf("        signal csq %s (%s dBm), address %s, data call %s, SMS sent %s (failed %s), received %s\n",
              text(lte, "csq").c_str(), text(lte, "dbm").c_str(), text(lte, "address").c_str(),
              text(lte, "data_call").c_str(), text(lte, "sms_sent").c_str(), text(lte, "sms_failed").c_str(),
              text(lte, "sms_received").c_str());

  const cJSON* dtu = cJSON_GetObjectItemCaseSensitive(s, "dtu");
  const cJSON* serial = cJSON_GetObjectItemCaseSensitive(dtu, "serial");
  std::printf("DTU     mode %s, serial %s baud, MCU version %s: from device %s blocks %s bytes (%s bytes skipped), to device %s blocks %s bytes\n",
              text(dtu, "work_mode").c_str(), text(serial, "baud").c_str(), text(serial, "mcu_version").c_str(),
              text(serial, "received_blocks").c_str(), text(serial, "received_bytes").c_str(),
              text(serial, "skipped_bytes").c_str(),
              text(serial, "sent_blocks").c_str(), text(serial, "sent_bytes").c_str());
  const cJSON* channels = cJSON_GetObjectItemCaseSensitive(dtu, "channels");
  if (cJSON_GetArraySize(channels) == 0) std::printf("        no channel enabled\n");
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, channels) {
    std::printf("        %s %-4s %-21s %-3s sent %s blocks %s bytes, received %s blocks %s bytes, dropped %s blocks\n",
                text(c, "name").c_str(), text(c, "type").c_str(), text(c, "peer").c_str(), text(c, "link").c_str(),
                text(c, "sent_blocks").c_str(), text(c, "sent_bytes").c_str(), text(c, "received_blocks").c_str(),
                text(c, "received_bytes").c_str(), text(c, "dropped_blocks").c_str());
  }

  const cJSON* cloud = cJSON_GetObjectItemCaseSensitive(s, "cloud");
  std::printf("cloud   hub %s, presence %s, MQTT %s, samples waiting: data %s, network %s\n", text(cloud, "hub").c_str(),
              text(cloud, "presence").c_str(), text(cloud, "mqtt").c_str(), text(cloud, "pending_data_samples").c_str(),
              text(cloud, "pending_net_samples").c_str());
  // The hub line prints only when an answer was found, since an empty answer renders as "-".
  if (text(cloud, "hub_answer") != "-") std::printf("        hub: %s\n", text(cloud, "hub_answer").c_str());
  std::printf("        hearts: UDP %s, MQTT %s; reports: d %s, p %s; answers %s\n",
              count_and_time(cloud, "udp_heart").c_str(), count_and_time(cloud, "mqtt_heart").c_str(),
              count_and_time(cloud, "report_d").c_str(), count_and_time(cloud, "report_p").c_str(),
              count_and_time(cloud, "answer").c_str());
  std::printf("        transfers: upgrade running %s; log uploads running %s, waiting %s; outcomes kept %s\n",
              text(cloud, "upgrade_running").c_str(), text(cloud, "uploads_running").c_str(),
              text(cloud, "uploads_waiting").c_str(), text(cloud, "outcomes_kept").c_str());

  const cJSON* io = cJSON_GetObjectItemCaseSensitive(s, "io");
  std::printf("I/O    ");
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(io, "inputs")) {
    std::printf(" DI%s %s (count %s)", text(item, "index").c_str(), text(item, "status").c_str(),
                text(item, "counter").c_str());
  }
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(io, "outputs")) {
    std::printf(" DO%s %s", text(item, "index").c_str(), text(item, "level").c_str());
  }
  std::printf("\n");

  const cJSON* alarm = cJSON_GetObjectItemCaseSensitive(s, "alarm");
  const cJSON* events = cJSON_GetObjectItemCaseSensitive(alarm, "events");
  std::printf("alarm   %s\n", cJSON_GetArraySize(events) == 0 ? "no event yet" : "last events:");
  cJSON_ArrayForEach(item, events) {
    char when[32] = "";
    const time_t t = static_cast<time_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(item, "time")));
    struct tm tm_buf {};
    // Events with time 0 get no timestamp. The format ends with a space so the event name follows
    // it.
    if (t > 0 && ::localtime_r(&t, &tm_buf) != nullptr) std::strftime(when, sizeof when, "%F %T ", &tm_buf);
    std::printf("        %s%s %s\n", when, text(item, "event").c_str(), text(item, "message").c_str());
    const cJSON* sent = nullptr;
    cJSON_ArrayForEach(sent, cJSON_GetObjectItemCaseSensitive(item, "sent")) {
      // The sent entries are strings built by collect_alarm, so valuestring is read directly.
      std::printf("          -> %s\n", sent->valuestring);
    }
  }

  const cJSON* tunnel = cJSON_GetObjectItemCaseSensitive(s, "tunnel");
  std::printf("tunnel  %s, local connections %s\n", text(tunnel, "state").c_str(),
              text(tunnel, "local_connections").c_str());
  std::fflush(stdout);
}

}  // namespace kivsim
