// SMS: character sets, what a send writes to the module (a socket pair
// stands in for the port), the failure accounting with a scripted driver,
// and the SMS command step with its answer posted to "lteserver".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kiv/msg_queue.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// The C library's GB2312 converter is a loadable module; the emulated run of
// the router build has the cross C library without its modules.
bool gb2312_converter_present() {
  iconv_t cd = iconv_open("UCS-2BE", "GB2312");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  iconv_close(cd);
  return true;
}

#define SKIP_WITHOUT_GB2312()                                                   \
  if (!gb2312_converter_present()) {                                            \
    GTEST_SKIP() << "this C library has no GB2312 converter module installed";   \
  }

TEST(LteSmsText, Gb2312AndUcs2BothWaysWithTheirFallbacks) {
  SKIP_WITHOUT_GB2312();
  // "ni hao" and ASCII; a code of an unassigned GB2312 row and a lone lead
  // byte become the white square; a UCS-2 character GB2312 lacks becomes A1F5.
  EXPECT_EQ(gb2312_to_ucs2be("\xC4\xE3\xBA\xC3" "A"), std::string("\x4F\x60\x59\x7D\x00\x41", 6));
  EXPECT_EQ(gb2312_to_ucs2be("\xAA\xA1"), "\x25\xA1");
  EXPECT_EQ(gb2312_to_ucs2be("x\xC4"), std::string("\x00x\x25\xA1", 4));
  EXPECT_EQ(ucs2be_to_gb2312(std::string("\x4F\x60\x59\x7D\x00\x41", 6)), "\xC4\xE3\xBA\xC3" "A");
  EXPECT_EQ(ucs2be_to_gb2312(std::string("\x0E\x01\x00", 3)), "\xA1\xF5");  // odd last byte dropped
}

TEST(LteSmsText, ReceivedTextsAreLeftOutOfLogs) {
  EXPECT_EQ(sms_redact("\r\n+CMT: \"+86139\",,\"26/01/01\"\r\nxqmzAT+VER\r\n\r\nOK\r\n"),
            "\r\n+CMT: \"+86139\",,\"26/01/01\"\r\n<sms text, 10 bytes>\r\n\r\nOK\r\n");
  EXPECT_EQ(sms_redact("+CMGR: 1,2,3,4\r\nsecret"), "+CMGR: 1,2,3,4\r\n<sms text, 6 bytes>");
  EXPECT_EQ(sms_redact("+CSQ: 1,2\r\n"), "+CSQ: 1,2\r\n");
  // The module's echo of an outgoing SMS command answer that reports a
  // password: the value is masked as in every log line.
  EXPECT_EQ(sms_redact("> \r\n+CMDPW:n3wPass\r\n;\r\nOK\r\n\x1a\r\n+CMGS: 7\r\n"),
            "> \r\n+CMDPW:******\r\n;\r\nOK\r\n\x1a\r\n+CMGS: 7\r\n");
}

class LteSmsSend : public ::testing::Test {
 protected:
  void SetUp() override {
    module_info_reset();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mi.fd = sv[0];
    module_side = sv[1];
    ::fcntl(mi.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(module_side, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    ::close(mi.fd);
    ::close(module_side);
  }
  void answer(const std::string& a) { ASSERT_EQ(::write(module_side, a.data(), a.size()), static_cast<ssize_t>(a.size())); }
  std::string written() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(module_side, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  kiv::test::Sandbox sb;
  ModuleInfo mi{};
  int module_side = -1;
};

TEST_F(LteSmsSend, TextModeCannotEndTheTextEarly) {
  mi.sms_type = 0;
  answer("\r\n> \r\n+CMGS: 5\r\n\r\nOK\r\n");
  std::string text = "a\x1A" "AT+CFUN=0\r\x1B" + std::string(200, 'x');
  ASSERT_EQ(sms_send(kEc20Driver, &mi, "+8613800000000", text.c_str()), 0);
  std::string body = "a?AT+CFUN=0\r?" + std::string(140 - 13, 'x');
  EXPECT_EQ(written(), "AT+CMGS=\"+8613800000000\"\r" + body + "\x1A");
  EXPECT_EQ(mi.cmgs_ref, 5);
  EXPECT_EQ(module_info_get("sms_flag"), "1");
}

TEST_F(LteSmsSend, Ucs2ModeHexEncodesNumberAndText) {
  SKIP_WITHOUT_GB2312();
  mi.sms_type = 1;
  answer("\r\n> \r\n+CMGS: 6\r\n\r\nOK\r\n");
  ASSERT_EQ(sms_send(kEc20Driver, &mi, "10086", "\xC4\xE3\xBA\xC3" "A"), 0);
  EXPECT_EQ(written(), "AT+CMGS=\"00310030003000380036\"\r4F60597D0041\x1A");
}

TEST_F(LteSmsSend, RefusedNumbersAndSetsWriteNothing) {
  mi.sms_type = 0;
  for (const char* phone : {"1\";AT+CFUN=0;\"", "", "123456789012345678901", "1 2"}) {
    EXPECT_EQ(sms_send(kEc20Driver, &mi, phone, "x"), -1) << phone;
  }
  mi.sms_type = 1;
  EXPECT_EQ(sms_send(kNl668Driver, &mi, "10086", "x"), -1);  // the GSM set only
  EXPECT_EQ(written(), "");
}

// No confirmation: the send fails, sms_flag stays "0", and ESC cancels a
// prompt the module may still hold.
TEST_F(LteSmsSend, UnconfirmedSendCancelsThePrompt) {
  mi.sms_type = 0;
  answer("\r\n> ");
  EXPECT_EQ(sms_send(kEc20Driver, &mi, "10086", "hi"), -1);
  EXPECT_EQ(written(), "AT+CMGS=\"10086\"\rhi\x1A\x1B");
  EXPECT_EQ(module_info_get("sms_flag"), "0");
  EXPECT_EQ(mi.cmgs_ref, 0);
}

// ---- failure accounting ----------------------------------------------------

int g_sends = 0;
bool g_confirm = false;
int scripted_send(const ModuleDriver&, ModuleInfo* mi, const char*, const char*) {
  ++g_sends;
  mi->cmgs_ref = g_confirm ? 9 : 0;
  return g_confirm ? 0 : -1;
}
const ModuleDriver kSmsDriver{.cb_ModuleSendSMS = scripted_send};

class LteSmsAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    module_info_reset();
    sb.write("/tmp/kiv_info", "\nconfig kiv 'info'\n");
    std::strcpy(mi.imei, "860000000000001");
    std::strcpy(mi.iccid, "8986000000000001");
    s.sms_fail_max = 2;
    s.sms_state = -1;
    g_sends = 0;
  }
  void send(bool confirm, int32_t cmd = LTE_REQ_SEND_SMS) {
    g_confirm = confirm;
    LteRequest req{};
    req.cmd = cmd;
    std::strcpy(req.text, "t");
    std::strcpy(req.phone, "10086");
    sms_serve_request(&mi, &s, &kSmsDriver, req);
  }
  kiv::test::Sandbox sb;
  ModuleInfo mi{};
  ApnSettings s{};
};

TEST_F(LteSmsAccounting, LimitHoldsUntilTheSimChanges) {
  send(false);
  send(false);
  EXPECT_EQ(s.sms_fail_cnt, 2);
  EXPECT_EQ(module_info_get("sms_fail_cnt"), "2");
  EXPECT_EQ(module_info_get("sms_iccid"), "8986000000000001");
  send(true);  // dropped: not even tried
  EXPECT_EQ(g_sends, 2);
  // A confirmed SMS test does not lower the count.
  send(true, LTE_REQ_SMS_TEST);
  EXPECT_EQ(g_sends, 3);
  EXPECT_EQ(s.sms_fail_cnt, 2);
  kiv::uci::Context ctx;
  ctx.confdir = "/tmp";
  std::string v;
  kiv::uci::get(ctx, "kiv_info.info.smstest", v);
  EXPECT_EQ(v, "success");
  std::strcpy(mi.iccid, "8986000000000002");
  send(false);
  EXPECT_EQ(g_sends, 4);
  EXPECT_EQ(s.sms_fail_cnt, 1);
  EXPECT_EQ(module_info_get("sms_iccid"), "8986000000000002");
}

// A module and SIM that sent before escape counting once after a success.
TEST_F(LteSmsAccounting, OneFailureAfterASuccessIsNotCounted) {
  send(false);
  send(true);
  EXPECT_EQ(s.sms_fail_cnt, 0);
  EXPECT_EQ(module_info_get("sms_fail_cnt"), "0");
  send(false);
  EXPECT_EQ(s.sms_fail_cnt, 0);
  send(false);
  EXPECT_EQ(s.sms_fail_cnt, 1);
  // Another module: its count starts over.
  std::strcpy(mi.imei, "860000000000002");
  send(false);
  EXPECT_EQ(s.sms_fail_cnt, 1);
  EXPECT_EQ(module_info_get("sms_imei"), "860000000000002");
}

TEST_F(LteSmsAccounting, NoDriverDropsTheRequest) {
  LteRequest req{};
  req.cmd = LTE_REQ_SEND_SMS;
  sms_serve_request(&mi, &s, nullptr, req);
  EXPECT_EQ(g_sends, 0);
}

// ---- the command step ---------------------------------------------------------

class LteSmsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.write("/etc/ver", "V9.8.7\n");
    ASSERT_EQ(kiv::msg_service_init(&server, "lteserver"), 0);
    ASSERT_EQ(kiv::msg_client_init(&client, "lteclient", "lteserver"), 0);
    client.mtype = 1;
    mi.reply_client = client;
    mi.fd = -1;
    std::strcpy(mi.cmdpw, "xqmz");
    std::strcpy(mi.sms_phone, "+8613912345678");
  }
  void TearDown() override {
    sms_commands_drain(5000);
    kiv::msg_client_destroy(&client);
    kiv::msg_service_destroy(&server);
  }
  // Runs the step for a message text (spaces as received); the answer
  // posted, if any, within a bounded wait.
  bool step(const std::string& body, LteRequest& out) {
    std::string raw = "\r\n+CMT: \"+8613912345678\",,\"26/01/01,00:00:00+00\"\r\n" + body + "\r\n";
    std::string line = body;
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    std::string header_on = raw.substr(raw.find("+CMT:"));
    EXPECT_FALSE(sms_command_step(&mi, line, "", header_on.c_str()));
    sms_commands_drain(5000);
    for (int i = 0; i < 50; ++i) {
      if (kiv::msg_service_recv_onwait(&server, &out, static_cast<int>(sizeof out)) >= 0) {
        return true;
      }
      kiv::sleep_ms(10);
    }
    return false;
  }

  kiv::test::Sandbox sb;
  kiv::msg_handle server{};
  kiv::msg_handle client{};
  ModuleInfo mi{};
};

TEST_F(LteSmsCommand, PasswordThenCommandIsAnsweredToTheSender) {
  LteRequest out{};
  ASSERT_TRUE(step("xqmzAT+VER", out));
  EXPECT_EQ(out.cmd, LTE_REQ_SEND_SMS);
  EXPECT_STREQ(out.phone, "+8613912345678");
  EXPECT_NE(std::string(out.text).find("+VER:V9.8.7"), std::string::npos) << out.text;
  // A long answer is cut to 139 characters; len keeps the whole length.
  ASSERT_TRUE(step("xqmz AT+H", out));
  EXPECT_EQ(std::strlen(out.text), 139u);
  EXPECT_GT(out.len, 139);
}

TEST_F(LteSmsCommand, WrongEmptyOrPrefixOnlyPasswordsRunNothing) {
  LteRequest out{};
  for (const char* body : {"xqmAT+VER", "XQMZAT+VER", "a xqmzAT+VER", "xq mzAT+VER", "xqmz", ""}) {
    EXPECT_FALSE(step(body, out)) << body;
  }
  mi.cmdpw[0] = '\0';
  EXPECT_FALSE(step("AT+VER", out));
  EXPECT_FALSE(step("xqmzAT+VER", out));
}

}  // namespace
