// Unix socket helpers shared by the MCU and its control client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv/fd.h"
#include "mcu_sim.h"

namespace mcu_sim {
namespace {

// Fills a sockaddr_un from path. A path is refused unless it is shorter than sun_path, so that the
// memcpy of the path plus its terminating NUL stays inside the array.
bool make_addr(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "mcu_sim: socket path too long: %s\n", path.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// Returns a connected stream descriptor for the caller, or -1 if the path, the socket or the
// connect fails.
int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    return -1;
  }
  kiv::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return -1;
  }
  return fd.release();
}

int listen_unix(const std::string& path) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    return -1;
  }
  struct stat st {};
  // An existing socket file is reused only when nothing answers on it. A successful connect means
  // a live server, so the call refuses; otherwise the stale file is unlinked so that bind can
  // succeed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "mcu_sim: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    kiv::Fd probe(connect_unix(path));
    if (probe) {
      std::fprintf(stderr, "mcu_sim: %s is served by another process\n", path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  // The listener is non-blocking, so an accept after a spurious wakeup cannot stall the caller.
  kiv::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    std::perror("mcu_sim: socket");
    return -1;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    std::fprintf(stderr, "mcu_sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  return fd.release();
}

}  // namespace mcu_sim
