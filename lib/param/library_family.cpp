// The library family: option reads and writes with the results and the
// standard-output diagnostics of direct store calls, over dotted paths split
// at the first two dots, and the @type[n] section index rule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/param.h"
#include "kiv/profile.h"
#include "kiv/text.h"
#include "kiv/uci.h"
#include "param_internal.h"

namespace {

using kiv::param::printable;

bool cloud_variant() { return kiv::program_profile() == kiv::Profile::Cloud; }

// A dotted path split at its first two dots; the option keeps any further dots.
struct DottedPath {
  std::string package;
  // The optional fields tell a missing part from an empty one: "net." has an empty section, while
  // "net" has none.
  std::optional<std::string> section;
  std::optional<std::string> option;

  // A missing part becomes nullptr, which set_param and get_uci_param answer with 1.
  const char* section_arg() const { return section ? section->c_str() : nullptr; }
  const char* option_arg() const { return option ? option->c_str() : nullptr; }
};

// Example: "network.lan.ip.addr" gives package "network", section "lan" and option "ip.addr". With
// no second dot, the substr count runs to the end of the text.
DottedPath split_dotted(std::string_view path) {
  DottedPath d;
  size_t first = path.find('.');
  d.package = std::string(path.substr(0, first));
  if (first == std::string_view::npos) {
    return d;
  }
  size_t second = path.find('.', first + 1);
  d.section = std::string(path.substr(first + 1, second - (first + 1)));
  if (second != std::string_view::npos) {
    d.option = std::string(path.substr(second + 1));
  }
  return d;
}

// The index a dotted read uses: n of a section part "@...[n]" (sections of
// every type counted), plain_index otherwise. False for "@" without "[".
bool section_index(const DottedPath& d, int plain_index, int& index) {
  if (!d.section || d.section->empty() || (*d.section)[0] != '@') {
    index = plain_index;
    return true;
  }
  size_t bracket = d.section->find('[');
  if (bracket == std::string::npos) {
    return false;
  }
  // atoi reads what follows '[': "@interface[2]" gives 2, "@[-1]" gives -1, and "@x[]" gives 0.
  // The type is not checked, because get_uci_param compares the index with the position in
  // pkg.sections.
  index = std::atoi(d.section->c_str() + bracket + 1);
  return true;
}

// Used for the printf diagnostics, since a missing path part is a null pointer.
const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// The direct set takes plain names only: no extended section reference, no
// further path.
bool plain_names(const char* package, const char* section, const char* option) {
  // Extended references such as "@wifi[0]" and options holding dots fail valid_name, so they take
  // write_dotted's second attempt.
  return kiv::uci::valid_package_name(package) && kiv::uci::valid_name(section) &&
         kiv::uci::valid_name(option);
}

// The steps of a store write that a direct set can refuse, as opposed to
// the commit that follows it.
bool refused_by_set(kiv::uci::Error e) {
  // UCI_ERR_IO, UCI_ERR_MEM and UCI_ERR_UNKNOWN are not in this list, so set_param reports them as
  // the commit's result.
  return e == kiv::uci::UCI_ERR_INVAL || e == kiv::uci::UCI_ERR_NOTFOUND ||
         e == kiv::uci::UCI_ERR_PARSE || e == kiv::uci::UCI_ERR_DUPLICATE;
}

// set_param, then once more over the whole path (where the extended section
// syntax works, as for the tool) when that failed.
int write_dotted(const char* path, const DottedPath& d, const char* value) {
  // set_param returns 0 only on success. Any other result, 1, -1 or a store error code, leads to
  // the second attempt.
  if (set_param(d.package.c_str(), d.section_arg(), d.option_arg(), value) == 0) {
    std::printf("set %s ok\n", path);
    return 0;
  }
  std::printf("set %s err\n", path);
  // Without an option part there is nothing to write over the whole path.
  if (!d.option || d.option->empty()) {
    return -1;
  }
  // store_write hands the whole path to set_commit, which parses the extended section syntax. This
  // attempt prints nothing.
  return kiv::param::store_write(path, value) == kiv::uci::UCI_OK ? 0 : -1;
}

}  // namespace

// Returns 1 when any argument is null and -1 when the write was refused. Otherwise it prints a set
// result of 0 and returns the commit's error code, 0 on success.
int set_param(const char* package, const char* section, const char* option, const char* value) {
  if (package == nullptr || section == nullptr || option == nullptr || value == nullptr) {
    return 1;
  }
  // Names that are not plain count as an invalid argument, so they are refused.
  kiv::uci::Error e = kiv::uci::UCI_ERR_INVAL;
  if (plain_names(package, section, option)) {
    std::string path = std::string(package) + '.' + section + '.' + option;
    e = kiv::param::store_write(path, value);
  }
  if (refused_by_set(e)) {
    std::printf("uci_set ret(%d)\n", static_cast<int>(e));
    return -1;
  }
  std::printf("uci_set ret(%d)\n", 0);
  std::printf("uci_commit ret(%d)\n", static_cast<int>(e));
  return static_cast<int>(e);
}

// The section argument is only checked for null and is never matched. Every section holding the
// option as a plain value is copied in turn, so the last match wins. A failed load returns 0 and
// leaves dst as it was.
int get_uci_param(const char* package, const char* section, const char* option, char* dst,
                  size_t capacity, int index) {
  if (package == nullptr || section == nullptr || option == nullptr || dst == nullptr) {
    return 1;
  }
  const bool cloud = cloud_variant();
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  if (kiv::uci::load(ctx, package, pkg) != kiv::uci::UCI_OK) {
    return 0;
  }
  for (size_t i = 0; i < pkg.sections.size(); ++i) {
    const kiv::uci::Option* o = pkg.sections[i].find(option);
    if (o == nullptr || o->is_list || o->values.empty()) {
      continue;
    }
    // index is a position among all sections, whatever their type; for example, 2 means the
    // package's third section. A negative index, or the cloud profile, takes every section.
    if (!cloud && index >= 0 && static_cast<size_t>(index) != i) {
      continue;
    }
    kiv::copy_text(dst, capacity, o->value());
    if (cloud) {
      std::printf("get %s cfg ok, %s: %s\n", package, option, printable(o->value()).c_str());
    }
  }
  return 0;
}

// Matches the section by name. An anonymous section is matched by its computed cfg name. A failed
// load returns its error code.
int get_uci_param_new(const char* package, const char* section, const char* option, char* dst,
                      size_t capacity) {
  if (package == nullptr || section == nullptr || option == nullptr || dst == nullptr) {
    return 1;
  }
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  if (kiv::uci::Error e = kiv::uci::load(ctx, package, pkg); e != kiv::uci::UCI_OK) {
    return static_cast<int>(e);
  }
  for (const kiv::uci::Section& s : pkg.sections) {
    const kiv::uci::Option* o = s.find(option);
    if (o == nullptr || o->is_list || o->values.empty()) {
      continue;
    }
    std::printf("get section name: %s\n", s.name.c_str());
    if (s.name == section) {
      kiv::copy_text(dst, capacity, o->value());
      std::printf("get %s cfg ok, %s: %s\n", package, option, printable(o->value()).c_str());
    }
  }
  return 0;
}

// A path that reaches only a package or a section returns 0 and leaves dst unchanged. So does an
// empty value or a list.
int get_uci_param_ptr(const char* path, char* dst, size_t capacity) {
  if (path == nullptr || dst == nullptr) {
    return 1;
  }
  kiv::uci::Context ctx;
  kiv::uci::Ptr ptr;
  kiv::uci::Package pkg;
  size_t index = 0;
  const kiv::uci::Option* o = nullptr;
  kiv::uci::Error e = kiv::uci::parse_ptr(path, ptr);
  if (e == kiv::uci::UCI_OK) {
    e = kiv::uci::load(ctx, ptr.package, pkg);
  }
  if (e == kiv::uci::UCI_OK && !ptr.section.empty()) {
    e = kiv::uci::find_section(pkg, ptr.section, index);
    if (e == kiv::uci::UCI_OK && !ptr.option.empty()) {
      o = pkg.sections[index].find(ptr.option);
      if (o == nullptr) {
        e = kiv::uci::UCI_ERR_NOTFOUND;
      }
    }
  }
  if (e != kiv::uci::UCI_OK) {
    // The store's error with the caller's prefix, as the platform library
    // reports it: "<prefix>: <error>[ (<detail>) at line <n>]".
    std::string detail;
    if (e == kiv::uci::UCI_ERR_PARSE && !ctx.error_detail.empty()) {
      detail = " (" + ctx.error_detail + ") at line " + std::to_string(ctx.error_line);
    }
    std::fprintf(stderr, "no found!\n: %s%s\n", kiv::uci::error_text(e), detail.c_str());
    return -1;
  }
  if (o != nullptr && !o->is_list && !o->values.empty() && !o->value().empty()) {
    kiv::copy_text(dst, capacity, o->value());
  }
  return 0;
}

int get_param_string(const char* path, char* dst, size_t capacity) {
  if (path == nullptr || dst == nullptr) {
    return -1;
  }
  const bool cloud = cloud_variant();
  const DottedPath d = split_dotted(path);
  // An index of -1 lets every section match, so the last match in the package is returned.
  int index = -1;
  // A section part of "@" without "[" fails before dst is cleared.
  if (!cloud && !section_index(d, -1, index)) {
    return -1;
  }
  if (capacity > 0) {
    std::memset(dst, 0, capacity);
  }
  // r is 1 when the path has fewer than two dots. Outside the cloud profile it is not checked, and
  // the empty dst then gives -1.
  int r = get_uci_param(d.package.c_str(), d.section_arg(), d.option_arg(), dst, capacity, index);
  if (cloud) {
    if (r != 0) {
      std::printf("get %s value failed\n", or_null(d.option_arg()));
      return -1;
    }
    std::printf("uci get string bufferlen: %d\n", static_cast<int>(std::strlen(dst)));
    std::printf("get %s value %s\n", d.option_arg(), printable(dst).c_str());
  }
  return capacity > 0 && dst[0] != '\0' ? 0 : -1;
}

int get_param_int(const char* path, int* value) {
  if (path == nullptr || value == nullptr) {
    return -1;
  }
  const bool cloud = cloud_variant();
  const DottedPath d = split_dotted(path);
  // A plain section name gives index 0, so the option is read from the package's first section
  // only.
  int index = 0;
  if (!cloud && !section_index(d, 0, index)) {
    return -1;
  }
  char work[512] = {};
  // In the cloud profile a value longer than 199 bytes is cut before conversion.
  const size_t work_size = cloud ? 200 : sizeof work;
  int r = get_uci_param(d.package.c_str(), d.section_arg(), d.option_arg(), work, work_size, index);
  if (r != 0) {
    std::printf("get %s value failed\n", or_null(d.option_arg()));
    return -1;
  }
  std::printf("uci get int bufferlen: %d\n", static_cast<int>(std::strlen(work)));
  if (work[0] == '\0') {
    return -1;
  }
  *value = kiv::param::c_atoi(work);
  std::printf("get %s value %d\n", d.option_arg(), *value);
  return 0;
}

int set_param_string(const char* path, const char* value) {
  if (path == nullptr || value == nullptr) {
    return -1;
  }
  return write_dotted(path, split_dotted(path), value);
}

int set_param_int(const char* path, int value) {
  if (path == nullptr) {
    return -1;
  }
  const DottedPath d = split_dotted(path);
  std::printf("p=%s, s=%s, o=%s\n", d.package.c_str(), or_null(d.section_arg()),
              or_null(d.option_arg()));
  std::printf("tmp=%d\n", value);
  // The number is written as its decimal text through the same two attempts as set_param_string.
  return write_dotted(path, d, std::to_string(value).c_str());
}
