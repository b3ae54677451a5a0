// MCU link frame codec and receive state machine, driven by byte streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mcu_link.h"

namespace {

using namespace kiv::dtu;

using Bytes = std::vector<uint8_t>;

// Holds copies of a delivered frame's bytes, so each case compares its own vectors after feeding
// has gone on.
struct Seen {
  uint8_t type;
  Bytes payload;
  Bytes surplus;
};

// The callback for mcu_rx_feed; user must point to a std::vector<Seen>.
void collect(const McuRxFrame& f, void* user) {
  auto* out = static_cast<std::vector<Seen>*>(user);
  out->push_back({f.type, Bytes(f.payload, f.payload + f.length), Bytes(f.surplus, f.surplus + f.surplus_len)});
}

// The buffer is exactly header plus payload, and the encoder must report that whole size.
Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out(kMcuHeaderSize + payload.size());
  EXPECT_EQ(mcu_frame_encode(type, payload.data(), static_cast<uint16_t>(payload.size()), out.data(), out.size()),
            out.size());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Each element is one read, fed in order to the same state, so frames can span reads.
std::vector<Seen> feed_reads(McuRxState& st, const std::vector<Bytes>& reads) {
  std::vector<Seen> seen;
  for (const auto& r : reads) {
    mcu_rx_feed(st, r.data(), r.size(), collect, &seen);
  }
  return seen;
}

// Every case starts from mcu_rx_reset on its own state.
std::unique_ptr<McuRxState> fresh() {
  auto st = std::make_unique<McuRxState>();
  mcu_rx_reset(*st);
  return st;
}

// A header is 55 FF AA, the type, 0x01, the length low byte first, and a checksum equal to the sum
// of the two length bytes. For 0x01FF that is 0xFF + 0x01 = 0x100, kept as 0x00. A 2-byte payload
// needs 10 bytes, so 9 make the encoder return 0.
TEST(McuFrameCodec, FixedFramesAndHeader) {
  Bytes out(8);
  mcu_frame_header(MCU_START, 0, out.data());
  EXPECT_EQ(out, (Bytes{0x55, 0xFF, 0xAA, 0x07, 0x01, 0x00, 0x00, 0x00}));
  mcu_frame_header(MCU_VERSION, 0, out.data());
  EXPECT_EQ(out, (Bytes{0x55, 0xFF, 0xAA, 0x05, 0x01, 0x00, 0x00, 0x00}));
  mcu_frame_header(MCU_KEEPALIVE, 0, out.data());
  EXPECT_EQ(out, (Bytes{0x55, 0xFF, 0xAA, 0x04, 0x01, 0x00, 0x00, 0x00}));
  mcu_frame_header(MCU_DATA, 0x01FF, out.data());
  EXPECT_EQ(out, (Bytes{0x55, 0xFF, 0xAA, 0x01, 0x01, 0xFF, 0x01, 0x00})) << "checksum wraps modulo 256";
  EXPECT_EQ(frame(MCU_AT, text("OK")), (Bytes{0x55, 0xFF, 0xAA, 0x02, 0x01, 0x02, 0x00, 0x02, 'O', 'K'}));
  Bytes small(9);
  Bytes payload(2, 0);
  EXPECT_EQ(mcu_frame_encode(MCU_DATA, payload.data(), 2, small.data(), small.size()), 0u) << "does not fit";
}

// The low two bits are data bits minus 5, and any count outside 5..8 is taken as 8. Stop bits 2
// and 0 both set 0x04. Parity values 1, 2, 3 and 4 give 0x08, 0x18, 0x38 and 0x28, and uart_mode 1
// adds 0x40. For example, 7, 2, 2, 1 gives 0x02 | 0x04 | 0x18 | 0x40 = 0x5E.
TEST(McuFrameCodec, LineControlByte) {
  struct Case {
    uint32_t data_bits, stop_bits, parity, uart_mode;
    uint8_t expected;
  };
  const Case cases[] = {
      {8, 1, 0, 0, 0x03}, {5, 1, 0, 0, 0x00}, {6, 1, 0, 0, 0x01}, {7, 1, 0, 0, 0x02},
      {9, 1, 0, 0, 0x03}, {0, 1, 0, 0, 0x03}, {8, 2, 0, 0, 0x07}, {8, 0, 0, 0, 0x07},
      {8, 1, 1, 0, 0x0B}, {8, 1, 2, 0, 0x1B}, {8, 1, 3, 0, 0x3B}, {8, 1, 4, 0, 0x2B},
      {8, 1, 0, 1, 0x43}, {7, 2, 2, 1, 0x5E},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcu_line_control(c.data_bits, c.stop_bits, c.parity, c.uart_mode), c.expected)
        << c.data_bits << " bits, stop " << c.stop_bits << ", parity " << c.parity << ", mode " << c.uart_mode;
  }
}

// This is a type 3 frame with a 9-byte payload, 17 bytes in all. The payload is the baud 115200 as
// the three bytes 01 C2 00, the line byte, the two 16-bit values high byte first, and the last
// argument.
TEST(McuFrameCodec, ParameterFrame) {
  uint8_t out[kMcuParamFrameSize];
  mcu_param_frame(115200, 0x03, 0x0102, 0x0304, 1, out);
  EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{0x55, 0xFF, 0xAA, 0x03, 0x01, 0x09, 0x00, 0x09, 0x01, 0xC2,
                                                 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x01}));
}

// A case lists the reads to feed and the frames expected, in order.
struct StreamCase {
  const char* what;
  std::vector<Bytes> reads;
  std::vector<Seen> expected;  // surplus checked only when given
  bool check_surplus = false;
};

// Surplus means the bytes after a frame in the same read, so in "two frames in one read" the first
// frame's surplus is all of b. Stray marker bytes before or between frames are resynchronised
// over. Because the payload is taken by length, a header inside it is data. The largest case has a
// payload of kMcuRxBufferSize bytes, fed in 1000-byte reads.
TEST(McuRxFeed, StreamsToFrames) {
  const Bytes a = frame(MCU_DATA, text("abc"));
  const Bytes b = frame(MCU_AT, text("AT+VER\r\n"));
  const Bytes v = frame(MCU_VERSION, {0x81});
  const Bytes empty = frame(MCU_DATA, {});
  const Bytes with_header_inside = frame(MCU_DATA, {0x55, 0xFF, 0xAA, 0x01, 0x01, 0x00, 0x00, 0x00});
  Bytes bad_checksum = frame(MCU_DATA, text("xyz"));
  // The correct checksum for a 3-byte payload is 0x03, so 0x09 makes the frame fail.
  bad_checksum[7] = 0x09;
  const Bytes oversized = {0x55, 0xFF, 0xAA, 0x01, 0x01, 0x01, 0x30, 0x31};  // 12289 bytes announced
  const Bytes bad_type = {0x55, 0xFF, 0xAA, 0x09, 0x01, 0x03, 0x00, 0x03, 'x', 'y', 'z'};
  Bytes big_payload(kMcuRxBufferSize);
  for (size_t i = 0; i < big_payload.size(); ++i) {
    big_payload[i] = static_cast<uint8_t>(i * 7);
  }
  const Bytes big = frame(MCU_DATA, big_payload);
  std::vector<Bytes> big_reads;
  for (size_t off = 0; off < big.size(); off += 1000) {
    big_reads.emplace_back(big.begin() + static_cast<long>(off),
                           big.begin() + static_cast<long>(std::min(big.size(), off + 1000)));
  }
  std::vector<Bytes> bytewise;
  for (uint8_t byte : cat({a, b})) {
    bytewise.push_back({byte});
  }

  const std::vector<StreamCase> cases = {
      {"one frame in one read", {a}, {{1, text("abc"), {}}}},
      {"header split over two reads", {Bytes(a.begin(), a.begin() + 2), Bytes(a.begin() + 2, a.end())},
       {{1, text("abc"), {}}}},
      {"payload split over two reads", {Bytes(a.begin(), a.begin() + 9), Bytes(a.begin() + 9, a.end())},
       {{1, text("abc"), {}}}},
      {"one byte per read", bytewise, {{1, text("abc"), {}}, {2, text("AT+VER\r\n"), {}}}},
      {"two frames in one read", {cat({a, b})},
       {{1, text("abc"), b}, {2, text("AT+VER\r\n"), {}}}, true},
      {"frame followed by other bytes", {cat({a, {0x01, 0x02}})}, {{1, text("abc"), {0x01, 0x02}}}, true},
      {"garbage before", {cat({{0x00, 0x55, 0x12, 0xFF, 0x55, 0x55}, a})}, {{1, text("abc"), {}}}},
      {"garbage between", {cat({a, {0xAA, 0xFF, 0x55, 0xFF}, b})}, {{1, text("abc"), {}}, {2, text("AT+VER\r\n"), {}}}},
      {"header repeated", {cat({{0x55, 0xFF, 0xAA}, a})}, {{1, text("abc"), {}}}},
      {"wrong checksum, then a good frame", {bad_checksum, a}, {{1, text("abc"), {}}}},
      {"wrong checksum and good frame in one read", {cat({bad_checksum, a})}, {{1, text("abc"), {}}}},
      {"oversized length, then a good frame", {cat({oversized, a})}, {{1, text("abc"), {}}}},
      {"type outside 1..6, then a good frame", {cat({bad_type, a})}, {{1, text("abc"), {}}}},
      {"types 3, 4 and 6 are accepted", {cat({frame(3, {1}), frame(4, {}), frame(6, {2, 3})})},
       {{3, {1}, {}}, {4, {}, {}}, {6, {2, 3}, {}}}},
      {"empty data frame", {empty}, {{1, {}, {}}}},
      {"version frame", {v}, {{5, {0x81}, {}}}},
      {"header bytes inside a payload are data", {with_header_inside},
       {{1, {0x55, 0xFF, 0xAA, 0x01, 0x01, 0x00, 0x00, 0x00}, {}}}},
      {"largest frame in many reads", big_reads, {{1, big_payload, {}}}},
      {"nothing but noise", {{0x00, 0xFF, 0xAA, 0x55, 0xAA, 0x13}}, {}},
  };
  for (const auto& c : cases) {
    auto st = fresh();
    auto seen = feed_reads(*st, c.reads);
    ASSERT_EQ(seen.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, c.expected[i].type) << c.what << " frame " << i;
      EXPECT_EQ(seen[i].payload, c.expected[i].payload) << c.what << " frame " << i;
      if (c.check_surplus) {
        EXPECT_EQ(seen[i].surplus, c.expected[i].surplus) << c.what << " frame " << i;
      }
    }
    // Every case must end with no frame half read; otherwise the next case's bytes would be taken
    // as its continuation.
    EXPECT_FALSE(mcu_rx_partial(*st)) << c.what << ": parser left mid-frame";
  }
}

// The truncated frame is discarded by the reset, so the full frame fed next parses on its own. Two
// bytes of header already count as partial.
TEST(McuRxFeed, DropOfAPartialFrame) {
  const Bytes a = frame(MCU_DATA, text("hello"));
  auto st = fresh();
  std::vector<Seen> seen;
  // A truncated frame: header and part of the payload, then silence.
  mcu_rx_feed(*st, a.data(), a.size() - 2, collect, &seen);
  EXPECT_TRUE(mcu_rx_partial(*st));
  mcu_rx_reset(*st);  // what the 500 ms timer does
  EXPECT_FALSE(mcu_rx_partial(*st));
  mcu_rx_feed(*st, a.data(), a.size(), collect, &seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, text("hello"));

  // A half-seen header counts as partial too.
  mcu_rx_feed(*st, a.data(), 2, collect, &seen);
  EXPECT_TRUE(mcu_rx_partial(*st));
}

// Every byte that makes no frame is counted: noise, a frame broken off, a
// partial frame the drop timer ends; the bytes of whole frames never are.
TEST(McuRxFeed, BytesThatMakeNoFrameAreCounted) {
  const Bytes a = frame(MCU_DATA, text("hello"));  // 13 bytes
  Bytes bad_checksum = frame(MCU_DATA, text("xyz"));
  bad_checksum[7] = 0x09;
  const Bytes bad_type = {0x55, 0xFF, 0xAA, 0x09, 0x01, 0x03, 0x00, 0x03, 'x', 'y', 'z'};
  struct Case {
    const char* what;
    std::vector<Bytes> reads;
    bool drop_timer;  // the 500 ms drop after the reads
    uint64_t skipped;
    size_t frames;
  };
  // Noise of 6 + 4 gives 10 skipped bytes. A bad checksum or bad type skips the whole 11-byte
  // frame. The false header announces 0x14 = 20 bytes with a valid checksum, so it takes 13 bytes
  // of a plus 7 of the next a and is delivered. The remaining 6 bytes are skipped.
  const std::vector<Case> cases = {
      {"whole frames only", {a, cat({a, a})}, false, 0, 3},
      {"noise before and between", {cat({{0x00, 0x55, 0x12, 0xFF, 0x55, 0x55}, a, {0xAA, 0xFF, 0x55, 0xFF}, a})},
       false, 10, 2},
      {"wrong checksum, then a good frame", {cat({bad_checksum, a})}, false, bad_checksum.size(), 1},
      {"type outside 1..6, then a good frame", {cat({bad_type, a})}, false, bad_type.size(), 1},
      {"a frame cut off, ended by the drop timer", {Bytes(a.begin(), a.end() - 2)}, true, a.size() - 2, 0},
      {"half a header, ended by the drop timer", {Bytes(a.begin(), a.begin() + 2)}, true, 2, 0},
      // The false frame takes the next 20 bytes, a frame and a half; the
      // tail of the second one is what shows.
      {"a false header swallows a frame and a half", {cat({{0x55, 0xFF, 0xAA, 0x01, 0x01, 0x14, 0x00, 0x14}, a, a})},
       false, a.size() - 7, 1},
  };
  for (const auto& c : cases) {
    auto st = fresh();
    auto seen = feed_reads(*st, c.reads);
    // Bytes of a frame dropped by the reset are added to skipped at that point.
    if (c.drop_timer) mcu_rx_reset(*st);
    EXPECT_EQ(st->skipped, c.skipped) << c.what;
    EXPECT_EQ(seen.size(), c.frames) << c.what;
  }
}

// The fixed seed makes every run the same. In each of 200 rounds, up to 2999 noise bytes go in
// reads of 1 to 700 bytes. Every delivered frame must have type 1..6 and fit kMcuRxBufferSize, and
// after a reset a good frame must still parse.
TEST(McuRxFeed, RandomBytesNeverBreakTheParser) {
  std::mt19937 rng(20261212);
  auto st = fresh();
  std::vector<Seen> seen;
  for (int round = 0; round < 200; ++round) {
    Bytes noise(static_cast<size_t>(rng() % 3000));
    for (auto& b : noise) {
      // Lean towards header bytes so that the later phases get exercised.
      uint32_t r = rng() % 8;
      // Three of every eight bytes are marker bytes, so headers, lengths and checksums get parsed
      // often.
      b = r == 0 ? 0x55 : r == 1 ? 0xFF : r == 2 ? 0xAA : static_cast<uint8_t>(rng());
    }
    size_t off = 0;
    while (off < noise.size()) {
      size_t n = std::min(noise.size() - off, static_cast<size_t>(1 + rng() % 700));
      mcu_rx_feed(*st, noise.data() + off, n, collect, &seen);
      off += n;
    }
    for (const auto& s : seen) {
      ASSERT_LE(s.payload.size(), kMcuRxBufferSize);
      ASSERT_GE(s.type, 1);
      ASSERT_LE(s.type, 6);
    }
    seen.clear();
    // After the drop timer the next good frame is handled.
    mcu_rx_reset(*st);
    const Bytes good = frame(MCU_DATA, text("good"));
    mcu_rx_feed(*st, good.data(), good.size(), collect, &seen);
    ASSERT_EQ(seen.size(), 1u) << "round " << round;
    EXPECT_EQ(seen[0].payload, text("good"));
    seen.clear();
  }
}

}  // namespace
