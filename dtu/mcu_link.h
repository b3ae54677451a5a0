// The MCU link's frame codec and receive state machine, as functions over
// byte spans, and the pieces of serial.cpp / dispatch.cpp the rest of the
// daemon and the tests reach directly.
//
// Frame (both directions):
//   0..2  55 FF AA
//   3     type (router sends 1 data, 2 AT answer, 3 line parameters,
//         4 keep-alive, 5 version query, 7 start; it receives 1 data,
//         2 AT line, 5 version, and accepts 3, 4, 6 without using them)
//   4     01 when the router sends; ignored on receipt
//   5..6  payload length, low byte first
//   7     (length low + length high) mod 256
//   8..   payload
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "dtu.h"

namespace kiv::dtu {

inline constexpr size_t kMcuHeaderSize = 8;
inline constexpr size_t kMcuRxBufferSize = 10240;  // frame buffer and read size
inline constexpr size_t kMcuTxBufferSize = 20480;
inline constexpr size_t kMcuParamFrameSize = 17;
inline constexpr size_t kNetFrameMax = 250;  // network data per data frame

// Writes the 8 header bytes of a frame sent by the router.
void mcu_frame_header(uint8_t type, uint16_t length, uint8_t out[kMcuHeaderSize]);
// Header + payload into out; the frame size, or 0 when it does not fit.
size_t mcu_frame_encode(uint8_t type, const uint8_t* payload, uint16_t length, uint8_t* out,
                        size_t capacity);

// The 16550-style line-control byte of the line-parameter frame.
uint8_t mcu_line_control(uint32_t data_bits, uint32_t stop_bits, uint32_t parity, uint32_t uart_mode);
// The 17-byte line-parameter frame (type 3) for the given line settings.
void mcu_param_frame(uint32_t baud, uint8_t line_control, uint16_t ft, uint32_t fl, uint8_t echo,
                     uint8_t out[kMcuParamFrameSize]);
// The same frame from the configuration record.
void mcu_param_frame_from_config(const DtuConfig& cfg, uint8_t out[kMcuParamFrameSize]);

// ---- receive state machine --------------------------------------------------

enum McuRxPhase : uint8_t {
  RX_HUNT = 0,      // looking for 55 FF AA
  RX_HEADER = 1,    // header seen, the type byte comes next
  RX_TYPE = 2,      // type seen, the skipped byte comes next
  RX_LENGTH = 3,    // two length bytes, low byte first
  RX_CHECKSUM = 4,  // the checksum byte
  RX_COLLECT = 5,   // payload bytes
};

struct McuRxState {
  uint8_t phase;     // McuRxPhase
  uint8_t hunt;      // header bytes matched so far (0..2)
  uint8_t len_byte;  // length bytes read so far (0..1)
  uint8_t type;
  uint16_t length;
  size_t held;  // payload bytes held in buf
  uint8_t buf[kMcuRxBufferSize];
  size_t pending;    // bytes of the frame being read, header included
  uint64_t skipped;  // bytes that made no frame (noise, broken or dropped frames), since start
};

// One complete frame, valid during the callback only. surplus: the bytes of
// the same read behind the frame (parsed again after the callback).
struct McuRxFrame {
  uint8_t type;
  const uint8_t* payload;
  size_t length;
  const uint8_t* surplus;
  size_t surplus_len;
};

using McuFrameSink = void (*)(const McuRxFrame& frame, void* user);

// Back to hunting with nothing held (also what the 500 ms drop does); the
// bytes of a frame begun count as skipped.
void mcu_rx_reset(McuRxState& st);
// True while a frame has been started but not completed.
bool mcu_rx_partial(const McuRxState& st);
// Feeds one read; every completed frame goes to sink, in order.
void mcu_rx_feed(McuRxState& st, const uint8_t* data, size_t n, McuFrameSink sink, void* user);

// ---- link (serial.cpp) --------------------------------------------------------

// Prints bytes on standard output as "serial :" and a hex pair plus space
// each (a line-parameter frame on its way to the MCU).
void print_serial_bytes(const uint8_t* bytes, size_t count);
// Handles one complete received frame the way serial_thread does; false
// when a data frame is refused (bytes other than the next frame's header
// follow it in the same read).
bool mcu_handle_frame(const McuRxFrame& frame, DtuConfig* cfg);
// Opens sys_path("/dev/ttyS0") with the link's termios settings; the fd or -1.
int mcu_link_open();
// The descriptor mcu_write uses (-1: not open). The previous one is closed.
void mcu_link_set_fd(int fd);
int mcu_link_fd();
// One pass of watchdog_thread (run once a second): the keep-alive after 20
// idle seconds of the MCU link, the idle counts, the serial-side heartbeat.
struct WatchdogState {
  unsigned mcu_idle = 0;     // seconds since the last write to the MCU
  unsigned serial_idle = 0;  // seconds without serial data either way
};
void watchdog_step(WatchdogState& st, DtuConfig* cfg);
// Number of consecutive empty data frames seen (start frame after ten).
extern std::atomic<unsigned> g_mcu_empty_frames;

// ---- dispatch.cpp -------------------------------------------------------------

// Decodes the 8-byte remote serial-setting packet into a line-parameter
// frame using ft, fl, echo and uart_mode of cfg; false when the block is not
// such a packet.
bool rfc_packet_decode(const uint8_t* data, size_t length, const DtuConfig& cfg,
                       uint8_t out[kMcuParamFrameSize]);

}  // namespace kiv::dtu
