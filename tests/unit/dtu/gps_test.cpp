// The RMC parser, the report frame and the position kept in module_info.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "dtu.h"
#include "gps.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

// Builds an NMEA sentence around a body given without '$' or '*'. The checksum is the XOR of every
// body byte, written as two uppercase hex digits. For example, the body "A" gives "$A*41".
std::string with_checksum(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char cs[8];
  std::snprintf(cs, sizeof cs, "*%02X", sum);
  return "$" + body + cs;
}

// Latitude and longitude are ddmm.mmm: 4807.038 is 48 degrees plus 7.038 minutes, so 48.1173. The
// speed field is taken as knots, and the trailing CR LF is accepted.
TEST(Rmc, ParsesTheTextbookSentence) {
  RmcFix fix;
  ASSERT_EQ(parse_rmc("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", fix),
            RmcResult::Fix);
  EXPECT_NEAR(fix.lat, 48.0 + 7.038 / 60, 1e-9);
  EXPECT_NEAR(fix.lon, 11.0 + 31.0 / 60, 1e-9);
  EXPECT_NEAR(fix.speed_knots, 22.4, 1e-9);
}

// S and W give negative values. Longitude has three degree digits: 15112.7740 becomes -(151 +
// 12.774/60).
TEST(Rmc, SouthAndWestAreNegative) {
  RmcFix fix;
  ASSERT_EQ(parse_rmc(with_checksum("GPRMC,101010.00,A,3351.7990,S,15112.7740,W,0.0,0.0,010124,,,A"), fix),
            RmcResult::Fix);
  EXPECT_NEAR(fix.lat, -(33 + 51.799 / 60), 1e-9);
  EXPECT_NEAR(fix.lon, -(151 + 12.774 / 60), 1e-9);
}

// A wrong, missing or non-hex checksum gives BadChecksum. Status V gives NoFix even when the time
// field is empty. Truncated input, a non-digit, a hemisphere letter other than N/S/E/W, minutes of
// 60 or more, latitude 91, a negative value, a speed that overflows, a GGA sentence, empty input
// and a 10000-byte line all give Malformed.
TEST(Rmc, RejectsBadInput) {
  struct Case {
    std::string line;
    RmcResult want;
  } cases[] = {
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6B", RmcResult::BadChecksum},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", RmcResult::BadChecksum},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*zz", RmcResult::BadChecksum},
      {with_checksum("GPRMC,,V,,,,,,,,,,N"), RmcResult::NoFix},
      {with_checksum("GPRMC,123519,V,,,,,,,,,,N"), RmcResult::NoFix},
      {with_checksum("GPRMC,123519,A,4807.038,N"), RmcResult::Malformed},             // truncated
      {with_checksum("GPRMC,123519,A,48x7.038,N,01131.000,E,,,230394,,"), RmcResult::Malformed},
      {with_checksum("GPRMC,123519,A,4807.038,Q,01131.000,E,,,230394,,"), RmcResult::Malformed},
      {with_checksum("GPRMC,123519,A,4867.038,N,01131.000,E,,,230394,,"), RmcResult::Malformed},  // 67 min
      {with_checksum("GPRMC,123519,A,9107.038,N,01131.000,E,,,230394,,"), RmcResult::Malformed},
      {with_checksum("GPRMC,123519,A,-4807.03,N,01131.000,E,,,230394,,"), RmcResult::Malformed},
      {with_checksum("GPRMC,123519,A,4807.038,N,01131.000,E,1e999,,230394,,"), RmcResult::Malformed},
      {with_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), RmcResult::Malformed},
      {"", RmcResult::Malformed},
      {std::string(10000, 'A'), RmcResult::Malformed},
  };
  // The loop checks that no rejected line leaves fix.valid set. Only the first 80 characters are
  // printed, so the 10000-byte case does not flood the output.
  for (const auto& c : cases) {
    RmcFix fix;
    EXPECT_EQ(parse_rmc(c.line, fix), c.want) << c.line.substr(0, 80);
    EXPECT_FALSE(fix.valid);
  }
}

// Bytes 0..10 are compared as a whole. The first argument lands in byte 0, and 0x1234 lands high
// byte first in bytes 2..3. The two doubles start at 11 and 19, and bytes 27..36 are zero. The
// 32-bit value is checked at its ends, 0x5F at byte 37 and 0x00 at byte 40. The CRC-16/Modbus over
// bytes 0..40 is stored low byte first.
TEST(GpsFrame, LayoutWordOrderAndCrc) {
  uint8_t f[kGpsFrameSize];
  gps_build_frame(0x07, 0x1234, 1.0, -2.0, 0x5F5E1000u, f);
  const uint8_t head[] = {0x07, 0x46, 0x12, 0x34, 0x00, 0x11, 0x22, 0x10, 0x01, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(f, head, sizeof head), 0);
  // 1.0 is 3FF0 0000 0000 0000: least significant word first, each MSB first.
  const uint8_t one[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0};
  // 1.0 is split into four 16-bit words, and the word 0x3FF0 comes last, so its bytes sit at
  // offsets 6 and 7.
  EXPECT_EQ(std::memcmp(f + 11, one, 8), 0);
  // -2.0 is C000 0000 0000 0000, so only its last word is non-zero.
  const uint8_t minus_two[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00};
  EXPECT_EQ(std::memcmp(f + 19, minus_two, 8), 0);
  for (int i = 27; i < 37; ++i) EXPECT_EQ(f[i], 0) << i;
  EXPECT_EQ(f[37], 0x5F);
  EXPECT_EQ(f[40], 0x00);
  const uint16_t crc = crc16_modbus(f, 41);
  EXPECT_EQ(f[41], crc & 0xFF);
  EXPECT_EQ(f[42], crc >> 8);
  // gps_get_double reverses the same word order, so the round trip gives back the value exactly.
  EXPECT_DOUBLE_EQ(gps_get_double(f + 11), 1.0);
  EXPECT_DOUBLE_EQ(gps_get_double(f + 19), -2.0);
}

// The stream is fed in 7-byte pieces, so lines are cut across feed calls. The 10240-byte line is
// dropped whole, and the empty line between two CR LFs yields nothing. A bare LF also ends a line.
// The 998-byte line is kept, so the length limit lies between 998 and 10240.
TEST(NmeaLines, SplitsAcrossReadsAndDropsOverlongLines) {
  NmeaLineSplitter split;
  std::vector<std::string> got;
  auto sink = [&](std::string_view l) { got.emplace_back(l); };
  const std::string stream = "$GPRMC,a*00\r\n$GPG" + std::string("GA,b*00\r\n") + std::string(10240, 'x') +
                             "\r\n$GPRMC,c*00\r\n\r\n" + std::string(998, 'y') + "\n";
  for (size_t off = 0; off < stream.size(); off += 7) {
    split.feed(stream.data() + off, std::min<size_t>(7, stream.size() - off), sink);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "$GPRMC,a*00");
  EXPECT_EQ(got[1], "$GPGGA,b*00");
  EXPECT_EQ(got[2], "$GPRMC,c*00");
  EXPECT_EQ(got[3], std::string(998, 'y'));
}

// ---- module_lng / module_lat -------------------------------------------------------

class GpsPositionKeys : public ::testing::Test {
 protected:
  // The file holds only the section and its imei. gps_reset_state clears the parser's position
  // state, so every test starts without a fix.
  void SetUp() override {
    sb_.write("/tmp/module_info", "\nconfig module 'info'\n\toption imei '861234567890123'\n");
    gps_reset_state();
  }
  // Reads one option of module_info.info from the /tmp config dir. v starts empty, and that value
  // is returned when get does not set it.
  std::string key(const char* name) {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    std::string v;
    kiv::uci::get(ctx, std::string("module_info.info.") + name, v);
    return v;
  }
  // Marks the keys so that a later write shows.
  void mark() {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    // Any later write to the position keys replaces "mark", so a key still reading "mark" proves
    // nothing was written.
    kiv::uci::set_commit(ctx, "module_info.info.module_lng", "mark");
  }
  kiv::test::Sandbox sb_;
};

// a gives 31 + 14.225/60 = 31.2370833, printed as 31.237083, and 121 + 28.4221/60 = 121.4737017,
// printed as 121.473702. b changes only the latitude minutes, to 14.226, which gives 31.237100.
TEST_F(GpsPositionKeys, WrittenOncePerChangeAndClearedOncePerLoss) {
  const std::string a = with_checksum("GPRMC,101010.00,A,3114.2250,N,12128.4221,E,0.0,0.0,010124,,,A");
  const std::string b = with_checksum("GPRMC,101011.00,A,3114.2260,N,12128.4221,E,0.0,0.0,010124,,,A");
  const std::string nofix = with_checksum("GPRMC,,V,,,,,,,,,,N");
  gps_handle_line(a);
  EXPECT_EQ(key("module_lng"), "121.473702");
  EXPECT_EQ(key("module_lat"), "31.237083");
  // Writing the position keys leaves the other options of the section in place.
  EXPECT_EQ(key("imei"), "861234567890123");
  EXPECT_TRUE(gps_current_position().valid);
  mark();
  gps_handle_line(a);  // same position: no write
  EXPECT_EQ(key("module_lng"), "mark");
  // Only the latitude changed, yet module_lng is rewritten as well: both keys are written
  // together.
  gps_handle_line(b);
  EXPECT_EQ(key("module_lat"), "31.237100");
  EXPECT_EQ(key("module_lng"), "121.473702");

  // A V status clears both keys to empty and makes the held position invalid.
  gps_handle_line(nofix);
  EXPECT_EQ(key("module_lng"), "");
  EXPECT_EQ(key("module_lat"), "");
  EXPECT_FALSE(gps_current_position().valid);
  mark();
  gps_handle_line(nofix);  // cleared once, not for every line
  EXPECT_EQ(key("module_lng"), "mark");
  // The fix comes back at the position last written: it is published again.
  gps_handle_line(b);
  EXPECT_EQ(key("module_lng"), "121.473702");
}

// A checksum error, non-numeric coordinates, a 10240-byte line of '$' and a GGA sentence are not a
// loss of fix. None of them writes the keys or clears the valid position, unlike a V status.
TEST_F(GpsPositionKeys, BadSentencesChangeNothing) {
  gps_handle_line(with_checksum("GPRMC,101010.00,A,3351.7990,S,15112.7740,W,0.0,0.0,010124,,,A"));
  EXPECT_EQ(key("module_lng"), "-151.212900");
  EXPECT_EQ(key("module_lat"), "-33.863317");
  mark();
  for (const std::string& bad :
       {std::string("$GPRMC,101010.00,A,0000.0000,N,00000.0000,E,0.0,0.0,010124,,,A*00"),
        with_checksum("GPRMC,101010.00,A,abcd,N,00000.0000,E,0.0,0.0,010124,,,A"), std::string(10240, '$'),
        with_checksum("GPGGA,,,,,,0,,,,,,,,")}) {
    gps_handle_line(bad);
  }
  EXPECT_EQ(key("module_lng"), "mark");
  EXPECT_TRUE(gps_current_position().valid);
}

}  // namespace
