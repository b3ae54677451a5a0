// Tunnel packets: building the device's packets and cutting the server's
// byte stream into packets.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "owp.h"

namespace kiv::owp {

// For example, the bytes 00 00 01 02 give 258.
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_header(uint8_t* out, uint8_t type, uint32_t body_len) {
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = type;
  out[3] = static_cast<uint8_t>(body_len >> 24);
  out[4] = static_cast<uint8_t>(body_len >> 16);
  out[5] = static_cast<uint8_t>(body_len >> 8);
  out[6] = static_cast<uint8_t>(body_len);
}

std::vector<uint8_t> make_register(const std::string& sn, const char (&session)[kSessionSize]) {
  std::vector<uint8_t> pkt(kRegisterSize, 0);
  // The body length is always 40 (serial plus session), which makes the 47-byte packet.
  put_header(pkt.data(), kTypeRegister, kSnSize + kSessionSize);
  // A serial of any other length leaves its 20 bytes zero.
  if (sn.size() == kSnSize) {
    std::memcpy(pkt.data() + kHeaderSize, sn.data(), kSnSize);
  }
  std::memcpy(pkt.data() + kHeaderSize + kSnSize, session, kSessionSize);
  return pkt;
}

std::array<uint8_t, kCloseSize> make_close(const ConnId& id) {
  std::array<uint8_t, kCloseSize> pkt{};
  put_header(pkt.data(), kTypeClose, kIdSize);
  std::memcpy(pkt.data() + kHeaderSize, id.data(), kIdSize);
  return pkt;
}

const char* frame_error_text(FrameError e) {
  switch (e) {
    case FrameError::None: return "none";
    case FrameError::BadMagic: return "bad magic";
    case FrameError::TooLarge: return "packet too large";
  }
  return "?";
}

size_t register_answer_size(std::span<const uint8_t> got) {
  if (got.size() <= 1) return got.size();
  // For got = {x, 0x55, 0x66, …} or {x, 0x55}, the answer is 1 byte and the rest is kept. For {x,
  // 0x10, …}, everything is taken as answer and dropped.
  const bool packet_follows = got[1] == kMagic0 && (got.size() == 2 || got[2] == kMagic1);
  return packet_follows ? 1 : got.size();
}

// Checks the first bytes of a packet: the magic as soon as two bytes are
// there, the size once the header is whole (total stays 0 before).
FrameError TunnelFramer::check_header(std::span<const uint8_t> head, uint64_t& total) const {
  total = 0;
  // Only the bytes present are checked, so a lone 0x55 passes and waits for more.
  if ((head.size() >= 1 && head[0] != kMagic0) || (head.size() >= 2 && head[1] != kMagic1)) {
    return FrameError::BadMagic;
  }
  if (head.size() >= kHeaderSize) {
    // The sum is done in 64 bits so a length field of 0xFFFFFFFF cannot wrap. A body of 4 gives a
    // total of 11.
    total = kHeaderSize + uint64_t{get_be32(head.data() + 3)};
    if (total > kMaxPacketSize) return FrameError::TooLarge;
  }
  return FrameError::None;
}

FrameError TunnelFramer::feed(std::span<const uint8_t> data, const Handler& handle) {
  // Errors are sticky: once failed, every later feed returns the same error without reading data.
  if (failed_ != FrameError::None) return failed_;
  auto fail = [this](FrameError e) {
    partial_.clear();
    partial_.shrink_to_fit();
    partial_total_ = 0;
    failed_ = e;
    return e;
  };
  size_t pos = 0;
  if (!partial_.empty()) {
    // Complete the header first, then the packet it announces.
    if (partial_total_ == 0) {
      // Only enough bytes to finish the header are taken. With 3 bytes held and 10 arriving, 4 are
      // taken.
      size_t take = std::min(kHeaderSize - partial_.size(), data.size());
      partial_.insert(partial_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      pos = take;
      FrameError e = check_header(partial_, partial_total_);
      if (e != FrameError::None) return fail(e);
      // The header is still short, which happens only when every byte of this read went into it.
      if (partial_total_ == 0) return FrameError::None;
      partial_.reserve(static_cast<size_t>(partial_total_));
    }
    size_t want = static_cast<size_t>(partial_total_) - partial_.size();
    size_t take = std::min(want, data.size() - pos);
    partial_.insert(partial_.end(), data.begin() + static_cast<ptrdiff_t>(pos),
                    data.begin() + static_cast<ptrdiff_t>(pos + take));
    pos += take;
    if (partial_.size() < partial_total_) return FrameError::None;
    // Swapping empties partial_ before the handler runs.
    std::vector<uint8_t> packet;
    packet.swap(partial_);
    partial_total_ = 0;
    handle(packet[2], packet);
  }
  while (pos < data.size()) {
    std::span<const uint8_t> rest = data.subspan(pos);
    uint64_t total = 0;
    // At most the 7 header bytes are checked. A shorter tail yields total 0.
    FrameError e = check_header(rest.first(std::min(rest.size(), kHeaderSize)), total);
    if (e != FrameError::None) return fail(e);
    // Either the header is incomplete (total 0) or the body has not all arrived.
    if (total == 0 || rest.size() < total) {
      // Keep the incomplete packet for the next read.
      if (total != 0) partial_.reserve(static_cast<size_t>(total));
      partial_.assign(rest.begin(), rest.end());
      partial_total_ = total;
      return FrameError::None;
    }
    // The span points into the caller's read buffer and is only valid during the handler call.
    handle(rest[2], rest.first(static_cast<size_t>(total)));
    pos += static_cast<size_t>(total);
  }
  return FrameError::None;
}

}  // namespace kiv::owp
