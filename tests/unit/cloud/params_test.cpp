// Start-up parameters, the probe and the report periods, in a sandbox with
// the simulated platform's stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_test_env.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "params.h"

namespace {

using cloud_test::cloud_config;
using cloud_test::lay_out_device;

// Evaluated during static initialisation, so the library choice is made before any test runs.
const bool kFastClock = cloud_test::use_agent_library_fast();

// Reads a setting into a 256-byte buffer. When get_param_string fails, the result is "", so a
// missing key and an empty value look the same.
std::string option(const char* path) {
  char buf[256] = {};
  return ::get_param_string(path, buf, sizeof buf) == 0 ? buf : "";
}

// Only the hub address is configured. The rest comes from the device that lay_out_device sets up,
// or from defaults: hub port 7100, cloud_enable 2, udp_heart 1 and a 30-second heart.
TEST(CloudParams, DefaultsForMissingKeys) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, "\nconfig server 'server'\n\toption div_srv_addr 'hub.example'\n"
                     "\nconfig status 'status'\n\nconfig topic 'topic'\n");
  kiv::cloud::CloudParam p{};
  ASSERT_EQ(kiv::cloud::get_cloud_param(&p), 0);
  EXPECT_STREQ(p.phy, "eth1");
  EXPECT_STREQ(p.ip, "10.64.12.7");
  EXPECT_STREQ(p.version, "V1.2.3");
  EXPECT_STREQ(p.sn, cloud_test::kSn);
  EXPECT_STREQ(p.psw, cloud_test::kPsw);
  EXPECT_STREQ(p.hub_host, "hub.example");
  EXPECT_EQ(p.hub_port, 7100);
  EXPECT_EQ(p.cloud_enable, 2);
  EXPECT_EQ(p.udp_heart, 1);
  EXPECT_EQ(p.heart_time, 30);
}

// Without div_srv_addr, the hub host comes from div_srv_addr_default.
TEST(CloudParams, BuiltInHubHostIsASetting) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, "\nconfig server 'server'\n\toption div_srv_addr_default 'builtin.example'\n");
  kiv::cloud::CloudParam p{};
  ASSERT_EQ(kiv::cloud::get_cloud_param(&p), 0);
  EXPECT_STREQ(p.hub_host, "builtin.example");
}

// With private '1', priv_srv_addr and priv_srv_port take precedence over div_srv_addr.
TEST(CloudParams, PrivateHub) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, "\nconfig server 'server'\n\toption private '1'\n\toption priv_srv_addr 'priv.example'\n"
                     "\toption priv_srv_port '7200'\n\toption div_srv_addr 'hub.example'\n");
  kiv::cloud::CloudParam p{};
  ASSERT_EQ(kiv::cloud::get_cloud_param(&p), 0);
  EXPECT_STREQ(p.hub_host, "priv.example");
  EXPECT_EQ(p.hub_port, 7200);
}

TEST(CloudParams, FatalGaps) {
  struct Case {
    const char* name;
    std::string cloud;
    std::string routes;  // tmp/sim/routes, "" for the default table
    bool drop_identity;
  };
  const std::vector<Case> cases = {
      {"private hub without address",
       "\nconfig server 'server'\n\toption private '1'\n\toption priv_srv_port '7200'\n", "", false},
      {"private hub without port",
       "\nconfig server 'server'\n\toption private '1'\n\toption priv_srv_addr 'p.example'\n", "", false},
      {"no default route", cloud_config(), "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n", false},
      {"no identity", cloud_config(), "", true},
  };
  for (const auto& c : cases) {
    kiv::test::Sandbox sb;
    lay_out_device(sb, c.cloud);
    if (!c.routes.empty()) cloud_test::set_routes(sb, c.routes);
    if (c.drop_identity) sb.write("/tmp/kiv_info", "");
    kiv::cloud::CloudParam p{};
    EXPECT_EQ(kiv::cloud::get_cloud_param(&p), -1) << c.name;
  }
}

// Only hosts listed in /tmp/sim/ping answer, so before that file is written no probe succeeds.
TEST(CloudParams, ProbeGoesThroughThePingStandIn) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  EXPECT_FALSE(kiv::cloud::ping_once("8.8.8.8"));
  EXPECT_FALSE(kiv::cloud::ping_once("-c"));  // never an option of the program
  sb.write("/tmp/sim/ping", "8.8.8.8\n");
  EXPECT_TRUE(kiv::cloud::ping_once("8.8.8.8"));
  // check_ping walks the table until an entry answers.
  EXPECT_EQ(kiv::cloud::check_ping(), 0);
}

// priv.example is the only host that answers, so a result of 0 shows that the private hub was
// probed.
TEST(CloudParams, ProbeOfThePrivateHubReplacesTheFirstEntry) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, cloud_config("\toption private '1'\n\toption priv_srv_addr 'priv.example'\n"));
  sb.write("/tmp/sim/ping", "priv.example\n");
  EXPECT_EQ(kiv::cloud::check_ping(), 0);
}

// The upload period is limited to 40 sampling periods. With a 60-second sampling period, 3600 and
// 2460 both become 2400 and are flagged as capped, while 2400 itself is not. With 600, the limit
// is 24000, so 3600 stays. A period of 0 stays 0.
TEST(CloudParams, ReportPeriodCapOfFortySamples) {
  struct Case {
    int up_s, tk_s, want;
    bool capped;
  };
  for (const Case& c : {Case{3600, 60, 2400, true}, Case{2400, 60, 2400, false},
                        Case{2460, 60, 2400, true}, Case{3600, 600, 3600, false},
                        Case{0, 60, 0, false}}) {
    bool capped = false;
    EXPECT_EQ(kiv::cloud::cap_report_period(c.up_s, c.tk_s, capped), c.want) << c.up_s << "/" << c.tk_s;
    EXPECT_EQ(capped, c.capped);
  }
}

// The options are in minutes: 1 becomes 60 seconds. An upload time of 60 minutes (3600 s) exceeds
// 40 × 60 s, so it is capped to 2400 s and written back as 40. The network upload period defaults
// to 1200 s, which is within 2400, so nothing is written for it.
TEST(CloudParams, PeriodsWithDefaultsZeroSamplingAndWriteBack) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, cloud_config("", "\toption d_data_tk_time '1'\n\toption d_data_up_time '60'\n"
                                      "\toption d_net_tk_time '0'\n"));
  kiv::cloud::Periods p = kiv::cloud::read_periods();
  EXPECT_EQ(p.data_tk_s, 60);
  EXPECT_EQ(p.data_up_s, 2400);
  EXPECT_EQ(option("kiv_cloud.topic.d_data_up_time"), "40");
  EXPECT_EQ(p.net_tk_s, 60);  // 0 counts as one minute
  EXPECT_EQ(p.net_up_s, 1200);
  EXPECT_EQ(option("kiv_cloud.topic.d_net_up_time"), "");  // within the cap: not written
}

}  // namespace
