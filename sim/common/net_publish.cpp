/*
 * Runs the netpublish.sh script uncaptured, allowing it thirty seconds, and returns whether the
 * run succeeded.
 */
#include "net_publish.h"

#include "kiv/process.h"

namespace simcommon {

bool publish_network() {
  kiv::RunOptions opt;
  opt.capture = false;
  opt.timeout_ms = 30000;
  return kiv::run_program({"sh", KIV_SIM_PLATFORM_DIR "/lib/netpublish.sh"}, opt).ok();
}

}  // namespace simcommon
