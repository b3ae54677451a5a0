// Loopback peers for the DTU's TCP server, UDP, HTTP and position tests, and
// a fixture that starts mcu_sim and kiv_dtu in a rig and shows the daemon's
// log when a test failed.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "dtu_rig.h"
#include "kiv/fd.h"

namespace dtu_test {

sockaddr_in loopback(uint16_t port);
// A port nobody uses right now (type SOCK_STREAM or SOCK_DGRAM).
uint16_t free_port(int type);
// What is readable on fd within window_ms, or until n bytes arrived.
std::string read_stream(int fd, size_t n, int window_ms);
// True once the peer closed (or reset) the connection within window_ms;
// bytes that arrive meanwhile are read and dropped.
bool closed_by_peer(int fd, int window_ms);
// A connection to 127.0.0.1:port, retried while nobody listens yet.
kiv::Fd connect_to(uint16_t port);

// A UDP socket on 127.0.0.1 (port 0: any free port).
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port = 0);
  uint16_t port() const;
  int fd() const { return fd_.get(); }
  bool send_to(uint16_t port, const std::string& bytes);
  // The next datagram within timeout_ms ("" when none); from_port gets its
  // source port.
  std::string receive(int timeout_ms = 5000, uint16_t* from_port = nullptr);

 private:
  kiv::Fd fd_;
};

class DtuRigTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Writes the kiv_dtu options, starts mcu_sim and kiv_dtu, connects the
  // device; in work mode HTTPD it also waits for the HTTP thread.
  void start(const Options& o);
  bool link_flag_becomes(char letter, const std::string& word);

  DtuRig rig_;
};

}  // namespace dtu_test
