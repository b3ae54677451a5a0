// cloud_sim alone: its answers byte for byte to datagrams from a test
// socket on 127.0.0.1, its scenarios, its record and its control commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
#include "kiv/fd.h"
#include "sandbox.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;

const std::string kSn = "KV20260101ABCDEF0001";
const std::string kToken = "cloud_sim-token-0001";

// Runs the cloud_sim binary again as a separate process with "ctl" and the given arguments, and
// returns its exit status and output. Tests use this to steer and query the simulator while it
// runs.
kiv::test::Output ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("cloud_sim"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kiv::test::run(argv);
}

class CloudSim : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    // Each test gets a fresh simulator from SetUp, so scenarios, device lists and counters start
    // empty in every test. The broker given here is what the hub answers for service 1.
    sim_ = std::make_unique<Background>(std::vector<std::string>{bin("cloud_sim"), "--broker", "10.1.2.3:4567"},
                                        sb_.path("/tmp/cloud_sim.log"));
    // A pid file appearing within 20000 ms is the sign that the simulator is up. Only after that
    // can "ctl ports" answer.
    ASSERT_TRUE(sim_->wait_file(sb_.path("/tmp/cloud_sim.pid"), 20000));
    // "ctl ports" prints words such as hub=N and presence=N. substr(4) and substr(9) skip those
    // prefixes. A port whose word is missing stays 0, and the asserts below catch that.
    std::istringstream in(ctl({"ports"}).out);
    std::string word;
    while (in >> word) {
      if (word.starts_with("hub=")) hub_ = static_cast<uint16_t>(std::stoi(word.substr(4)));
      if (word.starts_with("presence=")) presence_ = static_cast<uint16_t>(std::stoi(word.substr(9)));
    }
    ASSERT_GT(hub_, 0);
    ASSERT_GT(presence_, 0);
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left zero, so the kernel picks a free port. The simulator replies to this source
    // address, which is why recv() on the same socket gets the answers.
    ASSERT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  }

  void send(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion here only returns from send(). The test goes on, and the following recv()
    // then sees "".
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, "" after wait_ms.
  std::string recv(int wait_ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll returns 0 on timeout and -1 on error. Both give "", the same as a received datagram of
    // zero bytes.
    if (::poll(&p, 1, wait_ms) != 1) return "";
    char buf[1024];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  static std::string hub_request(uint8_t service) {
    // The second byte equals the length of what follows: 0x15 = 21, which is the 20-byte SN plus
    // one service byte. The heart, order and online packets below follow the same rule, for
    // example 0x14 = 20 for the token.
    return std::string("\x01\x15", 2) + kSn + std::string(1, static_cast<char>(service));
  }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> sim_;
  kiv::Fd fd_;
  uint16_t hub_ = 0;
  uint16_t presence_ = 0;
};

TEST_F(CloudSim, HubAnswersPerService) {
  send(hub_, hub_request(1));
  std::string a = recv();
  ASSERT_EQ(a.size(), 43u);
  // Answer layout by offset: two header bytes; a 16-byte zero-padded address at 2..17; the port
  // big-endian at 18..19 (0x11d7 = 4352 + 215 = 4567, the --broker port); two zero bytes; a status
  // byte at 22; the SN from 23. That gives 2+16+2+2+1+20 = 43 bytes.
  std::string want = std::string("\x02\x29", 2) + "10.1.2.3" + std::string(8, '\0') + "\x11\xd7" +
                     std::string(2, '\0') + "\x02" + kSn;
  EXPECT_EQ(a, want);
  send(hub_, hub_request(2));
  a = recv();
  ASSERT_EQ(a.size(), 43u);
  EXPECT_EQ(a.substr(2, 10), std::string("127.0.0.1") + '\0');
  EXPECT_EQ((static_cast<uint8_t>(a[18]) << 8) | static_cast<uint8_t>(a[19]), presence_);
  EXPECT_EQ(a[22], 1);
}

TEST_F(CloudSim, HubScenarios) {
  ASSERT_EQ(ctl({"hub", "wrong-sn"}).status, 0);
  send(hub_, hub_request(2));
  std::string a = recv();
  ASSERT_EQ(a.size(), 43u);
  EXPECT_NE(a.substr(23), kSn);
  ctl({"hub", "wrong-status"});
  send(hub_, hub_request(2));
  EXPECT_EQ(recv()[22], 2);
  ctl({"hub", "short"});
  send(hub_, hub_request(1));
  // The "short" scenario drops one byte, giving 42 instead of 43.
  EXPECT_EQ(recv().size(), 42u);
  ctl({"hub", "silent"});
  send(hub_, hub_request(1));
  // A short wait is enough here, because "" is the expected result.
  EXPECT_EQ(recv(300), "");
}

TEST_F(CloudSim, PresenceOnlineHeartOrderAndRecord) {
  const std::string online = std::string("\x20\x21", 2) + kSn + "pw123456" + std::string("\x01\x00\x98\x96\x81", 5);
  send(presence_, online);
  // The token from this reply is what every later heart, order and ack carries.
  EXPECT_EQ(recv(), std::string("\x21\x16\x01", 3) + kToken + std::string(1, '\0'));
  send(presence_, std::string("\x22\x14", 2) + kToken);
  EXPECT_EQ(recv(), std::string("\x23\x00", 2));
  ctl({"hearts", "bad-reply"});
  send(presence_, std::string("\x22\x14", 2) + kToken);
  EXPECT_EQ(recv(), std::string("\x23\x01", 2));
  ASSERT_EQ(ctl({"order-online"}).status, 0);
  EXPECT_EQ(recv(), std::string("\x24\x14", 2) + kToken);
  ASSERT_EQ(ctl({"reconnect"}).status, 0);
  EXPECT_EQ(recv(), std::string("\x30\x03", 2) + kToken + std::string("\x00\x00\x00\x10", 4));
  // A count that looks like the bytes that follow it.
  ASSERT_EQ(ctl({"flood", "2", "02", "02"}).status, 0);
  EXPECT_EQ(recv(), "\x02\x02");
  EXPECT_EQ(recv(), "\x02\x02");
  EXPECT_EQ(recv(300), "");
  send(presence_, std::string("\x25\x15", 2) + kToken + std::string(1, '\0'));
  send(presence_, "junk");
  std::string rec;
  // The record is filled asynchronously, so it is polled. The junk datagram is sent last, and its
  // "unknown" entry is the thing waited for.
  ASSERT_TRUE(kiv::test::eventually([&] {
    rec = ctl({"received"}).out;
    return rec.find("unknown") != std::string::npos;
  }));
  EXPECT_NE(rec.find("online sn=" + kSn + " heart=1"), std::string::npos) << rec;
  EXPECT_NE(rec.find(" heart : 22 14"), std::string::npos) << rec;
  EXPECT_NE(rec.find("order-ack"), std::string::npos) << rec;
  EXPECT_NE(sb_.read("/tmp/sim/cloud/received.log").find("order-ack"), std::string::npos);
  // Two hearts come from the sends before and after "bad-reply". The junk datagram counts as
  // other.
  EXPECT_NE(ctl({"stats"}).out.find("online_requests=1 hearts=2 order_acks=1 other=1"), std::string::npos);
}

// Many devices on one presence server: each is known by the SN of its
// online request, its hearts by the address they come from, and an order
// goes to all of them or to one.
TEST_F(CloudSim, OrdersEveryDeviceOrOneBySn) {
  const std::string other = "KV20260101ABCDEF0002";
  // A second bound socket has its own source port, so the simulator sees it as a different device.
  kiv::Fd second(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(second.get(), reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(presence_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto online = [](const std::string& sn) {
    return std::string("\x20\x21", 2) + sn + "pw123456" + std::string("\x01\x00\x98\x96\x81", 5);
  };
  const auto second_send = [&](const std::string& bytes) {
    ASSERT_EQ(::sendto(second.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  };
  const auto second_recv = [&](int wait_ms) {
    pollfd p{second.get(), POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, wait_ms) != 1) return std::string();
    const ssize_t n = ::recv(second.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  send(presence_, online(kSn));
  ASSERT_EQ(recv().substr(0, 3), std::string("\x21\x16\x01", 3));
  second_send(online(other));
  ASSERT_EQ(second_recv(5000).substr(0, 3), std::string("\x21\x16\x01", 3));
  // Only the second device sends a heart. That makes it the last to speak and gives it hearts=1 in
  // the device list.
  second_send(std::string("\x22\x14", 2) + kToken);
  EXPECT_EQ(second_recv(5000), std::string("\x23\x00", 2));

  const std::string order = std::string("\x24\x14", 2) + kToken;
  const kiv::test::Output all = ctl({"order-online", "all"});
  ASSERT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("2 device(s)"), std::string::npos) << all.out;
  EXPECT_EQ(recv(), order);
  EXPECT_EQ(second_recv(5000), order);
  ASSERT_EQ(ctl({"order-online", kSn}).status, 0);
  EXPECT_EQ(recv(), order);
  EXPECT_EQ(second_recv(300), "");
  // The last to speak is still the default target.
  ASSERT_EQ(ctl({"order-online"}).status, 0);
  EXPECT_EQ(second_recv(5000), order);
  EXPECT_EQ(recv(300), "");
  // An SN that never sent an online request is refused with status 1.
  EXPECT_EQ(ctl({"order-online", "KV20260101ABCDEF0009"}).status, 1);

  const std::string devices = ctl({"devices"}).out;
  EXPECT_NE(devices.find("sn=" + kSn + " from="), std::string::npos) << devices;
  EXPECT_NE(devices.find(" online=1 hearts=0 order_acks=0\n"), std::string::npos) << devices;
  EXPECT_NE(devices.find("sn=" + other + " from="), std::string::npos) << devices;
  EXPECT_NE(devices.find(" online=1 hearts=1 order_acks=0\n"), std::string::npos) << devices;
}

TEST_F(CloudSim, ControlErrors) {
  // "order-online" with no target fails here because this fresh simulator has heard from no device
  // yet.
  for (std::vector<std::string> bad : {std::vector<std::string>{"hub", "maybe"}, {"order-online"},
                                       {"command", "300"}, {"send", "presence", "zz"},
                                       {"flood", "0", "00"}, {"token", "0102"}, {"broker", "x", "1"},
                                       {"nonsense"}}) {
    EXPECT_EQ(ctl(bad).status, 1) << bad[0];
  }
  // Every rejected command must leave the simulator process running.
  EXPECT_TRUE(sim_->running());
}

}  // namespace
