// The hub and presence packets, byte for byte (packets.cpp). Pure functions:
// the socket code of the hub request and the presence only moves the bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv::cloud {

inline constexpr size_t kSnLen = 20;
inline constexpr size_t kTokenLen = 20;
inline constexpr size_t kPswLen = 8;

inline constexpr size_t kHubRequestLen = 23;
inline constexpr size_t kHubAnswerLen = 43;
inline constexpr size_t kOnlineRequestLen = 35;
inline constexpr size_t kOnlineAnswerLen = 24;
inline constexpr size_t kHeartLen = 22;
inline constexpr size_t kOrderLen = 22;
inline constexpr size_t kOrderAckLen = 23;
inline constexpr size_t kCommandMinLen = 26;
inline constexpr uint8_t kCommandReconnect = 0x10;

using Token = std::array<uint8_t, kTokenLen>;

std::array<uint8_t, kHubRequestLen> encode_hub_request(std::string_view sn, int service);

struct HubAnswer {
  char addr[17];  // text of the 16-byte field
  uint16_t port;  // host order
  uint8_t status;
};
enum class HubVerdict { Accepted, Malformed, WrongSn, WrongStatus };
// Malformed: not 43 bytes, wrong header or an address field that is no text.
HubVerdict decode_hub_answer(std::span<const uint8_t> pkt, std::string_view sn, int service,
                             HubAnswer& out);

std::array<uint8_t, kOnlineRequestLen> encode_online_request(std::string_view sn,
                                                             std::string_view psw, int udp_heart);
enum class OnlineVerdict { Accepted, Refused, Malformed };
OnlineVerdict decode_online_answer(std::span<const uint8_t> pkt, Token& token, uint8_t& result);

std::array<uint8_t, kHeartLen> encode_heart(const Token& token);
std::array<uint8_t, kOrderAckLen> encode_order_ack(const Token& token);

enum class PresenceEvent { None, HeartReply, OrderOnline, Reconnect };
// What one datagram of the presence server means for the heart loop.
PresenceEvent classify_presence_packet(std::span<const uint8_t> pkt, const Token& token);

std::string hex_text(std::span<const uint8_t> bytes);  // "01 15 41 ..."

}  // namespace kiv::cloud
