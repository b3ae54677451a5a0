// What every simulator shares: its Unix sockets, its control connections
// and its control client.
#pragma once
#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kiv/fd.h"

namespace simcommon {

// Routes SIGTERM, SIGINT and SIGHUP to handler, ignores SIGPIPE, and blocks
// the three so that they arrive only inside ppoll() called with the returned
// (empty) mask: a stop request can never slip in between loop passes.
sigset_t install_stop_signals(void (*handler)(int));

// A connection to the Unix socket at path; -1 on failure.
int connect_unix(const std::string& path, int type = SOCK_STREAM);

// A non-blocking listener at path. A stale socket file is replaced; a live
// one (another simulator serves it) or a file that is not a socket makes it
// fail with a message prefixed by prog. -1 on failure.
int listen_unix(const char* prog, const std::string& path, int type = SOCK_STREAM);

// One connection to a simulator's control socket: a single command line,
// answered with zero or more lines and then "OK" or "ERR <reason>".
struct ControlConn {
  kiv::Fd fd;
  std::string input;
  bool done = false;
};

// Runs one control command: true with the answer lines in out, false with
// the reason in out.
using ControlHandler = std::function<bool(const std::string& line, std::string& out)>;

// Reads what has arrived on c. Once the line is whole (a trailing '\r'
// dropped) it answers handle's result, out + "OK\n" or "ERR " + out + "\n";
// more than max_line bytes without a line end are answered "ERR command line
// too long". The client waits for the whole answer (a slow reader gets two
// seconds); c is done after answering or when the client hangs up.
void serve_control(ControlConn& c, size_t max_line, const ControlHandler& handle);

// "<prog> ctl <command...>": sends the words as one line to the control
// socket at ctl_path and prints the result lines; the last line of the
// answer is the verdict. 0 for "OK"; 1 for "ERR ...", no answer or nothing
// listening ("no <device> at <path>"); 2 for a usage error. With
// require_root it refuses to run when KIV_ROOT is unset.
int run_ctl(const char* prog, const char* device, const std::string& ctl_path,
            const std::vector<std::string>& args, bool require_root);

}  // namespace simcommon
