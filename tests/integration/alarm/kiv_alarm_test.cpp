// kiv_alarm end to end: the service runs as a process in a sandbox; events
// come from kiv_altsend (or, for the burst, from the same client of
// "altserver"), SMS requests arrive in a test-owned "lteserver" queue, mails
// in the email.sh stand-in's mail folder, output and LED writes in the reg
// stand-in's log and reboots in reboot.sh's.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/msg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
#include "kiv/event_record.h"
#include "kiv/lte_request.h"
#include "kiv/msg_queue.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;

constexpr int64_t kStamp = 1700000000;

struct Sms {
  int32_t cmd;
  std::string phone;
  std::string text;
};

std::string ctime_of(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64] = {};
  ctime_r(&tt, buf);
  return buf;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// One alarm entry of the package.
std::string entry(int index, const std::string& options) {
  return "\nconfig alarm\n\toption index '" + std::to_string(index) + "'\n" + options;
}

class KivAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    ASSERT_EQ(kiv::msg_service_init(&lte_, kiv::kLteServiceName), 0);
    sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn '01AB23CD45EF67890123'\n");
  }

  void TearDown() override {
    alarm_.reset();
    if (HasFailure()) {
      std::cerr << "KIV_ALARM.log:\n" << log().substr(0, 20000);
    }
    sb_.remove_queues();
  }

  void registered(bool yes) {
    sb_.write("/tmp/module_info", std::string("\nconfig info 'info'\n\toption creg '") +
                                      (yes ? "Registered, home network" : "Not Registered, Searching") +
                                      "'\n\toption sms_flag '0'\n");
  }

  void start(const std::string& config) {
    sb_.write("/etc/config/kiv_alarm", config);
    alarm_ = std::make_unique<Background>(std::vector<std::string>{bin("kiv_alarm")}, sb_.path("/tmp/kiv_alarm.out"),
                                          std::vector<std::string>{"KIV_ALARM_TIME_DIVISOR=20"});
    ASSERT_TRUE(eventually([&] { return log().find("user led") != std::string::npos; }, 10000))
        << sb_.read("/tmp/kiv_alarm.out");
  }

  void raise(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("kiv_altsend")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(kiv::test::run(argv).status, 0);
  }

  std::optional<Sms> next_sms(int limit_ms = 5000) {
    kiv::LteRequest req{};
    for (int waited = 0; waited <= limit_ms; waited += 10) {
      if (kiv::msg_service_recv_onwait(&lte_, &req, sizeof req) == static_cast<int>(sizeof req)) {
        EXPECT_EQ(req.len, static_cast<int32_t>(strnlen(req.text, sizeof req.text)));
        return Sms{req.cmd, req.phone, req.text};
      }
      kiv::sleep_ms(10);
    }
    return std::nullopt;
  }

  std::vector<std::string> mails() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb_.path("/tmp/sim/mail"), ec)) {
      if (e.path().extension() == ".eml") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) {
      std::ifstream in(n);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }

  std::string log() { return sb_.read("/var/log/KIV_ALARM.log"); }
  std::string reg_log() { return sb_.read("/tmp/sim/reg.log"); }
  bool logged(const std::string& text, int limit_ms = 5000) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit_ms);
  }
  bool running() { return alarm_ && !alarm_->wait_exit(0).has_value(); }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> alarm_;
  kiv::msg_handle lte_{};
};

const std::string kUserLedOff = "\nconfig callreboot\n\toption enable '0'\n\nconfig userled\n\toption enable '0'\n";

TEST_F(KivAlarm, MatchingEntriesSendSmsMailAndSetTheOutput) {
  registered(false);
  sb_.write("/tmp/sim/email.conf", "subject=Plant 7 alarm\n");
  start(entry(1, "\toption description 'Door'\n\toption smsenable '1'\n\toption smsphone '13800138000'\n"
                 "\toption messagetype '2'\n\toption emailenable '1'\n\toption emailaddr 'ops@example.com'\n"
                 "\toption doenable '1'\n\toption dolevel '1'\n\toption di1on '1'\n") +
        entry(2, "\toption description 'Gate'\n\toption smsenable '1'\n\toption smsphone '+4915112345678'\n"
                 "\toption di1on '1'\n\toption di1off '1'\n") +
        entry(3, "\toption description 'Other'\n\toption smsenable '1'\n\toption smsphone '100'\n"
                 "\toption di2on '1'\n") +
        kUserLedOff);
  raise({"-n", "di1on", "-s", std::to_string(kStamp), "-m", "door open", "-r", "-f", "/tmp/ret"});

  // No SMS before the module is registered; then one per matching entry.
  EXPECT_FALSE(next_sms(600).has_value());
  registered(true);
  const std::string when = ctime_of(kStamp);
  auto first = next_sms();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cmd, kiv::LTE_REQ_SEND_SMS);
  EXPECT_EQ(first->phone, "13800138000");
  EXPECT_EQ(first->text, "Description:Door\r\nEvent:di1on\r\nTime:" + when +
                             "Message:door open\r\nSN:01AB23CD45EF67890123\r\n");
  auto second = next_sms();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->phone, "+4915112345678");
  EXPECT_EQ(second->text, "Description:Gate\r\nEvent:di1on\r\nTime:" + when + "Message:door open\r\n");
  EXPECT_FALSE(next_sms(300).has_value());

  ASSERT_TRUE(eventually([&] { return mails().size() == 1; }));
  EXPECT_EQ(mails()[0], "To: ops@example.com\nSubject: Plant 7 alarm\n\nDescription:Door\r\nEvent:di1on\r\nTime:" +
                            when + "Message:door open\r\nSN:01AB23CD45EF67890123\r\n");
  ASSERT_TRUE(eventually([&] { return reg_log().find("reg m 648 1 5 1") != std::string::npos; })) << reg_log();
  // Each action marks the return file once.
  ASSERT_TRUE(eventually([&] { return count(sb_.read("/tmp/ret"), "\n") == 3; })) << sb_.read("/tmp/ret");
  const std::string ret = sb_.read("/tmp/ret");
  for (const char* mark : {"SMS done\n", "email done\n", "do done\n"}) {
    EXPECT_EQ(count(ret, mark), 1u) << mark;
  }
  // Start-up drove the LED lines off and selected the register block.
  EXPECT_NE(reg_log().find("reg s 0"), std::string::npos);
  EXPECT_NE(reg_log().find("reg m 670 1 21 1"), std::string::npos);
  EXPECT_NE(reg_log().find("reg m 670 1 22 1"), std::string::npos);

  // Without a message and without identity: the short form.
  raise({"-n", "di1off", "-s", std::to_string(kStamp)});
  auto third = next_sms();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->text, "Description:Gate\r\nEvent:di1off\r\nTime:" + when);
}

TEST_F(KivAlarm, CallRebootOnlyForAuthorisedNumbersThenOnlyRebootIsTaken) {
  registered(true);
  const std::string config = entry(1, "\toption smsenable '1'\n\toption smsphone '555'\n\toption 4gdown '1'\n"
                                      "\toption reboot '1'\n") +
                             "\nconfig callreboot\n\toption enable '1'\n"
                             "\toption phonenumber '13800138000;;01701234567,01702345678'\n"
                             "\nconfig userled\n\toption enable '0'\n";
  struct Case {
    const char* caller;
    bool authorised;
  };
  // The national number matches with and without the country code; an empty
  // part of the list matches nobody; a list with another separator is no number.
  const Case cases[] = {{"+8613800138000", true}, {"13800138000", true}, {"13800138001", false},
                        {"01702345678", false},   {"", false},            {"8000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    std::filesystem::remove(sb_.path("/tmp/sim/reboot.log"));
    std::filesystem::remove(sb_.path("/var/log/KIV_ALARM.log"));
    registered(true);
    start(config);
    raise({"-n", "callreboot", "-m", c.caller});
    if (!c.authorised) {
      EXPECT_TRUE(logged("is not authorised to reboot"));
      EXPECT_FALSE(next_sms(300).has_value());
      EXPECT_FALSE(sb_.exists("/tmp/sim/reboot.log"));
      // Not locked: other events still go out.
      raise({"-n", "4gdown"});
      auto sms = next_sms();
      ASSERT_TRUE(sms.has_value());
      EXPECT_EQ(sms->phone, "555");
    } else {
      auto sms = next_sms();
      ASSERT_TRUE(sms.has_value());
      EXPECT_EQ(sms->cmd, kiv::LTE_REQ_SEND_SMS);
      EXPECT_EQ(sms->phone, c.caller);
      EXPECT_EQ(sms->text.rfind("Event:call reboot\r\nTime:", 0), 0u) << sms->text;
      EXPECT_NE(sms->text.find("\nMessage:SUCCESS\r\n"), std::string::npos);
      // The LTE manager confirms the SMS: the device restarts.
      kiv::uci::Context ctx;
      ctx.confdir = "/tmp";
      ASSERT_EQ(kiv::uci::set_commit(ctx, "module_info.info.sms_flag", "1"), kiv::uci::UCI_OK);
      ASSERT_TRUE(eventually([&] { return sb_.read("/tmp/sim/reboot.log").find("reboot.sh none_sleep") != std::string::npos; }));
      // Locked: "4gdown" is refused, "reboot" is still reported.
      raise({"-n", "4gdown"});
      EXPECT_TRUE(logged("other events are not accepted except for the reboot"));
      EXPECT_FALSE(next_sms(300).has_value());
      raise({"-n", "reboot"});
      auto reboot = next_sms();
      ASSERT_TRUE(reboot.has_value());
      EXPECT_NE(reboot->text.find("Event:reboot\r\n"), std::string::npos);
      raise({"-n", "4gdown"});
      EXPECT_FALSE(next_sms(300).has_value());
    }
    EXPECT_TRUE(running());
    // The next case starts from a new service and empty queues (a locked
    // service leaves its last events unread).
    alarm_.reset();
    sb_.remove_queues();
    ASSERT_EQ(kiv::msg_service_init(&lte_, kiv::kLteServiceName), 0);
  }
}

TEST_F(KivAlarm, UserLedFollowsItsEventAndTestSmsIsSent) {
  registered(true);
  start(entry(1, "") + "\nconfig callreboot\n\toption enable '0'\n"
                       "\nconfig userled\n\toption enable '1'\n\toption event 'socka'\n");
  // LED on is line 61 low.
  raise({"-n", "socka", "-m", "on"});
  ASSERT_TRUE(eventually([&] { return reg_log().find("reg m 670 0 21 1") != std::string::npos; })) << reg_log();
  const size_t offs = count(reg_log(), "reg m 670 1 21 1");
  raise({"-n", "sockb", "-m", "on"});
  raise({"-n", "socka", "-m", "off"});
  ASSERT_TRUE(eventually([&] { return count(reg_log(), "reg m 670 1 21 1") == offs + 1; })) << reg_log();
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  std::string a, b;
  ASSERT_TRUE(eventually([&] {
    kiv::uci::get(ctx, "user_led.user_led.socka", a);
    kiv::uci::get(ctx, "user_led.user_led.sockb", b);
    return a == "off" && b == "on";
  }));
  EXPECT_EQ(count(reg_log(), "reg m 670 0 21 1"), 1u) << "sockb does not drive the LED";

  raise({"-n", "testsms", "-m", "13800138000&hello from the router"});
  auto sms = next_sms();
  ASSERT_TRUE(sms.has_value());
  EXPECT_EQ(sms->cmd, kiv::LTE_REQ_SMS_TEST);
  EXPECT_EQ(sms->phone, "13800138000");
  EXPECT_EQ(sms->text, "hello from the router");
  // Without both parts, or with no phone number first, nothing is sent.
  raise({"-n", "testsms", "-m", "13800138000"});
  raise({"-n", "testsms", "-m", "1380;rm -rf /&text"});
  EXPECT_FALSE(next_sms(500).has_value());
  EXPECT_TRUE(logged("test sms phone 1380;rm -rf / is not a phone number"));

  // With the LTE manager's queue full the test SMS is dropped and logged;
  // the receiver goes on with the next event.
  kiv::msg_handle filler{};
  ASSERT_EQ(kiv::msg_client_init(&filler, "filler", kiv::kLteServiceName), 0);
  filler.mtype = 1;
  kiv::LteRequest junk{};
  int queued = 0;
  while (queued < 1000 && kiv::msg_client_send_nowait(&filler, &junk, sizeof junk) == 0) ++queued;
  ASSERT_LT(queued, 1000);
  raise({"-n", "testsms", "-m", "13800138000&queue full"});
  EXPECT_TRUE(logged("send sms request to lteserver fail"));
  raise({"-n", "socka", "-m", "on"});
  EXPECT_TRUE(eventually([&] { return count(reg_log(), "reg m 670 0 21 1") == 2; })) << reg_log();

  // A stop signal ends the service with status 0.
  EXPECT_EQ(alarm_->stop(SIGTERM), 0);
  EXPECT_TRUE(logged("kiv_alarm program exit."));
}

TEST_F(KivAlarm, BadInputIsDroppedOrCarriedAsDataAndNothingLeavesTheSandboxTmp) {
  registered(true);
  start(entry(1, "\toption description 'Main'\n\toption smsenable '1'\n\toption smsphone '13800138000'\n"
                 "\toption emailenable '1'\n\toption emailaddr 'ops@example.com'\n\toption di1on '1'\n") +
        entry(2, "\toption smsenable '1'\n\toption smsphone '1380013800012345678901'\n\toption di1on '1'\n") +
        entry(3, "\toption smsenable '1'\n\toption smsphone '138;139'\n\toption di1on '1'\n") +
        entry(4, "\toption emailenable '1'\n\toption emailaddr '-oProxyCommand=x'\n\toption di1on '1'\n") +
        kUserLedOff);
  EXPECT_TRUE(logged("alarm 2: smsphone is not a phone number"));
  EXPECT_TRUE(logged("alarm 3: smsphone is not a phone number"));
  EXPECT_TRUE(logged("alarm 4: emailaddr is not an address"));

  // Names differing in case or by a blank are unknown.
  for (const char* name : {"DI1ON", "Di1on", "di1on ", "4GUP", "testSMS"}) {
    raise({"-n", name, "-m", "x"});
  }
  EXPECT_TRUE(eventually([&] { return count(log(), "unknown event: ") == 5; }));
  EXPECT_FALSE(next_sms(300).has_value());

  // Shell syntax and line breaks are data, byte for byte; outside or
  // climbing return files are refused.
  const std::string hostile = "it's \"$(touch /tmp/pwned)\" `touch /tmp/pwned2` ;id\nline2";
  raise({"-n", "di1on", "-s", std::to_string(kStamp), "-m", hostile, "-r", "-f", "/tmp/../pwned3"});
  raise({"-n", "di1on", "-s", std::to_string(kStamp), "-m", "m", "-r", "-f", "/etc/pwned4"});
  auto sms = next_sms();
  ASSERT_TRUE(sms.has_value());
  EXPECT_EQ(sms->phone, "13800138000");
  EXPECT_NE(sms->text.find("Message:" + hostile + "\r\n"), std::string::npos) << sms->text;
  ASSERT_TRUE(next_sms().has_value());
  EXPECT_FALSE(next_sms(300).has_value()) << "the refused numbers get nothing";
  ASSERT_TRUE(eventually([&] { return mails().size() == 2; }));
  EXPECT_NE(mails()[0].find("Message:" + hostile + "\r\n"), std::string::npos);
  EXPECT_EQ(mails()[0].rfind("To: ops@example.com\n", 0), 0u);
  EXPECT_TRUE(logged("return message file /etc/pwned4 refused"));
  EXPECT_TRUE(logged("return message file /tmp/../pwned3 refused"));
  for (const char* path : {"/tmp/pwned", "/tmp/pwned2", "/pwned3", "/etc/pwned4"}) {
    EXPECT_FALSE(sb_.exists(path)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/pwned4"));
  EXPECT_TRUE(running());
}

// Context switches of each thread of a process, by thread id.
std::vector<std::pair<int, long>> thread_switches(pid_t pid) {
  std::vector<std::pair<int, long>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status;
    if (!kiv::read_file(e.path().string() + "/status", status)) continue;
    long n = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      size_t pos = status.find(key);
      if (pos != std::string::npos) n += std::atol(status.c_str() + pos + std::strlen(key));
    }
    out.emplace_back(std::atoi(e.path().filename().c_str()), n);
  }
  return out;
}

long switches_of(const std::vector<std::pair<int, long>>& threads, int tid) {
  for (const auto& [t, n] : threads) {
    if (t == tid) return n;
  }
  return 0;
}

// While nothing happens only the main thread's once-a-tick watch runs: the
// receiver sleeps until a record comes, the workers until their list gets
// one. Events are still taken after the idle spell and after the queue was
// removed under the sleeping receiver, and SIGTERM ends the service.
TEST_F(KivAlarm, IdleServiceSleepsYetTakesEventsAndEndsOnSigterm) {
  registered(true);
  start(entry(1, "\toption smsenable '1'\n\toption smsphone '13800138000'\n\toption di1on '1'\n") + kUserLedOff);
  const pid_t pid = alarm_->pid();
  raise({"-n", "di1on", "-m", "first"});
  auto first = next_sms();
  ASSERT_TRUE(first.has_value());

  // The idle spell is counted in the main thread's watch ticks, not in time:
  // 40 ticks, in which a polling receiver would wake thousands of times. The
  // first few let the SMS worker finish with the first event.
  const auto main_ticks = [&](long ticks) {
    const long start = switches_of(thread_switches(pid), pid);
    return eventually([&] { return switches_of(thread_switches(pid), pid) >= start + ticks; }, 60000);
  };
  ASSERT_TRUE(main_ticks(3));
  const auto before = thread_switches(pid);
  ASSERT_EQ(before.size(), 6u) << "main thread, receiver and four workers";
  ASSERT_TRUE(main_ticks(40));
  const auto after = thread_switches(pid);
  for (const auto& [tid, n] : before) {
    if (tid != pid) {
      EXPECT_LE(switches_of(after, tid) - n, 2) << "thread " << tid << " woke while nothing happened";
    }
  }

  raise({"-n", "di1on", "-m", "after idle"});
  auto second = next_sms();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->text.find("Message:after idle\r\n"), std::string::npos) << second->text;

  // The queue removed under the sleeping receiver: it is made again, and
  // what kiv_altsend leaves there is taken.
  kiv::msg_handle alt{};
  ASSERT_EQ(kiv::msg_service_init(&alt, kiv::kEventServiceName), 0);
  ASSERT_EQ(kiv::msg_service_destroy(&alt), 0);
  raise({"-n", "di1on", "-m", "new queue"});
  auto third = next_sms(20000);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->text.find("Message:new queue\r\n"), std::string::npos) << third->text;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(alarm_->wait_exit(20000), std::optional<int>(0));
  EXPECT_TRUE(logged("kiv_alarm program exit."));
}

TEST_F(KivAlarm, ABurstOfEventsIsBoundedDroppedWithALogLineAndTheServiceStaysUp) {
  registered(false);  // the SMS worker waits: its list fills up
  start(entry(1, "\toption smsenable '1'\n\toption smsphone '13800138000'\n\toption doenable '1'\n"
                 "\toption dolevel '1'\n\toption di1on '1'\n") +
        kUserLedOff);
  auto rss_kb = [&] {
    std::string status;
    kiv::read_file("/proc/" + std::to_string(alarm_->pid()) + "/status", status);
    size_t pos = status.find("VmRSS:");
    return pos == std::string::npos ? 0L : std::atol(status.c_str() + pos + 6);
  };
  const long rss_before = rss_kb();

  kiv::msg_handle client{};
  ASSERT_EQ(kiv::msg_client_init_2(&client, kiv::kEventClientName, kiv::kEventServiceName), 0);
  client.mtype = kiv::kEventMsgType;
  kiv::EventRecord rec{};
  std::strcpy(rec.name, "di1on");
  std::memset(rec.message, 'm', sizeof rec.message - 1);
  for (int i = 0; i < 1000; ++i) {
    rec.time = kStamp + i;
    ASSERT_EQ(kiv::msg_client_send(&client, &rec, sizeof rec), 0);  // waits while the queue is full
  }
  ASSERT_TRUE(eventually([&] { return count(log(), "Event: di1on") == 1000; }, 60000))
      << count(log(), "Event: di1on");
  EXPECT_TRUE(running());
  EXPECT_GE(count(log(), "sms event is greater then 40"), 900u);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed blocks sit in its quarantine, so the
  // resident size says nothing about what the service keeps.
  EXPECT_LT(rss_kb() - rss_before, 4096) << "records waiting are bounded";
#else
  (void)rss_before;
#endif

  // Once registered, the SMS worker sends what was kept: at most the bound
  // (and the one it held) of the thousand.
  registered(true);
  int sent = 0;
  while (next_sms(2000)) {
    ++sent;
  }
  EXPECT_GE(sent, 40);
  EXPECT_LE(sent, 41);
  EXPECT_TRUE(running());
}

}  // namespace
