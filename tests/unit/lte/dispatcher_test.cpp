#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lte.h"

using namespace kiv::lte;

namespace {

std::vector<std::string> g_lines;
std::vector<std::string> g_rests;

void record(ModuleInfo*, std::string_view line, std::string_view rest) {
  g_lines.emplace_back(line);
  g_rests.emplace_back(rest);
}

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
  EXPECT_EQ(g_rests[0], "\n\r\nOK\r\n");
}

TEST_F(LteDispatch, UnmatchedLineJoinsTheNext) {
  dispatch_response(kTable, "junk\r\n+CPIN:READY\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CPIN:READY\r");  // the parser sees its prefix position
}

TEST_F(LteDispatch, SemicolonSeparatesAndLastLineNeedsTerminator) {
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
bool end_dispatch(ModuleInfo*, std::string_view line, std::string_view, const char*, bool*) {
  g_hook_line = std::string(line);
  return true;
}
}  // namespace

TEST_F(LteDispatch, SmsPendingLineGoesToTheHook) {
  ModuleInfo mi{};
  mi.fd = -1;
  mi.sms_pending = 1;
  set_sms_line_hook(end_dispatch);
  dispatch_response(kTable, "\r\nxqmzAT+CSQ\r\n+CSQ:1,1\r\n", &mi, "raw");
  EXPECT_EQ(g_hook_line, "xqmzAT+CSQ");
  EXPECT_EQ(mi.sms_pending, 0);
  EXPECT_TRUE(g_lines.empty());  // the hook ended the dispatch
  set_sms_line_hook(nullptr);
}

TEST_F(LteDispatch, SmsPendingWithoutHookDispatchesNormally) {
  ModuleInfo mi{};
  mi.fd = -1;
  mi.sms_pending = 1;
  dispatch_response(kTable, "+CSQ:7,1\r\n", &mi, nullptr);
  EXPECT_EQ(mi.sms_pending, 0);
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(LteDispatch, GarbageBytesNothingCrashes) {
  std::string garbage;
  for (int i = 1; i < 256; ++i) {
    garbage.push_back(static_cast<char>(i));
  }
  garbage += "\r\n;;;\r\r\n\n";
  dispatch_response(kTable, garbage.c_str(), nullptr, nullptr);
  dispatch_response(kTable, "", nullptr, nullptr);
  dispatch_response(nullptr, "x\r", nullptr, nullptr);
  EXPECT_TRUE(g_lines.empty());  // no known prefix in any of it
  // Nothing of the garbage lingers into the next answer.
  dispatch_response(kTable, "+CSQ:7,1\r\n", nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "+CSQ:7,1\r");
}
