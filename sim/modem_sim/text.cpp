// The line reader of the scenario and dialect files.
#include <fstream>
#include <string>

#include "modem_sim.h"

namespace modem_sim {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool for_each_line(const std::string& path, std::string& error, const LineHandler& handle) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (!handle(line, line_no, path + ":" + std::to_string(line_no) + ": ")) {
      return false;
    }
  }
  return true;
}

}  // namespace modem_sim
