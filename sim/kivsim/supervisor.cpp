// Supervision: starts the simulators, the identity tool and the daemons in
// order, restarts a daemon that exits (as the init system would), restarts a
// program or reboots the device on request, and stops everything, message
// queues included.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/process.h"
#include "kiv/paths.h"
#include "kiv/msg_queue.h"
#include "kiv/time.h"
#include "kivsim.h"

extern char** environ;

namespace kivsim {
namespace fs = std::filesystem;

const std::vector<ProgramRow>& program_table() {
  static const std::vector<ProgramRow> rows = {
      {"gpio_sim", Kind::Simulator, "/tmp/gpio_sim.pid"},
      {"mcu_sim", Kind::Simulator, "/tmp/mcu_sim.pid"},
      {"modem_sim", Kind::Simulator, "/tmp/modem_sim.pid"},
      {kBrokerName, Kind::Broker, nullptr},
      {"cloud_sim", Kind::Simulator, "/tmp/cloud_sim.pid"},
      {"uhttpd", Kind::Simulator, nullptr},  // the platform's web server (stand-in)
      {"kiv_infogen", Kind::Once, nullptr},
      {"kiv_io", Kind::Daemon, nullptr},
      {"kiv_alarm", Kind::Daemon, nullptr},
      {"kiv_lte", Kind::Daemon, nullptr},
      {"kiv_dtu", Kind::Daemon, nullptr},
      {"kiv_cloud", Kind::Daemon, nullptr},
      {"kiv_owp", Kind::Daemon, nullptr},
  };
  return rows;
}

namespace {

// How a program that ended by itself is started again, as the init system
// respawns a service: after `timeout`; a run shorter than `threshold` is a
// crash, a longer one clears the count; more than `retry` crashes in a row
// (retry > 0) and it stays down.
struct Respawn {
  uint64_t threshold_ms;
  uint64_t timeout_ms;
  int retry;
};
// The init system's values for a bare `respawn`.
constexpr Respawn kInitDefaultRespawn{3600 * 1000, 5000, 5};
// The simulators are no part of the device: back at once, but not forever.
constexpr Respawn kSimulatorRespawn{60 * 1000, 1000, 4};
constexpr uint64_t kStopGraceMs = 3000;
constexpr uint64_t kReadyWaitMs = 3000;
constexpr uint64_t kOnceWaitMs = 15000;
constexpr uint64_t kRequestWaitMs = 120000;

struct Child {
  const ProgramRow* row = nullptr;
  pid_t pid = 0;                // 0 while not running
  std::optional<Respawn> respawn;  // none: stays down once it ended
  uint64_t started_at = 0;
  int crashes = 0;                 // quick runs in a row
  uint64_t restart_at = 0;         // when a pending restart is due (0: none)
};

// The sandbox's broker, a program built next to kivsim, else a platform
// stand-in of the source tree.
std::string program_path(const Env& env, const char* name) {
  if (std::string_view(name) == kBrokerName) {
    return kBrokerProgram;
  }
  std::string built = env.bin_dir + "/" + name;
  if (::access(built.c_str(), X_OK) == 0) {
    return built;
  }
  return env.source_dir + "/sim/platform/bin/" + name;
}

bool built(const Env& env, const char* name) {
  return ::access(program_path(env, name).c_str(), X_OK) == 0;
}

// Starts a program in a process group of its own, output to var/log/<name>.out.
pid_t spawn(const Env& env, const char* name, const std::vector<std::string>& extra_env,
            const std::vector<std::string>& args = {}) {
  std::string exe = program_path(env, name);
  std::string out = log_dir(env) + "/" + name + ".out";
  kiv::Fd log(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) {
    std::fprintf(stderr, "kivsim: cannot open %s: %s\n", out.c_str(), std::strerror(errno));
    return -1;
  }
  kiv::SpawnOptions so;
  so.stdout_fd = log.get();
  so.stderr_fd = log.get();
  so.env = extra_env;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = kiv::spawn_program(argv, so);
  if (pid < 0) {
    std::fprintf(stderr, "kivsim: cannot start %s\n", exe.c_str());
    return -1;
  }
  return pid;
}

int decode(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// Waits for one child with a limit; -1 when it did not end in time.
int wait_child(pid_t pid, uint64_t limit_ms) {
  uint64_t deadline = kiv::mono_ms() + limit_ms;
  for (;;) {
    int ws = 0;
    pid_t w = ::waitpid(pid, &ws, WNOHANG);
    if (w == pid) {
      return decode(ws);
    }
    if (w < 0 && errno != EINTR) {
      return -1;
    }
    if (kiv::mono_ms() >= deadline) {
      return -1;
    }
    kiv::sleep_ms(20);
  }
}

void write_state(const Env& env, const std::vector<Child>& children) {
  std::string text;
  for (const auto& c : children) {
    if (c.pid > 0) {
      text += std::string(c.row->name) + " " + std::to_string(c.pid) + "\n";
    }
  }
  kiv::replace_file(state_file(env), text);
}

std::vector<Running> running_of(const std::vector<Child>& children) {
  std::vector<Running> out;
  for (const auto& c : children) {
    if (c.pid > 0) {
      out.push_back({c.row->name, c.pid});
    }
  }
  return out;
}

void start_child(const Env& env, Child& c) {
  uint64_t now = kiv::mono_ms();
  if (c.row->ready_path != nullptr) {
    // A mark left by an earlier run that was killed must not count as ready.
    ::unlink((env.root + c.row->ready_path).c_str());
  }
  c.pid = spawn(env, c.row->name, {}, program_args(env, c.row->name));
  c.restart_at = 0;
  c.started_at = now;
  if (c.pid > 0) {
    std::fprintf(stderr, "kivsim: started %s, pid %d\n", c.row->name, static_cast<int>(c.pid));
  } else {
    c.pid = 0;
  }
}

// Waits until a simulator's device appears (or it dies, or time runs out).
void wait_ready(const Env& env, const Child& c) {
  if (c.row->ready_path == nullptr || c.pid <= 0) {
    return;
  }
  const std::string path = env.root + c.row->ready_path;
  uint64_t deadline = kiv::mono_ms() + kReadyWaitMs;
  while (kiv::mono_ms() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) {
      return;
    }
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      std::fprintf(stderr, "kivsim: %s ended before %s appeared\n", c.row->name, c.row->ready_path);
      return;
    }
    kiv::sleep_ms(20);
  }
  std::fprintf(stderr, "kivsim: %s did not appear within %llu ms\n", c.row->ready_path,
               static_cast<unsigned long long>(kReadyWaitMs));
}

void run_once(const Env& env, const ProgramRow& row) {
  pid_t pid = spawn(env, row.name, {"KIV_INFOGEN_WAIT_MS=0"});
  if (pid <= 0) {
    return;
  }
  int status = wait_child(pid, kOnceWaitMs);
  if (status < 0) {
    std::fprintf(stderr, "kivsim: %s did not finish, killing it\n", row.name);
    ::kill(-pid, SIGKILL);
    wait_child(pid, kStopGraceMs);
  } else if (status != 0) {
    std::fprintf(stderr, "kivsim: %s exited with status %d\n", row.name, status);
  }
}

// A daemon's respawn parameters, read from its init script in the package
// (`procd_set_param respawn [threshold [timeout [retry]]]`, seconds; the
// init system's values for those left out). None when the script asks for
// no respawn; the init system's values when there is no script.
std::optional<Respawn> init_script_respawn(const Env& env, const char* name) {
  const std::string path = env.source_dir + "/packaging/openwrt/files/" + name + ".init";
  std::string text;
  if (!kiv::read_file(path, text)) {
    std::fprintf(stderr, "kivsim: no %s, %s respawns as by default\n", path.c_str(), name);
    return kInitDefaultRespawn;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string command, param;
    if (!(words >> command >> param) || command != "procd_set_param" || param != "respawn") {
      continue;
    }
    Respawn r = kInitDefaultRespawn;
    long threshold = 0, timeout = 0, retry = 0;
    if (words >> threshold) {
      r.threshold_ms = static_cast<uint64_t>(std::max(0L, threshold)) * 1000;
      if (words >> timeout) {
        r.timeout_ms = static_cast<uint64_t>(std::max(0L, timeout)) * 1000;
        if (words >> retry) {
          r.retry = static_cast<int>(std::max(0L, retry));
        }
      }
    }
    return r;
  }
  return std::nullopt;
}

// A child ended: schedule its restart as its respawn parameters say.
void on_exit(Child& c, int status) {
  const uint64_t now = kiv::mono_ms();
  const uint64_t ran_ms = now - c.started_at;
  std::fprintf(stderr, "kivsim: %s (pid %d) exited with status %d after %llu s\n", c.row->name,
               static_cast<int>(c.pid), status, static_cast<unsigned long long>(ran_ms / 1000));
  c.pid = 0;
  if (!c.respawn) {
    std::fprintf(stderr, "kivsim: %s has no respawn, not restarting it\n", c.row->name);
    return;
  }
  const Respawn& r = *c.respawn;
  c.crashes = ran_ms < r.threshold_ms ? c.crashes + 1 : 0;
  if (r.retry > 0 && c.crashes > r.retry) {
    std::fprintf(stderr, "kivsim: %s crashed %d times in a row, not restarting it\n", c.row->name, c.crashes);
    return;
  }
  std::fprintf(stderr, "kivsim: restarting %s in %llu ms\n", c.row->name,
               static_cast<unsigned long long>(r.timeout_ms));
  c.restart_at = now + r.timeout_ms;
}

// SIGTERM to each program's process group, a grace, then SIGKILL; every one
// is reaped here, so the supervision loop never sees these ends.
void stop_programs(const std::vector<Child*>& children) {
  for (Child* c : children) {
    if (c->pid > 0) {
      ::kill(-c->pid, SIGTERM);
      ::kill(c->pid, SIGTERM);
    }
  }
  uint64_t deadline = kiv::mono_ms() + kStopGraceMs;
  for (;;) {
    bool left = false;
    for (Child* c : children) {
      if (c->pid > 0) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == c->pid) {
          // Whatever the program started in its group goes with it; the
          // unreaped leader keeps the group id from being reused meanwhile.
          ::kill(-c->pid, SIGKILL);
          ::waitpid(c->pid, nullptr, 0);
          c->pid = 0;
        } else {
          left = true;
        }
      }
    }
    if (!left || kiv::mono_ms() >= deadline) {
      break;
    }
    kiv::sleep_ms(20);
  }
  for (Child* c : children) {
    if (c->pid > 0) {
      std::fprintf(stderr, "kivsim: %s did not stop, killing it\n", c->row->name);
      ::kill(-c->pid, SIGKILL);
      ::kill(c->pid, SIGKILL);
      wait_child(c->pid, kStopGraceMs);
      c->pid = 0;
    }
  }
}

void stop_children(std::vector<Child>& children) {
  std::vector<Child*> all;
  for (auto& c : children) {
    all.push_back(&c);
  }
  stop_programs(all);
}

// ---- restarts and reboots on request -------------------------------------------

// How often the supervisor started programs again, and rebooted the device,
// since it started (written to restarts_file()).
struct Counts {
  int reboots = 0;
  std::map<std::string, int> programs;
};

void write_counts(const Env& env, const std::vector<Child>& children, const Counts& counts) {
  std::string text = "reboots=" + std::to_string(counts.reboots) + "\n";
  for (const auto& c : children) {
    auto it = counts.programs.find(c.row->name);
    text += std::string(c.row->name) + "=" + std::to_string(it == counts.programs.end() ? 0 : it->second) + "\n";
  }
  kiv::replace_file(restarts_file(env), text);
}

// A program started again outside a reboot: after it ended, or on request.
void start_again(const Env& env, Child& c, Counts& counts) {
  start_child(env, c);
  ++counts.programs[c.row->name];
}

// What a reboot leaves of the sandbox's /tmp: the simulated device's own
// state (tmp/sim, the broker's files included) and the simulators' sockets
// and pid files (named after the simulator), for the simulators keep running.
bool kept_over_reboot(const std::string& name) {
  if (name == "sim") {
    return true;
  }
  for (const auto& row : program_table()) {
    if (row.kind == Kind::Simulator && name.starts_with(std::string(row.name) + ".")) {
      return true;
    }
  }
  return false;
}

void lay_out_tmp_afresh(const Env& env) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(env.root + "/tmp", ec)) {
    if (!kept_over_reboot(entry.path().filename().string())) {
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
      if (rm) {
        std::fprintf(stderr, "kivsim: cannot remove %s: %s\n", entry.path().c_str(), rm.message().c_str());
      }
    }
  }
  kiv::make_dirs(queue_dir(env));
}

// The installed image's version, as the device's /etc/ver: printable
// characters only, at most the 32 bytes of the image header's name field.
bool plausible_version(const std::string& v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char ch) { return ch > ' ' && ch < 0x7f && ch != '/'; });
}

// A reboot as the router does it, without the simulators and the broker:
// every daemon ends, their queues and files in /tmp go, an upgrade's version
// becomes /etc/ver, the identity tool runs again and the daemons start in order.
void reboot_device(const Env& env, std::vector<Child>& children, const std::string& reason,
                   const std::string& version, Counts& counts) {
  std::fprintf(stderr, "kivsim: rebooting the device (%s)\n", reason.c_str());
  std::vector<Child*> daemons;
  for (auto& c : children) {
    if (c.row->kind == Kind::Daemon) {
      daemons.push_back(&c);
    }
  }
  stop_programs(daemons);
  int queues = remove_queues(env);
  lay_out_tmp_afresh(env);
  if (!version.empty()) {
    if (plausible_version(version)) {
      kiv::replace_file(env.root + "/etc/ver", version + "\n");
    } else {
      std::fprintf(stderr, "kivsim: image version not usable, /etc/ver kept\n");
    }
  }
  for (const auto& row : program_table()) {
    if (row.kind == Kind::Once && built(env, row.name)) {
      run_once(env, row);
    }
    for (Child* c : daemons) {
      if (c->row == &row) {
        c->crashes = 0;
        start_child(env, *c);
      }
    }
  }
  ++counts.reboots;
  std::fprintf(stderr, "kivsim: device rebooted; %d message queue(s) removed\n", queues);
}

// Restarts one program as the init system restarts a service: ended, then
// started at once; its record of quick exits starts afresh.
void restart_program(const Env& env, std::vector<Child>& children, const std::string& name, Counts& counts) {
  for (const auto& row : program_table()) {
    if (row.kind == Kind::Once && name == row.name && built(env, row.name)) {
      run_once(env, row);
      ++counts.programs[row.name];
      return;
    }
  }
  for (auto& c : children) {
    if (name == c.row->name) {
      stop_programs({&c});
      c.crashes = 0;
      start_again(env, c, counts);
      wait_ready(env, c);
      return;
    }
  }
  std::fprintf(stderr, "kivsim: cannot restart %s: kivsim does not run it\n", name.c_str());
}

// The waiting requests, oldest first; a name starting with '.' is one
// still being written.
std::vector<fs::path> pending_requests(const Env& env) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(requests_dir(env), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && entry.is_regular_file()) {
      std::error_code tec;
      found.emplace_back(fs::last_write_time(entry.path(), tec), entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) {
    out.push_back(std::move(f.second));
  }
  return out;
}

// Carries out every waiting request; each request file is removed once it
// is done and the state and restart counts are written (a waiting `kivsim
// restart` sees that). true when any acted.
bool serve_requests(const Env& env, std::vector<Child>& children, Counts& counts) {
  bool any = false;
  for (const auto& path : pending_requests(env)) {
    std::string text;
    kiv::read_file(path.string(), text);
    std::string line = text.substr(0, text.find('\n'));
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
    if (verb == "restart") {
      restart_program(env, children, arg, counts);
    } else if (verb == "reboot") {
      reboot_device(env, children, arg.empty() ? "reboot" : "reboot " + arg, "", counts);
    } else if (verb == "upgrade") {
      reboot_device(env, children, "upgrade " + arg, arg, counts);
    } else {
      std::fprintf(stderr, "kivsim: unknown request '%s' in %s\n", line.c_str(), path.c_str());
    }
    // The files tell the outcome before the request's end does.
    write_state(env, children);
    write_counts(env, children, counts);
    std::error_code ec;
    fs::remove(path, ec);
    any = true;
  }
  return any;
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return false;
  }
  // A zombie nobody reaps is gone for our purposes.
  std::string stat;
  if (kiv::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
      return false;
    }
  }
  return true;
}

pid_t read_pid_file(const std::string& path) {
  std::string text;
  if (!kiv::read_file(path, text)) {
    return 0;
  }
  return static_cast<pid_t>(std::atol(text.c_str()));
}

std::vector<Running> read_state(const Env& env) {
  std::vector<Running> out;
  std::string text;
  if (!kiv::read_file(state_file(env), text)) {
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      out.push_back({line.substr(0, sp), static_cast<pid_t>(std::atol(line.c_str() + sp + 1))});
    }
  }
  return out;
}

int remove_queues(const Env& env) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(queue_dir(env), ec)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    key_t key = kiv::queue_key(entry.path().c_str());
    if (key == -1) {
      continue;
    }
    int id = ::msgget(key, 0);
    if (id >= 0 && ::msgctl(id, IPC_RMID, nullptr) == 0) {
      ++removed;
    }
  }
  return removed;
}

int supervise(const Env& env, int ready_fd, bool show_state) {
  pid_t other = read_pid_file(pid_file(env));
  if (other > 0 && other != ::getpid() && process_alive(other)) {
    std::fprintf(stderr, "kivsim: already running in %s (pid %d)\n", env.root.c_str(), static_cast<int>(other));
    return 1;
  }
  // Blocked before the pid file tells anybody where to send SIGUSR1 (a
  // request waiting), whose default action would end the supervisor.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1}) {
    sigaddset(&set, s);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Requests left from an earlier run are not this device's.
  std::error_code ec;
  fs::remove_all(requests_dir(env), ec);
  if (kiv::make_dirs(requests_dir(env)) != 0 ||
      !kiv::replace_file(pid_file(env), std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "kivsim: cannot write %s\n", pid_file(env).c_str());
    return 1;
  }

  std::vector<Child> children;
  for (const auto& row : program_table()) {
    if (!built(env, row.name)) {
      continue;
    }
    if (row.kind == Kind::Once) {
      run_once(env, row);
      continue;
    }
    Child c;
    c.row = &row;
    c.respawn = row.kind == Kind::Daemon ? init_script_respawn(env, row.name) : kSimulatorRespawn;
    if (row.kind == Kind::Broker && !prepare_broker(env)) {
      continue;
    }
    if (std::string_view(row.name) == "cloud_sim") {
      forget_cloud_ports(env);
    }
    start_child(env, c);
    wait_ready(env, c);
    if (row.kind == Kind::Broker && !wait_broker(env)) {
      std::fprintf(stderr, "kivsim: the MQTT broker did not come up, see %s/%s.out\n",
                   log_dir(env).c_str(), kBrokerName);
    }
    if (std::string_view(row.name) == "cloud_sim") {
      point_cloud_at_sim(env);
    }
    children.push_back(std::move(c));
  }
  Counts counts;
  write_counts(env, children, counts);
  write_state(env, children);
  if (ready_fd >= 0) {
    char one = 1;
    (void)!::write(ready_fd, &one, 1);
    ::close(ready_fd);
  }
  if (show_state) {
    print_state(env, running_of(children), true);
  }

  for (;;) {
    timespec tick{0, 200 * 1000 * 1000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&set, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
      std::fprintf(stderr, "kivsim: signal %d, stopping\n", sig);
      break;
    }
    bool changed = false;
    for (;;) {
      int ws = 0;
      pid_t w = ::waitpid(-1, &ws, WNOHANG);
      if (w <= 0) {
        break;
      }
      for (auto& c : children) {
        if (c.pid == w) {
          on_exit(c, decode(ws));
          changed = true;
        }
      }
    }
    uint64_t now = kiv::mono_ms();
    for (auto& c : children) {
      if (c.pid == 0 && c.restart_at != 0 && now >= c.restart_at) {
        start_again(env, c, counts);
        changed = true;
      }
    }
    if (serve_requests(env, children, counts)) {
      changed = true;
    }
    if (changed) {
      write_state(env, children);
      write_counts(env, children, counts);
    }
  }

  stop_children(children);
  int queues = remove_queues(env);
  std::fprintf(stderr, "kivsim: stopped; %d message queue(s) removed\n", queues);
  ::unlink(state_file(env).c_str());
  ::unlink(pid_file(env).c_str());
  fs::remove_all(requests_dir(env), ec);
  return 0;
}

namespace {

// Only a process that runs one of our programs is ever signalled by a
// cleanup after a vanished supervisor: a recorded pid may have been reused.
bool is_our_program(const Env& env, const Running& r) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(r.pid) + "/exe", ec);
  return !ec && exe == fs::path(program_path(env, r.name.c_str()));
}

}  // namespace

int send_request(const Env& env, const std::string& line) {
  pid_t sup = read_pid_file(pid_file(env));
  if (!process_alive(sup)) {
    return 3;
  }
  static int serial = 0;
  const std::string name = "kivsim." + std::to_string(::getpid()) + "." + std::to_string(++serial);
  const std::string path = requests_dir(env) + "/" + name;
  // replace_file writes beside it and renames: the supervisor never sees half a line.
  if (kiv::make_dirs(requests_dir(env)) != 0 || !kiv::replace_file(path, line + "\n")) {
    std::fprintf(stderr, "kivsim: cannot write %s\n", path.c_str());
    return 1;
  }
  ::kill(sup, SIGUSR1);
  uint64_t deadline = kiv::mono_ms() + kRequestWaitMs;
  while (::access(path.c_str(), F_OK) == 0) {
    if (!process_alive(sup) || kiv::mono_ms() >= deadline) {
      std::fprintf(stderr, "kivsim: the supervisor did not carry out '%s'\n", line.c_str());
      ::unlink(path.c_str());
      return 1;
    }
    kiv::sleep_ms(20);
  }
  return 0;
}

std::map<std::string, int> read_restarts(const Env& env) {
  std::map<std::string, int> out;
  std::string text;
  kiv::read_file(restarts_file(env), text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
  }
  return out;
}

int stop_background(const Env& env) {
  pid_t sup = read_pid_file(pid_file(env));
  if (sup > 0 && process_alive(sup)) {
    ::kill(sup, SIGTERM);
    uint64_t deadline = kiv::mono_ms() + kStopGraceMs + 5000;
    while (process_alive(sup) && kiv::mono_ms() < deadline) {
      kiv::sleep_ms(20);
    }
    if (process_alive(sup)) {
      std::fprintf(stderr, "kivsim: supervisor %d did not stop, killing it\n", static_cast<int>(sup));
      ::kill(sup, SIGKILL);
    }
  }
  // Whatever a vanished supervisor left behind.
  auto leftovers = read_state(env);
  for (const auto& r : leftovers) {
    if (process_alive(r.pid) && is_our_program(env, r)) {
      ::kill(-r.pid, SIGTERM);
      ::kill(r.pid, SIGTERM);
    }
  }
  uint64_t deadline = kiv::mono_ms() + kStopGraceMs;
  for (const auto& r : leftovers) {
    while (process_alive(r.pid) && is_our_program(env, r) && kiv::mono_ms() < deadline) {
      kiv::sleep_ms(20);
    }
    if (process_alive(r.pid) && is_our_program(env, r)) {
      ::kill(-r.pid, SIGKILL);
      ::kill(r.pid, SIGKILL);
    }
  }
  remove_queues(env);
  ::unlink(state_file(env).c_str());
  ::unlink(pid_file(env).c_str());
  kiv::sleep_ms(50);
  for (const auto& r : leftovers) {
    if (process_alive(r.pid) && is_our_program(env, r)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace kivsim
