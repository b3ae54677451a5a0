// kiv_cloud: the cloud agent. Process frame, start-up parameters, hub address
// request and UDP presence, traffic accounting.
//
// Everything but main.cpp forms the core library kiv_cloud_core, which the
// tests link, so that they run the code the daemon runs.
#pragma once
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kiv/log.h"
#include "kiv/msg_queue.h"

struct cJSON;  // <cjson/cJSON.h>

namespace cloud {

inline constexpr const char* kIdent = "KIV_CLOUD_LOG";

}  // namespace cloud

// Every line of the agent: ident KIV_CLOUD_LOG, "[<function> @ <file> : <line>]: ".
#define CLOUD_LOG(prio, ...) KIV_LOG_FN(::cloud::kIdent, (prio), __VA_ARGS__)

namespace cloud {

// printf and flush: the daemon's standard output is read by people and tests
// while it runs.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- time (time.cpp) ---------------------------------------------------------

// $KIV_CLOUD_TIME_DIVISOR (integer 1..100000, else 1) divides every built-in
// pause and period of the agent, so tests and demos need not wait minutes.
uint64_t time_divisor();
uint64_t scaled_ms(uint64_t ms);  // never 0 for a non-zero pause
void pause_ms(uint64_t ms);       // built-in pause, scaled
void pause_s(unsigned seconds);   // built-in pause, scaled

// ---- process frame (frame.cpp) -------------------------------------------------

// Start-up parameters (get_cloud_param). Text fields are NUL-terminated.
struct CloudParam {
  char hub_host[128];
  char psw[9];
  char version[21];
  char sn[21];
  char phy[20];  // default interface
  char ip[20];   // its address
  int32_t hub_port;
  int32_t cloud_enable;  // 1 MQTT, 2 UDP presence only
  int32_t udp_heart;
  int32_t heart_time;
};

extern std::atomic<uint8_t> exit_sig;
extern std::atomic<uint8_t> quit_sig;
extern std::mutex timer_mutex;
extern std::atomic<int> topic_heart;
extern char now_phy[20];
extern char now_ip[20];
extern kiv::msg_handle cloudkiv_msg_handle;  // service "main_thread"
extern kiv::msg_handle cloudkiv_msg_msg;     // its client "msg_thread"

// Link to the web tunnel service: client "owp_client" of "owpserver".
struct OwpLink {
  kiv::msg_handle handle;
  bool usable;
};
extern OwpLink msg_owp;
int owp_init(const char* cname, const char* sname);
void owp_destory();

// Back-off table (seconds); the hub request uses entries 1..10.
inline constexpr std::array<int32_t, 15> time_table = {5,   5,   5,   5,   75,  145, 215, 285,
                                                       355, 425, 495, 600, 600, 600, 600};

// Set up the three queues, in up to 3 attempts 5 s and 10 s apart; 0, or -1
// after the third failed attempt (the caller exits).
int init_queues();
// Removes the process's queues (the in-process pair and the tunnel link).
void destroy_queues();
// Ends the process the way every fatal condition does: queues removed,
// exit(-1), so that the init system starts the agent again.
[[noreturn]] void exit_process();

void install_signal_handlers();

// ---- parameters and probe (params.cpp) --------------------------------------------

// The hub in use: private when server.private is non-zero, else public with
// its defaults. false when the private hub's address or port is missing.
struct HubTarget {
  std::string host;
  int port = 0;
  bool is_private = false;
};
bool read_hub(HubTarget& hub);

// Interface of the first default route ("ip r"), "" when there is none; false
// when the program cannot be run.
bool default_interface(std::string& iface);
// IPv4 address of an interface ("ifconfig <iface>"); false on failure.
bool interface_address(const std::string& iface, std::string& addr);
// A value of a status package under /tmp (kiv_info), first line; "" when unset.
std::string status_value(std::string_view path);
// Serial number of the identity package.
std::string read_sn();
// The running firmware version: first line of /etc/ver, at most 100
// characters; false when the file cannot be read.
bool read_running_version(std::string& ver);

int get_cloud_param(CloudParam* param);

// Probe table of check_ping, in order.
extern const std::array<const char*, 16> kProbeTable;
// One probe through the platform's ping; true when one reply came back.
bool ping_once(const std::string& host);
// Blocks until one probe answers; 0.
int check_ping();

// Sampling and report periods in seconds, with the 40-sample cap applied to
// the report periods (a capped value is written back in minutes).
struct Periods {
  int data_tk_s = 600;
  int net_tk_s = 300;
  int data_up_s = 3600;
  int net_up_s = 1200;
};
inline constexpr int kMaxSamplesPerReport = 40;
// The report period after the cap; capped tells whether it changed.
int cap_report_period(int up_s, int tk_s, bool& capped);
Periods read_periods();

// ---- hub and presence packets (packets.cpp) -----------------------------------------

inline constexpr size_t kSnLen = 20;
inline constexpr size_t kTokenLen = 20;
inline constexpr size_t kPswLen = 8;

inline constexpr size_t kHubRequestLen = 23;
inline constexpr size_t kHubAnswerLen = 43;
inline constexpr size_t kOnlineRequestLen = 35;
inline constexpr size_t kOnlineAnswerLen = 24;
inline constexpr size_t kHeartLen = 22;
inline constexpr size_t kOrderLen = 22;
inline constexpr size_t kOrderAckLen = 23;
inline constexpr size_t kCommandMinLen = 26;
inline constexpr uint8_t kCommandReconnect = 0x10;

using Token = std::array<uint8_t, kTokenLen>;

std::array<uint8_t, kHubRequestLen> encode_hub_request(std::string_view sn, int service);

struct HubAnswer {
  char addr[17];  // text of the 16-byte field
  uint16_t port;  // host order
  uint8_t status;
};
enum class HubVerdict { Accepted, Malformed, WrongSn, WrongStatus };
// Malformed: not 43 bytes, wrong header or an address field that is no text.
HubVerdict decode_hub_answer(std::span<const uint8_t> pkt, std::string_view sn, int service,
                             HubAnswer& out);

std::array<uint8_t, kOnlineRequestLen> encode_online_request(std::string_view sn,
                                                             std::string_view psw, int udp_heart);
enum class OnlineVerdict { Accepted, Refused, Malformed };
OnlineVerdict decode_online_answer(std::span<const uint8_t> pkt, Token& token, uint8_t& result);

std::array<uint8_t, kHeartLen> encode_heart(const Token& token);
std::array<uint8_t, kOrderAckLen> encode_order_ack(const Token& token);

enum class PresenceEvent { None, HeartReply, OrderOnline, Reconnect };
// What one datagram of the presence server means for the heart loop.
PresenceEvent classify_presence_packet(std::span<const uint8_t> pkt, const Token& token);

std::string hex_text(std::span<const uint8_t> bytes);  // "01 15 41 ..."

// ---- hub request and presence (hub.cpp, presence.cpp) --------------------------------

// A UDP socket and the server's address; -1 when the host does not resolve.
int cloudcomm_udp_connect(const char* host, int port, sockaddr_in* addr);

inline constexpr int kRecvTimeout = -2;
// Waits until deadline_ms (monotonic) for a datagram from peer; datagrams
// from any other address or port are dropped. The length, kRecvTimeout, or
// -1 for a receive error.
long recv_from_peer(int fd, const sockaddr_in& peer, uint8_t* buf, size_t size,
                    uint64_t deadline_ms);
bool send_to_peer(int fd, const sockaddr_in& peer, std::span<const uint8_t> pkt);

// Asks the hub for the server of a service (1 MQTT broker, 2 presence server).
// 0 with the answer filled on an accepted answer, -1 otherwise.
int cloudkiv_req_addr_from_hub(const char* host, int port, const char* sn, HubAnswer* answer,
                               int service);

// The configuration keys of a service's server.
struct ServerKeys {
  const char* addr;
  const char* port;
};
ServerKeys server_keys(int service);
// Stored address and port of a service's server ("0", 0 when unknown).
void read_server(int service, std::string& addr, int& port);
void store_server(int service, const std::string& addr, int port);

// Flag file of a service; its modification time is the last hub answer.
std::string addr_flag_file(int service);
// Seconds since the flag file was last touched (created when missing); -1
// when it cannot be read.
long flag_age_s(const std::string& sys_file);

// Re-request age for one connection: 86400 + [1, 3600).
int rereq_age_s();

int check_addr(const char* host, int port, const char* sn, const std::string& cur_addr,
               int cur_port, int service, int rereq_age);

// How a presence session ended.
enum class PresenceEnd {
  GoOnline,     // order to go online: continue with MQTT
  NewCycle,     // error path: new connection cycle (after its pause)
};
// The presence with the server stored for service 2: online request, hearts,
// the order to go online, and a new start after a failure.
PresenceEnd udp_presence(const CloudParam& param);

// After the order to go online: the broker's address from the hub, stored.
// 0 when known, -1 (after the pause) for a new cycle.
int request_broker(const CloudParam& param);

// The payload of every in-process queue message.
struct CloudRecord {
  char topic[128];
  int32_t len;
  char payload[4096];
};
static_assert(sizeof(CloudRecord) == 4228, "record size of the in-process queues");

// Types of the in-process queue messages.
enum : long {
  kMsgSubscribe = 1001,
  kMsgUnsubscribe = 1002,
  kMsgPublish = 1003,
  kMsgForbid = 1005,
  kMsgSubscribed = 2001,
  kMsgSubscribeFailed = 2002,
  kMsgHeartReply = 2007,
  kMsgFirstPosAccepted = 2008,
  kMsgCorrectOk = 3004,
  kMsgReload = 3005,
  kMsgCorrectFailed = 3006,
};

// ---- in-process queues and publishing (frame.cpp) ---------------------------------

// Posts a request to the worker: sends on `handle` (a copy of the service
// handle "main_thread" whose client key is that of "msg_thread") with the
// handle's type. 0, or -1 when the handle has no client or the send fails.
int cloudkiv_send(kiv::msg_handle* handle, const CloudRecord* rec, size_t len);
// A copy of the service handle addressed to the worker, with the given type.
kiv::msg_handle worker_handle(long type);
// cloudkiv_send of a whole record with the given type on worker_handle().
int post_to_worker(long type, const CloudRecord& rec);
// A control event without a record (2007, 2008, 3004, 3005, 3006, 1005).
int post_event(long type);

// Publishing: only the worker thread calls mqtt_publish. The MQTT session
// installs the client's publish (QoS 0, not retained, wait 1000 ms for
// completion); tests install a recorder. 0 published, -1 failed or none.
using PublishFn = int (*)(const char* topic, const void* payload, size_t len);
void set_publisher(PublishFn fn);
int mqtt_publish(const char* topic, const void* payload, size_t len);

// ---- outgoing reports (reports.cpp) ------------------------------------------------

inline constexpr size_t kPayloadMax = sizeof(CloudRecord::payload);

// Heart: "/h/<sn>/u", two id bytes most significant first. 0, or -1 ("sent heart failed").
int cloud_pubmsg_h(const char* sn, uint16_t id);
// D report "dt", "n" or "alarmOto" on "/d/<sn>/u" with id "01". 0 or -1.
int cloud_pubmsg_d(const char* sn, const char* name);
// Position report ("pUp"): 0 sent or suppressed, 2 no usable source list, -1 publish failure.
int cloud_pubmsg_p(const char* sn, const char* name, int report_mode);
// Answer records built from a request record (its topic and two id bytes are
// the template); 0, or -1 when the text does not fit.
int cloud_mkmsg_d(const CloudRecord& req, CloudRecord& ans, const char* name);
int cloud_mkmsg_p(const CloudRecord& req, CloudRecord& ans, const char* name, int report_mode);
// The a-envelope; error < 0 leaves "e" out, an empty info leaves "i" out.
int cloud_mkmsg_a(const CloudRecord& req, CloudRecord& ans, const char* name, const char* data,
                  int error, const char* info);
// The answer topic of a request topic (last character "u"; the 6-digit field
// of the a-reports replaced by their fixed numbers).
std::string answer_topic(std::string_view request_topic, std::string_view name);
int topica_report_correct(char* buf, size_t size);
int topica_deal_Report(const char* name, char* buf, size_t size, int status, const char* des);
// Publishes (through the worker) an a-report ("upReport", "ulfReport") that
// answers `req`; 0 or -1.
int publish_a_report(const CloudRecord& req, const char* name, int status, const char* des);
// The same report as a transfer's outcome: kept in the outbox until the
// worker has published it after a correct exchange; 0, or -1 when it could
// not be built or not stored.
int keep_a_report(const CloudRecord& req, const char* name, int status, const char* des);
// After login: the "correct" report on "/a/<sn>/000001/u" and the upgrade
// outcome ("upReport" on "/a/<sn>/000000/u"), both with two zero id bytes,
// posted to the worker; 0 or -1.
int publish_correct_report(const char* sn);
int publish_upgrade_outcome(const char* sn, int status, const char* des);

// ---- reports kept until published (outbox.cpp) ------------------------------------------

// Outcomes that must reach the cloud wait here, in memory and in this file
// (written whole: temporary file, then rename), until a publish succeeds;
// the file outlives the process, so they survive its exits and restart.
inline constexpr const char* kOutboxFile = "/tmp/kiv_cloud_outbox";
inline constexpr size_t kOutboxMax = 32;  // beyond it the oldest is dropped, with a log line
// Keeps a ready record (topic, two id bytes and JSON). 0, or -1 when the
// file could not be written (the record is still held and published).
int outbox_keep(const CloudRecord& rec);
// The worker's part: publishes the kept records oldest first while
// publishes succeed, each removed once published. How many were published,
// or -1 when a publish failed (it and the rest stay).
int outbox_flush();
size_t outbox_pending();
// Forgets what is held; the next use reads the file again, as a new process does.
void outbox_reload();

// ---- incoming commands (commands.cpp) -------------------------------------------------

// Routes one received message by the second character of its topic; the
// handle is a copy of the service handle addressed to the worker. -1 for an
// unknown letter.
int cloudkiv_message_handle(kiv::msg_handle* handle, CloudRecord* rec);
// The MQTT callback's part of a received message, what must not wait behind
// other commands: a heart reply restarts the heart supervision at once, and
// the server's acceptance ("e":0) of an a-message ends the correct exchange
// the link loop waits for. true when the rest is left to the command thread
// (handle_queued_message); false for a heart reply and an unusable record.
bool take_received_now(const CloudRecord& rec);
// The command thread's part: cloudkiv_message_handle without what
// take_received_now already did.
int handle_queued_message(kiv::msg_handle* handle, CloudRecord* rec);

// ---- the command thread (command_queue.cpp) ---------------------------------------------

// Received messages waiting for the command thread, in arrival order. A
// message that does not fit is dropped (the cloud sees no answer, as for a
// lost message).
class CommandQueue {
 public:
  explicit CommandQueue(size_t capacity);
  // false when full (or stopped): the message is dropped and logged.
  bool push(const CloudRecord& rec);
  // Waits for the next message; false once stopped. Also marks the previous
  // message as done.
  bool pop(CloudRecord& rec);
  // No message is taken any more; waits up to limit_ms for the one being
  // handled. true when none is.
  bool stop(uint64_t limit_ms);
  size_t size() const;

 private:
  struct Item {
    std::string topic;
    std::string payload;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Item> items_;
  unsigned long dropped_ = 0;  // since the queue last took a message
  bool busy_ = false;
  bool stopping_ = false;
};
// Sized by time, not memory: the worker publishes one answer a 100 ms turn,
// so each queued command costs about 0.1 s (an "at" command itself takes
// a few ms). 256 waiting messages are worked off in about 26 s: a command
// sent a minute after any burst finds the queue empty.
inline constexpr size_t kCommandQueueMax = 256;
// How long the way out of the process waits for the command being handled.
inline constexpr uint64_t kCommandStopWaitMs = 2000;
// The agent's queue, filled by the MQTT callback.
bool command_queue_push(const CloudRecord& rec);
void* cloudkiv_cmd_thread(void*);
// Part of every exit: stops the command thread, waiting a bounded time.
void stop_command_thread();

// ---- remote upgrade and log upload (transfer.cpp) -----------------------------------

// File server of an "up" or "ulf" command (873 bytes, texts NUL-terminated).
struct FileServer {
  uint8_t protocol;  // 1 "sftp" object, 0 "ftp" object
  char host[32];
  char port[8];
  char user[32];
  char pass[32];
  char path[512];
  char file_name[256];
};
static_assert(sizeof(FileServer) == 873, "file-server record");

extern std::atomic<uint8_t> is_upgrade;

// The handlers of "up" and "ulf": fill `server` from "c" (a cJSON object);
// always 0, the outcome in error (0/1) and info (at most 49 characters).
int topica_deal_up(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size);
int topica_deal_ulf(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size);
// Start the detached threads; `req` is the command's record (its topic and id
// are answered by the final report). 0, or -1 when the thread cannot start.
int start_upgrade(const FileServer& server, const CloudRecord& req);
int start_log_upload(const FileServer& server, const CloudRecord& req);

// ---- connection cycle and threads (threads.cpp, mqtt_session.cpp) ----------------

void* cloudkiv_main_thread(void*);
void* cloudkiv_msg_thread(void*);
void* cloudkiv_timer_thread(void*);
// The MQTT session of one connection cycle, with the broker stored for service 1.
void mqtt_session(const CloudParam& param);

// The binary login password: 01 00, the heart time (most significant byte
// first), 16 upper-case hex digits of bytes 4..11 of the MD5 of the 8-char
// device password, the version's length byte, the version text.
std::string login_password(int heart_time, std::string_view psw, std::string_view version);
// The session's client, for the worker only: QoS 0; 0 or -1 (no client).
int mqtt_subscribe(const char* topic);
int mqtt_unsubscribe(const char* topic);
// Every fatal condition of the threads: the MQTT link closed (when up),
// then exit_process().
[[noreturn]] void session_fatal_exit();
// 0 no change or change recorded (net-switched flag), 1 the route or address
// could not be read, -1 no default route for 20 reads 1 s apart.
int check_net();
// Runs the connection hook /sbin/kiv_cloud_conn_deal.sh (under the sandbox
// root); is_alarm 0 when its output holds "normal", else 1 with the count it
// starts with stored in topic.d_offline_count. -1 when it cannot be started.
int cloud_conn_alarm_deal(int* is_alarm);

// Due-flags the timer raises and the worker carries out.
struct TimerState {
  int d_report_cnt = 0, data_sample_cnt = 0, net_report_cnt = 0, net_sample_cnt = 0;
  int pos_cnt = 0, heart_cnt = 0, day_cnt = 0;
  uint16_t heart_unanswered = 0;
  bool d_report_due = false, data_sample_due = false, net_report_due = false,
       net_sample_due = false, pos_due = false, first_pos_pending = false, heart_due = false,
       day_due = false;
  bool reload = false;
};
extern TimerState timer_state;  // guarded by timer_mutex
extern std::atomic<uint8_t> mqtt_connected;
extern std::atomic<uint8_t> correct_ok;
extern std::atomic<uint8_t> correct_failed;
extern std::atomic<uint8_t> net_switched;
// A heart reply: the heart counter, its due-flag and the unanswered count
// start again (under timer_mutex).
void heart_reply_received();

// ---- traffic accounting (traffic.cpp) ---------------------------------------------------

inline constexpr const char* kDataCollect = "/tmp/data_collect";
inline constexpr const char* kNetCollect = "/tmp/net_collect";
inline constexpr const char* kCounterFile = "/tmp/bandwidthd/eth1_file";
inline constexpr const char* kDeviceFile = "/tmp/bandwidthd/data_file";
inline constexpr const char* kAlarmMarker = "/tmp/kiv_cloud_to_alarm";
inline constexpr size_t kSpoolLimit = 4093;

// "cellular", "eth", "sta" or "unknown" from the interface name.
std::string classify_route_iface(std::string_view iface);
// Route type of the default route ("route"); out holds at least 9 bytes.
void get_netdev(char* out, size_t size);

// First run of decimal digits within the first 21 characters ("-" right
// before it makes it negative); found tells whether a digit was seen.
int64_t t_atoi(std::string_view text, int* found);

int get_data(uint64_t* upload, uint64_t* download);

struct TrafficNode {
  int index = 0;
  char mac[20] = {};
  char ip[24] = {};
  char time[20] = {};
  char upload[20] = {};
  char download[20] = {};
  TrafficNode* next = nullptr;
};
// Device list behind an empty head node, or null when the file cannot be read.
TrafficNode* traffic_get(char* time_out, size_t time_size, const char* path);
// JSON array text of the devices eligible for "sub"; "" for none.
std::string traffic_to_json(const TrafficNode* head);
void traffic_destroy(TrafficNode* head);

// JSON text with the escapes every JSON printer uses.
std::string json_string(std::string_view text);

// Appends one line to a spool file and trims it to kSpoolLimit bytes by
// dropping its oldest lines (and empty lines). false when the file cannot be
// written (a directory, no space).
bool spool_append(const char* sys_file, std::string_view line);
void spool_trim(const std::string& path, size_t limit);

int take_data();
int take_netdev();
int take_data_to_kiv_alarm();

// The AT engine without its lock; the answer without CR and LF, its length.
int at_main(const char* cmd, char* answer, size_t size);

// The signal rule of the reports: value and level of a CSQ answer.
void csq_signal(int csq, bool gen4, int& signal, int& level);

}  // namespace cloud
