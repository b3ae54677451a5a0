// libFuzzer entry: the UCI file parser, the change-file reader and the batch
// command splitter over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kiv/uci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::uci::Context ctx;
  std::vector<kiv::uci::Package> pkgs;
  kiv::uci::parse_text(ctx, text, "p", pkgs);
  kiv::uci::parse_text(ctx, text, "", pkgs);
  ctx.strict = false;
  kiv::uci::parse_text(ctx, text, "p", pkgs);
  for (const auto& p : pkgs) {
    (void)kiv::uci::format_package(p);
  }
  size_t offset = 0;
  int line = 0;
  std::vector<std::string> args;
  for (int i = 0; i < 10000 && offset < text.size(); ++i) {
    kiv::uci::next_command(ctx, text, offset, line, args);
  }
  kiv::uci::Ptr ptr;
  kiv::uci::parse_ptr(text, ptr);
  return 0;
}
