// Writing a package in the platform tool's own layout: what commit puts in a
// file and what export prints.
#include "uci_internal.h"

namespace kiv::uci {
namespace {

// Escapes quotes the way the tool does (also in unquoted positions).
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  append_escaped(out, s);
  out.push_back('\'');
}

}  // namespace

namespace {

// name_added: sections created by a pending add are named.
std::string write_package_text(const Package& pkg, bool header, bool name_anonymous, bool name_added) {
  std::string out;
  out.reserve(256);
  if (header) {
    out.append("package ");
    append_escaped(out, pkg.name);
    out.push_back('\n');
  }
  for (const Section& s : pkg.sections) {
    out.append("\nconfig ");
    if (valid_type(s.type)) {
      out.append(s.type);
    } else {
      append_quoted(out, s.type);  // a type read from a file that needs quotes
    }
    if (!s.anonymous || name_anonymous || (name_added && s.added)) {
      out.push_back(' ');
      append_quoted(out, s.name);
    }
    out.push_back('\n');
    for (const Option& o : s.options) {
      for (const std::string& v : o.values) {
        out.append(o.is_list ? "\tlist " : "\toption ");
        append_escaped(out, o.name);
        out.push_back(' ');
        append_quoted(out, v);
        out.push_back('\n');
        if (!o.is_list) {
          break;
        }
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace

std::string export_package(const Package& pkg, bool header, bool name_anonymous) {
  return write_package_text(pkg, header, name_anonymous, true);
}

std::string format_package(const Package& pkg) { return write_package_text(pkg, false, false, false); }

}  // namespace kiv::uci
