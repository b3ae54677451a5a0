#include "dtu_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "kiv/process.h"
#include "net_publish.h"

namespace dtu_test {

// Polls every 20 ms and checks once more after the deadline, so a condition that turns true at the
// last moment still counts and a timeout of 0 still gives one check.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

namespace {

// Reads what is readable within timeout_ms into out; false on end or error.
bool read_some(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out or poll error means no data yet, not the end; only a zero recv (peer closed) or a
  // hard recv error returns false.
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Stops once pending holds n bytes, time runs out or the peer ends, then returns the whole buffer,
// which can exceed n: with n = 5, chunks "abc" and "defgh" give "abcdefgh".
std::string take_from(int fd, std::string& pending, size_t n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd >= 0 && pending.size() < n && std::chrono::steady_clock::now() < end) {
    if (!read_some(fd, pending, 20)) break;
  }
  std::string out;
  out.swap(pending);
  return out;
}

// Unlike take_from it keeps reading for the whole window and stops early only when the peer ends.
std::string drain_from(int fd, std::string& pending, int window_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
  while (fd >= 0 && std::chrono::steady_clock::now() < end) {
    if (!read_some(fd, pending, 20)) break;
  }
  std::string out;
  out.swap(pending);
  return out;
}

bool send_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failure instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// SIGTERM first, then after 5 s SIGKILL and a blocking wait, so a hung child can't outlive the
// test.
void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  bool done = wait_for(
      [&] {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);  // ended, or reaped by the test
      },
      5000);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  // A second call, such as the destructor's after stop_dtu, then does nothing.
  pid = -1;
}

}  // namespace

// ---- TcpServer ------------------------------------------------------------------

namespace {
// A listening socket on 127.0.0.1:port (0: a free port).
kiv::Fd listen_on(uint16_t port) {
  kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0) {
    fd.reset();
  }
  return fd;
}
}  // namespace

TcpServer::TcpServer() {
  listener_ = listen_on(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

bool TcpServer::reopen_listener() {
  listener_ = listen_on(port_);
  return listener_.valid();
}

bool TcpServer::accept_client(int timeout_ms) {
  pollfd p{listener_.get(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  // A new connection replaces and closes the previous one; pending is cleared so its unread bytes
  // don't reach the next take.
  client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  pending_.clear();
  return client_.valid();
}

std::string TcpServer::take(size_t n, int timeout_ms) { return take_from(client_.get(), pending_, n, timeout_ms); }
std::string TcpServer::drain(int window_ms) { return drain_from(client_.get(), pending_, window_ms); }
bool TcpServer::send(const std::string& bytes) { return client_.valid() && send_all(client_.get(), bytes); }

void client_of(Options& o, char letter, const TcpServer& server) {
  // For letter 'b' the keys become socket.sb_enable, socket.sb_type, socket.sb_server and
  // socket.sb_port.
  const std::string p = std::string("socket.s") + letter + "_";
  o[p + "enable"] = "ON";
  o[p + "type"] = "TCPC";
  o[p + "server"] = "127.0.0.1";
  o[p + "port"] = std::to_string(server.port());
}

// ---- DtuRig ---------------------------------------------------------------------

DtuRig::DtuRig() {
  fakebin_ = sb_.path("/fakebin");
  for (const char* prog : {"kiv_altsend", "reboot.sh"}) {
    sb_.write(std::string("/fakebin/") + prog,
              std::string("#!/bin/sh\necho \"") + prog + " $*\" >> \"$KIV_ROOT/calls.log\"\n");
    ::chmod((fakebin_ + "/" + prog).c_str(), 0755);
  }
  sb_.write("/tmp/module_info",
            "\nconfig info 'info'\n\toption imei '861234567890123'\n\toption iccid '89860012345678901234'\n");
  // A rig has a valid option file even if the test never calls configure.
  configure({});
  // The device's network as the kernel shows it: the cellular default route.
  simcommon::publish_network();
}

DtuRig::~DtuRig() {
  device_.reset();
  stop_process(dtu_pid_);
  stop_process(mcu_pid_);
}

void DtuRig::configure(const Options& opts) {
  // Each call starts again from these defaults; options from an earlier call don't carry over.
  Options all = {
      {"uart2.baud", "115200"},          {"uart2.parity", "NONE"},       {"uart2.data", "8"},
      {"uart2.stop", "1"},               {"uart2.flow", "NFC"},          {"uart2.mode", "0"},
      {"uart2.ft", "20"},                {"uart2.fl", "1024"},           {"basic.wkmod", "NET"},
      {"basic.cmdpw_default", "demo.ab#"}, {"basic.cloud_id", "KV0001"}, {"basic.cloud_psw", "pw000001"},
      {"basic.cloud_login_key", "25edc4a730a74d818c1c36d94a5501a9"},
      {"basic.nodata_rcen", "OFF"},      {"basic.nodata_rctim", "3600"}, {"basic.nodata_rstim", "36000"},
  };
  for (const auto& [k, v] : opts) {
    // A leading "kiv_dtu." (8 characters) is dropped, so "kiv_dtu.uart2.baud" and "uart2.baud" set
    // the same option.
    std::string key = k.rfind("kiv_dtu.", 0) == 0 ? k.substr(8) : k;
    all[key] = v;
  }
  std::map<std::string, std::string> sections;
  // "uart2.baud" adds option baud to section uart2; both maps are ordered, so sections and options
  // come out sorted by name.
  for (const auto& [k, v] : all) {
    const size_t dot = k.find('.');
    sections[k.substr(0, dot)] += "\toption " + k.substr(dot + 1) + " '" + v + "'\n";
  }
  std::string text;
  for (const auto& [sec, body] : sections) {
    // Section uart2 gets type uart; every other section uses its name as its type.
    text += "\nconfig " + std::string(sec == "uart2" ? "uart" : sec) + " '" + sec + "'\n" + body;
  }
  sb_.write("/etc/config/kiv_dtu", text);
}

bool DtuRig::start_mcu(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kiv::test::bin("mcu_sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  kiv::Fd log(::open(sb_.path("/tmp/mcu_sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  kiv::SpawnOptions opt;
  opt.stdout_fd = log.get();
  opt.stderr_fd = log.get();
  mcu_pid_ = kiv::spawn_program(argv, opt);
  if (mcu_pid_ <= 0) return false;
  // Spawning isn't readiness: waits up to 5 s for mcu_sim to create its serial socket and
  // /dev/ttyS0.
  return wait_for([&] { return sb_.exists("/tmp/mcu_sim.serial") && sb_.exists("/dev/ttyS0"); }, 5000);
}

bool DtuRig::start_dtu() {
  kiv::Fd out(::open(sb_.path("/tmp/kiv_dtu.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  kiv::SpawnOptions opt;
  opt.stdout_fd = out.get();
  opt.stderr_fd = out.get();
  const char* path = std::getenv("PATH");
  opt.env = {"PATH=" + fakebin_ + ":" + std::string(KIV_SOURCE_DIR) + "/sim/platform/bin:" + KIV_BIN_DIR + ":" +
                 (path ? path : ""),
             "KIV_DTU_TIME_DIVISOR=10"};
  dtu_pid_ = kiv::spawn_program({kiv::test::bin("kiv_dtu")}, opt);
  // True once spawned; nothing waits for the daemon to be ready.
  return dtu_pid_ > 0;
}

void DtuRig::stop_dtu() { stop_process(dtu_pid_); }

int DtuRig::signal_dtu(int sig) {
  if (dtu_pid_ <= 0) return -1;
  ::kill(dtu_pid_, sig);
  int st = -1;
  // The raw wait status, to be read with WIFEXITED or WIFSIGNALED.
  const bool ended = wait_for([&] { return ::waitpid(dtu_pid_, &st, WNOHANG) == dtu_pid_; }, 10000);
  if (!ended) {
    stop_process(dtu_pid_);
    return -1;
  }
  dtu_pid_ = -1;
  return st;
}

bool DtuRig::dtu_alive() {
  if (dtu_pid_ <= 0) return false;
  int st = 0;
  // 0 means still running; an ended child is reaped here, and later calls fail and also give
  // false.
  return ::waitpid(dtu_pid_, &st, WNOHANG) == 0;
}

int DtuRig::dtu_fd_count() {
  // Counts entries except . and ..; -1 when the directory can't be opened, as when dtu_pid_ is -1.
  const std::string dir = "/proc/" + std::to_string(dtu_pid_) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

bool DtuRig::device_connect() {
  device_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = sb_.path("/tmp/mcu_sim.serial");
  // The path plus its NUL must fit in sun_path; a longer path fails rather than being cut.
  if (p.size() >= sizeof a.sun_path) return false;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  return ::connect(device_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool DtuRig::device_send(const std::string& bytes) { return send_all(device_.get(), bytes); }
std::string DtuRig::device_take(size_t n, int timeout_ms) { return take_from(device_.get(), device_pending_, n, timeout_ms); }
std::string DtuRig::device_drain(int window_ms) { return drain_from(device_.get(), device_pending_, window_ms); }

std::string DtuRig::mcu_ctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {kiv::test::bin("mcu_sim"), "ctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  return kiv::test::run(argv).out;
}

std::vector<std::string> DtuRig::calls() {
  std::vector<std::string> out;
  // One entry per recorded line, in call order.
  std::istringstream in(sb_.read("/calls.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string DtuRig::dtu_log() { return sb_.read("/var/log/KIV_DTU.log"); }
std::string DtuRig::dtu_stdout() { return sb_.read("/tmp/kiv_dtu.out"); }

}  // namespace dtu_test
