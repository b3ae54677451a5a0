/*
 * Spawns a program with its output appended to a log and tracks it through pid_, which is -1 when
 * no child is live; reap() collects the child and stores status_, which running(), wait_exit() and
 * stop() report.
 */
#include "background.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/time.h"

extern char** environ;

namespace kiv::test {

Background::Background(const std::vector<std::string>& argv, const std::string& log,
                       const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Runs after the open, so fd 2 also points at the log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Copied so data() yields the mutable char* that posix_spawnp takes.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // On failure pid_ is set to -1, so stop() then just returns status_ of -1.
  if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
}

bool Background::reap(bool block) {
  int ws = 0;
  if (pid_ > 0 && ::waitpid(pid_, &ws, block ? 0 : WNOHANG) == pid_) {
    pid_ = -1;
    // A child ended by SIGTERM gives 128 + 15 = 143.
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
  }
  return false;
}

bool Background::running() {
  reap(false);
  return pid_ > 0;
}

std::optional<int> Background::wait_exit(int limit_ms) {
  // Polls every 10 ms; a limit of 3000 allows up to 301 checks.
  for (int waited = 0; pid_ > 0 && waited <= limit_ms; waited += 10) {
    if (reap(false)) {
      return status_;
    }
    kiv::sleep_ms(10);
  }
  if (pid_ <= 0) {
    return status_;
  }
  return std::nullopt;
}

bool Background::wait_file(const std::string& path, int limit_ms) {
  // The condition also stops once the program has ended; the second access check then tells
  // readiness apart from exit.
  return eventually([&] { return ::access(path.c_str(), F_OK) == 0 || !running(); }, limit_ms) &&
         ::access(path.c_str(), F_OK) == 0;
}

int Background::stop(int sig) {
  if (pid_ <= 0) {
    return status_;
  }
  ::kill(pid_, sig);
  if (auto st = wait_exit(3000)) {
    return *st;
  }
  ::kill(pid_, SIGKILL);
  reap(true);
  // Reported as 128 + SIGKILL whatever waitpid saw.
  status_ = 128 + SIGKILL;
  return status_;
}

bool eventually(const std::function<bool()>& cond, int limit_ms) {
  const uint64_t deadline = kiv::mono_ms() + static_cast<uint64_t>(limit_ms);
  for (;;) {
    if (cond()) {
      return true;
    }
    if (kiv::mono_ms() >= deadline) {
      return false;
    }
    kiv::sleep_ms(20);
  }
}

}  // namespace kiv::test
