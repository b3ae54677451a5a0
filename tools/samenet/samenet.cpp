// samenet: tells whether a server address lies in the subnet of an address.
//   samenet address mask server   -> "true" or "false", no line end
// The mask is a prefix length (a text shorter than 4 characters) or a dotted
// mask. The server must lie strictly above the network address and below the
// network address plus the subnet size; the size is 1 << ((32 - p) % 32), so
// the prefixes 0 and 32 never match. Text that is not an address or a prefix
// of 0..32 answers "false".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// Decimal digits only, at most `max`.
std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 3) {
    return std::nullopt;
  }
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) {
    return std::nullopt;
  }
  return v;
}

// a.b.c.d, each part 0..255, as a host-order number.
std::optional<uint32_t> parse_dotted(std::string_view s) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = s.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) {
      return std::nullopt;
    }
    auto v = parse_decimal(s.substr(0, dot), 255);
    if (!v) {
      return std::nullopt;
    }
    value = value * 256 + *v;
    s = part < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return value;
}

struct Mask {
  uint32_t bits;
  unsigned prefix;
};

std::optional<Mask> parse_mask(std::string_view s) {
  if (s.size() < 4) {
    auto p = parse_decimal(s, 32);
    if (!p) {
      return std::nullopt;
    }
    uint32_t bits = *p == 0 ? 0u : ~0u << (32 - *p);
    return Mask{bits, *p};
  }
  auto m = parse_dotted(s);
  if (!m) {
    return std::nullopt;
  }
  unsigned ones = 0;
  for (uint32_t b = *m; b != 0; b &= b - 1) {
    ++ones;
  }
  return Mask{*m, ones};
}

bool same_net(const char* address, const char* mask_text, const char* server_text) {
  auto addr = parse_dotted(address);
  auto mask = parse_mask(mask_text);
  auto server = parse_dotted(server_text);
  if (!addr || !mask || !server) {
    return false;
  }
  const uint32_t network = mask->bits & *addr;
  const uint32_t size = 1u << ((32 - mask->prefix) % 32);
  const uint32_t end = network + size;  // unsigned 32-bit, as the range is defined
  return network < *server && *server < end;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage:samenet \"wangw\" \"mask\" \"server\"\n");
    return 1;
  }
  std::fputs(same_net(argv[1], argv[2], argv[3]) ? "true" : "false", stdout);
  return 0;
}
