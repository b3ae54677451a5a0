// The cloud_sim process: the hub and the presence server as two UDP sockets
// on 127.0.0.1 and the control socket, served from one poll loop until
// SIGTERM, SIGINT or SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cloud_sim.h"
#include "mqtt.h"
#include "kiv/fd.h"
#include "kiv/file.h"
#include "tunnel.h"

namespace cloud_sim {
namespace {

constexpr size_t kMaxControlLine = 8192;
// Bounds the work on one busy socket so the other socket and the control connections are still
// served in each pass; the rest waits for the next ppoll, which reports the socket ready again.
constexpr size_t kMaxBurst = 256;  // datagrams read from one socket per pass

// Set by the signal handler and checked once per loop turn.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs("usage: cloud_sim [--hub-port N] [--presence-port N] [--broker ADDR:PORT]\n"
             "                 [--tunnel-port N] [--http-port N]\n", stderr);
  return 2;
}

// Accepts 0 to 65535 in decimal and nothing after the digits; 0 means any free port to bind_udp.
bool parse_port(const std::string& s, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// The simulator's files get the permissions fopen gives: 0666 less the umask.
const kiv::ReplaceOptions kLikeFopen{.mode = 0666};

// A UDP socket on 127.0.0.1:port (0: any free port); its port in port.
kiv::Fd bind_udp(uint16_t& port) {
  // Non-blocking, so read_datagrams stops as soon as the socket is empty instead of blocking the
  // loop.
  kiv::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "cloud_sim: cannot bind 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return kiv::Fd();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Send failures are ignored; the list is emptied either way so answers go out once.
void send_all(int hub_fd, int presence_fd, std::vector<Outgoing>& out) {
  for (const auto& o : out) {
    int fd = o.side == Side::Hub ? hub_fd : presence_fd;
    ::sendto(fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
  }
  out.clear();
}

void read_datagrams(int fd, Side side, Cloud& cloud, std::vector<Outgoing>& out) {
  // 65536 bytes holds any UDP datagram, so none is cut short.
  char buf[65536];
  for (size_t i = 0; i < kMaxBurst; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    cloud.on_datagram(side, from, std::string(buf, static_cast<size_t>(n)), out);
  }
}

}  // namespace

int run_server(const std::vector<std::string>& args) {
  if (kiv::sandbox_root().empty()) {
    std::fputs("cloud_sim: KIV_ROOT is not set, refusing to run\n", stderr);
    return 1;
  }
  Options opt;
  uint16_t tunnel_port = 0;
  uint16_t http_port = 0;
  // Options come in flag and value pairs; a flag without a value, e.g. a lone "--hub-port", ends
  // in usage.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    if (args[i - 1] == "--hub-port") {
      if (!parse_port(v, opt.hub_port)) return usage();
    } else if (args[i - 1] == "--presence-port") {
      if (!parse_port(v, opt.presence_port)) return usage();
    } else if (args[i - 1] == "--tunnel-port") {
      if (!parse_port(v, tunnel_port)) return usage();
    } else if (args[i - 1] == "--http-port") {
      if (!parse_port(v, http_port)) return usage();
    } else if (args[i - 1] == "--broker") {
      // The last colon splits address and port; the address must be dotted IPv4.
      size_t colon = v.rfind(':');
      in_addr a{};
      if (colon == std::string::npos || ::inet_pton(AF_INET, v.substr(0, colon).c_str(), &a) != 1 ||
          !parse_port(v.substr(colon + 1), opt.broker_port)) {
        return usage();
      }
      opt.broker_addr = v.substr(0, colon);
    } else {
      return usage();
    }
  }
  // ppoll waits with the returned mask in place.
  const sigset_t empty = simcommon::install_stop_signals(on_signal);
  kiv::make_dirs(kiv::sys_path(kStateDir));
  uint16_t hub_port = opt.hub_port;
  uint16_t presence_port = opt.presence_port;
  kiv::Fd hub = bind_udp(hub_port);
  kiv::Fd presence = bind_udp(presence_port);
  if (!hub || !presence) return 1;
  TunnelServer tunnel;
  if (!tunnel.start(tunnel_port, http_port)) return 1;
  const std::string ctl_path = kiv::sys_path(kControlPath);
  kiv::Fd ctl(simcommon::listen_unix("cloud_sim", ctl_path));
  if (!ctl) return 1;
  const std::string pid_path = kiv::sys_path(kPidPath);
  // Holds the ports actually bound, so callers who passed 0 can find them.
  kiv::replace_file(kiv::sys_path(kPortsFile), "hub=" + std::to_string(hub_port) +
                                            "\npresence=" + std::to_string(presence_port) +
                                            "\ntunnel=" + std::to_string(tunnel.tunnel_port()) +
                                            "\nhttp=" + std::to_string(tunnel.http_port()) + "\n",
                    kLikeFopen);
  kiv::replace_file(pid_path, std::to_string(::getpid()) + "\n", kLikeFopen);
  std::fprintf(stderr, "cloud_sim: ready, hub 127.0.0.1:%u, presence 127.0.0.1:%u\n", hub_port,
               presence_port);

  std::fprintf(stderr, "cloud_sim: tunnel server 127.0.0.1:%u, web clients http://127.0.0.1:%u/\n",
               tunnel.tunnel_port(), tunnel.http_port());
  Cloud cloud(opt, hub_port, presence_port);
  MqttCloud mqtt(opt.broker_addr, opt.broker_port);
  std::vector<Outgoing> out;
  std::vector<simcommon::ControlConn> controls;
  const simcommon::ControlHandler control = [&](const std::string& line, std::string& text) {
    if (line.starts_with("tunnel")) return tunnel.control(line, text);
    if (std::optional<bool> done = mqtt.control(line, text)) return *done;
    const bool ok = cloud.control(line, text, out);
    std::string word, addr;
    unsigned port = 0;
    std::istringstream in(line);
    if (ok && in >> word >> addr >> port && word == "broker") {
      mqtt.retarget(addr, static_cast<uint16_t>(port));  // the cloud follows its broker
    }
    return ok;
  };
  while (!g_stop) {
    // Rebuilt each turn because control connections come and go; entries 0 to 2 are fixed and
    // control connection i sits at 3 + i.
    std::vector<pollfd> fds = {{hub.get(), POLLIN, 0}, {presence.get(), POLLIN, 0}, {ctl.get(), POLLIN, 0}};
    for (auto& c : controls) fds.push_back({c.fd.get(), POLLIN, 0});
    // The one-second timeout lets g_stop be seen even with no traffic.
    timespec ts{1, 0};
    int n = ::ppoll(fds.data(), fds.size(), &ts, &empty);
    if (n < 0 && errno != EINTR) {
      std::perror("cloud_sim: ppoll");
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) read_datagrams(hub.get(), Side::Hub, cloud, out);
    if (fds[1].revents & POLLIN) read_datagrams(presence.get(), Side::Presence, cloud, out);
    if (fds[2].revents & POLLIN) {
      int cfd = ::accept4(ctl.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        simcommon::ControlConn c;
        c.fd.reset(cfd);
        controls.push_back(std::move(c));
      }
    }
    // A connection accepted during this pass has no entry in fds yet, so the bound skips it until
    // the next turn.
    for (size_t i = 0; i < controls.size() && 3 + i < fds.size(); ++i) {
      if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
        simcommon::serve_control(controls[i], kMaxControlLine, control);
      }
    }
    std::erase_if(controls, [](const simcommon::ControlConn& c) { return c.done; });
    // Answers to datagrams and to control commands of this turn are sent together here.
    send_all(hub.get(), presence.get(), out);
  }
  // The control socket and pid file are removed; the ports file stays.
  std::fputs("cloud_sim: stopping\n", stderr);
  ::unlink(ctl_path.c_str());
  ::unlink(pid_path.c_str());
  return 0;
}

}  // namespace cloud_sim
