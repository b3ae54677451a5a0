/*
 * Runs the validators over tables of input texts, checking for each text the 1 or 0 it must
 * return. Every table ends with the same check that a null text is refused.
 */
#include <gtest/gtest.h>

#include "kiv/validate.h"

namespace {

// A text paired with the 1 or 0 the validator must return for it.
struct Row {
  const char* text;
  int expected;
};

using Validator = int (*)(const char*);

// The message names the validator and the text, so a failing row can be found among many.
void check_rows(const char* name, Validator fn, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(fn(r.text), r.expected) << name << "(\"" << (r.text ? r.text : "<null>") << "\")";
  }
  EXPECT_EQ(fn(nullptr), 0) << name << " must refuse a null text";
}

TEST(Validate, IsDigit) {
  check_rows("IsDigit", kiv::IsDigit,
             {{"0", 1}, {"0123456789", 1}, {"", 0}, {"12a", 0}, {"-1", 0}, {" 1", 0}, {"1.5", 0},
              {"\xd9\xa3", 0}});
}

// Octets are read as numbers, so a leading zero passes here but fails in CheckData_Ipaddr.
// Trailing spaces, extra dots and negative octets fail.
TEST(Validate, IsValidIpv4) {
  check_rows("IsValidIpv4", kiv::IsValidIpv4,
             {{"0.0.0.0", 1},
              {"192.168.1.1", 1},
              {"255.255.255.255", 1},
              {"01.2.3.4", 1},  // leading zeros read as decimal
              {"1.2.3.4x", 0},
              {"1.2.3.4 ", 0},
              {"1.2.3.4.", 0},
              {"1.2.3", 0},
              {"256.1.1.1", 0},
              {"1.2.3.99999999999999999999", 0},
              {"-1.2.3.4", 0},
              {"1.2.3.-0", 0},
              {"1..2.3", 0},
              {"a.b.c.d", 0},
              {"", 0}});
}

TEST(Validate, WordAndApnCharacterSets) {
  check_rows("IsNumOrEnWord", kiv::IsNumOrEnWord,
             {{"abcXYZ019", 1}, {"", 0}, {"ab-c", 0}, {"a b", 0}, {"\xe4\xb8\xad", 0}});
  check_rows("IsApn", kiv::IsApn,
             {{"cmnet", 1}, {"3gnet.mnc-01#x", 1}, {"", 0}, {"user@apn", 0}, {"a_b", 0}, {"a b", 0}});
  // Both CheckData validators accept an empty text, while IsApn refuses it. CheckData_Apn also
  // allows '@', which IsApn does not.
  check_rows("CheckData_Pwd", kiv::CheckData_Pwd,
             {{"", 1}, {"Passw0rd", 1}, {"pass word", 0}, {"p@ss", 0}, {"\xc3\xa9", 0}});
  check_rows("CheckData_Apn", kiv::CheckData_Apn,
             {{"", 1}, {"user@apn.net", 1}, {"a-b.c#d", 1}, {"a b", 0}, {"a,b", 0}, {"a_b", 0}});
}

TEST(Validate, NonChineseAndNonSpace) {
  check_rows("CheckData_NonChinese", kiv::CheckData_NonChinese,
             {{"", 1},
              {"plain text, with ~ punctuation!", 1},
              {"\xe4\xb8\xad\xe6\x96\x87", 0},
              {"caf\xc3\xa9", 0},
              {"tab\there", 0},
              {"del\x7f", 0},
              {"line\n", 0}});
  check_rows("CheckData_NonSpace", kiv::CheckData_NonSpace,
             {{"", 1},
              {"nospace", 1},
              {"\xa0\x85", 1},  // bytes above 127 are not white space
              {"a b", 0},
              {"a\tb", 0},
              {"a\r", 0},
              {"a\n", 0},
              {"a\vb", 0},
              {"a\fb", 0}});
}

// Any octet with a leading zero is refused, "00" included, while a single "0" octet passes.
TEST(Validate, CheckDataIpaddrRefusesLeadingZeros) {
  check_rows("CheckData_Ipaddr", kiv::CheckData_Ipaddr,
             {{"0.0.0.0", 1},
              {"10.0.0.1", 1},
              {"192.168.100.200", 1},
              {"1.2.3.0", 1},
              {"01.2.3.4", 0},
              {"1.02.3.4", 0},
              {"1.2.3.00", 0},
              {"1.2.3.04", 0},
              {"256.1.1.1", 0},
              {"1.2.3", 0},
              {"1.2.3.4.5", 0},
              {" 1.2.3.4", 0},
              {"", 0}});
}

TEST(Validate, CheckDataHostname) {
  std::string longest(63, 'a');
  std::string too_long(64, 'a');
  check_rows("CheckData_Hostname", kiv::CheckData_Hostname,
             {{"router", 1},
              {"my-host_1.example.com", 1},
              {"a", 1},
              {"1host", 1},
              {"1.2.3.4a", 1},
              {longest.c_str(), 1},
              {too_long.c_str(), 0},
              {"", 0},
              {"-host", 0},
              {".host", 0},
              {"host-", 0},
              {"host.", 0},
              {"host_", 0},
              {"_host", 1},
              {"1.2.3.4", 0},
              {"12345", 0},
              {"bad host", 0},
              {"bad@host", 0},
              {"h\xc3\xa9", 0}});
}

TEST(Validate, IsValidMask) {
  check_rows("IsValidMask", kiv::IsValidMask,
             {{"255.255.255.0", 1},
              {"255.255.255.255", 1},
              {"255.255.128.0", 1},
              {"128.0.0.0", 1},
              {"0.0.0.0", 1},
              {"255.255.0.255", 0},
              {"255.0.255.0", 0},
              {"0.255.255.255", 0},
              {"255.255.255.254", 1},
              {"255.255.255.253", 0},
              {"255.255.255.00", 0},
              {"255.255.255", 0}});
}

}  // namespace
