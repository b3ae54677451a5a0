// The event table and the settings of package kiv_alarm: the alarm entries
// (sections of type alarm, in file order), call reboot and the user LED, and
// the identity values the messages carry. Everything is read once at start,
// natively from the store.
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "kiv/uci.h"

namespace kiv::alarm {
namespace {

struct EventRow {
  const char* name;
  int number;
};

constexpr EventRow kEvents[] = {
    {"4gup", 0},         {"4gdown", 1},       {"netswitch", 2}, {"wanup", 3},     {"wandown", 4},
    {"staup", 5},        {"stadown", 6},      {"reboot", 7},    {"di1on", 8},     {"di1off", 9},
    {"di1thr", 10},      {"di2on", 11},       {"di2off", 12},   {"di2thr", 13},   {"datatraffic", 14},
    {"callreboot", 0x81}, {"testsms", 0x82},  {"socka", 0xA1},  {"sockb", 0xA2},  {"sockc", 0xA3},
    {"sockd", 0xA4},     {"l2tp", 0xA5},      {"gre", 0xA6},    {"pptp", 0xA7},   {"openvpn", 0xA8},
    {"ipsec", 0xA9},     {"sta", 0xAA},
};
static_assert(sizeof kEvents / sizeof kEvents[0] == 27);

constexpr const char* kPackage = "kiv_alarm";

// Identity values by messagetype: label, then where the value lives.
struct IdSource {
  const char* label;
  const char* confdir;
  const char* path;
};
constexpr IdSource kIdSources[] = {
    {"", nullptr, nullptr},
    {"IMEI:", kiv::kStatusDir, "module_info.info.imei"},
    {"SN:", kiv::kStatusDir, "kiv_info.info.sn"},
    {"MAC:", "/etc/config", "network.wan_wired.macaddr"},
    {"ICCID:", kiv::kStatusDir, "module_info.info.iccid"},
};

std::string read_value(const char* confdir, const std::string& path, bool& found) {
  kiv::uci::Context ctx;
  ctx.confdir = confdir;
  std::string value;
  found = kiv::uci::get(ctx, path, value) == kiv::uci::UCI_OK;
  return found ? value : std::string();
}

// The entry's option as text (cut to max), logged as read or as missing.
std::string entry_text(const kiv::uci::Section& sec, const char* key, size_t max) {
  const kiv::uci::Option* opt = sec.find(key);
  if (opt == nullptr || opt->is_list) {
    ALARM_LOG(6, "cannot get %s", key);
    return {};
  }
  std::string value = opt->value().substr(0, max);
  ALARM_LOG(6, "%s %s", key, value.c_str());
  return value;
}

// The entry's option as a number (atoi: leading digits, else 0); nullopt-like
// false in found when missing.
int32_t entry_int(const kiv::uci::Section& sec, const char* key, bool* found = nullptr) {
  const kiv::uci::Option* opt = sec.find(key);
  if (found != nullptr) {
    *found = opt != nullptr && !opt->is_list;
  }
  if (opt == nullptr || opt->is_list) {
    ALARM_LOG(6, "cannot get %s", key);
    return 0;
  }
  int32_t v = static_cast<int32_t>(std::strtol(opt->value().c_str(), nullptr, 10));
  ALARM_LOG(6, "%s %d", key, v);
  return v;
}

bool read_entry(const kiv::uci::Section& sec, AlarmEntry& e) {
  bool has_index = false;
  e.index = entry_int(sec, "index", &has_index);
  if (!has_index) {
    return false;
  }
  e.description = entry_text(sec, "description", kDescriptionMax);
  std::string phone = entry_text(sec, "smsphone", kPhoneMax + 1);
  e.smsenable = entry_int(sec, "smsenable") != 0 ? 1 : 0;
  e.messagetype = entry_int(sec, "messagetype");
  if (e.messagetype >= 1 && e.messagetype <= 4) {
    const IdSource& src = kIdSources[e.messagetype];
    bool found = false;
    e.id_label = src.label;
    e.id_value = read_value(src.confdir, src.path, found).substr(0, kIdMax);
    ALARM_LOG(6, "%s %s", src.label, e.id_value.c_str());
  }
  e.emailaddr = entry_text(sec, "emailaddr", kDescriptionMax);
  e.emailenable = entry_int(sec, "emailenable") != 0 ? 1 : 0;
  e.doenable = entry_int(sec, "doenable");
  e.dolevel = entry_int(sec, "dolevel");
  for (int n = 0; n < kAlarmEventCount; ++n) {
    if (entry_int(sec, alarm_event_name(n)) != 0) {
      e.events = static_cast<uint16_t>(e.events | (1u << n));
    }
  }

  // A number that does not fit, or is no number, would put the SMS in the
  // wrong hands or into the module's command line: the entry sends none.
  if (!phone.empty() && !valid_phone(phone)) {
    ALARM_LOG(3, "alarm %d: smsphone is not a phone number of at most %zu characters, SMS off", e.index,
              kPhoneMax);
    phone.clear();
  }
  e.smsphone = phone;
  if (e.smsphone.empty()) {
    e.smsenable = 0;
  }
  // The address becomes one argument of email.sh: it must not read as an
  // option or hold white space or control characters.
  bool bad_addr = !e.emailaddr.empty() && e.emailaddr[0] == '-';
  for (unsigned char c : e.emailaddr) {
    bad_addr = bad_addr || c <= ' ' || c == 0x7f;
  }
  if (bad_addr) {
    ALARM_LOG(3, "alarm %d: emailaddr is not an address, e-mail off", e.index);
    e.emailaddr.clear();
  }
  if (e.emailaddr.empty()) {
    e.emailenable = 0;
  }
  return true;
}

// "all", or numbers separated by ';'. What cannot be a caller's number (an
// empty part, another separator, a number cut by the length limit) is left
// out and logged: a part that matched every caller would open call reboot to
// anybody.
void read_callreboot_numbers(const std::string& text, Settings& s) {
  std::string list = text;
  if (list.size() > kCallRebootListMax) {
    size_t keep = list[kCallRebootListMax] == ';' ? kCallRebootListMax : list.rfind(';', kCallRebootListMax);
    list.resize(keep == std::string::npos ? 0 : keep);
    ALARM_LOG(3, "call reboot phone list longer than %zu characters, the rest is ignored", kCallRebootListMax);
  }
  if (list == "all") {
    s.callreboot_all = true;
    return;
  }
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    std::string number = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() + 1 : end + 1;
    if (number.empty()) {
      continue;
    }
    if (!valid_phone(number)) {
      ALARM_LOG(3, "call reboot phone number ignored: %s", number.c_str());
      continue;
    }
    s.callreboot_numbers.push_back(number);
  }
}

}  // namespace

int event_number(const char* name) {
  for (const auto& row : kEvents) {
    if (std::strcmp(row.name, name) == 0) {
      return row.number;
    }
  }
  return -1;
}

const char* alarm_event_name(int n) { return n >= 0 && n < kAlarmEventCount ? kEvents[n].name : ""; }

bool valid_phone(const std::string& phone) {
  size_t start = !phone.empty() && phone[0] == '+' ? 1 : 0;
  if (phone.size() <= start || phone.size() > kPhoneMax) {
    return false;
  }
  for (size_t i = start; i < phone.size(); ++i) {
    if (phone[i] < '0' || phone[i] > '9') {
      return false;
    }
  }
  return true;
}

bool read_settings(Settings& s) {
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  kiv::uci::Error rc = kiv::uci::load(ctx, kPackage, pkg);
  if (rc != kiv::uci::UCI_OK) {
    ALARM_LOG(3, "cannot read %s: %s", kPackage, kiv::uci::error_text(rc));
    return false;
  }
  for (const auto& sec : pkg.sections) {
    if (sec.type != "alarm") {
      continue;
    }
    AlarmEntry e;
    if (read_entry(sec, e)) {
      s.entries.push_back(std::move(e));
    }
  }
  ALARM_LOG(6, "%zu alarm entries", s.entries.size());

  bool found = false;
  std::string enable = read_value("/etc/config", "kiv_alarm.@callreboot[0].enable", found);
  std::string numbers = read_value("/etc/config", "kiv_alarm.@callreboot[0].phonenumber", found);
  read_callreboot_numbers(numbers, s);
  s.callreboot_enable = enable == "1" && (s.callreboot_all || !s.callreboot_numbers.empty());
  ALARM_LOG(6, "call reboot %s, %zu numbers%s", s.callreboot_enable ? "on" : "off", s.callreboot_numbers.size(),
            s.callreboot_all ? " (all)" : "");

  s.userled_enable = read_value("/etc/config", "kiv_alarm.@userled[0].enable", found) == "1";
  s.userled_event = read_value("/etc/config", "kiv_alarm.@userled[0].event", found).substr(0, kLedEventMax);
  ALARM_LOG(6, "user led %s, event %s", s.userled_enable ? "on" : "off", s.userled_event.c_str());
  return true;
}

}  // namespace kiv::alarm
