// Lookup texts: package[.section[.option]][=value], sections by name or in the
// extended form @type[n] / @[n] (n from 0, negative from the end), and get().
#include <cerrno>
#include <cstdlib>
#include <new>

#include "uci_internal.h"

namespace kiv::uci {

// Everything after the first '=' is the value, so "p.s.o=a=b" sets the value "a=b". The key's dots
// are split into package, section and option, and the section is not checked here so that
// "@type[n]" forms pass through to find_section.
Error parse_ptr(std::string_view text, Ptr& out) {
  // Resetting first keeps fields from an earlier use of out from surviving a shorter text.
  out = Ptr{};
  std::string_view key = text;
  size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    out.value = std::string(text.substr(eq + 1));
    out.has_value = true;
    key = text.substr(0, eq);
  }
  std::string_view rest;
  bool has_rest = false;
  // Dots in directory names belong to the package, so the search for the first dot starts at the
  // last slash: "/etc/a.d/net.lan" gives package "/etc/a.d/net" and rest "lan".
  if (detail::is_abs_package(key)) {
    size_t slash = key.rfind('/');
    size_t dot = key.find('.', slash);
    out.package = std::string(key.substr(0, dot));
    if (dot != std::string_view::npos) {
      rest = key.substr(dot + 1);
      has_rest = true;
    }
    // A path ending in a slash, such as "/etc/config/", has an empty base name and is rejected.
    if (detail::package_basename(out.package).empty() ||
        !valid_package_name(detail::package_basename(out.package))) {
      return UCI_ERR_PARSE;
    }
  } else {
    size_t dot = key.find('.');
    out.package = std::string(key.substr(0, dot));
    if (dot != std::string_view::npos) {
      rest = key.substr(dot + 1);
      has_rest = true;
    }
    if (!valid_package_name(out.package)) {
      return UCI_ERR_PARSE;
    }
  }
  if (has_rest) {
    size_t dot = rest.find('.');
    out.section = std::string(rest.substr(0, dot));
    if (dot != std::string_view::npos) {
      std::string_view opt = rest.substr(dot + 1);
      // A third dot, as in "p.s.o.x", is a parse error, not part of the option name.
      if (opt.find('.') != std::string_view::npos) {
        return UCI_ERR_PARSE;
      }
      out.option = std::string(opt);
      // "p.s." leaves an empty option, which valid_name rejects, so it is a parse error.
      if (!valid_name(out.option)) {
        return UCI_ERR_PARSE;
      }
    }
  }
  if (out.has_value && !detail::valid_text(out.value)) {
    return UCI_ERR_PARSE;
  }
  // "p." names an empty section, which is an invalid argument rather than a parse error.
  if (has_rest && out.section.empty()) {
    return UCI_ERR_INVAL;
  }
  return UCI_OK;
}

// A plain name is matched exactly and the first match wins. Otherwise the text must be "@type[n]"
// or "@[n]", and n counts only the sections of that type, or all sections when the type is empty.
Error find_section(const Package& pkg, std::string_view section, size_t& index) {
  if (valid_name(section)) {
    for (size_t i = 0; i < pkg.sections.size(); ++i) {
      if (pkg.sections[i].name == section) {
        index = i;
        return UCI_OK;
      }
    }
    return UCI_ERR_NOTFOUND;
  }
  if (section.size() < 2 || section.front() != '@') {
    return UCI_ERR_INVAL;
  }
  size_t open = section.find('[');
  if (open == std::string_view::npos || section.back() != ']') {
    return UCI_ERR_INVAL;
  }
  std::string_view type = section.substr(1, open - 1);
  // The number lies between the first '[' and the final ']': in "@wifi[1]", open is 5, the type is
  // "wifi" and num is "1".
  std::string num(section.substr(open + 1, section.size() - open - 2));
  if (num.find(']') != std::string::npos) {
    return UCI_ERR_INVAL;
  }
  char* end = nullptr;
  errno = 0;
  long idx = std::strtol(num.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || errno != 0) {
    return UCI_ERR_INVAL;
  }
  if (!type.empty() && !detail::readable_type(type)) {
    return UCI_ERR_INVAL;
  }
  auto matches = [&](const Section& s) { return type.empty() || s.type == type; };
  // A negative index counts from the end. With three matching sections, -1 becomes 2, the last
  // one. An index below -3 stays negative and matches nothing.
  if (idx < 0) {
    long count = 0;
    for (const Section& s : pkg.sections) {
      count += matches(s) ? 1 : 0;
    }
    idx += count;
  }
  long c = 0;
  for (size_t i = 0; i < pkg.sections.size(); ++i) {
    if (!matches(pkg.sections[i])) {
      continue;
    }
    if (c == idx) {
      index = i;
      return UCI_OK;
    }
    ++c;
  }
  return UCI_ERR_NOTFOUND;
}

namespace detail {

Error load_path(Context& ctx, std::string_view path, Ptr& ptr, Package& pkg) {
  Error rc = parse_ptr(path, ptr);
  if (rc != UCI_OK) {
    return rc;
  }
  // A lookup carrying "=value" is a write, so it is refused for a read.
  if (ptr.has_value) {
    return UCI_ERR_INVAL;
  }
  return load(ctx, ptr.package, pkg);
}

}  // namespace detail

// value is cleared first, so every failure leaves it empty. A section-only path yields the
// section's type. An option yields its values joined by sep without quoting: "a" and "b" with sep
// " " give "a b".
Error get(Context& ctx, std::string_view path, std::string& value, std::string_view sep) {
  detail::clear_error(ctx);
  value.clear();
  try {
    Ptr ptr;
    Package pkg;
    Error rc = detail::load_path(ctx, path, ptr, pkg);
    if (rc != UCI_OK) {
      return rc;
    }
    // A package-only path, such as "network", has nothing to return.
    if (ptr.section.empty()) {
      return UCI_ERR_NOTFOUND;
    }
    size_t si = 0;
    rc = find_section(pkg, ptr.section, si);
    if (rc != UCI_OK) {
      return rc;
    }
    const Section& s = pkg.sections[si];
    if (ptr.option.empty()) {
      value = s.type;
      return UCI_OK;
    }
    const Option* o = s.find(ptr.option);
    if (o == nullptr) {
      return UCI_ERR_NOTFOUND;
    }
    for (size_t i = 0; i < o->values.size(); ++i) {
      if (i > 0) {
        value.append(sep);
      }
      value.append(o->values[i]);
    }
    return UCI_OK;
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

}  // namespace kiv::uci
