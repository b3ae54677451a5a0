// GPS position: switches the EC20's GNSS receiver on through its second AT
// port, reads the NMEA stream of /dev/ttyUSB1, keeps module_lng/module_lat
// in the module status package, and reports the position in a register
// frame, on its own connection (custom server) or through channel A.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel_out.h"
#include "gps.h"
#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/log.h"
#include "kiv/net.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/status_package.h"
#include "kiv/time.h"

namespace kiv::dtu {

namespace {

// Matched as a substring of the lsusb output; module_present needs it together with a ttyUSB node
// for the AT port.
constexpr const char* kGnssUsbId = "2c7c:0125";
// Counts consecutive silent windows. Any line that arrives resets the count, so only six empty
// windows in a row end the read and restart the receiver.
constexpr int kSilentWaitsBeforeRestart = 6;
// Base length of one silent window. read_nmea_stream always passes it through g_clock.scaled_ms,
// in both the poll deadline and the silence test.
constexpr uint64_t kNmeaWaitMs = 2000;
constexpr uint64_t kChannelPollMs = 200;  // how often a report waits for channel A to come up

// ---- report frame ---------------------------------------------------------------

void put_u16_be(uint16_t v, uint8_t* out) {
  // Big-endian: 0x1234 becomes out[0]=0x12, out[1]=0x34.
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

// ---- position state ---------------------------------------------------------------

struct PositionState {
  // Guards every field below. The NMEA reader writes them and the report threads read them through
  // gps_current_position.
  std::mutex mutex;
  // valid, lon and lat are what gps_current_position returns. lon and lat keep the last fix after
  // valid drops, but readers check valid first.
  bool valid = false;
  double lon = 0, lat = 0;
  bool have_written = false;  // module_lng/module_lat hold prev_lon/prev_lat
  double prev_lon = 0, prev_lat = 0;
  bool cleared = false;       // the keys were cleared since the last write
};

// A function-local static, so it is built on first use and shared by the reading and reporting
// threads.
PositionState& position() {
  static PositionState s;
  return s;
}

// Both keys go through one status_set_many call. Success means only that call returned UCI_OK; the
// printfs run either way.
bool write_position_keys(const std::string& lng, const std::string& lat) {
  std::printf("set lon cmd is :uci -c /tmp set /tmp/module_info.info.module_lng='%s'\n", lng.c_str());
  std::printf("set lon cmd is :uci -c /tmp set /tmp/module_info.info.module_lat='%s'\n", lat.c_str());
  return kiv::status_set_many("module_info", {{"info.module_lng", lng}, {"info.module_lat", lat}}) ==
         kiv::uci::UCI_OK;
}

std::string format_degrees(double v) {
  char buf[64];
  // "%lf" prints six decimals, and this text is both what is stored and what gps_handle_line
  // compares.
  std::snprintf(buf, sizeof buf, "%lf", v);
  return buf;
}

// With the state's mutex held.
void clear_keys_once(PositionState& s) {
  // cleared stops a steady run of no-fix sentences or silent windows from rewriting empty keys
  // each time. A failed write leaves it false, so the next call tries again.
  if (s.cleared) return;
  if (write_position_keys("", "")) {
    s.cleared = true;
    // The next fix is written even when it is the position last written.
    s.have_written = false;
  }
}

// ---- settings ----------------------------------------------------------------------

std::string position_option(const char* option) {
  char buf[50];
  std::string path = std::string("position.position.") + option;
  // Reads "position.position.<option>" into a 50-byte buffer.
  Para_Get(path.c_str(), buf, sizeof buf);
  return buf;
}

// "" gives the fallback, text with no leading digits gives 0 (not the fallback), and larger values
// are clamped. For example, "70000" with max 65535 gives 65535, and "abc" gives 0. Because strtoul
// wraps "-1" to ULONG_MAX, it is clamped to max.
unsigned long number_or(const std::string& text, unsigned long fallback, unsigned long max) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return v > max ? max : v;
}

// ---- serial ports --------------------------------------------------------------------

bool set_raw_115200(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  // Together with the next line this sets 8 data bits, no parity, one stop bit and no RTS/CTS flow
  // control. CLOCAL ignores modem lines and CREAD enables the receiver.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

kiv::Fd open_port(const char* sys) {
  // O_NONBLOCK makes an empty port return EAGAIN instead of blocking. read_answer and
  // read_nmea_stream both rely on that.
  kiv::Fd fd(::open(kiv::sys_path(sys).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd) set_raw_115200(fd.get());
  return fd;
}

bool module_present() {
  kiv::RunOptions opt;
  opt.timeout_ms = 5000;
  opt.max_output = 64 * 1024;
  const kiv::RunResult r = kiv::run_program({"lsusb"}, opt);
  // A failed or timed-out lsusb counts as no module, and the caller waits 10 s before looking
  // again.
  if (!r.started || r.output.find(kGnssUsbId) == std::string::npos) return false;
  DIR* d = ::opendir(kiv::sys_path("/dev").c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Any name starting with "ttyUSB" that contains "USB3" counts, so ttyUSB3 and ttyUSB30 both
    // match.
    if (name.rfind("ttyUSB", 0) == 0 && name.find("USB3") != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

// Reads what the AT port answered (up to 100 bytes); "" when nothing came.
// false when the port is gone.
bool read_answer(int fd, std::string& out) {
  char buf[101];
  const ssize_t n = ::read(fd, buf, 100);
  if (n > 0) {
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
  out.clear();
  // EAGAIN or EINTR means the port is still there but silent. A read of 0 or any other error ends
  // the switch-on attempt.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// AT+QGPS=1 until the receiver is on; false when the port went away.
bool switch_receiver_on() {
  std::printf(" -- EC20 GPS PORT Detect -- \r\n");
  kiv::Fd at = open_port("/dev/ttyUSB3");
  if (!at) {
    DTU_LOG(3, "open /dev/ttyUSB3 fail");
    return false;
  }
  std::printf("open AT CMD ttyUSB SUCC\r\n");
  // Each round resends AT+QGPS=1 once a second until any answer comes. An answer without "ERROR"
  // ends the loop. An answer with "ERROR" sends AT+QGPSEND and starts the round again.
  for (;;) {
    if (kiv::stop_requested()) return false;
    std::string rsp;
    do {
      static const char kOn[] = "AT+QGPS=1\r\n";
      if (::write(at.get(), kOn, sizeof kOn - 1) < 0 && errno != EAGAIN) return false;
      dtu_sleep_ms(1000);
      if (!read_answer(at.get(), rsp)) return false;
      if (kiv::stop_requested()) return false;
    } while (rsp.empty());
    std::printf("AT+QGPS ,rsp->[%s]\n", rsp.c_str());
    if (rsp.find("ERROR") == std::string::npos) break;
    static const char kOff[] = "AT+QGPSEND\r\n";
    if (::write(at.get(), kOff, sizeof kOff - 1) < 0 && errno != EAGAIN) return false;
    dtu_sleep_ms(1000);
    if (!read_answer(at.get(), rsp)) return false;
    std::printf("AT+QGPSEND ,rsp->[%s]\n", rsp.c_str());
  }
  // The AT port is closed before the NMEA port is opened, then 2 s pass before reading.
  at.reset();
  std::printf("close AT CMD ttyUSB SUCC\r\n");
  dtu_sleep_ms(2000);
  return true;
}

// Reads NMEA lines until the port stays silent six times in a row or goes
// away. Lines longer than kNmeaLineMax (998) characters are dropped whole.
void read_nmea_stream() {
  // If the open fails, the function returns at once and gps_thread rechecks the module straight
  // away.
  kiv::Fd port = open_port("/dev/ttyUSB1");
  if (!port) return;
  NmeaLineSplitter lines;
  int waits = 0;
  char buf[1024];
  uint64_t last_line_ms = kiv::mono_ms();
  while (!kiv::stop_requested()) {
    // Asleep until a sentence arrives or the port has been silent too long.
    const uint64_t silent_at = last_line_ms + g_clock.scaled_ms(kNmeaWaitMs);
    const uint64_t now = kiv::mono_ms();
    pollfd p{port.get(), POLLIN, 0};
    // The timeout is what is left of the current window. Once the deadline has passed it is 0, so
    // poll only checks and the silence test below runs at once.
    const int rc = ::poll(&p, 1, silent_at > now ? static_cast<int>(silent_at - now) : 0);
    if (rc > 0) {
      const ssize_t n = ::read(port.get(), buf, sizeof buf);
      // A read of 0 or a hard error ends the stream, while EAGAIN and EINTR are ignored. Because
      // the port is non-blocking, a spurious wakeup costs nothing.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        std::printf("nmea port closed\n");
        break;  // the module left the bus
      }
      if (n > 0) {
        // The sink runs once per complete line. A chunk holding no line end leaves the timers as
        // they were.
        lines.feed(buf, static_cast<size_t>(n), [&](std::string_view line) {
          waits = 0;
          last_line_ms = kiv::mono_ms();
          gps_handle_line(line);
        });
      }
    }
    // The window restarts from now after each silent one. With an unscaled 2000 ms, six windows
    // make about 12 s of silence before restart.
    if (kiv::mono_ms() - last_line_ms >= g_clock.scaled_ms(kNmeaWaitMs)) {
      gps_clear_position();
      std::printf("wait gps\n");
      last_line_ms = kiv::mono_ms();
      if (++waits >= kSilentWaitsBeforeRestart) {
        DTU_LOG(6, "nmea port silent, restart gps");
        break;
      }
    }
  }
  // Whatever ends the loop, the fix is dropped and the keys cleared, so readers see no stale
  // position while the receiver restarts.
  gps_clear_position();
}

// ---- reports -------------------------------------------------------------------------------

uint32_t now_seconds() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // Wall-clock seconds, cut to 32 bits for the frame.
  return static_cast<uint32_t>(tv.tv_sec);
}

void print_frame(const uint8_t* f) {
  std::printf("send data:");
  // Each byte is printed as space-padded hex, so 0x0a shows as " a".
  for (size_t i = 0; i < kGpsFrameSize; ++i) std::printf(" %2x", f[i]);
  std::printf("\n");
}

bool build_current_frame(const GpsSettings& s, uint8_t frame[kGpsFrameSize]) {
  const GpsPosition p = gps_current_position();
  // No fix means no frame. Both report loops then retry every 2 s without sending.
  if (!p.valid) return false;
  gps_build_frame(s.devaddr, s.regaddr, p.lon, p.lat, now_seconds(), frame);
  return true;
}

// Custom server: own TCP connection from the local report port.
void report_custom(const GpsSettings& s) {
  std::printf("\n -- this is tcp ,send time = %u ,local port = %u, remote port = %u, remote ip = %s -- \n",
              s.interval, s.local_port, s.port, s.addr.c_str());
  while (!kiv::stop_requested()) {
    sockaddr_in server{};
    if (!kiv::resolve_ipv4(s.addr.c_str(), s.port, server)) {
      std::printf("dns resolve == NULL\n");
      dtu_sleep_ms(5000);
      continue;
    }
    if (server.sin_addr.s_addr == htonl(INADDR_ANY) || server.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
      std::printf("remote_ip err \n");
      dtu_sleep_ms(5000);
      continue;
    }
    kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      dtu_sleep_ms(2000);
      continue;
    }
    kiv::set_tcp_options(fd.get(), {.nodelay = true, .keepalive = true, .probes = {.idle_s = 60}});
    const int one = 1;
    // The fixed local port must be usable again right after a reconnect.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to local_port (60000 unless changed) before connect, so every connection leaves from
    // the same port.
    local.sin_port = htons(s.local_port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::printf("connect err \n");
      dtu_sleep_ms(2000);
      continue;
    }
    std::printf("connect server success\n");
    dtu_sleep_ms(1000);
    while (!kiv::stop_requested()) {
      uint8_t frame[kGpsFrameSize];
      if (!build_current_frame(s, frame)) {
        dtu_sleep_ms(2000);
        continue;
      }
      std::printf("initiative to report\nwrite data active\n");
      // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. Any short or
      // failed send drops to the outer loop, which resolves and connects again.
      if (::send(fd.get(), frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) {
        std::printf("close client_fd\n");
        break;
      }
      print_frame(frame);
      // In custom mode interval counts minutes, so the default 10 means 600000 ms between frames.
      dtu_sleep_ms(static_cast<uint64_t>(s.interval) * 60 * 1000);
    }
  }
}

// Through channel A, in work mode NET only.
void report_on_channel_a(const GpsSettings& s) {
  SocketRuntime& a = g_socket[0];
  // In any other mode the report thread ends at once and reports nothing.
  if (g_dtu_config.wkmod != WKMOD_NET) return;  // the work mode never changes while running
  while (!kiv::stop_requested()) {
    // Waits for channel A's link_state to become LINK_UP, checking every 200 ms.
    if (a.link_state.load() != LINK_UP) {
      kiv::sleep_ms(kChannelPollMs);
      continue;
    }
    std::printf("socka connect success\n");
    dtu_sleep_ms(1000);
    // Reports stop as soon as the link leaves LINK_UP. The outer loop then waits for it again.
    while (!kiv::stop_requested() && a.link_state.load() == LINK_UP) {
      std::printf("socka login success\n");
      uint8_t frame[kGpsFrameSize];
      if (!build_current_frame(s, frame)) {
        dtu_sleep_ms(2000);
        continue;
      }
      std::printf("write data active\n");
      channel_send(0, frame, sizeof frame);
      print_frame(frame);
      // Unlike the custom path, interval here counts seconds.
      dtu_sleep_ms(static_cast<uint64_t>(s.interval) * 1000);
    }
  }
}

}  // namespace

// ---- frame -----------------------------------------------------------------------------------

void gps_put_double(double v, uint8_t out[8]) {
  // memcpy takes the IEEE bit pattern without aliasing problems.
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  for (int w = 0; w < 4; ++w) {
    // Word w holds bits 16w..16w+15, stored at out+2w with its high byte first. For example, 1.0
    // (0x3FF0000000000000) becomes 00 00 00 00 00 00 3F F0.
    put_u16_be(static_cast<uint16_t>(bits >> (16 * w)), out + 2 * w);
  }
}

// The inverse of gps_put_double, so put then get returns the same bits.
double gps_get_double(const uint8_t in[8]) {
  uint64_t bits = 0;
  for (int w = 0; w < 4; ++w) {
    const uint64_t word = (static_cast<uint64_t>(in[2 * w]) << 8) | in[2 * w + 1];
    bits |= word << (16 * w);
  }
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void gps_build_frame(uint8_t devaddr, uint16_t regaddr, double lon, double lat, uint32_t seconds,
                     uint8_t out[kGpsFrameSize]) {
  // The memset leaves out[27]..out[36] as the ten zero bytes between latitude and seconds.
  std::memset(out, 0, kGpsFrameSize);
  out[0] = devaddr;
  out[1] = 0x46;
  put_u16_be(regaddr, out + 2);
  out[4] = 0x00;
  out[5] = 0x11;  // 17 registers
  out[6] = 0x22;  // 34 data bytes
  // From here through out[40] runs exactly the 34 data bytes: 4, then 8 for longitude, 8 for
  // latitude, 10 zeros and 4 for seconds.
  out[7] = 0x10;
  out[8] = 0x01;
  out[9] = 0x00;
  out[10] = 0x01;
  gps_put_double(lon, out + 11);
  gps_put_double(lat, out + 19);
  out[37] = static_cast<uint8_t>(seconds >> 24);
  out[38] = static_cast<uint8_t>(seconds >> 16);
  out[39] = static_cast<uint8_t>(seconds >> 8);
  out[40] = static_cast<uint8_t>(seconds);
  // The CRC covers out[0]..out[40] and is stored low byte first, completing 43 bytes.
  const uint16_t crc = crc16_modbus(out, 41);
  out[41] = static_cast<uint8_t>(crc & 0xFF);
  out[42] = static_cast<uint8_t>(crc >> 8);
}

// ---- settings --------------------------------------------------------------------------------

GpsSettings load_gps_settings() {
  GpsSettings s;
  // Any value containing "ON" enables reporting, for example "ON" or "GPS_ON".
  s.enable = position_option("gps_enable").find("ON") != std::string::npos;
  s.devaddr = static_cast<uint8_t>(number_or(position_option("gps_devaddr"), 0, 255));
  s.regaddr = static_cast<uint16_t>(number_or(position_option("gps_regaddr"), 0, 65535));
  s.interval = static_cast<unsigned>(number_or(position_option("gps_interval"), 10, 1000000));
  if (s.interval == 0) s.interval = 10;  // 0 would send the frame without a pause
  s.port = static_cast<uint16_t>(number_or(position_option("gps_port"), 0, 65535));
  s.devid = position_option("gps_devid");
  s.psword = position_option("gps_psword");
  kiv::log_register_secret(s.psword);
  const std::string addr = position_option("gps_addr");
  s.custom = addr.find("0.0.0.0") != std::string::npos;
  s.addr = s.custom ? position_option("gps_customaddr") : addr;
  std::printf("GPS_Enable = %d \n", s.enable ? 1 : 0);
  std::printf("GPS_ADDR = %d \n", s.devaddr);
  std::printf("GPS_REG_ADDR = %d \n", s.regaddr);
  std::printf("GPS_Upload_Interval = %d \n", static_cast<int>(s.interval));
  std::printf("GPS_CLOUD_PORT = %u \n", static_cast<unsigned>(s.port));
  std::printf("gps_devid = %s \n", s.devid.c_str());
  std::printf("gps_psword = %s \n", s.psword.empty() ? "" : "******");
  return s;
}

// ---- position --------------------------------------------------------------------------------

GpsPosition gps_current_position() {
  PositionState& s = position();
  std::lock_guard<std::mutex> lock(s.mutex);
  return GpsPosition{s.valid, s.lon, s.lat};
}

void gps_clear_position() {
  PositionState& s = position();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.valid = false;
  clear_keys_once(s);
}

void gps_reset_state() {
  PositionState& s = position();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.valid = false;
  // Also resets cleared, so the next lost fix writes empty keys again even if they were cleared
  // before.
  s.lon = s.lat = s.prev_lon = s.prev_lat = 0;
  s.have_written = false;
  s.cleared = false;
}

void gps_handle_line(std::string_view line) {
  // A cheap prefilter. If "GPRMC" appears without "$GPRMC", the whole line is handed to parse_rmc.
  if (line.find("GPRMC") == std::string_view::npos) return;
  // The sentence starts at its '$' (a port may deliver noise in front).
  const size_t dollar = line.find("$GPRMC");
  const std::string_view sentence = dollar == std::string_view::npos ? line : line.substr(dollar);
  RmcFix fix;
  const RmcResult r = parse_rmc(sentence, fix);
  PositionState& s = position();
  // Only a well-formed no-fix sentence drops the position. Bad checksums and malformed lines below
  // leave the last state untouched.
  if (r == RmcResult::NoFix) {
    std::printf("Invalid information:%.*s\n", static_cast<int>(line.size()), line.data());
    std::lock_guard<std::mutex> lock(s.mutex);
    s.valid = false;
    clear_keys_once(s);
    return;
  }
  if (r != RmcResult::Fix) {
    std::printf("nmea sentence dropped (%s):%.*s\n", r == RmcResult::BadChecksum ? "checksum" : "fields",
                static_cast<int>(line.size() > 120 ? 120 : line.size()), line.data());
    return;
  }
  std::printf("valid information:%.*s\r\n", static_cast<int>(sentence.size()), sentence.data());
  std::printf("WGS-lon = %lf , WGS-lat = %lf \r\n", fix.lon, fix.lat);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.valid = true;
  s.lon = fix.lon;
  s.lat = fix.lat;
  const std::string lng = format_degrees(fix.lon);
  const std::string lat = format_degrees(fix.lat);
  // Changes are judged on the written text: a difference below the
  // printed precision is no change of the published position.
  if (s.have_written && lng == format_degrees(s.prev_lon) && lat == format_degrees(s.prev_lat)) return;
  std::printf("GPS has changed! WGS-lon = [%lf]->[%lf] , WGS-lat = [%lf]->[%lf] \r\n", s.prev_lon, fix.lon,
              s.prev_lat, fix.lat);
  // The previous values advance only on a successful write. After a failure, the next sentence
  // compares against the old text and writes again.
  if (write_position_keys(lng, lat)) {
    s.prev_lon = fix.lon;
    s.prev_lat = fix.lat;
    s.have_written = true;
    s.cleared = false;
  }
}

// ---- threads -----------------------------------------------------------------------------------

void* gps_thread(void*) {
  // Static so the pointer given to the report thread stays valid for the whole process, and the
  // settings are loaded once.
  static GpsSettings settings = load_gps_settings();
  if (settings.enable) {
    pthread_t tid;
    // The report thread is detached and never joined; it ends on its own when stop is requested.
    if (pthread_create(&tid, nullptr, gps_report_thread, &settings) == 0) pthread_detach(tid);
  }
  while (!kiv::stop_requested()) {
    // Each cycle checks the module, switches the receiver on and reads until silence or loss.
    // Either failure waits 10 s before the next cycle.
    if (!module_present()) {
      dtu_sleep_ms(10000);
      continue;
    }
    if (!switch_receiver_on()) {
      dtu_sleep_ms(10000);
      continue;
    }
    read_nmea_stream();
  }
  return nullptr;
}

void* gps_report_thread(void* arg) {
  const GpsSettings& s = *static_cast<const GpsSettings*>(arg);
  // custom was fixed when the settings were loaded, so one thread serves only one path for its
  // whole life.
  if (s.custom) {
    report_custom(s);
  } else {
    report_on_channel_a(s);
  }
  return nullptr;
}

}  // namespace kiv::dtu
