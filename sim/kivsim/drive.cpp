// The shared pieces of kivsim's scripted runs (drive.h).
#include "drive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kiv/paths.h"
#include "kiv/status_package.h"
#include "kiv/time.h"
#include "kiv/uci.h"

namespace kivsim::drive {
namespace fs = std::filesystem;

// Set by the stop signal handler; wait_until gives up once it is set.
volatile std::sig_atomic_t g_interrupted = 0;
// An overall deadline on the monotonic clock that caps every wait_until; UINT64_MAX means no cap.
uint64_t g_wait_deadline = UINT64_MAX;

namespace {
void on_signal(int) { g_interrupted = 1; }
}  // namespace

// The handlers are installed without SA_RESTART, so blocking calls interrupted by a stop signal
// return EINTR. SIGPIPE is ignored so that sends to a closed peer fail instead of ending the run.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Uses root, or a new mkdtemp directory under the temp directory when root is empty, normalized to
// an absolute path without trailing slashes. Fails on / or when the sandbox's pid file names a
// live process.
bool sandbox_for_run(const char* what, const std::string& root, const std::string& source_dir,
                     const std::string& bin_dir, Env& env) {
  env.source_dir = source_dir;
  env.bin_dir = bin_dir;
  env.fresh = true;
  std::string dir = root;
  if (dir.empty()) {
    // mkdtemp rewrites the XXXXXX in place, which is why dir.data() is passed.
    dir = (fs::temp_directory_path() / (std::string("kivsim-") + what + ".XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::fprintf(stderr, "kivsim %s: mkdtemp: %s\n", what, std::strerror(errno));
      return false;
    }
  }
  env.root = fs::absolute(dir).lexically_normal().string();
  while (env.root.size() > 1 && env.root.back() == '/') env.root.pop_back();
  if (env.root == "/") {
    std::fprintf(stderr, "kivsim %s: refusing to use / as the sandbox\n", what);
    return false;
  }
  if (process_alive(read_pid_file(pid_file(env)))) {
    std::fprintf(stderr, "kivsim %s: a device already runs in %s\n", what, env.root.c_str());
    return false;
  }
  export_environment(env);
  return true;
}

void shorten_pauses() {
  static const std::pair<const char*, const char*> kShortPauses[] = {
      {"KIV_DTU_TIME_DIVISOR", "10"}, {"KIV_ALARM_TIME_DIVISOR", "10"}, {"KIV_CLOUD_TIME_DIVISOR", "5"},
      {"KIV_OWP_TIME_DIVISOR", "5"},  {"KIV_LTE_STEP_MS", "50"},         {"KIV_LTE_TICK_MS", "50"},
      {"KIV_LTE_PULSE_MS", "1000"},   {"KIV_MODEM_SCENARIO", "fast"},
  };
  // Overwrites any existing values; only programs started after this call inherit them.
  for (const auto& [name, value] : kShortPauses) ::setenv(name, value, 1);
}

// Checks cond every 100 ms until it holds, a stop signal arrives, or the earlier of bound_ms from
// now and g_wait_deadline passes. cond is tested before the deadline, so a condition that is
// already true succeeds even after the deadline.
bool wait_until(const std::function<bool()>& cond, uint64_t bound_ms) {
  const uint64_t deadline = std::min(kiv::mono_ms() + bound_ms, g_wait_deadline);
  for (;;) {
    if (cond()) return true;
    if (g_interrupted || kiv::mono_ms() >= deadline) return false;
    kiv::sleep_ms(100);
  }
}

std::string read_text(const std::string& path) {
  std::string text;
  kiv::read_file(path, text);
  return text;
}

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  // Creates missing parent directories and truncates the file; a single short write counts as
  // failure.
  if (kiv::make_dirs(fs::path(path).parent_path().string()) != 0) return false;
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Text without a newline is returned whole.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Binding port 0 lets the kernel choose a port, and getsockname reports it through port. Any
// failure returns an empty Fd and leaves port unchanged.
kiv::Fd listen_loopback(int& port) {
  kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return kiv::Fd();
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The listener closes on return, leaving the chosen port free; returns 0 on failure.
int free_port() {
  int port = 0;
  kiv::Fd fd = listen_loopback(port);
  return fd ? port : 0;
}

kiv::Fd connect_unix(const std::string& path) {
  kiv::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path too long for sun_path with its NUL gives an empty Fd, as does a failed connect.
  if (!fd || path.size() >= sizeof a.sun_path) return kiv::Fd();
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kiv::Fd();
  return fd;
}

// Retries on EINTR; a send error or a zero-byte send returns false with the rest unsent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// got keeps everything read across checks, so want may match data from earlier calls too. Each
// check drains all readable data without blocking.
bool read_until(int fd, std::string& got, std::string_view want, uint64_t bound_ms) {
  return wait_until(
      [&] {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          char buf[2048];
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        return got.find(want) != std::string::npos;
      },
      bound_ms);
}

// Accepts every pending connection and keeps only the last one in peer. Returns false when none
// was waiting or listener is empty.
bool take_newest(const kiv::Fd& listener, kiv::Fd& peer) {
  bool any = false;
  for (pollfd p{listener.get(), POLLIN, 0}; listener && ::poll(&p, 1, 0) > 0;) {
    kiv::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) break;
    peer = std::move(fd);
    any = true;
  }
  return any;
}

// Output is appended to log; when the log cannot be opened, both stdout and stderr are discarded.
void Server::start(const std::vector<std::string>& argv, const std::string& log) {
  kiv::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  kiv::SpawnOptions so;
  so.stdout_fd = out ? out.get() : kiv::kSpawnDiscard;
  so.stderr_fd = so.stdout_fd;
  pid = kiv::spawn_program(argv, so);
}

// waitpid returns 0 only while the child runs; once it has exited, this call reaps it.
bool Server::running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

void Server::stop() {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  // Three seconds of grace after SIGTERM, checked every 20 ms, then SIGKILL and a blocking wait.
  const uint64_t deadline = kiv::mono_ms() + 3000;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (kiv::mono_ms() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    kiv::sleep_ms(20);
  }
  // Marks the server stopped, so a second stop returns at once.
  pid = -1;
}

kiv::RunResult sim_ctl(const Env& env, const char* sim, const std::vector<std::string>& args) {
  std::vector<std::string> argv{env.bin_dir + "/" + sim, "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  kiv::RunOptions opt;
  // Each control command may take at most 15 seconds.
  opt.timeout_ms = 15000;
  return kiv::run_program(argv, opt);
}

bool configure(const char* package, const std::vector<std::pair<std::string, std::string>>& values) {
  kiv::uci::Context ctx;
  if (kiv::uci::set_commit_many(ctx, package, values) != kiv::uci::UCI_OK) {
    std::fprintf(stderr, "kivsim: cannot set the options of %s\n", package);
    return false;
  }
  return true;
}

std::string config_value(const char* path) {
  kiv::uci::Context ctx;
  std::string v;
  kiv::uci::get(ctx, path, v);
  return v;
}

bool configure_scenario(int tcp_port) {
  const std::vector<std::pair<std::string, std::string>> alarm = {
      {"@alarm[0].smsenable", "1"},        {"@alarm[0].smsphone", kAlarmPhone}, {"@alarm[0].emailenable", "1"},
      {"@alarm[0].emailaddr", kAlarmMail}, {"@alarm[0].doenable", "1"},         {"@alarm[0].dolevel", "1"},
      {"@alarm[0].description", "Door contact"}, {"@alarm[0].di1on", "1"}};
  // The && chain stops at the first package that fails, and later packages are left unchanged.
  return configure("kiv_alarm", alarm) && configure("kiv_io", {{"di.di1enable", "1"}, {"di.di1mode", "0"}}) &&
         configure("kiv_dtu", {{"basic.wkmod", "NET"},
                               {"socket.sa_enable", "ON"},
                               {"socket.sa_type", "TCPC"},
                               {"socket.sa_server", "127.0.0.1"},
                               {"socket.sa_port", std::to_string(tcp_port)}}) &&
         configure("kiv_cloud", {{"topic.h_time", "10"}});
}

bool start_device(const Env& env, Device& device, std::string& output) {
  kiv::RunOptions opt;
  opt.timeout_ms = 120000;
  opt.merge_stderr = true;
  const auto r = kiv::run_program({env.bin_dir + "/kivsim", "start", "--root", env.root}, opt);
  // started is set whatever the outcome, before the result is checked.
  device.started = true;
  output = r.output;
  if (!r.ok()) return false;
  device.sn = kiv::status_value("kiv_info.info.sn");
  device.cmdpw = config_value("kiv_dtu.basic.cmdpw");
  // An empty command password falls back to the APN set's default.
  if (device.cmdpw.empty()) device.cmdpw = config_value("apnset.@apnset[0].sms_cmdpw_default");
  return true;
}

std::string stop_device(const Env& env) {
  kiv::RunOptions opt;
  opt.timeout_ms = 60000;
  opt.merge_stderr = true;
  return kiv::run_program({env.bin_dir + "/kivsim", "stop", "--root", env.root}, opt).output;
}

std::string published(const Env& env) { return sim_ctl(env, "cloud_sim", {"mqtt", "received"}).output; }

std::string cloud_command(const Env& env, const std::string& number, const std::string& json) {
  const auto r = sim_ctl(env, "cloud_sim", {"mqtt", "a", number, json});
  const size_t at = r.output.find("id=");
  // The five characters after "id=" are the command's id; a failed run or output without "id="
  // gives an empty string.
  return r.ok() && at != std::string::npos ? r.output.substr(at + 3, 5) : "";
}

std::string answer_topic(const std::string& sn, const std::string& number, const std::string& id) {
  // The trailing space ends the id. Example: sn X1, number 7 and id 00042 give "/a/X1/7/u id=00042
  // ".
  return "/a/" + sn + "/" + number + "/u id=" + id + " ";
}

}  // namespace kivsim::drive
