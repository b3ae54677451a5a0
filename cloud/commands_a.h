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

}  // namespace kiv::cloud
