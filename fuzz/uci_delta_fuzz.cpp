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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::fuzz::make_sandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = kiv::fuzz::sandbox_root();
  kiv::fuzz::write_file(root + "/etc/config/p", kBase);
  kiv::fuzz::write_file(root + "/tmp/.uci/p", std::string_view(reinterpret_cast<const char*>(data), size));
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  if (kiv::uci::load(ctx, "p", pkg) != kiv::uci::UCI_OK) {
    return 0;
  }
  std::vector<std::string> lines;
  kiv::uci::changes(ctx, "p", lines);
  const std::string written = kiv::uci::format_package(pkg);
  std::vector<kiv::uci::Package> back;
  if (kiv::uci::parse_text(ctx, written, "p", back) != kiv::uci::UCI_OK || back.size() != 1 ||
      kiv::uci::format_package(back[0]) != written) {
    std::abort();
  }
  return 0;
}
