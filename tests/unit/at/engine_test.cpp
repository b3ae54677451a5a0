// The AT engine: request splitting, syntax helpers, dispatch errors, the
// lock across processes, the threaded mode and the built-in commands.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "at_engine_fixture.h"
#include "kiv/at.h"
#include "kiv/paths.h"
#include "kiv/profile.h"
#include "kiv/time.h"

namespace kiv::test {
namespace {

// ---- syntax helpers ------------------------------------------------------------

TEST(AtSyntax, CmdType) {
  // Each line is paired with the command type the parser should report. A line with no "\r" or
  // "\n" is AT_CMD_NONE. An "=" with an empty value is still a set. A "?" is a query even after
  // "=/data", but "=?" is a test.
  struct {
    const char* line;
    int type;
  } cases[] = {
      {"AT+WKMOD=NET\r", AT_CMD_SET},    {"AT+WKMOD=?\r", AT_CMD_TEST},
      {"AT+WKMOD?\r", AT_CMD_QUERY},     {"AT+HTPURL=/data?\r", AT_CMD_QUERY},
      {"AT+WKMOD\r", AT_CMD_EXECUTE},    {"AT+WKMOD=NET\n", AT_CMD_SET},
      {"A\r", AT_CMD_NONE},              {"AT+WKMOD", AT_CMD_NONE},
      {"AT+WKMOD=\r", AT_CMD_SET},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtCmd_GetCmdType(c.line), c.type) << c.line;
  }
}

TEST(AtSyntax, MatchCmdName) {
  // The name must match case-insensitively and be followed by "=", "?" or a line end. Longer
  // ("AT+WKMODX") or shorter ("AT+WKMO") names fail, and so does an unterminated line. A "?"
  // inside the value after "=" does not spoil the match.
  struct {
    const char* line;
    const char* name;
    int match;
  } cases[] = {
      {"AT+WKMOD=NET\r", "AT+WKMOD", 1}, {"at+wkmod?\r", "AT+WKMOD", 1}, {"At+WkMoD\r", "AT+WKMOD", 1},
      {"AT+WKMODX\r", "AT+WKMOD", 0},    {"AT+WKMO\r", "AT+WKMOD", 0},   {"AT+WKMOD", "AT+WKMOD", 0},
      {"AT\r", "AT", 1},                 {"AT+H\r", "AT", 0},            {"AT+SOCKA=a?b\r", "AT+SOCKA", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtCmd_MatchCmdName(c.line, c.name), c.match) << c.line << " vs " << c.name;
  }
}

TEST(AtSyntax, ParaSum) {
  // The count is 0 without "=" and 1 for "=" with nothing after it. Each unescaped comma adds one,
  // so "a,," is 3 and "a\,b" is 1. Counting stops at the first "\r", so "a,b\r,c\r" gives 2.
  struct {
    const char* line;
    int count;
  } cases[] = {
      {"AT+X\r", 0},       {"AT+X=\r", 1},     {"AT+X=a\r", 1},      {"AT+X=a,b,c\r", 3},
      {"AT+X=a\\,b\r", 1}, {"AT+X=a,,\r", 3},  {"AT+X=a,b\r,c\r", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtCmd_GetParaSum(c.line), c.count) << c.line;
  }
}

TEST(AtSyntax, GetParaTable) {
  // Types 1, 2 and 3 store an 8-, 16- or 32-bit unsigned number, and type 4 stores a string. Per
  // the cases, out-of-range or non-digit text fails, and type 4 needs one byte beyond the word:
  // "abc" fails in 3 bytes but fits in 4. Indexes 0 and 26 fail while 25 works. An empty field
  // yields 0 for type 1 and "" for type 4, but fails for types 2 and 3.
  struct Case {
    int index;
    const char* text;
    int type;
    size_t capacity;
    int result;
    uint32_t number;   // for types 1..3
    const char* word;  // for type 4
  };
  const Case cases[] = {
      {3, "1,2\r", 4, 16, 0, 0, nullptr},
      {2, "1,65536\r", 2, 2, 0, 0, nullptr},
      {2, "1,65535\r", 2, 2, 1, 65535, nullptr},
      {2, "1,abc\r", 4, 3, 0, 0, nullptr},
      {2, "1,abc\r", 4, 4, 1, 0, "abc"},
      {1, "255\r", 1, 1, 1, 255, nullptr},
      {1, "256\r", 1, 1, 0, 0, nullptr},
      {1, "\r", 1, 1, 1, 0, nullptr},
      {1, "\r", 4, 1, 1, 0, ""},
      {1, "\r", 2, 2, 0, 0, nullptr},
      {1, "\r", 3, 4, 0, 0, nullptr},
      {1, "-1\r", 3, 4, 0, 0, nullptr},
      {1, "123456\r", 2, 2, 0, 0, nullptr},
      {1, "4294967295\r", 3, 4, 1, 4294967295u, nullptr},
      {1, "12345678901\r", 3, 4, 0, 0, nullptr},
      {1, "1a\r", 3, 4, 0, 0, nullptr},
      {2, "a\\,b\r", 4, 8, 1, 0, "b"},  // the backslash does not protect here
      {0, "a\r", 4, 8, 0, 0, nullptr},
      {26, "a\r", 4, 8, 0, 0, nullptr},
      {1, "", 4, 8, 0, 0, nullptr},
      {1, "x\r", 9, 8, 0, 0, nullptr},
      {25, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25\r", 4, 8, 1, 0, "25"},
  };
  // The trace labels every expectation below with the text and index of the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.index));
    unsigned char dst[16];
    // The 0xEE fill lets a failing call be caught if it wrote anything into the destination.
    std::memset(dst, 0xEE, sizeof dst);
    int r = AtCmd_GetPara(c.index, c.text, dst, c.capacity, c.type);
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(dst[0], 0xEE) << "destination changed";
      continue;
    }
    if (c.type == 1) {
      EXPECT_EQ(dst[0], c.number);
    } else if (c.type == 2) {
      uint16_t v;
      // Copying the bytes out avoids reading the char buffer through a wider pointer type.
      std::memcpy(&v, dst, sizeof v);
      EXPECT_EQ(v, c.number);
    } else if (c.type == 3) {
      uint32_t v;
      std::memcpy(&v, dst, sizeof v);
      EXPECT_EQ(v, c.number);
    } else {
      EXPECT_STREQ(reinterpret_cast<char*>(dst), c.word);
    }
  }
  // A null text with zero capacity is refused rather than read.
  EXPECT_EQ(AtCmd_GetPara(1, nullptr, nullptr, 0, 4), 0);
}

TEST(AtSyntax, CmpParaStandardAndDtu) {
  // In the standard profile the comparison is exact and case-sensitive, returns 1 only on a match,
  // and leaves the argument as it was. A trailing space ("ON ") is already a mismatch.
  char a[] = "on";
  EXPECT_EQ(AtCmd_CmpPara(a, "ON"), 0);
  EXPECT_STREQ(a, "on");
  char b[] = "ON";
  EXPECT_EQ(AtCmd_CmpPara(b, "ON"), 1);
  char c[] = "ON ";
  EXPECT_EQ(AtCmd_CmpPara(c, "ON"), 0);

  // Under the Dtu profile the match ignores case and upper-cases the argument in place, but the
  // lengths must still agree.
  kiv::set_program_profile(kiv::Profile::Dtu);
  char d[] = "oN";
  EXPECT_EQ(AtCmd_CmpPara(d, "ON"), 1);
  EXPECT_STREQ(d, "ON");  // upper-cased in place
  char e[] = "onn";
  EXPECT_EQ(AtCmd_CmpPara(e, "ON"), 0);
  // The profile is global program state, so it is put back for the tests that follow.
  kiv::set_program_profile(kiv::Profile::Standard);
}

// ---- dispatch ----------------------------------------------------------------------

using AtEngine = AtSandbox;

TEST_F(AtEngine, AnswersAndErrors) {
  struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"AT\r\n", "\r\nOK\r\n"},
      {"at\r\n", "\r\nOK\r\n"},
      {"AT?\r\n", "\r\n+ERR:3\r\n"},
      {"at+wkmod?\r\n", "\r\n+WKMOD:NET\r\n"},
      {"AT+WKMOD?\r\n", "\r\n+WKMOD:NET\r\n"},
      {"XY\r\n", "\r\n+ERR:1\r\n"},
      {"A\r\n", "\r\n+ERR:1\r\n"},
      {"BT+WKMOD?\r\n", "\r\n+ERR:1\r\n"},
      {"AT+NOSUCH?\r\n", "\r\n+ERR:2\r\n"},
      {"AT+WKMOD=?\r\n", "\r\n+ERR:3\r\n"},
      // Without a final line end the last character is lost.
      {"AT+WKMOD", "\r\n+ERR:2\r\n"},
      {"AT+WKMOD??", "\r\n+WKMOD:NET\r\n"},
      // Several commands: answers joined by one ";", empty commands skipped.
      {"AT+WKMOD?;AT+E?\r\n", "\r\n+WKMOD:NET\r\n;\r\n+E:OFF\r\n"},
      {"AT+WKMOD?;;AT+E?\r\n", "\r\n+WKMOD:NET\r\n;\r\n+E:OFF\r\n"},
      {"AT+WKMOD?\r\nAT+E?\r\n", "\r\n+WKMOD:NET\r\n;\r\n+E:OFF\r\n"},
      {"XY;AT+NOSUCH\r\n", "\r\n+ERR:1\r\n;\r\n+ERR:2\r\n"},
      {"\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(c.request), c.answer) << c.request;
  }
}

TEST_F(AtEngine, EscapedSemicolonReachesTheHandler) {
  // "\;" reaches the handler as a plain ";" with the backslash removed, so the stored value holds
  // the semicolon. The same text comes back unchanged in the query answer.
  EXPECT_EQ(at("AT+STMSG=ab\\;cd\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "ab;cd");
  EXPECT_EQ(at("AT+STMSG=a'b\\;reboot\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "a'b;reboot");
  EXPECT_EQ(at("AT+STMSG?\r\n"), "\r\n+STMSG:a'b;reboot\r\n");
  // Unescaped, the text after ";" is a command of its own.
  EXPECT_EQ(at("AT+STMSG=xy;reboot\r\n"), "\r\nOK\r\n;\r\n+ERR:1\r\n");
  // Only the part before the unescaped ";" was stored. "reboot" then failed with +ERR:1 because it
  // does not start with "AT".
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "xy");
}

TEST_F(AtEngine, HelpListsHiddenRowsOnlyForTheTool) {
  // Both the execute form and the query form list the table. Each answer is "\r\nOK\r\n" followed
  // by one "name\r\n" per row, in table order. Hidden rows appear only when the source is
  // AT_SOURCE_ATCLI.
  std::string all = at("AT+H\r\n", AT_SOURCE_ATCLI);
  std::string shown = at("AT+H?\r\n", AT_SOURCE_DAEMON);
  ASSERT_EQ(all.rfind("\r\nOK\r\n", 0), 0u);
  ASSERT_EQ(shown.rfind("\r\nOK\r\n", 0), 0u);
  std::string expect_all = "\r\nOK\r\n", expect_shown = "\r\nOK\r\n";
  int rows = 0, hidden = 0;
  // The table ends at the first entry whose name is null.
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    ++rows;
    expect_all += std::string(e->name) + "\r\n";
    if (e->hidden) {
      ++hidden;
    } else {
      expect_shown += std::string(e->name) + "\r\n";
    }
  }
  EXPECT_EQ(rows, 96);
  EXPECT_EQ(hidden, 16);
  EXPECT_EQ(all, expect_all);
  EXPECT_EQ(shown, expect_shown);
  EXPECT_NE(all.find("\r\nAT+DIDOTEST2\r\n"), std::string::npos);
  EXPECT_EQ(shown.find("AT+DIDOTEST2"), std::string::npos);
  // The set and test forms of AT+H are refused with +ERR:3.
  EXPECT_EQ(at("AT+H=?\r\n"), "\r\n+ERR:3\r\n");
  EXPECT_EQ(at("AT+H=1\r\n"), "\r\n+ERR:3\r\n");
}

TEST_F(AtEngine, TableOrderAndNames) {
  // The positions are fixed, and AT+R at index 4 shares its handler with AT+REBOOT at index 5.
  ASSERT_STREQ(g_CommandTable[0].name, "AT");
  ASSERT_STREQ(g_CommandTable[1].name, "AT+H");
  ASSERT_STREQ(g_CommandTable[5].name, "AT+REBOOT");
  EXPECT_EQ(g_CommandTable[5].handler, g_CommandTable[4].handler);  // AT+R
  ASSERT_STREQ(g_CommandTable[95].name, "AT+DIDOTEST2");
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    EXPECT_NE(e->handler, nullptr) << e->name;
    EXPECT_NE(e->help, nullptr) << e->name;
  }
}

TEST_F(AtEngine, AnswersAppendToExistingText) {
  AtCmdRequest req{};
  std::strcpy(req.text, "AT\r\n");
  char resp[64] = "prev;";
  req.resp = resp;
  req.resp_size = sizeof resp;
  // The answer is appended after the text already in the buffer, not written over it.
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
  EXPECT_STREQ(resp, "prev;\r\nOK\r\n");
}

TEST_F(AtEngine, NoResponseBufferStillCarriesOut) {
  // Without a response buffer (resp left null) the command still runs and changes the
  // configuration.
  AtCmdRequest req{};
  std::strcpy(req.text, "AT+STMSG=quiet\r\n");
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "quiet");
}

TEST_F(AtEngine, LongRequestIsCutAt1023Characters) {
  // The whole text field without a terminator: only 1023 characters are
  // used, and the last of them is lost as any final character is.
  AtCmdRequest req{};
  // The text field is filled completely with no terminator. The value of about a thousand 'x' that
  // remains is answered with +ERR:4.
  std::memset(req.text, 'x', sizeof req.text);
  std::memcpy(req.text, "AT+STMSG=", 9);
  std::vector<char> resp(AT_RESP_SIZE, '\0');
  req.resp = resp.data();
  req.resp_size = static_cast<uint32_t>(resp.size());
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
  EXPECT_STREQ(resp.data(), "\r\n+ERR:4\r\n");

  // Many commands: those within the first 1023 characters run; one cut in
  // the middle is not a command any more.
  std::string many = "AT+E?\r\n\r\n";  // 9 characters, then 253 whole "AT\r\n"
  while (many.size() < 1100) {
    many += "AT\r\n";
  }
  AtCmdRequest req2{};
  // At most sizeof - 1 characters are copied, so the value-initialised last byte stays a
  // terminator.
  many.copy(req2.text, sizeof req2.text - 1);
  std::fill(resp.begin(), resp.end(), '\0');
  req2.resp = resp.data();
  req2.resp_size = static_cast<uint32_t>(resp.size());
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&req2), 0);
  std::string r = resp.data();
  size_t oks = 0;
  // Each "AT" answer contributes exactly one "OK", and the other answers contain none.
  for (size_t p = r.find("OK"); p != std::string::npos; p = r.find("OK", p + 1)) {
    ++oks;
  }
  EXPECT_EQ(oks, 253u);
  EXPECT_EQ(r.rfind("\r\n+E:OFF\r\n;", 0), 0u);
  // The 1022nd and 1023rd characters are "AT": the "T" is lost, "A" is no command.
  const std::string tail = "\r\nOK\r\n;\r\n+ERR:1\r\n";
  ASSERT_GE(r.size(), tail.size());
  EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
}

TEST_F(AtEngine, SmallResponseBufferIsCutNeverOverrun) {
  // The '#' bytes past resp_size act as a canary. A capacity of 20 allows 19 characters plus the
  // terminator, cutting the help list in the middle of a name.
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  buf[0] = '\0';
  AtCmdRequest req{};
  std::strcpy(req.text, "AT+H\r\n");
  req.resp = buf;
  req.resp_size = 20;
  req.source = AT_SOURCE_ATCLI;
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
  EXPECT_EQ(std::strlen(buf), 19u);
  EXPECT_EQ(std::string(buf), std::string("\r\nOK\r\nAT\r\nAT+H\r\nAT+"));
  for (size_t i = 20; i < sizeof buf; ++i) {
    ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
  }

  // Answers of many commands into a full buffer: cut at its capacity.
  std::string many;
  // About 167 help requests produce far more text than AT_RESP_SIZE. The answer must stop at
  // AT_RESP_SIZE - 1 characters, and the 16 extra canary bytes must stay untouched.
  while (many.size() < 1000) {
    many += "AT+H\r\n";
  }
  AtCmdRequest big{};
  many.copy(big.text, sizeof big.text - 1);
  std::vector<char> resp(AT_RESP_SIZE + 16, '#');
  resp[0] = '\0';
  big.resp = resp.data();
  big.resp_size = AT_RESP_SIZE;
  big.source = AT_SOURCE_ATCLI;
  ASSERT_EQ(AtCmd_CmdHandler_Normal(&big), 0);
  EXPECT_EQ(std::strlen(resp.data()), AT_RESP_SIZE - 1);
  for (size_t i = AT_RESP_SIZE; i < resp.size(); ++i) {
    ASSERT_EQ(resp[i], '#') << "byte " << i << " written";
  }
}

TEST_F(AtEngine, LockFileThatCannotBeOpenedRunsNothing) {
  // A directory at the lock path makes the lock file impossible to open. The lock call then
  // returns -1, and the handler returns -1 without writing an answer or changing the
  // configuration.
  std::filesystem::create_directories(sb_.path("/tmp/flock.lock"));
  EXPECT_EQ(Atcmd_Locked(), -1);
  AtCmdRequest req{};
  std::strcpy(req.text, "AT+STMSG=never\r\n");
  char resp[64] = "untouched";
  req.resp = resp;
  req.resp_size = sizeof resp;
  EXPECT_EQ(AtCmd_CmdHandler_Normal(&req), -1);
  EXPECT_STREQ(resp, "untouched");
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), kUnset);
  // Unlocking the failed descriptor -1 still reports 0.
  EXPECT_EQ(Atcmd_Unlock(-1), 0);
}

TEST_F(AtEngine, LockFileIsCreatedWithoutExecuteBits) {
  int fd = Atcmd_Locked();
  ASSERT_GE(fd, 0);
  auto perms = std::filesystem::status(sb_.path("/tmp/flock.lock")).permissions();
  using P = std::filesystem::perms;
  EXPECT_EQ(perms & (P::owner_exec | P::group_exec | P::others_exec), P::none);
  EXPECT_EQ(Atcmd_Unlock(fd), 0);
}

// Two processes taking the lock at once: one holds it from enter to leave
// before the other enters.
TEST_F(AtEngine, LockSerialisesProcesses) {
  // Both children poll every 1 ms for the "go" file, so they try to take the lock at about the
  // same time. Each holds the lock for 100 ms between its "E" and "L" records, so interleaving
  // would show up in the log if the lock failed.
  const std::string log = sb_.path("/tmp/lock.log");
  const std::string go = sb_.path("/tmp/go");
  auto child = [&](char tag) {
    while (::access(go.c_str(), F_OK) != 0) {
      ::usleep(1000);
    }
    int fd = Atcmd_Locked();
    // Exit code 2 means the lock was not taken and 3 means a short write. _exit keeps a child from
    // running the parent's test teardown.
    if (fd < 0) {
      ::_exit(2);
    }
    int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    char enter[2] = {'E', tag};
    char leave[2] = {'L', tag};
    ssize_t w = ::write(out, enter, 2);
    ::usleep(100000);
    w += ::write(out, leave, 2);
    ::close(out);
    Atcmd_Unlock(fd);
    ::_exit(w == 4 ? 0 : 3);
  };
  // Stdio buffers are flushed before forking so the children do not write out the parent's pending
  // output again.
  std::fflush(nullptr);
  pid_t a = ::fork();
  if (a == 0) {
    child('a');
  }
  pid_t b = ::fork();
  if (b == 0) {
    child('b');
  }
  std::ofstream(go) << "1";
  int sa = 0, sb = 0;
  ASSERT_EQ(::waitpid(a, &sa, 0), a);
  ASSERT_EQ(::waitpid(b, &sb, 0), b);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  std::string seq = sb_.read("/tmp/lock.log");
  ASSERT_EQ(seq.size(), 8u) << seq;
  // Either child may go first, but each pair of records must stay together.
  EXPECT_TRUE(seq == "EaLaEbLb" || seq == "EbLbEaLa") << seq;
}

// ---- threaded mode ---------------------------------------------------------------

struct CallbackLog {
  // The mutex guards the order vector. done is atomic so the test thread can poll it without
  // taking the lock.
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<int> done{0};
};

struct Job {
  // Each Job owns the response buffer its request writes into, plus the answer copied out in the
  // callback.
  CallbackLog* log;
  std::string name;
  std::vector<char> resp = std::vector<char>(AT_RESP_SIZE, '\0');
  std::string answer;
};

void on_done(AtCmdRequest* req, void* user) {
  // The user pointer is the Job passed along with the request. The answer is copied before the
  // shared log is locked.
  auto* job = static_cast<Job*>(user);
  job->answer = req->resp;
  std::lock_guard<std::mutex> lock(job->log->m);
  job->log->order.push_back(job->name);
  job->log->done++;
}

TEST_F(AtEngine, ThreadedModeCallsBackInOrder) {
  CallbackLog log;
  // The Jobs are held by unique_ptr so each address handed to the engine stays fixed while the
  // vector grows.
  std::vector<std::unique_ptr<Job>> jobs;
  const char* texts[] = {"AT+STMSG=one\r\n", "AT+STMSG?\r\n", "AT+STMSG=two\r\n", "AT+STMSG?\r\n", "XY\r\n"};
  int i = 0;
  for (const char* t : texts) {
    auto job = std::make_unique<Job>();
    job->log = &log;
    job->name = std::to_string(i++);
    AtCmdRequest req{};
    std::strcpy(req.text, t);
    req.resp = job->resp.data();
    req.resp_size = AT_RESP_SIZE;
    // The call returns 0 at once, and the answer arrives later through on_done.
    ASSERT_EQ(AtCmd_CmdHandler_Callback(&req, on_done, job.get()), 0);
    jobs.push_back(std::move(job));
  }
  // Polling waits for at most 1000 × 10 ms = 10 s.
  for (int waited = 0; log.done.load() < 5 && waited < 1000; ++waited) {
    kiv::sleep_ms(10);
  }
  ASSERT_EQ(log.done.load(), 5);
  // Callbacks come back in submission order, and each query sees the value set just before it. The
  // answer of job 2 is not checked.
  EXPECT_EQ(log.order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(jobs[0]->answer, "\r\nOK\r\n");
  EXPECT_EQ(jobs[1]->answer, "\r\n+STMSG:one\r\n");
  EXPECT_EQ(jobs[3]->answer, "\r\n+STMSG:two\r\n");
  EXPECT_EQ(jobs[4]->answer, "\r\n+ERR:1\r\n");

  // A request without a callback is still carried out.
  AtCmdRequest quiet{};
  std::strcpy(quiet.text, "AT+STMSG=three\r\n");
  // With no callback, user pointer or response buffer, the command still runs, so only the stored
  // value can show that it ran.
  ASSERT_EQ(AtCmd_CmdHandler_Callback(&quiet, nullptr, nullptr), 0);
  for (int waited = 0; get("kiv_dtu.basic.starmsg") != "three" && waited < 1000; ++waited) {
    kiv::sleep_ms(10);
  }
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "three");
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// Two status commands in one request, in any letter case, joined by one ";"
// however many separators stand between them.
TEST_F(AtSandbox, StatusCommandsJoinedInOneRequest) {
  // The version answer is the contents of /etc/ver without its newline.
  sb_.write("/etc/ver", "V1.0.7\n");
  // The serial number lives in a kiv_info config under the sandbox's /tmp, written through a
  // context whose confdir points there.
  kiv::uci::Context tmp;
  tmp.confdir = "/tmp";
  sb_.write("/tmp/kiv_info", "config kiv_info 'info'\n");
  ASSERT_EQ(kiv::uci::set_commit(tmp, "kiv_info.info.sn", "01AB23CD45EF67890123"), kiv::uci::UCI_OK);

  const std::string joined = "\r\n+VER:V1.0.7\r\n;\r\n+SN:01AB23CD45EF67890123\r\n";
  // One or more ";" between the commands yield the same answer with a single ";" separator.
  EXPECT_EQ(at("AT+VER;AT+SN\r\n"), joined);
  EXPECT_EQ(at("AT+VER;;AT+SN\r\n"), joined);
  EXPECT_EQ(at("at+ver\r\n"), "\r\n+VER:V1.0.7\r\n");
  // Without a final line end the last character is lost: AT+VE is no command.
  EXPECT_EQ(at("AT+VER"), "\r\n+ERR:2\r\n");
}

}  // namespace
}  // namespace kiv::test
