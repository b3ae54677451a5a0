/*
 * Holds the socket and control plumbing the simulators share. A server calls install_stop_signals
 * before its loop, opens a listener with listen_unix, and passes each accepted control connection
 * to serve_control whenever it is readable, until its done flag is set. The client side, run_ctl,
 * joins its arguments into one line, sends it through connect_unix, and splits the verdict from
 * the answer lines.
 */
#include "sim_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv/fd.h"
#include "kiv/paths.h"

namespace simcommon {
namespace {

// Fills a Unix socket address for path; false when path plus its terminating NUL would not fit in
// sun_path.
bool make_addr(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

sigset_t install_stop_signals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigset_t block, empty;
  sigemptyset(&block);
  sigemptyset(&empty);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(s, &sa, nullptr);
    sigaddset(&block, s);
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  return empty;
}

int connect_unix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    return -1;
  }
  // SOCK_CLOEXEC keeps the connection out of programs the caller later runs; Fd closes it on each
  // failure path, and release hands ownership to the caller.
  kiv::Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return -1;
  }
  return fd.release();
}

int listen_unix(const char* prog, const std::string& path, int type) {
  sockaddr_un addr{};
  if (!make_addr(path, addr)) {
    std::fprintf(stderr, "%s: socket path too long: %s\n", prog, path.c_str());
    return -1;
  }
  struct stat st {};
  // A leftover socket file would make bind fail, so an existing one is probed first: a successful
  // connect means a live server, and a failed one means a stale file, which is removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "%s: %s exists and is not a socket\n", prog, path.c_str());
      return -1;
    }
    kiv::Fd probe(connect_unix(path, type));
    if (probe) {
      std::fprintf(stderr, "%s: %s is served by another process\n", prog, path.c_str());
      return -1;
    }
    ::unlink(path.c_str());
  }
  // Non-blocking, so an accept in the caller's poll loop returns at once when no client is
  // waiting.
  kiv::Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    std::fprintf(stderr, "%s: socket: %s\n", prog, std::strerror(errno));
    return -1;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return -1;
  }
  return fd.release();
}

void serve_control(ControlConn& c, size_t max_line, const ControlHandler& handle) {
  char buf[4096];
  ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  // An interrupted read or a spurious wakeup leaves the connection open for the next readable
  // event; zero bytes (a hangup) or any other error ends it.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (n <= 0) {
    c.done = true;
    return;
  }
  // Only the newly appended bytes need scanning: had earlier input held a newline, the command
  // would already have been answered and the connection marked done.
  const size_t seen = c.input.size();
  c.input.append(buf, static_cast<size_t>(n));
  const size_t nl = c.input.find('\n', seen);
  std::string reply;
  if (nl != std::string::npos) {
    // Anything after the first newline is ignored; each connection carries one command.
    std::string line = c.input.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::string out;
    // A handler returning true with out "a\n" gives the reply "a\nOK\n"; returning false with out
    // "bad" gives "ERR bad\n".
    reply = handle(line, out) ? out + "OK\n" : "ERR " + out + "\n";
  } else if (c.input.size() > max_line) {
    reply = "ERR command line too long\n";
  } else {
    return;
  }
  // The reply goes out in blocking mode, so a long answer is written whole instead of stopping at
  // EAGAIN; each send call waits at most two seconds for a client that stops reading.
  int fl = ::fcntl(c.fd.get(), F_GETFL);
  if (fl >= 0) {
    ::fcntl(c.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  timeval tv{2, 0};
  ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t w = ::send(c.fd.get(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      break;
    }
    off += static_cast<size_t>(w);
  }
  // Marked done even when sending stopped early.
  c.done = true;
}

int run_ctl(const char* prog, const char* device, const std::string& ctl_path,
            const std::vector<std::string>& args, bool require_root) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s ctl <command> [args...] (try %s --help)\n", prog, prog);
    return 2;
  }
  if (require_root && kiv::sandbox_root().empty()) {
    std::fprintf(stderr, "%s: KIV_ROOT is not set, refusing to run\n", prog);
    return 1;
  }
  std::string line;
  for (const auto& a : args) {
    // A line break inside an argument would split the command, so it counts as a usage error.
    if (a.find_first_of("\r\n") != std::string::npos) {
      std::fprintf(stderr, "%s: line breaks are not allowed in a command\n", prog);
      return 2;
    }
    // Words are joined by single spaces: {"set", "22", "1"} becomes "set 22 1\n".
    line += (line.empty() ? "" : " ") + a;
  }
  line += "\n";

  kiv::Fd fd(connect_unix(ctl_path));
  if (!fd) {
    std::fprintf(stderr, "%s: no %s at %s\n", prog, device, ctl_path.c_str());
    return 1;
  }
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "%s: send failed\n", prog);
    return 1;
  }
  std::string answer;
  char buf[4096];
  // Reads until end of stream or an error, because the verdict is known only once the whole answer
  // is in.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!answer.empty() && answer.back() == '\n') {
    answer.pop_back();
  }
  // For the answer "a\nb\nOK\n", the trailing newline is dropped, the last newline splits it, the
  // verdict is "OK" and the body printed is "a\nb\n".
  size_t cut = answer.rfind('\n');
  std::string verdict = cut == std::string::npos ? answer : answer.substr(cut + 1);
  std::string body = cut == std::string::npos ? "" : answer.substr(0, cut + 1);
  std::fputs(body.c_str(), stdout);
  if (verdict == "OK") {
    return 0;
  }
  // An empty verdict means the server closed the connection without answering.
  std::fprintf(stderr, "%s: %s\n", prog, verdict.empty() ? "no answer" : verdict.c_str());
  return 1;
}

}  // namespace simcommon
