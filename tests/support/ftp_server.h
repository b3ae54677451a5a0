// A real FTP server (Debian's pyftpdlib under /usr/bin/python3) for a test:
// one user with a password, a root directory of its own, the control port and
// the passive data ports on 127.0.0.1, chosen free. Stopped and its directory
// removed when the object goes.
#pragma once
#include <memory>
#include <string>

#include "background.h"

namespace kiv::test {

class FtpServer {
 public:
  struct Options {
    std::string user = "kivtest";
    std::string password = "ftp-test-Pw7";
    // Added to every SIZE answer: the server announces a length other than
    // the file's (a negative offset makes the download longer than told).
    long size_offset = 0;
    // Data connections open but never carry a byte: a stalled server.
    bool stall = false;
    // Bytes a second the server takes from each upload (0: as fast as they
    // come): uploads that last long enough to overlap.
    long upload_rate = 0;
  };

  FtpServer() : FtpServer(Options{}) {}
  explicit FtpServer(const Options& opt);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // False when the server could not be started (why() says why).
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const Options& options() const { return opt_; }
  // The directory the user sees as "/".
  const std::string& root() const { return root_; }
  // The server's log (its standard output and error).
  std::string log() const;

 private:
  Options opt_;
  std::string dir_;
  std::string root_;
  std::string why_;
  int port_ = 0;
  std::unique_ptr<Background> proc_;
};

}  // namespace kiv::test
