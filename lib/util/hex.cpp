/*
 * Converts bytes to and from two-digit hexadecimal text. The encoders write each byte as its high
 * and low nibble through append_hex or hex_char in the chosen letter case, with an optional
 * separator between bytes. The decoders map each digit through hex_value, which gives -1 for
 * anything that is not a hex digit. Depending on the function, a decoder rejects the whole text on
 * a bad digit, allows blanks and colons between pairs, or keeps the longest valid run of pairs at
 * the start.
 */
#include "kiv/hex.h"

namespace kiv {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(const uint8_t* bytes, size_t count, HexCase letters, char separator) {
  std::string out;
  // Two characters per byte, or three with a separator; that is one more than needed when
  // separated, because the last byte has none after it.
  out.reserve(count * (separator != '\0' ? 3 : 2));
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && separator != '\0') out += separator;
    append_hex(out, bytes[i], letters);
  }
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters, char separator) {
  return hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), letters, separator);
}

size_t hex_encode_to(const uint8_t* bytes, size_t count, char* out, size_t capacity, HexCase letters) {
  if (out == nullptr || capacity == 0) return 0;
  // The terminating NUL takes one place first: capacity 7 gives (7-1)/2 = 3 bytes, six digits plus
  // NUL. Input bytes that do not fit are dropped silently, and capacity 1 yields "".
  const size_t n = count < (capacity - 1) / 2 ? count : (capacity - 1) / 2;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hex_char(bytes[i] >> 4, letters);
    out[2 * i + 1] = hex_char(bytes[i] & 0x0F, letters);
  }
  out[2 * n] = '\0';
  return 2 * n;
}

bool hex_decode(std::string_view text, std::string& out) {
  // An odd length fails before out is touched; a bad digit later returns false, with out holding
  // the bytes decoded so far.
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool hex_decode_separated(std::string_view text, std::string& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    // Separators may stand only between whole pairs and may repeat: "ab::cd" gives two bytes,
    // while "a b" fails.
    if (c == ' ' || c == '\t' || c == ':') {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    const int d = hex_value(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>(high << 4 | d);
      high = -1;
    }
  }
  // A trailing unpaired digit fails; empty text, or text of separators only, succeeds with out
  // empty.
  return high < 0;
}

size_t hex_decode_prefix(std::string_view text, uint8_t* out, size_t capacity) {
  if (out == nullptr) return 0;
  size_t n = 0;
  // Stops at capacity, when fewer than two characters are left, or at the first bad pair: "abZ1cd"
  // yields one byte. An odd trailing digit is ignored.
  for (; n < capacity && 2 * n + 1 < text.size(); ++n) {
    const int hi = hex_value(text[2 * n]);
    const int lo = hex_value(text[2 * n + 1]);
    if (hi < 0 || lo < 0) break;
    out[n] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

std::string hex_decode_prefix(std::string_view text) {
  // Sized for the most bytes the text can hold, then cut to the count actually decoded.
  std::string out(text.size() / 2, '\0');
  out.resize(hex_decode_prefix(text, reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace kiv
