// kiv_dtu: start-up in a fixed order, one function per step, then the
// once-a-second supervision until SIGQUIT or SIGTERM (or SIGINT) asks the
// process to end; it then ends with status 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base_station.h"
#include "dtu.h"
#include "gps.h"
#include "httpclient.h"
#include "server_channels.h"
#include "kiv/profile.h"

namespace kiv::dtu {
namespace {

SocketTaskArg g_serial_arg;
SocketTaskArg g_channel_args[kDtuChannels];

void on_exit_signal(int sig) {
  if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
    g_server_stop = 1;
    g_exit = 1;
  }
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A peer that resets its connection must not end the process: a send on
  // such a socket fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

void reset_run_state(DtuConfig* cfg) {
  g_exit = 0;
  cfg->nodata_counter = 0;
  cfg->mcu_version = 0;
  g_start_time = std::time(nullptr);
}

void announce_channels_down() {
  for (int n = 1; n <= kDtuChannels; ++n) {
    send_link_alarm(n, "off");
  }
}

// Threads run detached for the life of the process.
bool start_thread(void* (*fn)(void*), void* arg) {
  pthread_t tid;
  if (pthread_create(&tid, nullptr, fn, arg) != 0) {
    return false;
  }
  pthread_detach(tid);
  return true;
}

void start_serial_threads(DtuConfig* cfg) {
  g_serial_arg = SocketTaskArg{0, 0, static_cast<uint8_t>(cfg->wkmod), cfg};
  start_thread(serial_thread, &g_serial_arg);
  start_thread(watchdog_thread, nullptr);
}

void handshake(DtuConfig* cfg) {
  dtu_sleep_ms(500);
  mcu_handshake(cfg);
}

void start_base_station(BaseStationConfig* bs) {
  if (bs->enable == 1) {
    start_thread(base_station_thread, bs);
  }
}

void start_gps() { start_thread(gps_thread, nullptr); }

void start_channel(int index, DtuConfig* cfg) {
  SocketTaskArg& arg = g_channel_args[index];
  arg = SocketTaskArg{static_cast<uint8_t>(index), static_cast<uint8_t>(cfg->channel[index].type),
                      static_cast<uint8_t>(cfg->wkmod), cfg};
  switch (cfg->channel[index].type) {
    case CH_TCPC:
      start_thread(tcp_client_thread, &arg);
      break;
    case CH_UDPC:
    case CH_UDPS:
      start_thread(udp_thread, &arg);
      break;
    case CH_TCPS:
      if (index == 0) {
        start_thread(tcp_server_thread, &arg);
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
    start_thread(http_client_thread, &g_channel_args[0]);
    return;
  }
  for (int i = 0; i < kDtuChannels; ++i) {
    if (cfg->channel[i].enable == 1) {
      DTU_LOG(6, "socket%c is enable", 'A' + i);
      start_channel(i, cfg);
    }
  }
}

void supervise(DtuConfig* cfg) {
  while (g_exit == 0) {
    supervision_pass(cfg);
    dtu_sleep_ms(1000);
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
  if (g_exit == 0) {
    start_base_station(&g_base_station);
    start_gps();
    start_channels(&g_dtu_config);
  }
  supervise(&g_dtu_config);
  end_process();
}

}  // namespace kiv::dtu

int main() { kiv::dtu::run(); }
