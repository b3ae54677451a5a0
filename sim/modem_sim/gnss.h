// The module's GNSS receiver: NMEA sentences on the NMEA port (ttyUSB1)
// while the receiver is on (AT+QGPS=1 until AT+QGPSEND or a power-up).
//
// Modes (scenario key `gnss`, control command `gnss`):
//   fix      a fixed position (`gnss_lat`, `gnss_lon`, signed decimal degrees)
//   nofix    RMC sentences without a fix ("$GPRMC,,V,,,,,,,,,,N*53")
//   move     moving along a track from the fixed position, one step a sentence
//   silent   the port sends nothing
// and, once, on the next sentence time (receiver on): `raw <text>` sends the
// text as a line as it is (a broken sentence), `long <n>` a line of n
// characters (at most 65536).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "modem_sim.h"

namespace modem_sim {

// "*HH" checksum of a sentence body (the text between '$' and '*').
std::string nmea_checksum(const std::string& body);
// "$<body>*HH\r\n".
std::string nmea_sentence(const std::string& body);
// Degree-minute field and hemisphere of signed decimal degrees
// ("3114.2250", "N"); lon selects three degree digits and E/W.
std::string nmea_coordinate(double degrees, bool lon);

// The sentences of one second for the mode at UTC time t: GGA then RMC,
// "" for silent.
std::string gnss_sentences(const std::string& mode, double lat, double lon, double speed_knots,
                           double course, int64_t t);

// `gnss fix [<lat> <lon>] | nofix | move [<lat> <lon>] | silent` on the
// module's values. false with the reason in out when the words are wrong.
bool gnss_command(const std::vector<std::string>& words, Values& values, std::string& out);

// Emission clock and the track of "move".
class Gnss {
 public:
  // The control command: modes through gnss_command, raw and long lines
  // kept for the next poll. rest is the text after "gnss <word>".
  bool command(const std::vector<std::string>& words, const std::string& rest, Values& values,
               std::string& out);
  // The sentences due at now_ms (the receiver's period, `gnss_period_ms`,
  // default 1000), or "".
  std::string poll(uint64_t now_ms, const Values& values);

 private:
  uint64_t next_ms_ = 0;
  uint64_t steps_ = 0;  // positions moved along the track
  std::string last_mode_;
  std::string injected_;  // raw lines sent ahead of the next sentences
};

// Drops what nobody read from the NMEA port once more than a few seconds of
// sentences wait there, so that whoever opens the port later reads the
// current position, as from a USB port nobody had open.
void drop_unread_nmea(int slave_fd);

}  // namespace modem_sim
