// The status packages live in the sandbox's /tmp and go through the
// configuration store: what one writes, another reads.
#include "kiv/status_package.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

// The sandbox's /tmp stands in for the real one while sb lives.
TEST(StatusPackage, WritesAndReadsOptionsOfPackagesInTmp) {
  kiv::test::Sandbox sb;
  // The path is returned before the sandbox root is put in front of it.
  EXPECT_EQ(kiv::status_package_path("module_info"), "/tmp/module_info");
  std::string value = "stale";
  // A missing package gives false and clears value.
  EXPECT_FALSE(kiv::status_get("module_info.info.imei", value)) << "no package yet";
  EXPECT_EQ(value, "");

  // status_set must add its option to this existing section and keep the option that spans two
  // lines.
  sb.write("/tmp/module_info", "\nconfig info 'info'\n\toption creg '1\nsecond line'\n");
  ASSERT_EQ(kiv::status_set("module_info.info.imei", "861234"), kiv::uci::UCI_OK);
  ASSERT_EQ(kiv::status_set_many("module_info", {{"info.csq", "23"}, {"info.cpin", "READY"}}),
            kiv::uci::UCI_OK);
  EXPECT_TRUE(kiv::status_get("module_info.info.imei", value));
  EXPECT_EQ(value, "861234");
  EXPECT_EQ(kiv::status_value("module_info.info.csq"), "23");
  EXPECT_EQ(kiv::status_value("module_info.info.creg"), "1\nsecond line");
  // status_first_line keeps the text before the first line end.
  EXPECT_EQ(kiv::status_first_line("module_info.info.creg"), "1");
  EXPECT_EQ(kiv::status_value("module_info.info.none"), "");
  EXPECT_NE(sb.read("/tmp/module_info").find("option imei '861234'"), std::string::npos);
  EXPECT_FALSE(sb.exists("/etc/config/module_info"));

  // Setting an empty value removes the option, so status_get then fails.
  ASSERT_EQ(kiv::status_set("module_info.info.imei", ""), kiv::uci::UCI_OK);
  EXPECT_FALSE(kiv::status_get("module_info.info.imei", value)) << "an empty value deletes";
}

}  // namespace
