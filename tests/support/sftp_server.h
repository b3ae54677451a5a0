// A real SFTP server for a test: OpenSSH's sshd (/usr/sbin/sshd -D) with its
// own configuration, a freshly generated host key and user key, the sftp
// subsystem only (internal-sftp forced), key authentication for the user the
// test runs as, listening on a free port of 127.0.0.1. Stopped and its
// directory removed when the object goes.
//
// As root, sshd needs its privilege separation directory /run/sshd (created
// when missing, as the package's service would); as another user sshd runs
// unprivileged and admits only that user. When sshd cannot start, ok() is
// false and why() says why: tests skip with that message.
#pragma once
#include <memory>
#include <string>

#include "background.h"

namespace kiv::test {

class SftpServer {
 public:
  SftpServer();
  ~SftpServer();
  SftpServer(const SftpServer&) = delete;
  SftpServer& operator=(const SftpServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  // The account that may log in: the user the test runs as.
  const std::string& user() const { return user_; }
  // The user's private key (no passphrase), authorised on the server.
  std::string key_file() const { return dir_ + "/user_key"; }
  // A known-hosts file that lists the server's host key for 127.0.0.1:port.
  std::string known_hosts() const { return dir_ + "/known_hosts"; }
  // A directory for the test's files; SFTP paths are the machine's own.
  std::string files() const { return dir_ + "/files"; }
  std::string log() const;

 private:
  bool start_once(std::string& failure);
  std::string dir_;
  std::string user_;
  std::string why_;
  int port_ = 0;
  std::unique_ptr<Background> proc_;
};

}  // namespace kiv::test
