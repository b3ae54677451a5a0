/*
 * Runs a private Mosquitto broker on a loopback port and provides two TCP helpers. The constructor
 * picks the port once and writes the configuration file. After that, start() and stop() can be
 * repeated and always reuse that port and that file, and started_ records whether the last start
 * came up.
 */
#include "mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kiv/time.h"

namespace kiv::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binds port 0 so the kernel picks a port, reads it back, then closes the socket. Returns 0 on any
// failure. Another process may take the port before the caller uses it.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Tries a fresh connect through eventually() until one succeeds or limit_ms passes. Each attempt
// closes its socket, so only the outcome of the connect counts.
bool tcp_accepts(int port, int limit_ms) {
  return eventually(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a = loopback(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      limit_ms);
}

bool Mosquitto::available() { return ::access(kProgram, X_OK) == 0; }

// A port of 0 from free_tcp_port is still written into the configuration, but start() then refuses
// to launch.
Mosquitto::Mosquitto(const std::string& dir, const std::string& extra_conf) : dir_(dir) {
  port_ = free_tcp_port();
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type all\n"
       << "connection_messages true\n"
       // Started by root it would switch to the "mosquitto" user and lose
       // its log file in the test's directory.
       << (::geteuid() == 0 ? "user root\n" : "")
       << extra_conf << (extra_conf.empty() || extra_conf.back() == '\n' ? "" : "\n");
  // Closed here so the file is flushed before the broker reads it in start().
  conf.close();
  start();
}

bool Mosquitto::start(int limit_ms) {
  // Stopping first lets start() also serve as a restart on the same port.
  stop();
  if (port_ == 0 || !available()) return false;
  proc_ = std::make_unique<Background>(
      std::vector<std::string>{kProgram, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
  // The broker counts as up only when it was spawned, its port accepts connections, and it is
  // still running afterwards. A connection accepted by some other listener on that port does not
  // count once the broker itself has exited.
  started_ = proc_->pid() > 0 && tcp_accepts(port_, limit_ms) && proc_->running();
  return started_;
}

void Mosquitto::stop() {
  if (proc_) {
    proc_->stop();
    proc_.reset();
  }
  started_ = false;
}

bool Mosquitto::running() { return proc_ && proc_->running(); }

std::string Mosquitto::log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kiv::test
