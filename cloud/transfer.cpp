// Remote upgrade and log upload: the "up" and "ulf" handlers, the detached
// threads that download and install an image or pack and upload the logs,
// and their outcome reports.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/text.h"
#include "kiv/uci.h"
#include "params.h"
#include "reports.h"
#include "transfer.h"

namespace kiv::cloud {

std::atomic<uint8_t> is_upgrade{0};

namespace {

constexpr TransferHooks kAgentHooks{keep_a_report, post_event};
std::atomic<const TransferHooks*> hooks{&kAgentHooks};
TransferHooks installed_hooks{};

// ---- the command's server ------------------------------------------------------

bool has_control(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

enum class Member { Ok, Missing, TooLong, Bad };

// Refusal of one member: its log line "PUBLICA: ftp: <name> none|too long|bad"
// and the answer's info "no <name>", "<name> too long" or "bad <name>".
void refuse(Member why, const char* name, int& error, char* info, size_t info_size) {
  const std::string n = name;
  std::string log_text, info_text;
  switch (why) {
    case Member::Ok: return;
    case Member::Missing: log_text = n + " none"; info_text = "no " + n; break;
    case Member::TooLong: log_text = info_text = n + " too long"; break;
    case Member::Bad: log_text = n + " bad"; info_text = "bad " + n; break;
  }
  CLOUD_LOG(3, "PUBLICA: ftp: %s", log_text.c_str());
  error = 1;
  kiv::copy_text(info, info_size, info_text);
}

// One text member of the server object, copied into its record field; false
// after refusing it. A member that does not fit its field is refused, not
// cut: a cut name or path would name another file.
template <size_t N>
bool take_member(const cJSON* obj, const char* key, char (&dst)[N], int& error, char* info,
                 size_t info_size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  Member why = Member::Ok;
  if (!cJSON_IsString(item) || item->valuestring == nullptr) {
    why = Member::Missing;
  } else if (std::strlen(item->valuestring) >= N) {
    why = Member::TooLong;
  } else if (has_control(item->valuestring)) {
    why = Member::Bad;
  }
  if (why != Member::Ok) {
    refuse(why, key, error, info, info_size);
    return false;
  }
  kiv::copy_text(dst, item->valuestring);
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char ch : host) {
    if (!std::isalnum(ch) && ch != '.' && ch != '-') return false;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (unsigned char ch : port) {
    if (!std::isdigit(ch)) return false;
    value = value * 10 + (ch - '0');
  }
  return value >= 1 && value <= 65535;
}

// A file name that stays inside the directory it is joined to.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Fills the record from the "sftp" or "ftp" object of "c"; members are
// checked in order, each refusal logs and sets error 1 and the info.
void take_server(const cJSON* c, FileServer& server, bool with_file_name, int& error, char* info,
                 size_t info_size) {
  const cJSON* obj = cJSON_GetObjectItemCaseSensitive(c, "sftp");
  server.protocol = 1;
  if (!cJSON_IsObject(obj)) {
    obj = cJSON_GetObjectItemCaseSensitive(c, "ftp");
    server.protocol = 0;
  }
  if (!cJSON_IsObject(obj)) {
    CLOUD_LOG(3, "PUBLICA: ftp: no ftp or sftp object");
    error = 1;
    return;
  }
  take_member(obj, "user", server.user, error, info, info_size);
  take_member(obj, "pass", server.pass, error, info, info_size);
  {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, "host");
    const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
    const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
    if (colon == nullptr) {
      refuse(Member::Missing, "host/port", error, info, info_size);
    } else {
      std::string_view host(text, static_cast<size_t>(colon - text));
      std::string_view port(colon + 1);
      if (host.size() >= sizeof server.host || port.size() >= sizeof server.port) {
        refuse(Member::TooLong, "host/port", error, info, info_size);
      } else if (!valid_host(host) || !valid_port(port)) {
        refuse(Member::Bad, "host/port", error, info, info_size);
      } else {
        std::memcpy(server.host, host.data(), host.size());
        std::memcpy(server.port, port.data(), port.size());
      }
    }
  }
  take_member(obj, "path", server.path, error, info, info_size);
  if (with_file_name && take_member(obj, "fileName", server.file_name, error, info, info_size) &&
      !plain_file_name(server.file_name)) {
    refuse(Member::Bad, "fileName", error, info, info_size);
    server.file_name[0] = '\0';
  }
}

// ---- settings and the platform ---------------------------------------------------

// A directory setting of kiv_cloud.path as a sandbox path, or the default
// with its notice (none when notice is null).
std::string setting_dir(const char* key, const char* fallback, const char* notice) {
  char value[256] = {};
  if (get_param_string(key, value, sizeof value) != 0 || value[0] == '\0') {
    if (notice != nullptr) CLOUD_LOG(5, "%s", notice);
    kiv::copy_text(value, fallback);
  }
  return kiv::sys_path(value);
}

constexpr const char* kBinDirKey = "kiv_cloud.path.ftp_bin_path";
constexpr const char* kLogDirKey = "kiv_cloud.path.ftp_log_path";
constexpr const char* kDirNotice = "get ftppath err set to /tmp";

// The directory of one transfer (see kTransferDirPrefix), removed with
// everything in it when the object goes, unless kept.
class TransferDir {
 public:
  // false when the directory cannot be made in parent.
  bool create(const std::string& parent) {
    std::string tmpl = parent + "/" + std::string(kTransferDirPrefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      CLOUD_LOG(3, "cannot create a transfer directory in %s: %d", parent.c_str(), errno);
      return false;
    }
    path_ = tmpl;
    return true;
  }
  const std::string& path() const { return path_; }
  // The image handed to the installer stays where the installer was told.
  void keep() { path_.clear(); }
  ~TransferDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TransferDir() = default;
  TransferDir(const TransferDir&) = delete;
  TransferDir& operator=(const TransferDir&) = delete;

 private:
  std::string path_;
};

// One of the kMaxLogUploads turns of the log uploads, held for the object's
// lifetime; waits while all are taken.
class UploadTurn {
 public:
  UploadTurn() {
    Turns& t = turns();
    std::unique_lock<std::mutex> lock(t.m);
    if (t.running >= kMaxLogUploads) {
      CLOUD_LOG(6, "log upload waits for its turn (%d running)", t.running);
    }
    ++t.waiting;
    t.cv.wait(lock, [&t] { return t.running < kMaxLogUploads; });
    --t.waiting;
    ++t.running;
  }
  static LogUploadCounts counts() {
    Turns& t = turns();
    std::lock_guard<std::mutex> lock(t.m);
    return {t.running, t.waiting};
  }
  ~UploadTurn() {
    Turns& t = turns();
    {
      std::lock_guard<std::mutex> lock(t.m);
      --t.running;
    }
    t.cv.notify_one();
  }
  UploadTurn(const UploadTurn&) = delete;
  UploadTurn& operator=(const UploadTurn&) = delete;

 private:
  struct Turns {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int waiting = 0;
  };
  // Never destroyed: a detached transfer thread may still end its turn while
  // the agent exits.
  static Turns& turns() {
    static Turns* t = new Turns;
    return *t;
  }
};
}  // namespace

LogUploadCounts log_upload_counts() { return UploadTurn::counts(); }

namespace {

// The platform's own image test; true when it accepts the image.
bool image_accepted(const std::string& image) {
  kiv::RunOptions opt;
  opt.timeout_ms = 120000;
  opt.merge_stderr = true;
  kiv::RunResult r = kiv::run_program({"sysupgrade", "-T", image}, opt);
  if (!r.ok()) {
    CLOUD_LOG(3, "sysupgrade -T refused %s (status %d): %s", image.c_str(), r.status,
              r.output.substr(0, 200).c_str());
  }
  return r.ok();
}

// ---- the threads ---------------------------------------------------------------------

// What a transfer thread is handed. The password is masked in every log
// line while the job exists, and only then.
struct TransferJob {
  TransferJob(const FileServer& s, const CloudRecord& r) : server(s), req(r), secret(server.pass) {}
  FileServer server;
  CloudRecord req;
  kiv::ScopedLogSecret secret;
  std::string dir;  // download directory (upgrade), sandbox path
};

int report(const CloudRecord& req, const char* name, int status, const std::string& des) {
  CLOUD_LOG(6, "%s status %d: %s", name, status, des.c_str());
  return hooks.load()->report(req, name, status, des.c_str());
}

int start_thread(void* (*body)(void*), std::unique_ptr<TransferJob> job) {
  pthread_t tid;
  if (pthread_create(&tid, nullptr, body, job.get()) != 0) {
    CLOUD_LOG(3, "cannot start the transfer thread");
    return -1;
  }
  job.release();  // the thread owns it now
  return 0;
}

}  // namespace

void set_transfer_hooks(const TransferHooks& h) {
  installed_hooks = h;
  hooks.store(&installed_hooks);
}

void reset_transfer_hooks() { hooks.store(&kAgentHooks); }

int topica_deal_up(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size) {
  std::memset(&server, 0, sizeof server);
  error = 0;
  kiv::copy_text(info, info_size, "");
  const cJSON* ver = cJSON_GetObjectItemCaseSensitive(c, "ver");
  if (!cJSON_IsString(ver) || ver->valuestring == nullptr) {
    CLOUD_LOG(3, "PUBLICA: ftp: ver none");
    error = 1;
    return 0;
  }
  std::string running;
  if (!read_running_version(running)) {
    CLOUD_LOG(3, "PUBLICA: ftp: get running version failed");
    error = 1;
    kiv::copy_text(info, info_size, "no running version");
    return 0;
  }
  // The running version is stored only for an upgrade that will be tried
  // (and for the same-version answer): the next login reports an upgrade's
  // outcome whenever a version is stored.
  auto store_running = [&] {
    if (set_param_string("kiv_cloud.topic.a_old_ver", running.c_str()) == 0) return true;
    CLOUD_LOG(3, "PUBLICA: ftp: store a_old_ver failed");
    error = 1;
    kiv::copy_text(info, info_size, "store version failed");
    return false;
  };
  if (running == ver->valuestring) {
    if (!store_running()) return 0;
    CLOUD_LOG(5, "PUBLICA: ftp: soft_ver same do not update");
    error = 1;
    kiv::copy_text(info, info_size, "same version");
    return 0;
  }
  take_server(c, server, true, error, info, info_size);
  if (error == 0) store_running();
  return 0;
}

int topica_deal_ulf(const cJSON* c, FileServer& server, int& error, char* info, size_t info_size) {
  std::memset(&server, 0, sizeof server);
  error = 0;
  kiv::copy_text(info, info_size, "");
  take_server(c, server, false, error, info, info_size);
  return 0;
}

int start_upgrade(const FileServer& server, const CloudRecord& req) {
  auto job = std::make_unique<TransferJob>(server, req);
  job->dir = setting_dir(kBinDirKey, "/tmp", kDirNotice);
  return start_thread(p_upgrade, std::move(job));
}

int start_log_upload(const FileServer& server, const CloudRecord& req) {
  return start_thread(p_upreport, std::make_unique<TransferJob>(server, req));
}

bool is_transfer_dir_name(std::string_view name) {
  if (!name.starts_with(kTransferDirPrefix) || name.size() != kTransferDirPrefix.size() + 6) {
    return false;
  }
  for (unsigned char ch : name.substr(kTransferDirPrefix.size())) {
    if (!std::isalnum(ch)) return false;
  }
  return true;
}

int remove_transfer_leftovers() {
  std::vector<std::string> parents = {setting_dir(kBinDirKey, "/tmp", nullptr)};
  const std::string log_parent = setting_dir(kLogDirKey, "/tmp", nullptr);
  if (log_parent != parents[0]) parents.push_back(log_parent);
  int removed = 0;
  for (const std::string& parent : parents) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(parent.c_str()), ::closedir);
    if (!d) continue;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d.get())) {
      if (is_transfer_dir_name(e->d_name)) found.push_back(parent + "/" + e->d_name);
    }
    for (const std::string& path : found) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // never a link's target
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      CLOUD_LOG(5, "removed %s, left by an earlier run%s", path.c_str(), ec ? " (in part)" : "");
      ++removed;
    }
  }
  return removed;
}

namespace {

// The upgrade in the job's own directory: download, the platform's image
// test, the report and the installer. A refused or failed download takes
// its directory with it; the device's own files are never touched.
void upgrade(const TransferJob& job) {
  TransferDir work;
  if (!work.create(job.dir)) {
    report(job.req, "upReport", 2, "UPDATE[23]:WRITE_ERROR");
    return;
  }
  std::string msg;
  if (file_get(job.server, work.path(), msg) != 0) {
    report(job.req, "upReport", 2, msg);
    return;
  }
  const std::string image = work.path() + "/" + job.server.file_name;
  if (!image_accepted(image)) {
    report(job.req, "upReport", 2, "UPDATE: CHECK_IMAGE_FAILED");
    return;
  }
  report(job.req, "upReport", 1, msg);
  clock.pause_s(5);
  kiv::RunOptions opt;
  opt.capture = false;
  kiv::RunResult r = kiv::run_program({"sysupgrade", image}, opt);
  if (r.ok()) {
    work.keep();  // the installer may still read it while the device restarts
  } else {
    CLOUD_LOG(3, "sysupgrade %s ended with status %d", image.c_str(), r.status);
  }
  clock.pause_ms(100);
  say("send mqtt disconnect, exit\n");
  hooks.load()->event(kMsgForbid);
}

}  // namespace

void* p_upgrade(void* arg) {
  pthread_detach(pthread_self());
  std::unique_ptr<TransferJob> job(static_cast<TransferJob*>(arg));
  uint8_t idle = 0;
  if (!is_upgrade.compare_exchange_strong(idle, 1)) return nullptr;
  upgrade(*job);
  is_upgrade = 0;
  return nullptr;
}

std::string log_archive_name(std::string_view hostname, std::string_view sn, long now) {
  auto clean = [](std::string_view text, size_t max) {
    std::string out(text.substr(0, max));
    for (char& ch : out) {
      auto u = static_cast<unsigned char>(ch);
      if (!std::isalnum(u) && ch != '.' && ch != '_' && ch != '-') ch = '_';
    }
    return out;
  };
  char date[32] = {};
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%F%H%M%S", &tm);
  return clean(hostname, 64) + "_LOG_" + clean(sn, 32) + "_" + date + ".tar.gz";
}

void* p_upreport(void* arg) {
  pthread_detach(pthread_self());
  std::unique_ptr<TransferJob> job(static_cast<TransferJob*>(arg));
  UploadTurn turn;
  const std::string archive_dir = setting_dir(kLogDirKey, "/tmp", kDirNotice);
  char log_dir[256] = {};
  if (get_param_string("kiv_cloud.path.ftp_log_get_path", log_dir, sizeof log_dir) != 0 ||
      log_dir[0] == '\0') {
    CLOUD_LOG(5, "get log_path err set to /tmp/log");
    kiv::copy_text(log_dir, "/tmp/log");
  }

  std::string hostname;
  kiv::uci::Context ctx;
  kiv::uci::get(ctx, "system.@system[0].hostname", hostname);
  const std::string name = log_archive_name(hostname, read_sn(), static_cast<long>(std::time(nullptr)));
  kiv::copy_text(job->server.file_name, name);

  // Each upload packs into a directory of its own: two made in the same
  // second carry the same name.
  TransferDir work;
  if (!work.create(archive_dir)) {
    report(job->req, "ulfReport", 1, "open failed");
    return nullptr;
  }
  const std::string archive = work.path() + "/" + name;

  // The archive holds the log directory under its system path (tmp/log/...),
  // on the router and in a sandbox alike.
  std::vector<std::string> argv = {"tar", "-cvpzf", archive};
  std::string norm;
  if (kiv::normalise_path(log_dir, norm)) {
    argv.insert(argv.end(), {"-C", kiv::sys_path("/"), norm == "/" ? "." : norm.substr(1)});
  } else {
    argv.emplace_back(log_dir);
  }
  kiv::RunOptions opt;
  opt.timeout_ms = 300000;
  opt.merge_stderr = true;
  opt.max_output = 4096;
  kiv::RunResult tar = kiv::run_program(argv, opt);
  if (!tar.ok()) CLOUD_LOG(3, "tar of %s ended with status %d", log_dir, tar.status);

  std::string msg;
  const int code = file_put(job->server, work.path(), msg);
  report(job->req, "ulfReport", code == 0 ? 0 : 1, msg);
  return nullptr;
}

}  // namespace kiv::cloud
