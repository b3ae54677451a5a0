// The supervision pass: flag files, exactly one link alarm per change (run
// by name with an argument vector), and the no-data reboot. kiv_altsend and
// reboot.sh are recording stand-ins put first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "dtu.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

// The fixture puts recording scripts for kiv_altsend and reboot.sh first on PATH; each appends its
// name and arguments to calls.log. It resets every channel's link and reported state in both SetUp
// and TearDown, because g_socket is shared by all tests.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = sb_.path("/fakebin");
    for (const char* prog : {"kiv_altsend", "reboot.sh"}) {
      sb_.write(std::string("/fakebin/") + prog,
                std::string("#!/bin/sh\necho \"") + prog + " $*\" >> \"$KIV_ROOT/calls.log\"\n");
      ::chmod((bin + "/" + prog).c_str(), 0755);
    }
    // The old PATH is saved, as empty if unset, and restored in TearDown.
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    cfg_ = std::make_unique<DtuConfig>();
    for (SocketRuntime& rt : g_socket) {
      rt.link_state = LINK_NEVER;
      rt.reported_state = LINK_NEVER;
    }
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    for (SocketRuntime& rt : g_socket) {
      rt.link_state = LINK_NEVER;
      rt.reported_state = LINK_NEVER;
    }
  }
  std::string calls() { return sb_.read("/calls.log"); }

  kiv::test::Sandbox sb_;
  std::string old_path_;
  std::unique_ptr<DtuConfig> cfg_;
};

TEST_F(SupervisionTest, FlagFilesAndOneAlarmPerChange) {
  // Only index 1 differs from what was reported, so the first pass raises exactly one alarm, named
  // sockb. g_socket counts from 0, while alarm channels run from 1 to 4. The other channels stay
  // LINK_NEVER: they get OFF flag files but raise no alarm.
  g_socket[1].reported_state = 255;  // a starting client channel
  g_socket[1].link_state = LINK_DOWN;
  supervision_pass(cfg_.get());
  EXPECT_EQ(sb_.read("/tmp/sockalk"), "OFF");
  EXPECT_EQ(sb_.read("/tmp/sockblk"), "OFF");
  EXPECT_EQ(sb_.read("/tmp/sockdlk"), "OFF");
  EXPECT_EQ(calls(), "kiv_altsend -n sockb -m off\n");

  g_socket[1].link_state = LINK_UP;
  // Each state runs through two passes, and the second must not repeat the alarm, so three changes
  // give exactly three log lines.
  supervision_pass(cfg_.get());
  supervision_pass(cfg_.get());
  EXPECT_EQ(sb_.read("/tmp/sockblk"), "ON");
  g_socket[1].link_state = LINK_DOWN;
  supervision_pass(cfg_.get());
  supervision_pass(cfg_.get());
  EXPECT_EQ(sb_.read("/tmp/sockblk"), "OFF");
  EXPECT_EQ(calls(),
            "kiv_altsend -n sockb -m off\n"
            "kiv_altsend -n sockb -m on\n"
            "kiv_altsend -n sockb -m off\n");
}

// Channel numbers 1 to 4 map to socka through sockd. Numbers 0 and 5 return -1 and start no
// program.
TEST_F(SupervisionTest, AlarmNamesPerChannel) {
  for (int n = 1; n <= 4; ++n) send_link_alarm(n, "on");
  EXPECT_EQ(send_link_alarm(0, "on"), -1);
  EXPECT_EQ(send_link_alarm(5, "on"), -1);
  EXPECT_EQ(calls(),
            "kiv_altsend -n socka -m on\nkiv_altsend -n sockb -m on\n"
            "kiv_altsend -n sockc -m on\nkiv_altsend -n sockd -m on\n");
}

// The counter rises by one per pass. On pass four it reaches 4, which is above nodata_rstim 3, so
// reboot.sh runs with none_sleep and the counter returns to 0. The next pass counts 1 again.
TEST_F(SupervisionTest, NoDataRebootAfterLimitThenCountsAgain) {
  cfg_->nodata_rcen = 1;
  cfg_->nodata_rstim = 3;
  cfg_->channel[2].enable = 1;
  for (int pass = 1; pass <= 3; ++pass) supervision_pass(cfg_.get());
  EXPECT_EQ(calls(), "");
  supervision_pass(cfg_.get());  // counter 4 > 3
  EXPECT_EQ(calls(), "reboot.sh none_sleep\n");
  EXPECT_EQ(cfg_->nodata_counter.load(), 0u);
  supervision_pass(cfg_.get());
  EXPECT_EQ(cfg_->nodata_counter.load(), 1u);
}

// The switch without an enabled channel leaves the counter at 0, and an enabled channel without
// the switch never starts reboot.sh.
TEST_F(SupervisionTest, NoDataCounterNeedsAnEnabledChannelAndTheSwitch) {
  cfg_->nodata_rcen = 1;
  cfg_->nodata_rstim = 1;
  for (int pass = 0; pass < 5; ++pass) supervision_pass(cfg_.get());
  EXPECT_EQ(cfg_->nodata_counter.load(), 0u);
  cfg_->nodata_rcen = 0;
  cfg_->channel[0].enable = 1;
  for (int pass = 0; pass < 5; ++pass) supervision_pass(cfg_.get());
  EXPECT_EQ(calls(), "");
}

}  // namespace
