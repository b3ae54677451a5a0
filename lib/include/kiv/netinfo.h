// Parsers of what the platform's network and storage programs print:
// ifconfig (BusyBox layout), route -n, ifstatus (JSON), df (BusyBox layout)
// and /proc/uptime. Each takes the program's whole output and returns fields;
// output it does not understand yields empty fields, never an error.
//
// Readers of what the kernel publishes in files (the routing table in
// /proc/net/route, an interface's state under /sys/class/net/<iface>/),
// through the sandbox root: a daemon that watches the network reads these
// instead of starting route or ifconfig.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::netinfo {

// One interface as "ifconfig <iface>" prints it. Counters that are absent
// stay 0 with their has_ flag false.
struct IfconfigInfo {
  std::string name;
  std::string hwaddr;  // "00:11:22:33:44:55"
  std::string addr;    // inet addr
  std::string bcast;
  std::string mask;
  bool up = false;
  bool has_packets = false;
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  bool has_bytes = false;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string rx_scaled;  // "1.2 MiB", the text inside the parentheses
  std::string tx_scaled;
};

// The first interface block of the output.
IfconfigInfo parse_ifconfig(std::string_view out);

// The interface summary the status commands answer: hardware address,
// address, mask, received and transmitted packets, the two scaled byte
// texts, joined with "|" in the order the lines come (lines read in pieces
// of at most 99 characters), e.g.
// "00:11:22:33:44:55|192.168.1.1|255.255.255.0|120|80|1.2 MiB|3.4 KiB".
std::string iface_summary(std::string_view ifconfig_out);

// Address and mask of the "inet addr:" line, "192.168.1.1|255.255.255.0";
// "" when there is none.
std::string iface_ip(std::string_view ifconfig_out);

// The hardware address of the first line holding "HWaddr" without its
// colons ("001122334455"); "" when there is none.
std::string iface_mac_digits(std::string_view ifconfig_out);

// Byte counters of the first line holding "bytes": the number after the
// colon of its second field (received) and of its sixth field (transmitted),
// 0 where a field is missing or not a number.
void iface_byte_counters(std::string_view ifconfig_out, int64_t& tx, int64_t& rx);

// One row of "route -n".
struct Route {
  std::string destination;
  std::string gateway;
  std::string genmask;
  std::string flags;
  std::string metric;
  std::string ref;
  std::string use;
  std::string iface;
};

// The rows after the header line ("Destination ..."); rows with fewer than
// eight fields are left out.
std::vector<Route> parse_route_table(std::string_view out);

// The field (1-based, split at blanks) of the line (1-based) of a program's
// output; "" when either is missing.
std::string line_field(std::string_view out, size_t line_no, size_t field_no);

// The fourth '"'-separated field of the first line holding "nexthop" of an
// ifstatus answer (the first route's next hop); "" when there is none.
std::string ifstatus_nexthop(std::string_view json);

// One row of df (1 KiB blocks). A file system name too long for its column
// stands on a line of its own with the numbers on the next line.
struct DfRow {
  std::string filesystem;
  uint64_t blocks = 0;
  uint64_t used = 0;
  uint64_t available = 0;
  std::string use_percent;
  std::string mounted_on;
};
std::vector<DfRow> parse_df(std::string_view out);

// Whole seconds of the first field of /proc/uptime; false when it does not
// begin with a digit.
bool parse_uptime(std::string_view proc_uptime, uint64_t& seconds);

// "<S>s," followed by the days, hours and minutes that are not 0 and the
// seconds, joined with ":" ("3725s,1h:2m:5s", "86405s,1d:5s"), at most
// capacity - 1 characters.
std::string uptime_text(uint64_t seconds, size_t capacity);

// ---- the kernel's files ----------------------------------------------------

// One row of /proc/net/route. The kernel prints each address as the
// hexadecimal of its four bytes in memory read as a host integer
// ("080C400A" is 10.64.12.8 on a little-endian CPU); here they are dotted.
struct KernelRoute {
  std::string iface;
  std::string destination;
  std::string gateway;
  std::string mask;
  unsigned flags = 0;  // RTF_UP 0x1, RTF_GATEWAY 0x2, RTF_HOST 0x4, ...
  int metric = 0;
  bool is_default() const { return destination == "0.0.0.0" && mask == "0.0.0.0"; }
};

// The rows of a /proc/net/route text in their order. The header, and lines
// without an interface and hexadecimal destination, gateway, flags and mask
// (or with a metric that is not a number), are left out.
std::vector<KernelRoute> parse_kernel_routes(std::string_view proc_net_route);

// The first default route (destination and mask 0.0.0.0), nullptr when none.
const KernelRoute* default_route(const std::vector<KernelRoute>& routes);

// The text of /proc/net/route; false when it cannot be read.
bool read_kernel_routes(std::string& text);

// An interface as /sys/class/net/<iface>/ shows it. The texts are the
// files' first lines; a file that cannot be read leaves its text "".
struct LinkState {
  bool present = false;   // the interface exists
  std::string operstate;  // "up", "down", "unknown", "dormant", ...
  std::string carrier;    // "1", "0"
  std::string flags;      // "0x1003": the interface flags, IFF_UP is 0x1
  // Configured up (IFF_UP), what ifconfig shows as "UP".
  bool admin_up() const;
  // Able to carry traffic: operstate "up", or "unknown" (a driver that
  // reports no operational state) with carrier.
  bool running() const;
  bool operator==(const LinkState&) const = default;
};

// The state of an interface by name; an empty name or one that could not
// name a directory of its own is not present.
LinkState read_link_state(std::string_view iface);

// IPv4 addresses of interfaces. No file of the kernel tells an interface's
// IPv4 address, so `ifconfig <iface>` is asked; but an address comes and goes
// with the interface's routes and link, so the answer is kept and asked again
// only when the routing table or the interface's state read differently from
// the last ask for that interface. A missing interface has no address and is
// not asked about. One per process; threads may share it.
class AddressCache {
 public:
  // The address of iface ("" when it has none), given the text of
  // /proc/net/route read by the caller; false (addr "") when ifconfig had to
  // be asked and could not be run to its end.
  bool lookup(std::string_view iface, std::string_view route_text, std::string& addr);
  // The same, reading /proc/net/route itself.
  bool lookup(std::string_view iface, std::string& addr);

 private:
  struct Entry {
    std::string dir;  // the interface's directory the link state came from
    std::string route_text;
    LinkState link;
    std::string addr;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kiv::netinfo
