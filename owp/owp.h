// kiv_owp: the web tunnel service. On the cloud agent's request (queue
// "owpserver") it opens one outbound TCP connection, the tunnel, registers on
// it, and relays the local web server through it: every connection
// identifier the server sends data for gets a TCP connection of its own to
// the local web server, and what that connection answers goes back through
// the tunnel under the same identifier.
//
// Threads: the request loop (main), the tunnel reader (tunnel -> local
// sockets) and the web reader (local sockets -> tunnel, the only writer of
// the tunnel socket).
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kiv/clock.h"
#include "kiv/log.h"
#include "kiv/owp_request.h"

namespace kiv::owp {

inline constexpr const char* kIdent = "KIV_OWP";

// Syslog line under kIdent and the same text, with its source position, on
// standard output.
__attribute__((format(printf, 4, 5))) inline void owp_log(int priority, const char* file, int line,
                                                          const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string text;
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  } else {
    text.assign(small, n > 0 ? static_cast<size_t>(n) : 0);
  }
  va_end(again);
  kiv::log_writef(kIdent, priority, file, line, "%s", text.c_str());
  std::printf("[%s][%d]: %s\n", file, line, text.c_str());
  std::fflush(stdout);
}
#define OWP_LOG(prio, ...) ::kiv::owp::owp_log((prio), __FILE_NAME__, __LINE__, __VA_ARGS__)

// Built-in pauses, divided by $KIV_OWP_TIME_DIVISOR for tests and demos.
inline constinit kiv::ScaledClock clock{"KIV_OWP_TIME_DIVISOR"};

// ---- tunnel packets ----------------------------------------------------------

inline constexpr uint8_t kMagic0 = 0x55;
inline constexpr uint8_t kMagic1 = 0x66;
inline constexpr size_t kHeaderSize = 7;  // magic, type, 32-bit length (big-endian)
inline constexpr size_t kIdSize = 4;      // connection identifier
inline constexpr size_t kSnSize = 20;
inline constexpr size_t kSessionSize = kiv::kOwpSessionSize;  // the session of the open request
inline constexpr size_t kRegisterSize = kHeaderSize + kSnSize + kSessionSize;  // 47
inline constexpr size_t kCloseSize = kHeaderSize + kIdSize;                   // 11

enum PacketType : uint8_t {
  kTypeRegister = 1,  // device to server
  kTypeData = 2,      // server to device
  kTypeClose = 16,    // device to server (also accepted from the server)
  kTypeWebData = 18,  // device to server
};

// The largest packet the tunnel reader collects. A larger length field is
// taken as a broken stream: the tunnel is shut down instead of allocating.
inline constexpr uint64_t kMaxPacketSize = 4u << 20;

using ConnId = std::array<uint8_t, kIdSize>;

// A header of the given type announcing body_len bytes.
void put_header(uint8_t* out, uint8_t type, uint32_t body_len);
// 47 bytes: the serial number (zeros unless exactly 20 characters) and the
// session identifier (20 bytes, zero-padded).
std::vector<uint8_t> make_register(const std::string& sn, const char (&session)[kSessionSize]);
// 11 bytes.
std::array<uint8_t, kCloseSize> make_close(const ConnId& id);

enum class FrameError { None, BadMagic, TooLarge };

// Cuts the tunnel byte stream into packets. Bytes arrive in reads of any
// size; complete packets inside one read are handed over in place, a packet
// that straddles reads is collected in a buffer of its own size (bounded by
// kMaxPacketSize).
class TunnelFramer {
 public:
  // type and the whole packet (header included).
  using Handler = std::function<void(uint8_t type, std::span<const uint8_t> packet)>;

  // Feeds one read. After an error nothing more is handed over until reset().
  FrameError feed(std::span<const uint8_t> data, const Handler& handle);
  // Bytes held of an incomplete packet.
  size_t pending() const { return partial_.size(); }
  void reset() {
    partial_.clear();
    partial_.shrink_to_fit();
    failed_ = FrameError::None;
  }

 private:
  FrameError check_header(std::span<const uint8_t> head, uint64_t& total) const;
  std::vector<uint8_t> partial_;
  uint64_t partial_total_ = 0;  // 0 until the partial header is whole
  FrameError failed_ = FrameError::None;
};

uint32_t get_be32(const uint8_t* p);
const char* frame_error_text(FrameError e);

// ---- queue requests (kiv::OwpRequest) ------------------------------------------

// What one receive of the queue takes.
inline constexpr int kRequestCapacity = 2048;

// ---- settings ----------------------------------------------------------------------

inline constexpr size_t kMaxWebAddr = 128;

struct WebTarget {
  std::string addr = "127.0.0.1";
  uint16_t port = 80;
};

// kiv_cloud.owp.default other than 1 with owp.ipaddr and owp.port set: that
// address; else 127.0.0.1 and system.@uhttpd[0].port (80 when unset).
WebTarget read_web_target();
// kiv_info.info.sn of the status package; "" unless exactly 20 characters.
std::string read_sn();

// ---- sockets -------------------------------------------------------------------------

// A connected TCP socket (keep-alive 30/5/2, no delay, at most connect_ms to
// connect); -1 on failure. host is a dotted address or a name.
int connect_tcp(const std::string& host, uint16_t port, uint64_t connect_ms);
// Writes every byte of the pieces (short writes continued); false on failure.
bool send_all(int fd, std::span<const std::span<const uint8_t>> pieces);

// ---- the server's register answer ---------------------------------------------------

// How many leading bytes of the first read after the register packet are the
// server's answer. The answer is the first byte (its content is not
// examined). What follows it is kept as tunnel data when it begins a packet
// (the magic, or the magic's first byte when nothing more was read); anything
// else is taken as the rest of the answer and dropped.
size_t register_answer_size(std::span<const uint8_t> got);

// ---- local connections ---------------------------------------------------------------

// At most this many local connections are open at once.
inline constexpr size_t kMaxLocalConns = 256;
// A local connection without traffic in either direction for this long is
// closed with its close packet (scaled like every other pause).
inline constexpr uint64_t kLocalIdleMs = 60 * 1000;

// Which local connections are due for closing, over their last-traffic times
// (monotonic ms; a time later than now, written meanwhile, is not due), and
// how long until the next of the others is.
struct IdleSweep {
  std::vector<size_t> due;           // indexes into last_ms
  uint64_t next_in_ms = UINT64_MAX;  // UINT64_MAX: none left to wait for
};
IdleSweep sweep_idle(uint64_t now_ms, std::span<const uint64_t> last_ms, uint64_t limit_ms);

// When the table is full, the connection longest without traffic gives way
// to a new one: its index (the first of equal ones), last_ms.size() when
// there is none.
size_t longest_without_traffic(std::span<const uint64_t> last_ms);

// ---- the service ---------------------------------------------------------------------

// The tunnel has been idle too long: limit_ms or more since the last receive,
// or the clock now reads earlier than the last receive (it was set back).
bool tunnel_idle_expired(uint64_t now_ms, uint64_t last_ms, uint64_t limit_ms);

// Sets up the service state, the queue and the settings; false on failure.
bool service_init();
// Starts the tunnel reader and the web reader; false on failure.
bool start_threads();
// Handles one open request; fills in result.
void handle_request(kiv::OwpRequest& req);
// Stops the readers' waits and frees the state.
void service_stop();

// Request loop until the stop is asked; returns the exit status.
int request_loop();

}  // namespace kiv::owp
