/*
 * Runs the built samenet program as a child process with an address, a mask and a server address,
 * and checks what it prints and its exit status. Each SameNetCase becomes one instance of the
 * parameterized test Answers, and the mask is given either as a prefix length or in dotted form. A
 * separate test checks that a wrong number of arguments prints the usage line and fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace {

// The first three fields are passed as the three arguments in this order; answer must equal the
// whole standard output exactly, and none of the answers ends in a newline.
struct SameNetCase {
  const char* address;
  const char* mask;
  const char* server;
  const char* answer;
};

class SameNet : public ::testing::TestWithParam<SameNetCase> {};

TEST_P(SameNet, Answers) {
  const auto& c = GetParam();
  // Status 0 is expected for every case, the malformed ones included, so the verdict is carried
  // only by the printed word and never by the exit status.
  auto r = kiv::test::run({kiv::test::bin("samenet"), c.address, c.mask, c.server});
  EXPECT_EQ(r.status, 0);
  // The three arguments are streamed so that a failure names its input, since a test instance is
  // otherwise identified only by its index.
  EXPECT_EQ(r.out, c.answer) << c.address << " " << c.mask << " " << c.server;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameNet,
    ::testing::Values(
        SameNetCase{"192.168.1.1", "24", "192.168.1.20", "true"},
        SameNetCase{"192.168.1.1", "24", "192.168.2.20", "false"},
        // The network address is excluded, the broadcast address is not.
        SameNetCase{"192.168.1.1", "255.255.255.0", "192.168.1.0", "false"},
        SameNetCase{"192.168.1.1", "255.255.255.0", "192.168.1.255", "true"},
        SameNetCase{"192.168.1.1", "255.255.255.0", "192.168.0.255", "false"},
        SameNetCase{"10.1.2.3", "8", "10.200.0.1", "true"},
        SameNetCase{"10.1.2.3", "255.0.0.0", "11.0.0.0", "false"},
        SameNetCase{"172.16.5.4", "255.255.240.0", "172.16.15.254", "true"},
        SameNetCase{"192.168.1.0", "31", "192.168.1.1", "true"},
        // Prefixes 32 and 0 give a range of one address: never true.
        SameNetCase{"192.168.1.1", "32", "192.168.1.1", "false"},
        SameNetCase{"192.168.1.1", "255.255.255.255", "192.168.1.2", "false"},
        SameNetCase{"192.168.1.1", "0", "10.0.0.1", "false"},
        SameNetCase{"192.168.1.1", "0", "0.0.0.1", "false"},
        // Text that is no address or prefix.
        SameNetCase{"192.168.1.1", "33", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1", "99", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1", "-1", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1", "2x", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1", "", "192.168.1.20", "false"},
        SameNetCase{"a.b.c.d", "24", "0.0.0.20", "false"},
        SameNetCase{"192.168.1.1", "24", "192.168.1.x", "false"},
        SameNetCase{"192.168.1.300", "24", "192.168.1.20", "false"},
        SameNetCase{"192.168.1", "24", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1.1", "24", "192.168.1.20", "false"},
        SameNetCase{"192.168.1.1", "255.255.255.0", "192.168..20", "false"},
        SameNetCase{"99999999999999999999", "24", "192.168.1.20", "false"}));

// The three lists hold zero, two and four arguments after the program name; none holds the three
// the program takes.
TEST(SameNetUsage, WrongArgumentCountPrintsTheUsageLine) {
  for (const auto& args : {std::vector<std::string>{kiv::test::bin("samenet")},
                           std::vector<std::string>{kiv::test::bin("samenet"), "1.1.1.1", "24"},
                           std::vector<std::string>{kiv::test::bin("samenet"), "a", "b", "c", "d"}}) {
    auto r = kiv::test::run(args);
    EXPECT_EQ(r.out, "usage:samenet \"wangw\" \"mask\" \"server\"\n");
    // Only a nonzero status is required, not a particular value.
    EXPECT_NE(r.status, 0);
  }
}

}  // namespace
