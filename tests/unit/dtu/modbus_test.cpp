// Modbus gateway conversions and CRC-16/MODBUS.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dtu.h"

namespace {

using namespace kiv::dtu;

using Bytes = std::vector<uint8_t>;

// Wraps crc16_modbus for byte vectors so the expected values below can be written as brace lists.
uint16_t crc_of(const Bytes& b) { return crc16_modbus(b.data(), b.size()); }

// "123456789" is the usual check input for CRC-16/MODBUS. The empty input returns 0xFFFF, the
// register's starting value, because no byte is folded into it.
TEST(Crc16Modbus, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(crc16_modbus(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
  EXPECT_EQ(crc_of({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);  // sent as C5 CD
  EXPECT_EQ(crc_of({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}), 0xCAD5);
  EXPECT_EQ(crc_of({0x01, 0x03, 0x02, 0x00, 0x2A}), 0x9B39);
  EXPECT_EQ(crc16_modbus(nullptr, 0), 0xFFFF);
}

// The 6-byte MBAP header is dropped. Its bytes are transaction 12 34, protocol 00 00 and length 00
// 06. The six bytes it counts, from unit 01 to count 00 0A, are kept, and the CRC 0xCDC5 is
// appended low byte first, giving 6 + 2 = 8 bytes.
TEST(ModbusTcpToRtu, RequestBecomesRtuFrame) {
  const Bytes tcp = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  Bytes out(64);
  ASSERT_EQ(modbus_tcp_to_rtu(tcp.data(), tcp.size(), out.data(), out.size()), 8u);
  out.resize(8);
  EXPECT_EQ(out, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

// The same buffer is both source and destination. The expected frame shows the unit id, function
// and address moved down over the header, with the CRC D5 CA written after them.
TEST(ModbusTcpToRtu, InPlaceConversion) {
  Bytes buf = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
  ASSERT_EQ(modbus_tcp_to_rtu(buf.data(), buf.size(), buf.data(), buf.size()), 8u);
  buf.resize(8);
  EXPECT_EQ(buf, (Bytes{0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0xD5, 0xCA}));
}

// A frame is refused, with 0 returned, in three cases. The first is when the length field L
// differs from the byte count after the 6-byte header (7 or 5 against 6 here). The second is when
// fewer than 6 bytes arrive. The third is when L exceeds 1460, even if the frame matches it.
TEST(ModbusTcpToRtu, RejectsInconsistentFrames) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  Bytes too_long(6 + 1461, 0x11);
  too_long[4] = 0x05;
  too_long[5] = 0xB5;  // L = 1461
  const Case cases[] = {
      {"length field larger than the frame", {0, 1, 0, 0, 0, 7, 1, 3, 0, 0, 0, 10}},
      {"length field smaller than the frame", {0, 1, 0, 0, 0, 5, 1, 3, 0, 0, 0, 10}},
      {"shorter than the header", {0, 1, 0, 0, 0}},
      {"L of 1461", too_long},
  };
  for (const auto& c : cases) {
    // The output buffer has 2048 bytes, so only the frame checks, and never a lack of output
    // space, can cause these refusals.
    Bytes out(2048, 0xEE);
    EXPECT_EQ(modbus_tcp_to_rtu(c.frame.data(), c.frame.size(), out.data(), out.size()), 0u) << c.what;
  }
}

// L = 1460 is the largest length accepted. The result is 1460 + 2 CRC bytes = 1462, so a 1461-byte
// output cannot hold it and the call returns 0.
TEST(ModbusTcpToRtu, LargestAcceptedPdu) {
  Bytes tcp(6 + 1460, 0x22);
  tcp[4] = 0x05;
  tcp[5] = 0xB4;  // L = 1460
  Bytes out(2048);
  EXPECT_EQ(modbus_tcp_to_rtu(tcp.data(), tcp.size(), out.data(), out.size()), 1462u);
  EXPECT_EQ(modbus_tcp_to_rtu(tcp.data(), tcp.size(), out.data(), 1461), 0u) << "output too small";
}

// The request is converted first because rtu_to_tcp rebuilds the header from it. Transaction AB CD
// and protocol 00 00 come back. The length becomes the answer's 7 bytes minus the 2 CRC bytes,
// which is 5, so the reply is 6 + 5 = 11 bytes.
TEST(ModbusRtuToTcp, AnswerCarriesTheSavedHeader) {
  const Bytes request = {0xAB, 0xCD, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  Bytes rtu(64);
  ASSERT_GT(modbus_tcp_to_rtu(request.data(), request.size(), rtu.data(), rtu.size()), 0u);

  const Bytes answer = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
  Bytes out(64);
  ASSERT_EQ(modbus_rtu_to_tcp(answer.data(), answer.size(), out.data(), out.size()), 11u);
  out.resize(11);
  EXPECT_EQ(out, (Bytes{0xAB, 0xCD, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x2A}));
}

// Swapping the two CRC bytes must fail the check. A 2-byte frame is all CRC with no body, so it is
// refused, and so is a null, empty input.
TEST(ModbusRtuToTcp, RejectsBadCrcAndRunts) {
  const Bytes bad_crc = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x9B, 0x39};  // bytes swapped
  Bytes out(64);
  EXPECT_EQ(modbus_rtu_to_tcp(bad_crc.data(), bad_crc.size(), out.data(), out.size()), 0u);
  const Bytes runt = {0xFF, 0xFF};
  EXPECT_EQ(modbus_rtu_to_tcp(runt.data(), runt.size(), out.data(), out.size()), 0u);
  EXPECT_EQ(modbus_rtu_to_tcp(nullptr, 0, out.data(), out.size()), 0u);
}

// The input is a 7-byte body plus 2 CRC bytes, 9 in all. The output is a 6-byte header plus the
// 7-byte body, 13 in all, which is body.size() + 4 since body already holds the CRC. Transaction
// 00 09 comes from the request, and the length is 00 07.
TEST(ModbusRtuToTcp, RoundTripInPlace) {
  const Bytes request = {0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x11, 0x04, 0x00, 0x10, 0x00, 0x02};
  Bytes rtu(64);
  ASSERT_GT(modbus_tcp_to_rtu(request.data(), request.size(), rtu.data(), rtu.size()), 0u);
  Bytes buf(64);
  Bytes body = {0x11, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  // The CRC is appended low byte first, in the same order the conversion itself writes it.
  uint16_t crc = crc_of(body);
  body.push_back(static_cast<uint8_t>(crc & 0xFF));
  body.push_back(static_cast<uint8_t>(crc >> 8));
  std::copy(body.begin(), body.end(), buf.begin());
  ASSERT_EQ(modbus_rtu_to_tcp(buf.data(), body.size(), buf.data(), buf.size()), body.size() + 4);
  buf.resize(body.size() + 4);
  EXPECT_EQ(buf, (Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x07, 0x11, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
}

}  // namespace
