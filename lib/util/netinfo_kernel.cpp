// Readers of the kernel's network files (/proc/net/route,
// /sys/class/net/<iface>/) and the cache of interface addresses that asks
// ifconfig only when those files change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv/fd.h"
#include "kiv/netinfo.h"
#include "kiv/paths.h"
#include "kiv/process.h"

namespace kiv::netinfo {
namespace {

constexpr int kIfconfigTimeoutMs = 5000;
constexpr unsigned kIffUp = 0x1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// 1 to max_digits hexadecimal digits and nothing else.
bool parse_hex(std::string_view s, size_t max_digits, uint32_t& value) {
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  value = v;
  return true;
}

bool parse_int(std::string_view s, int& value) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  v = negative ? -v : v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// The kernel prints an address's four bytes as they lie in memory, read as
// one host integer: the bytes of that integer in this CPU's order are the
// address in network order.
bool parse_address(std::string_view hex, std::string& dotted) {
  uint32_t v = 0;
  if (hex.size() != 8 || !parse_hex(hex, 8, v)) return false;
  unsigned char b[4];
  std::memcpy(b, &v, sizeof b);
  dotted = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  return true;
}

// The first line of an attribute file (a few bytes: the kernel hands it over
// in one read), "" when it cannot be read.
std::string first_line(const std::string& path) {
  kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  const std::string_view text(buf, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

// The directory of an interface under /sys/class/net through the sandbox
// root; "" for a name that cannot name one.
std::string link_dir(std::string_view iface) {
  if (iface.empty() || iface == "." || iface == ".." || iface.find('/') != std::string_view::npos ||
      iface.find('\0') != std::string_view::npos) {
    return {};
  }
  return kiv::sys_path("/sys/class/net/" + std::string(iface));
}

}  // namespace

std::vector<KernelRoute> parse_kernel_routes(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::vector<KernelRoute> routes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = fields_of(text.substr(pos, end - pos));
    pos = end + 1;
    KernelRoute r;
    uint32_t flags = 0;
    if (f.size() < 8 || !parse_address(f[1], r.destination) || !parse_address(f[2], r.gateway) ||
        !parse_hex(f[3], 8, flags) || !parse_int(f[6], r.metric) || !parse_address(f[7], r.mask)) {
      continue;
    }
    r.iface = std::string(f[0]);
    r.flags = flags;
    routes.push_back(std::move(r));
  }
  return routes;
}

const KernelRoute* default_route(const std::vector<KernelRoute>& routes) {
  for (const KernelRoute& r : routes) {
    if (r.is_default()) return &r;
  }
  return nullptr;
}

bool read_kernel_routes(std::string& text) { return kiv::read_file(kiv::sys_path("/proc/net/route"), text); }

bool LinkState::admin_up() const {
  uint32_t v = 0;
  std::string_view hex = flags;
  if (hex.substr(0, 2) == "0x" || hex.substr(0, 2) == "0X") hex.remove_prefix(2);
  return parse_hex(hex, 8, v) && (v & kIffUp) != 0;
}

bool LinkState::running() const { return operstate == "up" || (operstate == "unknown" && carrier == "1"); }

LinkState read_link_state(std::string_view iface) {
  LinkState s;
  const std::string dir = link_dir(iface);
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return s;
  s.present = true;
  s.operstate = first_line(dir + "/operstate");
  s.carrier = first_line(dir + "/carrier");
  s.flags = first_line(dir + "/flags");
  return s;
}

bool AddressCache::lookup(std::string_view iface, std::string_view route_text, std::string& addr) {
  addr.clear();
  const LinkState link = read_link_state(iface);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!link.present) {
    entries_.erase(std::string(iface));
    return true;
  }
  // The answer belongs to the files it was read with, wherever they are.
  const std::string dir = link_dir(iface);
  auto it = entries_.find(iface);
  if (it != entries_.end() && it->second.dir == dir && it->second.route_text == route_text &&
      it->second.link == link) {
    addr = it->second.addr;
    return true;
  }
  kiv::RunOptions opt;
  opt.timeout_ms = kIfconfigTimeoutMs;
  opt.max_output = 64 * 1024;
  const kiv::RunResult r = kiv::run_program({"ifconfig", std::string(iface)}, opt);
  if (!r.started || r.timed_out) {
    // Nothing is kept: the next lookup asks again.
    entries_.erase(std::string(iface));
    return false;
  }
  addr = parse_ifconfig(r.output).addr;
  entries_[std::string(iface)] = Entry{dir, std::string(route_text), link, addr};
  return true;
}

bool AddressCache::lookup(std::string_view iface, std::string& addr) {
  std::string text;
  read_kernel_routes(text);
  return lookup(iface, text, addr);
}

}  // namespace kiv::netinfo
