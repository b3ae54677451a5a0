// The module link against a scripted module on a PTY.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_modem.h"
#include "lte.h"
#include "kiv/time.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// Lines handed to the +CSQ: handler, cleared in SetUp so each test sees only its own.
std::vector<std::string> g_csq_lines;
void record_csq(ModuleInfo*, std::string_view line, std::string_view) { g_csq_lines.emplace_back(line); }
// The null row ends the table.
const ResponseEntry kCsqTable[] = {{"+CSQ:", record_csq}, {nullptr, nullptr}};

class LteLink : public ::testing::Test {
 protected:
  void SetUp() override {
    g_csq_lines.clear();
    ComSettings cs;
    fd = com_open(cs);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { com_close(&fd); }
  kiv::test::Sandbox sb;
  lte_test::FakeModem modem{sb.root()};
  int fd = -1;
};

}  // namespace

TEST_F(LteLink, OpenFailsForMissingDevice) {
  ComSettings cs;
  std::strcpy(cs.device, "/dev/ttyUSB9");
  EXPECT_EQ(com_open(cs), -1);
  int closed = -1;
  com_close(&closed);  // a closed descriptor stays -1
  EXPECT_EQ(closed, -1);
}

// The awaited pattern is +CSQ:, so the exchange ends on that line without a final OK. The handler
// gets the line with spaces removed and its CR kept.
TEST_F(LteLink, CsqExchangeEndsAtTheSignalLine) {
  modem.reply("AT+CSQ", "\r\n+CSQ: 20,99\r\n");  // the final OK never comes
  AtTransaction tx;
  at_tx_init(&tx, fd, 15, 3, kCsqTable, nullptr);
  EXPECT_EQ(at_cmd(&tx, "AT+CSQ\r\n", "+CSQ:"), 0);
  ASSERT_EQ(g_csq_lines.size(), 1u);
  EXPECT_EQ(g_csq_lines[0], "+CSQ:20,99\r");
  EXPECT_EQ(modem.count("AT+CSQ"), 1u);
}

// ERROR ends each attempt well before the 1000 ticks, so all three tries are sent.
TEST_F(LteLink, ErrorEndsAnAttemptAndRetriesFollow) {
  modem.reply("AT+FOO", "\r\nERROR\r\n");
  AtTransaction tx;
  at_tx_init(&tx, fd, 1000, 3, kCsqTable, nullptr);
  EXPECT_EQ(at_cmd(&tx, "AT+FOO\r", "OK"), -1);
  EXPECT_EQ(modem.count("AT+FOO"), 3u);
}

// An empty reply means silence: each of the 2 attempts waits its 4 ticks, then resends.
TEST_F(LteLink, SilenceTimesOutAfterTheTicks) {
  modem.reply("AT+NONE", "");
  AtTransaction tx;
  at_tx_init(&tx, fd, 4, 2, kCsqTable, nullptr);
  EXPECT_EQ(at_cmd(&tx, "AT+NONE\r", "OK"), -1);
  EXPECT_EQ(modem.count("AT+NONE"), 2u);
}

TEST_F(LteLink, AlternativePatternAndCopy) {
  AtTransaction tx;
  at_tx_init(&tx, fd, 15, 1, kCsqTable, nullptr);
  char out[8];
  // AT+CNUM's default bare OK matches the alternative pattern. The 6-character answer plus its NUL
  // fits the 8-byte copy.
  EXPECT_EQ(at_cmd_alt_copy(&tx, "AT+CNUM\r\n", "+CNUM:", "OK", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "\r\nOK\r\n");
}

TEST_F(LteLink, WithoutPatternsTheFirstDataReturns) {
  modem.push("hello");
  char buf[64];
  int n = -1;
  // Single-tick reads are retried, up to 50 times, because the modem thread may write "hello"
  // after the first read.
  for (int i = 0; i < 50 && n <= 0; ++i) {
    n = com_read_until(fd, buf, sizeof(buf), nullptr, nullptr, 1);
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buf).substr(0, 5), "hello");
}

// A URC already waiting before the command is sent goes through the response table, and it is
// dispatched before the command's own answer.
TEST_F(LteLink, UrcBeforeTheAnswerIsDispatchedToo) {
  modem.reply("AT+CSQ", "\r\n+CSQ: 7,99\r\n\r\nOK\r\n");
  modem.push("\r\n+CSQ: 1,1\r\n");  // unsolicited, before the command is sent
  AtTransaction tx;
  at_tx_init(&tx, fd, 15, 1, kCsqTable, nullptr);
  ASSERT_EQ(at_cmd(&tx, "AT+CSQ\r\n", "OK"), 0);
  ASSERT_GE(g_csq_lines.size(), 1u);
  EXPECT_EQ(g_csq_lines.front(), "+CSQ:1,1\r");
}

TEST_F(LteLink, GarbageAndOverlongAnswersStayInTheBuffer) {
  std::string junk;
  // 3000 bytes cycling through values 1 to 251, then a NUL and 2000 'z's, so the pattern never
  // matches and the text overruns the answer buffer.
  for (int i = 0; i < 3000; ++i) {
    junk.push_back(static_cast<char>(i % 251 + 1));
  }
  junk.push_back('\0');
  junk += std::string(2000, 'z');
  modem.reply("AT+JUNK", junk);
  AtTransaction tx;
  at_tx_init(&tx, fd, 10, 1, kCsqTable, nullptr);
  char out[kAnswerSize];
  EXPECT_EQ(at_tx_run(&tx, out, sizeof(out), "never", nullptr, true), -1);
  // Even after the failure, `out` stays NUL-terminated within kAnswerSize.
  EXPECT_LT(std::strlen(out), kAnswerSize);
}

TEST_F(LteLink, ReadSequenceNeedsTheFollowingText) {
  modem.reply("AT+SEQ", "\r\n+CMGS: 12\r\n");
  ASSERT_EQ(com_write_text(fd, "AT+SEQ\r"), 0);
  char buf[256];
  // The sequence needs text after +CMGS to reach OK: with +CMGS alone, the read fails within 10
  // ticks.
  EXPECT_EQ(com_read_sequence(fd, buf, sizeof(buf), "+CMGS", "OK", 10), -1);
  modem.reply("AT+SEQ", "\r\n+CMGS: 12\r\n\r\nOK\r\n");
  ASSERT_EQ(com_write_text(fd, "AT+SEQ\r"), 0);
  EXPECT_GT(com_read_sequence(fd, buf, sizeof(buf), "+CMGS", "OK", 50), 0);
}

TEST_F(LteLink, SendRejectsEmptyData) {
  // A null buffer, zero length or closed descriptor is rejected without writing.
  EXPECT_EQ(com_send(fd, nullptr, 3), -1);
  EXPECT_EQ(com_send(fd, "x", 0), -1);
  EXPECT_EQ(com_send(-1, "x", 1), -1);
}

TEST_F(LteLink, AtCommandsRequestSkipsEmptyCommands) {
  LteRequest req{};
  req.cmd = LTE_REQ_AT_COMMANDS;
  const char text[] = "AT+QTEST1;;AT+QTEST2;";
  std::memcpy(req.text, text, sizeof(text));
  req.len = static_cast<int32_t>(sizeof(text));
  // Empty commands between semicolons are skipped, so only two are sent.
  EXPECT_EQ(serve_at_commands(fd, req), 2);
  // Waits up to about a second for the modem thread to record both lines.
  for (int i = 0; i < 100 && modem.received().size() < 2; ++i) {
    kiv::sleep_ms(10);
  }
  EXPECT_EQ(modem.received(), (std::vector<std::string>{"AT+QTEST1", "AT+QTEST2"}));

  // len counts the NUL: a len that cuts the text ends it one byte early; bad
  // lengths never read past the record.
  req.len = 5;
  // `len` counts the NUL, so 5 keeps "AT+Q": one command.
  EXPECT_EQ(serve_at_commands(fd, req), 1);
  // An oversized `len` over text with no NUL is held to the record, giving one command.
  req.len = 100000;
  std::memset(req.text, 'A', sizeof(req.text));
  EXPECT_EQ(serve_at_commands(fd, req), 1);
  req.len = -4;
  // A negative length, or a descriptor of -1 below, sends nothing.
  EXPECT_EQ(serve_at_commands(fd, req), 0);
  EXPECT_EQ(serve_at_commands(-1, req), 0);
}

// Fixes the request record and credential sizes at 544 and 196 bytes.
TEST(LteRequestLayout, Is544Bytes) {
  EXPECT_EQ(sizeof(LteRequest), 544u);
  EXPECT_EQ(sizeof(ApnCredentials), 196u);
}
