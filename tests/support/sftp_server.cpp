/*
 * Brings up a private sshd for SFTP use and checks that it serves the current user. The
 * constructor runs a chain of steps and stops at the first failure, leaving a reason in why_. It
 * checks for sshd and an account entry, creates /run/sshd when running as root and it is missing,
 * and makes a temporary directory holding the host and user keys. It then starts sshd through
 * start_once() up to three times, writes a known_hosts entry, and finally logs in once with the
 * sftp client. port_ is set only by a successful start and reset to 0 if that login fails, so ok()
 * reflects the whole chain.
 */
#include "sftp_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/process.h"
#include "mosquitto.h"  // free_tcp_port

namespace kiv::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes an unencrypted ed25519 key pair at file and file.pub. On failure the tool's combined
// output goes into failure and the result is false.
bool keygen(const std::string& file, std::string& failure) {
  kiv::RunOptions opt;
  opt.merge_stderr = true;
  opt.timeout_ms = 30000;
  kiv::RunResult r =
      kiv::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kiv-test", "-f", file}, opt);
  if (!r.ok()) failure = "ssh-keygen failed: " + r.output;
  return r.ok();
}

}  // namespace

SftpServer::SftpServer() {
  if (::access(kSshd, X_OK) != 0) {
    why_ = "no sshd at /usr/sbin/sshd";
    return;
  }
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) {
    why_ = "the test's user has no account entry";
    return;
  }
  user_ = pw->pw_name;
  // Only root needs the directory, and an existing one is left as it is.
  if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0 && ::mkdir("/run/sshd", 0755) != 0) {
    why_ = "sshd's privilege separation directory /run/sshd is missing and cannot be made";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "kivsftpXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  fs::create_directories(files());
  // why_ already holds the keygen failure when this returns.
  if (!keygen(dir_ + "/host_key", why_) || !keygen(key_file(), why_)) return;
  // The user's public key becomes the only authorised key.
  fs::copy_file(key_file() + ".pub", dir_ + "/authorized_keys");
  // A port may be taken between the probe and sshd's bind: a few attempts.
  std::string failure;
  // start_once sets port_ only on success, so the loop stops at the first start that works. A
  // failed attempt's child is dropped before the next attempt.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    if (!start_once(failure)) proc_.reset();
  }
  if (port_ == 0) {
    why_ = "sshd did not start as user " + user_ + ": " + failure;
    return;
  }
  // The .pub line starts with the key type and the base64 key. The trailing comment is not read.
  std::istringstream pub(slurp(dir_ + "/host_key.pub"));
  std::string type, key;
  pub >> type >> key;
  // A non-default port is written as [host]:port, the form the client's StrictHostKeyChecking=yes
  // lookup below must match.
  std::ofstream(known_hosts()) << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n";
  // sshd may run and still refuse the account (a locked one, say): one
  // session of OpenSSH's own client tells.
  kiv::RunOptions opt;
  opt.merge_stderr = true;
  opt.timeout_ms = 30000;
  opt.input = "pwd\n";
  // -F /dev/null ignores any user ssh configuration and BatchMode forbids prompts. -b - reads the
  // batch command "pwd" from stdin, so the probe either logs in with the generated key or fails
  // without waiting for input.
  kiv::RunResult probe = kiv::run_program(
      {"sftp", "-F", "/dev/null", "-b", "-", "-P", std::to_string(port_), "-i", key_file(), "-o",
       "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes", "-o",
       "UserKnownHostsFile=" + known_hosts(), user_ + "@127.0.0.1"},
      opt);
  // The server is stopped and port_ cleared, so ok() is false even though sshd was running.
  if (!probe.ok()) {
    why_ = "sshd does not admit user " + user_ + ": " + probe.output + log();
    proc_.reset();
    port_ = 0;
  }
}

bool SftpServer::start_once(std::string& failure) {
  const int port = free_tcp_port();
  if (port <= 0) {
    failure = "no free port";
    return false;
  }
  const std::string config = dir_ + "/sshd_config";
  // The pid file from an earlier attempt is removed so that wait_file waits for this run's file.
  const std::string pid_file = dir_ + "/sshd.pid";
  ::unlink(pid_file.c_str());
  std::ofstream(config) << "ListenAddress 127.0.0.1:" << port << "\n"
                        << "HostKey " << dir_ << "/host_key\n"
                        << "PidFile " << pid_file << "\n"
                        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
                        << "StrictModes no\n"
                        << "PubkeyAuthentication yes\n"
                        << "PasswordAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "PermitRootLogin prohibit-password\n"
                        << "UsePAM no\n"
                        << "AllowUsers " << user_ << "\n"
                        << "AllowTcpForwarding no\n"
                        << "X11Forwarding no\n"
                        << "Subsystem sftp internal-sftp\n"
                        << "ForceCommand internal-sftp\n"
                        << "LogLevel VERBOSE\n";
  // -D keeps sshd in the foreground as the Background child, and -e sends its log to stderr, which
  // is collected in sshd.log.
  proc_ = std::make_unique<Background>(std::vector<std::string>{kSshd, "-D", "-e", "-f", config},
                                       dir_ + "/sshd.log");
  // The pid file appearing within 20 s counts as a successful start. Otherwise sshd's log becomes
  // the failure text.
  if (!proc_->wait_file(pid_file, 20000)) {
    failure = log();
    return false;
  }
  // The port is recorded only here, after the start succeeded.
  port_ = port;
  return true;
}

SftpServer::~SftpServer() {
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string SftpServer::log() const { return slurp(dir_ + "/sshd.log"); }

}  // namespace kiv::test
