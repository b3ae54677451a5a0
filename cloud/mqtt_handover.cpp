// Where the MQTT session of a connection cycle begins: the broker's address
// is stored for service 1 when this runs. Login, subscriptions and the link
// loop are not part of this build; the cycle waits and starts again, so the
// agent keeps probing, asking the hub and keeping its settings current.
#include <string>

#include "cloud.h"

namespace cloud {

namespace {
constexpr unsigned kNoSessionPause_s = 60;
}

void mqtt_session(const CloudParam& param) {
  (void)param;
  std::string addr;
  int port = 0;
  read_server(1, addr, port);
  CLOUD_LOG(6, "start to online mqtt server");
  CLOUD_LOG(6, "mqtt_url: [tcp://%s:%d]\n", addr.c_str(), port);
  CLOUD_LOG(5, "mqtt session is not available in this build, next cycle in %u s", kNoSessionPause_s);
  pause_s(kNoSessionPause_s);
}

}  // namespace cloud
