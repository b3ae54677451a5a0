// Option access: the command-tool family, the library family and their
// helpers, over configuration files written into a sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv/param.h"
#include "kiv/profile.h"
#include "sandbox.h"

namespace {

// Selects a program variant for one test and restores the standard one.
class ProfileScope {
 public:
  // Sets the process-wide program variant. The destructor resets to Standard rather than to the
  // earlier variant, so a scope nested inside another leaves Standard behind when it ends.
  explicit ProfileScope(kiv::Profile p) { kiv::set_program_profile(p); }
  ~ProfileScope() { kiv::set_program_profile(kiv::Profile::Standard); }
  // Copying is disabled so that each scope resets the variant exactly once.
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
};

// Package used by most tests. "flags" is 7 in section basic and 9 in section socket, "echo" exists
// only in basic, and "hosts" is a list, so reads that take the first section, take the last
// section or reject lists give different answers.
constexpr const char* kDtu =
    "config uart2 'uart2'\n"
    "\toption baud '115200'\n"
    "\toption data '8'\n"
    "\n"
    "config basic 'basic'\n"
    "\toption echo 'ON'\n"
    "\toption cmdpw 'demo.ab#'\n"
    "\toption flags '7'\n"
    "\n"
    "config socket 'socket'\n"
    "\toption sa_server 'example.org'\n"
    "\toption flags '9'\n"
    "\tlist hosts 'a'\n"
    "\tlist hosts 'b c'\n";

// Three anonymous sections of types apnset, other and apnset. Counting sections of every type
// makes index 1 the "middle" one; counting only apnset sections makes it "last".
constexpr const char* kApn =
    "config apnset\n"
    "\toption username 'first'\n"
    "\n"
    "config other\n"
    "\toption username 'middle'\n"
    "\n"
    "config apnset\n"
    "\toption username 'last'\n";

class ParamTest : public ::testing::Test {
 protected:
  // Both packages are written before every test. gtest builds a new fixture for each test, so a
  // write in one test never reaches another.
  void SetUp() override {
    sb_.write("/etc/config/kiv_dtu", kDtu);
    sb_.write("/etc/config/apnset", kApn);
  }
  // Reads through the command-tool family and returns the text up to the first NUL. Because of the
  // 'x' fill, a test expecting "" relies on Para_Get writing a terminator even when nothing is
  // found.
  std::string get(const char* path, size_t n = 256) {
    std::vector<char> buf(n, 'x');
    Para_Get(path, buf.data(), n);
    return std::string(buf.data());
  }
  kiv::test::Sandbox sb_;
};

// ---- command-tool family ------------------------------------------------------

TEST_F(ParamTest, ParaGetReadsValuesListsAndNothingForUnsetOrOverlongPaths) {
  EXPECT_EQ(get("kiv_dtu.uart2.baud"), "115200");
  EXPECT_EQ(get("kiv_dtu.basic.cmdpw"), "demo.ab#");
  // Tool-style addressing: the first section whose type is basic.
  EXPECT_EQ(get("kiv_dtu.@basic[0].echo"), "ON");
  EXPECT_EQ(get("kiv_dtu.socket.hosts"), "a 'b c'");  // as the tool prints a list
  // An unset option, a missing section, a missing package, a path holding '=' and an empty path
  // all read as empty text.
  EXPECT_EQ(get("kiv_dtu.uart2.none"), "");
  EXPECT_EQ(get("kiv_dtu.nosection.baud"), "");
  EXPECT_EQ(get("nopackage.a.b"), "");
  EXPECT_EQ(get("kiv_dtu.uart2.baud=1"), "");
  EXPECT_EQ(get(""), "");

  // "uci get <path> -q" must fit 200 bytes: paths up to 188 characters.
  std::string opt188 = "kiv_dtu.uart2." + std::string(188 - 14, 'o');
  // Worked limit: "uci get " (8 characters) plus a 188-character path plus " -q" (3) makes 199
  // characters, leaving the 200th byte for the terminator. opt189 is one character over.
  std::string opt189 = opt188 + "o";
  // Appends section x with options of 174 and 175 characters holding distinct values, and keeps
  // the original sections.
  sb_.write("/etc/config/kiv_dtu", std::string(kDtu) + "\nconfig uart2 'x'\n\toption " +
                                       opt188.substr(14) + " 'v'\n\toption " + opt189.substr(14) +
                                       " 'w'\n");
  // Through section x the path is 10 + 174 = 184 characters, under the limit, so the long option
  // itself is found.
  EXPECT_EQ(get(("kiv_dtu.x." + opt188.substr(14)).c_str()), "v");
  EXPECT_EQ(get(opt189.c_str()), "");
}

TEST_F(ParamTest, ParaGetKeepsTheToolReadersLimits) {
  // The line end is cut along with the value: capacity n keeps n-2 characters
  // of a value that would need exactly n-1.
  EXPECT_EQ(get("kiv_dtu.uart2.baud", 8), "115200");
  // "115200" has 6 characters, which is n-1 for n = 7, so only 5 are kept. With n = 8 the value
  // fits whole.
  EXPECT_EQ(get("kiv_dtu.uart2.baud", 7), "11520");
  // Capacity 1 leaves no room for any character.
  EXPECT_EQ(get("kiv_dtu.uart2.baud", 1), "");
}

// One row of the typed-read table for Para_Get_type.
struct TypedRead {
  const char* stored;  // nullptr: option unset
  int type;
  // Size passed for the destination. Rows may give less than the integer's width to check
  // rejection.
  size_t capacity;
  // Expected return: 1 when the value is accepted, 0 when it is rejected.
  int result;
  int64_t value;       // codes 1..3
};

// Rewrites package typed with one section t. Option v exists only when stored is non-null, which
// is how rows test an unset option.
void write_typed_value(const kiv::test::Sandbox& sb, const char* stored) {
  std::string pkg = "config t 't'\n";
  if (stored != nullptr) {
    pkg += std::string("\toption v '") + stored + "'\n";
  }
  sb.write("/etc/config/typed", pkg);
}

// Reads the stored integer back at the width of the type code. memcpy avoids reading a wider
// integer through an unaligned byte pointer, and any code other than U8 or U16 is read as a 32-bit
// value.
int64_t read_integer(const unsigned char* buf, int type) {
  if (type == PARA_TYPE_U8) return buf[0];
  if (type == PARA_TYPE_U16) {
    uint16_t v;
    std::memcpy(&v, buf, sizeof v);
    return v;
  }
  int32_t v;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

TEST_F(ParamTest, ParaGetTypeIntegerCodesAcceptOrLeaveTheDestination) {
  // Text length counts apart from the value. "012345" is rejected for U16 although 12345 fits,
  // "9999999999" is accepted and clamped to 2147483647, and the 11-digit text is rejected. Leading
  // digits are taken from "7x", and an unset option reads as 0 with result 1.
  const TypedRead rows[] = {
      {"255", PARA_TYPE_U8, 1, 1, 255},
      {"256", PARA_TYPE_U8, 1, 0, 0},
      {"1000", PARA_TYPE_U8, 1, 0, 0},
      {"7x", PARA_TYPE_U8, 1, 1, 7},
      {nullptr, PARA_TYPE_U8, 1, 1, 0},
      {"65535", PARA_TYPE_U16, 2, 1, 65535},
      {"65536", PARA_TYPE_U16, 2, 0, 0},
      {"012345", PARA_TYPE_U16, 2, 0, 0},
      {"-1", PARA_TYPE_U16, 2, 1, 65535},  // atoi of a sign, as the platform stores it
      {"2147483647", PARA_TYPE_I32, 4, 1, 2147483647},
      {"-5", PARA_TYPE_I32, 4, 1, -5},
      {"9999999999", PARA_TYPE_I32, 4, 1, 2147483647},
      {"12345678901", PARA_TYPE_I32, 4, 0, 0},
      {nullptr, PARA_TYPE_I32, 4, 1, 0},
      {"5", PARA_TYPE_I32, 2, 0, 0},  // capacity below the integer's width
      {"5", 9, 4, 0, 0},              // unknown code
  };
  // Each row runs under both variants, which differ only in what a rejected read leaves in the
  // destination.
  for (kiv::Profile profile : {kiv::Profile::Standard, kiv::Profile::Dtu}) {
    ProfileScope scope(profile);
    for (const TypedRead& row : rows) {
      SCOPED_TRACE(std::string(row.stored ? row.stored : "(unset)") + " code " +
                   std::to_string(row.type) + (profile == kiv::Profile::Dtu ? " dtu" : ""));
      // The package is rewritten for each row, so each read sees only that row's stored text.
      write_typed_value(sb_, row.stored);
      unsigned char buf[8];
      // The 0xAB fill shows which bytes the call wrote or cleared. Capacities never exceed 4, so
      // on a rejected read every byte from the capacity up to byte 7 must stay 0xAB.
      std::memset(buf, 0xAB, sizeof buf);
      EXPECT_EQ(Para_Get_type("typed.t.v", buf, row.capacity, row.type), row.result);
      if (row.result == 1) {
        EXPECT_EQ(read_integer(buf, row.type), row.value);
      } else if (profile == kiv::Profile::Standard) {
        for (unsigned char b : buf) EXPECT_EQ(b, 0xAB);
      } else {
        // The DTU variant clears the whole capacity first, and only that.
        for (size_t i = 0; i < sizeof buf; ++i) EXPECT_EQ(buf[i], i < row.capacity ? 0 : 0xAB);
      }
    }
  }
}

TEST_F(ParamTest, ParaGetTypeTextNeedsRoomForTheTerminator) {
  for (kiv::Profile profile : {kiv::Profile::Standard, kiv::Profile::Dtu}) {
    ProfileScope scope(profile);
    write_typed_value(sb_, "abcde");
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    // "abcde" needs 6 bytes with its terminator, exactly this capacity.
    EXPECT_EQ(Para_Get_type("typed.t.v", buf, 6, PARA_TYPE_TEXT), 1);
    EXPECT_STREQ(buf, "abcde");

    std::memset(buf, 'z', sizeof buf);
    // One byte short, so the read is rejected. The DTU variant zeroes the 5 bytes it was given and
    // the standard variant leaves them, and byte 5 stays untouched in both.
    EXPECT_EQ(Para_Get_type("typed.t.v", buf, 5, PARA_TYPE_TEXT), 0);
    EXPECT_EQ(std::string(buf, 5), profile == kiv::Profile::Dtu ? std::string(5, '\0') : "zzzzz");
    EXPECT_EQ(buf[5], 'z');

    // An unset option is accepted as empty text.
    write_typed_value(sb_, nullptr);
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(Para_Get_type("typed.t.v", buf, sizeof buf, PARA_TYPE_TEXT), 1);
    EXPECT_STREQ(buf, "");
  }
}

TEST_F(ParamTest, ParaSetTypeWritesDecimalTextOrTheText) {
  uint8_t b = 200;
  uint16_t w = 65535;
  int32_t i = -42;
  // Integers are stored as decimal text of the given width: 200, 65535 and -42 read back as those
  // digits.
  EXPECT_EQ(Para_Set_type("kiv_dtu.uart2.data", &b, 1, PARA_TYPE_U8), 1);
  // ft does not exist yet in uart2, so this write creates the option.
  EXPECT_EQ(Para_Set_type("kiv_dtu.uart2.ft", &w, 2, PARA_TYPE_U16), 1);
  EXPECT_EQ(Para_Set_type("kiv_dtu.uart2.baud", &i, 4, PARA_TYPE_I32), 1);
  // Length 0 is passed for text and the whole string is still written, so the length plays no part
  // for text.
  EXPECT_EQ(Para_Set_type("kiv_dtu.basic.starmsg", "hello", 0, PARA_TYPE_TEXT), 1);
  // Unknown type code 7 returns 0 and leaves echo at ON, as the last check shows.
  EXPECT_EQ(Para_Set_type("kiv_dtu.basic.echo", "OFF", 0, 7), 0);
  EXPECT_EQ(get("kiv_dtu.uart2.data"), "200");
  EXPECT_EQ(get("kiv_dtu.uart2.ft"), "65535");
  EXPECT_EQ(get("kiv_dtu.uart2.baud"), "-42");
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "hello");
  EXPECT_EQ(get("kiv_dtu.basic.echo"), "ON");
}

TEST_F(ParamTest, ParaSetCommitsAtOnceAndAnEmptyValueDeletes) {
  Para_Set("kiv_dtu.basic.nodata_rctim", "3600");
  // The file on disk holds the value right after the call, with no separate commit.
  EXPECT_NE(sb_.read("/etc/config/kiv_dtu").find("nodata_rctim '3600'"), std::string::npos);
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rctim"), "3600");
  Para_Set("kiv_dtu.basic.echo", "");
  EXPECT_EQ(get("kiv_dtu.basic.echo"), "");
  // Deleting removes the option line entirely rather than storing an empty value.
  EXPECT_EQ(sb_.read("/etc/config/kiv_dtu").find("echo"), std::string::npos);
  // A path holding '=' is not a path.
  Para_Set("kiv_dtu.basic.cmdpw=x", "y");
  EXPECT_EQ(get("kiv_dtu.basic.cmdpw"), "demo.ab#");
  // Missing section: nothing is created.
  Para_Set("kiv_dtu.nosuch.opt", "1");
  EXPECT_EQ(get("kiv_dtu.nosuch.opt"), "");
}

// Values with quotes, backslashes, shell substitutions and separators, a newline, non-ASCII text,
// padding, a leading '#' and a trailing backslash. The static vector is built once and shared by
// every iteration.
const std::vector<std::string>& hostile_values() {
  static const std::vector<std::string> values = {
      "it's",  "say \"hi\"", "back\\slash\\", "a;b", "$(touch PWNED)", "`touch PWNED`",
      "x' ; touch PWNED ; '", "two\nlines", "Grüße 中文", "  padded  ", "#not a comment",
      "trailing\\",
  };
  return values;
}

// Replaces each PWNED with the sandbox path of /pwned. A value run by a shell would then create a
// file inside the sandbox, which the round-trip test looks for at its end.
std::string with_sandbox(std::string v, const kiv::test::Sandbox& sb) {
  for (size_t p; (p = v.find("PWNED")) != std::string::npos;) {
    v.replace(p, 5, sb.path("/pwned"));
  }
  return v;
}

TEST_F(ParamTest, ValuesRoundTripExactlyAndNothingIsExecuted) {
  for (const std::string& raw : hostile_values()) {
    // Each value goes through both families: Para_Set with Para_Get, then set_param_string with
    // get_param_string. Each pair is expected to return the value byte for byte.
    const std::string value = with_sandbox(raw, sb_);
    SCOPED_TRACE(value);
    Para_Set("kiv_dtu.basic.starmsg", value.c_str());
    EXPECT_EQ(get("kiv_dtu.basic.starmsg", 1024), value);

    // The library family prints diagnostics to stdout; capturing keeps them out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_param_string("kiv_dtu.basic.heart_data", value.c_str()), 0);
    char buf[1024];
    EXPECT_EQ(get_param_string("kiv_dtu.basic.heart_data", buf, sizeof buf), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(buf, value);
  }
  // No file means none of the shell-command values was executed by any of the four calls.
  EXPECT_FALSE(sb_.exists("/pwned"));
}

TEST_F(ParamTest, ShellGetGathersAndCutsTheOutput) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  // Capacity 10 keeps 9 characters and the terminator.
  EXPECT_EQ(shell_get("printf 01234567890123456789", buf, 10), 0);
  EXPECT_STREQ(buf, "012345678");
  EXPECT_EQ(shell_get("printf 'a\\nb\\n'", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a\nb\n");
  // A command with no output yields empty text, not the earlier contents.
  EXPECT_EQ(shell_get("true", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");

  // The gathered text stays below 5120 characters: the line that would
  // reach it is not taken.
  std::vector<char> big(8192);
  // The command prints 60 lines of 101 characters (100 zeros and a newline). 50 lines make 5050
  // characters, and a 51st would reach 5151, past 5120, so it is dropped. The 8192-byte buffer is
  // large enough that only that limit cuts.
  EXPECT_EQ(shell_get("i=0; while [ $i -lt 60 ]; do printf '%0100d\\n' 0; i=$((i+1)); done",
                      big.data(), big.size()),
            0);
  EXPECT_EQ(std::strlen(big.data()), 50u * 101u);
}

TEST_F(ParamTest, GetParamCmdTakesTheFirstLine) {
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  // Only the first line is returned, with both the carriage return and the line feed removed.
  EXPECT_EQ(get_param_cmd("printf 'abc\\r\\ndef'", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
  // Capacity 5 keeps 4 characters.
  EXPECT_EQ(get_param_cmd("printf 0123456789", buf, 5), 0);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(get_param_cmd("true", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

// ---- helpers -------------------------------------------------------------------

TEST(AtoiUint32, StandardAndLteResults) {
  // Expected results under the standard variant and under the LTE variant.
  struct Row {
    const char* text;
    uint32_t standard;
    uint32_t lte;
  };
  // Standard returns 0 for empty text or a value beyond 32 bits, while LTE returns 4294967295 for
  // both. In both, parsing stops at the first non-digit ("12ab" gives 12), and a leading sign or
  // space gives 0.
  const Row rows[] = {
      {"", 0, 4294967295u},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 0, 4294967295u},
      {"5000000000", 0, 4294967295u},
      {"12ab", 12, 12},
      {"-1", 0, 0},
      {" 7", 0, 0},
      {"12345678901", 0, 4294967295u},
      {"0000000001", 1, 1},
      {"255", 255, 255},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(atoi_uint32(r.text), r.standard);
    // The scope lives in the loop body, so Standard is back in force for the first check of the
    // next row.
    ProfileScope lte(kiv::Profile::Lte);
    EXPECT_EQ(atoi_uint32(r.text), r.lte);
  }
}

TEST(StrDelChar, RemovesEveryOccurrenceAtAnyLength) {
  char small[] = "a\nb\n";
  // The return value is the new length: "ab" leaves 2.
  EXPECT_EQ(str_del_char(small, '\n'), 2u);
  EXPECT_STREQ(small, "ab");

  // Past 255 characters the position is still right.
  std::string text;
  // 600 characters with 300 commas, so characters at positions well past 255 get shifted.
  for (int i = 0; i < 300; ++i) text += "x,";
  EXPECT_EQ(str_del_char(text.data(), ','), 300u);
  EXPECT_EQ(std::string(text.c_str()), std::string(300, 'x'));

  char none[] = "abc";
  // With no match the string is unchanged and its length 3 is returned.
  EXPECT_EQ(str_del_char(none, 'z'), 3u);
  EXPECT_STREQ(none, "abc");
}

// ---- library family -------------------------------------------------------------

TEST_F(ParamTest, TextReadsTakeTheLastSectionIntegerReadsTheFirstOnly) {
  // The library family prints diagnostics; they are checked at the end of the test.
  testing::internal::CaptureStdout();
  char buf[64];
  EXPECT_EQ(get_param_string("kiv_dtu.basic.echo", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ON");
  // The section part is not compared: the option is found wherever it is.
  EXPECT_EQ(get_param_string("kiv_dtu.uart2.echo", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ON");
  // "flags" is 7 in basic and 9 in socket, and the text read returns the value from the last
  // section holding it.
  EXPECT_EQ(get_param_string("kiv_dtu.x.flags", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "9");  // the last section holding it
  // A missing option returns -1 and leaves the buffer emptied.
  EXPECT_EQ(get_param_string("kiv_dtu.basic.none", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  // A list option is not returned as text.
  EXPECT_EQ(get_param_string("kiv_dtu.socket.hosts", buf, sizeof buf), -1);  // a list

  int v = -1;
  // The integer read looks only in the first section, which is uart2 here.
  EXPECT_EQ(get_param_int("kiv_dtu.uart2.baud", &v), 0);
  EXPECT_EQ(v, 115200);
  v = -1;
  // flags is not in uart2, so the read fails and v keeps its earlier -1.
  EXPECT_EQ(get_param_int("kiv_dtu.basic.flags", &v), -1);  // not in the first section
  EXPECT_EQ(v, -1);
  // An explicit index reaches further: @basic[1] is the second section, which holds flags = 7.
  EXPECT_EQ(get_param_int("kiv_dtu.@basic[1].flags", &v), 0);
  EXPECT_EQ(v, 7);
  const std::string out = testing::internal::GetCapturedStdout();
  // bufferlen 6 is the length of "115200"; a failing read prints bufferlen 0.
  EXPECT_NE(out.find("uci get int bufferlen: 6\nget baud value 115200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uci get int bufferlen: 0\n"), std::string::npos);
}

TEST_F(ParamTest, SectionIndexCountsSectionsOfEveryType) {
  char buf[64];
  // Index n counts sections of any type: [1] is the section of type other, [-1] is the last
  // section, and [5] is past the end.
  EXPECT_EQ(get_param_string("apnset.@apnset[0].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(get_param_string("apnset.@apnset[1].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "middle");
  EXPECT_EQ(get_param_string("apnset.@apnset[-1].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(get_param_string("apnset.@apnset[5].username", buf, sizeof buf), -1);

  // The type form without an index fails and leaves the buffer as it was.
  std::strcpy(buf, "kept");
  EXPECT_EQ(get_param_string("apnset.@apnset.username", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "kept");
  int v = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_param_int("apnset.@apnset.username", &v), -1);
  EXPECT_EQ(get_param_string("apnset.apnset", buf, sizeof buf), -1);  // no option part
  EXPECT_EQ(get_param_int("apnset", &v), -1);
  // The three failing calls print one line between them, naming a null option.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get (null) value failed\n");
}

TEST_F(ParamTest, IntegerWritesAndTheirDiagnostics) {
  testing::internal::CaptureStdout();
  // Negative and zero values are written as decimal text.
  EXPECT_EQ(set_param_int("kiv_dtu.basic.heart_period", -5), 0);
  EXPECT_EQ(get("kiv_dtu.basic.heart_period"), "-5");
  EXPECT_EQ(set_param_int("kiv_dtu.basic.heart_period", 0), 0);
  EXPECT_EQ(get("kiv_dtu.basic.heart_period"), "0");
  // Each write prints the split path, the formatted value, both return codes and a final ok line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "p=kiv_dtu, s=basic, o=heart_period\ntmp=-5\n"
            "uci_set ret(0)\nuci_commit ret(0)\nset kiv_dtu.basic.heart_period ok\n"
            "p=kiv_dtu, s=basic, o=heart_period\ntmp=0\n"
            "uci_set ret(0)\nuci_commit ret(0)\nset kiv_dtu.basic.heart_period ok\n");
}

TEST_F(ParamTest, WritesThatCannotHappenAreReportedAsFailures) {
  testing::internal::CaptureStdout();
  // A null option name returns 1, set apart from the -1 failures below.
  EXPECT_EQ(set_param("kiv_dtu", "basic", nullptr, "1"), 1);
  // Writes into a missing section or package, writes with no option part, a control character in
  // the name or an '=' in the path all return -1.
  EXPECT_EQ(set_param("kiv_dtu", "nosuch", "opt", "1"), -1);
  EXPECT_EQ(set_param_string("kiv_dtu.nosuch.opt", "1"), -1);
  EXPECT_EQ(set_param_string("nopkg.a.b", "1"), -1);
  EXPECT_EQ(set_param_string("kiv_dtu.basic", "1"), -1);  // no option: no section is made
  EXPECT_EQ(set_param_string("kiv_dtu.basic.bad\001", "1"), -1);
  EXPECT_EQ(set_param_int("kiv_dtu.basic.x=y", 1), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // ret(2) is printed for a failing uci_set, and the failing path is echoed with err.
  EXPECT_NE(out.find("uci_set ret(2)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set kiv_dtu.nosuch.opt err\n"), std::string::npos) << out;
  // No failing write reaches a commit.
  EXPECT_EQ(out.find("uci_commit"), std::string::npos) << out;
  // Section basic still has type basic, so the write with no option part did not retype the
  // section.
  EXPECT_EQ(get("kiv_dtu.basic"), "basic");  // section type unchanged
  EXPECT_EQ(get("kiv_dtu.nosuch.opt"), "");
}

TEST_F(ParamTest, ExtendedSectionWritesSucceedOnTheSecondAttempt) {
  // The write resolves @apnset[1] as the tool does (second section of that
  // type); the library family's read counts sections of every type.
  testing::internal::CaptureStdout();
  // Returns 0 although the first attempt prints a failure; the second attempt, which prints
  // nothing, succeeds.
  const int r = set_param_string("apnset.@apnset[1].username", "new user");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "uci_set ret(2)\nset apnset.@apnset[1].username err\n");
  char buf[32];
  // The value lands in the second apnset section, which the library family's own reads number 2.
  // Index 1 still holds middle.
  EXPECT_EQ(get_param_string("apnset.@apnset[2].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "new user");
  EXPECT_EQ(get_param_string("apnset.@apnset[1].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "middle");
}

TEST_F(ParamTest, NamedSectionAndWholePathReads) {
  char buf[64] = {};
  testing::internal::CaptureStdout();
  // Reads by section name. Both calls print the names basic and socket, and only this first call
  // also prints its success line.
  EXPECT_EQ(get_uci_param_new("kiv_dtu", "socket", "flags", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "9");
  std::memset(buf, 0, sizeof buf);
  // uart2 has no flags, yet the call still returns 0 and leaves the buffer empty.
  EXPECT_EQ(get_uci_param_new("kiv_dtu", "uart2", "flags", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(get_uci_param_new("nopkg", "a", "b", buf, sizeof buf), 3);  // Entry not found
  // A null section returns 1.
  EXPECT_EQ(get_uci_param_new("kiv_dtu", nullptr, "b", buf, sizeof buf), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get section name: basic\nget section name: socket\n"
            "get kiv_dtu cfg ok, flags: 9\n"
            "get section name: basic\nget section name: socket\n");

  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(get_uci_param_ptr("apnset.@apnset[1].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "last");  // the tool's own counting: sections of that type
  std::memset(buf, 0, sizeof buf);
  // Capacity 4 keeps 3 characters of 115200.
  EXPECT_EQ(get_uci_param_ptr("kiv_dtu.uart2.baud", buf, 4), 0);
  EXPECT_STREQ(buf, "115");
  testing::internal::CaptureStderr();
  // A missing option prints the message to stderr and returns -1; a null path returns 1.
  EXPECT_EQ(get_uci_param_ptr("kiv_dtu.uart2.none", buf, sizeof buf), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no found!\n: Entry not found\n");
  EXPECT_EQ(get_uci_param_ptr(nullptr, buf, sizeof buf), 1);
}

TEST_F(ParamTest, GetUciParamIndexSelectsOneSection) {
  char buf[8];
  std::memset(buf, 0, sizeof buf);
  // The section name is not used. The last argument picks the section by its place among all
  // sections: 1 is basic, holding 7, and 0 is uart2, which has no flags and reads as empty with
  // return 0.
  EXPECT_EQ(get_uci_param("kiv_dtu", "any", "flags", buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "7");
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(get_uci_param("kiv_dtu", "any", "flags", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "");
  // With index -1 cmdpw is found in basic, and capacity 5 keeps 4 characters.
  EXPECT_EQ(get_uci_param("kiv_dtu", "any", "cmdpw", buf, 5, -1), 0);
  EXPECT_STREQ(buf, "demo");  // at most capacity-1 characters
  // A missing package still returns 0; only a null section returns 1.
  EXPECT_EQ(get_uci_param("nopkg", "any", "x", buf, sizeof buf, -1), 0);
  EXPECT_EQ(get_uci_param("kiv_dtu", nullptr, "x", buf, sizeof buf, -1), 1);
}

TEST_F(ParamTest, CloudVariantIgnoresIndexesAndPrintsWhatItFinds) {
  ProfileScope cloud(kiv::Profile::Cloud);
  char buf[64];
  testing::internal::CaptureStdout();
  std::memset(buf, 0, sizeof buf);
  // Index 0 is ignored: every matching section is printed, and the last one, socket with 9, is
  // kept.
  EXPECT_EQ(get_uci_param("kiv_dtu", "any", "flags", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "9");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get kiv_dtu cfg ok, flags: 7\nget kiv_dtu cfg ok, flags: 9\n");

  testing::internal::CaptureStdout();
  // No @type[n] rule: the section part is ignored, the last match wins.
  EXPECT_EQ(get_param_string("apnset.@apnset[0].username", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "last");
  // The type form without an index, rejected by the standard variant, succeeds here.
  EXPECT_EQ(get_param_string("apnset.@apnset.username", buf, sizeof buf), 0);
  int v = 0;
  // Integer reads also search past the first section and return 9.
  EXPECT_EQ(get_param_int("kiv_dtu.basic.flags", &v), 0);  // not only the first section
  EXPECT_EQ(v, 9);
  // A path with no option part still fails.
  EXPECT_EQ(get_param_string("kiv_dtu.basic", buf, sizeof buf), -1);
  std::string out = testing::internal::GetCapturedStdout();
  // bufferlen 4 is the length of "last".
  EXPECT_NE(out.find("uci get string bufferlen: 4\nget username value last\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("get (null) value failed\n"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  EXPECT_EQ(get_param_cmd("printf 'abc\\ndef'", buf, sizeof buf), 0);
  EXPECT_EQ(get_param_cmd("printf 0123456789", buf, 5), 0);
  // The Cloud variant prints each line it returns, with one end-of-stream notice before them.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fp return eof\nabc\n0123\n");
}

TEST_F(ParamTest, MalformedPackageNeverBreaksAReader) {
  // An option with an unterminated quote is followed by a control character in a section header,
  // so the whole package fails to parse.
  sb_.write("/etc/config/broken", "config t 's'\n\toption a 'unterminated\nconfig \x01\n");
  char buf[16];
  int v = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(get("broken.s.a"), "");
  unsigned char byte = 9;
  // Para_Get_type treats the unreadable package as an unset option: it returns 1 and writes 0.
  EXPECT_EQ(Para_Get_type("broken.s.a", &byte, 1, PARA_TYPE_U8), 1);  // reads as unset
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(get_param_string("broken.s.a", buf, sizeof buf), -1);
  EXPECT_EQ(get_param_int("broken.s.a", &v), -1);
  // get_uci_param returns 0 even here, while get_uci_param_new returns 5 and the other readers
  // return -1.
  EXPECT_EQ(get_uci_param("broken", "s", "a", buf, sizeof buf, -1), 0);
  EXPECT_EQ(get_uci_param_new("broken", "s", "a", buf, sizeof buf), 5);  // Parse error
  EXPECT_EQ(get_uci_param_ptr("broken.s.a", buf, sizeof buf), -1);
  EXPECT_EQ(set_param_string("broken.s.a", "x"), -1);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // stderr begins with the parse error message.
  EXPECT_EQ(err.rfind("no found!\n: Parse error", 0), 0u) << err;
}

}  // namespace
