// cloud_sim's MQTT side (see mqtt.h). One thread keeps the connection (a
// broker that is not there yet or restarts is tried again every second) and
// publishes what is queued; the library's thread records what arrives.
//
// Control commands ("cloud_sim ctl mqtt <...>"):
//   mqtt status                        broker, connected, device SN
//   mqtt hearts answer|ignore          heart replies on /h/SN/d (same id bytes)
//   mqtt correct accept|refuse|ignore  answer to the correct report (e 0 / e 1)
//   mqtt positions accept|ignore       answer "e":0 to "pUp" on /p/SN/d
//   mqtt a <NNNNNN> <json>             command on /a/SN/NNNNNN/d (two id bytes + JSON)
//   mqtt d <json> | mqtt p <json>      query on /d/SN/d or /p/SN/d
//   mqtt publish <topic> <hex>         any payload on any topic
//   mqtt received [clear]              what the device published
//   mqtt devices [json]                per SN: logins and what it published, by kind
//   mqtt to <SN> a|d|p ...             a command to that device instead of the last one
#include "mqtt.h"

#include <iostream>

#include <MQTTClient.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "kiv/hex.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "cloud_sim.h"
#include "sim_common.h"

namespace cloud_sim {
namespace {

// Cap on received_: each record past 1000 drops the oldest, so "mqtt received" shows at most the
// last 1000 lines, while the log file keeps them all.
constexpr size_t kMaxRecords = 1000;
constexpr size_t kMaxDevices = 100000;  // SNs counted apart; more are only recorded
// One turn of run(): every pass sleeps this long before looking at the queue and the connection,
// so a queued command waits up to about 20 ms.
constexpr int kTurnMs = 20;
// 100 ms between connection attempts: after a broker restart the cloud is
// subscribed before the devices' logins publish their first reports.
constexpr int kRetryTurns = 5;

// Empty parts are kept, so the leading slash of a device topic gives an empty first part, which
// on_message checks; a topic without any slash comes back as a single part.
std::vector<std::string> split_topic(const std::string& t) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : t) {
    if (c == '/') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;  // "/h/SN/u" -> "", "h", "SN", "u"
}

// Only control bytes are replaced, through the unsigned cast so bytes from 0x80 up stay as they
// are; a record then never breaks across lines in the log.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  }
  return out;
}

// The words of a line and the text after the first n of them.
std::string rest_after(const std::string& line, size_t n) {
  // Unlike the istringstream words, this keeps the remaining text verbatim, inner spaces included.
  // Example: rest_after("mqtt a 000001 {\"f\": 1}", 3) gives "{\"f\": 1}". Fewer words than n, or
  // nothing after the n-th word, gives "".
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return "";
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? "" : line.substr(pos);
}

// Empty for a missing key, a non-string value or a null string, so callers compare against a name
// without further checks.
std::string json_name(const cJSON* root, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : "";
}

// Message callback of the Paho client, run on the library's thread. A topic_len of 0 means the
// topic is NUL-terminated. The payload is copied before the message and topic are freed here, and
// returning 1 tells the library the message was taken.
int arrived(void* ctx, char* topic, int topic_len, MQTTClient_message* m) {
  auto* self = static_cast<MqttCloud*>(ctx);
  std::string t = topic_len > 0 ? std::string(topic, static_cast<size_t>(topic_len)) : std::string(topic);
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(std::max(0, m->payloadlen)));
  self->on_message(t, payload);
  MQTTClient_freeMessage(&m);
  MQTTClient_free(topic);
  return 1;
}

// Connection-lost callback: it only clears the flag; run() sees it on its next turn and reconnects
// with the same client.
void lost(void* ctx, char*) { static_cast<MqttCloud*>(ctx)->on_lost(); }

}  // namespace

// thread_ is the last member, so every other member is constructed before run() starts on the new
// thread.
MqttCloud::MqttCloud(std::string addr, uint16_t port) : addr_(std::move(addr)), port_(port) {
  thread_ = std::thread([this] { run(); });
}

// run() checks stop_ once per turn; the join can also wait for a connect attempt in progress,
// bounded by its 2 s timeout.
MqttCloud::~MqttCloud() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// The flag forces a reconnect even when the new address and port give the same URI as now, which
// the URI comparison in run() alone would not do.
void MqttCloud::retarget(const std::string& addr, uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  addr_ = addr;
  port_ = port;
  retargeted_ = true;
}

void MqttCloud::on_lost() { connected_ = false; }

// Called with mu_ held. The log is opened and closed for each line so it can be read while the
// simulator runs; if it cannot be opened the line is only kept in memory.
void MqttCloud::record(const std::string& line) {
  received_.push_back(line);
  if (received_.size() > kMaxRecords) received_.pop_front();
  if (std::FILE* f = std::fopen(kiv::sys_path(kMqttLog).c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Caller holds mu_. The outbox is only taken by run() while connected, so anything queued before
// the broker is reached waits there.
void MqttCloud::queue(std::string topic, std::string payload) {
  outbox_.push_back({std::move(topic), std::move(payload)});
}

// A 16-bit counter sent big-endian as two bytes: the first id is 00 01, and after ff ff it wraps
// to 00 00.
std::string MqttCloud::next_id() {
  ++id_;
  return {static_cast<char>(id_ >> 8), static_cast<char>(id_ & 0xff)};
}

void MqttCloud::on_message(const std::string& topic, const std::string& payload) {
  const std::vector<std::string> parts = split_topic(topic);
  // Device publications end in "u"; the shortest, "/h/SN/u", splits into 4 parts, and anything
  // else, including the cloud's own "d" topics, is ignored.
  if (parts.size() < 4 || !parts[0].empty() || parts.back() != "u") return;  // our own commands
  std::lock_guard<std::mutex> lock(mu_);
  // The last publisher becomes the default target of commands given without "to <SN>".
  sn_ = parts[2];
  DeviceCounts scratch;
  // Once kMaxDevices SNs are counted, a new SN's counts go into a local that is thrown away; its
  // messages are still recorded and answered.
  DeviceCounts& counts =
      devices_.count(sn_) != 0 || devices_.size() < kMaxDevices ? devices_[sn_] : scratch;
  switch (parts[1].size() == 1 ? parts[1][0] : '\0') {
    case 'h': ++counts.mqtt_heart; break;
    case 'd': ++counts.report_d; break;
    case 'p': ++counts.report_p; break;
    case 'a': ++counts.answer; break;
    default: break;
  }
  // The first two bytes are the message id; replies start with the same bytes. A payload shorter
  // than two bytes yields a shorter id and no text.
  const std::string id = payload.substr(0, 2);
  const std::string text = payload.size() > 2 ? payload.substr(2) : "";
  record(topic + " id=" + kiv::hex_encode(id, kiv::HexCase::Lower, ' ') + (text.empty() ? "" : " " + printable(text)));
  // The reply topic is the request topic with its final "u" turned into "d", e.g. /a/SN/000001/u
  // becomes /a/SN/000001/d.
  std::string down = topic;
  down.back() = 'd';
  if (parts[1] == "h") {
    // A heart reply is the id alone, with no JSON.
    if (hearts_ == "answer") queue(down, id);
    return;
  }
  // Payloads that are not JSON stop here, recorded and counted but unanswered.
  cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
  if (root == nullptr) return;
  const std::string f = json_name(root, "f");
  const bool answer = cJSON_GetObjectItemCaseSensitive(root, "e") != nullptr;
  cJSON_Delete(root);
  // Counted by the "f" name alone, whatever the topic letter.
  if (f == "upReport" || f == "ulfReport") ++counts.outcomes;
  // The device's correct report carries no "e", its answer to a refusal
  // does: accepted once, refused every time (the device gives up after 4).
  if (parts[1] == "a" && f == "correct" &&
      (correct_ == "refuse" || (correct_ == "accept" && !answer))) {
    // Only accepted correct reports count as logins; the first one also sets first_login_mono_ms.
    if (correct_ == "accept") {
      counts.last_login_mono_ms = kiv::mono_ms();
      if (counts.logins++ == 0) counts.first_login_mono_ms = counts.last_login_mono_ms;
    }
    queue(down, id + (correct_ == "accept" ? R"({"f":"correct","c":[],"e":0})"
                                           : R"({"f":"correct","c":[],"e":1,"i":"refused"})"));
  } else if (parts[1] == "p" && f == "pUp" && positions_ == "accept") {
    queue(down, id + R"({"f":"pUp","e":0})");
  }
}

// One client at a time, driven only from this thread: each turn takes the outbox if connected,
// rebuilds the client when the broker changed, creates it if missing, tries to connect when not
// connected and otherwise publishes what it took.
void MqttCloud::run() {
  MQTTClient client = nullptr;
  std::string uri;
  int wait = 0;
  while (!stop_) {
    kiv::sleep_ms(kTurnMs);
    std::vector<Out> out;
    std::string want;
    bool retarget = false;
    bool loopback = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      want = "tcp://" + addr_ + ":" + std::to_string(port_);
      loopback = addr_.starts_with("127.");
      retarget = retargeted_;
      retargeted_ = false;
      // Taken only while connected; otherwise the outbox stays as it is for a later turn.
      if (connected_) out.swap(outbox_);
    }
    if (client != nullptr && (retarget || want != uri)) {
      MQTTClient_disconnect(client, 100);
      MQTTClient_destroy(&client);
      client = nullptr;
      connected_ = false;
    }
    if (client == nullptr) {
      if (!loopback) continue;  // the simulator talks to 127.0.0.0/8 only
      uri = want;
      if (MQTTClient_create(&client, uri.c_str(), "cloud_sim", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
          MQTTCLIENT_SUCCESS) {
        client = nullptr;
        continue;
      }
      // Callbacks are set before the first connect so messages and loss from then on reach this
      // object.
      MQTTClient_setCallbacks(client, this, lost, arrived, nullptr);
      wait = 0;
    }
    if (!connected_) {
      // Example: after a failed attempt wait is 5, so the next five turns skip, and the sixth,
      // about 120 ms of sleep later, tries again.
      if (wait-- > 0) continue;
      wait = kRetryTurns;
      MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
      opts.keepAliveInterval = 20;
      // A clean session drops the subscriptions on every disconnect, so both are made again after
      // each connect.
      opts.cleansession = 1;
      opts.connectTimeout = 2;
      // With the leading slash the first level is empty: "/+/+/u" matches /h/SN/u, /d/SN/u and
      // /p/SN/u, and "/+/+/+/u" matches /a/SN/NNNNNN/u.
      if (MQTTClient_connect(client, &opts) == MQTTCLIENT_SUCCESS &&
          MQTTClient_subscribe(client, "/+/+/u", 0) == MQTTCLIENT_SUCCESS &&
          MQTTClient_subscribe(client, "/+/+/+/u", 0) == MQTTCLIENT_SUCCESS) {
        connected_ = true;
        std::fprintf(stderr, "cloud_sim: mqtt connected to %s\n", uri.c_str());
      }
      continue;
    }
    // Published with the initializer's defaults; the results are not checked.
    for (const Out& o : out) {
      MQTTClient_message m = MQTTClient_message_initializer;
      m.payload = const_cast<char*>(o.payload.data());
      m.payloadlen = static_cast<int>(o.payload.size());
      MQTTClient_deliveryToken token = 0;
      MQTTClient_publishMessage(client, o.topic.c_str(), &m, &token);
    }
  }
  if (client != nullptr) {
    MQTTClient_disconnect(client, 100);
    MQTTClient_destroy(&client);
  }
}

// Called with mu_ held. The map keeps SNs sorted. JSON form is {"SN":{"logins":..},...} on one
// line; with no devices it is "{}\n". Text form is one "sn=SN name=value ..." line per device.
std::string MqttCloud::devices_text(bool json) const {
  std::string text;
  for (const auto& [sn, c] : devices_) {
    const std::pair<const char*, uint64_t> fields[] = {
        {"logins", c.logins},         {"first_login_mono_ms", c.first_login_mono_ms},
        {"last_login_mono_ms", c.last_login_mono_ms}, {"mqtt_heart", c.mqtt_heart},
        {"report_d", c.report_d},     {"report_p", c.report_p},
        {"answer", c.answer},         {"outcomes", c.outcomes}};
    text += json ? (text.empty() ? "{\"" : ",\"") + sn + "\":{" : "sn=" + sn;
    bool first = true;
    for (const auto& [name, value] : fields) {
      text += json ? std::string(first ? "\"" : ",\"") + name + "\":" + std::to_string(value)
                   : std::string(" ") + name + "=" + std::to_string(value);
      first = false;
    }
    text += json ? "}" : "\n";
  }
  if (json) text = (text.empty() ? "{" : text) + "}\n";
  return text;
}

// Words are split on whitespace. A line not starting with "mqtt" gives nullopt so the caller tries
// the other handlers; otherwise the result tells whether the command was accepted, and text holds
// output or the reason.
std::optional<bool> MqttCloud::control(const std::string& line, std::string& text) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty() || w[0] != "mqtt") return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // Sets one scenario slot; only exactly three words with an allowed mode are accepted, e.g. "mqtt
  // hearts ignore".
  const auto mode = [&](std::string& slot, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
      if (w.size() == 3 && w[2] == a) {
        slot = a;
        return true;
      }
    }
    text = "usage: mqtt " + w[1] + " <mode>";
    return false;
  };
  std::string sn;
  std::string target;  // "mqtt to <SN> ...": the device a command goes to
  // "to <SN>" is cut out of the words so w[1] is again the subcommand, and args rebuilds the line
  // without it: "mqtt to 123 d {..}" gives the words mqtt d {..} and args "mqtt d {..}".
  if (w.size() > 3 && w[1] == "to") {
    target = w[2];
    w.erase(w.begin() + 1, w.begin() + 3);
  }
  const std::string args = target.empty() ? line : "mqtt " + rest_after(line, 3);
  const auto device = [&](std::string& out) {
    out = target.empty() ? sn_ : target;
    if (out.empty()) text = "no device has published yet";
    return !out.empty();
  };
  const std::string sub = w.size() > 1 ? w[1] : "";
  if (!target.empty() && sub != "a" && sub != "d" && sub != "p") {
    text = "usage: mqtt to <SN> a|d|p ...";
    return false;
  }
  if (sub == "status" && w.size() == 2) {
    text = "broker=" + addr_ + ":" + std::to_string(port_) +
           (addr_.starts_with("127.") ? "" : " (not on 127.0.0.0/8: not joined)") +
           " connected=" + (connected_ ? "1" : "0") +
           " device=" + (sn_.empty() ? "-" : sn_) + " hearts=" + hearts_ + " correct=" + correct_ +
           " positions=" + positions_ + "\n";
  } else if (sub == "hearts") {
    return mode(hearts_, {"answer", "ignore"});
  } else if (sub == "correct") {
    return mode(correct_, {"accept", "refuse", "ignore"});
  } else if (sub == "positions") {
    return mode(positions_, {"accept", "ignore"});
  } else if (sub == "a" && w.size() >= 4 && w[2].size() == 6 &&
             w[2].find_first_not_of("0123456789") == std::string::npos) {
    if (!device(sn)) return false;
    const std::string id = next_id();
    queue("/a/" + sn + "/" + w[2] + "/d", id + rest_after(args, 3));
    text = "id=" + kiv::hex_encode(id, kiv::HexCase::Lower, ' ') + "\n";
  } else if ((sub == "d" || sub == "p") && w.size() >= 3) {
    if (!device(sn)) return false;
    const std::string id = next_id();
    queue("/" + sub + "/" + sn + "/d", id + rest_after(args, 2));
    text = "id=" + kiv::hex_encode(id, kiv::HexCase::Lower, ' ') + "\n";
  } else if (sub == "devices" && (w.size() == 2 || (w.size() == 3 && w[2] == "json"))) {
    text = devices_text(w.size() == 3);
  } else if (sub == "publish" && w.size() >= 3 && target.empty()) {
    std::string bytes;
    if (!kiv::hex_decode_separated(rest_after(line, 3), bytes)) {
      text = "bad hex";
      return false;
    }
    queue(w[2], bytes);
  } else if (sub == "received" && (w.size() == 2 || (w.size() == 3 && w[2] == "clear"))) {
    if (w.size() == 3) {
      received_.clear();
    } else {
      for (const auto& r : received_) text += r + "\n";
    }
  } else {
    text = "unknown command or wrong arguments: " + line;
    return false;
  }
  // The command is still accepted; the note only says it waits in the outbox.
  if (!connected_ && (sub == "a" || sub == "d" || sub == "p" || sub == "publish")) {
    text += "queued until the broker is reached\n";
  }
  return true;
}

}  // namespace cloud_sim

namespace cloud_sim {

// Each non-blank line goes to run_ctl as one argument, the same as "cloud_sim ctl <line>". A
// trailing CR is dropped so CRLF input works; run_ctl's result is not checked and the console
// returns 0 at end of input.
int run_console() {
  std::fputs("cloud_sim console: one control command a line (as after \"cloud_sim ctl\"), "
             "for example\n  mqtt a 000001 {\"f\":\"at\",\"c\":[\"AT+CSQ\"]}\n  mqtt received\n"
             "Ctrl-D ends.\n",
             stderr);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run_ctl({line});
  }
  return 0;
}

}  // namespace cloud_sim
