// Helpers of the option access operations: output gathering, text copies,
// number conversions, the one native write, and str_del_char.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/profile.h"
#include "param_internal.h"

namespace kiv::param {

namespace {
// The reader hands over at most this many bytes per line read; a longer line arrives as several
// chunks.
constexpr size_t kChunkMax = 1023;    // one line read of the reader
constexpr size_t kGatherLimit = 5120; // the gathered text stays below this

// Refuses control bytes other than tab, LF and CR, and also DEL (0x7f).
bool storable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || u == 0x7f;
  });
}
}  // namespace

// Cuts printed into chunks of up to min(n - 1, 1023) bytes, ending a chunk just after a newline.
// Each chunk is cut at its first NUL, and the result is cut to n - 1 bytes. Example: n = 4 gives
// chunks of up to 3 bytes, so "ab\ncd" gives "ab\n" then "cd"; the 5 gathered bytes are cut to
// "ab\n".
std::string gather_tool_output(std::string_view printed, size_t n) {
  std::string gathered;
  if (n == 0) {
    return gathered;
  }
  const size_t chunk_max = std::min(n - 1, kChunkMax);
  if (chunk_max == 0) {
    return gathered;
  }
  size_t pos = 0;
  while (pos < printed.size()) {
    size_t end = std::min(pos + chunk_max, printed.size());
    size_t nl = printed.find('\n', pos);
    if (nl != std::string_view::npos && nl < end) {
      end = nl + 1;
    }
    std::string_view chunk = printed.substr(pos, end - pos);
    pos = end;
    chunk = chunk.substr(0, chunk.find('\0'));
    // The first chunk that would bring the total to 5120 or more ends gathering, even if a later,
    // shorter chunk would fit.
    if (gathered.size() + chunk.size() >= kGatherLimit) {
      break;
    }
    gathered.append(chunk);
  }
  if (gathered.size() >= n) {
    gathered.resize(n - 1);
  }
  return gathered;
}

// text must not be null. Leading blanks and a sign are accepted, and no digits gives 0.
// Out-of-range values are clamped: "99999999999" gives INT32_MAX.
int32_t c_atoi(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

uci::Error store_write(std::string_view path, std::string_view value) {
  // A '=' in the path would start a value in the lookup text that set_commit parses. So only the
  // value checked by storable is written.
  if (path.find('=') != std::string_view::npos || !storable(value)) {
    return uci::UCI_ERR_INVAL;
  }
  // A default Context writes under /etc/config with /tmp/.uci as the save directory.
  uci::Context ctx;
  return uci::set_commit(ctx, path, value);
}

std::string printable(std::string_view value) { return kiv::log_mask_secrets(value); }

}  // namespace kiv::param

uint32_t atoi_uint32(const char* text) {
  // A refused text gives UINT32_MAX under the Lte profile and 0 otherwise.
  const uint32_t rejected = kiv::program_profile() == kiv::Profile::Lte ? UINT32_MAX : 0;
  if (text == nullptr) {
    return rejected;
  }
  const size_t len = std::strlen(text);
  if (len == 0 || len > 10) {
    return rejected;
  }
  uint64_t value = 0;
  // Only leading digits count: "12ab" gives 12 and "ab" gives 0. Ten digits at most cannot
  // overflow the 64-bit sum, but "4294967296" is refused.
  for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  // Only a 10-character text can exceed the range.
  if (value > UINT32_MAX) {
    return rejected;
  }
  return static_cast<uint32_t>(value);
}

// Compacts in place and returns the new length: "a-b-c" with '-' becomes "abc" and returns 3.
size_t str_del_char(char* text, char c) {
  if (text == nullptr) {
    return 0;
  }
  size_t w = 0;
  for (size_t r = 0; text[r] != '\0'; ++r) {
    if (text[r] != c) {
      text[w++] = text[r];
    }
  }
  text[w] = '\0';
  return w;
}
