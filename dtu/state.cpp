// Process-wide records of kiv_dtu and the pause helper every thread uses.
#include <cstdlib>

#include "dtu.h"
#include "kiv/time.h"

DtuConfig g_dtu_config;
BaseStationConfig g_base_station;
SocketRuntime g_socket[kDtuChannels];
std::atomic<uint8_t> g_exit{0};
std::atomic<int32_t> g_server_stop{0};
time_t g_start_time = 0;

namespace {

// Names of the channel sockets in log lines (defined after g_socket, so
// they are set once g_socket exists).
struct ChannelSocketNames {
  ChannelSocketNames() {
    static const char* const kLink[kDtuChannels] = {"socket[A]", "socket[B]", "socket[C]", "socket[D]"};
    static const char* const kClient[kServerClients] = {
        "socket[A] client 1", "socket[A] client 2", "socket[A] client 3", "socket[A] client 4",
        "socket[A] client 5", "socket[A] client 6", "socket[A] client 7", "socket[A] client 8"};
    for (int i = 0; i < kDtuChannels; ++i) g_socket[i].link.set_name(kLink[i]);
    for (int i = 0; i < kServerClients; ++i) g_socket[0].clients[i].set_name(kClient[i]);
  }
} g_channel_socket_names;

uint64_t time_divisor() {
  const char* text = std::getenv("KIV_DTU_TIME_DIVISOR");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0' || v == 0 || v > 100000) return 1;
  return static_cast<uint64_t>(v);
}

}  // namespace

uint64_t dtu_scaled_ms(uint64_t ms) {
  uint64_t scaled = ms / time_divisor();
  return (ms > 0 && scaled == 0) ? 1 : scaled;
}

void dtu_sleep_ms(uint64_t ms) { kiv::sleep_ms(dtu_scaled_ms(ms)); }
