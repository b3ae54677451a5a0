// load_dtu_config: reads the kiv_dtu package (and the base-station options of
// the position package) once at start into DtuConfig and BaseStationConfig,
// applies the loader's special rules, writes the default values back and
// prints every value read as "<option path>:<value>".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dtu.h"
#include "kiv/at.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/hex.h"
#include "kiv/status_package.h"
#include "kiv/text.h"

namespace kiv::dtu {

namespace {


// Number of checks for the identity file and the pause between them.
constexpr int kInfoChecks = 21;
// Pause between checks for the identity file; with kInfoChecks the wait for that file is at most
// 21 pauses, each on the daemon's scaled clock.
constexpr uint64_t kInfoPauseMs = 1000;

// One accepted spelling of a word option and the number stored for it; the tables below are
// matched in order and the first match wins.
struct Word {
  const char* text;
  uint32_t value;
};

// Used for every on/off switch: "on", "On" and "ON" all give 1, since case is ignored.
constexpr Word kOnOff[] = {{"ON", 1}, {"OFF", 0}};

// Reads a word option into field when it matches one of the words (case is
// ignored); a missing, empty or unknown text leaves field as it is. Tells
// whether a word matched.
template <size_t N>
bool read_word_matched(const char* path, const Word (&words)[N], uint32_t& field) {
  // Fits one word option; the tables' longest words are far shorter than this.
  char text[64];
  Para_Get_type(path, text, sizeof text, PARA_TYPE_TEXT);
  for (const Word& w : words) {
    if (AtCmd_CmpPara(text, w.text) == 1) {
      field = w.value;
      std::printf("%s:%u\n", path, field);
      return true;
    }
  }
  // Without a match the line still appears, showing the kept value, so the printout lists every
  // option whether or not it was set.
  std::printf("%s:%u\n", path, field);
  return false;
}

// Same as read_word_matched but returns the result; keep is a copy, so the caller's field changes
// only through the returned value.
template <size_t N>
uint32_t read_word(const char* path, const Word (&words)[N], uint32_t keep) {
  read_word_matched(path, words, keep);
  return keep;
}

// ON gives 1, OFF gives 0, anything else returns keep unchanged, e.g. "yes" leaves a switch at its
// previous value.
uint8_t read_switch(const char* path, uint8_t keep) {
  return static_cast<uint8_t>(read_word(path, kOnOff, keep));
}

// v starts at 0, so a read that writes nothing into v yields 0.
int32_t read_i32(const char* path) {
  int32_t v = 0;
  Para_Get_type(path, &v, sizeof v, PARA_TYPE_I32);
  std::printf("%s:%d\n", path, v);
  return v;
}

uint16_t read_u16(const char* path) {
  uint16_t v = 0;
  Para_Get_type(path, &v, sizeof v, PARA_TYPE_U16);
  std::printf("%s:%d\n", path, v);
  return v;
}

uint8_t read_u8(const char* path) {
  uint8_t v = 0;
  Para_Get_type(path, &v, sizeof v, PARA_TYPE_U8);
  std::printf("%s:%d\n", path, v);
  return v;
}

// Text option into a fixed field; a text longer than the field reads as "".
// Secrets are printed masked.
template <size_t N>
void read_text(const char* path, char (&field)[N]) {
  // N is the field's full size including the terminator, e.g. server[101] takes at most 100
  // characters.
  Para_Get_type(path, field, N, PARA_TYPE_TEXT);
  std::printf("%s:%s\n", path, kiv::log_mask_secrets(field).c_str());
}

// Each load_* step ends its group of printed lines with a blank line.
void end_group() { std::printf("\n"); }

// Passwords are never printed, whatever their length.
const char* masked(const char* secret) { return secret[0] == '\0' ? "" : "******"; }

// The cloud login cipher key: exactly 32 hexadecimal digits, else missing.
void load_cloud_key(DtuConfig* cfg) {
  // Room for the 32 digits the key needs; a longer text fails the length check below.
  char text[64];
  Para_Get_type("kiv_dtu.basic.cloud_login_key", text, sizeof text, PARA_TYPE_TEXT);
  cfg->cloud_login_key_ok = 0;
  std::memset(cfg->cloud_login_key, 0, sizeof cfg->cloud_login_key);
  const size_t key_size = sizeof cfg->cloud_login_key;
  // Both tests are needed: the length must be exactly 32, and every digit must decode, so 16 bytes
  // come out.
  if (std::strlen(text) == 2 * key_size &&
      kiv::hex_decode_prefix(text, cfg->cloud_login_key, key_size) == key_size) {
    cfg->cloud_login_key_ok = 1;
  }
  if (cfg->cloud_login_key_ok) {
    // Registered only when accepted, so later log lines mask the key text.
    kiv::log_register_secret(text);
  } else {
    // A half-decoded key is cleared, so a rejected text leaves no partial key behind.
    std::memset(cfg->cloud_login_key, 0, sizeof cfg->cloud_login_key);
    DTU_LOG(3, "kiv_dtu.basic.cloud_login_key is missing or not 32 hex digits: no cloud login packet is sent");
  }
  // The key text is wiped from the stack before returning.
  std::memset(text, 0, sizeof text);
}

void load_uart(DtuConfig* cfg) {
  static constexpr Word kParity[] = {{"NONE", 0}, {"ODD", 1}, {"EVEN", 2}, {"SPACE", 3}, {"MARK", 4}};
  static constexpr Word kFlow[] = {{"NFC", 0}, {"CRTS", 1}};
  cfg->baud = read_i32("kiv_dtu.uart2.baud");
  cfg->parity = read_word("kiv_dtu.uart2.parity", kParity, cfg->parity);
  cfg->data_bits = read_u8("kiv_dtu.uart2.data");
  cfg->stop_bits = read_u8("kiv_dtu.uart2.stop");
  cfg->flow = read_word("kiv_dtu.uart2.flow", kFlow, cfg->flow);
  uint16_t mode = read_u16("kiv_dtu.uart2.mode");
  // Only 0 and 1 are kept; 2 or more falls back to 0, the first serial mode.
  cfg->uart_mode = mode >= 2 ? 0u : mode;
  cfg->ft = read_u16("kiv_dtu.uart2.ft");
  cfg->fl = read_u16("kiv_dtu.uart2.fl");
  end_group();
}

void load_channels(DtuConfig* cfg) {
  static constexpr Word kType[] = {{"TCPC", CH_TCPC}, {"UDPC", CH_UDPC}, {"TCPS", CH_TCPS}, {"UDPS", CH_UDPS}};
  static constexpr Word kLink[] = {{"LONG", 1}, {"SHORT", 2}};
  for (int i = 0; i < kDtuChannels; ++i) {
    DtuChannelConfig& ch = cfg->channel[i];
    // Channel index 0..3 gives option paths with letters a..d, e.g. "kiv_dtu.socket.sa_enable".
    const char letter = static_cast<char>('a' + i);
    char path[64];
    // Every call rewrites the same path buffer, so each returned path must be used before the next
    // call.
    auto at = [&](const char* option) {
      std::snprintf(path, sizeof path, "kiv_dtu.socket.s%c_%s", letter, option);
      return path;
    };
    ch.enable = read_switch(at("enable"), ch.enable);
    ch.type = read_word(at("type"), kType, ch.type);
    ch.link = read_word(at("link"), kLink, ch.link);
    read_text(at("server"), ch.server);
    ch.port = read_u16(at("port"));
    ch.timeout = read_i32(at("timeout"));
    end_group();
  }
}

void load_registration(DtuConfig* cfg) {
  static constexpr Word kRegType[] = {{"USER", REG_USER}, {"ICCID", REG_ICCID}, {"IMEI", REG_IMEI}, {"CLOUD", REG_CLOUD}};
  static constexpr Word kRegSend[] = {{"LINK", REG_SEND_LINK}, {"DATA", REG_SEND_DATA}};
  cfg->reg_enable = read_switch("kiv_dtu.basic.reg_enable", cfg->reg_enable);
  cfg->reg_type = read_word("kiv_dtu.basic.reg_type", kRegType, cfg->reg_type);
  // CLOUD makes LINK the fallback; an explicit reg_send read on the next line still replaces it.
  if (cfg->reg_type == REG_CLOUD) {
    cfg->reg_send = REG_SEND_LINK;
  }
  cfg->reg_send = read_word("kiv_dtu.basic.reg_send", kRegSend, cfg->reg_send);
  read_text("kiv_dtu.basic.reg_data", cfg->reg_data);
  // The length is taken after the read, so a text too long for reg_data, which reads as "", gives
  // 0.
  cfg->reg_len = static_cast<uint32_t>(std::strlen(cfg->reg_data));
  end_group();
}

void load_heartbeat(DtuConfig* cfg) {
  static constexpr Word kHeartSend[] = {{"NET", HEART_NET}, {"COM", HEART_COM}};
  cfg->heart_enable = read_switch("kiv_dtu.basic.heart_enable", cfg->heart_enable);
  cfg->heart_send = read_word("kiv_dtu.basic.heart_send", kHeartSend, cfg->heart_send);
  read_text("kiv_dtu.basic.heart_data", cfg->heart_data);
  cfg->heart_len = static_cast<uint32_t>(std::strlen(cfg->heart_data));
  cfg->heart_period = static_cast<uint32_t>(read_i32("kiv_dtu.basic.heart_period"));
  end_group();
}

// cloud_id and cloud_psw; when both are empty they come from the identity
// package that kiv_infogen writes at start, and are written back.
void load_cloud_identity(DtuConfig* cfg) {
  // Read directly rather than through read_text and registered as a secret first, so the password
  // is never printed unmasked.
  Para_Get_type("kiv_dtu.basic.cloud_psw", cfg->cloud_psw, sizeof cfg->cloud_psw, PARA_TYPE_TEXT);
  kiv::log_register_secret(cfg->cloud_psw);
  read_text("kiv_dtu.basic.cloud_id", cfg->cloud_id);
  // The identity package is consulted only when both values are empty; one set value keeps both as
  // they are.
  if (cfg->cloud_id[0] == '\0' && cfg->cloud_psw[0] == '\0') {
    const std::string info = kiv::sys_path(kiv::status_package_path("kiv_info"));
    // Waits for the identity file but goes on after the last check even if it never appeared; the
    // copies below then run anyway.
    for (int i = 0; i < kInfoChecks; ++i) {
      if (::access(info.c_str(), F_OK) == 0) {
        break;
      }
      dtu_sleep_ms(kInfoPauseMs);
    }
    kiv::copy_text(cfg->cloud_id, kiv::status_value("kiv_info.info.sn"));
    kiv::copy_text(cfg->cloud_psw, kiv::status_value("kiv_info.info.psw"));
    kiv::log_register_secret(cfg->cloud_psw);
    // Only non-empty values are written back, so an empty identity leaves the stored options
    // untouched.
    if (cfg->cloud_id[0] != '\0') {
      Para_Set_type("kiv_dtu.basic.cloud_id", cfg->cloud_id, sizeof cfg->cloud_id, PARA_TYPE_TEXT);
    }
    if (cfg->cloud_psw[0] != '\0') {
      Para_Set_type("kiv_dtu.basic.cloud_psw", cfg->cloud_psw, sizeof cfg->cloud_psw, PARA_TYPE_TEXT);
    }
  }
  std::printf("kiv_dtu.basic.cloud_id:%s\n", cfg->cloud_id);
  std::printf("kiv_dtu.basic.cloud_psw:%s\n", masked(cfg->cloud_psw));
  end_group();
}

void load_basic(DtuConfig* cfg) {
  static constexpr Word kWkmod[] = {{"NET", WKMOD_NET}, {"HTTPD", WKMOD_HTTPD}, {"MODBUS", WKMOD_MODBUS}};
  cfg->wkmod = read_word("kiv_dtu.basic.wkmod", kWkmod, cfg->wkmod);
  if (cfg->wkmod == WKMOD_HTTPD) {
    // Marks channel A's HTTP side as loaded.
    g_socket[0].http_ready = 9;
  }
  // The command password is registered before anything prints it.
  Para_Get_type("kiv_dtu.basic.cmdpw", cfg->cmdpw, sizeof cfg->cmdpw, PARA_TYPE_TEXT);
  // An empty cmdpw falls back to the shipped default.
  if (cfg->cmdpw[0] == '\0') {
    // The built-in password is part of the shipped configuration.
    Para_Get_type("kiv_dtu.basic.cmdpw_default", cfg->cmdpw, sizeof cfg->cmdpw, PARA_TYPE_TEXT);
    if (cfg->cmdpw[0] == '\0') {
      DTU_LOG(3,
              "kiv_dtu.basic.cmdpw_default is missing and kiv_dtu.basic.cmdpw is not set: no AT command is "
              "accepted from serial data or the network");
    }
  }
  // Registered before the printf below and before any later log line can show it.
  kiv::log_register_secret(cfg->cmdpw);
  std::printf("kiv_dtu.basic.cmdpw:%s\n", masked(cfg->cmdpw));
  read_text("kiv_dtu.basic.starmsg", cfg->starmsg);
  cfg->rfc = read_switch("kiv_dtu.basic.rfc", cfg->rfc);
  cfg->echo = read_switch("kiv_dtu.basic.echo", cfg->echo);
  cfg->sock_ind = read_switch("kiv_dtu.basic.sock_ind", cfg->sock_ind);
  end_group();
}

// "[3F]" in the URL: POST cuts there; GET puts "?" there and cuts behind it.
void apply_url_rule(DtuConfig* cfg) {
  // Example: "/api[3F]x=1" becomes "/api?" for GET and "/api" for POST; any other type keeps the
  // URL as read.
  char* mark = std::strstr(cfg->http_url, "[3F]");
  if (mark == nullptr) return;
  if (cfg->http_type == 2) {
    *mark = '\0';
  } else if (cfg->http_type == 1) {
    // mark has at least four characters, so writing mark[1] stays inside the string.
    mark[0] = '?';
    mark[1] = '\0';
  }
}

void load_http(DtuConfig* cfg) {
  static constexpr Word kHttpType[] = {{"GET", 1}, {"POST", 2}};
  cfg->http_type = read_word("kiv_dtu.http.type", kHttpType, cfg->http_type);
  read_text("kiv_dtu.http.url", cfg->http_url);
  apply_url_rule(cfg);
  read_text("kiv_dtu.http.server", cfg->http_server);
  cfg->http_port = read_u16("kiv_dtu.http.port");
  cfg->http_timeout = read_i32("kiv_dtu.http.timeout");
  read_text("kiv_dtu.http.head", cfg->http_head);
  // The head is cut at its first "[0D][0A]"; anything after that marker is dropped.
  if (char* crlf = std::strstr(cfg->http_head, "[0D][0A]")) {
    *crlf = '\0';
  }
  cfg->http_filter = read_switch("kiv_dtu.http.filter", cfg->http_filter);
  read_text("kiv_dtu.basic.hstname", cfg->hstname);
  end_group();
}

void load_pipe(DtuConfig* cfg) {
  // Pipe ids are one-based channel numbers: SOCKA is 1, SOCKD is 4, and an unknown word keeps the
  // previous id.
  static constexpr Word kSock[] = {{"SOCKA", 1}, {"SOCKB", 2}, {"SOCKC", 3}, {"SOCKD", 4}};
  cfg->pipe_enable = read_switch("kiv_dtu.pipe.enable", cfg->pipe_enable);
  cfg->pipe_id1 = static_cast<uint8_t>(read_word("kiv_dtu.pipe.id1", kSock, cfg->pipe_id1));
  cfg->pipe_id2 = static_cast<uint8_t>(read_word("kiv_dtu.pipe.id2", kSock, cfg->pipe_id2));
  end_group();
}

void load_base_station(BaseStationConfig* bs) {
  bs->enable = read_switch("position.position.basestation_enable", bs->enable);
  read_text("position.position.basestation_type", bs->type);
  read_text("position.position.basestation_addr", bs->addr);
  bs->port = read_u16("position.position.basestation_port");
  bs->time = read_u16("position.position.basestation_time");
  // A zero period would mean reporting without pause, so 0 becomes 10 seconds.
  if (bs->time == 0) {
    bs->time = 10;
  }
  end_group();
}

void load_modbus(DtuConfig* cfg) {
  read_text("kiv_dtu.modbus.type", cfg->modbus_type);
  cfg->modbus_client = read_u8("kiv_dtu.modbus.client");
  end_group();
}

// No-data supervision; missing values are written back and keep the
// supervision off for this run.
void load_nodata(DtuConfig* cfg) {
  uint32_t rcen = cfg->nodata_rcen;
  // A missing or unknown word writes "OFF" back, but rcen keeps its previous value for this run.
  if (!read_word_matched("kiv_dtu.basic.nodata_rcen", kOnOff, rcen)) {
    Para_Set("kiv_dtu.basic.nodata_rcen", "OFF");
  }
  cfg->nodata_rcen = static_cast<uint8_t>(rcen);
  cfg->nodata_rctim = static_cast<uint32_t>(read_i32("kiv_dtu.basic.nodata_rctim"));
  // A zero period writes 3600 back for later runs and switches the supervision off now, so it
  // never runs with a zero period.
  if (cfg->nodata_rctim == 0) {
    cfg->nodata_rcen = 0;
    Para_Set("kiv_dtu.basic.nodata_rctim", "3600");
  }
  cfg->nodata_rstim = static_cast<uint32_t>(read_i32("kiv_dtu.basic.nodata_rstim"));
  // Same rule for the other period, with 36000 written back.
  if (cfg->nodata_rstim == 0) {
    cfg->nodata_rcen = 0;
    Para_Set("kiv_dtu.basic.nodata_rstim", "36000");
  }
  end_group();
}

}  // namespace

// The steps print in this order; load_cloud_key runs last and prints nothing but its log line when
// the key is rejected.
void load_dtu_config(DtuConfig* cfg, BaseStationConfig* bs) {
  load_uart(cfg);
  load_channels(cfg);
  load_registration(cfg);
  load_heartbeat(cfg);
  load_cloud_identity(cfg);
  load_basic(cfg);
  load_http(cfg);
  load_pipe(cfg);
  load_base_station(bs);
  load_modbus(cfg);
  load_nodata(cfg);
  load_cloud_key(cfg);
  // The printout goes to stdout, which is flushed here so that all of it appears before the daemon
  // goes on.
  std::fflush(stdout);
}

}  // namespace kiv::dtu
