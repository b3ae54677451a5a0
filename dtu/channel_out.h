// Sending on a network channel from a thread that does not own it (the GPS
// report through channel A, the AT answers and data of the TCP server and
// UDP channels). One function per purpose, so that the way a block reaches a
// socket is decided in one place.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// One block on channel index as the dispatcher sends serial data there:
// a TCP client's socket, every TCP server client, a UDP client's server or
// a UDP server's last sender. 0 when it went out (to at least one peer).
int channel_send(int index, const uint8_t* data, size_t length);

// One block to one client of channel A's TCP server (slot 0..7).
int server_client_send(int slot, const uint8_t* data, size_t length);
// The TCP server thread publishes a client in a slot and withdraws it
// before it closes the descriptor; a send never reaches a closed slot.
void server_client_attach(int slot, int fd);
void server_client_detach(int slot);

// One datagram on channel index's UDP socket to peer.
int channel_send_to(int index, const uint8_t* data, size_t length, const sockaddr_in& peer);

// A network block to the serial device as one data frame (not cut into
// 250-byte frames), with the channel letter in front when sock_ind is on and
// index is a channel (0..3); index -1 sends the block as it is.
void serial_write_block(int index, const uint8_t* data, size_t length);
