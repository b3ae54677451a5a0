// The TCP server channel (channel A only, tcps.cpp) and the UDP client and
// server channels (udp.cpp).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "dtu.h"

namespace kiv::dtu {

inline constexpr size_t kServerRecvMax = 10000;  // per recv, TCP server and UDP

void* tcp_server_thread(void* arg);
void* udp_thread(void* arg);

// A UDP client takes a datagram only from its server: the configured port,
// and the resolved address unless that is a broadcast or multicast address
// (replies then come from the hosts themselves).
bool udp_client_accepts(const sockaddr_in& server, const sockaddr_in& from);

// What a TCP server client or a UDP peer sent: a remote serial-setting
// packet is consumed, a command-password line runs as an AT command (the
// answer is returned in answer/answer_len, to go back to the sender only),
// anything else goes to the serial device as one frame. block must have two
// spare bytes behind length.
void handle_network_block(int index, uint8_t* block, size_t length, bool modbus,
                          const char** answer, size_t* answer_len);

}  // namespace kiv::dtu
