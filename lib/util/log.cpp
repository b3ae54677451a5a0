// log_write and the secret mask.
#include "kiv/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "kiv/fd.h"

namespace kiv {
namespace {

std::mutex g_secret_mutex;
std::vector<std::string> g_secrets;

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
  for (const auto& s : g_secrets) {
    if (s == secret) {
      return;
    }
  }
  g_secrets.emplace_back(secret);
}

void log_clear_secrets() {
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  g_secrets.clear();
}

std::string log_mask_secrets(std::string_view text) {
  std::string out(text);
  std::lock_guard<std::mutex> lock(g_secret_mutex);
  for (const auto& s : g_secrets) {
    size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "******");
      pos += 6;
    }
  }
  return out;
}

void log_write(const char* ident, int priority, const char* text) {
  std::string line = log_mask_secrets(text ? text : "");
  openlog(ident, LOG_CONS | LOG_PID, LOG_USER);
  syslog(priority, "%s\n", line.c_str());
  closelog();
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
