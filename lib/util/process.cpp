// Program runner: posix_spawn with a pipe, a time-out and the exit status.
#include "kiv/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/fd.h"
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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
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

pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  if (argv.empty()) {
    return -1;
  }
  std::string exe = find_program(argv[0]);
  if (exe.empty()) {
    return -1;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    envs.emplace_back(*e);
  }
  for (const auto& add : opt.env) {
    std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
    envs.push_back(add);
  }
  std::vector<char*> cenv = make_argv(envs);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opt.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opt.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opt.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opt.stdout_fd, 1);
  }
  if (opt.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opt.stderr_fd, 2);
  }
  // Default dispositions and an empty mask whatever the caller blocked, and a
  // process group of its own so that a time-out or a stop ends all of it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  auto cargv = make_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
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
  // Double fork: the intermediate child exits at once, so the program is
  // adopted by init and never waits as a zombie of the caller.
  pid_t mid = ::fork();
  if (mid < 0) {
    return -1;
  }
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        if (discard_output) {
          ::dup2(devnull, 1);
          ::dup2(devnull, 2);
        }
      }
      timespec left{static_cast<time_t>(delay_ms / 1000), static_cast<long>(delay_ms % 1000) * 1000000L};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
      ::execve(exe.c_str(), cargv.data(), environ);
      ::_exit(127);
    }
    ::_exit(pid < 0 ? 1 : 0);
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
