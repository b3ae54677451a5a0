// The three worker threads: connection cycles (main), the queue worker that
// carries out the due work (msg), and the one-second counters (timer).
#include <algorithm>
#include <cstring>
#include <string>

#include "frame.h"
#include "hub.h"
#include "kiv/param.h"
#include "kiv/text.h"
#include "params.h"
#include "reports.h"
#include "session.h"
#include "spread.h"
#include "traffic.h"

namespace kiv::cloud {

std::mutex timer_mutex;
TimerState timer_state;
// Holds 30 until the main thread stores the first cycle's heart time.
std::atomic<int> topic_heart{30};

void heart_reply_received() {
  std::lock_guard<std::mutex> lock(timer_mutex);
  timer_state.heart_cnt = 0;
  timer_state.heart_due = false;
  timer_state.heart_unanswered = 0;
}

namespace {

constexpr unsigned kCyclePause_s = 5;
constexpr unsigned kHubFailedPause_s = 60;
constexpr uint64_t kWorkerTurnMs = 100;
constexpr int kPendingRetryTurns = 300;  // about 30 s of worker turns
constexpr int kOutboxRetryTurns = 50;    // about 5 s after a failed publish

// Any failure of get_param_int gives def, so a missing key and an unreadable one look the same.
int read_int(const char* path, int def) {
  int v = 0;
  return ::get_param_int(path, &v) == 0 ? v : def;
}

// The server of the cycle's service, asked from the hub when unknown; ends
// the process when the hub does not answer.
void first_address(const CloudParam& param) {
  const int service = param.cloud_enable;
  // Service 1 reads and stores server set 1; every other service uses set 2.
  const int keys = service == 1 ? 1 : 2;
  std::string addr;
  int port = 0;
  read_server(keys, addr, port);
  // Address "0" or port 0 mark an unknown server. The hub's answer is stored, so a later cycle
  // finds it without asking again.
  if (addr == "0" || port == 0) {
    say("**********req_addr_from_hub************\n");
    HubAnswer answer{};
    if (cloudkiv_req_addr_from_hub(param.hub_host, param.hub_port, param.sn, &answer, service) !=
        0) {
      CLOUD_LOG(3, "Get address from hub failed! Now exit waiting for restart!");
      // Spread so that routers whose hub failed together do not all restart at once.
      pause_spread_s(kHubFailedPause_s);
      exit_process();
    }
    store_server(keys, answer.addr, answer.port);
    addr = answer.addr;
    port = answer.port;
  }
  CLOUD_LOG(6, "Get cloud -- online : %d\taddr:port : %s:%d", service, addr.c_str(), port);
}

}  // namespace

void* cloudkiv_main_thread(void*) {
  // Only the first cycle starts at once; each later one waits 5 s after the previous session or
  // failed presence step ended.
  for (bool first = true;; first = false) {
    if (!first) {
      say("main thread loop one time\n");
      clock.pause_s(kCyclePause_s);
    }
    check_ping();
    CloudParam param{};
    if (get_cloud_param(&param) != 0) {
      CLOUD_LOG(3, "Get cloud param failed! Now exit waiting for restart!");
      exit_process();
    }
    // seed_spread takes only the first SN; later cycles change nothing.
    seed_spread(param.sn);
    kiv::copy_text(now_phy, param.phy);
    kiv::copy_text(now_ip, param.ip);
    topic_heart = param.heart_time;
    CLOUD_LOG(6, "Get cloud param success!");

    first_address(param);
    // Service 2 reaches the MQTT session only after the UDP presence answers go-online and a
    // broker is obtained; otherwise the loop starts a new cycle.
    if (param.cloud_enable == 2) {
      if (udp_presence(param) != PresenceEnd::GoOnline) {
        continue;
      }
      if (request_broker(param) != 0) {
        continue;
      }
    }
    mqtt_session(param);
  }
}

namespace {

// One queue message of the worker.
void handle_request(long type, CloudRecord& rec, int& report_mode, int& p_cycle_s) {
  switch (type) {
    case kMsgSubscribe: {
      const bool ok = mqtt_subscribe(rec.topic) == 0;
      // The reply reuses the queue handle with the outcome's message type and sends the same
      // record back to the requester.
      kiv::msg_handle reply = cloudkiv_msg_msg;
      reply.mtype = ok ? kMsgSubscribed : kMsgSubscribeFailed;
      kiv::msg_client_send(&reply, &rec, sizeof rec);
      break;
    }
    case kMsgUnsubscribe:
      if (mqtt_unsubscribe(rec.topic) == 0) {
        CLOUD_LOG(6, "Topic %s unsubscribe success!", rec.topic);
      } else {
        CLOUD_LOG(3, "Topic %s unsubscribe failed!", rec.topic);
      }
      break;
    case kMsgPublish: {
      // A zero or negative len publishes no payload bytes; a larger one is cut to kPayloadMax.
      const size_t len = rec.len > 0 ? std::min<size_t>(static_cast<size_t>(rec.len), kPayloadMax) : 0;
      mqtt_publish(rec.topic, rec.payload, len);
      break;
    }
    case kMsgForbid:
      CLOUD_LOG(3, "Receive forbid from kiv cloud! Now exit waiting for restart!");
      // Does not return, so there is no fall-through into the heart reply.
      session_fatal_exit();
    case kMsgHeartReply:
      heart_reply_received();
      break;
    case kMsgFirstPosAccepted: {
      std::lock_guard<std::mutex> lock(timer_mutex);
      timer_state.first_pos_pending = false;
      CLOUD_LOG(6, "[first report pos success!]");
      break;
    }
    case kMsgCorrectOk:
      correct_ok = 1;
      break;
    // Re-reads the worker's own position settings, and raises the flag so the timer re-reads its
    // settings too.
    case kMsgReload: {
      std::lock_guard<std::mutex> lock(timer_mutex);
      timer_state.reload = true;
      report_mode = read_int("kiv_cloud.topic.p_reportMode", 1);
      p_cycle_s = read_int("kiv_cloud.topic.p_cycle_s", 600);
      break;
    }
    case kMsgCorrectFailed:
      correct_failed = 1;
      break;
    default:
      break;
  }
}

// Clears a due-flag after its work, or (keep) restarts its counter so the
// work is tried again on the next turn.
void settle(bool& due, int* counter, bool keep) {
  std::lock_guard<std::mutex> lock(timer_mutex);
  if (keep) {
    if (counter != nullptr) *counter = 0;
  } else {
    due = false;
  }
}

}  // namespace

void* cloudkiv_msg_thread(void*) {
  // The SN names every report topic; without it the worker ends the process.
  const std::string sn = read_sn();
  if (sn.empty()) {
    CLOUD_LOG(3, "get sn error");
    exit_process();
  }
  int report_mode = read_int("kiv_cloud.topic.p_reportMode", 1);
  int p_cycle_s = read_int("kiv_cloud.topic.p_cycle_s", 600);
  int pending_turns = 0;
  int outbox_wait = 0;
  CloudRecord rec{};
  for (;;) {
    clock.pause_ms(kWorkerTurnMs);
    std::memset(&rec, 0, sizeof rec);
    // Non-blocking: 0 means no message this turn, and a negative result ends the process.
    int n = kiv::msg_client_recv_nowait(&cloudkiv_msg_msg, &rec, sizeof rec);
    if (n < 0) {
      CLOUD_LOG(3, "msg thread err,Now exit ,waiting for restart");
      session_fatal_exit();
    }
    if (n > 0) {
      handle_request(cloudkiv_msg_msg.mtype, rec, report_mode, p_cycle_s);
    }

    // A copy taken under the lock, so the work below runs without holding it and the timer keeps
    // counting. Each flag is then cleared through settle on the live state.
    TimerState due;
    {
      std::lock_guard<std::mutex> lock(timer_mutex);
      due = timer_state;
    }
    if (due.data_sample_due) {
      take_data_to_kiv_alarm();
      const int rc = take_data();
      // Only -2 (traffic counters unreadable) keeps the flag for a retry; an unknown or
      // non-cellular route clears it.
      settle(timer_state.data_sample_due, &timer_state.data_sample_cnt, rc == -2);
    }
    if (due.net_sample_due) {
      take_netdev();
      settle(timer_state.net_sample_due, nullptr, false);
    }
    if (due.d_report_due) {
      const int rc = cloud_pubmsg_d(sn.c_str(), "dt");
      // Any failure of the d report keeps it due.
      settle(timer_state.d_report_due, &timer_state.d_report_cnt, rc != 0);
    }
    if (due.net_report_due) {
      cloud_pubmsg_d(sn.c_str(), "n");
      settle(timer_state.net_report_due, nullptr, false);
    }
    if (due.pos_due) {
      // With p_cycle_s 0 nothing is sent, but the flag is still cleared.
      if (p_cycle_s != 0) {
        cloud_pubmsg_p(sn.c_str(), "pUp", report_mode);
      }
      settle(timer_state.pos_due, nullptr, false);
    }
    // While the first position is unaccepted, it is sent again every 300 turns with the previous
    // position cleared, so the duplicate check cannot drop it. kMsgFirstPosAccepted ends this, and
    // so do a result of 2 (no known source) and p_cycle_s 0.
    if (!due.first_pos_pending) {
      pending_turns = 0;
    } else if (++pending_turns >= kPendingRetryTurns) {
      pending_turns = 0;
      CLOUD_LOG(6, "Msg:Is time report pos,last report was failed!");
      {
        std::lock_guard<std::mutex> lock(timer_mutex);
        // The periodic report restarts, so it does not go out right after this one.
        timer_state.pos_cnt = 0;
        timer_state.pos_due = false;
      }
      bool drop = false;
      if (p_cycle_s != 0) {
        reset_prev_position();
        drop = cloud_pubmsg_p(sn.c_str(), "pUp", report_mode) == 2;
      } else {
        drop = true;
        CLOUD_LOG(6, "Msg:not need to report pos,due to p_cycle_s is 0");
      }
      if (drop) {
        std::lock_guard<std::mutex> lock(timer_mutex);
        timer_state.first_pos_pending = false;
      }
      CLOUD_LOG(6, "report pos end");
    }
    if (due.heart_due) {
      // Counted before it leaves: its reply, handled on the MQTT library's
      // thread, may come back before the publish returns.
      uint16_t id = 0;
      {
        std::lock_guard<std::mutex> lock(timer_mutex);
        // The id is the count before this heart: the first heart after a login sends 0, and each
        // unanswered heart counts up.
        id = timer_state.heart_unanswered++;
      }
      const int rc = cloud_pubmsg_h(sn.c_str(), id);
      if (rc == 0) {
        std::lock_guard<std::mutex> lock(timer_mutex);
        timer_state.heart_due = false;
      } else {
        // The flag stays raised, so the next turn, a second later, sends again.
        clock.pause_s(1);
      }
    }
    // Kept outcomes once the cloud has accepted the login; after a failed
    // publish they wait a while instead of trying every turn.
    if (outbox_wait > 0) {
      --outbox_wait;
    } else if (mqtt_connected != 0 && correct_ok != 0 && outbox_pending() > 0 && outbox_flush() < 0) {
      outbox_wait = kOutboxRetryTurns;
    }
  }
}

namespace {

struct TimerSettings {
  Periods periods;
  int monitor = 1;
  int heart = 30;
  int p_cycle_s = 600;
  int pos_en = 0;
};

void read_position_settings(TimerSettings& s) {
  if (::get_param_int("kiv_cloud.topic.p_cycle_s", &s.p_cycle_s) != 0) {
    say("get p_cycle_s error, set as 10min\n");
    s.p_cycle_s = 600;
  }
  // Cycles of 1 to 4 s become 5; 0 or a negative value stays and turns periodic positions off.
  if (s.p_cycle_s >= 1 && s.p_cycle_s <= 4) {
    s.p_cycle_s = 5;
  }
  s.pos_en = read_int("kiv_cloud.topic.p_pos_en", 0);
}

// One counter of the timer: on reaching its period it restarts and raises
// its flag.
void count(int& counter, int period, bool& due) {
  // With period 30, the 30th call raises the flag and restarts the counter at 0.
  if (++counter >= period) {
    counter = 0;
    due = true;
  }
}

}  // namespace

void* cloudkiv_timer_thread(void*) {
  TimerSettings s;
  s.periods = read_periods();
  s.monitor = read_int("kiv_cloud.topic.d_monitor_en", 1);
  s.heart = read_int("kiv_cloud.topic.h_time", 30);
  read_position_settings(s);
  // Starts true so the first disconnected turn resets the counters and logs once.
  bool was_connected = true;  // the first disconnected turn logs once
  bool first_pos_checked = false;
  for (;;) {
    // While disconnected, the report and heart counters restart on the first turn only.
    // first_pos_checked is cleared so each new connection sends a first position.
    if (mqtt_connected == 0) {
      if (was_connected) {
        std::lock_guard<std::mutex> lock(timer_mutex);
        timer_state.d_report_cnt = 0;
        timer_state.net_report_cnt = 0;
        timer_state.heart_cnt = 0;
        CLOUD_LOG(6, "timer: Mqtt is disconnect, stop timer");
      }
      was_connected = false;
      first_pos_checked = false;
      clock.pause_ms(100);
      continue;
    }
    bool reload = false;
    {
      std::lock_guard<std::mutex> lock(timer_mutex);
      reload = timer_state.reload;
      timer_state.reload = false;
    }
    if (reload) {
      s.monitor = read_int("kiv_cloud.topic.d_monitor_en", 1);
      read_position_settings(s);
    }
    // A new connection sends its first heart on the worker's next turn instead of after a full
    // heart period.
    if (!was_connected) {
      std::lock_guard<std::mutex> lock(timer_mutex);
      timer_state.heart_due = true;
      CLOUD_LOG(6, "timer: Mqtt is connect, start timer");
      was_connected = true;
    }
    clock.pause_ms(1000);
    // Held to the end of the iteration, so every counter below moves under one lock; the 1 s pause
    // above happens outside it.
    std::lock_guard<std::mutex> lock(timer_mutex);
    TimerState& t = timer_state;
    // Reports and positions count only after the cloud accepted the correct report; the heart
    // counts from the connection on.
    if (correct_ok != 0) {
      if (s.monitor == 1) {
        count(t.d_report_cnt, s.periods.data_up_s, t.d_report_due);
        count(t.data_sample_cnt, s.periods.data_tk_s, t.data_sample_due);
        count(t.net_report_cnt, s.periods.net_up_s, t.net_report_due);
        count(t.net_sample_cnt, s.periods.net_tk_s, t.net_sample_due);
      }
      if (s.pos_en != 0 && s.p_cycle_s > 0 && ++t.pos_cnt >= s.p_cycle_s) {
        t.pos_cnt = 0;
        // While the first position waits for acceptance, the periodic one is skipped and the
        // worker's retry sends it instead.
        if (t.first_pos_pending) {
          CLOUD_LOG(6, "timer: first report pos was failed,stop report pos by timer");
        } else {
          t.pos_due = true;
        }
      }
      if (!first_pos_checked) {
        first_pos_checked = true;
        // Read fresh from the parameter, not from s.pos_en, once per connection.
        if (read_int("kiv_cloud.topic.p_pos_en", 0) != 0) {
          reset_prev_position();
          t.first_pos_pending = true;
          t.pos_due = true;
          CLOUD_LOG(6, "Is time to report the first pos");
        }
      }
    }
    count(t.heart_cnt, s.heart, t.heart_due);
    // Each day of connected seconds only produces a log line.
    if (++t.day_cnt >= 86400) {
      t.day_cnt = 0;
      CLOUD_LOG(6, "timer: Is time to rereq addr from hub");
    }
  }
}

}  // namespace kiv::cloud
