// Scenario files: the module's identity, SIM, registration and radio values
// as "key = value" lines, and timed control commands as
// "at <seconds> <command>" lines.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "modem_sim.h"

namespace modem_sim {
namespace {

bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64) {
    return false;
  }
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// "<seconds>" with an optional fraction ("0.5"), in milliseconds.
bool parse_seconds(const std::string& text, uint64_t& ms) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || v < 0 || v > 1e7) {
    return false;
  }
  ms = static_cast<uint64_t>(v * 1000.0 + 0.5);
  return true;
}

}  // namespace

static bool load_scenario_file(const std::string& path, Scenario& out, std::string& error, int depth);

bool load_scenario(const std::string& path, Scenario& out, std::string& error) {
  if (!load_scenario_file(path, out, error, 0)) {
    return false;
  }
  // Steps run in time order; steps of the same second keep their file order.
  std::stable_sort(out.timeline.begin(), out.timeline.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.at_ms < b.at_ms; });
  return true;
}

static bool load_scenario_file(const std::string& path, Scenario& out, std::string& error, int depth) {
  if (depth > 4) {
    error = path + ": includes nested too deep";
    return false;
  }
  return for_each_line(path, error, [&](const std::string& line, int, const std::string& where) {
    if (line.rfind("include ", 0) == 0) {
      // "include <name>": another scenario of the same folder, read first.
      std::string file;
      return include_path(line, path, where, error, file) && load_scenario_file(file, out, error, depth + 1);
    }
    if (line.rfind("at ", 0) == 0) {
      std::string rest = trim(line.substr(3));
      size_t sp = rest.find_first_of(" \t");
      TimelineEntry e;
      if (sp == std::string::npos || !parse_seconds(rest.substr(0, sp), e.at_ms)) {
        error = where + "expected \"at <seconds> <command>\"";
        return false;
      }
      e.command = trim(rest.substr(sp));
      out.timeline.push_back(e);
      return true;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = where + "expected \"key = value\"";
      return false;
    }
    std::string key = trim(line.substr(0, eq));
    if (!valid_key(key)) {
      error = where + "bad key \"" + key + "\"";
      return false;
    }
    std::string value = trim(line.substr(eq + 1));
    // A value may be quoted to keep leading or trailing blanks.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    out.values[key] = value;
    return true;
  });
}

}  // namespace modem_sim
