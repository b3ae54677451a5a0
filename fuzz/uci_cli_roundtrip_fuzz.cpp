// libFuzzer entry: a sequence of uci command lines (set, add, add_list,
// del_list, delete, rename, reorder, revert; one a line, split as the batch
// command splits them) on package p, then `uci commit p`. Whatever the commit
// wrote must parse back to the package the changes described.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "fuzz_sandbox.h"
#include "kiv/uci.h"

namespace {
const char* const kBase =
    "config system\n\toption hostname 'router'\n\nconfig wifi 'radio0'\n\tlist ssid 'a b'\n"
    "\toption key 'x'\n";

bool changes_package(const std::string& word) {
  for (const char* w : {"set", "add", "add_list", "del_list", "delete", "rename", "reorder", "revert"}) {
    if (word == w) return true;
  }
  return false;
}
}  // namespace

KIV_FUZZ_SANDBOX_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::reset_package(kBase, nullptr);

  kiv::uci_cli::Cli cli;
  cli.quiet = true;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t offset = 0;
  int line = 0;
  std::vector<std::string> args;
  for (int i = 0; i < 32 && offset < text.size(); ++i) {
    if (kiv::uci::next_command(cli.ctx, text, offset, line, args) != kiv::uci::UCI_OK) {
      break;
    }
    // Only commands on package p: the others would touch files outside it.
    if (args.size() >= 2 && changes_package(args[0]) && args[1].rfind("p", 0) == 0 &&
        (args[1].size() == 1 || args[1][1] == '.')) {
      kiv::uci_cli::run_command(cli, args);
    }
  }

  kiv::uci::Package expected;
  if (kiv::uci::load(cli.ctx, "p", expected) != kiv::uci::UCI_OK) {
    return 0;
  }
  if (kiv::uci_cli::run_command(cli, {"commit", "p"}) != 0) {
    std::abort();  // a commit of what loads must succeed
  }
  const std::string written = kiv::fuzz::read_file(kiv::fuzz::sandbox_root() + "/etc/config/p");
  if (!kiv::fuzz::parses_back_as(written, kiv::uci::format_package(expected))) {
    std::abort();
  }
  return 0;
}
