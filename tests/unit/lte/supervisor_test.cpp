// The supervision thresholds, driven step by step with a scripted driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_modem.h"
#include "kiv/time.h"
#include "sandbox.h"
#include <cstring>
#include "supervisor.h"

using namespace kiv::lte;

namespace {

// These globals are shared by every scripted slot, so a test sets the answer once and then steps.
int g_rc = 0;        // what every scripted slot answers
int g_poll_rc = 0;   // what the status poll answers
// slot0 serves the slots that take the driver and ModuleInfo, and slot1 serves those that also
// take ApnSettings.
int slot0(const ModuleDriver&, ModuleInfo*) { return g_rc; }
int slot1(const ModuleDriver&, ModuleInfo*, ApnSettings*) { return g_rc; }
int poll(const ModuleDriver&, ModuleInfo*) { return g_poll_rc; }

// Every step slot answers g_rc and the status poll answers g_poll_rc. SMS sending has no slot.
constexpr ModuleDriver kScripted{
    .cb_ModuleInit = slot0,
    .cb_ModuleGetIMEI = slot0,
    .cb_ModuleGetCPIN = slot1,
    .cb_ModuleGetICCID = slot0,
    .cb_ModuleGetCNUM = slot0,
    .cb_ModuleGetIMSI = slot0,
    .cb_ModuleSetAPN = slot1,
    .cb_ModuleGetReg = slot0,
    .cb_ModuleGetNetInfo = slot0,
    .cb_ModuleGetGOBINET = slot1,
    .cb_ModulePollStatus = poll,
    .cb_ModuleSendSMS = nullptr,
};
// The same driver with no poll slot. It is built by an immediately invoked lambda so that it can
// still be constexpr.
constexpr ModuleDriver kNoPoll = [] {
  ModuleDriver d = kScripted;
  d.cb_ModulePollStatus = nullptr;
  return d;
}();

class LteSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saved PATH is restored in TearDown. The fake tools directory goes first in PATH, so
    // commands such as gpio and ifdown run the fakes, which record calls that has_call reads back.
    old_path = std::getenv("PATH");
    ::setenv("PATH", (lte_test::install_fake_tools(sb.root()) + ":" + old_path).c_str(), 1);
    module_info_reset();
    d.mi.fd = -1;
    d.settings.ping_interval = 1000;
    d.settings.ping_fail_num = 3;
    // Tests that step RESET leave driver null, which is why several tests assign it again before
    // stepping.
    d.driver = &kScripted;
    g_poll_rc = 0;
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // Steps from `state` with every slot answering rc until the state changes;
  // returns how many steps that took and the new state.
  std::pair<int, int> run_until_change(int32_t state, int rc, int limit = 300) {
    // Only state, fail_count and g_rc are reset here. init_fail_count and status_fail_count carry
    // over unless the caller clears them.
    d.link.state = state;
    d.link.fail_count = 0;
    g_rc = rc;
    for (int i = 1; i <= limit; ++i) {
      supervise_step(d);
      if (d.link.state != state) {
        return {i, d.link.state};
      }
    }
    // If the state never changes, the limit is returned together with the unchanged state.
    return {limit, d.link.state};
  }
  // Matches a whole recorded command line exactly, not a substring.
  bool has_call(const std::string& c) {
    for (const auto& l : lte_test::read_calls(sb.root())) {
      if (l == c) return true;
    }
    return false;
  }

  kiv::test::Sandbox sb;
  std::string old_path;
  LteDaemon d;
};

}  // namespace

// Each row is read as (state, rc) → steps until the state leaves, and where it goes. For example,
// {INIT, -1, 4, POWER_ON} means three failures stay in INIT and the fourth powers the module on. A
// -99 leaves at once, WAIT_REG and DIAL tolerate 100 failures, and GET_NETINFO tolerates 10.
TEST_F(LteSupervisor, Thresholds) {
  struct Row {
    int32_t state;
    int rc;
    int steps;
    int32_t next;
  } rows[] = {
      {INIT, 0, 1, GET_IMEI},      {INIT, -99, 1, POWER_ON},     {INIT, -1, 4, POWER_ON},
      {GET_IMEI, -1, 1, RESET},    {CHECK_SIM, -1, 4, RESET},    {CHECK_SIM, -2, 1, RESET},
      {CHECK_SIM, -99, 1, RESET},  {CHECK_SIM, 0, 1, GET_ICCID}, {GET_ICCID, -1, 1, RESET},
      {GET_CNUM, 0, 1, GET_IMSI},  {GET_IMSI, -1, 1, RESET},     {SET_APN, 0, 1, WAIT_REG},
      {SET_APN, -1, 1, RESET},     {WAIT_REG, -1, 101, RESET},   {WAIT_REG, 0, 1, GET_NETINFO},
      {GET_NETINFO, -1, 11, RESET}, {DIAL, -1, 101, RESET},      {DIAL, -99, 1, POWER_ON},
  };
  for (const Row& r : rows) {
    // INIT failures are counted in init_fail_count, which run_until_change does not clear, so each
    // row starts it from zero.
    d.link.init_fail_count = 0;
    auto [steps, next] = run_until_change(r.state, r.rc);
    EXPECT_EQ(steps, r.steps) << "state " << r.state << " rc " << r.rc;
    EXPECT_EQ(next, r.next) << "state " << r.state << " rc " << r.rc;
  }
}

// The -99 run leaves init_fail_count at 1, so the following -1 run reaches POWER_ON after 3 steps
// instead of 4 and then leaves the count at 0.
TEST_F(LteSupervisor, InitMinus99CountsAsFirstFailure) {
  run_until_change(INIT, -99);
  EXPECT_EQ(d.link.init_fail_count, 1);
  d.driver = &kScripted;
  auto [steps, next] = run_until_change(INIT, -1);
  EXPECT_EQ(steps, 3);  // the -99 already counted once
  EXPECT_EQ(next, POWER_ON);
  EXPECT_EQ(d.link.init_fail_count, 0);
}

TEST_F(LteSupervisor, DialSuccessBringsTheLinkUp) {
  // Writing a file under /dev gives the sandbox that directory, so the message can be written to
  // /dev/ttyS1 and checked below.
  sb.write("/dev/.keep", "");
  d.mi.net_type = 3;
  d.mi.csq = 20;
  std::strcpy(d.mi.ip, "10.1.2.3");
  auto r = run_until_change(DIAL, 0);
  EXPECT_EQ(r.second, ONLINE);
  EXPECT_EQ(module_info_get("alive"), "1");
  EXPECT_TRUE(has_call("gpio s 33 1"));
  EXPECT_TRUE(has_call("gpio s 32 1"));
  EXPECT_TRUE(has_call("gpio s 31 1"));
  EXPECT_TRUE(has_call("gpio s 35 1"));
  EXPECT_TRUE(has_call("gpio s 34 0"));
  EXPECT_EQ(sb.read("/dev/ttyS1"), "I am here!!4G is connect success.\n");
}

// Every negative poll answer, -1 through -4, reaches RESET on the fourth step and sets alive back
// to "0".
TEST_F(LteSupervisor, OnlinePollFailures) {
  struct Row {
    int poll_rc;
    int steps;
  } rows[] = {{-1, 4}, {-2, 4}, {-3, 4}, {-4, 4}};
  for (const Row& r : rows) {
    d.driver = &kScripted;
    // Starts the online phase at the current time before each row.
    d.link.phase_start_ms = kiv::mono_ms();
    d.link.status_fail_count = 0;
    g_poll_rc = r.poll_rc;
    module_info_set("alive", "1");
    auto [steps, next] = run_until_change(ONLINE, 0);
    EXPECT_EQ(steps, r.steps) << r.poll_rc;
    EXPECT_EQ(next, RESET) << r.poll_rc;
    EXPECT_EQ(module_info_get("alive"), "0") << sb.read("/tmp/module_info");
  }
  // A good cycle in between starts the count of bad cycles again.
  d.driver = &kScripted;
  // Three bad cycles are already counted. One good poll answer (1) clears the count in a single
  // step.
  d.link.status_fail_count = 3;
  g_poll_rc = 1;
  run_until_change(ONLINE, 0, 1);
  EXPECT_EQ(d.link.status_fail_count, 0);
}

TEST_F(LteSupervisor, OnlineWithoutPollSlotGoesBackToDetect) {
  d.driver = &kNoPoll;
  d.link.phase_start_ms = kiv::mono_ms();
  EXPECT_EQ(run_until_change(ONLINE, 0).second, DETECT);
}

// The counter is static because the slot below is a lambda without captures, which is what lets it
// convert to a plain function pointer.
TEST_F(LteSupervisor, OwnNumberIsAskedAtMostTenTimes) {
  static int cnum_calls = 0;
  cnum_calls = 0;
  static const ModuleDriver counting = [] {
    ModuleDriver drv = kScripted;
    drv.cb_ModuleGetCNUM = [](const ModuleDriver&, ModuleInfo*) {
      ++cnum_calls;
      return 0;
    };
    return drv;
  }();
  d.driver = &counting;
  // Steps out of GET_CNUM once, then runs 30 online steps. The total of calls must still come to
  // 10.
  run_until_change(GET_CNUM, 0);
  d.link.phase_start_ms = kiv::mono_ms();
  run_until_change(ONLINE, 0, 30);
  EXPECT_EQ(cnum_calls, 10);
}

// Starts from a live call and seven failures. One RESET step must clear both, drop the driver and
// go to DETECT.
TEST_F(LteSupervisor, ResetPulsesAndForgetsTheModule) {
  d.mi.call_started = 1;
  d.link.fail_count = 7;
  auto r = run_until_change(RESET, 0);
  EXPECT_EQ(r.second, DETECT);
  EXPECT_EQ(d.driver, nullptr);
  EXPECT_EQ(d.mi.call_started, 0);
  EXPECT_EQ(d.link.fail_count, 0);
  EXPECT_TRUE(has_call("gpio s 25 1"));
  EXPECT_TRUE(has_call("ifdown wan_4g"));
}

// At 179 s a failing registration still waits. At 180 s the second step gives up, long before the
// 101 steps of the threshold table.
TEST_F(LteSupervisor, RegistrationGivesUpAfter180Seconds) {
  d.link.phase_start_ms = kiv::mono_ms() - 179000;
  d.link.state = WAIT_REG;
  g_rc = -1;
  supervise_step(d);
  EXPECT_EQ(d.link.state, WAIT_REG);
  d.link.phase_start_ms = kiv::mono_ms() - 180000;
  supervise_step(d);
  EXPECT_EQ(d.link.state, RESET);  // after two attempts, not 101
}
