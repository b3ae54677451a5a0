// ChannelSocket: blocks reach a slow peer whole or not at all, the sender
// never waits for the peer, and nothing is sent on a descriptor after close.
#include "channel_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv/fd.h"
#include "kiv/time.h"

namespace {

using namespace kiv::dtu;

constexpr size_t kBlock = 1000;

// Block i: its number in the first four bytes, then a filler derived from it.
std::vector<uint8_t> block(uint32_t i) {
  std::vector<uint8_t> b(kBlock);
  std::memcpy(b.data(), &i, sizeof i);
  for (size_t k = sizeof i; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  return b;
}

// Reads fd until it stays silent for quiet_ms (bounded by a total of 20 s).
std::string read_all(int fd, int quiet_ms = 300) {
  std::string out;
  const uint64_t give_up = kiv::mono_ms() + 20000;
  while (kiv::mono_ms() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void stream_pair(int sv[2], int sndbuf) {
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
}

TEST(ChannelSocket, SlowPeerGetsWholeBlocksInOrderAndDropsAreCounted) {
  int sv[2];
  stream_pair(sv, 4096);
  kiv::Fd peer(sv[1]);
  ChannelSocket link;
  link.set_name("socket[T]");
  link.open(sv[0]);

  // The peer does not read: the sender must neither wait nor cut a block.
  constexpr uint32_t kBlocks = 400;
  int sent = 0, queued = 0, dropped = 0;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    const std::vector<uint8_t> b = block(i);
    switch (link.send(b.data(), b.size())) {
      case SendResult::Sent: ++sent; break;
      case SendResult::Queued: ++queued; break;
      case SendResult::Dropped: ++dropped; break;
      case SendResult::Closed: ADD_FAILURE() << "closed"; break;
    }
  }
  EXPECT_GT(dropped, 0) << "400 KB cannot fit a 4 KB socket and a 64 KB queue";
  EXPECT_EQ(link.dropped_blocks(), static_cast<uint64_t>(dropped));
  EXPECT_EQ(link.dropped_bytes(), static_cast<uint64_t>(dropped) * kBlock);
  EXPECT_LE(link.queued_bytes(), kSendQueueMax + kBlock);

  // Now the peer reads: the writer thread delivers the queue; what arrives
  // is a run of whole blocks, in the order sent, none of them dropped ones.
  const std::string got = read_all(peer.get());
  ASSERT_EQ(got.size() % kBlock, 0u) << "a block was cut";
  ASSERT_EQ(got.size() / kBlock, static_cast<size_t>(sent + queued));
  uint32_t last = 0;
  for (size_t off = 0; off < got.size(); off += kBlock) {
    uint32_t i;
    std::memcpy(&i, got.data() + off, sizeof i);
    ASSERT_LT(i, kBlocks);
    if (off > 0) {
      ASSERT_GT(i, last);
    }
    last = i;
    const std::vector<uint8_t> want = block(i);
    ASSERT_EQ(0, std::memcmp(got.data() + off, want.data(), kBlock)) << "block " << i;
  }
  EXPECT_EQ(link.queued_bytes(), 0u);
}

TEST(ChannelSocket, NothingReachesADescriptorAfterClose) {
  ChannelSocket link;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<uint8_t> b = block(7);
    while (!stop.load()) link.send(b.data(), b.size());
  });
  // Each round the channel closes its socket and an unrelated socket takes
  // the freed number at once; that socket must never see a byte.
  for (int round = 0; round < 200; ++round) {
    int sv[2];
    stream_pair(sv, 65536);
    kiv::Fd channel_peer(sv[1]);
    const int number = sv[0];
    link.open(sv[0]);
    std::this_thread::yield();
    link.close();
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    kiv::Fd o0(other[0]), o1(other[1]);
    if (other[0] != number && other[1] != number) continue;
    const int reused_peer = other[0] == number ? other[1] : other[0];
    char c;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::recv(reused_peer, &c, 1, MSG_DONTWAIT), -1) << "data went to a reused descriptor";
    // What the channel's own peer got is whole blocks only.
    const std::string got = read_all(channel_peer.get(), 20);
    ASSERT_EQ(got.size() % kBlock, 0u);
  }
  stop = true;
  sender.join();
}

TEST(ChannelSocket, DatagramsNeedAPeerAndNeverWait) {
  kiv::Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ChannelSocket link;
  EXPECT_EQ(link.send_to_peer("x", 1), SendResult::Closed);
  link.open(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), true);
  EXPECT_EQ(link.send_to_peer("x", 1), SendResult::Dropped) << "no peer known yet";
  EXPECT_EQ(link.dropped_blocks(), 0u) << "not a slow peer: not counted";
  EXPECT_EQ(link.send("x", 1), SendResult::Closed) << "a datagram socket takes no stream sends";
  link.set_peer(addr);
  EXPECT_EQ(link.send_to_peer("hello", 5), SendResult::Sent);
  char buf[16];
  EXPECT_EQ(::recv(rx.get(), buf, sizeof buf, 0), 5);
  link.close();
  EXPECT_FALSE(link.peer(nullptr)) << "a closed socket forgets its peer";
}

}  // namespace
