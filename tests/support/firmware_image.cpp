/*
 * Builds a legacy-format firmware image: a 64-byte header of big-endian fields is filled in,
 * checksummed and put in front of the data. The header CRC is written last because it covers the
 * whole header with its own field still zero.
 */
#include "firmware_image.h"

#include <algorithm>
#include <cstdint>

namespace kiv::test {
namespace {

constexpr size_t kHeaderSize = 64;
constexpr size_t kNameOffset = 32;
constexpr size_t kNameSize = 32;

// Reflected CRC-32, computed bit by bit. The term 0u - (crc & 1u) is all ones exactly when the low
// bit is set, which picks the polynomial without a branch.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

void put_be32(std::string& out, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[off + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  }
}

}  // namespace

std::string firmware_image(std::string_view version, std::string_view data) {
  std::string header(kHeaderSize, '\0');
  put_be32(header, 0, 0x27051956u);                       // magic
  put_be32(header, 12, static_cast<uint32_t>(data.size()));  // data size
  put_be32(header, 24, crc32(data));                      // data CRC
  header[28] = 5;                                         // OS: Linux
  header[29] = 5;                                         // CPU: MIPS
  header[30] = 2;                                         // type: kernel
  // A version longer than 32 bytes is cut to 32. A shorter one leaves the rest of the field zero,
  // so the name needs no terminator of its own.
  header.replace(kNameOffset, std::min(version.size(), kNameSize), version.substr(0, kNameSize));
  put_be32(header, 4, crc32(header));                     // header CRC, over the header with this field 0
  return header + std::string(data);
}

}  // namespace kiv::test
