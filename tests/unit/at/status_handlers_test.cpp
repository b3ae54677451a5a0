// Device and network status commands, run through the engine in a sandbox
// whose status packages are written through the store and whose platform
// programs are the simulated device's stand-ins; and the parsers of those
// programs' output, over captured output rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/at.h"
#include "kiv/netinfo.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace {

namespace ni = kiv::netinfo;

// ---- captured output -------------------------------------------------------------

constexpr const char* kIfconfigEth1 =
    "eth1      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
    "          inet addr:10.64.12.7  Bcast:10.64.12.7  Mask:255.255.255.252\n"
    "          inet6 addr: fe80::211:22ff:fe33:4455/64 Scope:Link\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:120 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:80 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:1000 \n"
    "          RX bytes:1258291 (1.1 MiB)  TX bytes:3481 (3.3 KiB)\n"
    "\n";

constexpr const char* kIfconfigLo =
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
    "          RX packets:7 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:7 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:0 \n"
    "          RX bytes:588 (588.0 B)  TX bytes:588 (588.0 B)\n"
    "\n";

// A bridge member: no address, interface down.
constexpr const char* kIfconfigEth01 =
    "eth0.1    Link encap:Ethernet  HWaddr 02:4B:49:56:00:01  \n"
    "          BROADCAST MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
    "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
    "          collisions:0 txqueuelen:0 \n"
    "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"
    "\n";

constexpr const char* kRouteN =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.10.1    0.0.0.0         UG    0      0        0 eth0.2\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 br-lan\n"
    "192.168.10.0    0.0.0.0         255.255.255.0   U     0      0        0 eth0.2\n";

constexpr const char* kIfstatus =
    "{\n"
    "\t\"up\": true,\n"
    "\t\"proto\": \"dhcp\",\n"
    "\t\"ipv4-address\": [\n"
    "\t\t{\n"
    "\t\t\t\"address\": \"192.168.10.23\",\n"
    "\t\t\t\"mask\": 24\n"
    "\t\t}\n"
    "\t],\n"
    "\t\"route\": [\n"
    "\t\t{\n"
    "\t\t\t\"target\": \"0.0.0.0\",\n"
    "\t\t\t\"mask\": 0,\n"
    "\t\t\t\"nexthop\": \"192.168.10.1\",\n"
    "\t\t\t\"source\": \"192.168.10.23/32\"\n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"target\": \"10.0.0.0\",\n"
    "\t\t\t\"nexthop\": \"192.168.10.254\"\n"
    "\t\t}\n"
    "\t]\n"
    "}\n";

constexpr const char* kDf =
    "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
    "/dev/root                 7680      7680         0 100% /rom\n"
    "tmpfs                    62068       868     61200   1% /tmp\n"
    "/dev/sda1              7816228    123456   7692772   2% /mnt/sda1\n"
    "/dev/mmcblk0p1-with-a-long-name\n"
    "                      30000000        10  29999990   0% /mnt/sd\n";

// ---- parsers ------------------------------------------------------------------------

TEST(StatusParsers, IfconfigFields) {
  // parse_ifconfig turns one interface block into named fields; the scaled strings are the text
  // inside the parentheses after the RX and TX byte counts, taken as printed and not computed from
  // the counts.
  ni::IfconfigInfo i = ni::parse_ifconfig(kIfconfigEth1);
  EXPECT_EQ(i.name, "eth1");
  EXPECT_EQ(i.hwaddr, "00:11:22:33:44:55");
  EXPECT_EQ(i.addr, "10.64.12.7");
  EXPECT_EQ(i.bcast, "10.64.12.7");
  EXPECT_EQ(i.mask, "255.255.255.252");
  EXPECT_TRUE(i.up);
  // Both flags are expected set here because the block has packet and byte lines.
  EXPECT_TRUE(i.has_packets);
  EXPECT_EQ(i.rx_packets, 120u);
  EXPECT_EQ(i.tx_packets, 80u);
  EXPECT_TRUE(i.has_bytes);
  EXPECT_EQ(i.rx_bytes, 1258291u);
  EXPECT_EQ(i.tx_bytes, 3481u);
  EXPECT_EQ(i.rx_scaled, "1.1 MiB");
  EXPECT_EQ(i.tx_scaled, "3.3 KiB");

  // The loopback block has neither an HWaddr nor a Bcast field, so both must come back empty and
  // not be filled from neighbouring tokens.
  ni::IfconfigInfo lo = ni::parse_ifconfig(kIfconfigLo);
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.hwaddr, "");
  EXPECT_EQ(lo.addr, "127.0.0.1");
  EXPECT_EQ(lo.bcast, "");
  EXPECT_EQ(lo.mask, "255.0.0.0");

  // The eth0.1 block has no UP flag and no inet line, so up is false and the address is empty.
  ni::IfconfigInfo down = ni::parse_ifconfig(kIfconfigEth01);
  EXPECT_FALSE(down.up);
  EXPECT_EQ(down.addr, "");

  // Only the first block of a listing counts.
  ni::IfconfigInfo first = ni::parse_ifconfig(std::string(kIfconfigEth1) + kIfconfigLo);
  // The eth1 block is followed by the loopback block, and the name and packet count are still
  // eth1's (120, not 7), so values from the second block never replace those of the first.
  EXPECT_EQ(first.name, "eth1");
  EXPECT_EQ(first.rx_packets, 120u);
}

// One text-parser case: name labels the failure message, input is the text fed to the parser and
// expected is the exact string it must return.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(StatusParsers, IfaceSummaryAndAddress) {
  // A packets line with 120 trailing x characters; the summary must still find the count 5 at its
  // start and take nothing from the long tail.
  const std::string long_line = "          RX packets:5 " + std::string(120, 'x') + "\n";
  // The summary joins hwaddr, address, mask, RX and TX packets and the RX and TX scaled texts with
  // "|", dropping absent fields instead of leaving them empty. The eth0.1 block has no address or
  // mask and gives five fields; the loopback block has no hwaddr and gives six. The plain byte
  // counts are never part of it: with no parentheses the result is empty, and with only RX in
  // parentheses only "5.0 B" remains.
  const std::vector<TextCase> summary = {
      {"eth1", kIfconfigEth1, "00:11:22:33:44:55|10.64.12.7|255.255.255.252|120|80|1.1 MiB|3.3 KiB"},
      {"loopback", kIfconfigLo, "127.0.0.1|255.0.0.0|7|7|588.0 B|588.0 B"},
      {"no address", kIfconfigEth01, "02:4B:49:56:00:01|0|0|0.0 B|0.0 B"},
      {"empty", "", ""},
      {"garbage", "\x01\x02 garbage\n\n\n(((", ""},
      {"short hwaddr", "eth1 HWaddr 00:11\n", "00:11"},
      {"address without mask", "          inet addr:1.2.3.4  Bcast:1.2.3.255\n", "1.2.3.4"},
      {"bytes without parentheses", "          RX bytes:5  TX bytes:6\n", ""},
      {"tx bytes without parentheses", "          RX bytes:5 (5.0 B)  TX bytes:6\n", "5.0 B"},
      {"unclosed parenthesis", "          RX bytes:5 (5.0 B\n", ""},
      {"line longer than a read", long_line, "5"},
      {"no final line end", "          TX packets:9", "9"},
  };
  for (const auto& c : summary) {
    EXPECT_EQ(ni::iface_summary(c.input), c.expected) << c.name;
  }
  // iface_ip gives the address and mask joined by "|", only the address when there is no mask, and
  // an empty string when there is no inet line.
  const std::vector<TextCase> ip = {
      {"eth1", kIfconfigEth1, "10.64.12.7|255.255.255.252"},
      {"loopback", kIfconfigLo, "127.0.0.1|255.0.0.0"},
      {"no address", kIfconfigEth01, ""},
      {"empty", "", ""},
      {"address only", "inet addr:1.2.3.4\n", "1.2.3.4"},
  };
  for (const auto& c : ip) {
    EXPECT_EQ(ni::iface_ip(c.input), c.expected) << c.name;
  }
}

TEST(StatusParsers, MacDigits) {
  // The result is the hardware address with its colons removed, keeping at most six parts, so
  // eight parts still give 12 digits. In the "first matching line" case the line holding HWaddr
  // yields "3344" while the earlier line without it yields nothing; in both that value is the
  // fifth blank-separated field, and a line of only three fields gives "".
  const std::vector<TextCase> cases = {
      {"eth1", kIfconfigEth1, "001122334455"},
      {"no hwaddr", kIfconfigLo, ""},
      {"too few fields", "eth1 Link HWaddr\n", ""},
      {"more than six parts", "eth1 Link encap:Ethernet HWaddr 00:11:22:33:44:55:66:77\n", "001122334455"},
      {"first matching line", "x\na b c d 11:22\na b c d 33:44 HWaddr\n", "3344"},
      {"garbage", "\xff\xfe HWaddr\x01", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ni::iface_mac_digits(c.input), c.expected) << c.name;
  }
}

TEST(StatusParsers, ByteCounters) {
  struct Case {
    const char* name;
    std::string input;
    int64_t tx;
    int64_t rx;
  };
  // "above 4 GiB" needs more than 32 bits for both counters. In "overflowing digits" the RX value
  // cannot fit and reads as 0 while TX is still 1, so each counter is parsed on its own.
  const std::vector<Case> cases = {
      {"eth1", kIfconfigEth1, 3481, 1258291},
      {"zero", kIfconfigEth01, 0, 0},
      {"empty", "", 0, 0},
      {"rx only", "RX bytes:77\n", 0, 77},
      {"not numbers", "RX bytes:abc (1 B)  TX bytes:def (2 B)\n", 0, 0},
      {"above 4 GiB", "RX bytes:5000000000 (4.6 GiB)  TX bytes:6000000000 (5.5 GiB)\n", 6000000000,
       5000000000},
      {"overflowing digits", "RX bytes:99999999999999999999999 (9.9 XiB)  TX bytes:1 (1.0 B)\n", 1, 0},
  };
  for (const auto& c : cases) {
    // Both outputs start at -1 so that a counter the function leaves unwritten shows up; every
    // case expects 0 for a missing or unreadable counter, as in "rx only" where TX becomes 0.
    int64_t tx = -1;
    int64_t rx = -1;
    // The call takes TX before RX, the same order as the case fields.
    ni::iface_byte_counters(c.input, tx, rx);
    EXPECT_EQ(tx, c.tx) << c.name;
    EXPECT_EQ(rx, c.rx) << c.name;
  }
}

TEST(StatusParsers, RouteTable) {
  // Three rows come from the five lines: the title and the header are skipped.
  auto rows = ni::parse_route_table(kRouteN);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].destination, "0.0.0.0");
  EXPECT_EQ(rows[0].gateway, "192.168.10.1");
  EXPECT_EQ(rows[0].genmask, "0.0.0.0");
  EXPECT_EQ(rows[0].flags, "UG");
  EXPECT_EQ(rows[0].metric, "0");
  // Iface is the eighth column and is kept whole, dot and all.
  EXPECT_EQ(rows[0].iface, "eth0.2");
  EXPECT_EQ(rows[1].iface, "br-lan");

  // Rows with too few fields and text before the header are left out.
  EXPECT_TRUE(ni::parse_route_table("").empty());
  // A well-formed row with no header line before it yields nothing, so rows are taken only after
  // the header.
  EXPECT_TRUE(ni::parse_route_table("0.0.0.0 1.1.1.1 0.0.0.0 UG 0 0 0 eth1\n").empty());
  // The two-field row and the "garbage" line are dropped and the parse goes on to the eth1 row.
  auto some = ni::parse_route_table(
      "Destination Gateway Genmask Flags Metric Ref Use Iface\n"
      "0.0.0.0 1.1.1.1\n"
      "garbage\n"
      "1.0.0.0 0.0.0.0 255.0.0.0 U 0 0 0 eth1\n");
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].iface, "eth1");

  struct Case {
    std::string text;
    size_t line;
    size_t field;
    const char* expected;
  };
  const std::vector<Case> fields = {
      {kRouteN, 3, 8, "eth0.2"}, {kRouteN, 4, 8, "br-lan"}, {kRouteN, 3, 9, ""},
      {kRouteN, 9, 8, ""},       {kRouteN, 0, 1, ""},       {"a b\n\nc", 3, 1, "c"},
      {"", 3, 8, ""},
  };
  for (const auto& c : fields) {
    EXPECT_EQ(ni::line_field(c.text, c.line, c.field), c.expected) << c.line << "/" << c.field;
  }
}

TEST(StatusParsers, IfstatusNexthop) {
  const std::vector<TextCase> cases = {
      {"first route", kIfstatus, "192.168.10.1"},
      {"no route", "{\n\t\"up\": false\n}\n", ""},
      {"not found", "Interface foo not found\n", ""},
      {"too few quotes", "\"nexthop\": 1.2.3.4\n", ""},
      {"unclosed value", "\"nexthop\": \"1.2.3.4\n", "1.2.3.4"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ni::ifstatus_nexthop(c.input), c.expected) << c.name;
  }
}

TEST(StatusParsers, Df) {
  // The long device name makes df wrap that row's numbers onto the next line; the parser joins the
  // two lines, giving four rows from five data lines.
  auto rows = ni::parse_df(kDf);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].filesystem, "/dev/root");
  EXPECT_EQ(rows[0].blocks, 7680u);
  EXPECT_EQ(rows[0].available, 0u);
  EXPECT_EQ(rows[0].use_percent, "100%");
  EXPECT_EQ(rows[2].filesystem, "/dev/sda1");
  EXPECT_EQ(rows[2].blocks, 7816228u);
  EXPECT_EQ(rows[2].used, 123456u);
  EXPECT_EQ(rows[2].mounted_on, "/mnt/sda1");
  EXPECT_EQ(rows[3].filesystem, "/dev/mmcblk0p1-with-a-long-name");
  EXPECT_EQ(rows[3].blocks, 30000000u);
  EXPECT_EQ(rows[3].mounted_on, "/mnt/sd");

  EXPECT_TRUE(ni::parse_df("").empty());
  // All four data lines are rejected: non-numeric counts, a row of only three fields, and an
  // indented line of numbers that follows a row which is not a bare name.
  EXPECT_TRUE(ni::parse_df("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                           "tmpfs x y z 1% /tmp\n"
                           "tmpfs 1 2\n"
                           "       1 2 3 4% /orphan\n")
                  .empty());
}

TEST(StatusParsers, Uptime) {
  struct Case {
    const char* input;
    bool ok;
    uint64_t seconds;
  };
  // The first number of an uptime line is cut to whole seconds (3725.42 gives 3725, 12.5 gives 12)
  // and leading blanks are allowed; empty, non-numeric and negative input report false.
  const std::vector<Case> parse = {
      {"3725.42 7000.10\n", true, 3725}, {"59\n", true, 59}, {"  12.5 1", true, 12},
      {"", false, 0},                     {"abc 1", false, 0}, {"-5.0 1", false, 0},
  };
  for (const auto& c : parse) {
    uint64_t s = 0;
    EXPECT_EQ(ni::parse_uptime(c.input, s), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.input;
    }
  }
  // The total seconds, a comma, then a breakdown in which seconds always appear and larger units
  // only when non-zero. For example 3725 = 3600 + 2·60 + 5 gives "1h:2m:5s", and 86405 = 86400 + 5
  // gives "1d:5s", leaving out the zero hours and minutes.
  const std::vector<std::pair<uint64_t, const char*>> text = {
      {0, "0s,0s"},
      {59, "59s,59s"},
      {60, "60s,1m:0s"},
      {3600, "3600s,1h:0s"},
      {3725, "3725s,1h:2m:5s"},
      {86405, "86405s,1d:5s"},
      {90061, "90061s,1d:1h:1m:1s"},
  };
  for (const auto& [s, expected] : text) {
    // The second argument is a capacity that counts a terminator: the text is at most capacity
    // minus one characters, so capacity 8 cuts "3725s,1h:2m:5s" to the seven characters "3725s,1",
    // and capacity 0 gives "".
    EXPECT_EQ(ni::uptime_text(s, 50), expected) << s;
  }
  // Cut to the capacity.
  EXPECT_LE(ni::uptime_text(UINT64_MAX, 50).size(), 49u);
  EXPECT_EQ(ni::uptime_text(3725, 8), "3725s,1");
  EXPECT_EQ(ni::uptime_text(3725, 0), "");
}

// ---- handlers -------------------------------------------------------------------------

class StatusHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config/network",
                               sb_.path("/etc/config/network"));
  }

  // The request is value-initialised and the copy stops one byte short, so the text always keeps a
  // terminating zero. The zero-filled response buffer makes the returned string end where the
  // handler stopped writing. The daemon source is used, and every command must return 0 from the
  // engine, with failures shown only in the answer text.
  static std::string at(const std::string& text) {
    AtCmdRequest req{};
    text.copy(req.text, sizeof req.text - 1);
    std::vector<char> resp(AT_RESP_SIZE, '\0');
    req.resp = resp.data();
    req.resp_size = static_cast<uint32_t>(resp.size());
    req.source = AT_SOURCE_DAEMON;
    EXPECT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
    return resp.data();
  }

  // Writes options of a status package under /tmp (section "info").
  void status(const std::string& package,
                     const std::vector<std::pair<std::string, std::string>>& options) {
    // The package is written under /tmp rather than the default configuration directory. The
    // leading {"info","info"} pair creates the section named info before its options are set as
    // info.<option>, and everything is committed in one call.
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    if (!sb_.exists("/tmp/" + package)) {
      sb_.write("/tmp/" + package, "");  // the writer creates its package
    }
    std::vector<std::pair<std::string, std::string>> all = {{"info", "info"}};
    for (const auto& [o, v] : options) {
      all.emplace_back("info." + o, v);
    }
    ASSERT_EQ(kiv::uci::set_commit_many(ctx, package, all), kiv::uci::UCI_OK) << package;
  }

  // A configuration key is written and committed through a default context, which is where
  // LanAndWanSettings expects the handlers to read it.
  static void config(const std::string& path, const std::string& value) {
    kiv::uci::Context ctx;
    ASSERT_EQ(kiv::uci::set_commit(ctx, path, value), kiv::uci::UCI_OK) << path;
  }

  // These are the module and device values that the read tests expect to see echoed.
  void write_status_packages() {
    status("module_info", {{"csq", "21,99"},
                           {"cpin", "READY"},
                           {"iccid", "89860012345678901234"},
                           {"imei", "861234567890123"},
                           {"cimi", "460011234567890"},
                           {"cnum", "+8613800000000"},
                           {"ops_operate", "CHINA-UNICOM"},
                           {"ops_net_type", "LTE"}});
    status("kiv_info", {{"sn", "KIV2201000123"}, {"hwver", "HW1.2"}, {"buildtime", "2024-03-01 10:20:30"}});
  }

  kiv::test::Sandbox sb_;
};

struct AnswerCase {
  const char* request;
  const char* answer;
};

// A plain function pointer is taken, so only a static member such as StatusHandlers::at can be
// passed.
void expect_answers(const std::vector<AnswerCase>& cases, std::string (*run)(const std::string&)) {
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.request), c.answer) << c.request;
  }
}

TEST_F(StatusHandlers, StatusPackageReads) {
  // The cases show several rules: the bare form answers like the query; MCCMNC and BUILDTIME
  // answers carry an extra trailing CRLF; HDVER and HWVER both read hwver; CELLULAR and NETMODE
  // both report ops_net_type; BDTIME answers under the BUILDTIME name; lower-case text is
  // accepted; and commands chained with ";" are answered in order, joined by ";".
  write_status_packages();
  sb_.write("/etc/ver", "V1.0.7\n");
  expect_answers(
      {
          {"AT+CSQ?\r\n", "\r\n+CSQ:21,99\r\n"},
          {"AT+CSQ\r\n", "\r\n+CSQ:21,99\r\n"},
          {"AT+CPIN?\r\n", "\r\n+CPIN:READY\r\n"},
          {"AT+ICCID?\r\n", "\r\n+ICCID:89860012345678901234\r\n"},
          {"AT+IMEI\r\n", "\r\n+IMEI:861234567890123\r\n"},
          {"AT+MCCMNC?\r\n", "\r\n+MCCMNC:460011234567890\r\n\r\n"},
          {"AT+CNUM?\r\n", "\r\n+CNUM:+8613800000000\r\n"},
          {"AT+SYSINFO?\r\n", "\r\n+SYSINFO:CHINA-UNICOM,LTE\r\n"},
          {"AT+CELLULAR?\r\n", "\r\n+CELLULAR:LTE\r\n"},
          {"AT+NETMODE\r\n", "\r\n+NETMODE:LTE\r\n"},
          {"AT+SN?\r\n", "\r\n+SN:KIV2201000123\r\n"},
          {"AT+HWVER?\r\n", "\r\n+HWVER:HW1.2\r\n"},
          {"AT+HDVER?\r\n", "\r\n+HDVER:HW1.2\r\n"},
          {"AT+BDTIME?\r\n", "\r\n+BUILDTIME:2024-03-01 10:20:30\r\n\r\n"},
          {"AT+VER?\r\n", "\r\n+VER:V1.0.7\r\n"},
          {"at+csq?;AT+SN\r\n", "\r\n+CSQ:21,99\r\n;\r\n+SN:KIV2201000123\r\n"},
      },
      &StatusHandlers::at);
}

TEST_F(StatusHandlers, EveryCommandRefusesSetAndTestForms) {
  write_status_packages();
  const char* names[] = {"VER",     "MAC",     "SN",      "CSQ",          "CPIN",      "IMEI",  "ICCID",
                         "MCCMNC",  "CNUM",    "SYSINFO", "CELLULAR",     "WEBU",      "UPTIME", "WANINFO",
                         "4GINFO",  "LANINFO", "WANN",    "LANN",         "TRAFFIC",   "WIREDTRAFFIC",
                         "NETSTATUS", "BUILD", "BDTIME",  "NETMODE",      "HDVER",     "HWVER"};
  // For each listed name, a set value, the test form and a two-argument set are all refused with
  // ERR:3.
  for (const char* n : names) {
    const std::string name = std::string("AT+") + n;
    EXPECT_EQ(at(name + "=1\r\n"), AT_ERR3) << name;
    EXPECT_EQ(at(name + "=?\r\n"), AT_ERR3) << name;
    EXPECT_EQ(at(name + "=a,b\r\n"), AT_ERR3) << name;
  }
}

TEST_F(StatusHandlers, EmptyStatusPackages) {
  // No module_info / kiv_info at all.
  expect_answers(
      {
          {"AT+CPIN?\r\n", "\r\n+CPIN:NOT READY\r\n"},
          {"AT+CSQ?\r\n", "\r\n+CSQ:\r\n"},
          {"AT+SYSINFO?\r\n", "\r\n+SYSINFO:,\r\n"},
          {"AT+MCCMNC?\r\n", "\r\n+MCCMNC:\r\n\r\n"},
          {"AT+SN?\r\n", "\r\n+SN:\r\n"},
          {"AT+BDTIME?\r\n", "\r\n+BUILDTIME:\r\n\r\n"},
      },
      &StatusHandlers::at);
  // The package exists but the SIM state is empty.
  status("module_info", {{"cpin", ""}, {"csq", "99,99"}});
  // An empty SIM state gives NOT READY too, not an empty field.
  EXPECT_EQ(at("AT+CPIN?\r\n"), "\r\n+CPIN:NOT READY\r\n");
  EXPECT_EQ(at("AT+CSQ?\r\n"), "\r\n+CSQ:99,99\r\n");
}

TEST_F(StatusHandlers, ValuesAreCutToTheirCapacityAndKeptExactly) {
  // The 13-digit csq is cut to 9 characters, one fewer than its capacity of 10. The network type
  // is cut to "FDD LTE-A" for CELLULAR but shown whole by SYSINFO, so the two read it with
  // different limits. The iccid of 600 is cut to 511 and the sn of 60 to 49.
  status("module_info", {{"csq", "1234567890123"},                 // capacity 10
                         {"ops_net_type", "FDD LTE-ADVANCED"},      // capacity 10
                         {"cnum", "$(reboot);`id` 'x' \"y\" %s%n"},  // never reaches a shell
                         {"iccid", std::string(600, '8')}});
  status("kiv_info", {{"sn", std::string(60, 'S')}});  // capacity 50
  EXPECT_EQ(at("AT+CSQ?\r\n"), "\r\n+CSQ:123456789\r\n");
  EXPECT_EQ(at("AT+CELLULAR?\r\n"), "\r\n+CELLULAR:FDD LTE-A\r\n");
  EXPECT_EQ(at("AT+SYSINFO?\r\n"), "\r\n+SYSINFO:,FDD LTE-ADVANCED\r\n");
  // Shell and format characters come back byte for byte, and the missing reboot log shows that no
  // simulated reboot program ran.
  EXPECT_EQ(at("AT+CNUM?\r\n"), "\r\n+CNUM:$(reboot);`id` 'x' \"y\" %s%n\r\n");
  EXPECT_EQ(at("AT+ICCID?\r\n"), "\r\n+ICCID:" + std::string(511, '8') + "\r\n");
  EXPECT_EQ(at("AT+SN?\r\n"), "\r\n+SN:" + std::string(49, 'S') + "\r\n");
  EXPECT_FALSE(sb_.exists("/tmp/sim/reboot.log"));
}

TEST_F(StatusHandlers, VersionAndPassword) {
  struct Case {
    const char* ver;  // nullptr: no file
    const char* answer;
  };
  // Only the first line of the file is used and a trailing "\r" is dropped. "V1" is answered while
  // a bare "1", an empty file and a missing file are all refused with ERR:3.
  const std::vector<Case> ver = {
      {"V2.1.0\nsecond line\n", "\r\n+VER:V2.1.0\r\n"},
      {"V2.1.0\r\n", "\r\n+VER:V2.1.0\r\n"},
      {"V1", "\r\n+VER:V1\r\n"},
      {"1\n", AT_ERR3},
      {"", AT_ERR3},
      {nullptr, AT_ERR3},
  };
  for (const auto& c : ver) {
    // The file is removed before each case, so the missing-file case really has none.
    std::filesystem::remove(sb_.path("/etc/ver"));
    if (c.ver != nullptr) {
      sb_.write("/etc/ver", c.ver);
    }
    EXPECT_EQ(at("AT+VER?\r\n"), c.answer) << (c.ver ? c.ver : "<none>");
  }
  const std::string long_ver(100, 'v');
  sb_.write("/etc/ver", long_ver + "\n");
  // A 100-character version is cut to 63 characters.
  EXPECT_EQ(at("AT+VER\r\n"), "\r\n+VER:" + std::string(63, 'v') + "\r\n");

  // A missing or empty password file answers AT_NONE; otherwise the content is answered as it
  // stands, cut to 127 characters.
  EXPECT_EQ(at("AT+WEBU?\r\n"), AT_NONE);
  sb_.write("/etc/webpsw", "");
  EXPECT_EQ(at("AT+WEBU?\r\n"), AT_NONE);
  sb_.write("/etc/webpsw", "pa$$;word");
  EXPECT_EQ(at("AT+WEBU?\r\n"), "\r\n+WEBU:pa$$;word\r\n");
  // The file's own line end stays in the answer, as the file is printed.
  sb_.write("/etc/webpsw", "admin\n");
  EXPECT_EQ(at("AT+WEBU\r\n"), "\r\n+WEBU:admin\n\r\n");
  sb_.write("/etc/webpsw", std::string(200, 'p'));
  EXPECT_EQ(at("AT+WEBU\r\n"), "\r\n+WEBU:" + std::string(127, 'p') + "\r\n");
}

TEST_F(StatusHandlers, BuildDateAndTime) {
  // The value is not fixed, so only its shape is checked: a three-letter month, a day padded with
  // a blank or a digit, a four-digit year and a time.
  const std::regex form("\r\n\\+BUILD:[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n");
  EXPECT_TRUE(std::regex_match(at("AT+BUILD?\r\n"), form));
  EXPECT_TRUE(std::regex_match(at("AT+BUILD\r\n"), form));
}

TEST_F(StatusHandlers, Uptime) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"59.87 120.00\n", "\r\n+UPTIME:59s,59s\r\n"},
      {"3600.00 1.00\n", "\r\n+UPTIME:3600s,1h:0s\r\n"},
      {"3725.10 1.00\n", "\r\n+UPTIME:3725s,1h:2m:5s\r\n"},
      {"86405.99 1.00\n", "\r\n+UPTIME:86405s,1d:5s\r\n"},
      {"garbage\n", "\r\n+UPTIME:\r\n"},
  };
  // The whole seconds of the sandbox's uptime file are formatted as uptime_text does, fractions
  // dropped (59.87 gives 59s). Unparsable content leaves the field after the colon empty.
  for (const auto& [file, answer] : cases) {
    sb_.write("/proc/uptime", file);
    EXPECT_EQ(at("AT+UPTIME?\r\n"), answer) << file;
  }
}

TEST_F(StatusHandlers, MacOfTheLanPort) {
  // The default simulated state of eth0.1 has the hardware address 02:4B:49:56:00:01, answered as
  // its twelve digits.
  EXPECT_EQ(at("AT+MAC?\r\n"), "\r\n+MAC:024B49560001\r\n");
  sb_.write("/tmp/sim/net/eth0.1", "hwaddr=AA:BB:CC:DD:EE:0F\n");
  EXPECT_EQ(at("AT+MAC\r\n"), "\r\n+MAC:AABBCCDDEE0F\r\n");
  // The three-character "A:B" is below the four-character minimum and gives ERR:3, as does an
  // absent device.
  sb_.write("/tmp/sim/net/eth0.1", "hwaddr=A:B\n");  // fewer than 4 characters
  EXPECT_EQ(at("AT+MAC\r\n"), AT_ERR3);
  sb_.write("/tmp/sim/net/eth0.1", "present=0\n");
  EXPECT_EQ(at("AT+MAC?\r\n"), AT_ERR3);
}

TEST_F(StatusHandlers, NetStatusFollowsTheFirstRoute) {
  // With no routes file written, the default table's first route leads to 4G.
  EXPECT_EQ(at("AT+NETSTATUS?\r\n"), "\r\n+NETSTATUS:4G\r\n");  // default table
  // Only the first route counts: in the first case the later eth1 route is ignored. eth0.2 maps to
  // wired, br-wwan to wwan and eth1 to 4G, while any other interface name is answered as it is. A
  // leading comment line is skipped, and an empty table leaves the field empty.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n0.0.0.0 10.0.0.1 0.0.0.0 eth1 10\n",
       "\r\n+NETSTATUS:wired\r\n"},
      {"0.0.0.0 192.168.2.1 0.0.0.0 br-wwan\n", "\r\n+NETSTATUS:wwan\r\n"},
      {"# comment\n0.0.0.0 10.0.0.1 0.0.0.0 eth1\n", "\r\n+NETSTATUS:4G\r\n"},
      {"192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n", "\r\n+NETSTATUS:br-lan\r\n"},
      {"", "\r\n+NETSTATUS:\r\n"},
  };
  for (const auto& [routes, answer] : cases) {
    sb_.write("/tmp/sim/routes", routes);
    EXPECT_EQ(at("AT+NETSTATUS\r\n"), answer) << routes;
  }
}

TEST_F(StatusHandlers, InterfaceSummaries) {
  // 4GINFO summarises eth1, LANINFO the LAN port and WANINFO eth0.2, each in the iface_summary
  // form. With eth0.2 up=0 and no address, the address and mask drop out of the WAN answer.
  sb_.write("/tmp/sim/net/eth1",
            "hwaddr=00:11:22:33:44:55\nrx_packets=120\ntx_packets=80\nrx_bytes=1258291\ntx_bytes=3481\n");
  sb_.write("/tmp/sim/net/eth0.2", "up=0\naddr=\n");
  expect_answers(
      {
          {"AT+4GINFO?\r\n", "\r\n+4GINFO:00:11:22:33:44:55|10.64.12.7|255.255.255.252|120|80|1.1 MiB|3.3 KiB\r\n"},
          {"AT+LANINFO\r\n", "\r\n+LANINFO:02:4B:49:56:00:01|192.168.1.1|255.255.255.0|0|0|0.0 B|0.0 B\r\n"},
          {"AT+WANINFO?\r\n", "\r\n+WANINFO:02:4B:49:56:00:02|0|0|0.0 B|0.0 B\r\n"},
      },
      &StatusHandlers::at);
  // With the WAN device absent, the answer is empty after the colon.
  sb_.write("/tmp/sim/net/eth0.2", "present=0\n");
  EXPECT_EQ(at("AT+WANINFO?\r\n"), "\r\n+WANINFO:\r\n");
}

TEST_F(StatusHandlers, LanAndWanSettings) {
  // LANN answers the configured LAN address and mask, first the shipped values and then the ones
  // just written.
  EXPECT_EQ(at("AT+LANN?\r\n"), "\r\n+LANN:192.168.1.1,255.255.255.0\r\n");
  config("network.lan.ipaddr", "10.1.2.3");
  config("network.lan.netmask", "255.255.0.0");
  EXPECT_EQ(at("AT+LANN\r\n"), "\r\n+LANN:10.1.2.3,255.255.0.0\r\n");

  // Shipped: DHCP; address and mask from eth0.2, gateway from ifstatus.
  EXPECT_EQ(at("AT+WANN?\r\n"), "\r\n+WANN:DHCP,192.168.10.23,255.255.255.0,192.168.10.1\r\n");
  // With no address and no gateway in the simulated device, the DHCP answer keeps only two commas
  // after the mode.
  sb_.write("/tmp/sim/net/eth0.2", "addr=\ngateway=\n");
  EXPECT_EQ(at("AT+WANN?\r\n"), "\r\n+WANN:DHCP,,\r\n");

  config("network.wan_wired.proto", "static");
  config("network.wan_wired.ipaddr", "172.16.0.9");
  config("network.wan_wired.netmask", "255.255.255.0");
  config("network.wan_wired.gateway", "172.16.0.1");
  EXPECT_EQ(at("AT+WANN\r\n"), "\r\n+WANN:STATIC,172.16.0.9,255.255.255.0,172.16.0.1\r\n");
  // The "|" inside the gateway value also turns into a comma, so the answer shows one field more
  // than was set.
  config("network.wan_wired.gateway", "a|b");  // every "|" of the answer becomes ","
  EXPECT_EQ(at("AT+WANN\r\n"), "\r\n+WANN:STATIC,172.16.0.9,255.255.255.0,a,b\r\n");

  // Every mode other than lower-case "static" and the shipped DHCP, including upper-case STATIC
  // and an empty value, answers PPPOE alone.
  for (const char* proto : {"pppoe", "none", "STATIC", ""}) {
    config("network.wan_wired.proto", proto);
    EXPECT_EQ(at("AT+WANN?\r\n"), "\r\n+WANN:PPPOE\r\n") << proto;
  }
}

// Traffic answers: received and transmitted bytes since the previous
// reading, the previous reading's time and the current time.
TEST_F(StatusHandlers, TrafficSinceThePreviousReading) {
  // This writes the simulated byte counters of a device, replacing its other state.
  auto counters = [this](const char* dev, int64_t rx, int64_t tx) {
    sb_.write(std::string("/tmp/sim/net/") + dev,
              "rx_bytes=" + std::to_string(rx) + "\ntx_bytes=" + std::to_string(tx) + "\n");
  };
  // This sets the simulated wall clock and the uptime together; the answers show the wall-clock
  // seconds.
  auto moment = [this](int64_t now, int64_t uptime) {
    sb_.write("/tmp/sim/clock", "now=" + std::to_string(now) + "\n");
    sb_.write("/proc/uptime", std::to_string(uptime) + ".50 10.00\n");
  };
  // A first reading of each command sets its baseline, whatever ran before.
  counters("eth1", 1000, 500);
  counters("eth0.2", 70000, 9000);
  moment(1700000000, 100);
  // The baseline answers are not checked: each command only records its starting counters and time
  // here.
  at("AT+TRAFFIC?\r\n");
  at("AT+WIREDTRAFFIC?\r\n");

  counters("eth1", 1500, 800);
  counters("eth0.2", 71000, 9100);
  moment(1700000030, 130);
  // 1500 − 1000 = 500 received and 800 − 500 = 300 sent since the baseline taken at 1700000000.
  EXPECT_EQ(at("AT+TRAFFIC?\r\n"), "\r\n+TRAFFIC:500B,300B,1700000000,1700000030\r\n");
  moment(1700000040, 140);
  // 71000 − 70000 = 1000 and 9100 − 9000 = 100. The previous time is WIREDTRAFFIC's own baseline,
  // not TRAFFIC's later reading, so each command keeps its own state.
  EXPECT_EQ(at("AT+WIREDTRAFFIC\r\n"), "\r\n+WIREDTRAFFIC:1000B,100B,1700000000,1700000040\r\n");

  // Nothing moved; the previous reading's time is the previous answer's now.
  moment(1700000050, 150);
  EXPECT_EQ(at("AT+TRAFFIC\r\n"), "\r\n+TRAFFIC:0B,0B,1700000030,1700000050\r\n");

  // Counters restarted (interface reset): the new counters themselves.
  counters("eth1", 40, 7000000000);
  moment(1700000060, 160);
  // The new RX of 40 is below the previous 1500, so the counters are answered as they stand; TX of
  // 7000000000 needs 64 bits.
  EXPECT_EQ(at("AT+TRAFFIC?\r\n"), "\r\n+TRAFFIC:40B,7000000000B,1700000050,1700000060\r\n");

  // The interface is gone: no counters, read as 0 (a restart again).
  sb_.write("/tmp/sim/net/eth0.2", "present=0\n");
  moment(1700000070, 170);
  // The missing counters read as 0, below the previous reading, so 0 is answered and the time runs
  // from WIREDTRAFFIC's own previous reading at 1700000040.
  EXPECT_EQ(at("AT+WIREDTRAFFIC?\r\n"), "\r\n+WIREDTRAFFIC:0B,0B,1700000040,1700000070\r\n");
}

// The stand-ins print what the parsers read, from the sandbox's state only.
TEST_F(StatusHandlers, StandInsPrintWhatTheParsersRead) {
  // The simulated ifconfig takes its counters from the sandbox file. 5000000000 / 2^30 ≈ 4.66 is
  // printed as "4.6", so the scaling truncates and does not round; 1048576 is exactly 1.0 MiB.
  sb_.write("/tmp/sim/net/eth1", "rx_bytes=5000000000\ntx_bytes=1048576\nrx_packets=9\n");
  auto eth1 = kiv::test::run({"ifconfig", "eth1"});
  ASSERT_EQ(eth1.status, 0) << eth1.err;
  ni::IfconfigInfo i = ni::parse_ifconfig(eth1.out);
  EXPECT_EQ(i.name, "eth1");
  EXPECT_EQ(i.addr, "10.64.12.7");
  EXPECT_EQ(i.rx_bytes, 5000000000u);
  EXPECT_EQ(i.rx_scaled, "4.6 GiB");
  EXPECT_EQ(i.tx_scaled, "1.0 MiB");
  EXPECT_EQ(i.rx_packets, 9u);

  // A device set down is left out of the bare listing.
  EXPECT_EQ(kiv::test::run({"ifconfig", "eth1", "down"}).status, 0);
  // After "down" the bare listing leaves eth1 out, a named query still prints it with the UP flag
  // gone, and an unknown device exits with 1.
  EXPECT_EQ(kiv::test::run({"ifconfig"}).out.find("eth1 "), std::string::npos);
  EXPECT_FALSE(ni::parse_ifconfig(kiv::test::run({"ifconfig", "eth1"}).out).up);
  EXPECT_EQ(kiv::test::run({"ifconfig", "nosuch0"}).status, 1);

  // A route line gives destination, gateway, mask, interface and an optional metric. The non-zero
  // gateway yields UG, and the malformed second line is dropped rather than printed.
  sb_.write("/tmp/sim/routes", "0.0.0.0 192.168.10.1 0.0.0.0 eth0.2 5\nbad line\n");
  auto routes = ni::parse_route_table(kiv::test::run({"route", "-n"}).out);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].flags, "UG");
  EXPECT_EQ(routes[0].metric, "5");
  EXPECT_EQ(routes[0].iface, "eth0.2");

  // A simulated df line gives name, blocks, used and mount point, and the available column is
  // computed as blocks minus used.
  sb_.write("/tmp/sim/df", "/dev/sda1 7816228 123456 /mnt/sda1\n");
  auto df = ni::parse_df(kiv::test::run({"df"}).out);
  ASSERT_EQ(df.size(), 1u);
  EXPECT_EQ(df[0].available, 7816228u - 123456u);

  EXPECT_EQ(ni::ifstatus_nexthop(kiv::test::run({"ifstatus", "wan_wired"}).out), "192.168.10.1");
  EXPECT_EQ(kiv::test::run({"ifstatus", "nosuch"}).status, 1);

  // The simulated date reads and sets the sandbox clock file: after -s the UTC year reads back as
  // 2030.
  sb_.write("/tmp/sim/clock", "now=1700000000\n");
  EXPECT_EQ(kiv::test::run({"date", "+%s"}).out, "1700000000\n");
  EXPECT_EQ(kiv::test::run({"date", "-s", "2030-01-02 03:04:05"}).status, 0);
  EXPECT_EQ(kiv::test::run({"date", "-u", "+%Y"}).out, "2030\n");

  // Without a sandbox every stand-in refuses.
  for (const char* prog : {"ifconfig", "route", "ifstatus", "df", "date"}) {
    // The third argument overrides the environment, clearing KIV_ROOT; each program must exit with
    // 1 and name the variable on its error output.
    auto r = kiv::test::run({prog}, {}, {"KIV_ROOT="});
    EXPECT_EQ(r.status, 1) << prog;
    EXPECT_NE(r.err.find("KIV_ROOT"), std::string::npos) << prog;
  }
}

}  // namespace
