// The binary MQTT login password.
#include <gtest/gtest.h>

#include <string>

#include "session.h"

namespace {

using namespace std::string_literals;

TEST(LoginPassword, LayoutByteForByte) {
  struct Case {
    int heart;
    const char* psw;
    const char* version;
    std::string want;
  } cases[] = {
      // MD5("pw123456") = 94F9A918 EE6B78C2DBF04AF5 4D833A5E: bytes 4..11 in hex.
      {30, "pw123456", "V1.2.3", "\x01\x00\x00\x1e"s + "EE6B78C2DBF04AF5" + "\x06" + "V1.2.3"},
      // Heart time above 255: most significant byte first.
      {0x1234, "sim8Pw42", "V2.0.0-rc1", "\x01\x00\x12\x34"s + "308493D7E6218DCC" + "\x0a" + "V2.0.0-rc1"},
      // Empty version: the length byte 0 ends the password.
      {60, "pw123456", "", "\x01\x00\x00\x3c"s + "EE6B78C2DBF04AF5" + "\x00"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::cloud::login_password(c.heart, c.psw, c.version), c.want) << c.psw << " " << c.version;
  }
}

TEST(LoginPassword, OnlyTheFirstEightCharactersOfThePasswordCount) {
  EXPECT_EQ(kiv::cloud::login_password(30, "pw123456-and-more", "V1"), kiv::cloud::login_password(30, "pw123456", "V1"));
}

}  // namespace
