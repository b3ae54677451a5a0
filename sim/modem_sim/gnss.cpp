// The GNSS receiver of the simulated module (see gnss.h).
#include "gnss.h"

#include "kiv/time.h"
#include "module.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace modem_sim {
namespace {

// Position poll falls back to when gnss_lat or gnss_lon is missing, empty, has trailing text or is
// not finite.
constexpr double kDefaultLat = 31.230416;
constexpr double kDefaultLon = 121.473701;
constexpr double kTrackStepDeg = 0.0001;   // about 11 m a sentence, north-east
constexpr double kTrackKnots = 21.4;        // about 11 m/s
constexpr double kTrackCourse = 45.0;
// Byte count of unread data on the NMEA port above which drop_unread_nmea discards the backlog.
constexpr int kUnreadLimit = 4096;

// Parses key as a whole double. Returns fallback when the key is absent or empty, when text
// follows the number ("12abc"), or when the value is inf or nan, so a bad value never reaches a
// sentence.
double number(const Values& v, const char* key, double fallback) {
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  const double d = std::strtod(it->second.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(d) ? d : fallback;
}

// Accepts a coordinate word only when all of it parses as a finite number within ±limit. For
// example, "91" fails as a latitude (limit 90) and "-180" passes as a longitude.
bool coordinate_text(const std::string& s, double limit) {
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(d) && std::fabs(d) <= limit;
}

}  // namespace

// XOR of every body byte, printed as two upper-case hex digits. For example, body "AB" gives
// 0x41^0x42 = 0x03, so "*03".
std::string nmea_checksum(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "*%02X", sum & 0xFF);
  return buf;
}

std::string nmea_sentence(const std::string& body) { return "$" + body + nmea_checksum(body) + "\r\n"; }

// Fills two NMEA fields, "value,hemisphere". The sign only picks the letter. For example,
// 31.230416 gives 31 whole degrees and 0.230416*60 = 13.82496 minutes, so "3113.824960,N".
std::string nmea_coordinate(double degrees, bool lon) {
  const double mag = std::fabs(degrees);
  const int whole = static_cast<int>(mag);
  const double minutes = (mag - whole) * 60.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, lon ? "%03d%09.6f,%c" : "%02d%09.6f,%c", whole, minutes,
                lon ? (degrees < 0 ? 'W' : 'E') : (degrees < 0 ? 'S' : 'N'));
  return buf;
}

std::string gnss_sentences(const std::string& mode, double lat, double lon, double speed_knots,
                           double course, int64_t t) {
  if (mode == "silent") return "";
  // Empty position fields with GGA quality 0 and RMC status V.
  if (mode == "nofix") {
    return nmea_sentence("GPGGA,,,,,,0,,,,,,,,") + nmea_sentence("GPRMC,,V,,,,,,,,,,N");
  }
  // Time of day and date are taken in UTC; tm_year%100 gives the two-digit year.
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char hms[32], dmy[32];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  const std::string la = nmea_coordinate(lat, false);
  const std::string lo = nmea_coordinate(lon, true);
  char rest[64];
  std::snprintf(rest, sizeof rest, "%.1f,%.1f", speed_knots, course);
  // Apart from time, position, speed and course, every field is constant, so successive pairs
  // differ only in those.
  return nmea_sentence(std::string("GPGGA,") + hms + "," + la + "," + lo + ",1,08,0.9,12.0,M,0.0,M,,") +
         nmea_sentence(std::string("GPRMC,") + hms + ",A," + la + "," + lo + "," + rest + "," + dmy + ",,,A");
}

// Checks the words before writing anything, so on error values is unchanged and out holds the
// usage. fix and move take zero or two more words; without them, the stored gnss_lat and gnss_lon
// stay. nofix and silent take none.
bool gnss_command(const std::vector<std::string>& w, Values& values, std::string& out) {
  if (w.size() < 2) {
    out = "gnss fix|move [<lat> <lon>] | nofix | silent";
    return false;
  }
  const std::string& mode = w[1];
  if ((mode == "fix" || mode == "move") && (w.size() == 2 || w.size() == 4)) {
    if (w.size() == 4) {
      if (!coordinate_text(w[2], 90.0) || !coordinate_text(w[3], 180.0)) {
        out = "gnss " + mode + " <lat> <lon>: signed decimal degrees expected";
        return false;
      }
      // Kept as text; poll parses them again through number().
      values["gnss_lat"] = w[2];
      values["gnss_lon"] = w[3];
    }
  } else if (!((mode == "nofix" || mode == "silent") && w.size() == 2)) {
    out = "gnss fix|move [<lat> <lon>] | nofix | silent";
    return false;
  }
  values["gnss"] = mode;
  return true;
}

bool Gnss::command(const std::vector<std::string>& w, const std::string& rest, Values& values,
                   std::string& out) {
  // rest keeps the text exactly as typed after "gnss raw", inner spacing included. The line waits
  // in injected_ until poll empties it.
  if (w.size() >= 3 && w[1] == "raw") {
    injected_ += rest + "\r\n";
    return true;
  }
  if (w.size() == 3 && w[1] == "long") {
    // No end check: "12x" reads as 12, and a non-number reads as 0 and is rejected.
    const long n = std::strtol(w[2].c_str(), nullptr, 10);
    if (n <= 0 || n > 65536) {
      out = "gnss long <1..65536>";
      return false;
    }
    injected_ += std::string(static_cast<size_t>(n), 'N') + "\r\n";
    return true;
  }
  return gnss_command(w, values, out);
}

std::string Gnss::poll(uint64_t now_ms, const Values& values) {
  auto on = values.find("gnss_on");
  // While the receiver is off nothing is sent. Resetting next_ms_ makes the first poll after
  // switching on emit at once.
  if (on == values.end() || on->second != "1") {
    next_ms_ = 0;
    return "";
  }
  if (next_ms_ != 0 && now_ms < next_ms_) return "";
  const double period = number(values, "gnss_period_ms", 1000);
  // The period is counted from this poll and is at least 50 ms, so gnss_period_ms=10 gives a pair
  // every 50 ms.
  next_ms_ = now_ms + static_cast<uint64_t>(period >= 50 ? period : 50);
  auto m = values.find("gnss");
  const std::string mode = m == values.end() || m->second.empty() ? "fix" : m->second;
  // A mode change restarts the track, so each entry into move starts at the base position.
  if (mode != last_mode_) steps_ = 0;
  last_mode_ = mode;
  double lat = number(values, "gnss_lat", kDefaultLat);
  double lon = number(values, "gnss_lon", kDefaultLon);
  double knots = 0, course = 0;
  // Step n lies n*kTrackStepDeg north and east of the base. For example, steps_=2 adds 0.0002 to
  // both coordinates.
  if (mode == "move") {
    lat += kTrackStepDeg * static_cast<double>(steps_);
    lon += kTrackStepDeg * static_cast<double>(steps_);
    ++steps_;
    knots = kTrackKnots;
    course = kTrackCourse;
  }
  // Injected lines go out even in silent mode, since they precede the mode's sentences. Moving the
  // string out and clearing it sends each line once.
  std::string text = std::move(injected_);
  injected_.clear();
  return text + gnss_sentences(mode, lat, lon, knots, course, static_cast<int64_t>(std::time(nullptr)));
}

// FIONREAD on the kept slave end counts bytes written by the module that no host read. The flush
// discards all of them, not just the excess.
void drop_unread_nmea(int slave_fd) {
  int unread = 0;
  if (slave_fd >= 0 && ::ioctl(slave_fd, FIONREAD, &unread) == 0 && unread > kUnreadLimit) {
    ::tcflush(slave_fd, TCIFLUSH);
  }
}

void Module::emit_nmea() {
  for (auto& p : ports_) {
    // Only ttyUSB1 is built with the Nmea role, and only while powered up does it have a master.
    if (p.role == Port::Role::Nmea && p.master) {
      const std::string sentences = gnss_.poll(kiv::mono_ms(), live_);  // GNSS keys are plain values
      if (!sentences.empty()) {
        // Dropping the backlog first means a late reader starts at the newest sentences.
        drop_unread_nmea(p.keep.get());
        send(p, sentences);
      }
    }
  }
}

}  // namespace modem_sim
