// scripts/setup.sh on a fake Debian system: id, dpkg-query, apt-get,
// systemctl and update-rc.d are small scripts first on PATH that act on a
// package list in a temporary directory and record every call, and the
// service start policy is a file in that directory. What must hold: nothing
// is installed when nothing is missing; without root only the command to run
// is printed; the install runs under a policy that refuses every service
// start, the policy found before comes back as it was (or none is left), and
// every service of a package this run installed, and only those, ends
// disabled, also when the install fails or is interrupted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/setup.sh";

// The fakes. $FAKE holds: installed (one package a line), files/<pkg> (what
// dpkg-query -L lists), deps/<pkg> (what installing pkg brings along),
// apt_status (apt-get install's exit status), interrupt (when present,
// apt-get install sends SIGTERM to the script), uid, and calls (the record).
const char* const kFakeId = R"sh(#!/bin/sh
cat "$FAKE/uid"
)sh";
const char* const kFakeDpkgQuery = R"sh(#!/bin/sh
if [ "$1" = "-L" ]; then cat "$FAKE/files/$2" 2>/dev/null; exit 0; fi
fmt=$2
if [ $# -ge 3 ]; then
  grep -qx "$3" "$FAKE/installed" || { echo "dpkg-query: no packages found matching $3" >&2; exit 1; }
  printf 'install ok installed'
  exit 0
fi
case "$fmt" in *Package*) ;; *) exit 2 ;; esac
while read -r p; do echo "install ok installed $p"; done <"$FAKE/installed"
)sh";
const char* const kFakeAptGet = R"sh(#!/bin/sh
echo "apt-get $*" >>"$FAKE/calls"
[ "$1" = install ] || exit 0
"$POLICY_RC_D" ssh start; echo "policy says $? to a start" >>"$FAKE/calls"
for p in "$@"; do
  case "$p" in -*|install) continue ;; esac
  echo "$p" >>"$FAKE/installed"
  cat "$FAKE/deps/$p" >>"$FAKE/installed" 2>/dev/null || :
done
[ -e "$FAKE/interrupt" ] && kill -TERM "$PPID"
exit "$(cat "$FAKE/apt_status")"
)sh";
const char* const kFakeRecorder = R"sh(#!/bin/sh
echo "${0##*/} $*" >>"$FAKE/calls"
)sh";

// Every package the script wants, as in the script.
const char* const kWanted[] = {"build-essential", "cmake", "ninja-build", "pkg-config", "googletest",
                               "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "procps", "iproute2",
                               "util-linux", "clang", "libclang-rt-14-dev", "strace", "libpaho-mqtt-dev",
                               "libcjson-dev", "libssl-dev", "libcurl4-openssl-dev", "mosquitto", "python3",
                               "python3-pyftpdlib", "openssh-server", "openssh-client", "curl"};

class SetupScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = sb_.root() + "/fake";
    policy_ = sb_.root() + "/usr/sbin/policy-rc.d";
    std::filesystem::create_directories(sb_.root() + "/usr/sbin");
    sb_.write("/fake/bin/id", kFakeId);
    sb_.write("/fake/bin/dpkg-query", kFakeDpkgQuery);
    sb_.write("/fake/bin/apt-get", kFakeAptGet);
    sb_.write("/fake/bin/systemctl", kFakeRecorder);
    sb_.write("/fake/bin/update-rc.d", kFakeRecorder);
    for (const char* p : {"id", "dpkg-query", "apt-get", "systemctl", "update-rc.d"}) {
      ::chmod((fake_ + "/bin/" + p).c_str(), 0755);
    }
    sb_.write("/fake/uid", "0\n");
    sb_.write("/fake/apt_status", "0\n");
    sb_.write("/fake/calls", "");
    // Services of the packages at hand; cron was there before the run.
    sb_.write("/fake/files/mosquitto",
              "/etc/init.d\n/etc/init.d/mosquitto\n/lib/systemd/system\n/lib/systemd/system/mosquitto.service\n"
              "/usr/sbin/mosquitto\n");
    sb_.write("/fake/files/openssh-server",
              "/etc/init.d/ssh\n/lib/systemd/system/rescue-ssh.target\n/lib/systemd/system/ssh.service\n"
              "/lib/systemd/system/ssh.socket\n/lib/systemd/system/ssh@.service\n/usr/sbin/sshd\n");
    sb_.write("/fake/files/cron", "/etc/init.d/cron\n/lib/systemd/system/cron.service\n");
    sb_.write("/fake/files/helper-daemon", "/usr/lib/systemd/system/helper-daemon.service\n");
    sb_.write("/fake/deps/openssh-server", "openssh-sftp-server\nhelper-daemon\n");
    // Everything but the two packages that ship services, and cron.
    std::string installed = "cron\n";
    for (const char* p : kWanted) {
      const std::string name = p;
      if (name != "mosquitto" && name != "openssh-server") installed += name + "\n";
    }
    sb_.write("/fake/installed", installed);
  }

  kiv::test::Output run_setup() {
    return kiv::test::run({"/bin/sh", kScript}, {},
                          {"PATH=" + fake_ + "/bin:/usr/bin:/bin", "FAKE=" + fake_, "POLICY_RC_D=" + policy_});
  }
  std::string calls() { return sb_.read("/fake/calls"); }

  kiv::test::Sandbox sb_;
  std::string fake_;
  std::string policy_;
};

TEST_F(SetupScript, NothingMissingInstallsNothing) {
  std::string all;
  for (const char* p : kWanted) all += std::string(p) + "\n";
  sb_.write("/fake/installed", all);
  const auto r = run_setup();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(sb_.exists("/usr/sbin/policy-rc.d"));
}

TEST_F(SetupScript, WithoutRootPrintsTheCommandAndInstallsNothing) {
  sb_.write("/fake/uid", "1000\n");
  const auto r = run_setup();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("missing packages: mosquitto openssh-server\n"));
  EXPECT_THAT(r.err, HasSubstr("run: sudo sh " + kScript));
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(sb_.exists("/usr/sbin/policy-rc.d"));
}

struct InstallCase {
  const char* name;
  const char* policy_before;  // nullptr: no policy file
  int apt_status;
  bool interrupted;  // SIGTERM to the script during the install
  int status;        // the script's exit status
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class SetupInstall : public SetupScript, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(SetupInstall, NoServiceStartsOrStaysEnabledAndThePolicyComesBack) {
  const InstallCase& c = GetParam();
  if (c.policy_before != nullptr) {
    sb_.write("/usr/sbin/policy-rc.d", c.policy_before);
    ::chmod(policy_.c_str(), 0750);
  }
  sb_.write("/fake/apt_status", std::to_string(c.apt_status) + "\n");
  if (c.interrupted) sb_.write("/fake/interrupt", "");
  const auto r = run_setup();
  EXPECT_EQ(r.status, c.status) << r.err;

  const std::string log = calls();
  EXPECT_THAT(log, HasSubstr("apt-get update\n"));
  EXPECT_THAT(log, HasSubstr("apt-get install -y --no-install-recommends mosquitto openssh-server\n"));
  EXPECT_THAT(log, HasSubstr("policy says 101 to a start\n"));
  // Every service unit and init script of what this run installed, the
  // dependency's included; templates and targets are never enabled alone.
  std::vector<std::string> disabled;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("systemctl disable", 0) == 0 || line.rfind("update-rc.d", 0) == 0) disabled.push_back(line);
  }
  EXPECT_THAT(disabled, ::testing::UnorderedElementsAre(
                            "systemctl disable --quiet mosquitto.service", "systemctl disable --quiet ssh.service",
                            "systemctl disable --quiet ssh.socket", "systemctl disable --quiet helper-daemon.service",
                            "update-rc.d mosquitto disable", "update-rc.d ssh disable"));
  EXPECT_THAT(log, Not(HasSubstr("cron")));
  EXPECT_THAT(log, Not(HasSubstr("enable ")));
  EXPECT_THAT(log, Not(HasSubstr(" start ")));

  if (c.policy_before == nullptr) {
    EXPECT_FALSE(sb_.exists("/usr/sbin/policy-rc.d"));
  } else {
    EXPECT_EQ(sb_.read("/usr/sbin/policy-rc.d"), c.policy_before);
    struct stat st {};
    ASSERT_EQ(::stat(policy_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  EXPECT_FALSE(sb_.exists("/usr/sbin/policy-rc.d.setup-saved"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupInstall,
    ::testing::Values(InstallCase{"NoPolicyBefore", nullptr, 0, false, 0},
                      InstallCase{"OwnPolicyBefore", "#!/bin/sh\n# the machine's own\nexit 0\n", 0, false, 0},
                      InstallCase{"InstallFails", "#!/bin/sh\nexit 104\n", 100, false, 100},
                      InstallCase{"InstallFailsNoPolicyBefore", nullptr, 100, false, 100},
                      InstallCase{"Interrupted", "#!/bin/sh\nexit 0\n", 0, true, 130}),
    [](const ::testing::TestParamInfo<InstallCase>& i) { return std::string(i.param.name); });

// A run that was killed during the install left its own policy in place and
// the earlier one aside: the next run puts the earlier one back for good.
TEST_F(SetupScript, AKilledRunsLeftoverPolicyIsRepaired) {
  sb_.write("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
  sb_.write("/usr/sbin/policy-rc.d.setup-saved", "#!/bin/sh\n# the machine's own\nexit 0\n");
  const auto r = run_setup();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(calls(), HasSubstr("policy says 101 to a start\n"));
  EXPECT_EQ(sb_.read("/usr/sbin/policy-rc.d"), "#!/bin/sh\n# the machine's own\nexit 0\n");
  EXPECT_FALSE(sb_.exists("/usr/sbin/policy-rc.d.setup-saved"));
}

}  // namespace
