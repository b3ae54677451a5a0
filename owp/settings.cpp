// Settings of the service: the serial number and where the local web server
// is, read from the configuration store; the log; the time divisor.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/time.h"
#include "kiv/uci.h"
#include "owp.h"

namespace kiv_owp {

void owp_log(int priority, const char* file, int line, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string text;
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<size_t>(n));
  } else {
    text.assign(small, n > 0 ? static_cast<size_t>(n) : 0);
  }
  va_end(ap2);
  kiv::log_writef(kLogIdent, priority, file, line, "%s", text.c_str());
  std::printf("[%s][%d]: %s\n", file, line, text.c_str());
  std::fflush(stdout);
}

uint64_t scaled_ms(uint64_t ms) {
  static const uint64_t divisor = kiv::time_divisor("KIV_OWP_TIME_DIVISOR");
  return kiv::divided_ms(ms, divisor);
}

namespace {

// The value as "uci get <path> -q" prints it, first line only; "" when unset.
std::string store_value(const char* confdir, const char* path) {
  kiv::uci::Context ctx;
  ctx.confdir = confdir;
  std::string value;
  if (kiv::uci::get(ctx, path, value) != kiv::uci::UCI_OK) return {};
  size_t nl = value.find_first_of("\r\n");
  if (nl != std::string::npos) value.resize(nl);
  return value;
}

// A port text as the service reads it (leading decimal digits); 0 when it
// names no usable port.
uint16_t port_of(const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return (end == text.c_str() || v <= 0 || v > 65535) ? 0 : static_cast<uint16_t>(v);
}

}  // namespace

WebTarget read_web_target() {
  WebTarget t;
  const std::string use_default = store_value("/etc/config", "kiv_cloud.owp.default");
  const std::string addr = store_value("/etc/config", "kiv_cloud.owp.ipaddr");
  const uint16_t port = port_of(store_value("/etc/config", "kiv_cloud.owp.port"));
  if (!use_default.empty() && use_default != "1" && !addr.empty() && port != 0) {
    t.addr = addr.substr(0, kMaxWebAddr);
    t.port = port;
    OWP_LOG(6, "Get para httpaddr:[%s] httpport:[%d]", t.addr.c_str(), t.port);
    return t;
  }
  const uint16_t http = port_of(store_value("/etc/config", "system.@uhttpd[0].port"));
  t.port = http != 0 ? http : 80;
  OWP_LOG(6, "Get para httpport: %d", t.port);
  return t;
}

std::string read_sn() {
  std::string sn = store_value("/tmp", "kiv_info.info.sn");
  if (sn.size() != kSnSize) return {};
  OWP_LOG(6, "Get para SN: %s", sn.c_str());
  return sn;
}

}  // namespace kiv_owp
