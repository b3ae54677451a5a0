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

int ec20_init(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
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

int ec20_get_imei(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_read_imei(mi, true);
}

void sms_setup(ModuleInfo* mi, const ApnSettings* s) {
  int type = mi->sms_type;
  if (type < 0 || type > 2) {
    type = 2;
  }
  std::printf("SMS type = %d\n", mi->sms_type);
  KIV_LOG(kIdent, 3, "SMS type = %d\n", mi->sms_type);
  const TimedWrite steps[] = {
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
  write_sequence(mi->fd, steps, std::size(steps));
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
  LTE_SLOT_CHECK(mi);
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
  sim_pin_entry(mi, s, kEc20Responses);
  KIV_LOG(kIdent, 3, "get simcard status fail.\n");
  return -1;
}

int ec20_get_iccid(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_get_iccid(mi, kEc20Responses, "AT+QCCID\r\n", "+QCCID:");
}

int ec20_get_cnum(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_get_cnum(mi, kEc20Responses);
}

int ec20_get_imsi(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_read_imsi(mi, true);
}

int ec20_get_reg(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  module_get_reg_values(mi, kEc20Responses);
  if (mi->cgatt == 1) {
    KIV_LOG(kIdent, 6, "CGREG Network Success!");
    return 0;
  }
  return -1;
}

int ec20_get_netinfo(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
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

int ec20_poll_status(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  int row = poll_status_row(mi, kEc20Poll, kEc20PollRows, kEc20Responses);
  if (row != kPollCycleEnd) {
    return row == kPollRowDone ? 0 : -1;
  }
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

int ec20_send_sms(ModuleInfo* mi, const char* phone, const char* text) {
  return sms_send(mi, phone, text, kEc20Responses, SmsSendStyle{});
}

}  // namespace

const ModuleDriver g_ec20_driver = {
    ec20_init,       ec20_get_imei, ec20_get_cpin,    ec20_get_iccid,
    ec20_get_cnum,   ec20_get_imsi, ec20_set_apn,     ec20_get_reg,
    ec20_get_netinfo, gobinet_dial, ec20_poll_status, ec20_send_sms,
};

}  // namespace kiv::lte
