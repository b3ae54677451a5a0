// Traffic accounting: route type, the bandwidth monitor's counters, the two
// spool files of samples and the data-quota event.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kiv/at.h"
#include "kiv/fd.h"
#include "kiv/file.h"
#include "kiv/netinfo.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/text.h"
#include "kiv/time.h"
#include "traffic.h"

namespace kiv::cloud {
namespace {

constexpr int kDataAttempts = 3;
constexpr uint64_t kZeroPauseMs = 10;
constexpr int kAtTries = 10;
constexpr uint64_t kAtPauseMs = 1000;
constexpr size_t kAtAnswerSize = 500;
constexpr size_t kIfaceNameMax = 15;  // the kernel's limit

// Keeps empty fields, so "a,,b" gives three views and "" gives one empty view. The views point
// into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(sep, pos);
    out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

// Field n (1-based) of the first line of the counter file, as a number.
int64_t counter_field(const std::string& content, size_t n) {
  // A line that is too short gives 0. For example, field 3 of "a,b,2500,9" gives 2500; a negative
  // number or a field without digits also gives 0.
  std::vector<std::string_view> f = split(first_line(content), ',');
  if (f.size() < n) {
    return 0;
  }
  int found = 0;
  int64_t v = t_atoi(f[n - 1], &found);
  return v < 0 ? 0 : v;
}

// A failed read leaves content as it was. counter_kb then finds no field 3 or 4 in empty text and
// reads 0.
bool read_counters(std::string& content) {
  return kiv::read_file(kiv::sys_path(kCounterFile), content);
}

// A missing key gives base 0.
int read_base(const char* path) {
  int v = 0;
  return ::get_param_int(path, &v) == 0 ? v : 0;
}

// N includes the terminator, so a char[16] takes at most 15 characters.
template <size_t N>
bool fits(const char (&)[N], std::string_view text) {
  return text.size() < N;
}

// Matches substrings, trying words in list order. The order in which callers test their lists
// decides which class wins.
bool contains_any(std::string_view text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Asks the AT engine up to kAtTries times, 1 s apart, until pick finds a
// value in the answer.
template <typename Pick>
bool ask_at(const char* cmd, std::string& value, Pick pick) {
  // The answer buffer is reused on each try, and pick may leave a partial value behind when it
  // returns false.
  char answer[kAtAnswerSize];
  for (int i = 0; i < kAtTries; ++i) {
    if (i > 0) clock.pause_ms(kAtPauseMs);
    at_main(cmd, answer, sizeof answer);
    if (pick(std::string_view(answer), value)) {
      return true;
    }
  }
  return false;
}

// The text after the first ':' up to the answer's end marks.
std::string after_colon(std::string_view answer) {
  // For example, "+X:12;zOK" gives "12" and "+CSQ:20,99OK" gives "20,99"; with no colon the result
  // is empty.
  size_t colon = answer.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = answer.substr(colon + 1);
  size_t end = rest.find_first_of(";");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "OK") rest.remove_suffix(2);
  return std::string(rest);
}

}  // namespace

// Substring tests in this order, so any name containing eth1 is cellular; an empty name is
// unknown.
std::string classify_route_iface(std::string_view iface) {
  if (iface.find("eth1") != std::string_view::npos) return "cellular";
  if (iface.find("eth0.2") != std::string_view::npos ||
      iface.find("pppoe-wan_wired") != std::string_view::npos)
    return "eth";
  if (iface.find("br-wwan") != std::string_view::npos) return "sta";
  return "unknown";
}

// With no default route the name is empty, giving "unknown"; the name is cut to the kernel's
// length first.
void get_netdev(char* out, size_t size) {
  std::string text;
  kiv::netinfo::read_kernel_routes(text);
  const std::vector<kiv::netinfo::KernelRoute> routes = kiv::netinfo::parse_kernel_routes(text);
  const kiv::netinfo::KernelRoute* r = kiv::netinfo::default_route(routes);
  const std::string iface = r != nullptr ? r->iface.substr(0, kIfaceNameMax) : std::string();
  kiv::copy_text(out, size, classify_route_iface(iface));
}

int64_t t_atoi(std::string_view text, int* found) {
  if (found != nullptr) *found = 0;
  // Only the first 21 characters are looked at. Leading non-digits are skipped, and '-' counts
  // only right before the first digit: "ab-42x" gives -42 with found 1, and "abc" gives 0 with
  // found 0.
  text = text.substr(0, std::min<size_t>(text.size(), 21));
  size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
  if (i == text.size()) return 0;
  const bool negative = i > 0 && text[i - 1] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // 19 digits fit; a longer run stops growing rather than overflowing.
    if (v > (INT64_MAX - 9) / 10) break;
    v = v * 10 + (text[i] - '0');
  }
  if (found != nullptr) *found = 1;
  return negative ? -v : v;
}

namespace {

// One counter of a fresh read of the counter file in kilobytes plus its
// base; false (after the short pause) when the counter reads 0.
bool counter_kb(size_t field, const char* base_key, uint64_t& out) {
  // For example, 2,500,000 bytes with base 100 gives 2600. A negative base counts as 0, and a
  // missing file or field reads as 0 and fails.
  std::string content;
  read_counters(content);
  const int64_t bytes = counter_field(content, field);
  const int base = read_base(base_key);
  if (bytes == 0) {
    CLOUD_LOG(3, "traffic:get data 0");
    kiv::sleep_ms(kZeroPauseMs);
    return false;
  }
  out = static_cast<uint64_t>(bytes) / 1000 + static_cast<uint64_t>(base < 0 ? 0 : base);
  return true;
}

}  // namespace

int get_data(uint64_t* upload, uint64_t* download) {
  // Upload is read up to three times. Once it succeeds, download gets its own three tries and the
  // outer loop never repeats, so upload is not reread after a download failure.
  for (int attempt = 0; attempt < kDataAttempts; ++attempt) {
    if (!counter_kb(3, "kiv_cloud.topic.d_data_up", *upload)) {
      continue;
    }
    for (int d = 0; d < kDataAttempts; ++d) {
      if (counter_kb(4, "kiv_cloud.topic.d_data_down", *download)) {
        CLOUD_LOG(6, "get traffic data success!");
        return 0;
      }
    }
    CLOUD_LOG(3, "get traffic data_d failed over %d times!\n", kDataAttempts);
    return -1;
  }
  CLOUD_LOG(3, "get traffic data_u failed over %d times!\n", kDataAttempts);
  return -1;
}

TrafficNode* traffic_get(char* time_out, size_t time_size, const char* path) {
  std::string content;
  if (!kiv::read_file(kiv::sys_path(path), content)) {
    return nullptr;
  }
  // The head is an empty node kept even when no line is accepted; the caller frees the whole list
  // with traffic_destroy. Null means only that the file could not be read.
  auto* head = new TrafficNode{};
  TrafficNode* tail = head;
  int index = 0;
  std::string last_time;
  std::string_view text = content;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Handles CRLF line ends; blank lines are skipped without a message.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // ip,mac,time,download,upload: the last field is the rest of the line
    // up to its first blank.
    std::vector<std::string_view> f = split(line, ',');
    if (f.size() < 5) {
      say("check ip or mac err,reget next device\n");
      continue;
    }
    std::string_view up = f[4].substr(0, f[4].find_first_of(" \t"));
    TrafficNode node;
    // Checked before copying, so a node never holds a cut field.
    if (!fits(node.ip, f[0]) || !fits(node.mac, f[1]) || !fits(node.time, f[2]) ||
        !fits(node.download, f[3]) || !fits(node.upload, up)) {
      say("device line too long, skipped\n");
      continue;
    }
    // An ip or mac of 3 characters or fewer is not taken as a device.
    if (f[0].size() <= 3 || f[1].size() <= 3) {
      say("check ip or mac err,reget next device\n");
      continue;
    }
    auto* n = new TrafficNode{};
    n->index = index++;
    kiv::copy_text(n->ip, f[0]);
    kiv::copy_text(n->mac, f[1]);
    kiv::copy_text(n->time, f[2]);
    kiv::copy_text(n->download, f[3]);
    kiv::copy_text(n->upload, up);
    tail->next = n;
    tail = n;
    // time_out ends as the time of the last accepted line, or empty when no line was accepted.
    last_time.assign(f[2]);
  }
  kiv::copy_text(time_out, time_size, last_time);
  return head;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string traffic_to_json(const TrafficNode* head) {
  // Null gives empty text, and a list with no device gives "[]".
  if (head == nullptr) return {};
  std::string out;
  for (const TrafficNode* n = head->next; n != nullptr; n = n->next) {
    // Skips entries whose ip does not start with 1 to 9. Counters go from bytes to thousands, so
    // "25000" gives 25.
    if (std::strlen(n->ip) <= 3 || n->ip[0] < '1' || n->ip[0] > '9') continue;
    int found = 0;
    const int64_t up = t_atoi(n->upload, &found) / 1000;
    const int64_t down = t_atoi(n->download, &found) / 1000;
    out += out.empty() ? "[" : ",";
    out += "{\"ip\":" + json_string(n->ip) + ",\"name\":" + json_string(n->mac) +
           ",\"name\":" + json_string(n->mac) + ",\"u\":" + std::to_string(up) +
           ",\"d\":" + std::to_string(down) + "}";
  }
  return out.empty() ? "[]" : out + "]";
}

// Frees the head too; null is accepted.
void traffic_destroy(TrafficNode* head) {
  while (head != nullptr) {
    TrafficNode* next = head->next;
    delete head;
    head = next;
  }
}

void spool_trim(const std::string& path, size_t limit) {
  struct stat st {};
  // Only a regular file longer than limit is rewritten.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) <= limit) {
    return;
  }
  std::string content;
  if (!kiv::read_file(path, content)) return;
  // As the shell's in-place edits did: drop the oldest line, then every
  // empty line, and drop further oldest lines while the file is too long.
  size_t nl = content.find('\n');
  // Example with limit 10: "aaaa\nbbbb\n\ncccc\n" (16 bytes) loses "aaaa\n" and then its empty
  // line, leaving "bbbb\ncccc\n" (10 bytes), which fits.
  content.erase(0, nl == std::string::npos ? content.size() : nl + 1);
  std::string kept;
  kept.reserve(content.size());
  for (size_t pos = 0; pos < content.size();) {
    size_t end = content.find('\n', pos);
    end = end == std::string::npos ? content.size() : end + 1;
    if (content.compare(pos, end - pos, "\n") != 0) kept.append(content, pos, end - pos);
    pos = end;
  }
  size_t start = 0;
  // Removes whole lines from the front; a last line without a newline that alone exceeds limit
  // leaves the file empty.
  while (kept.size() - start > limit) {
    size_t next = kept.find('\n', start);
    start = next == std::string::npos ? kept.size() : next + 1;
  }
  kept.erase(0, start);
  // Replaced whole, as an in-place edit does: a reader sees the old or the new file.
  kiv::ReplaceOptions whole;
  whole.temp_suffix = ".trim";
  kiv::replace_file(path, kept, whole);
}

bool spool_append(const char* sys_file, std::string_view line) {
  const std::string path = kiv::sys_path(sys_file);
  // Creates the spool's directory on first use.
  kiv::make_dirs(path.substr(0, path.rfind('/')));
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  bool ok = static_cast<bool>(fd);
  if (ok) {
    std::string text(line);
    text += '\n';
    ok = kiv::write_all(fd.get(), text);
  }
  // Closed before trimming so the trim reads the appended line. The trim runs even when the write
  // failed, and the result reports only the write.
  fd.reset();
  spool_trim(path, kSpoolLimit);
  return ok;
}

// Returns -1 for an unknown route and -2 when the counters cannot be read, which is the only
// result the worker retries. Otherwise it returns 0, including for a non-cellular route that
// writes nothing and for a failed spool write.
int take_data() {
  char type[16];
  get_netdev(type, sizeof type);
  if (std::strcmp(type, "unknown") == 0) {
    CLOUD_LOG(3, "TOPICD: network unknow");
    return -1;
  }
  if (std::strcmp(type, "cellular") != 0) {
    say("not 4g network\n");
    return 0;
  }
  uint64_t up = 0, down = 0;
  if (get_data(&up, &down) != 0) {
    return -2;
  }
  std::string js = "{\"u\":" + std::to_string(up) + ",\"d\":" + std::to_string(down);
  char time_text[20] = {};
  TrafficNode* list = traffic_get(time_text, sizeof time_text, kDeviceFile);
  // With at least one device line, "sub" lists the devices and "time" is the last line's time.
  // Otherwise the current time is used, as in {"u":12,"d":34,"time":...}.
  if (list != nullptr && list->next != nullptr) {
    int found = 0;
    js += ",\"sub\":" + traffic_to_json(list) + ",\"time\":" + std::to_string(t_atoi(time_text, &found));
  } else {
    js += ",\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr)));
  }
  traffic_destroy(list);
  js += "}";
  if (!spool_append(kDataCollect, js)) {
    CLOUD_LOG(3, "TOPICD: create data_collect failed");
    return 0;
  }
  CLOUD_LOG(6, "the  data js_c_d write to data_collect : %s", js.c_str());
  return 0;
}

void csq_signal(int csq, bool gen4, int& signal, int& level) {
  // CSQ 1 to 39 becomes 2*csq-133 (20 gives -93, level 4). 0, 40 to 90 and 99 stay as they are.
  // Other values above 90 are offset by 241, or by 216 without gen4 (150 gives -66, level 5).
  if (csq <= 90 || csq == 99) {
    signal = (csq >= 1 && csq <= 39) ? 2 * csq - 133 : csq;
  } else {
    signal = gen4 ? csq - 241 : csq - 216;
  }
  if (signal >= -90) level = 5;
  else if (signal >= -100) level = 4;
  else if (signal >= -102) level = 3;
  else if (signal >= -106) level = 2;
  else level = 1;
}

// A cellular route spools a line such as "cellular 4G mobile <iccid> -93 4 <time>" from four AT
// queries in order. A failed type, operator or CSQ query returns -1, and a failed ICCID query
// returns 0; neither writes anything. An eth route writes zeros, and any other route writes
// nothing.
int take_netdev() {
  char type[16];
  get_netdev(type, sizeof type);
  const long long now = static_cast<long long>(std::time(nullptr));
  char line[512];
  if (std::strcmp(type, "cellular") == 0) {
    std::string gen, op, iccid, csq_text;
    bool ok = ask_at("AT+CELLULAR", gen, [](std::string_view a, std::string& v) {
      // Tested from 4G down to 2G, so an answer naming several generations takes the first list
      // that matches.
      if (contains_any(a, {"4G", "4g", "LTE"})) v = "4G";
      else if (contains_any(a, {"3G", "3g", "WCDMA", "TD-SCDMA", "CDMA", "EVDO"})) v = "3G";
      else if (contains_any(a, {"2G", "2g", "GSM", "CDMA2000", "EDGE"})) v = "2G";
      else {
        CLOUD_LOG(3, "TOPICD: get cellularType failed!");
        return false;
      }
      return true;
    });
    if (!ok) return -1;
    ok = ask_at("AT+SYSINFO", op, [](std::string_view a, std::string& v) {
      // Answers shorter than 2 characters are asked again; any other answer succeeds.
      if (a.size() < 2) return false;
      if (contains_any(a, {"ChinaMobile", "CHINA-MOBILE", "CHINAMOBILE", "CMCC"})) v = "mobile";
      else if (contains_any(a, {"ChinaUnicom", "CHINAUNICOM", "CHINA-UNICOM", "UNICOM"})) v = "unicom";
      else if (contains_any(a, {"ChinaTelecom", "CHINATELECOM", "CHINA-TELECOM", "CHN-CT"})) v = "telecom";
      else {
        // An unknown operator is the text after the last ':' up to the first ','.
        size_t colon = a.rfind(':');
        std::string_view rest = colon == std::string_view::npos ? a : a.substr(colon + 1);
        v = std::string(rest.substr(0, rest.find(',')));
        // The spool line is blank-separated: an operator name of several
        // words ("CHINA MOBILE") must stay one field.
        std::replace_if(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
      }
      if (v.empty()) v = "0";
      return true;
    });
    if (!ok) {
      CLOUD_LOG(3, "TOPICD: get operator failed!");
      return -1;
    }
    ok = ask_at("AT+ICCID", iccid, [](std::string_view a, std::string& v) {
      v = after_colon(a);
      return !v.empty();
    });
    if (!ok) {
      CLOUD_LOG(3, "TOPICD: get ICCID failed!");
      return 0;
    }
    ok = ask_at("AT+CSQ", csq_text, [](std::string_view a, std::string& v) {
      v = after_colon(a);
      return !v.empty() && v[0] >= '0' && v[0] <= '9';
    });
    if (!ok) {
      CLOUD_LOG(3, "TOPICD: get CSQ failed!");
      return -1;
    }
    int found = 0;
    int signal = 0, level = 0;
    csq_signal(static_cast<int>(t_atoi(csq_text, &found)), false, signal, level);
    // CSQ 0 gives signal 0, so no line is written.
    if (signal == 0 || level == 0) {
      say("get csq eq 0, return\n");
    } else {
      std::snprintf(line, sizeof line, "%s %s %s %s %d %d %lld", "cellular", gen.c_str(), op.c_str(),
                    iccid.c_str(), signal, level, now);
      if (!spool_append(kNetCollect, line)) {
        CLOUD_LOG(3, "TOPICD: create data_collect failed");
      }
    }
  } else if (std::strcmp(type, "eth") == 0) {
    std::snprintf(line, sizeof line, "%s 0 0 0 0 0 %lld", "eth", now);
    if (!spool_append(kNetCollect, line)) {
      CLOUD_LOG(3, "TOPICD: create data_collect failed");
    }
  } else {
    CLOUD_LOG(3, "TOPICD: get default route failed!");
  }
  // Trimmed again even when nothing was appended.
  spool_trim(kiv::sys_path(kNetCollect), kSpoolLimit);
  return 0;
}

int take_data_to_kiv_alarm() {
  struct stat st {};
  // The marker's existence means the quota alarm was already sent; it stays sent until the marker
  // is removed.
  if (::stat(kiv::sys_path(kAlarmMarker).c_str(), &st) == 0) {
    return 0;
  }
  char text[64] = {};
  Para_Get("apnset.@apnset[0].datatraffic", text, sizeof text);
  int found = 0;
  const int64_t quota = t_atoi(text, &found);
  // A quota that is 0, negative or without digits turns the check off.
  if (quota <= 0) {
    CLOUD_LOG(6, "get data to kiv alarm not enable");
    return 0;
  }
  uint64_t up = 0, down = 0;
  // Unreadable counters return 1; the worker calls this again at its next data sample.
  if (get_data(&up, &down) != 0) {
    CLOUD_LOG(3, "get data to kiv alarm fail");
    return 1;
  }
  // up and down are in thousands of bytes, so used is in millions; it is compared with the quota
  // and sent with an MB label.
  const uint64_t used = (up + down) / 1000;
  if (used >= static_cast<uint64_t>(quota)) {
    kiv::RunOptions opt;
    opt.timeout_ms = 10000;
    // kiv_altsend runs with a 10 s timeout. The marker is created afterwards whatever the result,
    // so the alarm goes out once.
    kiv::run_program({"kiv_altsend", "-n", "datatraffic", "-s",
                      std::to_string(static_cast<long long>(std::time(nullptr))), "-m",
                      std::to_string(used) + "MB"},
                     opt);
    kiv::Fd marker(::open(kiv::sys_path(kAlarmMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    CLOUD_LOG(6, "send alarm to kiv alarm,[%u] > [%u]", static_cast<unsigned>(used),
              static_cast<unsigned>(quota));
  } else {
    CLOUD_LOG(6, "get data ,now:[%u] - max:[%u]", static_cast<unsigned>(used),
              static_cast<unsigned>(quota));
  }
  return 0;
}

int at_main(const char* cmd, char* answer, size_t size) {
  // A null or zero-size buffer returns 0 without asking the engine.
  if (answer == nullptr || size == 0) return 0;
  answer[0] = '\0';
  AtCmdRequest req{};
  // The engine takes the command with a trailing newline.
  std::snprintf(req.text, sizeof req.text, "%s\n", cmd);
  req.resp = answer;
  req.resp_size = static_cast<uint32_t>(size);
  req.source = AT_SOURCE_DAEMON;
  // The engine's lock is not taken: the status commands asked here only read.
  atcmd_dispatch(&req);
  size_t out = 0;
  // Every CR and LF is removed in place, joining the lines, so "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"
  // becomes "+CSQ: 20,99OK". That is why after_colon strips a trailing OK. The result is the new
  // length.
  for (size_t i = 0; answer[i] != '\0' && i < size; ++i) {
    if (answer[i] != '\r' && answer[i] != '\n') answer[out++] = answer[i];
  }
  answer[out] = '\0';
  return static_cast<int>(out);
}

}  // namespace kiv::cloud
