// NL668 driver: the slots that differ from the EC20 family's, and the NL668
// record.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/param.h"
#include "../lte.h"

namespace kiv::lte {

// Holds the ModuleInfo passed to the latest nl668_init call; this file only writes it.
ModuleInfo* st_FibocomModuleInfo = nullptr;

namespace {

// Init slot. It turns echo off, then sends "ATI" twice, once for the "Revision:" answer and once
// for "Model:", whose parser sets the mi->model that gtrat_value reads later. Each of these must
// succeed; a refused "AT+CFUN=1" is only logged, and eth1_link_check runs before done.
int nl668_init(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  st_FibocomModuleInfo = mi;
  if (mi->sms_type > 1) {
    mi->sms_type = 0;  // the NL668 knows the GSM and UCS2 sets only
  }
  AtTransaction tx = module_tx(drv, mi);
  // With ||, "ATE0" is not sent when "AT" already failed, and both failures log the same line.
  if (at_cmd(&tx, "AT\r", "OK") != 0 || at_cmd(&tx, "ATE0\r", "OK") != 0) {
    LTE_LOG(3, "Can't get response.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "ATI\r", "Revision:") != 0) {
    LTE_LOG(3, "Get LTE version failed\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "ATI\r", "Model:") != 0) {
    LTE_LOG(3, "Get LTE Model Type failed\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+CFUN=1\r", "OK") != 0) {
    LTE_LOG(3, "Turn on radio failed");
  }
  eth1_link_check();
  return kSlotDone;
}

// Reads an NV item; true when the answer holds `value_text`.
bool nv_item_reads(const ModuleDriver& drv, ModuleInfo* mi, const char* item, const char* value_text) {
  AtTransaction tx = module_tx(drv, mi);
  char cmd[160];
  // For example, item "operator_name" gives
  // at+efsrw=0,0,"/nv/item_files/modem/mmode/operator_name". The value test is a substring search
  // in the copied answer, and a failed command reads as false.
  std::snprintf(cmd, sizeof cmd, "at+efsrw=0,0,\"/nv/item_files/modem/mmode/%s\"\r", item);
  char answer[kAnswerSize];
  return at_cmd_copy(&tx, cmd, "+EFSRW:", answer, sizeof answer) == 0 && contains(answer, value_text);
}

// Sends a complete NV write command and reports only whether "OK" came back.
bool nv_item_write(const ModuleDriver& drv, ModuleInfo* mi, const char* cmd) {
  AtTransaction tx = module_tx(drv, mi);
  return at_cmd(&tx, cmd, "OK") == 0;
}

int nl668_get_imei(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Operator group 3 SIMs (known from an earlier pass) need two NV items;
  // a rewrite takes effect after the module's reset.
  bool changed = false;
  // The group comes from the IMSI with default settings; only group 3 looks at the NV items.
  if (operator_group(ApnSettings{}, mi->imsi, nullptr) == 3) {
    if (nv_item_reads(drv, mi, "operator_name", "+EFSRW: 01")) {
      changed = true;
      if (nv_item_write(drv, mi, "at+efsrw=1,0,\"/nv/item_files/modem/mmode/operator_name\",\"00\"\r\n")) {
        LTE_LOG(3, "NL668 change operator_name to 00 successfully! Now restart LTE module\n");
      } else {
        LTE_LOG(3, "NL668 change operator_name to 00 failed! Now restart LTE module\n");
      }
    }
    // A ue_usage_setting of 00 is rewritten to 01 and the slot fails whether or not the write
    // worked. An operator_name rewrite above fails the slot the same way, so module_get_imei runs
    // only in a pass that attempted no rewrite.
    if (nv_item_reads(drv, mi, "ue_usage_setting", "+EFSRW: 00")) {
      if (nv_item_write(drv, mi, "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\" \r\n")) {
        LTE_LOG(3, "NL668 change ue_usage_setting to 01 successfully! Now restart LTE module\n");
      } else {
        LTE_LOG(3, "NL668 change ue_usage_setting to 01 failed! Now restart LTE module\n");
      }
      return kSlotFailed;
    }
    if (changed) {
      return kSlotFailed;
    }
  }
  return module_get_imei(drv, mi);
}

int nl668_get_cpin(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  if (!query_sim(drv, mi)) {
    module_info_set("cpin", "NOT READY");
    LTE_LOG(3, "Get simcard status failed\n");
    return kSlotFailed;
  }
  if (!sim_ready(mi->cpin)) {
    sim_pin_entry(drv, mi, *s);
    return kSlotFailed;
  }
  mi->pin_tried = 0;
  // Only sms_type 1 uses the UCS2 row; every other value uses GSM.
  const int type = mi->sms_type == 1 ? 1 : 0;
  const TimedWrite steps[] = {
      {"AT+CSDH=1\r\n", 100},          {"AT+CPMS=\"ME\",\"ME\",\"ME\"\r\n", 200},
      {"AT+CMGF=1\r\n", 100},          {"AT+CNMI=2,2,0,0,0\r\n", 200},
      {kNl668SmsCharset[type], 200},   {kNl668SmsParams[type], 200},
  };
  write_sequence(mi->fd, steps, std::size(steps));
  LTE_LOG(6, "CPIN: READY\n");
  AtTransaction tx = module_tx(drv, mi);
  // A service-centre query answered with "ERROR" or not answered is only logged.
  if (at_cmd_alt(&tx, "AT+CSCA?\r\n", "+CSCA:", "ERROR") != 0) {
    LTE_LOG(3, "get sms service center failed\n");
  }
  at_tx_set_cmd(&tx, "AT+EHRPDEN?\r");
  char answer[kAnswerSize];
  // The answer is read with no expected prefix and its result is not checked. An answer showing
  // neither "+EHRPDEN: 0" nor "+EHRPDEN: 1" leaves EHRPD as it is.
  at_tx_run(&tx, answer, sizeof answer, nullptr, nullptr, false);
  const bool want_on = contains(s->EHRPDEnable, "ON");
  const char* fix = nullptr;
  if (want_on && contains(answer, "+EHRPDEN: 0")) {
    fix = "AT+EHRPDEN=1\r\n";
  } else if (!want_on && contains(answer, "+EHRPDEN: 1")) {
    fix = "AT+EHRPDEN=0\r\n";
  }
  // Only an accepted change answers kSlotChangedReset; a refused one falls through to done.
  if (fix != nullptr && at_cmd(&tx, fix, "OK") == 0) {
    std::printf("set ehrpd success\n");
    return kSlotChangedReset;
  }
  return kSlotDone;
}

// GTRAT value for net_mode, priority, operator group and model.
std::string gtrat_value(const ApnSettings& s, int g, const char* model) {
  // Tests run in order: group 0, then "2g", "3g", "4g" found anywhere in net_mode, then priority,
  // then model. Group 2 with net_mode "3g" gives "2", and group 1 with net_mode "auto" and
  // priority "5" gives "10,1,3". Group 3 with priority "1" gives "10,4,3"; otherwise an "EAU"
  // model gives "10,3,2".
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

int nl668_set_apn(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  const int g = operator_group(*s, mi->imsi, nullptr);
  AtTransaction tx = module_tx(drv, mi);
  char cmd[400];
  char answer[kAnswerSize];

  // A bandlock of "AUTO", or one naming none of the three, gives 0 and "FDD" gives 1. "TDD" gives
  // 2 only when priority holds no '0', and 0 otherwise.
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
    // Removing spaces turns "+LTEMODELOCK: 2" into "+LTEMODELOCK:2". The prefix is 13 characters,
    // so v[13] is the current digit. A failed query counts as different, and the lock is written.
    str_del_char(answer, ' ');
    const char* v = std::strstr(answer, "+LTEMODELOCK:");
    same = v != nullptr && v[13] == static_cast<char>('0' + lock);
  }
  if (!same) {
    if (at_cmd(&tx, cmd, "OK") != 0) {
      LTE_LOG(3, "config LTEMODELOCK error: %s\n", cmd);
      return kSlotFailed;
    }
    LTE_LOG(6, "config LTEMODELOCK success: %s\n", cmd);
  }

  // GTRAT is left alone whenever bandlock contains "DD", which covers both FDD and TDD.
  if (!contains(s->bandlock, "DD")) {
    const std::string value = gtrat_value(*s, g, mi->model);
    std::snprintf(cmd, sizeof cmd, "AT+GTRAT=%s\r\n", value.c_str());
    same = false;
    if (at_cmd_copy(&tx, "AT+GTRAT?\r\n", "+GTRAT:", answer, sizeof answer) == 0) {
      str_del_char(answer, ' ');
      const char* v = std::strstr(answer, "+GTRAT:");
      // Compares value.size() characters after the 7-character "+GTRAT:", e.g. answer
      // "+GTRAT:10,3,4" against value "10,3,4".
      same = v != nullptr && std::strncmp(v + 7, value.c_str(), value.size()) == 0;
    }
    if (!same) {
      if (at_cmd(&tx, cmd, "OK") != 0) {
        LTE_LOG(3, "config netlock error: %s\n", cmd);
        return kSlotFailed;
      }
      LTE_LOG(6, "config netlock success: %s\n", cmd);
    }
  }

  // choose_apn fills s->cred for the group. A refused context write fails the slot, while every
  // later command failure below is only logged.
  choose_apn(mi, s, g);
  const ApnCredentials& c = s->cred;
  std::snprintf(cmd, sizeof cmd, "AT+CGDCONT=1,\"IPV4V6\",\"%s\"\r", c.apn);
  if (at_cmd(&tx, cmd, "OK") != 0) {
    LTE_LOG(3, "send apn error.\n");
    return kSlotFailed;
  }
  // Authentication and PPP settings go through a transaction built with 1 and 2 in place of the
  // defaults the other calls use.
  AtTransaction quick = module_tx(drv, mi, 1, 2);
  // Any non-empty credential sends all three, in the order authtype, password, username; when all
  // are empty the bare form is sent.
  if (c.authtype[0] != '\0' || c.password[0] != '\0' || c.username[0] != '\0') {
    std::snprintf(cmd, sizeof cmd, "AT$QCPDPP=1,%s,\"%s\",\"%s\"\r", c.authtype, c.password, c.username);
  } else {
    std::snprintf(cmd, sizeof cmd, "AT$QCPDPP=1\r");
  }
  if (at_cmd(&quick, cmd, "OK") != 0) {
    LTE_LOG(3, "send AT$QCPDPP error.\n");
  }
  // Group 3 also gets the username and password as PPP settings.
  if (g == 3) {
    std::snprintf(cmd, sizeof cmd, "AT^PPPCFG=\"%s\",\"%s\"\r", c.username, c.password);
    if (at_cmd(&quick, cmd, "OK") != 0) {
      LTE_LOG(3, "send PPPCFG error.\n");
    }
  }
  if (contains(s->EHRPDEnable, "ON")) {
    std::snprintf(cmd, sizeof cmd, "AT+EHRPDCFG=1,100,\"%s\",\"IPV4V6\",\"%s\",\"%s\",%s\r", c.apn, c.username,
                  c.password, c.authtype);
    if (at_cmd(&tx, cmd, "OK") != 0) {
      LTE_LOG(3, "send EHRPDCFG error.\n");
    }
  }
  // Registration report mode 2 is requested for each network type; refusals are logged, and the
  // slot still reports done.
  if (at_cmd(&tx, "AT+CEREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send cereg cmd error.\n");
  }
  if (at_cmd(&tx, "AT+CGREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send cgreg cmd error.\n");
  }
  if (at_cmd(&tx, "AT+CREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send creg cmd error.\n");
  }
  return kSlotDone;
}

// Registration counts when cgatt is 1 or creg is 1, 4 or 5, a looser test than the EC20 slot's
// cgatt-only one.
int nl668_get_reg(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  module_get_reg_values(drv, mi);
  if (mi->cgatt == 1 || mi->creg == 1 || mi->creg == 4 || mi->creg == 5) {
    LTE_LOG(6, "CGREG Network Success!");
    return kSlotDone;
  }
  return kSlotFailed;
}

int nl668_get_netinfo(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  AtTransaction tx = module_tx(drv, mi);
  // srv_status and srv_domain below are the values mi holds after this query.
  if (at_cmd(&tx, "AT^SYSINFO\r\n\n", "^SYSINFO:") != 0) {
    LTE_LOG(3, "Get LTE SYSINFO failed\n");
    return kSlotFailed;
  }
  LTE_LOG(6, "SYSINFO: %d,%d\n", mi->srv_status, mi->srv_domain);
  // Signal and operator are fetched only when net_type is non-zero, and their failure fails the
  // slot. With net_type 0 the slot can still pass on srv_status 2 or srv_domain 1 to 3.
  if (mi->net_type != 0 && module_get_csq_cops(drv, mi, true) != kSlotDone) {
    return kSlotFailed;
  }
  if (mi->srv_status == 2 || (mi->srv_domain >= 1 && mi->srv_domain <= 3)) {
    return kSlotDone;
  }
  LTE_LOG(3, "Sysinfo get service information fail!");
  return kSlotFailed;
}

int nl668_poll_status(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  if (std::optional<PollResult> step = poll_status_row(drv, mi)) {
    return *step;
  }
  // Attached when cgatt is 1 or the last ^SYSINFO mode gave net_type 3.
  return poll_cycle_verdict(mi, mi->cgatt == 1 || mi->net_type == 3, " Network DETACHED!");
}

}  // namespace

// Only the listed members change and the rest keep ModuleDriver's defaults. The ICCID is read with
// "AT+ICCID", and its "+ICCID:" answer is the one kNl668Responses sends to parse_iccid.
constexpr ModuleDriver kNl668Driver{
    .responses = kNl668Responses,
    .poll = kNl668Poll,
    .iccid_command = "AT+ICCID\r\n",
    .iccid_prefix = "+ICCID:",
    .log_imei_miss = false,
    .log_imsi_miss = false,
    .sms = {.prompt_wait_ms = 2000, .gsm_only = true},
    .cb_ModuleInit = nl668_init,
    .cb_ModuleGetIMEI = nl668_get_imei,
    .cb_ModuleGetCPIN = nl668_get_cpin,
    .cb_ModuleSetAPN = nl668_set_apn,
    .cb_ModuleGetReg = nl668_get_reg,
    .cb_ModuleGetNetInfo = nl668_get_netinfo,
    .cb_ModulePollStatus = nl668_poll_status,
};

}  // namespace kiv::lte
