// The shipped default configuration: every package parses, is in the
// platform tool's own layout, and carries the built-in secrets the daemons
// read from it.
#include <gtest/gtest.h>

#include <string>

#include "kiv/paths.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace {

// Directory of the packages as they sit in the source tree; KIV_SOURCE_DIR is set by the build, so
// these tests read those files and not a copy made elsewhere.
const std::string kShipped = std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config";

// The eight packages copied into every fixture's sandbox; a name listed here that has no file
// under kShipped makes SetUp fail for every test.
const char* const kPackages[] = {"kiv_dtu", "kiv_cloud", "kiv_alarm", "kiv_io",
                                 "apnset",  "position",  "network",   "luci"};

// A sandbox whose /etc/config holds the shipped packages, read through the
// default context (its save directory lies in the sandbox too).
class ShippedConfig : public ::testing::Test {
 protected:
  // Copies each package byte for byte into the sandbox's /etc/config before any test body runs;
  // the first file that cannot be read ends SetUp, and the streamed name shows which one.
  void SetUp() override {
    for (const char* name : kPackages) {
      std::string file;
      ASSERT_TRUE(kiv::read_file(kShipped + "/" + name, file)) << name;
      sb_.write(std::string("/etc/config/") + name, file);
    }
  }
  kiv::test::Sandbox sb_;
};

TEST_F(ShippedConfig, EveryPackageParsesInTheToolsLayout) {
  for (const char* name : kPackages) {
    SCOPED_TRACE(name);
    // A fresh Context for each package, so an error_detail left by one load cannot show up in the
    // message for the next.
    kiv::uci::Context ctx;
    kiv::uci::Package pkg;
    ASSERT_EQ(kiv::uci::load(ctx, name, pkg), kiv::uci::UCI_OK) << ctx.error_detail;
    EXPECT_FALSE(pkg.sections.empty());
    std::string file;
    ASSERT_TRUE(kiv::read_file(kShipped + "/" + name, file));
    // Load and then format must give back the exact file text, so any spacing, quoting or ordering
    // that format_package writes differently fails here.
    EXPECT_EQ(kiv::uci::format_package(pkg), file);
  }
}

TEST_F(ShippedConfig, DtuSerialSectionComesFirst) {
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  ASSERT_EQ(kiv::uci::load(ctx, "kiv_dtu", pkg), kiv::uci::UCI_OK);
  ASSERT_FALSE(pkg.sections.empty());
  // The baud check below uses "@[0]", which picks the first section whatever its name, so it reads
  // uart2's option only while uart2 stays first.
  EXPECT_EQ(pkg.sections[0].name, "uart2");
  std::string baud;
  EXPECT_EQ(kiv::uci::get(ctx, "kiv_dtu.@[0].baud", baud), kiv::uci::UCI_OK);
  EXPECT_EQ(baud, "115200");
}

TEST_F(ShippedConfig, BuiltInSecretsAndDefaults) {
  struct Row {
    const char* path;
    // A nullptr row checks that the option is absent: get must return UCI_ERR_NOTFOUND, and an
    // empty value would not pass.
    const char* value;  // nullptr: must not be set
  };
  const Row rows[] = {
      {"kiv_dtu.basic.cmdpw_default", "demo.ab#"},
      {"kiv_dtu.basic.cmdpw", nullptr},
      {"apnset.@apnset[0].sms_cmdpw_default", "xqmz"},
      {"apnset.@apnset[0].pincode_default", "5839"},
      {"apnset.@apnset[0].pincode", "5839"},
      {"kiv_dtu.basic.cloud_login_key", "25edc4a730a74d818c1c36d94a5501a9"},
      {"apnset.@apnset[0].group3_ppp_user", "ctnet@mycdma.cn"},
      {"apnset.@apnset[0].group3_ppp_password", "vnet.mobi"},
      {"kiv_cloud.server.mqtt_user", "maplery"},
      {"kiv_dtu.basic.nodata_rcen", "OFF"},
      {"kiv_dtu.basic.nodata_rctim", "3600"},
      {"kiv_dtu.basic.nodata_rstim", "36000"},
      {"kiv_cloud.server.div_srv_port", "7100"},
      {"kiv_cloud.status.kiv_cloud_enable", "2"},
      {"apnset.@apnset[0].apnaddr", "autocheck"},
      {"position.position.basestation_time", "10"},
      {"network.wan_4g.ifname", "eth1"},
      {"luci.main.lang", "auto"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Each row gets its own Context, so every lookup goes through the default config directory on
    // its own.
    kiv::uci::Context ctx;
    std::string value;
    auto err = kiv::uci::get(ctx, r.path, value);
    if (r.value == nullptr) {
      EXPECT_EQ(err, kiv::uci::UCI_ERR_NOTFOUND);
    } else {
      // ASSERT_EQ returns from the whole test, so one missing option hides every row after it;
      // EXPECT_EQ on the value lets wrong values pile up.
      ASSERT_EQ(err, kiv::uci::UCI_OK);
      EXPECT_EQ(value, r.value);
    }
  }
}

TEST(PlatformStandIns, RefuseToRunOutsideASandbox) {
  for (const char* prog : {"reboot.sh", "reg", "email.sh"}) {
    SCOPED_TRACE(prog);
    std::string path = std::string(KIV_SOURCE_DIR) + "/sim/platform/bin/" + prog;
    // The third argument clears KIV_ROOT for the child. Each program must exit with 1 and name
    // KIV_ROOT on stderr.
    auto out = kiv::test::run({path, "s", "0"}, {}, {"KIV_ROOT="});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("KIV_ROOT"), std::string::npos);
  }
}

TEST(PlatformStandIns, RecordRequestsInTheSandbox) {
  kiv::test::Sandbox sb;
  const std::string bin = std::string(KIV_SOURCE_DIR) + "/sim/platform/bin/";
  // reboot.sh must exit 0 and append its own command line to the sandbox's reboot.log.
  EXPECT_EQ(kiv::test::run({bin + "reboot.sh", "none_sleep"}).status, 0);
  EXPECT_NE(sb.read("/tmp/sim/reboot.log").find("reboot.sh none_sleep"), std::string::npos);

  // The LTE manager's start-up sequence, then a read of the register.
  EXPECT_EQ(kiv::test::run({bin + "reg", "s", "0"}).status, 0);
  // This is the same reg sequence that LteDaemon.PowerOnToOnline expects at start-up.
  EXPECT_EQ(kiv::test::run({bin + "reg", "m", "60", "1", "9", "1"}).status, 0);
  EXPECT_EQ(kiv::test::run({bin + "reg", "m", "60", "2", "7", "2"}).status, 0);
  auto read = kiv::test::run({bin + "reg", "r", "60"});
  EXPECT_EQ(read.status, 0);
  // Each run is a separate process, so the value read reflects the earlier m calls only if reg
  // keeps its state in the sandbox.
  EXPECT_EQ(read.out, "0x00000300\n");
  EXPECT_NE(sb.read("/tmp/sim/reg.log").find("reg m 60 1 9 1"), std::string::npos);

  // Anything but numbers is refused and reaches no arithmetic.
  EXPECT_EQ(kiv::test::run({bin + "reg", "m", "60", "$(id)", "1", "1"}).status, 1);
  // An unknown subcommand fails with status 1, like a non-numeric argument.
  EXPECT_EQ(kiv::test::run({bin + "reg", "x"}).status, 1);

  // email.sh: the SMTP state comes from email.conf; each mail is kept whole;
  // a body file outside the sandbox's /tmp is never read.
  EXPECT_EQ(kiv::test::run({bin + "email.sh", "alivetest"}).status, 1);
  sb.write("/tmp/sim/email.conf", "alive=0\nalive=2\n");
  EXPECT_EQ(kiv::test::run({bin + "email.sh", "alivetest"}).status, 2);
  sb.write("/tmp/email.tmp", "line 1\r\n$(id) `id`\r\n");
  // The mail file gets a fixed To and Subject header, then the body byte for byte, with its CR LF
  // endings and shell-looking text unchanged.
  EXPECT_EQ(kiv::test::run({bin + "email.sh", "send", "/tmp/email.tmp", "a@example.com"}).status, 1);
  EXPECT_EQ(sb.read("/tmp/sim/mail/0001.eml"),
            "To: a@example.com\nSubject: Router alarm\n\nline 1\r\n$(id) `id`\r\n");
  for (const char* body : {"/etc/passwd", "/tmp/../etc/passwd", "tmp/email.tmp"}) {
    // An absolute path, a path that climbs out of /tmp and a relative path must each give a status
    // other than the 1 of the send above.
    EXPECT_NE(kiv::test::run({bin + "email.sh", "send", body, "a@example.com"}).status, 1) << body;
  }
  // No second mail number was used, so none of the three bodies produced a mail.
  EXPECT_FALSE(sb.exists("/tmp/sim/mail/0002.eml"));
}

}  // namespace
