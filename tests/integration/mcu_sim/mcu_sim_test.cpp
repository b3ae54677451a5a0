// The simulated MCU on its own (frames through the pseudo terminal, the
// serial device socket, the control commands), then with kiv_dtu on the
// other end of the UART: the handshake, AT lines from the serial side, the
// remote serial-setting packet and a UART full of garbage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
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

// Header is sync 55 FF AA, type, a fixed 01, little-endian payload length and a one-byte sum of
// the two length bytes; for a 9-byte payload that is 55 FF AA tt 01 09 00 09, matching the params
// frames expected below.
std::string frame(uint8_t type, const std::string& payload) {
  std::string out = {'\x55', '\xFF', '\xAA', static_cast<char>(type), '\x01'};
  auto lo = static_cast<uint8_t>(payload.size() & 0xFF);
  auto hi = static_cast<uint8_t>(payload.size() >> 8);
  out.push_back(static_cast<char>(lo));
  out.push_back(static_cast<char>(hi));
  out.push_back(static_cast<char>(static_cast<uint8_t>(lo + hi)));
  return out + payload;
}

// Lowercase two-digit bytes separated by single spaces, e.g. "hi" gives "68 69"; this is the form
// `ctl inject` and `ctl frame` take.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Frame {
  uint8_t type;
  std::string payload;
};

// Splits well-formed frames off the front of buf.
std::vector<Frame> take_frames(std::string& buf) {
  std::vector<Frame> out;
  for (;;) {
    size_t start = buf.find("\x55\xFF\xAA");
    if (start == std::string::npos || buf.size() - start < 8) {
      return out;
    }
    size_t len = static_cast<size_t>(static_cast<uint8_t>(buf[start + 5])) |
                 (static_cast<size_t>(static_cast<uint8_t>(buf[start + 6])) << 8);
    if (buf.size() - start < 8 + len) {
      return out;
    }
    out.push_back({static_cast<uint8_t>(buf[start + 3]), buf.substr(start + 8, len)});
    buf.erase(0, start + 8 + len);
  }
}

// Reads whatever arrives on fd until cond holds for the collected bytes.
bool read_until(int fd, std::string& into, const std::function<bool(const std::string&)>& cond,
                int limit_ms = 3000) {
  uint64_t deadline = kiv::mono_ms() + static_cast<uint64_t>(limit_ms);
  // The condition is tested before any read, so bytes already in `into` can satisfy it without
  // waiting.
  while (!cond(into)) {
    uint64_t now = kiv::mono_ms();
    if (now >= deadline) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // The poll timeout is the time left to the deadline, so one call never overshoots the limit.
    if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
      continue;
    }
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error is not fatal here: back off briefly and keep trying until the
    // deadline.
    if (n <= 0) {
      kiv::sleep_ms(10);
      continue;
    }
    into.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // An interrupted write is retried; any other error or a zero-byte write gives up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Longer paths are truncated; the zeroed struct keeps the copy terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket() returns its negative value unchanged; only a failed connect needs the
  // descriptor closed.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string slurp(const std::string& path) {
  std::string s;
  // An unopenable file yields an empty string, which keeps the diagnostics helpers from failing.
  kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

class McuSimTest : public ::testing::Test {
 protected:
  // Starts mcu_sim and waits for its pid file.
  void start_mcu(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {bin("mcu_sim")};
    argv.insert(argv.end(), args.begin(), args.end());
    mcu_ = std::make_unique<Background>(argv, sb_.path("/tmp/mcu_sim.out"));
    // The pid file signals that mcu_sim has set up its endpoints; on timeout its captured output
    // is attached to the failure.
    ASSERT_TRUE(mcu_->wait_file(sb_.path("/tmp/mcu_sim.pid"))) << slurp(sb_.path("/tmp/mcu_sim.out"));
  }
  // Opens the UART as the router does (raw).
  void open_uart() {
    uart_.reset(::open(sb_.path("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(uart_.valid());
    termios t{};
    ASSERT_EQ(::tcgetattr(uart_.get(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(uart_.get(), TCSANOW, &t), 0);
  }
  void open_device() {
    device_.reset(connect_unix(sb_.path("/tmp/mcu_sim.serial")));
    ASSERT_TRUE(device_.valid());
  }
  kiv::test::Output ctl(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {bin("mcu_sim"), "ctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv);
  }
  // The next n frames the router receives.
  std::vector<Frame> router_frames(size_t n, int limit_ms = 3000) {
    std::vector<Frame> got;
    // The callback ignores its argument and parses `uart_buf_`, which is the same buffer
    // read_until appends to. Bytes of an unfinished frame stay in `uart_buf_` for the next call,
    // and fewer than n frames are returned on timeout.
    read_until(uart_.get(), uart_buf_, [&](const std::string&) {
      for (auto& f : take_frames(uart_buf_)) got.push_back(f);
      return got.size() >= n;
    }, limit_ms);
    return got;
  }

  kiv::test::Sandbox sb_;
  std::unique_ptr<Background> mcu_;
  kiv::Fd uart_;
  kiv::Fd device_;
  std::string uart_buf_;
};

TEST_F(McuSimTest, AnswersStartKeepAliveAndVersion) {
  start_mcu({"--version", "0x81"});
  open_uart();
  // Start (7), keep-alive (4) and version query (5): both start and keep-alive are answered with
  // type 4, and the version query with the configured version byte.
  ASSERT_TRUE(write_all(uart_.get(), frame(7, "") + frame(4, "") + frame(5, "")));
  auto f = router_frames(3);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].type, 4);
  EXPECT_EQ(f[1].type, 4);
  EXPECT_EQ(f[2].type, 5);
  EXPECT_EQ(f[2].payload, std::string(1, '\x81'));

  ASSERT_EQ(ctl({"version", "none"}).status, 0);
  ASSERT_TRUE(write_all(uart_.get(), frame(5, "")));
  // The short 300 ms limit keeps the negative check quick.
  EXPECT_TRUE(router_frames(1, 300).empty()) << "a silent MCU does not answer";
  ASSERT_EQ(ctl({"version", "1"}).status, 0);
  ASSERT_TRUE(write_all(uart_.get(), frame(5, "")));
  f = router_frames(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, std::string(1, '\x01'));
  // Three version queries were sent in total, including the unanswered one, so the counter also
  // counts queries it did not answer.
  EXPECT_NE(ctl({"stats"}).out.find("version_query=3"), std::string::npos) << ctl({"stats"}).out;
  // The version payload is a single byte, so 256 has to be rejected.
  EXPECT_NE(ctl({"version", "256"}).status, 0);
}

TEST_F(McuSimTest, RecordsLineParameterFrames) {
  start_mcu();
  open_uart();
  // By position: baud 00 25 80 (0x002580 = 9600), line byte 5B, ft 00 32 (50), fl 04 00 (1024) and
  // echo 01, all big-endian, as the expected text spells out.
  const std::string params = {'\x00', '\x25', '\x80', '\x5B', '\x00', '\x32', '\x04', '\x00', '\x01'};
  ASSERT_TRUE(write_all(uart_.get(), frame(3, params)));
  std::string want = "baud=9600 data_bits=8 parity=even stop_bits=1 rs485=1 ft=50 fl=1024 echo=1 line=0x5b "
                     "frame=55 ff aa 03 01 09 00 09 00 25 80 5b 00 32 04 00 01";
  // The frame is recorded asynchronously, so poll `ctl params` instead of reading it once.
  ASSERT_TRUE(eventually([&] { return ctl({"params"}).out == want + "\n"; })) << ctl({"params"}).out;
  EXPECT_EQ(sb_.read("/tmp/sim/mcu/params.log"), want + "\n");
  ASSERT_EQ(ctl({"params", "clear"}).status, 0);
  EXPECT_EQ(ctl({"params"}).out, "");
}

TEST_F(McuSimTest, CarriesSerialDataBothWays) {
  start_mcu({"--ft", "30", "--fl", "1024"});
  open_uart();
  open_device();
  // Router to device: payloads byte-exact, every byte value.
  std::string all;
  // Every byte value including the sync bytes, so any escaping or filtering in the payload path
  // would show up.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(write_all(uart_.get(), frame(1, all) + frame(1, "tail")));
  std::string got;
  ASSERT_TRUE(read_until(device_.get(), got, [&](const std::string& s) { return s.size() >= all.size() + 4; }));
  EXPECT_EQ(got, all + "tail");

  // Device to router: cut at the frame length, the rest after the frame time.
  std::string block;
  // With fl 1024, 2500 bytes become frames of 1024, 1024 and 452; `i * 7` wraps in char to vary
  // the bytes.
  for (int i = 0; i < 2500; ++i) block.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(write_all(device_.get(), block));
  std::string joined;
  std::vector<size_t> sizes;
  // All frames must be type 1 data; the loop stops once the joined payloads cover the block.
  read_until(uart_.get(), uart_buf_, [&](const std::string&) {
    for (auto& f : take_frames(uart_buf_)) {
      EXPECT_EQ(f.type, 1);
      sizes.push_back(f.payload.size());
      joined += f.payload;
    }
    return joined.size() >= block.size();
  });
  EXPECT_EQ(joined, block);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 1024u);
  EXPECT_EQ(sizes[1], 1024u);
  EXPECT_NE(ctl({"stats"}).out.find("bytes_from_device 2500"), std::string::npos);
}

TEST_F(McuSimTest, ControlSendsAtFramesAndRawBytes) {
  start_mcu();
  open_uart();
  ASSERT_EQ(ctl({"at", "AT+VER"}).status, 0);
  auto f = router_frames(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].type, 2);
  EXPECT_EQ(f[0].payload, "AT+VER\r\n");

  ASSERT_EQ(ctl({"frame", "6", "01 02"}).status, 0);
  f = router_frames(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].type, 6);
  EXPECT_EQ(f[0].payload, "\x01\x02");

  // Raw bytes arrive exactly as given, a frame split over two injections too.
  ASSERT_EQ(ctl({"inject", "00 55 ff aa 01 01"}).status, 0);
  ASSERT_EQ(ctl({"inject", "02 00 02 68 69"}).status, 0);
  std::string raw;
  ASSERT_TRUE(read_until(uart_.get(), raw, [](const std::string& s) { return s.size() >= 11; }));
  EXPECT_EQ(hex(raw), "00 55 ff aa 01 01 02 00 02 68 69");

  EXPECT_NE(ctl({"inject", "5"}).status, 0) << "odd number of digits";
  EXPECT_NE(ctl({"bogus"}).status, 0);
}

TEST_F(McuSimTest, SkipsMalformedRouterBytes) {
  start_mcu();
  open_uart();
  open_device();
  // Byte 7 is the checksum, correctly 02 for a 2-byte payload; 7F makes the frame invalid.
  // Together with a partial sync, an unknown type 9 and a good frame, only "ok" may reach the
  // device.
  std::string bad_sum = frame(1, "no");
  bad_sum[7] = 0x7F;
  ASSERT_TRUE(write_all(uart_.get(), std::string("\x13\x55\xFF", 3) + bad_sum + frame(9, "") + frame(1, "ok")));
  std::string got;
  ASSERT_TRUE(read_until(device_.get(), got, [](const std::string& s) { return s.size() >= 2; }));
  EXPECT_EQ(got, "ok");
}

TEST_F(McuSimTest, CleanExitOnSigterm) {
  start_mcu();
  EXPECT_TRUE(sb_.exists("/tmp/mcu_sim.ctl"));
  // Zero is the status returned by Background::stop; every file mcu_sim created must be removed by
  // the time it has exited.
  EXPECT_EQ(mcu_->stop(SIGTERM), 0);
  EXPECT_FALSE(sb_.exists("/tmp/mcu_sim.pid"));
  EXPECT_FALSE(sb_.exists("/tmp/mcu_sim.ctl"));
  EXPECT_FALSE(sb_.exists("/tmp/mcu_sim.serial"));
  struct stat st {};
  // lstat does not follow links, so a dangling link left at the UART path still counts as present.
  EXPECT_NE(::lstat(sb_.path("/dev/ttyS0").c_str(), &st), 0);
}

// ---- with kiv_dtu on the router side ------------------------------------------

class TcpServer {
 public:
  TcpServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left zero so the kernel picks a free loopback port, read back by getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  // Waits up to limit_ms for a pending connection; a new client replaces and closes any earlier
  // one.
  bool accept_client(int limit_ms) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return client_.valid();
  }
  int fd() const { return client_.get(); }

 private:
  kiv::Fd listener_;
  kiv::Fd client_;
  uint16_t port_ = 0;
};

class McuSimDtuTest : public McuSimTest {
 protected:
  // Writes a kiv_dtu config in UCI form; baud 115200, ft 120, fl 1024 and echo OFF reappear in the
  // params frames the tests expect. With channel_a off the socket channel is disabled, so the port
  // value does not matter.
  void write_config(uint16_t port, bool channel_a) {
    std::string conf =
        "config uart 'uart2'\n\toption baud '115200'\n\toption parity 'NONE'\n\toption data '8'\n"
        "\toption stop '1'\n\toption flow 'NFC'\n\toption mode '0'\n\toption ft '120'\n\toption fl '1024'\n\n"
        "config basic 'basic'\n\toption wkmod 'NET'\n\toption cmdpw 'tst.pw#1'\n\toption rfc 'ON'\n"
        "\toption echo 'OFF'\n\toption sock_ind 'OFF'\n\toption reg_enable 'OFF'\n\toption heart_enable 'OFF'\n"
        "\toption nodata_rcen 'OFF'\n\toption cloud_id 'SIM0001'\n\toption cloud_psw 'simpw123'\n\n"
        "config socket 'socket'\n\toption sa_enable '" +
        std::string(channel_a ? "ON" : "OFF") + "'\n\toption sa_type 'TCPC'\n\toption sa_link 'LONG'\n"
        "\toption sa_server '127.0.0.1'\n\toption sa_port '" + std::to_string(port) + "'\n\toption sa_timeout '0'\n";
    sb_.write("/etc/config/kiv_dtu", conf);
  }
  // kiv_dtu starts kiv_altsend and reboot.sh: recording stand-ins come first
  // on PATH, so the real ones never run and no message queue is left.
  void start_dtu() {
    // PATH is changed only once per fixture; saved_path_ doubles as the flag and as the value
    // TearDown restores.
    if (saved_path_.empty()) {
      for (const char* prog : {"kiv_altsend", "reboot.sh"}) {
        const std::string file = std::string("/fakebin/") + prog;
        // Each stub appends its name and arguments to calls.log under KIV_ROOT.
        sb_.write(file, std::string("#!/bin/sh\necho \"") + prog + " $*\" >> \"$KIV_ROOT/calls.log\"\n");
        ::chmod(sb_.path(file).c_str(), 0755);
      }
      const char* path = std::getenv("PATH");
      saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
      ::setenv("PATH", (sb_.path("/fakebin") + ":" + saved_path_).c_str(), 1);
    }
    dtu_ = std::make_unique<Background>(std::vector<std::string>{bin("kiv_dtu")}, sb_.path("/tmp/kiv_dtu.out"),
                                        std::vector<std::string>{"KIV_DTU_TIME_DIVISOR=20"});
  }
  std::string dtu_log() { return sb_.read("/var/log/KIV_DTU.log"); }
  bool logged(const std::string& text, int limit_ms = 8000) {
    return eventually([&] { return dtu_log().find(text) != std::string::npos; }, limit_ms);
  }
  std::string diagnostics() {
    return "--- kiv_dtu log:\n" + dtu_log() + "\n--- mcu_sim:\n" + slurp(sb_.path("/tmp/mcu_sim.out"));
  }
  // Checks kiv_dtu is still alive before stopping it, since an early exit would otherwise go
  // unnoticed. PATH is process-wide, so it has to be restored for later tests.
  void TearDown() override {
    if (dtu_) {
      EXPECT_TRUE(dtu_->running()) << "kiv_dtu ended early\n" << diagnostics();
      dtu_->stop(SIGTERM);
    }
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  }
  std::unique_ptr<Background> dtu_;
  std::string saved_path_;
};

TEST_F(McuSimDtuTest, HandshakeRetriesWhileSilentAndCompletesWhenAnswered) {
  write_config(1, false);
  start_mcu({"--version", "none"});
  start_dtu();
  // With the MCU silent, the retry message must appear, the success message must not, and no
  // version file or params frame may exist.
  ASSERT_TRUE(logged("Retry set mcu parameter again!")) << diagnostics();
  EXPECT_EQ(dtu_log().find("Set mcu parameter success!"), std::string::npos);
  EXPECT_FALSE(sb_.exists("/tmp/st_version"));
  EXPECT_EQ(ctl({"params"}).out, "") << "no line parameters before the MCU answers";
  // Each round: a start frame, then twelve keep-alive + version query pairs.
  auto count = [&](const std::string& key) {
    const std::string stats = ctl({"stats"}).out;
    size_t at = stats.find(key + "=");
    // Missing keys give -1; atoi stops at the first non-digit, so "start=3 ..." yields 3.
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + key.size() + 1);
  };
  // Two start frames means at least one full retry round has passed.
  EXPECT_TRUE(eventually([&] { return count("start") >= 2; })) << ctl({"stats"}).out;
  EXPECT_GE(count("version_query"), 12) << ctl({"stats"}).out;

  ASSERT_EQ(ctl({"version", "0x81"}).status, 0);
  ASSERT_TRUE(logged("Set mcu parameter success!")) << diagnostics();
  // The version byte 0x81 is written in decimal, 129.
  EXPECT_TRUE(eventually([&] { return sb_.read("/tmp/st_version") == "129\n"; }));
  ASSERT_TRUE(eventually([&] { return !ctl({"params"}).out.empty(); }));
  // 01 C2 00 is 115200 and 00 78 is 120, taken from the config written above.
  EXPECT_EQ(ctl({"params"}).out,
            "baud=115200 data_bits=8 parity=none stop_bits=1 rs485=0 ft=120 fl=1024 echo=0 line=0x03 "
            "frame=55 ff aa 03 01 09 00 09 01 c2 00 03 00 78 04 00 00\n");
}

TEST_F(McuSimDtuTest, AtLinesFromTheSerialSideAreAnsweredAsAtFrames) {
  write_config(1, false);
  start_mcu();
  open_device();
  start_dtu();
  ASSERT_TRUE(logged("Set mcu parameter success!")) << diagnostics();

  // An AT frame of the MCU's own serial AT mode.
  ASSERT_EQ(ctl({"at", "AT"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !ctl({"at-answers"}).out.empty(); })) << diagnostics();
  const std::string first = ctl({"at-answers"}).out;
  EXPECT_NE(first.find("OK"), std::string::npos) << first;

  // The command password inside the device's data, two bytes in front.
  ASSERT_TRUE(write_all(device_.get(), "xytst.pw#1AT"));
  ASSERT_TRUE(eventually([&] { return ctl({"at-answers"}).out.size() > first.size(); })) << diagnostics();
  EXPECT_EQ(ctl({"at-answers"}).out, first + first);
  // The answers reach the device's line too.
  std::string seen;
  // find differing from rfind means "OK" occurs at least twice.
  read_until(device_.get(), seen, [](const std::string& s) { return s.find("OK") != s.rfind("OK"); });
  EXPECT_NE(seen.find("OK"), seen.rfind("OK")) << seen;
  // An AT frame without its line end is not run.
  ASSERT_EQ(ctl({"at-raw", "41 54"}).status, 0);
  // A fixed wait stands in for proving that nothing happens.
  kiv::sleep_ms(300);
  EXPECT_EQ(ctl({"at-answers"}).out, first + first);
}

TEST_F(McuSimDtuTest, RemoteSerialSettingPacketBecomesAParameterFrame) {
  TcpServer server;
  write_config(server.port(), true);
  start_mcu();
  open_device();
  start_dtu();
  ASSERT_TRUE(server.accept_client(8000)) << diagnostics();
  ASSERT_TRUE(eventually([&] { return !ctl({"params"}).out.empty(); }));
  // Clears the params recorded during the handshake so only the frame produced by the packet is
  // seen next.
  ASSERT_EQ(ctl({"params", "clear"}).status, 0);

  // 9600 bit/s, 8 data bits, even parity, 1 stop bit.
  const std::string packet = {'\x55', '\xAA', '\x55', '\x00', '\x25', '\x80', '\x1B', '\xC0'};
  ASSERT_TRUE(write_all(server.fd(), packet));
  ASSERT_TRUE(eventually([&] { return !ctl({"params"}).out.empty(); })) << diagnostics();
  // Baud and line byte come from the packet (00 25 80 and 1B); ft, fl and echo keep their
  // configured values.
  EXPECT_EQ(ctl({"params"}).out,
            "baud=9600 data_bits=8 parity=even stop_bits=1 rs485=0 ft=120 fl=1024 echo=0 line=0x1b "
            "frame=55 ff aa 03 01 09 00 09 00 25 80 1b 00 78 04 00 00\n");
  // Consumed: nothing reaches the device. Ordinary data still does.
  ASSERT_TRUE(write_all(server.fd(), "plain"));
  std::string got;
  // Exactly "plain" and nothing more proves the setting packet was consumed rather than forwarded.
  read_until(device_.get(), got, [](const std::string& s) { return s.size() >= 5; });
  EXPECT_EQ(got, "plain");
}

TEST_F(McuSimDtuTest, GarbageOnTheUartThenAGoodFrameIsHandled) {
  TcpServer server;
  write_config(server.port(), true);
  start_mcu();
  start_dtu();
  ASSERT_TRUE(server.accept_client(8000)) << diagnostics();
  ASSERT_TRUE(logged("Set mcu parameter success!")) << diagnostics();

  auto expect_at_server = [&](const std::string& want) {
    std::string got;
    read_until(server.fd(), got, [&](const std::string& s) { return s.size() >= want.size(); });
    EXPECT_EQ(got, want) << diagnostics();
  };
  // Wrong checksum, oversized length, unknown type, stray bytes: then a good frame.
  std::string garbage = frame(1, "bad");
  // Checksum of a 3-byte payload should be 03; 44 invalidates it.
  garbage[7] = 0x44;
  // Length bytes 01 30 give 0x3001 = 12289 and the sum byte 31 is correct, so only the size check
  // can reject this frame.
  garbage += std::string("\x55\xFF\xAA\x01\x01\x01\x30\x31", 8);  // 12289 bytes announced
  // A type-9 frame with empty payload and a valid zero sum, followed by stray bytes that start a
  // sync but never finish it.
  garbage += std::string("\x55\xFF\xAA\x09\x01\x00\x00\x00\x00\xFF\xAA\x13", 12);
  ASSERT_EQ(ctl({"inject", hex(garbage)}).status, 0);
  ASSERT_EQ(ctl({"frame", "1", hex("first")}).status, 0);
  expect_at_server("first");

  // A truncated frame is dropped after half a second of silence.
  ASSERT_EQ(ctl({"inject", hex(frame(1, "never sent whole").substr(0, 14))}).status, 0);
  kiv::sleep_ms(800);
  ASSERT_EQ(ctl({"frame", "1", hex("second")}).status, 0);
  expect_at_server("second");

  // Random bytes, half a second of silence, then a good frame.
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>(rng()));
  ASSERT_EQ(ctl({"inject", hex(noise)}).status, 0);
  kiv::sleep_ms(800);
  ASSERT_EQ(ctl({"frame", "1", hex("third")}).status, 0);
  std::string got;
  // The noise may contain frames that parse, so other bytes can reach the server; only the
  // presence of "third" is required.
  read_until(server.fd(), got, [&](const std::string& s) { return s.find("third") != std::string::npos; });
  EXPECT_NE(got.find("third"), std::string::npos) << diagnostics();
  EXPECT_TRUE(dtu_->running());
}

}  // namespace
