// kiv_dtu end to end: the simulated MCU on the UART, the customer's device on
// mcu_sim's serial socket, TCP servers on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "dtu.h"
#include "dtu_rig.h"
#include "kiv/time.h"
#include "net_publish.h"

namespace {

using namespace kiv::dtu;

using dtu_test::client_of;
using dtu_test::DtuRig;
using dtu_test::Options;
using dtu_test::TcpServer;
using dtu_test::wait_for;

class DtuProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- KIV_DTU log ----\n%s\n---- stdout (tail) ----\n%s\n---- mcu_sim ----\n%s\n",
                  rig_.dtu_log().c_str(), tail(rig_.dtu_stdout()).c_str(),
                  tail(rig_.sandbox().read("/tmp/mcu_sim.out")).c_str());
    }
  }
  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

  void start(const Options& o, const std::vector<std::string>& mcu_args = {}) {
    rig_.configure(o);
    ASSERT_TRUE(rig_.start_mcu(mcu_args));
    ASSERT_TRUE(rig_.start_dtu());
    ASSERT_TRUE(rig_.device_connect());
  }
  // Waits for the link flag file of channel letter a..d to read word.
  bool link_flag_becomes(char letter, const std::string& word) {
    const std::string file = std::string("/tmp/sock") + letter + "lk";
    return wait_for([&] { return rig_.sandbox().read(file) == word; });
  }
  // Returns once the supervision has run n whole passes after the call
  // (false when it stalls). Every pass rewrites the flag files, so a removed
  // /tmp/sockdlk comes back once per pass; the pass that brought it back may
  // still be at work, the one after it has finished that one.
  bool supervision_passes(int n) {
    const std::string flag = rig_.sandbox().path("/tmp/sockdlk");
    for (int i = 0; i <= n; ++i) {
      ::unlink(flag.c_str());
      if (!wait_for([&] { return ::access(flag.c_str(), F_OK) == 0; }, 30000)) return false;
    }
    return true;
  }
  // The no-data counter the last supervision pass printed, -1 before any.
  long last_nodata_counter() {
    static const std::string kLine = "No data restart counter = ";
    const std::string out = rig_.dtu_stdout();
    const size_t at = out.rfind(kLine);
    return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + kLine.size(), nullptr, 10);
  }
  std::vector<std::string> calls_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : rig_.calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  DtuRig rig_;
};

// ---- data path -------------------------------------------------------------------

TEST_F(DtuProcess, SerialToTcpAndBackOnTwoChannels) {
  TcpServer a, b;
  Options o;
  client_of(o, 'a', a);
  client_of(o, 'b', b);
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(b.accept_client());
  ASSERT_TRUE(link_flag_becomes('b', "ON"));

  std::string block("serial\x00\x01\xff block", 16);
  ASSERT_TRUE(rig_.device_send(block));
  EXPECT_EQ(a.take(block.size()), block);
  EXPECT_EQ(b.take(block.size()), block);

  std::string from_a("from A \x00\x55\xaa", 10);
  ASSERT_TRUE(a.send(from_a));
  EXPECT_EQ(rig_.device_take(from_a.size()), from_a);
  ASSERT_TRUE(b.send("from B"));
  EXPECT_EQ(rig_.device_take(6), "from B");
}

TEST_F(DtuProcess, NetworkBlockOf251BytesReachesDeviceAs250Plus1) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  rig_.mcu_ctl({"received", "clear"});
  std::string block;
  for (int i = 0; i < 251; ++i) block.push_back(static_cast<char>(i));
  ASSERT_TRUE(a.send(block));
  EXPECT_EQ(rig_.device_take(block.size()), block);
  const std::string received = rig_.mcu_ctl({"received"});
  EXPECT_NE(received.find("type=1 len=250\ntype=1 len=1\n"), std::string::npos) << received;
}

TEST_F(DtuProcess, ChannelLetterPrefixWithSockInd) {
  TcpServer a, b;
  Options o;
  client_of(o, 'a', a);
  client_of(o, 'b', b);
  o["basic.sock_ind"] = "ON";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(b.accept_client());
  ASSERT_TRUE(b.send("xyz"));
  EXPECT_EQ(rig_.device_take(4), "Bxyz");
  ASSERT_TRUE(a.send("12"));
  EXPECT_EQ(rig_.device_take(3), "A12");
}

// ---- registration and heartbeats ---------------------------------------------------

TEST_F(DtuProcess, UserRegistrationOnEveryConnectAndReconnectAfterServerClose) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.reg_enable"] = "ON";
  o["basic.reg_type"] = "USER";
  o["basic.reg_send"] = "LINK";
  o["basic.reg_data"] = "41424344";
  start(o);
  ASSERT_TRUE(a.accept_client());
  EXPECT_EQ(a.take(4), "ABCD");
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  // Refuse reconnects until the supervision has seen the link down: with a
  // listener left open the daemon reconnects faster than it samples.
  a.close_client();
  a.close_listener();
  ASSERT_TRUE(link_flag_becomes('a', "OFF"));
  ASSERT_TRUE(a.reopen_listener());
  ASSERT_TRUE(a.accept_client());
  EXPECT_EQ(a.take(4), "ABCD");
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  // Data flows on the new connection; serial data carries no prefix (LINK).
  ASSERT_TRUE(rig_.device_send("after"));
  EXPECT_EQ(a.take(5), "after");
}

// Registration by type and moment: what the server sees at connect, and in
// front of each serial block. The identity comes from the sandbox's
// module_info.
struct RegCase {
  const char* name;
  const char* type;
  const char* send;
  std::string at_connect;
  std::string before_data;
};

class DtuRegistration : public DtuProcess, public ::testing::WithParamInterface<RegCase> {};

TEST_P(DtuRegistration, ServerSeesIdentity) {
  const RegCase& c = GetParam();
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.reg_enable"] = "ON";
  o["basic.reg_type"] = c.type;
  o["basic.reg_send"] = c.send;
  o["basic.reg_data"] = "52454731";  // "REG1"
  start(o);
  ASSERT_TRUE(a.accept_client());
  if (c.at_connect.empty()) {
    EXPECT_EQ(a.drain(300), "");
  } else {
    EXPECT_EQ(a.take(c.at_connect.size()), c.at_connect);
  }
  for (const char* block : {"d1", "d2"}) {
    ASSERT_TRUE(rig_.device_send(block));
    const std::string want = c.before_data + block;
    EXPECT_EQ(a.take(want.size()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, DtuRegistration,
    ::testing::Values(RegCase{"user_link", "USER", "LINK", "REG1", ""},
                      RegCase{"user_data", "USER", "DATA", "", "REG1"},
                      RegCase{"imei_link", "IMEI", "LINK", "861234567890123", ""},
                      RegCase{"imei_data", "IMEI", "DATA", "", "861234567890123"},
                      RegCase{"iccid_link", "ICCID", "LINK", "89860012345678901234", ""},
                      RegCase{"iccid_data", "ICCID", "DATA", "", "89860012345678901234"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(DtuProcess, ImeiNotYetKnownSendsZerosUntilItIsRead) {
  ::unlink(rig_.sandbox().path("/tmp/module_info").c_str());
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.reg_enable"] = "ON";
  o["basic.reg_type"] = "IMEI";
  o["basic.reg_send"] = "DATA";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(rig_.device_send("d1"));
  EXPECT_EQ(a.take(17), std::string(15, '0') + "d1");
  rig_.sandbox().write("/tmp/module_info", "\nconfig info 'info'\n\toption imei '861234567890123'\n");
  ASSERT_TRUE(rig_.device_send("d2"));
  EXPECT_EQ(a.take(17), "861234567890123d2");
  rig_.sandbox().write("/tmp/module_info", "\nconfig info 'info'\n\toption imei '869999999999999'\n");
  ASSERT_TRUE(rig_.device_send("d3"));
  EXPECT_EQ(a.take(17), "861234567890123d3");
}

TEST_F(DtuProcess, NetworkHeartbeatWhileIdle) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.heart_enable"] = "ON";
  o["basic.heart_send"] = "NET";
  o["basic.heart_data"] = "AA55";
  o["basic.heart_period"] = "1";
  start(o);
  ASSERT_TRUE(a.accept_client());
  std::string got = a.take(4, 6000);
  EXPECT_EQ(got.substr(0, 4), "\xAA\x55\xAA\x55");
}

TEST_F(DtuProcess, SerialHeartbeatToDevice) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.heart_enable"] = "ON";
  o["basic.heart_send"] = "COM";
  o["basic.heart_data"] = "4842";
  o["basic.heart_period"] = "1";
  start(o);
  std::string got = rig_.device_take(4, 8000);
  EXPECT_EQ(got.substr(0, 4), "HBHB");
  EXPECT_EQ(a.drain(0).find("HB"), std::string::npos);
}

// ---- supervision -----------------------------------------------------------------

TEST_F(DtuProcess, FlagFilesAndExactlyOneAlarmPerChange) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["socket.sb_enable"] = "ON";  // channel B as TCP server: only A can be one
  o["socket.sb_type"] = "TCPS";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  // Refuse reconnects until the supervision has seen the link down: with a
  // listener left open the daemon reconnects faster than it samples.
  a.close_client();
  a.close_listener();
  ASSERT_TRUE(link_flag_becomes('a', "OFF"));
  ASSERT_TRUE(a.reopen_listener());
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  ASSERT_TRUE(supervision_passes(3));  // the pass that wrote ON has sent its event too

  for (const char* f : {"/tmp/sockblk", "/tmp/sockclk", "/tmp/sockdlk"}) {
    EXPECT_EQ(rig_.sandbox().read(f), "OFF") << f;
  }
  // Start-up announces every channel down, in order.
  std::vector<std::string> all = rig_.calls();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{"kiv_altsend -n socka -m off", "kiv_altsend -n sockb -m off",
                                      "kiv_altsend -n sockc -m off", "kiv_altsend -n sockd -m off"}));
  // Then channel A: one event per change, never the same word twice in a row.
  std::vector<std::string> a_events;
  for (size_t i = 4; i < all.size(); ++i) {
    EXPECT_EQ(all[i].rfind("kiv_altsend -n socka -m ", 0), 0u) << all[i];
    a_events.push_back(all[i]);
  }
  ASSERT_FALSE(a_events.empty());
  for (size_t i = 1; i < a_events.size(); ++i) EXPECT_NE(a_events[i], a_events[i - 1]);
  EXPECT_EQ(std::count(a_events.begin(), a_events.end(), "kiv_altsend -n socka -m on"), 2);
  EXPECT_EQ(a_events.back(), "kiv_altsend -n socka -m on");
}

TEST_F(DtuProcess, UnsetServerAddressNeverConnects) {
  // A connect to 0.0.0.0 would reach this listener on the same port.
  TcpServer a;
  Options o;
  o["socket.sa_enable"] = "ON";
  o["socket.sa_server"] = "0.0.0.0";
  o["socket.sa_port"] = std::to_string(a.port());
  start(o);
  ASSERT_TRUE(link_flag_becomes('a', "OFF"));
  // The channel thread starts before the first supervision pass and leaves
  // no trace while it waits for an address: ten passes later it has long
  // been waiting.
  ASSERT_TRUE(supervision_passes(10));
  EXPECT_FALSE(a.accept_client(0));
  EXPECT_EQ(rig_.sandbox().read("/tmp/sockalk"), "OFF");
  EXPECT_EQ(rig_.dtu_stdout().find("start socket[A] connect"), std::string::npos);
}

TEST_F(DtuProcess, NoDataRebootThroughRebootScript) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.nodata_rcen"] = "ON";
  o["basic.nodata_rctim"] = "3600";
  o["basic.nodata_rstim"] = "3";
  start(o);
  ASSERT_TRUE(wait_for([&] { return !calls_with("reboot.sh").empty(); }, 8000));
  EXPECT_EQ(calls_with("reboot.sh")[0], "reboot.sh none_sleep");
  EXPECT_NE(rig_.dtu_log().find("socket not receive data on time, restart system!"), std::string::npos);
}

TEST_F(DtuProcess, SilentChannelIsReconnectedAfterNodataTime) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.nodata_rcen"] = "ON";
  o["basic.nodata_rctim"] = "1";
  o["basic.nodata_rstim"] = "36000";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(a.accept_client(8000));  // the daemon gave up the silent link and came back
  EXPECT_NE(rig_.dtu_log().find("Socket[A] not receive data on time, now close."), std::string::npos);
}

// ---- AT commands, serial settings, Modbus ------------------------------------------

TEST_F(DtuProcess, AtCommandOverNetworkWithPassword) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(a.send("demo.ab#AT+WKMOD?\r\n"));
  std::string answer = a.take(1, 5000);
  answer += a.drain(300);
  EXPECT_NE(answer.find("+WKMOD:NET"), std::string::npos) << answer;
  EXPECT_EQ(rig_.device_drain(300), "");  // never reaches the device
  // A wrong password is ordinary data.
  ASSERT_TRUE(a.send("demo.ab!AT+WKMOD?\r\n"));
  EXPECT_EQ(rig_.device_take(19), "demo.ab!AT+WKMOD?\r\n");
  EXPECT_EQ(rig_.dtu_log().find("demo.ab#"), std::string::npos);
}

TEST_F(DtuProcess, RemoteSerialSettingPacketProducesParameterFrame) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.rfc"] = "ON";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(wait_for([&] { return !rig_.mcu_ctl({"params"}).empty(); }));
  rig_.mcu_ctl({"params", "clear"});
  ASSERT_TRUE(a.send(std::string("\x55\xAA\x55\x01\xC2\x00\x03\xC6", 8)));
  ASSERT_TRUE(wait_for([&] { return !rig_.mcu_ctl({"params"}).empty(); }));
  const std::string params = rig_.mcu_ctl({"params"});
  EXPECT_NE(params.find("baud=115200"), std::string::npos) << params;
  EXPECT_NE(params.find("line=0x03"), std::string::npos) << params;
  EXPECT_EQ(rig_.device_drain(300), "");
}

TEST_F(DtuProcess, ModbusTcpRequestBecomesRtuAndAnswerComesBackAsTcp) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.wkmod"] = "MODBUS";
  start(o);
  ASSERT_TRUE(a.accept_client());
  // Read holding registers: unit 1, function 3, start 0, count 2.
  const std::string request("\x12\x34\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
  ASSERT_TRUE(a.send(request));
  EXPECT_EQ(rig_.device_take(8), std::string("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8));
  // The device answers two registers (RTU with CRC).
  const std::string rtu_answer("\x01\x03\x04\x00\x0A\x00\x0B\x9B\xF6", 9);
  ASSERT_TRUE(rig_.device_send(rtu_answer));
  EXPECT_EQ(a.take(13), std::string("\x12\x34\x00\x00\x00\x07\x01\x03\x04\x00\x0A\x00\x0B", 13));
}

// ---- the MCU handshake ----------------------------------------------------------------

TEST_F(DtuProcess, HandshakeRetriesWhileMcuIsSilentAndCompletesWhenItAnswers) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o, {"--version", "none"});
  ASSERT_TRUE(wait_for([&] { return rig_.dtu_log().find("Retry set mcu parameter again!") != std::string::npos; },
                       15000));
  EXPECT_FALSE(a.accept_client(200));  // no channel before the handshake
  rig_.mcu_ctl({"version", "0x51"});
  ASSERT_TRUE(a.accept_client(15000));
  EXPECT_NE(rig_.dtu_log().find("Set mcu parameter success!"), std::string::npos);
  EXPECT_EQ(rig_.sandbox().read("/tmp/st_version").substr(0, 2), "81");
}

// ---- bad input -----------------------------------------------------------------------

TEST_F(DtuProcess, SurvivesGarbageResetsAndMalformedFramesWithoutLeaks) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  const int fds_before = rig_.dtu_fd_count();
  std::string garbage;
  unsigned x = 12345;
  for (int round = 0; round < 5; ++round) {
    garbage.clear();
    for (int i = 0; i < 3000; ++i) {
      x = x * 1103515245u + 12345u;
      garbage.push_back(static_cast<char>(x >> 16));
    }
    a.send(garbage);
    // Reset the connection (RST instead of FIN).
    linger lg{1, 0};
    setsockopt(a.client_fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    a.close_client();
    ASSERT_TRUE(a.accept_client(8000)) << round;
  }
  // Truncated, oversized and bad-checksum frames on the UART.
  rig_.mcu_ctl({"inject", "55ffaa0101050005414243"});
  rig_.mcu_ctl({"inject", "55ffaa0101ffff0041"});
  rig_.mcu_ctl({"inject", "55ffaa01010300ff616263"});
  kiv::sleep_ms(700);
  a.drain(200);
  ASSERT_TRUE(rig_.device_send("good"));
  EXPECT_EQ(a.take(4).substr(0, 4), "good");
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  EXPECT_TRUE(rig_.dtu_alive());
  EXPECT_LE(rig_.dtu_fd_count(), fds_before + 1);
}


// ---- more channel behaviour ------------------------------------------------------------

TEST_F(DtuProcess, SocketPipeJoinsTwoClientChannels) {
  TcpServer a, b;
  Options o;
  client_of(o, 'a', a);
  client_of(o, 'b', b);
  o["pipe.enable"] = "ON";
  o["pipe.id1"] = "SOCKA";
  o["pipe.id2"] = "SOCKB";
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(b.accept_client());
  ASSERT_TRUE(link_flag_becomes('b', "ON"));
  ASSERT_TRUE(a.send("a-to-b"));
  EXPECT_EQ(b.take(6), "a-to-b");
  ASSERT_TRUE(b.send("b-to-a"));
  EXPECT_EQ(a.take(6), "b-to-a");
  EXPECT_EQ(rig_.device_drain(300), "");
  // With B down, A's data is dropped, not sent to the device.
  b.close_listener();
  b.close_client();
  ASSERT_TRUE(link_flag_becomes('b', "OFF"));
  ASSERT_TRUE(a.send("lost"));
  EXPECT_EQ(rig_.device_drain(300), "");
}

TEST_F(DtuProcess, CloudLoginPacketOnChannelA) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.reg_enable"] = "ON";
  o["basic.reg_type"] = "CLOUD";
  start(o);
  ASSERT_TRUE(a.accept_client());
  std::string packet = a.take(50);
  ASSERT_EQ(packet.size(), 50u);
  const uint8_t key[16] = {0x25, 0xed, 0xc4, 0xa7, 0x30, 0xa7, 0x4d, 0x81,
                           0x8c, 0x1c, 0x36, 0xd9, 0x4a, 0x55, 0x01, 0xa9};
  pc1_decrypt(reinterpret_cast<uint8_t*>(packet.data()), packet.size(), key);
  EXPECT_EQ(packet.substr(2, 20), std::string("KV0001") + std::string(14, '\0'));
  EXPECT_EQ(packet.substr(22, 8), "pw000001");
  EXPECT_EQ(packet.substr(30), std::string(20, '0'));
  EXPECT_EQ(rig_.dtu_log().find("pw000001"), std::string::npos);
  EXPECT_EQ(rig_.dtu_stdout().find("pw000001"), std::string::npos);
}

TEST_F(DtuProcess, UnreachableServerIsLoggedOncePerSeries) {
  // A port bound but never listening: connects are refused, and no other
  // test running beside this one can take the port meanwhile.
  kiv::Fd reserved(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(reserved.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  Options o;
  o["socket.sa_enable"] = "ON";
  o["socket.sa_server"] = "127.0.0.1";
  o["socket.sa_port"] = std::to_string(closed_port);
  start(o);
  const std::string line = "socket[A] Can't connect to 127.0.0.1:" + std::to_string(closed_port) + ".";
  ASSERT_TRUE(wait_for([&] {
    const std::string out = rig_.dtu_stdout();
    size_t n = 0;
    for (size_t pos = out.find("socket[A] connect err"); pos != std::string::npos;
         pos = out.find("socket[A] connect err", pos + 1)) {
      ++n;
    }
    return n >= 3;
  }, 30000));
  const std::string log = rig_.dtu_log();
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
  EXPECT_EQ(rig_.sandbox().read("/tmp/sockalk"), "OFF");
}

TEST_F(DtuProcess, AddressChangeOfDefaultRouteReconnects) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  // The address changes only once the channel has noted the one it connected
  // with.
  ASSERT_TRUE(wait_for([&] { return rig_.dtu_log().find("tcpc cure net: ") != std::string::npos; }, 30000));
  rig_.sandbox().write("/tmp/sim/net/eth1", "addr=10.64.12.99\n");
  ASSERT_TRUE(simcommon::publish_network());
  ASSERT_TRUE(a.accept_client(8000));
  EXPECT_NE(rig_.sandbox().read("/var/log/REMOTE_LOG.log").find("Route or ip change,  monitor socket close!"),
            std::string::npos);
}

TEST_F(DtuProcess, AtCommandsFromTheSerialSide) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  rig_.mcu_ctl({"at", "AT+WKMOD?"});
  ASSERT_TRUE(wait_for([&] { return rig_.mcu_ctl({"at-answers"}).find("+WKMOD:NET") != std::string::npos; }));
  // The command password inside a data block from the device.
  rig_.mcu_ctl({"at-answers", "clear"});
  ASSERT_TRUE(rig_.device_send("xydemo.ab#AT+WKMOD?"));
  ASSERT_TRUE(wait_for([&] { return rig_.mcu_ctl({"at-answers"}).find("+WKMOD:NET") != std::string::npos; }));
  EXPECT_EQ(a.drain(300), "");
}

// ---- start, end and quiet links -----------------------------------------------------

TEST_F(DtuProcess, StartsWithoutAnyConfigurationAndWritesDefaultsBack) {
  ::unlink(rig_.sandbox().path("/etc/config/kiv_dtu").c_str());
  rig_.sandbox().write("/etc/config/kiv_dtu", "\nconfig basic 'basic'\n");
  ASSERT_TRUE(rig_.start_mcu());
  ASSERT_TRUE(rig_.start_dtu());
  ASSERT_TRUE(wait_for([&] { return rig_.dtu_log().find("Set mcu parameter success!") != std::string::npos; }));
  for (const char* f : {"/tmp/sockalk", "/tmp/sockblk", "/tmp/sockclk", "/tmp/sockdlk"}) {
    ASSERT_TRUE(wait_for([&] { return rig_.sandbox().read(f) == "OFF"; })) << f;
  }
  const std::string pkg = rig_.sandbox().read("/etc/config/kiv_dtu");
  EXPECT_NE(pkg.find("nodata_rcen 'OFF'"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("nodata_rctim '3600'"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("nodata_rstim '36000'"), std::string::npos) << pkg;
  ASSERT_TRUE(supervision_passes(5));
  EXPECT_TRUE(calls_with("reboot.sh").empty());
  EXPECT_EQ(rig_.calls().size(), 4u);  // the start-up announcements only
  EXPECT_TRUE(rig_.dtu_alive());
  // Like a package kept from a build before the built-in values became
  // settings: one clear error for each missing value.
  const std::string log = rig_.dtu_log();
  for (const std::string key : {"kiv_dtu.basic.cmdpw_default is missing", "kiv_dtu.basic.cloud_login_key is missing"}) {
    const size_t first = log.find(key);
    EXPECT_NE(first, std::string::npos) << key;
    EXPECT_EQ(log.find(key, first + 1), std::string::npos) << key << " logged twice";
  }
}

TEST_F(DtuProcess, SigtermEndsTheProcessWithStatusZero) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  start(o);
  ASSERT_TRUE(a.accept_client());
  const pid_t pid = rig_.dtu_pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DtuProcess, HeartbeatOnlyAfterAnIdlePeriod) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.heart_enable"] = "ON";
  o["basic.heart_send"] = "NET";
  o["basic.heart_data"] = "AA55";
  o["basic.heart_period"] = "3";
  start(o);
  ASSERT_TRUE(a.accept_client());
  // The server talks every 300 ms for about 2.5 s: the link is never idle
  // for a whole period.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(a.send("x"));
    EXPECT_EQ(a.drain(300).find("\xAA\x55"), std::string::npos) << i;
  }
  rig_.device_drain(100);
  // Then silence: one heartbeat within a period and a bit.
  EXPECT_EQ(a.take(2, 5000), "\xAA\x55");
}

TEST_F(DtuProcess, ReceivedDataKeepsTheNoDataRebootAway) {
  TcpServer a;
  Options o;
  client_of(o, 'a', a);
  o["basic.nodata_rcen"] = "ON";
  o["basic.nodata_rctim"] = "3600";
  o["basic.nodata_rstim"] = "60";  // 6 s with the shortened supervision second
  start(o);
  ASSERT_TRUE(a.accept_client());
  // Each time the counter has climbed a few passes, a block from the server
  // sets it back: the next pass prints a small number again.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wait_for([&] { return last_nodata_counter() >= 3; }, 30000));
    ASSERT_TRUE(a.send("k"));
    ASSERT_TRUE(wait_for([&] { return last_nodata_counter() < 3; }, 30000));
  }
  EXPECT_TRUE(calls_with("reboot.sh").empty());
  // Then silence: the reboot once the counter has passed the limit.
  ASSERT_TRUE(wait_for([&] { return !calls_with("reboot.sh").empty(); }, 60000));
  EXPECT_NE(rig_.dtu_stdout().find("No data restart counter = 61\n"), std::string::npos);
}

}  // namespace
