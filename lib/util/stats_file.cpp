/*
 * Turns ordered key/value fields into key=value lines of a file under the stats directory, and
 * back. stats_text and parse_stats round-trip, except that CR and LF inside values become spaces
 * and malformed lines are dropped. read_stats reads a file through parse_stats;
 * StatsPublisher::publish writes one under its mutex, skipping unchanged text or writes that come
 * too soon after the last one.
 */
#include "kiv/stats_file.h"

#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/time.h"

namespace kiv {
namespace {

std::string file_path(std::string_view name) { return sys_path(std::string(kStatsDir) + "/" + std::string(name)); }

}  // namespace

std::string stats_text(const StatsFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    out += key;
    out += '=';
    for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
  }
  return out;
}

StatsFields parse_stats(std::string_view text) {
  StatsFields fields;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const size_t eq = line.find('=');
    // A line without '=' or with an empty key is skipped; "a=b=c" gives key "a" and value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    fields.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return fields;
}

StatsFields read_stats(std::string_view name) {
  std::string text;
  if (!read_file(file_path(name), text)) return {};
  return parse_stats(text);
}

bool StatsPublisher::publish(const StatsFields& fields, uint64_t min_interval_ms) {
  std::string text = stats_text(fields);
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = mono_ms();
  // The first write is never skipped here; later ones need changed text and at least
  // min_interval_ms since the last successful write.
  if (written_ && (text == last_text_ || now - last_ms_ < min_interval_ms)) return false;
  const std::string path = file_path(name_);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  // On failure last_text_, last_ms_ and written_ keep their old values, so the next call tries
  // again.
  if (!replace_file(path, text)) return false;
  last_text_ = std::move(text);
  last_ms_ = now;
  written_ = true;
  return true;
}

}  // namespace kiv
