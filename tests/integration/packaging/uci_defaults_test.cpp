// The first-boot defaults script: on a configuration kept from an older build
// it adds every built-in value with its shipped value; it never changes a
// value that is present, never invents a package or section,
// and a second run changes nothing. The table is read from the script itself,
// so every line added to it is covered.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/paths.h"
#include "sandbox.h"

namespace {

const std::string kSource = KIV_SOURCE_DIR;
const std::string kScript = kSource + "/packaging/files/etc/uci-defaults/50-kiv-builtin-values";
const std::string kShipped = kSource + "/packaging/files/etc/config";

// The script's table: (package.section.option, value).
std::vector<std::pair<std::string, std::string>> table() {
  std::string text;
  EXPECT_TRUE(kiv::read_file(kScript, text));
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "VALUES") {
      break;
    }
    if (inside && !line.empty() && line[0] != '#') {
      size_t eq = line.find('=');
      rows.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    inside = inside || line.find("<<'VALUES'") != std::string::npos;
  }
  return rows;
}

std::string package_of(const std::string& path) { return path.substr(0, path.find('.')); }

// kiv_dtu as an older build shipped it: no built-in values in `basic`.
const char kOldDtu[] =
    "\nconfig uart 'uart2'\n\toption baud '115200'\n"
    "\nconfig basic 'basic'\n\toption wkmod 'NET'\n\toption heart_period '60'\n"
    "\nconfig socket 'socket'\n";

class UciDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    for (const char* pkg : {"kiv_dtu", "apnset", "kiv_cloud"}) {
      std::string text;
      ASSERT_TRUE(kiv::read_file(kShipped + "/" + pkg, text));
      sb_.write(std::string("/etc/config/") + pkg, text);
      sb_.write(std::string("/shipped/") + pkg, text);  // as the image ships it
    }
  }
  kiv::test::Output uci(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"uci"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv);
  }
  std::string get(const std::string& path) { return uci({"-q", "get", path}).out; }
  kiv::test::Output run_script() { return kiv::test::run({"sh", kScript}); }

  kiv::test::Sandbox sb_;
};

TEST_F(UciDefaults, UpgradedConfigurationGetsEveryBuiltInValue) {
  const auto rows = table();
  ASSERT_GE(rows.size(), 7u);
  sb_.write("/etc/config/kiv_dtu", kOldDtu);
  for (const auto& [path, value] : rows) {
    if (package_of(path) != "kiv_dtu") {
      uci({"delete", path});
    }
  }
  for (const char* pkg : {"apnset", "kiv_cloud"}) {
    ASSERT_EQ(uci({"commit", pkg}).status, 0);
  }
  for (const auto& [path, value] : rows) {
    ASSERT_NE(uci({"-q", "get", path}).status, 0) << path;
  }

  auto r = run_script();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& [path, value] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path), value + "\n");
    // The table holds what the image ships.
    EXPECT_EQ(uci({"-q", "-c", "/shipped", "get", path}).out, value + "\n");
  }
  // What the older package held is kept, and nothing is left uncommitted.
  EXPECT_EQ(get("kiv_dtu.basic.heart_period"), "60\n");
  EXPECT_EQ(get("kiv_dtu.uart2.baud"), "115200\n");
  EXPECT_EQ(uci({"changes"}).out, "");

  // A second run (a later boot that runs it again) changes nothing.
  std::vector<std::string> before;
  for (const char* pkg : {"kiv_dtu", "apnset", "kiv_cloud"}) {
    before.push_back(sb_.read(std::string("/etc/config/") + pkg));
  }
  ASSERT_EQ(run_script().status, 0);
  int i = 0;
  for (const char* pkg : {"kiv_dtu", "apnset", "kiv_cloud"}) {
    EXPECT_EQ(sb_.read(std::string("/etc/config/") + pkg), before[i++]) << pkg;
  }
}

TEST_F(UciDefaults, ValuesThatArePresentStayAsTheyAre) {
  // The user's own values beside missing ones, and a package that already
  // has everything.
  ASSERT_EQ(uci({"set", "kiv_dtu.basic.cmdpw_default=mine.1#"}).status, 0);
  ASSERT_EQ(uci({"delete", "kiv_dtu.basic.cloud_login_key"}).status, 0);
  ASSERT_EQ(uci({"set", "apnset.@apnset[0].sms_cmdpw_default=own7"}).status, 0);
  ASSERT_EQ(uci({"delete", "apnset.@apnset[0].pincode_default"}).status, 0);
  for (const char* pkg : {"kiv_dtu", "apnset"}) {
    ASSERT_EQ(uci({"commit", pkg}).status, 0);
  }
  const std::string cloud = sb_.read("/etc/config/kiv_cloud");

  auto r = run_script();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("kiv_dtu.basic.cmdpw_default"), "mine.1#\n");
  EXPECT_EQ(get("kiv_dtu.basic.cloud_login_key"), "25edc4a730a74d818c1c36d94a5501a9\n");
  EXPECT_EQ(get("apnset.@apnset[0].sms_cmdpw_default"), "own7\n");
  EXPECT_EQ(get("apnset.@apnset[0].pincode_default"), "5839\n");
  EXPECT_EQ(sb_.read("/etc/config/kiv_cloud"), cloud);
}

TEST_F(UciDefaults, MissingPackageOrSectionIsNotInvented) {
  sb_.write("/etc/config/kiv_dtu", "\nconfig uart 'uart2'\n\toption baud '9600'\n");
  ASSERT_EQ(kiv::test::run({"rm", sb_.path("/etc/config/kiv_cloud")}).status, 0);

  auto r = run_script();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb_.read("/etc/config/kiv_dtu"), "\nconfig uart 'uart2'\n\toption baud '9600'\n");
  EXPECT_FALSE(sb_.exists("/etc/config/kiv_cloud"));
  EXPECT_NE(r.err.find("kiv_dtu.basic missing"), std::string::npos) << r.err;
  // The rest of the table still applies; no value reaches the output.
  EXPECT_EQ(get("apnset.@apnset[0].sms_cmdpw_default"), "xqmz\n");
  EXPECT_EQ(r.err.find("demo.ab#"), std::string::npos);
}

}  // namespace
