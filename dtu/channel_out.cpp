// Sends from threads that do not own the channel's socket, and network
// blocks to the serial device as one frame.
#include "channel_out.h"

#include <cstring>
#include <vector>

#include "dtu.h"
#include "mcu_link.h"
#include "status_file.h"

namespace kiv::dtu {

namespace {

bool went_out(SendResult r) { return r == SendResult::Sent || r == SendResult::Queued; }

}  // namespace

int channel_send(int index, const uint8_t* data, size_t length) {
  // Indexes outside 0..kDtuChannels-1 give -1.
  if (index < 0 || index >= kDtuChannels) return -1;
  SocketRuntime& rt = g_socket[index];
  switch (g_dtu_config.channel[index].type) {
    case CH_TCPS: {
      // A TCP server is served only on channel 0. Every connected client gets the block, and one
      // client taking it is enough for 0.
      if (index != 0) return -1;
      int sent = -1;
      for (ChannelSocket& client : rt.clients) {
        if (went_out(client.send(data, length))) sent = 0;
      }
      return sent;
    }
    case CH_UDPC:
    case CH_UDPS:
      return went_out(rt.link.send_to_peer(data, length)) ? 0 : -1;
    default:
      // A TCP client sends nothing unless its link is up.
      if (rt.link_state.load() != LINK_UP) return -1;
      return went_out(rt.link.send(data, length)) ? 0 : -1;
  }
}

void serial_write_block(int index, const uint8_t* data, size_t length) {
  g_net_to_serial.store(1);
  constexpr size_t kMaxPayload = kMcuTxBufferSize - kMcuHeaderSize - 1;  // the letter fits too
  // Longer blocks are cut to kMaxPayload bytes before they are counted and framed.
  if (length > kMaxPayload) length = kMaxPayload;
  count_network_block(index, length);
  if (g_dtu_config.sock_ind && index >= 0 && index < kDtuChannels) {
    // Each thread keeps its own buffer, reused across calls, so no block needs a fresh allocation.
    static thread_local std::vector<uint8_t> framed;
    framed.resize(length + 1);
    // Channel 0 gets 'A', channel 1 'B', and so on.
    framed[0] = static_cast<uint8_t>('A' + index);
    if (length > 0) std::memcpy(framed.data() + 1, data, length);
    mcu_send_frame(framed.data(), static_cast<int16_t>(length + 1), 1);
    return;
  }
  mcu_send_frame(data, static_cast<int16_t>(length), 1);
}

}  // namespace kiv::dtu
