// kiv_dtu: the records every thread of the serial-to-network daemon shares,
// and the operations one module offers the others.
//
// Modules: config.cpp (load_dtu_config), main.cpp (start-up), state.cpp
// (process-wide records), supervision.cpp (flag files, link alarms, no-data
// reboot), serial.cpp (MCU link: serial_thread, watchdog_thread, mcu_*), dispatch.cpp
// (dispatch_serial_data, network data to the serial device, run_at_command,
// remote serial-setting packet), modbus.cpp, registration.cpp (registration,
// heartbeats, cloud login, start message, PC1), tcp_client.cpp.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel_socket.h"
#include "kiv/clock.h"
#include "kiv/log.h"

namespace kiv::dtu {

// The ident of every log line of the daemon.
inline constexpr const char* kIdent = "KIV_DTU";

// ---- configuration --------------------------------------------------------

enum DtuChannelType : uint32_t { CH_TCPC = 0, CH_UDPC = 1, CH_TCPS = 2, CH_UDPS = 3 };
enum DtuWorkMode : uint32_t { WKMOD_NONE = 0, WKMOD_NET = 1, WKMOD_HTTPD = 2, WKMOD_MODBUS = 5 };
enum DtuRegType : uint32_t { REG_USER = 1, REG_ICCID = 2, REG_IMEI = 3, REG_CLOUD = 4 };
enum DtuRegSend : uint32_t { REG_SEND_LINK = 1, REG_SEND_DATA = 2 };
enum DtuHeartSend : uint32_t { HEART_NET = 1, HEART_COM = 2 };

inline constexpr int kDtuChannels = 4;

struct DtuChannelConfig {
  uint8_t enable;
  uint32_t type;  // DtuChannelType
  uint32_t link;  // 1 LONG, 2 SHORT (kept, unused)
  char server[101];
  uint16_t port;
  int32_t timeout;  // kept, unused
};

struct DtuConfig {
  int32_t baud;
  uint32_t parity;  // 0 none, 1 odd, 2 even, 3 space, 4 mark
  uint32_t data_bits;
  uint32_t stop_bits;
  uint32_t flow;       // 0 none, 1 RTS/CTS
  uint32_t uart_mode;  // 0 RS-232, 1 RS-485
  DtuChannelConfig channel[kDtuChannels];
  uint32_t http_type;  // 1 GET, 2 POST
  char http_head[251];
  char http_url[101];
  char http_server[101];
  uint16_t http_port;
  int32_t http_timeout;
  uint8_t http_filter;
  int32_t http_fd;
  uint8_t reg_enable;
  uint32_t reg_type;  // DtuRegType
  uint32_t reg_send;  // DtuRegSend
  char reg_data[513];
  char reg_id[27];
  uint32_t reg_len;
  char cloud_id[21];
  char cloud_psw[9];
  uint8_t heart_enable;
  uint32_t heart_send;  // DtuHeartSend
  char heart_data[513];
  uint32_t heart_len;
  uint32_t heart_period;
  uint8_t pipe_enable;
  uint8_t pipe_id1;
  uint8_t pipe_id2;
  uint8_t echo;
  uint8_t rfc;
  uint8_t sock_ind;
  uint32_t wkmod;  // DtuWorkMode
  char starmsg[21];
  char cmdpw[21];
  uint16_t ft;
  uint32_t fl;
  char hstname[21];
  uint8_t nodata_rcen;
  uint32_t nodata_rstim;
  uint32_t nodata_rctim;
  std::atomic<uint32_t> nodata_counter;
  std::atomic<uint16_t> mcu_version;
  uint8_t mcu_param_frame[17];
  char modbus_type[5];
  uint8_t modbus_client;
  // Not in the option table: the 16-byte cloud login cipher key, taken from
  // kiv_dtu.basic.cloud_login_key (32 hex digits); key_ok is 0 when missing.
  uint8_t cloud_login_key[16];
  uint8_t cloud_login_key_ok;
};

struct BaseStationConfig {
  uint8_t enable;
  char type[6];  // "tcp" or "udp"
  char addr[101];
  uint16_t port;
  uint16_t time;  // report period, seconds
};

// ---- run time ---------------------------------------------------------------

enum LinkState : uint8_t { LINK_NEVER = 0, LINK_UP = 2, LINK_DOWN = 3 };

inline constexpr int kServerClients = 8;  // channel A's TCP server: clients at most

struct SocketRuntime {
  std::atomic<uint8_t> link_state;      // LinkState
  std::atomic<uint8_t> reported_state;  // last announced; 255 forces the first announcement
  std::atomic<uint8_t> http_ready;      // HTTPD: 9 after loading, 8 once ready
  std::atomic<uint8_t> busy;            // set by dispatch_serial_data when it sends
  // Every send on the channel goes through these (channel_socket.h); only the
  // channel's own thread opens, receives on and closes them. For UDP the
  // peer (configured server or last sender) is kept in link.
  ChannelSocket link;
  ChannelSocket clients[kServerClients];  // channel A's TCP server clients
};

struct SocketTaskArg {
  uint8_t index;  // 0..3 for A..D
  uint8_t type;   // DtuChannelType
  uint8_t wkmod;
  DtuConfig* config;
};

// Process-wide state, defined in state.cpp.
extern DtuConfig g_dtu_config;
extern BaseStationConfig g_base_station;
extern SocketRuntime g_socket[kDtuChannels];
extern time_t g_start_time;

// The daemon ends when SIGQUIT, SIGTERM or SIGINT asks it to: every thread
// loop runs while kiv::stop_requested() is false (kiv/daemon.h).

// The daemon's clock: built-in pauses and periods divided by the integer in
// $KIV_DTU_TIME_DIVISOR (1 when unset or invalid), so that tests need not
// wait for real seconds.
extern kiv::ScaledClock g_clock;
// A built-in pause (handshake sleeps, reconnect pauses, the supervision
// second) on that clock; it resumes after a signal.
inline void dtu_sleep_ms(uint64_t ms) { g_clock.pause_ms(ms); }

// ---- configuration (config.cpp) -------------------------------------------
void load_dtu_config(DtuConfig* cfg, BaseStationConfig* bs);

// ---- supervision (supervision.cpp) ------------------------------------------
// Runs kiv_altsend -n sock<a..d> -m <word> for channel 1..4; 0 when started.
int send_link_alarm(int channel, const char* word);
// Rewrites channel index's flag file and announces a changed link state.
void report_link_state(int index);
// One pass of the supervision loop (flag files, alarms, no-data reboot).
void supervision_pass(DtuConfig* cfg);

// ---- MCU link (serial.cpp) --------------------------------------------------
enum McuFrameType : uint8_t {
  MCU_DATA = 1, MCU_AT = 2, MCU_PARAM = 3, MCU_KEEPALIVE = 4, MCU_VERSION = 5, MCU_START = 7,
};
void* serial_thread(void* arg);
void* watchdog_thread(void* arg);
void mcu_handshake(DtuConfig* cfg);
int mcu_write(const uint8_t* bytes, size_t count);
// kind 0: AT answer (type 2); kind 1: data (type 1); other kinds send nothing.
int mcu_send_frame(const uint8_t* payload, int16_t length, int kind);
// Header + payload of one frame of any type (start, keep-alive, version, parameters).
int mcu_send_typed(uint8_t type, const uint8_t* payload, uint16_t length);
// Network data to the serial device: frames of at most 250 bytes, or one
// frame with the channel letter in front when sock_ind is on.
void net_to_serial_write(int channel_index, const uint8_t* data, size_t length);
extern std::atomic<int> g_rx_activity;
extern std::atomic<int> g_net_to_serial;
extern std::atomic<unsigned> g_tx_count;

// ---- dispatch (dispatch.cpp) ------------------------------------------------
enum AtOrigin { AT_ORIGIN_SERIAL = 0, AT_ORIGIN_NETWORK = 1 };
// Runs an AT line; serial origin answers on the MCU link, network origin
// leaves the answer in the returned process-wide buffer.
const char* run_at_command(const char* line, AtOrigin origin);
void dispatch_serial_data(const uint8_t* data, size_t length);
// Remote serial-setting packet: 1 when the block was one (consumed), else 0.
int rfc_packet_consume(const uint8_t* data, size_t length);

// ---- Modbus (modbus.cpp) ----------------------------------------------------
uint16_t crc16_modbus(const uint8_t* data, size_t length);
// Conversions return the length written to out (0: nothing to send).
size_t modbus_tcp_to_rtu(const uint8_t* in, size_t length, uint8_t* out, size_t capacity);
size_t modbus_rtu_to_tcp(const uint8_t* in, size_t length, uint8_t* out, size_t capacity);

// ---- registration and heartbeat (registration.cpp) -------------------------
// PC1 stream cipher with a 128-bit key, in place.
void pc1_encrypt(uint8_t* data, size_t length, const uint8_t key[16]);
void pc1_decrypt(uint8_t* data, size_t length, const uint8_t key[16]);
inline constexpr size_t kCloudLoginSize = 50;
// The encrypted cloud login packet for random number r; -1 without a key.
int build_cloud_login(const DtuConfig* cfg, int r, uint8_t out[kCloudLoginSize]);
// "imei" or "iccid" of the module status package (at most 24 characters).
std::string read_module_identity(const char* option);
// Once right after a link comes up (TCP; the _to form sends to a UDP peer),
// on the raw socket before it is handed to its ChannelSocket, so that the
// registration always precedes serial data.
int send_registration(int fd, int channel_index, DtuConfig* cfg);
int send_registration_to(int fd, int channel_index, DtuConfig* cfg, const sockaddr_in* peer);
// -1 heartbeat off, -2 not due, 0 handled (the caller restarts its idle time).
// Stream: on link; the _to form sends a datagram to link's peer. Through the
// channel's socket so that a heartbeat never lands inside a queued block.
int send_net_heartbeat(ChannelSocket& link, uint32_t heart_sec, DtuConfig* cfg);
int send_net_heartbeat_to(ChannelSocket& link, uint32_t heart_sec, DtuConfig* cfg);
int send_com_heartbeat(DtuConfig* cfg, unsigned serial_idle_seconds);
// Registration prefix for reg_send DATA; returns its length.
size_t registration_prefix(DtuConfig* cfg, uint8_t* out, size_t capacity);

// ---- channels (tcp_client.cpp; tcp_server, udp, http come later) ----------
void* tcp_client_thread(void* arg);
// Non-blocking connect with up to five checks of timeout_ms each; the socket
// stays non-blocking. 0 connected, -1 failed.
int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, int timeout_ms);
// Default-route interface (the kernel's routing table) and its address, ""
// if none.
std::string default_route_iface();
std::string iface_address(const std::string& iface);
// 0 changed, 1 unchanged; no default route for more than 21 checks in a row
// counts as a change.
int route_changed(const char* saved_iface, const char* saved_addr, int* miss_count);

}  // namespace kiv::dtu

// One log line of kiv_dtu: DTU_LOG(priority, printf format, arguments...).
#define DTU_LOG(prio, ...) KIV_LOG(::kiv::dtu::kIdent, (prio), __VA_ARGS__)
