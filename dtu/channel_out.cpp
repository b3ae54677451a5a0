// Sends from threads that do not own the channel's socket: whole blocks, no
// signal on a reset peer, errors ignored as the channels' senders do.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "channel_out.h"
#include "dtu.h"
#include "kiv/time.h"

namespace {

constexpr uint64_t kSendWaitMs = 500;  // a peer that does not read costs its block, not the sender

bool stream_send(int fd, const uint8_t* data, size_t length) {
  if (fd <= 0) return false;
  size_t off = 0;
  const uint64_t deadline = kiv::mono_ms() + kSendWaitMs;
  while (off < length) {
    const ssize_t n = ::send(fd, data + off, length - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && kiv::mono_ms() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::mutex g_server_slots_mutex;

bool peer_known(const sockaddr_in& peer) { return peer.sin_family == AF_INET && peer.sin_port != 0; }

}  // namespace

int server_client_send(int slot, const uint8_t* data, size_t length) {
  if (slot < 0 || slot >= 8) return -1;
  std::lock_guard<std::mutex> lock(g_server_slots_mutex);
  return stream_send(g_socket[0].server_clients[slot], data, length) ? 0 : -1;
}

void server_client_attach(int slot, int fd) {
  if (slot < 0 || slot >= 8) return;
  std::lock_guard<std::mutex> lock(g_server_slots_mutex);
  g_socket[0].server_clients[slot] = fd;
}

void server_client_detach(int slot) {
  if (slot < 0 || slot >= 8) return;
  std::lock_guard<std::mutex> lock(g_server_slots_mutex);
  g_socket[0].server_clients[slot] = -1;
}

int channel_send_to(int index, const uint8_t* data, size_t length, const sockaddr_in& peer) {
  if (index < 0 || index >= kDtuChannels) return -1;
  const int fd = g_socket[index].fd.load();
  if (fd <= 0 || !peer_known(peer)) return -1;
  return ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) ==
                 static_cast<ssize_t>(length)
             ? 0
             : -1;
}

int channel_send(int index, const uint8_t* data, size_t length) {
  if (index < 0 || index >= kDtuChannels) return -1;
  SocketRuntime& rt = g_socket[index];
  switch (g_dtu_config.channel[index].type) {
    case CH_TCPS: {
      int sent = -1;
      for (int slot = 0; slot < 8; ++slot) {
        if (server_client_send(slot, data, length) == 0) sent = 0;
      }
      return sent;
    }
    case CH_UDPC:
    case CH_UDPS:
      return channel_send_to(index, data, length, rt.peer);
    default:
      if (rt.link_state.load() != LINK_UP) return -1;
      return stream_send(rt.fd.load(), data, length) ? 0 : -1;
  }
}

void serial_write_block(int index, const uint8_t* data, size_t length) {
  g_net_to_serial.store(1);
  constexpr size_t kMaxPayload = 20480 - 8 - 1;  // the link's frame buffer
  if (length > kMaxPayload) length = kMaxPayload;
  if (g_dtu_config.sock_ind && index >= 0 && index < kDtuChannels) {
    static thread_local std::vector<uint8_t> framed;
    framed.resize(length + 1);
    framed[0] = static_cast<uint8_t>('A' + index);
    if (length > 0) std::memcpy(framed.data() + 1, data, length);
    mcu_send_frame(framed.data(), static_cast<int16_t>(length + 1), 1);
    return;
  }
  mcu_send_frame(data, static_cast<int16_t>(length), 1);
}
