// GPIO access: bank arithmetic and the two device backends (the driver's
// ioctl requests, or the simulated device's socket protocol).
#include "kiv/gpio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kiv/fd.h"
#include "kiv/gpio_sim_protocol.h"
#include "kiv/paths.h"
#include "kiv/process.h"

namespace kiv {
namespace {

// Each bank starts at first_line and runs up to the next bank's start, with its own driver request
// codes for input direction, output direction, read and write.
constexpr GpioBank kBanks[] = {
    {0, GPIO_REQ_DIR_IN_BANK0, GPIO_REQ_DIR_OUT_BANK0, GPIO_REQ_READ_BANK0, GPIO_REQ_WRITE_BANK0},
    {24, GPIO_REQ_DIR_IN_BANK1, GPIO_REQ_DIR_OUT_BANK1, GPIO_REQ_READ_BANK1, GPIO_REQ_WRITE_BANK1},
    {40, GPIO_REQ_DIR_IN_BANK2, GPIO_REQ_DIR_OUT_BANK2, GPIO_REQ_READ_BANK2, GPIO_REQ_WRITE_BANK2},
    {72, GPIO_REQ_DIR_IN_BANK3, GPIO_REQ_DIR_OUT_BANK3, GPIO_REQ_READ_BANK3, GPIO_REQ_WRITE_BANK3},
};

// Set as both receive and send timeout on the simulated device's request channel, so a silent
// device fails a request after about 3 s instead of blocking.
constexpr int kReplyTimeoutMs = 3000;

// Flushed at once so the message shows even when stdout is buffered.
void print_ioctl_error() {
  std::fputs("ioctl error\n", stdout);
  std::fflush(stdout);
}

// Descriptors handed out for the simulated device, with the request channel
// that belongs to each. A descriptor without an entry is the driver's.
std::mutex g_backend_mutex;
std::map<int, int> g_sim_channels;  // level-stream fd -> request-channel fd

// Mutex serialising request/reply pairs on the simulated device: each
// request is answered on the same channel, so two threads sharing a
// descriptor must not interleave.
std::mutex g_transaction_mutex;

// -1 means the descriptor is the driver's, which sends every request through ioctl.
int sim_channel_of(int fd) {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  auto it = g_sim_channels.find(fd);
  return it == g_sim_channels.end() ? -1 : it->second;
}

// Closes only the paired request channel; fd itself stays open for the caller to close.
void forget_descriptor(int fd) {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  auto it = g_sim_channels.find(fd);
  if (it != g_sim_channels.end()) {
    ::close(it->second);
    g_sim_channels.erase(it);
  }
}

// One request and its reply on the simulated device's request channel.
// Returns false when the channel failed or the device refused the request.
bool sim_transact(int channel, const GpioSimRequest& req, GpioSimResponse& resp, int pass_fd = -1) {
  // One lock covers every channel, so transactions on different simulated descriptors also wait
  // for each other.
  std::lock_guard<std::mutex> lock(g_transaction_mutex);
  iovec iov{const_cast<GpioSimRequest*>(&req), sizeof req};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for exactly one descriptor, attached as SCM_RIGHTS ancillary data only when pass_fd is
  // given.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &pass_fd, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The request goes as one seqpacket record; anything but the full size is a failure.
  if (n != static_cast<ssize_t>(sizeof req)) {
    return false;
  }
  do {
    n = ::recv(channel, &resp, sizeof resp, 0);
  } while (n < 0 && errno == EINTR);
  // A reply of the wrong size or without the magic value fails just like a refusal, and only
  // status 0 counts as accepted.
  if (n != static_cast<ssize_t>(sizeof resp) || resp.magic != GPIO_SIM_MAGIC) {
    return false;
  }
  return resp.status == 0;
}

int sim_open(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating NUL that the memcpy below copies along.
  if (path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd channel(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!channel) {
    return -1;
  }
  if (::connect(channel.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return -1;
  }
  // 3000 ms becomes tv_sec 3 and tv_usec 0.
  timeval tv{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
  ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(channel.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // The pair's far end goes to the device in the hello; the near end becomes the level-stream
  // descriptor the caller gets, while the connected channel carries requests.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return -1;
  }
  Fd mine(pair[0]);
  Fd theirs(pair[1]);
  GpioSimRequest req{GPIO_SIM_MAGIC, GPIO_SIM_OP_HELLO, 0, 0, static_cast<int32_t>(::getpid())};
  GpioSimResponse resp{};
  if (!sim_transact(channel.get(), req, resp, theirs.get())) {
    return -1;
  }
  // The local copy of the far end is closed once the device has accepted the hello.
  theirs.reset();
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  // A stale entry under the same descriptor number has its channel closed before the map entry is
  // overwritten.
  auto stale = g_sim_channels.find(mine.get());
  if (stale != g_sim_channels.end()) {
    ::close(stale->second);
  }
  g_sim_channels[mine.get()] = channel.release();
  return mine.release();
}

int driver_open(const std::string& path) {
  struct stat st {};
  // Only a missing node leads to running mknod; other stat errors go straight to open.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    run_program({"mknod", path, "c", "252", "0"});
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    forget_descriptor(fd);  // a number reused after a plain close()
  }
  return fd;
}

// One driver request with a by-value argument or a word pointer. Returns
// false after printing nothing; callers decide what to print.
bool request_value(int fd, uint32_t request, uint32_t arg) {
  if (fd < 0) {
    return false;
  }
  int channel = sim_channel_of(fd);
  if (channel < 0) {
    // The driver takes arg by value as the ioctl's third argument.
    return ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(arg)) >= 0;
  }
  GpioSimRequest req{GPIO_SIM_MAGIC, request, arg, 0, 0};
  GpioSimResponse resp{};
  return sim_transact(channel, req, resp);
}

bool request_read(int fd, uint32_t request, uint32_t& word) {
  if (fd < 0) {
    return false;
  }
  int channel = sim_channel_of(fd);
  if (channel < 0) {
    // Reading into a local leaves word untouched when the ioctl fails.
    uint32_t value = 0;
    if (::ioctl(fd, static_cast<unsigned long>(request), &value) < 0) {
      return false;
    }
    word = value;
    return true;
  }
  GpioSimRequest req{GPIO_SIM_MAGIC, request, 0, 0, 0};
  GpioSimResponse resp{};
  if (!sim_transact(channel, req, resp)) {
    return false;
  }
  word = resp.value;
  return true;
}

}  // namespace

bool gpio_bank_of(int line, GpioBank& bank) {
  if (line < 0 || line >= kGpioLineCount) {
    return false;
  }
  for (int i = 3; i >= 0; --i) {
    if (line >= kBanks[i].first_line) {
      bank = kBanks[i];
      return true;
    }
  }
  return false;
}

int gpio_open() {
  const std::string path = sys_path("/dev/gpio");
  struct stat st {};
  int fd;
  // A socket at the device path selects the simulated device; anything else, a missing node
  // included, goes to the driver.
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    fd = sim_open(path);
  } else {
    fd = driver_open(path);
  }
  if (fd < 0) {
    std::fputs("open /dev/gpio error\n", stdout);
    std::fflush(stdout);
    return -1;
  }
  return fd;
}

void gpio_close(int fd) {
  if (fd < 0) {
    return;
  }
  forget_descriptor(fd);
  ::close(fd);
}

int gpio_set_dir(int fd, int line, int dir) {
  GpioBank bank{};
  if (fd < 0 || !gpio_bank_of(line, bank)) {
    print_ioctl_error();
    return -1;
  }
  uint32_t mask = 1u << (line - bank.first_line);
  // Any dir value other than GPIO_DIR_OUT sets the line to input.
  uint32_t request = dir == GPIO_DIR_OUT ? bank.dir_out : bank.dir_in;
  if (!request_value(fd, request, mask)) {
    print_ioctl_error();
    return -1;
  }
  return 0;
}

int gpio_write(int fd, int line, int level) {
  GpioBank bank{};
  if (fd < 0 || !gpio_bank_of(line, bank)) {
    print_ioctl_error();
    return -1;
  }
  // Read-modify-write of the whole bank word, so the other lines' bits are written back as they
  // were read.
  uint32_t word = 0;
  if (!request_read(fd, bank.read, word)) {
    print_ioctl_error();
    return -1;
  }
  uint32_t mask = 1u << (line - bank.first_line);
  // Any level other than 1 clears the line's bit.
  word = level == 1 ? (word | mask) : (word & ~mask);
  if (!request_value(fd, bank.write, word)) {
    print_ioctl_error();
    return -1;
  }
  return 0;
}

int gpio_read(int fd, int line) {
  GpioBank bank{};
  if (fd < 0 || !gpio_bank_of(line, bank)) {
    print_ioctl_error();
    return -1;
  }
  uint32_t word = 0;
  if (!request_read(fd, bank.read, word)) {
    print_ioctl_error();
    return -1;
  }
  return static_cast<int>((word >> (line - bank.first_line)) & 1u);
}

int gpio_enable_irq(int fd) {
  if (fd < 0) {
    return -1;
  }
  int channel = sim_channel_of(fd);
  if (channel < 0) {
    // Returns 0 or -1, and unlike the per-line calls a failure here prints nothing.
    return ::ioctl(fd, static_cast<unsigned long>(GPIO_REQ_ENABLE_IRQ)) >= 0 ? 0 : -1;
  }
  GpioSimRequest req{GPIO_SIM_MAGIC, GPIO_REQ_ENABLE_IRQ, 0, 0, 0};
  GpioSimResponse resp{};
  return sim_transact(channel, req, resp) ? 0 : -1;
}

int gpio_register_edge(int fd, int line) {
  if (fd < 0) {
    return -1;
  }
  // The registration names the line and this process, sent as the ioctl struct or in the last two
  // fields of the simulated request.
  GpioIrqRegistration reg{line, static_cast<int32_t>(::getpid())};
  int channel = sim_channel_of(fd);
  if (channel < 0) {
    return ::ioctl(fd, static_cast<unsigned long>(GPIO_REQ_REG_IRQ), &reg) >= 0 ? 0 : -1;
  }
  GpioSimRequest req{GPIO_SIM_MAGIC, GPIO_REQ_REG_IRQ, 0, reg.line, reg.pid};
  GpioSimResponse resp{};
  return sim_transact(channel, req, resp) ? 0 : -1;
}

int gpio_read_levels(int fd, uint8_t out[3]) {
  if (fd < 0 || out == nullptr) {
    return -1;
  }
  int channel = sim_channel_of(fd);
  if (channel < 0) {
    ssize_t n;
    do {
      n = ::read(fd, out, GPIO_SIM_LEVELS_SIZE);
    } while (n < 0 && errno == EINTR);
    // Only a read of exactly GPIO_SIM_LEVELS_SIZE bytes counts as success.
    return n == static_cast<ssize_t>(GPIO_SIM_LEVELS_SIZE) ? 0 : -1;
  }
  // The driver's read reports the present levels and clears the readable
  // state: drop the queued change records, then ask for the levels.
  uint8_t discard[16];
  // MSG_DONTWAIT ends the drain at the first empty receive instead of blocking on the stream.
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  GpioSimRequest req{GPIO_SIM_MAGIC, GPIO_SIM_OP_LEVELS, 0, 0, 0};
  GpioSimResponse resp{};
  if (!sim_transact(channel, req, resp)) {
    return -1;
  }
  std::memcpy(out, resp.levels, GPIO_SIM_LEVELS_SIZE);
  return 0;
}

}  // namespace kiv
