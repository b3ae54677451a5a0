// What the module drivers share: the digit-answer reads (IMEI, IMSI), timed
// write sequences (SMS set-up), one row of a status-poll cycle and the eth1
// link check.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/log.h"
#include "kiv/netinfo.h"
#include "kiv/process.h"
#include "lte.h"

namespace kiv::lte {

bool sim_ready(const char* cpin) { return cpin != nullptr && std::strcmp(cpin, "READY") == 0; }

std::string first_digit_run(std::string_view answer) {
  size_t start = answer.find_first_of("0123456789");
  if (start == std::string_view::npos) {
    return {};
  }
  size_t end = answer.find_first_not_of("0123456789", start);
  return std::string(answer.substr(start, end == std::string_view::npos ? answer.size() - start
                                                                          : end - start));
}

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

void write_sequence(int fd, const TimedWrite* steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    com_write_text(fd, steps[i].cmd);
    lte_pause_ms(steps[i].pause_ms);
  }
  char drain[kAnswerSize];
  com_read_once(fd, drain, sizeof(drain));
}

namespace {

bool row_follows(const PollRow* rows, size_t rows_n, int index) {
  return index < static_cast<int>(rows_n) && rows[index].command[0] != '\0';
}

}  // namespace

int poll_status_row(ModuleInfo* mi, const PollRow* rows, size_t rows_n, const ResponseEntry* table) {
  if (mi->poll_index < 0 || mi->poll_index >= static_cast<int>(rows_n)) {
    mi->poll_index = 0;
  }
  AtTransaction tx;
  at_tx_init(&tx, mi->fd, 15, 2, table, mi);
  const PollRow& row = rows[mi->poll_index];
  const bool ok = at_cmd(&tx, row.command, row.prefix) == 0;
  if (!ok) {
    KIV_LOG(kIdent, 3, "Get cmd failed\n");
    std::printf("Get cmd failed\n");
  }
  ++mi->poll_index;
  if (row_follows(rows, rows_n, mi->poll_index)) {
    return ok ? kPollRowDone : kPollRowFailed;
  }
  mi->poll_index = 0;
  copy_text(mi->ip, eth1_address());
  return kPollCycleEnd;
}

int module_read_imei(ModuleInfo* mi, bool log_failure) {
  std::string digits;
  if (!read_digit_answer(mi, "AT+CGSN\r\n", 14, digits)) {
    if (log_failure) {
      KIV_LOG(kIdent, 3, "get IMEI fail.\n");
    }
    return -1;
  }
  copy_text(mi->imei, digits);
  module_info_set("imei", mi->imei);
  KIV_LOG(kIdent, 6, "IMEI is %s\n", mi->imei);
  return 0;
}

int module_read_imsi(ModuleInfo* mi, bool log_failure) {
  std::string digits;
  if (!read_digit_answer(mi, "AT+CIMI\r\n", 9, digits)) {
    if (log_failure) {
      KIV_LOG(kIdent, 3, "get IMSI failed.");
    }
    return -1;
  }
  copy_text(mi->imsi, digits);
  module_info_set("cimi", mi->imsi);
  KIV_LOG(kIdent, 6, "IMSI is %s\n", mi->imsi);
  return 0;
}

int module_get_iccid(ModuleInfo* mi, const ResponseEntry* table, const char* cmd, const char* prefix) {
  AtTransaction tx;
  at_tx_init(&tx, mi->fd, 15, 3, table, mi);
  if (at_cmd(&tx, cmd, prefix) != 0) {
    KIV_LOG(kIdent, 3, "Get LTE ICCID failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "ICCID: %s\n", mi->iccid);
  return 0;
}

void sim_pin_entry(ModuleInfo* mi, const ApnSettings* s, const ResponseEntry* table) {
  if (std::strcmp(s->pinenable, "ON") != 0 || mi->pin_tried != 0) {
    return;
  }
  mi->pin_tried = 1;
  AtTransaction pin;
  at_tx_init(&pin, mi->fd, 15, 1, table, mi);
  char cmd[40];
  std::snprintf(cmd, sizeof(cmd), "AT+CPIN=%s\r", s->pincode);
  if (at_cmd(&pin, cmd, "OK") == 0) {
    std::printf("Config Pin code OK\n");
  } else {
    std::printf("Failed to config Pin code\n");
  }
}

int module_get_cnum(ModuleInfo* mi, const ResponseEntry* table) {
  mi->cnum[0] = '\0';
  AtTransaction tx;
  at_tx_init(&tx, mi->fd, 15, 3, table, mi);
  if (at_cmd_alt(&tx, "AT+CNUM\r\n", "+CNUM:", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CNUM failed\n");
  }
  KIV_LOG(kIdent, 6, "CNUM: %s\n", mi->cnum);
  return 0;
}

void module_get_reg_values(ModuleInfo* mi, const ResponseEntry* table) {
  AtTransaction tx;
  at_tx_init(&tx, mi->fd, 15, 3, table, mi);
  if (at_cmd(&tx, "AT+CGREG?\r\n", "+CGREG:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CGREG failed\n");
  }
  KIV_LOG(kIdent, 6, "CGREG: %d\n", mi->cgreg);
  if (at_cmd(&tx, "AT+CREG?\r\n", "+CREG:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CREG failed\n");
  }
  KIV_LOG(kIdent, 6, "CREG: %d\n", mi->creg);
  if (at_cmd(&tx, "AT+CGATT?\r\n", "+CGATT:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CGATT failed\n");
  }
  KIV_LOG(kIdent, 6, "CGATT: %d\n", mi->cgatt);
  if (at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CSQ failed\n");
  }
  KIV_LOG(kIdent, 6, "CSQ: %d\n", mi->csq);
}

void eth1_link_check() {
  if (!kiv::netinfo::read_link_state("eth1").admin_up()) {
    kiv::RunOptions opt;
    opt.timeout_ms = 5000;
    kiv::run_program({"ifconfig", "eth1", "up"}, opt);
  }
}

}  // namespace kiv::lte
