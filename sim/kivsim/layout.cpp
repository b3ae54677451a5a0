// Sandbox lay-out: the shipped configuration, version files, flash images and
// the directories the system expects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kivsim.h"
#include "net_publish.h"

namespace kivsim {
namespace fs = std::filesystem;

// Each path is plain concatenation onto env.root, so the root must be absolute with no trailing
// slash: a root of /x/sandbox gives /x/sandbox/tmp/sim and /x/sandbox/tmp/sim/kivsim.pid.
std::string sim_dir(const Env& env) { return env.root + "/tmp/sim"; }
std::string pid_file(const Env& env) { return sim_dir(env) + "/kivsim.pid"; }
std::string state_file(const Env& env) { return sim_dir(env) + "/kivsim.state"; }
std::string log_dir(const Env& env) { return env.root + "/var/log"; }
std::string queue_dir(const Env& env) { return env.root + "/tmp/ipc/msgqueue"; }
std::string requests_dir(const Env& env) { return sim_dir(env) + "/requests"; }
std::string restarts_file(const Env& env) { return sim_dir(env) + "/restarts"; }

void export_environment(const Env& env) {
  ::setenv("KIV_ROOT", env.root.c_str(), 1);
  ::setenv("KIV_LOG_DIR", log_dir(env).c_str(), 1);
  std::string path = env.source_dir + "/sim/platform/bin:" + env.bin_dir;
  // An unset or empty PATH adds nothing, so no trailing colon appears; an empty entry would make
  // the shell search the current directory.
  if (const char* old = std::getenv("PATH"); old != nullptr && *old != '\0') {
    path.append(":").append(old);
  }
  ::setenv("PATH", path.c_str(), 1);
}

namespace {

// The image is 65536 bytes and every field below fits inside it: psw, for example, covers 0xE050
// up to 0xE057.
constexpr size_t kFlashSize = 64 * 1024;
constexpr size_t kSnOffset = 0xE030;
constexpr size_t kPswOffset = 0xE050;
constexpr size_t kPswLen = 8;
constexpr size_t kWifiMacOffset = 0x04;
constexpr size_t kWanMacOffset = 0x28;
constexpr size_t kLanMacOffset = 0x2E;

// key=value lines; '#' starts a comment line.
std::map<std::string, std::string> read_scenario(const std::string& path) {
  // When the file cannot be read, the map stays empty, so every key looks missing to the callers.
  std::map<std::string, std::string> out;
  std::string text;
  if (!kiv::read_file(path, text)) {
    std::fprintf(stderr, "kivsim: cannot read %s\n", path.c_str());
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A last line without a newline is still read. Nothing is trimmed, so "sn = 1" stores the key
    // "sn " with the value " 1".
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      // The line splits at the first '=', so a value may itself contain '='. A key that appears
      // twice keeps its later value, and a line with no '=' is skipped.
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// Hex digits into bytes at off; false when the text is not 2*len hex digits.
bool put_hex(std::string& image, size_t off, const std::string& hex, size_t len) {
  // A field of len bytes needs exactly 2*len digits: a 6-byte MAC needs 12.
  if (hex.size() != 2 * len) {
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    char* end = nullptr;
    std::string pair = hex.substr(2 * i, 2);
    // The digits are checked before strtoul because strtoul stops quietly at the first non-digit.
    // The cast to unsigned char keeps isxdigit defined for bytes above 127.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    image[off + i] = static_cast<char>(std::strtoul(pair.c_str(), &end, 16));
  }
  return true;
}

bool need(const Env& env, const std::string& path) {
  // A path is written when the caller asked for a fresh lay-out or when the path does not exist
  // yet. Existing files survive otherwise.
  return env.fresh || ::access(path.c_str(), F_OK) != 0;
}

// The platform's first-boot step: every script of /etc/uci-defaults runs once,
// in name order, and is deleted when it succeeds. The shipped scripts are
// installed again on every lay-out, as an upgrade would, so a sandbox laid
// out by an older build gets the settings added since.
int run_uci_defaults(const Env& env) {
  const std::string dir = env.root + "/etc/uci-defaults";
  std::error_code ec;
  // An unreadable source directory sets ec and yields no entries, so nothing is installed and the
  // loop ends quietly.
  for (const auto& entry : fs::directory_iterator(env.source_dir + "/packaging/files/etc/uci-defaults", ec)) {
    if (entry.is_regular_file() &&
        (kiv::make_dirs(dir) != 0 ||
         !fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string(),
                        fs::copy_options::overwrite_existing, ec))) {
      std::fprintf(stderr, "kivsim: cannot install %s\n", entry.path().c_str());
      return -1;
    }
  }
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      scripts.push_back(entry.path());
    }
  }
  // All the scripts sit in one directory, so sorting the paths sorts them by file name.
  std::sort(scripts.begin(), scripts.end());
  for (const auto& script : scripts) {
    kiv::RunOptions opt;
    opt.capture = false;
    opt.timeout_ms = 30000;
    kiv::RunResult r = kiv::run_program({"sh", script.string()}, opt);
    if (r.ok()) {
      fs::remove(script, ec);
    } else {
      // A failing script is reported but does not fail the lay-out; this function still returns 0.
      std::fprintf(stderr, "kivsim: %s failed (status %d), kept for the next start\n", script.c_str(), r.status);
    }
  }
  return 0;
}

}  // namespace

std::map<std::string, std::string> factory_data(const Env& env) {
  // The factory data always comes from the source tree's device.conf, never from the sandbox.
  return read_scenario(env.source_dir + "/sim/kivsim/device.conf");
}

std::string factory_image(const std::map<std::string, std::string>& dev) {
  // Any byte that no field below overwrites stays 0xFF.
  std::string image(kFlashSize, '\xFF');
  auto get = [&](const char* key) {
    auto it = dev.find(key);
    return it == dev.end() ? std::string() : it->second;
  };
  // A bad sn is only reported: the image is still returned, with the sn bytes left at 0xFF.
  if (!put_hex(image, kSnOffset, get("sn"), 10)) {
    std::fprintf(stderr, "kivsim: device.conf: sn must be 20 hexadecimal digits\n");
  }
  std::string psw = get("psw").substr(0, kPswLen);
  std::string field(kPswLen, '\0');
  // The password is cut or zero-padded to 8 bytes, so "abc" is stored as "abc" followed by five
  // zero bytes.
  field.replace(0, psw.size(), psw);
  image.replace(kPswOffset, kPswLen, field);
  // A missing or malformed MAC leaves its six bytes at 0xFF without any message.
  put_hex(image, kWifiMacOffset, get("wifimac"), 6);
  put_hex(image, kWanMacOffset, get("wanmac"), 6);
  put_hex(image, kLanMacOffset, get("lanmac"), 6);
  return image;
}

int lay_out_sandbox(const Env& env) {
  for (const char* dir : {"/etc/config", "/tmp", "/tmp/ipc/msgqueue", "/tmp/sim", "/var/log", "/dev"}) {
    if (kiv::make_dirs(env.root + dir) != 0) {
      std::fprintf(stderr, "kivsim: cannot create %s%s\n", env.root.c_str(), dir);
      return -1;
    }
  }

  const std::string shipped = env.source_dir + "/packaging/files/etc/config";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(shipped, ec)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::string target = env.root + "/etc/config/" + entry.path().filename().string();
    // An existing config file is kept unless the lay-out is fresh, so local edits survive a
    // restart.
    if (need(env, target)) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        std::fprintf(stderr, "kivsim: cannot copy %s: %s\n", entry.path().c_str(), ec.message().c_str());
        return -1;
      }
    }
  }
  // This catches a shipped directory that cannot be opened; a failed copy has already returned
  // inside the loop.
  if (ec) {
    std::fprintf(stderr, "kivsim: cannot read %s: %s\n", shipped.c_str(), ec.message().c_str());
    return -1;
  }

  // The simulated device's init scripts (they keep their permissions). They
  // are stand-in programs, not settings: every lay-out installs this build's.
  const std::string initd = env.root + "/etc/init.d";
  // The init scripts are copied on every lay-out, whether or not need() says so.
  for (const auto& entry : fs::directory_iterator(env.source_dir + "/sim/platform/initd", ec)) {
    std::string target = initd + "/" + entry.path().filename().string();
    if (entry.is_regular_file() &&
        (kiv::make_dirs(initd) != 0 ||
         !fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec))) {
      std::fprintf(stderr, "kivsim: cannot copy %s\n", entry.path().c_str());
      return -1;
    }
  }
  // An error from iterating the init.d source is dropped, so a missing directory there is not
  // fatal.
  ec.clear();

  auto dev = factory_data(env);
  for (const char* key : {"ver", "hwver", "buildtime"}) {
    std::string path = env.root + "/etc/" + key;
    // A version file is written only when device.conf has the key; otherwise the file stays
    // missing or unchanged.
    if (need(env, path) && dev.count(key) && !kiv::replace_file(path, dev[key] + "\n")) {
      std::fprintf(stderr, "kivsim: cannot write %s\n", path.c_str());
      return -1;
    }
  }

  const std::string image = factory_image(dev);
  // Both names of partition 3 get the same factory image.
  for (const char* part : {"/dev/mtdblock3", "/dev/mtd3"}) {
    std::string path = env.root + part;
    if (need(env, path) && !kiv::replace_file(path, image)) {
      std::fprintf(stderr, "kivsim: cannot write %s\n", path.c_str());
      return -1;
    }
  }
  std::string mtd2 = env.root + "/dev/mtdblock2";
  // Partition 2 is laid out as a blank 64 KiB image of 0xFF bytes.
  if (need(env, mtd2) && !kiv::replace_file(mtd2, std::string(kFlashSize, '\xFF'))) {
    std::fprintf(stderr, "kivsim: cannot write %s\n", mtd2.c_str());
    return -1;
  }
  // The daemons read the network's state from the kernel's files.
  if (!simcommon::publish_network()) {
    std::fprintf(stderr, "kivsim: cannot publish the network state in %s/proc and %s/sys\n", env.root.c_str(),
                 env.root.c_str());
    return -1;
  }
  // The uci-defaults scripts run last, so they act on configuration that is already laid out.
  // Their result is the lay-out's result.
  return run_uci_defaults(env);
}

}  // namespace kivsim
