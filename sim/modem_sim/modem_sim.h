// modem_sim: the cellular module of the simulated board, and its control
// client.
//
//   modem_sim [--scenario NAME|FILE] [--dialect FILE]
//                                  the module (foreground): AT ports on
//                                  /dev/ttyUSB0..3, control socket
//                                  /tmp/modem_sim.ctl
//   modem_sim ctl <command...>     one control command (see control.cpp)
#pragma once
#include "kiv/paths.h"
#include "sim_common.h"
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace modem_sim {

inline constexpr const char* kControlPath = "/tmp/modem_sim.ctl";
inline constexpr const char* kPidPath = "/tmp/modem_sim.pid";
// State files read by the platform stand-ins (lsusb, quectel-CM).
inline constexpr const char* kStateDir = "/tmp/sim/modem";

using Values = std::map<std::string, std::string>;

// ---- text.cpp -----------------------------------------------------------

// s without leading and trailing blanks, tabs and carriage returns.
std::string trim(const std::string& s);

// Gets one trimmed line, its number and its "<path>:<n>: " message prefix;
// false stops the reading (error already set).
using LineHandler =
    std::function<bool(const std::string& line, int line_no, const std::string& where)>;

// Hands every line of the file that is neither blank nor a '#' comment to
// handle, in order. false when the file cannot be opened (error set) or a
// handler call returned false.
bool for_each_line(const std::string& path, std::string& error, const LineHandler& handle);

// The file an "include <name>" line of the file at path names: <name>.conf
// beside it. false (error set, prefixed by where) for a bad name.
bool include_path(const std::string& line, const std::string& path, const std::string& where,
                  std::string& error, std::string& out);

// UTF-8 text as UCS-2 big-endian hexadecimal text (4 digits a character;
// characters beyond UCS-2 become U+FFFD), and back; false when hex is not
// whole UCS-2 hexadecimal text.
std::string utf8_to_ucs2_hex(const std::string& text);
bool ucs2_hex_to_utf8(const std::string& hex, std::string& out);

// ---- scenario.cpp -------------------------------------------------------

// One timed step of a scenario: a control command run <at_ms> after the
// module powered up.
struct TimelineEntry {
  uint64_t at_ms = 0;
  std::string command;
};

struct Scenario {
  Values values;
  std::vector<TimelineEntry> timeline;
};

// Reads "key = value" lines and "at <seconds> <command>" lines; '#' starts a
// comment line. false with a message naming the line on error.
bool load_scenario(const std::string& path, Scenario& out, std::string& error);

// ---- dialect.cpp --------------------------------------------------------

struct Condition {
  enum class Op { Set, Unset, Eq, Ne };
  Op op = Op::Set;
  std::string key;
  std::string value;  // a template
};

// "<command> [<conditions>] -> <answer line> / <answer line> ;; <action>"
struct DialectRow {
  std::string pattern;  // upper case; a trailing '*' matches any rest
  bool wildcard = false;
  std::vector<Condition> conditions;
  std::vector<std::string> answer;   // templates
  std::vector<std::string> actions;  // templates of control commands
  int line_no = 0;
};

struct Dialect {
  std::vector<DialectRow> rows;
};

bool load_dialect(const std::string& path, Dialect& out, std::string& error);

// The first row whose pattern matches the command and whose conditions hold
// for the values, or nullptr. `arg` receives what a '*' matched (quotes
// around it removed).
const DialectRow* find_row(const Dialect& d, const std::string& command, const Values& values,
                           std::string& arg);

// Replaces every {key} with its value ("" for unknown keys).
std::string render(const std::string& tmpl, const Values& values);

// OK, ERROR, +CME ERROR: n, +CMS ERROR: n and the call result codes.
bool is_final_code(const std::string& line);

// Frames answer lines as the module sends them: information lines as one
// block "\r\n<line>\r\n<line>\r\n", the final result code as "\r\n<code>\r\n".
std::string frame_answer(const std::vector<std::string>& lines);

// Splits "AT<cmd>;<cmd>;..." into single commands, each with its "AT"
// (quoted text is kept whole). Empty when the text does not start with AT.
std::vector<std::string> split_command_line(const std::string& line);

// ---- server.cpp / ctl_client.cpp ---------------------------------------

int run_server(const std::vector<std::string>& args);
inline int run_ctl(const std::vector<std::string>& args) {
  return simcommon::run_ctl("modem_sim", "module", kiv::sys_path(kControlPath), args, true);
}

// Unix socket helpers (-1 on failure).
inline int listen_unix(const std::string& path) { return simcommon::listen_unix("modem_sim", path); }
inline int connect_unix(const std::string& path) { return simcommon::connect_unix(path); }

}  // namespace modem_sim
