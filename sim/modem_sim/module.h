// The simulated module: its state (scenario values changed by commands and
// by time), its serial ports and the control commands that drive it.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gnss.h"
#include "kiv/fd.h"
#include "modem_sim.h"

namespace modem_sim {

struct Port {
  enum class Role { Diag, Nmea, At };
  std::string name;  // "ttyUSB2"
  Role role = Role::At;
  kiv::Fd master;
  kiv::Fd keep;      // our own slave descriptor: the port stays open between users
  std::string link;  // the sandbox path of /dev/<name>
  std::string line;  // command line being received
  bool overflow = false;
  bool echo = true;
  bool sms_input = false;  // after "AT+CMGS=": text until Ctrl-Z
  std::string out;         // answers and codes the host has not read yet
  std::string sms_number;
  std::string sms_text;
};

// An SMS the host sent with AT+CMGS, as a person reads it (UCS-2 decoded).
struct SentSms {
  std::string number;
  std::string text;
};

// A received SMS kept in the module's storage (read with AT+CMGR), in the
// character set that was in force when it arrived.
struct StoredSms {
  std::string from;
  std::string text;
  std::string time;
  bool read = false;
};

class Module {
 public:
  Module(Scenario scenario, Dialect dialect);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Creates the ports and their links and starts the module. false on error.
  bool power_up(std::string& error);
  // Closes the ports (their users see a hang-up) and removes the links.
  void power_down();
  bool present() const { return present_; }

  std::vector<Port>& ports() { return ports_; }
  // Bytes received on a port.
  void on_input(Port& port, const char* data, size_t len);
  // Writes what a port holds for the host while it takes it.
  void flush(Port& port);
  // Time-driven changes: timeline, registration, delayed power-up, state files.
  void tick();

  // One control command line; the answer body goes to `out`. false with the
  // reason in `out` when the command is refused.
  bool control(const std::string& line, std::string& out);

  // Removes the state files kept for the platform stand-ins.
  void remove_state_files();

 private:
  Values snapshot() const;
  void update(bool emit_events);
  void run_command_line(Port& port, const std::string& line);
  void execute(Port& port, const std::vector<std::string>& cmds);
  bool run_action(Port* port, const std::string& action, std::string& out, bool from_at);
  void sms_input_byte(Port& port, char c);
  // Commands answered from the module's own state rather than the table
  // (the SMS storage); false when cmd is not one of them.
  bool builtin(const std::string& cmd, std::vector<std::string>& info, std::string& final_code);
  // An incoming SMS: delivered as +CMT, or stored (+CMTI) as AT+CNMI asks.
  bool deliver_sms(const std::string& from, const std::string& text, std::string& out);
  bool ucs2() const;
  // The module's own data link on eth1 (modules without a connection manager).
  void set_eth1(bool up);
  // A level on the board's module reset or power line.
  void module_line(bool held);
  void emit_event(const std::string& name, const Values& extra = {});
  void send(Port& port, const std::string& data);
  Port* urc_port();
  void boot();
  void write_state_files();
  void emit_nmea();  // GNSS sentences on the NMEA port (gnss.cpp)
  void record(const std::string& line);

  Scenario scenario_;
  Dialect dialect_;
  Values live_;                     // scenario values and their changes
  std::set<std::string> at_keys_;   // keys changed by AT commands (reset on power-up)
  std::vector<Port> ports_;
  bool present_ = false;
  bool in_command_ = false;  // unsolicited codes wait until the answer is out
  bool silent_ = false;
  bool error_mode_ = false;
  bool detached_ = false;
  uint64_t boot_ms_ = 0;
  uint64_t camp_ms_ = 0;        // when the SIM became usable with the radio on
  bool camping_ = false;
  uint64_t down_at_ms_ = 0;     // a pending power-down of "reboot" (0: none)
  uint64_t back_at_ms_ = 0;     // a pending power-up after "reboot" (0: none)
  size_t timeline_next_ = 0;
  int usb_device_ = 1;          // USB device number, new on every enumeration
  int sms_ref_ = 0;
  std::map<int, StoredSms> stored_;
  int pin_fails_ = 0;            // wrong PINs in a row; three lock the SIM (PUK)
  bool eth1_up_ = false;         // the module's own data link gave eth1 its address
  bool line_held_ = false;       // reset or power line asserted: the module is off
  std::string last_creg_, last_cgreg_, last_cpin_;
  std::deque<std::string> log_;
  std::vector<SentSms> sent_;
  std::string last_status_, last_usb_;
  Gnss gnss_;
};

}  // namespace modem_sim
