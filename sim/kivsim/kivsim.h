// kivsim: the simulated device's launcher. Lays out a sandbox root, starts the
// simulators, the identity tool and the daemons that are built, supervises
// them like the init system would, and tears everything down again.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct cJSON;

namespace kivsim {

// Where a sandbox lives and where kivsim finds what it needs.
struct Env {
  std::string root;        // absolute sandbox root
  std::string source_dir;  // the source tree (shipped configuration, stand-ins)
  std::string bin_dir;     // the directory holding kivsim and the built programs
  bool fresh = false;      // lay everything out again over an existing sandbox
};

// Paths inside the sandbox (real paths, not system paths).
std::string sim_dir(const Env& env);       // $ROOT/tmp/sim
std::string pid_file(const Env& env);      // $ROOT/tmp/sim/kivsim.pid
std::string state_file(const Env& env);    // $ROOT/tmp/sim/kivsim.state
std::string log_dir(const Env& env);       // $ROOT/var/log
std::string queue_dir(const Env& env);     // $ROOT/tmp/ipc/msgqueue
std::string requests_dir(const Env& env);  // $ROOT/tmp/sim/requests
std::string restarts_file(const Env& env); // $ROOT/tmp/sim/restarts

// Sets KIV_ROOT, KIV_LOG_DIR and PATH for kivsim and everything it starts.
void export_environment(const Env& env);

// layout.cpp: creates what is missing (everything with env.fresh). 0 or -1.
int lay_out_sandbox(const Env& env);
// layout.cpp: the factory data of device.conf (sn, psw, MACs, versions), and
// the flash image (partition 3) that holds it.
std::map<std::string, std::string> factory_data(const Env& env);
std::string factory_image(const std::map<std::string, std::string>& dev);

// The programs kivsim knows, in start order; adding one is adding a row.
enum class Kind { Simulator, Broker, Once, Daemon };
struct ProgramRow {
  const char* name;
  Kind kind;
  const char* ready_path;  // system path that exists once a simulator is up, or nullptr
};
const std::vector<ProgramRow>& program_table();

// cloud.cpp: kiv_cloud's hub settings pointed at the running cloud_sim,
// whose ports are kept from then on: a restart of cloud_sim binds them again.
void point_cloud_at_sim(const Env& env);
// cloud.cpp: a port cloud_sim took ("hub", "presence", "tunnel", "http"), 0
// before it wrote them.
int cloud_sim_port(const Env& env, const char* key);
// cloud.cpp: kiv_cloud's hub at 127.0.0.1:hub, stored servers forgotten (the
// next start asks the hub), the connection hook's stand-in and an answering
// probe host when missing. Acts on the sandbox of $KIV_ROOT, which must be env's.
void point_cloud_at_hub(const Env& env, int hub);
// cloud.cpp: before cloud_sim's first start under a supervisor: any free
// ports, not those an earlier run kept.
void forget_cloud_ports(const Env& env);

// cloud.cpp: the MQTT broker, a Mosquitto of the sandbox's own on a free
// 127.0.0.1 port (kept for the supervisor's life, so a restart keeps it).
inline constexpr const char* kBrokerName = "mosquitto";
inline constexpr const char* kBrokerProgram = "/usr/sbin/mosquitto";
// Picks the port and writes $ROOT/tmp/sim/mosquitto/mosquitto.conf; false
// when there is no broker program.
bool prepare_broker(const Env& env);
// true once the broker accepts connections (a few seconds at most).
bool wait_broker(const Env& env);
// The broker's port, 0 when none was prepared.
int broker_port(const Env& env);
// Extra arguments of a program: the broker's configuration, cloud_sim's broker
// and kept ports.
std::vector<std::string> program_args(const Env& env, const char* name);

// supervisor.cpp
// Starts everything and supervises until SIGINT/SIGTERM, then stops it all.
// ready_fd (or -1) receives one byte once everything has been started.
int supervise(const Env& env, int ready_fd, bool print_state);
// Stops a supervisor running in the background (or cleans up after one
// that died). 0 when nothing of the sandbox is left running.
int stop_background(const Env& env);
// Removes every message queue keyed by a file of the sandbox's queue directory.
int remove_queues(const Env& env);
// Hands one request to the running supervisor ("restart <program>",
// "reboot [<reason>]", "upgrade <version>") and waits until it is carried
// out. 0 done, 1 failed, 3 no supervisor runs.
int send_request(const Env& env, const std::string& line);
// The restart counts of restarts_file(): "reboots" and one per program.
std::map<std::string, int> read_restarts(const Env& env);

// One started program, as recorded in the state file.
struct Running {
  std::string name;
  pid_t pid = 0;
};
std::vector<Running> read_state(const Env& env);
bool process_alive(pid_t pid);
pid_t read_pid_file(const std::string& path);

// tour.cpp: `kivsim tour [--root DIR]`, a scripted scenario on a fresh
// sandbox (a temporary directory by default); 0 when every step passed.
int tour(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir);

// fleet.cpp: `kivsim fleet N [...]`, N routers (a sandbox and a cloud agent
// each) against one broker and one cloud_sim: logins, broker restart, silent
// hub, reports lost, idle cost. 0 when every router came back and none of
// their reports was lost.
int fleet(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir);
// soak.cpp: `kivsim soak --minutes N [--root DIR] [--json FILE] [--every M]`,
// the device under steady traffic for N minutes on a fresh sandbox; 0 when
// nothing was lost or missed, nothing restarted and the daemons stayed flat.
int soak(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir);

// The state print: identity, programs, logs, devices.
void print_state(const Env& env, const std::vector<Running>& running, bool foreground);

// status.cpp: the device's live state as one JSON object with the members
// lte, dtu, cloud, io, alarm, tunnel and device (the caller deletes it), and
// its text form.
cJSON* collect_status(const Env& env, pid_t supervisor, const std::vector<Running>& running);
void print_live(const cJSON* status);

}  // namespace kivsim
