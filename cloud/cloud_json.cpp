// Shared pieces of the report builders and the command handlers.
#include "cloud_json.h"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/paths.h"

namespace kiv::cloud {

// The text is copied and cJSON's buffer freed at once; a null tree or a failed print gives "".
std::string json_print(const cJSON* item) {
  if (item == nullptr) return {};
  char* text = cJSON_PrintUnformatted(item);
  if (text == nullptr) return {};
  std::string out(text);
  cJSON_free(text);
  return out;
}

const cJSON* json_member(const cJSON* obj, const char* name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

bool json_text(const cJSON* obj, const char* name, std::string& out) {
  const cJSON* item = json_member(obj, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  out = item->valuestring;
  return true;
}

bool json_int(const cJSON* obj, const char* name, int& out) {
  const cJSON* item = json_member(obj, name);
  // Checked before the cast, as converting NaN, an infinity or an out-of-range double to int is
  // undefined; the cast truncates toward zero, so 3.9 gives 3.
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble < INT_MIN ||
      item->valuedouble > INT_MAX) {
    return false;
  }
  out = static_cast<int>(item->valuedouble);
  return true;
}

bool json_flag(const cJSON* obj, const char* name, int& out) {
  const cJSON* item = json_member(obj, name);
  // cJSON does not count a boolean as a number, hence this test first; other values follow the int
  // rule, so 2 stays 2.
  if (cJSON_IsBool(item)) {
    out = cJSON_IsTrue(item) ? 1 : 0;
    return true;
  }
  return json_int(obj, name, out);
}

bool fill_record(CloudRecord& rec, std::string_view topic, const char id[2], std::string_view json) {
  // The topic must leave room for its NUL; the payload holds the JSON after two id bytes.
  if (topic.size() >= sizeof rec.topic || json.size() + 2 > kPayloadMax) {
    CLOUD_LOG(3, "at message recv too long");
    return false;
  }
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.topic, topic.data(), topic.size());
  rec.payload[0] = id[0];
  rec.payload[1] = id[1];
  std::memcpy(rec.payload + 2, json.data(), json.size());
  rec.len = static_cast<int32_t>(json.size() + 2);
  return true;
}

std::string record_json(const CloudRecord& rec) {
  // A negative length counts as 0 and a larger one as kPayloadMax, so a corrupt length never reads
  // past the payload.
  const size_t len = rec.len < 0 ? 0 : std::min<size_t>(static_cast<size_t>(rec.len), kPayloadMax);
  if (len <= 2) return {};
  // The text ends at the payload's end or at its first NUL, whichever comes first.
  return std::string(rec.payload + 2, strnlen(rec.payload + 2, len - 2));
}

std::string topic_segment(std::string_view topic, size_t index) {
  // For "/a/SN/887766/d" and index 2, pos goes 1, 3, 6, and the next '/' at 12 gives "887766"; for
  // the last segment find gives npos and substr takes the rest.
  size_t pos = topic.starts_with('/') ? 1 : 0;
  for (size_t i = 0; i < index; ++i) {
    pos = topic.find('/', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return std::string(topic.substr(pos, topic.find('/', pos) - pos));
}

bool write_sys_file(const char* sys_path, std::string_view content) {
  const std::string path = kiv::sys_path(sys_path);
  if (path.empty()) return false;
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && kiv::write_all(fd.get(), content);
}

bool read_sys_first_line(const char* sys_path, std::string& line) {
  std::string text;
  if (!kiv::read_file(kiv::sys_path(sys_path), text)) return false;
  // Without a newline the whole text is the line.
  line = text.substr(0, text.find('\n'));
  return true;
}

long long now_s() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace kiv::cloud
