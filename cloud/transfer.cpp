// Remote upgrade and log upload. Placeholder until the transfers land: every
// command is refused.
#include <cstdio>

#include "cloud.h"

namespace cloud {

std::atomic<uint8_t> is_upgrade{0};

int topica_deal_up(const cJSON*, FileServer&, int& error, char* info, size_t info_size) {
  error = 1;
  std::snprintf(info, info_size, "%s", "not supported");
  return 0;
}
int topica_deal_ulf(const cJSON*, FileServer&, int& error, char* info, size_t info_size) {
  error = 1;
  std::snprintf(info, info_size, "%s", "not supported");
  return 0;
}
int start_upgrade(const FileServer&, const CloudRecord&) { return -1; }
int start_log_upload(const FileServer&, const CloudRecord&) { return -1; }

}  // namespace cloud
