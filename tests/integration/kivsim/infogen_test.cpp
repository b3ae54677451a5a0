// kiv_infogen: the identity package built from flash partition 3 and the
// version files, read back through the configuration store.
#include <gtest/gtest.h>

#include <string>

#include "kiv/uci.h"
#include "sandbox.h"

namespace {

// The serial's 10 bytes start at kSnOffset and the password's 8 bytes at kPswOffset; the tests
// expect kiv_infogen to read both from these offsets.
constexpr size_t kSnOffset = 0xE030;
constexpr size_t kPswOffset = 0xE050;

// The image starts as 64 KiB of 0xFF, the two fields are overwritten in place, and it is then cut
// to size to model a short partition. For example, size kSnOffset + 3 keeps only the serial's
// first three bytes.
std::string flash_image(const std::string& sn, const std::string& psw, size_t size = 64 * 1024) {
  std::string image(64 * 1024, '\xFF');
  image.replace(kSnOffset, sn.size(), sn);
  image.replace(kPswOffset, psw.size(), psw);
  image.resize(size);
  return image;
}

class InfogenTest : public ::testing::Test {
 protected:
  kiv::test::Output run_infogen() {
    return kiv::test::run({kiv::test::bin("kiv_infogen")}, {}, {"KIV_INFOGEN_WAIT_MS=0"});
  }
  // The value of kiv_info.info.<key>, or "<unset>".
  std::string info(const std::string& key) {
    // Any failure of get, whether from a missing package, section or key, yields "<unset>".
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    std::string value;
    if (kiv::uci::get(ctx, "kiv_info.info." + key, value) != kiv::uci::UCI_OK) {
      return "<unset>";
    }
    return value;
  }
  kiv::test::Sandbox sb_;
};

TEST_F(InfogenTest, SerialPasswordAndVersionsFromFlashAndFiles) {
  // The serial holds NUL and high bytes on purpose: each byte becomes two uppercase hex digits, so
  // 0x01 0xAB gives "01AB", and ten bytes give 20 characters.
  sb_.write("/dev/mtdblock3", flash_image(std::string("\x01\xAB\x00\x10\xFE\x7F\x80\x09\x99\xC3", 10),
                                          std::string("Ab3dE6g8", 8)));
  sb_.write("/etc/ver", "V2.1.7\n");
  // Trailing newlines are dropped, so "HW-B\n\n" becomes "HW-B".
  sb_.write("/etc/hwver", "HW-B\n\n");
  sb_.write("/etc/buildtime", "2024-05-06 07:08:09");

  auto out = run_infogen();
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(info("sn"), "01AB0010FE7F800999C3");
  EXPECT_EQ(info("psw"), "Ab3dE6g8");
  EXPECT_EQ(info("ver"), "V2.1.7");
  EXPECT_EQ(info("hwver"), "HW-B");
  EXPECT_EQ(info("buildtime"), "2024-05-06 07:08:09");
  EXPECT_TRUE(sb_.exists("/tmp/3"));

  // The serial-number command is shown, the password never is.
  EXPECT_NE(out.out.find("*********sn*********uci -c /tmp set kiv_info.info.sn=\"01AB0010FE7F800999C3\""),
            std::string::npos)
      << out.out;
  // The password's command line is printed, but its value must not appear in stdout or stderr.
  EXPECT_NE(out.out.find("*********sn*********uci -c /tmp set kiv_info.info.psw="), std::string::npos);
  EXPECT_EQ(out.out.find("Ab3dE6g8"), std::string::npos) << out.out;
  EXPECT_EQ(out.err.find("Ab3dE6g8"), std::string::npos);
}

TEST_F(InfogenTest, FlashContentsEdgeCases) {
  struct Case {
    const char* what;
    bool present;
    std::string image;
    const char* sn;
    const char* psw;
  };
  // A missing flash reads as an all-zero serial. A partition that ends inside or before a field
  // gives zeros for the lost serial bytes and no password. The password ends at its first NUL, so
  // "pw\0xyzab" gives "pw".
  const Case cases[] = {
      {"missing partition", false, "", "00000000000000000000", "<unset>"},
      {"partition ends inside the serial number", true,
       flash_image(std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x11\x22", 10), "", kSnOffset + 3),
       "12345600000000000000", "<unset>"},
      {"partition ends before the password", true,
       flash_image(std::string(10, '\x55'), "", kPswOffset), "55555555555555555555", "<unset>"},
      {"password shorter than its field", true, flash_image(std::string(10, '\0'), std::string("pw\0xyzab", 8)),
       "00000000000000000000", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kiv::test::Sandbox sb;
    if (c.present) {
      sb.write("/dev/mtdblock3", c.image);
    }
    auto out = kiv::test::run({kiv::test::bin("kiv_infogen")}, {}, {"KIV_INFOGEN_WAIT_MS=0"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(info("sn"), c.sn);
    EXPECT_EQ(info("psw"), c.psw);
  }
}

TEST_F(InfogenTest, MissingVersionFileLeavesItsKeyUnset) {
  sb_.write("/dev/mtdblock3", flash_image(std::string(10, '\x01'), "abcdefgh"));
  sb_.write("/etc/ver", "V1\n");
  sb_.write("/etc/buildtime", "today\n");
  ASSERT_EQ(run_infogen().status, 0);
  EXPECT_EQ(info("ver"), "V1");
  // An absent /etc/hwver leaves hwver unset rather than empty.
  EXPECT_EQ(info("hwver"), "<unset>");
  EXPECT_EQ(info("buildtime"), "today");
}

TEST_F(InfogenTest, ExistingPackageKeepsOtherKeys) {
  // sn is overwritten with the flash value, while unrelated keys such as smstest survive.
  sb_.write("/tmp/kiv_info", "\nconfig kiv_info 'info'\n\toption smstest 'success'\n\toption sn 'OLD'\n");
  // Two serial bytes followed by eight NULs give "01AB" and then sixteen zeros.
  sb_.write("/dev/mtdblock3", flash_image(std::string("\x01\xAB", 2) + std::string(8, '\0'), "pass1234"));
  ASSERT_EQ(run_infogen().status, 0);
  EXPECT_EQ(info("smstest"), "success");
  EXPECT_EQ(info("sn"), "01AB0000000000000000");
  EXPECT_EQ(info("psw"), "pass1234");
}

}  // namespace
