// Outgoing reports. Placeholder bodies until the report builders land: every
// report fails, so nothing half-built reaches the broker.
#include "cloud.h"

namespace cloud {

int cloud_pubmsg_h(const char*, uint16_t) { return -1; }
int cloud_pubmsg_d(const char*, const char*) { return -1; }
int cloud_pubmsg_p(const char*, const char*, int) { return -1; }
int cloud_mkmsg_d(const CloudRecord&, CloudRecord&, const char*) { return -1; }
int cloud_mkmsg_p(const CloudRecord&, CloudRecord&, const char*, int) { return -1; }
int cloud_mkmsg_a(const CloudRecord&, CloudRecord&, const char*, const char*, int, const char*) {
  return -1;
}
std::string answer_topic(std::string_view request_topic, std::string_view) {
  std::string t(request_topic);
  if (!t.empty()) {
    t.back() = 'u';
  }
  return t;
}
int topica_report_correct(char*, size_t) { return -1; }
int topica_deal_Report(const char*, char*, size_t, int, const char*) { return -1; }
int publish_a_report(const CloudRecord&, const char*, int, const char*) { return -1; }
int publish_correct_report(const char*) { return -1; }
int publish_upgrade_outcome(const char*, int, const char*) { return -1; }

}  // namespace cloud
