// kiv_cloud's MQTT session end to end on 127.0.0.1: the login packet read
// on a listener of the test's own, a real Mosquitto broker for the
// subscriptions, heart supervision, a restarted broker and the reconnect
// rules, and cloud_sim as the cloud on the same broker.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cloud_session.h"
#include "kiv/fd.h"

namespace {

using namespace std::string_literals;
using cloud_it::CloudMqtt;
using cloud_it::CloudSession;
using cloud_it::kSn;
using cloud_it::kWaitMs;
using kiv::test::eventually;

// The login the device must send for the test device (heart 30, version
// V1.2.3, password pw123456 whose MD5 is 94F9A918 EE6B78C2DBF04AF5 4D833A5E).
const std::string kLoginPassword = "\x01\x00\x00\x1e"s + "EE6B78C2DBF04AF5" + "\x06" + "V1.2.3";

// ---- a broker stand-in that speaks only as much MQTT as a test needs --------

struct Packet {
  uint8_t type = 0;  // the first byte
  std::string body;  // after the remaining length
};

bool read_exact(int fd, char* buf, size_t n, int limit_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool read_packet(int fd, Packet& p, int limit_ms = kWaitMs) {
  char c = 0;
  if (!read_exact(fd, &c, 1, limit_ms)) return false;
  p.type = static_cast<uint8_t>(c);
  size_t len = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (!read_exact(fd, &c, 1, limit_ms)) return false;
    len |= static_cast<size_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) break;
  }
  p.body.assign(len, '\0');
  return len == 0 || read_exact(fd, p.body.data(), len, limit_ms);
}

class FakeBroker {
 public:
  FakeBroker() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 8) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  int port() const { return port_; }
  // The next connection of the device, or an empty Fd after limit_ms.
  kiv::Fd accept(int limit_ms = kWaitMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return kiv::Fd();
    return kiv::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  kiv::Fd fd_;
  int port_ = 0;
};

// The fields of a CONNECT packet (MQTT 3.1.1).
struct Connect {
  std::string protocol;
  uint8_t level = 0, flags = 0;
  uint16_t keep_alive = 0;
  std::string client_id, user, password;
};

bool parse_connect(const Packet& p, Connect& c) {
  if (p.type != 0x10) return false;
  size_t at = 0;
  const std::string& b = p.body;
  const auto u16 = [&](uint16_t& v) {
    if (at + 2 > b.size()) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
    at += 2;
    return true;
  };
  const auto str = [&](std::string& s) {
    uint16_t n = 0;
    if (!u16(n) || at + n > b.size()) return false;
    s = b.substr(at, n);
    at += n;
    return true;
  };
  if (!str(c.protocol) || at + 2 > b.size()) return false;
  c.level = static_cast<uint8_t>(b[at++]);
  c.flags = static_cast<uint8_t>(b[at++]);
  return u16(c.keep_alive) && str(c.client_id) && str(c.user) && str(c.password) && at == b.size();
}

void send_bytes(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The CONNECT packet byte for byte; a broker that refuses every login (return
// code 5) gets four attempts, then the broker is forgotten and the process
// ends for its restart. The credential never reaches a log.
TEST_F(CloudMqtt, LoginBytesAndABrokerThatRefusesIt) {
  FakeBroker fake;
  ASSERT_GT(fake.port(), 0);
  set("kiv_cloud.server.mqtt_srv_port", std::to_string(fake.port()));
  start_agent();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    kiv::Fd c = fake.accept();
    ASSERT_TRUE(c) << "attempt " << attempt << "\n" << log();
    Packet p;
    ASSERT_TRUE(read_packet(c.get(), p));
    Connect login;
    ASSERT_TRUE(parse_connect(p, login)) << "attempt " << attempt;
    EXPECT_EQ(login.protocol, "MQTT");
    EXPECT_EQ(login.level, 4);
    EXPECT_EQ(login.flags, 0xc2);  // user name, password, clean session
    EXPECT_EQ(login.keep_alive, 60);
    EXPECT_EQ(login.client_id, kSn);
    EXPECT_EQ(login.user, "maplery");
    EXPECT_EQ(login.password, kLoginPassword);
    send_bytes(c.get(), "\x20\x02\x00\x05"s);  // not authorised
  }
  expect_exit_forgetting_the_broker();
  EXPECT_EQ(fake.accept(500).get(), -1) << "a fifth attempt";
  for (const std::string& text : {log(), sb_->read("/tmp/kiv_cloud.out")}) {
    EXPECT_EQ(text.find("EE6B78C2DBF04AF5"), std::string::npos);
    EXPECT_EQ(text.find(cloud_test::kPsw), std::string::npos);
  }
}

TEST_F(CloudMqtt, NoBrokerListeningFourAttemptsThenExit) {
  set("kiv_cloud.server.mqtt_srv_port", std::to_string(kiv::test::free_tcp_port()));
  start_agent();
  expect_exit_forgetting_the_broker();
  EXPECT_EQ(count(log(), "can't connect to tcp://127.0.0.1:"), 4u);
}

// A broker that closes the connection in the middle of the subscriptions:
// the login is abandoned and tried again at a later turn; nothing ends.
TEST_F(CloudMqtt, BrokerDropsTheLinkMidSubscription) {
  FakeBroker fake;
  set("kiv_cloud.server.mqtt_srv_port", std::to_string(fake.port()));
  start_agent();
  {
    kiv::Fd c = fake.accept();
    ASSERT_TRUE(c) << log();
    Packet p;
    ASSERT_TRUE(read_packet(c.get(), p));
    send_bytes(c.get(), "\x20\x02\x00\x00"s);  // accepted
    ASSERT_TRUE(read_packet(c.get(), p));
    EXPECT_EQ(p.type, 0x82);  // SUBSCRIBE, QoS 1 header
    EXPECT_NE(p.body.find("/h/" + kSn + "/d"), std::string::npos);
  }  // closed here, unanswered
  kiv::Fd again = fake.accept();
  ASSERT_TRUE(again) << log();
  EXPECT_NE(log().find("topic /h/" + kSn + "/d subscribe failed!"), std::string::npos) << log();
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_port"), std::to_string(fake.port()));
}

// Three refused logins, one that succeeds, three refused again: the count
// of failures started again with the success, so the process is still
// there for a further attempt.
TEST_F(CloudMqtt, FailureCountStartsAgainAfterASuccess) {
  FakeBroker fake;
  set("kiv_cloud.server.mqtt_srv_port", std::to_string(fake.port()));
  start_agent();
  const auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      kiv::Fd c = fake.accept();
      ASSERT_TRUE(c) << log();
      Packet p;
      ASSERT_TRUE(read_packet(c.get(), p));
      send_bytes(c.get(), "\x20\x02\x00\x05"s);
    }
  };
  refuse(3);
  {
    kiv::Fd c = fake.accept();
    ASSERT_TRUE(c) << log();
    Packet p;
    ASSERT_TRUE(read_packet(c.get(), p));
    send_bytes(c.get(), "\x20\x02\x00\x00"s);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(read_packet(c.get(), p));
      ASSERT_EQ(p.type, 0x82) << i;
      send_bytes(c.get(), "\x90\x03"s + p.body.substr(0, 2) + '\0');  // granted, QoS 0
    }
    ASSERT_TRUE(eventually([this] { return logins() == 1; }, kWaitMs)) << log();
    // Held until the device lets go (its hearts go unanswered here).
    while (read_packet(c.get(), p)) {
    }
  }
  refuse(3);
  kiv::Fd again = fake.accept();
  EXPECT_TRUE(again) << log();
  EXPECT_TRUE(agent_->running());
  EXPECT_NE(get("kiv_cloud.server.mqtt_srv_addr"), "0");
}

TEST_F(CloudMqtt, FourSubscriptionsOnARealBroker) {
  start_broker();
  start_agent();
  ASSERT_TRUE(eventually([this] { return logins() >= 1; }, kWaitMs)) << log();
  ASSERT_TRUE(eventually([this] { return broker_subscription_sets() >= 1; }, kWaitMs)) << broker_->log();
  EXPECT_NE(log().find("connect to tcp://127.0.0.1:" + std::to_string(broker_->port()) + " OK"),
            std::string::npos);
  EXPECT_NE(broker_->log().find("New client connected from 127.0.0.1"), std::string::npos);
}

// Hearts nobody answers: one disconnect, then a whole login again with its
// subscriptions.
TEST_F(CloudMqtt, UnansweredHeartsDropTheLinkOnceAndLogInAgain) {
  start_broker();
  start_cloud();
  ASSERT_EQ(ctl({"mqtt", "hearts", "ignore"}).status, 0);
  start_agent();
  ASSERT_TRUE(eventually([this] { return logins() >= 2; }, 2 * kWaitMs)) << log();
  const std::string l = log();
  const size_t second = l.find("----All topic  subscribe successful!----",
                               l.find("----All topic  subscribe successful!----") + 1);
  EXPECT_EQ(count(l.substr(0, second), "Heart Timeout,Disconnect from Mqtt"), 1u) << l;
  EXPECT_EQ(count(l.substr(0, second), "connect to tcp://"), 2u) << l;
  // Each heart carried the count of those before it left unanswered.
  for (const char* id : {"00 00", "00 01", "00 02", "00 03"}) {
    EXPECT_TRUE(was_published("/h/" + kSn + "/u id=" + std::string(id))) << id << "\n" << published();
  }
  EXPECT_FALSE(was_published("/h/" + kSn + "/u id=00 04")) << published();
  ASSERT_TRUE(eventually([this] { return broker_subscription_sets() >= 2; }, kWaitMs)) << broker_->log();
  EXPECT_TRUE(agent_->running());
}

// The broker goes away and comes back on the same port: the session returns
// with its subscriptions, and the broker is still the stored one.
TEST_F(CloudMqtt, BrokerRestartedSessionComesBack) {
  start_broker();
  // Four 2.5 s turns before the failed connects end the process: time for
  // the broker to come back on a busy machine.
  start_agent(2);
  ASSERT_TRUE(eventually([this] { return broker_subscription_sets() >= 1; }, kWaitMs)) << log();
  const size_t before = logins();
  broker_->stop();
  ASSERT_TRUE(eventually([this] { return log().find("cloud connect lost!") != std::string::npos; }, kWaitMs))
      << log();
  ASSERT_TRUE(broker_->start());
  ASSERT_TRUE(eventually([&] { return logins() > before; }, 2 * kWaitMs)) << log();
  ASSERT_TRUE(eventually([this] { return broker_subscription_sets() >= 2; }, kWaitMs)) << broker_->log();
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_port"), std::to_string(broker_->port()));
}

// The default route moves to the wired interface: one disconnect, and the
// session logs in again over the new route.
TEST_F(CloudMqtt, NetSwitchDropsTheLinkAndLogsInAgain) {
  start_broker();
  start_agent();
  ASSERT_TRUE(eventually([this] { return logins() >= 1; }, kWaitMs)) << log();
  cloud_test::set_routes(*sb_, "0.0.0.0 192.168.10.1 0.0.0.0 br-lan 0\n192.168.1.0 0.0.0.0 255.255.255.0 br-lan 0\n");
  ASSERT_TRUE(eventually([this] { return log().find("Net has switch: [eth1:10.64.12.7] --> [br-lan:192.168.1.1]") !=
                                         std::string::npos; },
                         kWaitMs))
      << log();
  // The next turn drops the link (the line names the heart instead when the
  // hearts went unanswered at the same time) and logs in again.
  const size_t at = log().find("Net has switch");
  ASSERT_TRUE(eventually([&] { return log().find("Disconnect from Mqtt", at) != std::string::npos; }, kWaitMs)) << log();
  const size_t drop = log().find("Disconnect from Mqtt", at);
  ASSERT_TRUE(eventually([&] { return log().find("----All topic  subscribe successful!----", drop) != std::string::npos; },
                         kWaitMs))
      << log();
  EXPECT_EQ(count(log(), "Net has switch"), 1u);
  EXPECT_TRUE(agent_->running());
}

// No default route for 20 reads a second apart: the process ends.
TEST_F(CloudMqtt, LostDefaultRouteEndsTheProcess) {
  start_broker();
  start_agent();
  ASSERT_TRUE(eventually([this] { return logins() >= 1; }, kWaitMs)) << log();
  cloud_test::set_routes(*sb_, "192.168.1.0 0.0.0.0 255.255.255.0 br-lan 0\n");
  auto status = agent_->wait_exit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(log().find("Do not have default gw over 20s time, Now exit waiting for restart"), std::string::npos);
  EXPECT_NE(sb_->read("/tmp/kiv_cloud.out").find("Do not have default gw : 19s"), std::string::npos);
  // The broker is kept: the network, not the broker, was missing.
  EXPECT_EQ(get("kiv_cloud.server.mqtt_srv_port"), std::to_string(broker_->port()));
}

// ---- with the reports and commands: the whole exchange through cloud_sim ----

TEST_F(CloudSession, CorrectExchangeThenHeartsReportsAndPositions) {
  logged_in();
  EXPECT_TRUE(was_published("/a/" + kSn + "/000001/u id=00 00 " +
                            R"({"f":"correct","c":[{"item":"dataTraffic"},{"item":"devStatus","switch":true},)"
                            R"({"item":"devRuleDna","dna":0},{"item":"posStatus","switch":true},)"
                            R"({"item":"posRuleDna","dna":0}]})"))
      << published();
  // The connection hook ran once the exchange was through.
  ASSERT_TRUE(eventually([this] { return sb_->exists("/tmp/conn_deal.calls"); }, kWaitMs)) << log();
  // Hearts, answered: each carries the unanswered count 0; the session stays.
  ASSERT_TRUE(eventually([] { return count(published(), "/h/" + kSn + "/u id=00 00\n") >= 4; }, kWaitMs))
      << published();
  EXPECT_EQ(count(published(), "/h/" + kSn + "/u id=00 01"), 0u) << published();
  // The traffic and network reports of the samples taken in between (one or
  // more each), and the first position, accepted.
  for (const std::string sample :
       {R"({"f":"dt","c":[{"u":2,"d":3,"time":N})",
        R"({"f":"n","c":[{"type":"cellular","cellularType":"4G","operator":"CHINA_MOBILE",)"
        R"("iccid":"89860012345678901234","CSQ":-71,"level":5,"time":N})"}) {
    ASSERT_TRUE(eventually([&] { return published().find("/d/" + kSn + "/u id=30 31 " + sample) != std::string::npos; },
                           kWaitMs))
        << published();
  }
  ASSERT_TRUE(eventually(
      [] {
        return was_published("/p/" + kSn + "/u id=30 31 " +
                             R"({"f":"pUp","c":[{"tm":N,"p":{"lng":113.25,"lat":22.5}}],"tp":"G"})");
      },
      kWaitMs))
      << published();
  ASSERT_TRUE(eventually([this] { return log().find("[first report pos success!]") != std::string::npos; }, kWaitMs));
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(log().find("Heart Timeout"), std::string::npos);
  EXPECT_TRUE(agent_->running());
}

TEST_F(CloudSession, AnswersToCommandsByteForByte) {
  logged_in();
  struct Case {
    std::vector<std::string> command;  // after "cloud_sim ctl mqtt"
    std::string answer;                // the line cloud_sim records, id of the command
  } cases[] = {
      {{"a", "887766", R"({"f":"at","c":["AT+NOPE"]})"},
       "/a/" + kSn + R"(/887766/u id=ID {"f":"at","c":[{"c":"AT+NOPE","r":"\r\n+ERR:2\r\n"}],"e":0})"},
      {{"a", "000010", R"({"f":"at","c":[]})"}, "/a/" + kSn + R"(/000010/u id=ID {"f":"at","c":[],"e":1})"},
      {{"a", "000011", R"({"f":"dev","c":{"cmd":"setStatus","switch":0}})"},
       "/a/" + kSn + R"(/000011/u id=ID {"f":"dev","c":{"cmd":"setStatus"},"e":0})"},
      {{"a", "000012", R"({"f":"pos","c":{"cmd":"setStatus","switch":1}})"},
       "/a/" + kSn + R"(/000012/u id=ID {"f":"pos","c":{"cmd":"setStatus"},"e":0,"i":"info"})"},
      {{"d", R"({"f":"qdt"})"}, "/d/" + kSn + R"(/u id=ID {"f":"qdt","c":[{"d":3,"u":2,"time":N}],"e":0})"},
      {{"d", R"({"f":"qn"})"},
       "/d/" + kSn + R"(/u id=ID {"f":"qn","c":[{"type":"cellular","cellularType":"4G","operator":"CHINA MOBILE",)"
                     R"("iccid":"89860012345678901234","CSQ":31,"level":5,"time":N}],"e":0})"},
      {{"p", R"({"f":"pQue"})"},
       "/p/" + kSn + R"(/u id=ID {"f":"pQue","c":[{"tm":N,"p":{"lng":113.25,"lat":22.5}}],"tp":"G","e":0})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"mqtt"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto sent = ctl(args);
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    const std::string id = sent.out.substr(sent.out.find("id=") + 3, 5);
    std::string want = c.answer;
    want.replace(want.find("ID"), 2, id);
    EXPECT_TRUE(eventually([&] { return was_published(want); }, kWaitMs)) << want << "\n" << published();
  }
  EXPECT_EQ(get("kiv_cloud.topic.d_monitor_en"), "0");
  EXPECT_EQ(get("kiv_cloud.topic.p_pos_en"), "1");
  EXPECT_TRUE(agent_->running());
}

// The forbid order: answered, then the process ends through the worker, the
// stored servers are forgotten, and from its next start the device keeps a
// UDP presence. Another "cmd" is refused and changes nothing.
TEST_F(CloudSession, ForbiddenAnswersThenEndsTheProcess) {
  set("kiv_cloud.server.udp_srv_addr", "127.0.0.1");
  set("kiv_cloud.server.udp_srv_port", "7200");
  logged_in();
  std::string id = command({"a", "000122", R"({"f":"s","c":{"cmd":"allow"}})"});
  EXPECT_TRUE(eventually(
      [&] { return was_published("/a/" + kSn + "/000122/u id=" + id + R"( {"f":"s","c":{"cmd":"forbidden"},"e":1})"); },
      kWaitMs))
      << published();
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(get("kiv_cloud.status.kiv_cloud_enable"), "1");
  EXPECT_EQ(get("kiv_cloud.server.udp_srv_port"), "7200");

  id = command({"a", "000123", R"({"f":"s","c":{"cmd":"forbidden"}})"});
  auto status = agent_->wait_exit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(log().find("Receive forbid from kiv cloud! Now exit waiting for restart!"), std::string::npos);
  EXPECT_TRUE(was_published("/a/" + kSn + "/000123/u id=" + id + R"( {"f":"s","c":{"cmd":"forbidden"},"e":0,"i":"info"})"))
      << published();
  EXPECT_EQ(get("kiv_cloud.status.kiv_cloud_enable"), "2");
  for (const char* key : {"mqtt_srv_addr", "mqtt_srv_port", "udp_srv_addr", "udp_srv_port"}) {
    EXPECT_EQ(get((std::string("kiv_cloud.server.") + key).c_str()), "0") << key;
  }
  for (const char* name : {"main_thread-s", "main_thread-client-msg_thread"}) {
    key_t key = kiv::queue_key(sb_->path(std::string("/tmp/ipc/msgqueue/") + name).c_str());
    EXPECT_LT(::msgget(key, 0), 0) << name << ": queue left behind";
  }

  // Started again, it asks the hub for a presence server and comes online
  // there, hearts going.
  std::istringstream ports(ctl({"ports"}).out);
  for (std::string w; ports >> w;) {
    if (w.starts_with("hub=")) set("kiv_cloud.server.div_srv_port", w.substr(4));
  }
  start_agent();
  EXPECT_TRUE(eventually(
      [] {
        const std::string r = ctl({"received"}).out;
        const size_t online = r.find("online sn=" + kSn);
        return r.find("hub-request sn=" + kSn) < online && online != std::string::npos &&
               r.find(" heart", online) != std::string::npos;
      },
      kWaitMs))
      << ctl({"received"}).out << log();
  const std::string l = log();
  const size_t restart = l.rfind("KIV_CLOUD START!");
  ASSERT_NE(restart, std::string::npos) << l;
  EXPECT_EQ(l.find("start to online mqtt server", restart), std::string::npos) << l;
}

// The cloud refuses the correct exchange: after the fourth refusal the
// process ends for a restart.
TEST_F(CloudSession, RefusedCorrectExchangeEndsTheProcess) {
  ASSERT_EQ(ctl({"mqtt", "correct", "refuse"}).status, 0);
  start_agent();
  auto status = agent_->wait_exit(3 * kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(log().find("mqtt correct failed,,Now exit"), std::string::npos) << log();
  EXPECT_EQ(count(published(), "/a/" + kSn + "/000001/u id=00 00 {\"f\":\"correct\""), 4u) << published();
}

// The connection hook reports an outage: its count is stored, the alarm
// file emptied, and the "alarmOto" report published.
TEST_F(CloudSession, ConnectionHookAlarmPublishesAlarmOto) {
  sb_->write("/sbin/kiv_cloud_conn_deal.sh", "#!/bin/sh\necho '3 offline'\n");
  sb_->write("/etc/config/kiv_cloud_conn_alarm", "1700000000\n1700000100\n");
  set("kiv_cloud.topic.d_offline_interval_s", "600");
  logged_in();
  ASSERT_TRUE(eventually(
      [] {
        return was_published("/d/" + kSn + "/u id=30 31 " + R"({"f":"alarmOto","c":{"value":3,"interval_s":600}})");
      },
      kWaitMs))
      << published() << log();
  EXPECT_NE(log().find("is_alarm"), std::string::npos);
  EXPECT_EQ(get("kiv_cloud.topic.d_offline_count"), "3");
  EXPECT_TRUE(sb_->exists("/etc/config/kiv_cloud_conn_alarm"));
  EXPECT_EQ(sb_->read("/etc/config/kiv_cloud_conn_alarm"), "");
}

// After an upgrade to another version: "upgrade success" once, then "none".
TEST_F(CloudSession, UpgradeOutcomeAfterLogin) {
  struct Case {
    const char* running;
    const char* old_ver;
    const char* report;
  } cases[] = {
      {"V1.2.3", "V1.0.0", R"({"f":"upReport","c":{"des":"upgrade success","status":0}})"},
      {"V1.2.3", "V1.2.3", R"({"f":"upReport","c":{"des":"upgrade fail","status":3}})"},
      // Longer than the login's 20-character copy: still the same version.
      {"V2.0.0-build-20261213-rc1", "V2.0.0-build-20261213-rc1",
       R"({"f":"upReport","c":{"des":"upgrade fail","status":3}})"},
  };
  for (const Case& c : cases) {
    sb_->write("/etc/ver", std::string(c.running) + "\n");
    set("kiv_cloud.topic.a_old_ver", c.old_ver);
    ctl({"mqtt", "received", "clear"});
    logged_in();
    EXPECT_TRUE(was_published("/a/" + kSn + "/000000/u id=00 00 " + c.report)) << c.old_ver << "\n" << published();
    EXPECT_EQ(get("kiv_cloud.topic.a_old_ver"), "none");
    agent_.reset();
    sb_->write("/var/log/KIV_CLOUD_LOG.log", "");
  }
}

// Whatever arrives on the device's topics, straight from another client of
// the broker: over-long, empty, not JSON, binary. Nothing ends the process
// and the next command is answered.
TEST_F(CloudSession, BadMessagesChangeNothing) {
  logged_in();
  MQTTClient other = nullptr;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker_->port());
  ASSERT_EQ(MQTTClient_create(&other, uri.c_str(), "bad-peer", MQTTCLIENT_PERSISTENCE_NONE, nullptr), MQTTCLIENT_SUCCESS);
  MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
  o.MQTTVersion = MQTTVERSION_3_1_1;
  ASSERT_EQ(MQTTClient_connect(other, &o), MQTTCLIENT_SUCCESS);
  const std::string a = "/a/" + kSn + "/000077/d";
  const std::string huge = "\x00\x05"s + R"({"f":"at","c":[")" + std::string(6000, 'A') + R"("]})";
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {a, huge}, {a, ""}, {a, "\x01"s}, {a, "\x00\x01not json"s}, {a, "\x00\x01{\"f\":\"nope\"}"s},
           {"/d/" + kSn + "/d", "\x00\x01{\"f\":\"qx\"}"s}, {"/p/" + kSn + "/d", std::string(5000, '\xff')},
           {"/h/" + kSn + "/d", ""}}) {
    MQTTClient_message m = MQTTClient_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    MQTTClient_deliveryToken t = 0;
    ASSERT_EQ(MQTTClient_publishMessage(other, topic.c_str(), &m, &t), MQTTCLIENT_SUCCESS);
  }
  MQTTClient_disconnect(other, 100);
  MQTTClient_destroy(&other);
  const auto sent = ctl({"mqtt", "a", "000078", R"({"f":"at","c":[]})"});
  ASSERT_EQ(sent.status, 0);
  const std::string id = sent.out.substr(sent.out.find("id=") + 3, 5);
  EXPECT_TRUE(eventually([&] { return was_published("/a/" + kSn + "/000078/u id=" + id + R"( {"f":"at","c":[],"e":1})"); },
                         kWaitMs))
      << published();
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(logins(), 1u);
}

}  // namespace
