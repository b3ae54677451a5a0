// The running agent on a real broker: transfer outcomes that reach the
// cloud although the broker was away when they were produced (also across
// the agent's own exit and restart), and a flood of commands that neither
// starves the heart replies nor leaves minutes of backlog.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_session.h"
#include "kiv/fd.h"
#include "reports.h"

namespace {

using namespace std::string_literals;
using cloud_it::CloudSession;
using cloud_it::kSn;
using cloud_it::kWaitMs;
using kiv::test::eventually;

// A TCP listener on 127.0.0.1 that accepts and never says a word: an FTP
// server the agent's upload waits on until the test closes it.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // true once a client has connected, within limit_ms.
  bool accept_one(int limit_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    peer_.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(peer_);
  }
  // The client sees its connection end.
  void close_all() {
    peer_.reset();
    fd_.reset();
  }

 private:
  kiv::Fd fd_;
  kiv::Fd peer_;
  int port_ = 0;
};

class OutcomesAndFlood : public CloudSession {
 protected:
  std::string outbox_log_lines() const {
    std::string out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("outbox") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  // The hub of cloud_sim as the device's hub: a start after the broker was
  // forgotten asks it again.
  void hub_is_cloud_sim() {
    std::istringstream ports(ctl({"ports"}).out);
    for (std::string w; ports >> w;) {
      if (w.starts_with("hub=")) set("kiv_cloud.server.div_srv_port", w.substr(4));
    }
  }

  // A log upload that fails while the broker is away; its ulfReport must
  // still reach the cloud. With `restart` the broker stays away until the
  // agent has ended (4 failed connects), and a new agent publishes it.
  void outcome_while_broker_away(bool restart) {
    hub_is_cloud_sim();
    sb_->write("/tmp/log/messages", "line\n");
    // Four 2.5 s turns before the failed connects end the process.
    logged_in(2);
    SilentServer ftp;
    ASSERT_GT(ftp.port(), 0);
    const std::string id = command(
        {"a", "000444",
         R"({"f":"ulf","c":{"ftp":{"user":"u","pass":"p","host":"127.0.0.1:)" + std::to_string(ftp.port()) +
             R"(","path":""}}})"});
    ASSERT_TRUE(ftp.accept_one(kWaitMs)) << log();
    ASSERT_TRUE(eventually([&] { return was_published("/a/" + kSn + "/000444/u id=" + id + R"( {"f":"ulf","c":{},"e":0})"); },
                           kWaitMs))
        << published();

    broker_->stop();
    ASSERT_TRUE(eventually([this] { return log().find("cloud connect lost!") != std::string::npos; }, kWaitMs)) << log();
    ftp.close_all();  // the upload fails now, with no broker to tell
    ASSERT_TRUE(eventually([this] { return sb_->exists(kiv::cloud::kOutboxFile); }, kWaitMs)) << log();
    const std::string report_start = "/a/" + kSn + "/000003/u id=" + id + R"( {"f":"ulfReport","c":{"des":"get:)";
    EXPECT_EQ(published().find(report_start), std::string::npos);

    if (restart) {
      auto status = agent_->wait_exit(3 * kWaitMs);
      ASSERT_TRUE(status.has_value()) << log();
      EXPECT_EQ(*status, 255);
      EXPECT_NE(log().find("MQTTClient_connect_fail_cnt reach max"), std::string::npos) << log();
      EXPECT_TRUE(sb_->exists(kiv::cloud::kOutboxFile));
    }
    ASSERT_TRUE(broker_->start());
    // The cloud's side must be back on the broker before the device logs
    // in, or the device's correct report goes to nobody.
    ASSERT_TRUE(eventually([] { return ctl({"mqtt", "status"}).out.find(" connected=1") != std::string::npos; },
                           kWaitMs))
        << ctl({"mqtt", "status"}).out;
    if (restart) {
      start_agent(2);
    }
    ASSERT_TRUE(eventually([&] { return published().find(report_start) != std::string::npos; }, 3 * kWaitMs))
        << published() << log();
    const std::string all = published();
    const size_t at = all.find(report_start);
    EXPECT_NE(all.find(R"(","status":1}})", at), std::string::npos) << all;
    EXPECT_EQ(all.find(report_start, at + 1), std::string::npos) << "published twice\n" << all;
    // After the correct exchange of the new login, never before it.
    EXPECT_LT(all.rfind("/a/" + kSn + "/000001/u id=00 00 {\"f\":\"correct\"", at), at) << all;
    ASSERT_TRUE(eventually([this] { return !sb_->exists(kiv::cloud::kOutboxFile); }, kWaitMs)) << outbox_log_lines();
    EXPECT_NE(log().find("outbox: report on /a/" + kSn + "/000003/u published"), std::string::npos) << outbox_log_lines();
    if (restart) {
      EXPECT_NE(log().find("outbox: 1 report(s) kept from before"), std::string::npos) << outbox_log_lines();
    }
    EXPECT_TRUE(agent_->running());
  }
};

TEST_F(OutcomesAndFlood, OutcomeProducedWhileTheBrokerIsAwayArrivesAfterItReturns) {
  outcome_while_broker_away(false);
}

TEST_F(OutcomesAndFlood, OutcomeKeptAcrossTheAgentsExitAndRestart) {
  outcome_while_broker_away(true);
}

// ---- the flood ----------------------------------------------------------------------------

// The cloud's side of the flood: a client of the broker of the test's own
// that sends the commands and counts the answers.
class FloodClient {
 public:
  explicit FloodClient(int port) {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    if (MQTTClient_create(&c_, uri.c_str(), "flood-cloud", MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS) {
      c_ = nullptr;
      return;
    }
    MQTTClient_setCallbacks(c_, this, nullptr, arrived, nullptr);
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    o.keepAliveInterval = 60;
    ok_ = MQTTClient_connect(c_, &o) == MQTTCLIENT_SUCCESS &&
          MQTTClient_subscribe(c_, ("/a/" + kSn + "/+/u").c_str(), 0) == MQTTCLIENT_SUCCESS;
  }
  ~FloodClient() {
    if (c_ != nullptr) {
      MQTTClient_disconnect(c_, 100);
      MQTTClient_destroy(&c_);
    }
  }
  bool ok() const { return ok_; }
  bool send(const std::string& number, const std::string& json) {
    const std::string payload = "\x00\x01"s + json;
    MQTTClient_message m = MQTTClient_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    MQTTClient_deliveryToken t = 0;
    return MQTTClient_publishMessage(c_, ("/a/" + kSn + "/" + number + "/d").c_str(), &m, &t) == MQTTCLIENT_SUCCESS;
  }
  // Answers on request numbers starting with `prefix`.
  size_t answers(char prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& num : numbers_) n += num[0] == prefix;
    return n;
  }

 private:
  static int arrived(void* ctx, char* topic, int, MQTTClient_message* m) {
    auto* self = static_cast<FloodClient*>(ctx);
    const std::string t = topic;
    const std::string head = "/a/" + kSn + "/";
    if (t.starts_with(head) && t.size() == head.size() + 8) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->numbers_.push_back(t.substr(head.size(), 6));
    }
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return 1;
  }
  MQTTClient c_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> numbers_;
};

// How many messages the command queue dropped, from its log lines.
size_t dropped_in(const std::string& log) {
  static const std::regex line("command queue: ([0-9]+) message\\(s\\) dropped while full");
  size_t n = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoul((*it)[1].str());
  return n;
}

// A burst of "at" commands while the hearts go on: every command is either
// answered or dropped by the full queue, the session stays, and a command
// sent once the burst is worked off is answered. The figures are printed;
// KIV_FLOOD_DIVISOR=1 measures on the agent's real clock (slow).
TEST_F(OutcomesAndFlood, FloodOfCommandsKeepsTheSessionAndLeavesNoBacklog) {
  constexpr size_t kBurst = 1500;
  const char* env = std::getenv("KIV_FLOOD_DIVISOR");
  const int divisor = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20;
  logged_in(divisor);
  FloodClient cloud(broker_->port());
  ASSERT_TRUE(cloud.ok());

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (size_t i = 0; i < kBurst; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "1%05zu", i);
    ASSERT_TRUE(cloud.send(number, R"({"f":"at","c":["AT+CSQ"]})")) << i;
  }
  const auto sent = Clock::now();
  // Worked off: every command answered or counted as dropped.
  const int limit_ms = std::max(kWaitMs, 300000 / divisor + 60000);
  ASSERT_TRUE(eventually([&] { return cloud.answers('1') + dropped_in(log()) >= kBurst; }, limit_ms))
      << "answered " << cloud.answers('1') << ", dropped " << dropped_in(log());
  const auto drained = Clock::now();

  ASSERT_TRUE(cloud.send("900001", R"({"f":"at","c":["AT+CSQ"]})"));
  ASSERT_TRUE(eventually([&] { return cloud.answers('9') == 1; }, kWaitMs)) << log();
  const auto late = Clock::now();

  const size_t answered = cloud.answers('1');
  const size_t dropped = dropped_in(log());
  const size_t session_drops = logins() - 1 + count(log(), "Heart Timeout");
  EXPECT_EQ(answered + dropped, kBurst);
  EXPECT_GT(answered, 0u);
  EXPECT_EQ(session_drops, 0u) << log();
  EXPECT_EQ(log().find("cloud connect lost!"), std::string::npos);
  EXPECT_TRUE(agent_->running());

  auto ms = [](auto d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("flood (time divisor %d): sent %zu in %ld ms, answered %zu, dropped by the queue %zu, "
              "worked off after %ld ms, next command answered in %ld ms, session drops %zu\n",
              divisor, kBurst, ms(sent - start), answered, dropped, ms(drained - start), ms(late - drained),
              session_drops);
  RecordProperty("answered", static_cast<int>(answered));
  RecordProperty("dropped", static_cast<int>(dropped));
}

}  // namespace
