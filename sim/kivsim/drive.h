// What the scripted runs of kivsim (tour, soak) share to drive a simulated
// device: bounded waits that end on Ctrl-C, files, loopback sockets, the
// simulators' control commands, the scenario's settings and the device's
// start and stop.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/fd.h"
#include "kiv/process.h"
#include "kivsim.h"

namespace kivsim::drive {

// Set by SIGINT, SIGTERM or SIGHUP once catch_stop_signals() ran.
extern volatile std::sig_atomic_t g_interrupted;
// No wait lasts past this (mono_ms); UINT64_MAX: only each wait's own bound.
extern uint64_t g_wait_deadline;
void catch_stop_signals();

// Phone numbers of the scenario: the person who sends SMS commands, and the
// one the alarm texts; the alarm's mail address; digital input 1's line.
inline constexpr const char* kCommanderPhone = "+8613900000002";
inline constexpr const char* kAlarmPhone = "+8613900000001";
inline constexpr const char* kAlarmMail = "duty@tour.invalid";
inline constexpr int kDigitalInput1 = 24;

// The sandbox of `kivsim <what>`, laid out afresh: `root`, or a new
// temporary directory when it is empty; refuses / and a sandbox a device
// already runs in. Exports the sandbox's environment. False (said on
// stderr) on failure.
bool sandbox_for_run(const char* what, const std::string& root, const std::string& source_dir,
                     const std::string& bin_dir, Env& env);

// The daemons' pauses, shortened so a scenario takes minutes, not hours
// (set in the environment before the device starts).
void shorten_pauses();

// Polls cond every 100 ms until it holds, the bound (or g_wait_deadline)
// passes or the run is interrupted.
bool wait_until(const std::function<bool()>& cond, uint64_t bound_ms);

std::string read_text(const std::string& path);
bool write_text(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string first_line(const std::string& text);

// A loopback TCP listener on a free port.
kiv::Fd listen_loopback(int& port);
int free_port();
kiv::Fd connect_unix(const std::string& path);
bool send_all(int fd, std::string_view bytes);
// Reads from fd into got until it holds `want` (or the bound passes).
bool read_until(int fd, std::string& got, std::string_view want, uint64_t bound_ms);
// Takes every connection waiting on the listener; the newest replaces peer
// (a DTU channel connects again when the device's address changes). True
// when one was taken.
bool take_newest(const kiv::Fd& listener, kiv::Fd& peer);

// A program run in the background (a server), stopped by its process group.
struct Server {
  pid_t pid = -1;
  void start(const std::vector<std::string>& argv, const std::string& log);
  bool running() const;
  void stop();
  ~Server() { stop(); }
};

// `<sim> ctl <args...>` of a simulator, bounded.
kiv::RunResult sim_ctl(const Env& env, const char* sim, const std::vector<std::string>& args);
// Sets and commits options of one configuration package; false on failure.
bool configure(const char* package, const std::vector<std::pair<std::string, std::string>>& values);
std::string config_value(const char* path);

// The scenario's settings, written before the daemons read them: alarm 1 on
// digital input 1 (SMS, mail, DO1), work mode NET with channel A a TCP
// client of 127.0.0.1:tcp_port, a heart every 10 s to the cloud.
bool configure_scenario(int tcp_port);

// `kivsim start` on the sandbox; the device's serial number and SMS command
// password once it runs.
struct Device {
  bool started = false;  // also a start that failed half-way: stop it
  std::string sn;
  std::string cmdpw;
};
bool start_device(const Env& env, Device& device, std::string& output);
// `kivsim stop`; its output.
std::string stop_device(const Env& env);

// What the cloud received over MQTT, one message a line.
std::string published(const Env& env);
// Publishes a command of the cloud to the device; its two id bytes
// ("00 05"), "" on failure.
std::string cloud_command(const Env& env, const std::string& number, const std::string& json);
// The start of the device's answer line on /a/SN/<number>/u to command `id`.
std::string answer_topic(const std::string& sn, const std::string& number, const std::string& id);

}  // namespace kivsim::drive
