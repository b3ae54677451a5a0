// The simulated cellular module end to end: its AT ports answer in the
// module's dialect byte for byte, its scenario drives SIM and registration,
// live control commands change it, and the platform stand-ins around it
// (lsusb, quectel-CM, fping, ifdown) follow its state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/time.h"
#include "background.h"
#include "sandbox.h"

extern char** environ;

namespace {

using kiv::test::bin;
using kiv::test::run;

using kiv::test::Background;

using kiv::test::eventually;

// True when tail is a suffix of s. A tail longer than s gives false instead of an out-of-range
// compare.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A final result code ends the answer.
bool complete(const std::string& s) {
  // An answer is final on OK, on ERROR, or on the "> " prompt that AT+CMGS gives before the
  // message body.
  if (ends_with(s, "\r\nOK\r\n") || ends_with(s, "\r\nERROR\r\n") || ends_with(s, "\r\n> ")) {
    return true;
  }
  // Otherwise a +CME or +CMS error ends the answer only if it is the last line: the first CRLF
  // after its own leading CRLF must be the final two bytes. For "\r\n+CME ERROR: 3\r\n", 17 bytes
  // long, that CRLF is at 15 = 17 − 2, so the answer is complete. A line still arriving has no
  // closing CRLF yet and is not.
  size_t cme = s.rfind("\r\n+CME ERROR: ");
  size_t cms = s.rfind("\r\n+CMS ERROR: ");
  size_t at = cme != std::string::npos ? cme : cms;
  return at != std::string::npos && ends_with(s, "\r\n") && s.find("\r\n", at + 2) == s.size() - 2;
}

// The host's side of one AT port, set up as the LTE manager sets it up.
class AtPort {
 public:
  // Non-blocking so that read can poll. Raw mode removes the host tty's echo and CR/NL
  // translation, so every byte compared is the module's own. The flush drops input queued before
  // the test.
  explicit AtPort(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_) {
      termios tio{};
      ::tcgetattr(fd_.get(), &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(fd_.get(), TCSANOW, &tio);
      ::tcflush(fd_.get(), TCIFLUSH);
    }
  }
  // False when the open failed, for example after the device link was removed.
  bool ok() const { return fd_.valid(); }

  void write(const std::string& data) {
    // A failed ASSERT here only leaves this method; the test goes on and then fails on the answer.
    ASSERT_EQ(::write(fd_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Everything that arrives within limit_ms, or until the answer is complete.
  std::string read(uint64_t limit_ms = 3000, bool until_complete = true) {
    std::string got;
    uint64_t deadline = kiv::mono_ms() + limit_ms;
    while (kiv::mono_ms() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) {
        char buf[4096];
        ssize_t r = ::read(fd_.get(), buf, sizeof buf);
        if (r > 0) {
          got.append(buf, static_cast<size_t>(r));
          if (until_complete && complete(got)) {
            break;
          }
        } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
          hung_up_ = true;
          break;
        } else if (r == 0) {
          hung_up_ = true;
          break;
        }
      }
    }
    return got;
  }
  std::string exchange(const std::string& cmd) {
    write(cmd);
    // Waits up to 3 s for a final result code, so an answer that never ends costs the full 3 s.
    return read();
  }
  bool hung_up() const { return hung_up_; }

 private:
  kiv::Fd fd_;
  bool hung_up_ = false;
};

// The shipped default scenario without its timed steps, so that no boot-time
// unsolicited code lands in an answer a test compares.
std::string default_scenario() {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/sim/modem_sim/scenarios/default.conf");
  std::string text, line;
  while (std::getline(in, line)) {
    // Lines starting with "at " are the timed steps; rfind at position 0 is a prefix test.
    // Comments and blank lines are kept.
    if (line.rfind("at ", 0) != 0) {
      text += line + "\n";
    }
  }
  return text;
}

class ModemSimTest : public ::testing::Test {
 protected:
  // Starts modem_sim with the default scenario plus extra lines (later keys
  // win), or with a named scenario of the source tree.
  void start(const std::string& extra = "", const std::string& named = "") {
    // A named scenario is passed to modem_sim as given. Otherwise the default scenario plus extra
    // is written into the sandbox, and the blank line between them keeps extra from joining the
    // last default line.
    std::string scenario = named;
    if (scenario.empty()) {
      scenario = sb_.path("/etc/modem_test.conf");
      sb_.write("/etc/modem_test.conf", default_scenario() + "\n" + extra + "\n");
    }
    modem_ = std::make_unique<Background>(
        std::vector<std::string>{bin("modem_sim"), "--scenario", scenario}, sb_.path("/modem_sim.out"));
    // The pid file appears once modem_sim is up; if it never does, the module's output is shown.
    ASSERT_TRUE(modem_->wait_file(sb_.path("/tmp/modem_sim.pid")))
        << sb_.read("/modem_sim.out");
  }
  void TearDown() override {
    // Helper processes such as quectel-CM are stopped first, before the module they depend on.
    helpers_.clear();
    if (modem_) {
      modem_->stop();
    }
  }
  kiv::test::Output ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("modem_sim"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::unique_ptr<AtPort> port(const char* name = "/dev/ttyUSB2") {
    auto p = std::make_unique<AtPort>(sb_.path(name));
    // A missing device is reported by name, but the port is still returned, so the test goes on.
    EXPECT_TRUE(p->ok()) << name;
    return p;
  }
  // Opens the AT port with echo off, as after the manager's SMS set-up.
  std::unique_ptr<AtPort> quiet_port() {
    auto p = port();
    // Echo is still on for ATE0 itself, so its answer carries the echoed command. Every later
    // answer begins with "\r\n".
    EXPECT_EQ(p->exchange("ATE0\r"), "ATE0\r\r\nOK\r\n");
    return p;
  }
  // Matches only the plain "0,1" form, so it works only until a test switches AT+CGREG to another
  // format with AT+CGREG=2.
  bool registered(AtPort& p) { return p.exchange("AT+CGREG?\r\n").find("+CGREG: 0,1\r\n") != std::string::npos; }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> modem_;
  std::vector<std::unique_ptr<Background>> helpers_;
};

TEST_F(ModemSimTest, PortsAreLinkedAndTheModuleIsOnUsb) {
  start("reg_delay = 0");
  // Each port must be a symbolic link, which lstat checks without following the link.
  for (const char* dev : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"}) {
    struct stat st {};
    EXPECT_EQ(::lstat(sb_.path(dev).c_str(), &st), 0) << dev;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << dev;
  }
  auto out = run({"lsusb"});
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("Bus 001 Device 002: ID 2c7c:0125 Quectel Wireless Solutions Co., Ltd. EC25 LTE modem\n"),
            std::string::npos)
      << out.out;
  EXPECT_EQ(run({"lsusb", "-d", "2c7c:0125"}).status, 0);
  // The second AT port answers too; the diagnostic port takes no commands.
  auto usb3 = port("/dev/ttyUSB3");
  EXPECT_EQ(usb3->exchange("AT\r"), "AT\r\r\nOK\r\n");
  auto usb0 = port("/dev/ttyUSB0");
  usb0->write("AT\r");
  // Nothing arrives in 500 ms: the diagnostic port ignores AT.
  EXPECT_EQ(usb0->read(500, false), "");
}

TEST_F(ModemSimTest, AnswersTheDriverCommandsByteForByte) {
  start("reg_delay = 0");
  auto p = port();
  // Echo is on after power-up, as on the module.
  EXPECT_EQ(p->exchange("AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(p->exchange("ATE0\r\n"), "ATE0\r\r\nOK\r\n");
  // Registration is awaited before the table because several of its answers are the registered
  // ones.
  ASSERT_TRUE(eventually([&] { return registered(*p); }));

  struct Case {
    const char* cmd;
    const char* answer;
  };
  // The cases run in order on one port and change its state. After AT+CGREG=2 and AT+CREG=2, the
  // queries answer in the long form with area and cell, and AT+CNMI and AT+CSCS stay set for later
  // lines. Both "\r" and "\r\n" endings are accepted, as are lower case and a ';' chain; the chain
  // answers with one OK.
  const Case cases[] = {
      {"AT\r", "\r\nOK\r\n"},
      {"ATI\r", "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n"},
      {"AT+CFUN=1\r", "\r\nOK\r\n"},
      {"AT+CGSN\r\n", "\r\n867383040123456\r\n\r\nOK\r\n"},
      {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+QGMR\r\n", "\r\nEC25EFAR06A06M4G_01.001.01.001\r\n\r\nOK\r\n"},
      {"AT+QNVFR=\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n", "\r\n+QNVFR: 01\r\n\r\nOK\r\n"},
      {"AT+QCCID\r\n", "\r\n+QCCID: 89860117810012345678\r\n\r\nOK\r\n"},
      {"AT+CNUM\r\n", "\r\n+CNUM: \"\",\"+8613800000000\",145\r\n\r\nOK\r\n"},
      {"AT+CIMI\r\n", "\r\n460011234567890\r\n\r\nOK\r\n"},
      {"AT+QCFG=\"nwscanmode\",0\r\n", "\r\nOK\r\n"},
      {"AT+CSQ\r\n", "\r\n+CSQ: 24,99\r\n\r\nOK\r\n"},
      {"AT+CREG?\r\n", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
      {"AT+CGREG=2\r\n", "\r\nOK\r\n"},
      {"AT+CREG=2\r\n", "\r\nOK\r\n"},
      {"AT+CGREG?\r\n", "\r\n+CGREG: 2,1,\"DDF4\",\"5F1EA15\",7\r\n\r\nOK\r\n"},
      {"AT+CREG?\r\n", "\r\n+CREG: 2,1,\"DDF4\",\"5F1EA15\",7\r\n\r\nOK\r\n"},
      {"AT+CGATT?\r\n", "\r\n+CGATT: 1\r\n\r\nOK\r\n"},
      {"AT+COPS?\r\n", "\r\n+COPS: 0,0,\"CHN-UNICOM\",7\r\n\r\nOK\r\n"},
      {"AT+QNWINFO\r\n", "\r\n+QNWINFO: \"FDD LTE\",\"46001\",\"LTE BAND 3\",1650\r\n\r\nOK\r\n"},
      {"at+qeng=\"servingcell\"\r\n",
       "\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DDF4,-96,-10,-65,16,38"
       "\r\n\r\nOK\r\n"},
      {"AT+CSDH=1\r\n", "\r\nOK\r\n"},
      {"AT+CPMS=\"ME\",\"ME\",\"ME\"\r\n", "\r\n+CPMS: 0,255,0,255,0,255\r\n\r\nOK\r\n"},
      {"AT+CNMI=2,2,0,0,0\r\n", "\r\nOK\r\n"},
      {"AT+CSCS=\"GSM\"\r\n", "\r\nOK\r\n"},
      {"AT+CSQ;+CGATT?\r", "\r\n+CSQ: 24,99\r\n+CGATT: 1\r\n\r\nOK\r\n"},
      {"AT+NOSUCH\r\n", "\r\nERROR\r\n"},
      {"AT+CPIN=1234\r", "\r\n+CME ERROR: 3\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p->exchange(c.cmd), c.answer) << c.cmd;
  }
  auto log = ctl({"log"});
  EXPECT_EQ(log.status, 0);
  // The log holds each command on its own line without its line ending. This adjacent pair shows
  // AT+CSQ and AT+CREG? were logged in the order they were sent.
  EXPECT_NE(log.out.find("AT+CSQ\nAT+CREG?\n"), std::string::npos) << log.out;
}

TEST_F(ModemSimTest, SimStatesOfTheShippedScenarios) {
  struct Case {
    const char* scenario;
    const char* cpin;
    const char* cimi;
  };
  const Case cases[] = {
      {"default", "\r\n+CPIN: READY\r\n\r\nOK\r\n", "\r\n460011234567890\r\n\r\nOK\r\n"},
      {"pin_locked", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", "\r\n+CME ERROR: 11\r\n"},
      {"no_sim", "\r\n+CME ERROR: 10\r\n", "\r\n+CME ERROR: 10\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each start replaces modem_, so the previous module must already be stopped; the stop at the
    // end of the loop does that.
    start("", c.scenario);
    {
      // The inner scope closes the port before the module is stopped.
      auto p = quiet_port();
      EXPECT_EQ(p->exchange("AT+CPIN?\r"), c.cpin);
      EXPECT_EQ(p->exchange("AT+CIMI\r\n"), c.cimi);
      if (std::string(c.scenario) != "default") {
        // Without a usable SIM the module is neither registered nor searching.
        EXPECT_EQ(p->exchange("AT+CREG?\r\n"), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");
      }
    }
    EXPECT_EQ(modem_->stop(), 0);
  }
}

TEST_F(ModemSimTest, PinEntryUnlocksTheSimAndRegistrationFollows) {
  start("sim = pin\npin = 5839\nreg_delay_ms = 300");
  auto p = quiet_port();
  // A wrong PIN leaves the SIM still asking for its PIN.
  EXPECT_EQ(p->exchange("AT+CPIN=1111\r"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(p->exchange("AT+CPIN?\r"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  // The module announces the unlocked SIM on its URC port after the OK.
  std::string a = p->exchange("AT+CPIN=5839\r");
  // exchange stops at the OK, so the unsolicited +CPIN line that follows is read separately and
  // appended.
  a += p->read(300, false);
  EXPECT_EQ(a, "\r\nOK\r\n\r\n+CPIN: READY\r\n");
  EXPECT_EQ(p->exchange("AT+CPIN?\r"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  EXPECT_TRUE(eventually([&] { return registered(*p); }));
}

TEST_F(ModemSimTest, RegistrationTimelineAndUnsolicitedCodes) {
  // Added after the stripped default, this timed step still runs. 0.2 s after start the signal
  // becomes 7,0, before registration at 0.8 s.
  start("reg_delay_ms = 800\nat 0.2 signal 7 0");
  auto p = quiet_port();
  // Mode 1 asks for short "+CREG: <stat>" codes whenever registration changes.
  EXPECT_EQ(p->exchange("AT+CREG=1\r\n"), "\r\nOK\r\n");
  // Searching while the delay runs: no operator, no network information.
  EXPECT_EQ(p->exchange("AT+CREG?\r\n"), "\r\n+CREG: 1,2\r\n\r\nOK\r\n");
  EXPECT_EQ(p->exchange("AT+CGATT?\r\n"), "\r\n+CGATT: 0\r\n\r\nOK\r\n");
  EXPECT_EQ(p->exchange("AT+COPS?\r\n"), "\r\n+COPS: 0\r\n\r\nOK\r\n");
  EXPECT_EQ(p->exchange("AT+QNWINFO\r\n"), "\r\n+QNWINFO: No Service\r\n\r\nOK\r\n");
  EXPECT_EQ(p->exchange("AT+QENG=\"servingcell\"\r\n"), "\r\n+QENG: \"servingcell\",\"SEARCH\"\r\n\r\nOK\r\n");
  // Registration arrives unsolicited, as AT+CREG=1 asked.
  std::string urc;
  ASSERT_TRUE(eventually([&] {
    // The code can arrive split across reads, so text is gathered across each poll of eventually.
    urc += p->read(100, false);
    return urc.find("\r\n+CREG: 1\r\n") != std::string::npos;
  }));
  EXPECT_EQ(p->exchange("AT+CGATT?\r\n"), "\r\n+CGATT: 1\r\n\r\nOK\r\n");
  // The timed signal change of the scenario has happened by now.
  EXPECT_EQ(p->exchange("AT+CSQ\r\n"), "\r\n+CSQ: 7,0\r\n\r\nOK\r\n");
}

TEST_F(ModemSimTest, LiveCommandsChangeTheModule) {
  start("reg_delay = 0");
  auto p = quiet_port();
  ASSERT_TRUE(eventually([&] { return registered(*p); }));

  EXPECT_EQ(ctl({"signal", "12"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CSQ\r\n"), "\r\n+CSQ: 12,99\r\n\r\nOK\r\n");

  EXPECT_EQ(ctl({"detach"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CGATT?\r\n"), "\r\n+CGATT: 0\r\n\r\nOK\r\n");
  EXPECT_EQ(p->exchange("AT+CGREG?\r\n"), "\r\n+CGREG: 0,2\r\n\r\nOK\r\n");
  // ctl state prints key=value lines.
  EXPECT_NE(ctl({"state"}).out.find("\ncgatt=0\n"), std::string::npos);
  EXPECT_EQ(ctl({"attach"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CGATT?\r\n"), "\r\n+CGATT: 1\r\n\r\nOK\r\n");

  EXPECT_EQ(ctl({"sim-lost"}).status, 0);
  // Losing the SIM sends an unsolicited code at once. With the SIM gone, the queries below answer
  // as for a missing SIM, and the module is detached.
  EXPECT_EQ(p->read(300, false), "\r\n+CPIN: NOT READY\r\n");
  EXPECT_EQ(p->exchange("AT+CPIN?\r"), "\r\n+CME ERROR: 10\r\n");
  EXPECT_EQ(p->exchange("AT+CGATT?\r\n"), "\r\n+CGATT: 0\r\n\r\nOK\r\n");
  EXPECT_EQ(ctl({"sim-back"}).status, 0);
  EXPECT_EQ(p->read(300, false), "\r\n+CPIN: READY\r\n");

  EXPECT_EQ(ctl({"error", "on"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CSQ\r\n"), "\r\nERROR\r\n");
  EXPECT_EQ(ctl({"error", "off"}).status, 0);

  EXPECT_EQ(ctl({"silent", "on"}).status, 0);
  p->write("AT+CSQ\r\n");
  // In silent mode there is no answer within 600 ms.
  EXPECT_EQ(p->read(600, false), "");
  EXPECT_EQ(ctl({"silent", "off"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CSQ\r\n"), "\r\n+CSQ: 12,99\r\n\r\nOK\r\n");

  EXPECT_EQ(ctl({"set", "operator", "CHINA MOBILE"}).status, 0);
  EXPECT_EQ(p->exchange("AT+COPS?\r\n"), "\r\n+COPS: 0,0,\"CHINA MOBILE\",7\r\n\r\nOK\r\n");
  EXPECT_EQ(ctl({"urc", "+QIND: \"csq\",12,99"}).status, 0);
  // ctl urc sends the given text, framed by CRLFs, as an unsolicited code.
  EXPECT_EQ(p->read(300, false), "\r\n+QIND: \"csq\",12,99\r\n");

  // An unknown command, a non-numeric signal and a malformed key each exit with status 1.
  EXPECT_EQ(ctl({"no-such-command"}).status, 1);
  EXPECT_EQ(ctl({"signal", "x"}).status, 1);
  EXPECT_EQ(ctl({"set", "Bad-Key", "1"}).status, 1);
}

TEST_F(ModemSimTest, VanishingFromUsbAndComingBack) {
  start("reg_delay = 0");
  auto p = quiet_port();
  EXPECT_EQ(ctl({"usb-gone"}).status, 0);
  auto ls = run({"lsusb"});
  // Only the module leaves the USB listing; the root hub stays.
  EXPECT_EQ(ls.out.find("2c7c:0125"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("root hub"), std::string::npos);
  EXPECT_NE(run({"lsusb", "-d", "2c7c:0125"}).status, 0);
  EXPECT_FALSE(sb_.exists("/dev/ttyUSB2"));
  // The open port is dead, as a vanished USB device is.
  p->read(500, false);
  // The read ends on end of file or an error, which marks the port hung up.
  EXPECT_TRUE(p->hung_up());

  EXPECT_EQ(ctl({"usb-back"}).status, 0);
  // Each return to the bus gets the next device number: 003 here, and 004 after the reset below.
  EXPECT_NE(run({"lsusb"}).out.find("Device 003: ID 2c7c:0125"), std::string::npos);
  auto again = port();
  // A fresh power-up: echo is on again.
  EXPECT_EQ(again->exchange("AT\r"), "AT\r\r\nOK\r\n");

  // A reset command is answered, then the module leaves the bus and comes
  // back boot_delay ms later.
  EXPECT_EQ(ctl({"set", "boot_delay", "300"}).status, 0);
  // This new port has not sent ATE0, so the answer is echoed. The OK arrives before the module
  // leaves the bus.
  EXPECT_EQ(again->exchange("AT+CFUN=1,1\r"), "AT+CFUN=1,1\r\r\nOK\r\n");
  EXPECT_TRUE(eventually([&] { return !sb_.exists("/dev/ttyUSB2"); }));
  EXPECT_TRUE(eventually([&] { return run({"lsusb"}).out.find("Device 004: ID 2c7c:0125") != std::string::npos; }));
  EXPECT_EQ(port()->exchange("AT\r"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemSimTest, SmsOutAndIn) {
  start("reg_delay = 0");
  auto p = quiet_port();
  ASSERT_TRUE(eventually([&] { return registered(*p); }));
  EXPECT_EQ(p->exchange("AT+CMGF=1\r\n"), "\r\nOK\r\n");
  // AT+CMGF=1 selects text mode. AT+CMGS answers with the "> " prompt, and the body that follows
  // is ended by Ctrl-Z (0x1a).
  EXPECT_EQ(p->exchange("AT+CMGS=\"13800000001\"\r"), "\r\n> ");
  p->write("hello there\x1a");
  EXPECT_EQ(p->read(), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // ctl sent lists each message sent as the number, a space, then the text.
  EXPECT_EQ(ctl({"sent"}).out, "13800000001 hello there\n");

  // Direct delivery, as AT+CNMI=2,2 asks.
  EXPECT_EQ(p->exchange("AT+CNMI=2,2,0,0,0\r\n"), "\r\nOK\r\n");
  // Words after the number are joined with spaces into the body. The +CMT header carries a
  // timestamp, so only its start and the body are compared.
  EXPECT_EQ(ctl({"sms", "+8613900000002", "xqmz", "AT+CSQ"}).status, 0);
  std::string urc = p->read(300, false);
  EXPECT_EQ(urc.rfind("\r\n+CMT: \"+8613900000002\",,\"", 0), 0u) << urc;
  EXPECT_TRUE(ends_with(urc, "\"\r\nxqmz AT+CSQ\r\n")) << urc;

  // Stored and announced (AT+CNMI=0,1), read with AT+CMGR, deleted with AT+CMGD.
  EXPECT_EQ(p->exchange("AT+CNMI=0,1,0,2,0\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(ctl({"sms", "10086", "stored one"}).status, 0);
  // With AT+CNMI=0,1 the message is stored in "ME" at index 1 and announced with +CMTI instead of
  // delivered.
  EXPECT_EQ(p->read(300, false), "\r\n+CMTI: \"ME\",1\r\n");
  std::string r = p->exchange("AT+CMGR=1\r\n");
  EXPECT_EQ(r.rfind("\r\n+CMGR: \"REC UNREAD\",\"10086\",,\"", 0), 0u) << r;
  EXPECT_TRUE(ends_with(r, "\"\r\nstored one\r\n\r\nOK\r\n")) << r;
  // Reading the message once marks it read.
  EXPECT_NE(p->exchange("AT+CMGR=1\r\n").find("REC READ"), std::string::npos);
  EXPECT_EQ(p->exchange("AT+CMGD=1\r\n"), "\r\nOK\r\n");
  // After deletion, index 1 is empty and AT+CMGR fails with a +CMS error.
  EXPECT_EQ(p->exchange("AT+CMGR=1\r\n"), "\r\n+CMS ERROR: 321\r\n");

  // The confirmation refused, or never coming.
  EXPECT_EQ(ctl({"set", "cmgs", "error"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CMGS=\"10086\"\r"), "\r\n> ");
  p->write("x\x1a");
  EXPECT_EQ(p->read(), "\r\n+CMS ERROR: 500\r\n");
  EXPECT_EQ(ctl({"set", "cmgs", "none"}).status, 0);
  EXPECT_EQ(p->exchange("AT+CMGS=\"10086\"\r"), "\r\n> ");
  p->write("x\x1a");
  EXPECT_EQ(p->read(500, false), "");
  EXPECT_EQ(ctl({"sent"}).out, "13800000001 hello there\n");
}

// With AT+CSCS="UCS2" numbers and texts travel as UCS-2 hexadecimal text
// both ways; the control commands take and show UTF-8.
TEST_F(ModemSimTest, SmsInUcs2) {
  start("reg_delay = 0");
  auto p = quiet_port();
  ASSERT_TRUE(eventually([&] { return registered(*p); }));
  EXPECT_EQ(p->exchange("AT+CSCS=\"UCS2\";+CNMI=2,2,0,0,0\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(ctl({"sms", "+86139", "\xE4\xBD\xA0\xE5\xA5\xBD AT"}).status, 0);  // "ni hao AT"
  std::string urc = p->read(300, false);
  // Each character becomes four hex digits of its UCS-2 code: "+86139" becomes 002B 0038 0036 0031
  // 0033 0039.
  EXPECT_EQ(urc.rfind("\r\n+CMT: \"002B00380036003100330039\",,\"", 0), 0u) << urc;
  EXPECT_TRUE(ends_with(urc, "\r\n4F60597D002000410054\r\n")) << urc;
  // "00310030003000380036" is "10086", which ctl sent shows in UTF-8. The body's last unit, 0021,
  // comes back as '!'.
  EXPECT_EQ(p->exchange("AT+CMGS=\"00310030003000380036\"\r"), "\r\n> ");
  p->write("4F60597D0021\x1a");
  EXPECT_EQ(p->read(), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(ctl({"sent"}).out, "10086 \xE4\xBD\xA0\xE5\xA5\xBD!\n");
}

TEST_F(ModemSimTest, VoiceAndDataCalls) {
  start("reg_delay = 0");
  auto p = quiet_port();
  EXPECT_EQ(ctl({"call", "13912345678"}).status, 0);
  // Each incoming call raises RING. In +CLCC, the fields after the index are direction, state,
  // mode and multiparty, with mode 0 for voice and 1 for data.
  EXPECT_EQ(p->read(300, false), "\r\nRING\r\n");
  EXPECT_EQ(p->exchange("AT+CLCC\r\n"), "\r\n+CLCC: 1,1,4,0,0,\"13912345678\",129\r\n\r\nOK\r\n");
  EXPECT_EQ(ctl({"call", "13900000000", "data"}).status, 0);
  EXPECT_EQ(p->read(300, false), "\r\nRING\r\n");
  // Only the second call is listed, again at index 1.
  EXPECT_EQ(p->exchange("AT+CLCC\r\n"), "\r\n+CLCC: 1,1,4,1,0,\"13900000000\",129\r\n\r\nOK\r\n");
  EXPECT_EQ(ctl({"hangup"}).status, 0);
  EXPECT_EQ(p->read(300, false), "\r\nNO CARRIER\r\n");
  // With no call left, AT+CLCC lists nothing and answers only OK.
  EXPECT_EQ(p->exchange("AT+CLCC\r\n"), "\r\nOK\r\n");
}

// Three wrong PINs in a row lock the SIM; the right one resets the count.
TEST_F(ModemSimTest, ThreeWrongPinsAskForThePuk) {
  start("sim = pin\npin = 5839\nreg_delay = 0");
  auto p = quiet_port();
  EXPECT_EQ(p->exchange("AT+CPIN=1111\r"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(p->exchange("AT+CPIN=2222\r"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(p->exchange("AT+CPIN?\r"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  // The answer to the third wrong PIN is not checked; what matters is the state after it.
  p->exchange("AT+CPIN=3333\r");
  std::string a = p->exchange("AT+CPIN?\r");
  EXPECT_NE(a.find("+CPIN: SIM PUK"), std::string::npos) << a;
  // Once the PUK is asked for, even the right PIN is refused.
  EXPECT_NE(p->exchange("AT+CPIN=5839\r").find("ERROR"), std::string::npos);
}

TEST_F(ModemSimTest, SurvivesGarbageAndOverlongLines) {
  start("reg_delay = 0");
  auto p = quiet_port();
  std::string junk;
  for (int i = 0; i < 3000; ++i) {
    // 37 is odd and so coprime with 256, meaning every run of 256 steps covers all byte values, CR
    // and NUL included. The junk therefore holds many short garbage lines.
    junk += static_cast<char>((i * 37 + 11) % 256);
  }
  p->write(junk);
  p->write(std::string(5000, 'A'));  // over-long, then ended
  p->write("\r");
  std::string a = p->read(1000);
  // Only the end is checked: the 5000-byte line must end in ERROR, whatever the junk before it
  // drew.
  EXPECT_TRUE(ends_with(a, "\r\nERROR\r\n")) << a;
  // A command split across writes, and a line that is not a command.
  p->write("hello\r");
  p->write("AT+C");
  // The pause sends the command's two halves in separate writes, which the module must join into
  // one line.
  kiv::sleep_ms(100);
  // The exact match also shows that the line "hello" drew no answer of its own.
  EXPECT_EQ(p->exchange("SQ\r\n"), "\r\n+CSQ: 24,99\r\n\r\nOK\r\n");
  p->write(std::string("\0\0\0\r", 4));
  // A line of NUL bytes draws no answer either.
  EXPECT_EQ(p->exchange("AT\r"), "\r\nOK\r\n");
  EXPECT_TRUE(modem_->running());
}

TEST_F(ModemSimTest, QuectelCmGivesEth1AnAddressWhileAttached) {
  start("reg_delay_ms = 300");
  auto ifconfig_eth1 = [] { return run({"ifconfig", "eth1"}).out; };
  // The manager takes wan_4g down first.
  EXPECT_EQ(run({"ifdown", "wan_4g"}).status, 0);
  EXPECT_EQ(ifconfig_eth1().find("inet addr:"), std::string::npos);

  helpers_.push_back(std::make_unique<Background>(
      std::vector<std::string>{"quectel-CM", "-s", "3gnet", "-f", "/tmp/gobinet_log.txt"},
      sb_.path("/quectel-CM.out")));
  EXPECT_TRUE(eventually([&] { return ifconfig_eth1().find("inet addr:10.64.35.122 ") != std::string::npos; }))
      << ifconfig_eth1();
  EXPECT_EQ(sb_.read("/tmp/sim/modem/quectel-CM.log"), "-s 3gnet -f /tmp/gobinet_log.txt\n");
  EXPECT_TRUE(sb_.exists("/tmp/gobinet_log.txt"));
  // A log path already inside the sandbox is not prefixed twice.
  helpers_.push_back(std::make_unique<Background>(
      std::vector<std::string>{"quectel-CM", "-s", "3gnet", "-f", sb_.path("/tmp/second_log.txt")},
      sb_.path("/quectel-CM.out")));
  EXPECT_TRUE(eventually([&] { return sb_.exists("/tmp/second_log.txt"); }));
  // Like the real one, a second instance does not replace the first: both
  // run (and are listed) until each is stopped.
  auto running = [&] {
    std::vector<std::string> pids;
    // There is one directory entry per running instance, named by its pid.
    for (const auto& e : std::filesystem::directory_iterator(sb_.path("/tmp/sim/modem/quectel-CM.run"))) {
      pids.push_back(e.path().filename().string());
    }
    return pids.size();
  };
  EXPECT_TRUE(eventually([&] { return running() == 2; })) << running();
  // Half a second on, the first instance still runs, so the second did not replace it.
  kiv::sleep_ms(500);
  EXPECT_TRUE(helpers_[0]->running());
  EXPECT_EQ(helpers_[0]->stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return running() == 1; })) << running();

  EXPECT_EQ(ctl({"detach"}).status, 0);
  // Detaching takes the address away and attaching gives it back, without restarting quectel-CM.
  EXPECT_TRUE(eventually([&] { return ifconfig_eth1().find("inet addr:") == std::string::npos; }));
  EXPECT_EQ(ctl({"attach"}).status, 0);
  EXPECT_TRUE(eventually([&] { return ifconfig_eth1().find("inet addr:10.64.35.122 ") != std::string::npos; }));

  // fping answers through eth1 only while it has an address.
  auto fping = [] {
    return run({"fping", "114.114.114.114", "8.8.8.8", "-4", "-I", "eth1", "-c", "1", "-b", "100", "-t",
                "2000", "-r", "1", "-x", "1"});
  };
  auto up = fping();
  EXPECT_EQ(up.status, 0);
  EXPECT_TRUE(ends_with(up.out, "\nEnough hosts reachable (required: 1)\n")) << up.out;
  sb_.write("/tmp/sim/fping", "unreachable\n");
  auto down = fping();
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(ends_with(down.out, "\nNot enough hosts reachable (required: 1)\n")) << down.out;

  EXPECT_EQ(run({"ifdown", "wan_4g"}).status, 0);
  EXPECT_EQ(ifconfig_eth1().find("inet addr:"), std::string::npos);
  // ifdown records each call in this log.
  EXPECT_NE(sb_.read("/tmp/sim/ifupdown.log").find(" ifdown wan_4g\n"), std::string::npos);

  // It goes away on its own when the module does.
  EXPECT_EQ(modem_->stop(), 0);
  // The remaining instance exits on its own once the module is gone.
  EXPECT_TRUE(eventually([&] { return !helpers_[1]->running(); }));
}

TEST_F(ModemSimTest, StopsCleanlyOnSigterm) {
  start();
  EXPECT_EQ(modem_->stop(SIGTERM), 0);
  // SIGTERM removes each of these links and state files.
  for (const char* f : {"/dev/ttyUSB0", "/dev/ttyUSB2", "/tmp/modem_sim.ctl", "/tmp/modem_sim.pid",
                        "/tmp/sim/modem/usb"}) {
    struct stat st {};
    EXPECT_NE(::lstat(sb_.path(f).c_str(), &st), 0) << f;
  }
  EXPECT_EQ(run({"lsusb"}).out.find("2c7c:0125"), std::string::npos);
}

// A broken scenario or dialect file stops the module before it starts, with
// the file and line named; blank and comment lines count in the numbering.
TEST_F(ModemSimTest, RefusesBrokenScenarioAndDialectFiles) {
  sb_.write("/etc/dialect.conf", "# rows\n\nAT -> OK\nAT+CSQ +CSQ: 1,1\n");
  sb_.write("/etc/included.conf", "imei = 1\nno equals sign\n");
  struct Case {
    const char* scenario;  // file content; nullptr: the file is missing
    bool bad_dialect;
    const char* message;
  };
  const Case cases[] = {
      {"# comment\n\nrssi = 20\nrssi 20\n", false, "/etc/s.conf:4: expected \"key = value\""},
      {"at x AT+CFUN=0\n", false, "/etc/s.conf:1: expected \"at <seconds> <command>\""},
      {"Bad-Key = 1\n", false, "/etc/s.conf:1: bad key \"Bad-Key\""},
      {"rssi = 20\ninclude included\n", false, "/etc/included.conf:2: expected \"key = value\""},
      {nullptr, false, "cannot open "},
      {"rssi = 20\n", true, "/etc/dialect.conf:4: expected \"<command> [<conditions>] -> <answer>\""},
  };
  for (const Case& c : cases) {
    ::unlink(sb_.path("/etc/s.conf").c_str());
    if (c.scenario != nullptr) {
      sb_.write("/etc/s.conf", c.scenario);
    }
    std::vector<std::string> argv{bin("modem_sim"), "--scenario", sb_.path("/etc/s.conf")};
    if (c.bad_dialect) {
      argv.insert(argv.end(), {"--dialect", sb_.path("/etc/dialect.conf")});
    }
    auto out = run(argv);
    EXPECT_EQ(out.status, 1) << c.message;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << c.message << ": " << out.err;
    // A refused file leaves no pid file behind.
    EXPECT_FALSE(sb_.exists("/tmp/modem_sim.pid")) << c.message;
  }
}

TEST(ModemSimStandIns, RefuseToRunOutsideASandbox) {
  for (const char* prog : {"lsusb", "quectel-CM", "fping", "ifup", "ifdown"}) {
    auto out = run({"env", "-u", "KIV_ROOT", prog, "wan_4g"});
    EXPECT_EQ(out.status, 1) << prog;
    EXPECT_NE(out.err.find("KIV_ROOT is not set"), std::string::npos) << prog << ": " << out.err;
  }
  EXPECT_EQ(run({"env", "-u", "KIV_ROOT", bin("modem_sim")}).status, 1);
}

}  // namespace

namespace {

// The board's module reset and power lines (gpio_sim) restart the module:
// while a line is high it is off the bus; released, it powers up afresh and
// an injected fault (silence) is gone.
TEST_F(ModemSimTest, ResetLinePulseRestartsTheModuleAndClearsItsFault) {
  // boot_delay keeps the module off the bus for 200 ms after a line is released.
  start("reg_delay = 0\nboot_delay = 200");
  Background gpio({bin("gpio_sim")}, sb_.path("/gpio_sim.out"));
  ASSERT_TRUE(gpio.wait_file(sb_.path("/tmp/gpio_sim.pid"))) << sb_.read("/gpio_sim.out");
  EXPECT_EQ(ctl({"silent", "on"}).status, 0);
  {
    auto p = port();
    // In silent mode, exchange gets nothing in its 3 s window.
    EXPECT_EQ(p->exchange("AT\r"), "");  // the fault: no answer at all
  }
  // The same check runs for both lines. The second pulse hits the module the first pulse already
  // restarted.
  for (auto [line, what] : {std::pair{"25", "reset"}, std::pair{"64", "power"}}) {
    EXPECT_EQ(run({"gpio", "s", line, "1"}).status, 0) << what;
    // Checked right after the set returns: raising a line takes the module off the bus at once.
    EXPECT_EQ(run({"lsusb"}).out.find("2c7c:0125"), std::string::npos) << what;
    EXPECT_EQ(run({"gpio", "s", line, "0"}).status, 0) << what;
    ASSERT_TRUE(eventually([&] { return run({"lsusb"}).out.find("2c7c:0125") != std::string::npos; })) << what;
    ASSERT_TRUE(eventually([&] { return sb_.exists("/dev/ttyUSB2"); })) << what;
    auto p = port();
    // An echoed answer shows a fresh power-up with the silent fault gone.
    EXPECT_EQ(p->exchange("AT\r"), "AT\r\r\nOK\r\n") << what;
  }
  EXPECT_EQ(gpio.stop(), 0);
}

}  // namespace
