// HTTP client mode: request building, the answer filter, the dispatcher's
// side (build, wait for the connection, send) and http_client_thread (open
// on demand, forward answers, close after http_timeout seconds of silence).
#include "httpclient.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "channel_out.h"
#include "kiv/daemon.h"
#include "kiv/fd.h"
#include "kiv/net.h"
#include "kiv/time.h"
#include "net_util.h"

namespace kiv::dtu {

namespace {


// Wakes the HTTP thread when serial data sets channel A's busy flag.
std::mutex g_wake_mutex;
std::condition_variable g_wake;
constexpr uint8_t kHttpReady = 8;

// Appends text (or bytes) to the record; false when it does not fit.
struct RecordWriter {
  char* out;
  size_t cap;
  size_t len = 0;
  bool ok = true;
  void bytes(const void* p, size_t n) {
    if (!ok || n > cap - len) {
      ok = false;
      return;
    }
    if (n > 0) std::memcpy(out + len, p, n);
    len += n;
  }
  void text(const char* s) { bytes(s, std::strlen(s)); }
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

void RecordWriter::format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    ok = false;
    return;
  }
  bytes(buf, static_cast<size_t>(n));
}

const uint8_t* find_bytes(const uint8_t* hay, size_t n, const char* needle, size_t from = 0) {
  const size_t m = std::strlen(needle);
  if (from > n) return nullptr;
  const void* p = ::memmem(hay + from, n - from, needle, m);
  return static_cast<const uint8_t*>(p);
}

// Header names are case-insensitive in HTTP.
const uint8_t* find_bytes_nocase(const uint8_t* hay, size_t n, const char* needle) {
  const size_t m = std::strlen(needle);
  for (size_t i = 0; i + m <= n; ++i) {
    if (::strncasecmp(reinterpret_cast<const char*>(hay + i), needle, m) == 0) {
      // strncasecmp stops at a NUL in the block: check the length matched.
      if (::memchr(hay + i, '\0', m) == nullptr) return hay + i;
    }
  }
  return nullptr;
}

// Decimal value after the header name; saturates instead of overflowing.
size_t parse_length(const uint8_t* p, const uint8_t* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  size_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    const size_t d = static_cast<size_t>(*p - '0');
    v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
    ++p;
  }
  return v;
}

void build_post_header(const DtuConfig& cfg, size_t body_len, RecordWriter& w) {
  w.format("POST %s", cfg.http_url);
  w.text(" HTTP/1.1\r\n");
  w.format("%s\r\n", cfg.http_head);
  w.text("User_Agent: Mozilla/4.0\r\n");
  w.format("Content-Length: %3d\r\n", static_cast<int>(body_len));
  w.format("Host: %s:%d\r\n\r\n", cfg.http_server, static_cast<int>(cfg.http_port));
}

// The connection is channel A's socket: the request goes out whole or not
// at all, and never on a descriptor the HTTP thread has closed.
bool send_request(const HttpRequest& req) {
  const SendResult r = g_socket[0].link.send(req.text, static_cast<size_t>(req.total_len));
  return r == SendResult::Sent || r == SendResult::Queued;
}

void forward_answer(const uint8_t* block, size_t n, bool filter) {
  const HttpForward f = http_filter_answer(block, n, filter);
  switch (f.kind) {
    case HttpForward::NotHttp:
      DTU_LOG(6, "it's not http data.");
      std::printf("it's not http data.\n");
      return;
    case HttpForward::NoContentLength:
      DTU_LOG(6, "there is not Content Length.\n");
      return;
    case HttpForward::Forward:
      if (f.length > 0) serial_write_block(-1, block + f.offset, f.length);
      return;
  }
}

// Answers on the open connection until http_timeout seconds pass without one.
void answer_loop(int fd, const DtuConfig& cfg, std::vector<uint8_t>& buf) {
  for (;;) {
    if (kiv::stop_requested()) return;
    const int32_t secs = cfg.http_timeout > 0 ? cfg.http_timeout : 0;
    const int rc = wait_readable(fd, static_cast<uint64_t>(secs) * 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      std::printf("socket 1 closed\n");
      DTU_LOG(3, "socket closed");
      return;
    }
    ssize_t n;
    do {
      n = ::recv(fd, buf.data(), kHttpAnswerMax, 0);
    } while (n < 0 && (errno == EAGAIN || errno == EINTR));
    if (n <= 0) {
      DTU_LOG(3, "socket closed");
      return;
    }
    std::printf("httpdc rev length: %d, %.*s\n", static_cast<int>(n), static_cast<int>(n > 200 ? 200 : n),
                reinterpret_cast<const char*>(buf.data()));
    forward_answer(buf.data(), static_cast<size_t>(n), cfg.http_filter != 0);
  }
}

}  // namespace

int32_t http_build_request(const DtuConfig& cfg, const uint8_t* block, size_t length, HttpRequest* req) {
  std::memset(req, 0, sizeof *req);
  RecordWriter w{req->text, sizeof req->text};
  if (cfg.http_type == 1) {
    w.format("GET %s", cfg.http_url);
    w.bytes(block, length);
    w.text(" HTTP/1.1\r\n");
    w.format("Host: %s:%d\r\n", cfg.http_server, static_cast<int>(cfg.http_port));
    w.text("User_Agent: Mozilla/4.0\r\n");
    w.format("%s\r\n\r\n", cfg.http_head);
    if (!w.ok) {
      std::memset(req, 0, sizeof *req);
      return 0;
    }
    req->header_len = req->total_len = static_cast<int32_t>(w.len);
    return req->total_len;
  }
  build_post_header(cfg, length, w);
  if (!w.ok) {
    std::memset(req, 0, sizeof *req);
    return 0;
  }
  size_t body = length;
  if (body > sizeof req->text - w.len) {
    // Cut to the room left; the header then tells the bytes kept (its
    // number can only get shorter, so the room only grows).
    body = sizeof req->text - w.len;
    w = RecordWriter{req->text, sizeof req->text};
    build_post_header(cfg, body, w);
  }
  req->header_len = static_cast<int32_t>(w.len);
  w.bytes(block, body);
  req->total_len = static_cast<int32_t>(w.len);
  return req->total_len;
}

HttpForward http_filter_answer(const uint8_t* block, size_t n, bool filter) {
  if (find_bytes(block, n, "HTTP/") == nullptr || find_bytes(block, n, "\r\n\r\n") == nullptr) {
    return {HttpForward::NotHttp, 0, 0};
  }
  if (!filter) return {HttpForward::Forward, 0, n};
  const uint8_t* cl = find_bytes_nocase(block, n, "Content-Length: ");
  if (cl == nullptr) return {HttpForward::NoContentLength, 0, 0};
  const uint8_t* end = block + n;
  const size_t declared = parse_length(cl + 16, end);
  const uint8_t* blank = find_bytes(block, n, "\r\n\r\n", static_cast<size_t>(cl - block));
  if (blank == nullptr) return {HttpForward::Forward, 0, 0};
  const size_t start = static_cast<size_t>(blank - block) + 4;
  return {HttpForward::Forward, start, std::min(declared, n - start)};
}

void http_dispatch(const uint8_t* data, size_t length) {
  DtuConfig& cfg = g_dtu_config;
  SocketRuntime& a = g_socket[0];
  if (a.http_ready.load() != kHttpReady) return;
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    a.busy = 1;
  }
  g_wake.notify_one();
  std::printf("Wait HTTP handle\n");
  static HttpRequest req;  // the serial thread is the only caller
  if (http_build_request(cfg, data, length, &req) == 0) {
    DTU_LOG(6, "serial block of %zu bytes does not fit a GET request, dropped", length);
    return;
  }
  if (a.link_state.load() != LINK_UP) {
    const uint64_t deadline = kiv::mono_ms() + kHttpDispatchWaitMs;
    while (a.link_state.load() != LINK_UP && a.busy.load() != 0 && kiv::mono_ms() < deadline) {
      kiv::sleep_ms(1);
    }
    if (a.link_state.load() != LINK_UP) {
      std::printf("http connection not ready, request dropped\n");
      return;
    }
  }
  a.busy = 0;
  send_request(req);
}

void* http_client_thread(void* arg) {
  (void)arg;
  DtuConfig& cfg = g_dtu_config;
  SocketRuntime& a = g_socket[0];
  std::vector<uint8_t> buf(kHttpAnswerMax + 1);
  std::printf("httpd client started\n");
  a.http_ready = kHttpReady;
  while (!kiv::stop_requested()) {
    a.link_state = LINK_DOWN;
    cfg.http_fd = -1;
    // A block that arrived while the last connection closed keeps its
    // busy mark and opens the next connection at once.
    {
      std::unique_lock<std::mutex> lock(g_wake_mutex);
      while (a.busy.load() == 0 && !kiv::stop_requested()) g_wake.wait_for(lock, std::chrono::seconds(1));
    }
    if (kiv::stop_requested()) break;
    std::printf("HTTP Handle success\n");
    sockaddr_in server{};
    while (!kiv::resolve_ipv4(cfg.http_server, cfg.http_port, server) && !kiv::stop_requested()) {
      std::printf("dns resolve == NULL\n");
      dtu_sleep_ms(3000);
    }
    if (server.sin_addr.s_addr == htonl(INADDR_ANY) || server.sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
      std::printf("remote addr is ff or 00\n");
      a.busy = 0;
      dtu_sleep_ms(10000);
      continue;
    }
    kiv::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      std::printf("create socket fail\n");
      a.busy = 0;
      dtu_sleep_ms(10000);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      fd.reset();
      std::printf("connect fail\n");
      a.busy = 0;
      dtu_sleep_ms(5000);
      continue;
    }
    cfg.http_fd = fd.get();
    a.link.open(fd.release());
    a.link_state = LINK_UP;
    answer_loop(a.link.fd(), cfg, buf);
    a.link_state = LINK_DOWN;
    cfg.http_fd = -1;
    a.link.close();  // no request goes out on this descriptor any more
  }
  return nullptr;
}

}  // namespace kiv::dtu
