// The hub and presence packets, byte for byte, and what the agent accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cloud_test_env.h"
#include "packets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cloud_test::kSn;

// Builds a 43-byte hub answer: type 0x02, length byte 41 (the bytes after the two-byte header),
// the address zero-padded in the 16-byte field at 2..17, the port big-endian at 18..19, the status
// at 22 and the serial number from 23. Bytes 20 and 21 stay zero. For example, port 1883 (0x075B)
// gives a[18] = 0x07 and a[19] = 0x5B. The address has to be at most 16 characters to stay inside
// its field.
Bytes hub_answer(const char* addr, uint16_t port, uint8_t status, std::string_view sn) {
  Bytes a(43, 0);
  a[0] = 0x02;
  a[1] = 41;
  std::memcpy(&a[2], addr, std::strlen(addr));
  a[18] = static_cast<uint8_t>(port >> 8);
  a[19] = static_cast<uint8_t>(port);
  a[22] = status;
  std::memcpy(&a[23], sn.data(), sn.size());
  return a;
}

// A token with every byte set to fill, so the agent's own token ('T') and a foreign one ('X')
// differ in every byte.
kiv::cloud::Token token_of(char fill) {
  kiv::cloud::Token t;
  t.fill(static_cast<uint8_t>(fill));
  return t;
}

// The request is 0x01, a length of 21 (the 20 serial-number bytes plus the service byte), the
// serial number and then the service number, which is why index 22 holds it.
TEST(CloudPackets, HubRequestIsTwentyThreeBytes) {
  auto req = kiv::cloud::encode_hub_request(kSn, 2);
  Bytes want = {0x01, 21};
  for (char c : std::string_view(kSn)) want.push_back(static_cast<uint8_t>(c));
  want.push_back(2);
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_EQ(kiv::cloud::encode_hub_request(kSn, 1)[22], 1);
}

// The cases show that service 1 needs status 2 (broker) and service 2 needs status 1 (presence);
// the other way round gives WrongStatus.
TEST(CloudPackets, HubAnswerRules) {
  struct Case {
    const char* name;
    Bytes pkt;
    int service;
    kiv::cloud::HubVerdict verdict;
  };
  // Only the length byte changes, to 40, so the packet keeps its 43 bytes and just the header
  // check is exercised.
  Bytes bad_header = hub_answer("10.0.0.1", 1883, 2, kSn);
  bad_header[1] = 40;
  Bytes control_addr = hub_answer("10.0.0.1", 1883, 2, kSn);
  control_addr[4] = '\n';
  const std::vector<Case> cases = {
      {"broker for service 1", hub_answer("10.0.0.1", 1883, 2, kSn), 1, kiv::cloud::HubVerdict::Accepted},
      {"presence for service 2", hub_answer("10.0.0.2", 9000, 1, kSn), 2, kiv::cloud::HubVerdict::Accepted},
      {"status 1 to service 1", hub_answer("10.0.0.1", 1883, 1, kSn), 1, kiv::cloud::HubVerdict::WrongStatus},
      {"status 2 to service 2", hub_answer("10.0.0.1", 1883, 2, kSn), 2, kiv::cloud::HubVerdict::WrongStatus},
      {"another SN", hub_answer("10.0.0.1", 1883, 2, "KV20260101ABCDEF0002"), 1, kiv::cloud::HubVerdict::WrongSn},
      {"wrong length byte", bad_header, 1, kiv::cloud::HubVerdict::Malformed},
      {"control byte in the address", control_addr, 1, kiv::cloud::HubVerdict::Malformed},
      {"empty address", hub_answer("", 1883, 2, kSn), 1, kiv::cloud::HubVerdict::Malformed},
  };
  // A fresh HubAnswer for each case, so nothing from the previous decode carries over.
  for (const auto& c : cases) {
    kiv::cloud::HubAnswer a{};
    EXPECT_EQ(kiv::cloud::decode_hub_answer(c.pkt, kSn, c.service, a), c.verdict) << c.name;
  }
  kiv::cloud::HubAnswer a{};
  // On Accepted the port is read big-endian: bytes 0xAB and 0xCD give 0xABCD.
  ASSERT_EQ(kiv::cloud::decode_hub_answer(hub_answer("192.168.100.200", 0xABCD, 2, kSn), kSn, 1, a),
            kiv::cloud::HubVerdict::Accepted);
  EXPECT_STREQ(a.addr, "192.168.100.200");
  EXPECT_EQ(a.port, 0xABCD);
  // A full 16-byte address field has no terminator of its own.
  ASSERT_EQ(kiv::cloud::decode_hub_answer(hub_answer("abcdefghijklmnop", 1, 2, kSn), kSn, 1, a),
            kiv::cloud::HubVerdict::Accepted);
  // A 16-character address fills the field with no zero after it, so the decoder must add the
  // terminator itself.
  EXPECT_STREQ(a.addr, "abcdefghijklmnop");
}

// Only the exact 43-byte length is accepted. Every other length from 0 to 256 is tried, by
// truncating the good packet or padding it with zeros, while the length byte still says 41.
TEST(CloudPackets, EveryOtherLengthOfAHubAnswerIsMalformed) {
  Bytes good = hub_answer("10.0.0.1", 1883, 2, kSn);
  for (size_t len = 0; len <= 256; ++len) {
    if (len == good.size()) continue;
    Bytes pkt = good;
    pkt.resize(len, 0);
    kiv::cloud::HubAnswer a{};
    EXPECT_EQ(kiv::cloud::decode_hub_answer(pkt, kSn, 1, a), kiv::cloud::HubVerdict::Malformed) << len;
  }
}

// 0x21 (33) counts 20 serial-number bytes, 8 password bytes and 5 trailing bytes. The first
// trailing byte, at index 30 (2 + 20 + 8), is the heart value.
TEST(CloudPackets, OnlineRequestCarriesPasswordHeartAndConstant) {
  auto req = kiv::cloud::encode_online_request(kSn, cloud_test::kPsw, 1);
  Bytes want = {0x20, 0x21};
  for (char c : std::string_view(kSn)) want.push_back(static_cast<uint8_t>(c));
  for (char c : std::string_view(cloud_test::kPsw)) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0x01, 0x00, 0x98, 0x96, 0x81});
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  // Only the low byte of the heart is sent: 0x102 becomes 0x02.
  EXPECT_EQ(kiv::cloud::encode_online_request(kSn, cloud_test::kPsw, 0x102)[30], 0x02);  // low byte
}

// An answer is 24 bytes: 0x21, 0x16, a result byte, a 20-byte token at 3..22 and one byte that is
// ignored. Result 1 copies the token out. Any other result gives Refused and reports the result.
// Lengths 23, 3 and 25 are Malformed.
TEST(CloudPackets, OnlineAnswer) {
  Bytes ok(24, 0);
  ok[0] = 0x21;
  ok[1] = 0x16;
  ok[2] = 1;
  for (size_t i = 0; i < 20; ++i) ok[3 + i] = static_cast<uint8_t>('a' + i);
  ok[23] = 0xEE;  // not examined
  kiv::cloud::Token token{};
  uint8_t result = 0;
  ASSERT_EQ(kiv::cloud::decode_online_answer(ok, token, result), kiv::cloud::OnlineVerdict::Accepted);
  EXPECT_EQ(std::string(token.begin(), token.end()), "abcdefghijklmnopqrst");
  Bytes refused = ok;
  refused[2] = 2;
  EXPECT_EQ(kiv::cloud::decode_online_answer(refused, token, result), kiv::cloud::OnlineVerdict::Refused);
  EXPECT_EQ(result, 2);
  for (Bytes bad : {Bytes(ok.begin(), ok.end() - 1), Bytes{0x21, 0x16, 0x01}, Bytes(25, 0x21)}) {
    EXPECT_EQ(kiv::cloud::decode_online_answer(bad, token, result), kiv::cloud::OnlineVerdict::Malformed);
  }
}

// The heart is 0x22, 0x14 (20) and the token: 22 bytes. The order acknowledgement is 0x25, 0x15
// (21), the token and a zero byte: 23 bytes.
TEST(CloudPackets, HeartAndOrderAcknowledgement) {
  kiv::cloud::Token t = token_of('T');
  auto heart = kiv::cloud::encode_heart(t);
  Bytes want_heart(22, 'T');
  want_heart[0] = 0x22;
  want_heart[1] = 0x14;
  EXPECT_EQ(Bytes(heart.begin(), heart.end()), want_heart);
  auto ack = kiv::cloud::encode_order_ack(t);
  EXPECT_EQ(ack.size(), 23u);
  EXPECT_EQ(ack[0], 0x25);
  EXPECT_EQ(ack[1], 0x15);
  EXPECT_EQ(ack[22], 0x00);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), ack.begin() + 2));
}

TEST(CloudPackets, PresenceServerPackets) {
  const kiv::cloud::Token own = token_of('T');
  // Concatenates head, token and tail, in that order.
  const auto with_token = [](Bytes head, const kiv::cloud::Token& t, Bytes tail = {}) {
    head.insert(head.end(), t.begin(), t.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  using E = kiv::cloud::PresenceEvent;
  struct Case {
    const char* name;
    Bytes pkt;
    E event;
  };
  // An order counts only as exactly 0x24 0x14 followed by the own token. A heart reply counts only
  // as exactly 0x23 0x00. A 0x30 command is Reconnect only with the own token, at least 26 bytes
  // and 0x10 at index 25.
  const std::vector<Case> cases = {
      {"order to go online", with_token({0x24, 0x14}, own), E::OrderOnline},
      {"order with another token", with_token({0x24, 0x14}, token_of('X')), E::None},
      {"order one byte long", with_token({0x24, 0x14}, own, {0}), E::None},
      {"heart reply", {0x23, 0x00}, E::HeartReply},
      {"heart reply 23 01", {0x23, 0x01}, E::None},
      {"heart reply with a tail", {0x23, 0x00, 0x00}, E::None},
      {"reconnect, 26 bytes", with_token({0x30, 3}, own, {0, 0, 0, 0x10}), E::Reconnect},
      {"reconnect, longer", with_token({0x30, 7}, own, {0, 0, 0, 0x10, 1, 2, 3, 4}), E::Reconnect},
      {"command of 25 bytes", with_token({0x30, 2}, own, {0, 0, 0x10}), E::None},
      {"other command code", with_token({0x30, 3}, own, {0, 0, 0, 0x11}), E::None},
      {"reconnect with another token", with_token({0x30, 3}, token_of('X'), {0, 0, 0, 0x10}), E::None},
      {"empty", {}, E::None},
      {"one byte", {0x24}, E::None},
  };
  // Anything that fits none of these shapes is None, including empty and one-byte packets.
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::cloud::classify_presence_packet(c.pkt, own), c.event) << c.name;
  }
}

}  // namespace
