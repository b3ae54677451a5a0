// kiv_lte's own status for people watching the device, published in
// /tmp/kiv_stats/kiv_lte (see kiv/stats_file.h): where the link supervision
// stands and how many SMS went each way.
#pragma once
#include <string_view>

#include "supervisor.h"

namespace kiv::lte {

// The word for a supervision state: "detecting", "sim", "registering",
// "registered", "dialing" or "online".
const char* link_phase(int32_t state);
// Counts one SMS send request: confirmed by the module or not.
void count_sms_send(bool confirmed);
// The SMS line hook: counts the received message, then runs the SMS command step.
bool counted_sms_step(ModuleInfo* mi, std::string_view line, std::string_view rest, const char* raw);
// Writes the status when it changed (at most once a second).
void publish_lte_status(const LteDaemon& d);

}  // namespace kiv::lte
