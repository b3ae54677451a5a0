// A real web server for a test: Debian's `python3 -m http.server` (run as
// /usr/bin/python3) on a free port of 127.0.0.1, serving a directory of the
// sandbox (/www/<name>) filled with the given files; its log (one line per
// request) is /tmp/<name>.log of the sandbox. Stopped when the object goes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "background.h"
#include "sandbox.h"

namespace kiv::test {

struct WebServer {
  static constexpr const char* kPython = "/usr/bin/python3";

  WebServer(const Sandbox& sb, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& files);

  uint16_t port = 0;
  std::string dir;
  std::unique_ptr<Background> proc;
  bool up = false;  // it accepted a connection within 20 s
};

// Bytes for a served file in which a shifted, duplicated or dropped chunk
// shows: no short period repeats.
std::string pattern(size_t n, uint32_t seed);

}  // namespace kiv::test
