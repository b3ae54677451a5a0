#include "ftp_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiv::test {
namespace fs = std::filesystem;

namespace {

// The server program: reads its JSON configuration, serves until it is
// terminated, and writes its port to a file once it listens.
constexpr const char* kScript = R"PY(
import json, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

with open(sys.argv[1]) as f:
    cfg = json.load(f)

class Dtp(ThrottledDTPHandler):
    read_limit = cfg["upload_rate"]  # 0: no limit

    def push_with_producer(self, producer):
        if cfg["stall"]:
            return  # the data connection stays open and silent
        return super().push_with_producer(producer)

class Handler(FTPHandler):
    dtp_handler = Dtp
    auth_failed_timeout = 0.2  # answer a wrong password at once
    def ftp_SIZE(self, path):
        if cfg["size_offset"] == 0:
            return super().ftp_SIZE(path)
        try:
            size = os.path.getsize(path)
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return
        self.respond("213 %d" % (size + cfg["size_offset"]))

auth = DummyAuthorizer()
auth.add_user(cfg["user"], cfg["password"], cfg["root"], perm="elradfmwMT")
Handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
with open(cfg["port_file"] + ".tmp", "w") as f:
    f.write(str(port))
os.rename(cfg["port_file"] + ".tmp", cfg["port_file"])
server.serve_forever()
)PY";

// Quotes a string as a JSON string literal, escaping double quotes and backslashes only; for
// example, a"b becomes "a\"b".
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

FtpServer::FtpServer(const Options& opt) : opt_(opt) {
  std::string tmpl = (fs::temp_directory_path() / "kivftpXXXXXX").string();
  // mkdtemp fills in the XXXXXX of the template in place, so tmpl holds the created path
  // afterwards. On failure dir_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  root_ = dir_ + "/root";
  fs::create_directories(root_);
  const std::string port_file = dir_ + "/port";
  std::ofstream(dir_ + "/server.py") << kScript;
  // The numbers and the boolean are written unquoted, so the script reads them as JSON numbers and
  // true/false.
  std::ofstream(dir_ + "/server.json")
      << "{\"user\":" << json_text(opt.user) << ",\"password\":" << json_text(opt.password)
      << ",\"root\":" << json_text(root_) << ",\"port_file\":" << json_text(port_file)
      << ",\"size_offset\":" << opt.size_offset << ",\"stall\":" << (opt.stall ? "true" : "false")
      << ",\"upload_rate\":" << opt.upload_rate
      << "}\n";
  proc_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/python3", dir_ + "/server.py", dir_ + "/server.json"},
      dir_ + "/server.log");
  // The server has 20 s to publish its port. On time-out the server log becomes part of why_ and
  // port_ stays 0, so ok() is false.
  if (!proc_->wait_file(port_file, 20000)) {
    why_ = "the FTP server did not start: " + log();
    return;
  }
  std::ifstream(port_file) >> port_;
}

// The child is stopped first so that nothing writes into the directory while it is removed.
// Removal errors are swallowed through the error_code.
FtpServer::~FtpServer() {
  proc_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string FtpServer::log() const {
  std::ifstream f(dir_ + "/server.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kiv::test
