// Outgoing reports, byte for byte: topics, the a-envelope, the heart, the d
// reports and answers, position reports with their duplicate check.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "kiv/param.h"
#include "message_test_env.h"
#include "reports.h"
#include "traffic.h"

namespace {

using cloud_test::kSn;
using cloud_test::kSnText;
using cloud_test::mask_time;
using cloud_test::Sent;

const bool kFastClock = cloud_test::use_agent_library_fast();

// The id bytes are the whole payload, and the id must have at least two bytes. snprintf cuts the
// topic to fit its field.
kiv::cloud::CloudRecord request(const std::string& topic, const std::string& id = "\x12\x34") {
  kiv::cloud::CloudRecord rec{};
  std::snprintf(rec.topic, sizeof rec.topic, "%s", topic.c_str());
  std::memcpy(rec.payload, id.data(), 2);
  rec.len = 2;
  return rec;
}

// Uses len rather than a terminator, so zero bytes in the id are kept.
std::string payload_of(const kiv::cloud::CloudRecord& rec) {
  return std::string(rec.payload, static_cast<size_t>(rec.len));
}

// The last character of the topic becomes 'u'. For upReport, correct, dfReport and ulfReport, the
// six-digit field is also replaced by 000000 to 000003. A topic without that field, such as
// "/a/SN", only has its last character changed. An empty topic stays empty.
TEST(CloudReportTopics, AnswerTopicRule) {
  struct Case {
    const char* request;
    const char* name;
    const char* answer;
  };
  for (const Case& c : {Case{"/a/SN/887766/d", "at", "/a/SN/887766/u"},
                        Case{"/a/SN/887766/d", "upReport", "/a/SN/000000/u"},
                        Case{"/a/SN/887766/d", "correct", "/a/SN/000001/u"},
                        Case{"/a/SN/887766/d", "dfReport", "/a/SN/000002/u"},
                        Case{"/a/SN/887766/d", "ulfReport", "/a/SN/000003/u"},
                        Case{"/d/SN/d", "qn", "/d/SN/u"}, Case{"/p/SN/d", "correct", "/p/SN/u"},
                        Case{"/a/SN", "correct", "/a/Su"}, Case{"", "at", ""}}) {
    EXPECT_EQ(kiv::cloud::answer_topic(c.request, c.name), c.answer) << c.request << " " << c.name;
  }
}

// From the cases: null or empty data becomes {}, a negative error leaves out both "e" and "i", and
// an empty info leaves out "i". Data that already is a whole upReport envelope comes out
// unchanged.
TEST(CloudReportTopics, Envelope) {
  struct Case {
    const char* name;
    const char* data;
    int error;
    const char* info;
    const char* json;
  };
  for (const Case& c : {
           Case{"at", "[1]", 0, "", R"({"f":"at","c":[1],"e":0})"},
           Case{"pos", R"({"cmd":"setStatus"})", 1, "switch failed",
                R"({"f":"pos","c":{"cmd":"setStatus"},"e":1,"i":"switch failed"})"},
           Case{"owp", "", 1, "info", R"({"f":"owp","c":{},"e":1,"i":"info"})"},
           Case{"s", nullptr, -1, nullptr, R"({"f":"s","c":{}})"},
           Case{"upReport", R"({"f":"upReport","c":{"des":"d","status":1}})", -1, "",
                R"({"f":"upReport","c":{"des":"d","status":1}})"},
       }) {
    kiv::cloud::CloudRecord ans{};
    // The answer topic follows answer_topic of the request topic, and the payload starts with the
    // request's id, 0x12 0x34.
    ASSERT_EQ(kiv::cloud::cloud_mkmsg_a(request("/a/SN/887766/d"), ans, c.name, c.data, c.error, c.info), 0) << c.name;
    EXPECT_STREQ(ans.topic, kiv::cloud::answer_topic("/a/SN/887766/d", c.name).c_str());
    EXPECT_EQ(payload_of(ans), std::string("\x12\x34") + c.json) << c.name;
  }
  kiv::cloud::CloudRecord ans{};
  // A text that does not fit one payload, and data that is no JSON: no answer.
  const std::string huge = "\"" + std::string(4100, 'x') + "\"";
  EXPECT_EQ(kiv::cloud::cloud_mkmsg_a(request("/a/SN/1/d"), ans, "at", huge.c_str(), 0, ""), -1);
  // {"f":"at","c":"x…x"} is 17 characters more than its x's; with the id, 4096 bytes.
  const std::string edge = "\"" + std::string(4094 - 17, 'x') + "\"";
  // With error -1 there is no "e", so the edge text fills exactly 2 + 17 + 4077 = 4096 bytes.
  EXPECT_EQ(kiv::cloud::cloud_mkmsg_a(request("/a/SN/1/d"), ans, "at", edge.c_str(), -1, ""), 0);
  EXPECT_EQ(ans.len, 4096);
  // One more x makes 4097 bytes, which is over one payload, so -1.
  const std::string over = "\"" + std::string(4094 - 16, 'x') + "\"";
  EXPECT_EQ(kiv::cloud::cloud_mkmsg_a(request("/a/SN/1/d"), ans, "at", over.c_str(), -1, ""), -1);
  EXPECT_EQ(kiv::cloud::cloud_mkmsg_a(request("/a/SN/1/d"), ans, "at", "{\"a\":", 0, ""), -1);
}

// The report text {"f":…,"c":{"des":…,"status":…}} plus its terminator must fit the caller's
// buffer. A 20-byte buffer is too small and gives -1, as is a 16-byte buffer for the correct
// report.
TEST(CloudReportTopics, ReportTextsIntoCallerBuffers) {
  char buf[64];
  ASSERT_EQ(kiv::cloud::topica_deal_Report("ulfReport", buf, sizeof buf, 1, "get:7"), 0);
  EXPECT_STREQ(buf, R"({"f":"ulfReport","c":{"des":"get:7","status":1}})");
  EXPECT_EQ(kiv::cloud::topica_deal_Report("ulfReport", buf, 20, 1, "get:7"), -1);
  char small[16];
  EXPECT_EQ(kiv::cloud::topica_report_correct(small, sizeof small), -1);
}

class CloudReports : public cloud_test::MessageTest {};

// Publishes the number as two big-endian bytes on /h/SN/u: 0x0102 becomes 01 02, and 0 becomes two
// zero bytes. If the publisher fails, the result is -1.
TEST_F(CloudReports, Heart) {
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_h(kSn, 0x0102), 0);
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_h(kSn, 0), 0);
  auto sent = take_published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "/h/" + kSnText + "/u");
  EXPECT_EQ(sent[0].payload, std::string("\x01\x02", 2));
  EXPECT_EQ(sent[1].payload, std::string(2, '\0'));
  cloud_test::publish_fails = true;
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_h(kSn, 1), -1);
}

// Each spool line that parses as JSON becomes an array element, and "not json" is dropped. The id
// is the two text characters "01". The spool is emptied only after a successful publish.
TEST_F(CloudReports, TrafficReportSendsSamplesOnceSent) {
  sb_.write("/tmp/data_collect", "{\"u\":1,\"d\":2,\"time\":100}\nnot json\n{\"u\":3,\"d\":4,\"time\":200}\n");
  cloud_test::publish_fails = true;
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), -1);
  // A failed report keeps its samples for the retry.
  cloud_test::publish_fails = false;
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), 0);
  auto sent = take_published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "/d/" + kSnText + "/u");
  EXPECT_EQ(sent[0].payload, R"(01{"f":"dt","c":[{"u":1,"d":2,"time":100},{"u":3,"d":4,"time":200}]})");
  EXPECT_EQ(sb_.read("/tmp/data_collect"), "");
  // An empty spool still reports.
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), 0);
  EXPECT_EQ(take_published().at(0).payload, R"(01{"f":"dt","c":[]})");
}

// With no spool file the result is -1. With the default route on eth0.2 instead of the cellular
// interface, the result is 0 but nothing is published and the spool is left as it was.
TEST_F(CloudReports, TrafficReportOffTheCellularRouteOrWithoutSpool) {
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), -1);  // no spool file
  sb_.write("/tmp/data_collect", "{\"u\":1}\n");
  cloud_test::set_routes(sb_, "0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n");
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), 0);
  EXPECT_TRUE(take_published().empty());
  EXPECT_EQ(sb_.read("/tmp/data_collect"), "{\"u\":1}\n");
}

TEST_F(CloudReports, TrafficReportOfAFullSpoolKeepsTheNewestSamples) {
  std::string spool;
  // Each line such as {"u":100123}\n is 13 bytes, so the spool is filled up to kSpoolLimit.
  for (int i = 0; spool.size() + 13 <= kiv::cloud::kSpoolLimit; ++i) spool += "{\"u\":" + std::to_string(100000 + i) + "}\n";
  sb_.write("/tmp/data_collect", spool);
  // The report must fit kPayloadMax, so the oldest samples are left out. The last line, without
  // its newline, ends the array just before "]}", and the first line is gone.
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "dt"), 0);
  auto sent = take_published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].payload.size(), kiv::cloud::kPayloadMax);
  const std::string& p = sent[0].payload;
  const std::string last = spool.substr(spool.rfind('{', spool.size() - 2));
  EXPECT_EQ(p.substr(p.size() - last.size() - 1), last.substr(0, last.size() - 1) + "]}");
  EXPECT_EQ(p.find("{\"u\":100000}"), std::string::npos);
}

// The fields of a spool line are type, cellular type, operator, ICCID, CSQ, level and time. A
// cellular line keeps all of them, while an eth line keeps only type and time. The spool is
// emptied afterwards.
TEST_F(CloudReports, NetworkReport) {
  sb_.write("/tmp/net_collect",
            "cellular 4G mobile 89860012345678901234 -71 5 1700000000\neth 0 0 0 0 0 1700000300\n");
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "n"), 0);
  auto sent = take_published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload,
            R"(01{"f":"n","c":[{"type":"cellular","cellularType":"4G","operator":"mobile",)"
            R"("iccid":"89860012345678901234","CSQ":-71,"level":5,"time":1700000000},)"
            R"({"type":"eth","time":1700000300}]})");
  EXPECT_EQ(sb_.read("/tmp/net_collect"), "");
  // Empty spool: no type, no report. A line of another type: none either,
  // and it does not stay to block later reports.
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "n"), -1);
  // Even when no report is sent, the spool is emptied.
  sb_.write("/tmp/net_collect", "eth 0 0 0 0 0 1\nwifi 1 2 3\n");
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "n"), -1);
  EXPECT_TRUE(take_published().empty());
  EXPECT_EQ(sb_.read("/tmp/net_collect"), "");
}

// The value and interval_s fields come from d_offline_count and d_offline_interval_s, and are 0
// while these are unset. An unknown report name gives -1.
TEST_F(CloudReports, OfflineAlarmReport) {
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "alarmOto"), 0);
  EXPECT_EQ(take_published().at(0).payload, R"(01{"f":"alarmOto","c":{"value":0,"interval_s":0}})");
  ::set_param_int("kiv_cloud.topic.d_offline_count", 3);
  ::set_param_int("kiv_cloud.topic.d_offline_interval_s", 600);
  ASSERT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "alarmOto"), 0);
  EXPECT_EQ(take_published().at(0).payload, R"(01{"f":"alarmOto","c":{"value":3,"interval_s":600}})");
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_d(kSn, "nonsense"), -1);
}

// Both calls post to the worker's queue rather than publishing, with a zero id. The correct report
// goes to the 000001 topic and upReport to 000000, as answer_topic gives. devStatus comes from
// d_monitor_en (true when unset), the two dna values from d_offline_dna and p_dna, and posStatus
// from p_pos_en.
TEST_F(CloudReports, CorrectReportAndUpgradeOutcomeGoThroughTheWorker) {
  ASSERT_EQ(kiv::cloud::publish_correct_report(kSn), 0);
  ::set_param_int("kiv_cloud.topic.d_monitor_en", 0);
  ::set_param_int("kiv_cloud.topic.d_offline_dna", 17);
  ::set_param_int("kiv_cloud.topic.p_pos_en", 1);
  ::set_param_int("kiv_cloud.topic.p_dna", 23);
  ASSERT_EQ(kiv::cloud::publish_correct_report(kSn), 0);
  ASSERT_EQ(kiv::cloud::publish_upgrade_outcome(kSn, 3, "upgrade fail"), 0);
  auto sent = posted();
  ASSERT_EQ(sent.size(), 3u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.type, kiv::cloud::kMsgPublish);
    EXPECT_EQ(s.id(), cloud_test::zero_id());
  }
  EXPECT_EQ(sent[0].topic, "/a/" + kSnText + "/000001/u");
  EXPECT_EQ(sent[0].json(),
            R"({"f":"correct","c":[{"item":"dataTraffic"},{"item":"devStatus","switch":true},)"
            R"({"item":"devRuleDna","dna":0},{"item":"posStatus","switch":false},{"item":"posRuleDna","dna":0}]})");
  EXPECT_EQ(sent[1].json(),
            R"({"f":"correct","c":[{"item":"dataTraffic"},{"item":"devStatus","switch":false},)"
            R"({"item":"devRuleDna","dna":17},{"item":"posStatus","switch":true},{"item":"posRuleDna","dna":23}]})");
  EXPECT_EQ(sent[2].topic, "/a/" + kSnText + "/000000/u");
  EXPECT_EQ(sent[2].json(), R"({"f":"upReport","c":{"des":"upgrade fail","status":3}})");
}

// In the qdt case, the eth1 line's 2000 and 3000 show up as u 2 and d 3. The qn type follows the
// default route's interface: eth0.2 gives eth, br-wwan gives sta, and the simulated cellular route
// gives cellular with the module's values. With no default route, qn gives only a time and e 1,
// and qdt gives [{}] with no "e".
TEST_F(CloudReports, TrafficAndNetworkAnswers) {
  sb_.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
  sb_.write("/tmp/module_info",
            "\nconfig info 'info'\n\toption ops_operate 'CHINA MOBILE'\n\toption ops_net_type 'LTE'\n"
            "\toption iccid '89860012345678901234'\n\toption csq '31'\n");
  struct Case {
    const char* route;  // "" keeps the simulated cellular route
    const char* name;
    const char* json;
  };
  for (const Case& c : {
           Case{"", "qdt", R"({"f":"qdt","c":[{"d":3,"u":2,"time":N}],"e":0})"},
           Case{"", "qn",
                R"({"f":"qn","c":[{"type":"cellular","cellularType":"4G","operator":"CHINA MOBILE",)"
                R"("iccid":"89860012345678901234","CSQ":31,"level":5,"time":N}],"e":0})"},
           Case{"0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n", "qn", R"({"f":"qn","c":[{"type":"eth","time":N}],"e":0})"},
           Case{"0.0.0.0 192.168.20.1 0.0.0.0 br-wwan\n", "qn", R"({"f":"qn","c":[{"type":"sta","time":N}],"e":0})"},
           Case{"192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n", "qn", R"({"f":"qn","c":[{"time":N}],"e":1})"},
           Case{"192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n", "qdt", R"({"f":"qdt","c":[{}]})"},
       }) {
    // sb_ is shared across the cases, so a route written here stays for the cases that follow.
    // That is why the cellular cases come first.
    if (c.route[0] != '\0') cloud_test::set_routes(sb_, c.route);
    kiv::cloud::CloudRecord ans{};
    // The clock is read before and after the call, so mask_time can check that the stamp falls
    // between the two readings.
    const long long from = std::time(nullptr);
    ASSERT_EQ(kiv::cloud::cloud_mkmsg_d(request("/d/" + kSnText + "/d"), ans, c.name), 0) << c.name;
    const long long to = std::time(nullptr);
    EXPECT_EQ(std::string(ans.topic), "/d/" + kSnText + "/u");
    EXPECT_EQ(payload_of(ans).substr(0, 2), "\x12\x34");
    EXPECT_EQ(mask_time(payload_of(ans).substr(2), "time", from, to), c.json) << c.name << " " << c.route;
  }
}

TEST_F(CloudReports, NetworkAnswerWithoutModuleValues) {
  // The engine answers without values: each one is tried ten times, then
  // left out, and the answer says so.
  kiv::cloud::CloudRecord ans{};
  const long long from = std::time(nullptr);
  ASSERT_EQ(kiv::cloud::cloud_mkmsg_d(request("/d/SN/d"), ans, "qn"), 0);
  EXPECT_EQ(mask_time(payload_of(ans).substr(2), "time", from, std::time(nullptr)),
            R"({"f":"qn","c":[{"type":"cellular","time":N}],"e":1})");
  struct Case {
    const char* net_type;
    const char* generation;
    const char* csq;
    int level;
  };
  // Each case pairs a network type and CSQ with the expected generation and level. The operator
  // text CHINA-UNICOM comes out as unicom.
  for (const Case& c : {Case{"WCDMA", "3G", "10", 1}, Case{"GSM", "2G", "99", 5}, Case{"lte", "4G", "150", 4},
                        Case{"HSPA+", "3G", "150", 5}}) {
    sb_.write("/tmp/module_info", std::string("\nconfig info 'info'\n\toption ops_operate 'CHINA-UNICOM'\n") +
                                      "\toption ops_net_type '" + c.net_type + "'\n\toption iccid 'X1'\n" +
                                      "\toption csq '" + c.csq + "'\n");
    ASSERT_EQ(kiv::cloud::cloud_mkmsg_d(request("/d/SN/d"), ans, "qn"), 0);
    EXPECT_EQ(mask_time(payload_of(ans).substr(2), "time", from, std::time(nullptr)),
              std::string(R"({"f":"qn","c":[{"type":"cellular","cellularType":")") + c.generation +
                  R"(","operator":"unicom","iccid":"X1","CSQ":)" + c.csq + R"(,"level":)" +
                  std::to_string(c.level) + R"(,"time":N}],"e":0})")
        << c.net_type;
  }
}

class CloudPositionReports : public cloud_test::MessageTest {
 protected:
  void module(const std::string& options) {
    sb_.write("/tmp/module_info", "\nconfig info 'info'\n" + options);
  }
  // Publishes one position report and expects at most one record, on /p/SN/u with id "01". It
  // returns the JSON with tm masked, or "" when nothing was sent.
  std::string pub(const char* name, int mode, int expect_rc = 0) {
    const long long from = std::time(nullptr);
    EXPECT_EQ(kiv::cloud::cloud_pubmsg_p(kSn, name, mode), expect_rc);
    auto sent = take_published();
    if (sent.empty()) return "";
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "/p/" + kSnText + "/u");
    EXPECT_EQ(sent[0].id(), "01");
    return mask_time(sent[0].json(), "tm", from, std::time(nullptr));
  }
};

// p_typePriority lists the sources in order. G uses module_lng and module_lat. L uses the cell
// identifiers. L2 reads cell_lac and cell_ci as longitude and latitude. The first source with
// usable values wins, and unknown names are skipped. When none is usable, the answer is an empty
// list with tp "" and e 1. Over-long values are cut: the MCC to 4 characters, the LAC to 5 and the
// cell id to 9.
TEST_F(CloudPositionReports, SourcesInPriorityOrder) {
  const std::string gps = "\toption module_lng '113.25'\n\toption module_lat '22.5'\n";
  const std::string cell = "\toption imsi_mcc '460'\n\toption imsi_mnc '00'\n\toption cell_lac '1A2B'\n"
                           "\toption cell_ci '0C3D4E5F'\n";
  struct Case {
    const char* priority;  // "" leaves the default G,L,L2
    std::string module;
    const char* json;
  };
  for (const Case& c : {
           Case{"", gps + cell, R"({"f":"pUp","c":[{"tm":N,"p":{"lng":113.25,"lat":22.5}}],"tp":"G"})"},
           Case{"L,G", gps + cell,
                R"({"f":"pUp","c":[{"tm":N,"p":{"m":"460","n":"00","L":"1A2B","c":"0C3D4E5F"}}],"tp":"L"})"},
           Case{"", cell, R"({"f":"pUp","c":[{"tm":N,"p":{"m":"460","n":"00","L":"1A2B","c":"0C3D4E5F"}}],"tp":"L"})"},
           Case{"L2,L", "\toption cell_lac '113.5'\n\toption cell_ci '22.25'\n",
                R"({"f":"pUp","c":[{"tm":N,"p":{"lng":113.5,"lat":22.25}}],"tp":"L2"})"},
           Case{"X,L2", "\toption cell_lac '1A2B'\n\toption cell_ci '22.25'\n", R"({"f":"pUp","c":[],"tp":"","e":1})"},
           // Over-long values are cut to their fields.
           Case{"L", "\toption imsi_mcc '4601234'\n\toption cell_lac '1234567'\n\toption cell_ci '12345678901'\n",
                R"({"f":"pUp","c":[{"tm":N,"p":{"m":"4601","n":"","L":"12345","c":"123456789"}}],"tp":"L"})"},
       }) {
    ::set_param_string("kiv_cloud.topic.p_typePriority", c.priority);
    module(c.module);
    // Resetting the last-sent record lets each case publish without being taken as a duplicate.
    sb_.write("/tmp/p_prev_msg", "\n");
    EXPECT_EQ(pub("pUp", 1), c.json) << c.priority << c.module;
  }
  // No known source: nothing is built or sent.
  ::set_param_string("kiv_cloud.topic.p_typePriority", "X,Y");
  // With no known source, both calls return 2 and nothing is published.
  EXPECT_EQ(pub("pUp", 0, 2), "");
  kiv::cloud::CloudRecord ans{};
  EXPECT_EQ(kiv::cloud::cloud_mkmsg_p(request("/p/SN/d"), ans, "pQue", 1), 2);
}

// /tmp/p_prev_msg keeps the longitude and latitude texts of the last position sent, joined
// together. Mode 1 skips a report equal to it, and mode 0 sends regardless. A lost position is
// stored as its own marker text.
TEST_F(CloudPositionReports, DuplicatesAreSentOnlyInReportModeZero) {
  module("\toption module_lng '113.25'\n\toption module_lat '22.5'\n");
  EXPECT_NE(pub("pUp", 1), "");
  EXPECT_EQ(sb_.read("/tmp/p_prev_msg"), "113.2522.5\n");
  EXPECT_EQ(pub("pUp", 1), "");  // same position, mode 1: not sent
  EXPECT_NE(pub("pUp", 0), "");  // mode 0: sent again
  // The position is lost: reported once, then the loss counts as the same.
  module("");
  EXPECT_EQ(pub("pUp", 1), R"({"f":"pUp","c":[],"tp":"","e":1})");
  EXPECT_EQ(sb_.read("/tmp/p_prev_msg"), "dot have pos\n");
  EXPECT_EQ(pub("pUp", 1), "");
  // A report that could not be sent is not taken for the one sent last.
  module("\toption module_lng '1.5'\n\toption module_lat '2.5'\n");
  cloud_test::publish_fails = true;
  // A failed publish leaves /tmp/p_prev_msg unchanged, so the next report in mode 1 is sent.
  EXPECT_EQ(kiv::cloud::cloud_pubmsg_p(kSn, "pUp", 1), -1);
  cloud_test::publish_fails = false;
  EXPECT_NE(pub("pUp", 1), "");
  // A query is answered even when it is the same position.
  kiv::cloud::CloudRecord ans{};
  // A pQue query is answered with e 0 even when the position matches the last one sent.
  ASSERT_EQ(kiv::cloud::cloud_mkmsg_p(request("/p/SN/d"), ans, "pQue", 1), 0);
  EXPECT_EQ(std::string(ans.topic), "/p/SN/u");
  EXPECT_EQ(mask_time(payload_of(ans), "tm", 0, std::time(nullptr)),
            std::string("\x12\x34") + R"({"f":"pQue","c":[{"tm":N,"p":{"lng":1.5,"lat":2.5}}],"tp":"G","e":0})");
}

}  // namespace
