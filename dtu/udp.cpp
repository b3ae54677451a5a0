// UDP channels: a UDP client (UDPC) sends to its configured server and takes
// datagrams from it; a UDP server (UDPS) listens on the configured port and
// answers the last sender. Once up, the socket stays for the life of the
// process.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel_out.h"
#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/log.h"
#include "kiv/net.h"
#include "kiv/time.h"
#include "net_util.h"
#include "server_channels.h"

namespace kiv::dtu {

namespace {

constexpr uint64_t kCheckAfterSilenceMs = 1100;  // the periodic work: after 1.1 s of silence (11 idle 100 ms waits)
constexpr uint64_t kRetryMs = 10000;

uint64_t now_s() { return kiv::mono_ms() / 1000; }

struct UdpChannel {
  int index = 0;
  char letter = 'A';
  bool client = false;  // UDPC
  DtuConfig* cfg = nullptr;
  SocketRuntime* rt = nullptr;
  kiv::Fd sock;           // while setting up; then owned by rt->link
  sockaddr_in server{};  // UDPC: the resolved server
  uint64_t heart_mark = 0;
  uint64_t next_check_ms = 0;
  bool dns_failure_logged = false;
  bool create_failure_logged = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kServerRecvMax + 2);
};

bool resolve_server(UdpChannel& u) {
  const DtuChannelConfig& ch = u.cfg->channel[u.index];
  if (!kiv::resolve_ipv4(ch.server, ch.port, u.server)) {
    std::printf("dns resolve == NULL\n");
    if (!u.dns_failure_logged) {
      u.dns_failure_logged = true;
      DTU_LOG(6, "socket[%c] get host by name fail.", u.letter);
    }
    return false;
  }
  u.dns_failure_logged = false;
  return true;
}

// One attempt to bring the channel up; false after the 10 s pause.
bool bring_up(UdpChannel& u) {
  u.rt->link_state = LINK_DOWN;
  std::printf("--------------\n");
  if (u.client && !resolve_server(u)) {
    dtu_sleep_ms(kRetryMs);
    return false;
  }
  u.sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!u.sock) {
    std::printf("failed to create socket \n");
    if (!u.create_failure_logged) {
      u.create_failure_logged = true;
      DTU_LOG(6, "socket[%c] create fail.", u.letter);
    }
    dtu_sleep_ms(kRetryMs);
    return false;
  }
  u.create_failure_logged = false;
  const int one = 1;
  ::setsockopt(u.sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(u.sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!u.client) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(u.cfg->channel[u.index].port);
    if (::bind(u.sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::printf("failed to bind socket \n");
      DTU_LOG(6, "socket[%c] bind fail.", u.letter);
      u.sock.reset();
      dtu_sleep_ms(kRetryMs);
      return false;
    }
  }
  // The registration goes out before anything else can be sent here.
  if (u.client) {
    send_registration_to(u.sock.get(), u.index, u.cfg, &u.server);
  }
  u.rt->link.open(u.sock.release(), true);
  if (u.client) u.rt->link.set_peer(u.server);
  u.rt->link_state = LINK_UP;
  std::printf("socket[%c] udp ok  \n", u.letter);
  u.heart_mark = now_s();
  u.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
  return true;
}

void receive_datagram(UdpChannel& u) {
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = ::recvfrom(u.rt->link.fd(), u.buf.data(), kServerRecvMax, 0, reinterpret_cast<sockaddr*>(&from),
                               &flen);
  if (n < 0) return;
  std::printf("socket[%c] udp recv len = %d \n", u.letter, static_cast<int>(n));
  KIV_LOG("REMOTE_LOG", 5, "socket[%c] udp recv len = %d \n", u.letter, static_cast<int>(n));
  if (u.client && !udp_client_accepts(u.server, from)) {
    return;  // not from our server: neither its data nor its address is taken
  }
  u.rt->link.set_peer(from);
  const char* answer = nullptr;
  size_t answer_len = 0;
  handle_network_block(u.index, u.buf.data(), static_cast<size_t>(n), false, &answer, &answer_len);
  if (answer != nullptr) {
    u.rt->link.send_to(answer, answer_len, from);  // to the asking sender only
  }
  u.heart_mark = now_s();
  u.cfg->nodata_counter = 0;
  g_net_to_serial = 1;
  u.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
}

// About every 1.1 s of silence: the heartbeat of a UDP client.
void periodic_check(UdpChannel& u) {
  u.next_check_ms = kiv::mono_ms() + kCheckAfterSilenceMs;
  const uint64_t now = now_s();
  const auto tick = static_cast<uint32_t>(now - u.heart_mark);
  std::printf("udp tick = %d \n", static_cast<int>(tick));
  if (u.client && send_net_heartbeat_to(u.rt->link, tick, u.cfg) == 0) u.heart_mark = now;
}

}  // namespace

bool udp_client_accepts(const sockaddr_in& server, const sockaddr_in& from) {
  if (from.sin_port != server.sin_port) return false;
  const uint32_t addr = ntohl(server.sin_addr.s_addr);
  const bool multicast = (addr >> 28) == 0xE;
  const bool broadcast = addr == INADDR_BROADCAST || (addr & 0xFF) == 0xFF;
  return multicast || broadcast || from.sin_addr.s_addr == server.sin_addr.s_addr;
}

void* udp_thread(void* arg) {
  auto* task = static_cast<SocketTaskArg*>(arg);
  UdpChannel u;
  u.index = task->index;
  u.letter = static_cast<char>('A' + task->index);
  u.client = task->type == CH_UDPC;
  u.cfg = task->config;
  u.rt = &g_socket[task->index];
  while (!kiv::stop_requested() && !bring_up(u)) {
  }
  const int fd = u.rt->link.fd();
  while (!kiv::stop_requested()) {
    if (u.rt->busy == 1) {
      u.rt->busy = 0;
      u.heart_mark = now_s();
    }
    // One wait until a datagram arrives or the periodic check is due: an
    // idle channel wakes about once a second.
    const uint64_t now_ms = kiv::mono_ms();
    const uint64_t wait_ms = u.next_check_ms > now_ms ? u.next_check_ms - now_ms : 0;
    const int rc = wait_readable(fd, wait_ms);
    if (rc > 0) {
      receive_datagram(u);
    } else if (rc == 0 || kiv::mono_ms() >= u.next_check_ms) {
      periodic_check(u);
    }
  }
  u.rt->link_state = LINK_DOWN;
  u.rt->link.close();
  return nullptr;
}

}  // namespace kiv::dtu
