// `kivsim fleet N`: N simulated routers against one broker and one cloud_sim
// on this machine. Each router is a sandbox of its own (configuration, flash
// image with its own serial number, device password and MAC addresses, the
// kernel's network files, the platform stand-ins) running its own cloud
// agent; the agents run on their real clock. The fleet measures the logins,
// the way back after the broker is killed and started again, the way back
// after the hub fell silent while every agent restarted, the reports lost on
// the way, and what an idle agent costs. Every child is stopped on the way
// out, on a failure and on SIGINT/SIGTERM; the sandboxes go unless kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/msg_queue.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/stats_file.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "kivsim.h"

namespace kivsim {
namespace {
namespace fs = std::filesystem;

// Printed to stdout for --help or -h given as the first argument, and to stderr (exit status 2)
// when parse_options rejects the arguments.
constexpr const char* kFleetUsage =
    "usage: kivsim fleet N [--root DIR] [--keep] [--json FILE] [--phases LIST]\n"
    "                      [--idle-s S] [--hub-silence-s S]\n"
    "  N routers (1..1000), each a sandbox with its own identity and cloud agent,\n"
    "  against one broker and one cloud_sim on 127.0.0.1.\n"
    "  --root DIR         where the sandboxes go (must not exist or be empty;\n"
    "                     default a new directory under $TMPDIR or /tmp)\n"
    "  --keep             keep the sandboxes afterwards\n"
    "  --json FILE        write the figures as one JSON object\n"
    "  --phases LIST      comma-separated, after the logins: idle, broker, hub\n"
    "                     (default idle,broker,hub)\n"
    "  --idle-s S         idle measurement window (default 30)\n"
    "  --hub-silence-s S  how long the hub stays silent (default 60)\n";

// Upper bound for N; parse_options rejects 0 and anything above it.
constexpr int kMaxRouters = 1000;
// The longest sleep inside pause(), so a waiting fleet calls tend() at least this often and
// notices an ended agent within about 200 ms.
constexpr uint64_t kPollMs = 200;
constexpr uint64_t kRespawnMs = 1000;         // an agent that ended starts again after 1 s
constexpr uint64_t kStopGraceMs = 3000;       // SIGTERM, then SIGKILL
// wait_back and settle_lost pause this long between two `cloud_sim ctl mqtt devices json` runs.
constexpr uint64_t kCloudQueryMs = 1000;      // cloud_sim asked at most once a second
// settle_lost gives up and returns the last count of lost reports after this long.
constexpr uint64_t kSettleMs = 20000;         // reports in flight reach the cloud
// measure_idle waits this long before its first sample, so the logins' traffic has calmed down.
constexpr uint64_t kSettleBeforeIdleMs = 10000;

// What an agent counts as published in its status file, and cloud_sim as
// received per SN: the same names.
constexpr const char* kKinds[] = {"mqtt_heart", "report_d", "report_p", "answer"};
using Counts = std::map<std::string, uint64_t>;

// The agent's message queues are keyed (kiv::queue_key) by the files of its
// queue directory: "<service>-s" and "<service>-client-<client>". The fleet
// makes these files before any agent starts and checks that every key is
// its own in the fleet (a file whose key is taken is made again, so it gets
// another inode); the agent keeps an existing file.
constexpr const char* kAgentKeyFiles[] = {"main_thread-s", "main_thread-client-msg_thread", "owpserver-s",
                                          "owpserver-client-owp_client"};
// Bounds the retries in claim_queue_keys for one file; reaching it fails the whole run.
constexpr int kMaxKeyTries = 1000;

// Set by on_stop; pause, wait_back and the loops in start_cloud and run check it, and fleet() then
// returns 130.
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Filled by parse_options; the defaults run all three phases after the logins, with a 30 s idle
// window and 60 s of hub silence.
struct Options {
  int routers = 0;
  std::string root;
  bool keep = false;
  std::string json_path;
  bool idle = true, broker = true, hub = true;
  int idle_s = 30;
  int hub_silence_s = 60;
};

// Accepts only a whole base-10 string within [min, max]: "12x" fails because end stops at 'x', ""
// fails, and an overflowing value fails via errno (ERANGE). out is untouched on failure.
bool parse_int(const std::string& s, int min, int max, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

// args[0] must be N; each later flag is checked in turn, and a repeated flag overrides the earlier
// one. An unknown flag, a missing or empty value for --root/--json, or an out-of-range number
// returns nullopt.
std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.empty() || !parse_int(args[0], 1, kMaxRouters, o.routers)) return std::nullopt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--keep") {
      o.keep = true;
    } else if (a == "--root" && has_value && !args[i + 1].empty()) {
      o.root = args[++i];
    } else if (a == "--json" && has_value && !args[i + 1].empty()) {
      o.json_path = args[++i];
    } else if (a == "--idle-s" && has_value && parse_int(args[i + 1], 1, 3600, o.idle_s)) {
      ++i;
    } else if (a == "--hub-silence-s" && has_value && parse_int(args[i + 1], 0, 3600, o.hub_silence_s)) {
      ++i;
    } else if (a == "--phases" && has_value) {
      // --phases starts from nothing and switches on only what it lists; empty items are skipped,
      // so "idle,,hub" is accepted and an empty list runs only the logins.
      o.idle = o.broker = o.hub = false;
      std::istringstream in(args[++i]);
      for (std::string p; std::getline(in, p, ',');) {
        if (p == "idle") {
          o.idle = true;
        } else if (p == "broker") {
          o.broker = true;
        } else if (p == "hub") {
          o.hub = true;
        } else if (!p.empty()) {
          return std::nullopt;
        }
      }
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// The identity of router i (1-based): serial number, device password and
// MAC addresses, unique in the fleet.
void router_identity(int i, std::map<std::string, std::string>& dev) {
  char buf[32];
  // Router 1 gets serial "F1EE0000000000000001", password "fl000001" and MACs "02F100000101",
  // "02F100000102", "02F100000103". Six hex digits hold any index up to kMaxRouters, and buf
  // leaves room for the 20-character serial.
  std::snprintf(buf, sizeof buf, "F1EE%016X", i);
  dev["sn"] = buf;
  std::snprintf(buf, sizeof buf, "fl%06d", i);
  dev["psw"] = buf;
  const char* keys[] = {"wifimac", "wanmac", "lanmac"};
  for (int k = 0; k < 3; ++k) {
    std::snprintf(buf, sizeof buf, "02F1%06X%02X", i, k + 1);
    dev[keys[k]] = buf;
  }
}

// The sandbox root of the programs this process starts from now on.
void use_root(const Env& env) {
  ::setenv("KIV_ROOT", env.root.c_str(), 1);
  ::setenv("KIV_LOG_DIR", log_dir(env).c_str(), 1);
}

// Nearest-rank quantile on a sorted copy: with 10 values, q=0.5 gives index ceil(5)-1=4 (the fifth
// smallest) and q=0.99 gives ceil(9.9)-1=9 (the largest). An empty vector gives NaN.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// A started program: its pid (process group) and whether it was reaped.
struct Proc {
  pid_t pid = -1;
  bool running() const { return pid > 0; }
};

// Reaps pid when it has ended; true once it is gone.
bool reaped(Proc& p) {
  if (!p.running()) return true;
  int status = 0;
  const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
  if (r == p.pid || (r < 0 && errno == ECHILD)) {
    p.pid = -1;
    return true;
  }
  return false;
}

// SIGTERM to every group, up to 3 s for all of them together, then SIGKILL.
void stop_procs(const std::vector<Proc*>& procs) {
  for (Proc* p : procs) {
    if (p->running()) ::kill(-p->pid, SIGTERM);
  }
  const uint64_t until = kiv::mono_ms() + kStopGraceMs;
  for (;;) {
    bool all = true;
    // Written as reaped(*p) && all so that every entry is still reaped after one is found running;
    // swapping the operands would skip reaping the rest.
    for (Proc* p : procs) all = reaped(*p) && all;
    if (all) return;
    if (kiv::mono_ms() >= until) break;
    ::usleep(20000);
  }
  // Groups still alive after the grace period get SIGKILL and a blocking waitpid, so every pid is
  // cleared on return.
  for (Proc* p : procs) {
    if (p->running()) {
      ::kill(-p->pid, SIGKILL);
      ::waitpid(p->pid, nullptr, 0);
      p->pid = -1;
    }
  }
}

// The log is opened in append mode, so an agent started again by tend adds to the same file. The
// parent closes its copy after spawning. If the log cannot be opened, the output is discarded. env
// lists extra variables for the child.
Proc spawn_logged(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::string>& env = {}) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  kiv::SpawnOptions so;
  so.stdout_fd = fd >= 0 ? fd : kiv::kSpawnDiscard;
  so.stderr_fd = so.stdout_fd;
  so.env = env;
  Proc p;
  p.pid = kiv::spawn_program(argv, so);
  if (fd >= 0) ::close(fd);
  return p;
}

// One simulated router: its sandbox environment, serial number, current agent process and the
// bookkeeping tend uses to restart that agent and keep its counts.
struct Router {
  Env env;
  std::string sn;
  Proc agent;
  uint64_t started_ms = 0;
  // Set by tend when the agent ended; start_agent resets it to 0.
  uint64_t respawn_at_ms = 0;  // an agent that ended starts again then (0: none waits)
  // Added to the live status file's counts by published(), because each new run of the agent
  // starts a fresh status file.
  Counts banked;               // what the earlier runs of its agent published
  int exits = 0;               // times its agent ended by itself
};

// cloud_sim's view of one device.
struct Seen {
  uint64_t logins = 0, first_login_ms = 0, last_login_ms = 0;
  Counts received;
};

// One phase's return: per router the seconds from the phase's reference to
// its next login, and the broker's connects.
struct Return {
  int back = 0;
  std::optional<double> all_s;
  double p50_s = NAN, p99_s = NAN;
  int connects = 0;
  int peak_connects_per_s = 0;
};

// Owns every child process it starts; the destructor runs shut_down, and copying is deleted so
// that no two objects stop the same children.
class Fleet {
 public:
  Fleet(Options opt, std::string source_dir, std::string bin_dir)
      : opt_(std::move(opt)), source_dir_(std::move(source_dir)), bin_dir_(std::move(bin_dir)) {}
  ~Fleet() { shut_down(); }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int run();

 private:
  bool make_root();
  bool start_cloud();
  bool lay_out_router(Router& r, int index);
  bool claim_queue_keys();
  void start_agent(Router& r);
  void tend();
  bool pause(uint64_t ms);
  bool ctl(const std::vector<std::string>& words, std::string* out = nullptr);
  bool query_cloud();
  Counts published(const Router& r) const;
  uint64_t lost(Counts* by_kind = nullptr);
  uint64_t settle_lost(Counts& by_kind);
  std::optional<Return> wait_back(const std::map<std::string, uint64_t>& logins_before, uint64_t ref_ms,
                                  uint64_t limit_ms, const std::function<uint64_t(const Router&)>& ref_of);
  std::map<std::string, uint64_t> login_counts() const;
  size_t broker_log_size() const;
  void count_connects(size_t from, Return& ret) const;
  bool restart_broker();
  void measure_idle(cJSON* out);
  void shut_down();

  Options opt_;
  std::string source_dir_, bin_dir_;
  // Only a root that make_root made or accepted is removed (or reported as kept) by shut_down.
  bool made_root_ = false;
  Env cloud_;
  Proc broker_, cloud_sim_;
  std::vector<Router> routers_;
  std::map<std::string, Seen> seen_;
  uint64_t last_query_ms_ = 0;
  // Makes shut_down run once, whether it is called from run's callers or from the destructor.
  bool shut_ = false;
};

// With no --root, mkdtemp creates a unique directory under $TMPDIR (or /tmp). A given root is made
// absolute, trailing slashes are trimmed, and it must be missing or empty.
bool Fleet::make_root() {
  if (opt_.root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivsim-fleet.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("kivsim fleet: mkdtemp");
      return false;
    }
    opt_.root = tmpl;
  } else {
    std::error_code ec;
    opt_.root = fs::absolute(opt_.root).lexically_normal().string();
    while (opt_.root.size() > 1 && opt_.root.back() == '/') opt_.root.pop_back();
    if (fs::exists(opt_.root, ec) && !fs::is_empty(opt_.root, ec)) {
      std::fprintf(stderr, "kivsim fleet: %s exists and is not empty\n", opt_.root.c_str());
      return false;
    }
    // create_directories returns false without an error for a directory that already exists, so an
    // existing empty root passes; only a real error (ec set) fails.
    if (!fs::create_directories(opt_.root, ec) && ec) {
      std::fprintf(stderr, "kivsim fleet: cannot create %s\n", opt_.root.c_str());
      return false;
    }
  }
  made_root_ = true;
  return true;
}

// Sleeps in slices of at most kPollMs, calling tend() each time, so agents are restarted during
// every wait. Returns false once g_stop is set. With ms 0 it runs tend once and returns true.
bool Fleet::pause(uint64_t ms) {
  const uint64_t until = kiv::mono_ms() + ms;
  while (g_stop == 0) {
    tend();
    const uint64_t now = kiv::mono_ms();
    if (now >= until) return true;
    ::usleep(static_cast<useconds_t>(std::min<uint64_t>(until - now, kPollMs) * 1000));
  }
  return false;
}

// Runs `cloud_sim ctl <words>` with a 10 s bound; out gets the output even when the command fails.
bool Fleet::ctl(const std::vector<std::string>& words, std::string* out) {
  std::vector<std::string> argv{bin_dir_ + "/cloud_sim", "ctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  kiv::RunOptions ro;
  ro.timeout_ms = 10000;
  const kiv::RunResult r = kiv::run_program(argv, ro);
  if (out != nullptr) *out = r.output;
  return r.ok();
}

// Sets up the cloud's own sandbox, starts the broker and then cloud_sim, and polls up to 300 times
// at 100 ms intervals (about 30 s) until the hub has a port and cloud_sim reports its MQTT
// connection.
bool Fleet::start_cloud() {
  cloud_.root = opt_.root + "/cloud";
  cloud_.source_dir = source_dir_;
  cloud_.bin_dir = bin_dir_;
  for (const char* dir : {"/tmp/sim", "/var/log"}) {
    if (kiv::make_dirs(cloud_.root + dir) != 0) return false;
  }
  export_environment(cloud_);
  if (::access(kBrokerProgram, X_OK) != 0 || !prepare_broker(cloud_)) {
    std::fprintf(stderr, "kivsim fleet: no broker (%s)\n", kBrokerProgram);
    return false;
  }
  if (!restart_broker()) return false;
  std::vector<std::string> argv{bin_dir_ + "/cloud_sim"};
  for (const std::string& a : program_args(cloud_, "cloud_sim")) argv.push_back(a);
  cloud_sim_ = spawn_logged(argv, log_dir(cloud_) + "/cloud_sim.out");
  std::string status;
  for (int i = 0; i < 300 && g_stop == 0; ++i) {
    if (cloud_sim_port(cloud_, "hub") > 0 && ctl({"mqtt", "status"}, &status) &&
        status.find("connected=1") != std::string::npos) {
      return true;
    }
    // cloud_sim ended: stop polling at once; reaped has cleared its pid, so shut_down will skip
    // it.
    if (reaped(cloud_sim_)) break;
    pause(100);
  }
  std::fprintf(stderr, "kivsim fleet: cloud_sim did not join the broker; see %s/cloud_sim.out\n",
               log_dir(cloud_).c_str());
  return false;
}

// Kills the broker if it runs, then starts it again on its port.
bool Fleet::restart_broker() {
  if (broker_.running()) {
    ::kill(-broker_.pid, SIGKILL);
    ::waitpid(broker_.pid, nullptr, 0);
    broker_.pid = -1;
  }
  std::vector<std::string> argv{kBrokerProgram};
  for (const std::string& a : program_args(cloud_, kBrokerName)) argv.push_back(a);
  broker_ = spawn_logged(argv, log_dir(cloud_) + "/mosquitto.out");
  if (!broker_.running() || !wait_broker(cloud_)) {
    std::fprintf(stderr, "kivsim fleet: the broker did not start; see %s/mosquitto.out\n",
                 log_dir(cloud_).c_str());
    return false;
  }
  return true;
}

// The router directory is named "/r0001" for index 1. use_root points this process's environment
// at the router, so lay_out_sandbox, kiv_infogen and the uci commit work on its sandbox; the
// environment returns to the cloud's even after a failure.
bool Fleet::lay_out_router(Router& r, int index) {
  char name[16];
  std::snprintf(name, sizeof name, "/r%04d", index);
  r.env = cloud_;
  r.env.root = opt_.root + name;
  r.env.fresh = true;
  use_root(r.env);
  bool ok = lay_out_sandbox(r.env) == 0;
  std::map<std::string, std::string> dev = factory_data(r.env);
  router_identity(index, dev);
  r.sn = dev["sn"];
  const std::string image = factory_image(dev);
  // The same factory image goes to both flash device files; `ok && ...` skips later steps once one
  // has failed.
  for (const char* part : {"/dev/mtdblock3", "/dev/mtd3"}) {
    ok = ok && kiv::replace_file(r.env.root + part, image);
  }
  if (ok) {
    // The identity tool reads the flash into /tmp/kiv_info, as at boot.
    ::setenv("KIV_INFOGEN_WAIT_MS", "0", 1);
    kiv::RunOptions ro;
    ro.timeout_ms = 30000;
    ok = kiv::run_program({bin_dir_ + "/kiv_infogen"}, ro).ok();
    ::unsetenv("KIV_INFOGEN_WAIT_MS");
  }
  if (ok) {
    point_cloud_at_hub(r.env, cloud_sim_port(cloud_, "hub"));
    // Straight to the broker: the router was ordered online before.
    kiv::uci::Context ctx;
    ok = kiv::uci::set_commit_many(ctx, "kiv_cloud", {{"status.kiv_cloud_enable", "1"}}) == 0;
  }
  use_root(cloud_);
  if (!ok) std::fprintf(stderr, "kivsim fleet: cannot lay out %s\n", r.env.root.c_str());
  return ok;
}

// Runs after every sandbox exists and before any agent starts. Renaming a colliding file aside
// keeps its inode in use, so the file recreated at the same path gets a different inode and
// usually a different key.
bool Fleet::claim_queue_keys() {
  const std::string spares = opt_.root + "/spare-inodes";
  if (kiv::make_dirs(spares) != 0) return false;
  std::map<key_t, std::string> taken;
  int spare = 0;
  for (const Router& r : routers_) {
    for (const char* name : kAgentKeyFiles) {
      const std::string path = queue_dir(r.env) + "/" + name;
      for (int tries = 0;; ++tries) {
        kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const key_t key = fd ? kiv::queue_key(path.c_str()) : -1;
        if (key == -1 || tries >= kMaxKeyTries) {
          std::fprintf(stderr, "kivsim fleet: no queue key of its own for %s\n", path.c_str());
          return false;
        }
        // emplace fails when another file in the fleet already has this key; otherwise this path's
        // key is settled.
        if (taken.emplace(key, path).second) break;
        // Kept aside until all are placed, so the next file gets another inode.
        if (::rename(path.c_str(), (spares + "/" + std::to_string(++spare)).c_str()) != 0) return false;
      }
    }
  }
  std::error_code ec;
  // The spare files are needed only until every key is placed; removing them frees their inodes.
  fs::remove_all(spares, ec);
  return true;
}

// The agent's environment names its own router's root and log directory, so no call to use_root is
// needed here.
void Fleet::start_agent(Router& r) {
  r.agent = spawn_logged({bin_dir_ + "/kiv_cloud"}, log_dir(r.env) + "/kiv_cloud.out",
                         {"KIV_ROOT=" + r.env.root, "KIV_LOG_DIR=" + log_dir(r.env)});
  r.started_ms = kiv::mono_ms();
  r.respawn_at_ms = 0;
}

// banked plus the "<kind>_sent" entries of the live status file. When the file is missing (agent
// not yet running, or just restarted), only banked counts.
Counts Fleet::published(const Router& r) const {
  Counts c = r.banked;
  std::string text;
  if (kiv::read_file(r.env.root + kiv::kStatsDir + "/kiv_cloud", text)) {
    for (const auto& [key, value] : kiv::parse_stats(text)) {
      for (const char* kind : kKinds) {
        if (key == std::string(kind) + "_sent") c[kind] += std::strtoull(value.c_str(), nullptr, 10);
      }
    }
  }
  return c;
}

// Reaps agents that ended and starts them again a second later, as the
// init system does; what an ended agent published is kept.
void Fleet::tend() {
  const uint64_t now = kiv::mono_ms();
  for (Router& r : routers_) {
    if (r.agent.running() && reaped(r.agent)) {
      r.banked = published(r);
      ::unlink((r.env.root + kiv::kStatsDir + "/kiv_cloud").c_str());
      ++r.exits;
      r.respawn_at_ms = now + kRespawnMs;
    } else if (!r.agent.running() && r.respawn_at_ms != 0 && now >= r.respawn_at_ms) {
      start_agent(r);
    }
  }
}

// Parses only the first line of the ctl output, an object whose members are keyed by serial
// number. Missing or non-numeric fields read as 0, and each call overwrites seen_ with cloud_sim's
// cumulative values.
bool Fleet::query_cloud() {
  std::string out;
  if (!ctl({"mqtt", "devices", "json"}, &out)) return false;
  cJSON* root = cJSON_ParseWithLength(out.data(), out.find('\n') == std::string::npos ? out.size() : out.find('\n'));
  if (root == nullptr) return false;
  const auto num = [](const cJSON* obj, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(v) ? static_cast<uint64_t>(v->valuedouble) : uint64_t{0};
  };
  for (const cJSON* dev = root->child; dev != nullptr; dev = dev->next) {
    Seen& s = seen_[dev->string];
    s.logins = num(dev, "logins");
    s.first_login_ms = num(dev, "first_login_mono_ms");
    s.last_login_ms = num(dev, "last_login_mono_ms");
    for (const char* kind : kKinds) s.received[kind] = num(dev, kind);
  }
  cJSON_Delete(root);
  last_query_ms_ = kiv::mono_ms();
  return true;
}

// Routers the cloud has never seen count 0 logins; the map serves as the "before" snapshot for
// wait_back.
std::map<std::string, uint64_t> Fleet::login_counts() const {
  std::map<std::string, uint64_t> c;
  for (const Router& r : routers_) {
    const auto it = seen_.find(r.sn);
    c[r.sn] = it == seen_.end() ? 0 : it->second.logins;
  }
  return c;
}

// Published by the routers and never received by the cloud, summed over
// routers and kinds (a router's count may lag its status file by a second:
// more received than published counts as none lost).
uint64_t Fleet::lost(Counts* by_kind) {
  uint64_t total = 0;
  for (const Router& r : routers_) {
    const Counts sent = published(r);
    const Seen& s = seen_[r.sn];
    for (const char* kind : kKinds) {
      const auto it = s.received.find(kind);
      const uint64_t got = it == s.received.end() ? 0 : it->second;
      const uint64_t n = sent.count(kind) != 0 && sent.at(kind) > got ? sent.at(kind) - got : 0;
      total += n;
      if (by_kind != nullptr) (*by_kind)[kind] += n;
    }
  }
  return total;
}

// Reports lost once those in flight had their time to arrive.
uint64_t Fleet::settle_lost(Counts& by_kind) {
  const uint64_t until = kiv::mono_ms() + kSettleMs;
  for (;;) {
    by_kind.clear();
    const bool fresh = query_cloud();
    const uint64_t n = lost(&by_kind);
    if ((fresh && n == 0) || kiv::mono_ms() >= until || !pause(kCloudQueryMs)) return n;
  }
}

// Waits until every router logged in once more than before; ref_of gives the
// moment each router's return is measured from.
std::optional<Return> Fleet::wait_back(const std::map<std::string, uint64_t>& logins_before, uint64_t ref_ms,
                                       uint64_t limit_ms, const std::function<uint64_t(const Router&)>& ref_of) {
  const uint64_t until = kiv::mono_ms() + limit_ms;
  Return ret;
  std::vector<double> times;
  int last_shown = -1;
  while (g_stop == 0) {
    if (query_cloud()) {
      times.clear();
      uint64_t latest = 0;
      for (const Router& r : routers_) {
        const Seen& s = seen_[r.sn];
        if (s.logins > logins_before.at(r.sn)) {
          // std::min clamps to 0 a login stamped before the reference, which stops the unsigned
          // subtraction from wrapping.
          times.push_back(static_cast<double>(s.last_login_ms - std::min(s.last_login_ms, ref_of(r))) / 1000.0);
          latest = std::max(latest, s.last_login_ms);
        }
      }
      ret.back = static_cast<int>(times.size());
      if (ret.back != last_shown) {
        std::printf("  %d/%zu logged in, %.1f s\n", ret.back, routers_.size(),
                    static_cast<double>(kiv::mono_ms() - ref_ms) / 1000.0);
        std::fflush(stdout);
        last_shown = ret.back;
      }
      // Every router came back: stop without waiting for the limit.
      if (ret.back == static_cast<int>(routers_.size())) {
        ret.all_s = static_cast<double>(latest - std::min(latest, ref_ms)) / 1000.0;
        break;
      }
    }
    if (kiv::mono_ms() >= until || !pause(kCloudQueryMs)) break;
  }
  // Interrupted: no figures. A timeout instead returns the routers back so far, with all_s empty.
  if (g_stop != 0) return std::nullopt;
  ret.p50_s = quantile(times, 0.5);
  ret.p99_s = quantile(times, 0.99);
  return ret;
}

// The broker log's length when a phase starts, used as count_connects' offset; 0 when the log does
// not exist.
size_t Fleet::broker_log_size() const {
  struct stat st {};
  return ::stat((sim_dir(cloud_) + "/mosquitto/mosquitto.log").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size)
                                                                                   : 0;
}

// The routers' CONNECTs the broker accepted since offset from, by second.
void Fleet::count_connects(size_t from, Return& ret) const {
  std::string text;
  if (!kiv::read_file(sim_dir(cloud_) + "/mosquitto/mosquitto.log", text) || from > text.size()) return;
  std::map<long, int> per_second;
  std::istringstream in(text.substr(from));
  for (std::string line; std::getline(in, line);) {
    // "<unix time>: New client connected from 127.0.0.1:<port> as <client id> (...)"
    const size_t at = line.find(": New client connected from ");
    if (at == std::string::npos || line.find(" as cloud_sim ") != std::string::npos) continue;
    ++per_second[std::atol(line.c_str())];
    ++ret.connects;
  }
  for (const auto& [second, n] : per_second) ret.peak_connects_per_s = std::max(ret.peak_connects_per_s, n);
}

// CPU share is the change in utime+stime ticks over the window, divided by CLK_TCK; for example, 3
// ticks in 30 s at 100 Hz is 0.1 %. An interrupt returns before any figure is added to out.
void Fleet::measure_idle(cJSON* out) {
  struct Sample {
    uint64_t ticks = 0;
    bool ok = false;
  };
  const auto sample = [](pid_t pid) {
    Sample s;
    std::string stat;
    if (pid > 0 && kiv::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
      const size_t paren = stat.rfind(')');
      // The command name in parentheses may contain spaces, so splitting starts two characters
      // after the last ')', at the state field.
      std::istringstream in(paren == std::string::npos ? "" : stat.substr(paren + 2));
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      if (f.size() > 12) {  // f[0] is the state (field 3); utime and stime are fields 14 and 15
        s.ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
        s.ok = true;
      }
    }
    return s;
  };
  const auto rss_anon_kib = [](pid_t pid) {
    std::string status;
    if (!kiv::read_file("/proc/" + std::to_string(pid) + "/status", status)) return -1.0;
    const size_t at = status.find("RssAnon:");
    // The number follows the 8 characters of "RssAnon:"; atof skips the spaces before it. -1 marks
    // an unreadable value.
    return at == std::string::npos ? -1.0 : std::atof(status.c_str() + at + 8);
  };
  std::printf("idle: %d s after %d s of quiet\n", opt_.idle_s, static_cast<int>(kSettleBeforeIdleMs / 1000));
  if (!pause(kSettleBeforeIdleMs)) return;
  std::vector<Sample> before;
  std::vector<pid_t> pids;
  for (const Router& r : routers_) {
    pids.push_back(r.agent.pid);
    before.push_back(sample(r.agent.pid));
  }
  const uint64_t t0 = kiv::mono_ms();
  if (!pause(static_cast<uint64_t>(opt_.idle_s) * 1000)) return;
  const double seconds = static_cast<double>(kiv::mono_ms() - t0) / 1000.0;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<double> cpu, rss;
  for (size_t i = 0; i < routers_.size(); ++i) {
    const Sample after = sample(routers_[i].agent.pid);
    // A pid that changed, or a sample that failed at either end, leaves that router out, so
    // idle_routers_measured can be below N.
    if (!before[i].ok || !after.ok || routers_[i].agent.pid != pids[i]) continue;  // restarted meanwhile
    cpu.push_back(100.0 * static_cast<double>(after.ticks - before[i].ticks) / hz / seconds);
    const double kib = rss_anon_kib(pids[i]);
    if (kib >= 0) rss.push_back(kib);
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? NAN : sum / static_cast<double>(v.size());
  };
  const auto max_of = [](const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); };
  cJSON_AddNumberToObject(out, "idle_s", seconds);
  cJSON_AddNumberToObject(out, "idle_routers_measured", static_cast<double>(cpu.size()));
  cJSON_AddNumberToObject(out, "idle_cpu_percent_mean", mean(cpu));
  cJSON_AddNumberToObject(out, "idle_cpu_percent_max", max_of(cpu));
  cJSON_AddNumberToObject(out, "idle_rss_anon_kib_mean", mean(rss));
  cJSON_AddNumberToObject(out, "idle_rss_anon_kib_max", max_of(rss));
  std::printf("idle: CPU per agent %.3f %% (max %.3f %%), RssAnon %.0f KiB (max %.0f KiB)\n", mean(cpu),
              max_of(cpu), mean(rss), max_of(rss));
}

// all_s and its quantiles are shown only when every router came back.
void print_return(const char* phase, const Return& r, uint64_t lost) {
  std::printf("%s: %d back", phase, r.back);
  if (r.all_s) std::printf(", all in %.1f s (p50 %.1f s, p99 %.1f s)", *r.all_s, r.p50_s, r.p99_s);
  std::printf(", %d connects, peak %d/s, %" PRIu64 " reports lost\n", r.connects, r.peak_connects_per_s, lost);
  std::fflush(stdout);
}

// A phase that did not bring every router back writes JSON null for its _all_back_s key.
void add_return(cJSON* out, const std::string& prefix, const Return& r) {
  cJSON_AddNumberToObject(out, (prefix + "_routers_back").c_str(), r.back);
  if (r.all_s) {
    cJSON_AddNumberToObject(out, (prefix + "_all_back_s").c_str(), *r.all_s);
  } else {
    cJSON_AddNullToObject(out, (prefix + "_all_back_s").c_str());
  }
  cJSON_AddNumberToObject(out, (prefix + "_back_p50_s").c_str(), r.p50_s);
  cJSON_AddNumberToObject(out, (prefix + "_back_p99_s").c_str(), r.p99_s);
  cJSON_AddNumberToObject(out, (prefix + "_connects").c_str(), r.connects);
  cJSON_AddNumberToObject(out, (prefix + "_peak_connects_per_s").c_str(), r.peak_connects_per_s);
}

// The phases run in a fixed order (logins, idle, broker, hub), then the totals. A failed phase
// skips the later ones but still reaches the totals; an interrupt returns 130.
int Fleet::run() {
  for (const char* prog : {"cloud_sim", "kiv_cloud", "kiv_infogen"}) {
    if (::access((bin_dir_ + "/" + prog).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "kivsim fleet: %s is not built in %s\n", prog, bin_dir_.c_str());
      return 1;
    }
  }
  // Every agent holds a few descriptors at the broker: its limits grow with N.
  rlimit nofile{};
  // The soft limit is raised to the hard limit; the warning fires below 4 descriptors per router
  // plus 64, for example 4064 for 1000 routers.
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur < static_cast<rlim_t>(4 * opt_.routers + 64)) {
    std::fprintf(stderr, "kivsim fleet: warning: %llu open files allowed, the broker may run short\n",
                 static_cast<unsigned long long>(nofile.rlim_cur));
  }
  if (!make_root()) return 1;
  std::printf("fleet: %d routers in %s\n", opt_.routers, opt_.root.c_str());
  if (!start_cloud()) return 1;
  const int hub_port = cloud_sim_port(cloud_, "hub");
  std::printf("fleet: broker 127.0.0.1:%d, cloud_sim hub 127.0.0.1:%d\n", broker_port(cloud_), hub_port);
  // All Router entries exist before any is laid out; router i+1 gets sandbox index i+1.
  routers_.resize(static_cast<size_t>(opt_.routers));
  for (int i = 0; i < opt_.routers; ++i) {
    // An interrupt here returns 1, but fleet() still reports 130 because g_stop is set.
    if (g_stop != 0 || !lay_out_router(routers_[static_cast<size_t>(i)], i + 1)) return 1;
  }
  if (!claim_queue_keys()) return 1;
  std::printf("fleet: %d sandboxes laid out\n", opt_.routers);

  cJSON* out = cJSON_CreateObject();
  // Frees the JSON tree on every return path out of run.
  const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> hold(out, cJSON_Delete);
  cJSON_AddNumberToObject(out, "routers", opt_.routers);
  cJSON_AddNumberToObject(out, "cpus", static_cast<double>(std::thread::hardware_concurrency()));
  cJSON_AddNumberToObject(out, "time_divisor", 1);  // the agents run on their real clock
  bool ok = true;

  // Logins: from each agent's start to the cloud's acceptance of its correct report.
  std::printf("logins: starting %d agents\n", opt_.routers);
  const uint64_t t_start = kiv::mono_ms();
  for (Router& r : routers_) start_agent(r);
  // 120 s plus 0.5 s per router; for example, 100 routers give 170 s.
  const uint64_t login_limit = 120000 + 500ULL * static_cast<uint64_t>(opt_.routers);
  // Each router's login is measured from its own agent's start, while all_s runs from t_start,
  // before the first agent started.
  std::optional<Return> login = wait_back(login_counts(), t_start, login_limit,
                                          [](const Router& r) { return r.started_ms; });
  if (!login) return 130;
  cJSON_AddNumberToObject(out, "online", login->back);
  if (login->all_s) {
    cJSON_AddNumberToObject(out, "all_online_s", *login->all_s);
  } else {
    cJSON_AddNullToObject(out, "all_online_s");
  }
  cJSON_AddNumberToObject(out, "login_p50_s", login->p50_s);
  cJSON_AddNumberToObject(out, "login_p99_s", login->p99_s);
  // Later phases run only when every router logged in.
  ok = ok && login->all_s.has_value();

  if (ok && opt_.idle) measure_idle(out);

  Counts by_kind;
  if (ok && opt_.broker && g_stop == 0) {
    std::printf("broker: killed and started again on port %d\n", broker_port(cloud_));
    // The login snapshot and log offset are taken before the restart, so the reconnects to the new
    // broker are both awaited and counted.
    const auto before = login_counts();
    const size_t log_from = broker_log_size();
    if (!restart_broker()) return 1;
    const uint64_t t_restart = kiv::mono_ms();
    std::optional<Return> back = wait_back(before, t_restart, 300000, [t_restart](const Router&) { return t_restart; });
    if (!back) return 130;
    count_connects(log_from, *back);
    add_return(out, "broker", *back);
    const uint64_t n = settle_lost(by_kind);
    cJSON_AddNumberToObject(out, "broker_reports_lost", static_cast<double>(n));
    print_return("broker", *back, n);
    ok = ok && back->all_s.has_value() && n == 0;
  }

  // The hub goes silent first; then every agent is stopped, its counts are banked by hand (tend
  // does not see these exits) and it is started again while the hub stays silent. The remaining
  // silence is measured from t_silent, and returns are measured from the moment the hub answers
  // again.
  if (ok && opt_.hub && g_stop == 0) {
    std::printf("hub: silent for %d s while every agent restarts\n", opt_.hub_silence_s);
    if (!ctl({"hub", "silent"})) return 1;
    const uint64_t t_silent = kiv::mono_ms();
    const auto before = login_counts();
    std::vector<Proc*> agents;
    for (Router& r : routers_) agents.push_back(&r.agent);
    stop_procs(agents);
    for (Router& r : routers_) {
      r.banked = published(r);
      ::unlink((r.env.root + kiv::kStatsDir + "/kiv_cloud").c_str());
      use_root(r.env);
      point_cloud_at_hub(r.env, hub_port);  // as at every start: the broker is asked from the hub
    }
    use_root(cloud_);
    const size_t log_from = broker_log_size();
    for (Router& r : routers_) start_agent(r);
    const uint64_t silence_ms = static_cast<uint64_t>(opt_.hub_silence_s) * 1000;
    // The time spent restarting the agents counts toward the silence; if the restarts took longer,
    // the pause is 0.
    if (!pause(silence_ms - std::min(silence_ms, kiv::mono_ms() - t_silent))) return 130;
    if (!ctl({"hub", "right"})) return 1;
    const uint64_t t_answer = kiv::mono_ms();
    std::printf("hub: answering again\n");
    std::optional<Return> back = wait_back(before, t_answer, 900000, [t_answer](const Router&) { return t_answer; });
    if (!back) return 130;
    count_connects(log_from, *back);
    cJSON_AddNumberToObject(out, "hub_silence_s", opt_.hub_silence_s);
    add_return(out, "hub", *back);
    const uint64_t n = settle_lost(by_kind);
    cJSON_AddNumberToObject(out, "hub_reports_lost", static_cast<double>(n));
    print_return("hub", *back, n);
    ok = ok && back->all_s.has_value() && n == 0;
  }

  // The totals over the whole run.
  const uint64_t n = settle_lost(by_kind);
  uint64_t sent = 0, kept = 0;
  int exits = 0;
  for (const Router& r : routers_) {
    for (const auto& [kind, count] : published(r)) sent += count;
    exits += r.exits;
    std::string text;
    if (kiv::read_file(r.env.root + kiv::kStatsDir + "/kiv_cloud", text)) {
      for (const auto& [key, value] : kiv::parse_stats(text)) {
        if (key == "outcomes_kept") kept += std::strtoull(value.c_str(), nullptr, 10);
      }
    }
  }
  cJSON_AddNumberToObject(out, "reports_published", static_cast<double>(sent));
  cJSON_AddNumberToObject(out, "reports_lost", static_cast<double>(n));
  cJSON* lost_kinds = cJSON_AddObjectToObject(out, "reports_lost_by_kind");
  for (const char* kind : kKinds) cJSON_AddNumberToObject(lost_kinds, kind, static_cast<double>(by_kind[kind]));
  cJSON_AddNumberToObject(out, "outcomes_kept", static_cast<double>(kept));
  cJSON_AddNumberToObject(out, "agent_exits", exits);
  ok = ok && n == 0;
  cJSON_AddBoolToObject(out, "ok", ok);

  char* text = cJSON_PrintUnformatted(out);
  std::printf("fleet: %s\n", text != nullptr ? text : "{}");
  if (text != nullptr && !opt_.json_path.empty() && !kiv::replace_file(opt_.json_path, std::string(text) + "\n")) {
    std::fprintf(stderr, "kivsim fleet: cannot write %s\n", opt_.json_path.c_str());
    ok = false;
  }
  cJSON_free(text);
  // An interrupt wins over the phases' result: 130; otherwise 0 when everything held, else 1.
  return g_stop != 0 ? 130 : ok ? 0 : 1;
}

// Agents are stopped first, then cloud_sim, then the broker; each router's message queues are
// removed, and the root is removed unless --keep was given.
void Fleet::shut_down() {
  if (shut_) return;
  shut_ = true;
  std::vector<Proc*> agents;
  for (Router& r : routers_) agents.push_back(&r.agent);
  stop_procs(agents);
  stop_procs({&cloud_sim_});
  stop_procs({&broker_});
  for (const Router& r : routers_) {
    if (!r.env.root.empty()) remove_queues(r.env);
  }
  if (made_root_ && !opt_.keep) {
    std::error_code ec;
    fs::remove_all(opt_.root, ec);
  } else if (made_root_) {
    std::printf("fleet: sandboxes kept in %s\n", opt_.root.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// --help is recognized only as the first argument; bad arguments exit with 2 before anything is
// started.
int fleet(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kFleetUsage, stdout);
    return 0;
  }
  const std::optional<Options> opt = parse_options(args);
  if (!opt) {
    std::fputs(kFleetUsage, stderr);
    return 2;
  }
  // The handler covers SIGINT, SIGTERM and SIGHUP. With SIGPIPE ignored, a write to a closed pipe
  // or socket fails with an error instead of ending the run.
  struct sigaction sa {};
  sa.sa_handler = on_stop;  // no SA_RESTART: a wait ends at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the progress shows in a log file as it happens
  int rc = 0;
  {
    // Scoped so that the destructor has stopped every child before the interrupted message is
    // printed.
    Fleet f(*opt, source_dir, bin_dir);
    rc = f.run();
  }
  // The run may have returned 1 on its way out of an interrupt; 130 is reported regardless.
  if (g_stop != 0) {
    std::printf("fleet: interrupted, everything stopped\n");
    return 130;
  }
  return rc;
}

}  // namespace kivsim
