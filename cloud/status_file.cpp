/*
 * Counts MQTT publishes by the kind their topic names, and UDP hearts sent. publish_cloud_status
 * gathers those counts with the link, upgrade, upload and outbox state into one field list for the
 * kiv_cloud stats publisher. The counters are atomics, so note_publish and note_udp_heart can be
 * called from any thread without a lock while publish_cloud_status reads them.
 */
#include "status_file.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "kiv/stats_file.h"
#include "reports.h"
#include "session.h"
#include "transfer.h"

namespace kiv::cloud {
namespace {

struct Kind {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<int64_t> last_time{0};  // seconds since 1970 of the last one the broker took
};

Kind g_mqtt_heart;
Kind g_report_d;
Kind g_report_p;
Kind g_answer;
Kind g_udp_heart;

Kind* kind_of(const char* topic) {
  // Only topics shaped "/x/..." count: "/h/SN/u" maps to the heart counters, while "/hx/..." or
  // "/" give null and are ignored. The topic[1] test stops the read before topic[2] on a
  // one-character topic.
  if (topic == nullptr || topic[0] != '/' || topic[1] == '\0' || topic[2] != '/') return nullptr;
  switch (topic[1]) {
    case 'h': return &g_mqtt_heart;
    case 'd': return &g_report_d;
    case 'p': return &g_report_p;
    case 'a': return &g_answer;
    default: return nullptr;
  }
}

void count(Kind& k, bool ok) {
  if (ok) {
    k.sent.fetch_add(1);
    // A failure leaves last_time alone, so it stays 0 until the broker takes the first one.
    k.last_time.store(static_cast<int64_t>(std::time(nullptr)));
  } else {
    k.failed.fetch_add(1);
  }
}

void put(kiv::StatsFields& f, const char* prefix, const Kind& k) {
  const std::string p(prefix);
  f.emplace_back(p + "_sent", std::to_string(k.sent.load()));
  f.emplace_back(p + "_failed", std::to_string(k.failed.load()));
  f.emplace_back(p + "_last", std::to_string(k.last_time.load()));
}

}  // namespace

void note_publish(const char* topic, bool ok) {
  if (Kind* k = kind_of(topic)) count(*k, ok);
}

void note_udp_heart() { count(g_udp_heart, true); }

void publish_cloud_status(bool now) {
  static kiv::StatsPublisher publisher("kiv_cloud");
  kiv::StatsFields f;
  f.emplace_back("mqtt_connected", mqtt_connected.load() != 0 ? "1" : "0");
  f.emplace_back("upgrade_running", is_upgrade.load() != 0 ? "1" : "0");
  const LogUploadCounts uploads = log_upload_counts();
  f.emplace_back("uploads_running", std::to_string(uploads.running));
  f.emplace_back("uploads_waiting", std::to_string(uploads.waiting));
  f.emplace_back("outcomes_kept", std::to_string(outbox_pending()));
  put(f, "udp_heart", g_udp_heart);
  put(f, "mqtt_heart", g_mqtt_heart);
  put(f, "report_d", g_report_d);
  put(f, "report_p", g_report_p);
  put(f, "answer", g_answer);
  publisher.publish(f, now ? 0 : 1000);
}

}  // namespace kiv::cloud
