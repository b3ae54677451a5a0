// The cloud's web tunnel server: devices open a tunnel to it and register;
// a browser or curl pointed at its HTTP port reaches the web interface of
// the device registered last, each client connection under an identifier of
// its own. Runs in a thread of its own beside the hub and presence server.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cloud_sim {

class TunnelServer {
 public:
  TunnelServer();
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Binds both listeners on 127.0.0.1 (0: any free port); false on failure.
  bool start(uint16_t tunnel_port, uint16_t http_port);
  void stop();
  uint16_t tunnel_port() const { return tunnel_port_; }
  uint16_t http_port() const { return http_port_; }

  // A control command beginning with "tunnel"; false for an error.
  bool control(const std::string& line, std::string& text);

  struct State;

 private:
  void run();
  std::unique_ptr<State> st_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> control_waiting_{0};
  uint16_t tunnel_port_ = 0;
  uint16_t http_port_ = 0;
};

}  // namespace cloud_sim
