// The RMC sentence parser of the GPS reader: checksum, fields, degree-minute
// conversion. Outside input from the module's NMEA port: every field is
// checked before it is used.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gps.h"
#include "kiv/hex.h"

namespace kiv::dtu {

namespace {

// The sentence without its line end.
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// An unsigned decimal number with at most one point ("4916.45", "0.5").
bool parse_unsigned(std::string_view f, double& out) {
  // Only digits with at most one point pass, so signs, exponents, "inf" and "nan" never reach
  // strtod; a lone "." fails the digit check.
  if (f.empty() || f.size() > 20) return false;
  bool point = false;
  bool digit = false;
  for (char c : f) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  out = std::strtod(std::string(f).c_str(), nullptr);
  return std::isfinite(out);
}

// A degree-minute field with its hemisphere: signed decimal degrees.
bool parse_coordinate(std::string_view value, std::string_view hemi, double max_degrees, char positive,
                      char negative, double& out) {
  double ddmm = 0;
  if (!parse_unsigned(value, ddmm) || hemi.size() != 1) return false;
  if (hemi[0] != positive && hemi[0] != negative) return false;
  // Example: 4916.45 gives 16.45 minutes and 49 + 16.45/60 = 49.2742 degrees; 4975.00 is refused
  // with 75 minutes.
  const double minutes = std::fmod(ddmm, 100.0);
  if (minutes >= 60.0) return false;
  const double deg = nmea_to_degrees(ddmm);
  if (deg > max_degrees) return false;
  out = hemi[0] == negative ? -deg : deg;
  return true;
}

// Empty fields keep their place: "a,,b" gives three fields, a trailing comma gives an empty last
// one, and there is always at least one field.
std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(body.substr(start));
      return fields;
    }
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// The degrees are the whole hundreds: 4916.45 / 100 floors to 49, and the remaining 16.45 minutes
// add 0.2742.
double nmea_to_degrees(double ddmm) {
  const double degrees = std::floor(ddmm / 100.0);
  return degrees + (ddmm - degrees * 100.0) / 60.0;
}

bool nmea_checksum_ok(std::string_view sentence) {
  sentence = strip_line_end(sentence);
  if (sentence.size() < 4 || sentence[0] != '$') return false;
  // The last '*' must be followed by exactly two hex digits; the XOR covers every byte between '$'
  // and '*', so "$A*41" passes since 'A' is 0x41.
  const size_t star = sentence.rfind('*');
  if (star == std::string_view::npos || star + 3 != sentence.size()) return false;
  const int hi = kiv::hex_value(sentence[star + 1]);
  const int lo = kiv::hex_value(sentence[star + 2]);
  if (hi < 0 || lo < 0) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  return sum == static_cast<unsigned>(hi * 16 + lo);
}

RmcResult parse_rmc(std::string_view sentence, RmcFix& out) {
  out = RmcFix{};
  sentence = strip_line_end(sentence);
  // The prefix is checked first, so any other sentence is Malformed whatever its checksum.
  if (sentence.substr(0, 7) != "$GPRMC,") return RmcResult::Malformed;
  if (!nmea_checksum_ok(sentence)) return RmcResult::BadChecksum;
  // body drops '$' and "*hh", so f[0] is "GPRMC" and the status is f[2].
  const std::string_view body = sentence.substr(1, sentence.rfind('*') - 1);
  const std::vector<std::string_view> f = split_fields(body);
  // GPRMC, time, status, lat, N/S, lon, E/W, speed, course, date, ...
  if (f.size() < 10) return RmcResult::Malformed;
  // An empty or one-character status other than "A" (such as "V") means no fix; a longer one is
  // Malformed.
  if (f[2] != "A") return f[2].size() <= 1 ? RmcResult::NoFix : RmcResult::Malformed;
  RmcFix fix;
  if (!parse_coordinate(f[3], f[4], 90.0, 'N', 'S', fix.lat) ||
      !parse_coordinate(f[5], f[6], 180.0, 'E', 'W', fix.lon)) {
    return RmcResult::Malformed;
  }
  // An empty speed field leaves speed_knots at its default; out keeps the cleared record unless
  // every check passes.
  if (!f[7].empty() && !parse_unsigned(f[7], fix.speed_knots)) return RmcResult::Malformed;
  fix.valid = true;
  out = fix;
  return RmcResult::Fix;
}

}  // namespace kiv::dtu
