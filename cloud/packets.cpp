// The hub and presence packets, byte for byte. Pure functions: the socket
// code in hub.cpp and presence.cpp only moves the bytes.
#include <algorithm>
#include <cstring>

#include "kiv/hex.h"
#include "packets.h"

namespace kiv::cloud {
namespace {

// A fixed-width field of a text: the bytes of the text, NUL-padded, cut.
template <size_t N>
void put_text(std::array<uint8_t, N>& pkt, size_t offset, size_t width, std::string_view text) {
  size_t n = std::min(width, text.size());
  std::memcpy(pkt.data() + offset, text.data(), n);
}

bool same_token(std::span<const uint8_t> pkt, size_t offset, const Token& token) {
  return pkt.size() >= offset + kTokenLen &&
         std::equal(token.begin(), token.end(), pkt.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::array<uint8_t, kHubRequestLen> encode_hub_request(std::string_view sn, int service) {
  std::array<uint8_t, kHubRequestLen> pkt{};
  pkt[0] = 0x01;
  pkt[1] = 21;
  put_text(pkt, 2, kSnLen, sn);
  pkt[22] = static_cast<uint8_t>(service);
  return pkt;
}

HubVerdict decode_hub_answer(std::span<const uint8_t> pkt, std::string_view sn, int service,
                             HubAnswer& out) {
  out = HubAnswer{};
  if (pkt.size() != kHubAnswerLen || pkt[0] != 0x02 || pkt[1] != 41) {
    return HubVerdict::Malformed;
  }
  // The address: text up to the first NUL of its 16 bytes; control bytes or
  // an empty field make the answer unusable as a stored setting.
  size_t len = 0;
  while (len < 16 && pkt[2 + len] != 0) {
    if (pkt[2 + len] < 0x21 || pkt[2 + len] > 0x7e) {
      return HubVerdict::Malformed;
    }
    ++len;
  }
  if (len == 0) {
    return HubVerdict::Malformed;
  }
  std::memcpy(out.addr, pkt.data() + 2, len);
  out.addr[len] = '\0';
  out.port = static_cast<uint16_t>((pkt[18] << 8) | pkt[19]);
  out.status = pkt[22];
  char echoed[kSnLen] = {};
  char own[kSnLen] = {};
  std::memcpy(echoed, pkt.data() + 23, kSnLen);
  std::memcpy(own, sn.data(), std::min(sn.size(), kSnLen));
  if (std::memcmp(echoed, own, kSnLen) != 0) {
    return HubVerdict::WrongSn;
  }
  // Service 1 (broker) is answered with status 2, service 2 (presence) with 1.
  const int wanted = service == 1 ? 2 : 1;
  if (out.status != wanted) {
    return HubVerdict::WrongStatus;
  }
  return HubVerdict::Accepted;
}

std::array<uint8_t, kOnlineRequestLen> encode_online_request(std::string_view sn,
                                                             std::string_view psw, int udp_heart) {
  std::array<uint8_t, kOnlineRequestLen> pkt{};
  pkt[0] = 0x20;
  pkt[1] = 0x21;
  put_text(pkt, 2, kSnLen, sn);
  put_text(pkt, 22, kPswLen, psw);
  pkt[30] = static_cast<uint8_t>(udp_heart & 0xff);
  pkt[31] = 0x00;  // 10000001, most significant byte first
  pkt[32] = 0x98;
  pkt[33] = 0x96;
  pkt[34] = 0x81;
  return pkt;
}

OnlineVerdict decode_online_answer(std::span<const uint8_t> pkt, Token& token, uint8_t& result) {
  if (pkt.size() != kOnlineAnswerLen || pkt[0] != 0x21 || pkt[1] != 0x16) {
    return OnlineVerdict::Malformed;
  }
  result = pkt[2];
  if (result != 1) {
    return OnlineVerdict::Refused;
  }
  std::copy_n(pkt.begin() + 3, kTokenLen, token.begin());
  return OnlineVerdict::Accepted;
}

std::array<uint8_t, kHeartLen> encode_heart(const Token& token) {
  std::array<uint8_t, kHeartLen> pkt{};
  pkt[0] = 0x22;
  pkt[1] = 0x14;
  std::copy(token.begin(), token.end(), pkt.begin() + 2);
  return pkt;
}

std::array<uint8_t, kOrderAckLen> encode_order_ack(const Token& token) {
  std::array<uint8_t, kOrderAckLen> pkt{};
  pkt[0] = 0x25;
  pkt[1] = 0x15;
  std::copy(token.begin(), token.end(), pkt.begin() + 2);
  pkt[22] = 0x00;
  return pkt;
}

PresenceEvent classify_presence_packet(std::span<const uint8_t> pkt, const Token& token) {
  if (pkt.size() == kOrderLen && pkt[0] == 0x24 && pkt[1] == 0x14 && same_token(pkt, 2, token)) {
    return PresenceEvent::OrderOnline;
  }
  if (pkt.size() == 2 && pkt[0] == 0x23 && pkt[1] == 0x00) {
    return PresenceEvent::HeartReply;
  }
  // Byte 1 carries the length beyond 23 bytes; only the code is examined.
  if (pkt.size() >= kCommandMinLen && pkt[0] == 0x30 && same_token(pkt, 2, token) && pkt[25] == kCommandReconnect) {
    return PresenceEvent::Reconnect;
  }
  return PresenceEvent::None;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  return kiv::hex_encode(bytes.data(), bytes.size(), kiv::HexCase::Lower, ' ');
}

}  // namespace kiv::cloud
