// kiv_dtu's traffic counters, published in /tmp/kiv_stats/kiv_dtu.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiv::dtu {

// One data block from the serial device (what goes to the channels).
void count_serial_block(size_t length);
// One network block written to the serial device; index is its channel
// (0..3), or -1 when it belongs to none (HTTP answers).
void count_network_block(int index, size_t length);
// Writes the counters when they changed (at most once a second).
// Serial thread: bytes from the MCU link that made no frame, since start
// (noise, broken or dropped frames).
void set_serial_skipped(uint64_t bytes);

void publish_dtu_status();

}  // namespace kiv::dtu
