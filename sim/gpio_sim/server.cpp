// The simulated GPIO device: one poll loop serving the device socket, the
// control socket and the timed press and pulse sequences.
//
// Control protocol (one command line per connection on /tmp/gpio_sim.ctl;
// the answer is zero or more lines, then "OK" or "ERR <reason>", then the
// connection closes):
//
//   set <line> <0|1>               set a line's level (an input's outside level)
//   get <line>                     "<level>"
//   list                           "<line> <in|out> <level>" per line in use
//   press <ms>                     hold the reload button (line 22 low) for ms;
//                                  answered when released
//   pulse <line> <count> [<ms>]    invert the line for ms (default 100) and
//                                  restore it for ms, count times; answered
//                                  when done
//   history <line>                 "<ms> <level>" per level change, ms since start
//   wire <out> <in> [invert]       drive an input from an output
//   clients                        "<pid> <registered lines>" per open device
//
// The cellular module's reset (25) and power (64) lines are wired to
// modem_sim: while either is high the module is held off, and releasing both
// restarts it ("module-line" on /tmp/modem_sim.ctl, when modem_sim runs).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "gpio_sim.h"
#include "kiv/fd.h"
#include "kiv/gpio_sim_protocol.h"
#include "kiv/paths.h"
#include "kiv/time.h"

namespace gpio_sim {
namespace {

using kiv::GPIO_SIM_LEVELS_SIZE;
using kiv::GPIO_SIM_MAGIC;
using kiv::GPIO_SIM_OP_HELLO;
using kiv::GPIO_SIM_OP_LEVELS;
using kiv::GpioSimRequest;
using kiv::GpioSimResponse;

// Longest accepted control line; input still without a newline beyond this size is refused.
constexpr size_t kMaxCommandLine = 256;
// Ten minutes in ms, the longest press and the longest pulse period accepted.
constexpr long kMaxDurationMs = 600000;
// Most pulses one pulse command may ask for; each pulse adds two steps to its sequence.
constexpr long kMaxPulses = 10000;
constexpr long kDefaultPulseMs = 100;
constexpr int kModuleResetLine = 25;
constexpr int kModulePowerLine = 64;
constexpr const char* kModemControlPath = "/tmp/modem_sim.ctl";

// Tells modem_sim the level of its reset/power wiring; nothing when it does
// not run. Waits (briefly) for its answer so that the module's state has
// changed when the gpio tool returns.
void tell_module(bool held) {
  // No connection means modem_sim is not running, and the call returns without effect.
  kiv::Fd fd(simcommon::connect_unix(kiv::sys_path(kModemControlPath)));
  if (!fd) {
    return;
  }
  std::string line = std::string("module-line ") + (held ? "1" : "0") + "\n";
  // A short or failed send gives up without waiting for an answer.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return;
  }
  char buf[256];
  pollfd p{fd.get(), POLLIN, 0};
  // Drains the answer until the peer closes or no data arrives within a second; its content is
  // ignored.
  while (::poll(&p, 1, 1000) > 0 && ::read(fd.get(), buf, sizeof buf) > 0) {
  }
}

// One device connection. request is the seqpacket socket accepted from the device listener, stream
// is the descriptor handed over in HELLO and used for level pushes, and lines holds the line
// numbers registered for interrupts. Dead clients are erased at the end of the loop pass.
struct Client {
  kiv::Fd request;
  kiv::Fd stream;
  int pid = 0;
  std::set<int> lines;
  bool dead = false;
};

// A control connection. input collects bytes until a newline arrives, and connections marked done
// are erased from controls_ at the end of each loop pass.
struct ControlConn {
  kiv::Fd fd;
  std::string input;
  bool waiting = false;  // a press or pulse answers later
  bool done = false;
};

// One timed level change. A step whose line is -1 changes nothing and only marks when the sequence
// ends.
struct Step {
  uint64_t due_ms;
  int line;
  int level;
};

// Steps in due order for one press or pulse. next indexes the first step not yet applied, and the
// sequence is finished when next equals steps.size().
struct Sequence {
  int control_fd;  // -1 once the asking connection is gone
  std::vector<Step> steps;
  size_t next = 0;
};

// Splits on any whitespace, so leading or repeated spaces give no empty words and a blank line
// gives no words.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    words.push_back(w);
  }
  return words;
}

class Server {
 public:
  // The device calls notify with the line number on each change it reports, and notify then serves
  // the module wiring and the interrupt clients.
  Server() : device_([this](int line) { notify(line); }) {}

  bool start(bool loopback);
  int run();
  void stop();

 private:
  void notify(int line);
  void accept_device();
  void accept_control();
  void serve_device(Client& c);
  GpioSimResponse answer(Client& c, const GpioSimRequest& req, int passed_fd);
  void serve_control(ControlConn& c);
  std::string command(ControlConn& c, const std::vector<std::string>& words);
  void reply(ControlConn& c, const std::string& text);
  void run_sequences();
  int poll_timeout() const;

  Device device_;
  kiv::Fd device_listener_;
  kiv::Fd control_listener_;
  kiv::Fd signals_;
  std::map<int, Client> clients_;
  std::map<int, ControlConn> controls_;
  std::vector<Sequence> sequences_;
  std::string device_path_;
  std::string control_path_;
  std::string pid_path_;
  bool running_ = true;
};

bool Server::start(bool loopback) {
  device_path_ = kiv::sys_path(kDevicePath);
  control_path_ = kiv::sys_path(kControlPath);
  pid_path_ = kiv::sys_path(kPidPath);
  for (const auto& p : {device_path_, control_path_, pid_path_}) {
    kiv::make_dirs(p.substr(0, p.rfind('/')));
  }

  // The stop signals are blocked and read through signals_, so they wake poll in run instead of
  // interrupting it. SIGPIPE is ignored so that writes to closed peers fail with an error.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signals_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  ::signal(SIGPIPE, SIG_IGN);

  // Device requests arrive as packets of one request struct each; the control socket is a byte
  // stream split on newlines.
  device_listener_.reset(listen_unix(device_path_, SOCK_SEQPACKET));
  if (!device_listener_) {
    return false;
  }
  control_listener_.reset(listen_unix(control_path_, SOCK_STREAM));
  // Without the control socket, the device socket file is removed again before failing.
  if (!control_listener_) {
    ::unlink(device_path_.c_str());
    return false;
  }
  if (loopback) {
    // The factory test plugs: each output drives an input through an inverter.
    device_.wire(29, kiv::kGpioInput0Line, true);
    device_.wire(30, kiv::kGpioInput1Line, true);
  }
  // The pid file comes last: once it exists, both sockets accept.
  std::ofstream(pid_path_) << ::getpid() << "\n";
  std::printf("gpio_sim: serving %s, control %s\n", device_path_.c_str(), control_path_.c_str());
  std::fflush(stdout);
  return true;
}

void Server::stop() {
  ::unlink(device_path_.c_str());
  ::unlink(control_path_.c_str());
  ::unlink(pid_path_.c_str());
}

// Called from Device on each level change. Example: reset at 0 and power at 1 tells the module it
// is held; both back at 0 tells it that it is released.
void Server::notify(int line) {
  if (line == kModuleResetLine || line == kModulePowerLine) {
    tell_module(device_.line(kModuleResetLine).level != 0 || device_.line(kModulePowerLine).level != 0);
  }
  if (!device_.irq_enabled()) {
    return;
  }
  // One snapshot of the watched levels goes to each client registered for this line; clients of
  // other lines get nothing.
  auto levels = device_.watched_levels();
  for (auto& [fd, c] : clients_) {
    if (c.dead || !c.stream || c.lines.count(line) == 0) {
      continue;
    }
    ssize_t n = ::send(c.stream.get(), levels.data(), GPIO_SIM_LEVELS_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full stream already reads as changed; a broken one ends the client.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.dead = true;
    }
  }
}

void Server::accept_device() {
  // The client is keyed by its request descriptor and has no stream and no pid until HELLO.
  int fd = ::accept4(device_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  clients_[fd].request.reset(fd);
}

void Server::accept_control() {
  int fd = ::accept4(control_listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // A one-second send timeout bounds how long reply's blocking sends can stall the loop on a slow
  // reader.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  controls_[fd].fd.reset(fd);
}

GpioSimResponse Server::answer(Client& c, const GpioSimRequest& req, int passed_fd) {
  // Status 0 and zero levels unless the operation sets them.
  GpioSimResponse resp{GPIO_SIM_MAGIC, 0, 0, {0, 0, 0, 0}};
  switch (req.op) {
    case GPIO_SIM_OP_HELLO:
      // HELLO needs a passed descriptor. It is kept as the stream and returns early, so unlike
      // every other path it is not closed below.
      if (passed_fd < 0) {
        resp.status = -EINVAL;
        break;
      }
      c.stream.reset(passed_fd);
      c.pid = req.pid;
      return resp;
    case GPIO_SIM_OP_LEVELS: {
      auto levels = device_.watched_levels();
      std::memcpy(resp.levels, levels.data(), levels.size());
      break;
    }
    case kiv::GPIO_REQ_ENABLE_IRQ:
      device_.enable_irq();
      break;
    case kiv::GPIO_REQ_REG_IRQ:
      // Out-of-range lines are refused. Registering the same line twice leaves one entry, since
      // lines is a set.
      if (req.line < 0 || req.line >= kiv::kGpioLineCount) {
        resp.status = -EINVAL;
      } else {
        c.lines.insert(req.line);
        c.pid = req.pid;
      }
      break;
    default:
      // Other ops go to set_direction, then read_bank, then write_bank, stopping at the first that
      // accepts the op. If none accepts it, the answer is -ENOTTY.
      if (!device_.set_direction(req.op, req.arg) && !device_.read_bank(req.op, resp.value) &&
          !device_.write_bank(req.op, req.arg)) {
        resp.status = -ENOTTY;
      }
      break;
  }
  // A descriptor passed with any request other than a successful HELLO is closed here.
  if (passed_fd >= 0) {
    ::close(passed_fd);
  }
  return resp;
}

void Server::serve_device(Client& c) {
  GpioSimRequest req{};
  iovec iov{&req, sizeof req};
  // Room for four passed descriptors; only the first is kept and the rest are closed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(c.request.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // Nothing to read yet, or interrupted: the client stays and is polled again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  // Zero means the peer closed, so the client is marked dead and erased after this pass.
  if (n <= 0) {
    c.dead = true;
    return;
  }
  int passed_fd = -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
      // The number of ints in this SCM_RIGHTS message, taken from its length past the header.
      size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        if (passed_fd < 0) {
          passed_fd = fd;
        } else {
          ::close(fd);
        }
      }
    }
  }
  // A wrong size or wrong magic is answered with -EINVAL without calling answer.
  GpioSimResponse resp{GPIO_SIM_MAGIC, -EINVAL, 0, {0, 0, 0, 0}};
  if (n == static_cast<ssize_t>(sizeof req) && req.magic == GPIO_SIM_MAGIC) {
    resp = answer(c, req, passed_fd);
  } else if (passed_fd >= 0) {
    ::close(passed_fd);
  }
  // A reply that cannot be sent in full at once ends the client.
  if (::send(c.request.get(), &resp, sizeof resp, MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof resp)) {
    c.dead = true;
  }
}

// Sends the whole text, retrying on EINTR and stopping on an error or the send timeout. Either way
// the connection is marked done, so it is dropped after this pass.
void Server::reply(ControlConn& c, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  c.done = true;
}

std::string Server::command(ControlConn& c, const std::vector<std::string>& w) {
  // Highest valid line number, the upper bound for every line argument.
  const long last_line = kiv::kGpioLineCount - 1;
  long line = 0, value = 0, count = 0;
  if (w.empty()) {
    return "ERR empty command\n";
  }
  const std::string& verb = w[0];
  if (verb == "set") {
    if (w.size() != 3 || !parse_int(w[1], 0, last_line, line) || !parse_int(w[2], 0, 1, value)) {
      return "ERR usage: set <line> <0|1>\n";
    }
    device_.set_level(static_cast<int>(line), static_cast<int>(value));
    return "OK\n";
  }
  if (verb == "get") {
    if (w.size() != 2 || !parse_int(w[1], 0, last_line, line)) {
      return "ERR usage: get <line>\n";
    }
    return std::to_string(device_.line(static_cast<int>(line)).level) + "\nOK\n";
  }
  // Only lines the device marks as touched are listed.
  if (verb == "list") {
    std::string out;
    for (int n = 0; n < kiv::kGpioLineCount; ++n) {
      const Line& l = device_.line(n);
      if (l.touched) {
        out += std::to_string(n) + (l.output ? " out " : " in ") + std::to_string(l.level) + "\n";
      }
    }
    return out + "OK\n";
  }
  if (verb == "history") {
    if (w.size() != 2 || !parse_int(w[1], 0, last_line, line)) {
      return "ERR usage: history <line>\n";
    }
    std::string out;
    for (const auto& h : device_.line(static_cast<int>(line)).history) {
      out += std::to_string(h.ms) + " " + std::to_string(h.level) + "\n";
    }
    return out + "OK\n";
  }
  if (verb == "wire") {
    // invert counts only as a fourth word that equals "invert". So "wire 29 5 foo" is refused, as
    // is wiring a line to itself.
    bool invert = w.size() == 4 && w[3] == "invert";
    long in = 0;
    if ((w.size() != 3 && !invert) || !parse_int(w[1], 0, last_line, line) ||
        !parse_int(w[2], 0, last_line, in) || line == in) {
      return "ERR usage: wire <out> <in> [invert]\n";
    }
    device_.wire(static_cast<int>(line), static_cast<int>(in), invert);
    return "OK\n";
  }
  if (verb == "clients") {
    std::string out;
    for (const auto& [fd, client] : clients_) {
      out += std::to_string(client.pid);
      for (int l : client.lines) {
        out += " " + std::to_string(l);
      }
      out += "\n";
    }
    return out + "OK\n";
  }
  // The commands below schedule steps from now and answer later; their empty return tells
  // serve_control not to reply yet.
  uint64_t now = kiv::mono_ms();
  if (verb == "press") {
    // A press of 0 ms is accepted: both steps are due at once, so the line goes low and back high
    // in the same run_sequences call.
    if (w.size() != 2 || !parse_int(w[1], 0, kMaxDurationMs, value)) {
      return "ERR usage: press <ms>\n";
    }
    Sequence s{c.fd.get(), {}, 0};
    s.steps.push_back({now, kiv::kGpioReloadLine, 0});
    s.steps.push_back({now + static_cast<uint64_t>(value), kiv::kGpioReloadLine, 1});
    sequences_.push_back(std::move(s));
    c.waiting = true;
    return {};
  }
  if (verb == "pulse") {
    value = kDefaultPulseMs;
    if ((w.size() != 3 && w.size() != 4) || !parse_int(w[1], 0, last_line, line) ||
        !parse_int(w[2], 1, kMaxPulses, count) ||
        (w.size() == 4 && !parse_int(w[3], 1, kMaxDurationMs, value))) {
      return "ERR usage: pulse <line> <count> [<ms>]\n";
    }
    // A pulse inverts the line's current level and returns to it. Example: level 1, count 2, 100
    // ms gives 0 at +0, 1 at +100, 0 at +200, 1 at +300 and the marker step at +400, when OK is
    // sent.
    int idle = device_.line(static_cast<int>(line)).level;
    Sequence s{c.fd.get(), {}, 0};
    uint64_t t = now;
    for (long i = 0; i < count; ++i) {
      s.steps.push_back({t, static_cast<int>(line), !idle});
      t += static_cast<uint64_t>(value);
      s.steps.push_back({t, static_cast<int>(line), idle});
      t += static_cast<uint64_t>(value);
    }
    // The answer comes once the last idle period is over.
    s.steps.push_back({t, -1, 0});
    sequences_.push_back(std::move(s));
    c.waiting = true;
    return {};
  }
  return "ERR unknown command " + verb + "\n";
}

void Server::serve_control(ControlConn& c) {
  char buf[512];
  // Reading before the waiting check lets a waiting connection still notice that its peer closed.
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (n <= 0) {
    c.done = true;
    return;
  }
  if (c.waiting) {
    return;  // one command per connection
  }
  c.input.append(buf, static_cast<size_t>(n));
  size_t eol = c.input.find('\n');
  if (eol == std::string::npos) {
    // The limit is checked after each read, so input may pass it by up to one read's worth before
    // it is refused.
    if (c.input.size() > kMaxCommandLine) {
      reply(c, "ERR command too long\n");
    }
    return;
  }
  // Only the first line is used; any text after its newline is ignored.
  std::string answer = command(c, split_words(c.input.substr(0, eol)));
  // press and pulse set waiting and return empty text; their OK comes from run_sequences.
  if (!c.waiting) {
    reply(c, answer);
  }
}

void Server::run_sequences() {
  uint64_t now = kiv::mono_ms();
  for (auto& s : sequences_) {
    // Every step due by now is applied in order, so a late wake-up catches up on several steps at
    // once.
    while (s.next < s.steps.size() && s.steps[s.next].due_ms <= now) {
      const Step& step = s.steps[s.next++];
      if (step.line >= 0) {
        device_.set_level(step.line, step.level);
      }
    }
    // A finished sequence answers its connection once, if that connection is still open, and then
    // forgets it.
    if (s.next == s.steps.size() && s.control_fd >= 0) {
      auto it = controls_.find(s.control_fd);
      if (it != controls_.end()) {
        reply(it->second, "OK\n");
      }
      s.control_fd = -1;
    }
  }
  // Finished sequences are dropped, so poll_timeout only sees sequences with steps left.
  std::erase_if(sequences_, [](const Sequence& s) { return s.next == s.steps.size(); });
}

// Gives the ms until the earliest pending step, capped at 1000, or 0 if a step is already due.
// With no sequences it gives -1, so poll blocks. Example: next step due 250 ms from now gives 250.
int Server::poll_timeout() const {
  if (sequences_.empty()) {
    return -1;
  }
  uint64_t now = kiv::mono_ms();
  uint64_t next = UINT64_MAX;
  for (const auto& s : sequences_) {
    if (s.next < s.steps.size()) {
      next = std::min(next, s.steps[s.next].due_ms);
    }
  }
  return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, 1000));
}

int Server::run() {
  while (running_) {
    // The set is rebuilt on each pass because clients and control connections come and go.
    std::vector<pollfd> fds;
    fds.push_back({signals_.get(), POLLIN, 0});
    fds.push_back({device_listener_.get(), POLLIN, 0});
    fds.push_back({control_listener_.get(), POLLIN, 0});
    for (const auto& [fd, c] : clients_) {
      fds.push_back({fd, POLLIN, 0});
    }
    for (const auto& [fd, c] : controls_) {
      fds.push_back({fd, POLLIN, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), poll_timeout());
    if (rc < 0 && errno != EINTR) {
      std::perror("gpio_sim: poll");
      return 1;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) {
        continue;
      }
      // A stop signal ends the loop after this pass, and run_server then removes the socket and
      // pid files.
      if (p.fd == signals_.get()) {
        running_ = false;
      } else if (p.fd == device_listener_.get()) {
        accept_device();
      } else if (p.fd == control_listener_.get()) {
        accept_control();
      } else if (auto it = clients_.find(p.fd); it != clients_.end()) {
        serve_device(it->second);
      } else if (auto ct = controls_.find(p.fd); ct != controls_.end()) {
        serve_control(ct->second);
      }
    }
    // Sequences run after the events, so a press or pulse accepted in this pass applies its first
    // step at once.
    run_sequences();
    std::erase_if(clients_, [](const auto& kv) { return kv.second.dead; });
    // Sequences whose connection is about to be erased forget its descriptor, so a later
    // connection reusing the same number never receives their OK.
    for (auto& s : sequences_) {
      auto it = controls_.find(s.control_fd);
      if (it != controls_.end() && it->second.done) {
        s.control_fd = -1;
      }
    }
    std::erase_if(controls_, [](const auto& kv) { return kv.second.done; });
  }
  return 0;
}

}  // namespace

// Any argument other than --loopback exits with status 2, and a failed start exits with 1.
int run_server(const std::vector<std::string>& args) {
  bool loopback = false;
  for (const auto& a : args) {
    if (a == "--loopback") {
      loopback = true;
    } else {
      std::fprintf(stderr, "gpio_sim: unknown option %s (try --help)\n", a.c_str());
      return 2;
    }
  }
  Server server;
  if (!server.start(loopback)) {
    return 1;
  }
  int rc = server.run();
  server.stop();
  return rc;
}

}  // namespace gpio_sim
