// Hex text in both letter cases, the decoders' strictness, and texts copied
// into fixed fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/hex.h"
#include "kiv/text.h"

namespace {

using kiv::HexCase;

TEST(Hex, EncodesInTheCaseAskedWithAnOptionalSeparator) {
  // The explicit length keeps the leading zero byte.
  const std::string bytes("\x00\x1f\xa0\xff", 4);
  EXPECT_EQ(kiv::hex_encode(bytes, HexCase::Upper), "001FA0FF");
  EXPECT_EQ(kiv::hex_encode(bytes, HexCase::Lower), "001fa0ff");
  EXPECT_EQ(kiv::hex_encode(bytes, HexCase::Lower, ' '), "00 1f a0 ff");
  EXPECT_EQ(kiv::hex_encode("", HexCase::Upper, ' '), "");
  std::string out = "x=";
  // append_hex adds the two digits of one byte to the end of the existing text.
  kiv::append_hex(out, 0xab, HexCase::Upper);
  EXPECT_EQ(out, "x=AB");
}

TEST(Hex, EncodesIntoAFieldOnlyWholeBytesBeforeTheNul) {
  const uint8_t bytes[] = {0x12, 0x34, 0xab};
  struct Case {
    size_t capacity;
    const char* want;
  };
  // The capacity includes the NUL. 7 holds six digits and the NUL; 6 and 5 hold only four digits,
  // since a third byte needs two digits plus the NUL. 2 and 1 hold just the NUL. The return value
  // is the number of digits written.
  for (const Case& c : {Case{7, "1234ab"}, Case{6, "1234"}, Case{5, "1234"}, Case{2, ""}, Case{1, ""}}) {
    char field[8];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(kiv::hex_encode_to(bytes, 3, field, c.capacity, HexCase::Lower), std::strlen(c.want));
    EXPECT_STREQ(field, c.want) << c.capacity;
    // The field is prefilled with '#', so any write at the capacity index would show here.
    EXPECT_EQ(field[c.capacity], '#') << "nothing written past the field";
  }
  // A null output gets nothing written and returns 0.
  EXPECT_EQ(kiv::hex_encode_to(bytes, 3, nullptr, 8, HexCase::Upper), 0u);
}

TEST(Hex, StrictDecodeTakesOnlyPairsOfDigits) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  };
  // An odd length, a non-hex character or a blank fails; both letter cases are accepted, and empty
  // text succeeds with empty output.
  const Case cases[] = {
      {"", true, ""},          {"00ff7A", true, std::string("\x00\xff\x7a", 3)},
      {"0", false, ""},        {"0g", false, ""},
      {"00 11", false, ""},    {"AbCd", true, "\xab\xcd"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kiv::hex_decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(Hex, SeparatedDecodeAllowsBlanksAndColonsBetweenPairsOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::string want;
  };
  // Blanks, including tabs, are allowed at both ends and between pairs. A blank inside a pair, a
  // dash or a dangling digit fails.
  const Case cases[] = {
      {"01 c2:00", true, std::string("\x01\xc2\x00", 3)},
      {" 01\t02 ", true, "\x01\x02"},
      {"0 1", false, ""},
      {"012", false, ""},
      {"01-02", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kiv::hex_decode_separated(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(Hex, PrefixDecodeStopsAtTheFirstBadPairOrTheCapacity) {
  // Decoding stops at the first pair that is not two hex digits and returns what came before it.
  EXPECT_EQ(kiv::hex_decode_prefix("4142zz43"), "AB");
  EXPECT_EQ(kiv::hex_decode_prefix("41424"), "AB") << "a lone last digit is dropped";
  EXPECT_EQ(kiv::hex_decode_prefix("x1"), "");
  uint8_t out[2] = {};
  // With an output buffer, decoding stops at its capacity and returns the number of bytes stored.
  EXPECT_EQ(kiv::hex_decode_prefix("a1b2c3", out, sizeof out), 2u);
  EXPECT_EQ(out[0], 0xa1);
  EXPECT_EQ(out[1], 0xb2);
  EXPECT_EQ(kiv::hex_value('F'), 15);
  EXPECT_EQ(kiv::hex_value('g'), -1);
}

TEST(CopyText, CutsAtCapacityLessOneAndAlwaysTerminates) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A field of 4 holds three characters plus the NUL, so longer texts are cut to "abc"; the
  // string_view and C-string forms must agree.
  for (const Case& c : {Case{"", ""}, Case{"abc", "abc"}, Case{"abcd", "abc"}, Case{"abcdefgh", "abc"}}) {
    char field[4];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(kiv::copy_text(field, std::string_view(c.text)), std::strlen(c.want));
    EXPECT_STREQ(field, c.want);
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(kiv::copy_text(field, c.text), std::strlen(c.want));
    EXPECT_STREQ(field, c.want);
  }
}

TEST(CopyText, KeepsEmbeddedBytesAndToleratesNullAndEmptyFields) {
  char field[8];
  kiv::copy_text(field, std::string_view("a\0b", 3));
  // memcmp is used because strcmp would stop at the embedded NUL that the string_view copy keeps.
  EXPECT_EQ(std::memcmp(field, "a\0b\0", 4), 0);
  kiv::copy_text(field, static_cast<const char*>(nullptr));
  EXPECT_STREQ(field, "");
  // A zero capacity or a null field writes nothing and returns 0.
  EXPECT_EQ(kiv::copy_text(field, 0, "abc"), 0u);
  EXPECT_EQ(kiv::copy_text(nullptr, 8, "abc"), 0u);
  // A source that is not terminated within the field's reach is read no
  // further than the field holds.
  const char unterminated[3] = {'x', 'y', 'z'};
  char small[3];
  // Three bytes of room hold two characters plus the NUL, so only the first two bytes of the
  // unterminated source are read.
  EXPECT_EQ(kiv::copy_text(small, sizeof small, unterminated), 2u);
  EXPECT_STREQ(small, "xy");
}

}  // namespace
