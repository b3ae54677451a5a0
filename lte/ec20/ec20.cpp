// EC20-family driver (EC20, EC25, EG25): the slots of the driver table.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/log.h"
#include "../lte.h"

namespace kiv::lte {

ModuleInfo* st_EC20ModuleInfo = nullptr;

namespace {

constexpr int kTicks = 15;
constexpr int kRetries = 3;
constexpr int kPollRetries = 2;

void tx_init(AtTransaction* tx, ModuleInfo* mi, int retries = kRetries) {
  at_tx_init(tx, mi->fd, kTicks, retries, kEc20Responses, mi);
}

bool contains(const char* text, const char* what) { return std::strstr(text, what) != nullptr; }

// The SIM state text is compared whole: with spaces removed "NOT READY"
// reads "NOTREADY", which a substring test would take for ready.
bool sim_ready(const char* cpin) { return std::strcmp(cpin, "READY") == 0; }

#define EC20_NULL_CHECK(mi)                               \
  if ((mi) == nullptr) {                                  \
    KIV_LOG(kIdent, 3, "ModuleInfo is NULL.\n");          \
    return -1;                                            \
  }

int ec20_init(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  st_EC20ModuleInfo = mi;
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT\r", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Can't get response.\n");
    return -1;
  }
  if (at_cmd(&tx, "ATI\r", "Revision:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE version failed\n");
    return -1;
  }
  if (at_cmd(&tx, "AT+CFUN=1\r", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Turn on radio failed");
  }
  return 0;
}

// Writes a query, waits, reads once, and takes the first digit run when it
// is longer than min_digits.
bool read_digits(ModuleInfo* mi, const char* cmd, size_t min_digits, std::string& out) {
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

int ec20_get_imei(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  std::string digits;
  if (!read_digits(mi, "AT+CGSN\r\n", 14, digits)) {
    KIV_LOG(kIdent, 3, "get IMEI fail.\n");
    return -1;
  }
  copy_text(mi->imei, digits);
  module_info_set("imei", mi->imei);
  KIV_LOG(kIdent, 6, "IMEI is %s\n", mi->imei);
  return 0;
}

void sms_setup(ModuleInfo* mi, const ApnSettings* s) {
  int type = mi->sms_type;
  if (type < 0 || type > 2) {
    type = 2;
  }
  std::printf("SMS type = %d\n", mi->sms_type);
  KIV_LOG(kIdent, 3, "SMS type = %d\n", mi->sms_type);
  struct Step {
    const char* cmd;
    uint64_t pause;
  };
  const Step steps[] = {
      {"ATE0\r\n", 100},
      {"AT+CSDH=1\r\n", 100},
      {"AT+CPMS=\"ME\",\"ME\",\"ME\"\r\n", 200},
      {"AT+CMGF=1\r\n", 100},
      {"AT+CNMI=2,2,0,0,0\r\n", 200},
      {kEc20SmsCharset[type], 200},
      {kEc20SmsParams[type], 200},
      {kEc20QcSmsParams[type], 200},
      {contains(s->EHRPDEnable, "ON") ? "AT+QCFG=\"EHRPD\",4\r\n" : "AT+QCFG=\"EHRPD\",2\r\n", 200},
  };
  for (const Step& st : steps) {
    com_write_text(mi->fd, st.cmd);
    lte_pause_ms(st.pause);
  }
  char drain[kAnswerSize];
  com_read_once(mi->fd, drain, sizeof(drain));
}

// The module's revision from AT+QGMR, listed in a firmware list?
bool firmware_needs_check(ModuleInfo* mi) {
  AtTransaction tx;
  tx_init(&tx, mi);
  at_tx_set_cmd(&tx, "AT+QGMR\r\n");
  char buf[64];
  if (at_tx_run(&tx, buf, sizeof(buf), "E", nullptr, false) != 0) {
    return false;
  }
  const char* e = std::strchr(buf, 'E');
  if (e == nullptr) {
    return false;
  }
  std::string_view rev(e);
  rev = rev.substr(0, rev.find_first_of("\r\n"));
  return ec20_firmware_listed(rev);
}

int ec20_get_cpin(ModuleInfo* mi, ApnSettings* s) {
  EC20_NULL_CHECK(mi);
  if (s == nullptr) {
    return -1;
  }
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT+CPIN?\r", "+CPIN:") != 0) {
    KIV_LOG(kIdent, 3, "get simcard status fail.\n");
    return -1;
  }
  if (sim_ready(mi->cpin)) {
    mi->pin_tried = 0;
    sms_setup(mi, s);
    KIV_LOG(kIdent, 6, "CPIN: READY\n");
    if (s->nv_fix_count < 3 && firmware_needs_check(mi)) {
      ++s->nv_fix_count;
      if (at_cmd(&tx, "AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n", "+QNVFR: 01") ==
          0) {
        return 0;
      }
      if (at_cmd(&tx, "AT+QNVFW=\"/nv/item_files/modem/mmode/ue_usage_setting\",01\r\n", "OK") == 0) {
        KIV_LOG(kIdent, 3, "AT+QNVFW SET, Need Reset Module. \n");
        return kSlotPowerCycle;
      }
      KIV_LOG(kIdent, 3, "AT+QNVFW  ERROR\n");
      return -1;
    }
    return 0;
  }
  if (std::strcmp(s->pinenable, "ON") == 0 && mi->pin_tried == 0) {
    mi->pin_tried = 1;
    AtTransaction pin;
    tx_init(&pin, mi, 1);
    char cmd[40];
    std::snprintf(cmd, sizeof(cmd), "AT+CPIN=%s\r", s->pincode);
    if (at_cmd(&pin, cmd, "OK") == 0) {
      std::printf("Config Pin code OK\n");
    } else {
      std::printf("Failed to config Pin code\n");
    }
  }
  KIV_LOG(kIdent, 3, "get simcard status fail.\n");
  return -1;
}

int ec20_get_iccid(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT+QCCID\r\n", "+QCCID:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE ICCID failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "ICCID: %s\n", mi->iccid);
  return 0;
}

int ec20_get_cnum(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  mi->cnum[0] = '\0';
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd_alt(&tx, "AT+CNUM\r\n", "+CNUM:", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CNUM failed\n");
  }
  KIV_LOG(kIdent, 6, "CNUM: %s\n", mi->cnum);
  return 0;
}

int ec20_get_imsi(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  std::string digits;
  if (!read_digits(mi, "AT+CIMI\r\n", 9, digits)) {
    KIV_LOG(kIdent, 3, "get IMSI failed.");
    return -1;
  }
  copy_text(mi->imsi, digits);
  module_info_set("cimi", mi->imsi);
  KIV_LOG(kIdent, 6, "IMSI is %s\n", mi->imsi);
  return 0;
}

int ec20_get_reg(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  AtTransaction tx;
  tx_init(&tx, mi);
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
  if (mi->cgatt == 1) {
    KIV_LOG(kIdent, 6, "CGREG Network Success!");
    return 0;
  }
  return -1;
}

int ec20_get_netinfo(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT+QNWINFO\r\n", "+QNWINFO:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE QNWINFO failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "NETMODE: %s\n", mi->net_mode_name);
  if (mi->net_type == 0) {
    return -1;
  }
  if (at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE CSQ failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "CSQ: %d\n", mi->csq);
  if (at_cmd(&tx, "AT+COPS?\r\n", "+COPS:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE COPS failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "COPS: %s\n", mi->operator_name);
  return 0;
}

bool row_follows(int index) {
  return index < static_cast<int>(kEc20PollRows) + 1 && index < 9 && kEc20Poll[index].command[0] != '\0';
}

int ec20_poll_status(ModuleInfo* mi) {
  EC20_NULL_CHECK(mi);
  if (mi->poll_index < 0 || mi->poll_index >= static_cast<int>(kEc20PollRows)) {
    mi->poll_index = 0;
  }
  AtTransaction tx;
  tx_init(&tx, mi, kPollRetries);
  const PollRow& row = kEc20Poll[mi->poll_index];
  if (at_cmd(&tx, row.command, row.prefix) != 0) {
    KIV_LOG(kIdent, 3, "Get cmd failed\n");
    std::printf("Get cmd failed\n");
    ++mi->poll_index;
    if (row_follows(mi->poll_index)) {
      return -1;
    }
  } else {
    ++mi->poll_index;
    if (row_follows(mi->poll_index)) {
      return 0;
    }
  }
  mi->poll_index = 0;
  copy_text(mi->ip, eth1_address());
  if (mi->ip[0] == '\0') {
    KIV_LOG(kIdent, 3, "get ip error!");
    return -2;
  }
  int result = 1;
  if ((mi->cgreg != 1 && mi->cgreg != 4 && mi->cgreg != 5) || mi->cgatt != 1) {
    KIV_LOG(kIdent, 3, "network DETACHED!");
    result = -3;
  } else if (!sim_ready(mi->cpin)) {
    KIV_LOG(kIdent, 3, "SIMcard is not READY!");
    return -4;
  }
  mi->cgatt = 0;
  mi->cgreg = 0;
  return result;
}

}  // namespace

std::string first_digit_run(std::string_view answer) {
  size_t start = answer.find_first_of("0123456789");
  if (start == std::string_view::npos) {
    return {};
  }
  size_t end = answer.find_first_not_of("0123456789", start);
  return std::string(answer.substr(start, end == std::string_view::npos ? answer.size() - start
                                                                          : end - start));
}

const ModuleDriver g_ec20_driver = {
    ec20_init,       ec20_get_imei, ec20_get_cpin,    ec20_get_iccid,
    ec20_get_cnum,   ec20_get_imsi, ec20_set_apn,     ec20_get_reg,
    ec20_get_netinfo, gobinet_dial, ec20_poll_status, nullptr,
};

}  // namespace kiv::lte
