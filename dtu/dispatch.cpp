// Where data crosses between the MCU link and the network side: serial data
// to the channels by work mode, network data to the serial device, AT lines
// from either side, and the remote serial-setting packet.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dtu.h"
#include "httpclient.h"
#include "kiv/at.h"
#include "mcu_link.h"
#include "status_file.h"

namespace kiv::dtu {

namespace {

constexpr size_t kAtLineMax = 1024;
constexpr size_t kPrefixMax = 1024;
constexpr size_t kMaxFramePayload = kMcuTxBufferSize - kMcuHeaderSize;
constexpr char kChannelLetter[kDtuChannels] = {'A', 'B', 'C', 'D'};

void dispatch_net(DtuConfig& cfg, const uint8_t* data, size_t length) {
  // The serial thread is the only caller: one buffer serves every block.
  static std::vector<uint8_t> prefixed;
  const uint8_t* block = data;
  size_t block_len = length;
  if (cfg.reg_enable && cfg.reg_send == REG_SEND_DATA && cfg.reg_type != REG_CLOUD) {
    prefixed.resize(kPrefixMax + length);
    size_t plen = registration_prefix(&cfg, prefixed.data(), kPrefixMax);
    if (plen > kPrefixMax) {
      plen = 0;
    }
    std::printf("regdata:%.*s\n\n", static_cast<int>(plen), reinterpret_cast<const char*>(prefixed.data()));
    if (length > 0) {
      std::memcpy(prefixed.data() + plen, data, length);
    }
    block = prefixed.data();
    block_len = plen + length;
  }
  const bool modbus_tcp = std::strstr(cfg.modbus_type, "TCP") != nullptr;
  const bool modbus_rtu = std::strstr(cfg.modbus_type, "RTU") != nullptr;
  for (int i = 0; i < kDtuChannels; ++i) {
    SocketRuntime& rt = g_socket[i];
    const uint32_t type = cfg.channel[i].type;
    if (modbus_tcp && cfg.modbus_client == i) {
      if (rt.link_state.load() == LINK_UP && modbus_rtu) {
        rt.busy.store(1);
        rt.link.send(block, block_len);
      }
      continue;
    }
    if (i == 0 && type == CH_TCPS) {
      for (ChannelSocket& client : rt.clients) {
        client.send(data, length);  // a free slot is closed: nothing happens
      }
      continue;
    }
    if (rt.link_state.load() != LINK_UP) {
      // Not connected: the block is not kept for later, but it is counted.
      if (cfg.channel[i].enable) {
        rt.link.drop(block_len);
      }
      continue;
    }
    rt.busy.store(1);
    switch (type) {
      case CH_TCPC: {
        const SendResult r = rt.link.send(block, block_len);
        if (r == SendResult::Closed) {
          rt.link.drop(block_len);  // the connection went between the check and the send
        } else if (r != SendResult::Dropped && i > 0) {
          std::printf("Now send data success!\n");
        }
        break;
      }
      case CH_UDPC:
        rt.link.send_to_peer(block, block_len);
        break;
      case CH_UDPS:
        rt.link.send_to_peer(data, length);  // no sender known yet: dropped
        break;
      default:
        break;
    }
  }
}

}  // namespace

void dispatch_serial_data(const uint8_t* data, size_t length) {
  count_serial_block(length);
  DtuConfig& cfg = g_dtu_config;
  switch (cfg.wkmod) {
    case WKMOD_NET:
      dispatch_net(cfg, data, length);
      break;
    case WKMOD_MODBUS: {
      static std::vector<uint8_t> tcp;
      tcp.resize(length + 8);
      size_t n = modbus_rtu_to_tcp(data, length, tcp.data(), tcp.size());
      if (n > 0) {
        dispatch_net(cfg, tcp.data(), n);
      }
      break;
    }
    case WKMOD_HTTPD:
      http_dispatch(data, length);
      break;
    default:
      break;
  }
}

void net_to_serial_write(int channel_index, const uint8_t* data, size_t length) {
  g_net_to_serial.store(1);
  count_network_block(channel_index, length);
  if (g_dtu_config.sock_ind && channel_index >= 0 && channel_index < kDtuChannels) {
    // One frame: the channel letter, then the block. A block too large for
    // one frame goes out in several, each with its letter.
    static thread_local std::vector<uint8_t> framed;
    size_t off = 0;
    do {
      size_t part = length - off < kMaxFramePayload - 1 ? length - off : kMaxFramePayload - 1;
      framed.resize(part + 1);
      framed[0] = static_cast<uint8_t>(kChannelLetter[channel_index]);
      if (part > 0) {
        std::memcpy(framed.data() + 1, data + off, part);
      }
      mcu_send_frame(framed.data(), static_cast<int16_t>(part + 1), 1);
      off += part;
    } while (off < length);
    return;
  }
  size_t off = 0;
  do {
    size_t part = length - off < kNetFrameMax ? length - off : kNetFrameMax;
    mcu_send_frame(part > 0 ? data + off : nullptr, static_cast<int16_t>(part), 1);
    off += part;
  } while (off < length);
}

const char* run_at_command(const char* line, AtOrigin origin) {
  // Each thread answers in its own buffer, so channels running commands at
  // the same time never see each other's answers.
  static thread_local std::unique_ptr<char[]> answer_buf;
  if (!answer_buf) {
    answer_buf = std::make_unique<char[]>(AT_RESP_SIZE);
  }
  char* answer = answer_buf.get();
  std::memset(answer, 0, AT_RESP_SIZE);
  AtCmdRequest req;
  std::memset(&req, 0, sizeof req);
  if (line != nullptr) {
    size_t n = ::strnlen(line, kAtLineMax);
    if (n > sizeof req.text - 1) {
      n = sizeof req.text - 1;
    }
    std::memcpy(req.text, line, n);
  }
  req.resp = answer;
  req.resp_size = static_cast<uint32_t>(AT_RESP_SIZE);
  req.source = origin == AT_ORIGIN_NETWORK ? AT_SOURCE_NETWORK : AT_SOURCE_DAEMON;
  AtCmd_CmdHandler_Normal(&req);
  answer[AT_RESP_SIZE - 1] = '\0';
  if (origin == AT_ORIGIN_SERIAL) {
    size_t n = std::strlen(answer);
    mcu_send_frame(reinterpret_cast<const uint8_t*>(answer), static_cast<int16_t>(n), 0);
  }
  return answer;
}

bool rfc_packet_decode(const uint8_t* data, size_t length, const DtuConfig& cfg,
                       uint8_t out[kMcuParamFrameSize]) {
  if (data == nullptr || length != 8 || data[0] != 0x55 || data[1] != 0xAA || data[2] != 0x55) {
    return false;
  }
  const uint8_t sum = static_cast<uint8_t>(data[3] + data[4] + data[5] + data[6]);
  if (sum != data[7]) {
    return false;
  }
  const uint32_t baud = (static_cast<uint32_t>(data[3]) << 16) | (static_cast<uint32_t>(data[4]) << 8) | data[5];
  const uint8_t lc = data[6];
  const uint32_t data_bits = (lc & 0x03u) + 5u;
  const uint32_t stop_bits = (lc & 0x04u) ? 2u : 1u;
  uint32_t parity = 0;  // none
  if (lc & 0x08u) {
    static constexpr uint32_t kParity[4] = {1, 2, 4, 3};  // odd, even, mark, space
    parity = kParity[(lc >> 4) & 0x03u];
  }
  mcu_param_frame(baud, mcu_line_control(data_bits, stop_bits, parity, cfg.uart_mode), cfg.ft, cfg.fl,
                  cfg.echo, out);
  return true;
}

int rfc_packet_consume(const uint8_t* data, size_t length) {
  DtuConfig& cfg = g_dtu_config;
  if (!cfg.rfc) {
    return 0;
  }
  uint8_t frame[kMcuParamFrameSize];
  if (!rfc_packet_decode(data, length, cfg, frame)) {
    return 0;
  }
  // Several channel threads may receive such packets at once: the kept
  // frame and the write to the MCU change together.
  static std::mutex frame_mutex;
  std::lock_guard<std::mutex> lock(frame_mutex);
  std::memcpy(cfg.mcu_param_frame, frame, sizeof frame);
  print_serial_bytes(frame, sizeof frame);
  DTU_LOG(6, "remote serial setting received");
  mcu_write(frame, sizeof frame);
  return 1;
}

}  // namespace kiv::dtu
