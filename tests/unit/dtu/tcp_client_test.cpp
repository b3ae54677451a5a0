// Pieces of the TCP client channel that stand alone: the default-route
// watch over the kernel's files the network stand-ins publish (and their
// ifconfig), and the connect with time-out against loopback listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>

#include "dtu.h"
#include "kiv/fd.h"
#include "net_publish.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

// The fixture puts the simulated platform programs first on PATH and publishes the sandbox's
// simulated network as the kernel-style files the code reads. TearDown restores PATH.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (std::string(KIV_SOURCE_DIR) + "/sim/platform/bin:" + old_path_).c_str(), 1);
    ASSERT_TRUE(simcommon::publish_network());
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  kiv::test::Sandbox sb_;
  std::string old_path_;
};

TEST_F(RouteTest, ReadsDefaultRouteInterfaceAndAddress) {
  // The default interface and its address come from the network published in SetUp. An unknown
  // interface yields an empty address.
  EXPECT_EQ(default_route_iface(), "eth1");
  EXPECT_EQ(iface_address("eth1"), "10.64.12.7");
  EXPECT_EQ(iface_address("nosuch0"), "");
  sb_.write("/tmp/sim/routes", "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n0.0.0.0 192.168.10.1 0.0.0.0 eth0.2\n");
  ASSERT_TRUE(simcommon::publish_network());
  EXPECT_EQ(default_route_iface(), "eth0.2");
}

TEST_F(RouteTest, ChangeRules) {
  int miss = 0;
  // route_changed returns 1 while the route matches the given interface and address, and 0 once it
  // differs. miss carries the count of checks that found no default route.
  EXPECT_EQ(route_changed("eth1", "10.64.12.7", &miss), 1);
  // Same first four characters and address: unchanged.
  EXPECT_EQ(route_changed("eth1.9", "10.64.12.7", &miss), 1);
  EXPECT_EQ(route_changed("eth0", "10.64.12.7", &miss), 0);
  EXPECT_EQ(route_changed("eth1", "10.64.12.99", &miss), 0);
  sb_.write("/tmp/sim/net/eth1", "addr=10.64.12.50\n");
  ASSERT_TRUE(simcommon::publish_network());
  EXPECT_EQ(route_changed("eth1", "10.64.12.7", &miss), 0);
}

// The checks read the kernel's files; ifconfig is asked once for the address,
// then only when those files change.
TEST_F(RouteTest, ChecksStartNoProgramWhileTheNetworkStaysTheSame) {
  int miss = 0;
  ASSERT_EQ(route_changed("eth1", "10.64.12.7", &miss), 1);
  // With PATH pointing nowhere, any program start would fail. The five checks and the address
  // lookup still succeed, so they need no program.
  setenv("PATH", "/nonexistent", 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(route_changed("eth1", "10.64.12.7", &miss), 1) << i;
  }
  EXPECT_EQ(iface_address("eth1"), "10.64.12.7");
}

// With only a non-default route, each check increments miss and still returns 1. The 22nd check
// returns 0 and sets miss back to 0.
TEST_F(RouteTest, MissingDefaultRouteCountsAsChangeAfterTwentyOneChecks) {
  sb_.write("/tmp/sim/routes", "192.168.1.0 0.0.0.0 255.255.255.0 br-lan\n");
  ASSERT_TRUE(simcommon::publish_network());
  int miss = 0;
  for (int i = 1; i <= 21; ++i) {
    ASSERT_EQ(route_changed("eth1", "10.64.12.7", &miss), 1) << i;
  }
  EXPECT_EQ(route_changed("eth1", "10.64.12.7", &miss), 0);
  EXPECT_EQ(miss, 0);
}

// Builds an IPv4 loopback address. Port 0 lets bind choose any free port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Connecting to a listening loopback port returns 0. Once the listener is closed, the same port
// refuses and connect_with_timeout returns -1.
TEST(ConnectWithTimeout, ConnectsToListenerAndFailsOnClosedPort) {
  kiv::Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback(0);
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener.get(), 4));
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  kiv::Fd ok(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(connect_with_timeout(ok.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, 1000), 0);

  listener.reset();  // the port is closed now
  kiv::Fd refused(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(connect_with_timeout(refused.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, 200), -1);
}

}  // namespace
