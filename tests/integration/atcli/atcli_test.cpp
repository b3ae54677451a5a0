// atcli as a process: usage text, the command list, one command end to end
// against a sandbox's configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/at.h"
#include "sandbox.h"

namespace kiv::test {
namespace {

class Atcli : public ::testing::Test {
 protected:
  void SetUp() override {
    // With default copy options, copy_file throws if the target already exists or the source is
    // missing, which fails the test during setup.
    std::filesystem::copy_file(std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config/kiv_dtu",
                               sb_.path("/etc/config/kiv_dtu"));
  }
  Sandbox sb_;
};

// Expected help answer: an OK line, then every g_CommandTable name up to the null-named end row,
// each ended with CRLF; for example, rows AT and AT+E give "\r\nOK\r\nAT\r\nAT+E\r\n".
std::string full_list() {
  std::string s = "\r\nOK\r\n";
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    s += std::string(e->name) + "\r\n";
  }
  return s;
}

// Mixes CRLF and bare LF line endings; a wrong call expects this text immediately followed by
// full_list().
const char* kUsage =
    "atcli parameter error"
    "\r\natcli Usage:\n"
    "    atcli [-D] \"AT+XXX?\" \n"
    "    atcli [-D] \"AT+XXX=para1,para2,...\" \n"
    "atcli Support:\n";

TEST_F(Atcli, UsageThenEveryCommandExitZero) {
  const std::vector<std::vector<std::string>> wrong = {
      {bin("atcli")}, {bin("atcli"), "a", "b"}, {bin("atcli"), "-X", "AT"}, {bin("atcli"), "-D", "AT", "x"}};
  for (const auto& argv : wrong) {
    Output o = run(argv);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kUsage + full_list()) << argv.size();
  }
}

TEST_F(Atcli, HelpListsHiddenRows) {
  Output o = run({bin("atcli"), "AT+H"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, full_list());
  EXPECT_NE(o.out.find("\r\nAT+WANGONET\r\n"), std::string::npos);
}

TEST_F(Atcli, RunsOneCommandAgainstTheSandbox) {
  // A query, then a set with -D; the bare "AT+SOCKA" without ? then reads back the new value.
  EXPECT_EQ(run({bin("atcli"), "AT+SOCKA?"}).out, "\r\n+SOCKA:TCPC,127.0.0.1,8000\r\n");
  Output set = run({bin("atcli"), "-D", "AT+SOCKA=TCPC,host-1.example,8000"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "\r\nOK\r\n");
  EXPECT_EQ(run({bin("atcli"), "AT+SOCKA"}).out, "\r\n+SOCKA:TCPC,host-1.example,8000\r\n");
  EXPECT_EQ(run({bin("atcli"), "XY"}).out, "\r\n+ERR:1\r\n");
  // Semicolon-separated commands each answer in turn, with ";" between the answers.
  EXPECT_EQ(run({bin("atcli"), "AT+WKMOD;AT+E"}).out, "\r\n+WKMOD:NET\r\n;\r\n+E:OFF\r\n");
}

TEST_F(Atcli, EscapedSemicolonIsStoredNotRun) {
  // The escaped semicolon stays text, so with the touch path appended the value exceeds 20
  // characters and nothing runs.
  Output o = run({bin("atcli"), "AT+STMSG=a'b\\;touch " + sb_.path("/tmp/x")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\r\n+ERR:4\r\n");  // longer than 20 characters
  o = run({bin("atcli"), "AT+STMSG=a'b\\;reboot"});
  EXPECT_EQ(o.out, "\r\nOK\r\n");
  // The stored value has lost the backslash.
  EXPECT_EQ(run({bin("atcli"), "AT+STMSG?"}).out, "\r\n+STMSG:a'b;reboot\r\n");
}

TEST_F(Atcli, LongArgumentIsCut) {
  std::string arg = "AT+STMSG=" + std::string(3000, 'z');
  Output o = run({bin("atcli"), arg});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\r\n+ERR:4\r\n");
}

TEST_F(Atcli, LockFileDirectoryAnswersNothing) {
  // A directory where the lock file belongs makes atcli print nothing, yet it still exits 0.
  std::filesystem::create_directories(sb_.path("/tmp/flock.lock"));
  Output o = run({bin("atcli"), "AT"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

// kivsim at: atcli in a kivsim sandbox (laid out when missing).
TEST_F(Atcli, KivsimRunsOneCommandInItsSandbox) {
  const std::string root = sb_.path("/sim-root");
  Output o = run({bin("kivsim"), "at", "AT+WKMOD?", "--root", root});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "\r\n+WKMOD:NET\r\n");
  EXPECT_EQ(run({bin("kivsim"), "at", "AT+WKMOD=HTTPD", "--root", root}).out, "\r\nOK\r\n");
  EXPECT_EQ(run({bin("kivsim"), "at", "AT+WKMOD", "--root", root}).out, "\r\n+WKMOD:HTTPD\r\n");
  // Without a command or --root, kivsim at exits non-zero.
  EXPECT_NE(run({bin("kivsim"), "at"}).status, 0);
}

}  // namespace
}  // namespace kiv::test
