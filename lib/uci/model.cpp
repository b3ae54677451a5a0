// The in-memory package: lookups by name, name rules, anonymous section
// names, error texts and where a package's files lie.
#include <cstdio>

#include "kiv/paths.h"
#include "uci_internal.h"

namespace kiv::uci {

const char* error_text(Error e) {
  switch (e) {
    case UCI_OK:
      return "Success";
    case UCI_ERR_MEM:
      return "Out of memory";
    case UCI_ERR_INVAL:
      return "Invalid argument";
    case UCI_ERR_NOTFOUND:
      return "Entry not found";
    case UCI_ERR_IO:
      return "I/O error";
    case UCI_ERR_PARSE:
      return "Parse error";
    case UCI_ERR_DUPLICATE:
      return "Duplicate entry";
    case UCI_ERR_UNKNOWN:
      break;
  }
  return "Unknown error";
}

std::string error_message(const Context& ctx, Error e) {
  if (e == UCI_ERR_PARSE && !ctx.error_detail.empty()) {
    return detail::parse_error_text(ctx.error_detail, ctx.error_line, ctx.error_byte);
  }
  return error_text(e);
}

const Option* Section::find(std::string_view option) const {
  for (const Option& o : options) {
    // Names mostly differ at their end ("opt12", "opt13").
    if (o.name.size() == option.size() && !option.empty() && o.name.back() == option.back() &&
        o.name == option) {
      return &o;
    }
  }
  return nullptr;
}

Option* Section::find(std::string_view option) {
  return const_cast<Option*>(static_cast<const Section*>(this)->find(option));
}

const Section* Package::find(std::string_view section) const {
  for (const Section& s : sections) {
    if (s.name == section) {
      return &s;
    }
  }
  return nullptr;
}

Section* Package::find(std::string_view section) {
  return const_cast<Section*>(static_cast<const Package*>(this)->find(section));
}

namespace {

bool name_chars(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool valid_name(std::string_view s) { return name_chars(s); }
bool valid_package_name(std::string_view s) {
  // What a file name may hold and a lookup ("pkg.sec.opt=v") or a change
  // line can still carry.
  return detail::readable_type(s) && s.find_first_of("./='\"\\;#") == std::string_view::npos;
}

bool valid_type(std::string_view s) {
  // Written unquoted after "config": nothing that quotes, escapes, comments
  // or ends the word may be in it.
  return detail::readable_type(s) && s.find_first_of("'\"\\;#") == std::string_view::npos;
}

bool valid_value(std::string_view s) { return detail::valid_text(s); }

std::string get_text(const Option& option, std::string_view sep) {
  if (!option.is_list) {
    return option.value();
  }
  std::string out;
  for (size_t i = 0; i < option.values.size(); ++i) {
    if (i > 0) {
      out.append(sep);
    }
    const std::string& v = option.values[i];
    out.append(v.find_first_of(" \t\r\n") == std::string::npos ? v : quote_value(v));
  }
  return out;
}

std::string quote_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

namespace detail {

bool readable_type(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) {
      return false;
    }
  }
  return true;
}

bool valid_text(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

// "cfg" + position (two hex digits, more past 255) + the low 16 bits of the
// djb hash (seed 5381, times 33 plus byte, top bit cleared) of the type.
std::string anon_name(unsigned position, std::string_view type) {
  uint32_t hash = 5381;
  for (char c : type) {
    hash = (hash << 5) + hash + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
  }
  hash &= 0x7FFFFFFFu;
  char buf[32];
  std::snprintf(buf, sizeof buf, "cfg%02x%04x", position, hash % (1u << 16));
  return buf;
}

bool is_abs_package(std::string_view pkg) { return !pkg.empty() && pkg.front() == '/'; }

std::string package_basename(std::string_view pkg) {
  size_t slash = pkg.rfind('/');
  return std::string(slash == std::string_view::npos ? pkg : pkg.substr(slash + 1));
}

std::string file_in(const std::string& dir, std::string_view name) {
  std::string d = sys_path(dir);
  if (d.empty()) {
    return d;  // the directory lies outside the root
  }
  d.push_back('/');
  d.append(name);
  return d;
}

std::string config_path(const Context& ctx, std::string_view pkg) {
  return is_abs_package(pkg) ? sys_path(pkg) : file_in(ctx.confdir, pkg);
}

std::string delta_path(const std::string& dir, std::string_view pkg) { return file_in(dir, pkg); }

std::string parse_error_text(std::string_view reason, int line, size_t byte) {
  return "Parse error (" + std::string(reason) + ") at line " + std::to_string(line) + ", byte " +
         std::to_string(byte);
}

void clear_error(Context& ctx) {
  ctx.skipped.clear();
  ctx.error_detail.clear();
  ctx.error_line = 0;
  ctx.error_byte = 0;
}

}  // namespace detail
}  // namespace kiv::uci
