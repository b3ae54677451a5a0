// kiv_dtu's counters for people watching the device: bytes and blocks each
// way per channel, blocks dropped, and the serial side's totals, published
// in /tmp/kiv_stats/kiv_dtu (see kiv/stats_file.h) by the supervision loop.
#include "status_file.h"

#include <atomic>
#include <cinttypes>
#include <string>

#include "dtu.h"
#include "kiv/stats_file.h"
#include "kiv/time.h"

namespace kiv::dtu {

namespace {

struct Counter {
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> bytes{0};
  void add(size_t length) {
    blocks.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(length, std::memory_order_relaxed);
  }
};

Counter g_from_serial;                  // data blocks the serial device sent
Counter g_to_serial;                    // network blocks written to the serial device
Counter g_from_net[kDtuChannels];       // the same, by the channel they came from
std::atomic<uint64_t> g_serial_skipped{0};

void put(kiv::StatsFields& f, const std::string& key, uint64_t value) { f.emplace_back(key, std::to_string(value)); }

}  // namespace

void count_serial_block(size_t length) { g_from_serial.add(length); }

void count_network_block(int index, size_t length) {
  g_to_serial.add(length);
  if (index >= 0 && index < kDtuChannels) g_from_net[index].add(length);
}

void set_serial_skipped(uint64_t bytes) { g_serial_skipped.store(bytes, std::memory_order_relaxed); }

void publish_dtu_status() {
  static kiv::StatsPublisher publisher("kiv_dtu");
  kiv::StatsFields f;
  put(f, "serial_received_blocks", g_from_serial.blocks);
  put(f, "serial_received_bytes", g_from_serial.bytes);
  put(f, "serial_sent_blocks", g_to_serial.blocks);
  put(f, "serial_sent_bytes", g_to_serial.bytes);
  put(f, "serial_skipped_bytes", g_serial_skipped.load(std::memory_order_relaxed));
  for (int i = 0; i < kDtuChannels; ++i) {
    const std::string p = std::string("sock") + static_cast<char>('a' + i) + "_";
    SocketRuntime& rt = g_socket[i];
    uint64_t sent_blocks = rt.link.sent_blocks(), sent_bytes = rt.link.sent_bytes();
    uint64_t dropped_blocks = rt.link.dropped_blocks(), dropped_bytes = rt.link.dropped_bytes();
    int clients = 0;
    for (const ChannelSocket& c : rt.clients) {
      sent_blocks += c.sent_blocks();
      sent_bytes += c.sent_bytes();
      dropped_blocks += c.dropped_blocks();
      dropped_bytes += c.dropped_bytes();
      clients += c.is_open() ? 1 : 0;
    }
    put(f, p + "sent_blocks", sent_blocks);
    put(f, p + "sent_bytes", sent_bytes);
    put(f, p + "received_blocks", g_from_net[i].blocks);
    put(f, p + "received_bytes", g_from_net[i].bytes);
    put(f, p + "dropped_blocks", dropped_blocks);
    put(f, p + "dropped_bytes", dropped_bytes);
    if (i == 0 && g_dtu_config.channel[0].type == CH_TCPS) put(f, p + "clients", static_cast<uint64_t>(clients));
  }
  publisher.publish(f);
}

}  // namespace kiv::dtu
