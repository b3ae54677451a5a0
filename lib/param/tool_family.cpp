// The command-tool family: Para_Get, Para_Set and their typed forms. Results
// are what "uci get <path> -q" printed and what "uci set" + "uci commit" did,
// computed natively over the store of the default configuration directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kiv/param.h"
#include "kiv/profile.h"
#include "kiv/text.h"
#include "kiv/uci.h"
#include "param_internal.h"

namespace {

// "uci get %s -q" formatted into 200 bytes: a longer path would be cut.
constexpr size_t kGetCommandSize = 200;
constexpr size_t kGetCommandFixed = sizeof("uci get  -q") - 1;
// "uci set %s='%s'" formatted into 1024 bytes.
constexpr size_t kSetCommandSize = 1024;
constexpr size_t kSetCommandFixed = sizeof("uci set =''") - 1;
// The typed read's work text.
constexpr size_t kWorkSize = 1024;

// What the tool prints for "get <path>": the value and a line end, or
// nothing (false) when the path does not resolve.
bool tool_get_output(std::string_view path, std::string& printed) {
  kiv::uci::Ptr ptr;
  if (kiv::uci::parse_ptr(path, ptr) != kiv::uci::UCI_OK || ptr.has_value) {
    return false;
  }
  kiv::uci::Context ctx;
  std::string value;
  if (ptr.option.empty()) {
    if (kiv::uci::get(ctx, path, value) != kiv::uci::UCI_OK) {
      return false;
    }
  } else {
    kiv::uci::Package pkg;
    size_t index = 0;
    if (kiv::uci::load(ctx, ptr.package, pkg) != kiv::uci::UCI_OK ||
        kiv::uci::find_section(pkg, ptr.section, index) != kiv::uci::UCI_OK) {
      return false;
    }
    const kiv::uci::Option* opt = pkg.sections[index].find(ptr.option);
    if (opt == nullptr || opt->values.empty()) {
      return false;
    }
    value = kiv::uci::get_text(*opt);
  }
  printed = std::move(value);
  printed += '\n';
  return true;
}

// Para_Get without its guard against running out of memory.
void read_value(const char* path, char* out, size_t n) {
  out[0] = '\0';
  if (path == nullptr || std::strlen(path) + kGetCommandFixed >= kGetCommandSize) {
    return;
  }
  std::string printed;
  if (!tool_get_output(path, printed)) {
    return;
  }
  std::string text = kiv::param::gather_tool_output(printed, n);
  if (!text.empty()) {
    text.pop_back();  // the tool's line end (or the last character kept)
  }
  kiv::copy_text(out, n, text);
}

}  // namespace

void Para_Get(const char* path, char* out, size_t n) {
  if (out == nullptr || n == 0) {
    return;
  }
  try {
    read_value(path, out, n);
  } catch (const std::bad_alloc&) {
    out[0] = '\0';
  }
}

void Para_Set(const char* path, const char* value) {
  if (path == nullptr || value == nullptr) {
    return;
  }
  if (std::strlen(path) + std::strlen(value) + kSetCommandFixed >= kSetCommandSize) {
    return;
  }
  try {
    kiv::param::store_write(path, value);
  } catch (const std::bad_alloc&) {
    if (kiv::program_profile() == kiv::Profile::Dtu) {
      std::puts("malloc fail!");
    }
  }
}

int Para_Get_type(const char* path, void* dst, size_t capacity, int type) {
  if (dst == nullptr) {
    return 0;
  }
  if (kiv::program_profile() == kiv::Profile::Dtu && capacity > 0) {
    std::memset(dst, 0, capacity);
  }
  char work[kWorkSize];
  try {
    read_value(path, work, sizeof work);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::perror("malloc");
    return 255;
  }
  const size_t len = std::strlen(work);
  switch (type) {
    case PARA_TYPE_U8: {
      uint32_t v = atoi_uint32(work);
      if (capacity < sizeof(uint8_t) || len >= 4 || v >= 256) {
        return 0;
      }
      *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(v);
      return 1;
    }
    case PARA_TYPE_U16: {
      if (capacity < sizeof(uint16_t) || len >= 6 || atoi_uint32(work) >= 65536) {
        return 0;
      }
      auto v = static_cast<uint16_t>(kiv::param::c_atoi(work));
      std::memcpy(dst, &v, sizeof v);
      return 1;
    }
    case PARA_TYPE_I32: {
      if (capacity < sizeof(int32_t) || len >= 11) {
        return 0;
      }
      int32_t v = kiv::param::c_atoi(work);
      std::memcpy(dst, &v, sizeof v);
      return 1;
    }
    case PARA_TYPE_TEXT:
      if (len + 1 > capacity) {
        return 0;
      }
      std::memcpy(dst, work, len + 1);
      return 1;
    default:
      return 0;
  }
}

int Para_Set_type(const char* path, const void* src, size_t /*capacity*/, int type) {
  if (src == nullptr) {
    return 0;
  }
  char number[16];
  const char* text = number;
  switch (type) {
    case PARA_TYPE_U8:
      std::snprintf(number, sizeof number, "%d", *static_cast<const uint8_t*>(src));
      break;
    case PARA_TYPE_U16: {
      uint16_t v;
      std::memcpy(&v, src, sizeof v);
      std::snprintf(number, sizeof number, "%d", v);
      break;
    }
    case PARA_TYPE_I32: {
      int32_t v;
      std::memcpy(&v, src, sizeof v);
      std::snprintf(number, sizeof number, "%d", v);
      break;
    }
    case PARA_TYPE_TEXT:
      text = static_cast<const char*>(src);
      break;
    default:
      return 0;
  }
  Para_Set(path, text);
  return 1;
}
