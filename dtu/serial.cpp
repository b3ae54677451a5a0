// The MCU link: frame codec, receive state machine, the UART set-up, paced
// writes with the busy line, the start-up handshake and the watchdog.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dtu.h"
#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/log.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "mcu_link.h"
#include "status_file.h"

namespace kiv::dtu {

std::atomic<int> g_rx_activity{0};
std::atomic<int> g_net_to_serial{0};
std::atomic<unsigned> g_tx_count{0};
std::atomic<unsigned> g_mcu_empty_frames{0};

namespace {

constexpr uint8_t kHeader[3] = {0x55, 0xFF, 0xAA};
constexpr size_t kChunk = 16;
constexpr uint64_t kLineBitsPerSecond = 230400;
constexpr int kDropMs = 500;
constexpr unsigned kEmptyFramesBeforeStart = 10;
constexpr unsigned kKeepAliveIdleSeconds = 20;
constexpr int kMaxAttempts = 10;

// SoC register block holding the MCU's busy line (bit 27 at offset 0x670).
constexpr off_t kRegBlockBase = 0x10000000;
constexpr size_t kRegMapSize = 4096;  // one page: the busy register lies at 0x670
constexpr size_t kBusyRegOffset = 0x670;
constexpr uint32_t kBusyBit = 1u << 27;
constexpr uint64_t kBusyWaitLimitMs = 1000;  // a stuck line never blocks writers for good

std::mutex g_write_mutex;
std::atomic<int> g_link_fd{-1};
std::atomic<volatile uint32_t*> g_busy_reg{nullptr};  // set once by serial_thread

McuRxState g_rx;  // serial thread only
uint8_t g_read_buf[kMcuRxBufferSize];

// When the bytes written so far have left the line: each chunk waits for
// its own deadline, counted from the first chunk of a busy line, so an
// oversleep delays one chunk and is never added to the next ones.
uint64_t g_line_free_ns = 0;  // under g_write_mutex

uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline) {
  if (deadline <= mono_ns()) {
    return;
  }
  const timespec ts{static_cast<time_t>(deadline / 1000000000ull), static_cast<long>(deadline % 1000000000ull)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_us(uint64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (::nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void wait_busy_line() {
  volatile uint32_t* reg = g_busy_reg.load();
  if (reg == nullptr) {
    return;
  }
  // A 1 us sleep lasts far longer than 1 us: the limit is measured on the clock.
  const uint64_t deadline = kiv::mono_ms() + kBusyWaitLimitMs;
  while ((*reg & kBusyBit) != 0 && kiv::mono_ms() < deadline) {
    sleep_us(1);
  }
}

// Maps the register block through sys_path("/dev/mem"). Inside a sandbox
// only a regular file is accepted, so a simulated board never touches the
// host's physical memory; a file too short for the block is refused too.
void map_busy_line() {
  const std::string path = kiv::sys_path("/dev/mem");
  kiv::Fd fd(::open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
  struct stat st {};
  bool usable = fd && ::fstat(fd.get(), &st) == 0;
  if (usable) {
    if (S_ISREG(st.st_mode)) {
      usable = st.st_size >= kRegBlockBase + static_cast<off_t>(kRegMapSize);
    } else {
      usable = S_ISCHR(st.st_mode) && kiv::sandbox_root().empty();
    }
  }
  if (!usable) {
    std::printf("open(/dev/mem) failed.\n");
    return;
  }
  void* base = ::mmap(nullptr, kRegMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), kRegBlockBase);
  if (base == MAP_FAILED) {
    std::printf("open(/dev/mem) failed.\n");
    return;
  }
  g_busy_reg.store(reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(base) + kBusyRegOffset));
}

// ---- termios ------------------------------------------------------------------

int set_speed(int fd, int speed) {
  struct Row {
    int bps;
    speed_t code;
  };
  static constexpr Row kSpeeds[] = {{460800, B460800}, {230400, B230400}, {115200, B115200},
                                    {57600, B57600},   {38400, B38400},   {19200, B19200},
                                    {9600, B9600},     {4800, B4800},     {2400, B2400},
                                    {1200, B1200},     {600, B600},       {300, B300}};
  termios opt {};
  if (::tcgetattr(fd, &opt) != 0) {
    std::perror("tcsetattr fd1");
    return -1;
  }
  for (const auto& r : kSpeeds) {
    if (r.bps == speed) {
      ::tcflush(fd, TCIOFLUSH);
      ::cfsetispeed(&opt, r.code);
      ::cfsetospeed(&opt, r.code);
      int rc = ::tcsetattr(fd, TCSANOW, &opt);
      if (rc != 0) {
        std::perror("tcsetattr fd1");
      }
      ::tcflush(fd, TCIOFLUSH);
      return rc == 0 ? 0 : -1;
    }
  }
  return -1;
}

// data bits 7 or 8; parity 0 none, 1 odd, 2 even, 3 space; flow 1 RTS/CTS;
// stop bits 1 or 2.
int set_parity(int fd, int databits, int parity, int flow, int stopbits) {
  termios opt {};
  if (::tcgetattr(fd, &opt) != 0) {
    std::perror("SetupSerial 1");
    return -1;
  }
  opt.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (databits) {
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default: std::fprintf(stderr, "Unsupported data size\n"); return -1;
  }
  switch (parity) {
    case 0:
      opt.c_cflag &= ~static_cast<tcflag_t>(PARENB);
      opt.c_iflag &= ~static_cast<tcflag_t>(INPCK);
      break;
    case 1:
      opt.c_cflag |= PARENB | PARODD;
      opt.c_iflag |= INPCK;
      break;
    case 2:
      opt.c_cflag |= PARENB;
      opt.c_cflag &= ~static_cast<tcflag_t>(PARODD);
      opt.c_iflag |= INPCK;
      break;
    case 3:
      opt.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
      break;
    default: std::fprintf(stderr, "Unsupported parity\n"); return -1;
  }
  switch (stopbits) {
    case 1: opt.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default: std::fprintf(stderr, "Unsupported stop bits\n"); return -1;
  }
  if (flow == 1) {
    opt.c_cflag |= CRTSCTS;
  } else {
    opt.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  opt.c_cflag |= CLOCAL | CREAD;
  opt.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  opt.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  opt.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | BRKINT | IXON | IXOFF | IXANY |
                                        ISTRIP | PARMRK | IGNBRK);
  opt.c_cc[VMIN] = 1;
  opt.c_cc[VTIME] = 0;
  ::tcflush(fd, TCIFLUSH);
  if (::tcsetattr(fd, TCSANOW, &opt) != 0) {
    std::perror("SetupSerial 3");
    return -1;
  }
  return 0;
}

// ---- receive state machine ------------------------------------------------------

// The bytes of a frame begun make none after all.
void give_up(McuRxState& st) {
  st.skipped += st.pending;
  st.pending = 0;
}

void hunt_byte(McuRxState& st, uint8_t b) {
  if (b == kHeader[0]) {
    give_up(st);
    st.hunt = 1;
    st.pending = 1;
  } else if (st.hunt == 1 && b == kHeader[1]) {
    st.hunt = 2;
    ++st.pending;
  } else if (st.hunt == 2 && b == kHeader[2]) {
    st.hunt = 0;
    st.phase = RX_HEADER;
    ++st.pending;
  } else {
    give_up(st);
    st.hunt = 0;
    ++st.skipped;
  }
}

// One byte outside the payload. A byte that breaks a frame header is looked
// at again as a possible start of the next header.
void step(McuRxState& st, uint8_t b) {
  switch (st.phase) {
    case RX_HUNT:
      hunt_byte(st, b);
      break;
    case RX_HEADER:
      if (b >= 1 && b <= 6) {
        st.type = b;
        st.phase = RX_TYPE;
        ++st.pending;
      } else {
        mcu_rx_reset(st);
        hunt_byte(st, b);
      }
      break;
    case RX_TYPE:  // the sender's byte (01), not used
      st.phase = RX_LENGTH;
      st.len_byte = 0;
      ++st.pending;
      break;
    case RX_LENGTH:
      ++st.pending;
      if (st.len_byte == 0) {
        st.length = b;
        st.len_byte = 1;
      } else {
        st.length = static_cast<uint16_t>(st.length | (b << 8));
        st.phase = RX_CHECKSUM;
      }
      break;
    case RX_CHECKSUM: {
      const uint8_t sum = static_cast<uint8_t>((st.length & 0xFF) + (st.length >> 8));
      if (b == sum && st.length <= kMcuRxBufferSize) {
        st.phase = RX_COLLECT;
        st.held = 0;
        ++st.pending;
      } else {
        // A wrong checksum or a length the buffer cannot hold: this was no
        // frame header; hunt again from this byte on.
        mcu_rx_reset(st);
        hunt_byte(st, b);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void print_serial_bytes(const uint8_t* p, size_t n) {
  std::printf("serial :");
  for (size_t i = 0; i < n; ++i) {
    std::printf("%02x ", p[i]);
  }
  std::printf("\n");
}

namespace {

void write_version_file(unsigned version) {
  kiv::replace_file(kiv::sys_path("/tmp/st_version"), std::to_string(version) + "\n");
}

bool accepted_version(unsigned v) { return v == 1 || v == 0x81 || v == 0x51; }

void frame_sink(const McuRxFrame& frame, void* user) {
  std::printf("data len = %zu, surplus_len = %zu, rec_serial.mode = %u\n", frame.length,
              frame.surplus_len, frame.type);
  if (!mcu_handle_frame(frame, static_cast<DtuConfig*>(user))) {
    g_rx.skipped += kMcuHeaderSize + frame.length;  // a frame refused makes none
  }
}

}  // namespace

// ---- codec ----------------------------------------------------------------------------

void mcu_frame_header(uint8_t type, uint16_t length, uint8_t out[kMcuHeaderSize]) {
  out[0] = kHeader[0];
  out[1] = kHeader[1];
  out[2] = kHeader[2];
  out[3] = type;
  out[4] = 0x01;
  out[5] = static_cast<uint8_t>(length & 0xFF);
  out[6] = static_cast<uint8_t>(length >> 8);
  out[7] = static_cast<uint8_t>(out[5] + out[6]);
}

size_t mcu_frame_encode(uint8_t type, const uint8_t* payload, uint16_t length, uint8_t* out,
                        size_t capacity) {
  const size_t total = kMcuHeaderSize + length;
  if (capacity < total || (length > 0 && payload == nullptr)) {
    return 0;
  }
  mcu_frame_header(type, length, out);
  if (length > 0) {
    std::memcpy(out + kMcuHeaderSize, payload, length);
  }
  return total;
}

uint8_t mcu_line_control(uint32_t data_bits, uint32_t stop_bits, uint32_t parity, uint32_t uart_mode) {
  uint8_t lc = 0;
  switch (data_bits) {
    case 5: lc = 0; break;
    case 6: lc = 1; break;
    case 7: lc = 2; break;
    default: lc = 3; break;
  }
  if (stop_bits != 1) {
    lc |= 0x04;
  }
  switch (parity) {
    case 1: lc |= 0x08; break;  // odd
    case 2: lc |= 0x18; break;  // even
    case 3: lc |= 0x38; break;  // space
    case 4: lc |= 0x28; break;  // mark
    default: break;
  }
  if (uart_mode == 1) {
    lc |= 0x40;
  }
  return lc;
}

void mcu_param_frame(uint32_t baud, uint8_t line_control, uint16_t ft, uint32_t fl, uint8_t echo,
                     uint8_t out[kMcuParamFrameSize]) {
  mcu_frame_header(MCU_PARAM, 9, out);
  uint8_t* p = out + kMcuHeaderSize;
  p[0] = static_cast<uint8_t>((baud >> 16) & 0xFF);
  p[1] = static_cast<uint8_t>((baud >> 8) & 0xFF);
  p[2] = static_cast<uint8_t>(baud & 0xFF);
  p[3] = line_control;
  p[4] = static_cast<uint8_t>(ft >> 8);
  p[5] = static_cast<uint8_t>(ft & 0xFF);
  p[6] = static_cast<uint8_t>((fl >> 8) & 0xFF);
  p[7] = static_cast<uint8_t>(fl & 0xFF);
  p[8] = echo ? 1 : 0;
}

void mcu_param_frame_from_config(const DtuConfig& cfg, uint8_t out[kMcuParamFrameSize]) {
  mcu_param_frame(static_cast<uint32_t>(cfg.baud),
                  mcu_line_control(cfg.data_bits, cfg.stop_bits, cfg.parity, cfg.uart_mode), cfg.ft,
                  cfg.fl, cfg.echo, out);
}

// ---- receive state machine ------------------------------------------------------

void mcu_rx_reset(McuRxState& st) {
  give_up(st);
  st.phase = RX_HUNT;
  st.hunt = 0;
  st.len_byte = 0;
  st.type = 0;
  st.length = 0;
  st.held = 0;
}

bool mcu_rx_partial(const McuRxState& st) { return st.phase != RX_HUNT || st.hunt != 0; }

void mcu_rx_feed(McuRxState& st, const uint8_t* data, size_t n, McuFrameSink sink, void* user) {
  while (n > 0) {
    size_t i = 0;
    while (i < n && st.phase != RX_COLLECT) {
      step(st, data[i]);
      ++i;
    }
    if (st.phase != RX_COLLECT) {
      return;
    }
    const size_t rest = n - i;
    const size_t need = st.length - st.held;
    const size_t take = rest < need ? rest : need;
    if (take > 0) {
      std::memcpy(st.buf + st.held, data + i, take);
      st.held += take;
      st.pending += take;
    }
    if (st.held < st.length) {
      return;  // the rest of the payload comes with later reads
    }
    McuRxFrame frame{st.type, st.buf, st.length, data + i + take, rest - take};
    if (sink != nullptr) {
      sink(frame, user);
    }
    st.pending = 0;  // a whole frame
    mcu_rx_reset(st);
    data += i + take;
    n = rest - take;
  }
}

// ---- writes ---------------------------------------------------------------------------

void mcu_link_set_fd(int fd) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  int old = g_link_fd.exchange(fd);
  if (old >= 0 && old != fd) {
    ::close(old);
  }
}

int mcu_link_fd() { return g_link_fd.load(); }

int mcu_write(const uint8_t* bytes, size_t count) {
  g_tx_count.fetch_add(1);
  if (g_link_fd.load() < 0 || (bytes == nullptr && count > 0)) {
    return 0;
  }
  std::printf("send start\n");
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    const int fd = g_link_fd.load();
    // A line idle since before now starts timing afresh; a line still busy
    // with the previous frame goes on from where that frame ends.
    const uint64_t now = mono_ns();
    if (g_line_free_ns < now) {
      g_line_free_ns = now;
    }
    while (fd >= 0 && total < count) {
      const size_t chunk = count - total < kChunk ? count - total : kChunk;
      sleep_until_ns(g_line_free_ns);
      wait_busy_line();
      if (!kiv::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes + total), chunk))) {
        break;
      }
      total += chunk;
      g_line_free_ns += chunk * 10000000000ull / kLineBitsPerSecond;  // 10 bits a byte
    }
  }
  std::printf("send success== %d.\n", static_cast<int>(total));
  return static_cast<int>(total);
}

int mcu_send_typed(uint8_t type, const uint8_t* payload, uint16_t length) {
  // Each writer builds its frame in its own buffer, grown on first use.
  static thread_local std::vector<uint8_t> buf;
  const size_t need = kMcuHeaderSize + length;
  if (need > kMcuTxBufferSize) {
    return 0;
  }
  if (buf.size() < need) {
    buf.resize(need);
  }
  size_t n = mcu_frame_encode(type, payload, length, buf.data(), buf.size());
  if (n == 0) {
    return 0;
  }
  return mcu_write(buf.data(), n);
}

int mcu_send_frame(const uint8_t* payload, int16_t length, int kind) {
  if (length < 0) {
    return 0;
  }
  switch (kind) {
    case 0: return mcu_send_typed(MCU_AT, payload, static_cast<uint16_t>(length));
    case 1: return mcu_send_typed(MCU_DATA, payload, static_cast<uint16_t>(length));
    default: return 0;
  }
}

// ---- link ------------------------------------------------------------------------------

int mcu_link_open() {
  const std::string path = kiv::sys_path("/dev/ttyS0");
  kiv::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return -1;
  }
  // A pseudo terminal standing in for the UART may refuse some of these;
  // the link works without them.
  set_speed(fd.get(), 230400);
  set_parity(fd.get(), 8, 0, 1, 1);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) {
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd.release();
}

bool mcu_handle_frame(const McuRxFrame& frame, DtuConfig* cfg) {
  switch (frame.type) {
    case MCU_DATA: {
      if (frame.length == 0) {
        unsigned n = g_mcu_empty_frames.fetch_add(1) + 1;
        if (n > kEmptyFramesBeforeStart) {
          mcu_send_typed(MCU_START, nullptr, 0);
          kiv::sleep_ms(10);
        }
        return true;
      }
      g_mcu_empty_frames.store(0);
      const size_t pwlen = cfg != nullptr ? ::strnlen(cfg->cmdpw, sizeof cfg->cmdpw) : 0;
      const void* hit = pwlen > 0 ? ::memmem(frame.payload, frame.length, cfg->cmdpw, pwlen) : nullptr;
      if (hit != nullptr) {
        const uint8_t* after = static_cast<const uint8_t*>(hit) + pwlen;
        std::string line(reinterpret_cast<const char*>(after),
                         static_cast<size_t>(frame.payload + frame.length - after));
        line += "\n";
        DTU_LOG(6, "at command\n");
        run_at_command(line.c_str(), AT_ORIGIN_SERIAL);
        return true;
      }
      g_rx_activity.store(1);
      if (frame.surplus_len != 0 && frame.surplus[0] != kHeader[0]) {
        return false;  // not followed by the next frame's header: not trusted
      }
      dispatch_serial_data(frame.payload, frame.length);
      return true;
    }
    case MCU_AT: {
      std::string line(reinterpret_cast<const char*>(frame.payload), frame.length);
      const std::string shown = kiv::log_mask_secrets(line);
      std::printf("Rec AT cmd is: %s , %zu\n", shown.c_str(), frame.length);
      DTU_LOG(6, "Rec AT cmd is: %s , %zu", shown.c_str(), frame.length);
      if (frame.length <= 1024) {
        if (frame.length >= 2) {
          std::printf("%x, %x\n", frame.payload[frame.length - 2], frame.payload[frame.length - 1]);
        }
        if (frame.length >= 2 && frame.payload[frame.length - 2] == '\r' &&
            frame.payload[frame.length - 1] == '\n') {
          run_at_command(line.c_str(), AT_ORIGIN_SERIAL);
        }
      } else {
        run_at_command(line.c_str(), AT_ORIGIN_SERIAL);
      }
      return true;
    }
    case MCU_VERSION:
      if (frame.length == 1 && cfg != nullptr) {
        cfg->mcu_version.store(frame.payload[0]);
        std::printf("%d-v-er\n", frame.payload[0]);
        DTU_LOG(6, "%d-v-er", frame.payload[0]);
      }
      return true;
    default:  // 3, 4, 6: accepted, not used
      return true;
  }
}

// Bytes of the MCU link that made no frame are data the device sent and the
// network never gets: counted, and logged at most once per interval.
void report_skipped(const McuRxState& st) {
  static uint64_t logged = 0;
  static uint64_t last_log_ms = 0;
  if (st.skipped == logged) {
    return;
  }
  set_serial_skipped(st.skipped);
  const uint64_t now = kiv::mono_ms();
  if (logged != 0 && now - last_log_ms < kDropLogIntervalMs) {
    return;
  }
  DTU_LOG(4, "serial link: %" PRIu64 " byte(s) outside frames skipped (%" PRIu64 " since start)",
          st.skipped - logged, st.skipped);
  logged = st.skipped;
  last_log_ms = now;
}

void* serial_thread(void* arg) {
  auto* task = static_cast<SocketTaskArg*>(arg);
  DtuConfig* cfg = task != nullptr && task->config != nullptr ? task->config : &g_dtu_config;
  int fd = mcu_link_open();
  if (fd < 0) {
    std::perror("ttySx open file");
    DTU_LOG(6, "serial_init fail!");
    return nullptr;
  }
  mcu_link_set_fd(fd);
  map_busy_line();
  mcu_rx_reset(g_rx);
  DTU_LOG(6, "Serial thread start OK!");

  uint64_t last_read = kiv::mono_ms();
  unsigned failures = 0;
  while (!kiv::stop_requested()) {
    // A partial frame is dropped when nothing more arrives within 500 ms of
    // the last read; otherwise the thread sleeps until the MCU sends (the
    // process ends with _exit, nobody waits for this loop to notice).
    int timeout = -1;
    if (mcu_rx_partial(g_rx)) {
      uint64_t since = kiv::mono_ms() - last_read;
      timeout = since >= kDropMs ? 0 : static_cast<int>(kDropMs - since);
    }
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, timeout);
    if (pr == 0) {
      if (mcu_rx_partial(g_rx) && kiv::mono_ms() - last_read >= kDropMs) {
        std::printf("clear all data \n");
        mcu_rx_reset(g_rx);
      }
      report_skipped(g_rx);
      continue;
    }
    if (pr < 0) {
      if (errno != EINTR) {
        kiv::sleep_ms(100);
      }
      continue;
    }
    ssize_t r = ::read(fd, g_read_buf, sizeof g_read_buf);
    if (r < 1) {
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      // The far side hung up (a pseudo terminal whose master closed): wait
      // and, after a second of failures, open the link again.
      kiv::sleep_ms(100);
      if (++failures >= 10) {
        failures = 0;
        int nfd = mcu_link_open();
        if (nfd >= 0) {
          mcu_link_set_fd(nfd);
          fd = nfd;
          mcu_rx_reset(g_rx);
        }
      }
      continue;
    }
    failures = 0;
    last_read = kiv::mono_ms();
    std::printf("read len = %d \n", static_cast<int>(r));
    mcu_rx_feed(g_rx, g_read_buf, static_cast<size_t>(r), frame_sink, cfg);
    report_skipped(g_rx);
  }
  return nullptr;
}

void mcu_handshake(DtuConfig* cfg) {
  if (cfg == nullptr) {
    cfg = &g_dtu_config;
  }
  int attempts = 0;
  while (!kiv::stop_requested()) {
    mcu_send_typed(MCU_START, nullptr, 0);
    dtu_sleep_ms(2000);
    DTU_LOG(6, "Start set mcu parameter!");
    std::printf("Start set mcu parameter!\n");
    for (;;) {
      if (kiv::stop_requested()) {
        return;
      }
      std::printf("Set mcu times is: %d\n", attempts);
      mcu_send_typed(MCU_KEEPALIVE, nullptr, 0);
      mcu_send_typed(MCU_VERSION, nullptr, 0);
      if (attempts > kMaxAttempts) {
        break;
      }
      ++attempts;
      dtu_sleep_ms(1000);
      const unsigned v = cfg->mcu_version.load();
      std::printf("test mcu ver :%u\r\n", v);
      if (accepted_version(v)) {
        write_version_file(v);
        std::printf("Set mcu parameter success!\n");
        DTU_LOG(6, "Set mcu parameter success!");
        mcu_param_frame_from_config(*cfg, cfg->mcu_param_frame);
        print_serial_bytes(cfg->mcu_param_frame, kMcuParamFrameSize);
        mcu_write(cfg->mcu_param_frame, kMcuParamFrameSize);
        const size_t n = ::strnlen(cfg->starmsg, sizeof cfg->starmsg);
        mcu_send_frame(reinterpret_cast<const uint8_t*>(cfg->starmsg), static_cast<int16_t>(n), 1);
        return;
      }
    }
    attempts = 0;
    std::printf("Retry set mcu parameter again\n");
    DTU_LOG(6, "Retry set mcu parameter again!");
  }
}

void watchdog_step(WatchdogState& st, DtuConfig* cfg) {
  // The idle count is checked before it grows: the keep-alive goes out in
  // the 21st idle second.
  if (st.mcu_idle >= kKeepAliveIdleSeconds) {
    mcu_send_typed(MCU_KEEPALIVE, nullptr, 0);
  }
  const bool net = g_net_to_serial.exchange(0) != 0;
  const bool rx = g_rx_activity.exchange(0) != 0;
  if (net || rx) {
    st.serial_idle = 0;
  }
  if (g_tx_count.exchange(0) != 0) {
    st.mcu_idle = 0;
  }
  ++st.mcu_idle;
  ++st.serial_idle;
  if (send_com_heartbeat(cfg, st.serial_idle) == 0) {
    st.serial_idle = 0;
  }
}

void* watchdog_thread(void*) {
  DTU_LOG(6, "Watchdog thread start OK!");
  WatchdogState st;
  while (!kiv::stop_requested()) {
    watchdog_step(st, &g_dtu_config);
    dtu_sleep_ms(1000);
  }
  return nullptr;
}

}  // namespace kiv::dtu
