// kiv_cloud's own status for people watching the device, published in
// /tmp/kiv_stats/kiv_cloud (see kiv/stats_file.h): the MQTT session, the
// last hearts and reports, and whether an upgrade is running.
#pragma once
#include <cstddef>

namespace kiv::cloud {

// One MQTT publish on topic ("/h/<sn>/u" heart, "/d/..." and "/p/..."
// reports, "/a/..." answers); ok when the broker took it.
void note_publish(const char* topic, bool ok);
// One heart sent to the UDP presence server.
void note_udp_heart();
// Writes the status when it changed (at most once a second, or at once with
// now: the last counts before a stop); main's loop.
void publish_cloud_status(bool now = false);

}  // namespace kiv::cloud
