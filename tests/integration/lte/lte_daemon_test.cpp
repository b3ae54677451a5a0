// kiv_lte as a process: a scripted module on the sandbox's /dev/ttyUSB2,
// recording stand-ins for the platform programs, shortened step periods.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../lte/lte.h"
#include "../../unit/lte/fake_modem.h"
#include "kiv/fd.h"
#include "kiv/msg_queue.h"
#include "kiv/process.h"
#include "kiv/uci.h"
#include "background.h"
#include "sandbox.h"

namespace {

using Calls = std::vector<std::string>;

// Runs kiv_lte as a child process against FakeModem and the recording tools. Tests judge it by the
// recorded calls, the sandbox log and the module_info values it publishes.
class LteDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin_ holds the recording tools. start puts it first in PATH, so the daemon runs them ahead
    // of any program with the same name.
    bin_ = lte_test::install_fake_tools(sb.root());
    // wan_4g starts with proto 'none'; PowerOnToOnline checks that the daemon has set it to dhcp.
    sb.write("/etc/config/network", "\nconfig interface 'wan_4g'\n\toption proto 'none'\n");
    // The address the 4gup event must carry after " -m".
    sb.write("/tmp/fake/cm_ip", "10.1.2.3");
  }
  void TearDown() override {
    // Stop the daemon first, so it no longer holds or uses the queues while they are removed.
    stop();
    // The queues outlive the daemon: remove them with the sandbox.
    kiv::msg_handle s{};
    // Opens each queue by name and destroys it, so none is left after the test; a handle that
    // cannot be opened is skipped.
    if (kiv::msg_service_init(&s, "lteserver") == 0) {
      kiv::msg_handle c{};
      if (kiv::msg_client_init(&c, "lteclient", "lteserver") == 0) {
        kiv::msg_client_destroy(&c);
      }
      kiv::msg_handle t{};
      if (kiv::msg_client_init(&t, "lte_test", "lteserver") == 0) {
        kiv::msg_client_destroy(&t);
      }
      kiv::msg_service_destroy(&s);
    }
    // On failure, print the daemon's own log, because the assertions only show the final state.
    if (HasFailure()) {
      std::printf("---- daemon log ----\n%s\n", sb.read("/var/log/KIV_LTE.log").c_str());
    }
  }

  void apnset(const std::string& extra = "") {
    // extra is appended after the last option, so its lines become options of the same apnset
    // section.
    sb.write("/etc/config/apnset",
             "\nconfig apnset\n\toption net_mode 'auto'\n\toption pincode_default '5839'\n"
             "\toption sms_cmdpw_default 'xqmz'\n" +
                 extra);
  }

  // step_ms becomes KIV_LTE_STEP_MS. ModuleGoneFromUsb passes "2" so its 151 detections fit within
  // the wait.
  void start(const std::string& step_ms = "20") {
    if (!sb.exists("/etc/config/apnset")) {
      apnset();
    }
    kiv::SpawnOptions opt;
    const char* path = std::getenv("PATH");
    // The inherited PATH comes after bin_, so tools that are not recorded still resolve.
    opt.env = {"PATH=" + bin_ + ":" + (path ? path : ""), "KIV_LTE_STEP_MS=" + step_ms,
               "KIV_LTE_TICK_MS=10", "KIV_LTE_PULSE_MS=0"};
    // stdout goes to a truncated sandbox file; out_ keeps the descriptor open until the fixture is
    // destroyed.
    out_ = kiv::Fd(::open(sb.path("/tmp/kiv_lte.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    opt.stdout_fd = out_.get();
    pid_ = kiv::spawn_program({kiv::test::bin("kiv_lte")}, opt);
    // A fatal assertion here returns only from start; the test body still runs its next line.
    ASSERT_GT(pid_, 0);
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // waitpid reaps the child before a later start. Setting pid_ to -1 makes a second stop, such
      // as the one in TearDown, do nothing.
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  // Waits (bounded) for a condition; true when it held.
  bool wait_for(const std::function<bool()>& cond, int seconds = 20) {
    return kiv::test::eventually(cond, seconds * 1000);
  }
  std::string status(const char* key) {
    kiv::uci::Context ctx;
    // The daemon publishes its state under /tmp, not the default config directory. get's result is
    // ignored, so a missing key reads as "".
    ctx.confdir = "/tmp";
    std::string v;
    kiv::uci::get(ctx, std::string("module_info.info.") + key, v);
    return v;
  }
  Calls calls() { return lte_test::read_calls(sb.root()); }
  Calls calls(const std::string& prefix) {
    Calls out;
    for (const auto& c : calls()) {
      // rfind with position 0 is a starts-with test: "reg " matches "reg s 0" but not "register".
      if (c.rfind(prefix, 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  bool called(const std::string& c) {
    Calls all = calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  // Position of the first call equal to c after position from; -1 when none.
  long position(const std::string& c, long from = 0) {
    Calls all = calls();
    // Starting at from lets a test look only at calls made after a snapshot of calls().size(); a
    // from past the end returns -1.
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i] == c) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  bool logged(const std::string& text) {
    return sb.read("/var/log/KIV_LTE.log").find(text) != std::string::npos;
  }
  // How often `what` was logged before the first `until`; -1 without `until`.
  long logged_before(const std::string& what, const std::string& until) {
    std::string log = sb.read("/var/log/KIV_LTE.log");
    size_t end = log.find(until);
    // -1 separates "until was never logged" from zero matches before it.
    if (end == std::string::npos) {
      return -1;
    }
    long n = 0;
    // Searching again from p + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = log.find(what); p != std::string::npos && p < end; p = log.find(what, p + 1)) {
      ++n;
    }
    return n;
  }
  bool online() { return status("alive") == "1"; }

  kiv::test::Sandbox sb;
  // Declared after sb, so it is built on an existing sandbox root and destroyed before it.
  lte_test::FakeModem modem{sb.root()};
  std::string bin_;
  kiv::Fd out_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(LteDaemon, PowerOnToOnline) {
  start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  EXPECT_EQ(status("module_type"), "EC20");
  EXPECT_EQ(status("imei"), "866123456789012");
  EXPECT_EQ(status("iccid"), "89860117851014783481");
  EXPECT_EQ(status("cimi"), "460011234567890");
  EXPECT_EQ(status("csq"), "20");
  EXPECT_EQ(status("dbm"), "-73");
  EXPECT_EQ(status("cgreg"), "Registered");
  EXPECT_EQ(status("cgatt"), "1");
  EXPECT_EQ(status("ops_operate"), "CHN-UNICOM");
  EXPECT_EQ(status("ops_net_type"), "LTE");
  EXPECT_EQ(status("cell_lac"), "1A2B");
  EXPECT_EQ(status("cell_ci"), "0C3D4E5");
  EXPECT_EQ(status("apn_cfg"), "3gnet,,,");

  // Start-up: board set-up, interface down, LEDs off; then LTE and two bars.
  Calls reg = calls("reg ");
  ASSERT_GE(reg.size(), 4u);
  // The first four reg calls must be exactly these, in this order, before any other reg call.
  EXPECT_EQ(Calls(reg.begin(), reg.begin() + 4),
            (Calls{"reg s 0", "reg m 60 1 9 1", "reg m 60 1 10 1", "reg m 60 2 7 2"}));
  // LED calls are looked for only from the dial onwards, so the LED-off calls of start-up cannot
  // satisfy them.
  long up = position("quectel-CM -s 3gnet -f /tmp/gobinet_log.txt");
  ASSERT_GE(up, 0);
  for (const char* led : {"gpio s 33 1", "gpio s 32 1", "gpio s 31 1", "gpio s 35 1", "gpio s 34 0"}) {
    EXPECT_GE(position(led, up), 0) << led;
  }
  EXPECT_TRUE(called("ifup wan_4g"));
  kiv::uci::Context net;
  std::string p;
  kiv::uci::get(net, "network.wan_4g.proto", p);
  EXPECT_EQ(p, "dhcp");

  ASSERT_TRUE(wait_for([&] { return !calls("kiv_altsend").empty(); }, 5));
  Calls ev = calls("kiv_altsend");
  ASSERT_EQ(ev.size(), 1u);
  // Exactly one 4gup event, and it must start with these options.
  EXPECT_EQ(ev[0].rfind("kiv_altsend -n 4gup -s ", 0), 0u);
  EXPECT_NE(ev[0].find(" -m 10.1.2.3"), std::string::npos);
  // The console line follows the event; wait for it rather than race it.
  ASSERT_TRUE(wait_for([&] { return !sb.read("/dev/ttyS1").empty(); }, 5));
  EXPECT_EQ(sb.read("/dev/ttyS1"), "I am here!!4G is connect success.\n");

  // Raw AT commands through the queue: the empty one is not written.
  kiv::msg_handle h{};
  ASSERT_EQ(kiv::msg_client_init(&h, "lte_test", "lteserver"), 0);
  h.mtype = 1;
  kiv::lte::LteRequest req{};
  req.cmd = kiv::lte::LTE_REQ_AT_COMMANDS;
  const char text[] = "AT+QTEST1;;AT+QTEST2";
  // sizeof copies the terminating NUL as well, and len counts it. The empty command between ";;"
  // must produce no write to the modem.
  std::memcpy(req.text, text, sizeof(text));
  req.len = static_cast<int32_t>(sizeof(text));
  ASSERT_EQ(kiv::msg_client_send(&h, &req, static_cast<int>(sizeof(req))), 0);
  ASSERT_TRUE(wait_for([&] { return modem.count("AT+QTEST2") == 1; }, 10));
  EXPECT_EQ(modem.count("AT+QTEST1"), 1u);
  Calls got = modem.received();
  auto first = std::find(got.begin(), got.end(), "AT+QTEST1");
  ASSERT_NE(first, got.end());
  // Adjacent entries in the modem's received list show that nothing was written between the two
  // commands.
  EXPECT_EQ(*(first + 1), "AT+QTEST2");  // nothing written in between

  // An SMS request is sent between two steps and confirmed.
  modem.reply("AT+CMGS=\"13800000000\"", "\r\n> \r\n+CMGS: 7\r\n\r\nOK\r\n");
  req.cmd = kiv::lte::LTE_REQ_SEND_SMS;
  std::strcpy(req.text, "hello");
  std::strcpy(req.phone, "13800000000");
  ASSERT_EQ(kiv::msg_client_send(&h, &req, static_cast<int>(sizeof(req))), 0);
  ASSERT_TRUE(wait_for([&] { return status("sms_flag") == "1"; }, 10));
  EXPECT_EQ(modem.count("AT+CMGS=\"13800000000\""), 1u);
  EXPECT_TRUE(online());
}

TEST_F(LteDaemon, SimNotReadyFourTimesResetsTheModule) {
  modem.reply("AT+CPIN?", "\r\n+CPIN: NOT READY\r\n\r\nOK\r\n");
  start();
  ASSERT_TRUE(wait_for([&] { return logged("Reset lte module"); }));
  EXPECT_TRUE(called("gpio s 25 1"));
  EXPECT_TRUE(logged("SIM CARD is not found."));
  EXPECT_FALSE(online());
  EXPECT_EQ(logged_before("get simcard status fail.", "SIM CARD is not found."), 4);
}

TEST_F(LteDaemon, DetachedFourPollCyclesSendDownAndReset) {
  start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  // Snapshot, so only a reset pulse after going online counts.
  long before = static_cast<long>(calls().size());
  modem.reply("AT+CGATT?", "\r\n+CGATT: 0\r\n\r\nOK\r\n");
  ASSERT_TRUE(wait_for([&] { return position("gpio s 25 1", before) >= 0; }, 30));
  EXPECT_TRUE(logged("network DETACHED!"));
  EXPECT_TRUE(logged("net status return failed, reset module"));
  Calls down = calls("kiv_altsend -n 4gdown");
  ASSERT_EQ(down.size(), 1u);
  // Unlike 4gup, the 4gdown event carries no -m address.
  EXPECT_EQ(down[0].find("-m"), std::string::npos);
  EXPECT_EQ(status("alive"), "0");
  EXPECT_EQ(logged_before("network DETACHED!", "net status return failed"), 4);
}

TEST_F(LteDaemon, DeadAtChannelPowerCyclesAfterFourInitFailures) {
  modem.silent(true);
  start();
  ASSERT_TRUE(wait_for([&] { return logged("Power on lte module"); }, 30));
  EXPECT_TRUE(called("gpio s 64 1"));
  EXPECT_EQ(logged_before("Can't get response.", "Power on lte module"), 4);
  // Three AT attempts in each of four failed steps give at least 12.
  EXPECT_GE(modem.count("AT"), 4u * 3u);  // three attempts a step
}

TEST_F(LteDaemon, ModuleGoneFromUsbPowerCyclesAfter151Detections) {
  lte_test::touch(sb.path("/tmp/fake/no_usb"));
  start("2");
  ASSERT_TRUE(wait_for([&] { return called("gpio s 64 1"); }, 60));
  EXPECT_TRUE(logged("Not find usb and restart module"));
  long pulse = position("gpio s 64 1");
  long lsusb = 0;
  Calls all = calls();
  for (long i = 0; i < pulse; ++i) {
    // The recorded call includes a trailing space, so the comparison is with "lsusb ". Only calls
    // before the first power pulse count.
    lsusb += all[static_cast<size_t>(i)] == "lsusb " ? 1 : 0;
  }
  EXPECT_EQ(lsusb, 151);
}

TEST_F(LteDaemon, PingFailuresSendDownAndReset) {
  apnset("\toption ping_en '1'\n\toption ping_interval '1'\n\toption ping_fail_num '2'\n");
  lte_test::touch(sb.path("/tmp/fake/route_eth1"));
  ASSERT_TRUE(lte_test::publish_fake_network(sb.root()));
  start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  long before = static_cast<long>(calls().size());
  EXPECT_TRUE(wait_for([&] { return calls("fping").size() >= 1; }, 10));
  // Until fping_fail exists, pings succeed, so no reset may appear after the snapshot.
  EXPECT_EQ(position("gpio s 25 1", before), -1);  // reachable: no reset
  lte_test::touch(sb.path("/tmp/fake/fping_fail"));
  ASSERT_TRUE(wait_for([&] { return position("gpio s 25 1", before) >= 0; }, 30));
  EXPECT_TRUE(logged("ping failed, reset module"));
  EXPECT_EQ(calls("kiv_altsend -n 4gdown").size(), 1u);
  EXPECT_EQ(status("alive"), "0");
}

// A package from before the built-in values moved to settings: the daemon
// says once, at start, which fallback is missing; with the options present
// it says nothing.
TEST_F(LteDaemon, MissingBuiltInFallbacksAreLoggedOnceAtStart) {
  sb.write("/etc/config/apnset", "\nconfig apnset\n\toption net_mode 'auto'\n");
  start();
  // Waiting for this line first makes the later absence checks at 566 and 567 mean something:
  // start-up has passed the point where the warnings would be logged.
  ASSERT_TRUE(wait_for([&] { return logged("Get para sms_type"); }, 10));
  ASSERT_TRUE(wait_for([&] { return online(); }));
  std::string log = sb.read("/var/log/KIV_LTE.log");
  for (const char* what : {"sms_cmdpw_default is missing", "pincode_default is missing"}) {
    size_t first = log.find(what);
    ASSERT_NE(first, std::string::npos) << what;
    EXPECT_EQ(log.find(what, first + 1), std::string::npos) << what;
  }
  stop();
  apnset();
  // The log is emptied so the second run's lines are judged on their own.
  sb.write("/var/log/KIV_LTE.log", "");
  start();
  ASSERT_TRUE(wait_for([&] { return logged("Get para sms_type"); }, 10));
  EXPECT_FALSE(logged("sms_cmdpw_default is missing"));
  EXPECT_FALSE(logged("pincode_default is missing"));
}
