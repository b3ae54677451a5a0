/*
 * Checks the field helpers on answer lines whose spaces are already removed: fields start after
 * the first colon, are split by commas and end at the first CR, while `cut_at` rewrites every
 * matching character in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "lte.h"

using namespace kiv::lte;

// No colon gives -1, an empty value after the colon still counts as one field, and commas after
// the CR are ignored.
TEST(LteFields, CountFields) {
  struct Row {
    const char* text;
    int expected;
  } rows[] = {
      {"+CSQ:20,99\r", 2},
      {"+CREG:2,1,\"1A2B\",\"0C3D\",7\r", 5},
      {"+CPIN:READY\r", 1},
      {"+CPIN:\r", 1},
      {"RING\r", -1},
      {"+COPS:0,0,\"X\",7\rtrailing,more,commas", 4},
      {"", -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(count_fields(r.text), r.expected) << r.text;
  }
}

TEST(LteFields, GetField) {
  struct Row {
    int n;
    const char* text;
    int rc;
    const char* value;
  } rows[] = {
      {1, "+CSQ:20,99\r", 0, "20"},
      {2, "+CSQ:20,99\r", 0, "99"},
      {3, "+CSQ:20,99\r", -1, ""},
      {0, "+CSQ:20,99\r", -1, ""},
      {3, "+COPS:0,0,\"CHN-UNICOM\",7\r", 0, "CHN-UNICOM"},
      {1, "+CNUM:\"\",\"+8613800000000\",145\r", 0, "\"\""},  // two characters: quotes stay
      {1, "+X:\"a\"\r", 0, "a"},
      {1, "no colon", -1, ""},
      {2, "+CSQ:20\r,99", -1, ""},  // fields end at the CR
  };
  for (const Row& r : rows) {
    // Seeded with "junk" so the failing rows show that the helper writes "" into the destination.
    char buf[32] = "junk";
    EXPECT_EQ(get_field(r.n, r.text, buf, sizeof(buf)), r.rc) << r.text << " #" << r.n;
    // Surrounding quotes are removed from a quoted value ("a"), but an empty quoted value stays as
    // its two quote characters.
    EXPECT_STREQ(buf, r.value) << r.text << " #" << r.n;
  }
}

TEST(LteFields, GetFieldCutsToDestination) {
  char small[5];
  // The copy is cut to the destination size minus one for the NUL: 5 bytes leave 4 digits.
  ASSERT_EQ(get_field(1, "+QCCID:89860117851014783481\r", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "8986");
}

TEST(LteFields, CutAtReplacesEveryOccurrence) {
  char text[] = "a\rb\rc";
  // Every CR becomes a NUL, so the string ends after "a".
  cut_at(text, '\r', '\0');
  EXPECT_STREQ(text, "a");
  char t2[] = "1,2,3";
  cut_at(t2, ',', ';');
  EXPECT_STREQ(t2, "1;2;3");
}
