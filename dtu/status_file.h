// kiv_dtu's traffic counters, published in /tmp/kiv_stats/kiv_dtu.
#pragma once
#include <cstddef>

namespace kiv::dtu {

// One data block from the serial device (what goes to the channels).
void count_serial_block(size_t length);
// Serial data that never reached the channels: a frame cut short by a pause
// on the link, or one not followed by the next frame's header. Counted,
// and logged at most once per kDropLogIntervalMs.
void count_serial_drop(size_t length, const char* why);
// One network block written to the serial device; index is its channel
// (0..3), or -1 when it belongs to none (HTTP answers).
void count_network_block(int index, size_t length);
// Writes the counters when they changed (at most once a second).
void publish_dtu_status();

}  // namespace kiv::dtu
