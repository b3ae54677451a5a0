/*
 * Runs mtdmark against a 1 KiB image of 0xFF bytes at the sandbox's /dev/mtdblock2, then compares
 * the whole image, so a byte written anywhere outside the mark fails the test. A mark of up to
 * eight characters lands at offset 448 and its length is printed. Bad arguments and a missing
 * partition both exit with status 1 and a message.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace {

using kiv::test::bin;
using kiv::test::run;

// Flash partition 2 as a 1 KiB image of 0xFF bytes.
class Mtdmark : public ::testing::Test {
 protected:
  void SetUp() override { sb.write("/dev/mtdblock2", blank); }
  kiv::test::Sandbox sb;
  // Built after sb, which is declared first, and written into the partition by SetUp before each
  // test.
  const std::string blank = std::string(1024, '\xff');
};

TEST_F(Mtdmark, EightCharactersLandAtOffset448) {
  auto r = run({bin("mtdmark"), "ABCDEFGH"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "w_len is 8\n");
  std::string expected = blank;
  expected.replace(448, 8, "ABCDEFGH");
  EXPECT_EQ(sb.read("/dev/mtdblock2"), expected);
}

TEST_F(Mtdmark, ShorterMarkWritesOnlyItsCharacters) {
  ASSERT_EQ(run({bin("mtdmark"), "ab"}).out, "w_len is 2\n");
  std::string expected = blank;
  // Only the mark's own bytes are replaced, so the six bytes after a two-character mark stay 0xFF.
  expected.replace(448, 2, "ab");
  EXPECT_EQ(sb.read("/dev/mtdblock2"), expected);
}

TEST_F(Mtdmark, BadArgumentsAreRefusedAndNothingIsWritten) {
  // Nine characters, no argument and two arguments all draw the same message.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {bin("mtdmark"), "ABCDEFGHI"}, {bin("mtdmark")}, {bin("mtdmark"), "a", "b"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "argv[1] error, exit(1)\n");
  }
  EXPECT_EQ(sb.read("/dev/mtdblock2"), blank);
}

TEST(MtdmarkDevice, MissingPartitionIsReported) {
  // This sandbox never gets a partition file, so mtdmark cannot open it.
  kiv::test::Sandbox sb;
  auto r = run({bin("mtdmark"), "ABC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Open mtd error\n");
}

}  // namespace
