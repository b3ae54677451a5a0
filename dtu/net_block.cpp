// What the TCP server and the UDP channels do with a received block.
#include <cstring>

#include "channel_out.h"
#include "server_channels.h"

namespace kiv::dtu {

// When rfc_packet_consume takes the block, it is neither run as a command nor written to the
// serial device.
void handle_network_block(int index, uint8_t* block, size_t length, bool modbus, const char** answer,
                          size_t* answer_len) {
  *answer = nullptr;
  *answer_len = 0;
  DtuConfig& cfg = g_dtu_config;
  if (rfc_packet_consume(block, length)) return;
  const size_t pwlen = ::strnlen(cfg.cmdpw, sizeof cfg.cmdpw);
  // A block that begins with the command password runs as an AT command with the password cut off,
  // and its answer, if any, goes back through answer.
  if (pwlen > 0 && length >= pwlen && std::memcmp(block, cfg.cmdpw, pwlen) == 0) {
    // The caller's buffer needs two spare bytes past length for the line end and the terminator.
    block[length] = '\n';
    block[length + 1] = '\0';
    const char* a = run_at_command(reinterpret_cast<const char*>(block + pwlen), AT_ORIGIN_NETWORK);
    if (a != nullptr) {
      *answer = a;
      *answer_len = std::strlen(a);
    }
    return;
  }
  if (modbus && cfg.wkmod == WKMOD_MODBUS) {
    uint8_t rtu[1500];
    const size_t n = modbus_tcp_to_rtu(block, length, rtu, sizeof rtu);
    // A block that modbus_tcp_to_rtu refuses (returns 0) is dropped.
    if (n > 0) serial_write_block(index, rtu, n);
    return;
  }
  serial_write_block(index, block, length);
}

}  // namespace kiv::dtu
