// kiv_io end to end: the service runs as a process against a simulated GPIO
// device, its events arrive in a test-owned "altserver" queue through
// kiv_altsend, and the outputs are measured on the device's line history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/event_record.h"
#include "kiv/msg_queue.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "background.h"
#include "sandbox.h"

extern char** environ;

namespace {

using kiv::test::bin;

using kiv::test::Background;

using kiv::test::eventually;

kiv::test::Output ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("gpio_sim"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kiv::test::run(argv);
}

struct Change {
  long ms;
  int level;
};

std::vector<Change> history(int line) {
  std::vector<Change> out;
  std::istringstream in(ctl({"history", std::to_string(line)}).out);
  Change c{};
  while (in >> c.ms >> c.level) out.push_back(c);
  return out;
}

struct Event {
  std::string name;
  std::string message;
  int64_t time;
};

// One running service with its device and the alarm service's queue.
class KivIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // kiv_io finds kiv_altsend through PATH, as on the device.
    std::string dir = std::filesystem::path(bin("kiv_io")).parent_path().string();
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  void TearDown() override {
    io_.reset();
    sim_.reset();
    if (HasFailure()) {
      std::cerr << "kiv_io output:\n" << sb_.read("/tmp/kiv_io.out");
    }
    sb_.remove_queues();
  }

  void start_device() {
    sim_ = std::make_unique<Background>(std::vector<std::string>{bin("gpio_sim")},
                                        sb_.path("/tmp/gpio_sim.out"));
    ASSERT_GT(sim_->pid(), 0);
    ASSERT_TRUE(sim_->wait_file(sb_.path("/tmp/gpio_sim.pid")));
  }

  // Writes the configuration and starts the service; with a device, waits
  // until it has published its first levels.
  void start_service(const std::string& config, bool with_device = true) {
    sb_.write("/etc/config/kiv_io", config);
    launch(with_device);
  }
  void launch(bool with_device = true) {
    if (with_device) {
      start_device();
      ASSERT_EQ(kiv::msg_service_init(&alt_, kiv::kEventServiceName), 0);
    }
    io_ = std::make_unique<Background>(std::vector<std::string>{bin("kiv_io")},
                                       sb_.path("/tmp/kiv_io.out"));
    ASSERT_GT(io_->pid(), 0);
    if (with_device) {
      ASSERT_TRUE(eventually([&] { return info("di_counter1") == "0"; })) << sb_.read("/tmp/kiv_io.out");
    }
  }

  std::string info(const std::string& option) {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    std::string value;
    kiv::uci::get(ctx, "io_info.info." + option, value);
    return value;
  }

  // The next event in the queue, waiting at most limit_ms.
  std::optional<Event> next_event(int limit_ms = 3000) {
    kiv::EventRecord rec{};
    for (int waited = 0; waited <= limit_ms; waited += 10) {
      std::memset(&rec, 0, sizeof rec);
      if (kiv::msg_service_recv_onwait(&alt_, &rec, static_cast<int>(sizeof rec)) ==
          static_cast<int>(sizeof rec)) {
        return Event{std::string(rec.name, strnlen(rec.name, sizeof rec.name)),
                     std::string(rec.message, strnlen(rec.message, sizeof rec.message)), rec.time};
      }
      kiv::sleep_ms(10);
    }
    return std::nullopt;
  }

  void expect_event(const std::string& name, const std::string& message) {
    auto ev = next_event();
    ASSERT_TRUE(ev.has_value()) << "no event " << name;
    EXPECT_EQ(ev->name, name);
    EXPECT_EQ(ev->message, message);
    EXPECT_NEAR(static_cast<double>(ev->time), static_cast<double>(std::time(nullptr)), 5.0);
  }

  void set_line(int line, int level) {
    ASSERT_EQ(ctl({"set", std::to_string(line), std::to_string(level)}).status, 0);
  }

  bool service_running() { return io_ && !io_->wait_exit(0).has_value(); }

  std::string log() { return sb_.read("/var/log/KIV_IO.log"); }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> sim_;
  std::unique_ptr<Background> io_;
  kiv::msg_handle alt_{};
};

// Rise and fall of a line driven once high then low (or low then high).
void expect_width(const std::vector<Change>& h, long lo_ms, long hi_ms) {
  ASSERT_EQ(h.size(), 2u);
  long width = h[1].ms - h[0].ms;
  EXPECT_GE(width, lo_ms);
  EXPECT_LE(width, hi_ms);
}

TEST_F(KivIo, AlarmContactsReportBothLevelsAndDriveTheirOutputs) {
  // Input 1 plain, input 2 reversed; output 1 follows input 1 after 100 ms,
  // output 2 answers input 2 with a 300 ms pulse (off) or a 1 s hold (on).
  const std::string hostile = "say \"hi\" 'x' $(touch " + sb_.root() + "/injected); touch " + sb_.root() +
                              "/injected2 `id` \\ & | > " + sb_.root() + "/redirected";
  std::string cfg = "config di 'di'\n"
                    "\toption di1enable '1'\n"
                    "\toption di1mode '0'\n"
                    "\toption di2enable '1'\n"
                    "\toption di2reverse '1'\n"
                    "\toption di2onmsg 'two on'\n"
                    "\toption di2offmsg 'two off'\n"
                    "config do 'do'\n"
                    "\toption do1enable '1'\n"
                    "\toption do1source '0'\n"
                    "\toption do1onact '1'\n"
                    "\toption do1offact '0'\n"
                    "\toption do1default '0'\n"
                    "\toption do1delay '100'\n"
                    "\toption do2enable '1'\n"
                    "\toption do2source '1'\n"
                    "\toption do2onact '1'\n"
                    "\toption do2hold '1'\n"
                    "\toption do2offact '2'\n"
                    "\toption do2default '0'\n"
                    "\toption do2highwidth '300'\n"
                    "\toption do2delay '50'\n"
                    "config reload 'reload'\n";
  sb_.write("/etc/config/kiv_io", cfg);
  {
    // Set through the store so that its quotes need no escaping here.
    kiv::uci::Context ctx;
    ASSERT_EQ(kiv::uci::set_commit(ctx, "kiv_io.di.di1onmsg", hostile), kiv::uci::UCI_OK);
  }
  launch();
  EXPECT_EQ(info("di_status0"), "Low");

  set_line(24, 1);
  expect_event("di1on", hostile);
  EXPECT_TRUE(eventually([&] { return info("di_status0") == "High"; }));
  set_line(24, 0);
  expect_event("di1off", "");  // an empty message is sent without -m
  ASSERT_TRUE(eventually([&] { return history(29).size() == 2; }));
  EXPECT_EQ(info("di_status0"), "Low");
  EXPECT_FALSE(sb_.exists("/injected"));
  EXPECT_FALSE(sb_.exists("/injected2"));
  EXPECT_FALSE(sb_.exists("/redirected"));

  // Output 1 follows the input 100 ms later (tolerance for a loaded machine).
  auto in = history(24);
  auto out = history(29);
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].level, in[i].level);
    EXPECT_GE(out[i].ms - in[i].ms, 90);
    EXPECT_LE(out[i].ms - in[i].ms, 600);
  }

  // Reversed input: high is "off" (a high pulse of 300 ms from default low).
  set_line(28, 1);
  expect_event("di2off", "two off");
  EXPECT_TRUE(eventually([&] { return info("di_status1") == "High"; }));
  ASSERT_TRUE(eventually([&] { return history(30).size() == 2; }));
  auto pulse = history(30);
  EXPECT_EQ(pulse[0].level, 1);
  expect_width(pulse, 280, 800);

  // Low is "on": high, held 1 s, then back to the default level.
  set_line(28, 0);
  expect_event("di2on", "two on");
  ASSERT_TRUE(eventually([&] { return history(30).size() == 4; }));
  auto hold = history(30);
  EXPECT_EQ(hold[2].level, 1);
  EXPECT_EQ(hold[3].level, 0);
  expect_width({hold[2], hold[3]}, 980, 1800);
  EXPECT_EQ(info("di_status1"), "Low");
  EXPECT_FALSE(next_event(200).has_value());
  EXPECT_TRUE(service_running());
}

TEST_F(KivIo, CounterReachesItsThresholdOnceAndSurvivesAnEdgeStorm) {
  start_service(
      "config di 'di'\n"
      "\toption di1enable '1'\n"
      "\toption di1mode '1'\n"
      "\toption di1thr '3'\n"
      "\toption di1onmsg 'count reached'\n"
      "\toption di2enable '1'\n"
      "\toption di2mode '1'\n"
      "\toption di2thr '-1'\n"
      "config do 'do'\n"
      "\toption do1enable '1'\n"
      "\toption do1onact '2'\n"
      "\toption do1default '1'\n"
      "\toption do1lowwidth '200'\n"
      "\toption do1delay '0'\n"
      "config reload 'reload'\n");

  // Pulses long enough to be sampled one by one even on a loaded machine (the
  // sampling loop never waits for kiv_altsend or an io_info commit); the
  // storm below is where edges may merge.
  ASSERT_EQ(ctl({"pulse", "24", "5", "250"}).status, 0);
  expect_event("di1thr", "count reached");
  EXPECT_TRUE(eventually([&] { return info("di_counter0") == "5"; })) << info("di_counter0");
  EXPECT_EQ(info("di_status0"), "Low");
  ASSERT_TRUE(eventually([&] { return history(29).size() == 3; }));
  auto h = history(29);  // default high at start, then one low pulse of 200 ms
  EXPECT_EQ(h[0].level, 1);
  EXPECT_EQ(h[1].level, 0);
  expect_width({h[1], h[2]}, 180, 700);

  // A negative threshold disables the counter.
  ASSERT_EQ(ctl({"pulse", "28", "3", "20"}).status, 0);
  EXPECT_FALSE(next_event(300).has_value());
  EXPECT_EQ(info("di_counter1"), "0");

  // 1000 edges a second for three seconds: no second report, no crash; the
  // count can only miss edges that came and went between two readings.
  ASSERT_EQ(ctl({"pulse", "24", "1500", "1"}).status, 0);
  EXPECT_FALSE(next_event(300).has_value());
  ASSERT_TRUE(service_running());
  // io_info catches up with the last reading of the storm.
  long after_storm = -1;
  ASSERT_TRUE(eventually(
      [&] {
        long before = std::atol(info("di_counter0").c_str());
        kiv::sleep_ms(300);
        after_storm = std::atol(info("di_counter0").c_str());
        return before == after_storm;
      },
      10000));
  EXPECT_GT(after_storm, 5);
  EXPECT_LE(after_storm, 1505);
  ASSERT_EQ(ctl({"pulse", "24", "1", "250"}).status, 0);
  EXPECT_TRUE(eventually([&] { return std::atol(info("di_counter0").c_str()) == after_storm + 1; }));
  EXPECT_EQ(history(29).size(), 3u) << "the threshold pulse is given once";
}

TEST_F(KivIo, ReversedCounterCountsFallingEdges) {
  start_service(
      "config di 'di'\n"
      "\toption di1enable '1'\n"
      "\toption di1mode '1'\n"
      "\toption di1reverse '1'\n"
      "\toption di1thr '2'\n"
      "config do 'do'\nconfig reload 'reload'\n");
  set_line(24, 1);  // a rising edge does not count
  ASSERT_TRUE(eventually([&] { return info("di_status0") == "High"; }));
  EXPECT_EQ(info("di_counter0"), "0");
  ASSERT_EQ(ctl({"pulse", "24", "2", "30"}).status, 0);  // two falls from high
  expect_event("di1thr", "");
  EXPECT_TRUE(eventually([&] { return info("di_counter0") == "2"; })) << info("di_counter0");
  EXPECT_FALSE(next_event(200).has_value());
}

TEST_F(KivIo, ReloadButtonRunsTheCommandOnlyForALongPress) {
  // Values left from an earlier run are replaced once the service reads the lines.
  sb_.write("/tmp/io_info", "\nconfig info 'info'\n\toption di_counter0 '77'\n\toption di_status1 'High'\n");
  start_service("config di 'di'\nconfig do 'do'\nconfig reload 'reload'\n\toption longpress 'touch " +
                sb_.root() + "/pressed'\n");
  struct Case {
    int held_ms;
    bool runs;
  };
  // The service times a press from when it reads each edge: the held times
  // stay well clear of the 3 s limit, so that a late reading cannot move a
  // press across it.
  for (const Case c : {Case{2000, false}, Case{4500, true}}) {
    SCOPED_TRACE(c.held_ms);
    const size_t logged_before = log().size();
    ASSERT_EQ(ctl({"press", std::to_string(c.held_ms)}).status, 0);
    if (c.runs) {
      EXPECT_TRUE(eventually([&] { return sb_.exists("/pressed"); }, 30000));
    } else {
      // The release is judged and logged at once; a long press would have
      // started the command before that line.
      ASSERT_TRUE(eventually([&] { return log().find("short press", logged_before) != std::string::npos; }, 30000));
      EXPECT_EQ(log().find("execute:", logged_before), std::string::npos);
      EXPECT_FALSE(sb_.exists("/pressed"));
    }
  }
  EXPECT_NE(log().find("short press"), std::string::npos);
  EXPECT_NE(log().find("long press"), std::string::npos);
  EXPECT_FALSE(next_event(0).has_value()) << "the button raises no event";
  EXPECT_EQ(info("di_counter0"), "0");
  EXPECT_EQ(info("di_status1"), "Low");
  EXPECT_EQ(log().find("fail"), std::string::npos);
}

TEST_F(KivIo, OutOfRangeSettingsFallBackToDefaultsAndAMissingDeviceEndsTheService) {
  start_service(
      "config di 'di'\n"
      "\toption di1enable '2'\n"
      "\toption di1mode '5'\n"
      "\toption di1thr '12abc'\n"
      "\toption di1reverse '-1'\n"
      "\toption di1onmsg '" + std::string(600, 'm') + "'\n"
      "\toption di2thr '-7'\n"
      "config do 'do'\n"
      "\toption do1onact '3'\n"
      "\toption do1offact '-1'\n"
      "\toption do1delay '30001'\n"
      "\toption do1default '2'\n"
      "\toption do1hold '256'\n"
      "\toption do1lowwidth '0'\n"
      "\toption do1highwidth '99999999999'\n"
      "\toption do1source '2'\n"
      "\toption do2delay '30000'\n"
      "\toption do2hold '255'\n"
      "\toption do2lowwidth '1'\n"
      "\toption do2offact '0'\n"
      "config reload 'reload'\n",
      /*with_device=*/false);
  auto status = io_->wait_exit(5000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  const std::string text = log();
  for (const std::string line :
       {"di 1 enable:0", "di 1 mode:0", "di 1 threshold:0", "di 1 reverse:0", "di 2 threshold:-7",
        "do 1 on action:1", "do 1 off action:1", "do 1 delay time:100", "do 1 default level:1",
        "do 1 hold:0", "do 1 lowwidth:1000", "do 1 highwidth:1000", "do 1 source:0",
        "do 2 delay time:30000", "do 2 hold:255", "do 2 lowwidth:1", "do 2 off action:0",
        "reload longpress command :", "open gpio fail"}) {
    EXPECT_NE(text.find("]: " + line + "\n"), std::string::npos) << line;
  }
  EXPECT_NE(text.find("]: di 1 onmsg:" + std::string(512, 'm') + "\n"), std::string::npos);
}

TEST_F(KivIo, StopSignalsEndTheServiceWithStatusZeroWhileInputsChange) {
  sb_.write("/etc/config/kiv_io",
            "config di 'di'\n\toption di1enable '1'\n\toption di1onmsg 'on'\n"
            "\toption di2enable '1'\n\toption di2mode '1'\n\toption di2thr '2'\n"
            "config do 'do'\n\toption do1enable '1'\n\toption do1onact '2'\n\toption do1delay '0'\n"
            "config reload 'reload'\n");
  start_device();
  ASSERT_EQ(kiv::msg_service_init(&alt_, kiv::kEventServiceName), 0);
  // Edges on both inputs for the whole test: events and io_info writes are
  // under way, and an output pulse may be running, when each stop comes.
  std::unique_ptr<Background> storms[2];
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      if (!storms[i] || !storms[i]->running()) {  // 10000 pulses is the device's limit
        storms[i] = std::make_unique<Background>(
            std::vector<std::string>{bin("gpio_sim"), "ctl", "pulse", i == 0 ? "24" : "28", "10000", "2"},
            sb_.path("/tmp/storm.out"));
      }
    }
    std::filesystem::remove(sb_.path("/tmp/io_info"));  // a count in it is then this round's
    Background io({bin("kiv_io")}, sb_.path("/tmp/kiv_io.out"));
    ASSERT_TRUE(eventually([&] { return !info("di_counter1").empty() && info("di_counter1") != "0"; }, 10000))
        << sb_.read("/tmp/kiv_io.out");
    ASSERT_EQ(io.stop(round % 2 == 0 ? SIGTERM : SIGINT), 0) << sb_.read("/tmp/kiv_io.out");
  }
  EXPECT_NE(log().find("kiv_io stops"), std::string::npos);
}

TEST_F(KivIo, ADeviceThatDisappearsEndsTheServiceForARestart) {
  start_service("config di 'di'\n\toption di1enable '1'\nconfig do 'do'\nconfig reload 'reload'\n");
  sim_->stop();
  auto status = io_->wait_exit(5000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255) << "an orderly exit, not a crash";
  EXPECT_NE(log().find("Now exit waiting for restart!"), std::string::npos);
}

}  // namespace
