// The module's AT port: opening it, writing commands, collecting answers until
// an expected text, and the retried exchanges every driver slot is built of.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/clock.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "lte.h"

namespace kiv::lte {
namespace {

// Step, tick and pulse durations in milliseconds, with these defaults, overridable through the
// named environment variables. lte_timing_reload refreshes all three.
constinit kiv::EnvMs g_step_ms{"KIV_LTE_STEP_MS", 500};
constinit kiv::EnvMs g_tick_ms{"KIV_LTE_TICK_MS", 200};
constinit kiv::EnvMs g_pulse_ms{"KIV_LTE_PULSE_MS", 10000};
// The unfinished last line of the previous answer: a read can end in the
// middle of a line (an SMS header, say) whose rest the next read brings.
std::string g_carry;

// Declared ahead because dispatch_read, which is outside this anonymous namespace, calls it before
// its definition.
void dispatch_piece(const ResponseEntry* table, ModuleInfo* owner, const std::string& piece);

// Any rate not listed falls back to 115200, so 14400 opens at 115200. 1152000 is honoured only
// where the platform defines B1152000.
speed_t baud_to_speed(int baud) {
  switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
#ifdef B1152000
    case 1152000: return B1152000;
#endif
    default: return B115200;
  }
}

// A null or empty pattern never matches, which is how a missing alt is ignored.
bool has(const char* text, const char* pattern) {
  return pattern != nullptr && *pattern != '\0' && std::strstr(text, pattern) != nullptr;
}

bool empty(const char* p) { return p == nullptr || *p == '\0'; }

// Appends what the port has to buf[len..size-1), dropping NUL bytes so that
// the collected text stays one C string. Bytes read, 0 for none.
int read_append(int fd, char* buf, size_t size, size_t& len) {
  // A full buffer reads nothing, and the calling loops then wait out their ticks.
  if (len + 1 >= size) {
    return 0;
  }
  char chunk[kAnswerSize];
  // One byte is kept for the terminator. With size 10 and len 4, at most 5 bytes are read, and
  // buf[9] can still take the NUL.
  size_t room = size - 1 - len;
  if (room > sizeof(chunk)) {
    room = sizeof(chunk);
  }
  ssize_t n = ::read(fd, chunk, room);
  // An empty nonblocking port, a read error and end of file all return 0.
  if (n <= 0) {
    return 0;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (chunk[i] != '\0') {
      buf[len++] = chunk[i];
    }
  }
  buf[len] = '\0';
  // The count includes dropped NUL bytes, so a chunk of only NULs reports data while len stays the
  // same.
  return static_cast<int>(n);
}

void sleep_tick() { kiv::sleep_ms(g_tick_ms.get()); }

}  // namespace

LteTiming lte_timing() { return {g_step_ms.get(), g_tick_ms.get(), g_pulse_ms.get()}; }

void lte_timing_reload() {
  g_step_ms.reload();
  g_tick_ms.reload();
  g_pulse_ms.reload();
}

// The pause is scaled by the tick against its 200 ms default. With the default, 1000 stays 1000;
// with KIV_LTE_TICK_MS=50 it becomes 250. Multiplying before dividing keeps the fraction.
void lte_pause_ms(uint64_t ms) { kiv::sleep_ms(ms * g_tick_ms.get() / 200); }

int com_open(const ComSettings& settings) {
  std::string path = kiv::sys_path(settings.device);
  // With O_NONBLOCK every read returns at once, so the read loops below pace themselves with
  // sleep_tick. O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LTE_LOG(3, "open com failed!\n");
    return -1;
  }
  termios tio{};
  // When the attributes cannot be read, the port is still returned, unconfigured.
  if (::tcgetattr(fd, &tio) != 0) {
    std::perror("getserialattr");
  } else {
    // Raw mode: no break, parity or flow-control handling, no CR/LF translation, no output
    // processing, and no echo or line buffering, so answers arrive byte for byte.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cflag |= static_cast<tcflag_t>(CREAD | CLOCAL);
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    speed_t sp = baud_to_speed(settings.baud);
    ::cfsetispeed(&tio, sp);
    ::cfsetospeed(&tio, sp);
    ::tcflush(fd, TCIFLUSH);
    // A failure here is only printed; the descriptor is returned either way.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      std::perror("set com attr");
    }
  }
  LTE_LOG(6, "open com port succ\n");
  return fd;
}

int com_send(int fd, const char* data, int len) {
  if (data == nullptr || len <= 0) {
    std::printf("send buf is NULL.\n");
    return -1;
  }
  ssize_t n = ::write(fd, data, static_cast<size_t>(len));
  // A short write counts as a failure, with no retry.
  if (n != len) {
    std::printf("send com fail.\n");
    return -1;
  }
  return 0;
}

int com_write_text(int fd, std::string_view text) {
  return com_send(fd, text.data(), static_cast<int>(text.size()));
}

// Makes one read attempt and returns the bytes kept, 0 when the port had nothing.
int com_read_once(int fd, char* buf, size_t size) {
  if (buf == nullptr || size == 0) {
    return -1;
  }
  buf[0] = '\0';
  size_t len = 0;
  read_append(fd, buf, size, len);
  return static_cast<int>(len);
}

int com_read_until(int fd, char* buf, size_t size, const char* pattern, const char* alt, int ticks) {
  if (buf == nullptr || size == 0) {
    return -1;
  }
  size_t len = 0;
  buf[0] = '\0';
  // The whole collected text is searched after each read, so a pattern split across two reads is
  // still found.
  for (int i = 0; i < ticks; ++i) {
    if (read_append(fd, buf, size, len) > 0) {
      // Checked in this order: pattern, alt, then ERROR. An answer holding both the pattern and
      // ERROR therefore succeeds.
      if (has(buf, pattern)) {
        std::printf("com read data [%s]\n", sms_redact(buf).c_str());
        return static_cast<int>(len);
      }
      if (has(buf, alt)) {
        std::printf("com read data: [%s]\n", sms_redact(buf).c_str());
        return static_cast<int>(len);
      }
      if (std::strstr(buf, "ERROR") != nullptr) {
        std::string shown = sms_redact(buf);
        std::printf("com read data: [%s]\n", shown.c_str());
        LTE_LOG(6, "com read data: [%s]\n", shown.c_str());
        return -1;
      }
      // With neither pattern nor alt, the first read that brings data ends the wait.
      if (empty(pattern) && empty(alt)) {
        return static_cast<int>(len);
      }
    }
    // The wait lasts about ticks times the tick, for example 25 ticks of 200 ms is 5 s. On
    // timeout, buf keeps what arrived and -1 is returned.
    sleep_tick();
  }
  return -1;
}

int com_read_sequence(int fd, char* buf, size_t size, const char* pattern, const char* following,
                      int ticks) {
  if (buf == nullptr || size == 0) {
    return -1;
  }
  size_t len = 0;
  buf[0] = '\0';
  for (int i = 0; i < ticks; ++i) {
    if (read_append(fd, buf, size, len) <= 0) {
      sleep_tick();
      continue;
    }
    // following must appear after the first occurrence of pattern. With no pattern, it may appear
    // anywhere in the text.
    const char* p = empty(pattern) ? buf : std::strstr(buf, pattern);
    if (p != nullptr) {
      if (empty(following) || std::strstr(p + (empty(pattern) ? 0 : std::strlen(pattern)), following)) {
        return static_cast<int>(len);
      }
    }
    sleep_tick();
    // ERROR ends the wait only while the sequence is still incomplete, and only after that tick's
    // sleep.
    if (std::strstr(buf, "ERROR") != nullptr) {
      std::string shown = sms_redact(buf);
      std::printf("com read data: [%s]\n", shown.c_str());
      LTE_LOG(6, "com read data: [%s]\n", shown.c_str());
      return -1;
    }
  }
  return -1;
}

void com_close(int* fd) {
  // The carried partial line is dropped even for a null or closed descriptor, so text from one
  // session never joins the next.
  g_carry.clear();
  if (fd != nullptr && *fd != -1) {
    ::close(*fd);
    *fd = -1;
  }
}

void at_tx_init(AtTransaction* tx, int fd, int ticks, int retries, const ResponseEntry* table,
                ModuleInfo* owner) {
  // Zeroing first leaves cmd empty and every other field at zero until it is set.
  std::memset(tx, 0, sizeof(*tx));
  tx->fd = fd;
  tx->ticks = ticks;
  tx->retries = retries;
  tx->table = table;
  tx->owner = owner;
}

void at_tx_set_cmd(AtTransaction* tx, const char* cmd) {
  // A null command becomes an empty one.
  copy_text(tx->cmd, cmd == nullptr ? "" : cmd);
}

namespace {

void dispatch_answer(AtTransaction* tx, const char* answer, char* dst, size_t dst_len) {
  if (dst != nullptr && dst_len > 0) {
    // The caller's copy gets the answer as it was read. Dispatch works from its own copies.
    copy_text(dst, dst_len, answer);
  }
  dispatch_read(tx->table, tx->owner, answer);
}

}  // namespace

void dispatch_read(const ResponseEntry* table, ModuleInfo* owner, const char* answer) {
  // The previous unfinished line is prepended, and end is the last CR or LF in the joined text.
  std::string whole = g_carry + answer;
  size_t end = whole.find_last_of("\r\n");
  if (end == std::string::npos) {
    // Without any line end nothing is dispatched. The text is carried while it is shorter than
    // kAnswerSize and dropped otherwise.
    g_carry = whole.size() < kAnswerSize ? whole : std::string();
    return;
  }
  // Text after the last line end is carried. For example, "OK\r\n+CM" dispatches "OK\r\n" and
  // carries "+CM". A carry as long as kAnswerSize is dropped.
  g_carry = whole.substr(end + 1);
  if (g_carry.size() >= kAnswerSize) {
    g_carry.clear();
  }
  whole.resize(end + 1);
  // Pieces of whole lines that fit the dispatcher's buffer.
  size_t pos = 0;
  while (pos < whole.size()) {
    // Each piece is at most kAnswerSize-1 bytes, so it fits the terminated buffers in
    // dispatch_piece.
    size_t len = std::min(whole.size() - pos, kAnswerSize - 1);
    if (pos + len < whole.size()) {
      // When more text follows, the piece is cut after the last line end inside the window. A
      // single line longer than the window has no line end there (cut falls before pos), so it is
      // split at the window edge.
      size_t cut = whole.find_last_of("\r\n", pos + len - 1);
      if (cut != std::string::npos && cut >= pos) {
        len = cut - pos + 1;
      }
    }
    dispatch_piece(table, owner, whole.substr(pos, len));
    pos += len;
  }
}

namespace {

void dispatch_piece(const ResponseEntry* table, ModuleInfo* owner, const std::string& piece) {
  char raw[kAnswerSize];
  // raw keeps the text as received. work has its spaces removed and is what the table is matched
  // against.
  copy_text(raw, piece);
  char work[kAnswerSize];
  copy_text(work, piece);
  str_del_char(work, ' ');
  // With no table nothing is dispatched, although the carry has already been updated.
  if (table != nullptr) {
    dispatch_response(table, work, owner, raw);
  }
}

}  // namespace


int at_tx_run(AtTransaction* tx, char* dst, size_t dst_len, const char* pattern, const char* alt,
              bool dispatch_on_failure) {
  // Commands may carry the PIN: printed with the registered secrets masked.
  std::printf("\nSend cmd: %s\n", kiv::log_mask_secrets(tx->cmd).c_str());
  // dst is cleared first, so a failed exchange leaves it empty unless the failure path below
  // copies into it.
  if (dst != nullptr && dst_len > 0) {
    std::memset(dst, 0, dst_len);
  }
  // The write result is not checked; a failed write shows up as a read timeout.
  com_write_text(tx->fd, tx->cmd);
  char answer[kAnswerSize];
  int n = com_read_until(tx->fd, answer, sizeof(answer), pattern, alt, tx->ticks);
  if (n >= 0) {
    dispatch_answer(tx, answer, dst, dst_len);
    return 0;
  }
  // When asked, text received before a timeout or ERROR is still copied and dispatched, so its
  // lines still reach the table.
  if (dispatch_on_failure && answer[0] != '\0') {
    dispatch_answer(tx, answer, dst, dst_len);
  }
  // Received messages' texts are not logged (one may hold the password).
  std::string shown = sms_redact(answer);
  std::printf("Recive data: [%s]\n", shown.c_str());
  LTE_LOG(3, "Cmd [%s], Rec [%s]\n", tx->cmd, shown.c_str());
  return -1;
}

namespace {

int exchange(AtTransaction* tx, const char* cmd, const char* pattern, const char* alt,
             bool dispatch_on_failure, char* out, size_t out_len, bool reset_wording) {
  char answer[kAnswerSize];
  // Each attempt rewrites the command and sends it again. With retries of 0 no attempt is made and
  // -1 is returned.
  for (int i = 0; i < tx->retries; ++i) {
    at_tx_set_cmd(tx, cmd);
    if (at_tx_run(tx, answer, sizeof(answer), pattern, alt, dispatch_on_failure) == 0) {
      // out is filled only on success, from the answer that at_tx_run copied.
      if (out != nullptr && out_len > 0) {
        std::memset(out, 0, out_len);
        copy_text(out, out_len, answer);
      }
      return 0;
    }
  }
  // Only the message wording differs; nothing here resets the module.
  if (reset_wording) {
    std::printf("Send [%s] fail, reset module\n", kiv::log_mask_secrets(cmd).c_str());
  } else {
    std::printf("Send [%s] fail\n", kiv::log_mask_secrets(cmd).c_str());
  }
  return -1;
}

}  // namespace

int at_cmd(AtTransaction* tx, const char* cmd, const char* pattern) {
  // The plain and copying variants dispatch the text of a failed answer, and the alt variants do
  // not. Only the copying variants use the reset wording on failure.
  return exchange(tx, cmd, pattern, nullptr, true, nullptr, 0, false);
}

int at_cmd_alt(AtTransaction* tx, const char* cmd, const char* pattern, const char* alt) {
  return exchange(tx, cmd, pattern, alt, false, nullptr, 0, false);
}

int at_cmd_copy(AtTransaction* tx, const char* cmd, const char* pattern, char* out, size_t out_len) {
  return exchange(tx, cmd, pattern, nullptr, true, out, out_len, true);
}

int at_cmd_alt_copy(AtTransaction* tx, const char* cmd, const char* pattern, const char* alt,
                    char* out, size_t out_len) {
  return exchange(tx, cmd, pattern, alt, false, out, out_len, true);
}

}  // namespace kiv::lte
