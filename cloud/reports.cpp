// Outgoing reports: topics, the a-envelope, the heart, the d reports and
// answers ("dt", "n", "alarmOto", "qdt", "qn"), "correct" and the transfer
// reports. Position reports are in reports_position.cpp.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud_json.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "reports.h"
#include "traffic.h"

namespace kiv::cloud {
namespace {

// read_setting_patiently tries this many times, kSettingPauseMs apart.
constexpr int kSettingReads = 3;
constexpr uint64_t kSettingPauseMs = 10;

// The a-messages that answer on a fixed request number.
struct FixedNumber {
  const char* name;
  const char* number;
};
// answer_topic puts these numbers into the third segment of an "/a/" answer topic for the matching
// message names.
constexpr FixedNumber kFixedNumbers[] = {
    {"upReport", "000000"}, {"correct", "000001"}, {"dfReport", "000002"}, {"ulfReport", "000003"}};

// Returns missing whenever get_param_int does not report success.
int read_setting(const char* path, int missing) {
  int v = 0;
  return ::get_param_int(path, &v) == 0 ? v : missing;
}

// A setting read a few times before it counts as unreadable (0).
int read_setting_patiently(const char* path) {
  // The pause comes only between reads. After three failures the result is 0, the same as a stored
  // 0.
  for (int i = 0; i < kSettingReads; ++i) {
    if (i > 0) clock.pause_ms(kSettingPauseMs);
    int v = 0;
    if (::get_param_int(path, &v) == 0) return v;
  }
  return 0;
}

// Needs room for the NUL: with size 10 at most 9 characters fit. Empty text and a null buf are
// refused as well, and buf is left untouched.
bool text_fits(const std::string& text, char* buf, size_t size) {
  if (buf == nullptr || text.empty() || text.size() >= size) {
    CLOUD_LOG(3, "at message recv too long");
    return false;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line,
// "a\n\nb" gives three lines, and empty text gives none.
std::vector<std::string> file_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// ---- d bodies ----------------------------------------------------------------------

enum class Body {
  Ready,    // json holds the message
  Nothing,  // nothing to send, and that is no failure
  Failed,
};

// What a d body took from a spool file: emptied once the message is on its way.
struct Consumed {
  const char* spool = nullptr;
};

// Empties the spool file by writing "". A failed write is only logged, so the same samples can be
// sent again.
void consume(const Consumed& consumed) {
  if (consumed.spool != nullptr && !write_sys_file(consumed.spool, "")) {
    CLOUD_LOG(3, "clear %s err", consumed.spool);
  }
}

// Room of the "c" array: the payload less the id bytes and {"f":"dt","c":[]}.
constexpr size_t kDtFrame = 2 + sizeof(R"({"f":"dt","c":[]})") - 1;

// Only a cellular interface gets a "dt" report. Otherwise Nothing is returned and the spool is
// left as it is.
Body dt_body(std::string& json, Consumed& consumed) {
  char type[16];
  get_netdev(type, sizeof type);
  if (std::strcmp(type, "cellular") != 0) {
    say("not 4g network\n");
    return Body::Nothing;
  }
  std::string text;
  if (!kiv::read_file(kiv::sys_path(kDataCollect), text)) {
    CLOUD_LOG(3, "open net file failed!");
    return Body::Failed;
  }
  std::vector<Json> samples;
  std::vector<size_t> sizes;
  for (const std::string& line : file_lines(text)) {
    Json sample(cJSON_Parse(line.c_str()));
    // Lines that are not JSON are skipped. They are still lost once the spool is emptied after
    // sending.
    if (!sample) continue;
    sizes.push_back(json_print(sample.get()).size());
    samples.push_back(std::move(sample));
  }
  // The newest samples that fit one message; older ones are dropped.
  size_t first = samples.size();
  // Walks from the newest sample back, adding each size plus one comma. With samples of 100 bytes,
  // used goes 100, 201, 302, and a sample is kept while used plus kDtFrame (19) stays within
  // kPayloadMax. first ends at the oldest kept index.
  for (size_t used = 0; first > 0; --first) {
    const size_t need = used + sizes[first - 1] + (used > 0 ? 1 : 0);
    if (need + kDtFrame > kPayloadMax) break;
    used = need;
  }
  if (first > 0) {
    CLOUD_LOG(4, "dt: %zu oldest samples do not fit the report and are dropped", first);
  }
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", "dt");
  cJSON* c = cJSON_AddArrayToObject(msg.get(), "c");
  for (size_t i = first; i < samples.size(); ++i) {
    cJSON_AddItemToArray(c, samples[i].release());
  }
  json = json_print(msg.get());
  // The spool is set only here, so dropped samples go too once the caller consumes it.
  consumed.spool = kDataCollect;
  return Body::Ready;
}

// Fields are separated by runs of spaces or tabs. Leading and trailing blanks give no empty
// fields.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < line.size()) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    out.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end;
  }
  return out;
}

// A missing field gives 0. Whether t_atoi found a number is ignored.
double number_of(const std::vector<std::string>& f, size_t i) {
  if (i >= f.size()) return 0;
  int found = 0;
  return static_cast<double>(t_atoi(f[i], &found));
}

Body n_body(std::string& json, Consumed& consumed) {
  std::string text;
  if (!kiv::read_file(kiv::sys_path(kNetCollect), text)) {
    CLOUD_LOG(3, "open net file failed!");
    return Body::Failed;
  }
  consumed.spool = kNetCollect;
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", "n");
  cJSON* c = cJSON_AddArrayToObject(msg.get(), "c");
  std::vector<std::string> lines = file_lines(text);
  // An empty spool becomes one empty line, which fails below. Because text is empty there, the
  // file is not rewritten.
  if (lines.empty()) lines.emplace_back();
  for (const std::string& line : lines) {
    const std::vector<std::string> f = fields_of(line);
    const std::string type = f.empty() ? "" : f[0];
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddItemToArray(c, entry);
    // Field layout: type, cellularType, operator, iccid, CSQ, level, time. An "eth" line uses only
    // field 6 as its time.
    if (type == "cellular") {
      cJSON_AddStringToObject(entry, "type", "cellular");
      cJSON_AddStringToObject(entry, "cellularType", f.size() > 1 ? f[1].c_str() : "");
      cJSON_AddStringToObject(entry, "operator", f.size() > 2 ? f[2].c_str() : "");
      cJSON_AddStringToObject(entry, "iccid", f.size() > 3 ? f[3].c_str() : "");
      cJSON_AddNumberToObject(entry, "CSQ", number_of(f, 4));
      cJSON_AddNumberToObject(entry, "level", number_of(f, 5));
      cJSON_AddNumberToObject(entry, "time", number_of(f, 6));
    } else if (type == "eth") {
      cJSON_AddStringToObject(entry, "type", "eth");
      cJSON_AddNumberToObject(entry, "time", number_of(f, 6));
    } else {
      CLOUD_LOG(3, "TOPICD: get default route failed!");
      // A line that can never be sent must not hold back the later ones.
      if (!text.empty()) consume(consumed);
      return Body::Failed;
    }
  }
  json = json_print(msg.get());
  return Body::Ready;
}

Body alarm_body(std::string& json) {
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", "alarmOto");
  cJSON* c = cJSON_AddObjectToObject(msg.get(), "c");
  // Each value is 0 when the setting stays unreadable after three reads.
  cJSON_AddNumberToObject(c, "value", read_setting_patiently("kiv_cloud.topic.d_offline_count"));
  cJSON_AddNumberToObject(c, "interval_s", read_setting_patiently("kiv_cloud.topic.d_offline_interval_s"));
  json = json_print(msg.get());
  return Body::Ready;
}

Body qdt_body(std::string& json) {
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", "qdt");
  cJSON* c = cJSON_AddArrayToObject(msg.get(), "c");
  cJSON* entry = cJSON_CreateObject();
  cJSON_AddItemToArray(c, entry);
  char type[16];
  get_netdev(type, sizeof type);
  // An "unknown" interface leaves the entry empty and the message without "e". Otherwise "e" is 0
  // with traffic figures, or 1 when get_data fails.
  if (std::strcmp(type, "unknown") != 0) {
    uint64_t up = 0, down = 0;
    if (get_data(&up, &down) == 0) {
      cJSON_AddNumberToObject(entry, "d", static_cast<double>(down));
      cJSON_AddNumberToObject(entry, "u", static_cast<double>(up));
      cJSON_AddNumberToObject(entry, "time", static_cast<double>(now_s()));
      cJSON_AddNumberToObject(msg.get(), "e", 0);
    } else {
      cJSON_AddNumberToObject(msg.get(), "e", 1);
    }
  }
  json = json_print(msg.get());
  return Body::Ready;
}

// ---- network query ---------------------------------------------------------------------

constexpr int kEngineTries = 10;
constexpr uint64_t kEngineRetryMs = 1000;
constexpr size_t kEngineAnswerSize = 512;

// Plain substring search; the first match wins.
bool has_any(std::string_view text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Asks the AT engine until pick takes a value from its answer, at most
// kEngineTries times, 1 s apart; logs `miss` for every answer without one.
template <typename Pick>
bool ask_engine(const char* cmd, const char* miss, std::string& value, Pick pick) {
  char answer[kEngineAnswerSize];
  for (int i = 0; i < kEngineTries; ++i) {
    if (i > 0) clock.pause_ms(kEngineRetryMs);
    at_main(cmd, answer, sizeof answer);
    if (pick(std::string_view(answer), value)) return true;
    if (miss != nullptr) CLOUD_LOG(3, "%s", miss);
  }
  return false;
}

bool pick_generation(std::string_view a, std::string& v) {
  // The order matters: an answer holding both "LTE" and "3G" counts as 4G. "ERR" is checked only
  // when no generation word matched.
  if (has_any(a, {"4G", "LTE", "lte"})) v = "4G";
  else if (has_any(a, {"3G", "TDSCDMA", "HSPA+", "WCDMA"})) v = "3G";
  else if (has_any(a, {"2G", "GSM", "GPRS", "EDGE", "CDMA1X"})) v = "2G";
  else if (has_any(a, {"ERR"})) return false;
  // An answer without a value ("+CELLULAR:") names no network.
  else if (const size_t colon = a.find(':'); colon != std::string_view::npos && colon + 1 == a.size()) return false;
  else v = std::string(a.substr(0, a.find(':')));
  // The fallback takes the text before the first colon, or the whole answer when there is no
  // colon. "+CELLULAR: NONE" gives "+CELLULAR", while ":x" gives "" and so false.
  return !v.empty();
}

bool pick_operator(std::string_view a, std::string& v) {
  // Answers shorter than two characters are retried without any parsing.
  if (a.size() < 2) return false;
  if (has_any(a, {"ChinaMobile", "CHINA-MOBILE", "CHINAMOBILE"})) v = "mobile";
  else if (has_any(a, {"ChinaUnicom", "CHINAUNICOM", "CHINA-UNICOM"})) v = "unicom";
  else if (has_any(a, {"ChinaTelecom", "CHINATELECOM", "CHINA-TELECOM", "CHN-CT"})) v = "telecom";
  else {
    // An unknown operator is the text after the last colon, up to the first comma.
    // "+SYSINFO:ABC,1" gives "ABC", which is logged as a failure but still returned.
    const size_t colon = a.rfind(':');
    std::string_view rest = colon == std::string_view::npos ? a : a.substr(colon + 1);
    v = std::string(rest.substr(0, rest.find(',')));
    CLOUD_LOG(3, "TOPICD: get operator failed!");
  }
  return !v.empty();
}

// Keeps everything after the first colon, leading blanks included. An answer without a colon or
// with nothing after it is retried.
bool pick_after_colon(std::string_view a, std::string& v) {
  const size_t colon = a.find(':');
  v = colon == std::string_view::npos ? "" : std::string(a.substr(colon + 1));
  return !v.empty();
}

// Takes at most 9 digits right after the first colon: "+CSQ:23,99" gives "23". A blank after the
// colon yields no digits, so that answer is retried.
bool pick_csq(std::string_view a, std::string& v) {
  const size_t colon = a.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = a.substr(colon + 1);
  size_t n = 0;
  while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') ++n;
  v = std::string(rest.substr(0, n));
  return n > 0;
}

Body qn_body(std::string& json) {
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", "qn");
  cJSON* c = cJSON_AddArrayToObject(msg.get(), "c");
  cJSON* entry = cJSON_CreateObject();
  cJSON_AddItemToArray(c, entry);
  // Each lookup that fails only sets "e" to 1. The fields that were found are still sent.
  bool missing = false;
  char type[16];
  get_netdev(type, sizeof type);
  if (std::strcmp(type, "cellular") == 0) {
    cJSON_AddStringToObject(entry, "type", "cellular");
    std::string gen, op, iccid, csq;
    if (ask_engine("AT+CELLULAR", "TOPICD: get cellularType failed!", gen, pick_generation)) {
      cJSON_AddStringToObject(entry, "cellularType", gen.c_str());
    } else {
      missing = true;
    }
    if (ask_engine("AT+SYSINFO", nullptr, op, pick_operator)) {
      cJSON_AddStringToObject(entry, "operator", op.c_str());
    } else {
      missing = true;
    }
    if (ask_engine("AT+ICCID", "TOPICD: get ICCID failed!", iccid, pick_after_colon)) {
      cJSON_AddStringToObject(entry, "iccid", iccid.c_str());
    } else {
      missing = true;
    }
    if (ask_engine("AT+CSQ", "TOPICD: get CSQ failed!", csq, pick_csq)) {
      int found = 0;
      const int v = static_cast<int>(t_atoi(csq, &found));
      int signal = 0, level = 0;
      // level comes from csq_signal, which is told whether the generation is 4G. A failed
      // generation lookup leaves gen empty, so the value passed is false.
      csq_signal(v, gen == "4G", signal, level);
      cJSON_AddNumberToObject(entry, "CSQ", v);
      cJSON_AddNumberToObject(entry, "level", level);
    } else {
      missing = true;
    }
  } else if (std::strcmp(type, "eth") == 0 || std::strcmp(type, "sta") == 0) {
    cJSON_AddStringToObject(entry, "type", type);
  } else {
    CLOUD_LOG(3, "TOPICD: get default route failed!");
    missing = true;
  }
  // "time" is added for every network type, and qn_body always returns Ready, even with "e" set to
  // 1.
  cJSON_AddNumberToObject(entry, "time", static_cast<double>(now_s()));
  cJSON_AddNumberToObject(msg.get(), "e", missing ? 1 : 0);
  json = json_print(msg.get());
  return Body::Ready;
}

// Only "dt" and "n" fill consumed. An unknown or null name fails, and its log shows at most 32
// characters.
Body d_body(const char* name, std::string& json, Consumed& consumed) {
  const std::string_view n = name == nullptr ? "" : name;
  if (n == "dt") return dt_body(json, consumed);
  if (n == "n") return n_body(json, consumed);
  if (n == "alarmOto") return alarm_body(json);
  if (n == "qdt") return qdt_body(json);
  if (n == "qn") return qn_body(json);
  CLOUD_LOG(3, "TOPICD: no report named %.32s", name == nullptr ? "" : name);
  return Body::Failed;
}

}  // namespace

// ---- topics and the envelope ------------------------------------------------------------

std::string answer_topic(std::string_view request_topic, std::string_view name) {
  // An empty topic stays empty; otherwise the last character becomes 'u'. Only "/a/" topics with a
  // fixed-number name change further: "/a/X/123456/d" with "correct" becomes "/a/X/000001/u".
  std::string t(request_topic);
  if (t.empty()) return t;
  t.back() = 'u';
  if (!t.starts_with("/a/")) return t;
  for (const FixedNumber& f : kFixedNumbers) {
    if (name != f.name) continue;
    // "/a/" SN "/" number "/" letter: the third segment is the number.
    const size_t start = t.find('/', 3);
    // When either slash is missing, the topic keeps its number segment and only its last character
    // changes.
    const size_t end = start == std::string::npos ? start : t.find('/', start + 1);
    if (end != std::string::npos) t.replace(start + 1, end - start - 1, f.number);
    break;
  }
  return t;
}

int cloud_mkmsg_a(const CloudRecord& req, CloudRecord& ans, const char* name, const char* data,
                  int error, const char* info) {
  if (name == nullptr) return -1;
  // A null or empty data becomes an empty object. Text that is not JSON fails.
  Json parsed(data != nullptr && data[0] != '\0' ? cJSON_Parse(data) : cJSON_CreateObject());
  if (!parsed) {
    CLOUD_LOG(3, "TOPICA: answer of %.32s is no JSON", name);
    return -1;
  }
  Json msg;
  // Names containing "Report" send data as the whole message, which must then be a JSON object.
  // Other names wrap data as "c" next to "f".
  if (std::strstr(name, "Report") != nullptr) {
    msg = std::move(parsed);
    if (!cJSON_IsObject(msg.get())) return -1;
  } else {
    msg.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "f", name);
    cJSON_AddItemToObject(msg.get(), "c", parsed.release());
  }
  if (error >= 0) cJSON_AddNumberToObject(msg.get(), "e", error);
  if (info != nullptr && info[0] != '\0') cJSON_AddStringToObject(msg.get(), "i", info);
  const std::string topic = answer_topic(req.topic, name);
  // The request's payload is passed to fill_record along with the answer topic. A failed fill
  // gives -1.
  return fill_record(ans, topic, req.payload, json_print(msg.get())) ? 0 : -1;
}

// The "dataTraffic" item has no setting. devStatus counts as switched on when its setting is
// unreadable; every other setting falls back to 0.
int topica_report_correct(char* buf, size_t size) {
  Json items(cJSON_CreateArray());
  auto item = [&](const char* name) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "item", name);
    cJSON_AddItemToArray(items.get(), o);
    return o;
  };
  item("dataTraffic");
  cJSON_AddBoolToObject(item("devStatus"), "switch", read_setting("kiv_cloud.topic.d_monitor_en", 1) != 0);
  cJSON_AddNumberToObject(item("devRuleDna"), "dna", read_setting("kiv_cloud.topic.d_offline_dna", 0));
  cJSON_AddBoolToObject(item("posStatus"), "switch", read_setting("kiv_cloud.topic.p_pos_en", 0) != 0);
  cJSON_AddNumberToObject(item("posRuleDna"), "dna", read_setting("kiv_cloud.topic.p_dna", 0));
  return text_fits(json_print(items.get()), buf, size) ? 0 : -1;
}

// The result is {"f":name,"c":{"des":des,"status":status}}, with a null name or des written as "".
int topica_deal_Report(const char* name, char* buf, size_t size, int status, const char* des) {
  Json msg(cJSON_CreateObject());
  cJSON_AddStringToObject(msg.get(), "f", name == nullptr ? "" : name);
  cJSON* c = cJSON_AddObjectToObject(msg.get(), "c");
  cJSON_AddStringToObject(c, "des", des == nullptr ? "" : des);
  cJSON_AddNumberToObject(c, "status", status);
  return text_fits(json_print(msg.get()), buf, size) ? 0 : -1;
}

namespace {

// The body is built first, then wrapped. The names used here contain "Report", so cloud_mkmsg_a
// takes the body as the whole message. error -1 and an empty info leave out "e" and "i".
bool build_a_report(const CloudRecord& req, const char* name, int status, const char* des, CloudRecord& ans) {
  char body[kPayloadMax];
  return topica_deal_Report(name, body, sizeof body, status, des) == 0 &&
         cloud_mkmsg_a(req, ans, name, body, -1, "") == 0;
}

}  // namespace

int publish_a_report(const CloudRecord& req, const char* name, int status, const char* des) {
  CloudRecord ans;
  return build_a_report(req, name, status, des, ans) ? post_to_worker(kMsgPublish, ans) : -1;
}

// Same record as publish_a_report, but it goes to outbox_keep instead of straight to the worker.
int keep_a_report(const CloudRecord& req, const char* name, int status, const char* des) {
  CloudRecord ans;
  return build_a_report(req, name, status, des, ans) ? outbox_keep(ans) : -1;
}

namespace {

// A request on the fixed a-topic of the device with two zero id bytes: the
// template of the reports the device sends after login.
CloudRecord login_template(const char* sn) {
  // Zero-initialized, so the two id bytes are 0. answer_topic later turns "000000" into a fixed
  // number where the name has one, and the final 'd' into 'u'.
  CloudRecord req{};
  std::snprintf(req.topic, sizeof req.topic, "/a/%s/000000/d", sn == nullptr ? "" : sn);
  req.len = 2;
  return req;
}

}  // namespace

int publish_correct_report(const char* sn) {
  char body[kPayloadMax];
  CloudRecord ans;
  if (topica_report_correct(body, sizeof body) != 0 ||
      cloud_mkmsg_a(login_template(sn), ans, "correct", body, -1, "") != 0) {
    return -1;
  }
  return post_to_worker(kMsgPublish, ans);
}

int publish_upgrade_outcome(const char* sn, int status, const char* des) {
  return publish_a_report(login_template(sn), "upReport", status, des);
}

// ---- heart and d reports --------------------------------------------------------------------

int cloud_pubmsg_h(const char* sn, uint16_t id) {
  // Heart topic with the id most significant byte first: id 0x0102 gives the bytes 01 02.
  char topic[sizeof CloudRecord::topic];
  std::snprintf(topic, sizeof topic, "/h/%s/u", sn);
  const uint8_t payload[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff)};
  if (mqtt_publish(topic, payload, sizeof payload) != 0) {
    CLOUD_LOG(3, "sent heart failed");
    return -1;
  }
  say("sent heart success\n");
  return 0;
}

// Unlike cloud_pubmsg_d, Nothing fails here. The spool is emptied once the record is built, before
// it is published.
int cloud_mkmsg_d(const CloudRecord& req, CloudRecord& ans, const char* name) {
  std::string json;
  Consumed consumed;
  if (d_body(name, json, consumed) != Body::Ready ||
      !fill_record(ans, answer_topic(req.topic, name), req.payload, json)) {
    return -1;
  }
  consume(consumed);
  return 0;
}

int cloud_pubmsg_d(const char* sn, const char* name) {
  std::string json;
  Consumed consumed;
  // Nothing is no failure: 0 is returned and no message is published.
  switch (d_body(name, json, consumed)) {
    case Body::Nothing: return 0;
    case Body::Failed: return -1;
    case Body::Ready: break;
  }
  char topic[sizeof CloudRecord::topic];
  std::snprintf(topic, sizeof topic, "/d/%s/u", sn);
  CloudRecord rec;
  // Reports use kReportId as their id bytes. A failed fill or publish keeps the spool for the next
  // report.
  if (!fill_record(rec, topic, kReportId, json) || mqtt_publish(rec.topic, rec.payload, rec.len) != 0) {
    return -1;
  }
  // Emptied only once sent: a failed report keeps its samples for the next one.
  consume(consumed);
  return 0;
}

}  // namespace kiv::cloud
