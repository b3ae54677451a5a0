// What the report and command tests share: a device sandbox with the
// agent's queues, a publisher that records, and readers of what reached the
// worker's queue.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cloud_test_env.h"
#include "frame.h"
#include "kiv/msg_queue.h"

namespace cloud_test {

struct Sent {
  long type = 0;
  std::string topic;
  std::string payload;  // id bytes and JSON
  std::string id() const { return payload.substr(0, 2); }
  std::string json() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

// The recording publisher (the worker's side of a publish).
inline std::mutex published_mutex;
inline std::vector<Sent> published;
inline bool publish_fails = false;

inline int record_publish(const char* topic, const void* payload, size_t len) {
  std::lock_guard<std::mutex> lock(published_mutex);
  if (publish_fails) return -1;
  published.push_back(Sent{kiv::cloud::kMsgPublish, topic, std::string(static_cast<const char*>(payload), len)});
  return 0;
}

// Replaces the run of digits after "name": with N, after checking it lies
// within [from, to]: time stamps are the clock's.
inline std::string mask_time(std::string json, const char* name, long long from, long long to) {
  const std::regex stamp(std::string("\"") + name + "\":([0-9]+)");
  std::smatch m;
  std::string out;
  while (std::regex_search(json, m, stamp)) {
    const long long t = std::stoll(m[1].str());
    EXPECT_GE(t, from) << name;
    EXPECT_LE(t, to) << name;
    out += m.prefix().str() + "\"" + name + "\":N";
    json = m.suffix().str();
  }
  return out + json;
}

// A device with the agent's queues (and a tunnel service queue, so that the
// agent's client of it can be set up); everything removed afterwards.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lay_out_device(sb_, cloud_config("", topic_extra()));
    ASSERT_EQ(kiv::msg_service_init(&owp_, "owpserver"), 0);
    ASSERT_EQ(kiv::cloud::init_queues(), 0);
    {
      std::lock_guard<std::mutex> lock(published_mutex);
      published.clear();
      publish_fails = false;
    }
    kiv::cloud::set_publisher(record_publish);
  }
  void TearDown() override {
    kiv::cloud::set_publisher(nullptr);
    kiv::cloud::destroy_queues();
  }
  virtual std::string topic_extra() const { return ""; }

  // Everything posted to the worker since the last call.
  std::vector<Sent> posted() {
    std::vector<Sent> out;
    for (int i = 0; i < 1000; ++i) {
      kiv::cloud::CloudRecord rec{};
      int n = kiv::msg_client_recv_nowait(&kiv::cloud::cloudkiv_msg_msg, &rec, sizeof rec);
      if (n <= 0) break;
      Sent s;
      s.type = kiv::cloud::cloudkiv_msg_msg.mtype;
      s.topic = rec.topic;
      s.payload.assign(rec.payload, static_cast<size_t>(std::clamp<int32_t>(rec.len, 0, 4096)));
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<Sent> take_published() {
    std::lock_guard<std::mutex> lock(published_mutex);
    return std::exchange(published, {});
  }

  kiv::test::Sandbox sb_;
  QueueCleanup queues_{sb_};
  kiv::msg_handle owp_{};
};

inline std::string zero_id() { return std::string(2, '\0'); }
inline const std::string kSnText = kSn;

}  // namespace cloud_test
