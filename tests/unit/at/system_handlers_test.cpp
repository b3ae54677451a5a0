// System settings, actions, command-line runners and factory tests of the AT
// command set, run through the engine in a sandbox against the simulated
// platform programs (sim/platform/bin) and the simulated GPIO device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/at.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "sandbox.h"

// posix_spawn is given the process environment, so gpio_sim sees the PATH and sandbox settings in
// force at that moment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kiv::test::bin;

// The marker returned by get when a key cannot be read, kept apart from an empty stored value.
constexpr const char* kUnset = "<unset>";
const std::string kPlatformBin = std::string(KIV_SOURCE_DIR) + "/sim/platform/bin";

// The CRLF is appended here, and the source is atcli, which the command-line runners below depend
// on: the shell commands are kept for atcli whatever the password is.
std::string at(const std::string& command) {
  AtCmdRequest req{};
  const std::string text = command + "\r\n";
  text.copy(req.text, sizeof req.text - 1);
  std::vector<char> resp(AT_RESP_SIZE, '\0');
  req.resp = resp.data();
  req.resp_size = static_cast<uint32_t>(resp.size());
  req.source = AT_SOURCE_ATCLI;
  EXPECT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
  return resp.data();
}

std::string get(const std::string& path) {
  kiv::uci::Context ctx;
  std::string v;
  return kiv::uci::get(ctx, path, v) == kiv::uci::UCI_OK ? v : std::string(kUnset);
}

// Sets $PATH for the life of the object.
class ScopedPath {
 public:
  // The previous PATH is saved and restored by the destructor. A nested instance, as in
  // StorageTestWithoutDfFindsNothing, restores the fixture's PATH when it goes, before the
  // fixture's own instance restores the original.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) {
      old_ = old;
    }
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A sandbox with the shipped configuration and the simulated init scripts,
// whose platform programs are the simulated ones: nothing here may reach the
// real system (clock, flash, network).
class SystemAt : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH order is the sandbox testbin first, then the simulated platform programs, the built
    // programs and the old PATH, so a program written by fake_program shadows a simulated one of
    // the same name.
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Test doubles (sandbox /bin) first, then the simulated platform.
    path_ = std::make_unique<ScopedPath>(sb_.path("/testbin") + ":" + kPlatformBin + ":" + KIV_BIN_DIR + ":" + old);
    fs::create_directories(sb_.path("/testbin"));
    for (const auto& e : fs::directory_iterator(std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config")) {
      fs::copy_file(e.path(), sb_.path("/etc/config/" + e.path().filename().string()));
    }
    fs::create_directories(sb_.path("/etc/init.d"));
    for (const auto& e : fs::directory_iterator(std::string(KIV_SOURCE_DIR) + "/sim/platform/initd")) {
      fs::copy_file(e.path(), sb_.path("/etc/init.d/" + e.path().filename().string()));
    }
    // Every clock-changing program must be a stand-in.
    for (const char* name : {"hwclock", "ping", "jffs2reset", "reboot.sh"}) {
      ASSERT_EQ(kiv::find_program(name), kPlatformBin + "/" + name) << name;
    }
  }

  // A test double in the sandbox, first on PATH.
  void fake_program(const std::string& name, const std::string& script) {
    // The script gets a shell line and execute permission in testbin, which is first on PATH, and
    // lasts only for this test's sandbox.
    const std::string p = sb_.path("/testbin/" + name);
    sb_.write("/testbin/" + name, "#!/bin/sh\n" + script);
    ::chmod(p.c_str(), 0755);
  }

  // Waits (bounded) until a sandbox file holds text.
  bool wait_for_text(const std::string& sys, const std::string& text, int limit_ms = 5000) {
    // Background actions are polled every 20 ms, 250 times for the 5000 ms default, and found text
    // returns at once.
    for (int waited = 0; waited < limit_ms; waited += 20) {
      if (sb_.read(sys).find(text) != std::string::npos) {
        return true;
      }
      kiv::sleep_ms(20);
    }
    return false;
  }

  kiv::test::Sandbox sb_;
  // Declared after sb_, so it is destroyed first and PATH is restored before the sandbox goes
  // away.
  std::unique_ptr<ScopedPath> path_;
};

// ---- settings: answers and stored keys ------------------------------------------

struct SettingCase {
  const char* command;
  const char* answer;
  // Configuration path/value pairs checked after the command; kUnset expects the key to be absent.
  std::vector<std::pair<const char*, const char*>> keys;  // expected afterwards
};

// This lets gtest name a failing parameter by its command.
std::ostream& operator<<(std::ostream& os, const SettingCase& c) { return os << c.command; }

// Each parameter runs in a fresh SystemAt sandbox, so a refused case can expect the shipped values
// whatever the earlier cases wrote.
class SettingForms : public SystemAt, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingForms, AnswerAndStoredKeys) {
  const SettingCase& c = GetParam();
  EXPECT_EQ(at(c.command), c.answer);
  for (const auto& [path, value] : c.keys) {
    EXPECT_EQ(get(path), value) << path;
  }
}

constexpr const char* kOk = "\r\nOK\r\n";
constexpr const char* kErr2 = "\r\n+ERR:2\r\n";
constexpr const char* kErr3 = "\r\n+ERR:3\r\n";
constexpr const char* kErr4 = "\r\n+ERR:4\r\n";

// apnset.@apnset[0] addresses the first apnset section in configuration syntax.
const char* const kApnAddr = "apnset.@apnset[0].apnaddr";
const char* const kApnUser = "apnset.@apnset[0].username";
const char* const kApnPw = "apnset.@apnset[0].password";
const char* const kApnAuth = "apnset.@apnset[0].authtype";
// The shipped APN settings: nothing written.
const std::vector<std::pair<const char*, const char*>> kApnUnchanged = {
    {kApnAddr, "autocheck"}, {kApnUser, kUnset}, {kApnPw, kUnset}, {kApnAuth, "none"}};

// An APN set needs exactly four fields and a lower-case none, pap or chap. Blanks, tabs, non-ASCII
// bytes and an underscore in the APN are refused, while shell characters in the password are
// stored literally. The APN may have 62 characters but not 63, a 63-character password is refused,
// and an empty APN with none leaves the APN unset. Any refusal writes none of the four keys.
INSTANTIATE_TEST_SUITE_P(
    Apn, SettingForms,
    ::testing::Values(
        SettingCase{"AT+APN=cmnet,user,pw,pap", kOk,
                    {{kApnAddr, "cmnet"}, {kApnUser, "user"}, {kApnPw, "pw"}, {kApnAuth, "pap"}}},
        SettingCase{"AT+APN=ctnet@mycdma.cn,card#1,p$(id)`x`',chap", kOk,
                    {{kApnAddr, "ctnet@mycdma.cn"}, {kApnUser, "card#1"}, {kApnPw, "p$(id)`x`'"}, {kApnAuth, "chap"}}},
        SettingCase{"AT+APN=,,,none", kOk, {{kApnAddr, kUnset}, {kApnAuth, "none"}}},
        SettingCase{"AT+APN=cmnet,user name,pw,pap", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,user,p\tw,pap", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,us\xC3\xA9r,pw,pap", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cm_net,user,pw,pap", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,user,pw,PAP", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,user,pw,mschap", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,user,pw", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=cmnet,user,pw,pap,x", kErr4, kApnUnchanged},
        SettingCase{"AT+APN=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,u,p,pap", kOk,
                    {{kApnAddr, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}},  // 62
        SettingCase{"AT+APN=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,u,p,pap", kErr4,
                    kApnUnchanged},  // 63
        SettingCase{"AT+APN=c,u,ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp,pap", kErr4,
                    kApnUnchanged},  // 63-character password
        SettingCase{"AT+APN=?", kErr3, kApnUnchanged},
        SettingCase{"AT+APN?", "\r\n+APN:autocheck,,,none\r\n", kApnUnchanged},
        SettingCase{"AT+APN", "\r\n+APN:autocheck,,,none\r\n", kApnUnchanged}));

// Only the lower-case en, zh_cn and auto are accepted; the shipped value is auto, and any refusal
// leaves it there.
INSTANTIATE_TEST_SUITE_P(
    Plang, SettingForms,
    ::testing::Values(SettingCase{"AT+PLANG=en", kOk, {{"luci.main.lang", "en"}}},
                      SettingCase{"AT+PLANG=zh_cn", kOk, {{"luci.main.lang", "zh_cn"}}},
                      SettingCase{"AT+PLANG=auto", kOk, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG=EN", kErr4, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG=fr", kErr4, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG=", kErr4, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG=en,auto", kErr4, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG=?", kErr3, {{"luci.main.lang", "auto"}}},
                      SettingCase{"AT+PLANG?", "\r\n+PLANG:auto\r\n", {}},
                      SettingCase{"AT+PLANG", "\r\n+PLANG:auto\r\n", {}}));

const std::vector<std::pair<const char*, const char*>> kLanUnchanged = {
    {"network.lan.ipaddr", "192.168.1.1"}, {"network.lan.netmask", "255.255.255.0"}};

INSTANTIATE_TEST_SUITE_P(
    Lan, SettingForms,
    ::testing::Values(
        SettingCase{"AT+LAN=192.168.1.1,255.255.255.0", kOk, kLanUnchanged},
        SettingCase{"AT+LAN=10.1.2.3,255.255.0.0", kOk,
                    {{"network.lan.ipaddr", "10.1.2.3"}, {"network.lan.netmask", "255.255.0.0"}}},
        SettingCase{"AT+LAN=10.1.2.3,255.255.255.252", kOk, {{"network.lan.netmask", "255.255.255.252"}}},
        SettingCase{"AT+LAN=192.168.1.1,255.255.0.255", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=192.168.1.1,0.0.0.0", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=192.168.1.1,255.255.255.255", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=192.168.1.1,255.255.255", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=192.168.01.1,255.255.255.0", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=300.1.1.1,255.255.255.0", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=$(reboot),255.255.255.0", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=192.168.1.2", kErr4, kLanUnchanged},
        SettingCase{"AT+LAN=?", kErr3, kLanUnchanged},
        SettingCase{"AT+LAN?", "\r\n+LAN:192.168.1.1,255.255.255.0\r\n\r\n", {}},
        SettingCase{"AT+LAN", "\r\n+LAN:192.168.1.1,255.255.255.0\r\n\r\n", {}}));

const std::vector<std::pair<const char*, const char*>> kOwpUnchanged = {
    {"kiv_cloud.owp.default", "1"}, {"kiv_cloud.owp.ipaddr", kUnset}, {"kiv_cloud.owp.port", kUnset}};

// "1" alone keeps the default and writes no address. "0" needs an address and a port from 1 to
// 65535, and "1" with extra fields is refused. With the port unset, the query shows it as 0
// ("1,,0").
INSTANTIATE_TEST_SUITE_P(
    Owp, SettingForms,
    ::testing::Values(
        SettingCase{"AT+OWP=1", kOk, kOwpUnchanged},
        SettingCase{"AT+OWP=0,10.0.0.5,8080", kOk,
                    {{"kiv_cloud.owp.default", "0"}, {"kiv_cloud.owp.ipaddr", "10.0.0.5"}, {"kiv_cloud.owp.port", "8080"}}},
        SettingCase{"AT+OWP=0,10.0.0.5,65535", kOk, {{"kiv_cloud.owp.port", "65535"}}},
        // A refused set writes nothing, the flag included.
        SettingCase{"AT+OWP=0,300.1.1.1,80", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=0,10.0.0.5,0", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=0,10.0.0.5,65536", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=0,10.0.0.5,-1", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=0", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=2", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=1,10.0.0.5,80", kErr4, kOwpUnchanged},
        SettingCase{"AT+OWP=?", kErr3, kOwpUnchanged},
        SettingCase{"AT+OWP?", "\r\n+OWP:1,,0\r\n", {}},
        SettingCase{"AT+OWP", "\r\n+OWP:1,,0\r\n", {}}));

INSTANTIATE_TEST_SUITE_P(
    DigitalIoPlaceholders, SettingForms,
    ::testing::Values(SettingCase{"AT+DI1CTL?", "\r\n+SOCKIND:OFF\r\n", {}},
                      SettingCase{"AT+DI1CTL", "\r\n+SOCKIND:OFF\r\n", {}},
                      SettingCase{"AT+DI1CTL=ON", kErr3, {{"kiv_dtu.basic.sock_ind", "OFF"}}},
                      SettingCase{"AT+DI1CTL=?", kErr3, {}},
                      SettingCase{"AT+DO1CTL?", "", {}},
                      SettingCase{"AT+DO1CTL=1", "", {}},
                      SettingCase{"AT+DI2CTL", "", {}},
                      SettingCase{"AT+DO2CTL=?", "", {}},
                      // The silent handler leaves the answers before it alone.
                      SettingCase{"AT;AT+DO2CTL", "\r\nOK\r\n", {}}));

INSTANTIATE_TEST_SUITE_P(
    ActionForms, SettingForms,
    ::testing::Values(SettingCase{"AT+Z?", kErr3, {}}, SettingCase{"AT+Z=1", kErr3, {}},
                      SettingCase{"AT+R=?", kErr3, {}}, SettingCase{"AT+REBOOT?", kErr3, {}},
                      SettingCase{"AT+CLEAR=1", kErr3, {}}, SettingCase{"AT+DHCPEN?", kErr3, {}},
                      SettingCase{"AT+DHCPEN", kErr3, {}}, SettingCase{"AT+DHCPEN=?", kErr3, {}},
                      SettingCase{"AT+DHCPEN=maybe", kErr2, {}}, SettingCase{"AT+DHCPEN=on,off", kErr4, {}},
                      SettingCase{"AT+WANGONET?", "\r\n+WANGONET:<ip addr>\r\n", {}},
                      SettingCase{"AT+WANGONET=?", "\r\n+WANGONET:<ip addr>\r\n", {}},
                      SettingCase{"AT+LTEGONET", "\r\n+4GGONET:<ip addr>\r\n", {}},
                      SettingCase{"AT+PING?", kErr3, {}}, SettingCase{"AT+PING", kErr3, {}},
                      SettingCase{"AT+WAP=1", kErr3, {}}, SettingCase{"AT+LANMAC=?", kErr3, {}},
                      SettingCase{"AT+USBTEST=1", kErr3, {}}, SettingCase{"AT+RTCTIME=?", kErr3, {}},
                      SettingCase{"AT+DIDOTEST1=1", kErr3, {}}));

TEST_F(SystemAt, SettingsReadBackWhatWasWritten) {
  // Four sets in one chain, each answered OK, are then read back in one chain in the same order.
  ASSERT_EQ(at("AT+APN=cmnet,u,p,chap;AT+PLANG=en;AT+LAN=10.0.0.1,255.0.0.0;AT+OWP=0,10.9.8.7,2000"),
            "\r\nOK\r\n;\r\nOK\r\n;\r\nOK\r\n;\r\nOK\r\n");
  EXPECT_EQ(at("AT+APN?;AT+PLANG?;AT+LAN?;AT+OWP?"),
            "\r\n+APN:cmnet,u,p,chap\r\n;\r\n+PLANG:en\r\n;\r\n+LAN:10.0.0.1,255.0.0.0\r\n\r\n;"
            "\r\n+OWP:0,10.9.8.7,2000\r\n");
}

// ---- DHCP service and actions ---------------------------------------------------------

TEST_F(SystemAt, DhcpenRunsTheDnsmasqInitScript) {
  // On and off are matched in any letter case. Enabling runs start then enable, and disabling runs
  // stop then disable, in that order as the log shows.
  EXPECT_EQ(at("AT+DHCPEN=ON"), kOk);
  EXPECT_EQ(sb_.read("/tmp/sim/initd.log"), "dnsmasq start\ndnsmasq enable\n");
  EXPECT_EQ(sb_.read("/tmp/sim/dnsmasq"), "running enabled\n");
  EXPECT_EQ(at("AT+DHCPEN=off"), kOk);
  EXPECT_EQ(sb_.read("/tmp/sim/initd.log"), "dnsmasq start\ndnsmasq enable\ndnsmasq stop\ndnsmasq disable\n");
  EXPECT_EQ(sb_.read("/tmp/sim/dnsmasq"), "stopped disabled\n");
}

TEST_F(SystemAt, DhcpenEnablesOnlyAfterAGoodStart) {
  // This script logs each call and fails only for start, since its last test is false then. Only
  // "start" is logged, so enable is skipped after a failed start, while the answer is still OK.
  sb_.write("/etc/init.d/dnsmasq", "#!/bin/sh\necho \"$1\" >> \"$KIV_ROOT/tmp/calls\"\n[ \"$1\" != start ]\n");
  ::chmod(sb_.path("/etc/init.d/dnsmasq").c_str(), 0755);
  EXPECT_EQ(at("AT+DHCPEN=on"), kOk);
  EXPECT_EQ(sb_.read("/tmp/calls"), "start\n");
}

TEST_F(SystemAt, RestartRunsTheServiceScriptInTheBackground) {
  // The OK comes before the restart is done, so the log is polled.
  EXPECT_EQ(at("AT+Z"), kOk);
  EXPECT_TRUE(wait_for_text("/tmp/sim/initd.log", "kiv_dtu_service restart\n"));
}

TEST_F(SystemAt, RebootIsRequestedFromBothNames) {
  // Both names run reboot.sh with the argument AT+R. The loop waits, up to 250 × 20 ms, until the
  // first and last positions of "AT+R\n" differ, meaning the second request has reached the log.
  EXPECT_EQ(at("AT+R"), kOk);
  EXPECT_TRUE(wait_for_text("/tmp/sim/reboot.log", "reboot.sh AT+R\n"));
  EXPECT_EQ(at("at+reboot"), kOk);
  for (int i = 0; i < 250; ++i) {
    const std::string log = sb_.read("/tmp/sim/reboot.log");
    if (log.find("AT+R\n") != log.rfind("AT+R\n")) {
      break;
    }
    kiv::sleep_ms(20);
  }
  const std::string log = sb_.read("/tmp/sim/reboot.log");
  EXPECT_NE(log.find("AT+R\n"), log.rfind("AT+R\n")) << log;
}

TEST_F(SystemAt, ClearResetsTheFlashThenReboots) {
  // Each log line is matched from a leading blank, so whatever comes before it on the line is
  // ignored.
  EXPECT_EQ(at("AT+CLEAR"), kOk);  // both steps are done when the answer is there
  EXPECT_NE(sb_.read("/tmp/sim/jffs2reset.log").find(" jffs2reset -y\n"), std::string::npos);
  EXPECT_NE(sb_.read("/tmp/sim/reboot.log").find(" reboot.sh AT+CLEAR\n"), std::string::npos);
}

// ---- ping ----------------------------------------------------------------------------

TEST_F(SystemAt, PingAnswersThePingOutput) {
  // Hosts listed in this file answer the simulated ping. The answer is ping's own output with one
  // "\n" added and no CRLF framing, including the unknown-name error.
  sb_.write("/tmp/sim/ping", "192.0.2.10\n");
  EXPECT_EQ(at("AT+PING=192.0.2.10"),
            "PING 192.0.2.10 (192.0.2.10): 56 data bytes\n"
            "64 bytes from 192.0.2.10: seq=0 ttl=64 time=0.100 ms\n\n"
            "--- 192.0.2.10 ping statistics ---\n"
            "1 packets transmitted, 1 packets received, 0% packet loss\n"
            "round-trip min/avg/max = 0.100/0.100/0.100 ms\n\n");
  EXPECT_EQ(at("AT+PING=192.0.2.11"),
            "PING 192.0.2.11 (192.0.2.11): 56 data bytes\n\n"
            "--- 192.0.2.11 ping statistics ---\n"
            "1 packets transmitted, 0 packets received, 100% packet loss\n\n");
  EXPECT_EQ(at("AT+PING=no-such.example"), "ping: bad address 'no-such.example'\n\n");
}

TEST_F(SystemAt, PingRefusesWhatIsNotAHost) {
  // The program only leaves a marker file, so its absence at the end shows that every refusal came
  // before any program started: options, blanks, quotes, substitutions, commas and an empty host.
  fake_program("ping", "touch \"$KIV_ROOT/tmp/ping-ran\"\n");
  for (const char* cmd : {"AT+PING=", "AT+PING=a,b", "AT+PING=-f", "AT+PING=-c 100000 10.0.0.1",
                          "AT+PING=$(touch${IFS}x)", "AT+PING=`id`", "AT+PING=10.0.0.1 -f",
                          "AT+PING='10.0.0.1'"}) {
    EXPECT_EQ(at(cmd), kErr4) << cmd;
  }
  EXPECT_FALSE(sb_.exists("/tmp/ping-ran"));
}

TEST_F(SystemAt, GonetLooksForAReplyThroughItsInterface) {
  // Each line pairs a host with the interface that answers it: WANGONET succeeds only for the
  // eth0.2 host and LTEGONET only for the eth1 host, and otherwise answers +NONE. A 20-character
  // host, two hosts or an option are refused.
  sb_.write("/tmp/sim/ping", "10.0.0.1 eth0.2\n10.0.0.2 eth1\n");
  EXPECT_EQ(at("AT+WANGONET=10.0.0.1"), kOk);
  EXPECT_EQ(at("AT+WANGONET=10.0.0.2"), "\r\n+NONE\r\n");
  EXPECT_EQ(at("AT+LTEGONET=10.0.0.2"), kOk);
  EXPECT_EQ(at("AT+LTEGONET=10.0.0.1"), "\r\n+NONE\r\n");
  EXPECT_EQ(at("AT+WANGONET=aaaaaaaaaaaaaaaaaaaa"), kErr4);  // 20 characters
  EXPECT_EQ(at("AT+WANGONET=10.0.0.1,10.0.0.2"), kErr4);
  EXPECT_EQ(at("AT+LTEGONET=-I"), kErr4);
}

// ---- command lines ---------------------------------------------------------------------

TEST_F(SystemAt, LinuxCommandsRunTheirCommandLine) {
  // For LINUXCMD the text after an unescaped comma is dropped, so "echo a,b" prints only a. An
  // escaped ";" reaches the shell, so both echoes run. LINUXCMD adds two CRLFs to the output and
  // LINUXCMP one. A command line starting with the word atcli, even after blanks, is refused,
  // while "echo atcli" and "myatcli" run. IPTCMD keeps "\," as a comma, and its comma case answers
  // ERR:4 and an empty answer joined by ";".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"AT+LINUXCMD=echo a,b", "a\n\r\n\r\n"},
      {"AT+LINUXCMD=echo $((1+2)) | tr 3 x", "x\n\r\n\r\n"},
      {"AT+LINUXCMD=echo one\\; echo two", "one\ntwo\n\r\n\r\n"},
      {"AT+LINUXCMP=printf '%s' ok", "ok\r\n\r\n"},
      {"AT+LINUXCMD=echo atcli", "atcli\n\r\n\r\n"},
      {"AT+LINUXCMD=myatcli 2>/dev/null", "\r\n\r\n"},
      {"AT+LINUXCMD=atcli AT+VER", kErr4},
      {"AT+LINUXCMD=  atcli", kErr4},
      {"AT+LINUXCMP=atcli", kErr4},
      {"AT+LINUXCMD=", kErr4},
      {"AT+LINUXCMD", kErr4},
      {"AT+IPTCMD=echo a\\,b", "a,b\n\r\n\r\n"},
      {"AT+IPTCMD=echo a,b", "\r\n+ERR:4\r\n;\r\n\r\n"},
      {"AT+IPTCMD=", "\r\n+ERR:4\r\n;\r\n\r\n"},
      {"AT+IPTCMD=atcli AT+H", kErr4},
      {"AT+IPTCMD?", kErr3},
      {"AT+IPTCMD", kErr3},
  };
  for (const auto& [cmd, answer] : cases) {
    EXPECT_EQ(at(cmd), answer) << cmd;
  }
}

TEST_F(SystemAt, LinuxCommandIsCutOffAndAnswersWhatItPrinted) {
  // Output printed before the command is cut off is answered, and the 60-second sleep is not
  // waited out.
  EXPECT_EQ(at("AT+LINUXCMD=echo early && sleep 60 && echo late"), "early\n\r\n\r\n");
}

// ---- factory reads -------------------------------------------------------------------

TEST_F(SystemAt, MacAddressesComeFromTheFactoryFlash) {
  // The image is 64 bytes of 0xFF. The expectations read WIFIMAC from the six bytes at 0x04,
  // WANMAC from 0x28 and LANMAC from 0x2E, printed as upper-case hex digits.
  std::string image(64, '\xFF');
  image.replace(0x04, 6, "\x00\x0C\x43\x76\x20\x01", 6);
  image.replace(0x28, 6, "\x00\x0C\x43\xab\xcd\xef", 6);
  image.replace(0x2E, 6, "\x02\x00\x00\x00\x00\x0A", 6);
  EXPECT_EQ(at("AT+LANMAC?"), "\r\n+NONE\r\n");  // no partition
  sb_.write("/dev/mtd3", image);
  EXPECT_EQ(at("AT+WIFIMAC?"), "\r\n+WIFIMAC:000C43762001\r\n");
  EXPECT_EQ(at("AT+WANMAC"), "\r\n+WANMAC:000C43ABCDEF\r\n");
  EXPECT_EQ(at("AT+LANMAC?"), "\r\n+LANMAC:02000000000A\r\n");
  // At 0x30 bytes only two of the LAN address's six bytes (0x2E–0x2F) remain, while the WAN bytes
  // 0x28–0x2D are still whole.
  sb_.write("/dev/mtd3", image.substr(0, 0x30));  // cut inside the LAN address
  EXPECT_EQ(at("AT+LANMAC?"), "\r\n+NONE\r\n");
  EXPECT_EQ(at("AT+WANMAC?"), "\r\n+WANMAC:000C43ABCDEF\r\n");
}

TEST_F(SystemAt, WapReadsTheWifiDriverSettings) {
  // With no driver file, both fields are empty.
  EXPECT_EQ(at("AT+WAP?"), "\r\n+WAP:,\r\n");
  // Only the exact keys SSID1 and WPAPSK1 count, so BSSID1, SSID10 and SSID2 are passed over. CRLF
  // line ends are stripped and blanks are kept, while "s3cret=tail" yields "s3cret", stopping at
  // the next "=".
  sb_.write("/etc/wireless/mt7620/mt7620.dat",
            "Default\r\nBSSID1=no\r\nSSID10=no\r\nSSID1=Factory-AP 5\r\nSSID2=second\r\n"
            "WPAPSK1=s3cret=tail\r\nWPAPSK2=other\r\n");
  EXPECT_EQ(at("AT+WAP"), "\r\n+WAP:Factory-AP 5,s3cret\r\n");
  // A 100-character SSID is cut to 63 characters, and a WPAPSK1 line without "=" leaves the key
  // empty.
  sb_.write("/etc/wireless/mt7620/mt7620.dat", "SSID1=" + std::string(100, 'x') + "\nWPAPSK1\n");
  EXPECT_EQ(at("AT+WAP?"), "\r\n+WAP:" + std::string(63, 'x') + ",\r\n");
}

TEST_F(SystemAt, StorageTestsNeedAtLeast128MiB) {
  fake_program("df", "cat \"$KIV_ROOT/tmp/df.out\"\n");
  const char* header = "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
                       "/dev/root                 7680      7680         0 100% /rom\n";
  // The 1K-blocks column is what is compared against 128 MiB = 131072 KiB. sda1's 131072 blocks
  // pass even though only 130048 are available, while the SD card's 131071 is one short.
  sb_.write("/tmp/df.out", std::string(header) +
                               "/dev/sda1               131072      1024    130048   1% /mnt/sda1\n"
                               "/dev/mmcblk0p1          131071      1024    130047   1% /mnt/mmcblk0p1\n");
  EXPECT_EQ(at("AT+USBTEST?"), kOk);
  EXPECT_EQ(at("AT+SDTEST"), "\r\n+NONE\r\n");
  sb_.write("/tmp/df.out", std::string(header) + "/dev/mmcblk0p1        31154688   1024  31153664   1% /mnt/sd\n");
  EXPECT_EQ(at("AT+SDTEST?"), kOk);
  EXPECT_EQ(at("AT+USBTEST?"), "\r\n+NONE\r\n");
}

TEST_F(SystemAt, StorageTestWithoutDfFindsNothing) {
  // With only testbin on PATH there is no df, and the test finds nothing rather than failing the
  // command.
  ScopedPath only(sb_.path("/testbin"));
  EXPECT_EQ(at("AT+USBTEST?"), "\r\n+NONE\r\n");
}

// ---- clock ----------------------------------------------------------------------------

TEST_F(SystemAt, RtctimeSetsTheClockThroughDateAndHwclock) {
  // Records the clock settings; hwclock -w reads the time through it too.
  fake_program("date",
               "if [ \"$1\" = -s ]; then printf '%s|' \"$@\" >> \"$KIV_ROOT/tmp/date.log\"; "
               "echo >> \"$KIV_ROOT/tmp/date.log\"; else echo '2024-05-06 07:08:09'; fi\n");
  // Only ranges are checked, so February 30 passes. The set time is rewritten zero-padded
  // ("2024-01-05 07:08:09"), and each set runs hwclock -w -u once.
  EXPECT_EQ(at("AT+RTCTIME=2024-02-30 10:00:00"), kOk);  // day 30 passes the checks
  EXPECT_EQ(at("AT+RTCTIME=2024-1-5    7:08:09"), kOk);  // one or more blanks
  EXPECT_EQ(sb_.read("/tmp/date.log"), "-s|2024-02-30 10:00:00|\n-s|2024-01-05 07:08:09|\n");
  EXPECT_EQ(sb_.read("/tmp/sim/hwclock.log"), "hwclock -w -u\nhwclock -w -u\n");

  // Both accepted texts are 19 characters long, while the 18-character one-digit hour and the
  // 20-character double blank are refused. Other refusals are a month, day, hour, minute or second
  // out of range, a year of 1900, a T separator, a negative hour, substitution text and a comma.
  for (const char* bad : {"AT+RTCTIME=2024-13-01 10:00:00", "AT+RTCTIME=1900-01-01 10:00:00",
                          "AT+RTCTIME=2024-01-00 10:00:00", "AT+RTCTIME=2024-01-32 10:00:00",
                          "AT+RTCTIME=2024-01-01 24:00:00", "AT+RTCTIME=2024-01-01 10:60:00",
                          "AT+RTCTIME=2024-01-01 10:00:60", "AT+RTCTIME=2024-01-01T10:00:00",
                          "AT+RTCTIME=2024-01-01 1:00:00", "AT+RTCTIME=2024-01-01  10:00:00",
                          "AT+RTCTIME=2024-02-30 -1:00:00", "AT+RTCTIME=$(date)xxxxxxxxxxxx",
                          "AT+RTCTIME=2024-01-01,10:00:00"}) {
    EXPECT_EQ(at(bad), kErr4) << bad;
  }
  // The log is unchanged, so no refused text reached date -s.
  EXPECT_EQ(sb_.read("/tmp/date.log"), "-s|2024-02-30 10:00:00|\n-s|2024-01-05 07:08:09|\n");
}

TEST_F(SystemAt, RtctimeQueryWithoutAClockAnswersAnError) {
  // With no /dev/rtc0, or a plain file in its place, the query answers ERR:4.
  fake_program("date", "echo 2024-05-06 07:08:09\n");
  EXPECT_EQ(at("AT+RTCTIME?"), kErr4);
  sb_.write("/dev/rtc0", "not a clock");
  EXPECT_EQ(at("AT+RTCTIME"), kErr4);
  // The missing hwclock log shows that nothing was written from the RTC to the system clock.
  EXPECT_FALSE(sb_.exists("/tmp/sim/hwclock.log"));  // the system clock was left alone
}

// ---- digital I/O loop-back ---------------------------------------------------------------

// gpio_sim in the background; ended with SIGTERM (then SIGKILL).
class GpioSimProcess {
 public:
  // gpio_sim's standard output is appended to the log file and its error output is duplicated onto
  // it. The char pointers point into argv, which lives until the spawn returns, and a failed spawn
  // leaves pid_ at -1.
  GpioSimProcess(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{bin("gpio_sim")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  // SIGTERM is followed by polling, 300 × 10 ms or about 3 s; if gpio_sim is still running it gets
  // SIGKILL and a blocking wait, so no child outlives the test.
  ~GpioSimProcess() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    int ws = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        return;
      }
      kiv::sleep_ms(10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &ws, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class DidoTest : public SystemAt {
 protected:
  // The built programs are required before the sandbox is prepared, so a test that cannot run
  // skips without setting anything up.
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    SystemAt::SetUp();
  }
  // gpio_sim is counted as ready once its pid file appears, within 5 s; a failed spawn returns
  // false at once.
  bool start_sim(const std::vector<std::string>& args) {
    sim_ = std::make_unique<GpioSimProcess>(args, sb_.path("/tmp/gpio_sim.log"));
    if (sim_->pid() <= 0) {
      return false;
    }
    for (int waited = 0; waited < 5000; waited += 20) {
      if (sb_.exists("/tmp/gpio_sim.pid")) {
        return true;
      }
      kiv::sleep_ms(20);
    }
    return false;
  }
  // The simulator is stopped before its log is printed, so the printed log is complete.
  void TearDown() override {
    sim_.reset();
    if (HasFailure()) {
      std::cerr << "gpio_sim log:\n" << sb_.read("/tmp/gpio_sim.log");
    }
  }
  std::unique_ptr<GpioSimProcess> sim_;
};

TEST_F(DidoTest, LoopbackPassesBothTests) {
  // /dev is created so the simulated GPIO device can be made; with the loopback both tests answer
  // OK.
  fs::create_directories(sb_.path("/dev"));
  ASSERT_TRUE(start_sim({"--loopback"}));
  EXPECT_EQ(at("AT+DIDOTEST1?"), kOk);
  EXPECT_EQ(at("AT+DIDOTEST2"), kOk);
}

TEST_F(DidoTest, WithoutTheLoopbackTheTestsFail) {
  fs::create_directories(sb_.path("/dev"));
  // Without the loopback, both tests answer their ERROR line.
  ASSERT_TRUE(start_sim({}));
  EXPECT_EQ(at("AT+DIDOTEST1"), "\r\n+DIDOTEST1:ERROR\r\n");
  EXPECT_EQ(at("AT+DIDOTEST2?"), "\r\n+DIDOTEST2:ERROR\r\n");
}

TEST_F(SystemAt, DidoTestWithoutADeviceAnswersTheError) {
  // No /dev directory in the sandbox: the device can be neither made nor opened.
  EXPECT_EQ(at("AT+DIDOTEST1"), "\r\n+DIDOTEST1:ERROR\r\n");
  EXPECT_EQ(at("AT+DIDOTEST2"), "\r\n+DIDOTEST2:ERROR\r\n");
}

}  // namespace
