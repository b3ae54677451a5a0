// The outbox of outcomes that must reach the cloud, the command queue
// between the MQTT callback and the command thread, and what the callback
// takes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "message_test_env.h"
#include "reports.h"
#include "session.h"

namespace {

using cloud_test::kSnText;
using cloud_test::Sent;

const bool kFastClock = cloud_test::use_agent_library_fast();

kiv::cloud::CloudRecord record(const std::string& topic, const std::string& payload) {
  kiv::cloud::CloudRecord rec{};
  std::snprintf(rec.topic, sizeof rec.topic, "%s", topic.c_str());
  std::memcpy(rec.payload, payload.data(), payload.size());
  rec.len = static_cast<int32_t>(payload.size());
  return rec;
}

class SessionQueues : public cloud_test::MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    kiv::cloud::outbox_reload();  // nothing of another test's sandbox
  }
  void TearDown() override {
    kiv::cloud::outbox_reload();
    MessageTest::TearDown();
  }
  std::string log() const { return sb_.read("/var/log/KIV_CLOUD_LOG.log"); }
  // What the file holds: one line a report.
  size_t lines_in_file() const {
    const std::string text = sb_.read(kiv::cloud::kOutboxFile);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// Kept across a restart (read back from the file) with every byte of topic
// and id, published oldest first once a publish succeeds, then gone.
TEST_F(SessionQueues, KeptUntilPublishedAndAcrossARestart) {
  kiv::cloud::CloudRecord req = record("/a/" + kSnText + "/445566/d", std::string("\x00\xff", 2));
  ASSERT_EQ(kiv::cloud::keep_a_report(req, "ulfReport", 1, "get:7"), 0);
  ASSERT_EQ(kiv::cloud::keep_a_report(req, "upReport", 2, "UPDATE[28]:OPERATION_TIMEDOUT"), 0);
  EXPECT_TRUE(posted().empty());  // nothing goes to the worker's queue directly
  EXPECT_EQ(lines_in_file(), 2u);
  EXPECT_FALSE(sb_.exists(std::string(kiv::cloud::kOutboxFile) + ".tmp"));

  kiv::cloud::outbox_reload();  // as a new process
  {
    std::lock_guard<std::mutex> lock(cloud_test::published_mutex);
    cloud_test::publish_fails = true;
  }
  EXPECT_EQ(kiv::cloud::outbox_pending(), 2u);
  EXPECT_EQ(kiv::cloud::outbox_flush(), -1);
  EXPECT_EQ(kiv::cloud::outbox_pending(), 2u);
  EXPECT_EQ(lines_in_file(), 2u);
  {
    std::lock_guard<std::mutex> lock(cloud_test::published_mutex);
    cloud_test::publish_fails = false;
  }
  EXPECT_EQ(kiv::cloud::outbox_flush(), 2);
  auto sent = take_published();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) EXPECT_EQ(s.id(), std::string("\x00\xff", 2));
  EXPECT_EQ(sent[0].topic, "/a/" + kSnText + "/000003/u");
  EXPECT_EQ(sent[0].json(), R"({"f":"ulfReport","c":{"des":"get:7","status":1}})");
  EXPECT_EQ(sent[1].topic, "/a/" + kSnText + "/000000/u");
  EXPECT_EQ(sent[1].json(), R"({"f":"upReport","c":{"des":"UPDATE[28]:OPERATION_TIMEDOUT","status":2}})");
  EXPECT_EQ(kiv::cloud::outbox_pending(), 0u);
  EXPECT_FALSE(sb_.exists(kiv::cloud::kOutboxFile));
  EXPECT_EQ(kiv::cloud::outbox_flush(), 0);
  EXPECT_TRUE(take_published().empty());
}

// Beyond its bound the oldest report goes, with a log line; so does a line
// of the file that is no report.
TEST_F(SessionQueues, BoundDropsTheOldestWithALogLine) {
  const std::string topic = "/a/" + kSnText + "/000000/u";
  sb_.write(kiv::cloud::kOutboxFile, "not a report\n");
  for (size_t i = 0; i < kiv::cloud::kOutboxMax + 3; ++i) {
    ASSERT_EQ(kiv::cloud::outbox_keep(record(topic, std::string(2, '\0') + "{\"n\":" + std::to_string(i) + "}")), 0);
  }
  EXPECT_EQ(kiv::cloud::outbox_pending(), kiv::cloud::kOutboxMax);
  EXPECT_EQ(lines_in_file(), kiv::cloud::kOutboxMax);
  const std::string l = log();
  EXPECT_NE(l.find("outbox: unreadable line skipped"), std::string::npos) << l;
  size_t drops = 0;
  for (size_t at = l.find("outbox full: oldest report on " + topic + " dropped"); at != std::string::npos;
       at = l.find("outbox full: oldest report on", at + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 3u) << l;

  kiv::cloud::outbox_reload();
  ASSERT_EQ(kiv::cloud::outbox_flush(), static_cast<int>(kiv::cloud::kOutboxMax));
  auto sent = take_published();
  ASSERT_EQ(sent.size(), kiv::cloud::kOutboxMax);
  EXPECT_EQ(sent.front().json(), "{\"n\":3}");
  EXPECT_EQ(sent.back().json(), "{\"n\":" + std::to_string(kiv::cloud::kOutboxMax + 2) + "}");
}

// The command queue: arrival order, its bound with one log line when it
// overflows and one with the count once it is empty again, and the bounded
// stop.
TEST_F(SessionQueues, CommandQueueBoundOrderAndStop) {
  kiv::cloud::CommandQueue q(3);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(q.push(record("/a/" + kSnText + "/00000" + std::to_string(i) + "/d", "xy")), i < 3) << i;
  }
  EXPECT_EQ(q.size(), 3u);
  const std::string first_drop =
      "command queue full (3): message on /a/" + kSnText + "/000003/d dropped";
  EXPECT_NE(log().find(first_drop), std::string::npos) << log();
  EXPECT_EQ(log().find("/000004/d dropped"), std::string::npos) << log();

  kiv::cloud::CloudRecord rec{};
  ASSERT_TRUE(q.pop(rec));
  EXPECT_EQ(std::string(rec.topic), "/a/" + kSnText + "/000000/d");
  EXPECT_EQ(std::string(rec.payload, static_cast<size_t>(rec.len)), "xy");
  EXPECT_TRUE(q.push(record("/a/" + kSnText + "/000005/d", "")));
  for (const char* want : {"/000001/d", "/000002/d", "/000005/d"}) {
    EXPECT_EQ(log().find("dropped while full"), std::string::npos) << log();
    ASSERT_TRUE(q.pop(rec));
    EXPECT_NE(std::string(rec.topic).find(want), std::string::npos) << rec.topic;
  }
  // Worked off: the count of the overflow.
  EXPECT_NE(log().find("command queue: 2 message(s) dropped while full"), std::string::npos) << log();

  // A consumer busy with a message: stop waits for it only as long as told.
  EXPECT_TRUE(q.push(record("/a/" + kSnText + "/000006/d", "")));
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  std::thread consumer([&] {
    kiv::cloud::CloudRecord r{};
    if (q.pop(r)) {
      taken = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_FALSE(q.pop(r));  // stopped: nothing more is handed out
    }
  });
  while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(q.stop(50));
  EXPECT_FALSE(q.push(record("/a/" + kSnText + "/000007/d", "")));
  release = true;
  consumer.join();
  EXPECT_TRUE(q.stop(0));
}

// On the callback thread: the heart reply is applied at once and not queued;
// the server's acceptance ends the correct exchange at once, and the command
// thread then answers the message without posting the acceptance again.
TEST_F(SessionQueues, CallbackTakesHeartRepliesAndVerdictsAtOnce) {
  {
    std::lock_guard<std::mutex> lock(kiv::cloud::timer_mutex);
    kiv::cloud::timer_state.heart_unanswered = 3;
    kiv::cloud::timer_state.heart_due = true;
    kiv::cloud::timer_state.heart_cnt = 17;
  }
  EXPECT_FALSE(kiv::cloud::take_received_now(record("/h/" + kSnText + "/d", std::string(2, '\0'))));
  {
    std::lock_guard<std::mutex> lock(kiv::cloud::timer_mutex);
    EXPECT_EQ(kiv::cloud::timer_state.heart_unanswered, 0);
    EXPECT_FALSE(kiv::cloud::timer_state.heart_due);
    EXPECT_EQ(kiv::cloud::timer_state.heart_cnt, 0);
  }
  EXPECT_TRUE(posted().empty());

  struct Case {
    std::string topic;
    std::string json;
    bool queued;
    bool accepted;
  } cases[] = {
      {"/a/" + kSnText + "/000001/d", R"({"f":"correct","c":[],"e":0})", true, true},
      {"/a/" + kSnText + "/000001/d", R"({"f":"correct","c":[],"e":1})", true, false},
      {"/a/" + kSnText + "/000009/d", R"({"f":"at","c":[]})", true, false},
      {"/a/" + kSnText + "/000009/d", "not json", true, false},
      {"/d/" + kSnText + "/d", R"({"f":"qn","e":0})", true, false},
      {"/p/" + kSnText + "/d", R"({"f":"pUp","e":0})", true, false},
  };
  for (const Case& c : cases) {
    kiv::cloud::correct_ok = 0;
    EXPECT_EQ(kiv::cloud::take_received_now(record(c.topic, "\x01\x02" + c.json)), c.queued) << c.json;
    EXPECT_EQ(kiv::cloud::correct_ok != 0, c.accepted) << c.json;
  }
  EXPECT_TRUE(posted().empty());

  kiv::cloud::CloudRecord rec = record("/a/" + kSnText + "/000001/d", "\x01\x02" R"({"f":"correct","c":[],"e":0})");
  kiv::msg_handle h = kiv::cloud::worker_handle(kiv::cloud::kMsgPublish);
  kiv::cloud::handle_queued_message(&h, &rec);
  auto sent = posted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, kiv::cloud::kMsgPublish);
  EXPECT_EQ(sent[0].json(), R"({"f":"correct","c":{},"e":0})");
  kiv::cloud::correct_ok = 0;
}

}  // namespace
