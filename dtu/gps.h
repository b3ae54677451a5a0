// GPS position: the RMC sentence parser, the position kept in the module
// status package, and the 43-byte report frame; gps_thread and
// gps_report_thread (gps.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dtu.h"

namespace kiv::dtu {

// ---- RMC sentences (nmea.cpp) ------------------------------------------------

struct RmcFix {
  bool valid = false;   // status 'A' with a usable position
  double lat = 0;       // decimal degrees, negative south of the equator
  double lon = 0;       // decimal degrees, negative west of Greenwich
  double speed_knots = 0;
};

enum class RmcResult {
  Fix,        // a valid position
  NoFix,      // a well-formed sentence without a fix (status other than 'A')
  BadChecksum,
  Malformed,  // not an RMC sentence, missing or unreadable fields
};

// True when the XOR of the characters between '$' and '*' equals the two
// hexadecimal digits behind '*'. Line ends behind them are allowed.
bool nmea_checksum_ok(std::string_view sentence);
// Parses one "$GPRMC,..." sentence (line end optional).
RmcResult parse_rmc(std::string_view sentence, RmcFix& out);
// NMEA degree-minute magnitude (ddmm.mmmm / dddmm.mmmm) to decimal degrees.
double nmea_to_degrees(double ddmm);

// Cuts the NMEA byte stream into lines (without CR/LF). A line longer than
// kNmeaLineMax characters is dropped whole, up to its line end.
inline constexpr size_t kNmeaLineMax = 998;
class NmeaLineSplitter {
 public:
  template <typename Sink>
  void feed(const char* data, size_t n, Sink&& sink) {
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == '\n') {
        if (!overlong_ && !line_.empty()) sink(std::string_view(line_));
        line_.clear();
        overlong_ = false;
      } else if (c == '\r') {
        // the line end's first byte
      } else if (line_.size() >= kNmeaLineMax) {
        overlong_ = true;
      } else {
        line_.push_back(c);
      }
    }
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

// ---- report frame ------------------------------------------------------------

inline constexpr size_t kGpsFrameSize = 43;

// The frame: device address, 0x46, register address (MSB first), 0x00 0x11,
// 0x22, 10 01 00 01, longitude and latitude as doubles (16-bit words from
// least to most significant, each word MSB first), ten zero bytes, seconds
// (MSB first), CRC-16/MODBUS of bytes 0..40 (low byte first).
void gps_build_frame(uint8_t devaddr, uint16_t regaddr, double lon, double lat, uint32_t seconds,
                     uint8_t out[kGpsFrameSize]);
// The double at 8 bytes of the frame's word order.
void gps_put_double(double v, uint8_t out[8]);
double gps_get_double(const uint8_t in[8]);

// ---- settings and threads (gps.cpp) ------------------------------------------

struct GpsSettings {
  bool enable = false;        // gps_enable contains "ON"
  uint8_t devaddr = 0;
  uint16_t regaddr = 0;
  unsigned interval = 10;     // minutes in custom mode, seconds through channel A
  uint16_t port = 0;
  std::string devid;
  std::string psword;
  std::string addr;           // report server
  bool custom = false;        // gps_addr holds "0.0.0.0": own connection
  uint16_t local_port = 60000;
};

// Reads the position package's GPS options (printed as they are read).
GpsSettings load_gps_settings();

// The position other threads read: valid while the receiver has a fix.
struct GpsPosition {
  bool valid;
  double lon;
  double lat;
};
GpsPosition gps_current_position();

// One NMEA line through the reading cycle's rules: RMC only, fix / no fix,
// module_lng and module_lat written when the position changes and cleared
// once when the fix is lost. Exposed for the tests.
void gps_handle_line(std::string_view line);
// Clears module_lng / module_lat once (until the next position is written).
void gps_clear_position();
// Forgets the position state (tests).
void gps_reset_state();

void* gps_thread(void* arg);
void* gps_report_thread(void* arg);

}  // namespace kiv::dtu
