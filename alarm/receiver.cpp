// The receiver: takes each event record from "altserver", looks its name up
// in the event table and routes it: alarm events to the work lists of the
// entries that select them, LED events to the LED list, a test SMS and a call
// reboot handled here. Once an authorised call has triggered a reboot, only
// "reboot" is still taken.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "alarm.h"
#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"
#include "kiv/process.h"
#include "kiv/time.h"

namespace kiv::alarm {
namespace {

constexpr size_t kReceiveCapacity = 2048;  // what the service accepts
constexpr int kSmsConfirmTries = 15;
constexpr size_t kTestSmsTextMax = 512;
// Set by the LTE manager once it has sent an SMS.
constexpr const char* kSmsFlag = "module_info.info.sms_flag";

const Settings* g_settings = nullptr;
kiv::msg_handle g_alt{};
bool g_reboot_locked = false;

// At most one copy per list for an event: the workers themselves go through
// every entry that selects it.
void queue_alarm(const kiv::EventRecord& rec) {
  bool sms = false, email = false, dos = false;
  for (const auto& e : g_settings->entries) {
    if (!e.selects(rec.id)) {
      continue;
    }
    if (!sms && e.smsenable != 0) {
      sms = true;
      work_list_append(LIST_SMS, rec);
    }
    if (!email && e.emailenable != 0) {
      email = true;
      work_list_append(LIST_EMAIL, rec);
    }
    if (!dos && e.doenable != 0) {
      dos = true;
      work_list_append(LIST_DO, rec);
    }
  }
}

std::string reversed(const std::string& s) { return std::string(s.rbegin(), s.rend()); }

// The caller is authorised when the list is "all" or the caller's number ends
// with one of the listed numbers (a national number matches the same number
// with its country code).
bool authorised(const std::string& caller) {
  if (g_settings->callreboot_all) {
    return true;
  }
  if (!valid_phone(caller)) {
    return false;
  }
  const std::string caller_rv = reversed(caller);
  std::printf("phone_rv[%s]\n", caller_rv.c_str());
  for (const auto& number : g_settings->callreboot_numbers) {
    const std::string p_rv = reversed(number);
    std::printf("p_rv[%s]\n", p_rv.c_str());
    if (caller_rv.compare(0, p_rv.size(), p_rv) == 0) {
      return true;
    }
  }
  return false;
}

// 0 when the reboot is under way (the receiver then takes only "reboot").
int call_reboot(const std::string& caller) {
  ALARM_LOG(6, "Alarm_CallReboothandler start.");
  if (!g_settings->callreboot_enable) {
    ALARM_LOG(6, "Unenable call reboot.");
    return 1;
  }
  const std::string text = "Event:call reboot\r\nTime:" + ctime_text(std::time(nullptr)) + "Message:SUCCESS\r\n";
  ALARM_LOG(6, "%s", text.c_str());
  kiv::status_set(kSmsFlag, "0");
  if (!authorised(caller)) {
    ALARM_LOG(3, "call from %s is not authorised to reboot", caller.c_str());
    return 1;
  }
  send_sms(kiv::LTE_REQ_SEND_SMS, caller, text, SmsSender::Receiver);
  bool confirmed = false;
  for (int i = 0; i < kSmsConfirmTries && !confirmed; ++i) {
    confirmed = kiv::status_value(kSmsFlag).find('1') != std::string::npos;
    if (!confirmed) {
      clock.pause_ms(1000);
    }
  }
  // The caller asked for the reboot; the SMS only confirms it. Without the
  // reboot the lock below would leave the service refusing every event.
  if (!confirmed) {
    ALARM_LOG(3, "call reboot SMS not confirmed, rebooting all the same");
  }
  if (kiv::spawn_detached({"reboot.sh", "none_sleep"}) != 0) {
    ALARM_LOG(3, "cannot run reboot.sh");
  }
  return 0;
}

// "<phone>&<text>": the first two parts between '&' separators.
void test_sms(const kiv::EventRecord& rec) {
  std::vector<std::string> parts;
  const std::string msg(rec.message, strnlen(rec.message, sizeof rec.message));
  size_t pos = 0;
  while (parts.size() < 2 && pos < msg.size()) {
    size_t end = msg.find('&', pos);
    if (end != pos) {
      parts.push_back(msg.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    }
    pos = end == std::string::npos ? msg.size() : end + 1;
  }
  if (parts.size() < 2) {
    ALARM_LOG(3, "test sms needs <phone>&<text>, dropped");
    return;
  }
  if (!valid_phone(parts[0])) {
    ALARM_LOG(3, "test sms phone %s is not a phone number, dropped", parts[0].c_str());
    return;
  }
  send_sms(kiv::LTE_REQ_SMS_TEST, parts[0], parts[1].substr(0, kTestSmsTextMax), SmsSender::Receiver);
}

void handle(kiv::EventRecord& rec) {
  const int number = event_number(rec.name);
  if (number < 0) {
    ALARM_LOG(3, "unknown event: %s", rec.name);
    return;
  }
  ALARM_LOG(6, "Event: %s, Time: %lld, Message: %s", rec.name, static_cast<long long>(rec.time), rec.message);
  if (g_reboot_locked) {
    if (std::strcmp(rec.name, "reboot") != 0) {
      ALARM_LOG(6, "The phone restart has been triggered, and other events are not accepted except for the reboot");
      return;
    }
    rec.id = number;
    queue_alarm(rec);
    for (;;) {
      kiv::sleep_s(3600);  // the device is going down
    }
  }
  if (number < kFirstSpecialEvent) {
    rec.id = number;
    queue_alarm(rec);
  } else if (number == kEventCallReboot) {
    if (call_reboot(rec.message) == 0) {
      g_reboot_locked = true;
    }
  } else if (number == kEventTestSms) {
    test_sms(rec);
  } else if (number >= kFirstLedEvent && number <= kLastLedEvent) {
    work_list_append(LIST_LED, rec);
  }
}

}  // namespace

bool receiver_init(const Settings& s) {
  g_settings = &s;
  if (kiv::msg_service_init(&g_alt, kiv::kEventServiceName) != 0) {
    ALARM_LOG(3, "creat message queue server error.");
    return false;
  }
  return true;
}

void receiver() {
  alignas(kiv::EventRecord) unsigned char buf[kReceiveCapacity];
  for (;;) {
    std::memset(buf, 0, sizeof buf);
    // Sleeps in the kernel until a record arrives: an idle service costs no
    // CPU. A stop needs no wake-up here, the main thread ends the process.
    int n = kiv::msg_service_recv(&g_alt, buf, static_cast<int>(sizeof buf));
    if (n < 0) {
      kiv::sleep_ms(100);  // the handle has been set up again
      continue;
    }
    // A short record reads as cleared fields; every text ends inside its field.
    kiv::EventRecord rec{};
    std::memcpy(&rec, buf, std::min(static_cast<size_t>(n), sizeof rec));
    rec.returnmsgsavefile[sizeof rec.returnmsgsavefile - 1] = '\0';
    rec.name[sizeof rec.name - 1] = '\0';
    rec.message[sizeof rec.message - 1] = '\0';
    handle(rec);
  }
}

}  // namespace kiv::alarm
