// Firmware images as the board's installer takes them: the 64-byte legacy
// image header (magic 27 05 19 56, big-endian fields, CRC-32 of header and
// data) in front of the data; the header's 32-byte name field carries the
// firmware's version.
#pragma once
#include <string>
#include <string_view>

namespace kiv::test {

std::string firmware_image(std::string_view version, std::string_view data);

}  // namespace kiv::test
