// Process-wide records of kiv_dtu and the clock of its built-in pauses.

#include "dtu.h"

namespace kiv::dtu {

DtuConfig g_dtu_config;
BaseStationConfig g_base_station;
SocketRuntime g_socket[kDtuChannels];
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

}  // namespace

constinit kiv::ScaledClock g_clock{"KIV_DTU_TIME_DIVISOR"};

}  // namespace kiv::dtu
