/*
 * Keeps three SMS counters and turns a supervision state into a phase word, which
 * publish_lte_status hands to a stats publisher named "kiv_lte". counted_sms_step counts each
 * received message before forwarding to sms_command_step, so messages whose command fails are
 * counted too. Sends are counted by whoever calls count_sms_send with the module's confirmation
 * result.
 */
#include "status_file.h"

#include <cstdint>
#include <string>

#include "kiv/stats_file.h"

namespace kiv::lte {
namespace {

// The loop is single-threaded, and so are these counters.
uint64_t g_sms_sent = 0;
uint64_t g_sms_failed = 0;
uint64_t g_sms_received = 0;

}  // namespace

const char* link_phase(int32_t state) {
  switch (state) {
    case DETECT:
    case RESET:
    case POWER_ON:
    case INIT:
      return "detecting";
    case GET_IMEI:
    case CHECK_SIM:
    case GET_ICCID:
    case GET_CNUM:
    case GET_IMSI:
      return "sim";
    case SET_APN:
    case WAIT_REG:
      return "registering";
    case GET_NETINFO:
      return "registered";
    case DIAL:
      return "dialing";
    case ONLINE:
      return "online";
    // Any state not listed reads as "detecting".
    default:
      return "detecting";
  }
}

void count_sms_send(bool confirmed) { ++(confirmed ? g_sms_sent : g_sms_failed); }

bool counted_sms_step(ModuleInfo* mi, std::string_view line, std::string_view rest, const char* raw) {
  ++g_sms_received;
  return sms_command_step(mi, line, rest, raw);
}

void publish_lte_status(const LteDaemon& d) {
  static kiv::StatsPublisher publisher("kiv_lte");
  publisher.publish({
      {"state", link_phase(d.link.state)},
      {"sms_sent", std::to_string(g_sms_sent)},
      {"sms_failed", std::to_string(g_sms_failed)},
      {"sms_received", std::to_string(g_sms_received)},
  });
}

}  // namespace kiv::lte
