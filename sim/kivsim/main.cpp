// kivsim: run the simulated device.
//
//   kivsim run    [--root DIR] [--fresh]   lay out, start, show, wait for Ctrl-C, stop
//   kivsim start  [--root DIR] [--fresh]   the same, supervised in the background
//   kivsim stop   [--root DIR]             stop a background supervisor
//   kivsim status [--root DIR]             show the device and its programs
//   kivsim at "<AT command>" [--root DIR]  run one AT command with atcli in the sandbox
//   kivsim tour   [--root DIR]             a scripted scenario through every daemon (tour.cpp)
//
// DIR defaults to ./sandbox. An existing sandbox keeps its configuration and
// identity; --fresh lays them out again from the shipped files.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/process.h"
#include "kivsim.h"

namespace {
namespace fs = std::filesystem;

constexpr int kStartWaitMs = 60000;

int usage() {
  std::fprintf(stderr,
               "usage: kivsim run|start|stop|status [--root DIR] [--fresh]\n"
               "       kivsim at \"<AT command>\" [--root DIR]\n"
               "       kivsim tour [--root DIR]\n"
               "  run     lay out the sandbox, start the device, wait for Ctrl-C, stop it\n"
               "  start   the same, leaving a supervisor in the background\n"
               "  stop    stop the background supervisor and everything it started\n"
               "  status  show the device's identity and programs\n"
               "  at      run one AT command through atcli and print its answer\n"
               "  tour    drive every daemon end to end on a fresh sandbox (default: a temporary one)\n"
               "  --root DIR  sandbox directory (default ./sandbox)\n"
               "  --fresh     lay out configuration, identity and flash again\n");
  return 2;
}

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

int cmd_status(const kivsim::Env& env) {
  pid_t sup = kivsim::read_pid_file(kivsim::pid_file(env));
  if (!kivsim::process_alive(sup)) {
    std::printf("kivsim: not running in %s\n", env.root.c_str());
    return 3;
  }
  std::printf("kivsim: supervisor pid %d\n", static_cast<int>(sup));
  kivsim::print_state(env, kivsim::read_state(env), false);
  return 0;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  std::string_view cmd = argv[1];
  if (cmd == "tour") {
    return kivsim::tour({argv + 2, argv + argc}, KIV_SOURCE_DIR, own_dir());
  }
  kivsim::Env env;
  std::string root = "sandbox";
  std::string at_command;
  int first_option = 2;
  if (cmd == "at") {
    if (argc < 3) {
      return usage();
    }
    at_command = argv[2];
    first_option = 3;
  }
  for (int i = first_option; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--fresh") {
      env.fresh = true;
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
    return cmd_status(env);
  }
  if (cmd == "at") {
    return cmd_at(env, at_command);
  }
  return usage();
}
