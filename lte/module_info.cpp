// The module status package /tmp/module_info: key writes, the reset, the
// registration and technology names, and the parsers every driver shares.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/paths.h"
#include "kiv/status_package.h"
#include "kiv/uci.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// Decimal value of a field; false when it is not a number.
bool to_int(const char* text, int& out) {
  // A null or empty field is rejected before strtol runs, and on every false return the caller's
  // out value is left untouched.
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // When there are no digits at all, end stays at text. Characters after the digits are accepted,
  // so "12dBm" reads as 12.
  if (end == text) {
    return false;
  }
  // The value is clamped to plus or minus one billion before the cast, so a long wider than int
  // cannot overflow it. For example, "99999999999" gives 1000000000.
  if (v > 1000000000L) {
    v = 1000000000L;
  } else if (v < -1000000000L) {
    v = -1000000000L;
  }
  out = static_cast<int>(v);
  return true;
}

// Field n of a line into buf; false when missing or empty.
template <size_t N>
bool field(int n, std::string_view line, char (&buf)[N]) {
  // A nonzero get_field result and an empty field both count as missing. The length passed is N,
  // taken from the array type itself.
  return get_field(n, line, buf, N) == 0 && buf[0] != '\0';
}

}  // namespace

// A single process-wide callback. Null means no observer, and each call to
// set_module_info_observer replaces the previous one.
ModuleInfoObserver g_observer = nullptr;

void set_module_info_observer(ModuleInfoObserver observer) { g_observer = observer; }

// Keys land under the info section of the module_info package, so "csq" is written to
// module_info.info.csq. The store result maps to 0 on UCI_OK and to -1 otherwise.
int module_info_set(const char* key, std::string_view value) {
  std::string path = std::string("module_info.info.") + key;
  int rc = kiv::status_set(path, value) == kiv::uci::UCI_OK ? 0 : -1;
  // The observer sees every write with the same key and value, even when the store write failed.
  if (g_observer != nullptr) {
    g_observer(key, value);
  }
  return rc;
}

// The value is formatted in decimal, so -73 is stored as the text "-73".
int module_info_set_int(const char* key, int value) {
  return module_info_set(key, std::to_string(value));
}

// Reads the same path that module_info_set writes.
std::string module_info_get(const char* key) {
  return kiv::status_value(std::string("module_info.info.") + key);
}

void module_info_reset() {
  // Locked writes through the store (temporary file, rename): the section is
  // created when the package or the section is missing, and whatever another
  // writer committed meanwhile (the DTU's position keys) is kept.
  static const char* const kKeys[] = {"cimi",   "iccid",        "csq",           "cgatt",    "rndis",
                                      "ip",     "ops_operate",  "ops_net_type",  "cell_net_type",
                                      "cell_lac", "cell_ci",    "version",       "imsi_mcc", "cnum",
                                      "imsi_mnc", "dbm",        "creg",          "cgreg",    "csca",
                                      "apn_cfg"};
  // Paths here are relative to the package ("info.cimi"), and each listed key is set to an empty
  // value. Keys outside this list, such as cpin, cereg, cell_sid, cell_bid and the sms_ accounting
  // values, get no write here.
  std::vector<std::pair<std::string, std::string>> writes;
  for (const char* k : kKeys) {
    writes.emplace_back(std::string("info.") + k, "");
  }
  // The status directory is created first, so the section write and the package creation below
  // have a place to land.
  kiv::make_dirs(kiv::sys_path(kiv::kStatusDir));
  // Setting the section path to its type creates the info section when only the section is
  // missing. UCI_ERR_NOTFOUND is taken to mean the package itself does not exist yet.
  kiv::uci::Error rc = kiv::status_set("module_info.info", "module");
  if (rc == kiv::uci::UCI_ERR_NOTFOUND) {
    // No package yet (nobody else can write to it either): created whole.
    kiv::uci::Package pkg;
    pkg.name = "module_info";
    kiv::uci::Section sec;
    sec.type = "module";
    sec.name = "info";
    pkg.sections.push_back(sec);
    kiv::uci::Context ctx = kiv::status_context();
    rc = kiv::uci::write_package(ctx, pkg);
  }
  // The key writes run only once the section exists. A failure in either step gives the same
  // single log line, and the caller gets no result.
  if (rc != kiv::uci::UCI_OK || kiv::status_set_many("module_info", writes) != kiv::uci::UCI_OK) {
    LTE_LOG(3, "reset of module_info failed\n");
  }
}

// ---- names ------------------------------------------------------------------

const char* reg_name_ec20(int status) {
  // Ten names indexed by the registration status. Negative values read as 0 and anything above 9
  // as "NONE", so -1 gives "Not Registered" and 12 gives "NONE".
  static const char* const kNames[] = {"Not Registered", "Registered", "Searching", "Denied",
                                       "Unknown",        "Roaming",    "SMS only",  "Roaming(SMS only)",
                                       "Unknown",        "NONE"};
  if (status < 0) {
    status = 0;
  }
  return kNames[status > 9 ? 9 : status];
}

// Seven names. Values above 6 fall on "No Service", so 8 gives "No Service", and negatives give
// "Not Registered".
const char* reg_name_g405(int status) {
  static const char* const kNames[] = {"Not Registered", "Registered", "Searching", "Denied",
                                       "Unknown",        "Roaming",    "No Service"};
  if (status < 0) {
    status = 0;
  }
  return kNames[status > 6 ? 6 : status];
}

// Matches the name exactly and case-sensitively. The number in each row follows its mode text: 1
// for 2G, 2 for 3G, 3 for LTE, 0 for none. An unknown name, including plain "LTE", returns the
// NONE row, so the caller always gets a reference into this static table.
const TechRow& ec20_tech_lookup(std::string_view name) {
  static const TechRow kRows[] = {
      {"NONE", 0, "No Service"},      {"CDMA1X", 1, "2G Mode"},        {"CDMA1XANDHDR", 2, "3G Mode"},
      {"CDMA1XANDEHRPD", 2, "3G Mode"}, {"HDR", 2, "3G Mode"},         {"HDR-EHRPD", 2, "3G Mode"},
      {"GSM", 1, "2G Mode"},          {"GPRS", 1, "2G Mode"},          {"EDGE", 1, "2G Mode"},
      {"WCDMA", 2, "3G Mode"},        {"HSDPA", 2, "3G Mode"},         {"HSUPA", 2, "3G Mode"},
      {"HSPA+", 2, "3G Mode"},        {"TDSCDMA", 2, "3G Mode"},       {"TDDLTE", 3, "LTE"},
      {"FDDLTE", 3, "LTE"},
  };
  for (const TechRow& r : kRows) {
    if (name == r.name) {
      return r;
    }
  }
  return kRows[0];
}

// Eleven names, with LTE at both 8 and 9. Callers index it directly and must keep the index within
// 0..10, since nothing here checks it.
const char* const kNl668SysModeNames[11] = {"NONE", "AMP",         "CDMA",      "GSM", "EVDO", "GPS",
                                            "GSMANDWCDMA", "CDMA&EVDO", "LTE", "LTE", "TDS"};
// Twelve sub-mode names. Callers index it directly and must keep the index within 0..11.
const char* const kG405SubModeNames[12] = {"No Service", "GSM",         "GPRS",     "EDGE",
                                           "WCDMA",      "HSDPA",       "HSUPA",    "HSDPA&HSUPA",
                                           "TD-SCDMA",   "TDD-LTE(4G)", "FDD-LTE(4G)", "HSPA+"};

// ---- parsers --------------------------------------------------------------------

namespace {

// "+CSQ:" and "^HDRCSQ:": the value and its level in dBm; a value outside
// both scales is its own level, or keeps the last one (keep_level).
void signal_value(ModuleInfo* mi, std::string_view line, bool keep_level) {
  char f[32];
  int v = 0;
  // A numeric first field is required. A null owner or a non-number leaves csq and dbm unchanged
  // and writes nothing.
  if (mi == nullptr || count_fields(line) < 1 || !field(1, line, f) || !to_int(f, v)) {
    return;
  }
  mi->csq = v;
  // The 0..31 scale maps linearly: 20 gives 2*20-113 = -73 dBm.
  if (v >= 0 && v <= 31) {
    mi->dbm = 2 * v - 113;
  } else if (v >= 100 && v <= 198) {
    mi->dbm = v - 216;
  } else if (!keep_level) {
    mi->dbm = v;
  }
  // The field text is stored as received. dbm is written on every call, even when keep_level left
  // it unchanged.
  module_info_set("csq", f);
  module_info_set_int("dbm", mi->dbm);
  std::printf("csq %d\n", mi->csq);
}

}  // namespace

// The trailing answer argument is ignored by every parser in this file.
void parse_csq(ModuleInfo* mi, std::string_view line, std::string_view) { signal_value(mi, line, false); }

void parse_hdrcsq(ModuleInfo* mi, std::string_view line, std::string_view) { signal_value(mi, line, true); }

// The version goes only to the status package; the owner argument is unused.
void parse_revision(ModuleInfo*, std::string_view line, std::string_view) {
  char f[64];
  if (count_fields(line) < 1 || !field(1, line, f)) {
    return;
  }
  module_info_set("version", f);
  LTE_LOG(6, "ver %s\n", f);
}

void parse_cpin(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[16];
  if (mi == nullptr || count_fields(line) < 1 || !field(1, line, f)) {
    return;
  }
  copy_text(mi->cpin, f);
  module_info_set("cpin", f);
}

void parse_iccid(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[30];
  if (mi == nullptr || count_fields(line) < 1 || !field(1, line, f)) {
    return;
  }
  copy_text(mi->iccid, f);
  module_info_set("iccid", f);
}

void parse_cnum(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[30];
  // At least three fields are required, but only the second is kept.
  if (mi == nullptr || count_fields(line) < 3 || !field(2, line, f)) {
    return;
  }
  copy_text(mi->cnum, f);
  module_info_set("cnum", f);
}

void parse_cops(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[30];
  // The third field is the operator text, stored both in the owner and under ops_operate.
  if (mi == nullptr || count_fields(line) < 3 || !field(3, line, f)) {
    return;
  }
  copy_text(mi->operator_name, f);
  module_info_set("ops_operate", f);
}

void parse_cgatt(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[16];
  int v = 0;
  // Only a numeric value is accepted. The owner gets the number and the store gets the text.
  if (mi == nullptr || count_fields(line) < 1 || !field(1, line, f) || !to_int(f, v)) {
    return;
  }
  mi->cgatt = v;
  module_info_set("cgatt", f);
}

namespace {

enum class RegKind { Creg, Cgreg, Cereg };

void parse_reg(ModuleInfo* mi, std::string_view line, RegKind kind, bool ec20) {
  int n = count_fields(line);
  // At least two fields are needed because the status sits in field 2.
  if (mi == nullptr || n < 2) {
    return;
  }
  char stat[8];
  // Field 2 must be exactly one decimal digit, so "10" or an empty field is rejected before any
  // write.
  if (get_field(2, line, stat, sizeof(stat)) != 0 || std::strlen(stat) != 1 || stat[0] < '0' ||
      stat[0] > '9') {
    return;
  }
  int status = stat[0] - '0';
  if (status > 9) {
    status = 9;
  }
  // The same kind selects both the status key and the owner field that is updated.
  const char* key = kind == RegKind::Creg ? "creg" : kind == RegKind::Cgreg ? "cgreg" : "cereg";
  (kind == RegKind::Creg ? mi->creg : kind == RegKind::Cgreg ? mi->cgreg : mi->cereg) = status;
  // Every variant, the NL668 ones included, stores the name from the EC20 table rather than the
  // number.
  module_info_set(key, reg_name_ec20(status));
  char area[30] = "";
  char cell[30] = "";
  // Location fields are read only when at least five are present: area from field 3, cell from
  // field 4 and the technology code from field 5.
  if (n >= 5) {
    char act[16];
    get_field(3, line, area, sizeof(area));
    get_field(4, line, cell, sizeof(cell));
    get_field(5, line, act, sizeof(act));
    // Technology code "100" writes the pair to cell_sid and cell_bid in the store only, leaving
    // the owner's cell_lac and cell_ci as they were.
    if (std::strcmp(act, "100") == 0) {
      module_info_set("cell_sid", area);
      module_info_set("cell_bid", cell);
    } else if (ec20) {
      module_info_set("cell_lac", area);
      module_info_set("cell_ci", cell);
      copy_text(mi->cell_lac, area);
      copy_text(mi->cell_ci, cell);
    }
  }
  // With fewer than five fields, area and cell print as empty.
  std::printf("%s %d, cell_lac %s, cell_ci %s\n", key, status, area, cell);
}

}  // namespace

void parse_creg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Creg, true);
}
void parse_cgreg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Cgreg, true);
}
void parse_cereg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Cereg, true);
}

void parse_nl668_creg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Creg, false);
}
void parse_nl668_cgreg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Cgreg, false);
}
void parse_nl668_cereg(ModuleInfo* mi, std::string_view line, std::string_view) {
  parse_reg(mi, line, RegKind::Cereg, false);
}

void parse_csca(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[20];
  // Two fields are required, and the first one is kept.
  if (mi == nullptr || count_fields(line) < 2 || !field(1, line, f)) {
    return;
  }
  copy_text(mi->csca, f);
  module_info_set("csca", f);
  LTE_LOG(6, "csca %s\n", f);
}

void parse_cmgs(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[16];
  int v = 0;
  // The reference number is kept only in the owner; nothing is written to the status package.
  if (mi == nullptr || count_fields(line) < 1 || !field(1, line, f) || !to_int(f, v)) {
    return;
  }
  mi->cmgs_ref = v;
  std::printf("nCMGS = %d\n", v);
}

}  // namespace kiv::lte
