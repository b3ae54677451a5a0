// EC20-family driver (EC20, EC25, EG25): the slots that are every driver's
// defaults, and the EC20 record.
#include <cstdio>
#include <cstring>
#include <string>

#include "../lte.h"

namespace kiv::lte {

// Holds the ModuleInfo passed to the latest ec20_init call; this file only writes it.
ModuleInfo* st_EC20ModuleInfo = nullptr;

// Init slot: "AT" must answer "OK" and "ATI" must answer with "Revision:", or the slot fails. A
// refused "AT+CFUN=1" is only logged, so the slot still returns done.
int ec20_init(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  st_EC20ModuleInfo = mi;
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT\r", "OK") != 0) {
    LTE_LOG(3, "Can't get response.\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "ATI\r", "Revision:") != 0) {
    LTE_LOG(3, "Get LTE version failed\n");
    return kSlotFailed;
  }
  if (at_cmd(&tx, "AT+CFUN=1\r", "OK") != 0) {
    LTE_LOG(3, "Turn on radio failed");
  }
  return kSlotDone;
}

namespace {

void sms_setup(ModuleInfo* mi, const ApnSettings* s) {
  int type = mi->sms_type;
  // sms_type picks the row of the three kEc20Sms tables. Any value outside 0..2 uses row 2, so
  // sms_type 5 sends the "IRA" charset line.
  if (type < 0 || type > 2) {
    type = 2;
  }
  std::printf("SMS type = %d\n", mi->sms_type);
  LTE_LOG(3, "SMS type = %d\n", mi->sms_type);
  // Each string is written in order with the number paired to it, and no answers are read. The
  // last write sends EHRPD value 4 when EHRPDEnable contains "ON" and 2 otherwise, on every READY
  // SIM check.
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
bool firmware_needs_check(const ModuleDriver& drv, ModuleInfo* mi) {
  AtTransaction tx = module_tx(drv, mi);
  at_tx_set_cmd(&tx, "AT+QGMR\r\n");
  char buf[64];
  if (at_tx_run(&tx, buf, sizeof(buf), "E", nullptr, false) != 0) {
    return false;
  }
  // The revision runs from the first 'E' to the line end, so "\r\nEC25AFAR05A04M4G\r\nOK" gives
  // "EC25AFAR05A04M4G". A failed command or an answer without 'E' skips the fix.
  const char* e = std::strchr(buf, 'E');
  if (e == nullptr) {
    return false;
  }
  std::string_view rev(e);
  rev = rev.substr(0, rev.find_first_of("\r\n"));
  return ec20_firmware_listed(rev);
}

// The ue_usage_setting fix of listed firmware, bounded to three checks a
// daemon life: a module that keeps refusing the value is not reset forever.
int ue_usage_fix(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  // The count rises before the NV read, so a read that already finds 01 also uses one of the three
  // checks. Once the count reaches three, the slot returns done with no command sent.
  if (s->nv_fix_count >= 3 || !firmware_needs_check(drv, mi)) {
    return kSlotDone;
  }
  ++s->nv_fix_count;
  AtTransaction tx = module_tx(drv, mi);
  if (at_cmd(&tx, "AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n", "+QNVFR: 01") == 0) {
    return kSlotDone;
  }
  if (at_cmd(&tx, "AT+QNVFW=\"/nv/item_files/modem/mmode/ue_usage_setting\",01\r\n", "OK") == 0) {
    LTE_LOG(3, "AT+QNVFW SET, Need Reset Module. \n");
    // A successful write answers kSlotPowerCycle, matching the reset the log asks for. A refused
    // write fails the slot.
    return kSlotPowerCycle;
  }
  LTE_LOG(3, "AT+QNVFW  ERROR\n");
  return kSlotFailed;
}

}  // namespace

// CPIN slot. A SIM that is not ready gets sim_pin_entry and the slot still fails, so the next call
// queries again. A ready SIM resets pin_tried, repeats the SMS set-up and returns ue_usage_fix's
// answer, which can be a power cycle.
int ec20_get_cpin(const ModuleDriver& drv, ModuleInfo* mi, ApnSettings* s) {
  LTE_SLOT_CHECK(mi);
  if (s == nullptr) {
    return kSlotFailed;
  }
  if (!query_sim(drv, mi)) {
    LTE_LOG(3, "get simcard status fail.\n");
    return kSlotFailed;
  }
  if (sim_ready(mi->cpin)) {
    mi->pin_tried = 0;
    sms_setup(mi, s);
    LTE_LOG(6, "CPIN: READY\n");
    return ue_usage_fix(drv, mi, s);
  }
  sim_pin_entry(drv, mi, *s);
  LTE_LOG(3, "get simcard status fail.\n");
  return kSlotFailed;
}

int ec20_get_reg(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // Refreshes the registration fields in mi; only cgatt decides, and 1 is the single value that
  // counts as attached.
  module_get_reg_values(drv, mi);
  if (mi->cgatt == 1) {
    LTE_LOG(6, "CGREG Network Success!");
    return kSlotDone;
  }
  return kSlotFailed;
}

int ec20_get_netinfo(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  AtTransaction tx = module_tx(drv, mi);
  // net_type is read from mi after this query. Zero counts as no service and fails the slot before
  // signal and operator are asked.
  if (at_cmd(&tx, "AT+QNWINFO\r\n", "+QNWINFO:") != 0) {
    LTE_LOG(3, "Get LTE QNWINFO failed\n");
    return kSlotFailed;
  }
  LTE_LOG(6, "NETMODE: %s\n", mi->net_mode_name);
  if (mi->net_type == 0) {
    return kSlotFailed;
  }
  return module_get_csq_cops(drv, mi, true);
}

int ec20_poll_status(const ModuleDriver& drv, ModuleInfo* mi) {
  LTE_SLOT_CHECK(mi);
  // A value from poll_status_row is returned as is. Only when it gives none does the cycle verdict
  // follow, with attached meaning cgreg 1, 4 or 5 together with cgatt 1.
  if (std::optional<PollResult> step = poll_status_row(drv, mi)) {
    return *step;
  }
  const bool registered = mi->cgreg == 1 || mi->cgreg == 4 || mi->cgreg == 5;
  return poll_cycle_verdict(mi, registered && mi->cgatt == 1, "network DETACHED!");
}

// Every member keeps ModuleDriver's own default; no slot or table is set here.
constexpr ModuleDriver kEc20Driver{};

}  // namespace kiv::lte
