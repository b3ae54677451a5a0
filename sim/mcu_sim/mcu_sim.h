// mcu_sim: the microcontroller of the simulated board that owns the
// customer's serial port, on the far side of the router's UART.
//
//   mcu_sim [--version N|none] [--ft MS] [--fl BYTES]
//                                the MCU (foreground): a pseudo terminal linked
//                                at /dev/ttyS0, the customer's serial device as
//                                the stream socket /tmp/mcu_sim.serial, control
//                                socket /tmp/mcu_sim.ctl
//   mcu_sim ctl <command...>     one control command (see device.cpp)
#pragma once
#include "kiv/paths.h"
#include "sim_common.h"
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kiv/fd.h"

namespace mcu_sim {

inline constexpr const char* kTtyPath = "/dev/ttyS0";
inline constexpr const char* kSerialPath = "/tmp/mcu_sim.serial";
inline constexpr const char* kControlPath = "/tmp/mcu_sim.ctl";
inline constexpr const char* kPidPath = "/tmp/mcu_sim.pid";
inline constexpr const char* kStateDir = "/tmp/sim/mcu";
inline constexpr const char* kParamLog = "/tmp/sim/mcu/params.log";

// ---- frames (frame.cpp) ---------------------------------------------------------

inline constexpr size_t kHeaderSize = 8;

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

// A frame as the MCU sends it (byte 4 is 01 like the router's).
std::string encode_frame(uint8_t type, const std::string& payload);

// Collects the router's frames from the bytes read off the UART. Bytes that
// cannot start a frame are skipped (and counted); a header with a wrong
// checksum or an unknown type is skipped one byte at a time.
class FrameReader {
 public:
  void feed(const char* data, size_t n, std::vector<Frame>& out);
  size_t skipped() const { return skipped_; }
  size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  size_t skipped_ = 0;
};

// Printable ASCII as is, everything else as \r, \n or \xNN.
std::string escape(const std::string& bytes);

// A decoded line-parameter frame.
struct LineParams {
  uint32_t baud = 0;
  uint8_t line = 0;
  uint16_t ft = 0;
  uint16_t fl = 0;
  uint8_t echo = 0;
  std::string raw;  // the whole 17-byte frame
};
bool decode_params(const Frame& f, LineParams& out);
// "baud=115200 data_bits=8 parity=none stop_bits=1 rs485=0 ft=50 fl=1024
// echo=0 line=0x03 frame=55 ff aa ..."
std::string describe(const LineParams& p);

// ---- the device (device.cpp) ------------------------------------------------------

struct Options {
  int version = 0x51;  // -1: never answer a version query
  int ft_ms = -1;      // -1: from the line parameters (20 when they say 0)
  int fl = -1;         // -1: from the line parameters (1024 when they say 0)
};

class Device {
 public:
  explicit Device(Options opt) : opt_(opt) {}

  // Bytes read from the UART (router to MCU).
  void on_uart(const char* data, size_t n);
  // Bytes written by the customer's device.
  void on_serial(const char* data, size_t n, uint64_t now_ms);
  // Sends a block that is due (frame length reached or frame timer expired);
  // returns the milliseconds until the next deadline, or -1 for none.
  int tick(uint64_t now_ms);
  // One control command line; the answer text (lines), false for an error.
  bool control(const std::string& line, std::string& out);

  // What waits to go to the router and to the customer's device.
  std::string& to_uart() { return to_uart_; }
  std::string& to_serial() { return to_serial_; }

 private:
  void handle(const Frame& f);
  void send_frame(uint8_t type, const std::string& payload);
  void flush_block();
  int frame_time_ms() const;
  size_t frame_length() const;

  Options opt_;
  FrameReader reader_;
  std::string to_uart_;
  std::string to_serial_;
  std::string block_;  // device bytes not yet sent as a data frame
  uint64_t block_last_ms_ = 0;
  std::vector<LineParams> params_;
  std::deque<std::string> at_answers_;
  std::deque<std::string> received_;  // "type len" per frame from the router
  struct Stats {
    uint64_t frames_in[8] = {};
    uint64_t frames_out = 0;
    uint64_t bytes_to_device = 0;
    uint64_t bytes_from_device = 0;
    uint64_t version_answers = 0;
  } stats_;
};

// ---- processes (server.cpp, ctl_client.cpp, sockets.cpp) -----------------------

int run_server(const std::vector<std::string>& args);
inline int run_ctl(const std::vector<std::string>& args) {
  return simcommon::run_ctl("mcu_sim", "MCU", kiv::sys_path(kControlPath), args, true);
}
inline int listen_unix(const std::string& path) { return simcommon::listen_unix("mcu_sim", path); }
inline int connect_unix(const std::string& path) { return simcommon::connect_unix(path); }

}  // namespace mcu_sim
