// Modbus gateway of work mode MODBUS: a Modbus TCP request from the network
// becomes an RTU frame for the serial device, and the device's RTU answer goes
// back as Modbus TCP carrying the MBAP header of the last request converted.
#include <cstring>
#include <mutex>

#include "dtu.h"

namespace kiv::dtu {

namespace {

constexpr size_t kMbapSize = 6;
constexpr size_t kMaxPdu = 1460;  // L (unit id + PDU) accepted below 1461

std::mutex g_header_mutex;
uint8_t g_saved_header[kMbapSize] = {};

}  // namespace

uint16_t crc16_modbus(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 1u) {
        crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001u);
      } else {
        crc = static_cast<uint16_t>(crc >> 1);
      }
    }
  }
  return crc;
}

size_t modbus_tcp_to_rtu(const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  if (in == nullptr || out == nullptr || length < kMbapSize) {
    return 0;
  }
  const size_t l = static_cast<size_t>(in[4]) * 256u + in[5];
  if (length != l + kMbapSize || l > kMaxPdu || capacity < l + 2) {
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_header_mutex);
    std::memcpy(g_saved_header, in, kMbapSize);
  }
  std::memmove(out, in + kMbapSize, l);
  const uint16_t crc = crc16_modbus(out, l);
  out[l] = static_cast<uint8_t>(crc & 0xFF);
  out[l + 1] = static_cast<uint8_t>(crc >> 8);
  return l + 2;
}

size_t modbus_rtu_to_tcp(const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
  if (in == nullptr || out == nullptr || length < 3) {
    return 0;
  }
  const size_t body = length - 2;
  const uint16_t crc = crc16_modbus(in, body);
  if (in[body] != (crc & 0xFF) || in[body + 1] != (crc >> 8)) {
    return 0;
  }
  if (length + 4 > kMaxPdu + kMbapSize || capacity < length + 4) {
    return 0;
  }
  std::memmove(out + kMbapSize, in, body);
  std::lock_guard<std::mutex> lock(g_header_mutex);
  std::memcpy(out, g_saved_header, kMbapSize);
  out[4] = static_cast<uint8_t>(body >> 8);
  out[5] = static_cast<uint8_t>(body & 0xFF);
  return length + 4;
}

}  // namespace kiv::dtu
