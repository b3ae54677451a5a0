// The simulated module's GNSS receiver: AT+QGPS / AT+QGPSEND on an AT port,
// NMEA sentences with checksums on ttyUSB1 in each mode of `ctl gnss`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "background.h"
#include "kiv/fd.h"
#include "kiv/time.h"
#include "sandbox.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;

// Opens the port non-blocking and without making it the controlling terminal, so read_for never
// blocks past its poll. When open fails it returns an invalid Fd, which SetUp asserts on.
kiv::Fd open_raw(const std::string& path) {
  kiv::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    // Raw mode turns off echo and CR/NL translation so sentences arrive byte for byte. The flush
    // drops any input queued before the test starts looking.
    termios tio{};
    ::tcgetattr(fd.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    ::tcflush(fd.get(), TCIFLUSH);
  }
  return fd;
}

// What arrives on fd within ms, or until `until` is seen.
std::string read_for(int fd, int ms, const std::string& until = "") {
  std::string got;
  const uint64_t end = kiv::mono_ms() + static_cast<uint64_t>(ms);
  // Polls in 20 ms slices until the deadline. With an empty `until` it always waits the full time,
  // which is how the tests prove the port stays quiet.
  while (kiv::mono_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
  }
  return got;
}

// The "$GPRMC..." lines of text whose checksum is right; a wrong one fails.
std::vector<std::string> rmc_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // For each sentence the NMEA checksum is the XOR of every byte between '$' and '*', written as
  // two upper-case hex digits. A sentence with no CRLF yet, cut off at the end of the read, stops
  // the scan instead of being checked.
  while ((pos = text.find("$GPRMC", pos)) != std::string::npos) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    const std::string line = text.substr(pos, end - pos);
    const size_t star = line.find('*');
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", sum);
    EXPECT_EQ(line.substr(star + 1), cs) << line;
    out.push_back(line);
    // Resuming at the CRLF makes the next find start after this sentence.
    pos = end;
  }
  return out;
}

class ModemGnss : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    modem_ = std::make_unique<Background>(std::vector<std::string>{bin("modem_sim"), "--scenario", "fast"},
                                          sb_.path("/modem_sim.out"));
    ASSERT_TRUE(modem_->wait_file(sb_.path("/tmp/modem_sim.pid"))) << sb_.read("/modem_sim.out");
    // A 100 ms period gives several sentences in each 400–800 ms read window below.
    ctl({"set", "gnss_period_ms", "100"});
    at_ = open_raw(sb_.path("/dev/ttyUSB3"));
    nmea_ = open_raw(sb_.path("/dev/ttyUSB1"));
    ASSERT_TRUE(at_ && nmea_);
  }
  std::string at(const std::string& cmd) {
    const std::string line = cmd + "\r";
    EXPECT_EQ(::write(at_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got;
    // Reads up to 40 slices of 50 ms, about 2 s in all. It stops at OK, or at an ERROR whose line
    // has ended, which covers the +CME ERROR answers too.
    for (int i = 0; i < 40; ++i) {
      got += read_for(at_.get(), 50);
      if (got.find("OK\r\n") != std::string::npos) break;
      const size_t err = got.find("ERROR");
      if (err != std::string::npos && got.find("\r\n", err) != std::string::npos) break;
    }
    return got;
  }
  kiv::test::Output ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {bin("modem_sim"), "ctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    return kiv::test::run(argv);
  }
  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> modem_;
  kiv::Fd at_, nmea_;
};

TEST_F(ModemGnss, ReceiverOnOffAndModes) {
  // Off at power-up: the port is quiet, and AT+QGPSEND has no session.
  EXPECT_EQ(read_for(nmea_.get(), 400), "");
  EXPECT_NE(at("AT+QGPSEND").find("+CME ERROR: 505"), std::string::npos);
  EXPECT_NE(at("AT+QGPS=1").find("\r\nOK\r\n"), std::string::npos);
  EXPECT_NE(at("AT+QGPS=1").find("+CME ERROR: 504"), std::string::npos);  // already on

  auto fixes = rmc_lines(read_for(nmea_.get(), 600));
  ASSERT_FALSE(fixes.empty());
  EXPECT_NE(fixes.back().find(",A,3113.824960,N,12128.422060,E,"), std::string::npos) << fixes.back();

  // Degrees become NMEA ddmm.mmmmmm. 33.8633 is 33 degrees and 0.8633 × 60 = 51.798 minutes,
  // giving 3351.798000, with S for the minus sign. 151.2129 gives 15112.774000 and W.
  ctl({"gnss", "fix", "-33.8633", "-151.2129"});
  // Drains sentences sent before the mode change, so the next read holds only the new mode's
  // output.
  read_for(nmea_.get(), 300);
  fixes = rmc_lines(read_for(nmea_.get(), 400));
  ASSERT_FALSE(fixes.empty());
  EXPECT_NE(fixes.back().find(",A,3351.798000,S,15112.774000,W,"), std::string::npos) << fixes.back();

  ctl({"gnss", "nofix"});
  read_for(nmea_.get(), 300);
  fixes = rmc_lines(read_for(nmea_.get(), 400));
  ASSERT_FALSE(fixes.empty());
  EXPECT_EQ(fixes.back(), "$GPRMC,,V,,,,,,,,,,N*53");

  ctl({"gnss", "move"});
  read_for(nmea_.get(), 200);
  fixes = rmc_lines(read_for(nmea_.get(), 800));
  // At a 100 ms period, 800 ms yields at least three sentences, enough to compare the first with
  // the last.
  ASSERT_GE(fixes.size(), 3u);
  EXPECT_NE(fixes.front(), fixes.back());  // the position moves

  ctl({"gnss", "silent"});
  read_for(nmea_.get(), 300);
  EXPECT_EQ(read_for(nmea_.get(), 400), "");

  // ctl refuses a latitude of 95 and an unknown mode with a nonzero status.
  EXPECT_NE(ctl({"gnss", "fix", "95", "0"}).status, 0);
  EXPECT_NE(ctl({"gnss", "wobble"}).status, 0);
  // Returns to a fixed position, so the quiet check below can come only from AT+QGPSEND switching
  // the receiver off, not from a silent mode.
  ctl({"gnss", "fix"});
  EXPECT_NE(at("AT+QGPSEND").find("\r\nOK\r\n"), std::string::npos);
  read_for(nmea_.get(), 300);
  EXPECT_EQ(read_for(nmea_.get(), 400), "");
}

}  // namespace
