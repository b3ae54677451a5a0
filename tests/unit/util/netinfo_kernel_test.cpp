// The readers of the kernel's network files and the address cache.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/netinfo.h"
#include "net_publish.h"
#include "sandbox.h"

namespace ni = kiv::netinfo;

namespace {

// The header and rows exactly as the kernel writes them: tab-separated,
// padded with blanks to 127 characters.
std::string line127(const std::string& text) { return text + std::string(127 - text.size(), ' ') + "\n"; }
// Rows are built with line127, so each one is 127 characters plus its line end, like the header.
const std::string kHeader = line127("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
std::string row(const std::string& iface, const char* dest, const char* gw, const char* flags, const char* metric,
                const char* mask) {
  // RefCnt and Use are written as 0, and so are the last three fields (MTU, Window, IRTT); only
  // the six parameters vary.
  return line127(iface + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + metric + "\t" + mask + "\t0\t0\t0");
}

// "iface dest gw mask flags metric" of every parsed row.
std::vector<std::string> rows_of(const std::vector<ni::KernelRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    out.push_back(r.iface + " " + r.destination + " " + r.gateway + " " + r.mask + " " + std::to_string(r.flags) +
                  " " + std::to_string(r.metric));
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(KernelRoutes, ParsesTheTableAndFindsTheFirstDefaultRoute) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
    const char* default_iface;  // nullptr: none
    const char* default_gateway;
  };
  const std::vector<Case> cases = {
      {"cellular default route and two subnets",
       kHeader + row("eth1", "00000000", "080C400A", "0003", "0", "00000000") +
           row("eth1", "040C400A", "00000000", "0001", "0", "FCFFFFFF") +
           row("br-lan", "0001A8C0", "00000000", "0001", "0", "00FFFFFF"),
       {"eth1 0.0.0.0 10.64.12.8 0.0.0.0 3 0", "eth1 10.64.12.4 0.0.0.0 255.255.255.252 1 0",
        "br-lan 192.168.1.0 0.0.0.0 255.255.255.0 1 0"},
       "eth1",
       "10.64.12.8"},
      {"no default route", kHeader + row("br-lan", "0001A8C0", "00000000", "0001", "0", "00FFFFFF"),
       {"br-lan 192.168.1.0 0.0.0.0 255.255.255.0 1 0"}, nullptr, nullptr},
      {"two default routes: the first in the table wins, whatever its metric",
       kHeader + row("eth0.2", "00000000", "010AA8C0", "0003", "10", "00000000") +
           row("eth1", "00000000", "080C400A", "0003", "0", "00000000"),
       {"eth0.2 0.0.0.0 192.168.10.1 0.0.0.0 3 10", "eth1 0.0.0.0 10.64.12.8 0.0.0.0 3 0"}, "eth0.2",
       "192.168.10.1"},
      {"half of the address space is not a default route",
       kHeader + row("tun0", "00000000", "0100080A", "0003", "0", "00000080") +
           row("eth1", "00000000", "080C400A", "0003", "0", "00000000"),
       {"tun0 0.0.0.0 10.8.0.1 128.0.0.0 3 0", "eth1 0.0.0.0 10.64.12.8 0.0.0.0 3 0"}, "eth1", "10.64.12.8"},
      {"host route, lower-case hexadecimal, a default route without a gateway",
       kHeader + row("wwan0", "0102A8c0", "00000000", "0005", "0", "FFFFFFFF") +
           row("wwan0", "00000000", "00000000", "0001", "5", "00000000"),
       {"wwan0 192.168.2.1 0.0.0.0 255.255.255.255 5 0", "wwan0 0.0.0.0 0.0.0.0 0.0.0.0 1 5"}, "wwan0", "0.0.0.0"},
      {"malformed lines are left out",
       kHeader + "eth1\t00000000\t080C400A\t0003\n" +                      // too few fields
           row("eth1", "0000000", "080C400A", "0003", "0", "00000000") +   // seven digits
           row("eth1", "0000000G", "080C400A", "0003", "0", "00000000") +  // not hexadecimal
           row("eth1", "00000000", "080C400A", "0003", "x", "00000000") +  // metric not a number
           row("eth1", "00000000", "080C400A", "", "0", "00000000") +      // a field missing
           "\n   \n" + row("br-lan", "0001A8C0", "00000000", "0001", "0", "00FFFFFF"),
       {"br-lan 192.168.1.0 0.0.0.0 255.255.255.0 1 0"}, nullptr, nullptr},
      {"header only", kHeader, {}, nullptr, nullptr},
      {"nothing", "", {}, nullptr, nullptr},
      {"a last line without its line end",
       kHeader + "eth0.2\t00000000\t010AA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", {"eth0.2 0.0.0.0 192.168.10.1 0.0.0.0 3 0"},
       "eth0.2", "192.168.10.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table text is parsed in memory; no file is read here.
    const auto routes = ni::parse_kernel_routes(c.text);
    EXPECT_EQ(rows_of(routes), c.rows);
    // default_route returns a pointer into routes, so d is only valid while routes lives.
    const ni::KernelRoute* d = ni::default_route(routes);
    if (c.default_iface == nullptr) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->iface, c.default_iface);
      EXPECT_EQ(d->gateway, c.default_gateway);
    }
  }
}

TEST(KernelRoutes, ReadsTheTableThroughTheSandboxRoot) {
  // While the sandbox lives, its root stands in for "/", so /proc/net/route means the file inside
  // the sandbox.
  kiv::test::Sandbox sb;
  std::string text = "left over";
  // No route file exists yet, so the read fails.
  EXPECT_FALSE(ni::read_kernel_routes(text));
  const std::string table = kHeader + row("eth1", "00000000", "080C400A", "0003", "0", "00000000");
  sb.write("/proc/net/route", table);
  ASSERT_TRUE(ni::read_kernel_routes(text));
  // A successful read replaces the whole text; the earlier "left over" does not remain in front of
  // the table.
  EXPECT_EQ(text, table);
}

// Writes an interface's directory as the kernel shows it.
void write_link(const kiv::test::Sandbox& sb, const std::string& iface, const char* operstate, const char* carrier,
                const char* flags) {
  // Each file ends in a line end, as the kernel writes it, and the readers must strip it. When
  // carrier is null, no carrier file is written at all.
  const std::string dir = "/sys/class/net/" + iface;
  sb.write(dir + "/operstate", std::string(operstate) + "\n");
  if (carrier != nullptr) sb.write(dir + "/carrier", std::string(carrier) + "\n");
  sb.write(dir + "/flags", std::string(flags) + "\n");
}

TEST(LinkStates, ConfiguredUpAndRunning) {
  kiv::test::Sandbox sb;
  struct Case {
    const char* iface;
    const char* operstate;
    const char* carrier;  // nullptr: unreadable, as the kernel has it for a device set down
    const char* flags;
    bool admin_up;
    bool running;
  };
  // Across these cases admin_up follows the 0x1 bit of flags, and a flags text that is not a
  // number gives false. running is expected only where carrier is "1" and operstate is "up" or
  // "unknown". Flags do not matter for running: "garbage" still runs, and "dormant" with carrier
  // "1" does not.
  const Case cases[] = {
      {"eth1", "up", "1", "0x1003", true, true},
      {"eth0.2", "down", nullptr, "0x1002", false, false},  // set down
      {"eth0", "down", "0", "0x1003", true, false},         // up, no cable
      {"lo", "unknown", "1", "0x9", true, true},            // no operational state of its own
      {"wwan0", "unknown", "0", "0x1003", true, false},
      {"ppp0", "dormant", "1", "0x10d1", true, false},
      {"br-wwan", "up", "1", "garbage", false, true},
  };
  // All directories are written before any is read, so every lookup runs with all seven interfaces
  // present.
  for (const auto& c : cases) write_link(sb, c.iface, c.operstate, c.carrier, c.flags);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface);
    const ni::LinkState s = ni::read_link_state(c.iface);
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.operstate, c.operstate);
    // The stored carrier has no line end, and a missing carrier file reads as an empty string.
    EXPECT_EQ(s.carrier, c.carrier == nullptr ? "" : c.carrier);
    EXPECT_EQ(s.admin_up(), c.admin_up);
    EXPECT_EQ(s.running(), c.running);
  }
  // Absent, and names that could reach another directory.
  sb.write("/sys/class/net/x", "");
  // Together with the write above, these files make /sys/class/net and /sys/class exist, so "."
  // and ".." would reach real directories if they were taken as interface names. "x" exists only
  // as a plain file.
  sb.write("/sys/class/ok", "");
  for (const char* name : {"nosuch0", "", ".", "..", "../class", "x", "a/b"}) {
    SCOPED_TRACE(name);
    // Every name here must read as not present, with admin_up and running both false.
    const ni::LinkState s = ni::read_link_state(name);
    EXPECT_FALSE(s.present);
    EXPECT_FALSE(s.admin_up());
    EXPECT_FALSE(s.running());
  }
}

// The address cache asks a recording ifconfig in the sandbox: every call is
// a line of <root>/ifconfig.log, the address it prints is <root>/addr.<iface>.
class AddressCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved here and restored in TearDown, because the test prepends the sandbox's bin
    // directory to it.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // The script appends its arguments to ifconfig.log and exits 1 when there is no addr file for
    // that interface. Otherwise it prints two ifconfig-style lines, with the address from the file
    // after "inet addr:". It finds the sandbox through KIV_ROOT.
    sb_.write("/bin/ifconfig",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$KIV_ROOT/ifconfig.log\"\n"
              "[ -f \"$KIV_ROOT/addr.$1\" ] || exit 1\n"
              "printf '%-9s Link encap:Ethernet  HWaddr 02:4B:49:56:00:03  \\n' \"$1\"\n"
              "printf '          inet addr:%s  Bcast:%s  Mask:255.255.255.252\\n' \"$(cat \"$KIV_ROOT/addr.$1\")\" "
              "\"$(cat \"$KIV_ROOT/addr.$1\")\"\n");
    ::chmod(sb_.path("/bin/ifconfig").c_str(), 0755);
    ::setenv("PATH", (sb_.path("/bin") + ":" + old_path_).c_str(), 1);
    // The cache only asks about interfaces that have a sysfs directory, so these two links must
    // exist before any lookup.
    write_link(sb_, "eth1", "up", "1", "0x1003");
    write_link(sb_, "eth0.2", "up", "1", "0x1003");
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Each run of the script logs one line, so the number of line ends is the number of times
  // ifconfig ran.
  size_t asked() const {
    const std::string log = sb_.read("/ifconfig.log");
    size_t n = 0;
    for (char c : log) n += c == '\n' ? 1 : 0;
    return n;
  }
  std::string lookup(std::string_view iface, std::string_view routes) {
    // Seeded with "stale", so an expected empty answer proves that lookup overwrote addr. The
    // EXPECT_TRUE makes every helper call also assert that lookup succeeded.
    std::string addr = "stale";
    EXPECT_TRUE(cache_.lookup(iface, routes, addr));
    return addr;
  }

  kiv::test::Sandbox sb_;
  std::string old_path_;
  ni::AddressCache cache_;
};

TEST_F(AddressCacheTest, AsksOnlyWhenTheKernelFilesChange) {
  const std::string table = kHeader + row("eth1", "00000000", "080C400A", "0003", "0", "00000000");
  sb_.write("/addr.eth1", "10.64.12.7");
  // The first lookup has no cached entry, so ifconfig runs once.
  EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
  EXPECT_EQ(asked(), 1u);

  // Nothing the files say changed: the answer kept, whatever ifconfig would
  // say now.
  sb_.write("/addr.eth1", "10.64.12.99");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
  EXPECT_EQ(asked(), 1u);

  // The routing table changed: asked again.
  const std::string moved = table + row("eth1", "600C400A", "00000000", "0001", "0", "FCFFFFFF");
  // Only the table text differs (one extra row), and that alone makes the cache run ifconfig
  // again.
  EXPECT_EQ(lookup("eth1", moved), "10.64.12.99");
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(lookup("eth1", moved), "10.64.12.99");
  EXPECT_EQ(asked(), 2u);

  // The link changed, each of its files: asked again each time.
  sb_.write("/addr.eth1", "10.64.35.122");
  // Each of the next three writes changes a different file: operstate with carrier, then flags,
  // then all three back. Each change costs one more run, taking the count from 2 to 5.
  write_link(sb_, "eth1", "down", "0", "0x1003");
  EXPECT_EQ(lookup("eth1", moved), "10.64.35.122");
  write_link(sb_, "eth1", "down", "0", "0x1002");
  EXPECT_EQ(lookup("eth1", moved), "10.64.35.122");
  write_link(sb_, "eth1", "up", "1", "0x1003");
  EXPECT_EQ(lookup("eth1", moved), "10.64.35.122");
  EXPECT_EQ(asked(), 5u);
  // Each logged line holds only the interface name, so ifconfig ran with that single argument.
  EXPECT_EQ(sb_.read("/ifconfig.log"), "eth1\neth1\neth1\neth1\neth1\n");
}

TEST_F(AddressCacheTest, KeepsEachInterfaceApartAndNeverAsksAboutAMissingOne) {
  const std::string table = kHeader + row("eth0.2", "00000000", "010AA8C0", "0003", "0", "00000000");
  sb_.write("/addr.eth1", "10.64.12.7");
  sb_.write("/addr.eth0.2", "192.168.10.23");
  // Both interfaces share one table but get separate entries. The repeat lookups are answered from
  // the cache, so the count stays at 2.
  EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
  EXPECT_EQ(lookup("eth0.2", table), "192.168.10.23");
  EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
  EXPECT_EQ(lookup("eth0.2", table), "192.168.10.23");
  EXPECT_EQ(asked(), 2u);

  // No such interface: no address, nothing asked.
  EXPECT_EQ(lookup("wwan0", table), "");
  EXPECT_EQ(lookup("", table), "");
  EXPECT_EQ(lookup("../eth1", table), "");
  EXPECT_EQ(asked(), 2u);

  // An interface that has no address: ifconfig answers without one.
  sb_.write("/addr.eth1", "");
  // Changing flags forces a new run. The address file is empty, so the script prints "inet addr:"
  // with nothing after it, and the answer is "".
  write_link(sb_, "eth1", "up", "1", "0x1002");
  EXPECT_EQ(lookup("eth1", table), "");
  EXPECT_EQ(asked(), 3u);

  // Gone and back: asked again on its return.
  std::filesystem::remove_all(sb_.path("/sys/class/net/eth1"));
  // While the directory is gone, the answer is empty and ifconfig is not run; the count stays at
  // 3.
  EXPECT_EQ(lookup("eth1", table), "");
  sb_.write("/addr.eth1", "10.64.35.122");
  write_link(sb_, "eth1", "up", "1", "0x1002");
  // The link files and table now match what they were at the third run, yet the count goes to 4.
  // This shows that the interface's absence dropped its cached entry.
  EXPECT_EQ(lookup("eth1", table), "10.64.35.122");
  EXPECT_EQ(asked(), 4u);
}

TEST_F(AddressCacheTest, ReadsTheRoutingTableItselfAndKeepsNothingWhenIfconfigCannotRun) {
  sb_.write("/proc/net/route", kHeader + row("eth1", "00000000", "080C400A", "0003", "0", "00000000"));
  sb_.write("/addr.eth1", "10.64.12.7");
  std::string addr;
  // The overload without a table reads /proc/net/route from the sandbox itself.
  ASSERT_TRUE(cache_.lookup("eth1", addr));
  EXPECT_EQ(addr, "10.64.12.7");
  sb_.write("/addr.eth1", "10.64.12.99");
  ASSERT_TRUE(cache_.lookup("eth1", addr));
  EXPECT_EQ(addr, "10.64.12.7");
  // Rewriting the table to the header alone is a change, so the next lookup runs the script again
  // and returns the new address.
  sb_.write("/proc/net/route", kHeader);
  ASSERT_TRUE(cache_.lookup("eth1", addr));
  EXPECT_EQ(addr, "10.64.12.99");
  EXPECT_EQ(asked(), 2u);

  // No ifconfig to ask: false, and the next lookup asks again.
  ni::AddressCache fresh;
  ::setenv("PATH", "/nonexistent", 1);
  addr = "stale";
  // When ifconfig cannot be started, lookup returns false and clears addr. Nothing is cached, and
  // the run is not logged, because the script never started.
  EXPECT_FALSE(fresh.lookup("eth1", addr));
  EXPECT_EQ(addr, "");
  ::setenv("PATH", (sb_.path("/bin") + ":" + old_path_).c_str(), 1);
  // With PATH restored, the same cache runs the script again; that run is the third logged line.
  ASSERT_TRUE(fresh.lookup("eth1", addr));
  EXPECT_EQ(addr, "10.64.12.99");
  EXPECT_EQ(asked(), 3u);
}

// Two sandboxes with the same files: each answer belongs to its own.
TEST_F(AddressCacheTest, AnAnswerBelongsToTheFilesItWasReadWith) {
  const std::string table = kHeader + row("eth1", "00000000", "080C400A", "0003", "0", "00000000");
  sb_.write("/addr.eth1", "10.64.12.7");
  // This answer is cached against the files under the outer sandbox.
  EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
  {
    // Here, eth1's link files have the same content as in the outer sandbox.
    kiv::test::Sandbox other;  // the root for its lifetime
    write_link(other, "eth1", "up", "1", "0x1003");
    // The cache still runs ifconfig under the new root. There the script finds no addr file and
    // exits 1, yet lookup reports success with an empty address. Only a program that cannot start
    // gives false.
    EXPECT_EQ(lookup("eth1", table), "");  // asked: ifconfig knows no address there
  }
  // With the outer sandbox back as root, its own cached address is returned again.
  EXPECT_EQ(lookup("eth1", table), "10.64.12.7");
}

// ---- the simulated device's network stand-ins publish the same files ----------

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (std::string(KIV_SOURCE_DIR) + "/sim/platform/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The kernel's table as "route -n" would show it, and what route -n shows.
  static Rows kernel_rows() {
    // Each row is written in the same field order as route_rows, so the two lists can be compared
    // directly. Every row starts with flag U, then gets G for the 0x2 bit and H for the 0x4 bit.
    std::string text;
    EXPECT_TRUE(ni::read_kernel_routes(text));
    Rows out;
    for (const auto& r : ni::parse_kernel_routes(text)) {
      std::string flags = "U";
      if (r.flags & 0x2) flags += "G";
      if (r.flags & 0x4) flags += "H";
      out.push_back(r.destination + " " + r.gateway + " " + r.mask + " " + flags + " " + std::to_string(r.metric) +
                    " " + r.iface);
    }
    return out;
  }
  static Rows route_rows() {
    // The output of route -n is parsed with parse_route_table. Its flags and metric fields are
    // already text.
    const auto r = kiv::test::run({"route", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    Rows out;
    for (const auto& row : ni::parse_route_table(r.out)) {
      out.push_back(row.destination + " " + row.gateway + " " + row.genmask + " " + row.flags + " " + row.metric + " " +
                    row.iface);
    }
    return out;
  }
  static void run_ok(const std::vector<std::string>& argv) {
    const auto r = kiv::test::run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }

  kiv::test::Sandbox sb_;
  std::string old_path_;
};

TEST_F(StandIns, PublishWhatTheyShowInTheKernelsFormat) {
  // publish_network writes the files that the rest of this test reads: /proc/net/route and
  // /sys/class/net under the sandbox.
  ASSERT_TRUE(simcommon::publish_network());
  const std::string table = sb_.read("/proc/net/route");
  EXPECT_EQ(table.substr(0, kHeader.size()), kHeader);
  // Each line, the last one included, must end in a line end and be 127 characters long before it.
  for (size_t at = 0; at < table.size();) {
    const size_t end = table.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - at, 127u) << table.substr(at, end - at);
    at = end + 1;
  }
  // 128 characters cover the first row and its line end; that row is eth1's default route.
  EXPECT_EQ(table.substr(kHeader.size(), 128), line127("eth1\t00000000\t080C400A\t0003\t0\t0\t0\t00000000\t0\t0\t0"));
  EXPECT_EQ(kernel_rows(), (Rows{"0.0.0.0 10.64.12.8 0.0.0.0 UG 0 eth1", "10.64.12.4 0.0.0.0 255.255.255.252 U 0 eth1",
                                 "192.168.1.0 0.0.0.0 255.255.255.0 U 0 br-lan"}));
  EXPECT_EQ(kernel_rows(), route_rows());
  // At first, all six devices are present, configured up and running. wwan0 does not exist yet.
  for (const char* dev : {"br-lan", "eth0", "eth0.1", "eth0.2", "eth1", "lo"}) {
    const ni::LinkState s = ni::read_link_state(dev);
    EXPECT_TRUE(s.present && s.admin_up() && s.running()) << dev;
  }
  EXPECT_EQ(ni::read_link_state("lo").operstate, "unknown");
  EXPECT_EQ(sb_.read("/sys/class/net/eth1/flags"), "0x1003\n");
  EXPECT_FALSE(ni::read_link_state("wwan0").present);

  // Set down: the link says so, the routes stay.
  run_ok({"ifconfig", "eth1", "down"});
  // ifconfig down changes only the link files (operstate down, carrier 0, admin_up false). The
  // table still matches route -n.
  ni::LinkState eth1 = ni::read_link_state("eth1");
  EXPECT_FALSE(eth1.admin_up());
  EXPECT_FALSE(eth1.running());
  EXPECT_EQ(eth1.operstate, "down");
  EXPECT_EQ(eth1.carrier, "0");
  EXPECT_EQ(kernel_rows(), route_rows());

  // A new address moves eth1's subnet.
  run_ok({"ifconfig", "eth1", "10.64.12.99", "up"});
  EXPECT_TRUE(ni::read_link_state("eth1").running());
  // The /30 subnet follows the new address: 99 AND 252 is 96, so eth1's subnet row becomes
  // 10.64.12.96.
  EXPECT_EQ(kernel_rows(), (Rows{"0.0.0.0 10.64.12.8 0.0.0.0 UG 0 eth1", "10.64.12.96 0.0.0.0 255.255.255.252 U 0 eth1",
                                 "192.168.1.0 0.0.0.0 255.255.255.0 U 0 br-lan"}));
  EXPECT_EQ(kernel_rows(), route_rows());

  // The cellular interface taken down loses its address and its subnet.
  run_ok({"ifdown", "wan_4g"});
  // After ifdown, eth1's subnet is gone, but the default route through eth1 stays.
  EXPECT_EQ(kernel_rows(),
            (Rows{"0.0.0.0 10.64.12.8 0.0.0.0 UG 0 eth1", "192.168.1.0 0.0.0.0 255.255.255.0 U 0 br-lan"}));
  EXPECT_EQ(kernel_rows(), route_rows());

  // State written by hand is published on request: a table of its own,
  // devices gone and new.
  sb_.write("/tmp/sim/routes", "# wired\n0.0.0.0 192.168.10.1 0.0.0.0 eth0.2 5\nbad line\n192.168.2.7 0.0.0.0 "
                               "255.255.255.255 wwan0\n");
  // In the hand-written route file, comment and bad lines are skipped, and a row without a metric
  // gets 0. The device files mark eth0.2 as absent and wwan0 as present but set down.
  sb_.write("/tmp/sim/net/eth0.2", "present=0\n");
  sb_.write("/tmp/sim/net/wwan0", "up=0\n");
  // Hand-written state takes effect only when it is published, so eth0.2 is still present until
  // publish_network runs.
  EXPECT_TRUE(ni::read_link_state("eth0.2").present);
  ASSERT_TRUE(simcommon::publish_network());
  EXPECT_EQ(kernel_rows(),
            (Rows{"0.0.0.0 192.168.10.1 0.0.0.0 UG 5 eth0.2", "192.168.2.7 0.0.0.0 255.255.255.255 UH 0 wwan0"}));
  EXPECT_EQ(kernel_rows(), route_rows());
  EXPECT_FALSE(ni::read_link_state("eth0.2").present);
  const ni::LinkState wwan0 = ni::read_link_state("wwan0");
  EXPECT_TRUE(wwan0.present);
  EXPECT_FALSE(wwan0.admin_up());
  // A device that is set down is published with flags 0x1002, which lacks the 0x1 bit that
  // admin_up reads.
  EXPECT_EQ(sb_.read("/sys/class/net/wwan0/flags"), "0x1002\n");
}

}  // namespace
