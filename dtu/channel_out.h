// Sending on a network channel from a thread that does not own it (the GPS
// report through channel A, AT answers of the TCP server and UDP channels)
// and network blocks to the serial device as one frame. Every send goes
// through the channel's ChannelSocket: whole or not at all.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kiv::dtu {

// One block on channel index as the dispatcher sends serial data there:
// a TCP client's socket, every TCP server client, a UDP client's server or
// a UDP server's last sender. 0 when it went out (to at least one peer).
int channel_send(int index, const uint8_t* data, size_t length);

// A network block to the serial device as one data frame (not cut into
// 250-byte frames), with the channel letter in front when sock_ind is on and
// index is a channel (0..3); index -1 sends the block as it is.
void serial_write_block(int index, const uint8_t* data, size_t length);

}  // namespace kiv::dtu
