// kivsim: lays out a sandbox, starts what is built, reports it, and on stop
// leaves no process and no message queue of the sandbox behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "background.h"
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

class KivsimTest : public ::testing::Test {
 protected:
  ~KivsimTest() override { kivsim({"stop"}); }
  kiv::test::Output kivsim(std::vector<std::string> args) {
    args.insert(args.begin(), kiv::test::bin("kivsim"));
    args.push_back("--root");
    args.push_back(sb_.root());
    return kiv::test::run(args);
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
  key_t key = ::ftok(keyfile.c_str(), 106);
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

TEST_F(KivsimTest, SecondStartIsRefusedWhileRunning) {
  ASSERT_EQ(kivsim({"start"}).status, 0);
  auto again = kivsim({"start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already running"), std::string::npos);
  EXPECT_EQ(kivsim({"stop"}).status, 0);
}

}  // namespace
