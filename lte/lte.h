// kiv_lte: shared records of the LTE manager — the module status record, the
// driver record, the settings, the request record of "lteserver" — and the
// functions the supervisor, the module link, the dispatcher, the parsers and
// the drivers offer each other.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/log.h"
#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"
#include "kiv/text.h"

namespace kiv::lte {

inline constexpr const char* kIdent = "KIV_LTE";
// The daemon's log line: "[<source>][<line>]: " and the text.
#define LTE_LOG(prio, ...) KIV_LOG(::kiv::lte::kIdent, (prio), __VA_ARGS__)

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

// ---- driver record ---------------------------------------------------------------

// One row of a status-poll table; an empty command ends the table.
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

// What a driver slot answers (the status poll has answers of its own). Every
// negative value is a failure; two of them ask for more than a retry.
enum SlotResult : int {
  kSlotDone = 0,
  kSlotFailed = -1,
  kSlotChangedReset = -2,  // the SIM check changed a module setting: reset the module
  kSlotPowerCycle = -99,   // power-cycle the module (from the SIM check: reset it)
};

// What the status-poll slot answers: one row a call, the cycle's verdict
// after its last row.
enum PollResult : int {
  kPollCycleGood = 1,     // attached, with an address and the SIM ready
  kPollStepDone = 0,      // the row answered; rows follow
  kPollStepFailed = -1,   // the row failed; rows follow
  kPollNoAddress = -2,    // the cycle ended without an eth1 address
  kPollDetached = -3,     // the cycle ended not attached
  kPollSimNotReady = -4,  // the cycle ended with the SIM not ready
};

// How a model takes the SIM PIN: sent at most `tries` times until the SIM
// is ready (a third wrong PIN would lock it), bare or in double quotes.
struct PinEntry {
  int tries = 1;
  bool quoted = false;
};

// How a model sends an SMS: the wait for the "> " prompt; GSM character set only.
struct SmsSendStyle {
  uint64_t prompt_wait_ms = 300;
  bool gsm_only = false;
};

struct ModuleDriver;

// The EC20 family's tables and slots: every driver's defaults. The slots
// read the model's tables and parameters from the record they are called with.
extern const ResponseEntry kEc20Responses[];
extern const PollRow kEc20Poll[];
int ec20_init(const ModuleDriver& drv, ModuleInfo* mi);
int module_get_imei(const ModuleDriver& drv, ModuleInfo* mi);
int ec20_get_cpin(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s);
int module_get_iccid(const ModuleDriver& drv, ModuleInfo* mi);
int module_get_cnum(const ModuleDriver& drv, ModuleInfo* mi);
int module_get_imsi(const ModuleDriver& drv, ModuleInfo* mi);
int ec20_set_apn(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s);
int ec20_get_reg(const ModuleDriver& drv, ModuleInfo* mi);
int ec20_get_netinfo(const ModuleDriver& drv, ModuleInfo* mi);
// The data call through the connection manager, started once a pass; done
// once eth1 has an address.
int gobinet_dial(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s);
int ec20_poll_status(const ModuleDriver& drv, ModuleInfo* mi);
// Done once "+CMGS" came (dispatched, so cmgs_ref holds the reference).
int sms_send(const ModuleDriver& drv, ModuleInfo* mi, const char* phone, const char* text);

// A module model's driver: its tables, the parameters of the steps the
// models share, and the twelve slots the supervisor calls. Every member
// defaults to the EC20 family's, so a model's record names only what
// differs. Slot results: SlotResult, PollResult for the status poll.
struct ModuleDriver {
  const ResponseEntry* responses = kEc20Responses;
  const PollRow* poll = kEc20Poll;
  const char* iccid_command = "AT+QCCID\r\n";
  const char* iccid_prefix = "+QCCID:";
  bool log_imei_miss = true;  // "get IMEI fail." after three misses
  bool log_imsi_miss = true;  // "get IMSI failed." after three misses
  PinEntry pin{};
  SmsSendStyle sms{};

  int (*cb_ModuleInit)(const ModuleDriver&, ModuleInfo*) = ec20_init;
  int (*cb_ModuleGetIMEI)(const ModuleDriver&, ModuleInfo*) = module_get_imei;
  int (*cb_ModuleGetCPIN)(const ModuleDriver&, ModuleInfo*, ApnSettings*) = ec20_get_cpin;
  int (*cb_ModuleGetICCID)(const ModuleDriver&, ModuleInfo*) = module_get_iccid;
  int (*cb_ModuleGetCNUM)(const ModuleDriver&, ModuleInfo*) = module_get_cnum;
  int (*cb_ModuleGetIMSI)(const ModuleDriver&, ModuleInfo*) = module_get_imsi;
  int (*cb_ModuleSetAPN)(const ModuleDriver&, ModuleInfo*, ApnSettings*) = ec20_set_apn;
  int (*cb_ModuleGetReg)(const ModuleDriver&, ModuleInfo*) = ec20_get_reg;
  int (*cb_ModuleGetNetInfo)(const ModuleDriver&, ModuleInfo*) = ec20_get_netinfo;
  int (*cb_ModuleGetGOBINET)(const ModuleDriver&, ModuleInfo*, ApnSettings*) = gobinet_dial;
  int (*cb_ModulePollStatus)(const ModuleDriver&, ModuleInfo*) = ec20_poll_status;
  int (*cb_ModuleSendSMS)(const ModuleDriver&, ModuleInfo*, const char* phone, const char* text) = sms_send;
};

extern const ModuleDriver kEc20Driver;
extern const ModuleDriver kNl668Driver;
extern const ModuleDriver kG405Driver;

struct SupportedModule {
  char usb_id[12];
  int32_t tty_index;
  int32_t type;
  char name[12];
  const ModuleDriver* driver;  // null until the model's driver exists
};

// ---- timing --------------------------------------------------------------------

// Step, read-cycle and pulse periods. Defaults 500, 200 and 10000 ms;
// KIV_LTE_STEP_MS, KIV_LTE_TICK_MS and KIV_LTE_PULSE_MS shorten them (tests,
// bench set-ups), read at the first use. Fixed pauses between module writes
// scale with the tick.
struct LteTiming {
  uint64_t step_ms;
  uint64_t tick_ms;
  uint64_t pulse_ms;
};
LteTiming lte_timing();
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

extern const ResponseEntry kNl668Responses[];
extern const PollRow kNl668Poll[];
extern const size_t kNl668PollRows;
extern const char* const kNl668SmsCharset[2];
extern const char* const kNl668SmsParams[2];
extern ModuleInfo* st_FibocomModuleInfo;

extern const ResponseEntry kG405Responses[];
extern const PollRow kG405Poll[];
extern const size_t kG405PollRows;
extern ModuleInfo* st_G405ModuleInfo;

// ---- what the drivers share ------------------------------------------------------------

// Every slot starts with it: a missing ModuleInfo is logged and fails the slot.
#define LTE_SLOT_CHECK(mi)                \
  if ((mi) == nullptr) {                  \
    LTE_LOG(3, "ModuleInfo is NULL.\n");  \
    return ::kiv::lte::kSlotFailed;       \
  }

// An ordinary exchange: 15 read cycles (3 s) an attempt, 3 attempts.
inline constexpr int kAtTicks = 15;
inline constexpr int kAtRetries = 3;
// A transaction with the driver's response table on the module's port.
AtTransaction module_tx(const ModuleDriver& drv, ModuleInfo* mi, int retries = kAtRetries,
                        int ticks = kAtTicks);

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
// One row of the driver's status-poll table (2 attempts): the row's
// kPollStepDone or kPollStepFailed while rows follow; nothing after the last
// row, with poll_index back at 0 and `ip` read from eth1.
std::optional<PollResult> poll_status_row(const ModuleDriver& drv, ModuleInfo* mi);
// The verdict at the end of a poll cycle of the EC20 form: no address, not
// attached (logging `detached_text`), SIM not ready, or good; cgatt and cgreg
// are cleared for the next cycle unless the SIM is not ready.
PollResult poll_cycle_verdict(ModuleInfo* mi, bool attached, const char* detached_text);
// Brings eth1 up when it is down (NL668 start, G405 attach settings).
void eth1_link_check();
// The SIM query "AT+CPIN?" (its parser stores `cpin`); false when it got no answer.
bool query_sim(const ModuleDriver& drv, ModuleInfo* mi);
// The PIN entry of every model, after a SIM that is not ready: "AT+CPIN=<pin>"
// with the PIN bare or quoted, at most drv.pin.tries times (counted in
// pin_tried) until the SIM is ready, when pinenable is "ON".
void sim_pin_entry(const ModuleDriver& drv, ModuleInfo* mi, const ApnSettings& s);
// CGREG, CREG, CGATT and CSQ in turn, each logged (the EC20 and NL668
// registration slots; they differ in what counts as registered).
void module_get_reg_values(const ModuleDriver& drv, ModuleInfo* mi);
// CSQ then COPS, the tail of the network-info slots; the values are logged
// on request. kSlotFailed at the first failure.
int module_get_csq_cops(const ModuleDriver& drv, ModuleInfo* mi, bool log_values);

// ---- APN selection and dial -----------------------------------------------------------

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
// An answer as a log line or standard output may show it: the text lines of
// received messages replaced by their length (a text may hold the command
// password), the rest masked by kiv::log_mask_secrets.
std::string sms_redact(std::string_view answer);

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
