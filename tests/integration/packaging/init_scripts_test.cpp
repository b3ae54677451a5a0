// The OpenWrt init scripts and package Makefile: every script parses, each
// daemon's start_service declares one foreground instance with its program,
// unlimited respawn and output to the system log, its reload triggers name
// the packages it reads at start, and the identity tool runs once at boot
// before the daemons. The procd helpers are replaced by procd_stub.sh, which
// prints one line per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using ::testing::HasSubstr;

const std::string kPackaging = std::string(KIV_SOURCE_DIR) + "/packaging";
const std::string kScripts = kPackaging + "/openwrt/files/";
const std::string kStub = std::string(KIV_SOURCE_DIR) + "/tests/integration/packaging/procd_stub.sh";

struct Daemon {
  const char* file;       // under packaging/openwrt/files
  const char* installed;  // name under /etc/init.d
  const char* program;
  const char* triggers;   // packages whose change restarts the daemon
};

const Daemon kDaemons[] = {
    {"kiv_dtu.init", "kiv_dtu_service", "/usr/bin/kiv_dtu", "kiv_dtu position"},
    {"kiv_lte.init", "kiv_lte", "/usr/bin/kiv_lte", "apnset kiv_dtu"},
    {"kiv_cloud.init", "kiv_cloud", "/usr/bin/kiv_cloud", "kiv_cloud apnset"},
    {"kiv_alarm.init", "kiv_alarm", "/usr/bin/kiv_alarm", "kiv_alarm"},
    {"kiv_owp.init", "kiv_owp", "/usr/bin/kiv_owp", "kiv_cloud"},
    {"kiv_io.init", "kiv_io", "/usr/bin/kiv_io", "kiv_io"},
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sources the stubs and the script, then runs `calls` in that shell.
kiv::test::Output run_in_script(const std::string& script, const std::string& calls) {
  return kiv::test::run({"sh", "-c", ". \"$1\" && . \"$2\" && " + calls, "sh", kStub, kScripts + script});
}

int start_value(const std::string& script) {
  auto r = run_in_script(script, "echo \"$START\"");
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoi(r.out);
}

void PrintTo(const Daemon& d, std::ostream* os) { *os << d.installed; }

class InitScript : public ::testing::TestWithParam<Daemon> {};

TEST_P(InitScript, ParsesAndDeclaresOneRespawningForegroundInstance) {
  const Daemon& d = GetParam();
  auto syntax = kiv::test::run({"sh", "-n", kScripts + d.file});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  auto r = run_in_script(d.file, "start_service");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("open\n") +
                       "param command " + d.program + "\n"
                       "param respawn 3600 5 0\n"
                       "param stdout 1\n"
                       "param stderr 1\n"
                       "close\n");
  EXPECT_EQ(r.err, "");

  auto procd = run_in_script(d.file, "echo \"$USE_PROCD\"");
  EXPECT_EQ(procd.out, "1\n");
}

TEST_P(InitScript, ChangedSettingsRestartTheDaemon) {
  const Daemon& d = GetParam();
  auto r = run_in_script(d.file, "service_triggers && reload_service");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only a new start reads the settings again: a reload is a stop and a start.
  EXPECT_EQ(r.out, std::string("trigger ") + d.triggers + "\nstop\nstart\n");
}

TEST_P(InitScript, StartsAfterTheIdentityPackageIsWritten) {
  EXPECT_GT(start_value(GetParam().file), start_value("kiv_infogen.init"));
}

INSTANTIATE_TEST_SUITE_P(Daemons, InitScript, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<Daemon>& p) {
                           return std::string(p.param.installed);
                         });

TEST(InfogenScript, RunsTheToolOnceAtBootWithoutProcd) {
  auto syntax = kiv::test::run({"sh", "-n", kScripts + "kiv_infogen.init"});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  auto r = run_in_script("kiv_infogen.init", "echo \"program $PROG use_procd=${USE_PROCD:-}\"");
  EXPECT_EQ(r.out, "program /usr/bin/kiv_infogen use_procd=\n");

  // boot runs the program in the foreground, so the next script starts after it.
  r = run_in_script("kiv_infogen.init",
                    "infogen_stand_in() { echo \"ran $#\"; }; PROG=infogen_stand_in; boot");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran 0\n");
}

TEST(ProcdStub, RefusesMisnestedInstances) {
  // The stubs must catch a script that forgets to open or close an instance.
  auto r = kiv::test::run({"sh", "-c", ". \"$1\" && procd_set_param command x", "sh", kStub});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("error: parameter command outside an instance"));
  r = kiv::test::run(
      {"sh", "-c", ". \"$1\" && procd_open_instance && procd_open_instance", "sh", kStub});
  EXPECT_NE(r.status, 0);
}

TEST(OpenWrtPackage, InstallsEveryInitScriptAndDefaultConfiguration) {
  const std::string mk = read_file(kPackaging + "/openwrt/Makefile");
  ASSERT_FALSE(mk.empty());
  EXPECT_THAT(mk, HasSubstr("include $(INCLUDE_DIR)/cmake.mk"));

  for (const Daemon& d : kDaemons) {
    EXPECT_THAT(mk, HasSubstr(std::string("./files/") + d.file + " $(1)/etc/init.d/" + d.installed + "\n"));
  }
  EXPECT_THAT(mk, HasSubstr("KIV_DAEMONS:=kiv_dtu kiv_lte kiv_cloud kiv_alarm kiv_owp kiv_io\n"));
  EXPECT_THAT(mk, HasSubstr("KIV_TOOLS:=atcli kiv_altsend samenet kiv_infogen mtdmark gpiopulse\n"));
  EXPECT_THAT(mk, HasSubstr("./files/kiv_infogen.init $(1)/etc/init.d/kiv_infogen\n"));
  EXPECT_THAT(mk, HasSubstr("libkiv.so"));
  EXPECT_THAT(mk, HasSubstr("$(KIV_UCI_DEFAULTS)/50-kiv-builtin-values $(1)/etc/uci-defaults/\n"));

  // Every conffile is a shipped default, and every shipped default the
  // Makefile installs is declared a conffile.
  const auto begin = mk.find("define Package/kiv/conffiles\n");
  ASSERT_NE(begin, std::string::npos);
  const auto end = mk.find("endef", begin);
  std::istringstream block(mk.substr(begin, end - begin));
  std::string line;
  std::getline(block, line);
  std::vector<std::string> conffiles;
  while (std::getline(block, line)) {
    if (line.empty()) continue;
    ASSERT_EQ(line.rfind("/etc/config/", 0), 0u) << line;
    const std::string name = line.substr(sizeof("/etc/config/") - 1);
    EXPECT_FALSE(read_file(kPackaging + "/files/etc/config/" + name).empty()) << name;
    conffiles.push_back(name);
  }
  EXPECT_THAT(conffiles, ::testing::UnorderedElementsAre("kiv_dtu", "kiv_cloud", "kiv_alarm", "kiv_io",
                                                         "apnset", "position"));
  std::string listed;
  for (const auto& c : conffiles) listed += (listed.empty() ? "" : " ") + c;
  EXPECT_THAT(mk, HasSubstr("KIV_CONFFILES:=" + listed + "\n"));
}

}  // namespace
