// TCP client channels A to D: one thread per enabled TCPC channel keeps a
// connection to its server, sends the registration when the link comes up,
// forwards what the server sends to the serial device (or through the socket
// pipe), answers AT command lines, sends the network heartbeat and rebuilds
// the connection on errors, silence and default-route changes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dtu.h"
#include "kiv/fd.h"
#include "kiv/log.h"
#include "kiv/net.h"
#include "kiv/netinfo.h"
#include "kiv/time.h"

namespace kiv::dtu {

namespace {

constexpr size_t kRecvMax = 20000;
constexpr uint64_t kCheckAfterSilenceMs = 1100;  // the periodic checks: after 1.1 s of silence
constexpr int kConnectAttempts = 5;
constexpr int kConnectAttemptMs = 5000;
constexpr int kRouteMissLimit = 20;
constexpr size_t kIfaceNameMax = 31;

uint64_t now_s() { return kiv::mono_ms() / 1000; }

// Addresses of the default route's interfaces, shared by the channels.
kiv::netinfo::AddressCache g_addresses;

// Interface of the first default route (destination and mask 0.0.0.0) of a
// /proc/net/route text, or "".
std::string default_iface_in(std::string_view route_text) {
  const std::vector<kiv::netinfo::KernelRoute> routes = kiv::netinfo::parse_kernel_routes(route_text);
  const kiv::netinfo::KernelRoute* r = kiv::netinfo::default_route(routes);
  return r != nullptr ? r->iface.substr(0, kIfaceNameMax) : std::string();
}

}  // namespace

// Interface of the first default route in the kernel's routing table, or "".
std::string default_route_iface() {
  std::string text;
  kiv::netinfo::read_kernel_routes(text);
  return default_iface_in(text);
}

// IPv4 address of an interface, or "".
std::string iface_address(const std::string& iface) {
  std::string addr;
  if (!iface.empty()) {
    g_addresses.lookup(iface, addr);
  }
  return addr;
}

int route_changed(const char* saved_iface, const char* saved_addr, int* miss_count) {
  // One read of the routing table serves both questions.
  std::string routes;
  kiv::netinfo::read_kernel_routes(routes);
  const std::string iface = default_iface_in(routes);
  if (iface.empty()) {
    if (*miss_count > kRouteMissLimit) {
      *miss_count = 0;
      return 0;
    }
    ++*miss_count;
    return 1;
  }
  *miss_count = 0;
  std::string addr;
  g_addresses.lookup(iface, routes, addr);
  if (std::strncmp(iface.c_str(), saved_iface, 4) != 0 || addr != saved_addr) {
    return 0;
  }
  return 1;
}

int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) {
    std::printf("socket connect succeed immediately.\n");
    return 0;
  }
  std::printf("get the connect result by select().\n");
  if (errno != EINPROGRESS) {
    return -1;
  }
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    std::printf("errno = %d\n", errno);
    fd_set rfds, wfds;
    FD_ZERO(&rfds);
    FD_ZERO(&wfds);
    FD_SET(fd, &rfds);
    FD_SET(fd, &wfds);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int rc = ::select(fd + 1, &rfds, &wfds, nullptr, &tv);
    if (rc < 0 && errno != EINTR) {
      std::printf("select error\n");
      return -1;
    }
    if (rc == 0) {
      std::printf("select time out\n");
    } else if (rc > 0) {
      if (::connect(fd, addr, len) != 0 && errno == EISCONN) {
        std::printf("**** Connect finished ****\n");
        return 0;
      }
      std::printf("Connect failed. errno = %d\n", errno);
      std::printf("FD_ISSET(sockefd, &rfds): %d\nFD_ISSET(sockefd, &wfds): %d\n", FD_ISSET(fd, &rfds) ? 1 : 0,
                  FD_ISSET(fd, &wfds) ? 1 : 0);
      // A refused or reset attempt will not complete on this socket.
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0 && err != EINPROGRESS &&
          err != EALREADY) {
        return -1;
      }
      if (errno == ECONNREFUSED || errno == ECONNRESET || errno == ENETUNREACH || errno == EHOSTUNREACH) {
        return -1;
      }
    }
    std::printf("Check connect result again... %d\n", attempt);
  }
  return -1;
}

namespace {

struct TcpClient {
  int index = 0;
  char letter = 'A';
  DtuConfig* cfg = nullptr;
  SocketRuntime* rt = nullptr;
  bool modbus_client = false;
  kiv::Fd sock;  // while connecting; then owned by rt->link
  uint64_t heart_mark = 0;
  uint64_t data_mark = 0;
  uint64_t next_check_ms = 0;
  std::string route_iface;
  std::string route_addr;
  int route_miss = 0;
  bool dns_failure_logged = false;
  bool connect_failure_logged = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRecvMax + 2);
};

void mark_down(TcpClient& c) {
  c.rt->link_state = LINK_DOWN;
  c.rt->busy = 0;
}

void close_link(TcpClient& c, bool shutdown_first) {
  mark_down(c);
  c.rt->link.close(shutdown_first);
  c.sock.reset();
}

// Resolves the server; false after a pause: 1 s when the name does not
// resolve, 5 s for 0.0.0.0 or the broadcast address.
bool resolve(TcpClient& c, const char* server, uint16_t port, sockaddr_in& out) {
  std::printf("%s -- ipname\n", server);
  if (!kiv::resolve_ipv4(server, port, out)) {
    std::printf("dns resolve == NULL\n");
    if (!c.dns_failure_logged) {
      c.dns_failure_logged = true;
      DTU_LOG(6, "socket[%c] get host by name fail.", c.letter);
    }
    dtu_sleep_ms(1000);
    return false;
  }
  if (out.sin_addr.s_addr == htonl(INADDR_ANY) || out.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
    std::printf("remote addr err \n");
    dtu_sleep_ms(5000);
    return false;
  }
  return true;
}

// One connect cycle; true once the link is up.
bool connect_cycle(TcpClient& c) {
  mark_down(c);
  const DtuChannelConfig& ch = c.cfg->channel[c.index];
  while (std::strcmp(ch.server, "0.0.0.0") == 0) {
    dtu_sleep_ms(100000);
  }
  sockaddr_in addr{};
  if (!resolve(c, ch.server, ch.port, addr)) {
    return false;
  }
  c.sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!c.sock) {
    DTU_LOG(3, "socket[%c] create fail.", c.letter);
    dtu_sleep_ms(2000);
    return false;
  }
  kiv::set_tcp_options(c.sock.get(), {});  // TCP_NODELAY, keep-alive after 30 s, 5 s apart, 3 probes
  std::printf("start socket[%c] connect\n", c.letter);
  if (connect_with_timeout(c.sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                           kConnectAttemptMs) != 0) {
    close_link(c, false);
    std::printf("socket[%c] connect err \n", c.letter);
    if (!c.connect_failure_logged) {
      c.connect_failure_logged = true;
      DTU_LOG(3, "socket[%c] Can't connect to %s:%d.", c.letter, ch.server, ch.port);
    }
    dtu_sleep_ms(1000);
    return false;
  }
  c.dns_failure_logged = false;
  c.connect_failure_logged = false;
  DTU_LOG(6, "socket[%c] connect to %s:%d OK", c.letter, ch.server, ch.port);
  c.heart_mark = c.data_mark = now_s();
  c.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
  // The registration goes out before any other thread can send here.
  send_registration(c.sock.get(), c.index, c.cfg);
  c.rt->link.open(c.sock.release());
  c.rt->link_state = LINK_UP;
  c.route_iface = default_route_iface();
  c.route_addr = iface_address(c.route_iface);
  c.route_miss = 0;
  DTU_LOG(6, "tcpc cure net: %s, ip: %s", c.route_iface.c_str(), c.route_addr.c_str());
  std::printf("tcpc cure net: %s, ip: %s\n", c.route_iface.c_str(), c.route_addr.c_str());
  return true;
}

// Sends the payload on the other channel of the socket pipe; false when this
// channel is not part of an active pipe.
bool forward_through_pipe(TcpClient& c, const uint8_t* data, size_t length) {
  const DtuConfig& cfg = *c.cfg;
  const int self = c.index + 1;
  if (!cfg.pipe_enable || (cfg.pipe_id1 != self && cfg.pipe_id2 != self)) {
    return false;
  }
  const int other = cfg.pipe_id1 == self ? cfg.pipe_id2 : cfg.pipe_id1;
  if (other >= 1 && other <= kDtuChannels && other != self) {
    SocketRuntime& peer = g_socket[other - 1];
    if (peer.link_state == LINK_UP) {
      peer.link.send(data, length);
    }
  }
  return true;  // a pipe channel never writes to the serial side
}

void handle_block(TcpClient& c, size_t n) {
  DtuConfig& cfg = *c.cfg;
  uint8_t* data = c.buf.data();
  if (c.modbus_client) {
    uint8_t rtu[1500];
    size_t m = modbus_tcp_to_rtu(data, n, rtu, sizeof rtu);
    if (m > 0 && g_socket[0].link_state == LINK_UP) {
      g_socket[0].link.send(rtu, m);
    }
    return;
  }
  if (rfc_packet_consume(data, n)) {
    return;
  }
  const size_t pwlen = ::strnlen(cfg.cmdpw, sizeof cfg.cmdpw);
  if (pwlen > 0 && n >= pwlen && std::memcmp(data, cfg.cmdpw, pwlen) == 0) {
    data[n] = '\n';
    data[n + 1] = '\0';
    const char* answer = run_at_command(reinterpret_cast<const char*>(data + pwlen), AT_ORIGIN_NETWORK);
    if (answer != nullptr) {
      c.rt->link.send(answer, std::strlen(answer));
    }
    return;
  }
  const uint8_t* payload = data;
  size_t length = n;
  uint8_t rtu[1500];
  if (cfg.wkmod == WKMOD_MODBUS) {
    length = modbus_tcp_to_rtu(data, n, rtu, sizeof rtu);
    payload = rtu;
    if (length == 0) return;
  }
  if (forward_through_pipe(c, payload, length)) {
    return;
  }
  if (!cfg.sock_ind) {
    std::printf("socket [%c] send serial len = %d,%d \n", c.letter, static_cast<int>(length), static_cast<int>(n));
  }
  net_to_serial_write(c.index, payload, length);
}

// Checks run about every 1.1 s of silence; false when the link was closed.
bool periodic_checks(TcpClient& c) {
  DtuConfig& cfg = *c.cfg;
  const uint64_t now = now_s();
  const auto heart_sec = static_cast<uint32_t>(now - c.heart_mark);
  if (heart_sec % 1200 == 0) {
    KIV_LOG(kIdent, 6, "Socket[%c] is alive.", c.letter);
  }
  std::printf("this.heart_sec = %u\n", heart_sec);
  if (send_net_heartbeat(c.rt->link, heart_sec, &cfg) == 0) {
    c.heart_mark = now;
  }
  if (cfg.nodata_rcen == 1 && now - c.data_mark > cfg.nodata_rctim) {
    std::printf("Socket[%c] not receive data on time, now close.\n", c.letter);
    KIV_LOG(kIdent, 6, "Socket[%c] not receive data on time, now close.", c.letter);
    close_link(c, true);
    dtu_sleep_ms(1000);
    return false;
  }
  if (c.rt->link_state == LINK_UP &&
      route_changed(c.route_iface.c_str(), c.route_addr.c_str(), &c.route_miss) == 0) {
    std::puts("Route or ip change,  monitor socket close!");
    KIV_LOG("REMOTE_LOG", 5, "Route or ip change,  monitor socket close!\n");
    close_link(c, true);
    return false;
  }
  return true;
}

void receive_loop(TcpClient& c) {
  const int fd = c.rt->link.fd();
  for (;;) {
    if (c.rt->busy == 1) {
      c.rt->busy = 0;
      c.heart_mark = now_s();
    }
    // One wait until data arrives or the periodic checks are due: an idle
    // channel wakes about once a second, not ten times.
    const uint64_t now_ms = kiv::mono_ms();
    const uint64_t wait_ms = c.next_check_ms > now_ms ? c.next_check_ms - now_ms : 0;
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
    const int rc = ::select(fd + 1, &rfds, nullptr, nullptr, &tv);
    if (rc > 0) {
      const ssize_t n = ::recv(fd, c.buf.data(), kRecvMax, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        const int err = n < 0 ? errno : 0;
        std::printf("Recv ret[%d] error[%d],socket[%c] close\n", static_cast<int>(n), err, c.letter);
        KIV_LOG(kIdent, 6, "Recv ret[%d] error[%d],socket[%c] close.", static_cast<int>(n), err, c.letter);
        close_link(c, false);
        dtu_sleep_ms(1000);
        return;
      }
      std::printf("socket [%c] recvd len = %d \n", c.letter, static_cast<int>(n));
      handle_block(c, static_cast<size_t>(n));
      c.data_mark = c.heart_mark = now_s();
      c.cfg->nodata_counter = 0;
      c.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
      g_net_to_serial = 1;
    } else if (rc < 0) {
      if (errno == EINTR) continue;  // a signal is no reason to drop the link
      std::printf("Select return less than zero,socket[%c] close.\n", c.letter);
      KIV_LOG(kIdent, 6, "Select return less than zero,socket[%c] close.", c.letter);
      close_link(c, false);
      dtu_sleep_ms(1000);
      return;
    } else if (kiv::mono_ms() >= c.next_check_ms) {
      c.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
      if (!periodic_checks(c)) return;
    }
  }
}

}  // namespace

void* tcp_client_thread(void* arg) {
  auto* task = static_cast<SocketTaskArg*>(arg);
  TcpClient c;
  c.index = task->index;
  c.letter = static_cast<char>('A' + task->index);
  c.cfg = task->config;
  c.rt = &g_socket[task->index];
  c.modbus_client = std::strstr(c.cfg->modbus_type, "TCP") != nullptr && c.cfg->modbus_client == task->index;
  if (c.modbus_client) {
    std::printf("SOCKET %d is modbus client \n", task->index);
  }
  c.rt->reported_state = 255;
  for (;;) {
    if (connect_cycle(c)) {
      receive_loop(c);
    }
  }
  return nullptr;
}

}  // namespace kiv::dtu
