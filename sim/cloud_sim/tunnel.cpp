// The web tunnel server of the simulated cloud.
//
// Tunnel side: a device connects, sends its 47-byte register packet (55 66 01,
// length 40, serial number, session identifier) and is answered with one
// byte (scenario "register answer") or not at all ("register silent"). The
// device registered last carries the HTTP traffic.
//
// HTTP side: every accepted client gets a fresh 4-byte connection identifier;
// what it sends goes to the device as type-2 packets, type-18 packets from
// the device go back to the client with that identifier, a type-16 packet
// from the device closes the client once what was queued for it is written.
// A client that closes is announced to the device with a type-16 packet.
//
// Control commands (cloud_sim ctl tunnel ...):
//   tunnel ports                  tunnel=<port> http=<port>
//   tunnel devices                one line per registration
//   tunnel clients                the open client connections
//   tunnel register answer|silent how a register packet is answered
//   tunnel send <hex>             raw bytes to the current device
//   tunnel drop                   close the current device's tunnel
//   tunnel stats                  counts
#include "tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <vector>

#include "kiv/fd.h"
#include "kiv/hex.h"
#include "sim_common.h"

namespace cloud_sim {
namespace {

constexpr size_t kHeader = 7;
constexpr size_t kRegisterSize = 47;
constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxPacket = 16u << 20;
// Stop reading the tunnel while this much waits for slow clients.
constexpr size_t kMaxQueued = 8u << 20;
constexpr size_t kMaxDevices = 100;
constexpr int kPollMs = 200;

kiv::Fd listen_tcp(uint16_t& port) {
  kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) {
    std::fprintf(stderr, "cloud_sim: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return kiv::Fd();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

uint16_t peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string printable(const std::string& s) {
  std::string out = s.substr(0, std::strlen(s.c_str()));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return out;
}

std::string header(uint8_t type, uint32_t len) {
  std::string h(kHeader, '\0');
  h[0] = 0x55;
  h[1] = 0x66;
  h[2] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[3 + i] = static_cast<char>(len >> (24 - 8 * i));
  return h;
}

std::string id_bytes(uint32_t id) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(id >> (24 - 8 * i));
  return b;
}

uint32_t be32(const char* p) {
  auto u = [&](int i) { return uint32_t(static_cast<uint8_t>(p[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// A socket with what is still to be written to it.
struct Peer {
  kiv::Fd fd;
  std::string in;
  std::string out;
  bool close_after_out = false;
  bool flush(size_t& queued) {
    while (!out.empty()) {
      ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      queued -= static_cast<size_t>(n);
      out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace

struct TunnelServer::State {
  kiv::Fd tunnel_listen;
  kiv::Fd http_listen;
  struct Device {
    uint64_t number;
    Peer peer;
    std::string sn, session;
    uint16_t from = 0;
    bool registered = false;
    bool open = true;
    uint64_t registers = 0, packets_in = 0, closes_in = 0;
  };
  std::deque<Device> devices;  // closed ones kept (last kMaxDevices) for ctl devices
  uint64_t current = 0;        // number of the device carrying HTTP, 0: none
  uint64_t next_device = 1;
  struct Client {
    Peer peer;
    uint64_t device;  // the tunnel its identifier lives on
  };
  std::map<uint32_t, Client> clients;
  uint32_t next_id = 0x10000001;
  std::string register_mode = "answer";
  size_t queued = 0;  // bytes waiting in client and device buffers
  struct Stats {
    uint64_t registrations = 0, clients = 0, to_device = 0, from_device = 0, unknown_id = 0,
             bad_stream = 0;
  } stats;

  Device* device(uint64_t number) {
    for (auto& d : devices) {
      if (d.number == number && d.open) return &d;
    }
    return nullptr;
  }

  void queue_to(Peer& p, const std::string& bytes) {
    p.out += bytes;
    queued += bytes.size();
  }

  void close_client(uint32_t id, bool tell_device) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    if (tell_device) {
      if (Device* d = device(it->second.device)) queue_to(d->peer, header(16, 4) + id_bytes(id));
    }
    queued -= it->second.peer.out.size();
    clients.erase(it);
  }

  void close_device(Device& d) {
    if (!d.open) return;
    queued -= d.peer.out.size();
    d.peer.out.clear();
    d.peer.fd.reset();
    d.open = false;
    if (current == d.number) current = 0;
    // The clients that reached the device through it have lost their way.
    std::vector<uint32_t> gone;
    for (auto& [id, c] : clients) {
      if (c.device == d.number) gone.push_back(id);
    }
    for (uint32_t id : gone) close_client(id, false);
  }

  // Packets from a registered device.
  void device_packets(Device& d) {
    size_t pos = 0;
    while (d.peer.in.size() - pos >= kHeader) {
      const char* p = d.peer.in.data() + pos;
      if (static_cast<uint8_t>(p[0]) != 0x55 || static_cast<uint8_t>(p[1]) != 0x66 ||
          be32(p + 3) > kMaxPacket) {
        ++stats.bad_stream;
        std::fprintf(stderr, "cloud_sim: tunnel %llu: broken stream, closing\n",
                     static_cast<unsigned long long>(d.number));
        close_device(d);
        return;
      }
      size_t total = kHeader + be32(p + 3);
      if (d.peer.in.size() - pos < total) break;
      const uint8_t type = static_cast<uint8_t>(p[2]);
      ++d.packets_in;
      ++stats.from_device;
      if (total >= kHeader + 4 && (type == 18 || type == 16)) {
        uint32_t id = be32(p + kHeader);
        auto it = clients.find(id);
        if (it == clients.end()) {
          ++stats.unknown_id;
        } else if (type == 18) {
          queue_to(it->second.peer, std::string(p + kHeader + 4, total - kHeader - 4));
        } else {
          ++d.closes_in;
          it->second.peer.close_after_out = true;
        }
      }
      pos += total;
    }
    d.peer.in.erase(0, pos);
  }

  void device_input(Device& d) {
    char buf[kReadChunk];
    ssize_t n = ::recv(d.peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      close_device(d);
      return;
    }
    d.peer.in.append(buf, static_cast<size_t>(n));
    while (!d.registered) {
      if (d.peer.in.size() < kRegisterSize) return;
      const std::string& r = d.peer.in;
      if (static_cast<uint8_t>(r[0]) != 0x55 || static_cast<uint8_t>(r[1]) != 0x66 || r[2] != 1) {
        ++stats.bad_stream;
        close_device(d);
        return;
      }
      d.sn = r.substr(7, 20);
      d.session = r.substr(27, 20);
      d.peer.in.erase(0, kRegisterSize);
      ++d.registers;
      if (register_mode == "silent") continue;  // a silent server takes no notice
      d.registered = true;
      ++stats.registrations;
      current = d.number;
      queue_to(d.peer, std::string(1, '\x01'));
    }
    device_packets(d);
  }

  void client_input(uint32_t id, Client& c) {
    char buf[kReadChunk];
    ssize_t n = ::recv(c.peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      close_client(id, true);
      return;
    }
    Device* d = device(c.device);
    if (d == nullptr) {
      close_client(id, false);
      return;
    }
    ++stats.to_device;
    queue_to(d->peer, header(2, static_cast<uint32_t>(n + 4)) + id_bytes(id) +
                          std::string(buf, static_cast<size_t>(n)));
  }

  void accept_client() {
    int fd = ::accept4(http_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Peer p;
    p.fd.reset(fd);
    if (device(current) == nullptr) {
      static const char kNoDevice[] =
          "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
          "cloud_sim: no device has registered a tunnel\n";
      (void)!::send(fd, kNoDevice, sizeof kNoDevice - 1, MSG_NOSIGNAL);
      return;
    }
    ++stats.clients;
    clients.emplace(next_id++, Client{std::move(p), current});
  }

  void accept_device() {
    int fd = ::accept4(tunnel_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Device d;
    d.number = next_device++;
    d.peer.fd.reset(fd);
    d.from = peer_port(fd);
    devices.push_back(std::move(d));
    while (devices.size() > kMaxDevices && !devices.front().open) devices.pop_front();
  }

  // One pass: poll every socket, then serve what is ready.
  void pass() {
    std::vector<pollfd> fds;
    std::vector<std::pair<int, uint64_t>> who;  // 0 tunnel listener, 1 http listener, 2 device, 3 client
    fds.push_back({tunnel_listen.get(), POLLIN, 0});
    who.push_back({0, 0});
    fds.push_back({http_listen.get(), POLLIN, 0});
    who.push_back({1, 0});
    const bool read_devices = queued < kMaxQueued;
    for (auto& d : devices) {
      if (!d.open) continue;
      short ev = static_cast<short>((read_devices ? POLLIN : 0) | (d.peer.out.empty() ? 0 : POLLOUT));
      fds.push_back({d.peer.fd.get(), ev, 0});
      who.push_back({2, d.number});
    }
    for (auto& [id, c] : clients) {
      short ev = static_cast<short>((c.peer.close_after_out ? 0 : POLLIN) | (c.peer.out.empty() ? 0 : POLLOUT));
      fds.push_back({c.peer.fd.get(), ev, 0});
      who.push_back({3, id});
    }
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      const auto [kind, key] = who[i];
      if (kind == 0) {
        accept_device();
      } else if (kind == 1) {
        accept_client();
      } else if (kind == 2) {
        Device* d = device(key);
        if (d == nullptr) continue;
        if ((re & POLLOUT) && !d->peer.flush(queued)) {
          close_device(*d);
          continue;
        }
        if (re & (POLLIN | POLLHUP | POLLERR)) device_input(*d);
      } else {
        auto it = clients.find(static_cast<uint32_t>(key));
        if (it == clients.end()) continue;
        if ((re & POLLOUT) && !it->second.peer.flush(queued)) {
          close_client(it->first, true);
          continue;
        }
        if (re & (POLLIN | POLLHUP | POLLERR)) client_input(it->first, it->second);
      }
    }
    // Clients the device closed, once what they were owed is written.
    std::vector<uint32_t> done;
    for (auto& [id, c] : clients) {
      if (c.peer.close_after_out && c.peer.out.empty()) done.push_back(id);
    }
    for (uint32_t id : done) close_client(id, false);
  }
};

TunnelServer::TunnelServer() : st_(std::make_unique<State>()) {}
TunnelServer::~TunnelServer() { stop(); }

bool TunnelServer::start(uint16_t tunnel_port, uint16_t http_port) {
  tunnel_port_ = tunnel_port;
  http_port_ = http_port;
  st_->tunnel_listen = listen_tcp(tunnel_port_);
  st_->http_listen = listen_tcp(http_port_);
  if (!st_->tunnel_listen || !st_->http_listen) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void TunnelServer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TunnelServer::run() {
  while (!stop_) {
    {
      std::lock_guard lk(mutex_);
      st_->pass();
    }
    // A control command waits for the end of a pass (one poll period at
    // most); let it in before the next.
    if (control_waiting_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TunnelServer::control(const std::string& line, std::string& text) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  ++control_waiting_;
  std::lock_guard lk(mutex_);
  --control_waiting_;
  State& s = *st_;
  const std::string cmd = w.size() > 1 ? w[1] : "";
  if (cmd == "ports") {
    text = "tunnel=" + std::to_string(tunnel_port_) + " http=" + std::to_string(http_port_) + "\n";
    return true;
  }
  if (cmd == "devices") {
    for (const auto& d : s.devices) {
      text += "device=" + std::to_string(d.number) + " from=" + std::to_string(d.from) +
              " state=" + (d.open ? (d.registered ? "registered" : "connected") : "closed") +
              (d.number == s.current ? " current" : "") + " sn=" + printable(d.sn) +
              " session=" + printable(d.session) + " registers=" + std::to_string(d.registers) +
              " packets=" + std::to_string(d.packets_in) +
              " closes=" + std::to_string(d.closes_in) + "\n";
    }
    return true;
  }
  if (cmd == "clients") {
    for (const auto& [id, c] : s.clients) {
      char b[16];
      std::snprintf(b, sizeof b, "%08x", id);
      text += std::string("id=") + b + " device=" + std::to_string(c.device) +
              " queued=" + std::to_string(c.peer.out.size()) + "\n";
    }
    return true;
  }
  if (cmd == "register" && w.size() == 3 && (w[2] == "answer" || w[2] == "silent")) {
    s.register_mode = w[2];
    return true;
  }
  if (cmd == "send" && w.size() >= 3) {
    std::string bytes;
    const std::string hex = line.substr(line.find(w[2], line.find("send") + 4));
    if (!kiv::hex_decode_separated(hex, bytes)) {
      text = "bad hex";
      return false;
    }
    State::Device* d = s.device(s.current);
    if (d == nullptr) {
      text = "no registered device";
      return false;
    }
    s.queue_to(d->peer, bytes);
    return true;
  }
  if (cmd == "drop") {
    State::Device* d = s.device(s.current);
    if (d == nullptr) {
      text = "no registered device";
      return false;
    }
    s.close_device(*d);
    return true;
  }
  if (cmd == "stats") {
    const auto& st = s.stats;
    text = "registrations=" + std::to_string(st.registrations) + " clients=" + std::to_string(st.clients) +
           " to_device=" + std::to_string(st.to_device) + " from_device=" + std::to_string(st.from_device) +
           " unknown_id=" + std::to_string(st.unknown_id) + " bad_stream=" + std::to_string(st.bad_stream) +
           " register=" + s.register_mode + "\n";
    return true;
  }
  text = "unknown tunnel command";
  return false;
}

}  // namespace cloud_sim
