// Settings of the service: the serial number and where the local web server
// is, read from the configuration store.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/status_package.h"
#include "kiv/uci.h"
#include "owp.h"

namespace kiv::owp {

namespace {

// The value as "uci get <path> -q" prints it, first line only; "" when unset.
std::string store_value(const char* path) {
  kiv::uci::Context ctx;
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
  const std::string use_default = store_value("kiv_cloud.owp.default");
  const std::string addr = store_value("kiv_cloud.owp.ipaddr");
  const uint16_t port = port_of(store_value("kiv_cloud.owp.port"));
  if (!use_default.empty() && use_default != "1" && !addr.empty() && port != 0) {
    t.addr = addr.substr(0, kMaxWebAddr);
    t.port = port;
    OWP_LOG(6, "Get para httpaddr:[%s] httpport:[%d]", t.addr.c_str(), t.port);
    return t;
  }
  const uint16_t http = port_of(store_value("system.@uhttpd[0].port"));
  t.port = http != 0 ? http : 80;
  OWP_LOG(6, "Get para httpport: %d", t.port);
  return t;
}

std::string read_sn() {
  std::string sn = kiv::status_first_line("kiv_info.info.sn");
  if (sn.size() != kSnSize) return {};
  OWP_LOG(6, "Get para SN: %s", sn.c_str());
  return sn;
}

}  // namespace kiv::owp
