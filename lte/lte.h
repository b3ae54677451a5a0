// kiv_lte: shared records of the LTE manager — the module status record, the
// driver table, the settings, the request record of "lteserver" — and the
// functions the supervisor, the module link, the dispatcher, the parsers and
// the drivers offer each other.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"

namespace kiv::lte {

inline constexpr const char* kIdent = "KIV_LTE";

// ---- request record of "lteserver" -----------------------------------------

using kiv::LteRequest;
using kiv::LteRequestCmd;
using kiv::LTE_REQ_SEND_SMS;
using kiv::LTE_REQ_AT_COMMANDS;
using kiv::LTE_REQ_SMS_TEST;

inline constexpr size_t kMaxAtCommandsPerRequest = 64;

// ---- module status record ----------------------------------------------------

struct ModuleInfo {
  int32_t sms_type;      // 0 GSM, 1 UCS2, 2 IRA
  int32_t poll_index;    // next row of the status-poll table
  uint8_t sms_pending;   // the next answer line is an SMS body
  uint8_t call_started;  // the data call program has been started
  uint8_t is_g405;
  int32_t creg;
  int32_t cgreg;
  int32_t cereg;
  int32_t cgatt;
  int32_t cmgs_ref;
  int32_t net_type;  // 0 none, 1 2G, 2 3G, 3 LTE
  int32_t srv_status;
  int32_t srv_domain;
  uint8_t pin_tried;
  int32_t fd;
  int32_t csq;
  int32_t dbm;
  int32_t cgact;
  int32_t zgact;
  char imei[30];
  char cpin[16];
  char iccid[30];
  char imsi[20];
  char cnum[30];
  char sms_phone[30];
  char net_mode_name[30];
  char operator_name[30];  // `operator` is a C++ keyword
  char cell_lac[30];
  char cell_ci[30];
  char ip[20];
  char psrat[20];
  char csca[20];
  char cmdpw[21];
  char model[30];
  msg_handle reply_client;
};

// ---- settings ----------------------------------------------------------------

// The APN run of the settings and of an operator-table row: copied in one move.
struct ApnCredentials {
  char apn[64];
  char username[64];
  char password[64];
  char authtype[4];
};
static_assert(sizeof(ApnCredentials) == 196);

struct ApnSettings {
  char net_mode[8];  // "auto" needs five bytes with its terminator
  char priority[20];
  char pinenable[4];
  char pincode[12];
  char bandlock[8];
  char ping_en[4];
  char ping_first[40];
  char ping_second[40];
  char EHRPDEnable[4];
  char cmdpw[21];
  int32_t ping_fail_num;
  int32_t ping_interval;
  char apnaddr[64];
  ApnCredentials cred;  // apn, username, password, authtype
  int32_t sms_fail_cnt;
  int32_t sms_fail_max;
  int32_t sms_type;
  char sms_imei[30];
  char sms_iccid[30];
  int32_t sms_state;
  int32_t nv_fix_count;
  // Operator group 3 PPP credentials (from configuration).
  char group3_user[64];
  char group3_password[64];
};

// ---- driver table --------------------------------------------------------------

struct ModuleDriver {
  int (*cb_ModuleInit)(ModuleInfo*);
  int (*cb_ModuleGetIMEI)(ModuleInfo*);
  int (*cb_ModuleGetCPIN)(ModuleInfo*, ApnSettings*);
  int (*cb_ModuleGetICCID)(ModuleInfo*);
  int (*cb_ModuleGetCNUM)(ModuleInfo*);
  int (*cb_ModuleGetIMSI)(ModuleInfo*);
  int (*cb_ModuleSetAPN)(ModuleInfo*, ApnSettings*);
  int (*cb_ModuleGetReg)(ModuleInfo*);
  int (*cb_ModuleGetNetInfo)(ModuleInfo*);
  int (*cb_ModuleGetGOBINET)(ModuleInfo*, ApnSettings*);
  int (*cb_ModulePollStatus)(ModuleInfo*);
  int (*cb_ModuleSendSMS)(ModuleInfo*, const char* phone, const char* text);
};

inline constexpr int kSlotPowerCycle = -99;

struct SupportedModule {
  char usb_id[12];
  int32_t tty_index;
  int32_t type;
  char name[12];
  const ModuleDriver* driver;  // null until the model's driver exists
};

// One row of a status-poll table.
struct PollRow {
  const char* command;
  const char* prefix;
};

// One row of a response table: a parser gets the line from its prefix on
// (ending in CR, spaces removed) and the rest of the answer after the line.
using ResponseParser = void (*)(ModuleInfo* mi, std::string_view line, std::string_view rest);
struct ResponseEntry {
  const char* prefix;  // nullptr ends the table
  ResponseParser parse;
};

// ---- timing --------------------------------------------------------------------

// Step, read-cycle and pulse periods. Defaults 500, 200 and 10000 ms;
// KIV_LTE_STEP_MS, KIV_LTE_TICK_MS and KIV_LTE_PULSE_MS shorten them (tests,
// bench set-ups). Fixed pauses between module writes scale with the tick.
struct LteTiming {
  uint64_t step_ms = 500;
  uint64_t tick_ms = 200;
  uint64_t pulse_ms = 10000;
};
const LteTiming& lte_timing();
void lte_timing_reload();  // re-reads the environment
// A built-in pause of `ms` at the 200 ms tick, scaled to the current tick.
void lte_pause_ms(uint64_t ms);

// ---- module link ----------------------------------------------------------------

struct ComSettings {
  char device[128] = "/dev/ttyUSB2";
  int32_t baud = 115200;
};

inline constexpr size_t kAnswerSize = 1024;

int com_open(const ComSettings& settings);
int com_send(int fd, const char* data, int len);
int com_read_until(int fd, char* buf, size_t size, const char* pattern, const char* alt, int ticks);
int com_read_sequence(int fd, char* buf, size_t size, const char* pattern, const char* following,
                      int ticks);
// One read of what is available (at most size-1 bytes, NUL-terminated); bytes or -1.
int com_read_once(int fd, char* buf, size_t size);
void com_close(int* fd);
// Writes a whole text; 0 or -1.
int com_write_text(int fd, std::string_view text);

struct AtTransaction {
  int32_t fd;
  int32_t ticks;
  int32_t retries;
  char cmd[200];
  const ResponseEntry* table;
  ModuleInfo* owner;
};

void at_tx_init(AtTransaction* tx, int fd, int ticks, int retries, const ResponseEntry* table,
                ModuleInfo* owner);
void at_tx_set_cmd(AtTransaction* tx, const char* cmd);
int at_tx_run(AtTransaction* tx, char* dst, size_t dst_len, const char* pattern, const char* alt,
              bool dispatch_on_failure);
// Dispatches what was read from the port: whole lines now, an unfinished
// last line once the next read completes it (spaces removed; the raw copy
// kept for the SMS command step).
void dispatch_read(const ResponseEntry* table, ModuleInfo* owner, const char* answer);
int at_cmd(AtTransaction* tx, const char* cmd, const char* pattern);
int at_cmd_alt(AtTransaction* tx, const char* cmd, const char* pattern, const char* alt);
int at_cmd_copy(AtTransaction* tx, const char* cmd, const char* pattern, char* out, size_t out_len);
int at_cmd_alt_copy(AtTransaction* tx, const char* cmd, const char* pattern, const char* alt,
                    char* out, size_t out_len);

// ---- dispatcher ------------------------------------------------------------------

// The SMS command step, run at the end of the first line after an SMS header
// with that line (its text up to the line end, spaces removed), the rest of
// the answer after it and the raw copy (may be null). The line is consumed
// either way: no parser sees it. Returns true to end the dispatch of this
// answer. Without a hook the line is dropped.
using SmsLineHook = bool (*)(ModuleInfo* mi, std::string_view line, std::string_view rest,
                             const char* raw);
void set_sms_line_hook(SmsLineHook hook);

void dispatch_response(const ResponseEntry* table, const char* text, ModuleInfo* owner,
                       const char* raw);

// ---- field operations ---------------------------------------------------------------

void cut_at(char* text, char c, char replacement);
int count_fields(std::string_view text);
int get_field(int n, std::string_view text, char* dst, size_t size);
// Copies src into dst (capacity size), cut to fit, NUL-terminated.
void copy_text(char* dst, size_t size, std::string_view src);
template <size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
  copy_text(dst, N, src);
}

// ---- module_info status package ----------------------------------------------------

// Writes one key of /tmp/module_info, visible to readers on return. 0 or -1.
int module_info_set(const char* key, std::string_view value);
int module_info_set_int(const char* key, int value);
std::string module_info_get(const char* key);
// Called after every key write (measurements, diagnostics); nullptr: none.
using ModuleInfoObserver = void (*)(const char* key, std::string_view value);
void set_module_info_observer(ModuleInfoObserver observer);
// The start-up and recovery reset of the package.
void module_info_reset();

// Registration names.
const char* reg_name_ec20(int status);  // clamped to 0..9
const char* reg_name_g405(int status);  // clamped to 0..6
// EC20 access technologies: type and ops_net_type for a "+QNWINFO:" name.
struct TechRow {
  const char* name;
  int type;
  const char* ops_net_type;
};
const TechRow& ec20_tech_lookup(std::string_view name);
extern const char* const kNl668SysModeNames[11];
extern const char* const kG405SubModeNames[12];

// Common parsers (shared by the drivers' tables).
void parse_csq(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_revision(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cpin(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_iccid(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cnum(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cops(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cgatt(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_creg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cgreg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cereg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_csca(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cmgs(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cmt(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cmgr(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_cmti(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_ring(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_ring_nl668(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_clcc(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_hdrcsq(ModuleInfo*, std::string_view line, std::string_view rest);
// NL668 parsers.
void parse_nl668_creg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_cgreg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_cereg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_model(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_sysinfo(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_psrat(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_nl668_gtccinfo(ModuleInfo*, std::string_view line, std::string_view rest);
// G405 parsers.
void parse_g405_reg(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_g405_sysinfo(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_g405_cgact(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_g405_zgact(ModuleInfo*, std::string_view line, std::string_view rest);
// EC20 parsers.
void parse_ec20_qnwinfo(ModuleInfo*, std::string_view line, std::string_view rest);
void parse_ec20_qeng(ModuleInfo*, std::string_view line, std::string_view rest);

// ---- EC20 driver -------------------------------------------------------------------

extern const ModuleDriver g_ec20_driver;
extern const ResponseEntry kEc20Responses[];
extern const PollRow kEc20Poll[];
extern const size_t kEc20PollRows;  // rows before the empty end row
extern const char* const kEc25aFirmware[];
extern const char* const kEg25gFirmware[];
extern const char* const kEc20SmsCharset[3];
extern const char* const kEc20SmsParams[3];
extern const char* const kEc20QcSmsParams[3];
extern ModuleInfo* st_EC20ModuleInfo;
// Firmware check of the ue_usage_setting fix: true when the revision is listed.
bool ec20_firmware_listed(std::string_view revision);

// ---- NL668 and G405 drivers -----------------------------------------------------------

extern const ModuleDriver g_nl668_driver;
extern const ResponseEntry kNl668Responses[];
extern const PollRow kNl668Poll[];
extern const size_t kNl668PollRows;
extern const char* const kNl668SmsCharset[2];
extern const char* const kNl668SmsParams[2];
extern ModuleInfo* st_FibocomModuleInfo;

extern const ModuleDriver g_g405_driver;
extern const ResponseEntry kG405Responses[];
extern const PollRow kG405Poll[];
extern const size_t kG405PollRows;
extern ModuleInfo* st_G405ModuleInfo;

// ---- what the drivers share ------------------------------------------------------------

// Every slot starts with it: a missing ModuleInfo is logged and fails the slot.
#define LTE_SLOT_CHECK(mi)                                     \
  if ((mi) == nullptr) {                                       \
    KIV_LOG(::kiv::lte::kIdent, 3, "ModuleInfo is NULL.\n");  \
    return -1;                                                 \
  }

inline bool contains(const char* text, const char* what) { return std::strstr(text, what) != nullptr; }

// The SIM state text is compared whole: with spaces removed "NOT READY"
// reads "NOTREADY", which a substring test would take for ready.
bool sim_ready(const char* cpin);
// Decimal digits run of an answer (first run), "" when none.
std::string first_digit_run(std::string_view answer);
// Up to three times: writes cmd, waits, reads once, and takes the first digit
// run when it is longer than min_digits (IMEI, IMSI).
bool read_digit_answer(ModuleInfo* mi, const char* cmd, size_t min_digits, std::string& out);
// Writes, each followed by its pause, then one read drains the answers.
struct TimedWrite {
  const char* cmd;
  uint64_t pause_ms;
};
void write_sequence(int fd, const TimedWrite* steps, size_t count);
// One row of a status-poll cycle (2 attempts): kPollRowDone or
// kPollRowFailed while rows follow; kPollCycleEnd after the last row, with
// poll_index back at 0 and `ip` read from eth1.
enum PollRowResult { kPollRowDone = 0, kPollRowFailed = -1, kPollCycleEnd = 1 };
int poll_status_row(ModuleInfo* mi, const PollRow* rows, size_t rows_n, const ResponseEntry* table);
// Brings eth1 up when it is down (NL668 start, G405 attach settings).
void eth1_link_check();
// The IMEI (AT+CGSN, more than 14 digits) and IMSI (AT+CIMI, more than 9)
// slots: stored and published; -1 after three misses (logged on request).
int module_read_imei(ModuleInfo* mi, bool log_failure);
int module_read_imsi(ModuleInfo* mi, bool log_failure);
// The ICCID slot with the model's command and answer prefix.
int module_get_iccid(ModuleInfo* mi, const ResponseEntry* table, const char* cmd, const char* prefix);
// The PIN entry of the EC20 form ("AT+CPIN=<pin>"), once until the SIM is ready.
void sim_pin_entry(ModuleInfo* mi, const ApnSettings* s, const ResponseEntry* table);
// The own-number slot (always 0; cnum stays empty for a SIM without one).
int module_get_cnum(ModuleInfo* mi, const ResponseEntry* table);
// CGREG, CREG, CGATT and CSQ in turn, each logged (the EC20 and NL668
// registration slots; they differ in what counts as registered).
void module_get_reg_values(ModuleInfo* mi, const ResponseEntry* table);

// ---- APN selection and dial -----------------------------------------------------------

struct OperatorApn {
  int32_t group;
  const char* code;
  ApnCredentials cred;
};
// Group of an IMSI (0 when no row matches); copies the row when dst is given.
int operator_group(const ApnSettings& settings, std::string_view imsi, ApnCredentials* dst);
int apns_conf_lookup(std::string_view imsi, ApnCredentials* dst);
// Scan mode value for net_mode and group.
int scan_mode_value(std::string_view net_mode, int group);
const char* scan_sequence_value(std::string_view priority);
// eth1 address through ifconfig; "" when none.
std::string eth1_address();
// The APN of the call (configured, operator table or /etc/apns.conf) into
// s->cred, and apn_cfg written. An empty authtype becomes empty_authtype
// first, so that apn_cfg shows what the module is given.
void choose_apn(ModuleInfo* mi, ApnSettings* s, int group, const char* empty_authtype = "");
int ec20_set_apn(ModuleInfo* mi, ApnSettings* s);
int gobinet_dial(ModuleInfo* mi, ApnSettings* s);
// Stops the connection manager of the last dial (process group, TERM, then
// KILL after 3 s) and reaps it; nothing when none runs.
void dial_stop();
// Its pid, -1 when none was started or it was stopped.
pid_t dial_pid();

// ---- health and recovery ----------------------------------------------------------------

enum LteEvent { EVENT_4GUP = 0, EVENT_4GDOWN = 1, EVENT_CALLREBOOT = 2 };
int ping_check(const ApnSettings& s);
void module_reset_pulse();
void module_power_pulse();
void send_event(int event, const char* message);
void gpio_set(int line, int value);

// ---- settings ----------------------------------------------------------------------------

void load_apn_settings(ApnSettings* s);
// Parses the value of authtype into its digit.
char authtype_digit(std::string_view value);

// ---- LEDs -----------------------------------------------------------------------------------

void set_net_type_leds(int type);
void set_signal_leds(int csq);

// ---- SMS and calls ---------------------------------------------------------------------

// GB2312 text to UCS-2 big-endian bytes and back (glibc iconv, one
// character at a time): a GB2312 character without mapping becomes U+25A1, a
// UCS-2 one the GB2312 code A1F5; ASCII passes as one byte (0x00 + byte).
std::string gb2312_to_ucs2be(std::string_view gb);
std::string ucs2be_to_gb2312(std::string_view ucs);
// Two uppercase hexadecimal digits a byte; and back, stopping at the first
// character that is not a hexadecimal digit.
std::string hex_encode(std::string_view bytes);
std::string hex_decode_prefix(std::string_view hex);
// An answer as a log line or standard output may show it: the text lines of
// received messages replaced by their length (a text may hold the command
// password), the rest masked by kiv::log_mask_secrets.
std::string sms_redact(std::string_view answer);

// How a driver sends: the wait for the "> " prompt; GSM character set only.
struct SmsSendStyle {
  uint64_t prompt_wait_ms = 300;
  bool gsm_only = false;
};
// cb_ModuleSendSMS of every driver: 0 once "+CMGS" came (dispatched, so
// cmgs_ref holds the reference), -1 otherwise.
int sms_send(ModuleInfo* mi, const char* phone, const char* text, const ResponseEntry* table,
             const SmsSendStyle& style);
// LTE_REQ_SEND_SMS (with the failure accounting) and LTE_REQ_SMS_TEST.
void sms_serve_request(ModuleInfo* mi, ApnSettings* s, const ModuleDriver* driver, const LteRequest& req);
// The SMS command step, installed as the dispatcher's SMS line hook.
bool sms_command_step(ModuleInfo* mi, std::string_view line, std::string_view rest, const char* raw);
// Waits until every SMS command handed to the AT engine has posted its
// answer, at most max_wait_ms; false when some are still running.
bool sms_commands_drain(uint64_t max_wait_ms);

// ---- requests ---------------------------------------------------------------------------------

// Splits an AT-commands request text and writes each non-empty command with
// "\r" to fd; returns how many commands were written successfully.
int serve_at_commands(int fd, const LteRequest& req);

}  // namespace kiv::lte
