// GPIO access: bank arithmetic and request forms, checked against a fake
// device that records every request; error paths of the driver backend.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/fd.h"
#include "kiv/gpio.h"
#include "kiv/gpio_sim_protocol.h"
#include "sandbox.h"

namespace {

using kiv::GpioSimRequest;
using kiv::GpioSimResponse;

// A device on the sandbox's /dev/gpio socket that answers every read request
// with a preset word and records the requests it is sent.
class RecordingDevice {
 public:
  // SOCK_SEQPACKET keeps each request and response one whole message. The serving thread starts
  // only after bind and listen, so the driver's connect can find the socket.
  explicit RecordingDevice(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size minus one into the zeroed address leaves the last byte as the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingDevice() {
    // serve checks stop_ after each 20 ms poll timeout, so the join returns within about one
    // timeout.
    stop_ = true;
    thread_.join();
  }

  // The word sent back in every response; it is atomic because tests change it while the serving
  // thread reads it.
  std::atomic<uint32_t> bank_word{0};
  std::vector<GpioSimRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned under the lock so the caller can walk it while serve keeps appending.
    return requests_;
  }

 private:
  // The device takes one connection at a time: it polls the listener until a connect arrives, then
  // the connection. A failed or ended recvmsg drops the connection and goes back to accepting.
  void serve() {
    kiv::Fd conn, stream;
    while (!stop_) {
      pollfd p{conn ? conn.get() : listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      if (!conn) {
        conn.reset(::accept(listener_.get(), nullptr, nullptr));
        continue;
      }
      GpioSimRequest req{};
      iovec iov{&req, sizeof req};
      // This buffer has room for one descriptor passed with SCM_RIGHTS, aligned as cmsghdr
      // requires.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(conn.get(), &msg, 0) <= 0) {
        conn.reset();
        continue;
      }
      if (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr && cm->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        // The received descriptor is taken into stream, replacing any earlier one.
        stream.reset(fd);
      }
      // Every request is answered with the magic, status 0 and the current bank word, whatever its
      // op.
      GpioSimResponse resp{kiv::GPIO_SIM_MAGIC, 0, bank_word.load(), {0, 0, 0, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
      }
      ::send(conn.get(), &resp, sizeof resp, MSG_NOSIGNAL);
    }
  }

  kiv::Fd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<GpioSimRequest> requests_;
};

class GpioRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(sb.path("/dev").c_str(), 0755);
    device = std::make_unique<RecordingDevice>(sb.path("/dev/gpio"));
    // Opening sends a handshake request, which sent() filters out.
    fd = kiv::gpio_open();
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { kiv::gpio_close(fd); }

  // The driver requests sent after the opening handshake.
  std::vector<std::pair<uint32_t, uint32_t>> sent() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& r : device->requests()) {
      if (r.op != kiv::GPIO_SIM_OP_HELLO) {
        out.emplace_back(r.op, r.arg);
      }
    }
    return out;
  }

  kiv::test::Sandbox sb;
  std::unique_ptr<RecordingDevice> device;
  int fd = -1;
};

using Sent = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(GpioRequests, WriteLine29SetsBit5OfTheSecondBankKeepingTheOthers) {
  device->bank_word = 0x0000A00Fu;
  ASSERT_EQ(kiv::gpio_write(fd, 29, 1), 0);
  EXPECT_EQ(sent(), (Sent{{82, 0}, {83, 0x0000A02Fu}}));
}

TEST_F(GpioRequests, WriteLowClearsOnlyTheLinesBit) {
  device->bank_word = 0xFFFFFFFFu;
  ASSERT_EQ(kiv::gpio_write(fd, 30, 0), 0);
  // Any level other than 1 is low.
  ASSERT_EQ(kiv::gpio_write(fd, 0, 2), 0);
  EXPECT_EQ(sent(), (Sent{{82, 0}, {83, 0xFFFFFFBFu}, {2, 0}, {3, 0xFFFFFFFEu}}));
}

struct BankRow {
  int line;
  uint32_t dir_in, dir_out, read, write, mask;
};

TEST_F(GpioRequests, EveryBankUsesItsRequestsAndBit) {
  const BankRow rows[] = {
      {0, 17, 18, 2, 3, 1u << 0},         {23, 17, 18, 2, 3, 1u << 23},
      {24, 19, 20, 82, 83, 1u << 0},      {39, 19, 20, 82, 83, 1u << 15},
      {40, 21, 22, 98, 99, 1u << 0},      {71, 21, 22, 98, 99, 1u << 31},
      {72, 23, 24, 114, 115, 1u << 0},    {103, 23, 24, 114, 115, 1u << 31},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    size_t before = sent().size();
    device->bank_word = r.mask;
    ASSERT_EQ(kiv::gpio_set_dir(fd, r.line, kiv::GPIO_DIR_IN), 0);
    ASSERT_EQ(kiv::gpio_set_dir(fd, r.line, kiv::GPIO_DIR_OUT), 0);
    // A word equal to the mask reads as 1, and its complement reads as 0; direction requests carry
    // the mask and reads carry 0.
    EXPECT_EQ(kiv::gpio_read(fd, r.line), 1);
    device->bank_word = ~r.mask;
    EXPECT_EQ(kiv::gpio_read(fd, r.line), 0);
    ASSERT_EQ(kiv::gpio_write(fd, r.line, 1), 0);
    Sent got = sent();
    // Requests from earlier rows are dropped, so only this row's six remain.
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    // There are three reads: two from gpio_read and one inside gpio_write. Writing 1 into the
    // complement of the mask gives all ones.
    EXPECT_EQ(got, (Sent{{r.dir_in, r.mask},
                         {r.dir_out, r.mask},
                         {r.read, 0},
                         {r.read, 0},
                         {r.read, 0},
                         {r.write, 0xFFFFFFFFu}}));
  }
}

TEST_F(GpioRequests, EdgeRegistrationCarriesLineAndProcess) {
  ASSERT_EQ(kiv::gpio_enable_irq(fd), 0);
  ASSERT_EQ(kiv::gpio_register_edge(fd, 28), 0);
  auto reqs = device->requests();
  // The requests are the handshake, the interrupt enable with op 8, and the edge registration with
  // op 10, which carries the line and the process id.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].pid, ::getpid());  // the opening handshake
  EXPECT_EQ(reqs[1].op, 8u);
  EXPECT_EQ(reqs[2].op, 10u);
  EXPECT_EQ(reqs[2].line, 28);
  EXPECT_EQ(reqs[2].pid, ::getpid());
}

TEST_F(GpioRequests, LinesOutsideTheBanksAreRefusedWithoutARequest) {
  // Valid lines are 0 through 103; each refusal prints one "ioctl error" and sends nothing to the
  // device.
  for (int line : {-1, 104, 1000}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv::gpio_set_dir(fd, line, kiv::GPIO_DIR_OUT), -1);
    EXPECT_EQ(kiv::gpio_write(fd, line, 1), -1);
    EXPECT_EQ(kiv::gpio_read(fd, line), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl error\nioctl error\nioctl error\n");
  }
  EXPECT_TRUE(sent().empty());
}

TEST(GpioErrors, NegativeDescriptorFailsEveryOperation) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(kiv::gpio_set_dir(-1, 29, kiv::GPIO_DIR_OUT), -1);
  EXPECT_EQ(kiv::gpio_write(-1, 29, 1), -1);
  EXPECT_EQ(kiv::gpio_read(-1, 29), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl error\nioctl error\nioctl error\n");
  uint8_t levels[3];
  EXPECT_EQ(kiv::gpio_enable_irq(-1), -1);
  EXPECT_EQ(kiv::gpio_register_edge(-1, 22), -1);
  EXPECT_EQ(kiv::gpio_read_levels(-1, levels), -1);
}

TEST(GpioErrors, MissingDeviceFailsToOpen) {
  kiv::test::Sandbox sb;  // no /dev directory: the node cannot be made
  testing::internal::CaptureStdout();
  EXPECT_EQ(kiv::gpio_open(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/gpio error\n");
}

TEST(GpioErrors, DeviceThatRefusesRequestsReportsIoctlError) {
  kiv::test::Sandbox sb;
  // Only the three level and direction calls are expected to print; the two interrupt calls just
  // return -1.
  sb.write("/dev/gpio", "");  // opens, but knows no request
  int fd = kiv::gpio_open();
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kiv::gpio_set_dir(fd, 24, kiv::GPIO_DIR_IN), -1);
  EXPECT_EQ(kiv::gpio_write(fd, 29, 1), -1);
  EXPECT_EQ(kiv::gpio_read(fd, 24), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl error\nioctl error\nioctl error\n");
  EXPECT_EQ(kiv::gpio_enable_irq(fd), -1);
  EXPECT_EQ(kiv::gpio_register_edge(fd, 24), -1);
  kiv::gpio_close(fd);
}

}  // namespace
