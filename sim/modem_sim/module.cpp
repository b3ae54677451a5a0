// The simulated module: ports, command handling by the dialect table, the
// registration model and the control commands.
//
// Control commands (also usable as timed "at <s> <command>" scenario lines):
//
//   detach | attach             drop / restore the packet-domain attach
//   sim-lost | sim-back         take the SIM out / put it back
//   silent on|off               stop answering (and echoing) on every port
//   error on|off                answer "ERROR" to every command
//   usb-gone | usb-back         vanish from USB (ports closed, links removed)
//                               / enumerate again (a fresh power-up)
//   reboot                      usb-gone, then usb-back after boot_delay ms
//   signal <rssi> [<ber>]       set the signal values
//   set <key> [<value...>]      set any scenario value
//   urc <text...>               send an unsolicited line on the URC port
//   sms <number> <text...>     deliver an SMS (also sms-in): +CMT, or stored
//                               and announced with +CMTI, as AT+CNMI asks;
//                               UCS-2 hexadecimal while AT+CSCS="UCS2"
//   sent [clear]                "<number> <text>" per SMS the host sent
//                               (also sms-sent), UCS-2 decoded
//   call <number> [data] | hangup
//                               an incoming voice (or data) call rings / ends
//   module-line <0|1>           the board's reset/power line: 1 holds the
//                               module off, 0 lets it start again (a fresh
//                               power-up, injected faults cleared)
//   log [clear]                 every command line received, one a line
//   gnss fix|move [<lat> <lon>] | nofix | silent | raw <text> | long <n>
//                               the GNSS receiver (gnss.h)
//   nv <key> <value>            set a value the module keeps across power-ups
//   state                       "key=value" per value, derived ones included
#include "module.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "net_publish.h"

namespace modem_sim {
namespace {

// A line reaching this length sets the port's overflow flag. At its carriage return the whole line
// is discarded and answered with ERROR.
constexpr size_t kMaxLine = 2048;  // longer command lines are refused
// SMS text bytes beyond this are dropped silently; the message is still sent, shortened.
constexpr size_t kMaxSmsText = 4096;
constexpr size_t kMaxLog = 4096;   // command lines kept for "log"
// send drops an entire chunk that would push a port's unwritten output past this; it never keeps
// part of a chunk.
constexpr size_t kMaxPendingOutput = 64 * 1024;  // unread output kept per port
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
constexpr uint64_t kRebootAnswerMs = 100;  // from "reboot" to leaving the bus

// Keys reset to the scenario's values whenever the module powers up, even
// when a control command changed them.
const char* const kPowerUpKeys[] = {"cfun"};

// Only on/1 and off/0 are accepted. Any other word leaves out untouched and returns false, so the
// caller's command counts as malformed.
bool on_off(const std::string& s, bool& out) {
  if (s == "on" || s == "1") {
    out = true;
    return true;
  }
  if (s == "off" || s == "0") {
    out = false;
    return true;
  }
  return false;
}

// Splits on blanks only, with no quoting, so "set k 'a b'" gives four words. rest_after is used
// where the raw text matters.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    out.push_back(w);
  }
  return out;
}

// The text after the first n words.
std::string rest_after(const std::string& line, size_t n) {
  // For example, rest_after("set  key  a b", 2) skips "set" and "key" and returns "a b". With only
  // n words, or fewer, it returns "".
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) {
      return "";
    }
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) {
      return "";
    }
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? "" : line.substr(pos);
}

// Keys are 1 to 64 characters from lower-case letters, digits and '_'.
bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64) {
    return false;
  }
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Callers use max_len to bound strtol input; nine digits always fit a long.
bool all_digits(const std::string& s, size_t max_len) {
  return !s.empty() && s.size() <= max_len && s.find_first_not_of("0123456789") == std::string::npos;
}

// Any value that is not all digits falls back, including negatives: "-5" gives fallback.
long number_of(const Values& v, const char* key, long fallback) {
  auto it = v.find(key);
  if (it == v.end() || !all_digits(it->second, 9)) {
    return fallback;
  }
  return std::strtol(it->second.c_str(), nullptr, 10);
}

std::string get(const Values& v, const char* key, const char* fallback = "") {
  auto it = v.find(key);
  return it == v.end() ? fallback : it->second;
}

// The module's clock as its SMS time stamps show it: "yy/MM/dd,hh:mm:ss+zz".
std::string sms_time_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // Local time with a fixed "+00" zone field, whatever the host's zone is.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d+00", tm.tm_year % 100, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// Scenario values seed live_. The four ports are built once here and only gain file descriptors at
// power_up.
Module::Module(Scenario scenario, Dialect dialect)
    : scenario_(std::move(scenario)), dialect_(std::move(dialect)), live_(scenario_.values) {
  const char* names[] = {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"};
  const Port::Role roles[] = {Port::Role::Diag, Port::Role::Nmea, Port::Role::At, Port::Role::At};
  // The AT ports differ by model ("at_ports = ttyUSB0" for a G405); the
  // others keep their diagnostic or NMEA role.
  const std::vector<std::string> at_ports = words(get(live_, "at_ports", "ttyUSB2 ttyUSB3"));
  for (size_t i = 0; i < 4; ++i) {
    Port p;
    p.name = names[i];
    bool at = std::find(at_ports.begin(), at_ports.end(), p.name) != at_ports.end();
    // at_ports wins. A port that defaults to At but is not listed becomes Diag, and ttyUSB1 stays
    // Nmea unless listed. For example, at_ports=ttyUSB0 gives USB0 At, USB1 Nmea and USB2/USB3
    // Diag.
    p.role = at ? Port::Role::At : roles[i] == Port::Role::At ? Port::Role::Diag : roles[i];
    p.link = kiv::sys_path(std::string("/dev/") + names[i]);
    ports_.push_back(std::move(p));
  }
}

Module::~Module() { power_down(); }

// Does nothing while present. Each port gets a pty pair: the nonblocking master the module writes,
// and the slave held open in keep, which gives drop_unread_nmea something to measure. Any failure
// calls power_down, undoing ports already set up.
bool Module::power_up(std::string& error) {
  if (present_) {
    return true;
  }
  kiv::make_dirs(kiv::sys_path("/dev"));
  for (auto& p : ports_) {
    kiv::Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) {
      error = std::string("cannot open a pseudo terminal: ") + std::strerror(errno);
      power_down();
      return false;
    }
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) {
      error = "ptsname failed";
      power_down();
      return false;
    }
    kiv::Fd keep(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!keep) {
      error = std::string("cannot open ") + name + ": " + std::strerror(errno);
      power_down();
      return false;
    }
    // Raw both ways, so that nothing the host has not set up itself echoes
    // our answers back to us or rewrites line ends.
    termios tio{};
    if (::tcgetattr(keep.get(), &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(keep.get(), TCSANOW, &tio);
    }
    int fl = ::fcntl(m.get(), F_GETFL);
    ::fcntl(m.get(), F_SETFL, fl | O_NONBLOCK);
    struct stat st {};
    // Only an existing symlink is replaced. A regular file or directory at the path makes power-up
    // fail.
    if (::lstat(p.link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = p.link + " exists and is not a link";
        power_down();
        return false;
      }
      ::unlink(p.link.c_str());
    }
    if (::symlink(name, p.link.c_str()) != 0) {
      error = "cannot link " + p.link + ": " + std::strerror(errno);
      power_down();
      return false;
    }
    // The descriptors are stored only after the link exists, so a failure here closes them with
    // the locals.
    p.master = std::move(m);
    p.keep = std::move(keep);
  }
  present_ = true;
  // Each power-up shows a new device number in the usb state file.
  ++usb_device_;
  boot();
  return true;
}

// Takes eth1 down first. A /dev link is removed only while it still points at this port's pty.
// Values, stored SMS and the log survive; port buffers and SMS input state do not.
void Module::power_down() {
  set_eth1(false);
  for (auto& p : ports_) {
    if (p.master) {
      char target[256];
      ssize_t n = ::readlink(p.link.c_str(), target, sizeof target - 1);
      char name[128];
      if (n > 0 && ::ptsname_r(p.master.get(), name, sizeof name) == 0 &&
          std::string(target, static_cast<size_t>(n)) == name) {
        ::unlink(p.link.c_str());
      }
    }
    p.master.reset();
    p.keep.reset();
    p.line.clear();
    p.overflow = false;
    p.sms_input = false;
    p.out.clear();
  }
  present_ = false;
}

void Module::boot() {
  boot_ms_ = kiv::mono_ms();
  // Keys changed through AT actions revert to the scenario's value, or vanish if the scenario
  // lacks them. Keys set by control or nv stay.
  for (const auto& k : at_keys_) {
    auto it = scenario_.values.find(k);
    if (it == scenario_.values.end()) {
      live_.erase(k);
    } else {
      live_[k] = it->second;
    }
  }
  at_keys_.clear();
  for (const char* k : kPowerUpKeys) {
    live_[k] = get(scenario_.values, k, "1");
  }
  bool echo = get(live_, "echo", "1") != "0";
  for (auto& p : ports_) {
    p.echo = echo;
  }
  detached_ = false;
  camping_ = false;
  timeline_next_ = 0;
  // update(false) stamps the camping start without events. Clearing last_* then makes the
  // following update(true) take creg and cgreg silently, while cpin is always announced once.
  // @boot goes out between.
  update(false);
  last_creg_ = last_cgreg_ = last_cpin_ = "";
  emit_event("@boot");
  update(true);
}

// Returns live_ plus values derived at the time of the call; live_ itself is never changed.
Values Module::snapshot() const {
  Values v = live_;
  const uint64_t now = kiv::mono_ms();
  const std::string sim = get(live_, "sim", "ready");
  const bool radio = get(live_, "cfun", "1") == "1";
  const bool sim_ready = sim == "ready";
  v["sim_ready"] = sim_ready ? "1" : "0";
  // Any other sim value, such as "absent", gives an empty cpin.
  v["cpin"] = sim == "ready" ? "READY" : sim == "pin" ? "SIM PIN" : sim == "puk" ? "SIM PUK" : "";
  v["radio"] = radio ? "1" : "0";
  v["usb"] = present_ ? "1" : "0";
  v["silent"] = silent_ ? "1" : "0";
  v["error"] = error_mode_ ? "1" : "0";
  v["detached"] = detached_ ? "1" : "0";

  int stat = 0;  // not registered, not searching
  if (sim_ready && radio) {
    // reg_delay is in seconds. A digit-only reg_delay_ms overrides it: reg_delay=5 gives 5000 ms,
    // but adding reg_delay_ms=300 gives 300 ms.
    uint64_t delay_ms = static_cast<uint64_t>(number_of(live_, "reg_delay", 0)) * 1000;
    if (number_of(live_, "reg_delay_ms", -1) >= 0) {
      delay_ms = static_cast<uint64_t>(number_of(live_, "reg_delay_ms", 0));
    }
    // 0 without SIM or radio; 2 until camping has lasted the delay; then reg_status, default 1.
    stat = camping_ && now - camp_ms_ >= delay_ms ? static_cast<int>(number_of(live_, "reg_status", 1)) : 2;
  }
  const bool registered = stat == 1 || stat == 5;
  const bool attached = registered && !detached_ && get(live_, "cgatt_allowed", "1") != "0";
  v["creg"] = std::to_string(stat);
  v["registered"] = registered ? "1" : "0";
  // Attached: same as creg. Registered but not attached: 2. Not registered: the creg value. cereg
  // always mirrors cgreg.
  v["cgreg"] = attached ? std::to_string(stat) : registered ? "2" : std::to_string(stat);
  v["cereg"] = v["cgreg"];
  v["cgatt"] = attached ? "1" : "0";
  v["attached"] = v["cgatt"];
  // Only the snapshot shows 99; the stored rssi and ber are kept for when the radio returns.
  if (!radio) {
    v["rssi"] = "99";
    v["ber"] = "99";
  }
  long rssi = number_of(v, "rssi", 99);
  // rssi 0..31 maps to -113+2*rssi, so 10 gives -93. 99, or anything above 31, gives -113.
  v["rssi_dbm"] = rssi <= 31 ? std::to_string(-113 + 2 * rssi) : "-113";
  v["uptime"] = std::to_string((now - boot_ms_) / 1000);
  v["sms_ref"] = std::to_string(sms_ref_);
  return v;
}

// Follows the registration model after any change and sends the unsolicited
// codes the host asked for.
void Module::update(bool emit_events) {
  const bool radio = get(live_, "cfun", "1") == "1";
  // The rising edge stamps camp_ms_, from which snapshot measures the registration delay.
  const bool camping = present_ && radio && get(live_, "sim", "ready") == "ready";
  if (camping && !camping_) {
    camp_ms_ = kiv::mono_ms();
  }
  camping_ = camping;
  // Events wait while a command line runs. run_command_line calls update(true) after sending its
  // answer, so URCs caused by the command follow it.
  if (!emit_events || !present_ || in_command_) {
    return;
  }
  Values v = snapshot();
  if (v["creg"] != last_creg_) {
    // The first comparison after boot only records the value.
    bool first = last_creg_.empty();
    last_creg_ = v["creg"];
    if (!first) {
      emit_event("@creg");
    }
  }
  if (v["cgreg"] != last_cgreg_) {
    bool first = last_cgreg_.empty();
    last_cgreg_ = v["cgreg"];
    if (!first) {
      emit_event("@cgreg");
    }
  }
  if (v["cpin"] != last_cpin_) {
    last_cpin_ = v["cpin"];
    emit_event("@cpin");
  }
}

// The URC port must have the At role. Otherwise events and urc lines are dropped: at_ports=ttyUSB0
// with the default urc_port gives no URCs.
Port* Module::urc_port() {
  const std::string name = get(live_, "urc_port", "ttyUSB2");
  for (auto& p : ports_) {
    if (p.name == name && p.role == Port::Role::At) {
      return &p;
    }
  }
  return nullptr;
}

// extra overrides snapshot keys for rendering and for the row's conditions. A missing row, or one
// with no answer lines, sends nothing.
void Module::emit_event(const std::string& name, const Values& extra) {
  Port* p = urc_port();
  if (p == nullptr || !present_) {
    return;
  }
  Values v = snapshot();
  for (const auto& [k, val] : extra) {
    v[k] = val;
  }
  std::string arg;
  const DialectRow* row = find_row(dialect_, name, v, arg);
  if (row == nullptr || row->answer.empty()) {
    return;
  }
  std::vector<std::string> lines;
  for (const auto& t : row->answer) {
    lines.push_back(render(t, v));
  }
  send(*p, frame_answer(lines));
}

void Module::send(Port& port, const std::string& data) {
  if (silent_ || !port.master || data.empty()) {
    return;
  }
  // Like the module's own buffer behind USB flow control: what the host has
  // not read waits, up to a limit past which it is lost.
  if (port.out.size() + data.size() > kMaxPendingOutput) {
    return;
  }
  port.out += data;
  flush(port);
}

// Writes until the buffer is empty or write would block or fail. The remainder waits for the next
// send on this port. EINTR is retried.
void Module::flush(Port& port) {
  while (!port.out.empty() && port.master) {
    ssize_t n = ::write(port.master.get(), port.out.data(), port.out.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the host reads slowly: the rest goes when it can
    }
    port.out.erase(0, static_cast<size_t>(n));
  }
}

// Keeps the newest kMaxLog lines and drops the oldest.
void Module::record(const std::string& line) {
  log_.push_back(line);
  while (log_.size() > kMaxLog) {
    log_.pop_front();
  }
}

// Works byte by byte. While the port waits for SMS text, every byte goes there. Otherwise each
// byte is echoed before handling. Carriage return ends a line, line feed is ignored, and backspace
// or DEL removes one character.
void Module::on_input(Port& port, const char* data, size_t len) {
  if (port.role != Port::Role::At) {
    return;  // the diagnostic and NMEA ports take no commands
  }
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (port.sms_input) {
      sms_input_byte(port, c);
      continue;
    }
    if (port.echo && !silent_) {
      send(port, std::string(1, c));
    }
    if (c == '\r') {
      std::string line = std::move(port.line);
      port.line.clear();
      // The overlong line is logged only as a placeholder.
      if (port.overflow) {
        port.overflow = false;
        record("<" + std::to_string(kMaxLine) + "+ bytes>");
        if (!silent_) {
          send(port, "\r\nERROR\r\n");
        }
        continue;
      }
      run_command_line(port, line);
    } else if (c == '\n') {
      // Line feeds after the carriage return end nothing.
    } else if (c == '\b' || c == 0x7F) {
      if (!port.line.empty()) {
        port.line.pop_back();
      }
    } else if (port.line.size() >= kMaxLine) {
      port.overflow = true;
    } else {
      port.line += c;
    }
  }
}

// Echoes every byte except Ctrl-Z and Esc. Esc cancels with OK. Ctrl-Z sends, and cmgs chooses the
// outcome: "error" (or error mode) gives +CMS ERROR: 500, "none" gives no answer, and anything
// else gives a reference number and the @sms_sent answer.
void Module::sms_input_byte(Port& port, char c) {
  if (port.echo && !silent_ && c != kCtrlZ && c != kEsc) {
    send(port, std::string(1, c));
  }
  if (c == kEsc) {
    port.sms_input = false;
    send(port, "\r\nOK\r\n");
    return;
  }
  if (c != kCtrlZ) {
    if (port.sms_text.size() < kMaxSmsText) {
      port.sms_text += c;
    }
    return;
  }
  port.sms_input = false;
  const std::string cmgs = get(live_, "cmgs", "ok");
  if (error_mode_ || cmgs == "error") {
    send(port, "\r\n+CMS ERROR: 500\r\n");
    return;
  }
  if (cmgs == "none") {
    record("<sms to " + port.sms_number + " unanswered>");
    return;  // a confirmation that never comes
  }
  ++sms_ref_;
  SentSms sms{port.sms_number, port.sms_text};
  // In UCS2 mode the number and text are decoded; a part that is not valid UCS-2 hex is kept as
  // typed.
  if (ucs2()) {
    std::string number;
    std::string text;
    if (ucs2_hex_to_utf8(port.sms_number, number)) {
      sms.number = number;
    }
    if (ucs2_hex_to_utf8(port.sms_text, text)) {
      sms.text = text;
    }
  }
  sent_.push_back(sms);
  record("<sms to " + port.sms_number + ">");
  Values v = snapshot();
  std::string arg;
  // The @sms_sent row is matched against a snapshot that already holds the new sms_ref; without a
  // row the answer is plain OK.
  const DialectRow* row = find_row(dialect_, "@sms_sent", v, arg);
  std::vector<std::string> lines;
  if (row != nullptr) {
    for (const auto& t : row->answer) {
      lines.push_back(render(t, v));
    }
  } else {
    lines.push_back("OK");
  }
  send(port, frame_answer(lines));
}

void Module::run_command_line(Port& port, const std::string& line) {
  // Blank lines are neither logged nor answered. In silent mode lines are logged but get no
  // answer.
  if (line.find_first_not_of(" \t") == std::string::npos) {
    return;
  }
  record(line);
  if (silent_) {
    return;
  }
  std::vector<std::string> cmds = split_command_line(line);
  if (cmds.empty()) {
    return;  // not a command: the module ignores it
  }
  if (error_mode_) {
    send(port, "\r\nERROR\r\n");
    return;
  }
  // Stops actions run by execute from sending URCs in the middle of the answer.
  in_command_ = true;
  execute(port, cmds);
  in_command_ = false;
  update(true);
}

// Runs the commands in order and gathers every info line into one response with a single final
// code. The first failing or unknown command (ERROR) ends the line. Actions run before the answer
// is rendered, so templates see the state after them.
void Module::execute(Port& port, const std::vector<std::string>& cmds) {
  std::vector<std::string> info;
  std::string final_code = "OK";
  bool answered = false;
  for (const auto& cmd : cmds) {
    // CMGR and CMGD are handled before the dialect, so dialect rows for them are never reached.
    if (builtin(cmd, info, final_code)) {
      answered = true;
      if (final_code != "OK") {
        break;
      }
      continue;
    }
    Values v = snapshot();
    std::string arg;
    const DialectRow* row = find_row(dialect_, cmd, v, arg);
    if (row == nullptr) {
      final_code = "ERROR";
      answered = true;
      break;
    }
    for (const auto& a : row->actions) {
      Values av = v;
      av["arg"] = arg;
      std::string out;
      run_action(&port, render(a, av), out, true);
    }
    Values after = snapshot();
    after["arg"] = arg;
    bool failed = false;
    for (const auto& t : row->answer) {
      std::string l = render(t, after);
      if (is_final_code(l)) {
        final_code = l;
        answered = true;
        failed = l != "OK";
      } else if (l == ">") {
        // The SMS text prompt: no final code until the text has come.
        send(port, frame_answer(info) + "\r\n> ");
        return;
      } else {
        info.push_back(l);
        answered = true;
      }
    }
    if (failed) {
      break;
    }
  }
  // When every matched row has no answer lines, the line gets no response at all.
  if (!answered) {
    return;
  }
  info.push_back(final_code);
  send(port, frame_answer(info));
}

// Shared by dialect actions (a port and from_at true) and control commands (null port). Port
// actions need a port. Each successful action refreshes events and state files.
bool Module::run_action(Port* port, const std::string& action, std::string& out, bool from_at) {
  std::vector<std::string> w = words(action);
  if (w.empty()) {
    out = "empty command";
    return false;
  }
  const std::string& cmd = w[0];
  bool flag = false;
  if (cmd == "echo" && port != nullptr && w.size() == 2 && on_off(w[1], flag)) {
    port->echo = flag;
    return true;
  }
  if (cmd == "sms-input" && port != nullptr) {
    port->sms_input = true;
    port->sms_number = rest_after(action, 1);
    port->sms_text.clear();
    return true;
  }
  if (cmd == "detach" && w.size() == 1) {
    detached_ = true;
  } else if (cmd == "attach" && w.size() == 1) {
    detached_ = false;
  } else if (cmd == "sim-lost" && w.size() == 1) {
    // sim_was keeps the state from before the first loss, so repeated sim-lost does not overwrite
    // it. Erasing from at_keys_ keeps boot from reverting the loss.
    if (get(live_, "sim", "ready") != "absent") {
      live_["sim_was"] = get(live_, "sim", "ready");
    }
    live_["sim"] = "absent";
    at_keys_.erase("sim");
  } else if (cmd == "sim-back" && w.size() == 1) {
    // Without an earlier sim-lost, it falls back to the scenario's sim value.
    std::string was = get(live_, "sim_was", get(scenario_.values, "sim", "ready").c_str());
    live_["sim"] = was == "absent" ? "ready" : was;
  } else if (cmd == "silent" && w.size() == 2 && on_off(w[1], flag)) {
    silent_ = flag;
  } else if (cmd == "error" && w.size() == 2 && on_off(w[1], flag)) {
    error_mode_ = flag;
  } else if (cmd == "usb-gone" && w.size() == 1) {
    power_down();
    // usb-gone also cancels a pending reboot or restart.
    down_at_ms_ = back_at_ms_ = 0;
  } else if (cmd == "usb-back" && w.size() == 1) {
    down_at_ms_ = back_at_ms_ = 0;
    if (!present_ && !power_up(out)) {
      return false;
    }
  } else if (cmd == "reboot" && w.size() == 1) {
    // The answer to the command that asked for it still goes out.
    down_at_ms_ = kiv::mono_ms() + kRebootAnswerMs;
    // tick carries the reboot out. Issued at time t, the module leaves at t+100 ms and returns at
    // t+2100 ms with the default boot_delay.
    back_at_ms_ = down_at_ms_ + static_cast<uint64_t>(number_of(live_, "boot_delay", 2000));
  } else if (cmd == "signal" && (w.size() == 2 || w.size() == 3)) {
    // rssi takes up to three digits, ber up to two.
    if (!all_digits(w[1], 3) || (w.size() == 3 && !all_digits(w[2], 2))) {
      out = "signal <rssi> [<ber>]: numbers expected";
      return false;
    }
    live_["rssi"] = w[1];
    if (w.size() == 3) {
      live_["ber"] = w[2];
    }
  } else if (cmd == "set" && w.size() >= 2) {
    if (!valid_key(w[1])) {
      out = "bad key " + w[1];
      return false;
    }
    // One pair of surrounding single quotes is stripped, so "set k 'a  b'" keeps the double space.
    // With no value, the key is set to "".
    std::string value = rest_after(action, 2);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    // An AT-set key is marked for reverting at boot if the scenario has it, if it is new, or if it
    // is already marked. A control set clears the mark, so the value survives power-ups.
    if (from_at) {
      if (scenario_.values.count(w[1]) != 0 || live_.count(w[1]) == 0 || at_keys_.count(w[1]) != 0) {
        at_keys_.insert(w[1]);
      }
    } else {
      at_keys_.erase(w[1]);
    }
    live_[w[1]] = value;
  } else if (cmd == "nv" && w.size() == 3 && valid_key(w[1])) {
    // A setting the module keeps in its flash: it survives power-ups.
    std::string value = w[2];
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    live_[w[1]] = value;
    at_keys_.erase(w[1]);
  } else if (cmd == "urc" && w.size() >= 2) {
    // Sent as given between CRLFs; nothing goes out while the module is off.
    Port* p = urc_port();
    if (p != nullptr && present_) {
      send(*p, "\r\n" + rest_after(action, 1) + "\r\n");
    }
  } else if ((cmd == "sms" || cmd == "sms-in") && w.size() >= 3) {
    if (!deliver_sms(w[1], rest_after(action, 2), out)) {
      return false;
    }
  } else if ((cmd == "sent" || cmd == "sms-sent") && w.size() <= 2) {
    // "clear" empties the list first, so the listing that follows is empty.
    if (w.size() == 2 && w[1] == "clear") {
      sent_.clear();
    } else if (w.size() == 2) {
      out = cmd + " [clear]";
      return false;
    }
    for (const auto& s : sent_) {
      out += s.number + " " + s.text + "\n";
    }
  } else if (cmd == "call" && (w.size() == 2 || (w.size() == 3 && (w[2] == "data" || w[2] == "voice")))) {
    live_["call_from"] = w[1];
    // call_mode is "1" only for "data"; a bare call or "voice" gives "0".
    live_["call_mode"] = w.size() == 3 && w[2] == "data" ? "1" : "0";
    emit_event("@ring");
  } else if (cmd == "hangup" && w.size() == 1) {
    live_.erase("call_from");
    emit_event("@hangup");
  } else if (cmd == "pin-wrong" && w.size() == 1) {
    // The SIM's counter: the third wrong PIN in a row asks for the PUK.
    if (++pin_fails_ >= 3) {
      pin_fails_ = 0;
      live_["sim"] = "puk";
      at_keys_.erase("sim");
    }
  } else if (cmd == "pin-right" && w.size() == 1) {
    pin_fails_ = 0;
  } else if (cmd == "eth1" && w.size() == 2 && on_off(w[1], flag)) {
    set_eth1(flag);
  } else if (cmd == "module-line" && w.size() == 2 && on_off(w[1], flag)) {
    module_line(flag);
  } else if (cmd == "log" && (w.size() == 1 || (w.size() == 2 && w[1] == "clear"))) {
    if (w.size() == 2) {
      // "log clear" empties the log and outputs nothing.
      log_.clear();
    }
    for (const auto& l : log_) {
      if (w.size() == 1) {
        out += l + "\n";
      }
    }
  } else if (cmd == "gnss") {
    // The rest is the text after "gnss <word>": "gnss raw $X,1" passes "$X,1".
    if (!gnss_.command(w, rest_after(action, 2), live_, out)) return false;
  } else if (cmd == "state" && w.size() == 1) {
    for (const auto& [k, val] : snapshot()) {
      out += k + "=" + val + "\n";
    }
  } else {
    out = "unknown command or wrong arguments: " + action;
    return false;
  }
  update(true);
  write_state_files();
  return true;
}

bool Module::control(const std::string& line, std::string& out) {
  if (line.find_first_of("\r\n") != std::string::npos) {
    out = "line breaks are not allowed";
    return false;
  }
  std::vector<std::string> w = words(line);
  // These actions act on a port, so they are rejected here. Everything else runs with no port and
  // from_at false.
  if (!w.empty() && (w[0] == "echo" || w[0] == "sms-input" || w[0] == "pin-wrong" || w[0] == "pin-right")) {
    out = w[0] + " is a port action, not a control command";
    return false;
  }
  return run_action(nullptr, line, out, false);
}

void Module::tick() {
  const uint64_t now = kiv::mono_ms();
  // Reboot and module-line power changes are carried out here, once their time has come.
  if (present_ && down_at_ms_ != 0 && now >= down_at_ms_) {
    down_at_ms_ = 0;
    power_down();
  }
  if (!present_ && back_at_ms_ != 0 && now >= back_at_ms_) {
    back_at_ms_ = 0;
    std::string err;
    if (!power_up(err)) {
      std::fprintf(stderr, "modem_sim: power-up failed: %s\n", err.c_str());
    }
  }
  // Runs every due entry in one tick, measured from boot. Entries only advance while present, and
  // boot rewinds them, so each power-up replays the timeline. A failing entry is reported and
  // skipped.
  while (present_ && timeline_next_ < scenario_.timeline.size() &&
         now - boot_ms_ >= scenario_.timeline[timeline_next_].at_ms) {
    const std::string cmd = scenario_.timeline[timeline_next_++].command;
    std::string out;
    if (!control(cmd, out)) {
      std::fprintf(stderr, "modem_sim: timeline: %s\n", out.c_str());
    }
  }
  update(true);
  // eth1 goes down whenever the attach is lost.
  if (eth1_up_ && snapshot()["attached"] != "1") {
    set_eth1(false);  // the data link goes with the attach
  }
  write_state_files();
  emit_nmea();
}

// status is rewritten only when it changes. After a failed write, last_status_ keeps its old
// value, so the next call retries. The usb file holds one lsusb-style line, device 3 printed as
// "003", and is removed while the module is absent.
void Module::write_state_files() {
  const std::string dir = kiv::sys_path(kStateDir);
  kiv::make_dirs(dir);
  Values v = snapshot();
  std::string status;
  for (const char* k : {"usb", "cpin", "creg", "cgreg", "cgatt", "registered", "attached", "rssi", "ber"}) {
    status += std::string(k) + "=" + v[k] + "\n";
  }
  const bool data = present_ && v["attached"] == "1";
  status += std::string("data=") + (data ? "1" : "0") + "\n";
  for (const char* k : {"ip", "mask", "gateway", "dns1", "dns2"}) {
    status += std::string(k) + "=" + v[k] + "\n";
  }
  if (status != last_status_) {
    if (kiv::replace_file(dir + "/status", status)) {
      last_status_ = status;
    }
  }
  std::string usb;
  if (present_) {
    char line[256];
    std::snprintf(line, sizeof line, "Bus 001 Device %03d: ID %s %s\n", usb_device_,
                  get(v, "usb_id", "2c7c:0125").c_str(), get(v, "usb_name").c_str());
    usb = line;
  }
  // While no status has been written yet, the usb file is written or removed on every call.
  if (usb != last_usb_ || last_status_.empty()) {
    if (usb.empty()) {
      ::unlink((dir + "/usb").c_str());
      last_usb_ = usb;
    } else if (kiv::replace_file(dir + "/usb", usb)) {
      last_usb_ = usb;
    }
  }
}

void Module::remove_state_files() {
  const std::string dir = kiv::sys_path(kStateDir);
  ::unlink((dir + "/usb").c_str());
  ::unlink((dir + "/status").c_str());
  // Emptying the caches makes the next write_state_files recreate both files.
  last_usb_.clear();
  last_status_.clear();
}

}  // namespace modem_sim

namespace modem_sim {

// cscs is compared case-insensitively; only UCS2 switches to hex text.
bool Module::ucs2() const {
  std::string cs = get(live_, "cscs", "GSM");
  std::transform(cs.begin(), cs.end(), cs.begin(), [](unsigned char c) { return std::toupper(c); });
  return cs == "UCS2";
}

// Handles AT+CMGR=<n> and AT+CMGD=<n> in any case. n is the text after the eight-character prefix,
// up to a comma, and must be 1 to 3 digits, else +CMS ERROR: 321. Deleting an empty index still
// answers OK. Reading marks the message read; csdh=1 adds the long header with the text's byte
// length.
bool Module::builtin(const std::string& cmd, std::vector<std::string>& info, std::string& final_code) {
  std::string upper = cmd;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const bool read = upper.rfind("AT+CMGR=", 0) == 0;
  const bool del = upper.rfind("AT+CMGD=", 0) == 0;
  if (!read && !del) {
    return false;
  }
  std::string arg = cmd.substr(8);
  arg = arg.substr(0, arg.find(','));
  if (!all_digits(arg, 3)) {
    final_code = "+CMS ERROR: 321";
    return true;
  }
  const int index = std::atoi(arg.c_str());
  auto it = stored_.find(index);
  if (del) {
    if (it != stored_.end()) {
      stored_.erase(it);
    }
    final_code = "OK";
    return true;
  }
  if (it == stored_.end()) {
    final_code = "+CMS ERROR: 321";
    return true;
  }
  StoredSms& m = it->second;
  std::string header = std::string("+CMGR: \"") + (m.read ? "REC READ" : "REC UNREAD") + "\",\"" + m.from + "\",,\"" +
                       m.time + "\"";
  if (get(live_, "csdh", "0") == "1") {
    header += ",145,4,0,0,\"" + get(live_, "csca") + "\",145," + std::to_string(m.text.size());
  }
  info.push_back(header);
  info.push_back(m.text);
  m.read = true;
  final_code = "OK";
  return true;
}

// The module must be present. In UCS2 mode sender and text become hex, while sms_len stays the
// UTF-8 byte length.
bool Module::deliver_sms(const std::string& from, const std::string& text, std::string& out) {
  if (!present_) {
    out = "the module is off";
    return false;
  }
  const bool hex = ucs2();
  const std::string f = hex ? utf8_to_ucs2_hex(from) : from;
  const std::string t = hex ? utf8_to_ucs2_hex(text) : text;
  // AT+CNMI=<mode>,<mt>: mt 2 or 3 delivers directly, 1 stores and
  // announces, 0 stores silently.
  const std::string cnmi = get(live_, "cnmi", "1,0,0,0,0");
  const size_t comma = cnmi.find(',');
  // mt is the character after the first comma: "2,1,0" gives 1. With no comma, mt is 0.
  const std::string mt = comma == std::string::npos ? "0" : cnmi.substr(comma + 1, 1);
  if (mt == "2" || mt == "3") {
    emit_event("@sms_in", {{"sms_from", f}, {"sms_text", t}, {"sms_len", std::to_string(text.size())},
                           {"sms_time", sms_time_stamp()}});
    return true;
  }
  // The lowest free index from 1 is used; once all 255 are taken, delivery fails.
  int index = 1;
  while (stored_.count(index) != 0) {
    ++index;
  }
  if (index > 255) {
    out = "the message storage is full";
    return false;
  }
  stored_[index] = StoredSms{f, t, sms_time_stamp(), false};
  if (mt == "1") {
    emit_event("@sms_stored", {{"sms_index", std::to_string(index)}});
  }
  out = "stored at " + std::to_string(index) + "\n";
  return true;
}

// Appends lines rather than rewriting the file. eth1_up_ changes and the network is published only
// after the whole write succeeds, so a failed change is retried by the next call.
void Module::set_eth1(bool up) {
  if (up == eth1_up_) {
    return;
  }
  const std::string dir = kiv::sys_path("/tmp/sim/net");
  kiv::make_dirs(dir);
  // The stand-ins read key=value lines, the last of a key winning.
  Values v = snapshot();
  std::string lines = up ? "present=1\nup=1\nmask=" + v["mask"] + "\nbcast=" + v["ip"] + "\ngateway=" +
                               v["gateway"] + "\naddr=" + v["ip"] + "\n"
                         : std::string("addr=\n");
  kiv::Fd fd(::open((dir + "/eth1").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd && ::write(fd.get(), lines.data(), lines.size()) == static_cast<ssize_t>(lines.size())) {
    eth1_up_ = up;
    simcommon::publish_network();
  }
}

// Holding the line cancels scheduled transitions and powers down. Releasing while held clears
// silent and error mode and schedules power_up after boot_delay. A release when not held is
// ignored.
void Module::module_line(bool held) {
  if (held) {
    line_held_ = true;
    down_at_ms_ = back_at_ms_ = 0;
    if (present_) {
      power_down();
    }
    return;
  }
  if (!line_held_) {
    return;
  }
  line_held_ = false;
  // A real restart: what was injected (silence, errors) is gone.
  silent_ = false;
  error_mode_ = false;
  back_at_ms_ = kiv::mono_ms() + static_cast<uint64_t>(number_of(live_, "boot_delay", 2000));
}

}  // namespace modem_sim
