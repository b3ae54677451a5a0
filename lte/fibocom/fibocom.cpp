// NL668 driver: the slots that differ from the EC20 family's, with the
// NL668 response table.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/log.h"
#include "kiv/param.h"
#include "../lte.h"

namespace kiv::lte {

ModuleInfo* st_FibocomModuleInfo = nullptr;

namespace {

constexpr int kTicks = 15;
constexpr int kRetries = 3;

void tx_init(AtTransaction* tx, ModuleInfo* mi, int retries = kRetries, int ticks = kTicks) {
  at_tx_init(tx, mi->fd, ticks, retries, kNl668Responses, mi);
}

int nl668_init(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  st_FibocomModuleInfo = mi;
  if (mi->sms_type > 1) {
    mi->sms_type = 0;  // the NL668 knows the GSM and UCS2 sets only
  }
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT\r", "OK") != 0 || at_cmd(&tx, "ATE0\r", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Can't get response.\n");
    return -1;
  }
  if (at_cmd(&tx, "ATI\r", "Revision:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE version failed\n");
    return -1;
  }
  if (at_cmd(&tx, "ATI\r", "Model:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE Model Type failed\n");
    return -1;
  }
  if (at_cmd(&tx, "AT+CFUN=1\r", "OK") != 0) {
    KIV_LOG(kIdent, 3, "Turn on radio failed");
  }
  eth1_link_check();
  return 0;
}

// Reads an NV item; true when the answer holds `value_text`.
bool nv_item_reads(ModuleInfo* mi, const char* item, const char* value_text) {
  AtTransaction tx;
  tx_init(&tx, mi);
  char cmd[160];
  std::snprintf(cmd, sizeof cmd, "at+efsrw=0,0,\"/nv/item_files/modem/mmode/%s\"\r", item);
  char answer[kAnswerSize];
  return at_cmd_copy(&tx, cmd, "+EFSRW:", answer, sizeof answer) == 0 && contains(answer, value_text);
}

bool nv_item_write(ModuleInfo* mi, const char* cmd) {
  AtTransaction tx;
  tx_init(&tx, mi);
  return at_cmd(&tx, cmd, "OK") == 0;
}

int nl668_get_imei(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Operator group 3 SIMs (known from an earlier pass) need two NV items;
  // a rewrite takes effect after the module's reset.
  bool changed = false;
  if (operator_group(ApnSettings{}, mi->imsi, nullptr) == 3) {
    if (nv_item_reads(mi, "operator_name", "+EFSRW: 01")) {
      changed = true;
      if (nv_item_write(mi, "at+efsrw=1,0,\"/nv/item_files/modem/mmode/operator_name\",\"00\"\r\n")) {
        KIV_LOG(kIdent, 3, "NL668 change operator_name to 00 successfully! Now restart LTE module\n");
      } else {
        KIV_LOG(kIdent, 3, "NL668 change operator_name to 00 failed! Now restart LTE module\n");
      }
    }
    if (nv_item_reads(mi, "ue_usage_setting", "+EFSRW: 00")) {
      if (nv_item_write(mi, "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\" \r\n")) {
        KIV_LOG(kIdent, 3, "NL668 change ue_usage_setting to 01 successfully! Now restart LTE module\n");
      } else {
        KIV_LOG(kIdent, 3, "NL668 change ue_usage_setting to 01 failed! Now restart LTE module\n");
      }
      return -1;
    }
    if (changed) {
      return -1;
    }
  }
  return module_read_imei(mi, false);
}

int nl668_get_cpin(ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return -1;
  }
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT+CPIN?\r", "+CPIN:") != 0) {
    module_info_set("cpin", "NOT READY");
    KIV_LOG(kIdent, 3, "Get simcard status failed\n");
    return -1;
  }
  if (!sim_ready(mi->cpin)) {
    sim_pin_entry(mi, s, kNl668Responses);
    return -1;
  }
  mi->pin_tried = 0;
  const int type = mi->sms_type == 1 ? 1 : 0;
  const TimedWrite steps[] = {
      {"AT+CSDH=1\r\n", 100},          {"AT+CPMS=\"ME\",\"ME\",\"ME\"\r\n", 200},
      {"AT+CMGF=1\r\n", 100},          {"AT+CNMI=2,2,0,0,0\r\n", 200},
      {kNl668SmsCharset[type], 200},   {kNl668SmsParams[type], 200},
  };
  write_sequence(mi->fd, steps, std::size(steps));
  KIV_LOG(kIdent, 6, "CPIN: READY\n");
  if (at_cmd_alt(&tx, "AT+CSCA?\r\n", "+CSCA:", "ERROR") != 0) {
    KIV_LOG(kIdent, 3, "get sms service center failed\n");
  }
  at_tx_set_cmd(&tx, "AT+EHRPDEN?\r");
  char answer[kAnswerSize];
  at_tx_run(&tx, answer, sizeof answer, nullptr, nullptr, false);
  const bool want_on = contains(s->EHRPDEnable, "ON");
  const char* fix = nullptr;
  if (want_on && contains(answer, "+EHRPDEN: 0")) {
    fix = "AT+EHRPDEN=1\r\n";
  } else if (!want_on && contains(answer, "+EHRPDEN: 1")) {
    fix = "AT+EHRPDEN=0\r\n";
  }
  if (fix != nullptr && at_cmd(&tx, fix, "OK") == 0) {
    std::printf("set ehrpd success\n");
    return -2;
  }
  return 0;
}

int nl668_get_iccid(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_get_iccid(mi, kNl668Responses, "AT+ICCID\r\n", "+ICCID:");
}

int nl668_get_cnum(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_get_cnum(mi, kNl668Responses);
}

int nl668_get_imsi(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  return module_read_imsi(mi, false);
}

// GTRAT value for net_mode, priority, operator group and model.
std::string gtrat_value(const ApnSettings& s, int g, const char* model) {
  const std::string_view mode(s.net_mode);
  const std::string_view prio(s.priority);
  if (g == 0) {
    return "0";
  }
  if (mode.find("2g") != std::string_view::npos) {
    return g == 3 ? "11" : "0";
  }
  if (mode.find("3g") != std::string_view::npos) {
    return g == 1 ? "7" : g == 2 ? "2" : "12,4,5";
  }
  if (mode.find("4g") != std::string_view::npos) {
    return "3";
  }
  if (prio == "1") {
    return g == 3 ? "10,4,3" : "10,0,3";
  }
  if (prio == "5") {
    return g == 1 ? "10,1,3" : g == 2 ? "10,2,3" : "10,5,3";
  }
  return contains(model, "EAU") ? "10,3,2" : "10,3,4";
}

int nl668_set_apn(ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return -1;
  }
  const int g = operator_group(*s, mi->imsi, nullptr);
  AtTransaction tx;
  tx_init(&tx, mi);
  char cmd[400];
  char answer[kAnswerSize];

  int lock = 0;
  if (contains(s->bandlock, "AUTO")) {
    lock = 0;
  } else if (contains(s->bandlock, "FDD")) {
    lock = 1;
  } else if (contains(s->bandlock, "TDD")) {
    lock = std::strchr(s->priority, '0') == nullptr ? 2 : 0;
  }
  std::snprintf(cmd, sizeof cmd, "AT+LTEMODELOCK=%d\r\n", lock);
  bool same = false;
  if (at_cmd_copy(&tx, "AT+LTEMODELOCK?\r\n", "+LTEMODELOCK:", answer, sizeof answer) == 0) {
    str_del_char(answer, ' ');
    const char* v = std::strstr(answer, "+LTEMODELOCK:");
    same = v != nullptr && v[13] == static_cast<char>('0' + lock);
  }
  if (!same) {
    if (at_cmd(&tx, cmd, "OK") != 0) {
      KIV_LOG(kIdent, 3, "config LTEMODELOCK error: %s\n", cmd);
      return -1;
    }
    KIV_LOG(kIdent, 6, "config LTEMODELOCK success: %s\n", cmd);
  }

  if (!contains(s->bandlock, "DD")) {
    const std::string value = gtrat_value(*s, g, mi->model);
    std::snprintf(cmd, sizeof cmd, "AT+GTRAT=%s\r\n", value.c_str());
    same = false;
    if (at_cmd_copy(&tx, "AT+GTRAT?\r\n", "+GTRAT:", answer, sizeof answer) == 0) {
      str_del_char(answer, ' ');
      const char* v = std::strstr(answer, "+GTRAT:");
      same = v != nullptr && std::strncmp(v + 7, value.c_str(), value.size()) == 0;
    }
    if (!same) {
      if (at_cmd(&tx, cmd, "OK") != 0) {
        KIV_LOG(kIdent, 3, "config netlock error: %s\n", cmd);
        return -1;
      }
      KIV_LOG(kIdent, 6, "config netlock success: %s\n", cmd);
    }
  }

  choose_apn(mi, s, g);
  const ApnCredentials& c = s->cred;
  std::snprintf(cmd, sizeof cmd, "AT+CGDCONT=1,\"IPV4V6\",\"%s\"\r", c.apn);
  if (at_cmd(&tx, cmd, "OK") != 0) {
    KIV_LOG(kIdent, 3, "send apn error.\n");
    return -1;
  }
  AtTransaction quick;
  tx_init(&quick, mi, 1, 2);
  if (c.authtype[0] != '\0' || c.password[0] != '\0' || c.username[0] != '\0') {
    std::snprintf(cmd, sizeof cmd, "AT$QCPDPP=1,%s,\"%s\",\"%s\"\r", c.authtype, c.password, c.username);
  } else {
    std::snprintf(cmd, sizeof cmd, "AT$QCPDPP=1\r");
  }
  if (at_cmd(&quick, cmd, "OK") != 0) {
    KIV_LOG(kIdent, 3, "send AT$QCPDPP error.\n");
  }
  if (g == 3) {
    std::snprintf(cmd, sizeof cmd, "AT^PPPCFG=\"%s\",\"%s\"\r", c.username, c.password);
    if (at_cmd(&quick, cmd, "OK") != 0) {
      KIV_LOG(kIdent, 3, "send PPPCFG error.\n");
    }
  }
  if (contains(s->EHRPDEnable, "ON")) {
    std::snprintf(cmd, sizeof cmd, "AT+EHRPDCFG=1,100,\"%s\",\"IPV4V6\",\"%s\",\"%s\",%s\r", c.apn, c.username,
                  c.password, c.authtype);
    if (at_cmd(&tx, cmd, "OK") != 0) {
      KIV_LOG(kIdent, 3, "send EHRPDCFG error.\n");
    }
  }
  if (at_cmd(&tx, "AT+CEREG=2\r\n", "OK") != 0) {
    KIV_LOG(kIdent, 3, "send cereg cmd error.\n");
  }
  if (at_cmd(&tx, "AT+CGREG=2\r\n", "OK") != 0) {
    KIV_LOG(kIdent, 3, "send cgreg cmd error.\n");
  }
  if (at_cmd(&tx, "AT+CREG=2\r\n", "OK") != 0) {
    KIV_LOG(kIdent, 3, "send creg cmd error.\n");
  }
  return 0;
}

int nl668_get_reg(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  module_get_reg_values(mi, kNl668Responses);
  if (mi->cgatt == 1 || mi->creg == 1 || mi->creg == 4 || mi->creg == 5) {
    KIV_LOG(kIdent, 6, "CGREG Network Success!");
    return 0;
  }
  return -1;
}

int nl668_get_netinfo(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  AtTransaction tx;
  tx_init(&tx, mi);
  if (at_cmd(&tx, "AT^SYSINFO\r\n\n", "^SYSINFO:") != 0) {
    KIV_LOG(kIdent, 3, "Get LTE SYSINFO failed\n");
    return -1;
  }
  KIV_LOG(kIdent, 6, "SYSINFO: %d,%d\n", mi->srv_status, mi->srv_domain);
  if (mi->net_type != 0) {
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
  }
  if (mi->srv_status == 2 || (mi->srv_domain >= 1 && mi->srv_domain <= 3)) {
    return 0;
  }
  KIV_LOG(kIdent, 3, "Sysinfo get service information fail!");
  return -1;
}

int nl668_poll_status(ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  int row = poll_status_row(mi, kNl668Poll, kNl668PollRows, kNl668Responses);
  if (row != kPollCycleEnd) {
    return row == kPollRowDone ? 0 : -1;
  }
  if (mi->ip[0] == '\0') {
    KIV_LOG(kIdent, 3, "get ip error!");
    return -2;
  }
  int result = 1;
  if (mi->cgatt != 1 && mi->net_type != 3) {
    KIV_LOG(kIdent, 3, " Network DETACHED!");
    result = -3;
  } else if (!sim_ready(mi->cpin)) {
    KIV_LOG(kIdent, 3, "SIMcard is not READY!");
    return -4;
  }
  mi->cgatt = 0;
  mi->cgreg = 0;
  return result;
}

int nl668_send_sms(ModuleInfo* mi, const char* phone, const char* text) {
  SmsSendStyle style;
  style.gsm_only = true;
  style.prompt_wait_ms = 2000;
  return sms_send(mi, phone, text, kNl668Responses, style);
}

}  // namespace

const ModuleDriver g_nl668_driver = {
    nl668_init,        nl668_get_imei, nl668_get_cpin,    nl668_get_iccid,
    nl668_get_cnum,    nl668_get_imsi, nl668_set_apn,     nl668_get_reg,
    nl668_get_netinfo, gobinet_dial,   nl668_poll_status, nl668_send_sms,
};

}  // namespace kiv::lte
