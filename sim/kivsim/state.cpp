// The state print: who the simulated device is, what runs, where to look.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/paths.h"
#include "kiv/status_package.h"
#include "kivsim.h"

namespace kivsim {
namespace {

// Looks the key up under "kiv_info.info.". When status_get reports failure, the field prints as
// "(unset)". A successful read of an empty value prints as empty.
std::string identity(const char* key) {
  std::string value;
  if (!kiv::status_get(std::string("kiv_info.info.") + key, value)) {
    return "(unset)";
  }
  return value;
}

}  // namespace

// Prints a plain-text summary to stdout. It shows the device root and identity, each started
// program with its pid, liveness and restart count, and the table programs that are missing. Then
// it gives paths and example commands for the GPIO and serial simulators, the broker block, the
// platform logs, the web tunnel line and how to stop the run.
void print_state(const Env& env, const std::vector<Running>& running, bool foreground) {
  std::printf("kivsim: simulated device in %s\n", env.root.c_str());
  // The device password (kiv_info.info.psw) is deliberately not shown.
  std::printf("identity: sn %s, ver %s, hwver %s, buildtime %s\n", identity("sn").c_str(),
              identity("ver").c_str(), identity("hwver").c_str(), identity("buildtime").c_str());
  // The key "reboots" holds the device reboot count. Every other key looked up here is a program
  // name from the running list.
  auto restarts = read_restarts(env);
  std::printf("programs (device reboots: %d):\n", restarts["reboots"]);
  for (const auto& r : running) {
    // The restart suffix is added only when the count is above zero. For example, a dead program
    // with count 2 prints "pid 123 (not running), restarted 2x".
    const int again = restarts[r.name];
    std::printf("  %-12s pid %d%s%s\n", r.name.c_str(), static_cast<int>(r.pid),
                process_alive(r.pid) ? "" : " (not running)",
                again > 0 ? (", restarted " + std::to_string(again) + "x").c_str() : "");
  }
  std::string missing;
  for (const auto& row : program_table()) {
    // Kind::Once rows start out as listed, so one-shot programs never appear under "not running".
    // Other rows count as listed only when some Running entry has the same name.
    bool listed = row.kind == Kind::Once;
    for (const auto& r : running) {
      listed = listed || r.name == row.name;
    }
    if (!listed) {
      // The first name goes in bare and later ones are prefixed with ", ", giving for example "a,
      // b, c".
      missing += std::string(missing.empty() ? "" : ", ") + row.name;
    }
  }
  if (!missing.empty()) {
    std::printf("  not running: %s\n", missing.c_str());
  }
  std::printf("logs: %s (<name>.out: a program's output; <IDENT>.log: a daemon's log lines)\n",
              log_dir(env).c_str());
  std::printf("devices: GPIO control socket %s/tmp/gpio_sim.ctl, GPIO device %s/dev/gpio\n",
              env.root.c_str(), env.root.c_str());
  std::printf("         drive it with: KIV_ROOT=%s gpio_sim ctl list | get <line> | set <line> <0|1> | press <ms>\n",
              env.root.c_str());
  std::printf("         serial device (customer's RS-232/RS-485 side) %s/tmp/mcu_sim.serial, MCU UART %s/dev/ttyS0\n",
              env.root.c_str(), env.root.c_str());
  std::printf("         talk to it with: socat - UNIX-CONNECT:%s/tmp/mcu_sim.serial;"
              " KIV_ROOT=%s mcu_sim ctl at <cmd> | params | stats\n",
              env.root.c_str(), env.root.c_str());
  // The broker lines appear only when broker_port returns a positive port.
  if (broker_port(env) > 0) {
    std::printf("cloud:   MQTT broker 127.0.0.1:%d (log %s/mosquitto/mosquitto.log)\n", broker_port(env),
                sim_dir(env).c_str());
    std::printf("         drive it with: KIV_ROOT=%s cloud_sim ctl order-online | mqtt received"
                " | mqtt a <NNNNNN> <json> | mqtt d <json>; or cloud_sim console\n",
                env.root.c_str());
  }
  std::printf("platform: register tool requests %s/reg.log, restart requests %s/reboot.log\n",
              sim_dir(env).c_str(), sim_dir(env).c_str());
  std::string ports;
  // The integer is read right after "tunnel=", which is 7 characters long, so "tunnel=7001" gives
  // 7001. atoi stops at the first non-digit, so later fields in the file do not matter.
  if (kiv::read_file(sim_dir(env) + "/cloud/ports", ports) && ports.find("tunnel=") != std::string::npos) {
    const int tunnel = std::atoi(ports.c_str() + ports.find("tunnel=") + 7);
    // The "http=" value is read the same way, skipping 5 characters. It is 0 when the key is
    // absent, and 0 is then printed in the URL.
    const int http = ports.find("http=") != std::string::npos ? std::atoi(ports.c_str() + ports.find("http=") + 5) : 0;
    std::printf("web tunnel: KIV_ROOT=%s kiv_owp open <session> 127.0.0.1 %d, then browse http://127.0.0.1:%d/\n",
                env.root.c_str(), tunnel, http);
  }
  // In foreground, Ctrl-C stops the run. Otherwise the user is pointed to the stop subcommand with
  // this root.
  if (foreground) {
    std::printf("stop with Ctrl-C\n");
  } else {
    std::printf("stop with: kivsim stop --root %s\n", env.root.c_str());
  }
  std::fflush(stdout);
}

}  // namespace kivsim
