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
#include <vector>

#include "kiv/uci.h"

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

// Lays out package p of the sandbox: its file, and its change file (none
// when pending is null).
inline void reset_package(std::string_view file, const std::string_view* pending) {
  write_file(sandbox_root() + "/etc/config/p", file);
  const std::string changes = sandbox_root() + "/tmp/.uci/p";
  if (pending != nullptr) {
    write_file(changes, *pending);
  } else {
    ::unlink(changes.c_str());
  }
}

// Whether a package file's text parses as package p and formats as expected
// (what a commit writes must read back as the same package).
inline bool parses_back_as(std::string_view text, const std::string& expected) {
  kiv::uci::Context ctx;
  std::vector<kiv::uci::Package> back;
  return kiv::uci::parse_text(ctx, text, "p", back) == kiv::uci::UCI_OK && back.size() == 1 &&
         kiv::uci::format_package(back[0]) == expected;
}

}  // namespace kiv::fuzz

// The fuzzers that work on files start with a fresh sandbox.
#define KIV_FUZZ_SANDBOX_INITIALIZE()                     \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {  \
    kiv::fuzz::make_sandbox();                          \
    return 0;                                           \
  }
