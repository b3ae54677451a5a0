// Base-station position report: one thread for the life of the process
// sends the serving cell's record every basestation_time seconds.
#include "base_station.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/net.h"
#include "kiv/status_package.h"

namespace kiv::dtu {

namespace {


// Returns the first line of the status entry module_info.info.<option>, for example option
// "cell_lac".
std::string cell_value(const char* option) {
  return kiv::status_first_line(std::string("module_info.info.") + option);
}

// One reporting link. cfg is not owned and must outlive the thread; close_link resets sock and
// connected together; tcp selects the send path in report_once.
struct Reporter {
  const BaseStationConfig* cfg;
  kiv::Fd sock;
  bool connected = false;
  sockaddr_in server{};
  bool tcp = false;
};

// Opens the socket (and, for TCP, the connection); false after the pause.
bool open_link(Reporter& r) {
  const BaseStationConfig& cfg = *r.cfg;
  std::printf("base station work mode is %s\n", cfg.type);
  // A type other than "tcp" or "udp" opens no socket, so it fails below after the 2 s pause.
  r.tcp = std::strcmp(cfg.type, "tcp") == 0;
  const bool udp = std::strcmp(cfg.type, "udp") == 0;
  if (r.tcp) {
    r.sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  } else if (udp) {
    r.sock.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // SO_BROADCAST lets the UDP record go to a broadcast address.
    const int one = 1;
    if (r.sock) ::setsockopt(r.sock.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  if (!r.sock) {
    std::printf("base station socket create failed!\n");
    dtu_sleep_ms(2000);
    return false;
  }
  if (!kiv::resolve_ipv4(cfg.addr, cfg.port, r.server)) {
    r.sock.reset();
    std::printf("base station gethostbyname() failed\n");
    dtu_sleep_ms(2000);
    return false;
  }
  // UDP needs no connection, so the link counts as up once the address resolves.
  if (udp) {
    r.connected = true;
    return true;
  }
  std::printf("base station Setting socket\n");
  // Keep-alive probes after 30 idle seconds let a dead peer show up as a failed receive.
  kiv::set_tcp_options(r.sock.get(), {.nodelay = false, .keepalive = true, .probes = {.idle_s = 30}});
  if (::connect(r.sock.get(), reinterpret_cast<sockaddr*>(&r.server), sizeof r.server) != 0) {
    r.sock.reset();
    std::printf("base station connect %08X:%d fail \n", r.server.sin_addr.s_addr, r.server.sin_port);
    dtu_sleep_ms(3000);
    return false;
  }
  std::printf("base station Connected to %s:%d OK\n", cfg.addr, cfg.port);
  r.connected = true;
  return true;
}

void close_link(Reporter& r, const char* why) {
  std::printf("%s\n", why);
  r.sock.reset();
  r.connected = false;
}

// One report; false when the link was lost.
bool report_once(Reporter& r) {
  char record[kBaseStationRecordSize];
  base_station_read_record(record);
  // Example: time 60 gives 60000 ms between reports.
  const uint64_t period_ms = static_cast<uint64_t>(r.cfg->time) * 1000;
  // The UDP send result is not checked, so a UDP link is never reported lost.
  if (!r.tcp) {
    ::sendto(r.sock.get(), record, sizeof record, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&r.server),
             sizeof r.server);
    dtu_sleep_ms(period_ms);
    return true;
  }
  const int fd = r.sock.get();
  fd_set rfds, wfds;
  FD_ZERO(&rfds);
  FD_ZERO(&wfds);
  FD_SET(fd, &rfds);
  FD_SET(fd, &wfds);
  // Waits at most 10 ms. When the socket is neither readable nor writable, the call returns true
  // and the caller loops at once.
  timeval tv{0, 10 * 1000};
  const int rc = ::select(fd + 1, &rfds, &wfds, nullptr, &tv);
  if (rc < 0) {
    if (errno == EINTR) return true;
    close_link(r, " base station Close socket connet");
    return false;
  }
  // Anything the position server sends is discarded. A readable socket whose recv gives 0 or an
  // error means the peer closed or the link failed.
  if (FD_ISSET(fd, &rfds)) {
    char discard[100];
    if (::recv(fd, discard, sizeof discard, 0) <= 0) {
      close_link(r, " base station rClose socket connet");
      return false;
    }
  }
  if (FD_ISSET(fd, &wfds)) {
    ::send(fd, record, sizeof record, MSG_NOSIGNAL);
    dtu_sleep_ms(period_ms);
  }
  return true;
}

}  // namespace

void base_station_record(const std::string& lac, const std::string& ci, const std::string& sid,
                         const std::string& bid, char out[kBaseStationRecordSize]) {
  std::memset(out, 0, kBaseStationRecordSize);
  // Example: lac "12345678901" and ci "77" give "123456789,77". When both are empty, sid and bid
  // are used, and if those are empty too the record is ",". At most 19 characters, so NUL padding
  // always follows.
  const bool cdma = lac.empty() && ci.empty();
  const std::string a = (cdma ? sid : lac).substr(0, kCellValueMax);
  const std::string b = (cdma ? bid : ci).substr(0, kCellValueMax);
  std::snprintf(out, kBaseStationRecordSize, "%s,%s", a.c_str(), b.c_str());
}

void base_station_read_record(char out[kBaseStationRecordSize]) {
  const std::string lac = cell_value("cell_lac");
  const std::string ci = cell_value("cell_ci");
  // sid and bid are read only when neither LAC nor CI is known.
  if (lac.empty() && ci.empty()) {
    base_station_record(lac, ci, cell_value("cell_sid"), cell_value("cell_bid"), out);
  } else {
    base_station_record(lac, ci, "", "", out);
  }
}

void* base_station_thread(void* arg) {
  Reporter r;
  // A null argument selects the global configuration g_base_station.
  r.cfg = arg != nullptr ? static_cast<const BaseStationConfig*>(arg) : &g_base_station;
  std::printf("start base station thread\n");
  DTU_LOG(6, "Start base station thread OK!");
  while (!kiv::stop_requested()) {
    // enable is tested only before opening, so an open link keeps reporting until it is lost or a
    // stop is requested. A failed open has already paused, so continue retries without the extra
    // second.
    if (r.cfg->enable == 1 && !r.sock) {
      if (!open_link(r)) continue;
    }
    while (r.connected && !kiv::stop_requested()) {
      if (!report_once(r)) break;
    }
    dtu_sleep_ms(1000);
  }
  return nullptr;
}

}  // namespace kiv::dtu
