// The four work lists and their workers. Each list holds copies of event
// records, is guarded by the one list mutex (held only to link or unlink a
// record) and counted by its own semaphore, whose value is the number of
// records waiting: at most kListLimit, so that a burst of events costs a
// bounded amount of memory and the receiver never waits for a worker.
//
// Nothing here goes through a shell: the register tool, email.sh and the
// status packages are reached by name with an argument vector or natively,
// and the texts of an event (message, names) are only ever data.
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "alarm.h"
#include "kiv/fd.h"
#include "kiv/list.h"
#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "kiv/uci.h"

namespace kiv::alarm {
namespace {

constexpr const char* kListWords[LIST_COUNT] = {"sms", "email", "do", "led"};
constexpr size_t kSmsTextMax = 512;
constexpr size_t kEmailBodyMax = 2047;
constexpr const char* kEmailBody = "/tmp/email.tmp";
constexpr const char* kUserLed = "/tmp/user_led";
constexpr int kDo1Line = 29;
constexpr int kDo2Line = 30;
constexpr int kUserLedLine = 61;
constexpr int kToolTimeoutMs = 60000;

const Settings* g_settings = nullptr;
std::mutex g_list_mutex;
kiv::node* g_lists[LIST_COUNT] = {};
sem_t g_counts[LIST_COUNT];
// The same client "alertclient" twice, so that neither thread waits for the
// other: the SMS worker waits while the LTE manager's queue is full, the
// receiver (test SMS, call reboot) never does.
kiv::msg_handle g_lte_worker{};
kiv::msg_handle g_lte_receiver{};

// Waits for the next record of a list and unlinks it; null when the wake-up
// found the list empty (logged).
kiv::EventRecord* take(ListId list) {
  while (sem_wait(&g_counts[list]) != 0 && errno == EINTR) {
  }
  kiv::EventRecord* rec = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (g_lists[list] != nullptr) {
      rec = static_cast<kiv::EventRecord*>(g_lists[list]->data);
      kiv::list_remove(&g_lists[list], g_lists[list]);
    }
  }
  if (rec == nullptr) {
    ALARM_LOG(3, "list is null. reloop");
  }
  return rec;
}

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
  std::string line = std::string(mark) + "\n";
  if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ALARM_LOG(3, "cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
}

// Registered and able to send: module_info's creg is set and names none of
// the states without service.
bool lte_registered() {
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  std::string creg;
  if (kiv::uci::get(ctx, "module_info.info.creg", creg) != kiv::uci::UCI_OK || creg.empty()) {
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

bool write_new_file(const char* sys, const std::string& text, mode_t mode) {
  std::string path = kiv::sys_path(sys);
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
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
    kiv::sleep_ms(scaled_ms(1000));
  }
}

void send_email(const AlarmEntry& e, const kiv::EventRecord& rec) {
  // The body carries the device's identity: readable by its owner only.
  if (!write_new_file(kEmailBody, email_body(e, rec), 0600)) {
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

std::string led_state(const std::string& event) {
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  std::string value;
  kiv::uci::get(ctx, "user_led.user_led." + event, value);
  return value;
}

void send_alarm_sms(const kiv::EventRecord& rec) {
  ALARM_LOG(6, "get event");
  if (!is_reboot(rec) && !lte_registered()) {
    ALARM_LOG(6, "4G status.");
    while (!lte_registered()) {
      kiv::sleep_ms(scaled_ms(1000));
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
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  const std::string state = message_text(rec);
  kiv::uci::Error rc = kiv::uci::set_commit(ctx, std::string("user_led.user_led.") + rec.name, state);
  if (rc != kiv::uci::UCI_OK) {
    ALARM_LOG(3, "cannot store led %s: %s", rec.name, kiv::uci::error_text(rc));
  }
  if (s.userled_enable && s.userled_event == rec.name) {
    ALARM_LOG(6, "get event led %s %s", rec.name, state.c_str());
    set_output(kUserLedLine, state == "on" ? 0 : 1);
  }
}

// A worker: one record at a time, carried out, marked done in its return
// file (when the list has a mark), freed.
[[noreturn]] void serve(ListId list, void (*carry_out)(const kiv::EventRecord&), const char* mark) {
  for (;;) {
    kiv::EventRecord* rec = take(list);
    if (rec == nullptr) {
      continue;
    }
    carry_out(*rec);
    if (mark != nullptr) {
      mark_done(*rec, mark);
    }
    delete rec;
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
  for (auto& count : g_counts) {
    if (sem_init(&count, 0, 0) != 0) {
      return false;
    }
  }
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
  int waiting = 0;
  sem_getvalue(&g_counts[list], &waiting);
  if (waiting >= kListLimit) {
    ALARM_LOG(3, "%s event is greater then %d", kListWords[list], kListLimit);
    return false;
  }
  auto* copy = new (std::nothrow) kiv::EventRecord(rec);
  if (copy == nullptr) {
    ALARM_LOG(3, "malloc error");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (kiv::listCreateOrInsert(&g_lists[list], copy) == nullptr) {
      delete copy;
      ALARM_LOG(3, "malloc error");
      return false;
    }
  }
  sem_post(&g_counts[list]);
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
  std::strncpy(req.text, text.c_str(), sizeof req.text - 1);
  std::strncpy(req.phone, phone.c_str(), sizeof req.phone - 1);
  req.len = static_cast<int32_t>(std::strlen(req.text));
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

void* sms_worker(void*) { serve(LIST_SMS, send_alarm_sms, "SMS done"); }
void* email_worker(void*) { serve(LIST_EMAIL, send_alarm_emails, "email done"); }
void* do_worker(void*) { serve(LIST_DO, set_alarm_outputs, "do done"); }

void* led_worker(void*) {
  const Settings& s = *g_settings;
  if (s.userled_enable) {
    set_output(kUserLedLine, led_state(s.userled_event) == "on" ? 0 : 1);
  }
  serve(LIST_LED, show_led_event, nullptr);
}

// Creates /tmp/user_led with its one section when missing.
bool user_led_init() {
  std::string path = kiv::sys_path(kUserLed);
  if (::access(path.c_str(), F_OK) == 0) {
    return true;
  }
  return write_new_file(kUserLed, "config user_led 'user_led'\n", 0644);
}

}  // namespace kiv::alarm
