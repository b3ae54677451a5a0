// G405 APN slot against a scripted module: what apn_cfg shows and what the
// module's authentication command carries must agree, and a missing
// authentication type is given to the module as 0 (none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "fake_modem.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// Each case gives an IMSI and APN setting plus the credentials configured beforehand, and the
// apn_cfg text and AT+ZGPCOAUTH line expected as a result.
struct ApnCase {
  const char* name;
  const char* imsi;
  const char* apnaddr;  // "autocheck": operator table, then /etc/apns.conf
  ApnCredentials configured;
  const char* apn_cfg;
  const char* auth_command;
};

// The 460 03 operator row is expected to carry auth type 1 with the group3 user and password from
// SetUp. IMSI 310 04 has no row, giving an empty APN with type 0.
const ApnCase kApnCases[] = {
    {"OperatorRowWithoutAuthtype", "460001234567890", "autocheck", {}, "cmnet,,,0", "AT+ZGPCOAUTH=1,\"\",\"\",0"},
    {"OperatorRowWithAuthtype", "460031234567890", "autocheck", {}, "ctlte,ppp-user,ppp-pass,1",
     "AT+ZGPCOAUTH=1,\"ppp-user\",\"ppp-pass\",1"},
    {"NoRowAndNoApnsConf", "310041234567890", "autocheck", {}, ",,,0", "AT+ZGPCOAUTH=1,\"\",\"\",0"},
    {"ConfiguredApnWithoutAuthtype", "460001234567890", "plant.apn", {"", "user1", "pw1", ""},
     "plant.apn,user1,pw1,0", "AT+ZGPCOAUTH=1,\"user1\",\"pw1\",0"},
    {"ConfiguredAuthtypeKept", "460001234567890", "plant.apn", {"", "user1", "pw1", "2"}, "plant.apn,user1,pw1,2",
     "AT+ZGPCOAUTH=1,\"user1\",\"pw1\",2"},
};

// Makes gtest print the case name instead of the raw struct bytes.
void PrintTo(const ApnCase& c, std::ostream* os) { *os << c.name; }

class G405SetApn : public ::testing::TestWithParam<ApnCase> {
 protected:
  void SetUp() override {
    old_path = std::getenv("PATH");
    std::string bin = lte_test::install_fake_tools(sb.root());
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    module_info_reset();
    ComSettings cs;
    mi.fd = com_open(cs);
    ASSERT_GE(mi.fd, 0);
    mi.is_g405 = 1;
    // Scripted answers for the G405 state queries the slot sends, so they are not answered with a
    // bare OK.
    modem.reply("AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n");
    modem.reply("AT+ZEACT?", "\r\n+ZEACT: 3\r\n\r\nOK\r\n");
    modem.reply("AT^SYSCONFIG?", "\r\n^SYSCONFIG: 2,0,1,2\r\n\r\nOK\r\n");
    std::strcpy(settings.net_mode, "auto");
    std::strcpy(settings.pinenable, "OFF");
    std::strcpy(settings.group3_user, "ppp-user");
    std::strcpy(settings.group3_password, "ppp-pass");
  }
  void TearDown() override {
    int fd = mi.fd;
    com_close(&fd);
    ::setenv("PATH", old_path.c_str(), 1);
  }

  kiv::test::Sandbox sb;
  lte_test::FakeModem modem{sb.root()};
  std::string old_path;
  ModuleInfo mi{};
  ApnSettings settings{};
};

}  // namespace

TEST_P(G405SetApn, ApnCfgAndAuthCommandAgree) {
  const ApnCase& c = GetParam();
  std::strcpy(mi.imsi, c.imsi);
  std::strcpy(settings.apnaddr, c.apnaddr);
  settings.cred = c.configured;

  ASSERT_EQ(kG405Driver.cb_ModuleSetAPN(kG405Driver, &mi, &settings), 0);
  EXPECT_EQ(module_info_get("apn_cfg"), c.apn_cfg);
  // The credentials shown in apn_cfg must appear verbatim in exactly one authentication command.
  EXPECT_EQ(modem.count(c.auth_command), 1u) << "the module was given the same credentials";
  EXPECT_EQ(modem.count("AT+CFUN=0"), 1u) << "the context changes with the radio off";
}

// Names each instance after its case, for example
// Cases/G405SetApn.ApnCfgAndAuthCommandAgree/NoRowAndNoApnsConf.
INSTANTIATE_TEST_SUITE_P(Cases, G405SetApn, ::testing::ValuesIn(kApnCases),
                         [](const ::testing::TestParamInfo<ApnCase>& row) { return std::string(row.param.name); });
