// Traffic accounting against prepared bandwidth files, the route stand-in,
// the AT engine reading module_info, and kiv_altsend for the quota event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cloud_test_env.h"
#include "kiv/event_record.h"
#include "kiv/msg_queue.h"
#include "kiv/profile.h"
#include "traffic.h"

namespace {

using cloud_test::cloud_config;
using cloud_test::lay_out_device;

const bool kFastClock = cloud_test::use_agent_library_fast();

// Splits text at each newline. The loop stops once pos reaches the end, so a final newline adds no
// empty entry. For example "a\nb" gives {"a","b"}, "a\n" gives {"a"}, "a\n\n" gives {"a",""}, and
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(CloudTraffic, RouteTypes) {
  struct Case {
    const char* iface;
    const char* type;
  };
  // eth1 is cellular; eth0.2 and pppoe-wan_wired are eth; br-wwan is sta. Any other name, the
  // empty one included, is unknown.
  for (const Case& c : {Case{"eth1", "cellular"}, Case{"eth0.2", "eth"}, Case{"pppoe-wan_wired", "eth"},
                        Case{"br-wwan", "sta"}, Case{"br-lan", "unknown"}, Case{"", "unknown"}}) {
    EXPECT_EQ(kiv::cloud::classify_route_iface(c.iface), c.type) << c.iface;
  }
  kiv::test::Sandbox sb;
  ASSERT_TRUE(simcommon::publish_network());
  char type[16];
  // get_netdev reports the type of the default route's interface, so each set_routes call below
  // changes what it returns.
  kiv::cloud::get_netdev(type, sizeof type);
  EXPECT_STREQ(type, "cellular");  // the simulated device's default route
  cloud_test::set_routes(sb, "0.0.0.0 192.168.20.1 0.0.0.0 br-wwan\n");
  kiv::cloud::get_netdev(type, sizeof type);
  EXPECT_STREQ(type, "sta");
  cloud_test::set_routes(sb, "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n");
  kiv::cloud::get_netdev(type, sizeof type);
  EXPECT_STREQ(type, "unknown");
}

TEST(CloudTraffic, FirstRunOfDigits) {
  struct Case {
    const char* text;
    int64_t value;
    int found;
  };
  // A leading minus is kept. 23 digits are cut to the first 19. A digit that comes only after 24
  // letters is not found.
  for (const Case& c : {Case{"12345", 12345, 1}, Case{"  abc-42x", -42, 1}, Case{"x", 0, 0},
                        Case{"", 0, 0}, Case{"12345678901234567890123", 1234567890123456789, 1},
                        Case{"aaaaaaaaaaaaaaaaaaaaaaaa7", 0, 0}}) {
    // Starts at -1 so each case proves t_atoi writes found, to 0 or 1.
    int found = -1;
    EXPECT_EQ(kiv::cloud::t_atoi(c.text, &found), c.value) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(CloudTraffic, CountersWithBaseValues) {
  kiv::test::Sandbox sb;
  lay_out_device(sb, cloud_config("", "\toption d_data_up '100'\n\toption d_data_down '7'\n"));
  // The fields are interface, time, up bytes and down bytes. Bytes are divided by 1000 with
  // truncation, then the configured base is added: 2500999 gives 2500 + 100 = 2600, and 9000000
  // gives 9000 + 7 = 9007.
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1700000000,2500999,9000000\n");
  uint64_t up = 0, down = 0;
  ASSERT_EQ(kiv::cloud::get_data(&up, &down), 0);
  EXPECT_EQ(up, 2500u + 100u);
  EXPECT_EQ(down, 9000u + 7u);
}

TEST(CloudTraffic, UnreadableCountersFailWithoutSpooling) {
  // A zero, non-numeric, empty or missing counter makes get_data return -1 and take_data return
  // -2, and nothing is spooled.
  for (const char* content : {"eth1,1,0,5000\n", "eth1,1,garbage,5000\n", "eth1,1,5000,0\n", "",
                              "eth1\n", "eth1,1,,\n"}) {
    kiv::test::Sandbox sb;
    lay_out_device(sb);
    sb.write("/tmp/bandwidthd/eth1_file", content);
    uint64_t up = 0, down = 0;
    EXPECT_EQ(kiv::cloud::get_data(&up, &down), -1) << content;
    EXPECT_EQ(kiv::cloud::take_data(), -2) << content;
    EXPECT_FALSE(sb.exists("/tmp/data_collect")) << content;
  }
}

TEST(CloudTraffic, DataSampleWithDevices) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
  sb.write("/tmp/bandwidthd/data_file",
           "192.168.1.10,00:11:22:33:44:55,1700000100,5000,7000\n"
           "0.0.0.0,00:11:22:33:44:66,1700000200,1000,1000\n"
           "1.2,00:11:22:33:44:77,1700000300,1,1\n"  // IP too short: not a device
           "192.168.1.11,00:11:22:33:44:88:99:aa:bb:cc:dd,1700000400,1,1\n"  // MAC too long
           "garbage without commas\n"
           "192.168.1.\"9,mac\\1,1700000500,2000,3000 trailing\n");
  ASSERT_EQ(kiv::cloud::take_data(), 0);
  auto lines = lines_of(sb.read("/tmp/data_collect"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"u\":2,\"d\":3,\"sub\":["
            "{\"ip\":\"192.168.1.10\",\"name\":\"00:11:22:33:44:55\",\"name\":\"00:11:22:33:44:55\",\"u\":7,\"d\":5},"
            "{\"ip\":\"192.168.1.\\\"9\",\"name\":\"mac\\\\1\",\"name\":\"mac\\\\1\",\"u\":3,\"d\":2}"
            "],\"time\":1700000500}");
}

TEST(CloudTraffic, NoDataSampleOffTheCellularRoute) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
  cloud_test::set_routes(sb, "0.0.0.0 192.168.20.1 0.0.0.0 br-wwan\n");
  // Off the cellular route both samplers succeed but spool nothing.
  EXPECT_EQ(kiv::cloud::take_data(), 0);
  EXPECT_EQ(kiv::cloud::take_netdev(), 0);
  EXPECT_FALSE(sb.exists("/tmp/data_collect"));
  EXPECT_FALSE(sb.exists("/tmp/net_collect"));
  cloud_test::set_routes(sb, "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n");
  // With no default route at all, take_data fails.
  EXPECT_EQ(kiv::cloud::take_data(), -1);
}

TEST(CloudTraffic, SpoolKeepsItsBoundDroppingOldestLines) {
  kiv::test::Sandbox sb;
  std::string old;
  // 41 lines of 100 bytes give 4100 bytes. The two blank lines after them must be squeezed out by
  // the append.
  for (int i = 0; i < 41; ++i) old += std::string(99, static_cast<char>('a' + i % 26)) + "\n";  // 4100 bytes
  old += "\n\n";
  sb.write("/tmp/net_collect", old);
  ASSERT_TRUE(kiv::cloud::spool_append(kiv::cloud::kNetCollect, "newest"));
  std::string now = sb.read("/tmp/net_collect");
  EXPECT_LE(now.size(), kiv::cloud::kSpoolLimit);
  EXPECT_EQ(now.substr(now.size() - 7), "newest\n");
  EXPECT_EQ(now.find("\n\n"), std::string::npos);
  // Trimming drops whole lines from the front, so the file now begins with the second line.
  EXPECT_EQ(now.substr(0, 99), std::string(99, 'b'));  // the oldest line went
  // A line longer than the bound cannot be kept at all.
  ASSERT_TRUE(kiv::cloud::spool_append(kiv::cloud::kNetCollect, std::string(5000, 'x')));
  EXPECT_LE(sb.read("/tmp/net_collect").size(), kiv::cloud::kSpoolLimit);
}

TEST(CloudTraffic, SpoolThatIsADirectory) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  ::mkdir(sb.path("/tmp/data_collect").c_str(), 0755);
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,2000,3000\n");
  // A directory at the spool path fails the append. take_data still returns 0 and leaves the
  // directory in place.
  EXPECT_FALSE(kiv::cloud::spool_append(kiv::cloud::kDataCollect, "x"));
  EXPECT_EQ(kiv::cloud::take_data(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("/tmp/data_collect").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CloudTraffic, SignalRule) {
  struct Case {
    int csq;
    bool gen4;
    int signal, level;
  };
  // Below 99, signal is 2*csq - 113, so 31 gives -71 and 14 gives -105. Levels step through 31,
  // 20, 16, 14 and 10, giving 5, 4, 3, 2 and 1. 99 and 0 pass through with level 5. 150 takes
  // another rule: -66, or -91 when gen4.
  for (const Case& c : {Case{31, false, -71, 5}, Case{10, false, -113, 1}, Case{99, false, 99, 5},
                        Case{0, false, 0, 5}, Case{20, false, -93, 4}, Case{16, false, -101, 3},
                        Case{14, false, -105, 2}, Case{150, false, -66, 5}, Case{150, true, -91, 4}}) {
    int signal = 0, level = 0;
    kiv::cloud::csq_signal(c.csq, c.gen4, signal, level);
    EXPECT_EQ(signal, c.signal) << c.csq;
    EXPECT_EQ(level, c.level) << c.csq;
  }
}

TEST(CloudTraffic, NetworkSampleThroughTheAtEngine) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  sb.write("/tmp/module_info",
           "\nconfig info 'info'\n\toption ops_operate 'CHINA MOBILE'\n\toption ops_net_type 'LTE'\n"
           "\toption iccid '89860012345678901234'\n\toption csq '31'\n");
  ASSERT_EQ(kiv::cloud::take_netdev(), 0);
  auto lines = lines_of(sb.read("/tmp/net_collect"));
  ASSERT_EQ(lines.size(), 1u);
  // An operator name of two words stays one field of the line.
  EXPECT_TRUE(lines[0].starts_with("cellular 4G CHINA_MOBILE 89860012345678901234 -71 5 ")) << lines[0];
  sb.write("/tmp/module_info",
           "\nconfig info 'info'\n\toption ops_operate 'CMCC'\n\toption ops_net_type 'WCDMA'\n"
           "\toption iccid '89860012345678901234'\n\toption csq '10'\n");
  ASSERT_EQ(kiv::cloud::take_netdev(), 0);
  lines = lines_of(sb.read("/tmp/net_collect"));
  ASSERT_EQ(lines.size(), 2u);
  // WCDMA becomes 3G, and the operator CMCC is written as mobile. The second sample is appended
  // after the first.
  EXPECT_TRUE(lines[1].starts_with("cellular 3G mobile 89860012345678901234 -113 1 ")) << lines[1];

  cloud_test::set_routes(sb, "0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n");
  ASSERT_EQ(kiv::cloud::take_netdev(), 0);
  lines = lines_of(sb.read("/tmp/net_collect"));
  // On the eth route the cellular fields are all written as zero.
  EXPECT_TRUE(lines[2].starts_with("eth 0 0 0 0 0 ")) << lines[2];
}

TEST(CloudTraffic, QuotaEventOnceThroughKivAltsend) {
  // The event leaves through kiv_altsend, so the built programs are needed.
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  cloud_test::QueueCleanup queues(sb);
  lay_out_device(sb);
  sb.write("/etc/config/apnset", "\nconfig apnset\n\toption datatraffic '100'\n");
  // 60 MB up and 40 MB down: exactly the quota.
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,60000000,40000000\n");
  kiv::msg_handle alarm{};
  // The event service is opened before the trigger so that the event waits in its queue.
  ASSERT_EQ(kiv::msg_service_init(&alarm, kiv::kEventServiceName), 0);
  EXPECT_EQ(kiv::cloud::take_data_to_kiv_alarm(), 0);
  kiv::EventRecord ev{};
  ASSERT_GT(kiv::msg_service_recv_onwait(&alarm, &ev, sizeof ev), 0);
  EXPECT_STREQ(ev.name, "datatraffic");
  EXPECT_STREQ(ev.message, "100MB");
  EXPECT_TRUE(sb.exists(kiv::cloud::kAlarmMarker));
  // Raised once: the marker holds it back.
  EXPECT_EQ(kiv::cloud::take_data_to_kiv_alarm(), 0);
  EXPECT_LT(kiv::msg_service_recv_onwait(&alarm, &ev, sizeof ev), 0);
}

// 60000000 + 39999000 bytes is 1000 bytes short of 100 MB, so no alarm is raised. A quota of 0
// turns the check off. Unreadable counters make the call return 1.
TEST(CloudTraffic, QuotaBelowOffOrUnreadable) {
  kiv::test::Sandbox sb;
  lay_out_device(sb);
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,60000000,39999000\n");
  sb.write("/etc/config/apnset", "\nconfig apnset\n\toption datatraffic '100'\n");
  EXPECT_EQ(kiv::cloud::take_data_to_kiv_alarm(), 0);
  EXPECT_FALSE(sb.exists(kiv::cloud::kAlarmMarker));
  sb.write("/etc/config/apnset", "\nconfig apnset\n\toption datatraffic '0'\n");
  sb.write("/tmp/bandwidthd/eth1_file", "eth1,1,60000000,40000000\n");
  EXPECT_EQ(kiv::cloud::take_data_to_kiv_alarm(), 0);
  EXPECT_FALSE(sb.exists(kiv::cloud::kAlarmMarker));
  sb.write("/etc/config/apnset", "\nconfig apnset\n\toption datatraffic '1'\n");
  sb.write("/tmp/bandwidthd/eth1_file", "garbage\n");
  EXPECT_EQ(kiv::cloud::take_data_to_kiv_alarm(), 1);
}

}  // namespace
