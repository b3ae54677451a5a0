// A throw-away sandbox root for one test: a fresh directory set as $KIV_ROOT
// (and $KIV_LOG_DIR) for the life of the object, removed afterwards.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // The sandbox path of an absolute system path.
  std::string path(std::string_view sys) const;
  // Writes a file at a system path, creating its directories.
  void write(std::string_view sys, std::string_view contents) const;
  // Reads a file at a system path ("" when missing).
  std::string read(std::string_view sys) const;
  bool exists(std::string_view sys) const;
  // Removes every message queue keyed by a file of the sandbox's queue
  // directory (queues outlive the processes that made them).
  void remove_queues() const;

 private:
  std::string root_;
  std::string old_root_;
  std::string old_log_dir_;
  bool had_root_ = false;
  bool had_log_dir_ = false;
};

// True in a cross build: the project's own programs are built for another
// CPU and cannot be started as children of a test running under emulation.
constexpr bool cross_build() {
#ifdef KIV_TEST_CROSS
  return true;
#else
  return false;
#endif
}

// Path of a program built by the project.
std::string bin(std::string_view name);

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a program (by full path or through PATH) with the given environment
// additions and standard input; collects stdout and stderr separately.
Output run(const std::vector<std::string>& argv, std::string_view input = {},
           const std::vector<std::string>& env = {});

}  // namespace kiv::test

// Skips a test that starts one of the project's own programs.
#define KIV_REQUIRE_BUILT_PROGRAMS()                                              \
  do {                                                                           \
    if (::kiv::test::cross_build()) {                                            \
      GTEST_SKIP() << "needs the project's programs, built for another CPU";     \
    }                                                                            \
  } while (0)
