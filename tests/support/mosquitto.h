// A Mosquitto broker of the test's own: /usr/sbin/mosquitto as a child on a
// free 127.0.0.1 port, with a configuration file written into the given
// directory (anonymous clients, no persistence, every log line to a file).
// It can be stopped and started again on the same port ("broker restarted").
#pragma once
#include <memory>
#include <string>

#include "background.h"

namespace kiv::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// true once a TCP connection to 127.0.0.1:port is accepted, within limit_ms.
bool tcp_accepts(int port, int limit_ms);

class Mosquitto {
 public:
  // Writes the configuration (extra lines appended) and starts the broker;
  // check started() before use.
  explicit Mosquitto(const std::string& dir, const std::string& extra_conf = "");
  ~Mosquitto() { stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  static constexpr const char* kProgram = "/usr/sbin/mosquitto";
  static bool available();

  int port() const { return port_; }
  // Starts it (again, on the same port) and waits until it accepts; false
  // when it did not come up within limit_ms.
  bool start(int limit_ms = 10000);
  bool started() const { return started_; }
  // Stops and reaps it (SIGTERM, then SIGKILL).
  void stop();
  bool running();
  // The broker's log so far ("Received SUBSCRIBE from ...", "New client ...").
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<Background> proc_;
};

}  // namespace kiv::test
