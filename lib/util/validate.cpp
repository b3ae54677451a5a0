// Text validators used by the AT command handlers.
#include "kiv/validate.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace kiv {
namespace {

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Every character is alphanumeric or one of extra.
bool all_alnum_or(const char* text, const char* extra) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_alnum(*p) && std::strchr(extra, *p) == nullptr) {
      return false;
    }
  }
  return true;
}

// One "%d" conversion restricted to non-negative values: leading white
// space, an optional "+", at least one digit. Values beyond 255 are reported
// as 256 so that long digit runs cannot overflow.
bool scan_octet(const char*& p, int& value) {
  while (is_space(*p)) {
    ++p;
  }
  if (*p == '+') {
    ++p;
  }
  if (!is_digit(*p)) {
    return false;
  }
  value = 0;
  while (is_digit(*p)) {
    if (value <= 255) {
      value = value * 10 + (*p - '0');
    }
    ++p;
  }
  if (value > 255) {
    value = 256;
  }
  return true;
}

// The four numbers of a text CheckData_Ipaddr accepted.
uint32_t dotted_value(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return ntohl(addr.s_addr);
}

}  // namespace

int IsDigit(const char* text) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_digit(*p)) {
      return 0;
    }
  }
  return 1;
}

int IsValidIpv4(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    int value = 0;
    if (!scan_octet(p, value) || value > 255) {
      return 0;
    }
    if (i < 3) {
      if (*p != '.') {
        return 0;
      }
      ++p;
    }
  }
  return *p == '\0' ? 1 : 0;
}

int IsNumOrEnWord(const char* text) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  return all_alnum_or(text, "") ? 1 : 0;
}

int IsApn(const char* text) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  return all_alnum_or(text, "-.#") ? 1 : 0;
}

int CheckData_Pwd(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return all_alnum_or(text, "") ? 1 : 0;
}

int CheckData_Apn(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return all_alnum_or(text, "-.#@") ? 1 : 0;
}

int CheckData_NonChinese(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c > 127 || std::iscntrl(c) != 0) {
      return 0;
    }
  }
  return 1;
}

int CheckData_NonSpace(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (is_space(*p)) {
      return 0;
    }
  }
  return 1;
}

int CheckData_Ipaddr(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, text, &addr) != 1) {
    return 0;
  }
  // No number may carry a leading zero: a "0" that starts a number must be
  // the whole number.
  for (const char* p = text; *p != '\0'; ++p) {
    bool starts_number = (p == text) || (p[-1] == '.');
    if (*p == '0' && starts_number && p[1] != '.' && p[1] != '\0') {
      return 0;
    }
  }
  return 1;
}

int CheckData_Hostname(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  size_t len = std::strlen(text);
  if (len == 0 || len >= 64) {
    return 0;
  }
  if (!all_alnum_or(text, "_-.")) {
    return 0;
  }
  if (text[0] == '-' || text[0] == '.') {
    return 0;
  }
  char last = text[len - 1];
  if (last == '-' || last == '.' || last == '_') {
    return 0;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_digit(*p) && *p != '.') {
      return 1;
    }
  }
  return 0;
}

int IsValidMask(const char* text) {
  if (CheckData_Ipaddr(text) == 0) {
    return 0;
  }
  uint32_t inverted = ~dotted_value(text);
  // The inverse of a mask is a run of low bits: adding one clears them all.
  return (inverted & (inverted + 1u)) == 0 ? 1 : 0;
}

void test_func() {}

}  // namespace kiv
