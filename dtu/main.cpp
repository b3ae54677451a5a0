// kiv_dtu: start-up in a fixed order, one function per step, then the
// once-a-second supervision until SIGQUIT or SIGTERM (or SIGINT) asks the
// process to end; it then ends with status 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base_station.h"
#include "dtu.h"
#include "gps.h"
#include "httpclient.h"
#include "server_channels.h"
#include "kiv/daemon.h"
#include "kiv/profile.h"

namespace kiv::dtu {
namespace {

SocketTaskArg g_serial_arg;
SocketTaskArg g_channel_args[kDtuChannels];
constexpr const char* kChannelThreadNames[kDtuChannels] = {"socket A", "socket B", "socket C", "socket D"};

// Threads run detached for the life of the process. One that ends (the
// serial thread without its device, the TCP server after the stop) leaves
// the others running: only the stop ends the daemon.
kiv::ThreadGroup g_threads;

void install_signal_handlers() {
  kiv::install_stop_handlers({SIGQUIT, SIGTERM, SIGINT});
  // A peer that resets its connection must not end the process: a send on
  // such a socket fails with EPIPE instead.
  kiv::ignore_sigpipe();
}

void reset_run_state(DtuConfig* cfg) {
  cfg->nodata_counter = 0;
  cfg->mcu_version = 0;
  g_start_time = std::time(nullptr);
}

void announce_channels_down() {
  for (int n = 1; n <= kDtuChannels; ++n) {
    send_link_alarm(n, "off");
  }
}

void start_thread(const char* name, void* (*fn)(void*), void* arg) {
  g_threads.start(name, [fn, arg] { fn(arg); });
}

void start_serial_threads(DtuConfig* cfg) {
  g_serial_arg = SocketTaskArg{0, 0, static_cast<uint8_t>(cfg->wkmod), cfg};
  start_thread("serial", serial_thread, &g_serial_arg);
  start_thread("watchdog", watchdog_thread, nullptr);
}

void handshake(DtuConfig* cfg) {
  dtu_sleep_ms(500);
  mcu_handshake(cfg);
}

void start_base_station(BaseStationConfig* bs) {
  if (bs->enable == 1) {
    start_thread("base station", base_station_thread, bs);
  }
}

void start_gps() { start_thread("gps", gps_thread, nullptr); }

void start_channel(int index, DtuConfig* cfg) {
  SocketTaskArg& arg = g_channel_args[index];
  arg = SocketTaskArg{static_cast<uint8_t>(index), static_cast<uint8_t>(cfg->channel[index].type),
                      static_cast<uint8_t>(cfg->wkmod), cfg};
  switch (cfg->channel[index].type) {
    case CH_TCPC:
      start_thread(kChannelThreadNames[index], tcp_client_thread, &arg);
      break;
    case CH_UDPC:
    case CH_UDPS:
      start_thread(kChannelThreadNames[index], udp_thread, &arg);
      break;
    case CH_TCPS:
      if (index == 0) {
        start_thread(kChannelThreadNames[index], tcp_server_thread, &arg);
      }
      break;
    default:
      break;
  }
}

void start_channels(DtuConfig* cfg) {
  if (cfg->wkmod == WKMOD_HTTPD) {
    DTU_LOG(6, "DTU work mode is HTTP.");
    g_channel_args[0] = SocketTaskArg{0, 0, 0, cfg};
    start_thread("http client", http_client_thread, &g_channel_args[0]);
    return;
  }
  for (int i = 0; i < kDtuChannels; ++i) {
    if (cfg->channel[i].enable == 1) {
      DTU_LOG(6, "socket%c is enable", 'A' + i);
      start_channel(i, cfg);
    }
  }
}

// Once a second until the stop, which ends the wait at once.
void supervise(DtuConfig* cfg) {
  while (!kiv::stop_requested()) {
    supervision_pass(cfg);
    kiv::wait_for_stop(g_clock.scaled_ms(1000));
  }
}

// The serial, watchdog and channel threads run until the process ends and
// may sit in a connect, a name lookup or a paced write to the MCU. Returning
// from main would run the exit handlers (log secrets, dispatch buffers)
// under them; so what must reach its destination is flushed and the process
// ends at once, with every thread still intact.
[[noreturn]] void end_process() {
  DTU_LOG(6, "kiv_dtu stopping");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

[[noreturn]] void run() {
  kiv::set_program_profile(kiv::Profile::Dtu);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_signal_handlers();
  load_dtu_config(&g_dtu_config, &g_base_station);
  reset_run_state(&g_dtu_config);
  announce_channels_down();
  start_serial_threads(&g_dtu_config);
  handshake(&g_dtu_config);
  if (!kiv::stop_requested()) {
    start_base_station(&g_base_station);
    start_gps();
    start_channels(&g_dtu_config);
  }
  supervise(&g_dtu_config);
  end_process();
}

}  // namespace kiv::dtu

int main() { kiv::dtu::run(); }
