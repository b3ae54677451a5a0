// The MCU process: links a pseudo terminal at /dev/ttyS0, serves the
// customer's serial device socket and the control socket from one poll loop
// until SIGTERM, SIGINT or SIGHUP.
//
// Serial device socket (/tmp/mcu_sim.serial, Unix stream): every byte a
// client writes is a byte the customer's device sent on the RS-232/RS-485
// line; the MCU cuts them into data frames for the router. Payloads of data
// frames (and AT answers) from the router are written to every connected
// client, byte-exact. With no client connected they are lost, as on a line
// with nothing attached.
//
// Control socket (/tmp/mcu_sim.ctl): one command line per connection; the
// answer is zero or more lines, then "OK" or "ERR <reason>", then the
// connection closes. The commands are listed in device.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "mcu_sim.h"

namespace mcu_sim {
namespace {

constexpr size_t kMaxControlLine = 200000;  // an inject of 64 KiB written as hex with blanks
constexpr size_t kMaxClientQueue = 8u << 20;
constexpr int kIdleWaitMs = 1000;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// A client on the serial device socket.
struct Conn {
  kiv::Fd fd;
  std::string out;
  bool done = false;
};

void set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) {
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
}

// Writes what it can of `pending`; false when the peer is gone.
bool flush_some(int fd, std::string& pending, bool socket) {
  while (!pending.empty()) {
    ssize_t n = socket ? ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL)
                       : ::write(fd, pending.data(), pending.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// The pseudo terminal standing in for the UART.
struct Uart {
  kiv::Fd master;
  kiv::Fd keep;  // our own handle on the slave, so the line stays up between opens
  std::string link;
  std::string name;
};

bool open_uart(Uart& u, std::string& error) {
  kiv::make_dirs(kiv::sys_path("/dev"));
  u.link = kiv::sys_path(kTtyPath);
  kiv::Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) {
    error = std::string("cannot open a pseudo terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (::ptsname_r(m.get(), name, sizeof name) != 0) {
    error = "ptsname failed";
    return false;
  }
  kiv::Fd keep(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!keep) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return false;
  }
  // Raw from the start: no echo of the router's frames, no line-end rewriting.
  termios tio{};
  if (::tcgetattr(keep.get(), &tio) == 0) {
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B230400);
    ::cfsetospeed(&tio, B230400);
    ::tcsetattr(keep.get(), TCSANOW, &tio);
  }
  set_nonblock(m.get());
  struct stat st {};
  if (::lstat(u.link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = u.link + " exists and is not a link";
      return false;
    }
    ::unlink(u.link.c_str());
  }
  if (::symlink(name, u.link.c_str()) != 0) {
    error = "cannot link " + u.link + ": " + std::strerror(errno);
    return false;
  }
  u.master = std::move(m);
  u.keep = std::move(keep);
  u.name = name;
  return true;
}

void close_uart(Uart& u) {
  char target[256];
  ssize_t n = ::readlink(u.link.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == u.name) {
    ::unlink(u.link.c_str());
  }
  u.master.reset();
  u.keep.reset();
}

int usage() {
  std::fputs("usage: mcu_sim [--version N|none] [--ft MS] [--fl BYTES]\n", stderr);
  return 2;
}

bool parse_int(const std::string& s, long min, long max, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || end == nullptr || *end != '\0' || v < min || v > max) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int run_server(const std::vector<std::string>& args) {
  if (kiv::sandbox_root().empty()) {
    std::fputs("mcu_sim: KIV_ROOT is not set, refusing to run\n", stderr);
    return 1;
  }
  Options opt;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--version" && has_value) {
      if (args[i + 1] == "none") {
        opt.version = -1;
      } else if (!parse_int(args[i + 1], 0, 255, opt.version)) {
        return usage();
      }
      ++i;
    } else if (args[i] == "--ft" && has_value) {
      if (!parse_int(args[++i], 0, 60000, opt.ft_ms)) {
        return usage();
      }
    } else if (args[i] == "--fl" && has_value) {
      if (!parse_int(args[++i], 1, 10240, opt.fl)) {
        return usage();
      }
    } else {
      return usage();
    }
  }

  const sigset_t empty = simcommon::install_stop_signals(on_signal);

  kiv::make_dirs(kiv::sys_path("/tmp"));
  kiv::make_dirs(kiv::sys_path(kStateDir));
  const std::string ctl_path = kiv::sys_path(kControlPath);
  const std::string serial_path = kiv::sys_path(kSerialPath);
  const std::string pid_path = kiv::sys_path(kPidPath);
  kiv::Fd ctl_listener(listen_unix(ctl_path));
  if (!ctl_listener) {
    return 1;
  }
  kiv::Fd serial_listener(listen_unix(serial_path));
  if (!serial_listener) {
    ::unlink(ctl_path.c_str());
    return 1;
  }
  Uart uart;
  std::string error;
  if (!open_uart(uart, error)) {
    std::fprintf(stderr, "mcu_sim: %s\n", error.c_str());
    ::unlink(ctl_path.c_str());
    ::unlink(serial_path.c_str());
    return 1;
  }
  Device dev(opt);
  if (!kiv::replace_file(pid_path, std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "mcu_sim: cannot write %s\n", pid_path.c_str());
  }
  std::fprintf(stderr, "mcu_sim: ready, UART %s -> %s, serial device %s\n", uart.link.c_str(),
               uart.name.c_str(), serial_path.c_str());

  std::vector<Conn> clients;   // the customer's device side
  std::vector<simcommon::ControlConn> controls;
  const simcommon::ControlHandler control = [&dev](const std::string& line, std::string& out) {
    return dev.control(line, out);
  };
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({uart.master.get(), static_cast<short>(POLLIN | (dev.to_uart().empty() ? 0 : POLLOUT)), 0});
    fds.push_back({serial_listener.get(), POLLIN, 0});
    fds.push_back({ctl_listener.get(), POLLIN, 0});
    const size_t first_client = fds.size();
    for (auto& c : clients) {
      fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    const size_t first_control = fds.size();
    for (auto& c : controls) {
      fds.push_back({c.fd.get(), POLLIN, 0});
    }
    int wait_ms = dev.tick(kiv::mono_ms());
    if (wait_ms < 0) {
      wait_ms = kIdleWaitMs;
    }
    timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    int n = ::ppoll(fds.data(), fds.size(), &ts, &empty);
    if (n < 0 && errno != EINTR) {
      std::perror("mcu_sim: ppoll");
      break;
    }
    if (n > 0) {
      if (fds[0].revents & POLLIN) {
        char buf[16384];
        ssize_t r = ::read(uart.master.get(), buf, sizeof buf);
        if (r > 0) {
          dev.on_uart(buf, static_cast<size_t>(r));
        }
      }
      if (fds[1].revents & POLLIN) {
        int cfd = ::accept4(serial_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd >= 0) {
          Conn c;
          c.fd.reset(cfd);
          clients.push_back(std::move(c));
        }
      }
      if (fds[2].revents & POLLIN) {
        int cfd = ::accept4(ctl_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd >= 0) {
          simcommon::ControlConn c;
          c.fd.reset(cfd);
          controls.push_back(std::move(c));
        }
      }
      for (size_t i = 0; i < clients.size() && first_client + i < first_control; ++i) {
        const short re = fds[first_client + i].revents;
        Conn& c = clients[i];
        if (re & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, 0);
          if (r > 0) {
            dev.on_serial(buf, static_cast<size_t>(r), kiv::mono_ms());
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            c.done = true;
          }
        }
      }
      for (size_t i = 0; i < controls.size() && first_control + i < fds.size(); ++i) {
        if (fds[first_control + i].revents & (POLLIN | POLLHUP | POLLERR)) {
          simcommon::serve_control(controls[i], kMaxControlLine, control);
        }
      }
    }
    dev.tick(kiv::mono_ms());
    // Data for the customer's device goes to every connected client.
    if (!dev.to_serial().empty()) {
      for (auto& c : clients) {
        if (c.out.size() < kMaxClientQueue) {
          c.out += dev.to_serial();
        }
      }
      dev.to_serial().clear();
    }
    for (auto& c : clients) {
      if (!c.done && !flush_some(c.fd.get(), c.out, true)) {
        c.done = true;
      }
    }
    if (!dev.to_uart().empty()) {
      flush_some(uart.master.get(), dev.to_uart(), false);
    }
    std::erase_if(clients, [](const Conn& c) { return c.done; });
    std::erase_if(controls, [](const simcommon::ControlConn& c) { return c.done; });
  }

  std::fputs("mcu_sim: stopping\n", stderr);
  close_uart(uart);
  ::unlink(ctl_path.c_str());
  ::unlink(serial_path.c_str());
  ::unlink(pid_path.c_str());
  return 0;
}

}  // namespace mcu_sim
