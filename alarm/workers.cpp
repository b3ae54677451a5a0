// The four work lists and their workers. Each list holds copies of event
// records, at most kListLimit waiting, so that a burst of events costs a
// bounded amount of memory and the receiver never waits for a worker.
//
// Nothing here goes through a shell: the register tool, email.sh and the
// status packages are reached by name with an argument vector or natively,
// and the texts of an event (message, names) are only ever data.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "alarm.h"
#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/text.h"
#include "kiv/work_queue.h"

namespace kiv::alarm {
namespace {

constexpr const char* kListWords[LIST_COUNT] = {"sms", "email", "do", "led"};
constexpr size_t kSmsTextMax = 512;
constexpr size_t kEmailBodyMax = 2047;
constexpr const char* kEmailBody = "/tmp/email.tmp";
constexpr int kDo1Line = 29;
constexpr int kDo2Line = 30;
constexpr int kToolTimeoutMs = 60000;

using RecordQueue = kiv::WorkQueue<kiv::EventRecord>;

const Settings* g_settings = nullptr;
RecordQueue g_lists[LIST_COUNT] = {RecordQueue(kListLimit), RecordQueue(kListLimit), RecordQueue(kListLimit),
                                   RecordQueue(kListLimit)};
// The same client "alertclient" twice, so that neither thread waits for the
// other: the SMS worker waits while the LTE manager's queue is full, the
// receiver (test SMS, call reboot) never does.
kiv::msg_handle g_lte_worker{};
kiv::msg_handle g_lte_receiver{};

bool is_reboot(const kiv::EventRecord& rec) { return std::strcmp(rec.name, "reboot") == 0; }

// The return message file must be a file under /tmp: a name from outside
// never makes the service write anywhere else.
bool return_file_allowed(const std::string& path) {
  if (path.rfind("/tmp/", 0) != 0 || path.size() == 5) {
    return false;
  }
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part == "..") {
      return false;
    }
    pos = end == std::string::npos ? path.size() : end + 1;
  }
  return true;
}

// Appends the completion mark ("SMS done") to the record's return file.
void mark_done(const kiv::EventRecord& rec, const char* mark) {
  if (rec.returnenable == 0 || rec.returnmsgsavefile[0] == '\0') {
    return;
  }
  const std::string path = rec.returnmsgsavefile;
  if (!return_file_allowed(path)) {
    ALARM_LOG(3, "return message file %s refused: not a file under /tmp", path.c_str());
    return;
  }
  kiv::Fd fd(::open(kiv::sys_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd || !kiv::write_all(fd.get(), std::string(mark) + "\n")) {
    ALARM_LOG(3, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
}

// Registered and able to send: module_info's creg is set and names none of
// the states without service.
bool lte_registered() {
  std::string creg;
  if (!kiv::status_get("module_info.info.creg", creg) || creg.empty()) {
    return false;
  }
  for (const char* bad : {"Not Registere", "Denied", "Searching", "Unknown", "SMS only"}) {
    if (creg.find(bad) != std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string message_text(const kiv::EventRecord& rec) {
  return std::string(rec.message, strnlen(rec.message, sizeof rec.message));
}

std::string sms_text(const AlarmEntry& e, const kiv::EventRecord& rec) {
  const std::string when = ctime_text(rec.time);
  const std::string msg = message_text(rec);
  std::string text = "Description:" + e.description + "\r\nEvent:" + rec.name + "\r\nTime:" + when;
  if (!msg.empty()) {
    text += "Message:" + msg + "\r\n";
  }
  if (e.messagetype != 0) {
    text += e.id_label + e.id_value + "\r\n";
  }
  return text.substr(0, kSmsTextMax);
}

std::string email_body(const AlarmEntry& e, const kiv::EventRecord& rec) {
  const std::string msg = message_text(rec);
  std::string text = "Description:" + e.description + "\r\nEvent:" + rec.name + "\r\nTime:" + ctime_text(rec.time);
  if (!msg.empty()) {
    text += "Message:" + msg + "\r\n";
  }
  text += e.id_label + e.id_value + "\r\n";
  return text.substr(0, kEmailBodyMax);
}

// A file of /tmp written whole. The temporary beside it has a name of its
// own, so no link laid there in advance is followed.
bool write_tmp_file(const std::string& sys, const std::string& text, mode_t mode) {
  return kiv::replace_file(kiv::sys_path(sys), text, {.mode = mode, .unique_tag = ".new"});
}

kiv::RunResult run_tool(const std::vector<std::string>& argv) {
  kiv::RunOptions opt;
  opt.capture = false;
  opt.timeout_ms = kToolTimeoutMs;
  return kiv::run_program(argv, opt);
}

void wait_for_smtp() {
  for (;;) {
    kiv::RunResult r = run_tool({"email.sh", "alivetest"});
    if (!r.started) {
      ALARM_LOG(3, "system error when test smtp server alive");
    } else if (r.status == 1) {
      ALARM_LOG(6, "network ok.");
      return;
    } else if (r.status == 2) {
      ALARM_LOG(6, "no set smtp server");
      ALARM_LOG(6, "network ok.");
      return;
    }
    clock.pause_ms(1000);
  }
}

void send_email(const AlarmEntry& e, const kiv::EventRecord& rec) {
  // The body carries the device's identity: readable by its owner only.
  if (!write_tmp_file(kEmailBody, email_body(e, rec), 0600)) {
    ALARM_LOG(3, "cannot write %s: %s", kEmailBody, std::strerror(errno));
    return;
  }
  ALARM_LOG(6, "email.sh send %s %s", kEmailBody, e.emailaddr.c_str());
  kiv::RunResult r = run_tool({"email.sh", "send", kEmailBody, e.emailaddr});
  if (!r.started) {
    ALARM_LOG(3, "system error when send email");
  } else if (r.status == 1) {
    ALARM_LOG(6, "send email success.");
  } else {
    ALARM_LOG(3, "send email fail.");
  }
}

// The option of an LED event in the status package.
std::string led_option(const std::string& event) { return std::string(kUserLedPackage) + ".user_led." + event; }

void send_alarm_sms(const kiv::EventRecord& rec) {
  ALARM_LOG(6, "get event");
  if (!is_reboot(rec) && !lte_registered()) {
    ALARM_LOG(6, "4G status.");
    while (!lte_registered()) {
      clock.pause_ms(1000);
    }
    ALARM_LOG(6, "4G OK.");
  }
  for (const auto& e : g_settings->entries) {
    if (e.smsenable != 0 && e.selects(rec.id)) {
      send_sms(kiv::LTE_REQ_SEND_SMS, e.smsphone, sms_text(e, rec), SmsSender::Worker);
    }
  }
}

void send_alarm_emails(const kiv::EventRecord& rec) {
  if (!is_reboot(rec)) {
    wait_for_smtp();
  }
  for (const auto& e : g_settings->entries) {
    if (e.emailenable != 0 && e.selects(rec.id)) {
      send_email(e, rec);
    }
  }
}

void set_alarm_outputs(const kiv::EventRecord& rec) {
  for (const auto& e : g_settings->entries) {
    if (!e.selects(rec.id)) {
      continue;
    }
    if (e.doenable == 1) {
      set_output(kDo1Line, e.dolevel);
    } else if (e.doenable == 2) {
      set_output(kDo2Line, e.dolevel);
    } else {
      std::printf("unenable do.\n");
    }
  }
}

// /tmp/user_led keeps the last state of every LED event; the configured one
// also switches the user LED.
void show_led_event(const kiv::EventRecord& rec) {
  const Settings& s = *g_settings;
  const std::string state = message_text(rec);
  kiv::uci::Error rc = kiv::status_set(led_option(rec.name), state);
  if (rc != kiv::uci::UCI_OK) {
    ALARM_LOG(3, "cannot store led %s: %s", rec.name, kiv::uci::error_text(rc));
  }
  if (s.userled_enable && s.userled_event == rec.name) {
    ALARM_LOG(6, "get event led %s %s", rec.name, state.c_str());
    set_output(kUserLedLine, state == "on" ? 0 : 1);
  }
}

// A worker: one record at a time, carried out and marked done in its return
// file (when the list has a mark).
void serve(ListId list, void (*carry_out)(const kiv::EventRecord&), const char* mark) {
  kiv::EventRecord rec{};
  while (g_lists[list].take(rec)) {
    carry_out(rec);
    if (mark != nullptr) {
      mark_done(rec, mark);
    }
    g_lists[list].done();
  }
}

}  // namespace

std::string ctime_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64] = {};
  if (ctime_r(&tt, buf) == nullptr) {
    return "\n";
  }
  return buf;
}

void set_output(int line, int value) {
  std::vector<std::string> argv;
  if (line >= 24 && line <= 39) {
    argv = {"reg", "m", "648", std::to_string(value), std::to_string(line - 24), "1"};
  } else if (line >= 40 && line <= 71) {
    argv = {"reg", "m", "670", std::to_string(value), std::to_string(line - 40), "1"};
  } else {
    return;
  }
  if (!run_tool(argv).started) {
    ALARM_LOG(3, "cannot run reg");
  }
}

bool workers_init(const Settings& s) {
  g_settings = &s;
  // The LTE manager may start after this service: its queue is made here
  // when missing, and it finds the requests left for it when it starts.
  for (kiv::msg_handle* h : {&g_lte_worker, &g_lte_receiver}) {
    if (kiv::msg_client_init_2(h, kiv::kLteAlarmClientName, kiv::kLteServiceName) != 0) {
      ALARM_LOG(3, "creat message sms queue client error.");
      return false;
    }
    h->mtype = 1;
  }
  return true;
}

bool work_list_append(ListId list, const kiv::EventRecord& rec) {
  try {
    if (!g_lists[list].push(rec)) {
      ALARM_LOG(3, "%s event is greater then %d", kListWords[list], kListLimit);
      return false;
    }
  } catch (const std::bad_alloc&) {
    ALARM_LOG(3, "malloc error");
    return false;
  }
  if (list != LIST_LED) {
    ALARM_LOG(6, "add  %s to %s alarm", rec.name, kListWords[list]);
  }
  return true;
}

bool send_sms(int32_t cmd, const std::string& phone, const std::string& text, SmsSender sender) {
  if (text.empty() || phone.empty()) {
    ALARM_LOG(3, "SMS msg or phone number is NULL.");
    return false;
  }
  kiv::LteRequest req{};
  req.cmd = cmd;
  req.len = static_cast<int32_t>(kiv::copy_text(req.text, text));
  kiv::copy_text(req.phone, phone);
  ALARM_LOG(6, "send sms: %s", req.text);
  const int rc = sender == SmsSender::Worker
                     ? kiv::msg_client_send(&g_lte_worker, &req, static_cast<int>(sizeof req))
                     : kiv::msg_client_send_nowait(&g_lte_receiver, &req, static_cast<int>(sizeof req));
  if (rc != 0) {
    ALARM_LOG(3, "send sms request to lteserver fail");
    return false;
  }
  return true;
}

void sms_worker() { serve(LIST_SMS, send_alarm_sms, "SMS done"); }
void email_worker() { serve(LIST_EMAIL, send_alarm_emails, "email done"); }
void do_worker() { serve(LIST_DO, set_alarm_outputs, "do done"); }

void led_worker() {
  const Settings& s = *g_settings;
  if (s.userled_enable) {
    set_output(kUserLedLine, kiv::status_value(led_option(s.userled_event)) == "on" ? 0 : 1);
  }
  serve(LIST_LED, show_led_event, nullptr);
}

// Creates /tmp/user_led with its one section when missing.
bool user_led_init() {
  const std::string path = kiv::status_package_path(kUserLedPackage);
  if (::access(kiv::sys_path(path).c_str(), F_OK) == 0) {
    return true;
  }
  return write_tmp_file(path, "config user_led 'user_led'\n", 0644);
}

}  // namespace kiv::alarm
