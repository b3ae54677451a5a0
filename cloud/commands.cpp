// Incoming commands: every received message routed by its topic letter, the
// d and p queries, the heart reply and the a-commands with their answers.
// The MQTT library's callback thread does only what cannot wait
// (take_received_now); the rest runs on the command thread. Answers and
// control events go to the worker through the queue, settings straight to
// the store.
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud_json.h"
#include "commands.h"
#include "commands_a.h"
#include "kiv/param.h"
#include "reports.h"
#include "session.h"
#include "traffic.h"
#include "transfer.h"

namespace kiv::cloud {
namespace {

constexpr uint64_t kSettlePauseMs = 100;

// Back-off before answering the n-th refused "correct" (entries 1..3 used).
constexpr int timer_table[] = {5, 5, 5, 75, 145, 215, 285, 355, 425, 495, 600, 600, 600, 600, 600};
constexpr int kCorrectAttempts = 3;
std::atomic<int> mqtt_correct_cnt{0};

int post_control(const kiv::msg_handle* handle, long type) {
  kiv::msg_handle h = *handle;
  h.mtype = type;
  CloudRecord rec{};
  return cloudkiv_send(&h, &rec, sizeof rec);
}

int post_answer(kiv::msg_handle* handle, const CloudRecord& ans) {
  handle->mtype = kMsgPublish;
  return cloudkiv_send(handle, &ans, sizeof ans);
}

// "e" as the server sent it; -1 when absent or no number.
int server_verdict(const cJSON* msg) {
  int e = -1;
  return json_int(msg, "e", e) ? e : -1;
}

// Parses a d or p message and tells what the server said of the device's
// last message ("e"); null when the payload is no JSON.
Json open_query(const CloudRecord& rec, char letter, int& e) {
  Json msg(cJSON_Parse(record_json(rec).c_str()));
  if (!msg) {
    say("%c:err\n", letter);
    return msg;
  }
  e = server_verdict(msg.get());
  if (e == 1) {
    say("%c: oops!!!\n", letter);
    CLOUD_LOG(3, "TOPIC%c: err", letter == 'd' ? 'D' : 'P');
  } else if (e == 0) {
    say("%c: e=0\n", letter);
  }
  return msg;
}

int cloud_deal_topich(kiv::msg_handle* handle) {
  say("has recv cluod heart reply\n");
  return post_control(handle, kMsgHeartReply);
}

int cloud_deal_topicd(kiv::msg_handle* handle, const CloudRecord& rec) {
  int e = -1;
  Json msg = open_query(rec, 'd', e);
  if (!msg) return -1;
  std::string f;
  json_text(msg.get(), "f", f);
  if (f == "qdt") {
    char type[16];
    get_netdev(type, sizeof type);
    if (std::strcmp(type, "cellular") != 0) {
      say("not 4g network\n");
      return 0;
    }
  } else if (f != "qn") {
    say("d: f not discern\n");
    return 0;
  }
  CloudRecord ans;
  if (cloud_mkmsg_d(rec, ans, f.c_str()) != 0) return -1;
  return post_answer(handle, ans);
}

int cloud_deal_topicp(kiv::msg_handle* handle, const CloudRecord& rec) {
  int e = -1;
  Json msg = open_query(rec, 'p', e);
  if (!msg) return -1;
  if (e == 0) {
    post_control(handle, kMsgFirstPosAccepted);
  } else if (e == 2) {
    CLOUD_LOG(3, "TOPICP: wrong format");
  }
  std::string f;
  if (!json_text(msg.get(), "f", f) || f != "pQue") {
    say("p: f not discern\n");
    return 0;
  }
  CloudRecord ans;
  if (cloud_mkmsg_p(rec, ans, "pQue", 1) != 0) return -1;
  return post_answer(handle, ans);
}

// Publishes the answer of an a-command under its own name.
int answer_a(kiv::msg_handle* handle, const CloudRecord& req, const char* name, const AOutcome& out) {
  CloudRecord ans;
  if (!out.fits) {
    CLOUD_LOG(3, "at message recv too long");
    return -1;
  }
  if (cloud_mkmsg_a(req, ans, name, out.answer.c_str(), out.error, out.info.c_str()) != 0) {
    return -1;
  }
  return post_answer(handle, ans);
}

// The position report that follows switching position reporting on.
int publish_first_position(kiv::msg_handle* handle, const CloudRecord& req) {
  CloudRecord tmpl{};
  std::snprintf(tmpl.topic, sizeof tmpl.topic, "/p/%s/d", topic_segment(req.topic, 1).c_str());
  tmpl.payload[0] = kReportId[0];
  tmpl.payload[1] = kReportId[1];
  tmpl.len = 2;
  CloudRecord ans;
  if (cloud_mkmsg_p(tmpl, ans, "pUp", 1) != 0) return -1;
  return post_answer(handle, ans);
}

int dispatch_a(kiv::msg_handle* handle, const CloudRecord& req, const cJSON* msg, const std::string& f) {
  const cJSON* c = json_member(msg, "c");
  AOutcome out;
  auto run = [&](int (*deal)(const cJSON*, AOutcome&)) {
    if (c == nullptr) {
      out = AOutcome{"{}", 1, "err"};
      return;
    }
    deal(c, out);
  };
  if (f == "upReport" || f == "dfReport" || f == "ulfReport") {
    CLOUD_LOG(6, "PUBLICA: upReport/dfReport/ulfReport:");
    return 0;
  }
  if (f == "correct") {
    say("in to correct\n");
    run(topica_deal_correct);
    return answer_a(handle, req, "correct", out);
  }
  if (f == "pos") {
    run(topica_deal_pos);
    if (out.switched_on) publish_first_position(handle, req);
    int rc = answer_a(handle, req, "pos", out);
    clock.pause_ms(kSettlePauseMs);
    post_control(handle, kMsgReload);
    return rc;
  }
  if (f == "dev") {
    run(topica_deal_dev);
    int rc = answer_a(handle, req, "dev", out);
    clock.pause_ms(kSettlePauseMs);
    post_control(handle, kMsgReload);
    return rc;
  }
  if (f == "at") {
    run(topica_deal_at);
    return answer_a(handle, req, "at", out);
  }
  if (f == "s") {
    run(topica_deal_s);
    int rc = answer_a(handle, req, "s", out);
    if (out.error == 0) {
      clock.pause_ms(kSettlePauseMs);
      post_control(handle, kMsgForbid);
    }
    return rc;
  }
  if (f == "owp") {
    run(topica_deal_owp);
    return answer_a(handle, req, "owp", out);
  }
  if (f == "up" || f == "ulf") {
    const bool up = f == "up";
    if (up && is_upgrade) {
      say("upgrade in progress: \"up\" not answered\n");
      return 0;
    }
    FileServer server{};
    char info[50] = {};
    if (c == nullptr) {
      out = AOutcome{"{}", 1, "err"};
    } else {
      if (up) {
        topica_deal_up(c, server, out.error, info, sizeof info);
      } else {
        topica_deal_ulf(c, server, out.error, info, sizeof info);
      }
      out.answer = "{}";
      out.info = info;
    }
    int rc = answer_a(handle, req, f.c_str(), out);
    if (c == nullptr) return rc;
    if (out.error == 0) {
      if ((up ? start_upgrade(server, req) : start_log_upload(server, req)) != 0) {
        CLOUD_LOG(3, "%s: the transfer thread did not start", f.c_str());
      }
    } else {
      publish_a_report(req, up ? "upReport" : "ulfReport", up ? 3 : 1, info);
    }
    return rc;
  }
  CLOUD_LOG(6, "TOPICA: js_f->valuestring=%.64s", f.c_str());
  return 0;
}

// Whether the server's acceptance ("e":0) of an a-message is still to be
// posted, or was taken on the callback thread already.
enum class Verdict { Post, Taken };

int cloud_deal_topica(kiv::msg_handle* handle, const CloudRecord& rec, Verdict verdict) {
  Json msg(cJSON_Parse(record_json(rec).c_str()));
  if (!cJSON_IsObject(msg.get())) {
    CLOUD_LOG(3, "TOPICA: err");
    return -1;
  }
  std::string f, info;
  json_text(msg.get(), "f", f);
  const int e = server_verdict(msg.get());
  if (e == 1) {
    say("a: oops!!!\n");
    CLOUD_LOG(3, "TOPICA: err");
    if (json_text(msg.get(), "i", info) && info == "Not found device") {
      if (::set_param_string("kiv_cloud.status.kiv_cloud_enable", "2") != 0) {
        CLOUD_LOG(3, "reset kiv_cloud_enable to 2 failed");
        return -1;
      }
      forget_servers();
      CLOUD_LOG(6, "get: not found device, back to udp");
      clock.pause_ms(kSettlePauseMs);
      return post_control(handle, kMsgForbid);
    }
    if (f == "correct") {
      const int refused = mqtt_correct_cnt.fetch_add(1) + 1;
      if (refused > kCorrectAttempts) {
        return post_control(handle, kMsgCorrectFailed);
      }
      clock.pause_s(static_cast<unsigned>(timer_table[refused]));
    }
  } else if (e == 0 && verdict == Verdict::Post) {
    say("a: e=0\n");
    post_control(handle, kMsgCorrectOk);
  }
  return dispatch_a(handle, rec, msg.get(), f);
}

// The topic letter of a record; '\0' for an empty topic.
char topic_letter(const CloudRecord& rec) { return rec.topic[0] == '\0' ? '\0' : rec.topic[1]; }

int route(kiv::msg_handle* handle, CloudRecord* rec, Verdict verdict) {
  if (handle == nullptr || rec == nullptr) return -1;
  rec->topic[sizeof rec->topic - 1] = '\0';
  if (rec->len < 0 || static_cast<size_t>(rec->len) > kPayloadMax) {
    rec->len = rec->len < 0 ? 0 : static_cast<int32_t>(kPayloadMax);
  }
  say("--topic deal:%d\n", rec->len);
  say("--topic deal:%s\n", rec->topic);
  say("--topic deal msg_type:%ld\n", handle->mtype);
  handle->mtype = kMsgPublish;
  switch (topic_letter(*rec)) {
    case 'd': return cloud_deal_topicd(handle, *rec);
    case 'a': return cloud_deal_topica(handle, *rec, verdict);
    case 'p': return cloud_deal_topicp(handle, *rec);
    case 'h': return cloud_deal_topich(handle);
    default: return -1;
  }
}

}  // namespace

int cloudkiv_message_handle(kiv::msg_handle* handle, CloudRecord* rec) {
  return route(handle, rec, Verdict::Post);
}

int handle_queued_message(kiv::msg_handle* handle, CloudRecord* rec) {
  return route(handle, rec, Verdict::Taken);
}

bool take_received_now(const CloudRecord& rec) {
  switch (topic_letter(rec)) {
    case 'h':
      say("has recv cluod heart reply\n");
      heart_reply_received();
      return false;
    case 'a': {
      // Parsed once more here: a small price for never leaving the link
      // loop waiting behind a backlog of commands.
      Json msg(cJSON_Parse(record_json(rec).c_str()));
      if (cJSON_IsObject(msg.get()) && server_verdict(msg.get()) == 0) {
        say("a: e=0\n");
        note_correct_accepted();
      }
      return true;
    }
    case '\0': return false;
    default: return true;
  }
}

}  // namespace kiv::cloud
