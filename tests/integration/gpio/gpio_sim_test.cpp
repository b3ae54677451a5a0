// The simulated GPIO device end to end: the library's operations against a
// running gpio_sim, its control commands, and the tools that drive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/gpio.h"
#include "kiv/time.h"
#include "background.h"
#include "sandbox.h"

extern char** environ;

namespace {

using kiv::test::bin;
using kiv::test::run;

using kiv::test::Background;

kiv::test::Output ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("gpio_sim"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Polls once and counts the descriptor readable only when exactly one entry comes back with POLLIN
// set. A zero timeout checks without waiting.
bool readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Reads every queued 3-byte change record.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> records;
  while (readable(fd)) {
    char buf[3];
    // Asks for up to one 3-byte record and stops on end of file or error. Each byte is a level of
    // 0 or 1 and becomes a digit, so the bytes {1,1,0} give "110".
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string r;
    for (ssize_t i = 0; i < n; ++i) r += static_cast<char>('0' + buf[i]);
    records.push_back(r);
  }
  return records;
}

// Each test gets its own sandbox and a freshly started gpio_sim. Tests that need other flags reset
// sim and call start again.
class GpioSim : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{bin("gpio_sim")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<Background>(argv, sb.path("/tmp/gpio_sim.log"));
    ASSERT_GT(sim->pid(), 0);
    // The pid file appearing is what marks the device as ready. On timeout the simulator's log is
    // attached to the failure.
    ASSERT_TRUE(sim->wait_file(sb.path("/tmp/gpio_sim.pid"))) << sb.read("/tmp/gpio_sim.log");
  }
  void TearDown() override {
    // Destroys the Background first, and only then is the log read for a failed test.
    sim.reset();
    if (HasFailure()) {
      std::cerr << "gpio_sim log:\n" << sb.read("/tmp/gpio_sim.log");
    }
  }

  // Opens the device with the three watched lines as edge-notified inputs.
  int open_watching() {
    int fd = kiv::gpio_open();
    EXPECT_GE(fd, 0);
    for (int line : {22, 24, 28}) {
      EXPECT_EQ(kiv::gpio_set_dir(fd, line, kiv::GPIO_DIR_IN), 0);
      EXPECT_EQ(kiv::gpio_register_edge(fd, line), 0);
    }
    // Enabling comes after the lines are registered; NothingIsSignalledBeforeInterruptsAreEnabled
    // shows that changes before this call wake no one.
    EXPECT_EQ(kiv::gpio_enable_irq(fd), 0);
    return fd;
  }

  kiv::test::Sandbox sb;
  std::unique_ptr<Background> sim;
};

TEST_F(GpioSim, RegisteredLineChangeMakesTheDeviceReadableWithTheThreeLevels) {
  int fd = open_watching();
  EXPECT_FALSE(readable(fd));

  ASSERT_EQ(ctl({"set", "24", "1"}).status, 0);
  // The device has sent the change before it answers the command.
  ASSERT_TRUE(readable(fd, 2000));
  // Reads exactly one record of three levels, in the order 22, 24, 28.
  char levels[8] = {};
  ASSERT_EQ(::read(fd, levels, 3), 3);
  EXPECT_EQ(std::string(levels, 3), std::string("\1\1\0", 3));  // 22 idle high, 24 high, 28 low
  EXPECT_FALSE(readable(fd));

  ASSERT_EQ(ctl({"set", "28", "1"}).status, 0);
  ASSERT_TRUE(readable(fd, 2000));
  uint8_t now[3];
  ASSERT_EQ(kiv::gpio_read_levels(fd, now), 0);
  EXPECT_EQ(now[0], 1);
  EXPECT_EQ(now[1], 1);
  EXPECT_EQ(now[2], 1);
  EXPECT_FALSE(readable(fd)) << "reading the levels clears the change";
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, UnregisteredLinesAndUnchangedLevelsDoNotWake) {
  int fd = open_watching();
  ASSERT_EQ(ctl({"set", "40", "1"}).status, 0);
  ASSERT_EQ(ctl({"set", "28", "0"}).status, 0);  // already low
  ASSERT_EQ(ctl({"get", "40"}).out, "1\n");
  EXPECT_FALSE(readable(fd, 100));

  // Line 40 wakes a client that registered it, and only that one.
  int other = kiv::gpio_open();
  ASSERT_GE(other, 0);
  // This client never enables interrupts itself and still expects a wake, so the enable done
  // through fd is treated as covering it.
  ASSERT_EQ(kiv::gpio_register_edge(other, 40), 0);
  ASSERT_EQ(ctl({"set", "40", "0"}).status, 0);
  EXPECT_TRUE(readable(other, 2000));
  EXPECT_FALSE(readable(fd));
  kiv::gpio_close(other);
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, NothingIsSignalledBeforeInterruptsAreEnabled) {
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kiv::gpio_register_edge(fd, 24), 0);
  ASSERT_EQ(ctl({"set", "24", "1"}).status, 0);
  EXPECT_FALSE(readable(fd, 100));
  ASSERT_EQ(kiv::gpio_enable_irq(fd), 0);
  ASSERT_EQ(ctl({"set", "24", "0"}).status, 0);
  EXPECT_TRUE(readable(fd, 2000));
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, OutputsKeepTheirBankNeighboursAndShowInListAndHistory) {
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  for (int line : {29, 30}) {
    ASSERT_EQ(kiv::gpio_set_dir(fd, line, kiv::GPIO_DIR_OUT), 0);
  }
  ASSERT_EQ(kiv::gpio_write(fd, 29, 1), 0);
  ASSERT_EQ(kiv::gpio_write(fd, 30, 1), 0);
  ASSERT_EQ(kiv::gpio_write(fd, 29, 0), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 29), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 30), 1);
  // Writing the bank leaves input lines to the outside world.
  ASSERT_EQ(ctl({"set", "24", "1"}).status, 0);
  ASSERT_EQ(kiv::gpio_write(fd, 29, 1), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 24), 1);
  ASSERT_EQ(ctl({"set", "24", "0"}).status, 0);
  ASSERT_EQ(kiv::gpio_write(fd, 30, 1), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 24), 0);

  auto list = ctl({"list"});
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("29 out 1\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("30 out 1\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("22 in 1\n"), std::string::npos) << list.out;

  auto history = ctl({"history", "29"});
  ASSERT_EQ(history.status, 0);
  std::istringstream in(history.out);
  std::vector<int> levels;
  uint64_t ms, last = 0;
  int level;
  while (in >> ms >> level) {
    EXPECT_GE(ms, last);
    last = ms;
    levels.push_back(level);
  }
  EXPECT_EQ(levels, (std::vector<int>{1, 0, 1}));
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, PressHoldsTheReloadButtonLowThenReleasesIt) {
  int fd = open_watching();
  auto r = ctl({"press", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The answer comes after the release: both changes are queued.
  EXPECT_EQ(drain(fd), (std::vector<std::string>{"000", "100"}));
  EXPECT_EQ(ctl({"get", "22"}).out, "1\n");
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, PulseInvertsAnInputCountTimes) {
  int fd = open_watching();
  ASSERT_EQ(ctl({"pulse", "24", "3", "10"}).status, 0);
  EXPECT_EQ(drain(fd), (std::vector<std::string>{"110", "100", "110", "100", "110", "100"}));
  // A line idling high pulses low.
  ASSERT_EQ(ctl({"set", "28", "1"}).status, 0);
  // Throws away the record produced by the set above, so that only the pulse's records are
  // compared.
  drain(fd);
  ASSERT_EQ(ctl({"pulse", "28", "1", "10"}).status, 0);
  EXPECT_EQ(drain(fd), (std::vector<std::string>{"100", "101"}));
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, ControlErrorsAreReportedWithStatusOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"set", "24"}, {"set", "24", "2"}, {"set", "104", "1"}, {"get", "x"},
           {"pulse", "24", "0"}, {"press", "-1"}, {"history"}}) {
    auto r = ctl(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("ERR"), std::string::npos) << r.err;
  }
}

TEST_F(GpioSim, ManyClientsAndVanishingClientsAreServed) {
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = kiv::gpio_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kiv::gpio_register_edge(fd, 28), 0);
    fds.push_back(fd);
  }
  // Only the first client enables interrupts, and it is closed below; the last ten clients are
  // still expected to be woken.
  ASSERT_EQ(kiv::gpio_enable_irq(fds[0]), 0);
  // Half the clients vanish without a word, one mid-way with a torn record.
  for (int i = 0; i < 10; ++i) {
    kiv::gpio_close(fds[static_cast<size_t>(i)]);
  }
  {
    // A raw client that bypasses the library. It sends four bytes that are not a valid record and
    // is closed when raw leaves this scope.
    kiv::Fd raw(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Because addr is zeroed and at most size minus one bytes are copied, the path always stays
    // terminated.
    std::strncpy(addr.sun_path, sb.path("/dev/gpio").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(raw.get(), "junk", 4, 0), 4);
  }
  ASSERT_EQ(ctl({"set", "28", "1"}).status, 0);
  for (size_t i = 10; i < fds.size(); ++i) {
    EXPECT_TRUE(readable(fds[i], 2000)) << i;
    kiv::gpio_close(fds[i]);
  }
  // The simulator still answers control commands after the closed and broken clients.
  EXPECT_EQ(ctl({"list"}).status, 0);
}

TEST_F(GpioSim, ThreadsSharingADescriptorGetTheirOwnReplies) {
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kiv::gpio_set_dir(fd, 29, kiv::GPIO_DIR_OUT), 0);
  // Line 22 (bank 0) reads high throughout; a reply meant for the writer's
  // bank 1 reads would show it low.
  std::atomic<int> wrong_reads{0}, failed_writes{0};
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) {
      if (kiv::gpio_read(fd, 22) != 1) ++wrong_reads;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      if (kiv::gpio_write(fd, 29, i & 1) != 0) ++failed_writes;
    }
  });
  reader.join();
  writer.join();
  EXPECT_EQ(wrong_reads, 0);
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(kiv::gpio_read(fd, 29), 1);
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, LoopbackPlugsInvertOutputsIntoInputs) {
  // The default simulator is stopped first, since a second instance started while a device is live
  // exits with status 1.
  sim.reset();
  // Under --loopback, output 29 drives input 24 inverted and output 30 drives input 28 inverted,
  // as the reads below expect.
  start({"--loopback"});
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kiv::gpio_set_dir(fd, 29, kiv::GPIO_DIR_OUT), 0);
  ASSERT_EQ(kiv::gpio_set_dir(fd, 24, kiv::GPIO_DIR_IN), 0);
  ASSERT_EQ(kiv::gpio_write(fd, 29, 1), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 24), 0);
  ASSERT_EQ(kiv::gpio_write(fd, 29, 0), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 24), 1);
  ASSERT_EQ(kiv::gpio_set_dir(fd, 30, kiv::GPIO_DIR_OUT), 0);
  ASSERT_EQ(kiv::gpio_write(fd, 30, 1), 0);
  EXPECT_EQ(kiv::gpio_read(fd, 28), 0);
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, TerminationRemovesSocketsAndPidFile) {
  EXPECT_EQ(sim->stop(), 0);
  EXPECT_FALSE(sb.exists("/dev/gpio"));
  EXPECT_FALSE(sb.exists("/tmp/gpio_sim.ctl"));
  EXPECT_FALSE(sb.exists("/tmp/gpio_sim.pid"));
  // With the device gone the library reports the open failure.
  testing::internal::CaptureStdout();
  EXPECT_EQ(kiv::gpio_open(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/gpio error\n");
}

TEST_F(GpioSim, StaleSocketIsReplacedButALiveDeviceIsNot) {
  // A second gpio_sim started while the first is live must refuse to run, and the first must keep
  // serving.
  auto second = run({bin("gpio_sim")});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another process"), std::string::npos) << second.err;
  EXPECT_EQ(ctl({"list"}).status, 0);

  sim->stop(SIGKILL);  // leaves its socket files behind
  ASSERT_TRUE(sb.exists("/dev/gpio"));
  ::unlink(sb.path("/tmp/gpio_sim.pid").c_str());
  // The old pid file was removed just above, so only the new instance writing its own pid file
  // lets start return.
  start();
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kiv::gpio_read(fd, 22), 1);
  kiv::gpio_close(fd);
}

TEST_F(GpioSim, BoardGpioToolDrivesAndReadsLines) {
  auto set = run({"gpio", "s", "33", "1"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(ctl({"list"}).out.find("33 out 1\n") != std::string::npos, true);
  EXPECT_EQ(run({"gpio", "g", "33"}).out, "1\n");
  ASSERT_EQ(run({"gpio", "s", "33", "0"}).status, 0);
  EXPECT_EQ(run({"gpio", "g", "33"}).out, "0\n");
  // An unknown tool command exits with status 1.
  EXPECT_EQ(run({"gpio", "x"}).status, 1);
}

TEST_F(GpioSim, GpiopulseTogglesLineZero) {
  Background pulse({bin("gpiopulse")}, sb.path("/tmp/gpiopulse.log"));
  ASSERT_GT(pulse.pid(), 0);
  std::string history;
  // Bounded wait for two level changes of line 0 (one period).
  for (int i = 0; i < 100; ++i) {
    history = ctl({"history", "0"}).out;
    if (std::count(history.begin(), history.end(), '\n') >= 2) break;
    kiv::sleep_ms(100);
  }
  pulse.stop();
  std::istringstream in(history);
  std::vector<int> levels;
  uint64_t ms;
  int level;
  while (in >> ms >> level) levels.push_back(level);
  ASSERT_GE(levels.size(), 2u) << history;
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(levels[1], 0);
  EXPECT_NE(ctl({"list"}).out.find("0 out "), std::string::npos);
}

TEST(GpioTool, WithoutADeviceTheToolFails) {
  // No simulator is started in this sandbox, so opening the device fails and the tool reports it
  // on stdout.
  kiv::test::Sandbox sb;
  auto r = run({"gpio", "s", "0", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("open /dev/gpio error"), std::string::npos);
}

}  // namespace
