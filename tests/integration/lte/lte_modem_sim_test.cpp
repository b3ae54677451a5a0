// kiv_lte against the simulated module (modem_sim) and the simulated
// platform's stand-ins; gpio and kiv_altsend are recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../unit/lte/fake_modem.h"
#include "kiv/fd.h"
#include "kiv/msg_queue.h"
#include "kiv/process.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "background.h"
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
    sb.write("/etc/config/apnset",
             "\nconfig apnset\n\toption net_mode 'auto'\n\toption pincode_default '5839'\n");
    kiv::SpawnOptions opt;
    opt.env = {"PATH=" + path_};
    out_sim_ = kiv::Fd(::open(sb.path("/tmp/modem_sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    opt.stdout_fd = out_sim_.get();
    opt.stderr_fd = out_sim_.get();
    sim_ = kiv::spawn_program({kiv::test::bin("modem_sim"), "--scenario", "fast"}, opt);
    ASSERT_GT(sim_, 0);
    ASSERT_TRUE(wait_for([&] { return sb.exists("/tmp/modem_sim.pid"); }, 10));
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
      kiv::msg_handle c{};
      if (kiv::msg_client_init(&c, "lteclient", "lteserver") == 0) {
        kiv::msg_client_destroy(&c);
      }
      kiv::msg_service_destroy(&s);
    }
    if (HasFailure()) {
      std::printf("---- daemon log ----\n%s\n", sb.read("/var/log/KIV_LTE.log").c_str());
    }
  }
  void start_lte() {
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
  std::string ctl(const std::string& cmd) { return ctl(std::vector<std::string>{cmd}); }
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
    // Stop at different points of the start-up and while online.
    kiv::sleep_ms(150 * round);
    ctl({"sms-in", "+8613912345678", "xqmzAT+VER"});
    int sig = round % 2 == 0 ? SIGTERM : SIGINT;
    EXPECT_EQ(stop_lte(sig), 0) << "round " << round << " signal " << sig;
  }
  EXPECT_TRUE(wait_for([&] { return dial_processes() == 0; }, 10));
}
