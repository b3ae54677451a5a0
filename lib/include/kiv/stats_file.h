// Counters a daemon publishes for people and tools that watch the device
// (kivsim status): one small file per daemon, /tmp/kiv_stats/<name>, of
// "key=value" lines. It belongs to this project alone, no other program of
// the system reads it. The file is always replaced whole (temporary file,
// rename), so a reader never sees it half written.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

inline constexpr const char* kStatsDir = "/tmp/kiv_stats";

using StatsFields = std::vector<std::pair<std::string, std::string>>;

// "key=value\n" per field, in order; a line end inside a value becomes a
// blank so that every field stays one line.
std::string stats_text(const StatsFields& fields);
// The fields of such a text; lines without '=' are skipped.
StatsFields parse_stats(std::string_view text);
// The fields of /tmp/kiv_stats/<name>; empty when the file is missing.
StatsFields read_stats(std::string_view name);

class StatsPublisher {
 public:
  explicit StatsPublisher(std::string name) : name_(std::move(name)) {}
  // Writes the fields when they differ from what was written last and at
  // least min_interval_ms have passed since that write; true when written.
  // Callers call it from a loop of their own (every second or more often):
  // a change held back now is written by a later call.
  bool publish(const StatsFields& fields, uint64_t min_interval_ms = 1000);

 private:
  std::mutex mutex_;
  std::string name_;
  std::string last_text_;
  uint64_t last_ms_ = 0;
  bool written_ = false;
};

}  // namespace kiv
