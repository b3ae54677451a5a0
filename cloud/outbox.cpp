// Reports that must reach the cloud (the outcomes of transfers), kept in a
// file until the worker has published them. The file outlives the process,
// so an outcome also survives the agent's own exits and its restart.
//
// File format: one report a line, "<topic> <payload>", both as hexadecimal
// text (the payload's id bytes may be any bytes). The file is always written
// whole, to a temporary file that is then renamed over it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "kiv/file.h"
#include "kiv/hex.h"
#include "kiv/paths.h"
#include "reports.h"

namespace kiv::cloud {
namespace {

struct Kept {
  std::string topic;
  std::string payload;
};

std::mutex outbox_mutex;
std::deque<Kept> kept;  // oldest first
bool loaded = false;

// One line of the file; false for a line that is no report.
bool parse_line(std::string_view line, Kept& k) {
  const size_t sp = line.find(' ');
  return sp != std::string_view::npos && kiv::hex_decode(line.substr(0, sp), k.topic) && !k.topic.empty() &&
         k.topic.size() < sizeof CloudRecord::topic && k.topic.find('\0') == std::string::npos &&
         kiv::hex_decode(line.substr(sp + 1), k.payload) && k.payload.size() <= kPayloadMax;
}

void drop_beyond_bound() {
  while (kept.size() > kOutboxMax) {
    CLOUD_LOG(3, "outbox full: oldest report on %s dropped", kept.front().topic.c_str());
    kept.pop_front();
  }
}

void load_locked() {
  if (loaded) return;
  loaded = true;
  std::string text;
  if (!kiv::read_file(kiv::sys_path(kOutboxFile), text)) return;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    Kept k;
    if (parse_line(line, k)) {
      kept.push_back(std::move(k));
    } else if (!line.empty()) {
      CLOUD_LOG(3, "outbox: unreadable line skipped");
    }
    pos = end + 1;
  }
  drop_beyond_bound();
  if (!kept.empty()) {
    CLOUD_LOG(6, "outbox: %zu report(s) kept from before", kept.size());
  }
}

// The file replaced whole by the reports held now; an empty outbox leaves no file.
bool store_locked() {
  const std::string path = kiv::sys_path(kOutboxFile);
  if (kept.empty()) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  std::string text;
  for (const Kept& k : kept) {
    text += kiv::hex_encode(k.topic, kiv::HexCase::Lower) + " " +
            kiv::hex_encode(k.payload, kiv::HexCase::Lower) + "\n";
  }
  kiv::make_dirs(path.substr(0, path.rfind('/')));
  kiv::ReplaceOptions whole;
  whole.mode = 0600;
  whole.sync = true;
  if (!kiv::replace_file(path, text, whole)) {
    CLOUD_LOG(3, "outbox: %s not written", kOutboxFile);
    return false;
  }
  return true;
}

}  // namespace

int outbox_keep(const CloudRecord& rec) {
  const size_t len = rec.len > 0 ? std::min(static_cast<size_t>(rec.len), kPayloadMax) : 0;
  Kept k{std::string(rec.topic, strnlen(rec.topic, sizeof rec.topic - 1)), std::string(rec.payload, len)};
  if (k.topic.empty()) return -1;
  std::lock_guard<std::mutex> lock(outbox_mutex);
  load_locked();
  kept.push_back(std::move(k));
  drop_beyond_bound();
  // Held in memory even when the file cannot be written: published all the same.
  return store_locked() ? 0 : -1;
}

int outbox_flush() {
  std::lock_guard<std::mutex> lock(outbox_mutex);
  load_locked();
  int sent = 0;
  while (!kept.empty()) {
    const Kept& k = kept.front();
    if (mqtt_publish(k.topic.c_str(), k.payload.data(), k.payload.size()) != 0) {
      CLOUD_LOG(3, "outbox: report on %s not published, kept", k.topic.c_str());
      return -1;
    }
    CLOUD_LOG(6, "outbox: report on %s published", k.topic.c_str());
    kept.pop_front();
    ++sent;
    // Rewritten after each one: an exit in between publishes nothing twice.
    store_locked();
  }
  return sent;
}

size_t outbox_pending() {
  std::lock_guard<std::mutex> lock(outbox_mutex);
  load_locked();
  return kept.size();
}

void outbox_reload() {
  std::lock_guard<std::mutex> lock(outbox_mutex);
  kept.clear();
  loaded = false;
}

}  // namespace kiv::cloud
