// The once-a-second supervision of kiv_dtu: link flag files, link alarms
// through kiv_altsend, and the no-data reboot.
#include <cstdio>
#include <string>

#include "dtu.h"
#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "status_file.h"

namespace kiv::dtu {

namespace {

constexpr const char* kFlagFiles[kDtuChannels] = {"/tmp/sockalk", "/tmp/sockblk", "/tmp/sockclk",
                                                  "/tmp/sockdlk"};
constexpr const char* kEventNames[kDtuChannels] = {"socka", "sockb", "sockc", "sockd"};
// A program that does not end is not allowed to stop the supervision.
constexpr int kProgramTimeoutMs = 10000;

// Replaced whole, so a reader never sees a flag file empty or half written.
void write_flag_file(int index, bool up) {
  kiv::replace_file(kiv::sys_path(kFlagFiles[index]), up ? "ON" : "OFF");
}

}  // namespace

int send_link_alarm(int channel, const char* word) {
  if (channel < 1 || channel > kDtuChannels || word == nullptr) {
    return -1;
  }
  kiv::RunOptions opt;
  opt.capture = false;
  opt.timeout_ms = kProgramTimeoutMs;
  kiv::RunResult r = kiv::run_program({"kiv_altsend", "-n", kEventNames[channel - 1], "-m", word}, opt);
  return r.started ? 0 : -1;
}

void report_link_state(int index) {
  if (index < 0 || index >= kDtuChannels) {
    return;
  }
  SocketRuntime& rt = g_socket[index];
  const uint8_t state = rt.link_state.load();
  write_flag_file(index, state == LINK_UP);
  if (state != rt.reported_state.load()) {
    send_link_alarm(index + 1, state == LINK_UP ? "on" : "off");
    rt.reported_state = state;
  }
}

void supervision_pass(DtuConfig* cfg) {
  for (int i = 0; i < kDtuChannels; ++i) {
    report_link_state(i);
  }
  publish_dtu_status();
  if (cfg->nodata_rcen != 0) {
    bool any_enabled = false;
    for (const DtuChannelConfig& ch : cfg->channel) {
      any_enabled = any_enabled || ch.enable == 1;
    }
    if (any_enabled) {
      cfg->nodata_counter++;
    }
    std::printf("No data restart counter = %u\n", cfg->nodata_counter.load());
    if (cfg->nodata_counter > cfg->nodata_rstim) {
      cfg->nodata_counter = 0;
      DTU_LOG(6, "socket not receive data on time, restart system!");
      kiv::RunOptions opt;
      opt.capture = false;
      opt.timeout_ms = kProgramTimeoutMs;
      kiv::run_program({"reboot.sh", "none_sleep"}, opt);
    }
    std::fflush(stdout);
  }
}

}  // namespace kiv::dtu
