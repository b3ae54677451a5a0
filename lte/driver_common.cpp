// What the module drivers share: the slots every model takes as they are
// (IMEI, ICCID, own number, IMSI), the SIM query and PIN entry, timed write
// sequences (SMS set-up), the status-poll rows and cycle verdict, the
// registration and signal reads, and the eth1 link check.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/log.h"
#include "kiv/netinfo.h"
#include "kiv/process.h"
#include "lte.h"

namespace kiv::lte {

// A null or anything other than exactly "READY" counts as not ready.
bool sim_ready(const char* cpin) { return cpin != nullptr && std::strcmp(cpin, "READY") == 0; }

// Example: "+CGSN: 8612345678\r\nOK" gives "8612345678"; no digit gives an empty string.
std::string first_digit_run(std::string_view answer) {
  size_t start = answer.find_first_of("0123456789");
  if (start == std::string_view::npos) {
    return {};
  }
  size_t end = answer.find_first_not_of("0123456789", start);
  return std::string(answer.substr(start, end == std::string_view::npos ? answer.size() - start
                                                                          : end - start));
}

// Makes up to three attempts, each a write, a 200 ms pause and one read. An answer counts only if
// its first digit run is longer than min_digits, so 14 asks for at least 15 digits.
bool read_digit_answer(ModuleInfo* mi, const char* cmd, size_t min_digits, std::string& out) {
  for (int i = 0; i < 3; ++i) {
    com_write_text(mi->fd, cmd);
    lte_pause_ms(200);
    char buf[kAnswerSize];
    com_read_once(mi->fd, buf, sizeof(buf));
    std::string digits = first_digit_run(buf);
    if (digits.size() > min_digits) {
      out = digits;
      return true;
    }
  }
  return false;
}

// Each command is followed by its own pause. The final read takes in whatever the module answered,
// so it is not left for a later read.
void write_sequence(int fd, const TimedWrite* steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    com_write_text(fd, steps[i].cmd);
    lte_pause_ms(steps[i].pause_ms);
  }
  char drain[kAnswerSize];
  com_read_once(fd, drain, sizeof(drain));
}

AtTransaction module_tx(const ModuleDriver& drv, ModuleInfo* mi, int retries, int ticks) {
  AtTransaction tx;
  at_tx_init(&tx, mi->fd, ticks, retries, drv.responses, mi);
  return tx;
}

namespace {

constexpr int kPollRetries = 2;

// The table must end with a row whose command is empty.
size_t poll_rows(const PollRow* rows) {
  size_t n = 0;
  while (rows[n].command[0] != '\0') {
    ++n;
  }
  return n;
}

}  // namespace

// Sends one row per call, working through the table in turn with mi->poll_index. A step result
// comes back while rows remain. After the last row the index wraps to 0, mi->ip is refreshed from
// eth1, and nullopt marks the end of the cycle. Example with three rows: indexes 0 and 1 give step
// results, and index 2 gives nullopt.
std::optional<PollResult> poll_status_row(const ModuleDriver& drv, ModuleInfo* mi) {
  const int rows = static_cast<int>(poll_rows(drv.poll));
  // An index left out of range, by a smaller table or an unset value, restarts the cycle.
  if (mi->poll_index < 0 || mi->poll_index >= rows) {
    mi->poll_index = 0;
  }
  AtTransaction tx = module_tx(drv, mi, kPollRetries);
  const PollRow& row = drv.poll[mi->poll_index];
  const bool ok = at_cmd(&tx, row.command, row.prefix) == 0;
  if (!ok) {
    LTE_LOG(3, "Get cmd failed\n");
    std::printf("Get cmd failed\n");
  }
  ++mi->poll_index;
  if (mi->poll_index < rows) {
    return ok ? kPollStepDone : kPollStepFailed;
  }
  mi->poll_index = 0;
  copy_text(mi->ip, eth1_address());
  return std::nullopt;
}

// Checks in this order: no address, then detached, then SIM not ready. A detached module is
// reported even when the SIM is not ready. Only the path that returns kPollSimNotReady keeps cgatt
// and cgreg; every other verdict after the address check resets both to 0 before the next cycle.
PollResult poll_cycle_verdict(ModuleInfo* mi, bool attached, const char* detached_text) {
  if (mi->ip[0] == '\0') {
    LTE_LOG(3, "get ip error!");
    return kPollNoAddress;
  }
  PollResult verdict = kPollCycleGood;
  if (!attached) {
    LTE_LOG(3, "%s", detached_text);
    verdict = kPollDetached;
  } else if (!sim_ready(mi->cpin)) {
    LTE_LOG(3, "SIMcard is not READY!");
    return kPollSimNotReady;
  }
  mi->cgatt = 0;
  mi->cgreg = 0;
  return verdict;
}

// The IMEI needs more than 14 digits, and is stored in mi and published as "imei".
int module_get_imei(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  std::string digits;
  if (!read_digit_answer(mi, "AT+CGSN\r\n", 14, digits)) {
    if (drv.log_imei_miss) {
      LTE_LOG(3, "get IMEI fail.\n");
    }
    return kSlotFailed;
  }
  copy_text(mi->imei, digits);
  module_info_set("imei", mi->imei);
  LTE_LOG(6, "IMEI is %s\n", mi->imei);
  return kSlotDone;
}

// The IMSI needs more than 9 digits, and is published as "cimi".
int module_get_imsi(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  std::string digits;
  if (!read_digit_answer(mi, "AT+CIMI\r\n", 9, digits)) {
    if (drv.log_imsi_miss) {
      LTE_LOG(3, "get IMSI failed.");
    }
    return kSlotFailed;
  }
  copy_text(mi->imsi, digits);
  module_info_set("cimi", mi->imsi);
  LTE_LOG(6, "IMSI is %s\n", mi->imsi);
  return kSlotDone;
}

int module_get_iccid(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, drv.iccid_command, drv.iccid_prefix) != 0) {
    LTE_LOG(3, "Get LTE ICCID failed\n");
    return kSlotFailed;
  }
  // mi->iccid is not written in this function; the value logged is whatever the exchange left
  // there.
  LTE_LOG(6, "ICCID: %s\n", mi->iccid);
  return kSlotDone;
}

bool query_sim(const ModuleDriver& drv, ModuleInfo* mi) {
  AtTransaction tx = module_tx(drv, mi);
  return at_cmd(&tx, "AT+CPIN?\r", "+CPIN:") == 0;
}

// Sends the PIN only when pinenable is exactly "ON" and fewer than drv.pin.tries attempts have
// been made. The counter rises before sending, so failed attempts count too and cannot repeat
// forever.
void sim_pin_entry(const ModuleDriver& drv, ModuleInfo* mi, const ApnSettings& s) {
  if (std::strcmp(s.pinenable, "ON") != 0 || mi->pin_tried >= drv.pin.tries) {
    return;
  }
  ++mi->pin_tried;
  AtTransaction pin = module_tx(drv, mi, 1);
  char cmd[40];
  // The driver decides whether the PIN is quoted; a PIN too long for the 40-byte buffer is cut by
  // snprintf.
  std::snprintf(cmd, sizeof(cmd), drv.pin.quoted ? "AT+CPIN=\"%s\"\r" : "AT+CPIN=%s\r", s.pincode);
  if (at_cmd(&pin, cmd, "OK") == 0) {
    std::printf("Config Pin code OK\n");
  } else {
    std::printf("Failed to config Pin code\n");
  }
}

int module_get_cnum(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Cleared first, so a failed query leaves an empty number instead of an old one; the slot
  // succeeds either way.
  mi->cnum[0] = '\0';
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd_alt(&tx, "AT+CNUM\r\n", "+CNUM:", "OK") != 0) {
    LTE_LOG(3, "Get LTE CNUM failed\n");
  }
  LTE_LOG(6, "CNUM: %s\n", mi->cnum);
  return kSlotDone;
}

// Each query's failure is only logged and the next one still runs, so a logged value may be left
// from an earlier poll.
void module_get_reg_values(const ModuleDriver& drv, ModuleInfo* mi) {
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT+CGREG?\r\n", "+CGREG:") != 0) {
    LTE_LOG(3, "Get LTE CGREG failed\n");
  }
  LTE_LOG(6, "CGREG: %d\n", mi->cgreg);
  if (at_cmd(&tx, "AT+CREG?\r\n", "+CREG:") != 0) {
    LTE_LOG(3, "Get LTE CREG failed\n");
  }
  LTE_LOG(6, "CREG: %d\n", mi->creg);
  if (at_cmd(&tx, "AT+CGATT?\r\n", "+CGATT:") != 0) {
    LTE_LOG(3, "Get LTE CGATT failed\n");
  }
  LTE_LOG(6, "CGATT: %d\n", mi->cgatt);
  if (at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:") != 0) {
    LTE_LOG(3, "Get LTE CSQ failed\n");
  }
  LTE_LOG(6, "CSQ: %d\n", mi->csq);
}

// Stops at the first failure; COPS is not asked when CSQ fails.
int module_get_csq_cops(const ModuleDriver& drv, ModuleInfo* mi, bool log_values) {
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:") != 0) {
    LTE_LOG(3, "Get LTE CSQ failed\n");
    return kSlotFailed;
  }
  if (log_values) {
    LTE_LOG(6, "CSQ: %d\n", mi->csq);
  }
  if (at_cmd(&tx, "AT+COPS?\r\n", "+COPS:") != 0) {
    LTE_LOG(3, "Get LTE COPS failed\n");
    return kSlotFailed;
  }
  if (log_values) {
    LTE_LOG(6, "COPS: %s\n", mi->operator_name);
  }
  return kSlotDone;
}

// Brings eth1 up with ifconfig only when it is not administratively up, waiting at most 5 s.
void eth1_link_check() {
  if (!kiv::netinfo::read_link_state("eth1").admin_up()) {
    kiv::RunOptions opt;
    opt.timeout_ms = 5000;
    kiv::run_program({"ifconfig", "eth1", "up"}, opt);
  }
}

}  // namespace kiv::lte
