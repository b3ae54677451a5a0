// Commands of the cloud reaching a running kiv_cloud through the broker, as
// the cloud sends them (cloud_sim on Mosquitto): "up" and "ulf" against real
// FTP and SFTP servers, "owp" with a running kiv_owp, cloud_sim's tunnel
// server and a real web server behind it, curl as the browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_session.h"
#include "firmware_image.h"
#include "ftp_server.h"
#include "sftp_server.h"
#include "web_server.h"

namespace {

namespace fs = std::filesystem;
using cloud_it::kSn;
using cloud_it::kWaitMs;
using kiv::test::Background;
using kiv::test::bin;
using kiv::test::eventually;
using kiv::test::FtpServer;
using kiv::test::SftpServer;
using kiv::test::pattern;
using kiv::test::WebServer;

// The first bytes the platform's image test looks for.
const std::string kImageMagic("\x27\x05\x19\x56", 4);
const std::string kFtpPassword = FtpServer::Options{}.password;
const char* const kCurl = "/usr/bin/curl";

// The JSON of a file server object of "up" and "ulf".
std::string server_object(const std::string& user, const std::string& pass, int port, const std::string& path,
                          const std::string& file_name = "") {
  std::string j = R"({"user":")" + user + R"(","pass":")" + pass + R"(","host":"127.0.0.1:)" +
                  std::to_string(port) + R"(","path":")" + path + "\"";
  if (!file_name.empty()) j += R"(,"fileName":")" + file_name + "\"";
  return j + "}";
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// The directories the agent's transfers work in: ".kiv_cloud_xfer." and six
// letters or digits.
std::vector<std::string> transfer_dirs(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& name : names_in(dir)) {
    if (name.starts_with(".kiv_cloud_xfer.") && name.size() == 22) found.push_back(name);
  }
  return found;
}

class CommandsThroughBroker : public cloud_it::CloudSession {
 protected:
  void SetUp() override {
    CloudSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sb_->write("/etc/config/system", "\nconfig system\n\toption hostname 'Router7'\n");
  }

  void TearDown() override {
    if (owp_) {
      ::kill(owp_->pid(), SIGCONT);
      EXPECT_EQ(owp_->stop(), 0);
      owp_.reset();
    }
    web_.reset();
    CloudSession::TearDown();
  }

  // "cloud_sim ctl mqtt a <number> <json>"; the command's id bytes.
  std::string send_a(const std::string& number, const std::string& json) { return command({"a", number, json}); }
  // What the device publishes on /a/SN/<number>/u, with the id of the command.
  static std::string a_line(const std::string& number, const std::string& id, const std::string& json) {
    return "/a/" + kSn + "/" + number + "/u id=" + id + " " + json;
  }
  bool eventually_published(const std::string& line, int limit_ms = kWaitMs) {
    return eventually([&] { return was_published(line); }, limit_ms);
  }

  // A local web server named as the platform's, and kiv_owp running in the
  // sandbox, ready once it has read its settings.
  void start_tunnel_service() {
    if (::access(kCurl, X_OK) != 0 || ::access(WebServer::kPython, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kCurl << " and " << WebServer::kPython;
    }
    page_ = "<html><body>the device's web interface</body></html>\n";
    blob_ = pattern(600 * 1024 + 3, 11);
    web_ = std::make_unique<WebServer>(*sb_, "www", std::vector<std::pair<std::string, std::string>>{
                                                        {"index.html", page_}, {"blob.bin", blob_}});
    ASSERT_TRUE(web_->up) << sb_->read("/tmp/www.log");
    sb_->write("/etc/config/system", "\nconfig system\n\toption hostname 'Router7'\n\nconfig uhttpd\n\toption port '" +
                                         std::to_string(web_->port) + "'\n");
    owp_ = std::make_unique<Background>(std::vector<std::string>{bin("kiv_owp")}, sb_->path("/tmp/kiv_owp.out"));
    ASSERT_TRUE(eventually([this] { return owp_log().find("Get para httpport") != std::string::npos; }, kWaitMs))
        << sb_->read("/tmp/kiv_owp.out");
  }
  std::string owp_log() const { return sb_->read("/var/log/KIV_OWP.log"); }

  // cloud_sim's tunnel server: the port devices register on, the one
  // browsers use.
  void tunnel_ports(int& tunnel, int& http) {
    std::istringstream in(ctl({"tunnel", "ports"}).out);
    for (std::string w; in >> w;) {
      if (w.starts_with("tunnel=")) tunnel = std::stoi(w.substr(7));
      if (w.starts_with("http=")) http = std::stoi(w.substr(5));
    }
  }
  std::string owp_command(const std::string& session, int port) {
    return R"({"f":"owp","c":{"sessionId":")" + session + R"(","serverAddress":"127.0.0.1","port":)" +
           std::to_string(port) + "}}";
  }
  std::string devices() { return ctl({"tunnel", "devices"}).out; }
  kiv::test::Output fetch(int http, const std::string& path) {
    return kiv::test::run({kCurl, "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(http) + path});
  }

  // The archive of the logs the device uploaded into dir: its single
  // member tmp/log/kiv/E2E.log, read with tar.
  std::string uploaded_marker(const std::string& dir) {
    const auto names = names_in(dir);
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return {};
    EXPECT_TRUE(names[0].starts_with("Router7_LOG_" + kSn + "_")) << names[0];
    EXPECT_TRUE(names[0].ends_with(".tar.gz")) << names[0];
    const auto r = kiv::test::run({"tar", "-xOzf", dir + "/" + names[0], "tmp/log/kiv/E2E.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The archive was made in the sandbox's /tmp and removed there, with the
  // transfer's directory.
  bool archive_left_behind() const {
    for (const auto& name : names_in(sb_->path("/tmp"))) {
      if (name.ends_with(".tar.gz")) return true;
    }
    return !transfer_dirs(sb_->path("/tmp")).empty();
  }

  // A log directory whose archive takes a while to upload at a few kB/s.
  void big_logs(size_t bytes) {
    sb_->write("/tmp/log/kiv/E2E.log", "Dec 13 06:00:01 e2e: link up\n");
    sb_->write("/tmp/log/kiv/noise.bin", pattern(bytes, 17));
  }
  std::string ulf_command(const std::string& server) { return R"({"f":"ulf","c":{"ftp":)" + server + "}}"; }

  std::string page_, blob_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<Background> owp_;
};

// "up" from the cloud: answered, downloaded from the FTP server, tested and
// installed by the platform's tool, reported with status 1, and the agent
// ends for the restart. Started again on the new version, it reports the
// upgrade a success.
TEST_F(CommandsThroughBroker, UpgradeInstallsTheImageAndEndsTheAgent) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  const std::string image = kiv::test::firmware_image("V2.0.0", pattern(250000, 3) + "end");
  fs::create_directories(ftp.root() + "/fw");
  {
    std::ofstream(ftp.root() + "/fw/fw-2.0.0.bin", std::ios::binary) << image;
  }
  logged_in();
  const std::string id = send_a(
      "000042", R"({"f":"up","c":{"ver":"V2.0.0","ftp":)" +
                    server_object("kivtest", kFtpPassword, ftp.port(), "fw/", "fw-2.0.0.bin") + "}}");
  EXPECT_TRUE(eventually_published(a_line("000042", id, R"({"f":"up","c":{},"e":0})"))) << published();
  EXPECT_TRUE(eventually_published(
      a_line("000000", id, R"({"f":"upReport","c":{"des":"UPDATE[0]:GET_FILE_OK","status":1}})")))
      << published() << log();

  const auto status = agent_->wait_exit(kWaitMs);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 255);
  // The image keeps its name in a directory of the transfer's own.
  const auto dirs = transfer_dirs(sb_->path("/tmp"));
  ASSERT_EQ(dirs.size(), 1u) << "the installer's image stays until the restart";
  const std::string local = sb_->path("/tmp/" + dirs[0] + "/fw-2.0.0.bin");
  EXPECT_EQ(sb_->read("/tmp/sim/sysupgrade.log"),
            "tested " + local + "\ninstalled " + local + " " + std::to_string(image.size()) + "\n");
  EXPECT_TRUE(sb_->read("/tmp/sim/sysupgrade.img") == image) << "the installed image differs";
  EXPECT_EQ(get("kiv_cloud.topic.a_old_ver"), "V1.2.3");
  for (const std::string& text : {log(), sb_->read("/tmp/kiv_cloud.out")}) {
    EXPECT_EQ(text.find(kFtpPassword), std::string::npos) << "the FTP password reached a log";
  }

  // The device comes back on the new version.
  sb_->write("/etc/ver", "V2.0.0\n");
  sb_->write("/var/log/KIV_CLOUD_LOG.log", "");
  ASSERT_EQ(ctl({"mqtt", "received", "clear"}).status, 0);
  logged_in();
  EXPECT_TRUE(eventually_published(
      a_line("000000", "00 00", R"({"f":"upReport","c":{"des":"upgrade success","status":0}})")))
      << published();
  EXPECT_EQ(get("kiv_cloud.topic.a_old_ver"), "none");
  // The start removed the image the installer had been given.
  EXPECT_TRUE(transfer_dirs(sb_->path("/tmp")).empty());
}

// A download shorter than the server announced is reported with status 2
// and installs nothing; the agent stays, and the next "up" is answered:
// with the running version, "same version" and the report of status 3.
TEST_F(CommandsThroughBroker, ShortDownloadAndSameVersionInstallNothing) {
  FtpServer::Options shorter;
  shorter.size_offset = 10;  // announces ten bytes more than it sends
  FtpServer ftp(shorter);
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  {
    std::ofstream(ftp.root() + "/fw.bin", std::ios::binary) << kImageMagic + pattern(100000, 5);
  }
  logged_in();
  const std::string up = R"({"f":"up","c":{"ver":"VER","ftp":)" +
                         server_object("kivtest", kFtpPassword, ftp.port(), "", "fw.bin") + "}}";
  auto with_version = [&](const std::string& ver) {
    std::string json = up;
    json.replace(json.find("VER"), 3, ver);
    return json;
  };

  std::string id = send_a("000043", with_version("V2.0.0"));
  EXPECT_TRUE(eventually_published(a_line("000043", id, R"({"f":"up","c":{},"e":0})"))) << published();
  EXPECT_TRUE(eventually_published(
      a_line("000000", id, R"({"f":"upReport","c":{"des":"UPDATE: CHECK_FILE_SIZE_FAILED","status":2}})")))
      << published() << log();

  id = send_a("000044", with_version("V1.2.3"));
  EXPECT_TRUE(eventually_published(a_line("000044", id, R"({"f":"up","c":{},"e":1,"i":"same version"})")))
      << "a failed upgrade lets the next one be answered\n"
      << published();
  EXPECT_TRUE(
      eventually_published(a_line("000000", id, R"({"f":"upReport","c":{"des":"same version","status":3}})")))
      << published();
  EXPECT_EQ(get("kiv_cloud.topic.a_old_ver"), "V1.2.3");

  EXPECT_FALSE(sb_->exists("/tmp/sim/sysupgrade.img"));
  EXPECT_FALSE(sb_->exists("/tmp/sim/sysupgrade.log")) << sb_->read("/tmp/sim/sysupgrade.log");
  EXPECT_FALSE(sb_->exists("/tmp/fw.bin"));
  EXPECT_TRUE(eventually([&] { return transfer_dirs(sb_->path("/tmp")).empty(); }, kWaitMs));
  EXPECT_TRUE(agent_->running());
}

// "up" whose file name names a file of the download directory: the device's
// identity package. The download lives in a directory of its own; refused
// by the image test, it goes, and the identity stays as it was.
TEST_F(CommandsThroughBroker, UpgradeNamedAsADeviceFileLeavesThatFileAlone) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  {
    std::ofstream(ftp.root() + "/kiv_info", std::ios::binary) << "not an image\n";
  }
  const std::string identity = sb_->read("/tmp/kiv_info");
  ASSERT_NE(identity.find(kSn), std::string::npos);
  logged_in();
  const std::string id = send_a("000045", R"({"f":"up","c":{"ver":"V2.0.0","ftp":)" +
                                              server_object("kivtest", kFtpPassword, ftp.port(), "", "kiv_info") +
                                              "}}");
  EXPECT_TRUE(eventually_published(a_line("000045", id, R"({"f":"up","c":{},"e":0})"))) << published();
  EXPECT_TRUE(eventually_published(
      a_line("000000", id, R"({"f":"upReport","c":{"des":"UPDATE: CHECK_IMAGE_FAILED","status":2}})")))
      << published() << log();
  EXPECT_TRUE(eventually([&] { return transfer_dirs(sb_->path("/tmp")).empty(); }, kWaitMs));
  EXPECT_EQ(sb_->read("/tmp/kiv_info"), identity);
  EXPECT_FALSE(sb_->exists("/tmp/sim/sysupgrade.img"));
  EXPECT_TRUE(agent_->running());
}

// "up" orders refused before any transfer (incomplete or unsafe) store no
// old version: the next login reports no upgrade outcome.
TEST_F(CommandsThroughBroker, RefusedUpgradeOrderLeavesNoOutcomeForTheNextLogin) {
  logged_in();
  struct Case {
    const char* ftp;  // the ftp object
    const char* info;
  };
  const Case cases[] = {
      {R"({"user":"u","pass":"p-word-1","path":"","fileName":"fw.bin"})", "no host/port"},
      {R"({"user":"u","pass":"p-word-2","host":"127.0.0.1:21","fileName":"fw.bin"})", "no path"},
      {R"({"user":"u","pass":"p-word-3","host":"127.0.0.1:21","path":""})", "no fileName"},
      {R"({"user":"u","pass":"p-word-4","host":"127.0.0.1:21","path":"","fileName":"../kiv_info"})",
       "bad fileName"},
  };
  int number = 46;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    const std::string n = "0000" + std::to_string(number++);
    const std::string id = send_a(n, R"({"f":"up","c":{"ver":"V2.0.0","ftp":)" + std::string(c.ftp) + "}}");
    EXPECT_TRUE(eventually_published(a_line(n, id, R"({"f":"up","c":{},"e":1,"i":")" + std::string(c.info) + "\"}")))
        << published();
    EXPECT_TRUE(eventually_published(a_line(
        "000000", id, R"({"f":"upReport","c":{"des":")" + std::string(c.info) + R"(","status":3}})")))
        << published();
  }
  EXPECT_EQ(get("kiv_cloud.topic.a_old_ver"), "");

  agent_->stop();
  sb_->write("/var/log/KIV_CLOUD_LOG.log", "");
  ASSERT_EQ(ctl({"mqtt", "received", "clear"}).status, 0);
  logged_in();
  // The outcome goes before the correct report, which the login waited for.
  EXPECT_EQ(published().find("upgrade fail"), std::string::npos) << published();
  EXPECT_EQ(published().find("/a/" + kSn + "/000000/u"), std::string::npos) << published();
}

// "ulf" with an "ftp" object and with an "sftp" object: the archive of the
// log directory reaches the server, where tar finds the logs in it.
TEST_F(CommandsThroughBroker, LogArchiveUploadedOverFtpAndSftp) {
  const std::string marker = "Dec 13 06:00:01 e2e: link up\n" + std::string(3000, 'l') + "\n";
  sb_->write("/tmp/log/kiv/E2E.log", marker);
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  fs::create_directories(ftp.root() + "/logs");
  SftpServer sftp;
  if (sftp.ok()) {
    // The server's host key checked, the user's key offered.
    sb_->write("/etc/kiv_cloud/id_key", kiv::test::run({"cat", sftp.key_file()}).out);
    sb_->write("/etc/kiv_cloud/known_hosts", kiv::test::run({"cat", sftp.known_hosts()}).out);
    sb_->write("/etc/config/kiv_cloud", sb_->read("/etc/config/kiv_cloud") +
                                            "\nconfig path 'path'\n"
                                            "\toption ssh_key_file '/etc/kiv_cloud/id_key'\n"
                                            "\toption ssh_known_hosts '/etc/kiv_cloud/known_hosts'\n");
  }
  logged_in();

  struct Case {
    const char* object;
    std::string server;  // the object's JSON
    std::string dir;     // where the archive lands
  };
  std::vector<Case> cases = {{"ftp", server_object("kivtest", kFtpPassword, ftp.port(), "logs/"), ftp.root() + "/logs"}};
  if (sftp.ok()) {
    cases.push_back({"sftp", server_object(sftp.user(), "unused", sftp.port(), sftp.files() + "/"), sftp.files()});
  }
  int number = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const std::string n = "0000" + std::to_string(number++);
    const std::string id = send_a(n, R"({"f":"ulf","c":{")" + std::string(c.object) + R"(":)" + c.server + "}}");
    EXPECT_TRUE(eventually_published(a_line(n, id, R"({"f":"ulf","c":{},"e":0})"))) << published();
    EXPECT_TRUE(eventually_published(a_line("000003", id, R"({"f":"ulfReport","c":{"des":"get:0","status":0}})")))
        << published() << log();
    EXPECT_EQ(uploaded_marker(c.dir), marker);
    EXPECT_TRUE(eventually([&] { return !archive_left_behind(); }, kWaitMs));
  }
  if (!sftp.ok()) GTEST_SKIP() << "FTP only: " << sftp.why();
  EXPECT_TRUE(agent_->running());
}

// "ulf" orders in the same second, each to a remote directory of its own:
// every archive is packed into a file of its own and arrives whole. At most
// three upload at once; the others are answered at once and wait their
// turn.
TEST_F(CommandsThroughBroker, LogUploadsSideBySideEachWithItsOwnArchive) {
  FtpServer::Options slow;
  slow.upload_rate = 20000;  // bytes a second: each upload takes seconds
  FtpServer ftp(slow);
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  big_logs(100000);
  const std::string marker = sb_->read("/tmp/log/kiv/E2E.log");
  constexpr int kOrders = 5;
  for (int i = 0; i < kOrders; ++i) fs::create_directories(ftp.root() + "/logs" + std::to_string(i));
  logged_in();

  std::vector<std::string> ids;
  for (int i = 0; i < kOrders; ++i) {
    ids.push_back(send_a("00008" + std::to_string(i),
                         ulf_command(server_object("kivtest", kFtpPassword, ftp.port(), "logs" + std::to_string(i) + "/"))));
  }
  for (int i = 0; i < kOrders; ++i) {
    EXPECT_TRUE(eventually_published(a_line("00008" + std::to_string(i), ids[i], R"({"f":"ulf","c":{},"e":0})")))
        << published();
  }
  // How many uploads were under way at once, and how many local archives
  // existed at once (one a transfer, whatever their names).
  size_t most = 0, most_archives = 0;
  auto archives = [&] {
    size_t n = 0;
    const std::string tmp = sb_->path("/tmp");
    for (const auto& name : names_in(tmp)) n += name.ends_with(".tar.gz") ? 1 : 0;
    for (const auto& dir : transfer_dirs(tmp)) {
      for (const auto& name : names_in(tmp + "/" + dir)) n += name.ends_with(".tar.gz") ? 1 : 0;
    }
    return n;
  };
  // What the agent publishes for people watching: uploads running and waiting.
  auto stat = [&](const std::string& key) {
    const std::string text = sb_->read("/tmp/kiv_stats/kiv_cloud");
    const size_t at = text.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 2);
  };
  int most_running_shown = 0, most_waiting_shown = 0;
  const bool all_reported = eventually(
      [&] {
        most = std::max(most, transfer_dirs(sb_->path("/tmp")).size());
        most_archives = std::max(most_archives, archives());
        most_running_shown = std::max(most_running_shown, stat("uploads_running"));
        most_waiting_shown = std::max(most_waiting_shown, stat("uploads_waiting"));
        for (const auto& id : ids) {
          if (!was_published(a_line("000003", id, R"({"f":"ulfReport","c":{"des":"get:0","status":0}})"))) return false;
        }
        return true;
      },
      4 * kWaitMs);
  EXPECT_TRUE(all_reported) << published() << log();
  EXPECT_LE(most, 3u);
  EXPECT_EQ(most_archives, 3u);
  EXPECT_EQ(count(log(), "log upload waits for its turn"), 2u) << log();
  EXPECT_EQ(most_running_shown, 3);
  EXPECT_GE(most_waiting_shown, 1);
  EXPECT_TRUE(eventually([&] { return stat("uploads_running") == 0 && stat("uploads_waiting") == 0; }, kWaitMs))
      << sb_->read("/tmp/kiv_stats/kiv_cloud");
  for (int i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uploaded_marker(ftp.root() + "/logs" + std::to_string(i)), marker);
  }
  EXPECT_TRUE(eventually([&] { return !archive_left_behind(); }, kWaitMs));
}

// The agent killed while a download and an upload run: what they left in
// /tmp (RAM on the router) is removed when it starts again, and nothing
// else is.
TEST_F(CommandsThroughBroker, WhatAKilledAgentLeftIsRemovedAtTheNextStart) {
  FtpServer::Options stalled;
  stalled.stall = true;
  FtpServer images(stalled);
  ASSERT_TRUE(images.ok()) << images.why();
  {
    std::ofstream(images.root() + "/fw.bin", std::ios::binary) << kImageMagic + pattern(4000000, 9);
  }
  FtpServer::Options slow;
  slow.upload_rate = 10000;
  FtpServer logs(slow);
  ASSERT_TRUE(logs.ok()) << logs.why();
  big_logs(300000);
  // Names like the agent's that are not its own.
  sb_->write("/tmp/.kiv_cloud_xfer.notours/keep", "x");
  sb_->write("/tmp/.kiv_cloud_xfer.abc", "x");
  // Pauses undivided: the stalled download waits a full minute.
  logged_in(1);
  send_a("000090", R"({"f":"up","c":{"ver":"V2.0.0","ftp":)" +
                       server_object("kivtest", kFtpPassword, images.port(), "", "fw.bin") + "}}");
  send_a("000091", ulf_command(server_object("kivtest", kFtpPassword, logs.port(), "")));
  auto holds = [&](const std::string& dir, const char* what) {
    for (const auto& name : names_in(sb_->path("/tmp/" + dir))) {
      if (name.find(what) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string> left;
  ASSERT_TRUE(eventually(
      [&] {
        left = transfer_dirs(sb_->path("/tmp"));
        bool download = false, archive = false;
        for (const auto& d : left) {
          download = download || holds(d, ".kiv_download.");
          archive = archive || holds(d, ".tar.gz");
        }
        return download && archive;
      },
      kWaitMs))
      << log();
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->wait_exit(kWaitMs).has_value());
  ASSERT_EQ(transfer_dirs(sb_->path("/tmp")).size(), 2u);

  sb_->write("/var/log/KIV_CLOUD_LOG.log", "");
  logged_in();
  EXPECT_TRUE(transfer_dirs(sb_->path("/tmp")).empty()) << log();
  EXPECT_EQ(count(log(), "left by an earlier run"), 2u) << log();
  EXPECT_EQ(sb_->read("/tmp/.kiv_cloud_xfer.notours/keep"), "x");
  EXPECT_EQ(sb_->read("/tmp/.kiv_cloud_xfer.abc"), "x");
  EXPECT_TRUE(sb_->exists("/tmp/kiv_info"));
}

// "owp" from the cloud: kiv_cloud asks the running kiv_owp, which opens its
// tunnel to the server the command names and registers; the answer carries
// "e":0 and a browser reaches the device's web server through the tunnel.
TEST_F(CommandsThroughBroker, OwpOpensTheTunnelForTheBrowser) {
  start_tunnel_service();
  if (IsSkipped() || HasFatalFailure()) return;
  int tunnel = 0, http = 0;
  tunnel_ports(tunnel, http);
  ASSERT_GT(tunnel, 0);
  // Pauses undivided: the agent waits for the tunnel service as long as on
  // the device.
  logged_in(1);
  const std::string id = send_a("000070", owp_command("e2e-session-0001", tunnel));
  EXPECT_TRUE(eventually_published(a_line("000070", id, R"({"f":"owp","c":{},"e":0,"i":"info"})"))) << published();
  EXPECT_NE(devices().find("state=registered current sn=" + kSn + " session=e2e-session-0001"), std::string::npos)
      << devices();

  const auto page = fetch(http, "/index.html");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, page_);
  const auto blob = fetch(http, "/blob.bin");
  EXPECT_EQ(blob.status, 0) << blob.err;
  EXPECT_EQ(blob.out.size(), blob_.size());
  EXPECT_TRUE(blob.out == blob_) << "the file arrived changed";
  EXPECT_TRUE(agent_->running());
}

// "owp" that cannot be served is answered "e":1 within the agent's wait:
// no tunnel service at all, a server that never answers the register, and a
// service that does not answer in time. The late answer (a failure) of the
// last one is not taken for the next request, which opens the tunnel.
TEST_F(CommandsThroughBroker, OwpFailuresAnswerErrorAndALateAnswerIsSkipped) {
  int tunnel = 0, http = 0;
  tunnel_ports(tunnel, http);
  ASSERT_GT(tunnel, 0);
  logged_in(1);
  const std::string refused = R"({"f":"owp","c":{},"e":1,"i":"info"})";

  std::string id = send_a("000071", owp_command("no-service", tunnel));
  EXPECT_TRUE(eventually_published(a_line("000071", id, refused))) << published();
  EXPECT_NE(log().find("owp: the tunnel service is not there"), std::string::npos) << log();

  start_tunnel_service();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(ctl({"tunnel", "register", "silent"}).status, 0);
  id = send_a("000072", owp_command("silent-server", tunnel));
  EXPECT_TRUE(eventually_published(a_line("000072", id, refused))) << published();
  EXPECT_TRUE(eventually([this] { return owp_log().find("register tcp pipe fail.") != std::string::npos; }, kWaitMs));
  EXPECT_NE(devices().find("session=silent-server registers=3"), std::string::npos) << devices();

  // The service stopped: the request waits in its queue past the agent's
  // wait. Resumed, the service tries that tunnel, fails, and its answer (0)
  // reaches the agent's queue late.
  ASSERT_EQ(::kill(owp_->pid(), SIGSTOP), 0);
  id = send_a("000073", owp_command("late-session", tunnel));
  const bool late_refused = eventually_published(a_line("000073", id, refused));
  ASSERT_EQ(::kill(owp_->pid(), SIGCONT), 0);
  EXPECT_TRUE(late_refused) << published();
  EXPECT_TRUE(eventually([this] { return count(owp_log(), "register tcp pipe fail.") == 2; }, kWaitMs)) << owp_log();
  EXPECT_NE(devices().find("session=late-session registers=3"), std::string::npos) << devices();

  // The next request is decided by its own answer, not the late one.
  ASSERT_EQ(ctl({"tunnel", "register", "answer"}).status, 0);
  id = send_a("000074", owp_command("fresh-session", tunnel));
  EXPECT_TRUE(eventually_published(a_line("000074", id, R"({"f":"owp","c":{},"e":0,"i":"info"})"))) << published();
  EXPECT_TRUE(eventually([this] { return devices().find("current sn=" + kSn + " session=fresh-session") != std::string::npos; },
                         kWaitMs))
      << devices();
  const auto page = fetch(http, "/index.html");
  EXPECT_EQ(page.out, page_) << page.err;
  EXPECT_TRUE(agent_->running());
}

}  // namespace
