// The shell commands behind the shipped command password: refused to the
// network and SMS sources, kept for the serial side and atcli; a password of
// the user's own opens them everywhere.
#include <gtest/gtest.h>

#include <string>

#include "at_engine_fixture.h"

namespace kiv::test {
namespace {

class RemoteShell : public AtSandbox {};

constexpr const char* kRefused = "\r\n+ERR:4\r\n";

TEST_F(RemoteShell, RefusedFromNetworkAndSmsOnlyWhileTheShippedPasswordIsInForce) {
  put("kiv_dtu.basic.cmdpw_default", "demo.ab#");
  struct Case {
    const char* own_password;  // kiv_dtu.basic.cmdpw ("" unset)
    uint32_t source;
    bool refused;
  };
  const Case cases[] = {
      {"", AT_SOURCE_NETWORK, true},         {"", AT_SOURCE_SMS, true},
      {"", AT_SOURCE_DAEMON, false},         {"", AT_SOURCE_ATCLI, false},
      {"demo.ab#", AT_SOURCE_NETWORK, true},  // the shipped value set by hand is still public
      {"own.pw#9", AT_SOURCE_NETWORK, false}, {"own.pw#9", AT_SOURCE_SMS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("password '") + c.own_password + "', source " + std::to_string(c.source));
    put("kiv_dtu.basic.cmdpw", c.own_password);
    for (const char* cmd : {"AT+LINUXCMP=printf ok\r\n", "AT+LINUXCMD=true\r\n", "AT+IPTCMD=-L\r\n"}) {
      const std::string answer = at(cmd, c.source);
      if (c.refused) {
        EXPECT_EQ(answer, kRefused) << cmd;
      } else {
        EXPECT_NE(answer, kRefused) << cmd;
      }
    }
    // Every other command works with any password.
    EXPECT_EQ(at("AT\r\n", c.source), "\r\nOK\r\n");
  }
  EXPECT_EQ(at("AT+LINUXCMP=printf ok\r\n", AT_SOURCE_ATCLI), "ok\r\n\r\n");
}

}  // namespace
}  // namespace kiv::test
