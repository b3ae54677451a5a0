// The a-command handlers: each takes the command's "c" and fills the
// outcome that the dispatcher answers under the command's own name.
#pragma once
#include <string>

#include "cloud_json.h"

namespace kiv::cloud {

struct AOutcome {
  std::string answer = "{}";  // JSON text of "c"
  int error = 0;
  std::string info;           // "i", left out when empty
  bool switched_on = false;   // "pos": position reporting went from off to on
  bool fits = true;           // false: the answer grew past what one message holds
};

// Clears the stored servers (after status.kiv_cloud_enable became 2): the
// next start keeps a UDP presence and asks the hub again.
void forget_servers();

inline constexpr size_t kInfoMax = 49;

int topica_deal_s(const cJSON* c, AOutcome& out);
int topica_deal_at(const cJSON* c, AOutcome& out);
int topica_deal_dev(const cJSON* c, AOutcome& out);
int topica_deal_pos(const cJSON* c, AOutcome& out);
int topica_deal_correct(const cJSON* c, AOutcome& out);
int topica_deal_owp(const cJSON* c, AOutcome& out);

// The tunnel request to the web tunnel service (52 bytes, host order).
struct OwpRequest {
  int32_t command;
  char session_id[20];  // not terminated when 20 characters long
  char server[20];      // terminated
  uint16_t port;
  uint16_t pad;
  int32_t result;
};
static_assert(sizeof(OwpRequest) == 52, "tunnel request record");
inline constexpr int32_t kOwpOpen = 1;
inline constexpr size_t kOwpServerMax = sizeof(OwpRequest::server) - 1;

}  // namespace kiv::cloud
