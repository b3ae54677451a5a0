// kiv_lte against the simulated module (modem_sim) and the simulated
// platform's stand-ins; gpio and kiv_altsend are recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../../lte/lte.h"
#include "../../unit/lte/fake_modem.h"
#include "kiv/fd.h"
#include "kiv/msg_queue.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "background.h"
#include "net_publish.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;

class LteWithModemSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kiv::test::bin("modem_sim"))) {
      GTEST_SKIP() << "modem_sim is not built";
    }
    // Only the tools without a simulated-platform stand-in that works alone.
    std::string rec = lte_test::install_fake_tools(sb.root());
    fs::create_directories(sb.root() + "/recbin");
    for (const char* keep : {"gpio", "kiv_altsend", "reg"}) {
      fs::copy_file(rec + "/" + keep, sb.root() + "/recbin/" + keep, fs::copy_options::overwrite_existing);
    }
    const char* path = std::getenv("PATH");
    path_ = sb.root() + "/recbin:" + std::string(KIV_SOURCE_DIR) + "/sim/platform/bin:" + KIV_BIN_DIR + ":" +
            (path ? path : "");
    sb.write("/etc/config/network", "\nconfig interface 'wan_4g'\n\toption proto 'none'\n");
    apnset();
    sb.write("/etc/ver", "V2.1.7\n");
    // The network is the simulated device's, as its stand-ins publish it.
    ASSERT_TRUE(simcommon::publish_network());
  }
  void apnset(const std::string& extra = "") {
    sb.write("/etc/config/apnset",
             "\nconfig apnset\n\toption net_mode 'auto'\n\toption pincode_default '5839'\n" + extra);
  }
  // The module: a shipped scenario by name, or a file of the sandbox.
  void start_modem(const std::string& scenario = "fast") {
    kiv::SpawnOptions opt;
    opt.env = {"PATH=" + path_};
    out_sim_ = kiv::Fd(::open(sb.path("/tmp/modem_sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    opt.stdout_fd = out_sim_.get();
    opt.stderr_fd = out_sim_.get();
    sim_ = kiv::spawn_program({kiv::test::bin("modem_sim"), "--scenario", scenario}, opt);
    ASSERT_GT(sim_, 0);
    ASSERT_TRUE(wait_for([&] { return sb.exists("/tmp/modem_sim.pid"); }, 10));
  }
  // A scenario file: a shipped one plus extra lines (later keys win).
  std::string scenario(const std::string& base, const std::string& extra) {
    sb.write("/etc/scenario.conf", "include " + base + "\n" + extra + "\n");
    // "include" looks beside the file: the shipped ones are copied there.
    for (const char* name : {"default", "fast", "nl668", "g405"}) {
      std::string from = std::string(KIV_SOURCE_DIR) + "/sim/modem_sim/scenarios/" + name + ".conf";
      fs::copy_file(from, sb.path(std::string("/etc/") + name + ".conf"), fs::copy_options::overwrite_existing);
    }
    return sb.path("/etc/scenario.conf");
  }
  void TearDown() override {
    for (pid_t* p : {&lte_, &sim_}) {
      if (*p > 0) {
        ::kill(*p, SIGTERM);
        int st = 0;
        ::waitpid(*p, &st, 0);
        *p = -1;
      }
    }
    kiv::msg_handle s{};
    if (kiv::msg_service_init(&s, "lteserver") == 0) {
      for (const char* client : {"lteclient", "lte_test"}) {
        kiv::msg_handle c{};
        if (kiv::msg_client_init(&c, client, "lteserver") == 0) {
          kiv::msg_client_destroy(&c);
        }
      }
      kiv::msg_service_destroy(&s);
    }
    if (HasFailure()) {
      std::printf("---- daemon log ----\n%s\n", sb.read("/var/log/KIV_LTE.log").c_str());
    }
  }
  void start_lte() {
    if (sim_ <= 0) {
      start_modem();
    }
    kiv::SpawnOptions opt;
    opt.env = {"PATH=" + path_, "KIV_LTE_STEP_MS=20", "KIV_LTE_TICK_MS=20", "KIV_LTE_PULSE_MS=0"};
    out_lte_ = kiv::Fd(::open(sb.path("/tmp/kiv_lte.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    opt.stdout_fd = out_lte_.get();
    lte_ = kiv::spawn_program({kiv::test::bin("kiv_lte")}, opt);
    ASSERT_GT(lte_, 0);
  }
  bool wait_for(const std::function<bool()>& cond, int seconds = 30) {
    return kiv::test::eventually(cond, seconds * 1000);
  }
  std::string status(const char* key) {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    std::string v;
    kiv::uci::get(ctx, std::string("module_info.info.") + key, v);
    return v;
  }
  std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : lte_test::read_calls(sb.root())) {
      if (c.rfind(prefix, 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::string ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kiv::test::bin("modem_sim"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv, {}, {"PATH=" + path_}).out;
  }
  std::string ctl(const char* cmd) { return ctl(std::vector<std::string>{cmd}); }
  // Stops kiv_lte with sig; its exit status (128 + signal when one ended it).
  int stop_lte(int sig) {
    ::kill(lte_, sig);
    int st = 0;
    ::waitpid(lte_, &st, 0);
    lte_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The connection managers running now (the stand-in lists each).
  size_t dial_processes() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(sb.path("/tmp/sim/modem/quectel-CM.run"), ec);
         !ec && it != fs::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
      ++n;
    }
    return n;
  }
  std::string daemon_log() { return sb.read("/var/log/KIV_LTE.log"); }
  std::string daemon_out() { return sb.read("/tmp/kiv_lte.out"); }
  // Posts one request to "lteserver" as another daemon does.
  void request(int32_t cmd, const std::string& text, const std::string& phone) {
    kiv::msg_handle h{};
    ASSERT_EQ(kiv::msg_client_init(&h, "lte_test", "lteserver"), 0);
    h.mtype = 1;
    kiv::lte::LteRequest req{};
    req.cmd = cmd;
    std::snprintf(req.text, sizeof req.text, "%s", text.c_str());
    req.len = static_cast<int32_t>(text.size());
    std::snprintf(req.phone, sizeof req.phone, "%s", phone.c_str());
    ASSERT_EQ(kiv::msg_client_send(&h, &req, static_cast<int>(sizeof req)), 0);
  }
  bool online() { return status("alive") == "1"; }

  kiv::test::Sandbox sb;
  std::string path_;
  kiv::Fd out_sim_, out_lte_;
  pid_t sim_ = -1, lte_ = -1;
};

}  // namespace

TEST_F(LteWithModemSim, PowerOnToOnlineThenDetach) {
  start_lte();
  ASSERT_TRUE(wait_for([&] { return status("alive") == "1"; }, 60));
  EXPECT_EQ(status("module_type"), "EC20");
  EXPECT_EQ(status("imei"), "867383040123456");
  EXPECT_EQ(status("cimi"), "460011234567890");
  EXPECT_EQ(status("iccid"), "89860117810012345678");
  EXPECT_EQ(status("cnum"), "+8613800000000");
  EXPECT_EQ(status("csq"), "24");
  EXPECT_EQ(status("ops_operate"), "CHN-UNICOM");
  EXPECT_EQ(status("ops_net_type"), "LTE");
  EXPECT_EQ(status("cgatt"), "1");
  EXPECT_FALSE(status("cell_lac").empty());
  EXPECT_FALSE(status("cell_ci").empty());
  // alive is written before the event is raised; wait for the event too.
  ASSERT_TRUE(wait_for([&] { return !calls("kiv_altsend -n 4gup").empty(); }, 10));
  auto up = calls("kiv_altsend -n 4gup");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find(" -m 10.64.35.122"), std::string::npos);

  ctl("detach");
  ASSERT_TRUE(wait_for([&] { return !calls("gpio s 25 1").empty(); }, 60));
  ASSERT_TRUE(wait_for([&] { return !calls("kiv_altsend -n 4gdown").empty(); }, 10));
  EXPECT_EQ(calls("kiv_altsend -n 4gdown").size(), 1u);
}

// The text of an incoming SMS is never read as the module's answers: texts
// shaped like a voice call's caller line, a ring, a SIM state, a signal
// value, an attach state or a stored-message notice change nothing, raise
// nothing and make the manager ask the module nothing.
TEST_F(LteWithModemSim, SmsTextsShapedLikeAnswersChangeNothing) {
  start_lte();
  ASSERT_TRUE(wait_for([&] { return status("alive") == "1"; }, 60));
  ASSERT_TRUE(wait_for([&] { return status("csq") == "24" && status("cpin") == "READY"; }, 20));
  ctl("log clear");
  const std::vector<std::string> texts = {
      "+CLCC: 1,1,4,0,0,\"123\",129", "RING", "+CPIN: NOT READY", "+CSQ: 5,99", "+CGATT: 0",
      "+CMTI: \"ME\",3", "hello;+CLCC: 1,1,4,0,0,\"456\",129;RING"};
  for (const auto& t : texts) {
    ctl({"sms-in", "+8613912345678", t});
  }
  // Every message has been read (its header logged) ...
  ASSERT_TRUE(wait_for([&] { return count(daemon_log(), "sms_phone = +8613912345678") >= texts.size(); }, 30))
      << daemon_log();
  // ... and a full poll cycle has passed since.
  std::string before = ctl("log");
  ASSERT_TRUE(wait_for([&] { return count(ctl("log"), "AT+CPIN?") >= 2; }, 30));
  EXPECT_TRUE(calls("kiv_altsend -n callreboot").empty());
  std::string asked = ctl("log");
  EXPECT_EQ(asked.find("AT+CLCC"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("AT+CMGR"), std::string::npos) << asked;
  EXPECT_EQ(status("cpin"), "READY");
  EXPECT_EQ(status("csq"), "24");
  EXPECT_EQ(status("alive"), "1");
  EXPECT_TRUE(calls("kiv_altsend -n 4gdown").empty());
}

// A new dial stops the previous dial's connection manager first: after two
// recoveries exactly one runs; the daemon's stop ends it too.
TEST_F(LteWithModemSim, RedialStopsThePreviousConnectionManager) {
  start_lte();
  ASSERT_TRUE(wait_for([&] { return status("alive") == "1"; }, 60));
  EXPECT_EQ(dial_processes(), 1u);
  for (int round = 0; round < 2; ++round) {
    size_t pulses = calls("gpio s 25 1").size();
    ctl("detach");
    ASSERT_TRUE(wait_for([&] { return calls("gpio s 25 1").size() > pulses; }, 60));
    ctl("attach");
    ASSERT_TRUE(wait_for([&] { return status("alive") == "1"; }, 60));
    EXPECT_EQ(dial_processes(), 1u) << "round " << round;
  }
  std::string starts = sb.read("/tmp/sim/modem/quectel-CM.log");
  EXPECT_EQ(count(starts, "-s 3gnet"), 3u) << starts;
  EXPECT_EQ(stop_lte(SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return dial_processes() == 0; }, 10));
}

// SIGTERM and SIGINT end the daemon with status 0 in any state, SMS
// traffic and the dial included.
TEST_F(LteWithModemSim, StopSignalsEndCleanlyInEveryState) {
  for (int round = 0; round < 8; ++round) {
    start_lte();
    // A signal before the program reached its own code (the loader, a
    // sanitizer's start-up) kills any program: wait for the first line it
    // logs, which follows its stop handlers.
    ASSERT_TRUE(wait_for([&] { return count(daemon_log(), "Get para net_mode") > static_cast<size_t>(round); }))
        << "round " << round;
    // Stop at different points of the start-up and while online.
    kiv::sleep_ms(150 * round);
    ctl({"sms-in", "+8613912345678", "xqmzAT+VER"});
    int sig = round % 2 == 0 ? SIGTERM : SIGINT;
    EXPECT_EQ(stop_lte(sig), 0) << "round " << round << " signal " << sig;
  }
  EXPECT_TRUE(wait_for([&] { return dial_processes() == 0; }, 10));
}

// An SMS command from a phone runs through the AT engine and is answered by
// SMS to that phone, in text mode and in UCS-2 mode; a wrong, empty or
// prefix-only password runs nothing and answers nothing. The password is in
// no log line.
TEST_F(LteWithModemSim, SmsCommandIsAnsweredBySms) {
  struct Mode {
    const char* sms_type;
  };
  for (const char* sms_type : {"GSM", "UCS2"}) {
    SCOPED_TRACE(sms_type);
    apnset(std::string("\toption sms_cmdpw_default 'xqmz'\n\toption sms_type '") + sms_type + "'\n");
    {
      // The previous round's daemon left "alive": this one must set it again.
      kiv::uci::Context ctx;
      ctx.confdir = "/tmp";
      kiv::uci::set_commit(ctx, "module_info.info.alive", "0");
    }
    start_lte();
    ASSERT_TRUE(wait_for([&] { return online(); }, 60));
    ctl("sent clear");
    // Wrong, prefix-only and misplaced passwords, a shell-looking body: nothing.
    for (const char* body : {"abcdAT+VER", "xqmAT+VER", "hi xqmzAT+VER", "xqm z;$(reboot)AT+VER", "xqmz"}) {
      ctl({"sms", "+8613912345678", body});
    }
    ctl({"sms", "+8613912345678", "xqmzAT+VER"});
    ASSERT_TRUE(wait_for([&] { return ctl("sent").find("+VER:V2.1.7") != std::string::npos; }, 30))
        << ctl("sent");
    std::string sent = ctl("sent");
    EXPECT_EQ(sent.rfind("+8613912345678 ", 0), 0u) << sent;
    EXPECT_EQ(count(sent, "+8613912345678 "), 1u) << sent;  // the bare password runs nothing
    EXPECT_EQ(count(daemon_log(), "command password is error!"), 4u) << daemon_log();
    // A GB2312 text of another daemon reaches the phone as the same characters.
    request(kiv::lte::LTE_REQ_SEND_SMS, "\xC4\xE3\xBA\xC3 ok", "10086");
    if (std::string(sms_type) == "UCS2") {
      ASSERT_TRUE(wait_for([&] { return ctl("sent").find("10086 \xE4\xBD\xA0\xE5\xA5\xBD ok") != std::string::npos; }, 30))
          << ctl("sent");
    } else {
      ASSERT_TRUE(wait_for([&] { return ctl("sent").find("10086 ") != std::string::npos; }, 30)) << ctl("sent");
    }
    EXPECT_TRUE(wait_for([&] { return status("sms_flag") == "1"; }, 10));
    EXPECT_EQ(stop_lte(SIGTERM), 0);
    for (const std::string& log : {daemon_log(), daemon_out()}) {
      EXPECT_EQ(log.find("xqmz"), std::string::npos) << log;
    }
    sb.write("/var/log/KIV_LTE.log", "");
  }
}

// The request queue removed from outside (a clean-up of another program):
// kiv_lte makes it again, so another daemon's SMS and the answer to an SMS
// command, which travels through the same queue, still go out.
TEST_F(LteWithModemSim, RemovedRequestQueueIsMadeAgain) {
  apnset("\toption sms_cmdpw_default 'xqmz'\n");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60));
  kiv::msg_handle queue{};
  ASSERT_EQ(kiv::msg_service_init(&queue, "lteserver"), 0);
  ASSERT_EQ(kiv::msg_service_destroy(&queue), 0);
  ASSERT_TRUE(wait_for([&] { return ::msgget(queue.skey, 0) >= 0; }, 30)) << daemon_out();
  ctl("sent clear");
  request(kiv::lte::LTE_REQ_SEND_SMS, "after the queue", "10086");
  ctl({"sms", "+8613912345678", "xqmzAT+VER"});
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string sent = ctl("sent");
        return sent.find("10086 after the queue") != std::string::npos &&
               sent.find("+VER:V2.1.7") != std::string::npos;
      },
      30))
      << ctl("sent");
  EXPECT_NE(daemon_log().find("request queue made again"), std::string::npos) << daemon_log();
}

// An SMS that sets a new command password, among other commands and in
// lower case, runs and is answered; neither the password in front nor the
// new one reaches the daemon's log or its standard output, which still show
// the command line with the value masked.
TEST_F(LteWithModemSim, NewCommandPasswordBySmsIsInNoLogLine) {
  apnset("\toption sms_cmdpw_default 'xqmz'\n");
  sb.write("/etc/config/kiv_dtu", "\nconfig basic 'basic'\n");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60));
  ctl("sent clear");
  ctl({"sms", "+8613912345678", "xqmzAT+VER;at+cmdpw=N3wPass7;AT+CMDPW?"});
  // The phone asked for the new password back: it gets it, the logs do not.
  ASSERT_TRUE(wait_for([&] { return ctl("sent").find("+CMDPW:N3wPass7") != std::string::npos; }, 30))
      << ctl("sent");
  EXPECT_TRUE(wait_for([&] { return status("sms_flag") == "1"; }, 10));
  EXPECT_EQ(stop_lte(SIGTERM), 0);
  for (const std::string& log : {daemon_log(), daemon_out()}) {
    EXPECT_NE(log.find("SMS = AT+VER;at+cmdpw=******;AT+CMDPW?"), std::string::npos) << log;
    EXPECT_EQ(log.find("N3wPass7"), std::string::npos) << log;
    EXPECT_EQ(log.find("xqmz"), std::string::npos) << log;
  }
}

// After sms_fail_max unconfirmed sends with the same module and SIM the next
// request is dropped; a new SIM (ICCID) is tried again.
TEST_F(LteWithModemSim, UnconfirmedSendsStopAtTheLimitUntilTheSimChanges) {
  apnset("\toption sms_fail_max '2'\n");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60));
  ctl({"set", "cmgs", "none"});
  for (int i = 0; i < 3; ++i) {
    request(kiv::lte::LTE_REQ_SEND_SMS, "alarm " + std::to_string(i), "10086");
  }
  ASSERT_TRUE(wait_for([&] { return daemon_log().find("send failed has reach max time") != std::string::npos; }, 60))
      << daemon_log();
  EXPECT_EQ(status("sms_fail_cnt"), "2");
  EXPECT_EQ(status("sms_iccid"), "89860117810012345678");
  EXPECT_EQ(count(ctl("log"), "AT+CMGS=\"10086\""), 2u);
  EXPECT_EQ(status("sms_flag"), "0");

  // Another SIM: the module is recovered, the new ICCID read, and sending
  // is tried again.
  ctl({"set", "iccid", "89860000000000000042"});
  size_t pulses = calls("gpio s 25 1").size();
  ctl("detach");
  ASSERT_TRUE(wait_for([&] { return calls("gpio s 25 1").size() > pulses; }, 60));
  ctl("attach");
  ASSERT_TRUE(wait_for([&] { return online() && status("iccid") == "89860000000000000042"; }, 60));
  request(kiv::lte::LTE_REQ_SEND_SMS, "alarm again", "10086");
  ASSERT_TRUE(wait_for([&] { return status("sms_iccid") == "89860000000000000042"; }, 30));
  EXPECT_TRUE(wait_for([&] { return status("sms_fail_cnt") == "1"; }, 10)) << status("sms_fail_cnt");
}

// A voice call raises one "callreboot" with the caller's number; a data call
// raises none.
TEST_F(LteWithModemSim, VoiceCallRaisesCallrebootDataCallNothing) {
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60));
  ctl({"call", "13900000000", "data"});
  ASSERT_TRUE(wait_for([&] { return count(ctl("log"), "AT+CLCC") >= 1; }, 30));
  ctl("hangup");
  ctl({"call", "13912345678"});
  ASSERT_TRUE(wait_for([&] { return !calls("kiv_altsend -n callreboot").empty(); }, 30));
  ctl("hangup");
  kiv::sleep_ms(500);
  auto ev = calls("kiv_altsend -n callreboot");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find(" -m 13912345678"), std::string::npos) << ev[0];
}

// The NL668 and the G405 come online from power-on with their own values.
TEST_F(LteWithModemSim, Nl668ReachesOnline) {
  start_modem("nl668");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 90)) << daemon_log();
  EXPECT_EQ(status("module_type"), "NL668");
  EXPECT_EQ(status("version"), "17000.1000.00.01.01.04");
  EXPECT_EQ(status("iccid"), "89860117810012345678");
  EXPECT_EQ(status("cgreg"), "Registered");
  ASSERT_TRUE(wait_for([&] { return status("ops_net_type") == "FDD-LTE(4G)"; }, 30));
  ASSERT_TRUE(wait_for([&] { return !status("cell_ci").empty(); }, 30));
  EXPECT_EQ(status("cell_ci"), "5F1EA15");
  EXPECT_EQ(dial_processes(), 1u);
  // A technology that is not LTE is published as bmrat.
  ctl({"set", "psrat", "WCDMA"});
  ASSERT_TRUE(wait_for([&] { return status("bmrat") == "WCDMA"; }, 30));
}

TEST_F(LteWithModemSim, G405ReachesOnlineWithItsOwnDataLink) {
  start_modem("g405");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 90)) << daemon_log();
  EXPECT_EQ(status("module_type"), "G405TF");
  EXPECT_EQ(status("version"), "G405TFV1.0.0B05");
  EXPECT_EQ(status("imsi_mcc"), "460");
  ASSERT_TRUE(wait_for([&] { return status("cereg") == "Registered"; }, 30));
  EXPECT_EQ(status("ops_net_type"), "FDD-LTE(4G)");
  ASSERT_TRUE(wait_for([&] { return status("cgact") == "1" && status("zgact") == "1"; }, 30));
  EXPECT_EQ(dial_processes(), 0u);  // no connection manager
  EXPECT_TRUE(calls("gpio s 25 1").empty());
}

TEST_F(LteWithModemSim, G405WithoutAddressIsPowerCycledAfterThreePasses) {
  start_modem(scenario("g405", "give_ip = 0"));
  start_lte();
  ASSERT_TRUE(wait_for([&] { return !calls("gpio s 64 1").empty(); }, 120)) << daemon_log();
  std::string log = daemon_log();
  EXPECT_EQ(count(log, "try to get net fail,retry!"), 2u);
  EXPECT_NE(log.find("try to get net fail over 2 times,module reset!"), std::string::npos);
  EXPECT_EQ(count(ctl("log"), "AT+ZGACT?"), 3u);
  EXPECT_NE(status("alive"), "1");
}

// A module that went silent is power-cycled through the board's lines
// (gpio_sim wired to modem_sim): the restart clears the fault and the link
// comes back.
TEST_F(LteWithModemSim, PowerPulseRestartsASilentModule) {
  fs::remove(sb.root() + "/recbin/gpio");  // the platform's gpio tool, to gpio_sim
  kiv::test::Background gpio({kiv::test::bin("gpio_sim")}, sb.path("/tmp/gpio_sim.out"), {"PATH=" + path_});
  ASSERT_TRUE(gpio.wait_file(sb.path("/tmp/gpio_sim.pid"))) << sb.read("/tmp/gpio_sim.out");
  start_modem();
  ctl({"silent", "on"});
  start_lte();
  ASSERT_TRUE(wait_for([&] { return daemon_log().find("Power on lte module") != std::string::npos; }, 60))
      << daemon_log();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60)) << daemon_log();
  EXPECT_NE(ctl("state").find("silent=0"), std::string::npos);
  EXPECT_EQ(stop_lte(SIGTERM), 0);
  EXPECT_EQ(gpio.stop(), 0);
}

// Bad input: a burst of 100 messages, bodies with ';', quotes, "$(...)",
// 2000 characters: nothing crashes, the link stays up, the one valid command
// is still answered and the password reaches no log line.
TEST_F(LteWithModemSim, SmsBurstAndHostileBodies) {
  apnset("\toption sms_cmdpw_default 'xqmz'\n");
  start_lte();
  ASSERT_TRUE(wait_for([&] { return online(); }, 60));
  ctl("sent clear");
  const std::vector<std::string> hostile = {"xqmz;$(reboot)", "\"xqmz\"AT+VER", "$(id);AT+LINUXCMD=id",
                                            std::string(2000, 'A'), "xqmz AT+CSQ;\"x\";$(touch /tmp/pwned)"};
  for (int i = 0; i < 100; ++i) {
    ctl({"sms", "+86139" + std::to_string(10000 + i), hostile[static_cast<size_t>(i) % hostile.size()]});
  }
  ctl({"sms", "+8613912345678", "xqmzAT+VER"});
  ASSERT_TRUE(wait_for([&] { return ctl("sent").find("+8613912345678 \r\n+VER:V2.1.7") != std::string::npos; }, 60))
      << ctl("sent");
  EXPECT_EQ(::kill(lte_, 0), 0);
  EXPECT_TRUE(online());
  EXPECT_FALSE(sb.exists("/tmp/pwned"));
  EXPECT_EQ(stop_lte(SIGTERM), 0);
  EXPECT_EQ(daemon_log().find("xqmz"), std::string::npos);
}
