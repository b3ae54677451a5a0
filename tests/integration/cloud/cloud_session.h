// The cloud agent as a process on a broker of the test's own: the sandbox
// laid out as a device, Mosquitto, cloud_sim as the cloud on that broker,
// and kiv_cloud started with its pauses divided. Shared by the session tests
// and the tests that drive commands through the broker.
#pragma once
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../../unit/cloud/cloud_test_env.h"
#include "background.h"
#include "kiv/msg_queue.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "mosquitto.h"
#include "sandbox.h"

namespace cloud_it {

using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;

inline constexpr int kWaitMs = 30000;  // generous: the machine may be busy
inline const std::string kSn = cloud_test::kSn;

class CloudMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    if (!kiv::test::Mosquitto::available()) GTEST_SKIP() << "no " << kiv::test::Mosquitto::kProgram;
    kiv::set_program_profile(kiv::Profile::Cloud);
    cloud_test::programs_on_path();
    sb_ = std::make_unique<kiv::test::Sandbox>();
    queues_ = std::make_unique<cloud_test::QueueCleanup>(*sb_);
    sb_->write("/tmp/sim/ping", "114.114.114.114\n");
    cloud_test::lay_out_device(*sb_, cloud_test::cloud_config());
    set("kiv_cloud.status.kiv_cloud_enable", "1");
    set("kiv_cloud.server.mqtt_srv_addr", "127.0.0.1");
    // The connection hook: records its calls, reports a normal connection.
    sb_->write("/sbin/kiv_cloud_conn_deal.sh",
               "#!/bin/sh\necho call >> \"$KIV_ROOT/tmp/conn_deal.calls\"\necho normal\n");
    std::filesystem::permissions(sb_->path("/sbin/kiv_cloud_conn_deal.sh"),
                                 std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }

  void TearDown() override {
    agent_.reset();
    sim_.reset();
    broker_.reset();
    queues_.reset();
    sb_.reset();
  }

  // A broker of the test's own, named as the device's broker.
  void start_broker() {
    std::filesystem::create_directories(sb_->path("/tmp/broker"));
    broker_ = std::make_unique<kiv::test::Mosquitto>(sb_->path("/tmp/broker"));
    ASSERT_TRUE(broker_->started());
    set("kiv_cloud.server.mqtt_srv_port", std::to_string(broker_->port()));
  }

  // cloud_sim as the cloud, on the same broker.
  void start_cloud() {
    const std::string broker = "127.0.0.1:" + std::to_string(broker_->port());
    sim_ = std::make_unique<Background>(std::vector<std::string>{"cloud_sim", "--broker", broker},
                                        sb_->path("/tmp/cloud_sim.log"));
    ASSERT_TRUE(sim_->wait_file(sb_->path("/tmp/cloud_sim.pid"), kWaitMs));
    ASSERT_TRUE(eventually([] { return ctl({"mqtt", "status"}).out.find("connected=1") != std::string::npos; },
                           kWaitMs));
  }

  // Pauses divided by `divisor`: a 5 s turn of the link loop takes 5000/divisor ms.
  void start_agent(int divisor = 20) {
    agent_ = std::make_unique<Background>(
        std::vector<std::string>{"kiv_cloud"}, sb_->path("/tmp/kiv_cloud.out"),
        std::vector<std::string>{"KIV_CLOUD_TIME_DIVISOR=" + std::to_string(divisor)});
  }

  static kiv::test::Output ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("cloud_sim"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv);
  }
  // cloud_sim's record of what the device published, one message a line,
  // with the clock's time stamps replaced by N.
  static std::string published() {
    static const std::regex stamp("\"(time|tm)\":[0-9]+");
    return std::regex_replace(ctl({"mqtt", "received"}).out, stamp, "\"$1\":N");
  }
  static bool was_published(const std::string& line) { return published().find(line + "\n") != std::string::npos; }
  // Sends `cloud_sim ctl mqtt <args...>`; the command's two id bytes ("00 05").
  static std::string command(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"mqtt"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto sent = ctl(argv);
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    const size_t at = sent.out.find("id=");
    return at == std::string::npos ? "" : sent.out.substr(at + 3, 5);
  }
  static void set(const char* path, const std::string& value) { ::set_param_string(path, value.c_str()); }
  static std::string get(const char* path) {
    char buf[128] = {};
    return ::get_param_string(path, buf, sizeof buf) == 0 ? buf : "";
  }
  std::string log() const { return sb_->read("/var/log/KIV_CLOUD_LOG.log"); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  size_t logins() const { return count(log(), "----All topic  subscribe successful!----"); }
  // Complete subscription sets the broker has seen, in the device's order.
  size_t broker_subscription_sets() const {
    const std::string sets = "\t/h/" + kSn + "/d (QoS 0)";
    std::string b = broker_->log();
    size_t n = 0;
    for (size_t at = b.find(sets); at != std::string::npos; at = b.find(sets, at + 1)) {
      const size_t a = b.find("\t/a/" + kSn + "/+/d (QoS 0)", at);
      const size_t d = b.find("\t/d/" + kSn + "/d (QoS 0)", at);
      const size_t p = b.find("\t/p/" + kSn + "/d (QoS 0)", at);
      if (a != std::string::npos && d != std::string::npos && p != std::string::npos && a < d && d < p) ++n;
    }
    return n;
  }
  void expect_exit_forgetting_the_broker() {
    auto status = agent_->wait_exit(3 * kWaitMs);
    ASSERT_TRUE(status.has_value()) << log();
    EXPECT_EQ(*status, 255);
    EXPECT_NE(log().find("try time:4"), std::string::npos) << log();
    EXPECT_NE(log().find("MQTTClient_connect_fail_cnt reach max.Now exit waiting for restart!"),
              std::string::npos);
    EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_addr"), "0");
    EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_port"), "0");
    for (const char* name : {"main_thread-s", "main_thread-client-msg_thread"}) {
      key_t key = kiv::queue_key(sb_->path(std::string("/tmp/ipc/msgqueue/") + name).c_str());
      EXPECT_LT(::msgget(key, 0), 0) << name;
    }
  }

  std::unique_ptr<kiv::test::Sandbox> sb_;
  std::unique_ptr<cloud_test::QueueCleanup> queues_;
  std::unique_ptr<kiv::test::Mosquitto> broker_;
  std::unique_ptr<Background> sim_;
  std::unique_ptr<Background> agent_;
};

class CloudSession : public CloudMqtt {
 protected:
  void SetUp() override {
    CloudMqtt::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Sampling and reports every minute (3 s on the divided clock), the heart
    // every 30 s (1.5 s), a position every 5 s.
    for (const char* key : {"d_data_tk_time", "d_data_up_time", "d_net_tk_time", "d_net_up_time"}) {
      set((std::string("kiv_cloud.topic.") + key).c_str(), "1");
    }
    set("kiv_cloud.topic.p_pos_en", "1");
    set("kiv_cloud.topic.p_cycle_s", "5");
    sb_->write("/tmp/data_collect", "");
    sb_->write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
    sb_->write("/tmp/module_info",
               "\nconfig info 'info'\n\toption ops_operate 'CHINA MOBILE'\n\toption ops_net_type 'LTE'\n"
               "\toption iccid '89860012345678901234'\n\toption csq '31'\n"
               "\toption module_lng '113.25'\n\toption module_lat '22.5'\n");
    start_broker();
    start_cloud();
  }
  void logged_in(int divisor = 20) {
    start_agent(divisor);
    ASSERT_TRUE(eventually([this] { return log().find("mqtt correct success") != std::string::npos; }, kWaitMs))
        << log() << published();
  }
};

}  // namespace cloud_it
