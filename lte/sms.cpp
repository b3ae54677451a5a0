// SMS and calls: the GB2312 / UCS-2 conversion, sending with the failure
// accounting, the received-message headers, the SMS command step through the
// AT command engine with its answer by SMS, and the caller identification.
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kiv/at.h"
#include "kiv/hex.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/status_package.h"
#include "kiv/time.h"
#include "lte.h"

namespace kiv::lte {
namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
constexpr size_t kTextModeMax = 140;  // bytes of a text-mode message
constexpr size_t kReplyMax = 139;     // characters of an SMS command's answer
constexpr int kCmgsTicks = 75;        // read cycles for the "+CMGS" confirmation

// SMS commands handed to the AT engine whose answer has not been posted yet.
std::atomic<int> g_in_flight{0};

// Storage index of the message last asked for with AT+CMGR (-1: none); the
// message is deleted once its text has been read.
int g_read_index = -1;

// ---- character sets ------------------------------------------------------------

// One iconv descriptor per direction, opened on first use; iconv keeps state
// per descriptor, so each conversion is serialised.
class Converter {
 public:
  Converter(const char* to, const char* from) : to_(to), from_(from) {}
  // Converts one character's bytes; false when it has no mapping.
  bool one(const unsigned char* in, size_t in_len, unsigned char* out, size_t out_len, size_t& written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      cd_ = ::iconv_open(to_, from_);
      if (cd_ == reinterpret_cast<iconv_t>(-1)) {
        return false;
      }
    }
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    char* op = reinterpret_cast<char*>(out);
    size_t il = in_len;
    size_t ol = out_len;
    if (::iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) {
      return false;
    }
    written = out_len - ol;
    return true;
  }

 private:
  const char* to_;
  const char* from_;
  std::mutex mutex_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

Converter& gb_to_ucs() {
  static Converter c("UCS-2BE", "GB2312");
  return c;
}
Converter& ucs_to_gb() {
  static Converter c("GB2312", "UCS-2BE");
  return c;
}

bool is_hex_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kiv::hex_value(c) >= 0; });
}

// UCS-2 numbers and texts go to the module as uppercase hexadecimal.
std::string hex_upper(std::string_view bytes) { return kiv::hex_encode(bytes, kiv::HexCase::Upper); }

// Characters allowed in a phone number written into "AT+CMGS=".
bool valid_phone(std::string_view phone) {
  return !phone.empty() && phone.size() <= 20 &&
         std::all_of(phone.begin(), phone.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#';
         });
}

}  // namespace

std::string gb2312_to_ucs2be(std::string_view gb) {
  std::string out;
  out.reserve(gb.size() * 2);
  const auto* p = reinterpret_cast<const unsigned char*>(gb.data());
  const auto* end = p + gb.size();
  while (p < end) {
    if (*p < 0x80) {
      out += '\0';
      out += static_cast<char>(*p++);
      continue;
    }
    unsigned char u[4];
    size_t n = 0;
    if (p + 1 < end && gb_to_ucs().one(p, 2, u, sizeof u, n) && n == 2) {
      out.append(reinterpret_cast<const char*>(u), 2);
      p += 2;
      continue;
    }
    // No mapping (or a lone lead byte): the white square, one input byte
    // or pair used up.
    out += '\x25';
    out += '\xA1';
    p += (p + 1 < end && p[1] >= 0xA1) ? 2 : 1;
  }
  return out;
}

std::string ucs2be_to_gb2312(std::string_view ucs) {
  std::string out;
  out.reserve(ucs.size());
  const auto* p = reinterpret_cast<const unsigned char*>(ucs.data());
  for (size_t i = 0; i + 1 < ucs.size(); i += 2) {
    if (p[i] == 0 && p[i + 1] < 0x80) {
      out += static_cast<char>(p[i + 1]);
      continue;
    }
    unsigned char g[4];
    size_t n = 0;
    if (ucs_to_gb().one(p + i, 2, g, sizeof g, n) && n >= 1) {
      out.append(reinterpret_cast<const char*>(g), n);
    } else {
      out += '\xA1';
      out += '\xF5';
    }
  }
  return out;
}

// ---- sending ---------------------------------------------------------------------

int sms_send(const ModuleDriver& drv, ModuleInfo* mi, const char* phone, const char* text) {
  LTE_SLOT_CHECK(mi);
  if (phone == nullptr || text == nullptr || !valid_phone(phone)) {
    // The number is written into the command line: nothing but a number.
    LTE_LOG(3, "SMS not sent: bad phone number\n");
    return kSlotFailed;
  }
  const SmsSendStyle& style = drv.sms;
  int type = mi->sms_type;
  if (style.gsm_only && type != 0) {
    LTE_LOG(3, "Mode not is CHSET_GSM!\n");
    return kSlotFailed;
  }
  module_info_set("sms_flag", "0");
  if (style.gsm_only) {
    LTE_LOG(3, "Send msg to %s!\n", phone);
  }
  std::string cmd;
  std::string body;
  if (type == 1) {
    cmd = "AT+CMGS=\"";
    for (const char* c = phone; *c != '\0'; ++c) {
      cmd += "00" + hex_upper(std::string_view(c, 1));
    }
    cmd += "\"\r";
    body = hex_upper(gb2312_to_ucs2be(text));
  } else {
    LTE_LOG(7, "Send msg to phone");
    cmd = std::string("AT+CMGS=\"") + phone + "\"\r";
    // Ctrl-Z ends the text and ESC cancels it: inside the text they would
    // let the rest reach the module as commands.
    body.assign(text, std::min(std::strlen(text), kTextModeMax));
    std::replace_if(body.begin(), body.end(), [](char c) { return c == kCtrlZ || c == kEsc; }, '?');
  }
  com_write_text(mi->fd, cmd);
  lte_pause_ms(style.prompt_wait_ms);
  body += kCtrlZ;
  com_write_text(mi->fd, body);
  lte_pause_ms(500);

  // The confirmation may come behind other traffic (received messages in a
  // burst): what is read meanwhile is dispatched, never dropped.
  std::string got;
  bool confirmed = false;
  bool refused = false;
  for (int i = 0; i < kCmgsTicks && !confirmed && !refused; ++i) {
    char chunk[kAnswerSize];
    if (com_read_once(mi->fd, chunk, sizeof chunk) <= 0) {
      lte_pause_ms(200);
      continue;
    }
    got += chunk;
    size_t ref = got.find("+CMGS");
    confirmed = ref != std::string::npos && got.find_first_of("\r\n", ref) != std::string::npos;
    refused = got.find("\r\nERROR\r\n") != std::string::npos || got.find("+CMS ERROR") != std::string::npos;
    size_t end = got.find_last_of("\r\n");
    if (!confirmed && !refused && end != std::string::npos && got.size() > kAnswerSize / 2) {
      dispatch_read(drv.responses, mi, got.substr(0, end + 1).c_str());
      got.erase(0, end + 1);
    }
  }
  dispatch_read(drv.responses, mi, got.c_str());
  if (!confirmed) {
    // A module still waiting for text takes ESC as "cancel".
    com_write_text(mi->fd, std::string_view(&kEsc, 1));
    std::printf("Recive data: [%s]\n", sms_redact(got).c_str());
    return kSlotFailed;
  }
  module_info_set("sms_flag", "1");
  return kSlotDone;
}

namespace {

// Sends once through the driver; true when the module confirmed it with a
// positive reference.
bool send_confirmed(ModuleInfo* mi, const ModuleDriver* driver, const LteRequest& req) {
  mi->cmgs_ref = 0;
  if (driver->cb_ModuleSendSMS == nullptr) {
    return false;
  }
  driver->cb_ModuleSendSMS(*driver, mi, req.phone, req.text);
  return mi->cmgs_ref > 0;
}

void send_with_accounting(ModuleInfo* mi, ApnSettings* s, const ModuleDriver* driver, const LteRequest& req) {
  const bool same_module = std::strcmp(mi->imei, s->sms_imei) == 0 && std::strcmp(mi->iccid, s->sms_iccid) == 0;
  if (s->sms_fail_cnt >= s->sms_fail_max && same_module) {
    std::printf("Do not send sms due to send failed has reach max time!\n");
    LTE_LOG(3, "Do not send sms due to send failed has reach max time!\n");
    return;
  }
  if (send_confirmed(mi, driver, req)) {
    s->sms_state = 0;
    copy_text(s->sms_imei, mi->imei);
    copy_text(s->sms_iccid, mi->iccid);
    if (s->sms_fail_cnt != 0) {
      s->sms_fail_cnt = 0;
      module_info_set("sms_fail_cnt", "0");
    }
    return;
  }
  if (std::strcmp(mi->imei, s->sms_imei) != 0) {
    copy_text(s->sms_imei, mi->imei);
    s->sms_fail_cnt = 0;
    module_info_set("sms_imei", s->sms_imei);
  } else if (std::strcmp(mi->iccid, s->sms_iccid) == 0 && s->sms_state == 0) {
    // Only the first failure after a success escapes: the next ones count.
    s->sms_state = -1;
    std::printf("this module and simcard is support SMS, so break!\n");
    LTE_LOG(3, "this module and simcard is support SMS, so break!\n");
    return;
  }
  if (std::strcmp(mi->iccid, s->sms_iccid) != 0) {
    copy_text(s->sms_iccid, mi->iccid);
    s->sms_fail_cnt = 0;
    module_info_set("sms_iccid", s->sms_iccid);
  }
  ++s->sms_fail_cnt;
  module_info_set_int("sms_fail_cnt", s->sms_fail_cnt);
  s->sms_state = -1;
  LTE_LOG(3, "SMS to %s not confirmed, %d failed in a row\n", req.phone, s->sms_fail_cnt);
}

void sms_test(ModuleInfo* mi, ApnSettings* s, const ModuleDriver* driver, const LteRequest& req) {
  bool ok = send_confirmed(mi, driver, req);
  kiv::status_set("kiv_info.info.smstest", ok ? "success" : "fail");
  if (ok) {
    s->sms_state = 0;
    copy_text(s->sms_imei, mi->imei);
    copy_text(s->sms_iccid, mi->iccid);
  }
}

}  // namespace

void sms_serve_request(ModuleInfo* mi, ApnSettings* s, const ModuleDriver* driver, const LteRequest& req) {
  if (driver == nullptr) {
    LTE_LOG(3, "SMS request to %s dropped: no module\n", req.phone);
    return;
  }
  if (req.cmd == LTE_REQ_SEND_SMS) {
    send_with_accounting(mi, s, driver, req);
  } else if (req.cmd == LTE_REQ_SMS_TEST) {
    sms_test(mi, s, driver, req);
  }
}

// ---- receiving --------------------------------------------------------------------

std::string sms_redact(std::string_view answer) {
  // The line after a received-message header is the message's text, which
  // may hold the command password: logs show its length only. What else the
  // module sends back (the echo of an outgoing answer such as "+CMDPW:...")
  // is masked as every log line is.
  static const char* const kHeaders[] = {"+CMT:", "^HCMT:", "$QCMT:", "+CMGR:"};
  std::string out;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t header = std::string_view::npos;
    for (const char* h : kHeaders) {
      header = std::min(header, answer.find(h, pos));
    }
    if (header == std::string_view::npos) {
      break;
    }
    size_t eol = answer.find_first_of("\r\n", header);
    if (eol == std::string_view::npos) {
      break;
    }
    size_t body = answer.find_first_not_of("\r\n", eol);
    if (body == std::string_view::npos) {
      break;
    }
    size_t body_end = answer.find_first_of("\r\n", body);
    if (body_end == std::string_view::npos) {
      body_end = answer.size();
    }
    out.append(answer.substr(pos, body - pos));
    out += "<sms text, " + std::to_string(body_end - body) + " bytes>";
    pos = body_end;
  }
  out.append(answer.substr(pos));
  return kiv::log_mask_secrets(out);
}

namespace {

void sms_header(ModuleInfo* mi, const char* sender) {
  std::string from = sender;
  if (mi->sms_type == 1) {
    from = ucs2be_to_gb2312(kiv::hex_decode_prefix(sender));
  }
  copy_text(mi->sms_phone, from);
  std::printf("sms_phone = %s\n", mi->sms_phone);
  LTE_LOG(6, "sms_phone = %s\n", mi->sms_phone);
  mi->sms_pending = 1;
}

// The text line of the received message in the raw answer (spaces kept):
// the first line from raw on whose text without spaces is `line`. raw points
// at the header when it came in the same answer, else at the answer's start.
std::string raw_body(const char* raw, std::string_view line) {
  std::string_view r(raw);
  size_t pos = 0;
  while (pos < r.size()) {
    size_t end = r.find_first_of("\r\n", pos);
    std::string_view candidate = r.substr(pos, end == std::string_view::npos ? r.size() - pos : end - pos);
    std::string compact(candidate);
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    if (!compact.empty() && compact == line) {
      return std::string(candidate);
    }
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return {};
}

void delete_read_message(ModuleInfo* mi) {
  if (g_read_index < 0 || mi->fd < 0) {
    return;
  }
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "AT+CMGD=%d\r\n", g_read_index);
  com_write_text(mi->fd, cmd);
  g_read_index = -1;
}

// The engine's answer: posted to our own queue as an ordinary send request.
void sms_reply(AtCmdRequest* req, void* user) {
  auto* copy = static_cast<ModuleInfo*>(user);
  if (copy != nullptr && req != nullptr) {
    LteRequest out{};
    out.cmd = LTE_REQ_SEND_SMS;
    const char* answer = req->resp != nullptr ? req->resp : "";
    out.len = static_cast<int32_t>(std::strlen(answer));
    copy_text(out.text, std::string_view(answer).substr(0, kReplyMax));
    copy_text(out.phone, std::string_view(copy->sms_phone).substr(0, sizeof(out.phone) - 1));
    LTE_LOG(6, "SMS phone = %s\n", out.phone);
    std::printf("SMS phone = %s\n", out.phone);
    if (kiv::msg_client_send(&copy->reply_client, &out, static_cast<int>(sizeof out)) != 0) {
      LTE_LOG(3, "SMS answer to %s not queued\n", out.phone);
    }
  }
  if (req != nullptr) {
    delete[] req->resp;
  }
  delete copy;
  --g_in_flight;
}

}  // namespace

void parse_cmt(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[64];
  if (mi == nullptr || count_fields(line) < 1 || get_field(1, line, f, sizeof f) != 0 || f[0] == '\0') {
    return;
  }
  sms_header(mi, f);
}

void parse_cmgr(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[64];
  if (mi == nullptr || count_fields(line) < 4 || get_field(2, line, f, sizeof f) != 0 || f[0] == '\0') {
    return;
  }
  sms_header(mi, f);
}

void parse_cmti(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[16];
  if (mi == nullptr || count_fields(line) < 2 || get_field(2, line, f, sizeof f) != 0 || f[0] == '\0' ||
      std::strspn(f, "0123456789") != std::strlen(f) || std::strlen(f) > 6) {
    return;
  }
  g_read_index = std::atoi(f);
  char cmd[32];
  std::snprintf(cmd, sizeof cmd, "AT+CMGR=%d\r\n", g_read_index);
  if (mi->fd >= 0) {
    com_write_text(mi->fd, cmd);
  }
}

bool sms_command_step(ModuleInfo* mi, std::string_view line, std::string_view, const char* raw) {
  // Every outcome continues the dispatch: the lines after this message
  // (further messages, the exchange's own answer) are still read.
  delete_read_message(mi);
  std::printf("SMS = <%zu bytes>\n", line.size());
  LTE_LOG(6, "SMS = <%zu bytes>\n", line.size());
  std::string text = raw != nullptr ? raw_body(raw, line) : std::string();
  if (mi->sms_type == 1 && !text.empty() && text.size() % 4 == 0 && is_hex_text(text)) {
    text = ucs2be_to_gb2312(kiv::hex_decode_prefix(text));
  }
  std::string compact = text;
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  const std::string_view pw(mi->cmdpw);
  // An empty password never matches; any text before it makes it fail.
  size_t at = text.find(pw);
  if (pw.empty() || compact.compare(0, pw.size(), pw) != 0 || at == std::string::npos) {
    LTE_LOG(3, "command password is error!\n");
    return false;
  }
  std::string command = text.substr(at + pw.size());
  // "xqmz AT+VER" as a person types it: blanks before the command go.
  command.erase(0, std::min(command.size(), command.find_first_not_of(" \t")));
  if (command.empty()) {
    LTE_LOG(6, "SMS without a command\n");
    return false;
  }
  // The password in front is gone; a command that sets one (AT+CMDPW=...)
  // still holds a new one.
  const std::string shown = kiv::log_mask_secrets(command);
  std::printf("SMS = %s\n", shown.c_str());
  LTE_LOG(6, "SMS = %s\n", shown.c_str());

  AtCmdRequest req{};
  copy_text(req.text, sizeof(req.text) - 2, command);
  std::strcat(req.text, "\r\n");
  req.resp = new (std::nothrow) char[AT_RESP_SIZE]();
  auto* copy = new (std::nothrow) ModuleInfo(*mi);
  if (req.resp == nullptr || copy == nullptr) {
    delete[] req.resp;
    delete copy;
    return false;
  }
  req.resp_size = AT_RESP_SIZE;
  req.source = AT_SOURCE_SMS;  // held to the remote callers' rules
  ++g_in_flight;
  if (AtCmd_CmdHandler_Callback(&req, sms_reply, copy) != 0) {
    LTE_LOG(3, "SMS command not started\n");
    delete[] req.resp;
    delete copy;
    --g_in_flight;
  }
  return false;
}

bool sms_commands_drain(uint64_t max_wait_ms) {
  const uint64_t until = kiv::mono_ms() + max_wait_ms;
  while (g_in_flight.load() > 0) {
    if (kiv::mono_ms() >= until) {
      return false;
    }
    kiv::sleep_ms(10);
  }
  return true;
}

// ---- calls ---------------------------------------------------------------------------

void parse_ring(ModuleInfo* mi, std::string_view, std::string_view) {
  if (mi != nullptr && mi->fd >= 0) {
    com_write_text(mi->fd, "AT+CLCC\r\n\r\n");
  }
}

void parse_ring_nl668(ModuleInfo* mi, std::string_view, std::string_view) {
  if (mi != nullptr && mi->fd >= 0) {
    com_write_text(mi->fd, "AT+CLCC\r\n");
  }
}

void parse_clcc(ModuleInfo* mi, std::string_view line, std::string_view) {
  if (mi == nullptr || count_fields(line) < 6) {
    return;
  }
  char mode[8];
  char number[40];
  get_field(4, line, mode, sizeof(mode));
  get_field(6, line, number, sizeof(number));
  if (std::strcmp(mode, "0") != 0 || number[0] == '\0' || std::strcmp(number, "\"\"") == 0) {
    return;
  }
  std::string num(number);
  num.erase(std::remove(num.begin(), num.end(), '"'), num.end());
  std::printf("phone = %s\n", num.c_str());
  LTE_LOG(6, "phone = %s\n", num.c_str());
  send_event(EVENT_CALLREBOOT, num.c_str());
}

}  // namespace kiv::lte
