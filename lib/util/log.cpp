// log_write and the secret mask: the values of secret AT commands and the
// registered secrets.
#include "kiv/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "kiv/at.h"
#include "kiv/fd.h"

namespace kiv {
namespace {

// A secret with the number of its holders: each registration is undone by one
// unregistration, so two holders of the same secret do not unmask each other.
struct Secret {
  std::string text;
  int holders = 0;
};

// Never destroyed: a detached thread may still drop its secret while the
// process exits.
std::mutex& g_secret_mutex = *new std::mutex;
std::vector<Secret>& g_secrets = *new std::vector<Secret>;

// Secrets this long are masked wherever they appear; shorter ones (a PIN, a
// short command password) only where they stand as a value, so that "123"
// does not mask a port number or an address.
constexpr size_t kMaskEverywhereLength = 8;

constexpr const char* kMask = "******";

bool value_starts_at(std::string_view text, size_t pos) {
  if (pos == 0) {
    return true;
  }
  const char c = text[pos - 1];
  return c == '=' || c == ',' || c == ':' || c == '"' || c == '\'' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool value_ends_at(std::string_view text, size_t pos) {
  if (pos == text.size()) {
    return true;
  }
  const char c = text[pos];
  return std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-';
}

// Where the value of a command that starts at `from` ends, as the AT engine
// splits a request into commands: at a ";" that no backslash escapes, a CR,
// an LF or the end of the text. An escaped ";" belongs to the value.
size_t command_value_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || (c == ';' && text[i - 1] != '\\')) {
      return i;
    }
  }
  return text.size();
}

// Masks the values of the AT commands marked secret in the command table,
// wherever such a command stands in the text: its parameters in the set
// form ("AT+CMDPW=..." in any letter case, also without the "AT") and its
// answer ("+CMDPW:..."), up to the end of that command. A query, the test
// form "=?" and an empty value hold nothing and stay as they are.
std::string mask_secret_commands(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t scan = 0;
  while ((scan = text.find('+', scan)) != std::string_view::npos) {
    const size_t word = scan + 1;
    size_t end = word;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) {
      ++end;
    }
    if (end == word || end == text.size() || (text[end] != '=' && text[end] != ':') ||
        AtCmd_IsSecretCommand(text.data() + word, end - word) == 0) {
      scan = end;
      continue;
    }
    const size_t from = end + 1;
    const size_t to = command_value_end(text, from);
    const std::string_view value = text.substr(from, to - from);
    if (!value.empty() && value != "?") {
      out.append(text.substr(copied, from - copied));
      out += kMask;
      copied = to;
    }
    scan = to;
  }
  out.append(text.substr(copied));
  return out;
}

// One connection to the system log, shared by every thread: a line is
// formatted whole, with its own ident, and sent in one call, so lines of
// threads with different idents never borrow each other's ident (openlog and
// closelog per line did). $KIV_SYSLOG_SOCKET names another socket than
// /dev/log (tests); a change of it is followed.
class SyslogLink {
 public:
  void send(const char* ident, int priority, std::string_view text) {
    if ((priority & LOG_FACMASK) == 0) {
      priority |= LOG_USER;
    }
    char stamp[32];
    time_t now = ::time(nullptr);
    struct tm tmv {};
    ::localtime_r(&now, &tmv);
    ::strftime(stamp, sizeof stamp, "%h %e %T", &tmv);
    char head[160];
    int n = std::snprintf(head, sizeof head, "<%d>%s %s[%d]: ", priority, stamp, ident,
                          static_cast<int>(::getpid()));
    std::string line(head, n > 0 ? std::min(static_cast<size_t>(n), sizeof head - 1) : 0);
    line.append(text);
    line.push_back('\n');

    std::lock_guard<std::mutex> lock(mutex_);
    const char* path = std::getenv("KIV_SYSLOG_SOCKET");
    if (path == nullptr || *path == '\0') {
      path = _PATH_LOG;
    }
    if (fd_ >= 0 && path_ != path) {
      ::close(fd_);
      fd_ = -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect(path)) {
        return;
      }
      // A stream socket needs the terminating NUL as the record mark.
      const size_t size = stream_ ? line.size() + 1 : line.size();
      if (::send(fd_, line.c_str(), size, MSG_NOSIGNAL) >= 0) {
        return;
      }
      // The log daemon restarted (or went away): connect anew once.
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool connect(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
      return false;
    }
    std::strcpy(addr.sun_path, path);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return false;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        path_ = path;
        stream_ = type == SOCK_STREAM;
        return true;
      }
      const int err = errno;
      ::close(fd);
      if (err != EPROTOTYPE) {
        return false;
      }
    }
    return false;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  bool stream_ = false;
};

SyslogLink& syslog_link() {
  // Never destroyed: threads may still log while the program exits.
  static SyslogLink* link = new SyslogLink;
  return *link;
}

void mirror_to_file(const char* ident, const std::string& line) {
  const char* dir = std::getenv("KIV_LOG_DIR");
  if (dir == nullptr || *dir == '\0') {
    return;
  }
  std::string path = std::string(dir) + "/" + ident + ".log";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) {
    return;
  }
  // One write per line: O_APPEND keeps lines of concurrent writers whole.
  std::string out = line;
  if (out.empty() || out.back() != '\n') {
    out.push_back('\n');
  }
  ssize_t n = ::write(fd.get(), out.data(), out.size());
  (void)n;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<size_t>(n));
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

void log_register_secret(std::string_view secret) {
  if (secret.size() < 3) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  for (auto& s : g_secrets) {
    if (s.text == secret) {
      ++s.holders;
      return;
    }
  }
  g_secrets.push_back(Secret{std::string(secret), 1});
}

void log_unregister_secret(std::string_view secret) {
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  for (auto it = g_secrets.begin(); it != g_secrets.end(); ++it) {
    if (it->text == secret) {
      if (--it->holders <= 0) {
        g_secrets.erase(it);
      }
      return;
    }
  }
}

size_t log_secret_count() {
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  return g_secrets.size();
}

void log_clear_secrets() {
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  g_secrets.clear();
}

std::string log_mask_secrets(std::string_view text) {
  std::string out = mask_secret_commands(text);
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  for (const auto& secret : g_secrets) {
    const std::string& s = secret.text;
    const bool everywhere = s.size() >= kMaskEverywhereLength;
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      if (everywhere || (value_starts_at(out, pos) && value_ends_at(out, pos + s.size()))) {
        out.replace(pos, s.size(), kMask);
        pos += std::strlen(kMask);
      } else {
        ++pos;
      }
    }
  }
  return out;
}

void log_write(const char* ident, int priority, const char* text) {
  std::string line = log_mask_secrets(text ? text : "");
  syslog_link().send(ident, priority, line);
  mirror_to_file(ident, line);
}

void log_writef(const char* ident, int priority, const char* file, int line, const char* fmt, ...) {
  char prefix[128];
  snprintf(prefix, sizeof prefix, "[%s][%d]: ", file, line);
  va_list ap;
  va_start(ap, fmt);
  std::string text = prefix + vformat(fmt, ap);
  va_end(ap);
  log_write(ident, priority, text.c_str());
}

void log_writef_fn(const char* ident, int priority, const char* func, const char* file, int line,
                   const char* fmt, ...) {
  char prefix[192];
  snprintf(prefix, sizeof prefix, "[%s @ %s : %d]: ", func, file, line);
  va_list ap;
  va_start(ap, fmt);
  std::string text = prefix + vformat(fmt, ap);
  va_end(ap);
  log_write(ident, priority, text.c_str());
}

}  // namespace kiv
