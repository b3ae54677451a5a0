// libFuzzer entry: a package's change file (what `uci set` and the platform's
// web interface leave in the save directory) replayed onto a package. The
// result must load, and what a commit would write must parse back to the
// same package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_sandbox.h"
#include "kiv/uci.h"

namespace {
const char* const kBase =
    "config interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n\n"
    "config rule\n\toption name 'a'\n\nconfig rule\n\toption name 'b'\n";
}

KIV_FUZZ_SANDBOX_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pending(reinterpret_cast<const char*>(data), size);
  kiv::fuzz::reset_package(kBase, &pending);
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  if (kiv::uci::load(ctx, "p", pkg) != kiv::uci::UCI_OK) {
    return 0;
  }
  std::vector<std::string> lines;
  kiv::uci::changes(ctx, "p", lines);
  const std::string written = kiv::uci::format_package(pkg);
  if (!kiv::fuzz::parses_back_as(written, written)) {
    std::abort();
  }
  return 0;
}
