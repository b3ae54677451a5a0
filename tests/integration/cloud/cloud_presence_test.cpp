// kiv_cloud end to end against cloud_sim on 127.0.0.1: the hub request, the
// UDP presence, the order to go online, the reconnect command, and bad
// datagrams. Pauses are divided by KIV_CLOUD_TIME_DIVISOR: hearts every second.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
#include "../../unit/cloud/cloud_test_env.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "sandbox.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;

constexpr int kWaitMs = 30000;  // generous: the machine may be busy

// Runs `cloud_sim ctl` with `args` appended and returns the captured result. The tests use it both
// to read what the simulator received and to switch how it answers.
kiv::test::Output sim_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("cloud_sim"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kiv::test::run(argv);
}

// What cloud_sim received, the datagrams of one kind.
std::vector<std::string> received(const std::string& kind) {
  // Lines with fewer than four words fail the extraction below and are skipped, so only
  // well-formed records of the asked kind are kept.
  std::vector<std::string> out;
  std::istringstream in(sim_ctl({"received"}).out);
  for (std::string line; std::getline(in, line);) {
    // "<side> from=<port> len=<n> <kind> ...": the fourth word is the kind.
    std::istringstream words(line);
    std::string side, from, len, what;
    if (words >> side >> from >> len >> what && what == kind) out.push_back(line);
  }
  return out;
}

// Formats bytes the way they are matched in cloud_sim's records: two lowercase hex digits per
// byte, single spaces between, none leading, e.g. "AB" gives "41 42". The cast to unsigned char
// keeps bytes above 0x7f at two digits, and `buf` holds " xx" plus its terminator.
std::string hex_of(std::string_view text) {
  std::string out;
  char buf[4];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

class CloudPresence : public ::testing::Test {
 protected:
  // Each test gets a fresh sandbox, queue cleanup and simulator. The agent is left for the test to
  // start, so a test can first change the simulator's answers, the ping file or the params.
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    kiv::set_program_profile(kiv::Profile::Cloud);
    cloud_test::programs_on_path();
    sb_ = std::make_unique<kiv::test::Sandbox>();
    queues_ = std::make_unique<cloud_test::QueueCleanup>(*sb_);
    // The ping file's presence is what lets the agent's network probe succeed;
    // ProbesUntilTheNetworkAnswers removes it.
    sb_->write("/tmp/sim/ping", "114.114.114.114\n");
    sim_ = std::make_unique<Background>(std::vector<std::string>{"cloud_sim", "--broker", "127.0.0.1:18830"},
                                        sb_->path("/tmp/cloud_sim.log"));
    // The pid file is awaited before the ports file below is read.
    ASSERT_TRUE(sim_->wait_file(sb_->path("/tmp/cloud_sim.pid"), kWaitMs));
    std::istringstream ports(sb_->read("/tmp/sim/cloud/ports"));
    std::string line;
    while (std::getline(ports, line)) {
      // The offsets 4 and 9 skip "hub=" and "presence=". Only the hub port is asserted; a missing
      // presence line leaves `presence_port_` at 0.
      if (line.starts_with("hub=")) hub_port_ = std::stoi(line.substr(4));
      if (line.starts_with("presence=")) presence_port_ = std::stoi(line.substr(9));
    }
    ASSERT_GT(hub_port_, 0);
    cloud_test::lay_out_device(*sb_, cloud_test::cloud_config());
    set("kiv_cloud.server.div_srv_port", std::to_string(hub_port_));
  }

  // Resets in reverse order of creation, so the agent and simulator are reset before the queue
  // cleanup and the sandbox they use.
  void TearDown() override {
    agent_.reset();
    sim_.reset();
    queues_.reset();
    sb_.reset();
  }

  // With a divisor of 20, a pause of 20 s in the agent lasts 1 s.
  void start_agent() {
    agent_ = std::make_unique<Background>(std::vector<std::string>{"kiv_cloud"},
                                          sb_->path("/tmp/kiv_cloud.out"),
                                          std::vector<std::string>{"KIV_CLOUD_TIME_DIVISOR=20"});
  }

  static void set(const char* path, const std::string& value) { ::set_param_string(path, value.c_str()); }
  static std::string get(const char* path) {
    char buf[128] = {};
    // Returns "" when the read fails; a value of 127 characters or fewer fits the zeroed buffer.
    return ::get_param_string(path, buf, sizeof buf) == 0 ? buf : "";
  }
  std::string log() const { return sb_->read("/var/log/KIV_CLOUD_LOG.log"); }
  // Rereads the whole log on each call, so it can be polled inside `eventually`.
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Online, with the presence server's address learned from the hub.
  void start_online() {
    start_agent();
    // A heart at the simulator is taken as the sign that the online exchange is done.
    ASSERT_TRUE(eventually([] { return received("heart").size() >= 1; }, kWaitMs)) << log();
  }

  std::unique_ptr<kiv::test::Sandbox> sb_;
  std::unique_ptr<cloud_test::QueueCleanup> queues_;
  std::unique_ptr<Background> sim_;
  std::unique_ptr<Background> agent_;
  int hub_port_ = 0;
  int presence_port_ = 0;
};

TEST_F(CloudPresence, FirstStartAsksTheHubAndGoesOnline) {
  start_online();
  auto hub = received("hub-request");
  ASSERT_EQ(hub.size(), 1u);
  // On a first start the hub is asked with service=2; the order to go online later asks with
  // service=1.
  EXPECT_NE(hub[0].find(std::string("sn=") + cloud_test::kSn + " service=2"), std::string::npos);
  EXPECT_NE(hub[0].find(hex_of(std::string("\x01\x15", 2) + cloud_test::kSn + "\x02")), std::string::npos);
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_addr"), "127.0.0.1");
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), std::to_string(presence_port_));

  auto online = received("online");
  ASSERT_EQ(online.size(), 1u);
  // The online request is 20 21, the serial, the password, then five fixed bytes. The explicit
  // lengths keep the embedded NUL byte.
  const std::string request = std::string("\x20\x21", 2) + cloud_test::kSn + cloud_test::kPsw +
                              std::string("\x01\x00\x98\x96\x81", 5);
  EXPECT_NE(online[0].find(hex_of(request)), std::string::npos) << online[0];
  // 0x14 is 20, the length of "cloud_sim-token-0001". The literal is split so that the escape \x14
  // does not absorb the "c" that follows.
  EXPECT_NE(received("heart")[0].find(hex_of("\x22\x14" "cloud_sim-token-0001")), std::string::npos);
  // Hearts keep coming, answered, on the same presence.
  ASSERT_TRUE(eventually([] { return received("heart").size() >= 3; }, kWaitMs));
  EXPECT_EQ(received("online").size(), 1u);
  EXPECT_TRUE(agent_->running());
  // The device password never reaches the log nor the printed packets.
  const std::string out = sb_->read("/tmp/kiv_cloud.out");
  // Confirms the packet print exists, so the password checks below look at real output.
  ASSERT_NE(out.find("send: 20 21"), std::string::npos);
  for (const std::string& text : {log(), out}) {
    EXPECT_EQ(text.find(cloud_test::kPsw), std::string::npos);
    EXPECT_EQ(text.find(hex_of(cloud_test::kPsw)), std::string::npos);
  }
}

// With hearts ignored, the agent goes online a second time.
TEST_F(CloudPresence, ThreeUnansweredHeartsReconnect) {
  start_online();
  sim_ctl({"hearts", "ignore"});
  ASSERT_TRUE(eventually([] { return received("online").size() >= 2; }, kWaitMs)) << log();
  EXPECT_TRUE(logged("udp heart timeout times reach max!"));
  // The stored presence server is used again: no new hub request.
  EXPECT_EQ(received("hub-request").size(), 1u);
}

// Replies that are not 23 00 are treated like missing replies and end in a new online request.
TEST_F(CloudPresence, HeartReplyOtherThan2300DoesNotCount) {
  start_online();
  sim_ctl({"hearts", "bad-reply"});
  ASSERT_TRUE(eventually([] { return received("online").size() >= 2; }, kWaitMs)) << log();
}

TEST_F(CloudPresence, OrderToGoOnlineReachesTheMqttHandOver) {
  start_online();
  ASSERT_EQ(sim_ctl({"order-online"}).status, 0);
  ASSERT_TRUE(eventually([this] { return logged("start to online mqtt server"); }, kWaitMs)) << log();
  auto acks = received("order-ack");
  ASSERT_EQ(acks.size(), 1u);
  // 0x15 is 21, the 20-byte token plus the trailing NUL added here.
  EXPECT_NE(acks[0].find(hex_of(std::string("\x25\x15", 2) + "cloud_sim-token-0001" + std::string(1, '\0'))),
            std::string::npos);
  auto hub = received("hub-request");
  ASSERT_EQ(hub.size(), 2u);
  EXPECT_NE(hub[1].find("service=1"), std::string::npos);
  EXPECT_EQ(get("kiv_cloud.status.kiv_cloud_enable"), "1");
  EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_addr"), "127.0.0.1");
  EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_port"), "18830");
  // After the hand-over, the presence address and port are reset to "0", while the MQTT address
  // and port come from the second hub answer.
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_addr"), "0");
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), "0");
  EXPECT_TRUE(logged("mqtt_url: [tcp://127.0.0.1:18830]"));
}

TEST_F(CloudPresence, ReconnectCommandEndsTheProcessAndItsQueues) {
  start_online();
  ASSERT_EQ(sim_ctl({"reconnect"}).status, 0);
  auto status = agent_->wait_exit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  // The agent ends with status 255 on this path, as it does on SIGTERM, a silent hub or a missing
  // default route.
  EXPECT_EQ(*status, 255);
  EXPECT_TRUE(logged("recv order form udp to reconnect"));
  // Both in-process queues are gone.
  for (const char* name : {"main_thread-s", "main_thread-client-msg_thread"}) {
    std::string key_file = sb_->path(std::string("/tmp/ipc/msgqueue/") + name);
    key_t key = kiv::queue_key(key_file.c_str());
    // With flags 0, msgget only finds an existing queue, so a negative result shows the queue was
    // removed.
    EXPECT_LT(::msgget(key, 0), 0) << name;
  }
}

TEST_F(CloudPresence, BadDatagramsChangeNothing) {
  start_online();
  const std::string token_hex = hex_of("cloud_sim-token-0001");
  // The order from the hub's port, an order with another token, short and
  // long commands, garbage: none is obeyed, and a flood does not speed up hearts.
  sim_ctl({"send", "hub", "24 14 " + token_hex});
  sim_ctl({"send", "presence", "24 14 " + hex_of("another-token-000001")});
  sim_ctl({"command", "16", "25"});
  sim_ctl({"command", "17", "40"});
  sim_ctl({"send", "presence", "24"});
  const size_t hearts_before = received("heart").size();
  ASSERT_EQ(sim_ctl({"flood", "3000", "23 00 ff"}).status, 0);
  // Floods spoof heart replies and another token's messages; neither may count as answers or
  // shorten the heart interval.
  sim_ctl({"flood", "2000", "30 03 " + hex_of("another-token-000001") + " 00 00 00 10"});
  // About five seconds of hearts on the divided clock: at most a few, never hundreds.
  ASSERT_TRUE(eventually([&] { return received("heart").size() >= hearts_before + 4; }, kWaitMs));
  EXPECT_LT(received("heart").size(), hearts_before + 10);
  EXPECT_TRUE(agent_->running());
  EXPECT_TRUE(received("order-ack").empty());
  // Stays "2"; only an obeyed order to go online sets "1".
  EXPECT_EQ(get("kiv_cloud.status.kiv_cloud_enable"), "2");
  EXPECT_EQ(received("online").size(), 1u);
}

TEST_F(CloudPresence, WrongHubAnswersAreNotStored) {
  sim_ctl({"hub", "wrong-sn"});
  start_agent();
  // A reply with the wrong serial is discarded and the hub is asked again, so the presence address
  // stays "0".
  ASSERT_TRUE(eventually([] { return received("hub-request").size() >= 2; }, kWaitMs)) << log();
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_addr"), "0");
  sim_ctl({"hub", "wrong-status"});
  ASSERT_TRUE(eventually([this] { return logged("online status is error!!"); }, kWaitMs)) << log();
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_addr"), "0");
  sim_ctl({"hub", "right"});
  // The hub answers rightly only after two failed rounds, hence the tripled wait.
  ASSERT_TRUE(eventually([] { return received("online").size() >= 1; }, 3 * kWaitMs)) << log();
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), std::to_string(presence_port_));
}

TEST_F(CloudPresence, SilentHubTenTriesThenExit) {
  sim_ctl({"hub", "silent"});
  start_agent();
  auto status = agent_->wait_exit(3 * kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  // Exactly ten requests to a silent hub, then exit.
  EXPECT_EQ(received("hub-request").size(), 10u);
  EXPECT_TRUE(logged("Get address from hub failed! Now exit waiting for restart!"));
}

TEST_F(CloudPresence, SilentPresenceServerForgetsItAndStartsANewCycle) {
  sim_ctl({"presence", "silent"});
  start_agent();
  ASSERT_TRUE(eventually([] { return received("hub-request").size() >= 2; }, 3 * kWaitMs)) << log();
  // At least three online requests to a silent presence server come before the agent forgets it
  // and asks the hub again.
  EXPECT_GE(received("online").size(), 3u);
  EXPECT_TRUE(logged("request online udp server error"));
}

TEST_F(CloudPresence, StoredAddressIsUsedWithoutTheHub) {
  set("kiv_cloud.server.udp_srv_addr", "127.0.0.1");
  set("kiv_cloud.server.udp_srv_port", std::to_string(presence_port_));
  start_online();
  // A stored presence address skips the hub entirely.
  EXPECT_TRUE(received("hub-request").empty());
}

TEST_F(CloudPresence, SignalEndsTheProcessAndItsQueues) {
  start_online();
  EXPECT_EQ(agent_->stop(SIGTERM), 255);
  EXPECT_TRUE(logged("Recv signal kill. Now exit waiting for restart!"));
  for (const char* name : {"main_thread-s", "main_thread-client-msg_thread"}) {
    key_t key = kiv::queue_key(sb_->path(std::string("/tmp/ipc/msgqueue/") + name).c_str());
    EXPECT_LT(::msgget(key, 0), 0) << name;
  }
}

TEST_F(CloudPresence, ProbesUntilTheNetworkAnswers) {
  ::unlink(sb_->path("/tmp/sim/ping").c_str());
  start_agent();
  ASSERT_TRUE(eventually([this] { return logged("ping test failed!"); }, kWaitMs)) << log();
  EXPECT_TRUE(received("hub-request").empty());
  sb_->write("/tmp/sim/ping", "223.5.5.5\n");
  ASSERT_TRUE(eventually([] { return received("heart").size() >= 1; }, kWaitMs)) << log();
  EXPECT_TRUE(logged("Stop ping test,Network unobstructed!"));
}

TEST_F(CloudPresence, NoDefaultRouteEndsTheProcess) {
  // The routing table has only a LAN route and no default gateway, so the agent exits before
  // asking the hub.
  cloud_test::set_routes(*sb_, "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n");
  start_agent();
  auto status = agent_->wait_exit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  EXPECT_TRUE(logged("Do not have default gw"));
  EXPECT_TRUE(logged("Get cloud param failed! Now exit waiting for restart!"));
  EXPECT_TRUE(received("hub-request").empty());
}

}  // namespace
