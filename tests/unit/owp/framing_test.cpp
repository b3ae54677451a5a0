// The tunnel framing over byte sequences: packets joined in one read, split
// across reads at every position, bad magic, lengths beyond the limit, and
// the packets the device builds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "owp.h"

namespace {

using kiv::owp::FrameError;
using kiv::owp::TunnelFramer;
using Bytes = std::vector<uint8_t>;

// Builds a header with put_header from the type and body length, then appends the body.
Bytes packet(uint8_t type, const Bytes& body) {
  Bytes p(kiv::owp::kHeaderSize);
  kiv::owp::put_header(p.data(), type, static_cast<uint32_t>(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The body starts with the id as four bytes, most significant first, so 0x01020304 gives 01 02 03
// 04, followed by the text.
Bytes data_packet(uint32_t id, const std::string& text) {
  Bytes body{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  body.insert(body.end(), text.begin(), text.end());
  return packet(kiv::owp::kTypeData, body);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The packets the handler received, in order, and the first error feed returned.
struct Seen {
  std::vector<Bytes> packets;
  FrameError error = FrameError::None;
};

// Feeds the stream in reads of the given sizes (the rest in one last read).
Seen feed(const Bytes& stream, const std::vector<size_t>& reads) {
  // The reads listed in the call are fed in order, and a final read of the whole stream size is
  // appended. Each read is clamped to what remains. For kA with {5}, the reads are 5 bytes and
  // then the rest.
  TunnelFramer f;
  Seen seen;
  auto handle = [&](uint8_t type, std::span<const uint8_t> pkt) {
    // Byte 2 of each delivered packet must equal the reported type, which shows the handler gets
    // the packet whole, header included.
    EXPECT_EQ(type, pkt[2]);
    seen.packets.emplace_back(pkt.begin(), pkt.end());
  };
  size_t pos = 0;
  std::vector<size_t> sizes = reads;
  sizes.push_back(stream.size());
  for (size_t n : sizes) {
    n = std::min(n, stream.size() - pos);
    FrameError e = f.feed({stream.data() + pos, n}, handle);
    pos += n;
    // Stops at the first error, so any bytes after it are never fed.
    if (e != FrameError::None) {
      seen.error = e;
      break;
    }
    // Stops once the stream is used up, so the appended last read is skipped after earlier reads
    // have covered everything.
    if (pos == stream.size()) break;
  }
  return seen;
}

const Bytes kA = data_packet(0x01020304, "GET / HTTP/1.0\r\n\r\n");
const Bytes kB = data_packet(0xA0B0C0D0, "x");
// This packet's body is only the four id bytes.
const Bytes kEmpty = data_packet(7, "");

TEST(TunnelFraming, ReadsOfAnyShapeYieldTheSamePackets) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<size_t> reads;
    std::vector<Bytes> want;
    FrameError error;
  };
  Bytes bad_magic = kB;
  // Only the second magic byte differs, so the first byte alone cannot pass the check.
  bad_magic[1] = 0x67;
  Bytes huge = packet(kiv::owp::kTypeData, {});
  huge[3] = 0xFF;  // a length field of about 4 GB
  huge[4] = 0xFF;
  const std::vector<Case> cases = {
      {"one packet, one read", kA, {}, {kA}, FrameError::None},
      {"two packets in one read", join({kA, kB}), {}, {kA, kB}, FrameError::None},
      {"header split after 1 byte", join({kA, kB}), {1}, {kA, kB}, FrameError::None},
      {"header split after 5 bytes", kA, {5}, {kA}, FrameError::None},
      {"body split", kA, {12, 3}, {kA}, FrameError::None},
      {"second packet split", join({kA, kB}), {kA.size() + 3}, {kA, kB}, FrameError::None},
      {"byte by byte", join({kA, kB, kA}), std::vector<size_t>(200, 1), {kA, kB, kA}, FrameError::None},
      {"data packet without body", join({kEmpty, kB}), {}, {kEmpty, kB}, FrameError::None},
      {"bad magic first", bad_magic, {}, {}, FrameError::BadMagic},
      {"bad magic after a good packet", join({kA, bad_magic}), {}, {kA}, FrameError::BadMagic},
      {"bad magic in a later read", join({kA, bad_magic}), {kA.size() + 1}, {kA}, FrameError::BadMagic},
      {"first byte wrong", Bytes{0x00, 0x66, 2}, {1}, {}, FrameError::BadMagic},
      {"length beyond the limit", huge, {}, {}, FrameError::TooLarge},
      {"length beyond the limit, split header", join({kA, huge}), {kA.size() + 4}, {kA}, FrameError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = feed(c.stream, c.reads);
    EXPECT_EQ(s.packets, c.want);
    EXPECT_EQ(s.error, c.error);
  }
}

TEST(TunnelFraming, EverySplitPointOfTwoPackets) {
  const Bytes stream = join({kA, kB});
  // Every cut from 1 to size-1 is tried, which includes cuts inside either header and either body.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Seen s = feed(stream, {cut});
    EXPECT_EQ(s.packets, (std::vector<Bytes>{kA, kB}));
  }
}

TEST(TunnelFraming, IncompletePacketIsKeptNotHandled) {
  TunnelFramer f;
  int handled = 0;
  auto handle = [&](uint8_t, std::span<const uint8_t>) { ++handled; };
  // Eleven bytes do not complete kA, so they are held as pending and not handled. The second feed
  // supplies the rest and empties the buffer.
  EXPECT_EQ(f.feed({kA.data(), 11}, handle), FrameError::None);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(f.pending(), 11u);
  EXPECT_EQ(f.feed({kA.data() + 11, kA.size() - 11}, handle), FrameError::None);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(f.pending(), 0u);
}

// The stream is 100023 bytes in all (a 100011-byte packet, then kB at 12 bytes). The third read of
// 40960 is clamped to 18103, and both packets must come out whole.
TEST(TunnelFraming, PacketLargerThanAReadIsCollectedWhole) {
  std::string big(100000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const Bytes pkt = data_packet(9, big);
  const Bytes stream = join({pkt, kB});
  Seen s = feed(stream, std::vector<size_t>(3, 40960));
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0], pkt);
  EXPECT_EQ(s.packets[1], kB);
}

TEST(TunnelFraming, AfterAnErrorNothingMoreUntilReset) {
  TunnelFramer f;
  int handled = 0;
  auto handle = [&](uint8_t, std::span<const uint8_t>) { ++handled; };
  const Bytes junk{0x12, 0x34, 0x56};
  // After an error the framer stays failed: even a valid packet returns BadMagic until reset().
  EXPECT_EQ(f.feed(junk, handle), FrameError::BadMagic);
  EXPECT_EQ(f.feed(kA, handle), FrameError::BadMagic);
  EXPECT_EQ(handled, 0);
  f.reset();
  EXPECT_EQ(f.feed(kA, handle), FrameError::None);
  EXPECT_EQ(handled, 1);
}

TEST(TunnelPackets, RegisterAndClose) {
  char session[20];
  std::memcpy(session, "S1234567890123456789", 20);
  // The expected register packet is 47 bytes: 7 header bytes with length 40, a 20-byte serial,
  // then the 20-byte session.
  Bytes reg = kiv::owp::make_register("KV20260101ABCDEF0001", session);
  ASSERT_EQ(reg.size(), 47u);
  EXPECT_EQ(Bytes(reg.begin(), reg.begin() + 7), (Bytes{0x55, 0x66, 0x01, 0, 0, 0, 40}));
  EXPECT_EQ(std::string(reg.begin() + 7, reg.begin() + 27), "KV20260101ABCDEF0001");
  EXPECT_EQ(std::string(reg.begin() + 27, reg.end()), "S1234567890123456789");

  // A serial number of any other length is sent as zeros.
  for (const char* sn : {"", "SHORT", "KV20260101ABCDEF00012"}) {
    // The serial is copied only when it is exactly 20 characters long. Shorter or longer serials
    // leave that field zeroed.
    Bytes r = kiv::owp::make_register(sn, session);
    EXPECT_EQ(Bytes(r.begin() + 7, r.begin() + 27), Bytes(20, 0)) << sn;
  }

  // A close packet is the same kind of header with a 4-byte body.
  auto close = kiv::owp::make_close({0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(Bytes(close.begin(), close.end()),
            (Bytes{0x55, 0x66, 0x10, 0, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
}

}  // namespace

namespace {

TEST(TunnelIdle, TwoHoursWithoutDataOrAClockSetBack) {
  // A limit of 7200 s expressed in milliseconds, 7,200,000.
  constexpr uint64_t kLimit = 7200ull * 1000;
  constexpr uint64_t kLast = 1'700'000'000'000ull;
  struct Case {
    uint64_t now;
    bool expired;
  };
  // The tunnel expires when now - last reaches the limit, and whenever now is earlier than last.
  const Case cases[] = {
      {kLast, false},
      {kLast + kLimit - 1, false},
      {kLast + kLimit, true},
      {kLast + 10 * kLimit, true},
      {kLast - 1, true},  // the clock was set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::owp::tunnel_idle_expired(c.now, kLast, kLimit), c.expired) << c.now - kLast;
  }
}

}  // namespace
