// "mcu_sim ctl ...": sends one control command to the running MCU and
// prints its answer. Exit status 0 for "OK", 1 for "ERR" or no MCU.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kiv/fd.h"
#include "kiv/paths.h"
#include "mcu_sim.h"

namespace mcu_sim {

int run_ctl(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs("usage: mcu_sim ctl <command> [args...] (try mcu_sim --help)\n", stderr);
    return 2;
  }
  if (kiv::sandbox_root().empty()) {
    std::fputs("mcu_sim: KIV_ROOT is not set, refusing to run\n", stderr);
    return 1;
  }
  std::string line;
  for (const auto& a : args) {
    if (a.find_first_of("\r\n") != std::string::npos) {
      std::fputs("mcu_sim: line breaks are not allowed in a command\n", stderr);
      return 2;
    }
    line += (line.empty() ? "" : " ") + a;
  }
  line += "\n";

  const std::string path = kiv::sys_path(kControlPath);
  kiv::Fd fd(connect_unix(path));
  if (!fd) {
    std::fprintf(stderr, "mcu_sim: no MCU at %s\n", path.c_str());
    return 1;
  }
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::fputs("mcu_sim: send failed\n", stderr);
    return 1;
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  // The last line is the verdict; what comes before it is the result.
  if (!answer.empty() && answer.back() == '\n') {
    answer.pop_back();
  }
  size_t cut = answer.rfind('\n');
  std::string verdict = cut == std::string::npos ? answer : answer.substr(cut + 1);
  std::string body = cut == std::string::npos ? "" : answer.substr(0, cut + 1);
  std::fputs(body.c_str(), stdout);
  if (verdict == "OK") {
    return 0;
  }
  std::fprintf(stderr, "mcu_sim: %s\n", verdict.empty() ? "no answer" : verdict.c_str());
  return 1;
}

}  // namespace mcu_sim
