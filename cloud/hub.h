// The hub address request, the stored server addresses and their daily
// re-check (hub.cpp); the UDP presence with the presence server and the
// broker's address after the order to go online (presence.cpp).
#pragma once
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cloud.h"
#include "packets.h"
#include "params.h"

namespace kiv::cloud {

// Back-off table (seconds); the hub request uses entries 1..10.
inline constexpr std::array<int32_t, 15> time_table = {5,   5,   5,   5,   75,  145, 215, 285,
                                                       355, 425, 495, 600, 600, 600, 600};

// A UDP socket and the server's address; -1 when the host does not resolve.
int cloudcomm_udp_connect(const char* host, int port, sockaddr_in* addr);

inline constexpr int kRecvTimeout = -2;
// Waits until deadline_ms (monotonic) for a datagram from peer; datagrams
// from any other address or port are dropped. The length, kRecvTimeout, or
// -1 for a receive error.
long recv_from_peer(int fd, const sockaddr_in& peer, uint8_t* buf, size_t size,
                    uint64_t deadline_ms);
bool send_to_peer(int fd, const sockaddr_in& peer, std::span<const uint8_t> pkt);

// Asks the hub for the server of a service (1 MQTT broker, 2 presence server).
// 0 with the answer filled on an accepted answer, -1 otherwise.
int cloudkiv_req_addr_from_hub(const char* host, int port, const char* sn, HubAnswer* answer,
                               int service);

// The configuration keys of a service's server.
struct ServerKeys {
  const char* addr;
  const char* port;
};
ServerKeys server_keys(int service);
// Stored address and port of a service's server ("0", 0 when unknown).
void read_server(int service, std::string& addr, int& port);
void store_server(int service, const std::string& addr, int port);

// Flag file of a service; its modification time is the last hub answer.
std::string addr_flag_file(int service);
// Seconds since the flag file was last touched (created when missing); -1
// when it cannot be read.
long flag_age_s(const std::string& sys_file);

// Re-request age for one connection: 86400 + [1, 3600).
int rereq_age_s();

int check_addr(const char* host, int port, const char* sn, const std::string& cur_addr,
               int cur_port, int service, int rereq_age);

// How a presence session ended.
enum class PresenceEnd {
  GoOnline,     // order to go online: continue with MQTT
  NewCycle,     // error path: new connection cycle (after its pause)
};
// The presence with the server stored for service 2: online request, hearts,
// the order to go online, and a new start after a failure.
PresenceEnd udp_presence(const CloudParam& param);

// After the order to go online: the broker's address from the hub, stored.
// 0 when known, -1 (after the pause) for a new cycle.
int request_broker(const CloudParam& param);

}  // namespace kiv::cloud
