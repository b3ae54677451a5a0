// APN choice, settings with their write-back, health check, pulses, LEDs and
// events, with recording stand-ins for the platform programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_modem.h"
#include "kiv/param.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// Each test gets its own sandbox. SetUp puts the fake tools' directory at the front of PATH, so
// the programs that the lte code runs resolve to the recording fakes. TearDown puts the saved PATH
// back so later tests see the real tools.
class LteTools : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = std::getenv("PATH");
    std::string bin = lte_test::install_fake_tools(sb.root());
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // Files under the sandbox's /tmp/fake/ steer the fakes. For example, fping_fail makes fping
  // fail, and eth1_ip supplies the address that the fake network reports.
  std::string flag(const char* name) { return sb.root() + "/tmp/fake/" + name; }
  // Keeps the recorded calls, in order, whose text starts with prefix; rfind(prefix, 0) == 0 is a
  // starts-with test.
  std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : lte_test::read_calls(sb.root())) {
      if (c.rfind(prefix, 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  kiv::test::Sandbox sb;
  std::string old_path;
};

using S = std::vector<std::string>;

}  // namespace

// The group comes from the IMSI's leading digits: 46001 gives group 2 with 3gnet, 46000 gives 1
// with cmnet, and 46003 or 46011 give 3 with ctlte plus the group3 user and auth "1". A foreign or
// empty IMSI gives 0 and leaves the credentials empty.
TEST(LteApn, OperatorGroups) {
  ApnSettings s{};
  std::strcpy(s.group3_user, "ppp-user");
  std::strcpy(s.group3_password, "ppp-pass");
  struct Row {
    const char* imsi;
    int group;
    const char* apn;
    const char* user;
    const char* auth;
  } rows[] = {
      {"460011234567890", 2, "3gnet", "", ""},  {"460001234567890", 1, "cmnet", "", ""},
      {"460031234567890", 3, "ctlte", "ppp-user", "1"}, {"460111234567890", 3, "ctlte", "ppp-user", "1"},
      {"310410123456789", 0, "", "", ""},       {"", 0, "", "", ""},
  };
  for (const Row& r : rows) {
    ApnCredentials c{};
    EXPECT_EQ(operator_group(s, r.imsi, &c), r.group) << r.imsi;
    EXPECT_STREQ(c.apn, r.apn) << r.imsi;
    EXPECT_STREQ(c.username, r.user) << r.imsi;
    EXPECT_STREQ(c.authtype, r.auth) << r.imsi;
  }
}

// The mode value depends on both arguments: "3g" gives 8 with 3, 6 for "2g" with 3, and 4 for "3g"
// with 1. "4g" with 0 and "auto" both give 0. Sequence "1" is ascending, "5" is descending, and an
// unknown choice such as "7" falls back to "00".
TEST(LteApn, ScanSettings) {
  EXPECT_EQ(scan_mode_value("3g", 3), 8);
  EXPECT_EQ(scan_mode_value("2g", 3), 6);
  EXPECT_EQ(scan_mode_value("3g", 1), 4);
  EXPECT_EQ(scan_mode_value("4g", 2), 3);
  EXPECT_EQ(scan_mode_value("4g", 0), 0);
  EXPECT_EQ(scan_mode_value("auto", 1), 0);
  EXPECT_STREQ(scan_sequence_value("1"), "01020304");
  EXPECT_STREQ(scan_sequence_value("5"), "0504030201");
  EXPECT_STREQ(scan_sequence_value("6"), "0402030501");
  EXPECT_STREQ(scan_sequence_value("7"), "00");
}

TEST(LteApn, ApnsConfLookup) {
  kiv::test::Sandbox sb;
  ApnCredentials c{};
  EXPECT_EQ(apns_conf_lookup("310040123456789", &c), -1);  // no file
  // The first two entries must not match: Short has a two-digit mcc, and NoEnd has no closing
  // "/>". The V entry's mnc "4" still matches the "04" in the IMSI.
  sb.write("/etc/apns.conf",
           "<apns version=\"8\">\n"
           "<apn carrier=\"Short\" mcc=\"31\" mnc=\"4\" apn=\"bad\" />\n"
           "<apn carrier=\"NoEnd\" mcc=\"310\" mnc=\"04\" apn=\"noend\"\n"
           "<apn carrier=\"V\" mcc=\"310\" mnc=\"4\" apn=\"vzw.net\" user=\"u\" password=\"p\" "
           "authenticationtype=\"PAPCHAP\" />\n"
           "<apn carrier=\"T\" mcc=\"310\" mnc=\"260\" apn=\"fast.t\" authenticationtype=\"CHAP\" />\n"
           "</apns>\n");
  ASSERT_EQ(apns_conf_lookup("310040123456789", &c), 0);
  EXPECT_STREQ(c.apn, "vzw.net");
  EXPECT_STREQ(c.username, "u");
  EXPECT_STREQ(c.password, "p");
  // The authentication type text becomes a digit: PAPCHAP gives "3" and CHAP gives "2".
  EXPECT_STREQ(c.authtype, "3");
  // A three-digit mnc (260) is matched against the IMSI, and a missing authtype is not carried
  // over from the previous lookup.
  ASSERT_EQ(apns_conf_lookup("310260999", &c), 0);
  EXPECT_STREQ(c.apn, "fast.t");
  EXPECT_STREQ(c.authtype, "2");
  EXPECT_EQ(apns_conf_lookup("999990000", &c), -1);
}

TEST_F(LteTools, Eth1Address) {
  // There is no address until an eth1_ip flag exists and the fake network is published.
  EXPECT_EQ(eth1_address(), "");
  lte_test::touch(flag("eth1_ip"), "10.1.2.3");
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  EXPECT_EQ(eth1_address(), "10.1.2.3");
}

TEST_F(LteTools, PingCheck) {
  ApnSettings s{};
  std::strcpy(s.ping_en, "OFF");
  std::strcpy(s.ping_first, "114.114.114.114");
  std::strcpy(s.ping_second, "8.8.8.8");
  lte_test::touch(flag("route_eth1"));
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  lte_test::touch(flag("fping_fail"));
  // With ping_en OFF the check reports success without even looking up the route.
  EXPECT_EQ(ping_check(s), 0);  // switched off: nothing runs
  EXPECT_TRUE(calls("route").empty());

  std::strcpy(s.ping_en, "ON");
  EXPECT_EQ(ping_check(s), -1);
  // fping gets the two configured hosts followed by three fixed ones, is bound to eth1, and sends
  // a single ping per host.
  EXPECT_EQ(calls("fping"),
            S{"fping 114.114.114.114 8.8.8.8 223.5.5.5 180.76.76.76 114.114.115.115 -4 -I eth1 -c 1 -b 100 "
              "-t 2000 -r 1 -x 1"});
  std::remove(flag("fping_fail").c_str());
  EXPECT_EQ(ping_check(s), 0);

  std::remove(flag("route_eth1").c_str());
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  lte_test::touch(flag("fping_fail"));
  EXPECT_EQ(ping_check(s), 0);  // no default route over eth1: no fping
  // The count stays at 2 from the two earlier runs, which proves that no fping ran without the
  // eth1 route.
  EXPECT_EQ(calls("fping").size(), 2u);
}

TEST_F(LteTools, PulsesLedsAndEvents) {
  // The reset pulse drives GPIO 25 high and then low. The power pulse wraps that same pulse inside
  // GPIO 64 high and low.
  module_reset_pulse();
  EXPECT_EQ(calls("gpio"), (S{"gpio s 25 1", "gpio s 25 0"}));
  // Clearing the call log makes the next check see only the calls made after this point.
  std::remove((sb.root() + "/tmp/calls.log").c_str());
  module_power_pulse();
  EXPECT_EQ(calls("gpio"), (S{"gpio s 64 1", "gpio s 25 1", "gpio s 25 0", "gpio s 64 0"}));

  // CSQ 1–14, 15–24 and 25–31 light 1, 2 and 3 bars, and 32–99 light none. The range 100–199 maps
  // the same way at 100, 130 and 145, and 200 lights none. The bars drive GPIOs 31, 35 and 34.
  struct Row {
    int csq;
    int bars;
  } rows[] = {{0, 0}, {1, 1}, {14, 1}, {15, 2}, {24, 2}, {25, 3}, {31, 3}, {32, 0}, {99, 0},
              {100, 1}, {129, 1}, {130, 2}, {144, 2}, {145, 3}, {199, 3}, {200, 0}};
  for (const Row& r : rows) {
    std::remove((sb.root() + "/tmp/calls.log").c_str());
    set_signal_leds(r.csq);
    S want = {std::string("gpio s 31 ") + (r.bars >= 1 ? "1" : "0"),
              std::string("gpio s 35 ") + (r.bars >= 2 ? "1" : "0"),
              std::string("gpio s 34 ") + (r.bars >= 3 ? "1" : "0")};
    EXPECT_EQ(calls("gpio"), want) << r.csq;
  }
  // The network type sets GPIO 33 as its low bit and GPIO 32 as its high bit. Type 4 is outside
  // 0–3 and turns both off.
  S types[] = {{"gpio s 33 0", "gpio s 32 0"}, {"gpio s 33 1", "gpio s 32 0"},
               {"gpio s 33 0", "gpio s 32 1"}, {"gpio s 33 1", "gpio s 32 1"}, {"gpio s 33 0", "gpio s 32 0"}};
  for (int t = 0; t < 5; ++t) {
    std::remove((sb.root() + "/tmp/calls.log").c_str());
    set_net_type_leds(t);
    EXPECT_EQ(calls("gpio"), types[t]) << t;
  }

  // Each event becomes one kiv_altsend call with -n name and -s. The -m option is added only when
  // a message is given, so a null message leaves it out.
  send_event(EVENT_4GUP, "10.1.2.3");
  send_event(EVENT_4GDOWN, nullptr);
  auto ev = calls("kiv_altsend");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("kiv_altsend -n 4gup -s ", 0), 0u);
  EXPECT_NE(ev[0].find(" -m 10.1.2.3"), std::string::npos);
  EXPECT_EQ(ev[1].rfind("kiv_altsend -n 4gdown -s ", 0), 0u);
  EXPECT_EQ(ev[1].find("-m"), std::string::npos);
}

// The defaults for pincode and the SMS command password come from the *_default options. The
// loaded form differs from the stored form: '4g-only' loads as "4g", 'papchap' as "3", and OFF is
// stored as "0".
TEST_F(LteTools, SettingsDefaultsAreWrittenBack) {
  sb.write("/etc/config/apnset",
           "\nconfig apnset\n\toption pincode_default '5839'\n\toption sms_cmdpw_default 'xqmz'\n"
           "\toption group3_ppp_user 'g3u'\n\toption group3_ppp_password 'g3p'\n\toption authtype 'papchap'\n"
           "\toption net_mode '4g-only'\n");
  ApnSettings s{};
  load_apn_settings(&s);
  EXPECT_STREQ(s.net_mode, "4g");
  EXPECT_STREQ(s.priority, "0");
  EXPECT_STREQ(s.pinenable, "OFF");
  EXPECT_STREQ(s.pincode, "5839");
  EXPECT_STREQ(s.ping_en, "OFF");
  EXPECT_STREQ(s.ping_first, "114.114.114.114");
  EXPECT_STREQ(s.ping_second, "8.8.8.8");
  EXPECT_EQ(s.ping_fail_num, 3);
  EXPECT_EQ(s.ping_interval, 30);
  EXPECT_STREQ(s.apnaddr, "autocheck");
  EXPECT_STREQ(s.cred.authtype, "3");
  EXPECT_STREQ(s.cmdpw, "xqmz");
  EXPECT_STREQ(s.group3_user, "g3u");
  EXPECT_EQ(s.sms_fail_max, 3);
  EXPECT_EQ(s.sms_type, 2);
  EXPECT_EQ(s.sms_state, -1);
  char v[64];
  struct Row {
    const char* path;
    const char* value;
  } rows[] = {{"apnset.@apnset[0].priority", "0"},          {"apnset.@apnset[0].pinenable", "0"},
              {"apnset.@apnset[0].pincode", "5839"},        {"apnset.@apnset[0].ping_en", "0"},
              {"apnset.@apnset[0].ping_first", "114.114.114.114"}, {"apnset.@apnset[0].ping_fail_num", "3"},
              {"apnset.@apnset[0].ping_interval", "30"},    {"apnset.@apnset[0].apnaddr", "autocheck"},
              {"apnset.@apnset[0].sms_fail_max", "3"},      {"apnset.@apnset[0].net_mode", "4g-only"}};
  // Each default that was filled in is written back to the package, and the existing net_mode
  // keeps its stored text.
  for (const Row& r : rows) {
    Para_Get(r.path, v, sizeof(v));
    EXPECT_STREQ(v, r.value) << r.path;
  }
}

TEST_F(LteTools, SettingsFromAMissingPackage) {
  ApnSettings s{};
  load_apn_settings(&s);
  // Loading creates the missing package file and writes authtype "none", which loads as "0".
  EXPECT_TRUE(sb.exists("/etc/config/apnset"));
  EXPECT_STREQ(s.net_mode, "auto");
  EXPECT_STREQ(s.pincode, "");  // no built-in default configured
  EXPECT_STREQ(s.cmdpw, "");
  EXPECT_STREQ(s.cred.authtype, "0");
  char v[64];
  Para_Get("apnset.@apnset[0].authtype", v, sizeof(v));
  EXPECT_STREQ(v, "none");
  // authtype_digit maps "pap" to '1' and "chap" to '2'.
  EXPECT_EQ(authtype_digit("pap"), '1');
  EXPECT_EQ(authtype_digit("chap"), '2');
}
