// Writers to the MCU link, received-frame handling, serial data dispatch and
// the remote serial-setting packet, with the link on one end of a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv/time.h"
#include "mcu_link.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The encoder's result is not checked here; the buffer is sized for the whole frame.
Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out(kMcuHeaderSize + payload.size());
  mcu_frame_encode(type, payload.data(), static_cast<uint16_t>(payload.size()), out.data(), out.size());
  return out;
}

// Everything readable on fd within wait_ms after the last byte.
Bytes drain(int fd, int wait_ms = 200) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
      return out;
    }
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// Splits a byte stream of router frames into (type, payload) pairs.
std::vector<std::pair<uint8_t, Bytes>> frames_of(const Bytes& stream) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  size_t off = 0;
  while (off + kMcuHeaderSize <= stream.size()) {
    EXPECT_EQ(stream[off], 0x55);
    EXPECT_EQ(stream[off + 4], 0x01);
    size_t len = static_cast<size_t>(stream[off + 5]) | (static_cast<size_t>(stream[off + 6]) << 8);
    EXPECT_EQ(stream[off + 7], static_cast<uint8_t>(stream[off + 5] + stream[off + 6]));
    if (off + kMcuHeaderSize + len > stream.size()) {
      ADD_FAILURE() << "truncated frame";
      break;
    }
    out.emplace_back(stream[off + 3], Bytes(stream.begin() + static_cast<long>(off + kMcuHeaderSize),
                                            stream.begin() + static_cast<long>(off + kMcuHeaderSize + len)));
    off += kMcuHeaderSize + len;
  }
  EXPECT_EQ(off, stream.size()) << "bytes outside frames";
  return out;
}

// The link writes to one end of a socket pair, and the test reads what it sent from mcu_. SetUp
// resets every global the tests touch because they persist between tests. ft 0x0032 and fl 0x0400
// show up later as bytes 12..15 of the parameter frame, and "pw#1234" is the command password.
class McuLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mcu_link_set_fd(sv[0]);
    mcu_ = sv[1];
    DtuConfig& c = g_dtu_config;
    c.wkmod = WKMOD_NET;
    c.sock_ind = 0;
    c.rfc = 0;
    c.reg_enable = 0;
    c.uart_mode = 0;
    c.ft = 0x0032;
    c.fl = 0x0400;
    c.echo = 0;
    c.modbus_type[0] = '\0';
    std::strcpy(c.cmdpw, "pw#1234");
    c.mcu_version.store(0);
    for (int i = 0; i < kDtuChannels; ++i) {
      c.channel[i].type = CH_TCPC;
      g_socket[i].link_state.store(LINK_DOWN);
      g_socket[i].link.close();
      g_socket[i].busy.store(0);
      for (auto& s : g_socket[i].clients) {
        s.close();
      }
    }
    g_mcu_empty_frames.store(0);
  }
  // The link fd is detached before its peer is closed, and every channel is taken down so the next
  // test starts with none up.
  void TearDown() override {
    mcu_link_set_fd(-1);
    ::close(mcu_);
    for (int fd : peers_) {
      ::close(fd);
    }
    for (int i = 0; i < kDtuChannels; ++i) {
      g_socket[i].link_state.store(LINK_DOWN);
      g_socket[i].link.close();
    }
  }
  // Puts channel i up on a socket pair; returns the server's end.
  int channel_up(int i, uint32_t type = CH_TCPC) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peers_.push_back(sv[1]);
    g_dtu_config.channel[i].type = type;
    g_socket[i].link.open(sv[0]);
    g_socket[i].link_state.store(LINK_UP);
    return sv[1];
  }
  // Builds the received frame straight from an encoded one, bypassing the receive parser. The type
  // is byte 3 and the payload follows the header.
  void receive(const Bytes& f, const Bytes& surplus = {}) {
    McuRxFrame rx{f[3], f.data() + kMcuHeaderSize, f.size() - kMcuHeaderSize, surplus.data(), surplus.size()};
    mcu_handle_frame(rx, &g_dtu_config);
  }
  int mcu_ = -1;
  std::vector<int> peers_;
};

// g_tx_count goes up once per mcu_write call, not once per byte.
TEST_F(McuLinkTest, WriteGoesOutWholeAndCounts) {
  Bytes block(100);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(i);
  }
  g_tx_count.store(0);
  EXPECT_EQ(mcu_write(block.data(), block.size()), 100);
  EXPECT_EQ(g_tx_count.load(), 1u);
  EXPECT_EQ(drain(mcu_), block);
}

// Without a link fd, mcu_write returns 0.
TEST_F(McuLinkTest, WriteWithoutLinkSendsNothing) {
  mcu_link_set_fd(-1);
  uint8_t b = 1;
  EXPECT_EQ(mcu_write(&b, 1), 0);
}

// Kind 0 sends a type 2 frame and kind 1 a type 1 frame, each 8 + 2 = 10 bytes. Kind 2 and a
// negative length send nothing and return 0.
TEST_F(McuLinkTest, SendFrameKinds) {
  const Bytes p = text("hi");
  EXPECT_EQ(mcu_send_frame(p.data(), 2, 0), 10);
  EXPECT_EQ(mcu_send_frame(p.data(), 2, 1), 10);
  EXPECT_EQ(mcu_send_frame(p.data(), 2, 2), 0);
  EXPECT_EQ(mcu_send_frame(p.data(), -1, 1), 0);
  auto f = frames_of(drain(mcu_));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], std::make_pair(uint8_t{2}, p));
  EXPECT_EQ(f[1], std::make_pair(uint8_t{1}, p));
}

// Without a channel letter, a block is split into 250-byte payloads and an empty block still sends
// one empty frame. With a letter, 'A' plus the channel number leads each frame. 20472 bytes become
// a 20472-byte payload (letter plus 20471 bytes) and a 2-byte payload (letter plus 1).
// g_net_to_serial is set to 1 on each call.
TEST_F(McuLinkTest, NetworkBlocksBecomeDataFrames) {
  struct Case {
    const char* what;
    uint8_t sock_ind;
    int channel;
    size_t length;
    std::vector<size_t> payload_sizes;
  };
  const Case cases[] = {
      {"251 bytes: 250 + 1", 0, 0, 251, {250, 1}},
      {"exactly 250", 0, 0, 250, {250}},
      {"600 bytes", 0, 2, 600, {250, 250, 100}},
      {"empty block sends one empty frame", 0, 0, 0, {0}},
      {"channel letter, not split", 1, 1, 600, {601}},
      {"channel letter on an empty block", 1, 3, 0, {1}},
      {"channel letter, block beyond one frame", 1, 0, 20472, {20472, 2}},
  };
  for (const auto& c : cases) {
    g_dtu_config.sock_ind = c.sock_ind;
    Bytes block(c.length);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    g_net_to_serial.store(0);
    // The link is paced in 16-byte writes: read while it is written.
    std::thread writer([&] { net_to_serial_write(c.channel, block.data(), block.size()); });
    Bytes stream = drain(mcu_, 300);
    writer.join();
    EXPECT_EQ(g_net_to_serial.load(), 1) << c.what;
    auto f = frames_of(stream);
    ASSERT_EQ(f.size(), c.payload_sizes.size()) << c.what;
    Bytes joined;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].first, MCU_DATA) << c.what;
      EXPECT_EQ(f[i].second.size(), c.payload_sizes[i]) << c.what;
      auto from = f[i].second.begin();
      if (c.sock_ind) {
        ASSERT_FALSE(f[i].second.empty()) << c.what;
        EXPECT_EQ(f[i].second[0], static_cast<uint8_t>('A' + c.channel)) << c.what;
        ++from;
      }
      joined.insert(joined.end(), from, f[i].second.end());
    }
    EXPECT_EQ(joined, block) << c.what;
  }
}

// The packet is 55 AA 55, then the baud bytes 01 C2 00 and the line byte 03. The last byte is
// their sum, 0x01 + 0xC2 + 0x00 + 0x03 = 0xC6. With rfc on, the parameter frame is sent and kept
// in mcu_param_frame. Its bytes 12..15 hold ft and fl high byte first, and its last byte holds
// echo.
TEST_F(McuLinkTest, RemoteSerialSettingPacket) {
  const Bytes packet = {0x55, 0xAA, 0x55, 0x01, 0xC2, 0x00, 0x03, 0xC6};
  // Off: ordinary data.
  EXPECT_EQ(rfc_packet_consume(packet.data(), packet.size()), 0);
  EXPECT_TRUE(drain(mcu_, 50).empty());

  g_dtu_config.rfc = 1;
  EXPECT_EQ(rfc_packet_consume(packet.data(), packet.size()), 1);
  const Bytes expected = {0x55, 0xFF, 0xAA, 0x03, 0x01, 0x09, 0x00, 0x09, 0x01, 0xC2,
                          0x00, 0x03, 0x00, 0x32, 0x04, 0x00, 0x00};
  EXPECT_EQ(drain(mcu_), expected);
  EXPECT_EQ(Bytes(g_dtu_config.mcu_param_frame, g_dtu_config.mcu_param_frame + 17), expected);

  // uart_mode 1 adds 0x40 to the line byte (0x03 becomes 0x43), and echo 1 sets the last byte.
  g_dtu_config.uart_mode = 1;
  g_dtu_config.echo = 1;
  EXPECT_EQ(rfc_packet_consume(packet.data(), packet.size()), 1);
  Bytes rs485 = expected;
  rs485[11] = 0x43;
  rs485[16] = 0x01;
  EXPECT_EQ(drain(mcu_), rs485);

  const Bytes not_packets[] = {
      {0x55, 0xAA, 0x55, 0x01, 0xC2, 0x00, 0x03, 0xC7},        // checksum
      {0x55, 0xAA, 0x55, 0x01, 0xC2, 0x00, 0x03, 0xC6, 0x00},  // 9 bytes
      {0x55, 0xAA, 0x55, 0x01, 0xC2, 0x00, 0x03},              // 7 bytes
      {0x55, 0xAB, 0x55, 0x01, 0xC2, 0x00, 0x03, 0xC6},        // marker
  };
  // A wrong checksum, a length other than 8 or a wrong marker returns 0 and sends nothing.
  for (const auto& p : not_packets) {
    EXPECT_EQ(rfc_packet_consume(p.data(), p.size()), 0);
  }
  EXPECT_TRUE(drain(mcu_, 50).empty());
}

TEST_F(McuLinkTest, RemotePacketLineByteDecoding) {
  struct Case {
    uint8_t line;
    uint8_t expected;
  };
  // data bits, stop bits and parity (odd, even, mark, space) survive decoding.
  const Case cases[] = {{0x03, 0x03}, {0x00, 0x00}, {0x06, 0x06}, {0x0B, 0x0B},
                        {0x1B, 0x1B}, {0x2B, 0x2B}, {0x3B, 0x3B}, {0x30, 0x00}};
  // The three baud bytes are copied unchanged to bytes 8..10. The listed line bytes come out as
  // they went in, except 0x30, which has 0x08 clear and comes out as 0x00.
  for (const auto& c : cases) {
    uint8_t packet[8] = {0x55, 0xAA, 0x55, 0x00, 0x25, 0x80, c.line, 0};
    packet[7] = static_cast<uint8_t>(packet[3] + packet[4] + packet[5] + packet[6]);
    uint8_t out[kMcuParamFrameSize];
    ASSERT_TRUE(rfc_packet_decode(packet, 8, g_dtu_config, out));
    EXPECT_EQ(out[11], c.expected) << std::hex << int(c.line);
    EXPECT_EQ(out[8], 0x00);
    EXPECT_EQ(out[9], 0x25);
    EXPECT_EQ(out[10], 0x80);
  }
}

// Empty data frames are counted. The first ten get no reply, and the 11th and 12th each send a
// START frame. A data frame with a payload resets the count, so one empty frame after it sends
// nothing.
TEST_F(McuLinkTest, EmptyDataFramesTriggerStartAfterTen) {
  const Bytes empty = frame(MCU_DATA, {});
  for (int i = 0; i < 10; ++i) {
    receive(empty);
  }
  EXPECT_TRUE(drain(mcu_, 50).empty()) << "ten empty frames cause no reply";
  receive(empty);
  receive(empty);
  auto f = frames_of(drain(mcu_));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].first, MCU_START);
  EXPECT_EQ(f[1].first, MCU_START);
  // A data frame restarts the count.
  receive(frame(MCU_DATA, text("x")));
  receive(empty);
  EXPECT_TRUE(drain(mcu_, 50).empty());
}

// A data frame goes to every channel whose link is up. It sets g_rx_activity and the busy flag of
// each channel it reached; channel B is down, so its flag stays 0.
TEST_F(McuLinkTest, DataFrameGoesToConnectedChannels) {
  int a = channel_up(0);
  int c = channel_up(2);
  g_rx_activity.store(0);
  receive(frame(MCU_DATA, text("serial->net")));
  EXPECT_EQ(drain(a), text("serial->net"));
  EXPECT_EQ(drain(c), text("serial->net"));
  EXPECT_EQ(g_rx_activity.load(), 1);
  EXPECT_EQ(g_socket[0].busy.load(), 1);
  EXPECT_EQ(g_socket[1].busy.load(), 0) << "channel B is down";
}

// A frame whose surplus starts 55 FF is forwarded; one whose surplus starts 01 55 is dropped.
TEST_F(McuLinkTest, SurplusDecidesWhetherDataIsForwarded) {
  int a = channel_up(0);
  receive(frame(MCU_DATA, text("kept")), {0x55, 0xFF});
  EXPECT_EQ(drain(a), text("kept"));
  receive(frame(MCU_DATA, text("dropped")), {0x01, 0x55});
  EXPECT_TRUE(drain(a, 50).empty());
}

// A TCPS channel sends to its open client slots (slot 5 here) without its own link being up.
TEST_F(McuLinkTest, TcpServerClientsGetTheRawBlock) {
  g_dtu_config.channel[0].type = CH_TCPS;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  peers_.push_back(sv[1]);
  g_socket[0].clients[5].open(sv[0]);
  receive(frame(MCU_DATA, text("to clients")));
  EXPECT_EQ(drain(sv[1]), text("to clients"));
  g_socket[0].clients[5].close();
}

TEST_F(McuLinkTest, WorkModeNoneSendsNothing) {
  int a = channel_up(0);
  g_dtu_config.wkmod = WKMOD_NONE;
  receive(frame(MCU_DATA, text("nowhere")));
  EXPECT_TRUE(drain(a, 50).empty());
}

// The answer's MBAP header carries the request's transaction id 0x002A, so the request must be
// converted first. The length 0x0005 covers the unit, the function, the byte count and the two
// data bytes. The CRC 39 9B is checked and stripped, and 39 9C fails, so nothing is sent.
TEST_F(McuLinkTest, ModbusAnswerGoesBackAsTcp) {
  int a = channel_up(0);
  g_dtu_config.wkmod = WKMOD_MODBUS;
  const Bytes request = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  Bytes rtu(64);
  ASSERT_GT(modbus_tcp_to_rtu(request.data(), request.size(), rtu.data(), rtu.size()), 0u);
  receive(frame(MCU_DATA, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B}));
  EXPECT_EQ(drain(a), (Bytes{0x00, 0x2A, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x2A}));
  receive(frame(MCU_DATA, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9C}));
  EXPECT_TRUE(drain(a, 50).empty()) << "CRC mismatch";
}

// With modbus_client set, channel B gets nothing when the type contains "TCP" ("TCP" or "TCPR"),
// and it gets plain data with "RTU".
TEST_F(McuLinkTest, ModbusClientChannelNeedsRtuInTheType) {
  int b = channel_up(1);
  g_dtu_config.modbus_client = 1;
  std::strcpy(g_dtu_config.modbus_type, "TCP");
  receive(frame(MCU_DATA, text("m1")));
  EXPECT_TRUE(drain(b, 50).empty());
  std::strcpy(g_dtu_config.modbus_type, "TCPR");
  receive(frame(MCU_DATA, text("m2")));
  EXPECT_TRUE(drain(b, 50).empty());
  std::strcpy(g_dtu_config.modbus_type, "RTU");  // no TCP: an ordinary channel
  receive(frame(MCU_DATA, text("m3")));
  EXPECT_EQ(drain(b), text("m3"));
}

// Only a one-byte payload sets mcu_version; a two-byte one leaves 0x51 in place.
TEST_F(McuLinkTest, VersionFrame) {
  receive(frame(MCU_VERSION, {0x51}));
  EXPECT_EQ(g_dtu_config.mcu_version.load(), 0x51);
  receive(frame(MCU_VERSION, {0x01, 0x02}));
  EXPECT_EQ(g_dtu_config.mcu_version.load(), 0x51) << "only a one-byte payload is a version";
}

// An AT frame ending in CR LF gets one type 2 frame back, and without the line end nothing is
// sent. In a data frame, the text after the password is run even without CR LF. Its answer equals
// the one for "AT\r\n", and the frame is not forwarded to the channel.
TEST_F(McuLinkTest, AtLinesFromTheSerialSide) {
  kiv::test::Sandbox sandbox;
  // AT frame with CR LF: answered as a type 2 frame.
  receive(frame(MCU_AT, text("AT\r\n")));
  auto f = frames_of(drain(mcu_));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, MCU_AT);
  EXPECT_FALSE(f[0].second.empty());
  // Without the line end: not run.
  receive(frame(MCU_AT, text("AT")));
  EXPECT_TRUE(drain(mcu_, 50).empty());
  // Password inside a data frame, two bytes in front: the rest is a command.
  int a = channel_up(0);
  receive(frame(MCU_DATA, text("xypw#1234AT")));
  auto g = frames_of(drain(mcu_));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].first, MCU_AT);
  EXPECT_EQ(g[0].second, f[0].second);
  EXPECT_TRUE(drain(a, 50).empty()) << "a command line is not customer data";
}

}  // namespace

namespace {

// watchdog_step stands for one second. With heart_enable 0, twenty idle steps send nothing and the
// 21st sends an empty keep-alive frame. After an mcu_write, the ten steps taken before it no
// longer count: twenty more quiet steps pass before the next keep-alive.
TEST_F(McuLinkTest, WatchdogKeepAliveInThe21stIdleSecond) {
  g_dtu_config.heart_enable = 0;
  g_tx_count.store(0);
  WatchdogState st;
  for (int second = 1; second <= 20; ++second) {
    watchdog_step(st, &g_dtu_config);
  }
  EXPECT_TRUE(drain(mcu_, 50).empty());
  watchdog_step(st, &g_dtu_config);  // 21st second
  EXPECT_EQ(drain(mcu_), frame(MCU_KEEPALIVE, {}));
  EXPECT_EQ(st.mcu_idle, 1u) << "the keep-alive itself restarts the idle count";

  // Any write restarts the count: 20 more quiet seconds before the next one.
  for (int second = 1; second <= 10; ++second) {
    watchdog_step(st, &g_dtu_config);
  }
  uint8_t b = 0;
  mcu_write(&b, 1);
  drain(mcu_, 50);
  for (int second = 1; second <= 20; ++second) {
    watchdog_step(st, &g_dtu_config);
  }
  EXPECT_TRUE(drain(mcu_, 50).empty());
  watchdog_step(st, &g_dtu_config);
  EXPECT_EQ(drain(mcu_), frame(MCU_KEEPALIVE, {}));
}

// serial_idle counts steps. A set g_rx_activity or g_net_to_serial brings it back to 1 on that
// step, and the flag is cleared back to 0.
TEST_F(McuLinkTest, WatchdogSerialIdleRestartsOnTraffic) {
  g_dtu_config.heart_enable = 0;
  WatchdogState st;
  for (int second = 1; second <= 5; ++second) {
    watchdog_step(st, &g_dtu_config);
  }
  EXPECT_EQ(st.serial_idle, 5u);
  g_rx_activity.store(1);
  watchdog_step(st, &g_dtu_config);
  EXPECT_EQ(st.serial_idle, 1u);
  EXPECT_EQ(g_rx_activity.load(), 0);
  g_net_to_serial.store(1);
  watchdog_step(st, &g_dtu_config);
  EXPECT_EQ(st.serial_idle, 1u);
  EXPECT_EQ(g_net_to_serial.load(), 0);
}

}  // namespace

namespace {

// With an empty cmdpw, "AT+VER\r\n" inside a data frame is forwarded as data, and no AT answer
// goes back over the link.
TEST_F(McuLinkTest, EmptyCommandPasswordMatchesNothing) {
  int a = channel_up(0);
  g_dtu_config.cmdpw[0] = '\0';
  receive(frame(MCU_DATA, text("AT+VER\r\n")));
  EXPECT_EQ(drain(a), text("AT+VER\r\n")) << "plain data, not a command";
  EXPECT_TRUE(drain(mcu_, 50).empty());
}

}  // namespace
