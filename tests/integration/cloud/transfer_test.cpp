// Upgrade and log upload against real servers: pyftpdlib and OpenSSH's sshd
// started as children on loopback. The threads' final reports and the event
// that ends the process are recorded in place of the worker queue.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../unit/cloud/cloud_test_env.h"
#include "ftp_server.h"
#include "kiv/log.h"
#include "kiv/process.h"
#include "sftp_server.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::FtpServer;
using kiv::test::SftpServer;

struct Report {
  std::string name;
  int status;
  std::string des;
};

// What the threads hand on: reports and control events, in order.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Report> reports;
  std::vector<long> events;
  std::string topic;
};
Recorder rec;

// Hook for a thread's final report. It copies name and des into owned strings, so both must be
// non-null C strings. It also keeps the request's topic and wakes run(). It always returns 0.
int record_report(const kiv::cloud::CloudRecord& req, const char* name, int status, const char* des) {
  std::lock_guard<std::mutex> lock(rec.m);
  rec.reports.push_back({name, status, des});
  rec.topic = req.topic;
  rec.cv.notify_all();
  return 0;
}

// Hook for the event that would end the process. The event is only appended, so the test process
// keeps running, and the waiter in run() is woken.
int record_event(long type) {
  std::lock_guard<std::mutex> lock(rec.m);
  rec.events.push_back(type);
  rec.cv.notify_all();
  return 0;
}

// The first image bytes the platform's image test looks for.
const std::string kImageMagic("\x27\x05\x19\x56", 4);
// The password the tests send for user kivtest. Cases that expect a successful login rely on the
// server accepting it. It is also searched for in the agent's log to show it never appears in
// plain.
const std::string kPassword = "ftp-test-Pw7";

// A missing or unreadable file gives an empty string, because the stream simply fails and nothing
// is copied.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parent directories are created first, so callers can name any depth under the server root. An
// existing file is overwritten.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every name in a directory.
std::vector<std::string> listing(const std::string& dir) {
  // With the error_code overload, a missing directory yields an empty list instead of throwing.
  // Sorting makes comparisons independent of directory order.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Removes everything in a directory.
void empty_dir(const std::string& dir) {
  // Errors are ignored and the directory itself stays, so later listings still find it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

class Transfer : public ::testing::Test {
 protected:
  // Points the download directory at /tmp/dl, the archive directory at /tmp/out and the collected
  // logs at /tmp/log. a_old_ver starts as 'none' so the upgrade test can see it replaced. The
  // hostname Router7 is what uploaded archive names begin with.
  void SetUp() override {
    cloud_test::use_agent_library_fast();
    cloud_test::lay_out_device(
        sb_, cloud_test::cloud_config("", "\toption a_old_ver 'none'\n"
                                          "\nconfig path 'path'\n\toption ftp_bin_path '/tmp/dl'\n"
                                          "\toption ftp_log_path '/tmp/out'\n"
                                          "\toption ftp_log_get_path '/tmp/log'\n"));
    sb_.write("/etc/config/system", "\nconfig system\n\toption hostname 'Router7'\n");
    fs::create_directories(sb_.path("/tmp/dl"));
    fs::create_directories(sb_.path("/tmp/out"));
    {
      // Cleared under the lock before the hooks go in, so nothing from an earlier test is counted.
      std::lock_guard<std::mutex> lock(rec.m);
      rec.reports.clear();
      rec.events.clear();
    }
    kiv::cloud::set_transfer_hooks({record_report, record_event});
  }

  // Waits up to 120 s for is_upgrade to fall to 0 before the hooks are removed.
  void TearDown() override {
    // A thread still running would report into the next test: wait it out.
    ASSERT_TRUE(kiv::test::eventually([] { return kiv::cloud::is_upgrade.load() == 0; }, 120000));
    kiv::cloud::reset_transfer_hooks();
  }

  // The SSH settings name system paths: the key and the known hosts are
  // copied into the device's /etc/kiv_cloud.
  void use_ssh(const SftpServer& sftp, const std::string& known_hosts) {
    // Appends to the config SetUp wrote, so it must follow SetUp. A second call without a fresh
    // SetUp would append the options twice. An empty known_hosts adds only the key option.
    std::string cfg = slurp(sb_.path("/etc/config/kiv_cloud"));
    sb_.write("/etc/kiv_cloud/id_key", slurp(sftp.key_file()));
    cfg += "\toption ssh_key_file '/etc/kiv_cloud/id_key'\n";
    if (!known_hosts.empty()) {
      sb_.write("/etc/kiv_cloud/known_hosts", slurp(known_hosts));
      cfg += "\toption ssh_known_hosts '/etc/kiv_cloud/known_hosts'\n";
    }
    sb_.write("/etc/config/kiv_cloud", cfg);
  }

  static std::string server_json(const char* object, const std::string& user,
                                 const std::string& pass, int port, const std::string& path,
                                 const std::string& file_name) {
    std::string j = std::string("\"") + object + "\":{\"user\":\"" + user + "\",\"pass\":\"" +
                    pass + "\",\"host\":\"127.0.0.1:" + std::to_string(port) +
                    "\",\"path\":\"" + path + "\"";
    if (!file_name.empty()) j += ",\"fileName\":\"" + file_name + "\"";
    return j + "}";
  }

  // Runs one command through its handler and thread; the reports it made.
  std::vector<Report> run(bool upgrade, const std::string& c_json, size_t reports_expected) {
    // The deleter frees the parsed command on every return path, including the early one after a
    // handler error.
    std::unique_ptr<cJSON, void (*)(cJSON*)> c(cJSON_Parse(c_json.c_str()), cJSON_Delete);
    EXPECT_NE(c, nullptr) << c_json;
    kiv::cloud::FileServer server{};
    // error starts at -1, so a handler that never sets it fails the check below. info receives the
    // handler's message, at most 50 bytes.
    int error = -1;
    char info[50] = {};
    if (upgrade) {
      kiv::cloud::topica_deal_up(c.get(), server, error, info, sizeof info);
    } else {
      kiv::cloud::topica_deal_ulf(c.get(), server, error, info, sizeof info);
    }
    EXPECT_EQ(error, 0) << info;
    // After a handler error no thread is started, so there is nothing to wait for.
    if (error != 0) return {};
    kiv::cloud::CloudRecord req{};
    // The request carries message id 000042 on the test SN's topic. record_report keeps req.topic,
    // and the check after the wait shows the report answered this request.
    std::snprintf(req.topic, sizeof req.topic, "/a/%s/000042/d", cloud_test::kSn);
    EXPECT_EQ(upgrade ? kiv::cloud::start_upgrade(server, req) : kiv::cloud::start_log_upload(server, req), 0);
    std::unique_lock<std::mutex> lock(rec.m);
    // Waits at most 120 s. It stops once enough reports arrived and either the last report is
    // final or an event came. Example: a good upgrade sends upReport status 1 and then kMsgForbid,
    // ending on the event; a status 2 report ends the wait alone. On timeout, whatever was
    // recorded is returned and the callers' size checks fail.
    rec.cv.wait_for(lock, std::chrono::seconds(120), [&] {
      // An accepted upgrade ends with its event, anything else with a report.
      bool ended = !rec.reports.empty() &&
                   (rec.reports.back().status != 1 || rec.reports.back().name != "upReport");
      return rec.reports.size() >= reports_expected && (ended || !rec.events.empty());
    });
    EXPECT_EQ(rec.topic, req.topic);
    // The copy is taken under the lock, which is then released so the polling below does not block
    // the hooks.
    std::vector<Report> reports = rec.reports;
    lock.unlock();
    // The thread's last steps follow its report: the upgrade flag is
    // cleared, the log archive removed.
    EXPECT_TRUE(kiv::test::eventually(
        [&] { return upgrade ? kiv::cloud::is_upgrade.load() == 0 : listing(sb_.path("/tmp/out")).empty(); },
        60000));
    return reports;
  }

  // An upgrade command: ver V2.0.0 plus one server object. Password and user default to kPassword
  // and kivtest.
  std::string up(const char* object, int port, const std::string& path, const std::string& file,
                 const std::string& pass = kPassword, const std::string& user = "kivtest") {
    return "{\"ver\":\"V2.0.0\"," + server_json(object, user, pass, port, path, file) + "}";
  }

  // The image the simulated installer keeps under /tmp/sim.
  std::string installed() const { return sb_.read("/tmp/sim/sysupgrade.img"); }
  std::vector<long> events() {
    std::lock_guard<std::mutex> lock(rec.m);
    return rec.events;
  }

  // Maps device paths such as /tmp/dl into the test's own tree.
  kiv::test::Sandbox sb_;
};

TEST_F(Transfer, UpgradeOverFtpDownloadsChecksAndInstalls) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  // A name with characters that mean something in a URL or to FTP.
  const std::string name = "fw 2.0#1;type=a.bin";
  // Starts with kImageMagic so the platform's image test accepts it, then adds 300000 filler
  // bytes.
  const std::string image = kImageMagic + std::string(300000, 'x') + "end";
  put(ftp.root() + "/firmware/" + name, image);

  auto reports = run(true, up("ftp", ftp.port(), "firmware/", name), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "upReport");
  EXPECT_EQ(reports[0].status, 1);
  EXPECT_EQ(reports[0].des, "UPDATE[0]:GET_FILE_OK");
  // Exactly one event: kMsgForbid, which follows the status 1 report.
  EXPECT_EQ(events(), std::vector<long>{kiv::cloud::kMsgForbid});
  // Compared inside EXPECT_TRUE, so a mismatch prints no 300000-byte diff.
  EXPECT_TRUE(installed() == image);
  // The image keeps its name in a directory of the transfer's own, where
  // the installer was told to find it.
  const auto dl = listing(sb_.path("/tmp/dl"));
  ASSERT_EQ(dl.size(), 1u);
  // The only entry is the transfer's own directory, recognised by is_transfer_dir_name.
  EXPECT_TRUE(kiv::cloud::is_transfer_dir_name(dl[0])) << dl[0];
  const std::string local = sb_.path("/tmp/dl/" + dl[0] + "/" + name);
  // The installer first tests, then installs the same local path, and the install line carries the
  // byte count.
  EXPECT_EQ(sb_.read("/tmp/sim/sysupgrade.log"),
            "tested " + local + "\ninstalled " + local + " " + std::to_string(image.size()) + "\n");
  EXPECT_EQ(listing(sb_.path("/tmp/dl/" + dl[0])), std::vector<std::string>{name});
  // After a good upgrade, a_old_ver no longer reads 'none' but 'V1.2.3'.
  EXPECT_EQ(sb_.read("/etc/config/kiv_cloud").find("a_old_ver 'V1.2.3'") != std::string::npos, true);
  // The password never reaches a log line.
  EXPECT_EQ(sb_.read("/var/log/KIV_CLOUD_LOG.log").find(kPassword), std::string::npos);
}

TEST_F(Transfer, ImageSizeLimitIsExact) {
  struct Case {
    long size;
    int status;
    const char* des;
  };
  // The limit is inclusive: 32000000 bytes is accepted, and one byte more is refused with status
  // 2.
  for (const Case c : {Case{32000000, 1, "UPDATE[0]:GET_FILE_OK"},
                       Case{32000001, 2, "file size over max size"}}) {
    SCOPED_TRACE(c.size);
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.reports.clear();
      rec.events.clear();
    }
    ::unlink(sb_.path("/tmp/sim/sysupgrade.img").c_str());
    FtpServer ftp;
    ASSERT_TRUE(ftp.ok()) << ftp.why();
    // Sparse on the server's side: the header, then holes.
    const std::string file = ftp.root() + "/big.bin";
    put(file, kImageMagic);
    // truncate extends the file to exactly c.size bytes after the magic header.
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);

    auto reports = run(true, up("ftp", ftp.port(), "", "big.bin"), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, c.status);
    EXPECT_EQ(reports[0].des, c.des);
    if (c.status == 1) {
      struct stat st {};
      ASSERT_EQ(::stat(sb_.path("/tmp/sim/sysupgrade.img").c_str(), &st), 0);
      // The size is checked instead of the content, to avoid reading 32 MB.
      EXPECT_EQ(st.st_size, c.size);
    } else {
      EXPECT_FALSE(sb_.exists("/tmp/sim/sysupgrade.img"));
      // Refused on the announced length: the file was never fetched.
      EXPECT_EQ(ftp.log().find("RETR"), std::string::npos) << ftp.log();
      EXPECT_TRUE(listing(sb_.path("/tmp/dl")).empty());
    }
    // The accepted case leaves a transfer directory behind, so the next case starts from an empty
    // /tmp/dl.
    empty_dir(sb_.path("/tmp/dl"));
  }
}

TEST_F(Transfer, FailedDownloadsReportStatusTwoAndLeaveNothingInstallable) {
  struct Case {
    const char* what;
    FtpServer::Options opt;
    std::string content;
    std::string file;
    std::string pass;
    const char* des;
  };
  FtpServer::Options shorter;
  shorter.size_offset = 10;  // announces more than it sends
  FtpServer::Options longer;
  longer.size_offset = -10;  // sends more than it announced
  FtpServer::Options stalled;
  // The expected outcome for a stalled server is the timeout report below.
  stalled.stall = true;
  const std::string good = kImageMagic + std::string(100000, 'y');
  // Each case must end with status 2 and its des. Transfer failures carry a bracketed code; size
  // and image checks carry none.
  const Case cases[] = {
      {"short download", shorter, good, "fw.bin", kPassword, "UPDATE: CHECK_FILE_SIZE_FAILED"},
      {"long download", longer, good, "fw.bin", kPassword, "UPDATE: CHECK_FILE_SIZE_FAILED"},
      {"stalled server", stalled, good, "fw.bin", kPassword, "UPDATE[28]:OPERATION_TIMEDOUT"},
      {"wrong password", {}, good, "fw.bin", "wrong-pw", "UPDATE[67]:LOGIN_DENIED"},
      {"missing file", {}, good, "other.bin", kPassword, "UPDATE[78]:REMOTE_FILE_NOT_FOUND"},
      {"image refused by the platform", {}, "not an image", "fw.bin", kPassword,
       "UPDATE: CHECK_IMAGE_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.reports.clear();
      rec.events.clear();
    }
    // A fresh server per case, carrying that case's options.
    FtpServer ftp(c.opt);
    ASSERT_TRUE(ftp.ok()) << ftp.why();
    // fw.bin is always served; the missing-file case asks for other.bin instead.
    put(ftp.root() + "/fw.bin", c.content);
    auto reports = run(true, up("ftp", ftp.port(), "", c.file, c.pass), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "upReport");
    EXPECT_EQ(reports[0].status, 2);
    EXPECT_EQ(reports[0].des, c.des);
    // No failure reaches the step that sends the event.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(sb_.exists("/tmp/sim/sysupgrade.img"));
    // A failed download leaves no transfer directory behind.
    EXPECT_TRUE(listing(sb_.path("/tmp/dl")).empty());
  }
  // Checked after all six cases, the wrong-password one included.
  EXPECT_EQ(sb_.read("/var/log/KIV_CLOUD_LOG.log").find(kPassword), std::string::npos);
}

// A file name from the cloud that names a file of the download directory
// (here the identity package) leaves that file as it was, whatever becomes
// of the download.
TEST_F(Transfer, DownloadNeverTouchesAFileOfTheSameName) {
  struct Case {
    const char* what;
    long size_offset;
    std::string served;
    int status;
  };
  const std::string image = kImageMagic + std::string(50000, 'i');
  // Two failing outcomes and one success, each downloading a file named like the identity package.
  const Case cases[] = {
      {"image refused by the platform", 0, "not an image", 2},
      {"short download", 10, image, 2},
      {"image installed", 0, image, 1},
  };
  const std::string identity = "\nconfig info 'info'\n\toption sn 'KEEPME'\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.reports.clear();
      rec.events.clear();
    }
    // Each case starts from the identity file alone.
    empty_dir(sb_.path("/tmp/dl"));
    sb_.write("/tmp/dl/kiv_info", identity);
    FtpServer::Options opt;
    opt.size_offset = c.size_offset;
    FtpServer ftp(opt);
    ASSERT_TRUE(ftp.ok()) << ftp.why();
    put(ftp.root() + "/kiv_info", c.served);
    auto reports = run(true, up("ftp", ftp.port(), "", "kiv_info"), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, c.status) << reports[0].des;
    // Whatever the status, the identity file keeps its content, because the download goes into its
    // own directory.
    EXPECT_EQ(sb_.read("/tmp/dl/kiv_info"), identity);
    const auto left = listing(sb_.path("/tmp/dl"));
    if (c.status == 1) {
      EXPECT_TRUE(installed() == image);
      EXPECT_EQ(left.size(), 2u);  // the identity and the installed image's directory
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"kiv_info"});
    }
  }
}

// The server's password is masked in every line the transfer writes (here
// it is part of the file name, so the download's own log lines carry it),
// and registered only while a transfer runs.
TEST_F(Transfer, PasswordIsMaskedWhileItsTransferRuns) {
  const std::string pass = "Sec-ret-Pw-4711";
  FtpServer::Options opt;
  opt.password = pass;
  FtpServer ftp(opt);
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  fs::create_directories(ftp.root() + "/logs");
  // The password becomes part of the remote file name, so the download's log lines would carry it.
  put(ftp.root() + "/" + pass + ".bin", "not an image");
  // The secret count before any transfer. Each case must return to it once its thread is done.
  const size_t secrets = kiv::log_secret_count();
  struct Case {
    const char* what;
    bool upgrade;
    std::string c_json;
  };
  const Case cases[] = {
      {"download of a refused image", true, up("ftp", ftp.port(), "", pass + ".bin", pass)},
      {"missing file", true, up("ftp", ftp.port(), "", "none-" + pass, pass)},
      {"log upload", false, "{" + server_json("ftp", "kivtest", pass, ftp.port(), "logs/", "") + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(rec.m);
      // Only the reports are cleared; none of these cases checks the events.
      rec.reports.clear();
    }
    auto reports = run(c.upgrade, c.c_json, 1);
    ASSERT_EQ(reports.size(), 1u);
    // Polled, because the password is unregistered after the report is sent.
    EXPECT_TRUE(kiv::test::eventually([&] { return kiv::log_secret_count() == secrets; }, 60000))
        << kiv::log_secret_count() << " secrets, " << secrets << " before";
  }
  const std::string log = sb_.read("/var/log/KIV_CLOUD_LOG.log");
  EXPECT_EQ(log.find(pass), std::string::npos) << log;
  EXPECT_NE(log.find("/******.bin"), std::string::npos) << log;
  EXPECT_NE(log.find("none-******"), std::string::npos) << log;
}

TEST_F(Transfer, UpgradeOverSftpChecksTheHostKey) {
  SftpServer sftp;
  // Skipped, not failed, when the SSH server cannot be started here.
  if (!sftp.ok()) GTEST_SKIP() << sftp.why();
  const std::string image = kImageMagic + std::string(200000, 's');
  put(sftp.files() + "/fw.bin", image);

  // A known-hosts file that lists another key for this server.
  const std::string wrong = sftp.files() + "/wrong_known_hosts";
  put(wrong, "[127.0.0.1]:" + std::to_string(sftp.port()) +
                 " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBf4Q+lwLGAlxnyX7M5NZGOUlyR1Gu1vGKd7xdK3EFQs\n");
  use_ssh(sftp, wrong);
  // Sends the password "x". The second run succeeds with the same "x", so the login does not
  // depend on it.
  auto reports = run(true, up("sftp", sftp.port(), sftp.files() + "/", "fw.bin", "x", sftp.user()), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, 2);
  EXPECT_EQ(reports[0].des, "UPDATE[60]:PEER_FAILED_VERIFICATION") << sftp.log();
  EXPECT_FALSE(sb_.exists("/tmp/sim/sysupgrade.img"));

  {
    std::lock_guard<std::mutex> lock(rec.m);
    rec.reports.clear();
  }
  // Empties the config and reruns SetUp, which rewrites it, clears the recorder and reinstalls the
  // hooks. This keeps the first run's SSH options from being appended twice.
  sb_.write("/etc/config/kiv_cloud", "");
  SetUp();
  use_ssh(sftp, sftp.known_hosts());
  reports = run(true, up("sftp", sftp.port(), sftp.files() + "/", "fw.bin", "x", sftp.user()), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, 1) << reports[0].des << sftp.log();
  EXPECT_TRUE(installed() == image);
}

class LogUpload : public Transfer {
 protected:
  // Writes two logs under /tmp/log, the ftp_log_get_path the archive is built from.
  void SetUp() override {
    Transfer::SetUp();
    sb_.write("/tmp/log/messages", "Dec 13 boot\nDec 13 link up\n");
    sb_.write("/tmp/log/kiv/KIV_DTU.log", "dtu line\n");
  }

  // A log upload command: one server object with no fileName.
  std::string ulf(const char* object, int port, const std::string& path,
                  const std::string& pass = kPassword, const std::string& user = "kivtest") {
    return "{" + server_json(object, user, pass, port, path, "") + "}";
  }

  // The members of an uploaded archive, found in dir.
  std::string members(const std::string& dir) {
    // Expects exactly one file, named Router7_LOG_<SN>_…tar.gz. Its member list comes from tar
    // -tzf, and an empty string is returned on any other count.
    auto names = listing(dir);
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return {};
    EXPECT_TRUE(names[0].starts_with(std::string("Router7_LOG_") + cloud_test::kSn + "_"))
        << names[0];
    EXPECT_TRUE(names[0].ends_with(".tar.gz")) << names[0];
    kiv::RunResult r = kiv::run_program({"tar", "-tzf", dir + "/" + names[0]});
    EXPECT_TRUE(r.ok());
    return r.output;
  }
};

TEST_F(LogUpload, ArchiveOfTheLogsReachesTheFtpServer) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  fs::create_directories(ftp.root() + "/logs");
  auto reports = run(false, ulf("ftp", ftp.port(), "logs/"), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "ulfReport");
  EXPECT_EQ(reports[0].status, 0);
  // A good upload reports status 0 with des "get:0".
  EXPECT_EQ(reports[0].des, "get:0");
  const std::string m = members(ftp.root() + "/logs");
  EXPECT_NE(m.find("tmp/log/messages"), std::string::npos) << m;
  EXPECT_NE(m.find("tmp/log/kiv/KIV_DTU.log"), std::string::npos) << m;
  // The local archive is removed after the upload.
  EXPECT_TRUE(listing(sb_.path("/tmp/out")).empty());
}

TEST_F(LogUpload, ArchiveGoesOverSftpWhenTheCommandNamesSftp) {
  SftpServer sftp;
  if (!sftp.ok()) GTEST_SKIP() << sftp.why();
  use_ssh(sftp, sftp.known_hosts());
  // "unused" goes in as the password, and the login still has to succeed.
  auto reports = run(false, ulf("sftp", sftp.port(), sftp.files() + "/", "unused", sftp.user()), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, 0) << reports[0].des << sftp.log();
  const std::string m = members(sftp.files());
  EXPECT_NE(m.find("tmp/log/messages"), std::string::npos) << m;
  EXPECT_TRUE(listing(sb_.path("/tmp/out")).empty());
}

TEST_F(LogUpload, FailedUploadReportsStatusOneAndRemovesTheArchive) {
  FtpServer ftp;
  ASSERT_TRUE(ftp.ok()) << ftp.why();
  struct Case {
    std::string path;
    std::string pass;
    const char* des;
  };
  // Upload failures report status 1, unlike the status 2 of upgrades; des carries the transfer's
  // code.
  for (const Case& c : {Case{"logs/", "wrong-pw", "get:67"},
                        Case{"no/such/dir/", kPassword, "get:9"}}) {
    SCOPED_TRACE(c.des);
    {
      std::lock_guard<std::mutex> lock(rec.m);
      rec.reports.clear();
    }
    auto reports = run(false, ulf("ftp", ftp.port(), c.path, c.pass), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, 1);
    EXPECT_EQ(reports[0].des, c.des);
    // A failed upload also removes the archive.
    EXPECT_TRUE(listing(sb_.path("/tmp/out")).empty());
  }
}

}  // namespace
