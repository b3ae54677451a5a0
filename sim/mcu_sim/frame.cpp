// Frames of the router-MCU link as the MCU sees them, and the small text
// helpers of the control commands.
#include <cstdio>
#include <string>

#include "kiv/hex.h"
#include "mcu_sim.h"

namespace mcu_sim {
namespace {

constexpr unsigned char kSync[3] = {0x55, 0xFF, 0xAA};

bool known_type(unsigned char t) { return (t >= 1 && t <= 5) || t == 7; }

}  // namespace

// Writes the three sync bytes, the type, a fixed 01 byte, the payload length low byte first, a
// check byte, then the payload. Payloads longer than 65535 bytes are cut to 65535. Example: a
// 300-byte payload gives lo 0x2C, hi 0x01 and check 0x2D.
std::string encode_frame(uint8_t type, const std::string& payload) {
  const size_t len = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
  std::string out;
  out.reserve(kHeaderSize + len);
  out.push_back(static_cast<char>(kSync[0]));
  out.push_back(static_cast<char>(kSync[1]));
  out.push_back(static_cast<char>(kSync[2]));
  out.push_back(static_cast<char>(type));
  out.push_back(0x01);
  const auto lo = static_cast<unsigned char>(len & 0xFF);
  const auto hi = static_cast<unsigned char>(len >> 8);
  out.push_back(static_cast<char>(lo));
  out.push_back(static_cast<char>(hi));
  // The check byte is the sum of the two length bytes, wrapped to 8 bits, which is what feed()
  // recomputes.
  out.push_back(static_cast<char>(static_cast<unsigned char>(lo + hi)));
  out.append(payload, 0, len);
  return out;
}

// Appends the new bytes, then takes whole frames from the front of the buffer. A partial header or
// payload stays buffered for the next call. Only bytes that were consumed or skipped are erased at
// the end.
void FrameReader::feed(const char* data, size_t n, std::vector<Frame>& out) {
  buf_.append(data, n);
  size_t pos = 0;
  for (;;) {
    // Hunt for the sync bytes.
    size_t start = pos;
    while (start < buf_.size() && static_cast<unsigned char>(buf_[start]) != kSync[0]) {
      ++start;
    }
    // Bytes before the next possible first sync byte count as skipped.
    skipped_ += start - pos;
    pos = start;
    // With fewer than eight bytes left the header cannot be judged yet, so the scan waits for more
    // input.
    if (buf_.size() - pos < kHeaderSize) {
      break;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
    const size_t len = static_cast<size_t>(h[5]) | (static_cast<size_t>(h[6]) << 8);
    // A bad header advances by one byte only, because a real frame may start inside it.
    if (h[1] != kSync[1] || h[2] != kSync[2] || !known_type(h[3]) ||
        h[7] != static_cast<unsigned char>(h[5] + h[6])) {
      ++pos;
      ++skipped_;
      continue;
    }
    // A valid header whose payload has not fully arrived stops the scan and stays buffered.
    if (buf_.size() - pos < kHeaderSize + len) {
      break;
    }
    out.push_back({h[3], buf_.substr(pos + kHeaderSize, len)});
    pos += kHeaderSize + len;
  }
  buf_.erase(0, pos);
}

// Printable bytes 0x20 to 0x7E pass through unchanged. CR, LF and backslash become two-character
// escapes. Every other byte becomes \x followed by kiv::append_hex output in lower case.
std::string escape(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // The backslash is doubled so a literal backslash cannot be taken for the start of an
      // escape.
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      kiv::append_hex(out, c, kiv::HexCase::Lower);
    }
  }
  return out;
}

// Only type-3 frames with exactly nine payload bytes are accepted. The payload holds the baud as
// 24 bits big-endian, the line byte, ft and fl as 16 bits big-endian each, then echo. Example: 01
// C2 00 gives baud 115200.
bool decode_params(const Frame& f, LineParams& out) {
  if (f.type != 3 || f.payload.size() != 9) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
  out.baud = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  out.line = p[3];
  out.ft = static_cast<uint16_t>((p[4] << 8) | p[5]);
  out.fl = static_cast<uint16_t>((p[6] << 8) | p[7]);
  out.echo = p[8];
  // The frame is encoded again from the payload so that describe() can print all 17 bytes.
  out.raw = encode_frame(3, f.payload);
  return true;
}

std::string describe(const LineParams& p) {
  static const char* const kParity[4] = {"odd", "even", "mark", "space"};
  const char* parity = (p.line & 0x08) ? kParity[(p.line >> 4) & 0x03] : "none";
  char text[256];
  std::snprintf(text, sizeof text,
                "baud=%u data_bits=%u parity=%s stop_bits=%u rs485=%u ft=%u fl=%u echo=%u line=0x%02x frame=",
                p.baud, (p.line & 0x03u) + 5u, parity, (p.line & 0x04) ? 2u : 1u, (p.line & 0x40) ? 1u : 0u,
                p.ft, p.fl, p.echo, p.line);
  // The raw frame is appended as lower-case hex with a blank between bytes.
  return text + kiv::hex_encode(p.raw, kiv::HexCase::Lower, ' ');
}

}  // namespace mcu_sim
