/*
 * Starts Python's http.server on a free loopback port over a sandbox directory filled with the
 * given files, and makes reproducible pseudo-random file bytes.
 */
#include "web_server.h"

#include "mosquitto.h"

namespace kiv::test {

WebServer::WebServer(const Sandbox& sb, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files)
    : port(static_cast<uint16_t>(free_tcp_port())), dir(sb.path("/www/" + name)) {
  for (const auto& [file, body] : files) sb.write("/www/" + name + "/" + file, body);
  proc = std::make_unique<Background>(
      std::vector<std::string>{kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir,
                               std::to_string(port)},
      sb.path("/tmp/" + name + ".log"));
  // up stays false when no free port was found or nothing accepted a connection within 20 s.
  up = port > 0 && tcp_accepts(port, 20000);
}

// Linear congruential steps, one per byte; each byte is bits 16 to 23 of the new state. Seed 0
// first gives state 12345 and so byte 0.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace kiv::test
