// The TCP server channel (channel A only): up to eight clients; what any
// client sends goes to the serial device, serial data goes to every client
// through the dispatcher, which finds the clients in channel A's slots.
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "channel_out.h"
#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/net.h"
#include "kiv/time.h"
#include "server_channels.h"

namespace kiv::dtu {

namespace {

constexpr int kBacklog = 5;
constexpr uint64_t kLinkCheckMs = 1000;

// The clients live in channel A's slots (rt->clients), where the
// dispatcher sends serial data to them; this thread alone opens, receives on
// and closes them.
struct TcpServer {
  int index = 0;
  char letter = 'A';
  SocketRuntime* rt = nullptr;
  kiv::Fd listener;
  int count = 0;
  uint64_t next_link_check_ms = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kServerRecvMax + 2);
};

void close_client(TcpServer& s, int slot) {
  s.rt->clients[slot].close();
  --s.count;
}

void accept_client(TcpServer& s) {
  kiv::Fd fd(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  if (s.count >= kServerClients) {
    DTU_LOG(6, "The largest number of clients.");
    return;  // closed as it goes out of scope
  }
  for (int slot = 0; slot < kServerClients; ++slot) {
    if (!s.rt->clients[slot].is_open()) {
      kiv::set_tcp_options(fd.get(), {});  // the options of a TCP client
      s.rt->clients[slot].open(fd.release());
      ++s.count;
      return;
    }
  }
}

void serve_client(TcpServer& s, int slot) {
  const ssize_t n = ::recv(s.rt->clients[slot].fd(), s.buf.data(), kServerRecvMax, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close_client(s, slot);
    return;
  }
  const char* answer = nullptr;
  size_t answer_len = 0;
  handle_network_block(s.index, s.buf.data(), static_cast<size_t>(n), true, &answer, &answer_len);
  if (answer != nullptr) {
    s.rt->clients[slot].send(answer, answer_len);  // to the asking client only
  }
}

bool open_listener(TcpServer& s, uint16_t port) {
  while (!s.listener) {
    if (kiv::stop_requested()) return false;
    s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.listener) {
      DTU_LOG(3, "socket[%c] create fail.", s.letter);
      dtu_sleep_ms(100);
    }
  }
  const int one = 1;
  ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  while (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (kiv::stop_requested()) return false;
    dtu_sleep_ms(100);
  }
  return ::listen(s.listener.get(), kBacklog) == 0;
}

void serve(TcpServer& s) {
  while (!kiv::stop_requested()) {
    fd_set rfds;
    FD_ZERO(&rfds);
    int maxfd = s.listener.get();
    FD_SET(maxfd, &rfds);
    for (const ChannelSocket& c : s.rt->clients) {
      const int fd = c.fd();
      if (fd >= 0) {
        FD_SET(fd, &rfds);
        if (fd > maxfd) maxfd = fd;
      }
    }
    // Asleep until a client or the listener has something; the link state
    // follows the client count about once a second.
    const uint64_t now = kiv::mono_ms();
    const uint64_t wait_ms = s.next_link_check_ms > now ? s.next_link_check_ms - now : 0;
    timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
    const int rc = ::select(maxfd + 1, &rfds, nullptr, nullptr, &tv);
    if (kiv::mono_ms() >= s.next_link_check_ms) {
      s.next_link_check_ms = kiv::mono_ms() + kLinkCheckMs;
      s.rt->link_state = s.count > 0 ? LINK_UP : LINK_DOWN;
    }
    if (rc <= 0) continue;  // time-out or EINTR
    if (FD_ISSET(s.listener.get(), &rfds)) accept_client(s);
    for (int slot = 0; slot < kServerClients; ++slot) {
      const int fd = s.rt->clients[slot].fd();
      if (fd >= 0 && FD_ISSET(fd, &rfds)) serve_client(s, slot);
    }
  }
}

}  // namespace

void* tcp_server_thread(void* arg) {
  auto* task = static_cast<SocketTaskArg*>(arg);
  TcpServer s;
  s.index = task->index;
  s.letter = static_cast<char>('A' + task->index);
  s.rt = &g_socket[task->index];
  s.rt->link_state = LINK_DOWN;
  if (open_listener(s, task->config->channel[task->index].port)) {
    serve(s);
  }
  for (int slot = 0; slot < kServerClients; ++slot) {
    if (s.rt->clients[slot].is_open()) close_client(s, slot);
  }
  s.listener.reset();
  s.rt->link_state = LINK_DOWN;
  DTU_LOG(3, "close tcp server\n");
  return nullptr;
}

}  // namespace kiv::dtu
