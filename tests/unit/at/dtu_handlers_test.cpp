// DTU settings commands: every command's set, query, execute and test forms,
// valid and refused values, the exact answer and the exact stored keys. Each
// case starts from the shipped kiv_dtu package in a fresh sandbox.
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "at_engine_fixture.h"
#include "kiv/profile.h"

namespace kiv::test {
namespace {

using KV = std::pair<std::string, std::string>;

// One parameterised case. Presets and files are applied to the fresh sandbox, cmd is sent once
// with \r\n appended, and the answer and the listed keys must match exactly. Keys that are not
// listed are not checked.
struct Case {
  std::string cmd;                 // without the line end
  std::string answer;
  // Each pair is a path under kiv_dtu and the value get() must return; kUnset means the option
  // must be absent. An empty list checks only the answer.
  std::vector<KV> keys;            // expected afterwards (kiv_dtu. is prefixed); kUnset for none
  // Written through put() before the command. An empty value deletes the option, which is how
  // cases reach answers for an emptied store such as "\r\n+E:\r\n" or an error.
  std::vector<KV> preset = {};     // stored before the command ("" deletes)
  // Files written into the sandbox before the command, read by the AT+SOCK?LK queries.
  std::vector<KV> files = {};      // system path, content
};

// Answer texts shared by many cases. OK acknowledges an accepted set. +ERR:3 answers every test
// form (=?) and set forms a command lacks, such as AT+SOCKALK=ON. +ERR:4 answers refused values
// and stored values a query cannot show, such as a deleted basic.wkmod.
const std::string OK = "\r\nOK\r\n";
const std::string E3 = "\r\n+ERR:3\r\n";
const std::string E4 = "\r\n+ERR:4\r\n";

// A run of n copies of c, used to build values exactly at a length limit or one past it.
std::string rep(char c, size_t n) { return std::string(n, c); }

std::vector<Case> cases() {
  // host63 is the longest server name the AT+SOCKA cases accept. host64 (63 h and an x) and host64
  // + "h" are both refused, so the limit is on length.
  const std::string host64 = rep('h', 63) + "x";  // 64 characters: no host name
  const std::string host63 = rep('h', 63);
  // Within one command the cases cover =value to set, ? and the bare name to query, and =?
  // refused. A refused set leaves every listed key at its earlier value, so nothing is half
  // written; for example, AT+UART=9600,7,1,NONE keeps baud 115200 although 9600 alone is valid.
  // Limits are tested from both sides, such as AT+UARTFT 10 and 60000 accepted, 9 and 60001
  // refused. AT+UARTFT=auto stores a time that depends on the baud: 250 at 9600, 120 at the
  // shipped baud and at 300, 350 at 1200, 60 at 460800. Any letter case of auto is accepted.
  std::vector<Case> v = {
      // AT+E
      {"AT+E=ON", OK, {{"basic.echo", "ON"}}},
      {"AT+E=OFF", OK, {{"basic.echo", "OFF"}}, {{"basic.echo", "ON"}}},
      {"AT+E=on", E4, {{"basic.echo", "OFF"}}},
      {"AT+E=ON,1", E4, {{"basic.echo", "OFF"}}},
      {"AT+E?", "\r\n+E:OFF\r\n", {}},
      {"AT+E", "\r\n+E:OFF\r\n", {}},
      {"AT+E?", "\r\n+E:\r\n", {{"basic.echo", kUnset}}, {{"basic.echo", ""}}},
      {"AT+E=?", E3, {}},
      // AT+WKMOD
      {"AT+WKMOD=HTTPD", OK, {{"basic.wkmod", "HTTPD"}}},
      {"AT+WKMOD=MODBUS", OK, {{"basic.wkmod", "MODBUS"}}},
      {"AT+WKMOD=NET", OK, {{"basic.wkmod", "NET"}}, {{"basic.wkmod", "HTTPD"}}},
      {"AT+WKMOD=TCP", E4, {{"basic.wkmod", "NET"}}},
      {"AT+WKMOD=", E4, {{"basic.wkmod", "NET"}}},
      {"AT+WKMOD?", "\r\n+WKMOD:NET\r\n", {}},
      {"AT+WKMOD", "\r\n+WKMOD:NET\r\n", {}},
      {"AT+WKMOD?", E4, {}, {{"basic.wkmod", ""}}},
      {"AT+WKMOD=?", E3, {}},
      // AT+STMSG
      {"AT+STMSG=hello", OK, {{"basic.starmsg", "hello"}}},
      {"AT+STMSG=" + rep('s', 20), OK, {{"basic.starmsg", rep('s', 20)}}},
      {"AT+STMSG=" + rep('s', 21), E4, {{"basic.starmsg", kUnset}}},
      {"AT+STMSG=", E4, {{"basic.starmsg", kUnset}}},
      {"AT+STMSG=$(reboot)`id`", OK, {{"basic.starmsg", "$(reboot)`id`"}}},
      {"AT+STMSG=\"q\"'s\\x", OK, {{"basic.starmsg", "\"q\"'s\\x"}}},
      {"AT+STMSG=a,b", E4, {{"basic.starmsg", kUnset}}},
      {"AT+STMSG?", E4, {}},
      {"AT+STMSG?", "\r\n+STMSG:hi there\r\n", {}, {{"basic.starmsg", "hi there"}}},
      {"AT+STMSG=?", E3, {}},
      // AT+CMDPW
      {"AT+CMDPW=abc#1", OK, {{"basic.cmdpw", "abc#1"}}},
      {"AT+CMDPW=" + rep('p', 21), E4, {{"basic.cmdpw", kUnset}}},
      {"AT+CMDPW=", E4, {{"basic.cmdpw", kUnset}}},
      {"AT+CMDPW?", "\r\n+CMDPW:\r\n", {}},
      {"AT+CMDPW", "\r\n+CMDPW:pw\r\n", {}, {{"basic.cmdpw", "pw"}}},
      {"AT+CMDPW=?", E3, {}},
      // AT+UART
      {"AT+UART=9600,8,1,NONE", OK,
       {{"uart2.baud", "9600"}, {"uart2.data", "8"}, {"uart2.stop", "1"}, {"uart2.parity", "NONE"}}},
      {"AT+UART=230400,8,2,EVEN", OK,
       {{"uart2.baud", "230400"}, {"uart2.data", "8"}, {"uart2.stop", "2"}, {"uart2.parity", "EVEN"}}},
      {"AT+UART=1200,8,1,ODD", OK, {{"uart2.baud", "1200"}, {"uart2.parity", "ODD"}}},
      {"AT+UART=9600,7,1,NONE", E4, {{"uart2.baud", "115200"}, {"uart2.data", "8"}}},
      {"AT+UART=14400,8,1,NONE", E4, {{"uart2.baud", "115200"}}},
      {"AT+UART=9600,8,3,NONE", E4, {{"uart2.baud", "115200"}, {"uart2.stop", "1"}}},
      {"AT+UART=9600,8,1,none", E4, {{"uart2.baud", "115200"}, {"uart2.parity", "NONE"}}},
      {"AT+UART=09600,8,1,NONE", E4, {{"uart2.baud", "115200"}}},
      {"AT+UART=9600,8,1", E4, {{"uart2.baud", "115200"}}},
      {"AT+UART=9600,8,1,NONE,1", E4, {{"uart2.baud", "115200"}}},
      {"AT+UART?", "\r\n+UART:115200,8,1,NONE\r\n", {}},
      {"AT+UART", "\r\n+UART:19200,8,2,ODD\r\n", {},
       {{"uart2.baud", "19200"}, {"uart2.stop", "2"}, {"uart2.parity", "ODD"}}},
      {"AT+UART=?", E3, {}},
      // AT+UARTFT
      {"AT+UARTFT=AUTO", OK, {{"uart2.ft", "250"}, {"uart2.period_auto", "ON"}},
       {{"uart2.baud", "9600"}, {"uart2.period_auto", "OFF"}}},
      {"AT+UARTFT=auto", OK, {{"uart2.ft", "120"}, {"uart2.period_auto", "ON"}}, {{"uart2.ft", "7"}}},
      {"AT+UARTFT=Auto", OK, {{"uart2.ft", "350"}}, {{"uart2.baud", "1200"}}},
      {"AT+UARTFT=auto", OK, {{"uart2.ft", "60"}}, {{"uart2.baud", "460800"}}},
      {"AT+UARTFT=auto", OK, {{"uart2.ft", "120"}}, {{"uart2.baud", "300"}}},
      {"AT+UARTFT=10", OK, {{"uart2.ft", "10"}, {"uart2.period_auto", "OFF"}}},
      {"AT+UARTFT=60000", OK, {{"uart2.ft", "60000"}, {"uart2.period_auto", "OFF"}}},
      {"AT+UARTFT=9", E4, {{"uart2.ft", "120"}, {"uart2.period_auto", "ON"}}},
      {"AT+UARTFT=60001", E4, {{"uart2.ft", "120"}}},
      {"AT+UARTFT=-10", E4, {{"uart2.ft", "120"}}},
      {"AT+UARTFT= 10", E4, {{"uart2.ft", "120"}}},
      {"AT+UARTFT=autox", E4, {{"uart2.ft", "120"}}},
      {"AT+UARTFT?", "\r\n+UARTFT:auto\r\n\r\n", {}},
      {"AT+UARTFT", "\r\n+UARTFT:300\r\n\r\n", {}, {{"uart2.period_auto", "OFF"}, {"uart2.ft", "300"}}},
      {"AT+UARTFT=?", E3, {}},
      // AT+UARTFL
      {"AT+UARTFL=5", OK, {{"uart2.fl", "5"}}},
      {"AT+UARTFL=1500", OK, {{"uart2.fl", "1500"}}},
      {"AT+UARTFL=4", E4, {{"uart2.fl", "1024"}}},
      {"AT+UARTFL=1501", E4, {{"uart2.fl", "1024"}}},
      {"AT+UARTFL=abc", E4, {{"uart2.fl", "1024"}}},
      {"AT+UARTFL?", "\r\n+UARTFL:1024\r\n", {}},
      {"AT+UARTFL=?", E3, {}},
      // AT+UARTMODE
      {"AT+UARTMODE=485", OK, {{"uart2.mode", "1"}}},
      {"AT+UARTMODE=232", OK, {{"uart2.mode", "0"}}, {{"uart2.mode", "1"}}},
      {"AT+UARTMODE=422", E4, {{"uart2.mode", "0"}}},
      {"AT+UARTMODE?", "\r\n+UARTMODE:232\r\n", {}},
      {"AT+UARTMODE", "\r\n+UARTMODE:485\r\n", {}, {{"uart2.mode", "1"}}},
      {"AT+UARTMODE=?", E3, {}},
      // AT+RFCEN
      {"AT+RFCEN=ON", OK, {{"basic.rfc", "ON"}}},
      {"AT+RFCEN=YES", E4, {{"basic.rfc", "OFF"}}},
      {"AT+RFCEN?", "\r\n+RFCEN:OFF\r\n", {}},
      {"AT+RFCEN=?", E3, {}},
      // AT+SOCKA .. AT+SOCKD
      {"AT+SOCKA=TCPS,10.0.0.1,8000", OK,
       {{"socket.sa_type", "TCPS"}, {"socket.sa_server", "10.0.0.1"}, {"socket.sa_port", "8000"}}},
      {"AT+SOCKA=TCPC,host-1.example,65535", OK,
       {{"socket.sa_type", "TCPC"}, {"socket.sa_server", "host-1.example"}, {"socket.sa_port", "65535"}}},
      {"AT+SOCKA=UDPC," + host63 + ",1", OK, {{"socket.sa_type", "UDPC"}, {"socket.sa_server", host63}}},
      {"AT+SOCKA=TCPC,010.0.0.1,80", E4, {{"socket.sa_server", "127.0.0.1"}, {"socket.sa_port", "8000"}}},
      {"AT+SOCKA=TCPC,host-1.example,0", E4, {{"socket.sa_server", "127.0.0.1"}}},
      {"AT+SOCKA=TCPC,host-1.example,65536", E4, {{"socket.sa_server", "127.0.0.1"}}},
      {"AT+SOCKA=TCPC," + host64 + ",80", E4, {{"socket.sa_server", "127.0.0.1"}}},
      {"AT+SOCKA=TCPC," + host64 + "h,80", E4, {{"socket.sa_server", "127.0.0.1"}}},
      {"AT+SOCKA=tcpc,10.0.0.1,80", E4, {{"socket.sa_type", "TCPC"}, {"socket.sa_server", "127.0.0.1"}}},
      {"AT+SOCKA=UDPS,10.0.0.1", E4, {{"socket.sa_type", "TCPC"}}},
      {"AT+SOCKA=UDPS,a;b,80", "\r\n+ERR:4\r\n;\r\n+ERR:1\r\n", {{"socket.sa_type", "TCPC"}}},
      {"AT+SOCKA?", "\r\n+SOCKA:TCPC,127.0.0.1,8000\r\n", {}},
      {"AT+SOCKA", "\r\n+SOCKA:UDPS,h.example,0\r\n", {},
       {{"socket.sa_type", "UDPS"}, {"socket.sa_server", "h.example"}, {"socket.sa_port", ""}}},
      {"AT+SOCKA=?", E3, {}},
      {"AT+SOCKB=TCPS,10.0.0.1,8000", E4, {{"socket.sb_type", "TCPC"}, {"socket.sb_server", "127.0.0.1"}}},
      {"AT+SOCKB=UDPS,10.0.0.2,9000", OK,
       {{"socket.sb_type", "UDPS"}, {"socket.sb_server", "10.0.0.2"}, {"socket.sb_port", "9000"}}},
      {"AT+SOCKB?", "\r\n+SOCKB:TCPC,127.0.0.1,8000\r\n", {}},
      {"AT+SOCKC=UDPC,10.0.0.3,9001", OK,
       {{"socket.sc_type", "UDPC"}, {"socket.sc_server", "10.0.0.3"}, {"socket.sc_port", "9001"}}},
      {"AT+SOCKC=TCPS,10.0.0.3,9001", E4, {{"socket.sc_type", "TCPC"}}},
      {"AT+SOCKC?", "\r\n+SOCKC:TCPC,127.0.0.1,8000\r\n", {}},
      {"AT+SOCKD=TCPC,d.example,9002", OK,
       {{"socket.sd_type", "TCPC"}, {"socket.sd_server", "d.example"}, {"socket.sd_port", "9002"}}},
      {"AT+SOCKD=TCPS,10.0.0.4,9002", E4, {{"socket.sd_server", "127.0.0.1"}}},
      {"AT+SOCKD", "\r\n+SOCKD:TCPC,127.0.0.1,8000\r\n", {}},
      {"AT+SOCKD=?", E3, {}},
      // AT+SOCKAEN .. AT+SOCKDEN
      {"AT+SOCKAEN=ON", OK, {{"socket.sa_enable", "ON"}}},
      {"AT+SOCKBEN=ON", OK, {{"socket.sb_enable", "ON"}}},
      {"AT+SOCKCEN=ON", OK, {{"socket.sc_enable", "ON"}}},
      {"AT+SOCKDEN=OFF", OK, {{"socket.sd_enable", "OFF"}}, {{"socket.sd_enable", "ON"}}},
      {"AT+SOCKAEN=1", E4, {{"socket.sa_enable", "OFF"}}},
      {"AT+SOCKAEN?", "\r\n+SOCKAEN:OFF\r\n", {}},
      {"AT+SOCKDEN", "\r\n+SOCKDEN:ON\r\n", {}, {{"socket.sd_enable", "ON"}}},
      {"AT+SOCKBEN=?", E3, {}},
      // AT+SOCKALK .. AT+SOCKDLK
      {"AT+SOCKALK?", "\r\n+SOCKALK:OFF\r\n", {}},
      {"AT+SOCKALK", "\r\n+SOCKALK:ON\r\n", {}, {}, {{"/tmp/sockalk", "ON"}}},
      {"AT+SOCKBLK?", "\r\n+SOCKBLK:ON\r\n", {}, {}, {{"/tmp/sockblk", "ON\n"}}},
      {"AT+SOCKCLK?", "\r\n+SOCKCLK:OFF\r\n", {}, {}, {{"/tmp/sockclk", "OFF"}}},
      {"AT+SOCKDLK?", "\r\n+SOCKDLK:OFF\r\n", {}, {}, {{"/tmp/sockdlk", "ONX"}}},
      {"AT+SOCKDLK?", "\r\n+SOCKDLK:ON\r\n", {}, {}, {{"/tmp/sockdlk", "ON"}}},
      {"AT+SOCKALK=ON", E3, {}},
      {"AT+SOCKALK=?", E3, {}},
      // AT+SOCKIND, AT+REGEN, AT+HEARTEN, AT+HTPFLT: ON unless the value is exactly ON
      {"AT+SOCKIND=ON", OK, {{"basic.sock_ind", "ON"}}},
      {"AT+SOCKIND=X", E4, {{"basic.sock_ind", "OFF"}}},
      {"AT+SOCKIND?", "\r\n+SOCKIND:OFF\r\n", {}},
      {"AT+SOCKIND?", "\r\n+SOCKIND:OFF\r\n", {}, {{"basic.sock_ind", "weird"}}},
      {"AT+SOCKIND", "\r\n+SOCKIND:ON\r\n", {}, {{"basic.sock_ind", "ON"}}},
      {"AT+SOCKIND=?", E3, {}},
      {"AT+REGEN=ON", OK, {{"basic.reg_enable", "ON"}}},
      {"AT+REGEN=OFF,ON", E4, {{"basic.reg_enable", "OFF"}}},
      {"AT+REGEN?", "\r\n+REGEN:OFF\r\n", {}},
      {"AT+REGEN?", "\r\n+REGEN:ON\r\n", {}, {{"basic.reg_enable", "ON"}}},
      {"AT+REGEN=?", E3, {}},
      {"AT+HEARTEN=ON", OK, {{"basic.heart_enable", "ON"}}},
      {"AT+HEARTEN=TRUE", E4, {{"basic.heart_enable", "OFF"}}},
      {"AT+HEARTEN?", "\r\n+HEARTEN:OFF\r\n", {}},
      {"AT+HEARTEN=?", E3, {}},
      {"AT+HTPFLT=ON", OK, {{"http.filter", "ON"}}},
      {"AT+HTPFLT=on", E4, {{"http.filter", "OFF"}}},
      {"AT+HTPFLT", "\r\n+HTPFLT:OFF\r\n", {}},
      {"AT+HTPFLT=?", E3, {}},
      // AT+REGTP, AT+REGSND, AT+HEARTSND, AT+HTPTP: other stored values are an error
      {"AT+REGTP=ICCID", OK, {{"basic.reg_type", "ICCID"}}},
      {"AT+REGTP=IMEI", OK, {{"basic.reg_type", "IMEI"}}},
      {"AT+REGTP=CLOUD", OK, {{"basic.reg_type", "CLOUD"}}},
      {"AT+REGTP=SN", E4, {{"basic.reg_type", "USER"}}},
      {"AT+REGTP?", "\r\n+REGTP:USER\r\n", {}},
      {"AT+REGTP?", E4, {}, {{"basic.reg_type", "FOO"}}},
      {"AT+REGTP=?", E3, {}},
      {"AT+REGSND=DATA", OK, {{"basic.reg_send", "DATA"}}},
      {"AT+REGSND=BOTH", E4, {{"basic.reg_send", "LINK"}}},
      {"AT+REGSND?", "\r\n+REGSND:LINK\r\n", {}},
      {"AT+REGSND?", E4, {}, {{"basic.reg_send", ""}}},
      {"AT+REGSND=?", E3, {}},
      {"AT+HEARTSND=COM", OK, {{"basic.heart_send", "COM"}}},
      {"AT+HEARTSND=BOTH", E4, {{"basic.heart_send", "NET"}}},
      {"AT+HEARTSND?", "\r\n+HEARTSND:NET\r\n", {}},
      {"AT+HEARTSND?", E4, {}, {{"basic.heart_send", "net"}}},
      {"AT+HEARTSND=?", E3, {}},
      {"AT+HTPTP=POST", OK, {{"http.type", "POST"}}},
      {"AT+HTPTP=PUT", E4, {{"http.type", "GET"}}},
      {"AT+HTPTP?", "\r\n+HTPTP:GET\r\n", {}},
      {"AT+HTPTP?", E4, {}, {{"http.type", "HEAD"}}},
      {"AT+HTPTP=?", E3, {}},
      // AT+REGDT, AT+HEARTDT
      {"AT+REGDT=0A0B", OK, {{"basic.reg_data", "0A0B"}, {"basic.reg_data_len", "4"}}},
      {"AT+REGDT=" + rep('f', 512), OK, {{"basic.reg_data", rep('f', 512)}, {"basic.reg_data_len", "512"}}},
      {"AT+REGDT=" + rep('f', 514), E4, {{"basic.reg_data", kUnset}, {"basic.reg_data_len", kUnset}}},
      {"AT+REGDT=0A0", E4, {{"basic.reg_data", kUnset}, {"basic.reg_data_len", kUnset}}},
      {"AT+REGDT=0G", E4, {{"basic.reg_data", kUnset}}},
      {"AT+REGDT=", E4, {{"basic.reg_data", kUnset}}},
      {"AT+REGDT=0A,0B", E4, {{"basic.reg_data", kUnset}}},
      {"AT+REGDT?", "\r\n+REGDT:\r\n", {}},
      {"AT+REGDT", "\r\n+REGDT:4B49\r\n", {}, {{"basic.reg_data", "4B49"}}},
      {"AT+REGDT=?", E3, {}},
      {"AT+HEARTDT=abCD", OK, {{"basic.heart_data", "abCD"}, {"basic.heart_data_len", "4"}}},
      {"AT+HEARTDT=abC", E4, {{"basic.heart_data", kUnset}, {"basic.heart_data_len", kUnset}}},
      {"AT+HEARTDT?", "\r\n+HEARTDT:\r\n", {}},
      {"AT+HEARTDT=?", E3, {}},
      // AT+CLOUD
      {"AT+CLOUD=" + rep('a', 20) + ",12345678", OK,
       {{"basic.cloud_id", rep('a', 20)}, {"basic.cloud_psw", "12345678"}}},
      {"AT+CLOUD=" + rep('a', 21) + ",1234", E4, {{"basic.cloud_id", kUnset}, {"basic.cloud_psw", kUnset}}},
      {"AT+CLOUD=abc,123456789", E4, {{"basic.cloud_id", kUnset}, {"basic.cloud_psw", kUnset}}},
      {"AT+CLOUD=ab-c,1234", E4, {{"basic.cloud_id", kUnset}}},
      {"AT+CLOUD=,1234", E4, {{"basic.cloud_id", kUnset}}},
      {"AT+CLOUD=abc,", E4, {{"basic.cloud_id", kUnset}}},
      {"AT+CLOUD=abc", E4, {{"basic.cloud_id", kUnset}}},
      {"AT+CLOUD?", "\r\n+CLOUD:,\r\n", {}},
      {"AT+CLOUD", "\r\n+CLOUD:dev1,pw\r\n", {}, {{"basic.cloud_id", "dev1"}, {"basic.cloud_psw", "pw"}}},
      {"AT+CLOUD=?", E3, {}},
      // AT+HEARTTM
      {"AT+HEARTTM=1", OK, {{"basic.heart_period", "1"}}},
      {"AT+HEARTTM=6000", OK, {{"basic.heart_period", "6000"}}},
      {"AT+HEARTTM=0", E4, {{"basic.heart_period", "60"}}},
      {"AT+HEARTTM=6001", E4, {{"basic.heart_period", "60"}}},
      {"AT+HEARTTM?", "\r\n+HEARTTM:60\r\n", {}},
      {"AT+HEARTTM=?", E3, {}},
      // AT+HTPURL
      {"AT+HTPURL=/data[3F]", OK, {{"http.url", "/data[3F]"}}},
      {"AT+HTPURL=/" + rep('u', 95) + "[3F]", OK, {{"http.url", "/" + rep('u', 95) + "[3F]"}}},
      {"AT+HTPURL=/" + rep('u', 96) + "[3F]", E4, {{"http.url", kUnset}}},
      {"AT+HTPURL=/[3F", E4, {{"http.url", kUnset}}},
      {"AT+HTPURL=/dat[3F]x", E4, {{"http.url", kUnset}}},
      {"AT+HTPURL=/data?", "\r\n+HTPURL:/x[3F]\r\n", {{"http.url", "/x[3F]"}}, {{"http.url", "/x[3F]"}}},
      {"AT+HTPURL?", "\r\n+HTPURL:\r\n", {}},
      {"AT+HTPURL=?", E3, {}},
      // AT+HTPSV
      {"AT+HTPSV=host-1.example,8080", OK, {{"http.server", "host-1.example"}, {"http.port", "8080"}}},
      {"AT+HTPSV=10.1.2.3,1", OK, {{"http.server", "10.1.2.3"}, {"http.port", "1"}}},
      {"AT+HTPSV=10.1.2.3,0", E4, {{"http.server", kUnset}, {"http.port", "80"}}},
      {"AT+HTPSV=1.2.3.04,80", E4, {{"http.server", kUnset}}},
      {"AT+HTPSV=-bad,80", E4, {{"http.server", kUnset}}},
      {"AT+HTPSV=10.1.2.3", E4, {{"http.server", kUnset}}},
      {"AT+HTPSV?", "\r\n+HTPSV:,80\r\n", {}},
      {"AT+HTPSV=?", E3, {}},
      // AT+HTPHD
      {"AT+HTPHD=a[0D][0A]", OK, {{"http.head", "a[0D][0A]"}}},
      {"AT+HTPHD=Accept: */*[0D][0A]", OK, {{"http.head", "Accept: */*[0D][0A]"}}},
      {"AT+HTPHD=" + rep('h', 242) + "[0D][0A]", OK, {{"http.head", rep('h', 242) + "[0D][0A]"}}},
      {"AT+HTPHD=" + rep('h', 243) + "[0D][0A]", E4, {{"http.head", kUnset}}},
      {"AT+HTPHD=[0D][0A]", E4, {{"http.head", kUnset}}},
      {"AT+HTPHD=abc[0D]", E4, {{"http.head", kUnset}}},
      {"AT+HTPHD?", "\r\n+HTPHD:\r\n", {}},
      {"AT+HTPHD=?", E3, {}},
      // AT+HTPTO
      {"AT+HTPTO=1", OK, {{"http.timeout", "1"}}},
      {"AT+HTPTO=60", OK, {{"http.timeout", "60"}}},
      {"AT+HTPTO=0", E4, {{"http.timeout", "10"}}},
      {"AT+HTPTO=61", E4, {{"http.timeout", "10"}}},
      {"AT+HTPTO?", "\r\n+HTPTO:10\r\n", {}},
      {"AT+HTPTO=?", E3, {}},
      // AT+SOCKPIPE, AT+SOCKPIPEEN
      {"AT+SOCKPIPE=SOCKC,SOCKD", OK, {{"pipe.id1", "SOCKC"}, {"pipe.id2", "SOCKD"}}},
      {"AT+SOCKPIPE=SOCKE,SOCKA", E4, {{"pipe.id1", "SOCKA"}, {"pipe.id2", "SOCKB"}}},
      {"AT+SOCKPIPE=SOCKC,sockd", E4, {{"pipe.id1", "SOCKA"}, {"pipe.id2", "SOCKB"}}},
      {"AT+SOCKPIPE=SOCKC", E4, {{"pipe.id1", "SOCKA"}}},
      {"AT+SOCKPIPE?", "\r\n+SOCKPIPE:SOCKA,SOCKB\r\n", {}},
      {"AT+SOCKPIPE=?", E3, {}},
      {"AT+SOCKPIPEEN=ON", OK, {{"pipe.enable", "ON"}}},
      {"AT+SOCKPIPEEN=2", E4, {{"pipe.enable", "OFF"}}},
      {"AT+SOCKPIPEEN?", "\r\n+SOCKPIPEEN:OFF\r\n", {}},
      {"AT+SOCKPIPEEN=?", E3, {}},
      // AT+RSTIM
      {"AT+RSTIM=60", OK, {{"basic.nodata_rstim", "60"}}},
      {"AT+RSTIM=36000", OK, {{"basic.nodata_rstim", "36000"}}, {{"basic.nodata_rstim", "100"}}},
      {"AT+RSTIM=59", E4, {{"basic.nodata_rstim", "36000"}}},
      {"AT+RSTIM=36001", E4, {{"basic.nodata_rstim", "36000"}}},
      {"AT+RSTIM?", "\r\n+RSTIM:36000\r\n\r\n", {}},
      {"AT+RSTIM=?", E3, {}},
  };
  // Length limits are fixed by the last accepted and the first refused value. STMSG accepts 20
  // characters and refuses 21. REGDT accepts 512 hex digits, refuses 514 and refuses odd counts.
  // HTPURL accepts 100 characters ending in [3F] and refuses 101. HTPHD accepts 250 ending in
  // [0D][0A] and refuses 251. CLOUD accepts an id of 20 with a password of 8, and refuses 21 and
  // 9. In the ON/OFF query cases a stored value other than ON, such as "weird", is answered as
  // OFF.
  return v;
}

// Combines the sandbox fixture with a Case parameter, so each instantiated test gets its own
// sandbox from AtSandbox::SetUp.
class DtuCommand : public AtSandbox, public ::testing::WithParamInterface<Case> {};

TEST_P(DtuCommand, AnswerAndStoredKeys) {
  const Case& c = GetParam();
  // Presets go through the store and files go straight to disk, both before the command, so the
  // command finds them as existing state.
  for (const auto& [path, value] : c.preset) {
    put("kiv_dtu." + path, value);
  }
  for (const auto& [path, content] : c.files) {
    sb_.write(path, content);
  }
  // Exactly one request per case, always with its line end; the answer text is compared in full,
  // including every \r\n.
  EXPECT_EQ(at(c.cmd + "\r\n"), c.answer);
  // EXPECT rather than ASSERT reports every mismatching key, each tagged with its path.
  for (const auto& [path, value] : c.keys) {
    EXPECT_EQ(get("kiv_dtu." + path), value) << path;
  }
}

// One test per table entry, named by the generator below.
INSTANTIATE_TEST_SUITE_P(All, DtuCommand, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           std::string name = std::to_string(p.index) + "_";
                           for (char ch : p.param.cmd.substr(3, 12)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

using DtuSettings = AtSandbox;

// A write followed by a read of the same command answers the new value.
TEST_F(DtuSettings, WriteThenReadAnswersTheNewValue) {
  // Each set is followed by a query of the same command, whose answer must carry exactly the
  // values just set. The AT+UARTFT answer includes its extra \r\n, as in the table.
  const std::pair<const char*, const char*> rounds[] = {
      {"AT+SOCKA=TCPC,host-1.example,8000", "\r\n+SOCKA:TCPC,host-1.example,8000\r\n"},
      {"AT+UART=9600,8,2,EVEN", "\r\n+UART:9600,8,2,EVEN\r\n"},
      {"AT+UARTFT=10", "\r\n+UARTFT:10\r\n\r\n"},
      {"AT+HTPSV=h.example,81", "\r\n+HTPSV:h.example,81\r\n"},
      {"AT+CLOUD=dev2,pw2", "\r\n+CLOUD:dev2,pw2\r\n"},
      {"AT+HTPTO=30", "\r\n+HTPTO:30\r\n"},
  };
  for (const auto& [set, answer] : rounds) {
    // ASSERT ends the test at the first refused set; the message names the command.
    ASSERT_EQ(at(std::string(set) + "\r\n"), "\r\nOK\r\n") << set;
    // The command name is the text before '=': "AT+HTPTO=30" gives "AT+HTPTO", which is then
    // queried as "AT+HTPTO?". Every set here contains '=', so strchr never returns null.
    std::string name(set, std::strchr(set, '=') - set);
    EXPECT_EQ(at(name + "?\r\n"), answer) << set;
  }
}

// Inside the DTU daemon words are accepted in any letter case and stored in
// upper case; protocol words and the serial line parts stay exact.
TEST_F(DtuSettings, DtuProfileFoldsWords) {
  // Switches to the DTU profile. The checks below expect lower-case words such as httpd, on and
  // iccid to be accepted and stored in upper case, while socket types, parity and socket names are
  // still refused in lower case.
  kiv::set_program_profile(kiv::Profile::Dtu);
  EXPECT_EQ(at("AT+WKMOD=httpd\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.wkmod"), "HTTPD");
  EXPECT_EQ(at("AT+E=on\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.echo"), "ON");
  EXPECT_EQ(at("AT+REGTP=iccid\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.reg_type"), "ICCID");
  EXPECT_EQ(at("AT+SOCKA=tcpc,10.0.0.1,80\r\n"), "\r\n+ERR:4\r\n");
  EXPECT_EQ(at("AT+UART=9600,8,1,none\r\n"), "\r\n+ERR:4\r\n");
  EXPECT_EQ(at("AT+SOCKPIPE=socka,SOCKB\r\n"), "\r\n+ERR:4\r\n");
  // A numeric value is unaffected by folding and still accepted.
  EXPECT_EQ(at("AT+UARTMODE=485\r\n"), "\r\nOK\r\n");
  // Restores Standard so later tests see the default profile. The checks above are EXPECTs, so a
  // failure does not skip this reset.
  kiv::set_program_profile(kiv::Profile::Standard);
}

// A text that would do something in a shell is only ever stored.
TEST_F(DtuSettings, ShellTextIsStoredAndNotRun) {
  // The marker file would appear only if the text were run by a shell.
  const std::string marker = sb_.path("/tmp/ran");
  const std::string text = "$(touch " + marker + ")";
  // The marker path's length depends on the temporary directory; this stops the test when the $( )
  // text alone exceeds 100 characters.
  ASSERT_LE(text.size(), 100u);
  // Both $( ) and backquotes are sent, ending with the [3F] the URL form requires, and the stored
  // value must keep them character for character.
  ASSERT_EQ(at("AT+HTPURL=" + text + "`touch " + marker + "`[3F]\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.http.url"), text + "`touch " + marker + "`[3F]");
  // In C++ this sends a'b\;reboot. The expected stored text a'b;reboot has the backslash removed
  // and the semicolon kept as text, unlike the unescaped a;b in the AT+SOCKA case, whose answer
  // has two parts.
  EXPECT_EQ(at("AT+STMSG=a'b\\;reboot\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(get("kiv_dtu.basic.starmsg"), "a'b;reboot");
  // Checked last, after both commands have been handled.
  EXPECT_FALSE(sb_.exists("/tmp/ran"));
}

}  // namespace
}  // namespace kiv::test
