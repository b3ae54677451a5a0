// Hexadecimal text of bytes. Encoders write two digits a byte in the letter
// case asked for (the peers of the system expect one or the other); decoders
// take either case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

enum class HexCase { Upper, Lower };

// The digit of a value 0..15.
inline char hex_char(unsigned nibble, HexCase letters) {
  return (letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble & 0x0F];
}
// The value of a digit, -1 for any other character.
int hex_value(char c);

// Appends the two digits of one byte.
inline void append_hex(std::string& out, uint8_t byte, HexCase letters) {
  out += hex_char(byte >> 4, letters);
  out += hex_char(byte & 0x0F, letters);
}

// "0A1B..."; with a separator ('\0' for none) between the bytes: "0a 1b".
std::string hex_encode(std::string_view bytes, HexCase letters, char separator = '\0');
std::string hex_encode(const uint8_t* bytes, size_t count, HexCase letters, char separator = '\0');

// Into a fixed field of capacity chars: as many whole bytes as fit before the
// NUL (always written when capacity > 0). Returns the digits written.
size_t hex_encode_to(const uint8_t* bytes, size_t count, char* out, size_t capacity, HexCase letters);

// Exactly pairs of digits and nothing else; false (out unspecified) otherwise.
bool hex_decode(std::string_view text, std::string& out);
// Separated bytes: blanks, tabs and ':' may stand between pairs ("01 c2:00"),
// never inside one.
bool hex_decode_separated(std::string_view text, std::string& out);
// The leading pairs, up to the first pair that is not two digits, at most
// capacity bytes. Returns the bytes written.
size_t hex_decode_prefix(std::string_view text, uint8_t* out, size_t capacity);
std::string hex_decode_prefix(std::string_view text);

}  // namespace kiv
