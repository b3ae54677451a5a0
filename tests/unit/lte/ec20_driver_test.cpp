// EC20 driver slots against a scripted module, with recording stand-ins for
// the platform programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_modem.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// Each test gets a sandbox, the scripted module on its PTY, and recording fake tools placed first
// on PATH. It also gets an open link in `mi.fd`, an emptied `module_info` store, and settings with
// PIN ON/1234, auto network mode and the "autocheck" APN.
class LteEc20Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so TearDown can restore PATH after the fake-tool directory is put in front of it.
    old_path = std::getenv("PATH");
    std::string bin = lte_test::install_fake_tools(sb.root());
    ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    module_info_reset();
    ComSettings cs;
    // Default ComSettings must reach the PTY that FakeModem links at the sandbox's ttyUSB2; the
    // ASSERT stops the test before any slot runs on a bad descriptor.
    mi.fd = com_open(cs);
    ASSERT_GE(mi.fd, 0);
    mi.sms_type = 2;
    std::strcpy(settings.pinenable, "ON");
    std::strcpy(settings.pincode, "1234");
    std::strcpy(settings.net_mode, "auto");
    std::strcpy(settings.apnaddr, "autocheck");
  }
  void TearDown() override {
    int fd = mi.fd;
    com_close(&fd);
    ::setenv("PATH", old_path.c_str(), 1);
  }
  // Flag files in tmp/fake steer the fake tools; for example, eth1_ip holds the address that the
  // fake ifconfig prints and that kernel_files.sh turns into a subnet route.
  std::string flag(const char* name) { return sb.root() + "/tmp/fake/" + name; }

  kiv::test::Sandbox sb;
  // Built after `sb` because members are initialised in declaration order, and the modem needs the
  // sandbox root to place its dev links.
  lte_test::FakeModem modem{sb.root()};
  std::string old_path;
  ModuleInfo mi{};
  ApnSettings settings{};
  const ModuleDriver& drv = kEc20Driver;
};

}  // namespace

// Runs the slots in init-to-online order against the default scripted replies, checking both the
// record and the `module_info` keys each slot writes.
TEST_F(LteEc20Driver, InitSequenceToOnlineSlots) {
  ASSERT_EQ(drv.cb_ModuleInit(drv, &mi), 0);
  EXPECT_EQ(st_EC20ModuleInfo, &mi);
  EXPECT_EQ(module_info_get("version"), "EC25EFAR06A06M4G");
  ASSERT_EQ(drv.cb_ModuleGetIMEI(drv, &mi), 0);
  EXPECT_STREQ(mi.imei, "866123456789012");
  EXPECT_EQ(module_info_get("imei"), "866123456789012");
  ASSERT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), 0);
  // The default AT+QGMR reply is firmware EC25EFAR06A06M4G, which is not on the listed-firmware
  // table, so the NV item is never read.
  EXPECT_EQ(modem.count("AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\""), 0u);
  EXPECT_EQ(modem.count("AT+CSCS=\"IRA\""), 1u);
  EXPECT_EQ(modem.count("AT+QCFG=\"EHRPD\",2"), 1u);
  ASSERT_EQ(drv.cb_ModuleGetICCID(drv, &mi), 0);
  EXPECT_EQ(module_info_get("iccid"), "89860117851014783481");
  ASSERT_EQ(drv.cb_ModuleGetCNUM(drv, &mi), 0);
  // AT+CNUM is answered with a bare OK by default, so the number stays empty.
  EXPECT_STREQ(mi.cnum, "");
  ASSERT_EQ(drv.cb_ModuleGetIMSI(drv, &mi), 0);
  EXPECT_EQ(module_info_get("cimi"), "460011234567890");
  ASSERT_EQ(drv.cb_ModuleSetAPN(drv, &mi, &settings), 0);
  // With "autocheck", the APN comes from the IMSI read just before (460 01…); the expected result
  // is 3gnet with empty user, password and auth type.
  EXPECT_EQ(module_info_get("apn_cfg"), "3gnet,,,");
  EXPECT_EQ(modem.count("AT+QCFG=\"nwscanmode\",0"), 1u);
  EXPECT_EQ(modem.count("AT+QCFG=\"nwscanseq\",00"), 0u);  // auto: no scan sequence
  ASSERT_EQ(drv.cb_ModuleGetReg(drv, &mi), 0);
  EXPECT_EQ(module_info_get("cgreg"), "Registered");
  EXPECT_EQ(module_info_get("cgatt"), "1");
  ASSERT_EQ(drv.cb_ModuleGetNetInfo(drv, &mi), 0);
  EXPECT_EQ(module_info_get("ops_net_type"), "LTE");
  EXPECT_EQ(module_info_get("ops_operate"), "CHN-UNICOM");

  // The call: no address yet, then the connection manager brings one.
  EXPECT_EQ(drv.cb_ModuleGetGOBINET(drv, &mi, &settings), -1);
  // The first call launches the connection manager and marks `call_started`, but fails because
  // eth1 has no address yet.
  EXPECT_EQ(mi.call_started, 1);
  lte_test::touch(flag("eth1_ip"), "10.1.2.3");
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  EXPECT_EQ(drv.cb_ModuleGetGOBINET(drv, &mi, &settings), 0);
  EXPECT_STREQ(mi.ip, "10.1.2.3");
  auto calls = lte_test::read_calls(sb.root());
  // The second call must not launch quectel-CM again: exactly one launch line is logged.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("quectel-CM -s 3gnet -f ", 0) == 0; }),
            1);
}

// A 14-digit IMEI counts as a failed read, and the slot gives up after three AT+CGSN sends.
TEST_F(LteEc20Driver, ImeiWithTooFewDigitsFailsAfterThreeTries) {
  modem.reply("AT+CGSN", "\r\n86612345678901\r\n\r\nOK\r\n");  // 14 digits
  EXPECT_EQ(drv.cb_ModuleGetIMEI(drv, &mi), -1);
  EXPECT_EQ(modem.count("AT+CGSN"), 3u);
}

// While the SIM asks for its PIN, the PIN is sent on the first call only; the second call just
// reports failure again.
TEST_F(LteEc20Driver, SimNotReadySendsThePinOnce) {
  modem.reply("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), -1);
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), -1);
  EXPECT_EQ(modem.count("AT+CPIN=1234"), 1u);
  EXPECT_EQ(module_info_get("cpin"), "SIMPIN");

  // A ready SIM clears the count: a later PIN request is answered again.
  modem.reply("AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  // READY resets the PIN attempt count kept in the record, so the next SIM PIN request sends 1234
  // once more.
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), 0);
  modem.reply("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), -1);
  EXPECT_EQ(modem.count("AT+CPIN=1234"), 2u);
}

// The models' PIN rules, one entry for all: the EC20 and NL668 send the PIN
// bare once, the G405 quoted at most twice (a third wrong PIN would lock the
// SIM), each until the SIM is ready; with pinenable OFF none sends it.
TEST_F(LteEc20Driver, PinEntryRulesOfEachModel) {
  // One row per model and PIN setting, holding the exact PIN command that model sends and how many
  // times it is expected.
  struct Case {
    const char* model;
    const ModuleDriver& driver;
    const char* pinenable;
    const char* pin_command;
    size_t sent;
  };
  const Case cases[] = {
      {"EC20", kEc20Driver, "ON", "AT+CPIN=1234", 1},
      {"NL668", kNl668Driver, "ON", "AT+CPIN=1234", 1},
      {"G405", kG405Driver, "ON", "AT+CPIN=\"1234\"", 2},
      {"G405", kG405Driver, "OFF", "AT+CPIN=\"1234\"", 0},
  };
  modem.reply("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  for (const Case& c : cases) {
    // The attempt count is reset per row so one model's tries do not carry over into the next.
    mi.pin_tried = 0;
    std::strcpy(settings.pinenable, c.pinenable);
    modem.clear_received();
    // Four calls, more than the G405's limit of two, so that each cap shows in the counts.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(c.driver.cb_ModuleGetCPIN(c.driver, &mi, &settings), -1) << c.model;
    }
    EXPECT_EQ(modem.count(c.pin_command), c.sent) << c.model << " pinenable " << c.pinenable;
    // Every call queries AT+CPIN? exactly once, whether or not a PIN is sent.
    EXPECT_EQ(modem.count("AT+CPIN?"), 4u) << c.model;
  }
}

// EC25AFAR05A04M4G is on the listed-firmware table. Reading NV value 00 makes the slot apply the
// fix and ask for a power cycle (count 1), reading 01 passes, and a count of 3 skips the whole
// check, so AT+QGMR is never sent.
TEST_F(LteEc20Driver, ListedFirmwareGetsTheNvFixOnce) {
  modem.reply("AT+QGMR", "\r\nEC25AFAR05A04M4G\r\n\r\nOK\r\n");
  modem.reply("AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\"", "\r\n+QNVFR: 00\r\n\r\nOK\r\n");
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), kSlotPowerCycle);
  EXPECT_EQ(settings.nv_fix_count, 1);
  modem.reply("AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\"", "\r\n+QNVFR: 01\r\n\r\nOK\r\n");
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), 0);
  settings.nv_fix_count = 3;  // bounded: no more checks
  modem.clear_received();
  EXPECT_EQ(drv.cb_ModuleGetCPIN(drv, &mi, &settings), 0);
  EXPECT_EQ(modem.count("AT+QGMR"), 0u);
}

// One poll cycle is kEc20PollRows calls. Every call but the last returns 0, and the last returns
// the verdict: 1 when all is well, -3 when detached, -4 when the SIM is not ready, and -2 when
// eth1 has no address.
TEST_F(LteEc20Driver, PollCycleResults) {
  lte_test::touch(flag("eth1_ip"), "10.1.2.3");
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  for (size_t i = 0; i + 1 < kEc20PollRows; ++i) {
    EXPECT_EQ(drv.cb_ModulePollStatus(drv, &mi), 0) << i;
  }
  EXPECT_EQ(drv.cb_ModulePollStatus(drv, &mi), 1);
  EXPECT_EQ(mi.poll_index, 0);
  // The cycle's last call resets `poll_index` to 0 and clears `cgatt`, so each cycle judges
  // attachment afresh.
  EXPECT_EQ(mi.cgatt, 0);  // cleared for the next cycle
  EXPECT_EQ(module_info_get("cell_lac"), "DE10");
  EXPECT_EQ(module_info_get("dbm"), "-73");

  modem.reply("AT+CGATT?", "\r\n+CGATT: 0\r\n\r\nOK\r\n");
  int rc = 0;
  for (size_t i = 0; i < kEc20PollRows; ++i) {
    rc = drv.cb_ModulePollStatus(drv, &mi);
  }
  EXPECT_EQ(rc, -3);

  modem.reply("AT+CGATT?", "\r\n+CGATT: 1\r\n\r\nOK\r\n");
  modem.reply("AT+CPIN?", "\r\n+CPIN: NOT READY\r\n\r\nOK\r\n");
  for (size_t i = 0; i < kEc20PollRows; ++i) {
    rc = drv.cb_ModulePollStatus(drv, &mi);
  }
  EXPECT_EQ(rc, -4);

  // Deleting the flag and republishing drops eth1's address and its subnet route.
  std::remove(flag("eth1_ip").c_str());
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  for (size_t i = 0; i < kEc20PollRows; ++i) {
    rc = drv.cb_ModulePollStatus(drv, &mi);
  }
  EXPECT_EQ(rc, -2);
}

// With a dead channel, every call but the last returns -1, and the last still closes the cycle
// with -3 and resets `poll_index`.
TEST_F(LteEc20Driver, PollCycleWithEveryCommandFailing) {
  lte_test::touch(flag("eth1_ip"), "10.1.2.3");
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  modem.silent(true);
  for (size_t i = 0; i + 1 < kEc20PollRows; ++i) {
    EXPECT_EQ(drv.cb_ModulePollStatus(drv, &mi), -1) << i;
  }
  EXPECT_EQ(drv.cb_ModulePollStatus(drv, &mi), -3);  // the eighth call ends the cycle
  EXPECT_EQ(mi.poll_index, 0);
}

TEST_F(LteEc20Driver, DeadChannelFailsInit) {
  modem.silent(true);
  // Silence on the AT channel fails init, and a null record fails as well.
  EXPECT_EQ(drv.cb_ModuleInit(drv, &mi), -1);
  EXPECT_EQ(drv.cb_ModuleInit(drv, nullptr), -1);
}
