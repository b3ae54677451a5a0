// kiv_infogen: builds the volatile identity package /tmp/kiv_info at start-up
// from the factory data in flash partition 3 and the firmware version files.
//
//   sn        the 10 bytes at 0xE030 of partition 3 as 20 upper-case hex digits
//   psw       the 8 bytes at 0xE050, as text (up to the first NUL)
//   ver, hwver, buildtime   contents of /etc/ver, /etc/hwver, /etc/buildtime
//
// The partition is copied to /tmp/3 first and read from the copy. Before the
// read the tool waits 5 s; $KIV_INFOGEN_WAIT_MS (decimal milliseconds)
// replaces that pause, so that the simulator and tests need not wait.
// Every key goes through the configuration store in one commit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/hex.h"
#include "kiv/log.h"
#include "kiv/paths.h"
#include "kiv/status_package.h"
#include "kiv/time.h"
#include "kiv/uci.h"

namespace {

constexpr const char* kIdent = "KIV_INFOGEN";
constexpr const char* kFlash = "/dev/mtdblock3";
constexpr const char* kFlashCopy = "/tmp/3";
constexpr const char* kInfoPackage = "kiv_info";
constexpr off_t kSnOffset = 57392;   // 0xE030
constexpr off_t kPswOffset = 57424;  // 0xE050
constexpr size_t kSnLen = 10;
constexpr size_t kPswLen = 8;
constexpr uint64_t kDefaultWaitMs = 5000;
constexpr const char* kPrintPrefix = "*********sn*********";

// Copies the partition as dd would: everything that can be read. A missing
// partition leaves no copy (the reads below then find nothing).
void copy_partition(const std::string& from, const std::string& to) {
  kiv::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    std::fprintf(stderr, "kiv_infogen: cannot open %s: %s\n", kFlash, std::strerror(errno));
    return;
  }
  // The copy holds the device password: readable by its owner only.
  kiv::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    std::fprintf(stderr, "kiv_infogen: cannot create %s: %s\n", kFlashCopy, std::strerror(errno));
    return;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (!kiv::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      return;
    }
  }
}

// Reads up to len bytes at off; what cannot be read stays zero.
void read_at(int fd, off_t off, unsigned char* dst, size_t len) {
  std::memset(dst, 0, len);
  if (fd < 0) {
    return;
  }
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, dst + got, len - got, off + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
}

uint64_t wait_ms() {
  const char* env = std::getenv("KIV_INFOGEN_WAIT_MS");
  if (env == nullptr || *env == '\0') {
    return kDefaultWaitMs;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(env, &end, 10);
  if (errno != 0 || *end != '\0' || env[0] == '-') {
    return kDefaultWaitMs;
  }
  return v;
}

// The value a version file gives a shell variable through $(cat file):
// the contents without trailing line feeds. false when the file is missing.
bool version_file(const char* sys, std::string& value) {
  if (!kiv::read_file(kiv::sys_path(sys), value)) {
    return false;
  }
  while (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  return true;
}

void ensure_info_file() {
  const std::string file = kiv::status_package_path(kInfoPackage);
  const std::string path = kiv::sys_path(file);
  if (::access(path.c_str(), F_OK) == 0) {
    return;
  }
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  static constexpr char kLine[] = "config kiv_info info\n";
  if (!fd || ::write(fd.get(), kLine, sizeof kLine - 1) != static_cast<ssize_t>(sizeof kLine - 1)) {
    std::fprintf(stderr, "kiv_infogen: cannot create %s\n", file.c_str());
  }
}

}  // namespace

int main() {
  copy_partition(kiv::sys_path(kFlash), kiv::sys_path(kFlashCopy));
  kiv::Fd copy(::open(kiv::sys_path(kFlashCopy).c_str(), O_RDONLY | O_CLOEXEC));
  kiv::sleep_ms(wait_ms());

  unsigned char sn[kSnLen];
  unsigned char psw_raw[kPswLen + 1];
  read_at(copy.get(), kSnOffset, sn, kSnLen);
  read_at(copy.get(), kPswOffset, psw_raw, kPswLen);
  psw_raw[kPswLen] = '\0';
  copy.reset();

  ensure_info_file();

  const std::string sn_hex = kiv::hex_encode(sn, kSnLen, kiv::HexCase::Upper);
  const std::string psw(reinterpret_cast<const char*>(psw_raw));
  kiv::log_register_secret(psw);

  std::vector<std::pair<std::string, std::string>> keys;
  keys.emplace_back("info.sn", sn_hex);
  std::printf("%suci -c /tmp set kiv_info.info.sn=\"%s\"\n", kPrintPrefix, sn_hex.c_str());
  keys.emplace_back("info.psw", psw);
  // The device password is never shown: the command is printed masked.
  std::printf("%suci -c /tmp set kiv_info.info.psw=\"******\"\n", kPrintPrefix);

  static constexpr std::pair<const char*, const char*> kVersions[] = {
      {"/etc/ver", "info.ver"}, {"/etc/hwver", "info.hwver"}, {"/etc/buildtime", "info.buildtime"}};
  for (const auto& [file, key] : kVersions) {
    std::string value;
    if (version_file(file, value)) {
      keys.emplace_back(key, value);
    }
  }
  std::fflush(stdout);
  std::erase_if(keys, [](const auto& kv) {
    // A value the store refuses is left out instead of failing the others.
    if (kiv::uci::valid_value(kv.second)) {
      return false;
    }
    std::fprintf(stderr, "kiv_infogen: %s holds control characters, not stored\n", kv.first.c_str());
    return true;
  });

  kiv::uci::Error err = kiv::status_set_many(kInfoPackage, keys);
  if (err != kiv::uci::UCI_OK) {
    const std::string file = kiv::status_package_path(kInfoPackage);
    std::fprintf(stderr, "kiv_infogen: writing %s failed: %s\n", file.c_str(), kiv::uci::error_text(err));
    KIV_LOG(kIdent, 3, "writing %s failed: %s", file.c_str(), kiv::uci::error_text(err));
  }
  return 0;
}
