// The uci command-line tool over lib/uci: command table and shared state.
#pragma once
#include <string>
#include <vector>

#include "kiv/uci.h"

namespace kiv::uci_cli {

struct Cli {
  uci::Context ctx;
  std::string app = "uci";
  std::string delimiter = " ";
  std::string input_path;  // -f; standard input when empty
  bool quiet = false;      // -q
  bool show_ext = true;    // -X turns it off
  bool export_name = false;  // -n / -N
  bool merge = false;        // -m
  bool no_commit = false;    // -P
  bool in_batch = false;
};

// Runs one command (args[0] is the command word). Returns the exit status;
// 255 means unknown command or wrong argument count.
int run_command(Cli& cli, const std::vector<std::string>& args);

void print_usage(const Cli& cli);

}  // namespace kiv::uci_cli
