// Text validators for configuration values: 1 accepted, 0 refused. A null
// text is always refused. Bytes are classified as unsigned values in the C
// locale, so bytes above 127 are never letters, digits or white space.
#pragma once

namespace kiv {

// A non-empty text of decimal digits only.
int IsDigit(const char* text);
// Exactly four decimal numbers 0..255 separated by "." with nothing after the
// fourth; a minus sign is refused, a leading zero ("01.2.3.4") is accepted.
int IsValidIpv4(const char* text);
// A non-empty text of letters and digits only.
int IsNumOrEnWord(const char* text);
// A non-empty text of letters, digits, "-", "." and "#".
int IsApn(const char* text);
// Letters and digits only; the empty text passes.
int CheckData_Pwd(const char* text);
// Letters, digits, "-", ".", "#" and "@"; the empty text passes.
int CheckData_Apn(const char* text);
// No control characters and no bytes above 127; the empty text passes.
int CheckData_NonChinese(const char* text);
// No white space (blank, tab, line ends, vertical tab, form feed).
int CheckData_NonSpace(const char* text);
// A dotted IPv4 address that inet_pton accepts, without leading zeros.
int CheckData_Ipaddr(const char* text);
// A host name: 1..63 characters of letters, digits, "_", "-", "."; not
// starting with "-" or "."; not ending with "-", "." or "_"; not all digits
// and dots.
int CheckData_Hostname(const char* text);
// A CheckData_Ipaddr text whose 32-bit value has its set bits contiguous from
// the most significant bit (0.0.0.0 included).
int IsValidMask(const char* text);

// Does nothing.
void test_func();

}  // namespace kiv
