// The one way the system starts another program: by name, with an argument
// vector, never through a shell unless running a command line is the feature.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct RunOptions {
  int timeout_ms = -1;          // -1 waits as long as it takes; on expiry the
                                // program's process group is killed
  bool capture = true;          // standard output through a pipe into output
  bool merge_stderr = false;    // standard error into the same pipe
  size_t max_output = 1 << 20;  // output beyond this is read and dropped
  std::string_view input;       // written to standard input (else /dev/null)
};

struct RunResult {
  bool started = false;   // false: the program could not be started
  int status = -1;        // exit status; 128 + signal when killed by one
  bool timed_out = false;
  std::string output;
  bool ok() const { return started && !timed_out && status == 0; }
};

// A SpawnOptions output descriptor that sends the output to /dev/null.
inline constexpr int kSpawnDiscard = -2;

struct SpawnOptions {
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: inherited; kSpawnDiscard: /dev/null
  int stderr_fd = -1;  // -1: inherited; kSpawnDiscard: /dev/null
  // "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
};

// Every program started here (spawn_program, run_program, spawn_detached,
// run_shell) gets the same set-up: standard input, output and error as asked
// and no other descriptor of the caller, default signal dispositions and an
// empty signal mask, in a process group (spawn_detached: a session) of its own.

// Starts argv[0], found through PATH, in a process group of its own, and
// returns its pid without waiting (the caller reaps it); -1 when it could not be started.
pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Runs argv[0], found through PATH, and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Starts argv[0] without waiting, in a session of its own; the program is not
// left as a zombie. With delay_ms it sleeps that long before it runs, so a
// caller can finish (send its answer) first; with discard_output its output
// goes to /dev/null instead of the caller's. 0 when it was started, else -1.
int spawn_detached(const std::vector<std::string>& argv, unsigned delay_ms = 0,
                   bool discard_output = false);

// Runs a command line with /bin/sh -c. Only for the features whose job is to
// run a configured or requested command line.
RunResult run_shell(std::string_view command_line, const RunOptions& opt = {});

// The full path of a program found through PATH, or "" when there is none.
std::string find_program(std::string_view name);

}  // namespace kiv
