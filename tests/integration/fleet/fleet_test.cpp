// kivsim fleet with three routers: every router logs in, a killed and
// restarted broker brings every one back with no report lost, and at the
// end, on a failure or on Ctrl-C nothing of the fleet is left running and its
// sandboxes are gone.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background.h"
#include "kiv/file.h"
#include "mosquitto.h"
#include "sandbox.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;

// The processes whose environment or command line names a path under root.
std::vector<std::string> left_running(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ, cmdline;
    kiv::read_file("/proc/" + pid + "/environ", environ);
    kiv::read_file("/proc/" + pid + "/cmdline", cmdline);
    // environ and cmdline separate strings with NUL; replacing them makes the searches and failure
    // message plain text.
    for (char& c : environ) c = c == '\0' ? '\n' : c;
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    // The trailing slash matches only paths inside root: with root /s/fleet, the driver's own
    // "--root /s/fleet" and the sibling /s/fleet.out don't match.
    if (environ.find("KIV_ROOT=" + root + "/") != std::string::npos || cmdline.find(root + "/") != std::string::npos) {
      found.push_back(pid + " " + cmdline);
    }
  }
  return found;
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    // A missing broker program skips the test instead of failing it.
    if (!kiv::test::Mosquitto::available()) GTEST_SKIP() << "no " << kiv::test::Mosquitto::kProgram;
    // kivsim creates and removes root_; log_ sits beside it so it survives the removal.
    root_ = sb_.root() + "/fleet";
    log_ = sb_.root() + "/fleet.out";
  }

  std::unique_ptr<Background> start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{bin("kivsim"), "fleet", "3", "--root", root_};
    // --json is added only when a test set json_ before start.
    if (!json_.empty()) argv.insert(argv.end(), {"--json", json_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(argv, log_);
  }

  std::string output() const {
    std::string text;
    kiv::read_file(log_, text);
    return text;
  }

  void expect_nothing_left() const {
    EXPECT_FALSE(std::filesystem::exists(root_)) << output();
    const std::vector<std::string> left = left_running(root_);
    // gtest streams the message only on failure, so left.front() is read only when left is
    // non-empty.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  kiv::test::Sandbox sb_;
  std::string root_, log_;
  std::string json_;
};

TEST_F(Fleet, AllLogInAndComeBackAfterABrokerRestartWithNothingLost) {
  json_ = sb_.root() + "/fleet.json";
  std::unique_ptr<Background> fleet = start({"--phases", "broker"});
  // No value means the fleet was still running after 110 s.
  const std::optional<int> status = fleet->wait_exit(110000);
  ASSERT_TRUE(status.has_value()) << "still running after 110 s\n" << output();
  EXPECT_EQ(*status, 0) << output();
  std::string text;
  ASSERT_TRUE(kiv::read_file(json_, text)) << output();
  cJSON* j = cJSON_Parse(text.c_str());
  ASSERT_NE(j, nullptr) << text;
  // Frees the parsed tree on every return, failed ASSERTs included.
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> hold(j, cJSON_Delete);
  const auto num = [&](const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, key);
    // A missing or non-numeric key reads as -1, failing the equality and lower-bound checks.
    return cJSON_IsNumber(v) ? v->valuedouble : -1.0;
  };
  EXPECT_EQ(num("routers"), 3);
  EXPECT_EQ(num("online"), 3) << text;
  EXPECT_GT(num("all_online_s"), 0) << text;
  EXPECT_LE(num("login_p50_s"), num("login_p99_s")) << text;
  EXPECT_EQ(num("broker_routers_back"), 3) << text;
  EXPECT_GT(num("broker_all_back_s"), 0) << text;
  // Each router connected again at least once, each seen by the broker.
  EXPECT_GE(num("broker_connects"), 3) << text;
  EXPECT_GE(num("broker_peak_connects_per_s"), 1) << text;
  // The correct report and the first heart of each login at least.
  EXPECT_GE(num("reports_published"), 12) << text;
  EXPECT_EQ(num("broker_reports_lost"), 0) << text;
  EXPECT_EQ(num("reports_lost"), 0) << text;
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "ok"))) << text;
  expect_nothing_left();
}

TEST_F(Fleet, CtrlCStopsEverythingAndRemovesTheSandboxes) {
  std::unique_ptr<Background> fleet = start({"--phases", "broker,hub"});
  // Also returns when the fleet exits on its own; the next asserts tell that case from a full
  // login.
  ASSERT_TRUE(kiv::test::eventually(
      [&] { return !fleet->running() || output().find("3/3 logged in") != std::string::npos; }, 90000));
  ASSERT_TRUE(fleet->running()) << output();
  ASSERT_NE(output().find("3/3 logged in"), std::string::npos) << output();
  // Checked first, so the later empty result proves cleanup rather than a fleet that never started
  // anything.
  ASSERT_FALSE(left_running(root_).empty()) << "the fleet's programs should be running now";
  ::kill(fleet->pid(), SIGINT);
  const std::optional<int> status = fleet->wait_exit(30000);
  ASSERT_TRUE(status.has_value()) << output();
  // 130 is 128 plus SIGINT's number 2, the usual status after Ctrl-C.
  EXPECT_EQ(*status, 130) << output();
  EXPECT_NE(output().find("interrupted, everything stopped"), std::string::npos) << output();
  expect_nothing_left();
}

TEST_F(Fleet, ARootThatHoldsFilesIsRefusedAndKept) {
  sb_.write("/fleet/mine", "keep me");
  const kiv::test::Output r = kiv::test::run({bin("kivsim"), "fleet", "3", "--root", root_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(sb_.read("/fleet/mine"), "keep me");
  // A refused root must leave no process behind either.
  EXPECT_TRUE(left_running(root_).empty());
}

}  // namespace
