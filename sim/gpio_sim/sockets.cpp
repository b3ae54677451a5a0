// Unix socket helpers shared by the device and its clients.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio_sim.h"
#include "kiv/fd.h"

namespace gpio_sim {
namespace {

// Fills addr for path, refusing a path that does not fit in sun_path together with its terminating
// NUL.
bool make_addr(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "gpio_sim: socket path too long: %s\n", path.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// Returns a connected socket of the given type, or -1; the descriptor is handed to the caller only
// on success.
int connect_unix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    return -1;
  }
  kiv::Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    return -1;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return -1;
  }
  return fd.release();
}

int listen_unix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    return -1;
  }
  struct stat st {};
  // An existing socket file is reused only when nothing answers on it. A successful probe connect
  // means a live server, while a failed one leaves a stale file that is removed before bind.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "gpio_sim: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    kiv::Fd probe(connect_unix(path, type));
    if (probe) {
      std::fprintf(stderr, "gpio_sim: %s is served by another process\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  // The listener is non-blocking, so accepts in the poll loop never wait.
  kiv::Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    std::perror("gpio_sim: socket");
    return -1;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    std::fprintf(stderr, "gpio_sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  return fd.release();
}

// Accepts only decimal digits with an optional leading minus, at most 12 characters, and a value
// within lo..hi; out changes only on success. Example: "-3" with range 0..1 fails, and "+1" and "
// 1" fail on their first character.
bool parse_int(const std::string& text, long lo, long hi, long& out) {
  if (text.empty() || text.size() > 12) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) {
      return false;
    }
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace gpio_sim
