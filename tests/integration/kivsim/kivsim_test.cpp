// kivsim: lays out a sandbox, starts what is built, reports it, restarts a
// program or reboots the device on request, and on stop leaves no process and
// no message queue of the sandbox behind.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "firmware_image.h"
#include "kiv/msg_queue.h"
#include "kiv/paths.h"
#include "sandbox.h"

namespace {

struct Reported {
  int supervisor = 0;
  std::vector<std::pair<std::string, int>> programs;
};

// "kivsim: supervisor pid N" and the "  <name> pid N" rows of the state print.
Reported parse(const std::string& out) {
  Reported r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string a, b;
    int pid = 0;
    if (line.rfind("kivsim: supervisor pid ", 0) == 0) {
      r.supervisor = std::atoi(line.c_str() + 23);
    } else if (line.rfind("  ", 0) == 0 && (words >> a >> b >> pid) && b == "pid") {
      r.programs.emplace_back(a, pid);
    }
  }
  return r;
}

bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return false;
  }
  std::string stat;
  if (kiv::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
    size_t paren = stat.rfind(')');
    return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
  }
  return true;
}

// A TCP server on 127.0.0.1 that plays a channel's peer: it takes every
// connection (the channel may connect again), and answers each block it
// receives with "pong".
class PongServer {
 public:
  PongServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PongServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  size_t received() const { return received_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : clients_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients_.push_back(c);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          received_ += static_cast<size_t>(n);
          ::send(p[i].fd, "pong", 4, MSG_NOSIGNAL);
        } else {
          ::close(p[i].fd);
          std::erase(clients_, p[i].fd);
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// Writes bytes as the customer's serial device, through mcu_sim's socket.
bool write_serial(const std::string& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof a.sun_path) return false;
  socket_path.copy(a.sun_path, sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json parse_json(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

// The member at a path of names ("lte", "operator") or array indexes ("0").
const cJSON* at(const cJSON* o, std::initializer_list<const char*> path) {
  for (const char* key : path) {
    o = cJSON_IsArray(o) ? cJSON_GetArrayItem(o, std::atoi(key)) : cJSON_GetObjectItemCaseSensitive(o, key);
  }
  return o;
}
std::string text_at(const cJSON* o, std::initializer_list<const char*> path) {
  const cJSON* v = at(o, path);
  return cJSON_IsString(v) ? v->valuestring : std::string();
}
// A member printed for a failure message.
std::string dump(const cJSON* o) {
  char* p = o != nullptr ? cJSON_Print(o) : nullptr;
  std::string out = p != nullptr ? p : "(none)";
  cJSON_free(p);
  return out;
}
double number_at(const cJSON* o, std::initializer_list<const char*> path) {
  const cJSON* v = at(o, path);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
const std::vector<std::string> kDaemons = {"kiv_io", "kiv_alarm", "kiv_lte", "kiv_dtu", "kiv_cloud", "kiv_owp"};
// A restart or reboot takes a few seconds; loaded machines take longer.
constexpr int kRestartWaitMs = 90000;

class KivsimTest : public ::testing::Test {
 protected:
  ~KivsimTest() override { kivsim({"stop"}); }
  kiv::test::Output kivsim(std::vector<std::string> args) {
    args.insert(args.begin(), kiv::test::bin("kivsim"));
    args.push_back("--root");
    args.push_back(sb_.root());
    return kiv::test::run(args);
  }
  // The running programs and their pids, as the supervisor records them.
  std::map<std::string, int> programs() const {
    std::map<std::string, int> out;
    std::istringstream in(sb_.read("/tmp/sim/kivsim.state"));
    std::string name;
    int pid = 0;
    while (in >> name >> pid) {
      out[name] = pid;
    }
    return out;
  }
  // One count of the supervisor's restart counts ("reboots", a program).
  int restarts(const std::string& key) const {
    std::istringstream in(sb_.read("/tmp/sim/restarts"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) {
        return std::atoi(line.c_str() + key.size() + 1);
      }
    }
    return -1;
  }
  // true once every daemon runs with a pid other than it had in before.
  bool every_daemon_new(const std::map<std::string, int>& before) const {
    auto now = programs();
    for (const auto& d : kDaemons) {
      if (now.count(d) == 0 || before.count(d) == 0 || now[d] == before.at(d) || !alive(now[d])) {
        return false;
      }
    }
    return true;
  }
  kiv::test::Sandbox sb_;
};

TEST_F(KivsimTest, StartStatusStopLeavesNoProcessAndNoQueue) {
  auto start = kivsim({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  Reported rep = parse(start.out);
  ASSERT_GT(rep.supervisor, 0) << start.out;
  EXPECT_TRUE(alive(rep.supervisor));
  for (const auto& [name, pid] : rep.programs) {
    EXPECT_TRUE(alive(pid)) << name;
  }
  EXPECT_TRUE(sb_.exists("/tmp/sim/kivsim.pid"));
  // The identity tool ran on the simulated flash; its password is not shown.
  EXPECT_NE(start.out.find("sn 01AB23CD45EF67890123"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("ver V1.0.0-sim"), std::string::npos);
  EXPECT_EQ(start.out.find("sim8Pw42"), std::string::npos);

  auto status = kivsim({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(parse(status.out).supervisor, rep.supervisor);

  // A queue keyed by one of the sandbox's key files, as a daemon makes it.
  const std::string keyfile = sb_.path("/tmp/ipc/msgqueue/kivsimtest-s");
  sb_.write("/tmp/ipc/msgqueue/kivsimtest-s", "");
  key_t key = kiv::queue_key(keyfile.c_str());
  ASSERT_NE(key, -1);
  int qid = ::msgget(key, IPC_CREAT | 0600);
  ASSERT_GE(qid, 0);

  auto stop = kivsim({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_FALSE(alive(rep.supervisor));
  for (const auto& [name, pid] : rep.programs) {
    EXPECT_FALSE(alive(pid)) << name;
  }
  errno = 0;
  EXPECT_EQ(::msgget(key, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  if (::msgget(key, 0) >= 0) {
    ::msgctl(qid, IPC_RMID, nullptr);
  }
  EXPECT_FALSE(sb_.exists("/tmp/sim/kivsim.pid"));
  EXPECT_EQ(kivsim({"status"}).status, 3);
}

TEST_F(KivsimTest, LaysOutFlashAndKeepsConfigurationUnlessFresh) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  ASSERT_EQ(kivsim({"stop"}).status, 0);

  // The daemons kivsim starts may write their defaults back, so the laid-out
  // package is checked by its shipped first section, not byte for byte.
  std::string shipped;
  ASSERT_TRUE(kiv::read_file(std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config/kiv_dtu", shipped));
  const std::string shipped_uart = shipped.substr(0, shipped.find("\nconfig basic"));
  EXPECT_EQ(sb_.read("/etc/config/kiv_dtu").rfind(shipped_uart, 0), 0u);
  const std::string flash = sb_.read("/dev/mtdblock3");
  ASSERT_EQ(flash.size(), 65536u);
  EXPECT_EQ(flash.substr(0xE030, 10), std::string("\x01\xAB\x23\xCD\x45\xEF\x67\x89\x01\x23", 10));
  EXPECT_EQ(flash.substr(0xE050, 8), "sim8Pw42");
  EXPECT_EQ(flash[0], '\xFF');
  EXPECT_EQ(sb_.read("/dev/mtd3"), flash);
  EXPECT_EQ(sb_.read("/dev/mtdblock2"), std::string(65536, '\xFF'));
  EXPECT_EQ(sb_.read("/etc/ver"), "V1.0.0-sim\n");

  sb_.write("/etc/config/kiv_dtu", "\nconfig uart 'uart2'\n\toption baud '9600'\n\n");
  ASSERT_EQ(kivsim({"start"}).status, 0);
  ASSERT_EQ(kivsim({"stop"}).status, 0);
  EXPECT_NE(sb_.read("/etc/config/kiv_dtu").find("option baud '9600'"), std::string::npos);

  ASSERT_EQ(kivsim({"start", "--fresh"}).status, 0);
  ASSERT_EQ(kivsim({"stop"}).status, 0);
  EXPECT_EQ(sb_.read("/etc/config/kiv_dtu").rfind(shipped_uart, 0), 0u);
}

TEST_F(KivsimTest, FirstBootDefaultsCompleteAnOlderConfiguration) {
  // A sandbox laid out by an older build: kiv_dtu without the built-in values.
  sb_.write("/etc/config/kiv_dtu", "\nconfig basic 'basic'\n\toption wkmod 'NET'\n\toption cmdpw_default 'own.1#'\n");
  auto r = kivsim({"at", "AT+VER"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dtu = sb_.read("/etc/config/kiv_dtu");
  EXPECT_NE(dtu.find("option cloud_login_key '25edc4a730a74d818c1c36d94a5501a9'"), std::string::npos) << dtu;
  EXPECT_NE(dtu.find("option cmdpw_default 'own.1#'"), std::string::npos) << dtu;
  EXPECT_EQ(dtu.find("demo.ab#"), std::string::npos) << dtu;
  // As on the router, a script that succeeded is gone from /etc/uci-defaults.
  EXPECT_FALSE(sb_.exists("/etc/uci-defaults/50-kiv-builtin-values"));
}

// The sandbox's own broker: cloud_sim joins it, and the device logs in to it
// once ordered online; stopping takes the broker down with the rest.
TEST_F(KivsimTest, TheCloudAgentLogsInToTheSandboxBroker) {
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "no mosquitto";
  auto start = kivsim({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  Reported rep = parse(start.out);
  int broker = 0;
  for (const auto& [name, pid] : rep.programs) {
    if (name == "mosquitto") broker = pid;
  }
  ASSERT_GT(broker, 0) << start.out;
  const auto sim = [](std::vector<std::string> args) {
    args.insert(args.begin(), {kiv::test::bin("cloud_sim"), "ctl"});
    return kiv::test::run(args);
  };
  const std::string port = sb_.read("/tmp/sim/mosquitto/port");
  ASSERT_FALSE(port.empty());
  ASSERT_TRUE(kiv::test::eventually(
      [&] { return sim({"mqtt", "status"}).out.find("connected=1") != std::string::npos; }, 30000));
  EXPECT_NE(sim({"mqtt", "status"}).out.find("broker=127.0.0.1:" + port.substr(0, port.size() - 1)),
            std::string::npos);
  // Online over UDP first; then the order to log in to the broker.
  ASSERT_TRUE(kiv::test::eventually([&] { return sim({"order-online"}).status == 0; }, 60000));
  ASSERT_TRUE(kiv::test::eventually(
      [&] {
        return sb_.read("/var/log/KIV_CLOUD_LOG.log").find("----All topic  subscribe successful!----") !=
               std::string::npos;
      },
      60000))
      << sb_.read("/var/log/KIV_CLOUD_LOG.log");
  EXPECT_NE(sb_.read("/tmp/sim/mosquitto/mosquitto.log").find("Received SUBSCRIBE from 01AB23CD45EF67890123"),
            std::string::npos);
  // The live view shows the session: the hub answered, the agent is logged
  // in, and the broker took its first heart.
  Json s(nullptr, cJSON_Delete);
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        s = parse_json(kivsim({"status", "--json"}).out);
        return s != nullptr && cJSON_IsTrue(at(s.get(), {"cloud", "mqtt_connected"})) &&
               number_at(s.get(), {"cloud", "mqtt_heart_sent"}) >= 1;
      },
      60000))
      << dump(at(s.get(), {"cloud"}));
  EXPECT_EQ(text_at(s.get(), {"cloud", "hub"}), "answered");
  EXPECT_GT(number_at(s.get(), {"cloud", "mqtt_heart_last"}), 0);
  ASSERT_EQ(kivsim({"stop"}).status, 0);
  EXPECT_FALSE(alive(broker));
}

// A cloud_sim that exits is started again on the ports it had: the device,
// which keeps talking to them, reaches the new one without being told.
TEST_F(KivsimTest, RestartedCloudSimKeepsItsPortsAndTheDeviceReachesIt) {
  auto start = kivsim({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const std::string ports = sb_.read("/tmp/sim/cloud/ports");
  ASSERT_NE(ports.find("hub="), std::string::npos) << start.err;
  const int first = std::atoi(sb_.read("/tmp/cloud_sim.pid").c_str());
  ASSERT_TRUE(alive(first));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int second = 0;
  ASSERT_TRUE(kiv::test::eventually(
      [&] {
        second = std::atoi(sb_.read("/tmp/cloud_sim.pid").c_str());
        return second > 0 && second != first && alive(second);
      },
      30000))
      << sb_.read("/var/log/kivsim.out");
  EXPECT_EQ(sb_.read("/tmp/sim/cloud/ports"), ports);
  // The device's next heart reaches the new cloud_sim, which can then order
  // it online.
  const auto order_online = [] { return kiv::test::run({kiv::test::bin("cloud_sim"), "ctl", "order-online"}); };
  EXPECT_TRUE(kiv::test::eventually([&] { return order_online().status == 0; }, 90000))
      << sb_.read("/var/log/cloud_sim.out");
}

// A daemon that dies is started again as its init script asks the init
// system (`respawn 3600 5 0`): after 5 s, and however often it dies in a row.
// The simulators' own limit (a handful of quick exits) must not apply.
TEST_F(KivsimTest, AKilledDaemonIsRespawnedWithoutLimit) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  constexpr int kKills = 7;
  for (int i = 1; i <= kKills; ++i) {
    const int old = programs()["kiv_io"];
    ASSERT_TRUE(alive(old)) << "kill " << i << "\n" << sb_.read("/var/log/kivsim.out");
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    ASSERT_TRUE(kiv::test::eventually(
        [&] {
          const int now = programs()["kiv_io"];
          return now > 0 && now != old && alive(now) && restarts("kiv_io") == i;
        },
        kRestartWaitMs))
        << "kill " << i << "\n" << sb_.read("/var/log/kivsim.out") << sb_.read("/tmp/sim/restarts");
  }
  const std::string log = sb_.read("/var/log/kivsim.out");
  EXPECT_NE(log.find("restarting kiv_io in 5000 ms"), std::string::npos) << log;
  EXPECT_EQ(log.find("not restarting kiv_io"), std::string::npos) << log;
  EXPECT_EQ(restarts("kiv_lte"), 0);
}

// `kivsim restart <program>` ends one program and starts it again, as the
// init system restarts a service; the others keep running.
TEST_F(KivsimTest, RestartGivesOneProgramANewPid) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  const auto before = programs();
  ASSERT_GT(before.count("kiv_dtu"), 0u) << sb_.read("/tmp/sim/kivsim.state");
  sb_.write("/tmp/kivsim_left", "a daemon's file\n");
  auto r = kivsim({"restart", "kiv_dtu"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int dtu = 0;
  for (const auto& [name, pid] : parse(r.out).programs) {
    if (name == "kiv_dtu") dtu = pid;
  }
  EXPECT_NE(dtu, before.at("kiv_dtu"));
  EXPECT_TRUE(alive(dtu));
  EXPECT_FALSE(alive(before.at("kiv_dtu")));
  EXPECT_NE(r.out.find(", restarted 1x"), std::string::npos) << r.out;
  for (const auto& [name, pid] : programs()) {
    if (name != "kiv_dtu") {
      EXPECT_EQ(pid, before.at(name)) << name;
    }
  }
  EXPECT_EQ(restarts("kiv_dtu"), 1);
  EXPECT_EQ(restarts("kiv_lte"), 0);
  EXPECT_EQ(restarts("reboots"), 0);
  EXPECT_TRUE(sb_.exists("/tmp/kivsim_left")) << "one program's restart is no reboot";

  struct Refused {
    std::vector<std::string> args;
    int status;
  };
  for (const auto& c : std::vector<Refused>{{{"restart", "no_such_program"}, 2}}) {
    EXPECT_EQ(kivsim(c.args).status, c.status) << c.args.back();
  }
  ASSERT_EQ(kivsim({"stop"}).status, 0);
  for (const auto& c : std::vector<Refused>{{{"restart", "kiv_dtu"}, 3}, {{"restart"}, 3}}) {
    EXPECT_EQ(kivsim(c.args).status, c.status) << c.args.back();
  }
}

// AT+Z through atcli: the DTU service's init script has the supervisor
// restart kiv_dtu, which starts with the serial setting changed before it.
TEST_F(KivsimTest, AtZRestartsTheDtuWithTheChangedSetting) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  const auto mcu = [](std::vector<std::string> args) {
    args.insert(args.begin(), {kiv::test::bin("mcu_sim"), "ctl"});
    return kiv::test::run(args);
  };
  // The running DTU has set the MCU's line to the shipped 115200 baud.
  ASSERT_TRUE(kiv::test::eventually([&] { return mcu({"params"}).out.find("baud=115200") != std::string::npos; },
                                    60000))
      << mcu({"params"}).out;
  auto set = kivsim({"at", "AT+UART=9600,8,1,NONE"});
  ASSERT_NE(set.out.find("OK"), std::string::npos) << set.out << set.err;
  ASSERT_EQ(mcu({"params", "clear"}).status, 0);
  const int old_dtu = programs()["kiv_dtu"];

  auto z = kivsim({"at", "AT+Z"});
  EXPECT_NE(z.out.find("OK"), std::string::npos) << z.out << z.err;
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        const int now = programs()["kiv_dtu"];
        return now != 0 && now != old_dtu && alive(now);
      },
      kRestartWaitMs))
      << sb_.read("/var/log/kivsim.out");
  EXPECT_TRUE(kiv::test::eventually([&] { return mcu({"params"}).out.find("baud=9600") != std::string::npos; },
                                    60000))
      << mcu({"params"}).out;
  EXPECT_EQ(restarts("kiv_dtu"), 1);
  EXPECT_EQ(restarts("reboots"), 0);
  EXPECT_NE(sb_.read("/tmp/sim/initd.log").find("kiv_dtu_service restart\n"), std::string::npos);
}

// AT+R: every daemon ends and starts again; /tmp is laid out afresh but the
// simulated device's own state and the simulators stay, /etc/config and the
// identity are kept.
TEST_F(KivsimTest, RebootThroughAtRRestartsEveryDaemonAndKeepsSettingsAndIdentity) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  auto set = kivsim({"at", "AT+UART=9600,8,1,NONE"});
  ASSERT_NE(set.out.find("OK"), std::string::npos) << set.out << set.err;
  const auto before = programs();
  const std::string identity = sb_.read("/tmp/kiv_info");
  ASSERT_NE(identity.find("01AB23CD45EF67890123"), std::string::npos) << identity;
  sb_.write("/tmp/kivsim_left", "a daemon's file\n");
  sb_.write("/tmp/sim/kivsim_kept", "the simulated device's own\n");

  auto r = kivsim({"at", "AT+R"});
  EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(kiv::test::eventually([&] { return restarts("reboots") == 1 && every_daemon_new(before); },
                                    kRestartWaitMs))
      << sb_.read("/tmp/sim/restarts") << sb_.read("/var/log/kivsim.out");

  for (const auto& [name, pid] : programs()) {
    bool daemon = false;
    for (const auto& d : kDaemons) daemon = daemon || d == name;
    if (!daemon) {
      EXPECT_EQ(pid, before.at(name)) << name << " is no daemon: it keeps running";
    }
  }
  EXPECT_FALSE(sb_.exists("/tmp/kivsim_left"));
  EXPECT_TRUE(sb_.exists("/tmp/sim/kivsim_kept"));
  EXPECT_TRUE(sb_.exists("/tmp/mcu_sim.serial")) << "the simulators' sockets stay";
  EXPECT_NE(sb_.read("/etc/config/kiv_dtu").find("option baud '9600'"), std::string::npos);
  EXPECT_EQ(sb_.read("/tmp/kiv_info"), identity);
  EXPECT_NE(sb_.read("/tmp/sim/reboot.log").find("reboot.sh AT+R\n"), std::string::npos);
  auto status = kivsim({"status"});
  EXPECT_NE(status.out.find("device reboots: 1"), std::string::npos) << status.out;
}

// An installed image restarts the device on the image's version; logged in
// again, the cloud agent reports the upgrade a success.
TEST_F(KivsimTest, UpgradeRebootsOnTheImageVersion) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  const auto before = programs();
  // What the cloud agent stores before it hands an image to the installer.
  ASSERT_EQ(kiv::test::run({kiv::test::bin("uci"), "set", "kiv_cloud.topic.a_old_ver=V1.0.0-sim"}).status, 0);
  ASSERT_EQ(kiv::test::run({kiv::test::bin("uci"), "commit", "kiv_cloud"}).status, 0);
  sb_.write("/tmp/fw/fw.bin", kiv::test::firmware_image("V2.0.0-sim", std::string(20000, 'f')));

  auto up = kiv::test::run({"sysupgrade", sb_.path("/tmp/fw/fw.bin")});
  ASSERT_EQ(up.status, 0) << up.err;
  ASSERT_TRUE(kiv::test::eventually([&] { return restarts("reboots") == 1 && every_daemon_new(before); },
                                    kRestartWaitMs))
      << sb_.read("/var/log/kivsim.out");
  EXPECT_EQ(sb_.read("/etc/ver"), "V2.0.0-sim\n");
  EXPECT_NE(sb_.read("/tmp/kiv_info").find("V2.0.0-sim"), std::string::npos) << sb_.read("/tmp/kiv_info");
  EXPECT_FALSE(sb_.exists("/tmp/fw")) << "the image went with the reboot";

  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "no mosquitto";
  const auto sim = [](std::vector<std::string> args) {
    args.insert(args.begin(), {kiv::test::bin("cloud_sim"), "ctl"});
    return kiv::test::run(args);
  };
  ASSERT_TRUE(kiv::test::eventually([&] { return sim({"order-online"}).status == 0; }, 60000));
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        return sim({"mqtt", "received"}).out.find(R"("des":"upgrade success","status":0)") != std::string::npos;
      },
      60000))
      << sim({"mqtt", "received"}).out;
}

// Without a running supervisor (none, or its pid file naming another
// program) the stand-ins only record what was asked.
TEST(KivsimStandIns, OnlyRecordWithoutASupervisor) {
  kiv::test::Sandbox sb;
  const std::string image = sb.path("/fw.bin");
  sb.write("/fw.bin", kiv::test::firmware_image("V2.0.0-sim", "data"));
  sb.write("/etc/ver", "V1.0.0-sim\n");
  const std::string initd = std::string(KIV_SOURCE_DIR) + "/sim/platform/initd/kiv_dtu_service";
  kiv::test::Background other({"sleep", "300"}, sb.path("/sleep.out"));
  struct Case {
    const char* what;
    std::string pid_file;  // "" : none
  };
  for (const auto& c : std::vector<Case>{{"no pid file", ""}, {"pid of another program", std::to_string(other.pid())}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(sb.path("/tmp"));
    if (!c.pid_file.empty()) sb.write("/tmp/sim/kivsim.pid", c.pid_file + "\n");
    EXPECT_EQ(kiv::test::run({"reboot.sh", "AT+R"}).status, 0);
    EXPECT_EQ(kiv::test::run({"sysupgrade", image}).status, 0);
    EXPECT_EQ(kiv::test::run({"sh", initd, "restart"}).status, 0);
    EXPECT_NE(sb.read("/tmp/sim/reboot.log").find(" reboot.sh AT+R\n"), std::string::npos);
    EXPECT_EQ(sb.read("/tmp/sim/sysupgrade.log"), "installed " + image + " " +
                                                      std::to_string(sb.read("/fw.bin").size()) + "\n");
    EXPECT_EQ(sb.read("/tmp/sim/initd.log"), "kiv_dtu_service restart\n");
    EXPECT_FALSE(sb.exists("/tmp/sim/requests")) << "nothing asked of a supervisor";
    EXPECT_EQ(sb.read("/etc/ver"), "V1.0.0-sim\n");
  }
  EXPECT_TRUE(other.running());
}

TEST_F(KivsimTest, SecondStartIsRefusedWhileRunning) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  auto again = kivsim({"start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already running"), std::string::npos);
  EXPECT_EQ(kivsim({"stop"}).status, 0);
}

// The live view reads what the daemons publish: it shows what the
// simulators were told (operator, signal, an SMS), a channel connected to a
// peer on 127.0.0.1 and the bytes that crossed it each way; stopped, the
// device answers exit status 3 and says it is not running.
TEST_F(KivsimTest, StatusJsonShowsTheDeviceAsTheSimulatorsDriveIt) {
  PongServer peer;
  ASSERT_GT(peer.port(), 0);
  const std::string port = std::to_string(peer.port());
  ASSERT_EQ(kivsim({"at", "AT+SOCKAEN=ON"}).status, 0);
  ASSERT_EQ(kivsim({"at", "AT+SOCKA=TCPC,127.0.0.1," + port}).status, 0);
  auto start = kivsim({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const auto modem = [](std::vector<std::string> args) {
    args.insert(args.begin(), {kiv::test::bin("modem_sim"), "ctl"});
    return kiv::test::run(args);
  };
  ASSERT_EQ(modem({"set", "operator", "KIVTESTNET"}).status, 0);
  ASSERT_EQ(modem({"signal", "17"}).status, 0);

  Json s(nullptr, cJSON_Delete);
  const auto status = [&] {
    auto r = kivsim({"status", "--json"});
    s = parse_json(r.out);
    return r.status == 0 && s != nullptr;
  };
  ASSERT_TRUE(status()) << "not one JSON object";
  for (const char* key : {"lte", "dtu", "cloud", "io", "alarm", "tunnel", "device"}) {
    EXPECT_TRUE(cJSON_IsObject(at(s.get(), {key}))) << key;
  }
  EXPECT_TRUE(cJSON_IsTrue(at(s.get(), {"device", "running"})));
  EXPECT_EQ(text_at(s.get(), {"device", "sn"}), "01AB23CD45EF67890123");
  EXPECT_EQ(at(s.get(), {"device", "psw"}), nullptr);

  // The LTE manager reads the new operator and signal on its next poll (its
  // parsers see answer lines without blanks, hence a name without any).
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        return status() && text_at(s.get(), {"lte", "operator"}) == "KIVTESTNET" &&
               text_at(s.get(), {"lte", "csq"}) == "17" && text_at(s.get(), {"lte", "state"}) == "online";
      },
      90000))
      << dump(at(s.get(), {"lte"}));
  EXPECT_EQ(text_at(s.get(), {"lte", "dbm"}), "-79");
  EXPECT_EQ(text_at(s.get(), {"lte", "module"}), "EC20");
  EXPECT_EQ(text_at(s.get(), {"lte", "address"}), "10.64.35.122");

  // Channel A connects to the peer; what the serial device writes reaches
  // it, and its answer comes back to the serial device. A block written
  // while the channel reconnects is not kept, so it is written again.
  const std::string serial = sb_.path("/tmp/mcu_sim.serial");
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        if (peer.received() < 5) write_serial(serial, "hello");
        return status() && number_at(s.get(), {"dtu", "channels", "0", "received_bytes"}) >= 4 &&
               number_at(s.get(), {"dtu", "serial", "sent_bytes"}) >= 4 && peer.received() >= 5;
      },
      60000))
      << dump(at(s.get(), {"dtu"}));
  EXPECT_EQ(text_at(s.get(), {"dtu", "work_mode"}), "NET");
  EXPECT_EQ(text_at(s.get(), {"dtu", "channels", "0", "name"}), "A");
  EXPECT_EQ(text_at(s.get(), {"dtu", "channels", "0", "type"}), "TCPC");
  EXPECT_EQ(text_at(s.get(), {"dtu", "channels", "0", "peer"}), "127.0.0.1:" + port);
  EXPECT_EQ(cJSON_GetArraySize(at(s.get(), {"dtu", "channels"})), 1);
  EXPECT_TRUE(kiv::test::eventually(
      [&] {
        return status() &&
               number_at(s.get(), {"dtu", "channels", "0", "sent_bytes"}) >= static_cast<double>(peer.received()) &&
               number_at(s.get(), {"dtu", "serial", "received_bytes"}) >= 5;
      },
      30000))
      << dump(at(s.get(), {"dtu"}));
  EXPECT_EQ(number_at(s.get(), {"dtu", "channels", "0", "dropped_blocks"}), 0);

  // An SMS from a phone is counted as received.
  ASSERT_EQ(modem({"sms", "13800001111", "hello device"}).status, 0);
  EXPECT_TRUE(kiv::test::eventually(
      [&] { return status() && number_at(s.get(), {"lte", "sms_received"}) >= 1; }, 60000))
      << dump(at(s.get(), {"lte"}));

  // The text view carries the same, above the identity and programs.
  auto text = kivsim({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("operator KIVTESTNET"), std::string::npos) << text.out;
  EXPECT_LT(text.out.find("LTE "), text.out.find("identity: sn 01AB23CD45EF67890123")) << text.out;

  ASSERT_EQ(kivsim({"stop"}).status, 0);
  auto stopped = kivsim({"status", "--json"});
  EXPECT_EQ(stopped.status, 3);
  s = parse_json(stopped.out);
  ASSERT_NE(s, nullptr) << stopped.out;
  EXPECT_TRUE(cJSON_IsFalse(at(s.get(), {"device", "running"})));
  EXPECT_EQ(kivsim({"status"}).status, 3);
}

TEST_F(KivsimTest, HelpListsEverySubcommand) {
  auto help = kiv::test::run({kiv::test::bin("kivsim"), "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"run ", "start ", "stop ", "status ", "at ", "soak ", "--watch", "--json"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + word), std::string::npos) << word << "\n" << help.out;
  }
  EXPECT_EQ(kivsim({"status", "--watch", "--json"}).status, 2);
}

}  // namespace
