// cloud_sim: the cloud's side of the hub address request and the UDP
// presence, on 127.0.0.1, answering per scenario and recording what the
// device sends.
//
//   cloud_sim [--hub-port N] [--presence-port N] [--broker ADDR:PORT]
//                                the hub and the presence server (foreground)
//   cloud_sim ctl <command...>   one control command (see cloud.cpp)
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kiv/paths.h"
#include "sim_common.h"

namespace cloud_sim {

inline constexpr const char* kControlPath = "/tmp/cloud_sim.ctl";
inline constexpr const char* kPidPath = "/tmp/cloud_sim.pid";
inline constexpr const char* kStateDir = "/tmp/sim/cloud";
inline constexpr const char* kPortsFile = "/tmp/sim/cloud/ports";
inline constexpr const char* kReceivedLog = "/tmp/sim/cloud/received.log";

enum class Side { Hub, Presence };

// One datagram to send from one of the two sockets.
struct Outgoing {
  Side side;
  sockaddr_in to;
  std::string bytes;
};

struct Options {
  uint16_t hub_port = 0;       // 0: any free port
  uint16_t presence_port = 0;  // 0: any free port
  std::string broker_addr = "127.0.0.1";
  uint16_t broker_port = 1883;
};

// The scenario and what was received; no sockets.
class Cloud {
 public:
  Cloud(Options opt, uint16_t hub_port, uint16_t presence_port);

  // A datagram that arrived on one of the sockets; answers go to out.
  void on_datagram(Side side, const sockaddr_in& from, const std::string& bytes,
                   std::vector<Outgoing>& out);
  // One control command line; false for an error (reason in text).
  bool control(const std::string& line, std::string& text, std::vector<Outgoing>& out);

 private:
  std::string hub_answer(const std::string& sn, uint8_t service) const;
  void record(Side side, const sockaddr_in& from, const std::string& bytes, const std::string& what);
  bool to_device(std::string& text, sockaddr_in& to) const;
  // The devices an order goes to: the last sender (no target), every device
  // that sent an online request ("all") or the one of that SN.
  bool to_devices(const std::vector<std::string>& w, std::string& text,
                  std::vector<sockaddr_in>& to) const;

  Options opt_;
  uint16_t hub_port_;
  uint16_t presence_port_;
  std::string hub_mode_ = "right";       // right wrong-sn wrong-status silent short
  std::string presence_mode_ = "right";  // right refuse silent garbage
  std::string hearts_mode_ = "answer";   // answer ignore bad-reply
  std::string presence_addr_ = "127.0.0.1";
  std::string token_;                    // 20 bytes
  bool have_device_ = false;
  sockaddr_in device_{};                 // last sender on the presence socket
  // Per SN: the address of its online request, what it sent since. A
  // fleet's devices are told apart by their online requests' SN, their
  // hearts by the address they come from.
  struct Device {
    sockaddr_in peer{};
    uint64_t online_requests = 0, hearts = 0, acks = 0;
  };
  std::map<std::string, Device> devices_;
  std::map<uint64_t, std::string> sn_of_peer_;  // address and port -> SN
  std::deque<std::string> received_;
  struct Stats {
    uint64_t hub_requests = 0, online_requests = 0, hearts = 0, acks = 0, other = 0;
  } stats_;
};

int run_server(const std::vector<std::string>& args);
inline int run_ctl(const std::vector<std::string>& args) {
  return simcommon::run_ctl("cloud_sim", "cloud", kiv::sys_path(kControlPath), args, true);
}
// Reads control commands from standard input, one a line, and runs each.
int run_console();

}  // namespace cloud_sim
