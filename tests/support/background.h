// A program a test starts in the background, its output appended to a log
// file; ended with SIGTERM (then SIGKILL) when the object goes.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

class Background {
 public:
  // argv[0] is found through PATH; extra_env entries ("NAME=value") are added
  // to the test's environment.
  Background(const std::vector<std::string>& argv, const std::string& log,
             const std::vector<std::string>& extra_env = {});
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once the program has ended by itself within limit_ms
  // (128 + signal when a signal ended it); nothing while it still runs.
  std::optional<int> wait_exit(int limit_ms);
  // true once the file at path exists (a pid file, a socket: the program is
  // ready); false after limit_ms or as soon as the program has ended.
  bool wait_file(const std::string& path, int limit_ms = 5000);
  // Sends sig, waits up to 3 s, then SIGKILL; the exit status.
  int stop(int sig = SIGTERM);

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls cond every 20 ms for at most limit_ms; true once it held.
bool eventually(const std::function<bool()>& cond, int limit_ms = 5000);

}  // namespace kiv::test
