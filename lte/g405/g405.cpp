// G405 driver: the slots that differ from the EC20 family's, and the G405
// record. The G405 brings its data link up itself on eth1.
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/process.h"
#include "kiv/time.h"
#include "../lte.h"

namespace kiv::lte {

// Holds the ModuleInfo passed to the latest g405_init call; this file only writes it.
ModuleInfo* st_G405ModuleInfo = nullptr;

namespace {

// Dial passes before g405_dial asks for a power cycle, and seconds each pass waits for an eth1
// address.
constexpr int kDialPasses = 3;
constexpr int kAddressWaitSeconds = 30;

// "+NAME:1" or "+NAME: 1" in an answer.
bool shows(const char* answer, const char* name, const char* value) {
  // For example, name "+CFUN" and value "1" look for "+CFUN:1" or "+CFUN: 1" anywhere in the
  // answer.
  std::string a = std::string(name) + ":" + value;
  std::string b = std::string(name) + ": " + value;
  return contains(answer, a.c_str()) || contains(answer, b.c_str());
}

// Init slot. Only "AT" is required before the ZNCARD check, and a missing version answer is only
// logged.
int g405_init(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  st_G405ModuleInfo = mi;
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT\r", "OK") != 0) {
    LTE_LOG(3, "Can't get response.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+ZGMR\r", "+ZGMR:") != 0) {
    LTE_LOG(3, "Get LTE version failed\n");
  }
  char answer[kAnswerSize];
  // When ZNCARD is answered and does not show 1, it is set to 1. The slot then asks for a power
  // cycle even if the write was refused, and ZSET is not sent in that pass.
  if (at_cmd_alt_copy(&tx, "AT+ZNCARD?\r", "+ZNCARD", "ERROR", answer, sizeof answer) == 0 &&
      !shows(answer, "+ZNCARD", "1")) {
    if (at_cmd(&tx, "AT+ZNCARD=1\r\n", "OK") == 0) {
      LTE_LOG(3, "G405 change ZNCARD to 1 successfully!\n");
    } else {
      LTE_LOG(3, "G405 change ZNCARD to 1 failed!\n");
    }
    return kSlotPowerCycle;
  }
  // The ZSET write must be accepted, or the slot fails.
  if (at_cmd(&tx, "AT+ZSET=\"UMM_15CAUSEPROC_FLAG\",0\r\n", "OK") != 0) {
    LTE_LOG(3, "set zset failed");
    return kSlotFailed;
  }
  return kSlotDone;
}

// The SMS set-up here uses a different "AT+CNMI" mode and the GSM charset only, with no CSDH or
// CPMS write. g405_set_apn calls this slot again.
int g405_get_cpin(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  if (!query_sim(drv, mi)) {
    module_info_set("cpin", "NOT READY");
    return kSlotFailed;
  }
  if (!sim_ready(mi->cpin)) {
    sim_pin_entry(drv, mi, *s);
    return kSlotFailed;
  }
  mi->pin_tried = 0;
  const TimedWrite steps[] = {
      {"ATE0\r\n", 100},        {"AT+CNMI=0,1,0,2,0\r\n", 200}, {"AT+CMGF=1\r\n", 200},
      {"AT+CSCS=\"GSM\"\r\n", 200}, {"AT+CSMP=17,167,0,0\r\n", 200},
  };
  write_sequence(mi->fd, steps, std::size(steps));
  LTE_LOG(6, "CPIN: READY\n");
  return kSlotDone;
}

int g405_get_imsi(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Only a module flagged is_g405 gets the ZTELNET check. When the query is answered without
  // showing 1, a write to 1 follows, and a refused write fails the slot before the IMSI is read.
  if (mi->is_g405 != 0) {
    AtTransaction tx = module_tx(drv, mi);
    char answer[kAnswerSize];
    if (at_cmd_alt_copy(&tx, "AT+ZTELNET?\r\n", "+ZTELNET:", "ERROR", answer, sizeof answer) == 0 &&
        !shows(answer, "+ZTELNET", "1")) {
      if (at_cmd_alt(&tx, "AT+ZTELNET=1\r\n", "+ZTELNET:1", "OK") != 0) {
        LTE_LOG(3, "G405 change ZTELNET to 1 failed!\n");
        return kSlotFailed;
      }
      LTE_LOG(3, "G405 change ZTELNET to 1 successfully!\n");
    }
  }
  if (module_get_imsi(drv, mi) != kSlotDone) {
    return kSlotFailed;
  }
  // mcc is the first three IMSI digits and mnc the next two, so "310260000000000" gives "310" and
  // "26"; a three-digit mnc is cut to two.
  module_info_set("imsi_mcc", std::string_view(mi->imsi).substr(0, 3));
  module_info_set("imsi_mnc", std::string_view(mi->imsi).substr(3, 2));
  return kSlotDone;
}

// The radio (CFUN) to `on`; true when it already was or the change took.
bool set_radio(const ModuleDriver& drv, ModuleInfo* mi, bool on) {
  // A failed "AT+CFUN?" returns true, just as a radio already in the wanted state does. Only a
  // refused write returns false.
  AtTransaction tx = module_tx(drv, mi, kAtRetries, 40);
  char answer[kAnswerSize];
  const char* value = on ? "1" : "0";
  if (at_cmd_alt_copy(&tx, "AT+CFUN?\r\n", "+CFUN:", "ERROR", answer, sizeof answer) != 0 ||
      shows(answer, "+CFUN", value)) {
    return true;
  }
  if (at_cmd(&tx, on ? "AT+CFUN=1\r\n" : "AT+CFUN=0\r\n", "OK") != 0) {
    LTE_LOG(3, "G405 set cfun to %s failed!\n", value);
    return false;
  }
  LTE_LOG(6, "G405 set cfun to %s successfully!\n", value);
  return true;
}

// Sets the duplex choice through ZEACT, then ^SYSCONFIG. Only a refused ZEACT write fails; a
// refused SYSCONFIG write is only logged.
int g405_mode_settings(const ModuleDriver& drv, ModuleInfo* mi, const ApnSettings& s, int g) {
  AtTransaction tx = module_tx(drv, mi);
  char cmd[64];
  char answer[kAnswerSize];
  const std::string_view mode(s.net_mode);
  const bool tdd = contains(s.bandlock, "TDD");
  // ZEACT is touched only when net_mode holds neither "2g" nor "3g"; a TDD bandlock wants 0 and
  // any other wants 3. A failed query writes the wanted value. Otherwise only an answer showing
  // the opposite value causes a write, and other values are left alone.
  if (mode.find("2g") == std::string_view::npos && mode.find("3g") == std::string_view::npos) {
    const char* fix = nullptr;
    if (at_cmd_copy(&tx, "AT+ZEACT?\r\n", "+ZEACT", answer, sizeof answer) != 0) {
      fix = tdd ? "AT+ZEACT=0\r\n" : "AT+ZEACT=3\r\n";
    } else if (tdd && shows(answer, "+ZEACT", "3")) {
      fix = "AT+ZEACT=0\r\n";
    } else if (!tdd && shows(answer, "+ZEACT", "0")) {
      fix = "AT+ZEACT=3\r\n";
    }
    if (fix != nullptr) {
      if (at_cmd(&tx, fix, "OK") != 0) {
        LTE_LOG(3, "config LTEMODELOCK error: %s\n", fix);
        return kSlotFailed;
      }
      LTE_LOG(6, "config LTEMODELOCK success: %s\n", fix);
    }
  }
  // Net_mode "4g" with group 1 and priority "1" gives m 17 and o 1, so wanted is "17,1,1,2".
  // Net_mode "auto" always keeps o at 0.
  int m = 2;
  if (mode.find("2g") != std::string_view::npos) {
    m = 13;
  } else if (mode.find("3g") != std::string_view::npos) {
    m = g == 1 ? 15 : g == 2 ? 14 : 2;
  } else if (mode.find("4g") != std::string_view::npos) {
    m = g != 0 ? 17 : 2;
  }
  int o = 0;
  if (mode != "auto") {
    const std::string_view prio(s.priority);
    if (prio == "1") {
      o = g == 1 ? 1 : g == 2 ? 8 : 0;
    } else if (prio == "5") {
      o = g == 1 ? 5 : g == 2 ? 17 : 0;
    } else if (prio == "6") {
      o = g == 1 ? 6 : g == 2 ? 12 : 0;
    }
  }
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%d,%d,1,2", m, o);
  // SYSCONFIG is written only when the query is answered and lacks the wanted text; a failed query
  // changes nothing.
  if (at_cmd_copy(&tx, "AT^SYSCONFIG?\r\n", "^SYSCONFIG", answer, sizeof answer) == 0 &&
      !contains(answer, wanted)) {
    std::snprintf(cmd, sizeof cmd, "AT^SYSCONFIG=%s\r\n", wanted);
    if (at_cmd(&tx, cmd, "OK") != 0) {
      LTE_LOG(3, "config sysconfig error: %s\n", cmd);
    } else {
      LTE_LOG(6, "config sysconfig success: %s\n", cmd);
    }
  }
  return kSlotDone;
}

int g405_set_apn(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  const int g = operator_group(*s, mi->imsi, nullptr);
  // The module's authentication commands need a number: none is 0.
  choose_apn(mi, s, g, "0");
  // Attach settings, with the radio off while the context changes.
  if (set_radio(drv, mi, false)) {
    // Context, authentication and mode settings are written only once the radio is off. A refused
    // CGDCONT or ZGPCOAUTH skips the mode settings and leaves the radio off.
    AtTransaction tx = module_tx(drv, mi, kAtRetries, 10);
    char cmd[300];
    std::snprintf(cmd, sizeof cmd, "AT+CGDCONT=1,\"IP\",\"%s\"\r\n", s->cred.apn);
    bool ok = at_cmd(&tx, cmd, "OK") == 0;
    if (!ok) {
      LTE_LOG(3, "config CGDCONT error: %s\n", cmd);
    } else {
      LTE_LOG(6, "config CGDCONT success: %s\n", cmd);
      std::printf("auth[%s]\n", s->cred.authtype);
      std::snprintf(cmd, sizeof cmd, "AT+ZGPCOAUTH=1,\"%s\",\"%s\",%s\r\n", s->cred.username, s->cred.password,
                    s->cred.authtype);
      ok = at_cmd(&tx, cmd, "OK") == 0;
      if (!ok) {
        LTE_LOG(3, "config ZGPCOAUTH error: %s\n", cmd);
      } else {
        LTE_LOG(6, "config ZGPCOAUTH success: %s\n", cmd);
      }
    }
    if (ok) {
      // A refused ZEACT write fails the slot here with the radio still off. eth1_link_check runs
      // only after the radio is turned back on.
      if (g405_mode_settings(drv, mi, *s, g) != 0) {
        return kSlotFailed;
      }
      if (set_radio(drv, mi, true)) {
        eth1_link_check();
      }
    }
  }
  // Runs whether or not the radio block ran, and its result is ignored, so the SIM query and SMS
  // writes are repeated.
  g405_get_cpin(drv, mi, s);
  AtTransaction tx = module_tx(drv, mi);
  // Unlike the NL668 slot, each registration report command here must be accepted, or the slot
  // fails.
  if (at_cmd(&tx, "AT+CGREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send cgreg cmd error.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+CEREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send cereg cmd error.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+CREG=2\r\n", "OK") != 0) {
    LTE_LOG(3, "send creg cmd error.\n");
    return kSlotFailed;
  }
  return kSlotDone;
}

int g405_get_reg(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Each query failure is only logged. The result comes from the values left in mi: srv_status 2
  // or cgatt 1 passes.
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT+CGATT?\r\n", "+CGATT:") != 0) {
    LTE_LOG(3, "Get LTE CGATT failed\n");
  }
  LTE_LOG(6, "CGATT: %d\n", mi->cgatt);
  if (at_cmd(&tx, "AT^SYSINFO\r\n", "^SYSINFO:") != 0) {
    LTE_LOG(3, "Get SYSINFO failed\n");
  }
  LTE_LOG(6, "SYSINFO: %d\n", mi->srv_status);
  if (at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:") != 0) {
    LTE_LOG(3, "Get LTE CSQ failed\n");
  }
  LTE_LOG(6, "CSQ: %d\n", mi->csq);
  return mi->srv_status == 2 || mi->cgatt == 1 ? 0 : -1;
}

int g405_get_netinfo(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  AtTransaction tx = module_tx(drv, mi);
  // The operator format must be set first. ^SYSINFO must then leave a non-zero net_type and
  // srv_status 2 before signal and operator are read with the third argument false.
  if (at_cmd(&tx, "AT+COPS=3,0\r\n", "OK") != 0) {
    LTE_LOG(3, "set cops=3,0 failed");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT^SYSINFO\r\n", "^SYSINFO:") != 0) {
    LTE_LOG(3, "Get LTE SYSINFO failed\n");
    return kSlotFailed;
  }
  LTE_LOG(6, "SYSINFO:%d, NETMODE: %s\n", mi->srv_status, mi->net_mode_name);
  if (mi->net_type == 0 || mi->srv_status != 2) {
    return kSlotFailed;
  }
  return module_get_csq_cops(drv, mi, false);
}

// One pass of the module's own data link: the slot's answer (done with an
// address; a power cycle when a step failed; failed when the operator
// format could not be set after the address came), nothing when no address came.
std::optional<int> g405_dial_pass(const ModuleDriver& drv, ModuleInfo* mi) {
  char answer[kAnswerSize];
  AtTransaction slow = module_tx(drv, mi, 3, 150);
  // Attach is requested only when the query shows CGATT 0; a failed query goes straight on to
  // activation. Each step builds its own transaction with different numbers.
  if (at_cmd_copy(&slow, "AT+CGATT?\r\n", "+CGATT:", answer, sizeof answer) == 0 && shows(answer, "+CGATT", "0")) {
    AtTransaction attach = module_tx(drv, mi, 1, 60);
    if (at_cmd(&attach, "AT+CGATT=1\r\n", "OK") != 0) {
      LTE_LOG(3, "config CGATT=1 error\n");
      return kSlotPowerCycle;
    }
  }
  AtTransaction act = module_tx(drv, mi, 1, 30);
  // Activation waits for "+ZGIPDNS:". A refusal here, of the attach above or of ZGACT below asks
  // for a power cycle.
  if (at_cmd(&act, "AT+CGACT=1,1\r\n", "+ZGIPDNS:") != 0) {
    LTE_LOG(3, "config AT+CGACT=1,1 error\n");
    return kSlotPowerCycle;
  }
  AtTransaction query = module_tx(drv, mi, 3, 5);
  // A failed ZGACT query skips the connect step and goes on to the address wait.
  if (at_cmd_copy(&query, "AT+ZGACT?\r\n", "+ZGACT", answer, sizeof answer) == 0) {
    if (!shows(answer, "+ZGACT", "1,1")) {
      AtTransaction connect = module_tx(drv, mi, 1, 30);
      if (at_cmd(&connect, "AT+ZGACT=1,1\r\n", "+ZCONSTAT:") != 0) {
        LTE_LOG(3, "config AT+ZGACT=1,1 error\n");
        return kSlotPowerCycle;
      }
      LTE_LOG(6, "ZGACT OK, connected successfully\n");
    } else {
      LTE_LOG(6, "ZGACT OK , connected successfully already!\n");
    }
  }
  eth1_link_check();
  // Reads the eth1 address once a second for up to 30 s, logging at 0, 10 and 20 s. The first
  // non-empty address is kept in mi->ip and ends the pass.
  for (int second = 0; second < kAddressWaitSeconds; ++second) {
    copy_text(mi->ip, eth1_address());
    if (mi->ip[0] != '\0') {
      LTE_LOG(6, "IP: %s\n", mi->ip);
      AtTransaction cops = module_tx(drv, mi, 3, 5);
      if (at_cmd(&cops, "AT+COPS=3,0\r\n", "OK") != 0) {
        LTE_LOG(3, "set cops=3,0 failed");
        return kSlotFailed;
      }
      return kSlotDone;
    }
    if (second % 10 == 0) {
      LTE_LOG(6, "try to get ip over %ds\n", second);
    }
    lte_pause_ms(1000);
  }
  return std::nullopt;
}

int g405_dial(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings*) {
  LTE_SLOT_CHECK(mi);
  // A pass that returns a value ends the dial with it. Only a pass with no address is retried, and
  // the third such pass asks for a power cycle.
  for (int pass = 1; pass <= kDialPasses; ++pass) {
    if (std::optional<int> rc = g405_dial_pass(drv, mi)) {
      return *rc;
    }
    if (pass == kDialPasses) {
      LTE_LOG(3, "try to get net fail over %d times,module reset!\n", 2);
      return kSlotPowerCycle;
    }
    LTE_LOG(3, "try to get net fail,retry!\n");
  }
  return kSlotPowerCycle;
}

int g405_poll_status(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  if (std::optional<PollResult> step = poll_status_row(drv, mi)) {
    return *step;
  }
  std::printf("creg:[%d],cereg:[%d],cgreg:[%d],cgatt:[%d],cgact:[%d],zgact:[%d],sysinfo:[%d]\n", mi->creg,
              mi->cereg, mi->cgreg, mi->cgatt, mi->cgact, mi->zgact, mi->srv_status);
  // Checks run in order: address, then attach state, then SIM. A module with neither address nor
  // attach reports kPollNoAddress.
  if (mi->ip[0] == '\0') {
    LTE_LOG(3, "get ip error!");
    return kPollNoAddress;
  }
  // Attached means srv_status 2 and cgatt, cgact and zgact all equal 1; for example cgatt 1, cgact
  // 1 and zgact 0 give kPollDetached.
  if (mi->srv_status != 2 || mi->cgatt != 1 || mi->cgact != mi->cgatt || mi->zgact != mi->cgact) {
    LTE_LOG(3, "creg:[%d],cereg:[%d],cgreg:[%d],cgatt:[%d],cgact:[%d],zgact:[%d],sysinfo:[%d]\n",
            mi->creg, mi->cereg, mi->cgreg, mi->cgatt, mi->cgact, mi->zgact, mi->srv_status);
    LTE_LOG(3, "network DETACHED!");
    return kPollDetached;
  }
  if (!sim_ready(mi->cpin)) {
    LTE_LOG(3, "SIMcard is not READY!");
    return kPollSimNotReady;
  }
  return kPollCycleGood;
}

}  // namespace

// The ICCID is read with "AT+ZICCID?", pin is set to 2 tries and quoted, and the GOBINET slot is
// the module's own dial. Unlisted members keep ModuleDriver's defaults.
constexpr ModuleDriver kG405Driver{
    .responses = kG405Responses,
    .poll = kG405Poll,
    .iccid_command = "AT+ZICCID?\r\n",
    .iccid_prefix = "+ZICCID:",
    .log_imei_miss = false,
    .pin = {.tries = 2, .quoted = true},
    .cb_ModuleInit = g405_init,
    .cb_ModuleGetCPIN = g405_get_cpin,
    .cb_ModuleGetIMSI = g405_get_imsi,
    .cb_ModuleSetAPN = g405_set_apn,
    .cb_ModuleGetReg = g405_get_reg,
    .cb_ModuleGetNetInfo = g405_get_netinfo,
    .cb_ModuleGetGOBINET = g405_dial,
    .cb_ModulePollStatus = g405_poll_status,
};

}  // namespace kiv::lte
