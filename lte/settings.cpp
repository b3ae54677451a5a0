// The LTE manager's settings from the apnset package (with the defaults
// written back), the command password, and the SMS accounting values kept in
// the status package.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/uci.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// Addresses the first anonymous apnset section, which ensure_apnset creates when the package file
// is missing.
constexpr const char* kApnPrefix = "apnset.@apnset[0].";

std::string get(const char* key) {
  char buf[256];
  Para_Get((std::string(kApnPrefix) + key).c_str(), buf, sizeof(buf));
  std::string v(buf);
  // The value is cut at the first CR or LF, so only its first line is used.
  size_t nl = v.find_first_of("\r\n");
  if (nl != std::string::npos) {
    v.resize(nl);
  }
  return v;
}

void set(const char* key, const char* value) { Para_Set((std::string(kApnPrefix) + key).c_str(), value); }

void log_text(const char* key, const std::string& value) {
  LTE_LOG(6, "Get para %s: %s\n", key, value.c_str());
}

void log_secret(const char* key, const std::string& value) {
  // A set secret prints as six stars and an unset one as empty, so the log shows whether a value
  // exists without showing it.
  LTE_LOG(6, "Get para %s: %s\n", key, value.empty() ? "" : "******");
}

// apnset with one anonymous apnset section, when the package file is missing.
void ensure_apnset() {
  struct stat st {};
  // An existing file is left alone, whatever sections it holds.
  if (::stat(kiv::sys_path("/etc/config/apnset").c_str(), &st) == 0) {
    return;
  }
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  pkg.name = "apnset";
  kiv::uci::Section sec;
  sec.type = "apnset";
  sec.anonymous = true;
  pkg.sections.push_back(sec);
  kiv::uci::write_package(ctx, pkg);
}

int positive_or(const std::string& text, const char* key, int def) {
  // Zero is replaced by the default and written back, and so is any text atoi cannot read, since
  // it also yields 0. Negatives are kept, so "abc" gives 3 for ping_fail_num while "-5" stays -5.
  int v = std::atoi(text.c_str());
  if (v == 0) {
    v = def;
    set(key, std::to_string(def).c_str());
  }
  return v;
}

}  // namespace

char authtype_digit(std::string_view value) {
  // Case-sensitive substring checks, in this order: "none" first, then "papchap" before "pap" and
  // "chap" because it contains both. "chap" gives '2' and "PAP" gives '0'.
  if (value.empty() || value.find("none") != std::string_view::npos) return '0';
  if (value.find("papchap") != std::string_view::npos) return '3';
  if (value.find("pap") != std::string_view::npos) return '1';
  if (value.find("chap") != std::string_view::npos) return '2';
  return '0';
}

void load_apn_settings(ApnSettings* s) {
  std::memset(s, 0, sizeof(*s));
  // Every field starts zeroed except sms_state, which starts at -1.
  s->sms_state = -1;
  // Runs before the first read, so set() has a section to write defaults into.
  ensure_apnset();

  std::string v = get("net_mode");
  if (v.empty()) {
    v = "auto";
    set("net_mode", "auto");
  }
  // The first of these found as a substring wins. A value like "lte" matches none and leaves
  // net_mode empty.
  for (const char* m : {"auto", "2g", "3g", "4g"}) {
    if (v.find(m) != std::string::npos) {
      copy_text(s->net_mode, m);
      break;
    }
  }
  log_text("net_mode", s->net_mode);

  v = get("priority");
  if (v.empty()) {
    v = "0";
    set("priority", "0");
  }
  copy_text(s->priority, v);
  log_text("priority", s->priority);

  copy_text(s->bandlock, get("bandlock"));
  log_text("bandlock", s->bandlock);

  v = get("pinenable");
  // An invalid value is overwritten with "0" in the store but not in v, so "yes" reads OFF. Only
  // exactly "1" gives ON, so "10" stays in the store yet reads OFF.
  if (v.empty() || (v[0] != '1' && v[0] != '0')) {
    set("pinenable", "0");
  }
  copy_text(s->pinenable, v == "1" ? "ON" : "OFF");
  log_text("pinenable", s->pinenable);

  v = get("pincode");
  // A default PIN is written into pincode, so later loads find it there directly. With neither
  // set, the PIN stays empty.
  if (v.empty()) {
    v = get("pincode_default");
    if (v.empty()) {
      LTE_LOG(3, "apnset pincode_default is missing and pincode is empty: no PIN is entered\n");
    } else {
      set("pincode", v.c_str());
    }
  }
  copy_text(s->pincode, v);
  log_secret("pincode", s->pincode);

  v = get("ping_en");
  if (v.empty() || (v[0] != '1' && v[0] != '0')) {
    set("ping_en", "0");
  }
  copy_text(s->ping_en, v == "1" ? "ON" : "OFF");
  log_text("ping_en", s->ping_en);

  v = get("ping_first");
  if (v.empty()) {
    v = "114.114.114.114";
    set("ping_first", v.c_str());
  }
  copy_text(s->ping_first, v);
  log_text("ping_first", s->ping_first);

  v = get("ping_second");
  if (v.empty()) {
    v = "8.8.8.8";
    set("ping_second", v.c_str());
  }
  copy_text(s->ping_second, v);
  log_text("ping_second", s->ping_second);

  // ping_fail_num defaults to 3 and ping_interval to 30, each written back when zero.
  s->ping_fail_num = positive_or(get("ping_fail_num"), "ping_fail_num", 3);
  LTE_LOG(6, "Get para ping_fail_num: %d\n", s->ping_fail_num);
  s->ping_interval = positive_or(get("ping_interval"), "ping_interval", 30);
  LTE_LOG(6, "Get para ping_interval: %d\n", s->ping_interval);

  v = get("apnaddr");
  if (v.empty()) {
    v = "autocheck";
    set("apnaddr", v.c_str());
  }
  copy_text(s->apnaddr, v);
  log_text("apnaddr", s->apnaddr);

  copy_text(s->cred.username, get("username"));
  log_text("username", s->cred.username);
  copy_text(s->cred.password, get("password"));
  log_secret("password", s->cred.password);

  v = get("authtype");
  // An empty authtype is written back as "none" while v stays empty, which authtype_digit maps to
  // '0'. The result is a one-character string.
  if (v.empty()) {
    set("authtype", "none");
  }
  s->cred.authtype[0] = authtype_digit(v);
  s->cred.authtype[1] = '\0';
  log_text("authtype", s->cred.authtype);

  copy_text(s->EHRPDEnable, get("EHRPDEnable"));
  log_text("EHRPDEnable", s->EHRPDEnable);

  char cmdpw[64];
  // Read directly rather than through get(), so this value is not cut at a line end. The
  // sms_cmdpw_default fallback is not written back.
  Para_Get("kiv_dtu.basic.cmdpw", cmdpw, sizeof(cmdpw));
  v = cmdpw;
  if (v.empty()) {
    v = get("sms_cmdpw_default");
    if (v.empty()) {
      LTE_LOG(3, "apnset sms_cmdpw_default is missing and kiv_dtu.basic.cmdpw is empty: SMS commands are refused\n");
    }
  }
  copy_text(s->cmdpw, v);

  copy_text(s->group3_user, get("group3_ppp_user"));
  copy_text(s->group3_password, get("group3_ppp_password"));
  if (s->group3_user[0] == '\0' || s->group3_password[0] == '\0') {
    LTE_LOG(3, "option apnset group3_ppp_user or group3_ppp_password is missing\n");
  }

  v = get("sms_fail_max");
  if (v.empty()) {
    v = "3";
    set("sms_fail_max", "3");
  }
  // Non-numeric text reads as 0 and is not replaced.
  s->sms_fail_max = std::atoi(v.c_str());
  LTE_LOG(6, "Get para sms_fail_max: %d\n", s->sms_fail_max);

  v = get("sms_type");
  // GSM is checked first, then UCS2. Anything else, empty included, gives 2.
  s->sms_type = v.find("GSM") != std::string::npos ? 0 : v.find("UCS2") != std::string::npos ? 1 : 2;
  LTE_LOG(6, "Get para sms_type: %d\n", s->sms_type);

  // These accounting values come from the status package and are not among the keys
  // module_info_reset clears.
  copy_text(s->sms_iccid, module_info_get("sms_iccid"));
  copy_text(s->sms_imei, module_info_get("sms_imei"));
  s->sms_fail_cnt = std::atoi(module_info_get("sms_fail_cnt").c_str());
  LTE_LOG(6, "Get para cmdpw: pre_imei:[%s],pre_iccid:[%s],sms_fail_cnt:[%d]\n", s->sms_imei,
          s->sms_iccid, s->sms_fail_cnt);

  // Registered after every field is filled, so from here on at_tx_run and exchange print commands
  // that hold any of these values masked.
  for (const char* secret : {s->pincode, s->cmdpw, s->cred.password, s->group3_password}) {
    kiv::log_register_secret(secret);
  }
}

}  // namespace kiv::lte
