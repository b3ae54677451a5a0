// kiv_owp end to end: the service runs as a process in a sandbox; the test
// asks it for a tunnel on "owpserver" the way the cloud agent does, the
// tunnel server is cloud_sim's, the local web server a real one
// (python3 -m http.server) and the browser is curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "kiv/fd.h"
#include "kiv/msg_queue.h"
#include "kiv/owp_request.h"
#include "kiv/time.h"
#include "mosquitto.h"
#include "owp.h"
#include "sandbox.h"
#include "web_server.h"

namespace {

using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;
using kiv::test::pattern;
using kiv::test::WebServer;

const std::string kSn = "KV20260101ABCDEF0001";
const char* const kCurl = "/usr/bin/curl";
const char* const kPython = kiv::test::WebServer::kPython;

// A port that was free a moment ago (the servers under test take it next).
uint16_t free_port() { return static_cast<uint16_t>(kiv::test::free_tcp_port()); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The device's open connections to a local port: its sockets whose remote
// end is that port on 127.0.0.1, established or with the far side closed.
size_t device_conns_to(uint16_t port) {
  std::istringstream in(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // heading
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (remote == want && (state == "01" || state == "08")) ++n;
  }
  return n;
}

// A tunnel data packet (server to device) for identifier id.
std::string data_packet(uint32_t id, const std::string& text) {
  std::string p(kiv::owp::kHeaderSize, '\0');
  kiv::owp::put_header(reinterpret_cast<uint8_t*>(p.data()), kiv::owp::kTypeData,
                      static_cast<uint32_t>(text.size() + kiv::owp::kIdSize));
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(id >> shift);
  return p + text;
}

// A tunnel server of the test's own on 127.0.0.1 that behaves as a hostile
// or careless one may: it answers the register packet with the given bytes
// in one write (a data packet glued to the answer), sends what the test
// asks, and records what the device sends back for each identifier.
class HostileTunnel {
 public:
  explicit HostileTunnel(std::string answer) : answer_(std::move(answer)) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_.get(), 4) == 0 &&
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HostileTunnel() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
  }

  // Bytes to the registered device, in one write.
  bool send(const std::string& bytes) {
    return eventually([&] { return registered(); }, 20000) &&
           ::send(device_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Closes the tunnel from the server's side.
  void drop() { ::shutdown(device_, SHUT_RDWR); }

  bool registered() {
    std::lock_guard lk(mutex_);
    return registered_;
  }
  bool closed(uint32_t id) {
    std::lock_guard lk(mutex_);
    return closes_.count(id) > 0;
  }
  std::string answer(uint32_t id) {
    std::lock_guard lk(mutex_);
    return answers_[id];
  }

  uint16_t port = 0;

 private:
  void run() {
    kiv::owp::TunnelFramer framer;
    std::string in;
    uint8_t buf[65536];
    bool reading = false;
    while (!stop_) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {device_, POLLIN, 0}};
      if (::poll(p, reading ? 2 : 1, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        // One device: the test opens one tunnel to it.
        const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && device_ < 0) {
          accepted_.push_back(fd);
          device_ = fd;
          reading = true;
        } else if (fd >= 0) {
          ::close(fd);
        }
        continue;
      }
      ssize_t n = ::recv(device_, buf, sizeof buf, 0);
      if (n <= 0) {
        reading = false;  // closed on going, so that send() never hits a reused number
        continue;
      }
      std::span<const uint8_t> got(buf, static_cast<size_t>(n));
      if (!registered()) {
        in.append(reinterpret_cast<const char*>(buf), got.size());
        if (in.size() < kiv::owp::kRegisterSize) continue;
        ::send(device_, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        {
          std::lock_guard lk(mutex_);
          registered_ = true;
        }
        got = got.last(in.size() - kiv::owp::kRegisterSize);
      }
      framer.feed(got, [this](uint8_t type, std::span<const uint8_t> pkt) {
        const uint32_t id = kiv::owp::get_be32(pkt.data() + kiv::owp::kHeaderSize);
        std::lock_guard lk(mutex_);
        if (type == kiv::owp::kTypeClose) closes_.insert(id);
        if (type == kiv::owp::kTypeWebData) {
          answers_[id].append(reinterpret_cast<const char*>(pkt.data()) + kiv::owp::kHeaderSize + kiv::owp::kIdSize,
                              pkt.size() - kiv::owp::kHeaderSize - kiv::owp::kIdSize);
        }
      });
    }
  }

  const std::string answer_;
  kiv::Fd listen_;
  std::atomic<int> device_{-1};
  std::vector<int> accepted_;  // of the server thread until it is joined
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool registered_ = false;
  std::set<uint32_t> closes_;
  std::map<uint32_t, std::string> answers_;
};

class KivOwp : public ::testing::Test {
 protected:
  void SetUp() override {
    KIV_REQUIRE_BUILT_PROGRAMS();
    if (::access(kCurl, X_OK) != 0 || ::access(kPython, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kCurl << " and " << kPython;
    }
    sb_.write("/tmp/kiv_info", "\nconfig info 'info'\n\toption sn '" + kSn + "'\n");
    index_ = "<html><body>the device's web interface</body></html>\n";
    big_ = pattern(5 * 1024 * 1024 + 17, 7);
    web_ = std::make_unique<WebServer>(sb_, "main",
                                       std::vector<std::pair<std::string, std::string>>{
                                           {"index.html", index_}, {"big.bin", big_}});
    ASSERT_TRUE(web_->up) << sb_.read("/tmp/main.log");
    set_settings("\nconfig owp 'owp'\n\toption default '1'\n");

    cloud_ = std::make_unique<Background>(std::vector<std::string>{bin("cloud_sim")},
                                          sb_.path("/tmp/cloud_sim.log"));
    ASSERT_TRUE(cloud_->wait_file(sb_.path("/tmp/cloud_sim.pid"), 20000)) << sb_.read("/tmp/cloud_sim.log");
    std::istringstream in(ctl({"tunnel", "ports"}).out);
    for (std::string w; in >> w;) {
      if (w.starts_with("tunnel=")) tunnel_port_ = static_cast<uint16_t>(std::stoi(w.substr(7)));
      if (w.starts_with("http=")) http_port_ = static_cast<uint16_t>(std::stoi(w.substr(5)));
    }
    ASSERT_GT(tunnel_port_, 0);
    ASSERT_GT(http_port_, 0);
    start_owp();
  }

  void TearDown() override {
    if (owp_) {
      EXPECT_EQ(owp_->stop(), 0) << "a stop signal ends the service with status 0";
      owp_.reset();
    }
    if (HasFailure()) {
      std::cerr << "KIV_OWP.log:\n" << log().substr(0, 20000) << "\ncloud_sim:\n"
                << sb_.read("/tmp/cloud_sim.log").substr(0, 5000);
    }
    cloud_.reset();
    web_.reset();
    sb_.remove_queues();
  }

  // kiv_cloud's package with the given owp section, and the platform web
  // server's port.
  void set_settings(const std::string& owp_section) {
    sb_.write("/etc/config/kiv_cloud", owp_section);
    sb_.write("/etc/config/system",
              "\nconfig uhttpd\n\toption port '" + std::to_string(web_->port) + "'\n");
  }

  void start_owp(const std::vector<std::string>& env = {}) {
    // Ready once it has read its settings, after draining its queue.
    const size_t before = count(log(), "Get para httpport");
    owp_ = std::make_unique<Background>(std::vector<std::string>{bin("kiv_owp")}, sb_.path("/tmp/kiv_owp.out"), env);
    ASSERT_TRUE(eventually([&] { return count(log(), "Get para httpport") > before; }, 20000))
        << sb_.read("/tmp/kiv_owp.out");
    ASSERT_EQ(kiv::msg_client_init(&client_, "owp_client", kiv::kOwpServiceName), 0);
    client_.mtype = 1;
  }

  // The service again, with its pauses divided by divisor.
  void restart_owp(int divisor) {
    ASSERT_EQ(owp_->stop(), 0);
    owp_.reset();
    start_owp({"KIV_OWP_TIME_DIVISOR=" + std::to_string(divisor)});
  }

  std::string log() const { return sb_.read("/var/log/KIV_OWP.log"); }

  kiv::test::Output ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("cloud_sim"), "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kiv::test::run(argv);
  }

  // Sends an open request as the cloud agent does; the result of the reply.
  std::optional<int32_t> request(const std::string& session, uint16_t port, int limit_ms = 30000,
                                 const std::string& server = "127.0.0.1") {
    kiv::OwpRequest req{};
    req.command = kiv::kOwpOpen;
    std::memcpy(req.session, session.data(), std::min(session.size(), sizeof req.session));
    std::memcpy(req.server, server.data(), std::min(server.size(), sizeof req.server - 1));
    req.port = port;
    if (kiv::msg_client_send(&client_, &req, sizeof req) != 0) return std::nullopt;
    kiv::OwpRequest reply{};
    if (!eventually([&] { return replies_queued() > 0; }, limit_ms)) return std::nullopt;
    if (kiv::msg_client_recv(&client_, &reply, sizeof reply) != static_cast<int>(sizeof reply)) return std::nullopt;
    EXPECT_EQ(std::memcmp(reply.session, req.session, sizeof req.session), 0) << "the reply is the request";
    return reply.result;
  }

  std::string devices() { return ctl({"tunnel", "devices"}).out; }
  bool no_clients() {
    auto o = ctl({"tunnel", "clients"});
    return o.status == 0 && o.out.empty();
  }

  // Messages waiting on the test's reply queue.
  size_t replies_queued() const {
    int id = ::msgget(client_.ckey, 0);
    msqid_ds ds{};
    return id >= 0 && ::msgctl(id, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
  }

  // GET through the tunnel server; the body (or nothing) and curl's status.
  kiv::test::Output fetch(const std::string& path) {
    return kiv::test::run({kCurl, "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(http_port_) + path});
  }

  kiv::test::Sandbox sb_;
  std::string index_;
  std::string big_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<Background> cloud_;
  std::unique_ptr<Background> owp_;
  kiv::msg_handle client_{};
  uint16_t tunnel_port_ = 0;
  uint16_t http_port_ = 0;
};

TEST_F(KivOwp, CurlFetchesPagesByteExactThroughTheTunnel) {
  ASSERT_EQ(request("session-0001", tunnel_port_), 1);
  EXPECT_NE(devices().find("state=registered current sn=" + kSn + " session=session-0001"), std::string::npos)
      << devices();

  auto page = fetch("/index.html");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, index_);

  // Two at once, one of them the 5 MB file; the local web server closes
  // each connection after its answer, which the device passes on.
  const std::string big_out = sb_.path("/tmp/big.out");
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_);
  Background big({kCurl, "-sS", "--max-time", "120", "-o", big_out, url + "/big.bin"}, sb_.path("/tmp/curl1.log"));
  Background small({kCurl, "-sS", "--max-time", "120", "-o", sb_.path("/tmp/index.out"), url + "/index.html"},
                   sb_.path("/tmp/curl2.log"));
  EXPECT_EQ(small.wait_exit(120000), 0) << sb_.read("/tmp/curl2.log");
  EXPECT_EQ(big.wait_exit(120000), 0) << sb_.read("/tmp/curl1.log");
  EXPECT_EQ(sb_.read("/tmp/index.out"), index_);
  const std::string got = read_file(big_out);
  ASSERT_EQ(got.size(), big_.size());
  EXPECT_TRUE(got == big_) << "the 5 MB file arrived changed";
  EXPECT_TRUE(eventually([&] { return no_clients(); }))
      << "every local connection closed and announced: " << ctl({"tunnel", "clients"}).out;
}

TEST_F(KivOwp, ClientClosingEarlyFreesTheLocalConnection) {
  ASSERT_EQ(request("session-0002", tunnel_port_), 1);
  // A browser that asks for the big file, reads a little and goes away.
  for (int round = 0; round < 3; ++round) {
    int fd = connect_local(http_port_);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    char buf[1024];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return no_clients(); }, 20000));
  // The tunnel stays up and serves the next request whole.
  auto page = fetch("/big.bin");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out == big_);
  EXPECT_NE(devices().find("state=registered current"), std::string::npos) << devices();
}

TEST_F(KivOwp, NewRequestReplacesTheRegisteredTunnel) {
  ASSERT_EQ(request("first-session", tunnel_port_), 1);
  ASSERT_EQ(request("second-session", tunnel_port_), 1);
  EXPECT_TRUE(eventually([&] {
    const std::string d = devices();
    return d.find("state=closed sn=" + kSn + " session=first-session") != std::string::npos &&
           d.find("state=registered current sn=" + kSn + " session=second-session") != std::string::npos;
  })) << devices();
  auto page = fetch("/index.html");
  EXPECT_EQ(page.out, index_) << page.err;
}

TEST_F(KivOwp, RegisterFailures) {
  // A server that never answers: three register packets, then result 0.
  ASSERT_EQ(ctl({"tunnel", "register", "silent"}).status, 0);
  EXPECT_EQ(request("silent-session", tunnel_port_), 0);
  EXPECT_NE(log().find("register tcp pipe fail."), std::string::npos);
  EXPECT_NE(devices().find("state=closed sn=" + kSn + " session=silent-session registers=3"), std::string::npos)
      << devices();

  // Nothing listening: result 0 at once.
  EXPECT_EQ(request("nobody-session", free_port()), 0);
  EXPECT_NE(log().find("connect socket error"), std::string::npos);

  // The service still registers with a server that answers.
  ASSERT_EQ(ctl({"tunnel", "register", "answer"}).status, 0);
  EXPECT_EQ(request("good-session", tunnel_port_), 1);
  EXPECT_EQ(fetch("/index.html").out, index_);
}

TEST_F(KivOwp, BrokenOrClosedTunnelIsShutDown) {
  struct Case {
    const char* name;
    std::vector<std::string> ctl;
    const char* logged;
  };
  const Case cases[] = {
      {"bad magic", {"tunnel", "send", "55 67 02 00 00 00 05 00 00 00 01 41"}, "pkg error,exit. (bad magic)"},
      // About 4 GB announced: refused, never allocated.
      {"huge length", {"tunnel", "send", "55 66 02 ff ff ff f0 00 00 00 01 41"}, "pkg error,exit. (packet too large)"},
      {"server closes", {"tunnel", "drop"}, "tcp socket read error or socket closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(request(std::string("s-") + c.name, tunnel_port_), 1);
    ASSERT_EQ(ctl(c.ctl).status, 0);
    EXPECT_TRUE(eventually([&] { return log().find(c.logged) != std::string::npos; }, 10000));
    EXPECT_TRUE(eventually([&] { return devices().find("current") == std::string::npos; }, 10000))
        << "the device closed its tunnel: " << devices();
  }
  // And a new request brings it back.
  ASSERT_EQ(request("after-broken", tunnel_port_), 1);
  EXPECT_EQ(fetch("/index.html").out, index_);
}

TEST_F(KivOwp, OwpSettingsChooseTheLocalTarget) {
  const std::string other_page = "<html>another server</html>\n";
  WebServer other(sb_, "other", {{"index.html", other_page}});
  ASSERT_TRUE(other.up);
  const uint16_t closed = free_port();
  struct Case {
    std::string section;
    std::string want;  // "" : the connection is closed without an answer
  };
  const std::vector<Case> cases = {
      {"\toption default '0'\n\toption ipaddr '127.0.0.1'\n\toption port '" + std::to_string(other.port) + "'\n",
       other_page},
      // default 0 without a port: the platform's web server.
      {"\toption default '0'\n\toption ipaddr '127.0.0.1'\n", index_},
      {"\toption default '1'\n\toption ipaddr '127.0.0.1'\n\toption port '" + std::to_string(other.port) + "'\n",
       index_},
      // A target that refuses: the client is told the connection closed
      // rather than left waiting.
      {"\toption default '0'\n\toption ipaddr '127.0.0.1'\n\toption port '" + std::to_string(closed) + "'\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    set_settings("\nconfig owp 'owp'\n" + c.section);
    // The settings are read again for every request.
    ASSERT_EQ(request("settings-" + std::to_string(n++), tunnel_port_), 1);
    auto page = fetch("/index.html");
    EXPECT_EQ(page.out, c.want);
    if (c.want.empty()) {
      EXPECT_NE(page.status, 0);
      EXPECT_NE(log().find("connect error."), std::string::npos);
    }
  }
}

TEST_F(KivOwp, LocalServerGoneClosesItsConnections) {
  ASSERT_EQ(request("session-gone", tunnel_port_), 1);
  // A connection held open by the client, then the local server dies.
  int fd = connect_local(http_port_);
  ASSERT_GE(fd, 0);
  const std::string partial = "GET /index.html HTTP/1.0\r\n";  // no blank line yet
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  ASSERT_TRUE(eventually([&] { return log().find("socket connect success") != std::string::npos; }));
  web_->proc->stop(SIGKILL);
  // The device sees its local connection fail and closes the client's.
  char buf[64];
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return no_clients(); }));
  EXPECT_NE(devices().find("state=registered current"), std::string::npos) << "the tunnel stays";
}

TEST_F(KivOwp, RequestsLeftFromBeforeTheStartAreDropped) {
  EXPECT_EQ(owp_->stop(), 0);
  owp_.reset();
  // Left in the queue while the service was down: a stale session.
  kiv::OwpRequest stale{};
  stale.command = kiv::kOwpOpen;
  std::memcpy(stale.session, "stale-session", 13);
  std::memcpy(stale.server, "127.0.0.1", 9);
  stale.port = tunnel_port_;
  ASSERT_EQ(kiv::msg_client_send(&client_, &stale, sizeof stale), 0);
  start_owp();
  EXPECT_EQ(request("fresh-session", tunnel_port_), 1);
  EXPECT_EQ(replies_queued(), 0u) << "only the fresh request was answered";
  EXPECT_EQ(log().find("stale-session"), std::string::npos);
  EXPECT_EQ(devices().find("stale-session"), std::string::npos) << devices();
}

TEST_F(KivOwp, PacketsReachTheirConnectionByIdentifier) {
  ASSERT_EQ(request("session-ids", tunnel_port_), 1);
  auto data = [](const std::string& id_hex, const std::string& text) {
    std::string hex;
    char b[4];
    for (unsigned char ch : text) {
      std::snprintf(b, sizeof b, "%02x ", ch);
      hex += b;
    }
    std::snprintf(b, sizeof b, "%02zx", text.size() + 4);
    return "55 66 02 00 00 00 " + std::string(b) + " " + id_hex + " " + hex;
  };
  // Identifiers no client of the tunnel server owns: the device opens a
  // local connection for each, the first request in two packets, and two
  // packets in one write.
  ASSERT_EQ(ctl({"tunnel", "send", data("00 00 00 aa", "GET /index.html HTTP/1.0\r\n")}).status, 0);
  ASSERT_EQ(ctl({"tunnel", "send",
                 data("00 00 00 aa", "\r\n") + " " + data("00 00 00 bb", "GET /big.bin HTTP/1.0\r\n\r\n")})
                .status,
            0);
  auto served = [&] {
    const std::string web_log = sb_.read("/tmp/main.log");
    return web_log.find("\"GET /index.html HTTP/1.0\" 200") != std::string::npos &&
           web_log.find("\"GET /big.bin HTTP/1.0\" 200") != std::string::npos;
  };
  EXPECT_TRUE(eventually(served, 20000)) << sb_.read("/tmp/main.log");
  EXPECT_EQ(count(log(), "socket connect success"), 2u) << "one local connection per identifier";
  // The answers come back under those identifiers (no client owns them).
  EXPECT_TRUE(eventually([&] { return ctl({"tunnel", "stats"}).out.find("unknown_id=0") == std::string::npos; }));
  EXPECT_NE(devices().find("state=registered current"), std::string::npos);
}

}  // namespace

namespace {

// Half a request: the local web server waits for the rest for ever.
const std::string kHalfRequest = "GET /index.html HTTP/1.0\r\n";

TEST_F(KivOwp, PacketSentWithTheRegisterAnswerReachesTheLocalServer) {
  struct Case {
    const char* name;
    uint32_t id;
    std::string request;
  };
  const Case cases[] = {
      {"whole packet inside the answer's read", 0x501, "GET /index.html HTTP/1.0\r\n\r\n"},
      {"packet longer than the answer's read",
       0x502, "GET /index.html HTTP/1.0\r\nX-Padding: " + std::string(300, 'p') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTunnel server("\x01" + data_packet(c.id, c.request));
    ASSERT_GT(server.port, 0);
    ASSERT_EQ(request(std::string("glued-") + std::to_string(c.id), server.port), 1);
    EXPECT_TRUE(eventually([&] { return server.closed(c.id); }, 30000)) << "the local server answered and closed";
    const std::string got = server.answer(c.id);
    EXPECT_TRUE(got.starts_with("HTTP/1.0 200")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(index_)) << got.substr(0, 200);
  }
  EXPECT_EQ(log().find("pkg error"), std::string::npos);
}

TEST_F(KivOwp, IdleLocalConnectionsCloseAndTheirSlotsComeBack) {
  restart_owp(5);  // a local connection is idle after 12 s
  HostileTunnel server("\x01");
  ASSERT_GT(server.port, 0);
  ASSERT_EQ(request("idle-tunnel-up", server.port), 1);

  // With the tunnel up: each one is closed with its close packet though the
  // server sends nothing more.
  std::string burst;
  for (uint32_t id = 1; id <= 20; ++id) burst += data_packet(id, kHalfRequest);
  ASSERT_TRUE(server.send(burst));
  EXPECT_TRUE(eventually(
      [&] {
        for (uint32_t id = 1; id <= 20; ++id) {
          if (!server.closed(id)) return false;
        }
        return true;
      },
      60000));
  EXPECT_EQ(count(log(), "idle, closed."), 20u);
  EXPECT_TRUE(eventually([&] { return device_conns_to(web_->port) == 0; }, 30000)) << device_conns_to(web_->port);

  // With the tunnel gone: they are closed all the same.
  burst.clear();
  for (uint32_t id = 101; id <= 120; ++id) burst += data_packet(id, kHalfRequest);
  ASSERT_TRUE(server.send(burst));
  ASSERT_TRUE(eventually([&] { return count(log(), "socket connect success") == 40; }, 30000));
  server.drop();
  EXPECT_TRUE(eventually([&] { return device_conns_to(web_->port) == 0; }, 60000)) << device_conns_to(web_->port);
  EXPECT_TRUE(eventually([&] { return count(log(), "idle, closed.") == 40; }, 30000));

  // A later session is served.
  ASSERT_EQ(request("idle-next-session", tunnel_port_), 1);
  auto page = fetch("/index.html");
  EXPECT_EQ(page.out, index_) << page.err;
}

TEST_F(KivOwp, FullTableGivesTheSlotLongestWithoutTrafficToANewConnection) {
  HostileTunnel server("\x01");
  ASSERT_GT(server.port, 0);
  ASSERT_EQ(request("full-table", server.port), 1);
  const size_t full = kiv::owp::kMaxLocalConns;
  std::string burst;
  for (uint32_t id = 1; id <= full; ++id) burst += data_packet(id, kHalfRequest);
  ASSERT_TRUE(server.send(burst));
  ASSERT_TRUE(eventually([&] { return count(log(), "socket connect success") == full; }, 120000))
      << count(log(), "socket connect success");

  // Identifier 1 has traffic again, so 2 is the one longest without; then a
  // new identifier arrives on the full table.
  ASSERT_TRUE(server.send(data_packet(1, "X-More: 1\r\n") + data_packet(1000, kHalfRequest + "\r\n")));
  EXPECT_TRUE(eventually([&] { return server.closed(1000); }, 60000)) << "the new connection was served";
  EXPECT_TRUE(server.answer(1000).ends_with(index_)) << server.answer(1000).substr(0, 200);
  EXPECT_TRUE(server.closed(2)) << "the one longest without traffic gave way with its close packet";
  EXPECT_FALSE(server.closed(1)) << "a connection with recent traffic stays";
  EXPECT_NE(log().find("local connections full: 2, longest without traffic, gives way to 1000"), std::string::npos);
  EXPECT_EQ(log().find("too many local connections"), std::string::npos);

  // More than the table holds, then the tunnel goes: a later session is
  // still served (a new connection takes the slot of an idle one).
  burst.clear();
  for (uint32_t id = 2001; id <= 2044; ++id) burst += data_packet(id, kHalfRequest);
  ASSERT_TRUE(server.send(burst));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string l = log();
        return count(l, "socket connect success") + count(l, "too many local connections") == full + 1 + 44;
      },
      60000));
  server.drop();
  ASSERT_EQ(request("after-full-table", tunnel_port_), 1);
  auto page = fetch("/index.html");
  EXPECT_EQ(page.out, index_) << page.err;
}

}  // namespace
