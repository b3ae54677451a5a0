// AT commands of the DTU settings: read and write the package kiv_dtu.
//
// Set forms check every parameter first and write the command's keys only
// when all pass; query and execute forms answer from the stored values; the
// test form is refused. Values are stored byte for byte as given.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "handlers.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/validate.h"

namespace {

constexpr size_t kTextCap = 512;  // capacity of a word or text read

// Text of a stored option ("" when unset or longer than the buffer).
struct Value {
  char text[1024] = {};
  explicit Value(const char* path) { Para_Get_type(path, text, sizeof text, PARA_TYPE_TEXT); }
  bool empty() const { return text[0] == '\0'; }
  bool is(const char* word) const { return std::strcmp(text, word) == 0; }
};

uint16_t read_u16(const char* path) {
  uint16_t v = 0;
  Para_Get_type(path, &v, sizeof v, PARA_TYPE_U16);
  return v;
}

int32_t read_i32(const char* path) {
  int32_t v = 0;
  Para_Get_type(path, &v, sizeof v, PARA_TYPE_I32);
  return v;
}

void write_text(const char* path, const char* value) { Para_Set_type(path, value, 0, PARA_TYPE_TEXT); }
void write_u8(const char* path, uint8_t v) { Para_Set_type(path, &v, sizeof v, PARA_TYPE_U8); }
void write_u16(const char* path, uint16_t v) { Para_Set_type(path, &v, sizeof v, PARA_TYPE_U16); }
void write_i32(const char* path, int32_t v) { Para_Set_type(path, &v, sizeof v, PARA_TYPE_I32); }

// Parameter idx as text that fits cap bytes (terminator included).
bool text_param(const AtCmdContext* ctx, int idx, char* dst, size_t cap) {
  return AtCmd_GetPara(idx, ctx->params, dst, cap, PARA_TYPE_TEXT) == 1;
}

// Parameter idx as a decimal integer within [lo, hi] (16-bit conversion when
// hi fits 16 bits, else 32-bit).
bool int_param(const AtCmdContext* ctx, int idx, uint32_t lo, uint32_t hi, uint32_t& out) {
  if (hi < 65536) {
    uint16_t v = 0;
    if (AtCmd_GetPara(idx, ctx->params, &v, sizeof v, PARA_TYPE_U16) != 1) {
      return false;
    }
    out = v;
  } else if (AtCmd_GetPara(idx, ctx->params, &out, sizeof out, PARA_TYPE_I32) != 1) {
    return false;
  }
  return out >= lo && out <= hi;
}

// One of the words, compared with AtCmd_CmpPara (case folded inside the DTU
// daemon, which then stores the upper-case text).
bool word_in(char* text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (AtCmd_CmpPara(text, w) == 1) {
      return true;
    }
  }
  return false;
}

// One of the words, compared exactly.
bool exact_in(const char* text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (std::strcmp(text, w) == 0) {
      return true;
    }
  }
  return false;
}

bool text_len_in(const char* text, size_t lo, size_t hi) {
  size_t n = std::strlen(text);
  return n >= lo && n <= hi;
}

bool ends_with(const char* text, std::string_view tail) {
  std::string_view t(text);
  return t.size() >= tail.size() && t.substr(t.size() - tail.size()) == tail;
}

bool is_hex_text(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool server_ok(const char* text) {
  return kiv::CheckData_Ipaddr(text) == 1 || kiv::CheckData_Hostname(text) == 1;
}

// How a word setting answers a read.
enum class ReadAs {
  Value,         // "+NAME:<value>"
  ValueOrErr,    // "+NAME:<value>", ERR:4 when unset or empty
  OnOff,         // "+NAME:ON" when the value is ON, else "+NAME:OFF"
  WordOrErr,     // "+NAME:<value>" when it is one of the words, else ERR:4
};

// A one-parameter setting whose value is one of a few words.
int word_setting(AtCmdContext* ctx, const char* name, const char* path,
                 std::initializer_list<const char*> words, ReadAs read_as) {
  if (ctx->type == AT_CMD_SET) {
    char v[kTextCap];
    if (ctx->count != 1 || !text_param(ctx, 1, v, sizeof v) || !word_in(v, words)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text(path, v);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value v(path);
  switch (read_as) {
    case ReadAs::Value:
      break;
    case ReadAs::ValueOrErr:
      if (v.empty()) {
        return atcmd_respond(AT_ERR4, ctx);
      }
      break;
    case ReadAs::OnOff:
      return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", name, v.is("ON") ? "ON" : "OFF");
    case ReadAs::WordOrErr:
      if (!exact_in(v.text, words)) {
        return atcmd_respond(AT_ERR4, ctx);
      }
      break;
  }
  return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", name, v.text);
}

// A one-parameter free text of lo..hi characters, optionally with a fixed tail.
int text_setting(AtCmdContext* ctx, const char* name, const char* path, size_t lo, size_t hi,
                 std::string_view tail, bool empty_is_error) {
  if (ctx->type == AT_CMD_SET) {
    std::string v(hi + 1, '\0');
    if (ctx->count != 1 || !text_param(ctx, 1, v.data(), v.size()) || !text_len_in(v.c_str(), lo, hi) ||
        !ends_with(v.c_str(), tail)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text(path, v.c_str());
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value v(path);
  if (empty_is_error && v.empty()) {
    return atcmd_respond(AT_ERR4, ctx);
  }
  return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", name, v.text);
}

// A one-parameter integer lo..hi. The read answers with fmt, given either the
// stored text or the stored integer.
enum class IntKey { U16, I32 };
int int_setting(AtCmdContext* ctx, const char* name, const char* path, uint32_t lo, uint32_t hi,
                IntKey key, bool read_as_text, const char* tail) {
  if (ctx->type == AT_CMD_SET) {
    uint32_t v = 0;
    if (ctx->count != 1 || !int_param(ctx, 1, lo, hi, v)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    if (key == IntKey::U16) {
      write_u16(path, static_cast<uint16_t>(v));
    } else {
      write_i32(path, static_cast<int32_t>(v));
    }
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  if (read_as_text) {
    Value v(path);
    return atcmd_respondf(ctx, "\r\n+%s:%s%s", name, v.text, tail);
  }
  int value = key == IntKey::U16 ? read_u16(path) : read_i32(path);
  return atcmd_respondf(ctx, "\r\n+%s:%d%s", name, value, tail);
}

// AT+SOCKA .. AT+SOCKD: protocol, server, port.
int sock_setting(AtCmdContext* ctx, char letter, bool allow_tcps) {
  const std::string prefix = std::string("kiv_dtu.socket.s") + static_cast<char>(letter - 'A' + 'a') + "_";
  const std::string type_key = prefix + "type", server_key = prefix + "server", port_key = prefix + "port";
  if (ctx->type == AT_CMD_SET) {
    char proto[10];
    char server[65];
    uint16_t port = 0;
    bool ok = ctx->count == 3 && text_param(ctx, 1, proto, sizeof proto) &&
              (exact_in(proto, {"TCPC", "UDPC", "UDPS"}) || (allow_tcps && std::strcmp(proto, "TCPS") == 0)) &&
              text_param(ctx, 2, server, sizeof server) && server_ok(server) &&
              AtCmd_GetPara(3, ctx->params, &port, sizeof port, PARA_TYPE_U16) == 1 && port != 0;
    if (!ok) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text(type_key.c_str(), proto);
    write_text(server_key.c_str(), server);
    write_u16(port_key.c_str(), port);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  char type[kTextCap] = "";
  char server[kTextCap] = "";
  Para_Get_type(type_key.c_str(), type, sizeof type, PARA_TYPE_TEXT);
  Para_Get_type(server_key.c_str(), server, sizeof server, PARA_TYPE_TEXT);
  uint16_t port = read_u16(port_key.c_str());
  return atcmd_respondf(ctx, "\r\n+SOCK%c:%s,%s,%d\r\n", letter, type, server, port);
}

// AT+SOCKALK .. AT+SOCKDLK: the link flag the DTU daemon keeps.
int sock_link(AtCmdContext* ctx, char letter) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  const std::string flag =
      std::string("/tmp/sock") + static_cast<char>(letter - 'A' + 'a') + "lk";
  std::string content;
  bool on = false;
  if (kiv::read_file(kiv::sys_path(flag), content)) {
    on = content.substr(0, content.find_first_of("\r\n")) == "ON";
  }
  return atcmd_respondf(ctx, "\r\n+SOCK%cLK:%s\r\n", letter, on ? "ON" : "OFF");
}

// AT+REGDT, AT+HEARTDT: hex text and its length.
int hex_setting(AtCmdContext* ctx, const char* name, const char* data_key, const char* len_key) {
  if (ctx->type == AT_CMD_SET) {
    char v[513];
    if (ctx->count != 1 || !text_param(ctx, 1, v, sizeof v)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    size_t n = std::strlen(v);
    if (n == 0 || !is_hex_text(v) || n % 2 != 0) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text(data_key, v);
    write_i32(len_key, static_cast<int32_t>(n));
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value v(data_key);
  return atcmd_respondf(ctx, "\r\n+%s:%s\r\n", name, v.text);
}

}  // namespace

int AtCmd_Handler_E(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char v[kTextCap];
    if (ctx->count != 1 || !text_param(ctx, 1, v, sizeof v) || !word_in(v, {"ON", "OFF"})) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    set_param_string("kiv_dtu.basic.echo", v);
    return atcmd_respond(AT_OK, ctx);
  }
  return word_setting(ctx, "E", "kiv_dtu.basic.echo", {"ON", "OFF"}, ReadAs::Value);
}

int AtCmd_Handler_WKMOD(AtCmdContext* ctx) {
  return word_setting(ctx, "WKMOD", "kiv_dtu.basic.wkmod", {"NET", "HTTPD", "MODBUS"}, ReadAs::ValueOrErr);
}

int AtCmd_Handler_STMSG(AtCmdContext* ctx) {
  return text_setting(ctx, "STMSG", "kiv_dtu.basic.starmsg", 1, 20, "", true);
}

int AtCmd_Handler_CMDPW(AtCmdContext* ctx) {
  return text_setting(ctx, "CMDPW", "kiv_dtu.basic.cmdpw", 1, 20, "", false);
}

int AtCmd_Handler_UART(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char baud[8], data[4], stop[4], parity[8];
    bool ok = ctx->count == 4 && text_param(ctx, 1, baud, sizeof baud) &&
              exact_in(baud, {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400"}) &&
              text_param(ctx, 2, data, sizeof data) && std::strcmp(data, "8") == 0 &&
              text_param(ctx, 3, stop, sizeof stop) && exact_in(stop, {"1", "2"}) &&
              text_param(ctx, 4, parity, sizeof parity) && exact_in(parity, {"NONE", "ODD", "EVEN"});
    if (!ok) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_i32("kiv_dtu.uart2.baud", static_cast<int32_t>(atoi_uint32(baud)));
    write_u8("kiv_dtu.uart2.data", static_cast<uint8_t>(atoi_uint32(data)));
    write_u8("kiv_dtu.uart2.stop", static_cast<uint8_t>(atoi_uint32(stop)));
    write_text("kiv_dtu.uart2.parity", parity);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  int baud = 0, stop = 0;
  get_param_int("kiv_dtu.uart2.baud", &baud);
  // The data bits are the option's value itself (a listing of the option
  // would carry it quoted, which no number conversion reads).
  char data[kTextCap] = "";
  get_param_string("kiv_dtu.uart2.data", data, sizeof data);
  get_param_int("kiv_dtu.uart2.stop", &stop);
  char parity[8] = "";
  get_param_string("kiv_dtu.uart2.parity", parity, sizeof parity);
  return atcmd_respondf(ctx, "\r\n+UART:%d,%d,%d,%s\r\n", baud, static_cast<int>(atoi_uint32(data)), stop,
                        parity);
}

int AtCmd_Handler_UARTFT(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char v[kTextCap];
    if (ctx->count != 1 || !text_param(ctx, 1, v, sizeof v)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    if (strcasecmp(v, "auto") == 0) {
      int baud = 0;
      get_param_int("kiv_dtu.uart2.baud", &baud);
      uint16_t ft = 120;
      static const struct {
        int baud;
        uint16_t ft;
      } kAuto[] = {{1200, 350},  {2400, 350},  {4800, 300},   {9600, 250},   {19200, 180},
                   {38400, 160}, {57600, 150}, {115200, 120}, {230400, 90}, {460800, 60}};
      for (const auto& row : kAuto) {
        if (row.baud == baud) {
          ft = row.ft;
        }
      }
      write_u16("kiv_dtu.uart2.ft", ft);
      write_text("kiv_dtu.uart2.period_auto", "ON");
      return atcmd_respond(AT_OK, ctx);
    }
    uint32_t ft = 0;
    if (!int_param(ctx, 1, 10, 60000, ft)) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_u16("kiv_dtu.uart2.ft", static_cast<uint16_t>(ft));
    write_text("kiv_dtu.uart2.period_auto", "OFF");
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value period_auto("kiv_dtu.uart2.period_auto");
  if (period_auto.is("ON")) {
    return atcmd_respondf(ctx, "\r\n+UARTFT:%s\r\n\r\n", "auto");
  }
  return atcmd_respondf(ctx, "\r\n+UARTFT:%d\r\n\r\n", read_u16("kiv_dtu.uart2.ft"));
}

int AtCmd_Handler_UARTFL(AtCmdContext* ctx) {
  return int_setting(ctx, "UARTFL", "kiv_dtu.uart2.fl", 5, 1500, IntKey::U16, false, "\r\n");
}

int AtCmd_Handler_UARTMODE(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char v[kTextCap];
    if (ctx->count != 1 || !text_param(ctx, 1, v, sizeof v) || !exact_in(v, {"485", "232"})) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text("kiv_dtu.uart2.mode", std::strcmp(v, "485") == 0 ? "1" : "0");
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value mode("kiv_dtu.uart2.mode");
  return atcmd_respondf(ctx, "\r\n+UARTMODE:%s", mode.is("1") ? "485\r\n" : "232\r\n");
}

int AtCmd_Handler_RFCEN(AtCmdContext* ctx) {
  return word_setting(ctx, "RFCEN", "kiv_dtu.basic.rfc", {"ON", "OFF"}, ReadAs::Value);
}

int AtCmd_Handler_SOCKA(AtCmdContext* ctx) { return sock_setting(ctx, 'A', true); }
int AtCmd_Handler_SOCKB(AtCmdContext* ctx) { return sock_setting(ctx, 'B', false); }
int AtCmd_Handler_SOCKC(AtCmdContext* ctx) { return sock_setting(ctx, 'C', false); }
int AtCmd_Handler_SOCKD(AtCmdContext* ctx) { return sock_setting(ctx, 'D', false); }

int AtCmd_Handler_SOCKAEN(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKAEN", "kiv_dtu.socket.sa_enable", {"ON", "OFF"}, ReadAs::Value);
}
int AtCmd_Handler_SOCKBEN(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKBEN", "kiv_dtu.socket.sb_enable", {"ON", "OFF"}, ReadAs::Value);
}
int AtCmd_Handler_SOCKCEN(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKCEN", "kiv_dtu.socket.sc_enable", {"ON", "OFF"}, ReadAs::Value);
}
int AtCmd_Handler_SOCKDEN(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKDEN", "kiv_dtu.socket.sd_enable", {"ON", "OFF"}, ReadAs::Value);
}

int AtCmd_Handler_SOCKALK(AtCmdContext* ctx) { return sock_link(ctx, 'A'); }
int AtCmd_Handler_SOCKBLK(AtCmdContext* ctx) { return sock_link(ctx, 'B'); }
int AtCmd_Handler_SOCKCLK(AtCmdContext* ctx) { return sock_link(ctx, 'C'); }
int AtCmd_Handler_SOCKDLK(AtCmdContext* ctx) { return sock_link(ctx, 'D'); }

int AtCmd_Handler_SOCKIND(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKIND", "kiv_dtu.basic.sock_ind", {"ON", "OFF"}, ReadAs::OnOff);
}

int AtCmd_Handler_REGEN(AtCmdContext* ctx) {
  return word_setting(ctx, "REGEN", "kiv_dtu.basic.reg_enable", {"ON", "OFF"}, ReadAs::OnOff);
}

int AtCmd_Handler_REGTP(AtCmdContext* ctx) {
  return word_setting(ctx, "REGTP", "kiv_dtu.basic.reg_type", {"ICCID", "IMEI", "CLOUD", "USER"},
                      ReadAs::WordOrErr);
}

int AtCmd_Handler_REGDT(AtCmdContext* ctx) {
  return hex_setting(ctx, "REGDT", "kiv_dtu.basic.reg_data", "kiv_dtu.basic.reg_data_len");
}

int AtCmd_Handler_REGSND(AtCmdContext* ctx) {
  return word_setting(ctx, "REGSND", "kiv_dtu.basic.reg_send", {"LINK", "DATA"}, ReadAs::WordOrErr);
}

int AtCmd_Handler_CLOUD(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char id[21], psw[9];
    bool ok = ctx->count == 2 && text_param(ctx, 1, id, sizeof id) && id[0] != '\0' &&
              kiv::CheckData_Pwd(id) == 1 && text_param(ctx, 2, psw, sizeof psw) && psw[0] != '\0' &&
              kiv::CheckData_Pwd(psw) == 1;
    if (!ok) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text("kiv_dtu.basic.cloud_id", id);
    write_text("kiv_dtu.basic.cloud_psw", psw);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value id("kiv_dtu.basic.cloud_id");
  Value psw("kiv_dtu.basic.cloud_psw");
  return atcmd_respondf(ctx, "\r\n+CLOUD:%s,%s\r\n", id.text, psw.text);
}

int AtCmd_Handler_HEARTEN(AtCmdContext* ctx) {
  return word_setting(ctx, "HEARTEN", "kiv_dtu.basic.heart_enable", {"ON", "OFF"}, ReadAs::OnOff);
}

int AtCmd_Handler_HEARTDT(AtCmdContext* ctx) {
  return hex_setting(ctx, "HEARTDT", "kiv_dtu.basic.heart_data", "kiv_dtu.basic.heart_data_len");
}

int AtCmd_Handler_HEARTSND(AtCmdContext* ctx) {
  return word_setting(ctx, "HEARTSND", "kiv_dtu.basic.heart_send", {"NET", "COM"}, ReadAs::WordOrErr);
}

int AtCmd_Handler_HEARTTM(AtCmdContext* ctx) {
  return int_setting(ctx, "HEARTTM", "kiv_dtu.basic.heart_period", 1, 6000, IntKey::I32, false, "\r\n");
}

int AtCmd_Handler_HTPTP(AtCmdContext* ctx) {
  return word_setting(ctx, "HTPTP", "kiv_dtu.http.type", {"GET", "POST"}, ReadAs::WordOrErr);
}

int AtCmd_Handler_HTPURL(AtCmdContext* ctx) {
  return text_setting(ctx, "HTPURL", "kiv_dtu.http.url", 5, 100, "[3F]", false);
}

int AtCmd_Handler_HTPSV(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char server[kTextCap];
    uint16_t port = 0;
    bool ok = ctx->count == 2 && text_param(ctx, 1, server, sizeof server) && server_ok(server) &&
              AtCmd_GetPara(2, ctx->params, &port, sizeof port, PARA_TYPE_U16) == 1 && port != 0;
    if (!ok) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text("kiv_dtu.http.server", server);
    write_u16("kiv_dtu.http.port", port);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value server("kiv_dtu.http.server");
  Value port("kiv_dtu.http.port");
  return atcmd_respondf(ctx, "\r\n+HTPSV:%s,%s\r\n", server.text, port.text);
}

int AtCmd_Handler_HTPHD(AtCmdContext* ctx) {
  return text_setting(ctx, "HTPHD", "kiv_dtu.http.head", 9, 250, "[0D][0A]", false);
}

int AtCmd_Handler_HTPTO(AtCmdContext* ctx) {
  return int_setting(ctx, "HTPTO", "kiv_dtu.http.timeout", 1, 60, IntKey::I32, true, "\r\n");
}

int AtCmd_Handler_HTPFLT(AtCmdContext* ctx) {
  return word_setting(ctx, "HTPFLT", "kiv_dtu.http.filter", {"ON", "OFF"}, ReadAs::OnOff);
}

int AtCmd_Handler_SOCKPIPE(AtCmdContext* ctx) {
  if (ctx->type == AT_CMD_SET) {
    char id1[kTextCap], id2[kTextCap];
    bool ok = ctx->count == 2 && text_param(ctx, 1, id1, sizeof id1) &&
              exact_in(id1, {"SOCKA", "SOCKB", "SOCKC", "SOCKD"}) && text_param(ctx, 2, id2, sizeof id2) &&
              exact_in(id2, {"SOCKA", "SOCKB", "SOCKC", "SOCKD"});
    if (!ok) {
      return atcmd_respond(AT_ERR4, ctx);
    }
    write_text("kiv_dtu.pipe.id1", id1);
    write_text("kiv_dtu.pipe.id2", id2);
    return atcmd_respond(AT_OK, ctx);
  }
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  Value id1("kiv_dtu.pipe.id1");
  Value id2("kiv_dtu.pipe.id2");
  return atcmd_respondf(ctx, "\r\n+SOCKPIPE:%s,%s\r\n", id1.text, id2.text);
}

int AtCmd_Handler_SOCKPIPEEN(AtCmdContext* ctx) {
  return word_setting(ctx, "SOCKPIPEEN", "kiv_dtu.pipe.enable", {"ON", "OFF"}, ReadAs::Value);
}

int AtCmd_Handler_RSTIM(AtCmdContext* ctx) {
  return int_setting(ctx, "RSTIM", "kiv_dtu.basic.nodata_rstim", 60, 36000, IntKey::I32, true, "\r\n\r\n");
}
