// What a started program inherits, and what log_write sends to the system log.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "kiv/at.h"
#include "kiv/fd.h"
#include "kiv/log.h"
#include "kiv/process.h"
#include "sandbox.h"

namespace {

// What the started program sees, reported by programs the shell replaces
// itself with (exec), so that no shell's own fork or pipe is counted: its
// blocked and ignored signals, and its descriptors (ls counts its own
// directory as the lowest free descriptor, 3 when nothing else is open).
const char* const kSignalsScript = "exec grep -E '^(SigBlk|SigIgn)' /proc/self/status";
const char* const kFdsScript = "exec ls /proc/self/fd";

// "blocked=<mask> ignored=<mask> fds=<list>", the masks over the standard
// signals 1-31 (glibc's posix_spawn leaves its two internal signals ignored).
std::string summary(const std::string& signals, const std::string& fds) {
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    size_t at = signals.find(key);
    if (at != std::string::npos) {
      (key[3] == 'B' ? blocked : ignored) = std::strtoull(signals.c_str() + at + 7, nullptr, 16) & 0x7fffffffULL;
    }
  }
  std::string list = fds;
  std::replace(list.begin(), list.end(), '\n', ' ');
  char head[64];
  std::snprintf(head, sizeof head, "blocked=%llx ignored=%llx fds=", blocked, ignored);
  return head + list;
}
const std::string kClean = "blocked=0 ignored=0 fds=0 1 2 3 ";

// A caller in the state of a daemon: SIGPIPE and SIGHUP ignored, SIGUSR1 and
// SIGTERM blocked in the calling thread, and a descriptor without O_CLOEXEC.
class DaemonLikeCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigaction(SIGHUP, &ign, &old_hup_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    leaked_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  }
  void TearDown() override {
    ::close(leaked_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
  }

  struct sigaction old_pipe_ {}, old_hup_ {};
  sigset_t old_mask_{};
  int leaked_ = -1;
};

std::string spawned_output(const char* script) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  kiv::Fd rd(p[0]), wr(p[1]);
  kiv::SpawnOptions so;
  so.stdout_fd = wr.get();
  pid_t pid = kiv::spawn_program({"sh", "-c", script}, so);
  if (pid < 0) return "not started";
  wr.reset();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return out;
}

// spawn_detached: the output goes to a file (the program's own output is the
// caller's); the program writes it in one piece when it ends.
std::string detached_output(const kiv::test::Sandbox& sb, const char* script, const std::string& name) {
  const std::string sys = "/tmp/" + name;
  if (kiv::spawn_detached({"sh", "-c", "exec > " + sb.path(sys) + "; " + script}, 0, true) != 0) {
    return "not started";
  }
  for (int i = 0; i < 1000 && sb.read(sys).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return sb.read(sys);
}

TEST_F(DaemonLikeCaller, EveryWayOfStartingAProgramGivesItTheSameCleanStart) {
  ASSERT_GE(leaked_, 3);
  kiv::test::Sandbox sb;
  EXPECT_EQ(summary(kiv::run_program({"sh", "-c", kSignalsScript}).output,
                    kiv::run_program({"sh", "-c", kFdsScript}).output),
            kClean)
      << "run_program";
  EXPECT_EQ(summary(kiv::run_shell(kSignalsScript).output, kiv::run_shell(kFdsScript).output), kClean)
      << "run_shell";
  EXPECT_EQ(summary(spawned_output(kSignalsScript), spawned_output(kFdsScript)), kClean) << "spawn_program";
  EXPECT_EQ(summary(detached_output(sb, kSignalsScript, "signals"), detached_output(sb, kFdsScript, "fds")),
            kClean)
      << "spawn_detached";
}

TEST(SecretMask, ShortSecretsOnlyAsValuesLongOnesEverywhere) {
  kiv::log_register_secret("123");
  kiv::log_register_secret("pw000001");
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"cmdpw=123", "cmdpw=******"},
      {"pin:123,ok", "pin:******,ok"},
      {"a,123", "a,******"},
      {"got 123 from sms", "got ****** from sms"},
      {"\"123\"", "\"******\""},
      {"123", "******"},
      {"connect 10.0.0.123:1234", "connect 10.0.0.123:1234"},
      {"port=1234 id=0123 x123", "port=1234 id=0123 x123"},
      {"v1.123 123-4 123_a", "v1.123 123-4 123_a"},
      {"login pw000001 and xpw000001y", "login ****** and x******y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::log_mask_secrets(c.text), c.masked) << c.text;
  }
  kiv::log_clear_secrets();
}

// A secret held twice stays masked until both holders let go; a job's secret
// leaves nothing registered behind.
TEST(SecretMask, RegistrationsAreCounted) {
  kiv::log_clear_secrets();
  {
    kiv::ScopedLogSecret first("ftp-pass-1");
    {
      kiv::ScopedLogSecret second("ftp-pass-1");
      EXPECT_EQ(kiv::log_mask_secrets("pw ftp-pass-1"), "pw ******");
    }
    EXPECT_EQ(kiv::log_mask_secrets("pw ftp-pass-1"), "pw ******") << "the first holder still runs";
    EXPECT_EQ(kiv::log_secret_count(), 1u);
  }
  EXPECT_EQ(kiv::log_mask_secrets("pw ftp-pass-1"), "pw ftp-pass-1");
  EXPECT_EQ(kiv::log_secret_count(), 0u);
  kiv::log_unregister_secret("never-registered");
  EXPECT_EQ(kiv::log_secret_count(), 0u);
}

// The values of the commands that carry a password, key or credential are
// masked in command lines (serial, network, SMS, cloud) and in answers, up
// to the end of that command as the AT engine splits a request.
TEST(SecretMask, SecretCommandValues) {
  kiv::log_clear_secrets();
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      // One command of each kind marked secret, any letter case.
      {"AT+CMDPW=secret99\r\n", "AT+CMDPW=******\r\n"},
      {"at+webu=admin,pw123\r\n", "at+webu=******\r\n"},
      {"At+CmdPw=abc\r\n", "At+CmdPw=******\r\n"},
      {"AT+CLOUD=id,psw", "AT+CLOUD=******"},
      {"AT+APN=\"cmnet\", us er ,p w,pap\r\n", "AT+APN=******\r\n"},
      // Joined commands: each value ends at its own separator.
      {"AT+APN=cmnet,user,pass,1;+WAP=x\r\n", "AT+APN=******;+WAP=******\r\n"},
      {"AT+VER;AT+CMDPW=n3w;;AT+SN\r\n", "AT+VER;AT+CMDPW=******;;AT+SN\r\n"},
      {"AT+CMDPW=abc\nAT+CLOUD=i,p\rAT+VER\n", "AT+CMDPW=******\nAT+CLOUD=******\rAT+VER\n"},
      // An escaped ";" belongs to the value, as the engine reads it.
      {"AT+CMDPW=ab\\;cd;AT+VER\r\n", "AT+CMDPW=******;AT+VER\r\n"},
      // Inside a log line, behind the text before it.
      {"SMS = xqmzAT+CMDPW=n3w\n", "SMS = xqmzAT+CMDPW=******\n"},
      {"Rec AT cmd is: AT+CMDPW=n3w\r\n , 17", "Rec AT cmd is: AT+CMDPW=******\r\n , 17"},
      // Forms that set nothing stay; a value before "?" is still a value.
      {"AT+CMDPW?\r\n", "AT+CMDPW?\r\n"},
      {"AT+CMDPW=?\r\n", "AT+CMDPW=?\r\n"},
      {"AT+CMDPW=\r\n", "AT+CMDPW=\r\n"},
      {"AT+CMDPW\r\n", "AT+CMDPW\r\n"},
      {"AT+CMDPW=abc?\r\n", "AT+CMDPW=******\r\n"},
      // Answers that report a secret.
      {"\r\n+CMDPW:s3cret\r\n;\r\nOK\r\n", "\r\n+CMDPW:******\r\n;\r\nOK\r\n"},
      {"lte msg->[2,20,\r\n+CLOUD:dev1,pw12\r\n]", "lte msg->[2,20,\r\n+CLOUD:******\r\n]"},
      {"\r\n+WAP:ssid,key123\r\n", "\r\n+WAP:******\r\n"},
      // Other commands and answers keep their values.
      {"AT+VER\r\n", "AT+VER\r\n"},
      {"AT+UART=115200,8,1,NONE,NFC\r\n", "AT+UART=115200,8,1,NONE,NFC\r\n"},
      {"AT+CMDPWX=1;AT+APNS=2;AT+CMDP=3\r\n", "AT+CMDPWX=1;AT+APNS=2;AT+CMDP=3\r\n"},
      {"+CPIN: READY\r\n+CSQ: 20,99", "+CPIN: READY\r\n+CSQ: 20,99"},
      {"1+2=3, a+=b, +", "1+2=3, a+=b, +"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::log_mask_secrets(c.text), c.masked) << c.text;
  }
}

// The masked commands are the rows marked secret in the command table: a
// row added there is masked without a second list to keep.
TEST(SecretMask, FollowsTheCommandTable) {
  kiv::log_clear_secrets();
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    const std::string set = std::string(e->name) + "=v4lue\r\n";
    const std::string answer = "\r\n" + std::string(e->name + 2) + ":v4lue\r\n";
    const bool masked = kiv::log_mask_secrets(set).find("v4lue") == std::string::npos;
    EXPECT_EQ(masked, e->secret == 1) << set;
    EXPECT_EQ(kiv::log_mask_secrets(answer).find("v4lue") == std::string::npos, e->secret == 1) << answer;
  }
  // The password setters and the commands that report a password or key.
  for (const char* name : {"AT+CMDPW", "AT+CLOUD", "AT+APN", "AT+WEBU", "AT+WAP"}) {
    EXPECT_EQ(kiv::log_mask_secrets(std::string(name) + "=v4lue\r\n"), std::string(name) + "=******\r\n");
  }
}

// Both maskings apply to one line.
TEST(SecretMask, CommandValuesAndRegisteredSecretsInOneLine) {
  kiv::log_clear_secrets();
  kiv::log_register_secret("pw000001");
  EXPECT_EQ(kiv::log_mask_secrets("AT+CMDPW=n3w;AT+SOCKA=TCP,pw000001,80\r\n"),
            "AT+CMDPW=******;AT+SOCKA=TCP,******,80\r\n");
  kiv::log_clear_secrets();
}

// A datagram socket standing in for the system log.
class FakeSyslog {
 public:
  explicit FakeSyslog(const std::string& path) : path_(path) {
    fd_ = kiv::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    int size = 4 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setenv("KIV_SYSLOG_SOCKET", path.c_str(), 1);
  }
  ~FakeSyslog() {
    ::unsetenv("KIV_SYSLOG_SOCKET");
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, "" when none comes within a generous wait.
  std::string next() {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  kiv::Fd fd_;
  bool bound_ = false;
};

TEST(LogWrite, EachLineCarriesItsOwnIdentAcrossThreads) {
  kiv::test::Sandbox sb;
  ::unsetenv("KIV_LOG_DIR");  // only the system log here
  FakeSyslog sys(sb.path("/tmp/log.sock"));
  ASSERT_TRUE(sys.bound());

  kiv::log_write("kiv_one", 3, "first line");
  std::string first = sys.next();
  EXPECT_EQ(first.rfind("<11>", 0), 0u) << first;  // LOG_USER | LOG_ERR
  EXPECT_NE(first.find(" kiv_one[" + std::to_string(::getpid()) + "]: first line\n"), std::string::npos)
      << first;

  // Writers and receiver run together so that the socket never fills up.
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string ident = "kiv_t" + std::to_string(t);
      const std::string text = "from " + ident;
      for (int i = 0; i < kLines; ++i) kiv::log_write(ident.c_str(), 6, text.c_str());
    });
  }
  std::map<std::string, int> per_ident;
  int wrong = 0;
  for (int i = 0; i < kThreads * kLines; ++i) {
    std::string line = sys.next();
    if (line.empty()) break;
    size_t from = line.find(": from ");
    size_t id = line.find(" kiv_t");
    if (from == std::string::npos || id == std::string::npos) {
      ++wrong;
      continue;
    }
    std::string ident = line.substr(id + 1, line.find('[', id) - id - 1);
    if (line.compare(from + 7, ident.size(), ident) != 0) ++wrong;
    ++per_ident[ident];
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(per_ident.size(), static_cast<size_t>(kThreads));
  for (const auto& [ident, n] : per_ident) EXPECT_EQ(n, kLines) << ident;
}

}  // namespace
