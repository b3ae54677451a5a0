// kivsim: run the simulated device.
//
//   kivsim run    [--root DIR] [--fresh]   lay out, start, show, wait for Ctrl-C, stop
//   kivsim start  [--root DIR] [--fresh]   the same, supervised in the background
//   kivsim stop   [--root DIR]             stop a background supervisor
//   kivsim status [--root DIR] [--watch | --json]
//                                          show the device: its live state, identity and programs
//   kivsim at "<AT command>" [--root DIR]  run one AT command with atcli in the sandbox
//   kivsim restart [<program>] [--root DIR] restart one program, or reboot the whole device
//   kivsim tour   [--root DIR]             a scripted scenario through every daemon (tour.cpp)
//   kivsim fleet N [--root DIR] [...]      N routers against one broker and one cloud (fleet.cpp)
//   kivsim soak   --minutes N [--root DIR] [--json FILE] [--every M]
//                                          steady traffic for N minutes, daemons sampled (soak.cpp)
//
// DIR defaults to ./sandbox. An existing sandbox keeps its configuration and
// identity; --fresh lays them out again from the shipped files.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/process.h"
#include "kivsim.h"

namespace {
namespace fs = std::filesystem;

constexpr int kStartWaitMs = 60000;

constexpr const char* kUsage =
    "usage: kivsim run|start [--root DIR] [--fresh]\n"
    "       kivsim stop [--root DIR]\n"
    "       kivsim status [--root DIR] [--watch | --json]\n"
    "       kivsim at \"<AT command>\" [--root DIR]\n"
    "       kivsim restart [<program>] [--root DIR]\n"
    "       kivsim tour [--root DIR]\n"
    "       kivsim fleet N [--root DIR] [--keep] [--json FILE] [--phases idle,broker,hub]\n"
    "       kivsim soak --minutes N [--root DIR] [--json FILE] [--every M]\n"
    "       kivsim --help\n"
    "  run     lay out the sandbox, start the device, wait for Ctrl-C, stop it\n"
    "  start   the same, leaving a supervisor in the background\n"
    "  stop    stop the background supervisor and everything it started\n"
    "  status  the device at a glance: LTE, DTU, cloud, I/O, alarm, tunnel, then identity and programs\n"
    "          (exit status 3 when the device is not running)\n"
    "  at      run one AT command through atcli and print its answer\n"
    "  restart restart one program of the running device, or without one reboot it\n"
    "  tour    drive every daemon end to end on a fresh sandbox (default: a temporary one)\n"
    "  fleet   N routers against one broker and one cloud_sim: logins, broker restart, silent hub\n"
    "          (kivsim fleet --help for its options)\n"
    "  soak    steady traffic through the device on a fresh sandbox for N minutes; the daemons'\n"
    "          memory, descriptors and threads every M minutes (default 5); 0 when nothing was\n"
    "          lost and they stayed flat\n"
    "  --root DIR  sandbox directory (default ./sandbox)\n"
    "  --fresh     lay out configuration, identity and flash again\n"
    "  --watch     status: redraw every second until Ctrl-C\n"
    "  --json      status: the same as one JSON object (members lte, dtu, cloud, io, alarm, tunnel, device)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

enum class StatusMode { Text, Watch, Json };

volatile std::sig_atomic_t g_stop_watch = 0;
void on_watch_signal(int) { g_stop_watch = 1; }

std::string own_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

int cmd_start(const kivsim::Env& env) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("kivsim: pipe");
    return 1;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("kivsim: fork");
    return 1;
  }
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDONLY);
    std::string out = kivsim::log_dir(env) + "/kivsim.out";
    int log_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::close(log_fd);
    }
    ::_exit(kivsim::supervise(env, ready[1], false));
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  int pr;
  do {
    pr = ::poll(&p, 1, kStartWaitMs);
  } while (pr < 0 && errno == EINTR);
  bool ok = pr > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    std::fprintf(stderr, "kivsim: the supervisor did not start; see %s/kivsim.out\n", kivsim::log_dir(env).c_str());
    return 1;
  }
  std::printf("kivsim: supervisor pid %d\n", static_cast<int>(pid));
  kivsim::print_state(env, kivsim::read_state(env), false);
  return 0;
}

// One screen: the live part, then identity, programs and where things are.
int show_status(const kivsim::Env& env) {
  pid_t sup = kivsim::read_pid_file(kivsim::pid_file(env));
  if (!kivsim::process_alive(sup)) {
    std::printf("kivsim: not running in %s\n", env.root.c_str());
    std::fflush(stdout);
    return 3;
  }
  const std::vector<kivsim::Running> running = kivsim::read_state(env);
  cJSON* status = kivsim::collect_status(env, sup, running);
  kivsim::print_live(status);
  cJSON_Delete(status);
  std::printf("\nkivsim: supervisor pid %d\n", static_cast<int>(sup));
  kivsim::print_state(env, running, false);
  return 0;
}

int cmd_status(const kivsim::Env& env, StatusMode mode) {
  if (mode == StatusMode::Json) {
    pid_t sup = kivsim::read_pid_file(kivsim::pid_file(env));
    const bool alive = kivsim::process_alive(sup);
    cJSON* status = kivsim::collect_status(env, alive ? sup : 0, alive ? kivsim::read_state(env)
                                                                     : std::vector<kivsim::Running>{});
    char* text = cJSON_Print(status);
    std::printf("%s\n", text != nullptr ? text : "{}");
    cJSON_free(text);
    cJSON_Delete(status);
    return alive ? 0 : 3;
  }
  if (mode == StatusMode::Text) {
    return show_status(env);
  }
  struct sigaction sa {};
  sa.sa_handler = on_watch_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int rc = 0;
  while (g_stop_watch == 0) {
    std::printf("\033[H\033[2J");  // home, clear screen
    rc = show_status(env);
    std::printf("(every second; Ctrl-C ends)\n");
    std::fflush(stdout);
    for (int i = 0; i < 10 && g_stop_watch == 0; ++i) {
      ::poll(nullptr, 0, 100);
    }
  }
  return rc;
}

// Runs atcli with the sandbox's environment (already exported) and prints
// what it answered.
int cmd_at(const kivsim::Env& env, const std::string& command) {
  if (kivsim::lay_out_sandbox(env) != 0) {
    return 1;
  }
  kiv::RunResult r = kiv::run_program({env.bin_dir + "/atcli", command});
  if (!r.started) {
    std::fprintf(stderr, "kivsim: atcli could not be started\n");
    return 1;
  }
  std::fwrite(r.output.data(), 1, r.output.size(), stdout);
  std::fflush(stdout);
  return r.status;
}

// Asks the running supervisor to restart one program, or without one to
// reboot the device, and shows the device once that is done.
int cmd_restart(const kivsim::Env& env, const std::string& program) {
  bool known = program.empty();
  for (const auto& row : kivsim::program_table()) {
    known = known || program == row.name;
  }
  if (!known) {
    std::fprintf(stderr, "kivsim: no program %s on the simulated device\n", program.c_str());
    return 2;
  }
  int rc = kivsim::send_request(env, program.empty() ? "reboot kivsim" : "restart " + program);
  if (rc == 3) {
    std::printf("kivsim: not running in %s\n", env.root.c_str());
    return 3;
  }
  if (rc != 0) {
    return 1;
  }
  std::printf("kivsim: %s\n", program.empty() ? "device rebooted" : ("restarted " + program).c_str());
  kivsim::print_state(env, kivsim::read_state(env), false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  std::string_view cmd = argv[1];
  if (cmd == "tour") {
    return kivsim::tour({argv + 2, argv + argc}, KIV_SOURCE_DIR, own_dir());
  }
  if (cmd == "fleet") {
    return kivsim::fleet({argv + 2, argv + argc}, KIV_SOURCE_DIR, own_dir());
  }
  if (cmd == "soak") {
    return kivsim::soak({argv + 2, argv + argc}, KIV_SOURCE_DIR, own_dir());
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  StatusMode status_mode = StatusMode::Text;
  kivsim::Env env;
  std::string root = "sandbox";
  std::string at_command;
  std::string program;
  int first_option = 2;
  if (cmd == "at") {
    if (argc < 3) {
      return usage();
    }
    at_command = argv[2];
    first_option = 3;
  } else if (cmd == "restart" && argc > 2 && argv[2][0] != '-') {
    program = argv[2];
    first_option = 3;
  }
  for (int i = first_option; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--fresh") {
      env.fresh = true;
    } else if (a == "--watch" && cmd == "status" && status_mode == StatusMode::Text) {
      status_mode = StatusMode::Watch;
    } else if (a == "--json" && cmd == "status" && status_mode == StatusMode::Text) {
      status_mode = StatusMode::Json;
    } else {
      return usage();
    }
  }
  if (root.empty()) {
    return usage();
  }
  env.root = fs::absolute(root).lexically_normal().string();
  while (env.root.size() > 1 && env.root.back() == '/') {
    env.root.pop_back();
  }
  if (env.root == "/") {
    std::fprintf(stderr, "kivsim: refusing to use / as the sandbox\n");
    return 1;
  }
  env.source_dir = KIV_SOURCE_DIR;
  env.bin_dir = own_dir();
  kivsim::export_environment(env);

  if (cmd == "run" || cmd == "start") {
    pid_t other = kivsim::read_pid_file(kivsim::pid_file(env));
    if (kivsim::process_alive(other)) {
      std::fprintf(stderr, "kivsim: already running in %s (pid %d)\n", env.root.c_str(), static_cast<int>(other));
      return 1;
    }
    if (kivsim::lay_out_sandbox(env) != 0) {
      return 1;
    }
    if (cmd == "run") {
      return kivsim::supervise(env, -1, true);
    }
    return cmd_start(env);
  }
  if (cmd == "stop") {
    int rc = kivsim::stop_background(env);
    std::printf(rc == 0 ? "kivsim: stopped\n" : "kivsim: some programs could not be stopped\n");
    return rc;
  }
  if (cmd == "status") {
    return cmd_status(env, status_mode);
  }
  if (cmd == "at") {
    return cmd_at(env, at_command);
  }
  if (cmd == "restart") {
    return cmd_restart(env, program);
  }
  return usage();
}
