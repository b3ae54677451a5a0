/*
 * Reads and writes UCI options under kStatusDir instead of the default config directory, building
 * a new context for each call. Getters give an empty string when the lookup fails, and
 * status_first_line keeps only the text before the first CR or LF. Setters commit at once and pass
 * the UCI error code back.
 */
#include "kiv/status_package.h"

namespace kiv {

std::string status_package_path(std::string_view package) {
  return std::string(kStatusDir) + "/" + std::string(package);
}

uci::Context status_context() {
  uci::Context ctx;
  ctx.confdir = kStatusDir;
  return ctx;
}

bool status_get(std::string_view path, std::string& value) {
  uci::Context ctx = status_context();
  if (uci::get(ctx, path, value) != uci::UCI_OK) {
    value.clear();
    return false;
  }
  return true;
}

std::string status_value(std::string_view path) {
  std::string value;
  // The result is ignored because status_get has already cleared value on failure.
  status_get(path, value);
  return value;
}

std::string status_first_line(std::string_view path) {
  std::string value = status_value(path);
  if (size_t end = value.find_first_of("\r\n"); end != std::string::npos) {
    value.resize(end);
  }
  return value;
}

uci::Error status_set(std::string_view path, std::string_view value) {
  uci::Context ctx = status_context();
  return uci::set_commit(ctx, path, value);
}

uci::Error status_set_many(std::string_view package,
                           const std::vector<std::pair<std::string, std::string>>& section_option_values) {
  uci::Context ctx = status_context();
  return uci::set_commit_many(ctx, package, section_option_values);
}

}  // namespace kiv
