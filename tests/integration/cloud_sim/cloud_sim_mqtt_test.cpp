// cloud_sim's MQTT side against a real Mosquitto on 127.0.0.1, with the test
// as the device: heart replies, the answer to the correct report, first
// positions, commands published with their id bytes, and the record.
#include <MQTTClient.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "background.h"
#include "mosquitto.h"
#include "sandbox.h"

namespace {

using namespace std::string_literals;
using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;

// The bound for every wait in this file: 20 s.
constexpr int kWaitMs = 20000;
// The device's client id and the SN segment of its topics.
const std::string kSn = "KV20260101ABCDEF0001";

// Runs the cloud_sim ctl subcommand to completion and returns its status and output.
kiv::test::Output ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("cloud_sim"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kiv::test::run(argv);
}

// The device's side: a plain client that records what reaches its topics.
class Device {
 public:
  // Connects with client id sn over MQTT 3.1.1 and subscribes to /+/sn/d and to /a/sn/+/d for any
  // message id. ok_ is true only if all three calls succeed; a failed connect skips the
  // subscribes.
  explicit Device(int port, const std::string& sn = kSn) {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    MQTTClient_create(&client_, uri.c_str(), sn.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    // The callback gets this as its context and is set before connecting, so no early message is
    // missed. The object must outlive the client, which the destructor ensures by disconnecting
    // first.
    MQTTClient_setCallbacks(client_, this, nullptr, arrived, nullptr);
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    ok_ = MQTTClient_connect(client_, &o) == MQTTCLIENT_SUCCESS &&
          MQTTClient_subscribe(client_, ("/+/" + sn + "/d").c_str(), 0) == MQTTCLIENT_SUCCESS &&
          MQTTClient_subscribe(client_, ("/a/" + sn + "/+/d").c_str(), 0) == MQTTCLIENT_SUCCESS;
  }
  // Gives the disconnect 100 ms, then frees the client.
  ~Device() {
    MQTTClient_disconnect(client_, 100);
    MQTTClient_destroy(&client_);
  }
  bool ok() const { return ok_; }
  void publish(const std::string& topic, const std::string& payload) {
    MQTTClient_message m = MQTTClient_message_initializer;
    // The library takes a non-const pointer; the payload points into the caller's string.
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    MQTTClient_deliveryToken t = 0;
    // An ASSERT here returns only from publish, not from the calling test.
    ASSERT_EQ(MQTTClient_publishMessage(client_, topic.c_str(), &m, &t), MQTTCLIENT_SUCCESS);
  }
  // The payload of the first message on topic not yet taken, or nothing in time.
  std::optional<std::string> take(const std::string& topic) {
    std::optional<std::string> out;
    eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          for (auto it = got_.begin(); it != got_.end(); ++it) {
            if (it->first == topic) {
              out = it->second;
              got_.erase(it);
              return true;
            }
          }
          return false;
        },
        kWaitMs);
    return out;
  }
  // Messages received and not yet taken.
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }

 private:
  // A len of 0 means the topic is NUL-terminated. The payload is copied with its explicit length,
  // because ids such as "\x00\x07" contain zero bytes. Returning 1 tells the library the message
  // was handled, after both buffers are freed.
  static int arrived(void* ctx, char* topic, int len, MQTTClient_message* m) {
    auto* self = static_cast<Device*>(ctx);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->got_.emplace_back(len > 0 ? std::string(topic, static_cast<size_t>(len)) : std::string(topic),
                              std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
    }
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return 1;
  }
  MQTTClient client_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  // Pairs of topic and payload in arrival order, guarded by mu_.
  std::vector<std::pair<std::string, std::string>> got_;
};

class CloudSimMqtt : public ::testing::Test {
 protected:
  // The order matters. The broker starts, cloud_sim is pointed at its port, its pid file shows it
  // running, and ctl must report connected=1. Only then does the device connect, so the simulator
  // is connected before anything is published.
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    if (!kiv::test::Mosquitto::available()) GTEST_SKIP() << "no " << kiv::test::Mosquitto::kProgram;
    std::filesystem::create_directories(sb_.path("/tmp/broker"));
    broker_ = std::make_unique<kiv::test::Mosquitto>(sb_.path("/tmp/broker"));
    ASSERT_TRUE(broker_->started());
    sim_ = std::make_unique<Background>(
        std::vector<std::string>{bin("cloud_sim"), "--broker", "127.0.0.1:" + std::to_string(broker_->port())},
        sb_.path("/tmp/cloud_sim.log"));
    ASSERT_TRUE(sim_->wait_file(sb_.path("/tmp/cloud_sim.pid"), kWaitMs));
    ASSERT_TRUE(eventually([] { return ctl({"mqtt", "status"}).out.find("connected=1") != std::string::npos; },
                           kWaitMs));
    device_ = std::make_unique<Device>(broker_->port());
    ASSERT_TRUE(device_->ok());
  }
  // Torn down in reverse order, so the device disconnects while the broker still runs.
  void TearDown() override {
    device_.reset();
    sim_.reset();
    broker_.reset();
  }
  kiv::test::Sandbox sb_;
  std::unique_ptr<kiv::test::Mosquitto> broker_;
  std::unique_ptr<Background> sim_;
  std::unique_ptr<Device> device_;
};

TEST_F(CloudSimMqtt, AnswersHeartsCorrectAndFirstPositions) {
  // The s suffix keeps the leading zero bytes that a C string would cut. A heart comes back with
  // the same two bytes.
  device_->publish("/h/" + kSn + "/u", "\x00\x07"s);
  EXPECT_EQ(device_->take("/h/" + kSn + "/d"), "\x00\x07"s);

  const std::string correct =
      R"({"f":"correct","c":[{"item":"dataTraffic"},{"item":"devStatus","switch":true}]})";
  // The reply goes on the same message id with the /d suffix, keeps the id bytes, and answers with
  // an empty c and e 0.
  device_->publish("/a/" + kSn + "/000001/u", "\x00\x00"s + correct);
  EXPECT_EQ(device_->take("/a/" + kSn + "/000001/d"), "\x00\x00"s + R"({"f":"correct","c":[],"e":0})");
  // The device's own answer (it carries "e") is recorded, not answered.
  device_->publish("/a/" + kSn + "/000001/u", "\x00\x00"s + R"({"f":"correct","c":{},"e":0})");
  // From here on, correct reports are answered with e 1 and the reason "refused".
  ASSERT_EQ(ctl({"mqtt", "correct", "refuse"}).status, 0);
  device_->publish("/a/" + kSn + "/000001/u", "\x00\x00"s + correct);
  EXPECT_EQ(device_->take("/a/" + kSn + "/000001/d"),
            "\x00\x00"s + R"({"f":"correct","c":[],"e":1,"i":"refused"})");
  // Refusing, it refuses the device's answers as well.
  device_->publish("/a/" + kSn + "/000001/u", "\x00\x00"s + R"({"f":"correct","c":{},"e":0})");
  EXPECT_EQ(device_->take("/a/" + kSn + "/000001/d"),
            "\x00\x00"s + R"({"f":"correct","c":[],"e":1,"i":"refused"})");

  // Position messages carry the two characters "01" as their prefix, and the reply keeps it.
  device_->publish("/p/" + kSn + "/u", "01"s + R"({"f":"pUp","c":[],"tp":"","e":1})");
  EXPECT_EQ(device_->take("/p/" + kSn + "/d"), "01"s + R"({"f":"pUp","e":0})");

  ASSERT_EQ(ctl({"mqtt", "hearts", "ignore"}).status, 0);
  device_->publish("/h/" + kSn + "/u", "\x00\x08"s);
  // Waiting for id 00 08 in the record shows the heart arrived, and count() then shows it went
  // unanswered.
  ASSERT_TRUE(eventually([] { return ctl({"mqtt", "received"}).out.find("id=00 08") != std::string::npos; },
                         kWaitMs));
  EXPECT_EQ(device_->count(), 0u) << "the answered correct reply and the ignored heart";

  const std::string rec = ctl({"mqtt", "received"}).out;
  // Record lines read: topic, "id=" with the two id bytes in hex, then the payload.
  EXPECT_NE(rec.find("/h/" + kSn + "/u id=00 07\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("/a/" + kSn + "/000001/u id=00 00 " + correct + "\n"), std::string::npos) << rec;
  EXPECT_NE(ctl({"mqtt", "status"}).out.find("device=" + kSn), std::string::npos);
}

// A fleet: every device gets its own answers, is counted apart (by the
// names of the agent's status file), and can be sent commands by its SN.
TEST_F(CloudSimMqtt, TellsDevicesApartByTheirSn) {
  // A second device with its own client id and topics.
  const std::string other = "KV20260101ABCDEF0002";
  Device b(broker_->port(), other);
  ASSERT_TRUE(b.ok());
  const std::string correct = R"({"f":"correct","c":[]})";
  device_->publish("/a/" + kSn + "/000001/u", "\x00\x00"s + correct);
  b.publish("/a/" + other + "/000001/u", "\x00\x00"s + correct);
  EXPECT_EQ(device_->take("/a/" + kSn + "/000001/d"), "\x00\x00"s + R"({"f":"correct","c":[],"e":0})");
  EXPECT_EQ(b.take("/a/" + other + "/000001/d"), "\x00\x00"s + R"({"f":"correct","c":[],"e":0})");
  b.publish("/h/" + other + "/u", "\x00\x01"s);
  EXPECT_EQ(b.take("/h/" + other + "/d"), "\x00\x01"s);
  b.publish("/d/" + other + "/u", "01"s + R"({"f":"dt","c":[]})");
  b.publish("/p/" + other + "/u", "01"s + R"({"f":"pQue","c":[]})");
  // An upReport sent on message id 000000.
  b.publish("/a/" + other + "/000000/u", "\x00\x00"s + R"({"f":"upReport","c":{"status":2}})");
  // The last to publish is the default target; "to" names another.
  device_->publish("/h/" + kSn + "/u", "\x00\x02"s);
  EXPECT_EQ(device_->take("/h/" + kSn + "/d"), "\x00\x02"s);
  ASSERT_EQ(ctl({"mqtt", "to", other, "a", "000007", R"({"f":"at","c":["AT+CSQ"]})"}).status, 0);
  const std::optional<std::string> command = b.take("/a/" + other + "/000007/d");
  ASSERT_TRUE(command.has_value());
  // substr(2) skips the id bytes, which depend on the simulator's command counter.
  EXPECT_EQ(command->substr(2), R"({"f":"at","c":["AT+CSQ"]})");
  ASSERT_EQ(ctl({"mqtt", "to", other, "d", R"({"f":"qn"})"}).status, 0);
  EXPECT_TRUE(b.take("/d/" + other + "/d").has_value());
  EXPECT_EQ(device_->count(), 0u) << "nothing of the other device's reaches this one";
  // hearts ignore is refused for a named target with status 1.
  EXPECT_EQ(ctl({"mqtt", "to", other, "hearts", "ignore"}).status, 1);

  // Each poll frees the previous parse (cJSON_Delete accepts null) and parses a new one. The final
  // parse is then held by hold.
  cJSON* j = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        cJSON_Delete(j);
        j = cJSON_Parse(ctl({"mqtt", "devices", "json"}).out.c_str());
        const cJSON* dev = cJSON_GetObjectItemCaseSensitive(j, other.c_str());
        const cJSON* answers = cJSON_GetObjectItemCaseSensitive(dev, "answer");
        return cJSON_IsNumber(answers) && answers->valuedouble == 2;
      },
      kWaitMs));
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> hold(j, cJSON_Delete);
  // A missing device or key gives -1, which fails every expected value below.
  const auto num = [&](const std::string& sn, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j, sn.c_str()), key);
    return cJSON_IsNumber(v) ? v->valuedouble : -1.0;
  };
  struct Want {
    const std::string* sn;
    const char* key;
    double value;
  };
  for (const Want& w : {Want{&kSn, "logins", 1}, Want{&kSn, "mqtt_heart", 1}, Want{&kSn, "answer", 1},
                        Want{&kSn, "report_d", 0}, Want{&kSn, "outcomes", 0}, Want{&other, "logins", 1},
                        Want{&other, "mqtt_heart", 1}, Want{&other, "report_d", 1}, Want{&other, "report_p", 1},
                        Want{&other, "answer", 2}, Want{&other, "outcomes", 1}}) {
    EXPECT_EQ(num(*w.sn, w.key), w.value) << *w.sn << " " << w.key;
  }
  EXPECT_GT(num(other, "first_login_mono_ms"), 0);
  // With one login, the first and last login times are equal.
  EXPECT_EQ(num(other, "first_login_mono_ms"), num(other, "last_login_mono_ms"));
  const std::string lines = ctl({"mqtt", "devices"}).out;
  EXPECT_NE(lines.find("sn=" + other + " logins=1 "), std::string::npos) << lines;
}

TEST_F(CloudSimMqtt, PublishesCommandsWithTheirIdBytes) {
  // No device known yet: commands are refused with the reason.
  auto early = ctl({"mqtt", "a", "887766", R"({"f":"at","c":["AT+CSQ"]})"});
  // Before any device has published there is no target, and the reason is printed.
  EXPECT_NE(early.status, 0);
  EXPECT_NE((early.out + early.err).find("no device has published yet"), std::string::npos) << early.err;

  // The heart makes kSn the target for the commands below.
  device_->publish("/h/" + kSn + "/u", "\x00\x00"s);
  ASSERT_TRUE(device_->take("/h/" + kSn + "/d").has_value());
  auto a = ctl({"mqtt", "a", "887766", R"({"f":"at","c":["AT+CSQ", "AT+CGMR"]})"});
  ASSERT_EQ(a.status, 0) << a.out;
  // Id bytes count up per command: 00 01, 00 02, 00 03.
  EXPECT_NE(a.out.find("id=00 01"), std::string::npos) << a.out;
  EXPECT_EQ(device_->take("/a/" + kSn + "/887766/d"), "\x00\x01"s + R"({"f":"at","c":["AT+CSQ", "AT+CGMR"]})");
  ASSERT_EQ(ctl({"mqtt", "d", R"({"f":"qn"})"}).status, 0);
  EXPECT_EQ(device_->take("/d/" + kSn + "/d"), "\x00\x02"s + R"({"f":"qn"})");
  ASSERT_EQ(ctl({"mqtt", "p", R"({"f":"pQue"})"}).status, 0);
  EXPECT_EQ(device_->take("/p/" + kSn + "/d"), "\x00\x03"s + R"({"f":"pQue"})");
  // publish takes raw bytes in hex: "00 ff 7b 7d" arrives as "\x00\xff{}".
  ASSERT_EQ(ctl({"mqtt", "publish", "/a/" + kSn + "/000009/d", "00 ff 7b 7d"}).status, 0);
  EXPECT_EQ(device_->take("/a/" + kSn + "/000009/d"), "\x00\xff{}"s);

  // Each is refused: a five-digit id, a non-digit id, an unknown hearts mode, bytes that are not
  // hex, and an unknown subcommand.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"mqtt", "a", "12345", "{}"}, {"mqtt", "a", "12345x", "{}"}, {"mqtt", "hearts", "maybe"},
        {"mqtt", "publish", "/x", "zz"}, {"mqtt", "nonsense"}}) {
    EXPECT_NE(ctl(bad).status, 0) << bad[1];
  }
}

// A broker that is not on the loopback is never contacted.
TEST(CloudSimMqttAddress, OnlyLoopbackBrokersAreJoined) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  Background sim({bin("cloud_sim"), "--broker", "10.1.2.3:4567"}, sb.path("/tmp/cloud_sim.log"));
  ASSERT_TRUE(sim.wait_file(sb.path("/tmp/cloud_sim.pid"), kWaitMs));
  const std::string status = ctl({"mqtt", "status"}).out;
  EXPECT_NE(status.find("not on 127.0.0.0/8: not joined"), std::string::npos) << status;
  EXPECT_NE(status.find("connected=0"), std::string::npos);
}

}  // namespace
