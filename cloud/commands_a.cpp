// The a-command handlers: "s", "at", "dev", "pos", "correct" and "owp".
#include "commands_a.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kiv/at.h"
#include "kiv/owp_request.h"
#include "kiv/param.h"
#include "kiv/text.h"
#include "traffic.h"

namespace kiv::cloud {
namespace {

// Each AT command is cut to this many bytes before its carriage return is appended.
constexpr size_t kAtCommandMax = 510;
// The tunnel answer is awaited for 1000 polls of 10 ms, about 10 s at divisor 1, with a progress
// line every 200 polls, about every 2 s.
constexpr int kOwpPolls = 1000;
constexpr uint64_t kOwpPollMs = 10;
constexpr int kOwpLogEvery = 200;
// Longest typePriority text stored: the comma-joined names, separators included.
constexpr size_t kTypePriorityMax = 63;

constexpr const char* kConnAlarmFile = "/etc/config/kiv_cloud_conn_alarm";
constexpr const char* kDefaultCounterFile = "/tmp/bandwidthd/eth1_file";

bool store_int(const char* path, int value) { return ::set_param_int(path, value) == 0; }

// missing is returned when the setting cannot be read.
int read_int(const char* path, int missing) {
  int v = 0;
  return ::get_param_int(path, &v) == 0 ? v : missing;
}

// A member stored as an integer setting; false when missing, of the wrong
// type or not written.
bool store_member(const cJSON* obj, const char* name, const char* path) {
  int v = 0;
  return json_int(obj, name, v) && store_int(path, v);
}

bool store_switch(const cJSON* obj, const char* path) {
  int v = 0;
  return json_flag(obj, "switch", v) && store_int(path, v);
}

// "echo \"\" > file" of the shell, without one: the file holds one newline.
void clear_file(const char* sys_path) {
  if (!write_sys_file(sys_path, "\n")) CLOUD_LOG(3, "clear %s failed", sys_path);
}

// "cmd" of a setting command; "" (error 1, answer {}) when there is none.
std::string command_of(const cJSON* c, AOutcome& out) {
  // The answer is preset to {}, and error is 1 unless cmd is a non-empty string, so callers return
  // on "" with that answer ready.
  std::string cmd;
  out.answer = "{}";
  out.error = json_text(c, "cmd", cmd) && !cmd.empty() ? 0 : 1;
  return out.error == 0 ? cmd : std::string();
}

// The name is inserted without JSON escaping; callers here pass fixed words.
std::string cmd_answer(const char* cmd) { return std::string(R"({"cmd":")") + cmd + "\"}"; }

// A bad dna only marks the error; the rule is then still read from the first element of types, any
// further elements ignored.
void dev_rule(const cJSON* c, AOutcome& out) {
  if (!store_member(c, "dna", "kiv_cloud.topic.d_offline_dna")) out.error = 1;
  const cJSON* types = json_member(c, "types");
  const cJSON* rule = cJSON_IsArray(types) ? cJSON_GetArrayItem(types, 0) : nullptr;
  std::string type;
  if (!cJSON_IsObject(rule)) {
    CLOUD_LOG(3, "PUBLICA: get alarmOto no data");
    out.error = 1;
    return;
  }
  if (!json_text(rule, "type", type)) {
    CLOUD_LOG(3, "PUBLICA: get alarmOto no type");
    out.error = 1;
    return;
  }
  if (type != "alarmOto") {
    CLOUD_LOG(3, "PUBLICA: get alarmOto is not type");
    out.error = 1;
    return;
  }
  int enable = 0, interval = 0, value = 0;
  // enable is stored before interval and value are checked, so a rule refused below may still have
  // switched the alarm.
  if (!json_flag(rule, "enable", enable) || !store_int("kiv_cloud.topic.d_offline_en", enable)) {
    out.error = 1;
    return;
  }
  // Switching off resets the count and empties the alarm file, whatever interval and value say.
  if (enable == 0) {
    if (!store_int("kiv_cloud.topic.d_offline_count", 0)) out.error = 1;
    clear_file(kConnAlarmFile);
  } else {
    // A zero interval is refused, a negative one passes this check; value must be positive.
    if (!json_int(rule, "interval_s", interval) || interval == 0) out.error = 1;
    if (!json_int(rule, "value", value) || value <= 0) out.error = 1;
  }
  CLOUD_LOG(6, "PUBLICA: get alarmOto");
  // Interval and value are stored only when every earlier check passed.
  if (out.error == 0 && enable != 0 &&
      (!store_int("kiv_cloud.topic.d_offline_interval_s", interval) ||
       !store_int("kiv_cloud.topic.d_offline_value", value))) {
    out.error = 1;
  }
}

void dev_traffic_base(const cJSON* c, AOutcome& out) {
  int u = 0, d = 0;
  if (json_int(c, "u", u) && store_int("kiv_cloud.topic.d_data_up", u)) {
    CLOUD_LOG(6, "PUBLICA: set cloudCalDt u=%d", u);
  } else {
    out.error = 1;
  }
  if (json_int(c, "d", d) && store_int("kiv_cloud.topic.d_data_down", d)) {
    CLOUD_LOG(6, "PUBLICA: set cloudCalDt d=%d", d);
  } else {
    out.error = 1;
  }
  // The counters start again from the new bases; with a base not stored
  // they are kept, so that no traffic goes uncounted.
  if (out.error != 0) return;
  clear_file(kDataCollect);
  // A counter path that cannot be read or is not absolute is replaced by the default file.
  char counters[256] = {};
  if (::get_param_string("kiv_cloud.path.all_data_file", counters, sizeof counters) != 0 ||
      counters[0] != '/') {
    kiv::copy_text(counters, kDefaultCounterFile);
  }
  clear_file(counters);
}

// ["gps","wifi"] gives "gps,wifi"; an empty array gives "" and true, a non-string element or text
// past 63 characters gives false.
bool pos_type_priority(const cJSON* list, std::string& joined) {
  if (!cJSON_IsArray(list)) return false;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsString(item)) return false;
    if (!joined.empty()) joined += ',';
    joined += item->valuestring;
    if (joined.size() > kTypePriorityMax) return false;
  }
  return true;
}

// Only checks that needRefresh is a boolean and logs it; nothing is stored.
bool correct_refresh(const cJSON* item, const char* name) {
  const cJSON* refresh = json_member(item, "needRefresh");
  if (!cJSON_IsBool(refresh)) return false;
  CLOUD_LOG(6, "%s needRefresh: %s", name, cJSON_IsTrue(refresh) ? "true" : "false");
  return true;
}

// A missing u or d is skipped without error; only a failed store makes the result false, and the
// log reads the stored value back.
bool correct_traffic(const cJSON* item) {
  bool ok = true;
  for (const bool up : {true, false}) {
    const char* path = up ? "kiv_cloud.topic.d_data_up" : "kiv_cloud.topic.d_data_down";
    int v = 0;
    if (!json_int(item, up ? "u" : "d", v)) continue;
    if (!store_int(path, v)) {
      ok = false;
      continue;
    }
    CLOUD_LOG(6, "%s date correct success,cloud:[%d],local:[%d]\n", up ? "up" : "down", v, read_int(path, 0));
  }
  return ok;
}

}  // namespace

// Addresses become "0" and ports 0; failed writes are not reported.
void forget_servers() {
  ::set_param_string("kiv_cloud.server.mqtt_srv_addr", "0");
  ::set_param_int("kiv_cloud.server.mqtt_srv_port", 0);
  ::set_param_string("kiv_cloud.server.udp_srv_addr", "0");
  ::set_param_int("kiv_cloud.server.udp_srv_port", 0);
}

// The answer is always {"cmd":"forbidden"}; the cloud is disabled by storing enable "2" before the
// servers are forgotten, and a failed store forgets nothing.
int topica_deal_s(const cJSON* c, AOutcome& out) {
  out.answer = cmd_answer("forbidden");
  std::string cmd;
  if (!json_text(c, "cmd", cmd) || cmd != "forbidden") {
    out.error = 1;
    return 0;
  }
  if (::set_param_string("kiv_cloud.status.kiv_cloud_enable", "2") != 0) {
    out.info = "forbidden failed";
    out.error = 1;
    return 0;
  }
  forget_servers();
  out.info = "info";
  out.error = 0;
  return 0;
}

int topica_deal_at(const cJSON* c, AOutcome& out) {
  out.answer = "[]";
  // A non-array or empty list is refused with the answer [].
  if (!cJSON_IsArray(c) || cJSON_GetArraySize(c) == 0) {
    out.error = 1;
    return 0;
  }
  Json answers(cJSON_CreateArray());
  size_t size = 0;
  std::vector<char> resp(AT_RESP_SIZE);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, c) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
      say("js_value is NULL\n");
      continue;
    }
    const std::string cmd(item->valuestring, strnlen(item->valuestring, kAtCommandMax));
    AtCmdRequest req{};
    // A command longer than req.text allows is cut by snprintf.
    std::snprintf(req.text, sizeof req.text, "%s\r", cmd.c_str());
    // One response buffer serves every command and is zeroed before each, so a short response
    // carries no bytes of the one before.
    std::fill(resp.begin(), resp.end(), '\0');
    req.resp = resp.data();
    req.resp_size = static_cast<uint32_t>(resp.size());
    // The cloud is a remote peer: the engine's rule for remote sources
    // (no shell commands behind a shipped command password) applies.
    req.source = AT_SOURCE_NETWORK;
    atcmd_dispatch(&req);
    // Every command runs; the answers stop growing once they cannot be sent.
    size += cmd.size() + strnlen(resp.data(), resp.size());
    // The sum counts command and response texts only, not the JSON around them; once it passes
    // kPayloadMax, fits turns false and answer_a sends nothing, though later commands still run.
    if (size > kPayloadMax) {
      out.fits = false;
      continue;
    }
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "c", cmd.c_str());
    cJSON_AddStringToObject(entry, "r", resp.data());
    cJSON_AddItemToArray(answers.get(), entry);
  }
  out.answer = json_print(answers.get());
  // error is 0 even when items were skipped as non-strings.
  out.error = 0;
  return 0;
}

int topica_deal_dev(const cJSON* c, AOutcome& out) {
  const std::string cmd = command_of(c, out);
  if (cmd.empty()) return 0;
  if (cmd == "setStatus") {
    if (!store_switch(c, "kiv_cloud.topic.d_monitor_en")) out.error = 1;
    out.answer = cmd_answer("setStatus");
  } else if (cmd == "setRule") {
    dev_rule(c, out);
    out.answer = cmd_answer("setRule");
  } else if (cmd == "cloudCalDt") {
    dev_traffic_base(c, out);
    out.answer = cmd_answer("cloudCalDt");
  } else {
    // An unknown cmd gives error 1 with the {} answer command_of set.
    out.error = 1;
  }
  return 0;
}

int topica_deal_pos(const cJSON* c, AOutcome& out) {
  const std::string cmd = command_of(c, out);
  if (cmd.empty()) return 0;
  if (cmd == "setStatus") {
    out.answer = cmd_answer("setStatus");
    int on = 0;
    if (!json_flag(c, "switch", on)) {
      out.error = 1;
      return 0;
    }
    // old is read only when switching on; switched_on needs old 0 and on exactly 1, so
    // "switch":true after 0 makes the caller publish a first position, while 2 is stored without
    // it.
    const int old = on != 0 ? read_int("kiv_cloud.topic.p_pos_en", 0) : 0;
    if (!store_int("kiv_cloud.topic.p_pos_en", on)) {
      out.info = "switch failed";
      out.error = 1;
      return 0;
    }
    out.info = "info";
    out.switched_on = old == 0 && on == 1;
  } else if (cmd == "setRule") {
    out.answer = cmd_answer("setRule");
    // Each member is stored independently; one failure marks the error without stopping the
    // others.
    for (const auto& [member, path] : {std::pair{"dna", "kiv_cloud.topic.p_dna"},
                                       std::pair{"reportMode", "kiv_cloud.topic.p_reportMode"},
                                       std::pair{"cycle_s", "kiv_cloud.topic.p_cycle_s"}}) {
      if (!store_member(c, member, path)) out.error = 1;
    }
    // typePriority is optional: when absent the stored list is left as it is.
    if (const cJSON* list = json_member(c, "typePriority")) {
      std::string joined;
      if (!pos_type_priority(list, joined) ||
          ::set_param_string("kiv_cloud.topic.p_typePriority", joined.c_str()) != 0) {
        out.error = 1;
      }
    }
  } else {
    out.error = 1;
  }
  return 0;
}

int topica_deal_correct(const cJSON* c, AOutcome& out) {
  out.answer = "{}";
  // error starts at 0 only for an array, and any item that is unnamed, of an unknown name or not
  // stored sets it to 1; a non-array leaves items null and the loop empty.
  out.error = cJSON_IsArray(c) ? 0 : 1;
  const cJSON* items = cJSON_IsArray(c) ? c : nullptr;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    std::string name;
    bool ok = false;
    if (!json_text(item, "item", name)) {
      ok = false;
    } else if (name == "dataTraffic") {
      ok = correct_traffic(item);
    } else if (name == "devRuleDna" || name == "posRuleDna") {
      ok = correct_refresh(item, name.c_str());
    } else if (name == "devStatus") {
      ok = store_switch(item, "kiv_cloud.topic.d_monitor_en");
    } else if (name == "posStatus") {
      ok = store_switch(item, "kiv_cloud.topic.p_pos_en");
    }
    if (!ok) out.error = 1;
  }
  return 0;
}

int topica_deal_owp(const cJSON* c, AOutcome& out) {
  out.answer = "{}";
  std::string session, server;
  int port = 0;
  // An address that does not fit its field is refused: a cut one names
  // another host.
  if (!json_text(c, "sessionId", session) || !json_text(c, "serverAddress", server) ||
      !json_int(c, "port", port) || server.empty() || server.size() > kiv::kOwpServerMax || port <= 0 ||
      port > 65535) {
    out.info = "parameter error";
    out.error = 1;
    return 0;
  }
  CLOUD_LOG(6, "owp: sessionid=%.20s, addr=%s, port=%d\n", session.c_str(), server.c_str(), port);
  kiv::OwpRequest req{};
  req.command = kiv::kOwpOpen;
  // The session id is copied raw and cut to its field, not necessarily terminated, and is matched
  // by memcmp over the whole field below.
  std::memcpy(req.session, session.data(), std::min(session.size(), sizeof req.session));
  kiv::copy_text(req.server, server);
  req.port = static_cast<uint16_t>(port);
  // error is preset to 1 so that every early return and a poll timeout answer failure.
  out.error = 1;
  out.info = "info";
  if (!owp_ready()) {
    CLOUD_LOG(3, "owp: the tunnel service is not there");
    return 0;
  }
  if (owp_send(kiv::kOwpOpen, &req, sizeof req) != 0) {
    CLOUD_LOG(3, "owp: request not sent");
    return 0;
  }
  for (int i = 0; i < kOwpPolls; ++i) {
    kiv::OwpRequest ans{};
    const int n = owp_recv(&ans, sizeof ans);
    // A late answer to an earlier request names another session: skipped.
    if (n == static_cast<int>(sizeof ans) &&
        std::memcmp(ans.session, req.session, sizeof req.session) == 0) {
      // Only result 1 counts as success.
      out.error = ans.result == 1 ? 0 : 1;
      return 0;
    }
    if (i % kOwpLogEvery == 0) {
      CLOUD_LOG(6, "owp: owp return = %d, flag of retrun to cloud  = %d\n", n, out.error);
    }
    clock.pause_ms(kOwpPollMs);
  }
  return 0;
}

}  // namespace kiv::cloud
