// Position reports ("pUp", "pQue"): the source list of topic.p_typePriority
// over /tmp/module_info, and the duplicate check against /tmp/p_prev_msg.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_json.h"
#include "kiv/param.h"
#include "kiv/status_package.h"
#include "kiv/text.h"
#include "reports.h"

namespace kiv::cloud {
namespace {

constexpr const char* kPrevPosition = "/tmp/p_prev_msg";
constexpr const char* kDefaultPriority = "G,L,L2";
constexpr const char* kNoPosition = "dot have pos";
constexpr int kSourceReads = 3;
constexpr uint64_t kSourcePauseMs = 10;

// One position as the sources fill it; the sizes hold the terminator.
struct Position {
  std::string mcc, mnc, lac, ci, lng, lat;
};
constexpr size_t kMccSize = 5, kMncSize = 5, kLacSize = 6, kCiSize = 10, kLngSize = 20, kLatSize = 20;

std::string module_value(const char* option, size_t size) {
  std::string v = kiv::status_first_line(std::string("module_info.info.") + option);
  if (v.size() >= size) v.resize(size - 1);
  return v;
}

bool has_dot(const std::string& s) { return s.find('.') != std::string::npos; }

// One try of a source; false when it gave no usable position.
bool read_source(const std::string& src, Position& p) {
  if (src == "G") {
    p.lng = module_value("module_lng", kLngSize);
    p.lat = module_value("module_lat", kLatSize);
    return !p.lng.empty() && !p.lat.empty();
  }
  if (src == "L") {
    p.mcc = module_value("imsi_mcc", kMccSize);
    p.mnc = module_value("imsi_mnc", kMncSize);
    p.lac = module_value("cell_lac", kLacSize);
    p.ci = module_value("cell_ci", kCiSize);
    return !p.lac.empty() && !p.ci.empty() && !has_dot(p.lng) && !has_dot(p.lat);
  }
  // "L2": a position derived from the cell, carried in the cell keys.
  p.lng = module_value("cell_lac", kLngSize);
  p.lat = module_value("cell_ci", kLatSize);
  return !p.lng.empty() && !p.lat.empty() && has_dot(p.lng) && has_dot(p.lat);
}

enum class Source { Found, Failed, NoneKnown };

// Tries the sources of the priority list in order, each a few times.
Source locate(std::string& found, Position& p) {
  char priority[128] = {};
  if (::get_param_string("kiv_cloud.topic.p_typePriority", priority, sizeof priority) != 0) {
    kiv::copy_text(priority, kDefaultPriority);
  }
  bool tried = false;
  std::string_view list = priority;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string src(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (src != "G" && src != "L" && src != "L2") continue;
    tried = true;
    for (int i = 0; i < kSourceReads; ++i) {
      if (i > 0) clock.pause_ms(kSourcePauseMs);
      if (read_source(src, p)) {
        found = src;
        return Source::Found;
      }
    }
  }
  return tried ? Source::Failed : Source::NoneKnown;
}

// true when the text is the one sent last; otherwise it becomes that one.
bool same_as_previous(const std::string& check) {
  std::string prev;
  if (read_sys_first_line(kPrevPosition, prev) && prev == check) return true;
  if (!write_sys_file(kPrevPosition, check + "\n")) {
    CLOUD_LOG(3, "write %s failed", kPrevPosition);
  }
  CLOUD_LOG(6, "cloud_mkmsg_p: check pos different, check_pos:%s", check.c_str());
  return false;
}

// The position message; false when no source name of the list is known.
bool position_body(const char* name, std::string& json, bool& same) {
  std::string src;
  Position p;
  const Source result = locate(src, p);
  if (result == Source::NoneKnown) {
    CLOUD_LOG(3, "check pos same : forbit");
    return false;
  }
  const bool is_query = std::strcmp(name, "pQue") == 0;
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", name);
  cJSON* c = cJSON_AddArrayToObject(msg.get(), "c");
  std::string check;
  if (result == Source::Found) {
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddItemToArray(c, entry);
    cJSON_AddNumberToObject(entry, "tm", static_cast<double>(now_s()));
    cJSON* pos = cJSON_AddObjectToObject(entry, "p");
    if (src == "L") {
      cJSON_AddStringToObject(pos, "m", p.mcc.c_str());
      cJSON_AddStringToObject(pos, "n", p.mnc.c_str());
      cJSON_AddStringToObject(pos, "L", p.lac.c_str());
      cJSON_AddStringToObject(pos, "c", p.ci.c_str());
      check = p.mcc + p.mnc + p.lac + p.ci;
    } else {
      cJSON_AddNumberToObject(pos, "lng", std::strtod(p.lng.c_str(), nullptr));
      cJSON_AddNumberToObject(pos, "lat", std::strtod(p.lat.c_str(), nullptr));
      check = p.lng + p.lat;
    }
    cJSON_AddStringToObject(msg.get(), "tp", src.c_str());
    if (is_query) cJSON_AddNumberToObject(msg.get(), "e", 0);
  } else {
    cJSON_AddStringToObject(msg.get(), "tp", "");
    cJSON_AddNumberToObject(msg.get(), "e", 1);
    check = kNoPosition;
  }
  same = same_as_previous(check);
  json = json_print(msg.get());
  return true;
}

}  // namespace

void reset_prev_position() { write_sys_file(kPrevPosition, "\n"); }

int cloud_mkmsg_p(const CloudRecord& req, CloudRecord& ans, const char* name, int) {
  std::string json;
  bool same = false;
  if (name == nullptr || !position_body(name, json, same)) return 2;
  return fill_record(ans, answer_topic(req.topic, name), req.payload, json) ? 0 : -1;
}

int cloud_pubmsg_p(const char* sn, const char* name, int report_mode) {
  std::string json;
  bool same = false;
  if (name == nullptr || !position_body(name, json, same)) return 2;
  if (same && report_mode == 1 && std::strcmp(name, "pUp") == 0) {
    CLOUD_LOG(6, "check pos same as prev");
    return 0;
  }
  char topic[sizeof CloudRecord::topic];
  std::snprintf(topic, sizeof topic, "/p/%s/u", sn);
  CloudRecord rec;
  if (!fill_record(rec, topic, kReportId, json) || mqtt_publish(rec.topic, rec.payload, rec.len) != 0) {
    // Not sent: the same position must not count as sent next time.
    reset_prev_position();
    return -1;
  }
  say("p_reportMode:%d, pubmsg p send msg:%s\n", report_mode, json.c_str());
  return 0;
}

}  // namespace kiv::cloud
