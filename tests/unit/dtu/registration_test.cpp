// Registration and cloud login packets, the PC1
// cipher and the heartbeats, checked byte for byte on socket pairs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "dtu.h"
#include "kiv/fd.h"
#include "kiv/hex.h"
#include "kiv/profile.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

// Encodes in upper case so the results compare directly with the capital-letter literals below.
std::string hex(const uint8_t* p, size_t n) { return kiv::hex_encode(p, n, kiv::HexCase::Upper); }

// ---- PC1 -------------------------------------------------------------------------

TEST(Pc1, EncryptsKnownVector) {
  // Encrypts in place with a 16-byte key, then expects decryption with the same key to restore the
  // text, so pc1_encrypt and pc1_decrypt must stay inverses.
  const uint8_t key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string text = "Hello, PC1 cipher!";
  pc1_encrypt(reinterpret_cast<uint8_t*>(text.data()), text.size(), key);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "D61A496E0F316FE4F5339E110F2DB733BDF0");
  pc1_decrypt(reinterpret_cast<uint8_t*>(text.data()), text.size(), key);
  EXPECT_EQ(text, "Hello, PC1 cipher!");
}

// Two identical buffers, encrypted by two separate calls, must come out identical, so no cipher
// state may carry over from one call to the next.
TEST(Pc1, StateRestartsForEveryCall) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t a[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  uint8_t b[8];
  std::memcpy(b, a, sizeof a);
  pc1_encrypt(a, sizeof a, key);
  pc1_encrypt(b, sizeof b, key);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// ---- packets on sockets ------------------------------------------------------------

class RegistrationTest : public ::testing::Test {
 protected:
  // Every test runs under the Dtu profile, and TearDown puts Standard back. local_ is the end
  // handed to the code under test, and remote_ is the end read by received(). The key is marked
  // usable and registration enabled, so each test only clears the switch it checks.
  void SetUp() override {
    kiv::set_program_profile(kiv::Profile::Dtu);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    local_.reset(sv[0]);
    remote_.reset(sv[1]);
    cfg_ = std::make_unique<DtuConfig>();
    const uint8_t key[16] = {0x25, 0xed, 0xc4, 0xa7, 0x30, 0xa7, 0x4d, 0x81,
                             0x8c, 0x1c, 0x36, 0xd9, 0x4a, 0x55, 0x01, 0xa9};
    std::memcpy(cfg_->cloud_login_key, key, sizeof key);
    cfg_->cloud_login_key_ok = 1;
    cfg_->reg_enable = 1;
  }
  void TearDown() override { kiv::set_program_profile(kiv::Profile::Standard); }

  // Everything the peer has received so far.
  std::string received() {
    // Reads with MSG_DONTWAIT until recv returns 0 or an error such as EAGAIN. The call therefore
    // never blocks and returns only what is already queued, and an empty string means nothing was
    // sent.
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(remote_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void set_reg_data(const char* text) {
    std::snprintf(cfg_->reg_data, sizeof cfg_->reg_data, "%s", text);
    // reg_len counts hex characters, not decoded bytes: "41424344" gives 8.
    cfg_->reg_len = static_cast<uint32_t>(std::strlen(text));
  }
  void write_module_info(const char* imei, const char* iccid) {
    // Writes the module-info file as option lines with the given IMEI and ICCID. An empty value is
    // written as ''.
    sb_.write("/tmp/module_info", std::string("\nconfig info 'info'\n\toption imei '") + imei +
                                      "'\n\toption iccid '" + iccid + "'\n");
  }

  kiv::test::Sandbox sb_;
  kiv::Fd local_, remote_;
  std::unique_ptr<DtuConfig> cfg_;
};

// One link registration case: the type and send mode, the hex reg_data, whether the module-info
// file exists, and the bytes the peer must see.
struct LinkCase {
  const char* name;
  uint32_t reg_type;
  uint32_t reg_send;
  const char* reg_data;
  bool module_info;
  std::string expect;
};

TEST_F(RegistrationTest, LinkRegistrationPackets) {
  // A user string is hex-decoded ("41424344" becomes "ABCD") and decoding stops at the first bad
  // pair, leaving "AB". IMEI and ICCID come from the module-info file, or become 15 and 20 '0'
  // characters without it. Data-mode sends and an unknown type put nothing on the link, yet every
  // call returns 0.
  const LinkCase cases[] = {
      {"user", REG_USER, REG_SEND_LINK, "41424344", false, "ABCD"},
      {"user_bad_pair", REG_USER, REG_SEND_LINK, "4142zz43", false, "AB"},
      {"user_on_data_sends_nothing", REG_USER, REG_SEND_DATA, "41424344", false, ""},
      {"imei", REG_IMEI, REG_SEND_LINK, "", true, "861234567890123"},
      {"imei_missing", REG_IMEI, REG_SEND_LINK, "", false, std::string(15, '0')},
      {"iccid", REG_ICCID, REG_SEND_LINK, "", true, "89860012345678901234"},
      {"iccid_missing", REG_ICCID, REG_SEND_LINK, "", false, std::string(20, '0')},
      {"unknown_type", 0, REG_SEND_LINK, "41", false, ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written or removed in every case, so one case's file cannot feed the next.
    if (c.module_info) {
      write_module_info("861234567890123", "89860012345678901234");
    } else {
      ::unlink(sb_.path("/tmp/module_info").c_str());
    }
    cfg_->reg_type = c.reg_type;
    cfg_->reg_send = c.reg_send;
    set_reg_data(c.reg_data);
    EXPECT_EQ(send_registration(local_.get(), 0, cfg_.get()), 0);
    EXPECT_EQ(received(), c.expect);
  }
}

// With reg_enable at 0 nothing is written, even though a valid user registration is set up.
TEST_F(RegistrationTest, DisabledSendsNothing) {
  cfg_->reg_enable = 0;
  cfg_->reg_type = REG_USER;
  cfg_->reg_send = REG_SEND_LINK;
  set_reg_data("41");
  send_registration(local_.get(), 0, cfg_.get());
  EXPECT_EQ(received(), "");
}

// The packet is 2 + 20 + 8 + 20 = 50 bytes and is encrypted as a whole with the config key. After
// decryption, only the leading number field is checked here.
TEST_F(RegistrationTest, CloudLoginPacketIsPc1OfTheLayout) {
  std::snprintf(cfg_->cloud_id, sizeof cfg_->cloud_id, "KV2026001122");
  std::snprintf(cfg_->cloud_psw, sizeof cfg_->cloud_psw, "ab12cd34");
  uint8_t packet[kCloudLoginSize];
  ASSERT_EQ(build_cloud_login(cfg_.get(), 37, packet), 0);
  // "73", the id padded to 20, the password padded to 8, twenty "0".
  EXPECT_EQ(hex(packet, sizeof packet),
            "613723FA4CF0F6E9B90B62A7E5C515B5A7F60453397751D26204FDBC2FE7F2DD5D9EECC1097B4359D911B4AE9F690DD0DE8F");
  pc1_decrypt(packet, sizeof packet, cfg_->cloud_login_key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packet), 2), "73");
}

// Without a usable key, build_cloud_login returns -1 and a cloud registration sends nothing.
TEST_F(RegistrationTest, CloudLoginWithoutKeyIsNotBuilt) {
  cfg_->cloud_login_key_ok = 0;
  uint8_t packet[kCloudLoginSize];
  EXPECT_EQ(build_cloud_login(cfg_.get(), 1, packet), -1);
  cfg_->reg_type = REG_CLOUD;
  cfg_->reg_send = REG_SEND_LINK;
  send_registration(local_.get(), 0, cfg_.get());
  EXPECT_EQ(received(), "");
}

// Through send_registration, channel index 1 gets nothing while index 0 gets the full packet.
// After decryption the id sits at offset 2, bytes 30 onward are the twenty '0', and the first two
// bytes are digits.
TEST_F(RegistrationTest, CloudLoginOnlyOnTcpChannelA) {
  std::snprintf(cfg_->cloud_id, sizeof cfg_->cloud_id, "ID");
  cfg_->reg_type = REG_CLOUD;
  cfg_->reg_send = REG_SEND_LINK;
  send_registration(local_.get(), 1, cfg_.get());
  EXPECT_EQ(received(), "");
  send_registration(local_.get(), 0, cfg_.get());
  std::string got = received();
  ASSERT_EQ(got.size(), kCloudLoginSize);
  pc1_decrypt(reinterpret_cast<uint8_t*>(got.data()), got.size(), cfg_->cloud_login_key);
  EXPECT_EQ(got.substr(2, 2), std::string("ID"));
  EXPECT_EQ(got.substr(30), std::string(20, '0'));
  EXPECT_TRUE(got[0] >= '0' && got[0] <= '9' && got[1] >= '0' && got[1] <= '9');
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
// send_registration_to must then deliver the 50-byte packet as one datagram for channel index 1.
TEST_F(RegistrationTest, CloudLoginOnUdpChannelB) {
  kiv::Fd rx(socket(AF_INET, SOCK_DGRAM, 0));
  kiv::Fd tx(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(rx.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(rx.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  cfg_->reg_type = REG_CLOUD;
  cfg_->reg_send = REG_SEND_LINK;
  send_registration_to(tx.get(), 1, cfg_.get(), &addr);
  char buf[128];
  ssize_t n = recv(rx.get(), buf, sizeof buf, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(kCloudLoginSize));
}

// With no module-info file, the prefix is fifteen '0' and nothing is kept. Once the file exists,
// the IMEI is read and stored with reg_len 15, and later changes to the file are ignored.
TEST_F(RegistrationTest, DataPrefixImeiIsReadOnceAndKept) {
  cfg_->reg_type = REG_IMEI;
  cfg_->reg_send = REG_SEND_DATA;
  uint8_t out[64];
  size_t n = registration_prefix(cfg_.get(), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string(15, '0'));
  write_module_info("861234567890123", "");
  n = registration_prefix(cfg_.get(), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "861234567890123");
  EXPECT_EQ(cfg_->reg_len, 15u);
  write_module_info("869999999999999", "");
  n = registration_prefix(cfg_.get(), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "861234567890123");
}

// reg_send is left at its default, so the prefix does not depend on it. The user prefix decodes
// reg_len hex characters, so 8 gives "abcd". reg_len 0 yields no bytes even though reg_data is
// still set.
TEST_F(RegistrationTest, DataPrefixIccidAndUser) {
  cfg_->reg_type = REG_ICCID;
  uint8_t out[64];
  size_t n = registration_prefix(cfg_.get(), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string(20, '0'));

  auto user = std::make_unique<DtuConfig>();
  user->reg_type = REG_USER;
  std::snprintf(user->reg_data, sizeof user->reg_data, "61626364");
  user->reg_len = 8;
  n = registration_prefix(user.get(), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "abcd");
  user->reg_len = 0;
  EXPECT_EQ(registration_prefix(user.get(), out, sizeof out), 0u);
}

// One heartbeat case: the switch, the send side, the hex data, the period, the seconds counted so
// far, and the expected return code and bytes.
struct HeartCase {
  const char* name;
  uint8_t enable;
  uint32_t send;
  const char* data;
  uint32_t period;
  uint32_t heart_sec;
  int expect_rc;
  std::string expect_sent;
};

TEST_F(RegistrationTest, NetHeartbeat) {
  // The return code is -1 when heartbeats are off, -2 when the seconds are below the period (0 and
  // 30 against 60), and 0 otherwise. At 60 and 61 the data goes out, and with period 0 it goes out
  // at any count. Empty data returns 0 without sending, and a serial-side heartbeat sends nothing
  // on the network.
  const HeartCase cases[] = {
      {"off", 0, HEART_NET, "AA55", 60, 60, -1, ""},
      {"zero_seconds", 1, HEART_NET, "AA55", 60, 0, -2, ""},
      {"not_due", 1, HEART_NET, "AA55", 60, 30, -2, ""},
      {"due", 1, HEART_NET, "AA55", 60, 60, 0, "\xAA\x55"},
      {"overdue", 1, HEART_NET, "AA55", 60, 61, 0, "\xAA\x55"},
      {"no_period", 1, HEART_NET, "4142", 0, 7, 0, "AB"},
      {"empty_data_skips_period", 1, HEART_NET, "", 60, 3, 0, ""},
      {"com_sends_nothing_here", 1, HEART_COM, "AA55", 60, 60, 0, ""},
  };
  ChannelSocket link;
  // The link gets a duplicate descriptor, so whatever link does with its own descriptor leaves
  // local_ open for the remaining cases.
  link.open(::dup(local_.get()));
  for (const HeartCase& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->heart_enable = c.enable;
    cfg_->heart_send = c.send;
    std::snprintf(cfg_->heart_data, sizeof cfg_->heart_data, "%s", c.data);
    cfg_->heart_len = static_cast<uint32_t>(std::strlen(c.data));
    cfg_->heart_period = c.period;
    EXPECT_EQ(send_net_heartbeat(link, c.heart_sec, cfg_.get()), c.expect_rc);
    EXPECT_EQ(received(), c.expect_sent);
  }
}

// The codes match the network heartbeat: -1 when off, -2 at 3 seconds against period 5, 0 at 10,
// and 0 at any count once the period is 0.
TEST_F(RegistrationTest, ComHeartbeatSchedule) {
  cfg_->heart_enable = 0;
  EXPECT_EQ(send_com_heartbeat(cfg_.get(), 5), -1);
  cfg_->heart_enable = 1;
  cfg_->heart_send = HEART_NET;  // due, but nothing goes to the serial side
  std::snprintf(cfg_->heart_data, sizeof cfg_->heart_data, "AA");
  cfg_->heart_len = 2;
  cfg_->heart_period = 5;
  EXPECT_EQ(send_com_heartbeat(cfg_.get(), 3), -2);
  EXPECT_EQ(send_com_heartbeat(cfg_.get(), 10), 0);
  cfg_->heart_period = 0;
  EXPECT_EQ(send_com_heartbeat(cfg_.get(), 1), 0);
}

}  // namespace
