// cloud_sim's MQTT side: the cloud as a client of the same broker the hub
// names. It records what the device publishes, answers hearts, the correct
// report and first positions per scenario, and publishes commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cloud_sim {

inline constexpr const char* kMqttLog = "/tmp/sim/cloud/mqtt.log";

class MqttCloud {
 public:
  MqttCloud(std::string addr, uint16_t port);
  ~MqttCloud();
  MqttCloud(const MqttCloud&) = delete;
  MqttCloud& operator=(const MqttCloud&) = delete;

  // Connect to another broker from now on.
  void retarget(const std::string& addr, uint16_t port);
  // A control command of the form "mqtt ..."; nothing when the line is not one.
  std::optional<bool> control(const std::string& line, std::string& text);

  // Called by the client library's thread.
  void on_message(const std::string& topic, const std::string& payload);
  void on_lost();

 private:
  struct Out {
    std::string topic;
    std::string payload;
  };
  // What one device (SN) published since cloud_sim started: counts by the
  // topic's letter under the names of the agent's own status file, and its
  // logins (correct reports accepted; times on the monotonic clock).
  struct DeviceCounts {
    uint64_t logins = 0, first_login_mono_ms = 0, last_login_mono_ms = 0;
    uint64_t mqtt_heart = 0, report_d = 0, report_p = 0, answer = 0, outcomes = 0;
  };
  void run();
  std::string devices_text(bool json) const;
  void record(const std::string& line);
  void queue(std::string topic, std::string payload);
  std::string next_id();

  std::mutex mu_;
  std::string addr_;
  uint16_t port_;
  bool retargeted_ = false;
  std::string hearts_ = "answer";     // answer ignore
  std::string correct_ = "accept";    // accept refuse ignore
  std::string positions_ = "accept";  // accept ignore
  std::string sn_;                    // the device, learned from its topics
  uint16_t id_ = 0;
  std::deque<std::string> received_;
  std::map<std::string, DeviceCounts> devices_;
  std::vector<Out> outbox_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cloud_sim
