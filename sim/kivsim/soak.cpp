// kivsim soak: the whole simulated device under steady traffic for a
// bounded time. Numbered records go both ways between the serial device and
// a TCP server of the soak's own (DTU channel A, a TCP client), so every lost
// or duplicated record is counted; beside them the cloud sends AT commands
// over MQTT, a phone sends SMS commands, digital input 1 raises the alarm and
// a browser (curl) fetches a page through the web tunnel now and then. Each
// daemon's anonymous memory, descriptors and threads are sampled at the
// start, every few minutes and at the end; the verdict is 0 only when nothing
// was lost or missed, nothing restarted and the daemons stayed flat.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drive.h"
#include "kiv/fd.h"
#include "kiv/process.h"
#include "kiv/stats_file.h"
#include "kiv/status_package.h"
#include "kiv/time.h"
#include "kivsim.h"

namespace kivsim {
namespace {
namespace fs = std::filesystem;
using namespace drive;

// Printed to stderr whenever the arguments do not parse; the soak then returns 2 without building
// a sandbox.
constexpr const char* kUsage =
    "usage: kivsim soak --minutes N [--root DIR] [--json FILE] [--every M]\n"
    "  --minutes N  how long the traffic runs (decimals allowed)\n"
    "  --root DIR   sandbox directory (default: a temporary one, removed when the soak passes)\n"
    "  --json FILE  the samples, counts and verdict as one JSON object\n"
    "  --every M    minutes between two samples of the daemons (default 5)\n";

// The daemons sampled and judged, in the order of the report's columns; each must show in both the
// base and the last sample, or the verdict counts it as not running.
const char* const kDaemons[] = {"kiv_dtu", "kiv_lte", "kiv_cloud", "kiv_alarm", "kiv_owp", "kiv_io"};

// One record a line: direction letter, sequence number, a filler that
// depends on the number (so a mangled record is no record), CR LF.
constexpr size_t kRecordSize = 64;
// One record each way every 40 ms makes 25 records a second; the main loop's poll never waits
// longer than this, so it wakes at least this often.
constexpr uint64_t kRecordEveryMs = 40;  // each way: 1.6 kB/s
// How often the other kinds of traffic come, and how long their answer may take.
constexpr uint64_t kCloudEveryMs = 20000;
// next_cloud_ and the others are set to now plus the interval at each check, not accumulated, so
// with kCheckEveryMs checks the real spacing is this to about 2 s more.
constexpr uint64_t kSmsEveryMs = 60000;
// With the 20 s hold below, input 1 closes once in each 120 s and opens again, so each round can
// raise exactly one fresh alarm.
constexpr uint64_t kAlarmEveryMs = 120000;
constexpr uint64_t kAlarmHoldMs = 20000;  // the input stays closed this long
// The first round comes 12 s into the run, so a run shorter than ten minutes fetches the page
// through the tunnel in one round only.
constexpr uint64_t kTunnelEveryMs = 600000;
// A check's deadline is its start plus this; since check_pending runs only every kCheckEveryMs, a
// miss is noticed up to about 2 s after the bound.
constexpr uint64_t kAnswerBoundMs = 60000;
// Both starting new traffic (schedule) and polling answers (check_pending) wait for this; the
// records are pumped on every loop pass regardless.
constexpr uint64_t kCheckEveryMs = 2000;
// The drain ends sooner once both directions have every record and no check is waiting.
constexpr uint64_t kDrainMs = 30000;  // after the last record, for those still on their way
// The daemons settle (caches, buffers, the first of each kind of work)
// within this, or within half a shorter run; flatness is judged after it.
constexpr uint64_t kWarmUpMs = 10 * 60000;
// Growth of RssAnon after the warm-up that is still flat: four pages plus
// 2 % of what the daemon held at the end of the warm-up.
constexpr long kFlatSlackKb = 16;
// Worked: a daemon holding 10000 kB at the end of the warm-up may grow by 16 + 200 = 216 kB before
// it counts as growth.
constexpr double kFlatSlackShare = 0.02;

// Worked: direction 'U', seq 42 gives the head "U00000042 " (10 bytes); filler runs to 62 bytes,
// CR LF brings it to 64. The --minutes cap of a week keeps seq within the 8 digits: 7 days at 25 a
// second is 15,120,000.
std::string record(char direction, uint32_t seq) {
  char head[16];
  std::snprintf(head, sizeof head, "%c%08u ", direction, seq);
  std::string r = head;
  while (r.size() < kRecordSize - 2) r += static_cast<char>('a' + (seq + r.size()) % 26);
  return r + "\r\n";
}

// Counts the records of one direction. Lines that are no record of it are
// counted apart (the channel's own bytes, or a mangled record, which then
// also shows as lost).
class RecordLine {
 public:
  explicit RecordLine(char direction) : direction_(direction) {}
  // Records carry 0, 1, 2 and so on: the record is built from the current count before it is
  // raised, so every sequence in use is below sent_.
  std::string next() {
    const std::string r = record(direction_, sent_);
    ++sent_;
    sent_bytes_ += r.size();
    return r;
  }
  // A recv may end in the middle of a record; the unfinished tail stays in pending_ and is joined
  // with the next bytes. Every byte is counted, stray ones included.
  void take(std::string_view bytes) {
    received_bytes_ += bytes.size();
    pending_.append(bytes);
    size_t start = 0;
    // Each complete line, its '\n' included, goes to line(); start moves past it so the next
    // search begins after it.
    for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      line(pending_.substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }
  uint32_t sent() const { return sent_; }
  uint64_t sent_bytes() const { return sent_bytes_; }
  uint64_t received_bytes() const { return received_bytes_; }
  // Only distinct sequence numbers count, so a duplicate raises duplicated_ and not received.
  uint32_t received() const { return static_cast<uint32_t>(seen_.size()); }
  uint32_t duplicated() const { return duplicated_; }
  uint32_t stray_lines() const { return stray_; }
  // seen_ only ever holds numbers below sent_, so this never goes below zero; records still in
  // flight count as lost until they arrive, which is what the drain is for.
  uint32_t lost() const { return sent_ - received(); }

 private:
  // Bytes before the first occurrence of the direction letter are allowed (a prefix of the
  // channel); from that letter the line must be exactly one record, CR LF included, or it is
  // stray.
  void line(const std::string& l) {
    const size_t at = l.find(direction_);
    if (at == std::string::npos || l.size() - at != kRecordSize) {
      ++stray_;
      return;
    }
    // The eight digits after the letter; strtoul stops at anything that is not a digit, and the
    // full comparison below then rejects the line.
    const uint32_t seq = static_cast<uint32_t>(std::strtoul(l.substr(at + 1, 8).c_str(), nullptr, 10));
    // A number not yet sent, or any byte differing from the record rebuilt for that number, makes
    // the line stray, so a mangled record is never counted as received.
    if (seq >= sent_ || l.compare(at, kRecordSize, record(direction_, seq)) != 0) {
      ++stray_;
    } else if (!seen_.insert(seq).second) {
      ++duplicated_;
    }
  }

  char direction_;
  uint32_t sent_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t received_bytes_ = 0;
  std::string pending_;
  std::set<uint32_t> seen_;
  uint32_t duplicated_ = 0;
  uint32_t stray_ = 0;
};

// A field left at -1 was never read (the process went away or /proc had no such field); the -1
// passes unchanged into the report and the JSON.
struct DaemonSample {
  pid_t pid = 0;
  long rss_anon_kb = -1;
  long fds = -1;
  long threads = -1;
  std::vector<std::string> thread_names;
  long long read_bytes = -1, written_bytes = -1;  // /proc/<pid>/io: rchar, wchar
};

// minute counts from the start of the traffic; a daemon that was not running has no entry in
// daemons, which judge and report treat as not running.
struct Sample {
  double minute = 0;
  std::map<std::string, DaemonSample> daemons;
};

// The key is sought after a newline so that it matches only at the start of a line; the offset
// skips "\n", the key and ':', and atol skips the tab. Worked: "\nRssAnon:\t 1234 kB" gives 1234.
// Threads, which has no unit, parses the same way; a missing key gives -1.
long status_field_kb(const std::string& status, const char* key) {
  const size_t at = status.find(std::string("\n") + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key) + 2);
}

// The offset skips the key and ": "; a missing key, or an empty text when /proc/<pid>/io could not
// be read, gives -1.
long long io_field(const std::string& io, const char* key) {
  const size_t at = io.find(std::string(key) + ": ");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + std::strlen(key) + 2);
}

// One reading of a process; the smallest of three readings a little apart
// is kept, so that a helper thread or a descriptor of a moment does not
// count as growth.
DaemonSample read_process(pid_t pid) {
  // If status cannot be read the process is taken as gone and what was read so far is returned;
  // the io counters then stay -1.
  DaemonSample best;
  best.pid = pid;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) kiv::sleep_ms(100);
    const std::string status = read_text(proc + "/status");
    if (status.empty()) return best;
    const long rss = status_field_kb(status, "RssAnon");
    const long threads = status_field_kb(status, "Threads");
    std::error_code ec;
    long fds = 0;
    // An error while listing ends the count early rather than failing the reading.
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++fds;
    }
    // A kept value of -1 means nothing was read yet, so the first reading is taken as it is.
    auto smaller = [](long& kept, long now) { kept = kept < 0 ? now : std::min(kept, now); };
    smaller(best.rss_anon_kb, rss);
    smaller(best.fds, fds);
    // Thread names are read again only when the thread count reaches a new minimum, so the names
    // always belong to the count that is kept.
    if (best.threads < 0 || threads < best.threads) {
      best.threads = threads;
      best.thread_names.clear();
      for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        best.thread_names.push_back(first_line(read_text(it->path().string() + "/comm")));
      }
      std::sort(best.thread_names.begin(), best.thread_names.end());
    }
  }
  // The io counters are cumulative, so a single reading after the three is enough; no minimum is
  // taken.
  const std::string io = read_text(proc + "/io");
  best.read_bytes = io_field(io, "rchar");
  best.written_bytes = io_field(io, "wchar");
  return best;
}

// A check waiting for its answer: done, or missed once the bound passes.
struct Pending {
  std::string what;
  uint64_t deadline_ms;
  std::function<bool()> answered;
};

// run() calls prepare, bring_up, traffic, stop_all, judge, report and write_json in that order;
// traffic fills the counters, samples, restarts and kiv_dtu statistics that judge, report and
// write_json read afterwards.
class Soak {
 public:
  // Minutes become milliseconds with the fraction cut off: 0.5 minutes is 30000 ms.
  Soak(Env env, bool own_root, double minutes, double every, std::string json)
      : env_(std::move(env)),
        own_root_(own_root),
        run_ms_(static_cast<uint64_t>(minutes * 60000)),
        every_ms_(static_cast<uint64_t>(every * 60000)),
        json_path_(std::move(json)) {}
  int run();

 private:
  bool prepare();
  bool bring_up();
  void traffic();
  void pump_records(uint64_t now, bool send);
  void schedule(uint64_t now);
  void check_pending(uint64_t now);
  void take_sample(uint64_t now);
  void stop_all();
  bool judge();
  void report() const;
  void write_json() const;

  void say(const std::string& what) const {
    std::printf("kivsim soak: %s\n", what.c_str());
    std::fflush(stdout);
  }
  double minutes_since_start(uint64_t now) const { return static_cast<double>(now - t0_) / 60000.0; }

  Env env_;
  bool own_root_;
  uint64_t run_ms_, every_ms_;
  std::string json_path_;
  Device device_;
  // listener_ accepts channel A's connections, peer_ is the newest one accepted, and serial_ is
  // the socket that stands for the device's serial port.
  kiv::Fd listener_, peer_, serial_;
  int tcp_port_ = 0;
  int reconnects_ = 0;  // channel A connections after the first
  // up_ records are written to serial_ and read from peer_; down_ records go the other way.
  RecordLine up_{'U'}, down_{'D'};
  // All times come from kiv::mono_ms, in milliseconds.
  uint64_t t0_ = 0, next_record_ = 0, next_sample_ = 0, next_check_ = 0;
  uint64_t next_cloud_ = 0, next_sms_ = 0, next_alarm_ = 0, alarm_off_ = 0, next_tunnel_ = 0;
  int cloud_sent_ = 0, sms_sent_ = 0, alarms_raised_ = 0, tunnel_pages_ = 0, tunnel_rounds_ = 0;
  int answered_ = 0;
  std::vector<std::string> missed_;
  std::deque<Pending> pending_;
  std::vector<Sample> samples_;
  std::map<std::string, int> restarts_;
  kiv::StatsFields dtu_stats_;
  std::vector<std::string> verdicts_;
  bool ok_ = false;
};

// The namespace is made before anything is started, so the daemons started later inherit it;
// failing to make one is only reported and the soak goes on.
bool Soak::prepare() {
  say("sandbox " + env_.root);
  // Message queue keys come from the inodes of the key files, so another
  // sandbox on this host may hold a key of ours and remove that queue when
  // it stops; the device gets an IPC namespace of its own where it can.
  if (::unshare(CLONE_NEWIPC) != 0) {
    say(std::string("no IPC namespace of its own (") + std::strerror(errno) +
        "): another sandbox on this host may share a message queue key");
  }
  shorten_pauses();
  // The listener's port, filled in by listen_loopback, is what the scenario is configured with.
  if (lay_out_sandbox(env_) != 0) return false;
  listener_ = listen_loopback(tcp_port_);
  if (!listener_) {
    say("no loopback TCP port");
    return false;
  }
  return configure_scenario(tcp_port_);
}

// Starts the device and waits until the link is up, the cloud has logged
// in and channel A carries a first record each way.
bool Soak::bring_up() {
  // Each wait has its own bound: 120 s for the LTE link, 120 s for cloud_sim to take the online
  // order, and 180 s for the login line to appear in the cloud log.
  std::string output;
  if (!start_device(env_, device_, output)) {
    say("the device did not start:\n" + output);
    return false;
  }
  say("device started (" + first_line(output) + ")");
  if (!wait_until([&] { return kiv::status_value("module_info.info.alive") == "1"; }, 120000)) {
    say("the LTE link did not come up");
    return false;
  }
  if (!wait_until([&] { return sim_ctl(env_, "cloud_sim", {"order-online"}).ok(); }, 120000) ||
      !wait_until(
          [&] {
            return read_text(env_.root + "/var/log/KIV_CLOUD_LOG.log").find("mqtt correct success") !=
                   std::string::npos;
          },
          180000)) {
    say("the device did not log in to the cloud");
    return false;
  }
  serial_ = connect_unix(env_.root + "/tmp/mcu_sim.serial");
  if (!serial_) {
    say("cannot connect to the serial device socket");
    return false;
  }
  // The channel connects again once the data call has its address; a probe
  // each way through the newest connection shows it carries data.
  const std::string probe_up = "soak probe up\r\n", probe_down = "soak probe down\r\n";
  bool carried = false;
  // Up to 12 rounds, each waiting up to 60 s for a connection; a probe failing on one connection
  // is tried again on whatever connection is newest by then.
  for (int i = 0; i < 12 && !carried && !g_interrupted; ++i) {
    // True as soon as a newer connection has been taken, or while one is already held.
    wait_until([&] { return take_newest(listener_, peer_) || peer_; }, 60000);
    if (!peer_) break;
    std::string got;
    send_all(serial_.get(), probe_up);
    carried = read_until(peer_.get(), got, probe_up, 5000);
    if (carried) {
      got.clear();
      send_all(peer_.get(), probe_down);
      carried = read_until(serial_.get(), got, probe_down, 5000);
    }
    take_newest(listener_, peer_);
  }
  if (!carried) {
    say("channel A carries no data to 127.0.0.1:" + std::to_string(tcp_port_));
    return false;
  }
  say("link online, cloud logged in as " + device_.sn + ", channel A carries data");
  return true;
}

void Soak::pump_records(uint64_t now, bool send) {
  // Every connection after the one in use replaces it and counts as a reconnect; records sent on
  // the old connection and not yet read are read from it no more.
  if (take_newest(listener_, peer_)) ++reconnects_;
  // next_record_ advances by a fixed step, so the rate holds when the loop is a little late.
  // Worked: at now 1000 with next 990 a record goes out and next becomes 1030; if a stall leaves
  // next at 1030 while now is 1100, next becomes 1140 and the missed slots are skipped rather than
  // sent in a burst.
  if (send && now >= next_record_) {
    send_all(serial_.get(), up_.next());
    // A down record is made only while a connection is held, so down_.sent() counts only records
    // written to one; an up record is always made.
    if (peer_) send_all(peer_.get(), down_.next());
    next_record_ += kRecordEveryMs;
    if (next_record_ < now) next_record_ = now + kRecordEveryMs;  // after a stall: no burst
  }
  // Both sockets are read without blocking until empty; a missing peer (-1) is skipped, and the
  // loop ends on end of stream, an error, or no more data.
  for (auto [fd, line] : {std::pair{peer_.get(), &up_}, std::pair{serial_.get(), &down_}}) {
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) line->take({buf, static_cast<size_t>(n)});
  }
}

// Starts the traffic that is due, each with a check of its answer.
void Soak::schedule(uint64_t now) {
  if (now >= next_cloud_) {
    next_cloud_ = now + kCloudEveryMs;
    ++cloud_sent_;
    // An empty id means the command could not be placed; its check then never succeeds and is
    // missed at the deadline.
    const std::string id = cloud_command(env_, "000050", R"({"f":"at","c":["AT+CSQ"]})");
    const std::string topic = answer_topic(device_.sn, "000050", id);
    // Every publication on the answer topic is searched; the rest of the line after the topic must
    // hold "+CSQ".
    pending_.push_back({"cloud AT command id " + id, now + kAnswerBoundMs, [this, id, topic] {
                          if (id.empty()) return false;
                          const std::string all = published(env_);
                          for (size_t at = all.find(topic); at != std::string::npos; at = all.find(topic, at + 1)) {
                            if (first_line(all.substr(at)).find("+CSQ") != std::string::npos) return true;
                          }
                          return false;
                        }});
  }
  // SMS the device sent holding `needle` (an answer's text may span lines).
  auto sms_holding = [this](const std::string& needle) {
    const std::string sent = "\n" + sim_ctl(env_, "modem_sim", {"sent"}).output;
    int n = 0;
    for (size_t at = sent.find(needle); at != std::string::npos; at = sent.find(needle, at + 1)) ++n;
    return n;
  };
  if (now >= next_sms_) {
    next_sms_ = now + kSmsEveryMs;
    ++sms_sent_;
    // Taken before the command is sent, so only answers after it count.
    const int before = sms_holding("+VER:");
    sim_ctl(env_, "modem_sim", {"sms", kCommanderPhone, device_.cmdpw + "AT+VER"});
    pending_.push_back(
        {"SMS command AT+VER", now + kAnswerBoundMs, [sms_holding, before] { return sms_holding("+VER:") > before; }});
  }
  if (now >= next_alarm_) {
    next_alarm_ = now + kAlarmEveryMs;
    alarm_off_ = now + kAlarmHoldMs;
    ++alarms_raised_;
    // The lines of the sent list that begin with the alarm phone and a space.
    const int before = sms_holding(std::string("\n") + kAlarmPhone + " ");
    sim_ctl(env_, "gpio_sim", {"set", std::to_string(kDigitalInput1), "1"});
    pending_.push_back({"alarm SMS on input 1", now + kAnswerBoundMs,
                        [sms_holding, before] { return sms_holding(std::string("\n") + kAlarmPhone + " ") > before; }});
  }
  // Opens the input again after the hold, so the next round starts from an open input.
  if (alarm_off_ != 0 && now >= alarm_off_) {
    alarm_off_ = 0;
    sim_ctl(env_, "gpio_sim", {"set", std::to_string(kDigitalInput1), "0"});
  }
  // tunnel_rounds_ is raised before the ports are known, so a round without a tunnel server still
  // counts as asked and is recorded as missed straight away, with no check.
  if (now >= next_tunnel_) {
    next_tunnel_ = now + kTunnelEveryMs;
    ++tunnel_rounds_;
    const std::string ports = sim_ctl(env_, "cloud_sim", {"tunnel", "ports"}).output;
    const size_t t = ports.find("tunnel="), h = ports.find("http=");
    if (t == std::string::npos || h == std::string::npos) {
      missed_.push_back("web tunnel: cloud_sim has no tunnel server");
      return;
    }
    // 7 and 5 are the lengths of "tunnel=" and "http=".
    const int tunnel = std::atoi(ports.c_str() + t + 7);
    const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi(ports.c_str() + h + 5)) + "/";
    // The session id carries the round number, so each round asks for a new session.
    const std::string id =
        cloud_command(env_, "000060",
                      R"({"f":"owp","c":{"sessionId":"soak-)" + std::to_string(tunnel_rounds_) +
                          R"(","serverAddress":"127.0.0.1","port":)" + std::to_string(tunnel) + "}}");
    const std::string topic = answer_topic(device_.sn, "000060", id);
    // The page is fetched once the device has answered the order.
    pending_.push_back({"web tunnel page", now + kAnswerBoundMs, [this, id, topic, url] {
                          if (id.empty()) return false;
                          const std::string all = published(env_);
                          const size_t at = all.find(topic);
                          if (at == std::string::npos ||
                              first_line(all.substr(at)).find("\"e\":0") == std::string::npos) {
                            return false;
                          }
                          kiv::RunOptions opt;
                          opt.timeout_ms = 20000;
                          const auto page = kiv::run_program({"curl", "-sS", "--max-time", "15", url}, opt);
                          if (!page.ok() || page.output.find("<html") == std::string::npos) return false;
                          ++tunnel_pages_;
                          return true;
                        }});
  }
}

// The answer is asked for before the deadline is looked at, so an answer found at the deadline
// still counts. erase returns the next element, keeping the walk valid.
void Soak::check_pending(uint64_t now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->answered()) {
      ++answered_;
      it = pending_.erase(it);
    } else if (now >= it->deadline_ms) {
      missed_.push_back(it->what + " (no answer within " + std::to_string(kAnswerBoundMs / 1000) + " s)");
      say("missed: " + missed_.back());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Only daemons listed in the state and still alive are read; an entry missing from a sample is
// what shows as not running.
void Soak::take_sample(uint64_t now) {
  Sample s;
  s.minute = minutes_since_start(now);
  const auto running = read_state(env_);
  for (const char* name : kDaemons) {
    for (const auto& r : running) {
      if (r.name == name && process_alive(r.pid)) s.daemons[name] = read_process(r.pid);
    }
  }
  std::string line;
  for (const auto& [name, d] : s.daemons) {
    line += " " + name + " " + std::to_string(d.rss_anon_kb) + "kB/" + std::to_string(d.fds) + "fd/" +
            std::to_string(d.threads) + "thr";
  }
  char head[32];
  std::snprintf(head, sizeof head, "%.1f min:", s.minute);
  say(head + line + "; records up " + std::to_string(up_.received()) + "/" + std::to_string(up_.sent()) + " down " +
      std::to_string(down_.received()) + "/" + std::to_string(down_.sent()));
  samples_.push_back(std::move(s));
}

// poll only makes the loop wait until the next record is due (at most 40 ms); its results are not
// looked at, since pump_records reads both sockets without blocking anyway.
void Soak::traffic() {
  t0_ = kiv::mono_ms();
  const uint64_t end = t0_ + run_ms_;
  next_record_ = t0_;
  next_check_ = t0_ + kCheckEveryMs;
  // The first of each kind early, so that even a short run has them all.
  next_cloud_ = t0_ + 3000;
  next_sms_ = t0_ + 6000;
  next_alarm_ = t0_ + 9000;
  next_tunnel_ = t0_ + 12000;
  // The sample at minute 0 is taken before any traffic.
  take_sample(t0_);
  next_sample_ = t0_ + every_ms_;
  uint64_t now = t0_;
  while (!g_interrupted && now < end) {
    // While there is no connection, the peer slot is -1, which poll ignores.
    pollfd p[2] = {{serial_.get(), POLLIN, 0}, {peer_ ? peer_.get() : -1, POLLIN, 0}};
    const uint64_t wait = next_record_ > now ? next_record_ - now : 0;
    ::poll(p, 2, static_cast<int>(std::min<uint64_t>(wait, kRecordEveryMs)));
    now = kiv::mono_ms();
    pump_records(now, true);
    if (now >= next_check_) {
      next_check_ = now + kCheckEveryMs;
      schedule(now);
      check_pending(now);
    }
    // next_sample_ stays on a fixed grid. Worked: with a sample every 5 min in a 12-minute run,
    // samples fall at 0, 5 and 10 (10 + 1.25 < 12), and the final one follows the drain.
    if (now >= next_sample_ && now + every_ms_ / 4 < end) {  // the end takes its own sample
      next_sample_ += every_ms_;
      take_sample(now);
    }
  }
  // Leaves input 1 open if the run ended during a hold.
  if (alarm_off_ != 0) sim_ctl(env_, "gpio_sim", {"set", std::to_string(kDigitalInput1), "0"});
  // What is still on its way, and the answers still due.
  const uint64_t drain_end = kiv::mono_ms() + kDrainMs;
  while (!g_interrupted && (now = kiv::mono_ms()) < drain_end &&
         (up_.received() < up_.sent() || down_.received() < down_.sent() || !pending_.empty())) {
    pollfd p[2] = {{serial_.get(), POLLIN, 0}, {peer_ ? peer_.get() : -1, POLLIN, 0}};
    ::poll(p, 2, 100);
    pump_records(now, false);
    if (now >= next_check_) {
      next_check_ = now + kCheckEveryMs;
      check_pending(now);
    }
  }
  // Checks still waiting count as missed.
  for (const auto& p : pending_) missed_.push_back(p.what + " (no answer when the soak ended)");
  pending_.clear();
  // This final sample is the last one judge compares against.
  take_sample(kiv::mono_ms());
  // Read before run() calls stop_all, while the daemons are still running.
  restarts_ = read_restarts(env_);
  dtu_stats_ = kiv::read_stats("kiv_dtu");
}

// The verdict; each reason against it is kept for the report.
bool Soak::judge() {
  // Every reason is collected; only too few samples ends the judging early, before flatness is
  // looked at.
  auto against = [this](const std::string& why) { verdicts_.push_back(why); };
  if (g_interrupted) against("interrupted");
  if (up_.lost() != 0 || down_.lost() != 0) {
    against(std::to_string(up_.lost()) + " records lost serial -> network, " + std::to_string(down_.lost()) +
            " network -> serial");
  }
  if (up_.duplicated() != 0 || down_.duplicated() != 0) against("records duplicated");
  if (!missed_.empty()) against(std::to_string(missed_.size()) + " answers missed");
  for (const auto& [name, n] : restarts_) {
    if (n != 0) against(name + " restarted " + std::to_string(n) + " times");
  }
  if (samples_.size() < 2) {
    against("too few samples");
    return false;
  }
  // The base is the first sample at or after the warm-up, else the last sample. Worked: a
  // 30-minute run warms up for 10 min; a 4-minute run with a sample every 5 min warms up for 2
  // min, has no sample after it, and compares the last sample with itself.
  const uint64_t warm_up_ms = std::min(kWarmUpMs, run_ms_ / 2);
  const Sample* base = &samples_.back();
  for (const Sample& s : samples_) {
    if (s.minute * 60000 >= static_cast<double>(warm_up_ms)) {
      base = &s;
      break;
    }
  }
  const Sample& last = samples_.back();
  for (const char* name : kDaemons) {
    const auto b = base->daemons.find(name), l = last.daemons.find(name);
    if (b == base->daemons.end() || l == last.daemons.end()) {
      against(std::string(name) + " was not running");
      continue;
    }
    const DaemonSample &from = b->second, &to = l->second;
    // Worked: a daemon holding 5000 kB at the base may grow by 16 + 100 = 116 kB.
    const long slack =
        kFlatSlackKb + static_cast<long>(std::lround(static_cast<double>(from.rss_anon_kb) * kFlatSlackShare));
    if (to.rss_anon_kb - from.rss_anon_kb > slack) {
      against(std::string(name) + " RssAnon grew " + std::to_string(from.rss_anon_kb) + " -> " +
              std::to_string(to.rss_anon_kb) + " kB after the warm-up (allowed " + std::to_string(slack) + " kB)");
    }
    // Descriptors and threads get no slack; since each reading keeps the smallest of three, only
    // lasting growth shows here.
    if (to.fds > from.fds) {
      against(std::string(name) + " descriptors " + std::to_string(from.fds) + " -> " + std::to_string(to.fds));
    }
    if (to.threads > from.threads) {
      against(std::string(name) + " threads " + std::to_string(from.threads) + " -> " + std::to_string(to.threads));
    }
  }
  return verdicts_.empty();
}

// Decimal thousands, to one decimal place: 1234 bytes gives "1.2".
std::string kb(long long bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", static_cast<double>(bytes) / 1000.0);
  return out;
}

// The first field with that key, or "-" when kiv_dtu's statistics have no such key.
std::string stat_of(const kiv::StatsFields& fields, const char* key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "-";
}

// The markdown tables: traffic, then each daemon at each sample.
void Soak::report() const {
  std::printf("\n| traffic | sent | received | lost | duplicated | soak's bytes sent / received | kiv_dtu's bytes |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| serial -> network (records) | %u | %u | %u | %u | %s / %s kB | serial in %s, channel A out %s |\n",
              up_.sent(), up_.received(), up_.lost(), up_.duplicated(),
              kb(static_cast<long long>(up_.sent_bytes())).c_str(),
              kb(static_cast<long long>(up_.received_bytes())).c_str(),
              stat_of(dtu_stats_, "serial_received_bytes").c_str(), stat_of(dtu_stats_, "socka_sent_bytes").c_str());
  std::printf("| network -> serial (records) | %u | %u | %u | %u | %s / %s kB | channel A in %s, serial out %s |\n",
              down_.sent(), down_.received(), down_.lost(), down_.duplicated(),
              kb(static_cast<long long>(down_.sent_bytes())).c_str(),
              kb(static_cast<long long>(down_.received_bytes())).c_str(),
              stat_of(dtu_stats_, "socka_received_bytes").c_str(), stat_of(dtu_stats_, "serial_sent_bytes").c_str());
  // asked counts tunnel rounds, while answered counts checks that passed; a round without a tunnel
  // server shows only as missed.
  const int asked = cloud_sent_ + sms_sent_ + alarms_raised_ + tunnel_rounds_;
  std::printf("| answers (cloud AT %d, SMS %d, alarms %d, tunnel pages %d) | %d | %d | %zu missed | | | |\n\n",
              cloud_sent_, sms_sent_, alarms_raised_, tunnel_rounds_, asked, answered_, missed_.size());
  std::printf("| minute |");
  for (const char* name : kDaemons) std::printf(" %s |", name);
  std::printf("\n|---:|");
  for (size_t i = 0; i < std::size(kDaemons); ++i) std::printf("---|");
  std::printf("\n");
  for (const Sample& s : samples_) {
    std::printf("| %.1f |", s.minute);
    for (const char* name : kDaemons) {
      const auto it = s.daemons.find(name);
      if (it == s.daemons.end()) {
        std::printf(" not running |");
      } else {
        std::printf(" %ld kB, %ld fd, %ld thr, io %s/%s kB |", it->second.rss_anon_kb, it->second.fds,
                    it->second.threads, kb(it->second.read_bytes).c_str(), kb(it->second.written_bytes).c_str());
      }
    }
    std::printf("\n");
  }
  // Only daemons with at least one restart are listed.
  std::string restarts;
  for (const auto& [name, n] : restarts_) {
    if (n != 0) restarts += " " + name + "=" + std::to_string(n);
  }
  std::printf(
      "\n(RssAnon, open descriptors, threads, bytes read/written by the process; restarts:%s; channel A "
      "reconnects: %d; stray lines up %u down %u)\n",
      restarts.empty() ? " none" : restarts.c_str(), reconnects_, up_.stray_lines(), down_.stray_lines());
  for (const auto& m : missed_) std::printf("missed: %s\n", m.c_str());
  for (const auto& v : verdicts_) std::printf("NOT FLAT/CLEAN: %s\n", v.c_str());
  std::fflush(stdout);
}

// Written even when bring_up failed; ok is then false and the counts are zero. cJSON_Delete frees
// the whole tree with every item added to it, and cJSON_Print's text is freed apart with
// cJSON_free.
void Soak::write_json() const {
  if (json_path_.empty()) return;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "minutes", static_cast<double>(run_ms_) / 60000.0);
  cJSON_AddNumberToObject(root, "every", static_cast<double>(every_ms_) / 60000.0);
  cJSON_AddBoolToObject(root, "ok", ok_);
  auto direction = [](const RecordLine& l) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "sent", l.sent());
    cJSON_AddNumberToObject(o, "received", l.received());
    cJSON_AddNumberToObject(o, "lost", l.lost());
    cJSON_AddNumberToObject(o, "duplicated", l.duplicated());
    cJSON_AddNumberToObject(o, "stray_lines", l.stray_lines());
    cJSON_AddNumberToObject(o, "sent_bytes", static_cast<double>(l.sent_bytes()));
    cJSON_AddNumberToObject(o, "received_bytes", static_cast<double>(l.received_bytes()));
    return o;
  };
  cJSON_AddItemToObject(root, "serial_to_network", direction(up_));
  cJSON_AddItemToObject(root, "network_to_serial", direction(down_));
  cJSON_AddNumberToObject(root, "channel_reconnects", reconnects_);
  cJSON* answers = cJSON_AddObjectToObject(root, "answers");
  cJSON_AddNumberToObject(answers, "cloud_at", cloud_sent_);
  cJSON_AddNumberToObject(answers, "sms", sms_sent_);
  cJSON_AddNumberToObject(answers, "alarms", alarms_raised_);
  cJSON_AddNumberToObject(answers, "tunnel_rounds", tunnel_rounds_);
  cJSON_AddNumberToObject(answers, "tunnel_pages", tunnel_pages_);
  cJSON_AddNumberToObject(answers, "answered", answered_);
  cJSON* missed = cJSON_AddArrayToObject(answers, "missed");
  for (const auto& m : missed_) cJSON_AddItemToArray(missed, cJSON_CreateString(m.c_str()));
  cJSON* restarts = cJSON_AddObjectToObject(root, "restarts");
  for (const auto& [name, n] : restarts_) cJSON_AddNumberToObject(restarts, name.c_str(), n);
  cJSON* dtu = cJSON_AddObjectToObject(root, "kiv_dtu_stats");
  for (const auto& [k, v] : dtu_stats_) cJSON_AddStringToObject(dtu, k.c_str(), v.c_str());
  cJSON* samples = cJSON_AddArrayToObject(root, "samples");
  for (const Sample& s : samples_) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "minute", s.minute);
    for (const auto& [name, d] : s.daemons) {
      cJSON* p = cJSON_AddObjectToObject(o, name.c_str());
      cJSON_AddNumberToObject(p, "pid", d.pid);
      cJSON_AddNumberToObject(p, "rss_anon_kb", static_cast<double>(d.rss_anon_kb));
      cJSON_AddNumberToObject(p, "fds", static_cast<double>(d.fds));
      cJSON_AddNumberToObject(p, "threads", static_cast<double>(d.threads));
      cJSON* names = cJSON_AddArrayToObject(p, "thread_names");
      for (const auto& n : d.thread_names) cJSON_AddItemToArray(names, cJSON_CreateString(n.c_str()));
      cJSON_AddNumberToObject(p, "read_bytes", static_cast<double>(d.read_bytes));
      cJSON_AddNumberToObject(p, "written_bytes", static_cast<double>(d.written_bytes));
    }
    cJSON_AddItemToArray(samples, o);
  }
  cJSON* why = cJSON_AddArrayToObject(root, "against");
  for (const auto& v : verdicts_) cJSON_AddItemToArray(why, cJSON_CreateString(v.c_str()));
  char* text = cJSON_Print(root);
  if (text == nullptr || !write_text(json_path_, std::string(text) + "\n")) {
    std::fprintf(stderr, "kivsim soak: cannot write %s\n", json_path_.c_str());
  }
  cJSON_free(text);
  cJSON_Delete(root);
}

// The sockets are closed before the device is stopped; a device that never started is not stopped.
void Soak::stop_all() {
  serial_.reset();
  peer_.reset();
  listener_.reset();
  if (device_.started) {
    const std::string out = stop_device(env_);
    say(out.empty() ? "device stopped" : first_line(out));
  }
}

// Judging and the report happen only when the device came up. A sandbox of the soak's own is
// removed when the soak passed or was interrupted; a failed one stays for a look, and a root given
// with --root is never removed. The exit code is 0 only on a pass.
int Soak::run() {
  const bool up = prepare() && bring_up();
  if (up && !g_interrupted) {
    say("traffic for " + std::to_string(run_ms_ / 1000) + " s, a sample every " + std::to_string(every_ms_ / 1000) +
        " s");
    traffic();
  }
  stop_all();
  if (up) {
    ok_ = judge();
    report();
  }
  write_json();
  if (own_root_ && (ok_ || g_interrupted)) {
    std::error_code ec;
    fs::remove_all(env_.root, ec);
  } else if (!ok_ && !g_interrupted) {
    say("the sandbox stays for a look: " + env_.root + " (logs in var/log)");
  }
  say(ok_ ? "passed" : g_interrupted ? "interrupted" : "FAILED");
  return ok_ ? 0 : 1;
}

// The whole text must be a number above 0 and at most a week (10080 minutes). Worked: "2.5" gives
// 2.5; "5m", "0" and "nan" give nothing.
std::optional<double> positive_number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || v > 7 * 24 * 60) return std::nullopt;
  return v;
}

}  // namespace

// An unknown argument, or an option with no value, sets minutes to 0, which prints the usage and
// returns 2; so does a --minutes or --every that is not a positive number.
int soak(const std::vector<std::string>& args, const std::string& source_dir, const std::string& bin_dir) {
  std::string root, json;
  double minutes = 0.0, every = 5.0;  // 0: missing or not a positive number
  for (size_t i = 0; i < args.size(); ++i) {
    // An empty next argument counts as no value.
    const bool has_value = i + 1 < args.size() && !args[i + 1].empty();
    if (args[i] == "--minutes" && has_value) {
      minutes = positive_number(args[++i]).value_or(0.0);
    } else if (args[i] == "--every" && has_value) {
      every = positive_number(args[++i]).value_or(0.0);
    } else if (args[i] == "--root" && has_value) {
      root = args[++i];
    } else if (args[i] == "--json" && has_value) {
      // Made absolute now, against the directory the soak was started in.
      json = fs::absolute(args[++i]).string();
    } else {
      minutes = 0.0;
      break;
    }
  }
  if (minutes <= 0.0 || every <= 0.0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Without --root the sandbox is the soak's own, and run() may remove it.
  const bool own_root = root.empty();
  Env env;
  if (!sandbox_for_run("soak", root, source_dir, bin_dir, env)) return 1;
  catch_stop_signals();
  return Soak(env, own_root, minutes, every, json).run();
}

}  // namespace kivsim
