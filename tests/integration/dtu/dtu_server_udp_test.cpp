// kiv_dtu's TCP server and UDP channels end to end: clients and peers on
// loopback, the customer's device on mcu_sim's serial socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "dtu_rig.h"
#include "net_peers.h"
#include "kiv/fd.h"
#include "kiv/time.h"

namespace {

using namespace dtu_test;

class DtuChannelsProcess : public DtuRigTest {
 protected:
  // The frames mcu_sim received since the last clear.
  std::string frames() { return rig_.mcu_ctl({"received"}); }
  // Asks the work mode over a TCP server client; the answer, "" when none
  // came (a refused client is closed instead). One send on loopback: the
  // answer arrives whole.
  static std::string at_answer(int fd) {
    const std::string ask = "demo.ab#AT+WKMOD?\r\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return "";
    std::string got;
    const uint64_t end = kiv::mono_ms() + 30000;
    while (got.find("+WKMOD:") == std::string::npos && kiv::mono_ms() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
};

// ---- TCP server ------------------------------------------------------------------

TEST_F(DtuChannelsProcess, TcpServerServesEightClientsRefusesTheNinthAndReusesSlots) {
  const uint16_t port = free_port(SOCK_STREAM);
  start({{"socket.sa_enable", "ON"}, {"socket.sa_type", "TCPS"}, {"socket.sa_port", std::to_string(port)}});
  std::vector<kiv::Fd> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect_to(port));
    ASSERT_TRUE(clients.back().valid()) << i;
  }
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  // The ninth is accepted by the kernel and closed at once.
  kiv::Fd ninth = connect_to(port);
  ASSERT_TRUE(ninth.valid());
  EXPECT_TRUE(closed_by_peer(ninth.get(), 5000));
  EXPECT_TRUE(wait_for([&] { return rig_.dtu_log().find("The largest number of clients.") != std::string::npos; }));

  // Every serial block reaches every client exactly once.
  std::string sent;
  for (int b = 0; b < 5; ++b) {
    const std::string block = "block-" + std::to_string(b) + ";";
    ASSERT_TRUE(rig_.device_send(block));
    sent += block;
    kiv::sleep_ms(60);  // one block per MCU frame
  }
  for (auto& c : clients) {
    EXPECT_EQ(read_stream(c.get(), sent.size(), 5000), sent);
    EXPECT_EQ(read_stream(c.get(), 1, 200), "");
  }

  // A client leaves; its slot takes the next one, which gets data too. The
  // server's thread sees the leaving client no later than a block that
  // arrives after it: once it answered one, a new client finds the slot free,
  // and an answer to the new client shows it holds one.
  clients[3].reset();
  EXPECT_NE(at_answer(clients[0].get()).find("+WKMOD:NET"), std::string::npos);
  kiv::Fd again = connect_to(port);
  ASSERT_TRUE(again.valid());
  EXPECT_NE(at_answer(again.get()).find("+WKMOD:NET"), std::string::npos);
  ASSERT_TRUE(rig_.device_send("after"));
  EXPECT_EQ(read_stream(again.get(), 5, 5000), "after");
  EXPECT_EQ(read_stream(clients[0].get(), 5, 5000), "after");

  // AT over the server: the answer goes to the asking client only.
  ASSERT_EQ(::send(clients[1].get(), "demo.ab#AT+WKMOD?\r\n", 19, 0), 19);
  const std::string answer = read_stream(clients[1].get(), 64, 3000);
  EXPECT_NE(answer.find("+WKMOD:NET"), std::string::npos) << answer;
  EXPECT_EQ(read_stream(clients[0].get(), 1, 300), "");
  EXPECT_EQ(rig_.device_drain(300), "");

  // A client's block reaches the device, 1000 bytes as one frame.
  rig_.mcu_ctl({"received", "clear"});
  const std::string big(1000, 'k');
  ASSERT_EQ(::send(clients[2].get(), big.data(), big.size(), 0), 1000);
  EXPECT_EQ(rig_.device_take(big.size()), big);
  EXPECT_NE(frames().find("type=1 len=1000\n"), std::string::npos) << frames();
}

TEST_F(DtuChannelsProcess, TcpServerClientThatNeverReadsCostsOnlyItsOwnBlocks) {
  const uint16_t port = free_port(SOCK_STREAM);
  start({{"socket.sa_enable", "ON"}, {"socket.sa_type", "TCPS"}, {"socket.sa_port", std::to_string(port)}});
  kiv::Fd stuck = connect_to(port);
  int small = 4096;
  ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  kiv::Fd reader = connect_to(port);
  ASSERT_TRUE(stuck.valid() && reader.valid());
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  const std::string block(1000, 'z');
  std::string got;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(rig_.device_send(block));
    got += read_stream(reader.get(), 1, 30);
  }
  got += read_stream(reader.get(), 300 * block.size() - got.size(), 15000);
  EXPECT_EQ(got.size(), 300 * block.size());
  EXPECT_TRUE(rig_.dtu_alive());
  // The link to the MCU still flows the other way.
  ASSERT_EQ(::send(reader.get(), "back", 4, 0), 4);
  EXPECT_EQ(rig_.device_take(4), "back");
}

TEST_F(DtuChannelsProcess, TcpServerStopsOnSigterm) {
  const uint16_t port = free_port(SOCK_STREAM);
  start({{"socket.sa_enable", "ON"}, {"socket.sa_type", "TCPS"}, {"socket.sa_port", std::to_string(port)}});
  kiv::Fd c = connect_to(port);
  ASSERT_TRUE(c.valid());
  rig_.stop_dtu();
  EXPECT_TRUE(closed_by_peer(c.get(), 3000));
}

// ---- UDP -------------------------------------------------------------------------

TEST_F(DtuChannelsProcess, UdpServerAnswersTheLastSender) {
  const uint16_t port = free_port(SOCK_DGRAM);
  start({{"socket.sb_enable", "ON"}, {"socket.sb_type", "UDPS"}, {"socket.sb_port", std::to_string(port)}});
  ASSERT_TRUE(link_flag_becomes('b', "ON"));  // up as soon as the socket exists
  UdpPeer one, two;
  // No sender yet: serial data is dropped.
  ASSERT_TRUE(rig_.device_send("nobody"));
  kiv::sleep_ms(300);
  ASSERT_TRUE(one.send_to(port, "hello from one"));
  EXPECT_EQ(rig_.device_take(14), "hello from one");
  ASSERT_TRUE(rig_.device_send("to one"));
  EXPECT_EQ(one.receive(), "to one");
  ASSERT_TRUE(two.send_to(port, "two"));
  EXPECT_EQ(rig_.device_take(3), "two");
  ASSERT_TRUE(rig_.device_send("to two"));
  EXPECT_EQ(two.receive(), "to two");
  EXPECT_EQ(one.receive(300), "");
  // AT to the sender only; a 1000-byte datagram is one frame.
  ASSERT_TRUE(one.send_to(port, "demo.ab#AT+WKMOD?\r\n"));
  EXPECT_NE(one.receive().find("+WKMOD:NET"), std::string::npos);
  EXPECT_EQ(two.receive(300), "");
  rig_.mcu_ctl({"received", "clear"});
  ASSERT_TRUE(two.send_to(port, std::string(1000, 'd')));
  EXPECT_EQ(rig_.device_take(1000), std::string(1000, 'd'));
  EXPECT_NE(frames().find("type=1 len=1000\n"), std::string::npos) << frames();
  EXPECT_NE(rig_.sandbox().read("/var/log/REMOTE_LOG.log").find("socket[B] udp recv len = 1000"),
            std::string::npos);
}

TEST_F(DtuChannelsProcess, UdpClientRegistersBeatsAndDropsStrangers) {
  UdpPeer server;
  start({{"socket.sa_enable", "ON"},
         {"socket.sa_type", "UDPC"},
         {"socket.sa_server", "127.0.0.1"},
         {"socket.sa_port", std::to_string(server.port())},
         {"basic.reg_enable", "ON"},
         {"basic.reg_type", "USER"},
         {"basic.reg_send", "LINK"},
         {"basic.reg_data", "52454731"},
         {"basic.heart_enable", "ON"},
         {"basic.heart_send", "NET"},
         {"basic.heart_data", "4842"},
         {"basic.heart_period", "1"}});
  uint16_t daemon_port = 0;
  EXPECT_EQ(server.receive(5000, &daemon_port), "REG1");
  ASSERT_NE(daemon_port, 0);
  EXPECT_EQ(server.receive(5000), "HB");  // idle: the datagram heartbeat

  // The server's datagrams reach the device.
  ASSERT_TRUE(server.send_to(daemon_port, "from server"));
  EXPECT_EQ(rig_.device_take(11), "from server");
  // Another port is dropped, and does not take the serial data away.
  UdpPeer stranger;
  ASSERT_TRUE(stranger.send_to(daemon_port, "intruder"));
  EXPECT_EQ(rig_.device_drain(500), "");
  ASSERT_TRUE(rig_.device_send("up"));
  std::string got;
  for (int i = 0; i < 5 && got != "up"; ++i) got = server.receive();
  EXPECT_EQ(got, "up");
  EXPECT_EQ(stranger.receive(300), "");
}

TEST_F(DtuChannelsProcess, UdpFloodKeepsTheMcuLinkFlowing) {
  const uint16_t port = free_port(SOCK_DGRAM);
  start({{"socket.sa_enable", "ON"}, {"socket.sa_type", "UDPS"}, {"socket.sa_port", std::to_string(port)}});
  ASSERT_TRUE(link_flag_becomes('a', "ON"));
  UdpPeer flood;
  for (int i = 0; i < 10000; ++i) flood.send_to(port, std::string(64, static_cast<char>('a' + i % 26)));
  // The serial side still goes out to the last sender, and the daemon lives.
  ASSERT_TRUE(rig_.device_send("still here"));
  std::string got;
  const uint64_t end = kiv::mono_ms() + 20000;
  while (got.find("still here") == std::string::npos && kiv::mono_ms() < end) got = flood.receive(500);
  EXPECT_EQ(got, "still here");
  EXPECT_TRUE(rig_.dtu_alive());
  EXPECT_FALSE(rig_.device_drain(500).empty());  // the flood reached the device too
}

}  // namespace
