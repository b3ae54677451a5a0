// The module process: finds its dialect table and scenario, brings the
// module up, and serves the ports, the control socket and the clock from one
// poll loop until SIGTERM, SIGINT or SIGHUP.
//
// Control protocol (one command line per connection on /tmp/modem_sim.ctl;
// the answer is zero or more lines, then "OK" or "ERR <reason>", then the
// connection closes). The commands are listed in module.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "modem_sim.h"
#include "module.h"

namespace modem_sim {
namespace {

// Longest control command line accepted; it is handed to serve_control for each connection.
constexpr size_t kMaxControlLine = 1024;
// Tick period: the ppoll timeout is taken from next_tick, so module.tick() runs about every 50 ms
// even when no port or connection is active.
constexpr int kTickMs = 50;

// Set only by on_signal; the poll loop checks it once per pass and then shuts the module down.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::string data_dir() {
  // An empty MODEM_SIM_DATA_DIR counts as unset, so the built-in folder is used.
  const char* d = std::getenv("MODEM_SIM_DATA_DIR");
  return d != nullptr && *d != '\0' ? d : MODEM_SIM_DATA_DIR;
}

// A scenario name ("pin_locked") is a file of the scenario folder; anything
// with a '/' is a path.
std::string scenario_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  std::string n = name;
  // For example "pin_locked" becomes "<data>/scenarios/pin_locked.conf", while "pin_locked.conf"
  // is used as it is.
  if (n.size() < 5 || n.compare(n.size() - 5, 5, ".conf") != 0) {
    n += ".conf";
  }
  return data_dir() + "/scenarios/" + n;
}

int usage() {
  std::fputs("usage: modem_sim [--scenario NAME|FILE] [--dialect FILE]\n", stderr);
  return 2;
}

}  // namespace

int run_server(const std::vector<std::string>& args) {
  if (kiv::sandbox_root().empty()) {
    std::fputs("modem_sim: KIV_ROOT is not set, refusing to run\n", stderr);
    return 1;
  }
  const char* env_scenario = std::getenv("KIV_MODEM_SCENARIO");
  std::string scenario_name = env_scenario != nullptr && *env_scenario != '\0' ? env_scenario : "default";
  std::string dialect_file;
  // Every argument must be one of the two flags with a value after it; anything else, or a
  // trailing flag, gives the usage text and status 2.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--scenario" && i + 1 < args.size()) {
      scenario_name = args[++i];
    } else if (args[i] == "--dialect" && i + 1 < args.size()) {
      dialect_file = args[++i];
    } else {
      return usage();
    }
  }

  Scenario scenario;
  Dialect dialect;
  std::string error;
  bool loaded = load_scenario(scenario_path(scenario_name), scenario, error);
  // A --dialect argument wins; otherwise the dialect comes from the scenario, e.g. "dialect =
  // g405" gives "<data>/g405.conf".
  if (loaded && dialect_file.empty()) {
    // The scenario names its model's dialect ("dialect = g405"), else EC20.
    auto it = scenario.values.find("dialect");
    std::string name = it != scenario.values.end() && !it->second.empty() ? it->second : "ec20";
    dialect_file = name.find('/') != std::string::npos ? name : data_dir() + "/" + name + ".conf";
  }
  // The dialect is not read when the scenario failed, so error holds the first failure.
  if (!loaded || !load_dialect(dialect_file, dialect, error)) {
    std::fprintf(stderr, "modem_sim: %s\n", error.c_str());
    return 1;
  }

  // ppoll waits with this mask in place of the current one, so a stop signal let through during
  // the wait ends ppoll with EINTR and the loop rechecks g_stop.
  const sigset_t empty = simcommon::install_stop_signals(on_signal);

  const std::string ctl_path = kiv::sys_path(kControlPath);
  const std::string pid_path = kiv::sys_path(kPidPath);
  kiv::make_dirs(kiv::sys_path("/tmp"));
  kiv::Fd listener(listen_unix(ctl_path));
  if (!listener) {
    return 1;
  }
  Module module(std::move(scenario), std::move(dialect));
  if (!module.power_up(error)) {
    std::fprintf(stderr, "modem_sim: %s\n", error.c_str());
    ::unlink(ctl_path.c_str());
    return 1;
  }
  // One tick runs before the pid file and the ready line, so the first time-driven changes are
  // already applied when the process reports ready.
  module.tick();
  if (!kiv::replace_file(pid_path, std::to_string(::getpid()) + "\n")) {
    std::fprintf(stderr, "modem_sim: cannot write %s\n", pid_path.c_str());
  }
  std::fprintf(stderr, "modem_sim: ready, scenario %s\n", scenario_path(scenario_name).c_str());

  std::vector<simcommon::ControlConn> conns;
  const simcommon::ControlHandler control = [&module](const std::string& line, std::string& out) {
    return module.control(line, out);
  };
  uint64_t next_tick = kiv::mono_ms() + kTickMs;
  while (!g_stop) {
    // The poll set is rebuilt on each pass: the listener at index 0, the open ports at
    // 1..polled.size() (polled[i] pairs with fds[1 + i]), then the connections from first_conn.
    std::vector<pollfd> fds;
    fds.push_back({listener.get(), POLLIN, 0});
    std::vector<Port*> polled;
    for (auto& p : module.ports()) {
      if (p.master) {
        // POLLOUT is requested only while the port holds unread output; otherwise ppoll would
        // return at once on every pass.
        fds.push_back({p.master.get(), static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
        polled.push_back(&p);
      }
    }
    const size_t first_conn = fds.size();
    for (auto& c : conns) {
      fds.push_back({c.fd.get(), POLLIN, 0});
    }
    uint64_t now = kiv::mono_ms();
    // An overdue tick gives a zero wait; e.g. next_tick 1050 and now 1020 give 30 ms, i.e.
    // timespec {0, 30000000}.
    long wait_ms = next_tick > now ? static_cast<long>(next_tick - now) : 0;
    timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    int n = ::ppoll(fds.data(), fds.size(), &ts, &empty);
    // EINTR falls through to the tick check and to the g_stop test.
    if (n < 0 && errno != EINTR) {
      std::perror("modem_sim: ppoll");
      break;
    }
    if (n > 0) {
      if (fds[0].revents & POLLIN) {
        int cfd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd >= 0) {
          simcommon::ControlConn c;
          c.fd.reset(cfd);
          conns.push_back(std::move(c));
        }
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        Port& p = *polled[i];
        // Output is flushed before input is read; p.master is checked because an earlier step of
        // this pass may have closed the port.
        if ((fds[1 + i].revents & POLLOUT) && p.master) {
          module.flush(p);
        }
        // A hang-up or error is also read; a result of zero or less is ignored.
        if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) || !p.master) {
          continue;
        }
        char buf[4096];
        ssize_t r = ::read(p.master.get(), buf, sizeof buf);
        if (r > 0) {
          module.on_input(p, buf, static_cast<size_t>(r));
        }
        // Once the module is off the bus, the remaining port entries of this pass are skipped.
        if (!module.present()) {
          break;  // a command took the module off the bus
        }
      }
      // Connections accepted in this pass have no poll entry yet; the bound skips them, and
      // because they were appended at the end, the older connections keep their fds indexes.
      for (size_t i = 0; i < conns.size() && first_conn + i < fds.size(); ++i) {
        if (fds[first_conn + i].revents & (POLLIN | POLLHUP | POLLERR)) {
          simcommon::serve_control(conns[i], kMaxControlLine, control);
        }
      }
      // Finished connections are dropped only after all of them have been served, so the indexes
      // above stay valid while serving.
      std::erase_if(conns, [](const simcommon::ControlConn& c) { return c.done; });
    }
    // The next tick is counted from the end of this one, so a late tick does not lead to a burst
    // of catch-up ticks.
    if (kiv::mono_ms() >= next_tick) {
      module.tick();
      next_tick = kiv::mono_ms() + kTickMs;
    }
  }

  std::fputs("modem_sim: stopping\n", stderr);
  // Ports close first, so their users see a hang-up; then the state files, socket and pid file are
  // removed.
  module.power_down();
  module.remove_state_files();
  ::unlink(ctl_path.c_str());
  ::unlink(pid_path.c_str());
  return 0;
}

}  // namespace modem_sim
