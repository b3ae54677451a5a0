// A throw-away sandbox root for one fuzzer process: a fresh $KIV_ROOT with the
// usual directories, removed when the process exits normally.
#pragma once
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kiv::fuzz {

inline std::string& sandbox_root() {
  static std::string root;
  return root;
}

inline void remove_sandbox() {
  if (sandbox_root().empty()) return;
  ::nftw(
      sandbox_root().c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline void make_sandbox() {
  char tmpl[] = "/tmp/kivfuzzXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  sandbox_root() = tmpl;
  ::setenv("KIV_ROOT", tmpl, 1);
  ::unsetenv("KIV_LOG_DIR");
  ::setenv("PATH", "/nonexistent", 1);
  for (const char* dir : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/var", "/var/run", "/var/log"}) {
    ::mkdir((sandbox_root() + dir).c_str(), 0755);
  }
  std::atexit(remove_sandbox);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace kiv::fuzz
