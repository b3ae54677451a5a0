// The daily address re-check (check_addr) in this process against cloud_sim's
// hub: the flag file's age decides, the hub's answer is compared and stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <unistd.h>

#include <ctime>
#include <memory>
#include <sstream>

#include "../../unit/cloud/cloud_test_env.h"
#include "background.h"
#include "hub.h"
#include "kiv/param.h"
#include "kiv/profile.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;

class CheckAddr : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    // The hub's back-off in this process, divided; read once, at the first
    // pause. Not left in the environment for the daemons other tests start.
    ::setenv("KIV_CLOUD_TIME_DIVISOR", "1000", 1);
    kiv::set_program_profile(kiv::Profile::Cloud);
    cloud_test::lay_out_device(sb_);
    sim_ = std::make_unique<Background>(std::vector<std::string>{bin("cloud_sim")},
                                        sb_.path("/tmp/cloud_sim.log"));
    ASSERT_TRUE(sim_->wait_file(sb_.path("/tmp/cloud_sim.pid"), 20000));
    std::istringstream ports(sb_.read("/tmp/sim/cloud/ports"));
    for (std::string line; std::getline(ports, line);) {
      if (line.starts_with("hub=")) hub_ = std::stoi(line.substr(4));
      if (line.starts_with("presence=")) presence_ = std::stoi(line.substr(9));
    }
    ASSERT_GT(hub_, 0);
  }

  void TearDown() override { ::unsetenv("KIV_CLOUD_TIME_DIVISOR"); }

  // The flag file of the presence service, last touched `age` seconds ago.
  void age_flag(long age) {
    const std::string path = sb_.path(kiv::cloud::addr_flag_file(2));
    sb_.write(kiv::cloud::addr_flag_file(2), "");
    utimbuf t{std::time(nullptr) - age, std::time(nullptr) - age};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }

  int check(const std::string& addr, int port) {
    return kiv::cloud::check_addr("127.0.0.1", hub_, cloud_test::kSn, addr, port, 2, 86400 + 100);
  }

  static std::string get(const char* path) {
    char buf[64] = {};
    return ::get_param_string(path, buf, sizeof buf) == 0 ? buf : "";
  }

  size_t hub_requests() {
    std::string out = kiv::test::run({bin("cloud_sim"), "ctl", "stats"}).out;
    return static_cast<size_t>(std::stoul(out.substr(out.find("hub_requests=") + 13)));
  }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> sim_;
  int hub_ = 0;
  int presence_ = 0;
};

TEST_F(CheckAddr, NotDueWhileTheFlagIsYoungerThanTheAge) {
  age_flag(86400);
  EXPECT_EQ(check("127.0.0.1", presence_), -1);
  EXPECT_EQ(hub_requests(), 0u);
  // A missing flag file is created, which starts the day.
  ::unlink(sb_.path(kiv::cloud::addr_flag_file(2)).c_str());
  EXPECT_EQ(check("127.0.0.1", presence_), -1);
  EXPECT_TRUE(sb_.exists(kiv::cloud::addr_flag_file(2)));
  EXPECT_EQ(hub_requests(), 0u);
}

TEST_F(CheckAddr, UnchangedAddressTouchesTheFlag) {
  age_flag(2 * 86400);
  EXPECT_EQ(check("127.0.0.1", presence_), -1);
  EXPECT_EQ(hub_requests(), 1u);
  EXPECT_LT(kiv::cloud::flag_age_s(kiv::cloud::addr_flag_file(2)), 60);
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), "0");  // nothing stored
}

TEST_F(CheckAddr, ChangedAddressIsStored) {
  age_flag(2 * 86400);
  EXPECT_EQ(check("127.0.0.1", presence_ + 1), 0);
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_addr"), "127.0.0.1");
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), std::to_string(presence_));
}

TEST_F(CheckAddr, SilentHubLeavesTheFlagForTheNextCall) {
  kiv::test::run({bin("cloud_sim"), "ctl", "hub", "silent"});
  age_flag(2 * 86400);
  EXPECT_EQ(check("127.0.0.1", presence_), -1);
  EXPECT_EQ(hub_requests(), 10u);
  EXPECT_GT(kiv::cloud::flag_age_s(kiv::cloud::addr_flag_file(2)), 86400);
}

}  // namespace
