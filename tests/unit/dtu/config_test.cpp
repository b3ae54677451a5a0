// load_dtu_config over kiv_dtu / position packages written into a sandbox:
// option → field for every option, unmatched words, the loader's special
// rules, the defaults written back, the identity from /tmp/kiv_info and the
// printed "path:value" lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "dtu.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "kiv/time.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

using Options = std::map<std::string, std::string>;  // "section.option" → value

// Writes kiv_dtu (sections uart2, basic, socket, http, pipe, modbus) and
// position from "package.section.option" keys.
void write_packages(const kiv::test::Sandbox& sb, const Options& opts) {
  // Every kiv_dtu section is created even when no option names it, so the package always holds all
  // six sections.
  std::map<std::string, std::map<std::string, std::string>> dtu, position;
  for (const char* sec : {"uart2", "basic", "socket", "http", "pipe", "modbus"}) dtu[sec];
  position["position"];
  for (const auto& [key, value] : opts) {
    // Splits at the first two dots, so "kiv_dtu.socket.sa_type" gives package kiv_dtu, section
    // socket, option sa_type. Any package other than "position" goes into kiv_dtu.
    const size_t d1 = key.find('.');
    const size_t d2 = key.find('.', d1 + 1);
    const std::string pkg = key.substr(0, d1);
    const std::string sec = key.substr(d1 + 1, d2 - d1 - 1);
    const std::string opt = key.substr(d2 + 1);
    (pkg == "position" ? position : dtu)[sec][opt] = value;
  }
  // Renders each section as a config line followed by its option lines. Section uart2 gets the
  // type "uart" and the others use their own name, for example "\nconfig uart 'uart2'\n\toption
  // baud '9600'\n".
  auto render = [](const auto& sections) {
    std::string text;
    for (const auto& [sec, options] : sections) {
      text += "\nconfig " + std::string(sec == "uart2" ? "uart" : sec) + " '" + sec + "'\n";
      for (const auto& [opt, value] : options) text += "\toption " + opt + " '" + value + "'\n";
    }
    return text;
  };
  sb.write("/etc/config/kiv_dtu", render(dtu));
  sb.write("/etc/config/position", render(position));
}

class DtuConfigTest : public ::testing::Test {
 protected:
  // g_clock.reload() must follow setenv for the new divisor to take effect. http_ready is reset
  // because g_socket is global and the HTTPD case sets channel a's value to 9.
  void SetUp() override {
    kiv::set_program_profile(kiv::Profile::Dtu);
    setenv("KIV_DTU_TIME_DIVISOR", "1000", 1);
    g_clock.reload();
    for (SocketRuntime& rt : g_socket) rt.http_ready = 0;
  }
  void TearDown() override {
    // Drops the secrets the loader registered, such as cmdpw and psw, so the next test starts with
    // an empty list. It then restores the divisor and the Standard profile.
    kiv::log_clear_secrets();
    unsetenv("KIV_DTU_TIME_DIVISOR");
    g_clock.reload();
    kiv::set_program_profile(kiv::Profile::Standard);
  }

  // Loads with the given options; cloud_id is set so the loader does not wait
  // for the identity file unless a test asks for that.
  void load(Options opts, bool with_identity = true) {
    // Supplies cloud_id "ID0" unless the test set one, so the loader does not wait for
    // /tmp/kiv_info.
    if (with_identity && !opts.count("kiv_dtu.basic.cloud_id")) opts["kiv_dtu.basic.cloud_id"] = "ID0";
    write_packages(sb_, opts);
    cfg_ = std::make_unique<DtuConfig>();
    bs_ = BaseStationConfig{};
    // Everything load_dtu_config prints goes into printed_ for the printing tests.
    testing::internal::CaptureStdout();
    load_dtu_config(cfg_.get(), &bs_);
    printed_ = testing::internal::GetCapturedStdout();
  }
  // Reads a value back from the written packages, to see what the loader wrote back.
  std::string get(const char* path) {
    char v[600];
    Para_Get(path, v, sizeof v);
    return v;
  }

  kiv::test::Sandbox sb_;
  std::unique_ptr<DtuConfig> cfg_;
  BaseStationConfig bs_{};
  std::string printed_;
};

// name becomes the generated test name, options are loaded, and check inspects both loaded
// structures.
struct FieldCase {
  const char* name;
  Options options;
  std::function<void(const DtuConfig&, const BaseStationConfig&)> check;
};

// Options not listed stay zero. The URL cases show the [3F] marker: with GET the URL is cut just
// after the '?' it stands for, with POST just before it, and with no type it is kept as written. A
// head is cut at its first [0D][0A].
const FieldCase kFieldCases[] = {
    {"uart_numbers",
     {{"kiv_dtu.uart2.baud", "9600"}, {"kiv_dtu.uart2.data", "7"}, {"kiv_dtu.uart2.stop", "2"},
      {"kiv_dtu.uart2.ft", "120"}, {"kiv_dtu.uart2.fl", "1024"}, {"kiv_dtu.uart2.mode", "1"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Numeric options are copied as numbers. uart mode "1" stays 1, while the next case shows
       // "2" loading as 0.
       EXPECT_EQ(c.baud, 9600);
       EXPECT_EQ(c.data_bits, 7u);
       EXPECT_EQ(c.stop_bits, 2u);
       EXPECT_EQ(c.ft, 120);
       EXPECT_EQ(c.fl, 1024u);
       EXPECT_EQ(c.uart_mode, 1u);
     }},
    {"uart_mode_two_is_zero", {{"kiv_dtu.uart2.mode", "2"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_EQ(c.uart_mode, 0u); }},
    {"uart_words_any_case",
     {{"kiv_dtu.uart2.parity", "even"}, {"kiv_dtu.uart2.flow", "CrTs"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Words match in any case: parity "even" gives 2 and flow "CrTs" gives 1. The next case
       // shows "MARK" giving 4.
       EXPECT_EQ(c.parity, 2u);
       EXPECT_EQ(c.flow, 1u);
     }},
    {"parity_mark_space", {{"kiv_dtu.uart2.parity", "MARK"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_EQ(c.parity, 4u); }},
    {"unmatched_words_stay_zero",
     {{"kiv_dtu.uart2.parity", "EVENS"}, {"kiv_dtu.socket.sa_type", "TCP"}, {"kiv_dtu.basic.wkmod", "HTTP"},
      {"kiv_dtu.basic.reg_type", "SERIAL"}, {"kiv_dtu.pipe.id1", "SOCKE"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Only whole words match. "EVENS", "TCP", "HTTP", "SERIAL" and "SOCKE" are not words the
       // loader maps, so every field stays 0.
       EXPECT_EQ(c.parity, 0u);
       EXPECT_EQ(c.channel[0].type, 0u);
       EXPECT_EQ(c.wkmod, 0u);
       EXPECT_EQ(c.reg_type, 0u);
       EXPECT_EQ(c.pipe_id1, 0);
     }},
    {"enable_words_not_numbers",
     {{"kiv_dtu.socket.sa_enable", "on"}, {"kiv_dtu.socket.sb_enable", "1"}, {"kiv_dtu.socket.sc_enable", "ON"},
      {"kiv_dtu.socket.sd_enable", "OFF"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Enable takes the word ON in any case. "1" is not a word, so channel b stays 0, and OFF
       // gives 0.
       EXPECT_EQ(c.channel[0].enable, 1);
       EXPECT_EQ(c.channel[1].enable, 0);
       EXPECT_EQ(c.channel[2].enable, 1);
       EXPECT_EQ(c.channel[3].enable, 0);
     }},
    {"channel_fields",
     {{"kiv_dtu.socket.sb_type", "UDPC"}, {"kiv_dtu.socket.sc_type", "TCPS"}, {"kiv_dtu.socket.sd_type", "udps"},
      {"kiv_dtu.socket.sd_link", "SHORT"}, {"kiv_dtu.socket.sa_link", "LONG"},
      {"kiv_dtu.socket.sd_server", "dtu.example.net"}, {"kiv_dtu.socket.sd_port", "65535"},
      {"kiv_dtu.socket.sd_timeout", "30"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Type words give UDPC 1, TCPS 2 and udps 3. Link words give LONG 1 and SHORT 2. Port 65535
       // is taken as is.
       EXPECT_EQ(c.channel[1].type, 1u);
       EXPECT_EQ(c.channel[2].type, 2u);
       EXPECT_EQ(c.channel[3].type, 3u);
       EXPECT_EQ(c.channel[3].link, 2u);
       EXPECT_EQ(c.channel[0].link, 1u);
       EXPECT_STREQ(c.channel[3].server, "dtu.example.net");
       EXPECT_EQ(c.channel[3].port, 65535);
       EXPECT_EQ(c.channel[3].timeout, 30);
     }},
    {"server_longer_than_field_reads_empty", {{"kiv_dtu.socket.sa_server", std::string(101, 'h')}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.channel[0].server, ""); }},
    {"registration",
     {{"kiv_dtu.basic.reg_enable", "ON"}, {"kiv_dtu.basic.reg_type", "IMEI"}, {"kiv_dtu.basic.reg_send", "DATA"},
      {"kiv_dtu.basic.reg_data", "41424344"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // ON gives 1, IMEI gives 3 and DATA gives 2. reg_len is the length of the reg_data text (8
       // for "41424344"), not a count of decoded bytes.
       EXPECT_EQ(c.reg_enable, 1);
       EXPECT_EQ(c.reg_type, 3u);
       EXPECT_EQ(c.reg_send, 2u);
       EXPECT_STREQ(c.reg_data, "41424344");
       EXPECT_EQ(c.reg_len, 8u);
     }},
    {"cloud_implies_link", {{"kiv_dtu.basic.reg_type", "CLOUD"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // CLOUD with no reg_send sets reg_send to 1. The next case shows that an explicit DATA
       // keeps 2.
       EXPECT_EQ(c.reg_type, 4u);
       EXPECT_EQ(c.reg_send, 1u);
     }},
    {"cloud_with_explicit_data", {{"kiv_dtu.basic.reg_type", "CLOUD"}, {"kiv_dtu.basic.reg_send", "DATA"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_EQ(c.reg_send, 2u); }},
    {"heartbeat",
     {{"kiv_dtu.basic.heart_enable", "ON"}, {"kiv_dtu.basic.heart_send", "COM"},
      {"kiv_dtu.basic.heart_data", "AABBCC"}, {"kiv_dtu.basic.heart_period", "60"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // COM gives 2 for heart_send. heart_len is the text length of heart_data, 6 here.
       EXPECT_EQ(c.heart_enable, 1);
       EXPECT_EQ(c.heart_send, 2u);
       EXPECT_STREQ(c.heart_data, "AABBCC");
       EXPECT_EQ(c.heart_len, 6u);
       EXPECT_EQ(c.heart_period, 60u);
     }},
    {"basic_switches_and_texts",
     {{"kiv_dtu.basic.wkmod", "modbus"}, {"kiv_dtu.basic.cmdpw", "secret.pw"}, {"kiv_dtu.basic.starmsg", "hello"},
      {"kiv_dtu.basic.rfc", "ON"}, {"kiv_dtu.basic.echo", "ON"}, {"kiv_dtu.basic.sock_ind", "on"},
      {"kiv_dtu.basic.hstname", "router1"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // "modbus" in lower case gives wkmod 5. Text options are copied unchanged, dots included.
       EXPECT_EQ(c.wkmod, 5u);
       EXPECT_STREQ(c.cmdpw, "secret.pw");
       EXPECT_STREQ(c.starmsg, "hello");
       EXPECT_EQ(c.rfc, 1);
       EXPECT_EQ(c.echo, 1);
       EXPECT_EQ(c.sock_ind, 1);
       EXPECT_STREQ(c.hstname, "router1");
     }},
    {"httpd_marks_channel_a", {{"kiv_dtu.basic.wkmod", "HTTPD"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // HTTPD sets wkmod 2 and also writes 9 into the global g_socket[0].http_ready, which SetUp
       // clears between tests.
       EXPECT_EQ(c.wkmod, 2u);
       EXPECT_EQ(g_socket[0].http_ready.load(), 9);
     }},
    {"empty_cmdpw_takes_configured_default",
     {{"kiv_dtu.basic.cmdpw", ""}, {"kiv_dtu.basic.cmdpw_default", "dflt.pw#"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.cmdpw, "dflt.pw#"); }},
    {"no_cmdpw_at_all_is_empty", {},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.cmdpw, ""); }},
    {"http_fields",
     {{"kiv_dtu.http.type", "POST"}, {"kiv_dtu.http.url", "/up"}, {"kiv_dtu.http.server", "h.example"},
      {"kiv_dtu.http.port", "8080"}, {"kiv_dtu.http.timeout", "15"}, {"kiv_dtu.http.head", "X-A: 1"},
      {"kiv_dtu.http.filter", "ON"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // POST gives http_type 2. The other values are copied unchanged, because this head has no
       // [0D][0A] to cut at.
       EXPECT_EQ(c.http_type, 2u);
       EXPECT_STREQ(c.http_url, "/up");
       EXPECT_STREQ(c.http_server, "h.example");
       EXPECT_EQ(c.http_port, 8080);
       EXPECT_EQ(c.http_timeout, 15);
       EXPECT_STREQ(c.http_head, "X-A: 1");
       EXPECT_EQ(c.http_filter, 1);
     }},
    {"url_marker_get", {{"kiv_dtu.http.type", "GET"}, {"kiv_dtu.http.url", "/a/b[3F]x=1&y=2"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.http_url, "/a/b?"); }},
    {"url_marker_post", {{"kiv_dtu.http.type", "POST"}, {"kiv_dtu.http.url", "/a/b[3F]x=1"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.http_url, "/a/b"); }},
    {"url_marker_without_type", {{"kiv_dtu.http.url", "/a/b[3F]x=1"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.http_url, "/a/b[3F]x=1"); }},
    {"head_cut_at_line_end", {{"kiv_dtu.http.head", "X-A: 1[0D][0A]X-B: 2[0D][0A]"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_STREQ(c.http_head, "X-A: 1"); }},
    {"pipe", {{"kiv_dtu.pipe.enable", "ON"}, {"kiv_dtu.pipe.id1", "SOCKC"}, {"kiv_dtu.pipe.id2", "sockd"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // Pipe ids are read in any case: SOCKC gives 3 and sockd gives 4.
       EXPECT_EQ(c.pipe_enable, 1);
       EXPECT_EQ(c.pipe_id1, 3);
       EXPECT_EQ(c.pipe_id2, 4);
     }},
    {"base_station",
     {{"position.position.basestation_enable", "ON"}, {"position.position.basestation_type", "udp"},
      {"position.position.basestation_addr", "10.1.2.3"}, {"position.position.basestation_port", "9000"},
      {"position.position.basestation_time", "30"}},
     [](const DtuConfig&, const BaseStationConfig& b) {
       // These fields come from the position package. A basestation_time of 0 becomes 10, as the
       // next case shows.
       EXPECT_EQ(b.enable, 1);
       EXPECT_STREQ(b.type, "udp");
       EXPECT_STREQ(b.addr, "10.1.2.3");
       EXPECT_EQ(b.port, 9000);
       EXPECT_EQ(b.time, 30);
     }},
    {"base_station_time_zero_is_ten", {{"position.position.basestation_time", "0"}},
     [](const DtuConfig&, const BaseStationConfig& b) { EXPECT_EQ(b.time, 10); }},
    {"modbus", {{"kiv_dtu.modbus.type", "TCP"}, {"kiv_dtu.modbus.client", "2"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // The modbus type is kept as text and the client as a number.
       EXPECT_STREQ(c.modbus_type, "TCP");
       EXPECT_EQ(c.modbus_client, 2);
     }},
    {"nodata_on",
     {{"kiv_dtu.basic.nodata_rcen", "ON"}, {"kiv_dtu.basic.nodata_rctim", "60"},
      {"kiv_dtu.basic.nodata_rstim", "600"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // With all three nodata options present, the values are kept as given.
       EXPECT_EQ(c.nodata_rcen, 1);
       EXPECT_EQ(c.nodata_rctim, 60u);
       EXPECT_EQ(c.nodata_rstim, 600u);
     }},
    {"nodata_missing_time_forces_off", {{"kiv_dtu.basic.nodata_rcen", "ON"}, {"kiv_dtu.basic.nodata_rctim", "60"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // ON without nodata_rstim forces the whole feature off and leaves rstim at 0.
       EXPECT_EQ(c.nodata_rcen, 0);
       EXPECT_EQ(c.nodata_rstim, 0u);
     }},
    {"cloud_key", {{"kiv_dtu.basic.cloud_login_key", "000102030405060708090a0b0c0d0E0F"}},
     [](const DtuConfig& c, const BaseStationConfig&) {
       // 32 hex digits in mixed case become 16 bytes, here 0 to 15. ASSERT skips the byte loop
       // when the key was not taken. The following cases show that 31 digits or a non-hex pair
       // leave the key unset.
       ASSERT_EQ(c.cloud_login_key_ok, 1);
       for (int i = 0; i < 16; ++i) EXPECT_EQ(c.cloud_login_key[i], i);
     }},
    {"cloud_key_short_is_missing", {{"kiv_dtu.basic.cloud_login_key", "000102030405060708090a0b0c0d0e0"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_EQ(c.cloud_login_key_ok, 0); }},
    {"cloud_key_not_hex_is_missing", {{"kiv_dtu.basic.cloud_login_key", "000102030405060708090a0b0c0d0eXY"}},
     [](const DtuConfig& c, const BaseStationConfig&) { EXPECT_EQ(c.cloud_login_key_ok, 0); }},
};

class DtuConfigFieldTest : public DtuConfigTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(DtuConfigFieldTest, OptionReachesField) {
  load(GetParam().options);
  GetParam().check(*cfg_, bs_);
}

// The generator names each instance after FieldCase::name, so every name must be a valid test
// identifier, hence the underscores.
INSTANTIATE_TEST_SUITE_P(Options, DtuConfigFieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// With no options, everything stays zero and nodata supervision stays off. The base-station time
// still takes its default of 10.
TEST_F(DtuConfigTest, NoConfigurationLoadsZeroAndKeepsSupervisionOff) {
  load({});
  EXPECT_EQ(cfg_->baud, 0);
  EXPECT_EQ(cfg_->wkmod, 0u);
  for (const DtuChannelConfig& ch : cfg_->channel) EXPECT_EQ(ch.enable, 0);
  EXPECT_EQ(cfg_->nodata_rcen, 0);
  EXPECT_EQ(bs_.time, 10);
}

// Missing nodata options are written back with defaults, so they can be read from the packages
// after loading.
TEST_F(DtuConfigTest, MissingNodataOptionsAreWrittenBack) {
  load({});
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rcen"), "OFF");
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rctim"), "3600");
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rstim"), "36000");
}

TEST_F(DtuConfigTest, PresentNodataOptionsAreLeftAlone) {
  // Values that are present are not replaced by the defaults, whatever they are.
  load({{"kiv_dtu.basic.nodata_rcen", "ON"}, {"kiv_dtu.basic.nodata_rctim", "60"}, {"kiv_dtu.basic.nodata_rstim", "90"}});
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rcen"), "ON");
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rctim"), "60");
  EXPECT_EQ(get("kiv_dtu.basic.nodata_rstim"), "90");
}

TEST_F(DtuConfigTest, PrintsEveryValueAsPathColonValue) {
  load({{"kiv_dtu.uart2.baud", "9600"}, {"kiv_dtu.socket.sb_server", "1.2.3.4"}, {"kiv_dtu.basic.wkmod", "NET"},
        {"position.position.basestation_port", "77"}});
  // Each line is the option path and the loaded value after any word mapping: wkmod NET prints 1.
  // Options that were never set print 0.
  for (const char* line : {"kiv_dtu.uart2.baud:9600\n", "kiv_dtu.socket.sb_server:1.2.3.4\n",
                           "kiv_dtu.basic.wkmod:1\n", "position.position.basestation_port:77\n",
                           "kiv_dtu.basic.nodata_rstim:0\n", "kiv_dtu.modbus.client:0\n"}) {
    EXPECT_NE(printed_.find(line), std::string::npos) << line;
  }
  // Groups are separated by an empty line.
  EXPECT_NE(printed_.find("kiv_dtu.uart2.fl:0\n\n"), std::string::npos);
}

// Secrets reach the config but are never printed, although the cmdpw path is still printed. The
// key is searched for by its first 8 hex digits.
TEST_F(DtuConfigTest, SecretsAreNeverPrinted) {
  load({{"kiv_dtu.basic.cmdpw", "topsecret#1"}, {"kiv_dtu.basic.cloud_psw", "pw123456"},
        {"kiv_dtu.basic.cloud_login_key", "25edc4a730a74d818c1c36d94a5501a9"}});
  EXPECT_STREQ(cfg_->cmdpw, "topsecret#1");
  EXPECT_STREQ(cfg_->cloud_psw, "pw123456");
  EXPECT_EQ(printed_.find("topsecret#1"), std::string::npos);
  EXPECT_EQ(printed_.find("pw123456"), std::string::npos);
  EXPECT_EQ(printed_.find("25edc4a7"), std::string::npos);
  EXPECT_NE(printed_.find("kiv_dtu.basic.cmdpw:"), std::string::npos);
}

TEST_F(DtuConfigTest, IdentityComesFromInfoPackageAndIsWrittenBack) {
  // sn and psw from /tmp/kiv_info become cloud_id and cloud_psw, are written back to
  // kiv_dtu.basic, and the password is not printed.
  sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn 'KV2026001122'\n\toption psw 'ab12cd34'\n");
  load({}, /*with_identity=*/false);
  EXPECT_STREQ(cfg_->cloud_id, "KV2026001122");
  EXPECT_STREQ(cfg_->cloud_psw, "ab12cd34");
  EXPECT_EQ(get("kiv_dtu.basic.cloud_id"), "KV2026001122");
  EXPECT_EQ(get("kiv_dtu.basic.cloud_psw"), "ab12cd34");
  EXPECT_EQ(printed_.find("ab12cd34"), std::string::npos);
}

TEST_F(DtuConfigTest, IdentityIsCutToItsFields) {
  // sn is cut to 20 characters and psw to 8.
  sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn '0123456789abcdefghijKLMN'\n\toption psw '123456789'\n");
  load({}, false);
  EXPECT_STREQ(cfg_->cloud_id, "0123456789abcdefghij");
  EXPECT_STREQ(cfg_->cloud_psw, "12345678");
}

TEST_F(DtuConfigTest, IdentityWaitsForInfoFileToAppear) {
  // divisor must be set before g_clock.reload() and load() for the shorter checks to apply.
  setenv("KIV_DTU_TIME_DIVISOR", "50", 1);  // 21 checks 20 ms apart
  g_clock.reload();
  std::thread writer([this] {
    // At 60 ms the file appears well inside the roughly 400 ms the loader keeps checking, so the
    // loader finds it on a later check.
    kiv::sleep_ms(60);
    sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn 'LATE01'\n\toption psw 'pw'\n");
  });
  load({}, false);
  writer.join();
  EXPECT_STREQ(cfg_->cloud_id, "LATE01");
}

TEST_F(DtuConfigTest, NoInfoFileLeavesIdentityEmptyAndWritesNothing) {
  // With no info file, the loader stops checking, leaves the identity empty and writes no cloud_id
  // back.
  load({}, false);
  EXPECT_STREQ(cfg_->cloud_id, "");
  EXPECT_STREQ(cfg_->cloud_psw, "");
  EXPECT_EQ(get("kiv_dtu.basic.cloud_id"), "");
}

TEST_F(DtuConfigTest, ConfiguredIdentityIsKept) {
  sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn 'OTHER'\n\toption psw 'other'\n");
  // A configured cloud_id causes the info file to be ignored completely, so cloud_psw is not taken
  // from it either.
  load({{"kiv_dtu.basic.cloud_id", "MINE"}});
  EXPECT_STREQ(cfg_->cloud_id, "MINE");
  EXPECT_STREQ(cfg_->cloud_psw, "");
}

}  // namespace
