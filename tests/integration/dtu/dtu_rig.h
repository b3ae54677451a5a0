// kiv_dtu as a process in a sandbox: mcu_sim on the sandbox's /dev/ttyS0,
// loopback TCP servers on free ports, recording stand-ins for kiv_altsend and
// reboot.sh, and shortened pauses.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "sandbox.h"

namespace dtu_test {

using Options = std::map<std::string, std::string>;  // "kiv_dtu.section.option" → value

// Waits (bounded) for a condition; true when it held.
bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000);

// A TCP server on 127.0.0.1 with one connection at a time.
class TcpServer {
 public:
  TcpServer();
  uint16_t port() const { return port_; }
  // Accepts the next connection; false when none came in time.
  bool accept_client(int timeout_ms = 10000);
  bool connected() const { return client_.valid(); }
  // Reads until at least n bytes arrived since the last take() (or time-out)
  // and returns everything received so far, then forgets it.
  std::string take(size_t n, int timeout_ms = 5000);
  // Everything that arrives within the window.
  std::string drain(int window_ms);
  bool send(const std::string& bytes);
  void close_client() { client_.reset(); }
  void close_listener() { listener_.reset(); }
  // Listens again on the same port after close_listener(); false on failure.
  bool reopen_listener();
  int client_fd() const { return client_.get(); }

 private:
  kiv::Fd listener_;
  kiv::Fd client_;
  uint16_t port_ = 0;
  std::string pending_;
};

// Options making channel letter a..d a TCP client of server.
void client_of(Options& o, char letter, const TcpServer& server);

class DtuRig {
 public:
  DtuRig();
  ~DtuRig();
  DtuRig(const DtuRig&) = delete;
  DtuRig& operator=(const DtuRig&) = delete;

  kiv::test::Sandbox& sandbox() { return sb_; }
  // Writes the kiv_dtu package (shipped-like basics plus opts).
  void configure(const Options& opts);
  // Starts mcu_sim (extra arguments, e.g. {"--version", "none"}).
  bool start_mcu(const std::vector<std::string>& args = {});
  // Starts kiv_dtu; the MCU should be running.
  bool start_dtu();
  void stop_dtu();
  // Sends sig to kiv_dtu and waits (bounded) for it to end: its wait status,
  // or -1 when it did not end (it is then killed).
  int signal_dtu(int sig);
  pid_t dtu_pid() const { return dtu_pid_; }
  bool dtu_alive();
  // Number of open descriptors of the daemon.
  int dtu_fd_count();

  // The customer's serial device (mcu_sim's serial socket).
  bool device_connect();
  bool device_send(const std::string& bytes);
  std::string device_take(size_t n, int timeout_ms = 5000);
  std::string device_drain(int window_ms);

  // One mcu_sim control command; its output.
  std::string mcu_ctl(const std::vector<std::string>& words);

  // Lines recorded by the kiv_altsend and reboot.sh stand-ins.
  std::vector<std::string> calls();
  std::string dtu_log();
  std::string dtu_stdout();

 private:
  kiv::test::Sandbox sb_;
  std::string fakebin_;
  pid_t mcu_pid_ = -1;
  pid_t dtu_pid_ = -1;
  kiv::Fd device_;
  std::string device_pending_;
};

}  // namespace dtu_test
