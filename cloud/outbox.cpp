// Reports that must reach the cloud (the outcomes of transfers), kept in a
// file until the worker has published them. The file outlives the process,
// so an outcome also survives the agent's own exits and its restart.
//
// File format: one report a line, "<topic> <payload>", both as hexadecimal
// text (the payload's id bytes may be any bytes). The file is always written
// whole, to a temporary file that is then renamed over it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "kiv/fd.h"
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

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// One line of the file; false for a line that is no report.
bool parse_line(std::string_view line, Kept& k) {
  const size_t sp = line.find(' ');
  return sp != std::string_view::npos && from_hex(line.substr(0, sp), k.topic) && !k.topic.empty() &&
         k.topic.size() < sizeof CloudRecord::topic && k.topic.find('\0') == std::string::npos &&
         from_hex(line.substr(sp + 1), k.payload) && k.payload.size() <= kPayloadMax;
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
    text += to_hex(k.topic) + " " + to_hex(k.payload) + "\n";
  }
  kiv::make_dirs(path.substr(0, path.rfind('/')));
  const std::string tmp = path + ".tmp";
  kiv::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool written =
      fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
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
