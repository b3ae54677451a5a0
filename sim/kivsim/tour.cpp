// kivsim tour: the whole router in a couple of minutes. A fresh sandbox is
// laid out, prepared for the scenario and started; then every daemon is
// driven end to end through the simulators and real peers (a TCP server of
// the tour's own, an FTP server, an SSH server, curl), each step narrated with
// what it saw. Whatever the tour started is stopped at the end, also when a
// step fails or the tour is interrupted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/fd.h"
#include "kiv/hex.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/status_package.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "drive.h"
#include "kivsim.h"

namespace kivsim {
namespace {
namespace fs = std::filesystem;

constexpr const char* kNewVersion = "V1.0.1-tour";

// ---------------------------------------------------------------- helpers

using namespace drive;

// The printable form of a byte string for the narration.
std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      kiv::append_hex(out, c, kiv::HexCase::Upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex_of(std::string_view bytes) { return kiv::hex_encode(bytes, kiv::HexCase::Upper, ' '); }

uint16_t crc16_modbus(std::string_view bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
  }
  return crc;
}

std::string with_crc(std::string rtu) {
  const uint16_t crc = crc16_modbus(rtu);
  rtu += static_cast<char>(crc & 0xFF);
  rtu += static_cast<char>(crc >> 8);
  return rtu;
}

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A firmware image in the legacy layout the platform's installer takes: a
// 64-byte header (magic 27 05 19 56, header CRC, time, data size, load and
// entry address, data CRC, OS/arch/type/compression, 32-byte name), then the
// data. The name is the version the image installs.
std::string firmware_image(const std::string& name) {
  std::string data = "kivsim tour firmware " + name + "\n";
  data += std::string(4096 - data.size(), '\xA5');
  std::string header(64, '\0');
  put_be32(header, 0, 0x27051956u);
  put_be32(header, 8, static_cast<uint32_t>(std::time(nullptr)));
  put_be32(header, 12, static_cast<uint32_t>(data.size()));
  put_be32(header, 24, crc32(data));
  header[28] = 5;   // Linux
  header[29] = 5;   // MIPS
  header[30] = 2;   // kernel
  header[31] = 0;   // not compressed
  header.replace(32, std::min<size_t>(name.size(), 31), name.substr(0, 31));
  put_be32(header, 4, crc32(header));
  return header + data;
}

std::string random_token(size_t n) {
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

// The FTP server: pyftpdlib, one user, the control and passive ports on
// 127.0.0.1. Its settings come from a file, never from a command line.
constexpr const char* kFtpScript = R"PY(
import json, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

with open(sys.argv[1]) as f:
    cfg = json.load(f)
auth = DummyAuthorizer()
auth.add_user(cfg["user"], cfg["password"], cfg["root"], perm="elr")
FTPHandler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), FTPHandler)
with open(cfg["port_file"] + ".tmp", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])
server.serve_forever()
)PY";

// ---------------------------------------------------------------- the tour

class Tour {
 public:
  Tour(Env env, bool own_root) : env_(std::move(env)), own_root_(own_root) {}
  int run();

 private:
  using StepFn = bool (Tour::*)();
  struct Step {
    const char* title;
    uint64_t bound_ms;
    StepFn fn;
  };

  // Narration: one line of what a step saw.
  void saw(const std::string& what) {
    std::printf("      %s\n", what.c_str());
    std::fflush(stdout);
  }
  bool failed(const std::string& why) {
    if (!g_interrupted) saw("! " + why);
    return false;
  }

  bool prepare();
  bool start_device();
  void stop_all();

  kiv::RunResult ctl(const char* sim, const std::vector<std::string>& args) const { return sim_ctl(env_, sim, args); }
  std::string path(const std::string& sys) const { return env_.root + sys; }
  std::string tour_dir() const { return env_.root + "/tour"; }
  pid_t running_pid(const std::string& name) const {
    for (const auto& r : read_state(env_)) {
      if (r.name == name && process_alive(r.pid)) return r.pid;
    }
    return 0;
  }
  // What the cloud received over MQTT; `line` is one message of it.
  std::string published() const { return drive::published(env_); }
  std::string published_line(const std::string& starts) const {
    const std::string all = published();
    const size_t at = all.find(starts);
    return at == std::string::npos ? "" : first_line(all.substr(at));
  }
  std::string cloud_command(const std::string& number, const std::string& json) {
    return drive::cloud_command(env_, number, json);
  }
  std::string answer_topic(const std::string& number, const std::string& id) const {
    return drive::answer_topic(device_.sn, number, id);
  }
  // Waits for an answer on /a/SN/<number>/u with the command's id whose text
  // holds `part`; shows it.
  bool await_answer(const std::string& number, const std::string& id, const std::string& part, uint64_t bound_ms,
                    std::string* line_out = nullptr) {
    std::string line;
    const bool ok = wait_until(
        [&] {
          const std::string all = published();
          for (size_t at = all.find(answer_topic(number, id)); at != std::string::npos;
               at = all.find(answer_topic(number, id), at + 1)) {
            line = first_line(all.substr(at));
            if (line.find(part) != std::string::npos) return true;
          }
          return false;
        },
        bound_ms);
    if (ok) saw("cloud received " + line);
    if (line_out != nullptr) *line_out = line;
    return ok;
  }

  // The DTU's newest connection to the tour's server (a channel connects
  // again when the device's address changes, as when the data call comes
  // up): true when one was taken.
  bool newest_peer() { return take_newest(tcp_listener_, tcp_peer_); }
  // Writes `bytes` on one side until `want` (default: the bytes) arrives on
  // the other; a first block may beat the device's side of a fresh link, so
  // it is sent again a few times. A newer DTU connection replaces the old.
  bool exchange(const kiv::Fd& from, const std::string& bytes, const kiv::Fd& to, std::string& got,
                std::string want = {}) {
    if (want.empty()) want = bytes;
    got.clear();
    for (int i = 0; i < 6 && !g_interrupted; ++i) {
      newest_peer();
      if (!from || !to) return false;
      send_all(from.get(), bytes);
      if (read_until(to.get(), got, want, 5000)) return true;
    }
    return false;
  }

  bool lte_online();
  bool sms_command();
  bool alarm_on_input();
  bool serial_to_tcp();
  bool cloud_online();
  bool web_tunnel();
  bool log_upload();
  bool modbus_gateway();
  bool upgrade();

  Env env_;
  bool own_root_;
  Device device_;
  kiv::Fd tcp_listener_;
  int tcp_port_ = 0;
  kiv::Fd tcp_peer_;      // the DTU channel's connection to the tour's server
  kiv::Fd serial_;        // the customer's serial device
  Server ftp_, sshd_;
  int sshd_port_ = 0;
  std::string ssh_user_;
  std::string sftp_why_;  // why no SSH server runs
};

bool Tour::prepare() {
  std::printf("kivsim tour: sandbox %s\n", env_.root.c_str());
  shorten_pauses();
  if (lay_out_sandbox(env_) != 0) return false;
  tcp_listener_ = listen_loopback(tcp_port_);
  if (!tcp_listener_) {
    std::fprintf(stderr, "kivsim tour: no loopback TCP port\n");
    return false;
  }

  // The SSH server for the log upload: a host key and a user key of its
  // own, the sftp subsystem only, the tour's user by key.
  const std::string sdir = tour_dir() + "/sftp";
  kiv::make_dirs(sdir + "/files");
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) ssh_user_ = pw->pw_name;
  kiv::RunOptions quiet;
  quiet.merge_stderr = true;
  quiet.timeout_ms = 30000;
  bool keys = true;
  for (const char* key : {"host_key", "user_key"}) {
    keys = keys && kiv::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kivsim-tour", "-f",
                                     sdir + "/" + key},
                                    quiet)
                       .ok();
  }
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    sftp_why_ = "no /usr/sbin/sshd";
  } else if (!keys || ssh_user_.empty()) {
    sftp_why_ = "ssh-keygen failed or the user has no account entry";
  } else {
    if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0) ::mkdir("/run/sshd", 0755);
    sshd_port_ = free_port();
    write_text(sdir + "/sshd_config",
               "ListenAddress 127.0.0.1:" + std::to_string(sshd_port_) + "\nHostKey " + sdir +
                   "/host_key\nPidFile " + sdir + "/sshd.pid\nAuthorizedKeysFile " + sdir +
                   "/user_key.pub\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\nAllowUsers " +
                   ssh_user_ + "\nAllowTcpForwarding no\nX11Forwarding no\nSubsystem sftp internal-sftp\n"
                   "ForceCommand internal-sftp\n");
    sshd_.start({"/usr/sbin/sshd", "-D", "-e", "-f", sdir + "/sshd_config"}, sdir + "/sshd.log");
    std::string pub;
    kiv::read_file(sdir + "/host_key.pub", pub);
    const size_t sp = pub.find(' ');
    const size_t sp2 = pub.find(' ', sp + 1);
    write_text(path("/etc/kiv_cloud/known_hosts"),
               "[127.0.0.1]:" + std::to_string(sshd_port_) + " " + pub.substr(0, sp2) + "\n");
    write_text(path("/etc/kiv_cloud/id_key"), read_text(sdir + "/user_key"), 0600);
  }

  return configure_scenario(tcp_port_) &&
         configure("kiv_cloud", {{"path.ftp_log_get_path", "/var/log"},
                                 {"path.ssh_key_file", "/etc/kiv_cloud/id_key"},
                                 {"path.ssh_known_hosts", "/etc/kiv_cloud/known_hosts"}});
}

bool Tour::start_device() {
  std::string output;
  if (!drive::start_device(env_, device_, output)) {
    std::printf("kivsim tour: the device did not start:\n%s", output.c_str());
    return false;
  }
  std::printf("kivsim tour: device started (%s)\n", first_line(output).c_str());
  return true;
}

void Tour::stop_all() {
  serial_.reset();
  tcp_peer_.reset();
  tcp_listener_.reset();
  ftp_.stop();
  sshd_.stop();
  if (device_.started) {
    const std::string out = stop_device(env_);
    std::printf("kivsim tour: %s", out.empty() ? "device stopped\n" : out.c_str());
  }
}

// The cellular link comes up: kiv_lte finds modem_sim, registers and dials.
bool Tour::lte_online() {
  if (!wait_until([&] { return kiv::status_value("module_info.info.alive") == "1"; }, 90000)) {
    return failed("module_info.info.alive never became 1");
  }
  saw("module_info: alive=1 operator=" + kiv::status_value("module_info.info.ops_operate") +
      " net=" + kiv::status_value("module_info.info.ops_net_type") +
      " csq=" + kiv::status_value("module_info.info.csq") +
      " creg=" + kiv::status_value("module_info.info.creg"));
  const std::string ip = read_text(path("/tmp/sim/net/eth1"));
  const size_t at = ip.rfind("addr=");
  if (at != std::string::npos) saw("eth1 (data call) " + first_line(ip.substr(at)));
  return true;
}

// An SMS that starts with the command password runs an AT command; the
// answer goes back to the sender by SMS.
bool Tour::sms_command() {
  if (device_.cmdpw.empty()) return failed("the device has no SMS command password");
  ctl("modem_sim", {"sent", "clear"});
  if (!ctl("modem_sim", {"sms", kCommanderPhone, device_.cmdpw + "AT+VER"}).ok()) return failed("modem_sim took no SMS");
  saw(std::string("phone ") + kCommanderPhone + " sends \"<command password>AT+VER\"");
  std::string reply;
  if (!wait_until(
          [&] {
            const std::string sent = ctl("modem_sim", {"sent"}).output;
            const size_t at = sent.find(std::string(kCommanderPhone) + " ");
            if (at == std::string::npos) return false;
            reply = sent.substr(at);
            return reply.find("+VER") != std::string::npos;
          },
          60000)) {
    return failed("no answer SMS to " + std::string(kCommanderPhone) + ": " + shown(reply));
  }
  saw("answer SMS: " + shown(reply.substr(0, reply.find("OK") == std::string::npos ? 80 : reply.find("OK") + 2)));
  return true;
}

// Digital input 1 closes: kiv_io reports it, kiv_alarm texts, mails and
// sets DO1.
bool Tour::alarm_on_input() {
  if (!ctl("gpio_sim", {"set", std::to_string(kDigitalInput1), "1"}).ok()) return failed("gpio_sim refused");
  saw("gpio_sim: input line 24 (DI1) high: the contact closed");
  bool sms = false, mail = false, output = false;
  std::string mail_file;
  wait_until(
      [&] {
        if (!sms) {
          const std::string sent = ctl("modem_sim", {"sent"}).output;
          const size_t at = sent.find(std::string(kAlarmPhone) + " ");
          if (at != std::string::npos) {
            sms = true;
            saw("alarm SMS: " + shown(first_line(sent.substr(at)).substr(0, 100)));
          }
        }
        if (!mail) {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(path("/tmp/sim/mail"), ec)) {
            if (e.path().extension() != ".eml") continue;  // one still being written
            const std::string text = read_text(e.path());
            if (text.find(kAlarmMail) != std::string::npos) {
              mail = true;
              mail_file = e.path().string();
              saw("alarm mail " + e.path().filename().string() + ": " + shown(text.substr(0, 100)));
              break;
            }
          }
        }
        if (!output) {
          // DO1 is line 29: bit 5 of register 0x648.
          const long reg = std::atol(read_text(path("/tmp/sim/reg/0-648")).c_str());
          if ((reg & (1 << 5)) != 0) {
            output = true;
            saw("DO1 set: register 0x648 = " + std::to_string(reg) + " (bit 5 on)");
          }
        }
        return sms && mail && output;
      },
      60000);
  if (!sms) failed("no alarm SMS to " + std::string(kAlarmPhone));
  if (!mail) failed("no mail to " + std::string(kAlarmMail) + " in " + path("/tmp/sim/mail"));
  if (!output) failed("DO1 not set (" + path("/tmp/sim/reg.log") + ")");
  return sms && mail && output;
}

// Channel A is a TCP client of the tour's server: serial bytes reach the
// server, the server's bytes reach the serial device.
bool Tour::serial_to_tcp() {
  serial_ = connect_unix(path("/tmp/mcu_sim.serial"));
  if (!serial_) return failed("cannot connect to the serial device socket");
  if (!wait_until([&] { return newest_peer() || tcp_peer_; }, 60000)) {
    return failed("channel A never connected to 127.0.0.1:" + std::to_string(tcp_port_));
  }
  saw("channel A (TCP client) connected to the tour's server 127.0.0.1:" + std::to_string(tcp_port_));
  const std::string up = "meter 7: 21.5 C\r\n";
  const std::string down = "ack meter 7\r\n";
  std::string got;
  if (!exchange(serial_, up, tcp_peer_, got)) return failed("the server received \"" + shown(got) + "\"");
  saw("serial -> server: \"" + shown(up) + "\"");
  if (!exchange(tcp_peer_, down, serial_, got)) return failed("the serial device received \"" + shown(got) + "\"");
  saw("server -> serial: \"" + shown(down) + "\"");
  return true;
}

// Work mode MODBUS (kiv_dtu restarted by the supervisor): a Modbus TCP
// request from the server reaches the serial device as an RTU frame; the
// device's RTU answer returns as Modbus TCP.
bool Tour::modbus_gateway() {
  if (!configure("kiv_dtu", {{"basic.wkmod", "MODBUS"}})) return failed("cannot set the work mode");
  newest_peer();  // what is pending belongs to the kiv_dtu that goes now
  tcp_peer_.reset();
  const pid_t old = running_pid("kiv_dtu");
  if (old <= 0 || ::kill(old, SIGTERM) != 0) return failed("kiv_dtu is not running");
  saw("work mode MODBUS; kiv_dtu (pid " + std::to_string(old) + ") stopped for the supervisor to restart");
  pid_t now = 0;
  if (!wait_until([&] { return (now = running_pid("kiv_dtu")) > 0 && now != old; }, 30000)) {
    return failed("the supervisor did not start kiv_dtu again");
  }
  if (!wait_until([&] { return newest_peer(); }, 60000)) return failed("channel A did not connect again");
  saw("kiv_dtu pid " + std::to_string(now) + " connected again");
  // Read holding registers 0 and 1 of unit 1.
  const std::string pdu("\x01\x03\x00\x00\x00\x02", 6);
  const std::string mbap("\x00\x07\x00\x00\x00\x06", 6);
  const std::string rtu_request = with_crc(pdu);
  const std::string rtu_answer = with_crc(std::string("\x01\x03\x04\x00\xE6\x01\x2C", 7));
  const std::string tcp_answer = std::string("\x00\x07\x00\x00\x00\x07", 6) + rtu_answer.substr(0, 7);
  std::string got;
  if (!exchange(tcp_peer_, mbap + pdu, serial_, got, rtu_request)) {
    return failed("the serial device received " + hex_of(got));
  }
  saw("Modbus TCP " + hex_of(mbap + pdu) + " -> serial RTU " + hex_of(rtu_request));
  if (!exchange(serial_, rtu_answer, tcp_peer_, got, tcp_answer)) return failed("the server received " + hex_of(got));
  saw("serial RTU " + hex_of(rtu_answer) + " -> Modbus TCP " + hex_of(tcp_answer));
  return true;
}

// The cloud orders the device online; it logs in to the broker, answers
// an "at" command and its hearts are answered.
bool Tour::cloud_online() {
  if (!wait_until([&] { return ctl("cloud_sim", {"order-online"}).ok(); }, 60000)) {
    return failed("the device never came online at the presence server: " +
                  ctl("cloud_sim", {"received"}).output.substr(0, 300));
  }
  saw("cloud_sim: the device is present over UDP; order to go online sent");
  if (!wait_until(
          [&] { return read_text(path("/var/log/KIV_CLOUD_LOG.log")).find("mqtt correct success") != std::string::npos; },
          90000)) {
    return failed("no MQTT login (KIV_CLOUD_LOG.log)");
  }
  saw("kiv_cloud logged in to the broker as " + device_.sn + ", correct report accepted");
  const std::string id = cloud_command("000010", R"({"f":"at","c":["AT+CSQ"]})");
  saw("cloud -> device: {\"f\":\"at\",\"c\":[\"AT+CSQ\"]} id " + id);
  if (id.empty() || !await_answer("000010", id, "+CSQ", 30000)) return failed("no answer to the at command");
  // A heart carries the number of hearts not answered: 00 00 after an
  // answered one.
  const std::string heart_topic = "/h/" + device_.sn + "/u ";
  auto hearts = [&] {
    const std::string all = published();
    int n = 0;
    for (size_t at = all.find(heart_topic); at != std::string::npos; at = all.find(heart_topic, at + 1)) ++n;
    return n;
  };
  const int before = hearts();
  if (!wait_until([&] { return hearts() >= before + 2; }, 60000)) return failed("no hearts from the device");
  std::string last;
  const std::string all = published();
  for (size_t at = all.find(heart_topic); at != std::string::npos; at = all.find(heart_topic, at + 1)) {
    last = first_line(all.substr(at));
  }
  saw("hearts " + std::to_string(hearts()) + ", last one: " + last);
  if (last.find("id=00 00") == std::string::npos) return failed("the device counts unanswered hearts");
  saw("the hearts are answered (the device counts none unanswered)");
  return true;
}

// The cloud asks for the web tunnel: kiv_owp registers at cloud_sim's
// tunnel server, and a browser (curl) gets the device's page through it.
bool Tour::web_tunnel() {
  const std::string ports = ctl("cloud_sim", {"tunnel", "ports"}).output;
  const size_t t = ports.find("tunnel="), h = ports.find("http=");
  if (t == std::string::npos || h == std::string::npos) return failed("cloud_sim has no tunnel server");
  const int tunnel = std::atoi(ports.c_str() + t + 7), http = std::atoi(ports.c_str() + h + 5);
  const std::string id = cloud_command(
      "000020", R"({"f":"owp","c":{"sessionId":"tour-session-1","serverAddress":"127.0.0.1","port":)" +
                    std::to_string(tunnel) + "}}");
  saw("cloud -> device: owp to 127.0.0.1:" + std::to_string(tunnel) + " id " + id);
  if (id.empty() || !await_answer("000020", id, "\"e\":0", 60000)) return failed("the tunnel was not opened");
  const std::string devices = ctl("cloud_sim", {"tunnel", "devices"}).output;
  const size_t reg = devices.find("state=registered current");
  if (reg == std::string::npos) return failed("no device registered: " + devices);
  const size_t line_start = devices.rfind('\n', reg);
  saw("tunnel server: " + first_line(devices.substr(line_start == std::string::npos ? 0 : line_start + 1)));
  const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/";
  kiv::RunOptions opt;
  opt.timeout_ms = 70000;
  const auto page = kiv::run_program({"curl", "-sS", "--max-time", "60", url}, opt);
  if (!page.ok()) return failed("curl " + url + " failed (status " + std::to_string(page.status) + ")");
  const size_t title = page.output.find("<title>");
  saw("curl " + url + ": " + std::to_string(page.output.size()) + " bytes" +
      (title == std::string::npos ? "" : ", " + first_line(page.output.substr(title)).substr(0, 60)));
  return page.output.find("<html") != std::string::npos || failed("that is no web page");
}

// The cloud asks for the logs: the device packs its log directory and uploads it over SFTP.
bool Tour::log_upload() {
  if (!sftp_why_.empty()) return failed("no SSH server: " + sftp_why_);
  if (!wait_until([&] { return ::access((tour_dir() + "/sftp/sshd.pid").c_str(), F_OK) == 0; }, 20000)) {
    return failed("sshd did not start: " + read_text(tour_dir() + "/sftp/sshd.log").substr(0, 300));
  }
  const std::string files = tour_dir() + "/sftp/files/";
  const std::string id = cloud_command(
      "000030", R"({"f":"ulf","c":{"sftp":{"user":")" + ssh_user_ + R"(","pass":"unused","host":"127.0.0.1:)" +
                    std::to_string(sshd_port_) + R"(","path":")" + files + R"("}}})");
  saw("cloud -> device: ulf over SFTP to " + ssh_user_ + "@127.0.0.1:" + std::to_string(sshd_port_) + " id " + id);
  if (id.empty() || !await_answer("000030", id, "\"e\":0", 30000)) return failed("the order was not taken");
  std::string line;
  wait_until(
      [&] {
        line = published_line(answer_topic("000003", id) + R"({"f":"ulfReport")");
        return !line.empty();
      },
      60000);
  if (line.empty()) return failed("no ulfReport");
  saw("cloud received " + line);
  if (line.find("\"status\":0") == std::string::npos) return failed("the upload failed");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(files, ec)) {
    kiv::RunOptions opt;
    opt.timeout_ms = 30000;
    const auto list = kiv::run_program({"tar", "-tzf", e.path().string()}, opt);
    size_t members = 0;
    for (char c : list.output) members += c == '\n';
    saw("on the server: " + e.path().filename().string() + " (" + std::to_string(fs::file_size(e.path(), ec)) +
        " bytes, " + std::to_string(members) + " members, first " + first_line(list.output) + ")");
    return list.ok();
  }
  return failed("no archive in " + files);
}

// The cloud orders an upgrade over FTP: the image is downloaded, tested
// and installed, the device restarts into the new version and reports the
// upgrade a success.
bool Tour::upgrade() {
  const std::string dir = tour_dir() + "/ftp";
  const std::string image_name = std::string("kiv-") + kNewVersion + ".bin";
  const std::string password = random_token(16);
  kiv::make_dirs(dir + "/root");
  write_text(dir + "/root/" + image_name, firmware_image(kNewVersion));
  write_text(dir + "/server.py", kFtpScript);
  write_text(dir + "/server.json",
             "{\"user\":\"tour\",\"password\":\"" + password + "\",\"root\":\"" + dir + "/root\",\"port_file\":\"" +
                 dir + "/port\"}\n",
             0600);
  ftp_.start({"/usr/bin/python3", dir + "/server.py", dir + "/server.json"}, dir + "/server.log");
  if (!wait_until([&] { return ::access((dir + "/port").c_str(), F_OK) == 0; }, 20000)) {
    return failed("the FTP server did not start: " + read_text(dir + "/server.log").substr(0, 300));
  }
  const std::string port = first_line(read_text(dir + "/port"));
  const std::string before = first_line(read_text(path("/etc/ver")));
  saw("FTP server 127.0.0.1:" + port + " serves " + image_name + " (image name " + kNewVersion +
      "); running version " + before);
  const std::string id = cloud_command(
      "000040", R"({"f":"up","c":{"ver":")" + std::string(kNewVersion) + R"(","ftp":{"user":"tour","pass":")" +
                    password + R"(","host":"127.0.0.1:)" + port + R"(","path":"","fileName":")" + image_name +
                    R"("}}})");
  saw("cloud -> device: up to " + std::string(kNewVersion) + " over FTP id " + id);
  if (id.empty() || !await_answer("000040", id, "\"e\":0", 30000)) return failed("the order was not taken");
  // The download report, then, after the restart, the outcome; the restart
  // may take the cloud's record of the first with it.
  const std::string report = answer_topic("000000", id);
  std::string outcome, download;
  wait_until(
      [&] {
        const std::string all = published();
        if (download.empty() && all.find(report) != std::string::npos) {
          download = first_line(all.substr(all.find(report)));
          saw("cloud received " + download);
        }
        const size_t at = all.find("/a/" + device_.sn + "/000000/u id=00 00 {\"f\":\"upReport\"");
        if (at != std::string::npos) outcome = first_line(all.substr(at));
        return !outcome.empty() || (!download.empty() && download.find("GET_FILE_OK") == std::string::npos);
      },
      180000);
  if (!download.empty() && download.find("GET_FILE_OK") == std::string::npos) return failed("the download failed");
  const std::string after = first_line(read_text(path("/etc/ver")));
  std::string installer = read_text(path("/tmp/sim/sysupgrade.log"));
  while (!installer.empty() && installer.back() == '\n') installer.pop_back();
  saw("installer: " + installer.substr(installer.rfind('\n') == std::string::npos ? 0 : installer.rfind('\n') + 1));
  saw("/etc/ver now " + after);
  if (outcome.empty()) return failed("no upgrade outcome after the restart");
  saw("cloud received " + outcome);
  if (outcome.find("upgrade success") != std::string::npos) return true;
  return failed(after == before ? "the device did not restart into the image's version (/etc/ver is still " + before + ")"
                                : "the upgrade did not succeed");
}

int Tour::run() {
  const uint64_t t0 = kiv::mono_ms();
  bool ok = prepare() && start_device();
  const Step steps[] = {
      {"LTE online", 100000, &Tour::lte_online},
      {"SMS command answered by SMS", 70000, &Tour::sms_command},
      {"input closed: alarm SMS, e-mail, output", 70000, &Tour::alarm_on_input},
      {"serial data to a TCP server and back", 90000, &Tour::serial_to_tcp},
      {"Modbus TCP request through the DTU", 120000, &Tour::modbus_gateway},
      {"cloud: online, AT command over MQTT, hearts", 250000, &Tour::cloud_online},
      {"web tunnel: a page through the cloud", 140000, &Tour::web_tunnel},
      {"log upload over SFTP", 120000, &Tour::log_upload},
      {"upgrade over FTP, restart into the new version", 250000, &Tour::upgrade},
  };
  int passed = 0, n = 0;
  const int total = static_cast<int>(sizeof steps / sizeof steps[0]);
  for (const Step& s : steps) {
    ++n;
    if (!ok || g_interrupted) break;
    std::printf("[%d/%d] %s\n", n, total, s.title);
    std::fflush(stdout);
    const uint64_t start = kiv::mono_ms();
    g_wait_deadline = start + s.bound_ms;
    const bool good = (this->*s.fn)();
    const double secs = static_cast<double>(kiv::mono_ms() - start) / 1000.0;
    std::printf("      %s (%.1f s)\n", good ? "ok" : g_interrupted ? "INTERRUPTED" : "FAILED", secs);
    std::fflush(stdout);
    passed += good ? 1 : 0;
  }
  if (g_interrupted) std::printf("kivsim tour: interrupted\n");
  stop_all();
  const bool all = ok && !g_interrupted && passed == total;
  std::printf("kivsim tour: %d of %d steps ok in %.0f s\n", passed, total,
              static_cast<double>(kiv::mono_ms() - t0) / 1000.0);
  if (own_root_ && (all || g_interrupted)) {
    std::error_code ec;
    fs::remove_all(env_.root, ec);
  } else if (!g_interrupted) {
    std::printf("kivsim tour: the sandbox stays for a look: %s (logs in var/log, the tour's servers in tour/)\n",
                env_.root.c_str());
  }
  return all ? 0 : 1;
}

}  // namespace

int tour(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir) {
  std::string root;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size() && !args[i + 1].empty()) {
      root = args[++i];
    } else {
      std::fprintf(stderr, "usage: kivsim tour [--root DIR]\n");
      return 2;
    }
  }
  const bool own_root = root.empty();
  Env env;
  if (!sandbox_for_run("tour", root, source_dir, bin_dir, env)) return 1;
  catch_stop_signals();
  return Tour(env, own_root).run();
}

}  // namespace kivsim
