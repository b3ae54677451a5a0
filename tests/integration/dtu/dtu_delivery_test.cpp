// kiv_dtu as a process under stress: a server that stops reading, a channel
// reconnecting in a loop while serial data flows, the shell commands behind
// the shipped password, and repeated start and stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dtu_rig.h"
#include "kiv/time.h"

namespace {

using dtu_test::client_of;
using dtu_test::DtuRig;
using dtu_test::Options;
using dtu_test::TcpServer;
using dtu_test::wait_for;

constexpr size_t kRecord = 1000;

// Record i of the device's stream: "R<6 digits> ", a filler that depends on
// i, and a line end; kRecord bytes.
std::string record(unsigned i) {
  char head[16];
  std::snprintf(head, sizeof head, "R%06u ", i);
  std::string r(head);
  r.append(kRecord - r.size() - 1, static_cast<char>('a' + i % 26));
  r.push_back('\n');
  return r;
}

// Checks that text is a run of whole records with rising numbers; returns
// their numbers. A last record cut short is allowed only when tail_may_be_cut.
std::vector<unsigned> whole_records(const std::string& text, bool tail_may_be_cut = false) {
  std::vector<unsigned> seen;
  size_t off = 0;
  while (off < text.size()) {
    if (text.size() - off < kRecord) {
      EXPECT_TRUE(tail_may_be_cut) << "a record was cut at byte " << off;
      break;
    }
    unsigned i = 0;
    if (std::sscanf(text.c_str() + off, "R%6u ", &i) != 1 || text.compare(off, kRecord, record(i)) != 0) {
      ADD_FAILURE() << "no whole record at byte " << off << ": " << text.substr(off, 40);
      break;
    }
    if (!seen.empty() && i <= seen.back()) {
      ADD_FAILURE() << "record " << i << " after " << seen.back();
      break;
    }
    seen.push_back(i);
    off += kRecord;
  }
  return seen;
}

// Reads fd until it has been quiet for quiet_ms (at most limit_ms in all).
std::string read_until_quiet(int fd, int quiet_ms, int limit_ms = 60000) {
  std::string out;
  const uint64_t end = kiv::mono_ms() + static_cast<uint64_t>(limit_ms);
  while (kiv::mono_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DtuDelivery : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      const std::string out = rig_.dtu_stdout();
      std::printf("---- KIV_DTU log ----\n%s\n---- stdout (tail) ----\n%s\n", rig_.dtu_log().c_str(),
                  out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    }
  }
  // Channel A a client of server, connected.
  void start_with_channel_a(TcpServer& a) {
    Options o;
    client_of(o, 'a', a);
    start(o);
    ASSERT_TRUE(a.accept_client());
  }
  // Device data is cut into frames of exactly one record: frame length one
  // record, and a frame time long enough that no pause cuts one.
  void start(Options o) {
    o["uart2.fl"] = std::to_string(kRecord);
    o["uart2.ft"] = "2000";
    rig_.configure(o);
    ASSERT_TRUE(rig_.start_mcu());
    ASSERT_TRUE(rig_.start_dtu());
    ASSERT_TRUE(rig_.device_connect());
  }
  // A counter of the daemon's /tmp/kiv_stats/kiv_dtu; 0 until published.
  uint64_t dtu_stat(const std::string& key) {
    const std::string text = rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
    const std::string tag = key + "=";
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, tag.size(), tag) == 0) return std::stoull(text.substr(at + tag.size(), end - at - tag.size()));
      at = end + 1;
    }
    return 0;
  }
  bool device_sends(unsigned from, unsigned count) {
    std::string chunk;
    for (unsigned i = from; i < from + count; ++i) chunk += record(i);
    return rig_.device_send(chunk);
  }

  DtuRig rig_;
};

// A server that stops reading gets whole records or none; the records it
// misses are counted and logged, and the MCU link is served meanwhile.
TEST_F(DtuDelivery, PausedServerGetsWholeBlocksAndTheSerialSideKeepsWorking) {
  TcpServer a;
  ASSERT_NO_FATAL_FAILURE(start_with_channel_a(a));

  constexpr unsigned kRecords = 8000;  // 8 MB: far more than socket buffers and the send queue hold
  for (unsigned i = 0; i < kRecords; i += 200) {
    ASSERT_TRUE(device_sends(i, 200)) << "the device could not write: the MCU link is not read";
  }
  // Still paused: an AT command from the serial side is answered at once.
  rig_.mcu_ctl({"at-answers", "clear"});
  rig_.mcu_ctl({"at", "AT+WKMOD?"});
  EXPECT_TRUE(wait_for([&] { return rig_.mcu_ctl({"at-answers"}).find("+WKMOD:NET") != std::string::npos; }))
      << "the serial thread waits for the slow server";
  ASSERT_TRUE(wait_for([&] { return rig_.dtu_log().find("dropped whole") != std::string::npos; }, 30000));

  const std::string got = read_until_quiet(a.client_fd(), 3000);
  const std::vector<unsigned> seen = whole_records(got);
  EXPECT_GT(seen.size(), 0u);
  EXPECT_LT(seen.size(), kRecords) << "nothing was dropped: the pause did not hold";
  // One drop line per ten seconds at most, not one per block.
  EXPECT_LE(count_of(rig_.dtu_log(), "dropped whole"), 10u);
  // After the pause the channel carries whole records again.
  ASSERT_TRUE(device_sends(kRecords, 3));
  const std::vector<unsigned> after = whole_records(read_until_quiet(a.client_fd(), 1000));
  EXPECT_EQ(after, (std::vector<unsigned>{kRecords, kRecords + 1, kRecords + 2}));
}

// Serial data that finds its channel without a connection (the server
// gone, the channel reconnecting) is not kept, but every block of it is
// counted as dropped and logged: a loss is never silent. Once the server
// is back the channel carries whole records again.
TEST_F(DtuDelivery, BlocksWhileTheServerIsAwayAreCountedAndLogged) {
  TcpServer a;
  ASSERT_NO_FATAL_FAILURE(start_with_channel_a(a));
  const auto stat = [&](const std::string& key) {
    const std::string text = "\n" + rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
    const size_t at = text.find("\n" + key + "=");
    return at == std::string::npos ? -1L : std::atol(text.c_str() + at + key.size() + 2);
  };
  ASSERT_TRUE(device_sends(0, 1));
  ASSERT_EQ(whole_records(a.take(kRecord)), std::vector<unsigned>{0});
  ASSERT_TRUE(wait_for([&] { return stat("serial_received_blocks") == 1; }, 30000));

  a.close_listener();
  a.close_client();
  ASSERT_TRUE(wait_for([&] { return rig_.sandbox().read("/tmp/sockalk") == "OFF"; }, 30000))
      << "channel A did not notice the server went away";
  constexpr unsigned kAway = 20;
  ASSERT_TRUE(device_sends(1, kAway));
  ASSERT_TRUE(wait_for([&] { return stat("serial_received_blocks") == 1 + kAway; }, 30000));
  EXPECT_TRUE(wait_for([&] { return stat("socka_dropped_blocks") == kAway; }, 30000))
      << rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
  EXPECT_EQ(stat("socka_dropped_bytes"), static_cast<long>(kAway * kRecord));
  EXPECT_NE(rig_.dtu_log().find("socket[A]: 1 block(s) dropped whole"), std::string::npos) << rig_.dtu_log();

  ASSERT_TRUE(a.reopen_listener());
  ASSERT_TRUE(a.accept_client(30000)) << "channel A did not reconnect";
  ASSERT_TRUE(wait_for([&] { return rig_.sandbox().read("/tmp/sockalk") == "ON"; }, 30000));
  ASSERT_TRUE(device_sends(100, 2));
  EXPECT_EQ(whole_records(a.take(2 * kRecord, 30000)), (std::vector<unsigned>{100, 101}));
}

// A garbled MCU link loses the device's data where no frame can be made of
// it: the DTU counts those bytes and logs them, and the records in whole
// frames still arrive.
TEST_F(DtuDelivery, GarbledSerialLinkIsCountedAndLogged) {
  TcpServer a;
  ASSERT_NO_FATAL_FAILURE(start_with_channel_a(a));
  rig_.mcu_ctl({"inject", "00 11 22 55 ff aa 09 33"});
  ASSERT_TRUE(wait_for([&] {
    return rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu").find("\nserial_skipped_bytes=8\n") != std::string::npos;
  }, 30000)) << rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
  EXPECT_NE(rig_.dtu_log().find("serial link: 8 byte(s) outside frames skipped (8 since start)"), std::string::npos)
      << rig_.dtu_log();
  ASSERT_TRUE(device_sends(0, 2));
  EXPECT_EQ(whole_records(a.take(2 * kRecord, 30000)), (std::vector<unsigned>{0, 1}));
}

// Channel A's server drops the connection again and again while records
// flow; every connection starts with its registration and carries whole
// records only, and channel B, which stays up, gets every record once.
TEST_F(DtuDelivery, ReconnectLoopNeverMisroutesSerialData) {
  TcpServer a, b;
  Options o;
  client_of(o, 'a', a);
  client_of(o, 'b', b);
  o["basic.reg_enable"] = "ON";
  o["basic.reg_type"] = "USER";
  o["basic.reg_send"] = "LINK";
  o["basic.reg_data"] = "5245473A";  // "REG:"
  start(o);
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(b.accept_client());
  ASSERT_EQ(b.take(4), "REG:");
  // The registration goes out before a channel counts as up; serial data
  // before that is dropped (counted), so the records start once both are up.
  ASSERT_TRUE(wait_for([&] {
    return rig_.sandbox().read("/tmp/sockalk") == "ON" && rig_.sandbox().read("/tmp/sockblk") == "ON";
  }, 30000));

  std::atomic<bool> stop{false};
  std::atomic<unsigned> sent{0};
  std::thread device([&] {
    for (unsigned i = 0; !stop.load() && i < 3000; i += 5) {
      if (!device_sends(i, 5)) break;
      sent = i + 5;
      kiv::sleep_ms(5);
    }
  });
  std::string b_got;
  int connections = 0;
  for (int round = 0; round < 15; ++round) {
    const std::string got = read_until_quiet(a.client_fd(), 50, 300);
    a.close_client();
    if (round > 0 || !got.empty()) {
      ASSERT_EQ(got.compare(0, 4, "REG:"), 0) << "data ahead of the registration: " << got.substr(0, 40);
      whole_records(got.substr(4), true);  // the server closed mid-block: only the tail may be cut
    }
    b_got += read_until_quiet(b.client_fd(), 1, 1);
    ASSERT_TRUE(a.accept_client(20000)) << "channel A did not reconnect";
    ++connections;
  }
  stop = true;
  device.join();
  const unsigned total = sent.load();
  // Every record either reached the channels or was lost on the serial link
  // (a frame cut short when the machine stalls the simulated MCU for half a
  // second), and then counted and logged: nothing vanishes silently.
  if (!wait_for([&] { return dtu_stat("serial_received_blocks") == total; }, 30000)) {
    EXPECT_TRUE(wait_for([&] { return dtu_stat("serial_skipped_bytes") > 0; }))
        << "received " << dtu_stat("serial_received_blocks") << " of " << total << ", nothing counted as lost";
    EXPECT_NE(rig_.dtu_log().find("serial link: "), std::string::npos);
  }
  const uint64_t taken = dtu_stat("serial_received_blocks");
  b_got += read_until_quiet(b.client_fd(), 1500);
  const std::vector<unsigned> seen = whole_records(b_got);
  ASSERT_EQ(seen.size(), taken) << "channel B lost or doubled records";
  EXPECT_EQ(connections, 15);
}

// A data frame that never reaches the channels counts its bytes as skipped:
// one cut short by a pause on the link, and a whole one followed by bytes
// that are no frame header. A whole frame after them goes through.
TEST_F(DtuDelivery, FramesLostOnTheSerialLinkAreCounted) {
  TcpServer a;
  ASSERT_NO_FATAL_FAILURE(start_with_channel_a(a));
  // A data frame of 10 bytes of which 3 arrive, then silence: 8 + 3 bytes.
  rig_.mcu_ctl({"inject", "55ffaa01010a000a414243"});
  ASSERT_TRUE(wait_for([&] { return dtu_stat("serial_skipped_bytes") == 11; }, 20000))
      << rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
  EXPECT_NE(rig_.dtu_log().find("serial link: 11 byte(s) outside frames skipped"), std::string::npos);
  // A whole frame "xyz" with a stray byte behind it in the same write.
  rig_.mcu_ctl({"inject", "55ffaa010103000378797a00"});
  ASSERT_TRUE(wait_for([&] { return dtu_stat("serial_skipped_bytes") == 23; }, 20000))
      << rig_.sandbox().read("/tmp/kiv_stats/kiv_dtu");
  ASSERT_TRUE(rig_.device_send("good"));
  EXPECT_EQ(a.take(4), "good") << "the refused frame reached the channel, or the next one did not";
}

// With the shipped password in force the shell commands are refused to the
// network (one log line each), other commands work, and the serial side
// keeps the shell commands. A password of the user's own opens them.
TEST_F(DtuDelivery, ShellCommandsNeedAPasswordOfTheUsersOwnFromTheNetwork) {
  TcpServer a;
  ASSERT_NO_FATAL_FAILURE(start_with_channel_a(a));
  for (const char* cmd : {"AT+LINUXCMD=echo hello", "AT+LINUXCMP=echo hello", "AT+IPTCMD=-L"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(a.send(std::string("demo.ab#") + cmd + "\r\n"));
    std::string answer = a.take(1, 5000);
    answer += a.drain(300);
    EXPECT_EQ(answer, "\r\n+ERR:4\r\n");
  }
  EXPECT_EQ(count_of(rig_.dtu_log(), "refused from the network"), 3u);
  ASSERT_TRUE(a.send("demo.ab#AT+WKMOD?\r\n"));
  EXPECT_NE((a.take(1, 5000) + a.drain(300)).find("+WKMOD:NET"), std::string::npos);
  // The serial line is physical access.
  rig_.mcu_ctl({"at-answers", "clear"});
  rig_.mcu_ctl({"at", "AT+LINUXCMP=echo from-serial"});
  EXPECT_TRUE(wait_for([&] { return rig_.mcu_ctl({"at-answers"}).find("from-serial") != std::string::npos; }));

  // The user's own password: the network gets the shell commands.
  rig_.stop_dtu();
  Options o;
  client_of(o, 'a', a);
  o["basic.cmdpw"] = "own.pw#9";
  o["uart2.fl"] = std::to_string(kRecord);
  rig_.configure(o);
  ASSERT_TRUE(rig_.start_dtu());
  ASSERT_TRUE(a.accept_client());
  ASSERT_TRUE(a.send("own.pw#9AT+LINUXCMP=echo hello\r\n"));
  EXPECT_TRUE(wait_for([&] { return a.drain(100).find("hello") != std::string::npos; }));
}

// SIGTERM or SIGINT at any moment (serial and network data flowing, a
// reconnect under way) ends kiv_dtu with status 0.
TEST_F(DtuDelivery, StartAndStopFiftyTimesWhileDataFlows) {
  TcpServer a, b;
  Options o;
  client_of(o, 'a', a);
  client_of(o, 'b', b);
  start(o);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(rig_.start_dtu());
    }
    ASSERT_TRUE(a.accept_client());
    ASSERT_TRUE(b.accept_client());
    ASSERT_TRUE(device_sends(static_cast<unsigned>(round) * 4, 4));
    a.send(std::string(300, 'n'));
    if (round % 2 == 0) b.close_client();  // channel B reconnects while the signal comes
    const int status = rig_.signal_dtu(round % 3 == 0 ? SIGINT : SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    a.close_client();
    b.close_client();
    rig_.device_drain(20);
  }
}

}  // namespace
