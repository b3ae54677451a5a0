// Operations whose job is to run a command line: shell_get and
// get_param_cmd. The line runs through kiv::run_shell; its output is read
// from a pipe and cut the way each operation promises.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kiv/param.h"
#include "kiv/process.h"
#include "kiv/profile.h"
#include "kiv/text.h"
#include "param_internal.h"

int shell_get(const char* cmd, char* out, size_t n) {
  if (cmd == nullptr || out == nullptr) {
    return -1;
  }
  kiv::RunOptions opt;
  // Enough for what the gathering can keep; the rest is read and dropped.
  opt.max_output = 8192;
  kiv::RunResult r = kiv::run_shell(cmd, opt);
  if (!r.started) {
    return -1;
  }
  kiv::copy_text(out, n, kiv::param::gather_tool_output(r.output, n));
  return 0;
}

int get_param_cmd(const char* cmd, char* dst, size_t capacity) {
  if (dst == nullptr) {
    return -1;
  }
  if (capacity > 0) {
    std::memset(dst, 0, capacity);
  }
  if (cmd == nullptr) {
    return -1;
  }
  const size_t want = capacity > 0 ? capacity - 1 : 0;
  kiv::RunOptions opt;
  opt.max_output = want;
  errno = 0;
  kiv::RunResult r = kiv::run_shell(cmd, opt);
  if (!r.started) {
    std::printf("get_param_cmd error:%s\n", std::strerror(errno != 0 ? errno : ECHILD));
    return -1;
  }
  std::string_view text(r.output);
  text = text.substr(0, std::min(want, text.find_first_of(std::string_view("\r\n\0", 3))));
  kiv::copy_text(dst, capacity, text);
  if (kiv::program_profile() == kiv::Profile::Cloud) {
    if (r.output.size() < want) {
      std::puts("fp return eof");
    }
    std::printf("%s\n", kiv::param::printable(dst).c_str());
  }
  return 0;
}
