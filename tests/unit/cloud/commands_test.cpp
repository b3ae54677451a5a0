// Incoming commands: routing, every a-command's answer byte for byte, the
// settings they write, the control events they post, and bad input.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <ctime>
#include <thread>

#include "commands.h"
#include "commands_a.h"
#include "kiv/owp_request.h"
#include "kiv/param.h"
#include "message_test_env.h"
#include "transfer.h"

namespace {

using cloud_test::kSn;
using cloud_test::kSnText;
using cloud_test::mask_time;
using cloud_test::Sent;

// Set up at namespace scope, so the time divisor and profile are in place before any test runs and
// before the agent's first pause reads the divisor. This keeps the back-offs in CorrectExchange
// short. The value itself is never read.
const bool kFastClock = cloud_test::use_agent_library_fast();
// Commands arrive on the topic ending in /d. Most answers come back on the matching /u topic,
// which answer_of expects by default. Some commands answer elsewhere, such as "correct" on
// /000001/u.
const std::string kCmdTopic = "/a/" + kSnText + "/887766/d";
const std::string kAnswerTopic = "/a/" + kSnText + "/887766/u";
// Id bytes put in front of every payload; answer_of checks that the answer carries the same bytes
// back.
const std::string kId = "\x07\x2a";

// The buffer starts zero-filled, so a buffer the call leaves untouched converts to an empty
// string.
std::string setting(const char* path) {
  char v[256] = {};
  Para_Get(path, v, sizeof v);
  return v;
}

// The tests use posted() as a draining read: each call yields only what was posted since the
// previous call. That is why a later posted().empty() covers every delivery in between.
class CloudCommands : public cloud_test::MessageTest {
 protected:
  // One received message, as the MQTT callback hands it over.
  int deliver(const std::string& topic, const std::string& json, const std::string& id = kId) {
    // The record is value-initialised, so the bytes after the topic and payload are zero. snprintf
    // cuts the topic to its field and always terminates it.
    kiv::cloud::CloudRecord rec{};
    std::snprintf(rec.topic, sizeof rec.topic, "%s", topic.c_str());
    // The id goes first, then the JSON, cut to kPayloadMax so the memcpy below stays inside
    // rec.payload. len is the size after the cut, not the JSON's own length.
    const std::string payload = (id + json).substr(0, kiv::cloud::kPayloadMax);
    std::memcpy(rec.payload, payload.data(), payload.size());
    rec.len = static_cast<int32_t>(payload.size());
    kiv::msg_handle h = kiv::cloud::worker_handle(0);
    // Returns the handler's verdict: the tests expect 0 for a routed topic and -1 for one that
    // cannot be routed or clamped.
    return kiv::cloud::cloudkiv_message_handle(&h, &rec);
  }
  // The single answer a command gave, its JSON (control events aside).
  std::string answer_of(const std::string& json, const std::string& topic = kAnswerTopic) {
    // Only publishes count as answers; control events posted by the same delivery are dropped by
    // the filter.
    deliver(kCmdTopic, json);
    std::vector<Sent> sent;
    for (Sent& s : posted()) {
      if (s.type == kiv::cloud::kMsgPublish) sent.push_back(std::move(s));
    }
    EXPECT_EQ(sent.size(), 1u) << json;
    // Returning early on a wrong count avoids indexing sent[0] when nothing was published. The
    // caller's comparison then fails against "".
    if (sent.size() != 1) return "";
    EXPECT_EQ(sent[0].topic, topic);
    EXPECT_EQ(sent[0].id(), kId);
    return sent[0].json();
  }
  // Reduces posts to their type sequence, so whole event orders can be compared with one vector
  // equality.
  static std::vector<long> types(const std::vector<Sent>& sent) {
    std::vector<long> out;
    for (const Sent& s : sent) out.push_back(s.type);
    return out;
  }
};

// The letter after the first slash picks the handler. A heartbeat topic with an empty payload is
// accepted and posts a heart-reply event. An unknown letter, an empty topic or a bare "/" returns
// -1 and posts nothing.
TEST_F(CloudCommands, RoutingByTopicLetter) {
  EXPECT_EQ(deliver("/h/" + kSnText + "/d", ""), 0);
  EXPECT_EQ(types(posted()), std::vector<long>{kiv::cloud::kMsgHeartReply});
  EXPECT_EQ(deliver("/x/" + kSnText + "/d", "{}"), -1);
  EXPECT_EQ(deliver("", "{}"), -1);
  EXPECT_EQ(deliver("/", "{}"), -1);
  EXPECT_TRUE(posted().empty());
}

TEST_F(CloudCommands, DeviceAndPositionQueries) {
  // The expected answer shows this line coming back as "u":2 and "d":3, from the fields 2000 and
  // 3000.
  sb_.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
  sb_.write("/tmp/module_info", "\nconfig info 'info'\n\toption module_lng '113.25'\n\toption module_lat '22.5'\n");
  // from and the time read after the calls bound the answer's timestamp, which the expected text
  // shows as N.
  const long long from = std::time(nullptr);
  deliver("/d/" + kSnText + "/d", R"({"f":"qdt","e":0})");
  deliver("/p/" + kSnText + "/d", R"({"f":"pQue"})");
  deliver("/p/" + kSnText + "/d", R"({"f":"pQue"})");
  auto sent = posted();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].topic, "/d/" + kSnText + "/u");
  EXPECT_EQ(sent[0].id(), kId);
  EXPECT_EQ(mask_time(sent[0].json(), "time", from, std::time(nullptr)),
            R"({"f":"qdt","c":[{"d":3,"u":2,"time":N}],"e":0})");
  for (int i : {1, 2}) {  // the same position is answered twice
    EXPECT_EQ(sent[i].topic, "/p/" + kSnText + "/u");
    EXPECT_EQ(mask_time(sent[i].json(), "tm", from, std::time(nullptr)),
              R"({"f":"pQue","c":[{"tm":N,"p":{"lng":113.25,"lat":22.5}}],"tp":"G","e":0})");
  }
  // Acceptance of the first position; queries nobody knows; qdt off the
  // cellular route; no known position source.
  deliver("/p/" + kSnText + "/d", R"({"f":"pUp","e":0})");
  // Accepting a position only raises an event for the main thread; no answer is published.
  EXPECT_EQ(types(posted()), std::vector<long>{kiv::cloud::kMsgFirstPosAccepted});
  // Each malformed query goes to both the d and p handlers. The empty check at the end of the test
  // covers all of them, because posted() drains.
  for (const char* json : {R"({"f":"qx"})", R"({"e":1})", R"({"f":7})", "[]", "\"qn\""}) {
    deliver("/d/" + kSnText + "/d", json);
    deliver("/p/" + kSnText + "/d", json);
  }
  // With the default route on eth0.2, the agent no longer answers qdt.
  cloud_test::set_routes(sb_, "0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n");
  deliver("/d/" + kSnText + "/d", R"({"f":"qdt"})");
  ::set_param_string("kiv_cloud.topic.p_typePriority", "Q");
  // The priority now names only Q, and pQue gets no answer.
  deliver("/p/" + kSnText + "/d", R"({"f":"pQue"})");
  EXPECT_TRUE(posted().empty());
}

// The csq option in module_info comes back as "+CSQ:31"; an unknown command gets "+ERR:2". An
// empty list gives e 1 with an empty list. A missing c gives e 1, an object c and "i":"err". A
// string c is treated like an empty list.
TEST_F(CloudCommands, AtCommandsThroughTheEngine) {
  sb_.write("/tmp/module_info", "\nconfig info 'info'\n\toption csq '31'\n");
  EXPECT_EQ(answer_of(R"({"f":"at","c":["AT+CSQ","AT+NOPE"]})"),
            R"({"f":"at","c":[{"c":"AT+CSQ","r":"\r\n+CSQ:31\r\n"},{"c":"AT+NOPE","r":"\r\n+ERR:2\r\n"}],"e":0})");
  EXPECT_EQ(answer_of(R"({"f":"at","c":[]})"), R"({"f":"at","c":[],"e":1})");
  EXPECT_EQ(answer_of(R"({"f":"at"})"), R"({"f":"at","c":{},"e":1,"i":"err"})");
  EXPECT_EQ(answer_of(R"({"f":"at","c":"AT+CSQ"})"), R"({"f":"at","c":[],"e":1})");
  // Elements that are no text are skipped; a command is cut at 510 characters.
  const std::string long_cmd = "AT+" + std::string(600, 'Z');
  // The number, null and object elements produce no entries. The 603-character command is cut to
  // its first 510 characters before it is answered.
  EXPECT_EQ(answer_of(R"({"f":"at","c":[1,null,{},")" + long_cmd + R"("]})"),
            R"({"f":"at","c":[{"c":")" + long_cmd.substr(0, 510) + R"(","r":"\r\n+ERR:2\r\n"}],"e":0})");
}

TEST_F(CloudCommands, AtCommandsNeverReachAShellBehindTheShippedPassword) {
  // The file's existence is the only sign that a shell ran, so the sandbox is checked for it after
  // each command.
  const std::string mark = sb_.path("/tmp/shell_ran");
  // Four forms reach for a shell: the direct command, one chained after ";", one in backticks, and
  // one in $() with pipe, background and redirect signs. Each must be answered with an error and
  // leave no file behind.
  for (const std::string& cmd : {"AT+LINUXCMD=touch " + mark, "AT+CSQ;AT+LINUXCMD=touch " + mark,
                                 "AT+CSQ=`touch " + mark + "`", "AT+CSQ=$(touch " + mark + ")|x&y>z"}) {
    const std::string json = answer_of(R"({"f":"at","c":[")" + cmd + R"("]})");
    EXPECT_NE(json.find("+ERR:"), std::string::npos) << json;
    EXPECT_FALSE(sb_.exists("/tmp/shell_ran")) << cmd;
  }
  // A command password of the user's own opens the shell command again.
  sb_.write("/etc/config/kiv_dtu", "\nconfig basic 'basic'\n\toption cmdpw 'Own-Secret-7'\n");
  // Once kiv_dtu holds a cmdpw of its own, the same command does create the file.
  answer_of(R"({"f":"at","c":["AT+LINUXCMD=touch )" + mark + R"("]})");
  EXPECT_TRUE(sb_.exists("/tmp/shell_ran"));
}

TEST_F(CloudCommands, AnswerThatDoesNotFitIsNotSent) {
  // Twelve ICCID answers of at least 400 characters each, 4800 in all, cannot fit one answer. The
  // handler then publishes nothing rather than a cut answer.
  sb_.write("/tmp/module_info", "\nconfig info 'info'\n\toption iccid '" + std::string(400, '8') + "'\n");
  std::string many = R"({"f":"at","c":[)";
  for (int i = 0; i < 12; ++i) many += std::string(i ? "," : "") + "\"AT+ICCID\"";
  deliver(kCmdTopic, many + "]}");
  EXPECT_TRUE(posted().empty());
}

TEST_F(CloudCommands, ForbiddenAndNotFoundEndTheProcess) {
  ::set_param_string("kiv_cloud.server.mqtt_srv_addr", "10.0.0.1");
  ::set_param_int("kiv_cloud.server.mqtt_srv_port", 1883);
  ::set_param_string("kiv_cloud.status.kiv_cloud_enable", "1");
  // An "allowed" command is answered as forbidden with e 1 and leaves the enable setting at 1.
  EXPECT_EQ(answer_of(R"({"f":"s","c":{"cmd":"allowed"}})"), R"({"f":"s","c":{"cmd":"forbidden"},"e":1})");
  EXPECT_EQ(setting("kiv_cloud.status.kiv_cloud_enable"), "1");

  deliver(kCmdTopic, R"({"f":"s","c":{"cmd":"forbidden"}})");
  auto sent = posted();
  // The answer is published before the forbid event. The settings below are reset: enable to 2,
  // MQTT address and port to 0.
  ASSERT_EQ(types(sent), (std::vector<long>{kiv::cloud::kMsgPublish, kiv::cloud::kMsgForbid}));
  EXPECT_EQ(sent[0].json(), R"({"f":"s","c":{"cmd":"forbidden"},"e":0,"i":"info"})");
  EXPECT_EQ(setting("kiv_cloud.status.kiv_cloud_enable"), "2");
  EXPECT_EQ(setting("kiv_cloud.server.mqtt_srv_addr"), "0");
  EXPECT_EQ(setting("kiv_cloud.server.mqtt_srv_port"), "0");

  ::set_param_string("kiv_cloud.status.kiv_cloud_enable", "1");
  ::set_param_string("kiv_cloud.server.udp_srv_addr", "10.0.0.2");
  // A refused "correct" whose info is "Not found device" is not answered. It only posts the forbid
  // event, sets enable to 2 and resets the UDP address.
  deliver(kCmdTopic, R"({"f":"correct","e":1,"i":"Not found device"})");
  EXPECT_EQ(types(posted()), std::vector<long>{kiv::cloud::kMsgForbid});
  EXPECT_EQ(setting("kiv_cloud.status.kiv_cloud_enable"), "2");
  EXPECT_EQ(setting("kiv_cloud.server.udp_srv_addr"), "0");
}

TEST_F(CloudCommands, CorrectExchange) {
  // Accepted: the main thread hears of it; the command is answered too.
  deliver(kCmdTopic, R"({"f":"correct","e":0,"c":[{"item":"dataTraffic","u":12,"d":34},)"
                     R"({"item":"devRuleDna","needRefresh":true},{"item":"posRuleDna","needRefresh":false},)"
                     R"({"item":"devStatus","switch":0},{"item":"posStatus","switch":1}]})");
  auto sent = posted();
  // The CorrectOk event is posted before the answer.
  ASSERT_EQ(types(sent), (std::vector<long>{kiv::cloud::kMsgCorrectOk, kiv::cloud::kMsgPublish}));
  EXPECT_EQ(sent[1].topic, "/a/" + kSnText + "/000001/u");
  EXPECT_EQ(sent[1].json(), R"({"f":"correct","c":{},"e":0})");
  // The accepted items are stored: u 12 and d 34 become the traffic bases, devStatus switch 0
  // clears d_monitor_en, and posStatus switch 1 sets p_pos_en.
  EXPECT_EQ(setting("kiv_cloud.topic.d_data_up"), "12");
  EXPECT_EQ(setting("kiv_cloud.topic.d_data_down"), "34");
  EXPECT_EQ(setting("kiv_cloud.topic.d_monitor_en"), "0");
  EXPECT_EQ(setting("kiv_cloud.topic.p_pos_en"), "1");
  // These are refused with e 1: an unknown item, devRuleDna without needRefresh, an element
  // without item, a text switch, an object instead of a list, and a non-object element.
  for (const char* c : {R"([{"item":"what"}])", R"([{"item":"devRuleDna"}])", R"([{"no":"item"}])",
                        R"([{"item":"devStatus","switch":"1"}])", R"({"item":"devStatus"})", "[7]"}) {
    EXPECT_EQ(answer_of(std::string(R"({"f":"correct","c":)") + c + "}", "/a/" + kSnText + "/000001/u"),
              R"({"f":"correct","c":{},"e":1})")
        << c;
  }
  // Refused three times: answered after each back-off; the fourth refusal
  // in the process's life ends the exchange without an answer.
  for (int i = 0; i < 3; ++i) {
    // A refusal is still answered with e 0 after its back-off. kFastClock keeps those pauses
    // short.
    EXPECT_EQ(answer_of(R"({"f":"correct","e":1,"c":[]})", "/a/" + kSnText + "/000001/u"),
              R"({"f":"correct","c":{},"e":0})");
  }
  deliver(kCmdTopic, R"({"f":"correct","e":1,"c":[]})");
  EXPECT_EQ(types(posted()), std::vector<long>{kiv::cloud::kMsgCorrectFailed});
}

TEST_F(CloudCommands, DeviceMonitoringSettings) {
  // c is the command's c member, answer is the expected text after "c": in the reply, and settings
  // are the topic options to check afterwards.
  struct Case {
    const char* c;
    const char* answer;
    std::vector<std::pair<const char*, const char*>> settings;
  };
  // The cases run in order and share stored settings. The interval 0 case is refused, yet still
  // leaves d_offline_dna 6, with d_offline_interval_s 60 and d_offline_value 3 kept from the case
  // before it. The "other" type finds d_offline_en already 0 from the enable 0 case.
  const std::vector<Case> cases = {
      {R"({"cmd":"setStatus","switch":0})", R"({"cmd":"setStatus"},"e":0)", {{"d_monitor_en", "0"}}},
      {R"({"cmd":"setStatus"})", R"({"cmd":"setStatus"},"e":1)", {{"d_monitor_en", "0"}}},
      {R"({"cmd":"setRule","dna":5,"types":[{"type":"alarmOto","enable":1,"interval_s":60,"value":3}]})",
       R"({"cmd":"setRule"},"e":0)",
       {{"d_offline_dna", "5"}, {"d_offline_en", "1"}, {"d_offline_interval_s", "60"}, {"d_offline_value", "3"}}},
      {R"({"cmd":"setRule","dna":6,"types":[{"type":"alarmOto","enable":1,"interval_s":0,"value":9}]})",
       R"({"cmd":"setRule"},"e":1)",
       {{"d_offline_dna", "6"}, {"d_offline_en", "1"}, {"d_offline_interval_s", "60"}, {"d_offline_value", "3"}}},
      {R"({"cmd":"setRule","dna":6,"types":[{"type":"alarmOto","enable":1,"interval_s":10,"value":0}]})",
       R"({"cmd":"setRule"},"e":1)", {{"d_offline_interval_s", "60"}}},
      {R"({"cmd":"setRule","dna":6,"types":[{"type":"alarmOto","enable":0}]})", R"({"cmd":"setRule"},"e":0)",
       {{"d_offline_en", "0"}, {"d_offline_count", "0"}}},
      {R"({"cmd":"setRule","dna":6,"types":[{"type":"other","enable":1}]})", R"({"cmd":"setRule"},"e":1)",
       {{"d_offline_en", "0"}}},
      {R"({"cmd":"setRule","dna":6,"types":[{"enable":1}]})", R"({"cmd":"setRule"},"e":1)", {}},
      {R"({"cmd":"setRule","dna":6,"types":[]})", R"({"cmd":"setRule"},"e":1)", {}},
      {R"({"cmd":"setRule","dna":6,"types":"alarmOto"})", R"({"cmd":"setRule"},"e":1)", {}},
      {R"({"cmd":"cloudCalDt","u":100,"d":200})", R"({"cmd":"cloudCalDt"},"e":0)",
       {{"d_data_up", "100"}, {"d_data_down", "200"}}},
      {R"({"cmd":"reboot"})", R"({},"e":1)", {}},
      {R"({"switch":1})", R"({},"e":1)", {}},
      {R"({"cmd":["setStatus"]})", R"({},"e":1)", {}},
  };
  sb_.write("/etc/config/kiv_cloud_conn_alarm", "3 offline\n");
  for (const Case& c : cases) {
    // Both counter files are rewritten before each case, so every case starts from the same
    // counters.
    sb_.write("/tmp/data_collect", "{\"u\":1}\n");
    sb_.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
    deliver(kCmdTopic, std::string(R"({"f":"dev","c":)") + c.c + "}");
    auto sent = posted();
    // Every dev command, refused or not, is answered and then followed by a reload event.
    ASSERT_EQ(types(sent), (std::vector<long>{kiv::cloud::kMsgPublish, kiv::cloud::kMsgReload})) << c.c;
    EXPECT_EQ(sent[0].json(), std::string(R"({"f":"dev","c":)") + c.answer + "}") << c.c;
    for (const auto& [option, value] : c.settings) {
      EXPECT_EQ(setting((std::string("kiv_cloud.topic.") + option).c_str()), value) << c.c << " " << option;
    }
    // New bases restart the counters.
    const bool rebased = std::string(c.c).find("cloudCalDt") != std::string::npos;
    // Only cloudCalDt empties the counter files to a single newline; every other case leaves them
    // as written.
    EXPECT_EQ(sb_.read("/tmp/data_collect"), rebased ? "\n" : "{\"u\":1}\n") << c.c;
    EXPECT_EQ(sb_.read("/tmp/bandwidthd/eth1_file"), rebased ? "\n" : "eth1,1,2000,3000\n") << c.c;
  }
  // After the cases the connection-alarm file holds only a newline.
  EXPECT_EQ(sb_.read("/etc/config/kiv_cloud_conn_alarm"), "\n");
}

TEST_F(CloudCommands, PositionSettings) {
  sb_.write("/tmp/module_info", "\nconfig info 'info'\n\toption module_lng '113.25'\n\toption module_lat '22.5'\n");
  // Switched on from off: a position report goes first.
  deliver(kCmdTopic, R"({"f":"pos","c":{"cmd":"setStatus","switch":1}})");
  auto sent = posted();
  // The report goes out first, on the /p/ topic with its own id, then the answer, then the reload
  // event.
  ASSERT_EQ(types(sent), (std::vector<long>{kiv::cloud::kMsgPublish, kiv::cloud::kMsgPublish, kiv::cloud::kMsgReload}));
  EXPECT_EQ(sent[0].topic, "/p/" + kSnText + "/u");
  EXPECT_EQ(sent[0].id(), "01");
  // The lower bound of 0 accepts any report time up to now.
  EXPECT_EQ(mask_time(sent[0].json(), "tm", 0, std::time(nullptr)),
            R"({"f":"pUp","c":[{"tm":N,"p":{"lng":113.25,"lat":22.5}}],"tp":"G"})");
  EXPECT_EQ(sent[1].json(), R"({"f":"pos","c":{"cmd":"setStatus"},"e":0,"i":"info"})");
  // Already on: no extra report.
  deliver(kCmdTopic, R"({"f":"pos","c":{"cmd":"setStatus","switch":1}})");
  // Switching on while already on publishes only the answer and the reload.
  sent = posted();
  ASSERT_EQ(types(sent), (std::vector<long>{kiv::cloud::kMsgPublish, kiv::cloud::kMsgReload}));
  EXPECT_EQ(sent[0].json(), R"({"f":"pos","c":{"cmd":"setStatus"},"e":0,"i":"info"})");

  // A priority list whose second entry is 80 characters long; it is refused and stores nothing.
  const std::string too_long = R"({"cmd":"setRule","dna":4,"reportMode":0,"cycle_s":30,"typePriority":["G",")" +
                               std::string(80, 'L') + R"("]})";
  struct Case {
    std::string c;
    const char* answer;  // the answer's text after "c":
  };
  for (const Case& c : {
           Case{R"({"cmd":"setRule","dna":4,"reportMode":0,"cycle_s":30,"typePriority":["L","G"]})",
                R"({"cmd":"setRule"},"e":0})"},
           Case{R"({"cmd":"setRule","dna":4,"reportMode":0,"cycle_s":30,"typePriority":["L",1]})",
                R"({"cmd":"setRule"},"e":1})"},
           Case{too_long, R"({"cmd":"setRule"},"e":1})"},
           Case{R"({"cmd":"setRule","reportMode":1,"cycle_s":60})", R"({"cmd":"setRule"},"e":1})"},
           Case{R"({"cmd":"setStatus","switch":"on"})", R"({"cmd":"setStatus"},"e":1})"},
           Case{R"({"cmd":"where"})", R"({},"e":1})"},
       }) {
    EXPECT_EQ(answer_of(R"({"f":"pos","c":)" + c.c + "}"), std::string(R"({"f":"pos","c":)") + c.answer) << c.c;
    // Only the first case stores a priority, joined with a comma as "L,G". Every refused case
    // leaves it unchanged.
    EXPECT_EQ(setting("kiv_cloud.topic.p_typePriority"), "L,G") << c.c;
  }
  EXPECT_EQ(setting("kiv_cloud.topic.p_dna"), "4");
  // reportMode 1 and cycle_s 60 can only come from the case without dna. So that case is answered
  // with e 1 yet still stores both values.
  EXPECT_EQ(setting("kiv_cloud.topic.p_reportMode"), "1");
  EXPECT_EQ(setting("kiv_cloud.topic.p_cycle_s"), "60");
}

// A stand-in of the web tunnel service: answers every request with `result`
// (and first with a stale answer of another session).
class TunnelService {
 public:
  TunnelService(kiv::msg_handle& service, int32_t result) : service_(service), result_(result) {
    // The thread starts in the body, after every member, including stop_ and mutex_, has been
    // initialised. service_ is a reference, so the fixture's handle must outlive this object.
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelService() {
    // Setting stop_ ends serve at its next loop check. The join makes sure the thread no longer
    // touches service_ once the object is gone.
    stop_ = true;
    thread_.join();
  }
  kiv::OwpRequest last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::atomic<int> requests{0};

 private:
  void serve() {
    // The loop is bounded at 5000 rounds with a 1 ms sleep each, so the thread ends even if stop_
    // is never set.
    for (int i = 0; i < 5000 && !stop_; ++i) {
      kiv::OwpRequest req{};
      if (kiv::msg_service_recv_onwait(&service_, &req, sizeof req) == static_cast<int>(sizeof req)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The request is saved before result is overwritten, so last() shows the result field as
          // the agent sent it.
          last_ = req;
        }
        // Sent before the real reply, this reply differs in the first session byte and carries the
        // opposite result. If the agent took it, a service answering 1 would be reported with e 1
        // instead of 0.
        kiv::OwpRequest stale = req;
        stale.session[0] ^= 1;
        stale.result = result_ == 1 ? 0 : 1;
        kiv::msg_service_send(&service_, &stale, sizeof stale);
        req.result = result_;
        kiv::msg_service_send(&service_, &req, sizeof req);
        // Counted only after both replies have been sent.
        ++requests;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  kiv::msg_handle& service_;
  int32_t result_;
  std::mutex mutex_;
  kiv::OwpRequest last_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CloudCommands, WebTunnelRequest) {
  {
    TunnelService tunnel(owp_, 1);
    EXPECT_EQ(answer_of(R"({"f":"owp","c":{"sessionId":"S123456789012345678901234","serverAddress":)"
                        R"("tunnel.example.net","port":8443}})"),
              R"({"f":"owp","c":{},"e":0,"i":"info"})");
    EXPECT_EQ(tunnel.requests, 1);
    const kiv::OwpRequest req = tunnel.last();
    EXPECT_EQ(req.command, 1);
    // A 25-character session id reaches the service cut to its first 20 characters.
    EXPECT_EQ(std::string(req.session, 20), "S1234567890123456789");
    EXPECT_STREQ(req.server, "tunnel.example.net");
    EXPECT_EQ(req.port, 8443);
    EXPECT_EQ(req.result, 0);
  }
  {
    TunnelService tunnel(owp_, 0);
    EXPECT_EQ(answer_of(R"({"f":"owp","c":{"sessionId":"S","serverAddress":"10.1.2.3","port":80}})"),
              R"({"f":"owp","c":{},"e":1,"i":"info"})");
  }
  // Nobody answers: the wait ends with an error.
  EXPECT_EQ(answer_of(R"({"f":"owp","c":{"sessionId":"S","serverAddress":"10.1.2.3","port":80}})"),
            R"({"f":"owp","c":{},"e":1,"i":"info"})");
  kiv::OwpRequest unanswered{};
  // With no service running, the request the agent sent is still queued. Reading it here also
  // keeps it from reaching the parameter checks below.
  EXPECT_EQ(kiv::msg_service_recv_onwait(&owp_, &unanswered, sizeof unanswered), static_cast<int>(sizeof unanswered));
  // Missing, mistyped or unfit parameters never reach the service.
  for (const char* c : {R"({"serverAddress":"10.1.2.3","port":80})", R"({"sessionId":"S","port":80})",
                        R"({"sessionId":"S","serverAddress":"10.1.2.3"})",
                        R"({"sessionId":"S","serverAddress":"10.1.2.3","port":"80"})",
                        R"({"sessionId":"S","serverAddress":"10.1.2.3","port":70000})",
                        R"({"sessionId":"S","serverAddress":"abcdefghij.klmnopqrs","port":80})",
                        R"({"sessionId":7,"serverAddress":"10.1.2.3","port":80})"}) {
    EXPECT_EQ(answer_of(std::string(R"({"f":"owp","c":)") + c + "}"),
              R"({"f":"owp","c":{},"e":1,"i":"parameter error"})")
        << c;
  }
  kiv::OwpRequest leftover{};
  EXPECT_LT(kiv::msg_service_recv_onwait(&owp_, &leftover, sizeof leftover), 0);
}

TEST_F(CloudCommands, TransfersAndDeviceReports) {
  // A refused transfer is answered, then reported with its outcome.
  for (const char* f : {"up", "ulf"}) {
    // An empty c is refused. The answer comes first, then a report whose des repeats the answer's
    // i, or "" if it has none.
    deliver(kCmdTopic, std::string(R"({"f":")") + f + R"(","c":{}})");
    auto sent = posted();
    ASSERT_EQ(sent.size(), 2u) << f;
    EXPECT_EQ(sent[0].topic, kAnswerTopic);
    // The answer is parsed rather than compared, so its info text need not be fixed here.
    cJSON* answer = cJSON_Parse(sent[0].json().c_str());
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(answer, "f")->valuestring, f);
    EXPECT_EQ(cJSON_GetObjectItem(answer, "e")->valueint, 1);
    const cJSON* info = cJSON_GetObjectItem(answer, "i");
    const std::string up = f == std::string("up") ? "upReport" : "ulfReport";
    // upReport goes to /000000/u with status 3; ulfReport goes to /000003/u with status 1.
    EXPECT_EQ(sent[1].topic, "/a/" + kSnText + (up == "upReport" ? "/000000/u" : "/000003/u"));
    EXPECT_EQ(sent[1].id(), kId);
    EXPECT_EQ(sent[1].json(), R"({"f":")" + up + R"(","c":{"des":")" + (info ? info->valuestring : "") +
                                  R"(","status":)" + (up == "upReport" ? "3" : "1") + "}}");
    cJSON_Delete(answer);
  }
  // While an upgrade runs, "up" is not answered at all.
  kiv::cloud::is_upgrade = 1;
  // The flag is global, so it is cleared right after the call to keep it out of later deliveries
  // and tests.
  deliver(kCmdTopic, R"({"f":"up","c":{"ver":"V9"}})");
  kiv::cloud::is_upgrade = 0;
  // The cloud's acknowledgements of device reports, and unknown commands.
  for (const char* f : {"upReport", "dfReport", "ulfReport", "reboot", ""}) {
    deliver(kCmdTopic, std::string(R"({"f":")") + f + R"(","c":{}})");
  }
  EXPECT_TRUE(posted().empty());
}

TEST_F(CloudCommands, BadInputIsDroppedOrRefused) {
  // Never an answer, never a crash.
  const std::vector<std::string> dropped = {
      "",
      "not json",
      "{",
      std::string(4094, '{'),
      std::string(2000, '[') + std::string(2000, ']'),
      "\"text\"",
      "[1,2,3]",
      R"({"f":["at"],"c":["AT+CSQ"]})",
      R"({"f":null})",
      R"({"c":["AT+CSQ"]})",
      std::string(R"({"f":"dev","c":{"cmd":"setStatus","switch":1}})").replace(10, 1, std::string(1, '\0')),
  };
  for (const std::string& json : dropped) {
    // Each bad payload goes to every handler letter. Events are allowed, but no publish.
    for (const char* topic : {"/a/SN/1/d", "/d/SN/d", "/p/SN/d", "/h/SN/d"}) {
      deliver(topic, json);
    }
    for (const Sent& s : posted()) {
      EXPECT_NE(s.type, kiv::cloud::kMsgPublish) << json.substr(0, 60);
    }
  }
  // Lengths the callback never hands over are clamped, not trusted.
  for (int32_t len : {-5, 0, 1, 5000, INT32_MAX}) {
    // The topic is filled to its end with no terminator, and the payload is all '{'. Every length,
    // whether negative, zero, tiny or far past the buffer, must still return -1.
    kiv::cloud::CloudRecord rec{};
    std::memset(rec.topic, 'a', sizeof rec.topic);
    rec.topic[0] = '/';
    std::memset(rec.payload, '{', sizeof rec.payload);
    rec.len = len;
    kiv::msg_handle h = kiv::cloud::worker_handle(0);
    EXPECT_EQ(kiv::cloud::cloudkiv_message_handle(&h, &rec), -1);
  }
  EXPECT_TRUE(posted().empty());
  // Wrong types in every member of the setting commands: each is refused
  // and nothing is stored.
  ::set_param_int("kiv_cloud.topic.p_dna", 1);
  // Every setRule member has the wrong type: text, list, object, an out-of-range number, null or a
  // boolean. The p_dna check at the end shows none of them was stored.
  for (const char* c : {R"({"cmd":"setRule","dna":"x","reportMode":[1],"cycle_s":{}})",
                        R"({"cmd":"setRule","dna":1e300,"reportMode":null,"cycle_s":true})"}) {
    EXPECT_EQ(answer_of(std::string(R"({"f":"pos","c":)") + c + "}"), R"({"f":"pos","c":{"cmd":"setRule"},"e":1})");
  }
  // Surrounding blanks fill a payload to its end; the answer still fits.
  EXPECT_EQ(answer_of(R"({"f":"at","c":[],"e":"1"})" + std::string(4000, ' ')), R"({"f":"at","c":[],"e":1})");
  EXPECT_EQ(setting("kiv_cloud.topic.p_dna"), "1");
}

}  // namespace
