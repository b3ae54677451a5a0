// kiv_dtu's HTTP client mode, base-station reports and GPS position end to
// end: the HTTP and position servers on loopback, the simulated module for
// the GNSS receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "background.h"
#include "dtu.h"
#include "dtu_rig.h"
#include "net_peers.h"
#include "gps.h"
#include "kiv/fd.h"
#include "kiv/time.h"
#include "kiv/uci.h"

namespace {

using namespace kiv::dtu;

using namespace dtu_test;

// Adds HTTP-mode options, the sandbox's position package and an optional background modem_sim
// acting as the GNSS receiver on top of DtuRigTest; modem_ stays empty unless start_modem ran.
class DtuHttpPosition : public DtuRigTest {
 protected:
  // The rig's own teardown runs first, and the modem_sim handle is released after it.
  void TearDown() override {
    DtuRigTest::TearDown();
    modem_.reset();
  }
  // Builds HTTPD work-mode options aimed at server on loopback. timeout and filter go in as text:
  // "0" closes the connection at once, and "ON" makes the daemon forward only response bodies.
  Options http(const TcpServer& server, const char* type, const char* filter, const char* timeout) {
    return {{"basic.wkmod", "HTTPD"},    {"http.type", type},       {"http.url", "/dtu/up?d="},
            {"http.server", "127.0.0.1"}, {"http.port", std::to_string(server.port())},
            {"http.timeout", timeout},   {"http.filter", filter}};
  }
  // Replaces the whole sandbox /etc/config/position with one section; options must be complete
  // tab-indented option lines, each ending in a newline.
  void position(const std::string& options) {
    rig_.sandbox().write("/etc/config/position", "\nconfig position 'position'\n" + options);
  }
  // Runs modem_sim with the fast scenario, writing its output in the sandbox. It waits for the pid
  // file so that later ctl calls reach a live process, then sets the GNSS period to 100 ms.
  void start_modem() {
    modem_ = std::make_unique<kiv::test::Background>(
        std::vector<std::string>{kiv::test::bin("modem_sim"), "--scenario", "fast"},
        rig_.sandbox().path("/tmp/modem_sim.out"));
    ASSERT_TRUE(modem_->wait_file(rig_.sandbox().path("/tmp/modem_sim.pid")));
    modem_ctl({"set", "gnss_period_ms", "100"});
  }
  // Appends words to "modem_sim ctl". For example, {"gnss","nofix"} runs modem_sim ctl gnss nofix,
  // and a nonzero exit fails the test.
  void modem_ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {kiv::test::bin("modem_sim"), "ctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    ASSERT_EQ(kiv::test::run(argv).status, 0);
  }
  // Reads module_info.info.<key> with confdir /tmp. v stays empty when the key is absent, which
  // the fix-loss test relies on.
  std::string status_key(const char* key) {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";  // the daemon's status packages
    std::string v;
    kiv::uci::get(ctx, std::string("module_info.info.") + key, v);
    return v;
  }

  std::unique_ptr<kiv::test::Background> modem_;
};

// ---- HTTP client mode ------------------------------------------------------------------

TEST_F(DtuHttpPosition, GetRequestsShareTheConnectionUntilTheTimeout) {
  TcpServer server;
  start(http(server, "GET", "OFF", "2"));
  ASSERT_TRUE(rig_.device_send("abc"));
  ASSERT_TRUE(server.accept_client());
  // The block is appended to the url as is, and the header ends with an extra CRLF after the blank
  // line.
  const std::string want =
      "GET /dtu/up?d=abc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nUser_Agent: Mozilla/4.0\r\n\r\n\r\n";
  EXPECT_EQ(server.take(want.size()), want);
  EXPECT_TRUE(wait_for([&] { return rig_.sandbox().read("/tmp/sockalk") == "ON"; }));
  // Unfiltered: the whole answer, header included, as one frame.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_TRUE(server.send(answer));
  EXPECT_EQ(rig_.device_take(answer.size()), answer);
  // A second block within the timeout travels on the same connection.
  ASSERT_TRUE(rig_.device_send("xyz"));
  EXPECT_NE(server.take(20).find("GET /dtu/up?d=xyz HTTP/1.1\r\n"), std::string::npos);
  // No second accept within 300 ms shows that the second request reused the first connection.
  EXPECT_FALSE(server.accept_client(300));
  // Two seconds without an answer close it.
  EXPECT_TRUE(closed_by_peer(server.client_fd(), 6000));
  EXPECT_TRUE(wait_for([&] { return rig_.sandbox().read("/tmp/sockalk") == "OFF"; }));
  EXPECT_NE(rig_.dtu_log().find("socket closed"), std::string::npos);
}

TEST_F(DtuHttpPosition, PostWithTheFilterForwardsBodiesOnly) {
  TcpServer server;
  start(http(server, "POST", "ON", "5"));
  ASSERT_TRUE(rig_.device_send("hello"));
  ASSERT_TRUE(server.accept_client());
  // With POST the url keeps no data, and the block becomes the body. The length is written
  // right-aligned after spaces ("   5" for the five-byte body), and Host comes last.
  const std::string want = "POST /dtu/up?d= HTTP/1.1\r\n\r\nUser_Agent: Mozilla/4.0\r\nContent-Length:   5\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\n\r\nhello";
  EXPECT_EQ(server.take(want.size()), want);

  ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(rig_.device_take(2), "ok");
  // Not HTTP, no Content-Length: nothing reaches the device.
  ASSERT_TRUE(server.send("garbage without a header"));
  // The pause keeps the garbage and the next answer as separate reads, so each can be judged on
  // its own.
  kiv::sleep_ms(200);
  ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody"));
  EXPECT_EQ(rig_.device_drain(500), "");
  EXPECT_NE(rig_.dtu_log().find("it's not http data."), std::string::npos);
  EXPECT_NE(rig_.dtu_log().find("there is not Content Length."), std::string::npos);
  // A Content-Length larger than what came: what is there; the tail
  // segment without a header is dropped.
  ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc"));
  EXPECT_EQ(rig_.device_take(3), "abc");
  kiv::sleep_ms(200);
  ASSERT_TRUE(server.send("defgh"));
  EXPECT_EQ(rig_.device_drain(500), "");
  EXPECT_TRUE(rig_.dtu_alive());
}

TEST_F(DtuHttpPosition, UnreachableServerCostsTheBlockOnlyAndZeroTimeoutClosesAtOnce) {
  TcpServer server;
  // The port is kept before the listener closes because the daemon's options still name it, and
  // the reopened listener must reuse it.
  const uint16_t port = server.port();
  server.close_listener();
  start(http(server, "GET", "OFF", "0"));
  ASSERT_TRUE(rig_.device_send("lost"));
  EXPECT_TRUE(wait_for([&] { return rig_.dtu_stdout().find("connect fail") != std::string::npos; }));
  // The serial side kept flowing meanwhile: an AT line from the device.
  ASSERT_TRUE(rig_.device_send("demo.ab#AT+WKMOD?\r\n"));
  // This answer proves the serial thread was not held up by the failed connect.
  EXPECT_NE(rig_.device_take(14, 8000).find("+WKMOD:HTTPD"), std::string::npos);
  ASSERT_TRUE(server.reopen_listener());
  ASSERT_EQ(server.port(), port);
  // Once the thread waits again, the next block opens a connection, which
  // the zero timeout closes right away.
  ASSERT_TRUE(wait_for([&] {
    rig_.device_send("again");
    return server.accept_client(500);
  }, 15000));
  EXPECT_TRUE(closed_by_peer(server.client_fd(), 3000));
}

// ---- base-station report -------------------------------------------------------------

TEST_F(DtuHttpPosition, BaseStationReportsOverUdpWithTheCdmaFallback) {
  UdpPeer server;
  rig_.sandbox().write("/tmp/module_info",
                       "\nconfig module 'info'\n\toption cell_sid '13824'\n\toption cell_bid '4321'\n");
  position("\toption basestation_enable 'ON'\n\toption basestation_type 'udp'\n"
           "\toption basestation_addr '127.0.0.1'\n\toption basestation_port '" +
           std::to_string(server.port()) + "'\n\toption basestation_time '2'\n");
  start({});
  // Without LAC and CI the report is SID and BID joined by a comma: "13824,4321" is 10 bytes,
  // padded with 20 NUL bytes to 30.
  std::string want("13824,4321", 10);
  want.resize(30, '\0');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.receive(), want) << i;
  // LAC and CI, once the module reports them, take precedence.
  rig_.sandbox().write("/tmp/module_info",
                       "\nconfig module 'info'\n\toption cell_lac 'DDF4'\n\toption cell_ci '5F1EA15'\n");
  std::string lac("DDF4,5F1EA15");
  lac.resize(30, '\0');
  // Reports sent before the daemon saw the new file may still be queued, so reading continues
  // until one matches.
  EXPECT_TRUE(wait_for([&] { return server.receive(200) == lac; }));
}

TEST_F(DtuHttpPosition, BaseStationReportsOverTcpAndRefusesAnUpperCaseType) {
  TcpServer server;
  position("\toption basestation_enable 'ON'\n\toption basestation_type 'tcp'\n"
           "\toption basestation_addr '127.0.0.1'\n\toption basestation_port '" +
           std::to_string(server.port()) + "'\n\toption basestation_time '1'\n");
  start({});
  ASSERT_TRUE(server.accept_client());
  // With no cell data in module_info the report is a lone comma plus 29 NUL bytes. Two reports, 60
  // bytes, are checked back to back.
  std::string want(",");
  want.resize(30, '\0');
  const std::string got = server.take(60, 5000);
  ASSERT_GE(got.size(), 60u);
  EXPECT_EQ(got.substr(0, 30), want);
  EXPECT_EQ(got.substr(30, 30), want);
  rig_.stop_dtu();

  // The type is given in upper case here; the daemon is expected to log a socket creation failure
  // rather than connect.
  position("\toption basestation_enable 'ON'\n\toption basestation_type 'TCP'\n"
           "\toption basestation_addr '127.0.0.1'\n\toption basestation_port '1'\n");
  ASSERT_TRUE(rig_.start_dtu());
  EXPECT_TRUE(wait_for(
      [&] { return rig_.dtu_stdout().find("base station socket create failed!") != std::string::npos; }));
}

// ---- GPS ------------------------------------------------------------------------------

TEST_F(DtuHttpPosition, GnssFixReachesModuleInfoOncePerChangeAndIsClearedOnLoss) {
  start_modem();
  start({});
  // 121.473701 and 31.230416 are the fix this test expects from modem_sim's fast scenario.
  ASSERT_TRUE(wait_for([&] { return status_key("module_lng") == "121.473701"; }, 15000))
      << status_key("module_lng");
  EXPECT_EQ(status_key("module_lat"), "31.230416");
  // The same position again and again: no further write.
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  // A marker is written over the longitude. If the daemon rewrote an unchanged fix within the 800
  // ms that follow, the marker would be gone.
  ASSERT_EQ(kiv::uci::set_commit(ctx, "module_info.info.module_lng", "mark"), kiv::uci::UCI_OK);
  kiv::sleep_ms(800);
  EXPECT_EQ(status_key("module_lng"), "mark");
  // The arguments are latitude, then longitude. They come back with six decimals, so -151.2129
  // becomes -151.212900.
  modem_ctl({"gnss", "fix", "-33.8633", "-151.2129"});
  EXPECT_TRUE(wait_for([&] { return status_key("module_lng") == "-151.212900"; }));
  EXPECT_EQ(status_key("module_lat"), "-33.863300");
  modem_ctl({"gnss", "nofix"});
  EXPECT_TRUE(wait_for([&] { return status_key("module_lng").empty() && status_key("module_lat").empty(); }));
  // Losing the fix clears only the two position keys.
  EXPECT_EQ(status_key("imei"), "861234567890123");  // the other keys stay
}

TEST_F(DtuHttpPosition, BrokenNmeaChangesNothing) {
  start_modem();
  start({});
  ASSERT_TRUE(wait_for([&] { return status_key("module_lng") == "121.473701"; }, 15000));
  // A wrong checksum, a truncated sentence, non-numbers, a 10 kB line.
  modem_ctl({"gnss", "raw", "$GPRMC,101010.00,A,3351.7990,S,15112.7740,W,0.0,0.0,010124,,,A*00"});
  modem_ctl({"gnss", "raw", "$GPRMC,101010.00,A,3351.79*2D"});
  modem_ctl({"gnss", "raw", "$GPRMC,101010.00,A,33x1.7990,S,15112.7740,W,0.0,0.0,010124,,,A*1A"});
  modem_ctl({"gnss", "long", "10240"});
  // Only the checksum log line is awaited. The other broken lines are judged by the position
  // staying unchanged.
  EXPECT_TRUE(wait_for([&] { return rig_.dtu_stdout().find("nmea sentence dropped (checksum)") != std::string::npos; }));
  kiv::sleep_ms(500);
  EXPECT_EQ(status_key("module_lng"), "121.473701");
  EXPECT_EQ(status_key("module_lat"), "31.230416");
  // Good sentences still count afterwards.
  modem_ctl({"gnss", "fix", "-33.8633", "-151.2129"});
  EXPECT_TRUE(wait_for([&] { return status_key("module_lat") == "-33.863300"; }));
  EXPECT_TRUE(rig_.dtu_alive());
}

TEST_F(DtuHttpPosition, CustomModeReportFrameCarriesThePosition) {
  TcpServer server;
  position("\toption gps_enable 'ON'\n\toption gps_devaddr '7'\n\toption gps_regaddr '4660'\n"
           "\toption gps_interval '1'\n\toption gps_addr '0.0.0.0'\n\toption gps_customaddr '127.0.0.1'\n"
           "\toption gps_port '" +
           std::to_string(server.port()) + "'\n");
  start_modem();
  modem_ctl({"gnss", "fix", "-33.8633", "-151.2129"});
  start({});
  ASSERT_TRUE(server.accept_client(15000));
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(server.client_fd(), reinterpret_cast<sockaddr*>(&peer), &len);
  // The daemon's custom-mode connection comes from local port 60000.
  EXPECT_EQ(ntohs(peer.sin_port), 60000);
  // The frame checks below cover these bytes: byte 0 is gps_devaddr (7), and bytes 2 and 3 are
  // gps_regaddr 4660 (0x1234) high byte first.
  const std::string f = server.take(kGpsFrameSize, 15000);
  ASSERT_EQ(f.size(), kGpsFrameSize);
  const auto* b = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 0x46);
  EXPECT_EQ(b[2], 0x12);
  EXPECT_EQ(b[3], 0x34);
  // The longitude double sits at offset 11 and the latitude at offset 19, read back with
  // gps_get_double.
  EXPECT_NEAR(gps_get_double(b + 11), -151.2129, 1e-6);
  EXPECT_NEAR(gps_get_double(b + 19), -33.8633, 1e-6);
  // The CRC-16/MODBUS covers the first 41 bytes and is stored low byte first at bytes 41 and 42.
  const uint16_t crc = crc16_modbus(b, 41);
  EXPECT_EQ(b[41], crc & 0xFF);
  EXPECT_EQ(b[42], crc >> 8);
}

TEST_F(DtuHttpPosition, ReportThroughChannelAInNetMode) {
  TcpServer server;
  position("\toption gps_enable 'ON'\n\toption gps_interval '1'\n\toption gps_addr 'cloud.invalid'\n");
  start_modem();
  Options o;
  client_of(o, 'a', server);
  start(o);
  ASSERT_TRUE(server.accept_client());
  // Two frames are awaited because gps_interval is 1. Only the first is decoded, and it carries
  // the scenario's default fix.
  const std::string frames = server.take(2 * kGpsFrameSize, 20000);
  ASSERT_GE(frames.size(), 2 * kGpsFrameSize);
  const auto* b = reinterpret_cast<const uint8_t*>(frames.data());
  EXPECT_NEAR(gps_get_double(b + 11), 121.473701, 1e-6);
  EXPECT_NEAR(gps_get_double(b + 19), 31.230416, 1e-6);
}

}  // namespace
