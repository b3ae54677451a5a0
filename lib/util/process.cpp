// Program runner: posix_spawn with a pipe, a time-out and the exit status.
#include "kiv/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/time.h"

extern char** environ;

namespace kiv {
namespace {

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus);
  }
  if (WIFSIGNALED(wstatus)) {
    return 128 + WTERMSIG(wstatus);
  }
  return -1;
}

}  // namespace

std::string find_program(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  if (name.find('/') != std::string_view::npos) {
    return std::string(name);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string cand = dir.empty() ? "." : std::string(dir);
    cand.push_back('/');
    cand.append(name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

// The one child set-up of every program the system starts: descriptors 0-2
// as asked and nothing else inherited, default signal dispositions (a daemon's
// ignored SIGPIPE is not passed on) and an empty signal mask, in a process
// group or session of its own. Prepared before the start, so that the
// process that starts the program (possibly a fork of a threaded daemon)
// allocates nothing.
class ChildSetup {
 public:
  enum class Group { kOwn, kSession };

  ChildSetup(const SpawnOptions& opt, Group group) {
    posix_spawn_file_actions_init(&fa_);
    if (opt.stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa_, opt.stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    }
    add_output(1, opt.stdout_fd);
    add_output(2, opt.stderr_fd);
    close_inherited();

    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::kSession) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~ChildSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;

  // 0 and the pid, or an errno value.
  int start(pid_t* pid, const char* exe, char* const* argv, char* const* envp) const {
    return posix_spawn(pid, exe, &fa_, &attr_, argv, envp);
  }

 private:
  // kSpawnDiscard: /dev/null; -1: the caller's own descriptor stays.
  void add_output(int target, int fd) {
    if (fd == kSpawnDiscard) {
      posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", O_WRONLY, 0);
    } else if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa_, fd, target);
    }
  }

  // Closes in the child every descriptor above 2 that the caller holds
  // without O_CLOEXEC (after the dup2s above, which may use one of them).
  // Not posix_spawn_file_actions_addclosefrom_np: glibc 2.36 then leaves the
  // child with every signal blocked.
  void close_inherited() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
      for (int fd = 3; fd < kScanWithoutProc; ++fd) {
        close_if_inherited(fd);
      }
      return;
    }
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > 2 && fd != own && fd <= INT32_MAX) {
        close_if_inherited(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
  }
  void close_if_inherited(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      posix_spawn_file_actions_addclose(&fa_, fd);
    }
  }

  static constexpr int kScanWithoutProc = 1024;
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    envs.emplace_back(*e);
  }
  for (const auto& add : additions) {
    std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
    envs.push_back(add);
  }
  return envs;
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty()) {
    return -1;
  }
  std::string exe = find_program(argv[0]);
  if (exe.empty()) {
    return -1;
  }
  std::vector<std::string> envs = environment_with(opt.env);
  std::vector<char*> cenv = make_argv(envs);
  auto cargv = make_argv(argv);
  ChildSetup setup(opt, ChildSetup::Group::kOwn);
  pid_t pid = -1;
  return setup.start(&pid, exe.c_str(), cargv.data(), cenv.data()) == 0 ? pid : -1;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult res;

  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (opt.capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return res;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (!opt.input.empty() && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return res;
  }
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);

  SpawnOptions so;
  so.stdin_fd = in_r.get();
  so.stdout_fd = out_w.get();
  so.stderr_fd = opt.merge_stderr ? out_w.get() : -1;
  pid_t pid = spawn_program(argv, so);
  if (pid < 0) {
    return res;
  }
  res.started = true;
  out_w.reset();
  in_r.reset();

  if (in_w) {
    // Small inputs only: the pipe buffer takes them without blocking on output.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    write_all(in_w.get(), opt.input);
    sigaction(SIGPIPE, &old, nullptr);
    in_w.reset();
  }

  const uint64_t deadline = opt.timeout_ms >= 0 ? mono_ms() + static_cast<uint64_t>(opt.timeout_ms) : 0;
  if (out_r) {
    char buf[4096];
    for (;;) {
      int wait_ms = -1;
      if (opt.timeout_ms >= 0) {
        uint64_t now = mono_ms();
        if (now >= deadline) {
          res.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(deadline - now);
      }
      pollfd p{out_r.get(), POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) {
        continue;
      }
      if (pr == 0) {
        res.timed_out = true;
        break;
      }
      ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      size_t room = opt.max_output > res.output.size() ? opt.max_output - res.output.size() : 0;
      res.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }

  int wstatus = 0;
  if (res.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else if (opt.timeout_ms >= 0) {
    // Output closed (or not captured): wait for the exit within the time left.
    for (;;) {
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        res.status = decode_status(wstatus);
        return res;
      }
      if (w < 0 && errno != EINTR) {
        return res;
      }
      if (mono_ms() >= deadline) {
        res.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        break;
      }
      sleep_ms(2);
    }
  }
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      return res;
    }
  }
  res.status = decode_status(wstatus);
  return res;
}

int spawn_detached(const std::vector<std::string>& argv, unsigned delay_ms, bool discard_output) {
  if (argv.empty()) {
    return -1;
  }
  std::string exe = find_program(argv[0]);
  if (exe.empty()) {
    return -1;
  }
  auto cargv = make_argv(argv);
  SpawnOptions so;
  if (discard_output) {
    so.stdout_fd = kSpawnDiscard;
    so.stderr_fd = kSpawnDiscard;
  }
  ChildSetup setup(so, ChildSetup::Group::kSession);
  // The intermediate child exits at once, so the caller does not wait for the
  // delay; the one below it waits, starts the program and exits, so the
  // program is adopted by init and never waits as a zombie of the caller.
  pid_t mid = ::fork();
  if (mid < 0) {
    return -1;
  }
  if (mid == 0) {
    pid_t waiter = ::fork();
    if (waiter == 0) {
      timespec left{static_cast<time_t>(delay_ms / 1000), static_cast<long>(delay_ms % 1000) * 1000000L};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
      pid_t pid = -1;
      ::_exit(setup.start(&pid, exe.c_str(), cargv.data(), environ) == 0 ? 0 : 127);
    }
    ::_exit(waiter < 0 ? 1 : 0);
  }
  int wstatus = 0;
  while (::waitpid(mid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) ? 0 : -1;
}

RunResult run_shell(std::string_view command_line, const RunOptions& opt) {
  return run_program({"/bin/sh", "-c", std::string(command_line)}, opt);
}

}  // namespace kiv
