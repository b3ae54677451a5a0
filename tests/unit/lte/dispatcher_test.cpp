/*
 * These tests drive dispatch_response on a modem answer against a prefix table. The answer is cut
 * into lines at LF or ';', and each line that starts with a table prefix goes to that entry's
 * parser, ending in '\r', along with the text that follows it. A line with no match is joined to
 * the next one. While ModuleInfo has an SMS pending, the first line goes whole to the installed
 * SMS hook and the pending flag is cleared. The parsers here only record what they receive.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lte.h"

using namespace kiv::lte;

namespace {

// These collect the lines and rests that record receives. SetUp clears them and the SMS hook so
// that no test sees another's state.
std::vector<std::string> g_lines;
std::vector<std::string> g_rests;

void record(ModuleInfo*, std::string_view line, std::string_view rest) {
  g_lines.emplace_back(line);
  g_rests.emplace_back(rest);
}

// The table ends in a null entry. The +NOPARSER entry has a null parser, so its line is consumed
// without any call.
const ResponseEntry kTable[] = {
    {"+CSQ:", record}, {"+CPIN:", record}, {"RING", record}, {"+NOPARSER", nullptr}, {nullptr, nullptr}};

class LteDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_rests.clear();
    set_sms_line_hook(nullptr);
  }
};

}  // namespace

TEST_F(LteDispatch, LinesToParsersWithCr) {
  dispatch_response(kTable, "\r\n+CSQ:20,99\r\n\r\nOK\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CSQ:20,99\r");
  // The rest begins at the LF after the line. The empty lines and OK match no prefix and produce
  // no call.
  EXPECT_EQ(g_rests[0], "\n\r\nOK\r\n");
}

TEST_F(LteDispatch, UnmatchedLineJoinsTheNext) {
  dispatch_response(kTable, "junk\r\n+CPIN:READY\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CPIN:READY\r");  // the parser sees its prefix position
}

TEST_F(LteDispatch, SemicolonSeparatesAndLastLineNeedsTerminator) {
  // The last "+CSQ:5,99" has no terminator, so it is never dispatched. A line ended by ';' is
  // still passed on ending in '\r'.
  dispatch_response(kTable, "+CSQ:1,99;RING;+CSQ:5,99", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "RING\r");
}

TEST_F(LteDispatch, UrcInTheMiddleOfAnAnswer) {
  dispatch_response(kTable, "\r\nRING\r\n+CSQ:20,99\r\nOK\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "RING\r");
  EXPECT_EQ(g_lines[1], "+CSQ:20,99\r");
}

TEST_F(LteDispatch, OverLongLinesAreCutNotOverrun) {
  std::string text(5000, 'x');
  text += "\r\n";
  text += std::string(3000, 'y') + "+CSQ:1,2\r\n";
  // The 5000 x's join the next line, so the +CSQ prefix lies past the buffer's end and is cut off.
  // The following call works normally, showing that nothing from the cut carries over.
  dispatch_response(kTable, text.c_str(), nullptr, nullptr);
  // The joined line was cut at the buffer's size: the prefix never fits in.
  EXPECT_TRUE(g_lines.empty());
  dispatch_response(kTable, "+CSQ:3,4\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
}

TEST_F(LteDispatch, EntryWithoutParserConsumesTheLine) {
  dispatch_response(kTable, "+NOPARSER:1\r\n+CSQ:9,9\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CSQ:9,9\r");
}

namespace {
std::string g_hook_line;
std::string g_hook_rest;
bool g_hook_ends = true;
// The return value tells dispatch whether to stop after the SMS text.
bool sms_hook(ModuleInfo*, std::string_view line, std::string_view rest, const char*) {
  g_hook_line = std::string(line);
  g_hook_rest = std::string(rest);
  return g_hook_ends;
}
}  // namespace

TEST_F(LteDispatch, SmsTextGoesToTheHookWholeAndNowhereElse) {
  struct Case {
    bool hook_ends;
    size_t parsed;  // lines the parsers saw after the text
  };
  // When the hook ends dispatch, no parser runs. Otherwise only the +CSQ line after the text is
  // parsed. In both cases the hook gets the text without CR LF.
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    g_lines.clear();
    ModuleInfo mi{};
    mi.fd = -1;
    mi.sms_pending = 1;
    g_hook_ends = c.hook_ends;
    set_sms_line_hook(sms_hook);
    // A ';' inside the text is text: the line runs to its end.
    dispatch_response(kTable, "\r\nxqmzAT+CSQ;RING;+CPIN:READY\r\n+CSQ:1,1\r\n", &mi, "raw");
    EXPECT_EQ(g_hook_line, "xqmzAT+CSQ;RING;+CPIN:READY");
    EXPECT_EQ(g_hook_rest, "\r\n+CSQ:1,1\r\n");
    EXPECT_EQ(mi.sms_pending, 0);
    EXPECT_EQ(g_lines.size(), c.parsed);
  }
  set_sms_line_hook(nullptr);
}

// Texts that look like module answers are never parsed as such, with or
// without a command step installed.
TEST_F(LteDispatch, SmsTextThatLooksLikeAnswersIsDroppedWithoutHook) {
  // With no hook installed, the SMS line is dropped even when it holds known prefixes or ';', and
  // only the +CSQ line after it is parsed.
  for (const char* body : {"+CLCC:1,1,4,0,0,\"123\",129", "RING", "+CPIN:READY", "+CSQ:31,0;RING",
                           "junk;+CPIN:READY"}) {
    g_lines.clear();
    ModuleInfo mi{};
    mi.fd = -1;
    mi.sms_pending = 1;
    std::string answer = std::string("\r\n") + body + "\r\n+CSQ:7,1\r\n";
    dispatch_response(kTable, answer.c_str(), &mi, nullptr);
    EXPECT_EQ(mi.sms_pending, 0) << body;
    ASSERT_EQ(g_lines.size(), 1u) << body;
    EXPECT_EQ(g_lines[0], "+CSQ:7,1\r") << body;
  }
}

TEST_F(LteDispatch, GarbageBytesNothingCrashes) {
  std::string garbage;
  // The bytes run from 1 upward, leaving out 0 so that c_str() carries the whole string.
  for (int i = 1; i < 256; ++i) {
    garbage.push_back(static_cast<char>(i));
  }
  garbage += "\r\n;;;\r\r\n\n";
  dispatch_response(kTable, garbage.c_str(), nullptr, nullptr);
  dispatch_response(kTable, "", nullptr, nullptr);
  // A null table and empty text make no parser calls.
  dispatch_response(nullptr, "x\r", nullptr, nullptr);
  EXPECT_TRUE(g_lines.empty());  // no known prefix in any of it
  // Nothing of the garbage lingers into the next answer.
  dispatch_response(kTable, "+CSQ:7,1\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CSQ:7,1\r");
}
