// uci: reads and changes configuration packages (see cli.cpp for commands).
#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

using kiv::uci_cli::Cli;

int main(int argc, char** argv) {
  Cli cli;
  // Keeps only the part after the last slash, so an argv[0] of "/usr/bin/uci" gives app "uci";
  // with no slash the whole word is kept.
  if (argc > 0 && argv[0] != nullptr) {
    std::string a0 = argv[0];
    size_t slash = a0.rfind('/');
    cli.app = slash == std::string::npos ? a0 : a0.substr(slash + 1);
  }
  int c;
  while ((c = ::getopt(argc, argv, "c:d:f:LmnNp:P:qsSt:X")) != -1) {
    switch (c) {
      case 'c':
        cli.ctx.confdir = optarg;
        break;
      case 'd':
        cli.delimiter = optarg;
        break;
      case 'f':
        // A second -f ends the program with status 1 instead of replacing the first path.
        if (!cli.input_path.empty()) {
          std::fprintf(stderr, "Too many input files.\n");
          return 1;
        }
        cli.input_path = optarg;
        break;
      case 'm':
        cli.merge = true;
        break;
      // -n and -N set the same two flags in opposite ways, so whichever comes last wins.
      case 'n':
        cli.export_name = true;
        cli.ctx.commit_names = true;
        break;
      case 'N':
        cli.export_name = false;
        cli.ctx.commit_names = false;
        break;
      case 'p':
        cli.ctx.delta_paths.emplace_back(optarg);
        break;
      // Unlike -t, -P also sets sole_delta and no_commit besides savedir.
      case 'P':
        cli.ctx.savedir = optarg;
        cli.ctx.sole_delta = true;
        cli.no_commit = true;
        break;
      case 'q':
        cli.quiet = true;
        break;
      case 's':
        cli.ctx.strict = true;
        break;
      case 'S':
        cli.ctx.strict = false;
        break;
      case 't':
        cli.ctx.savedir = optarg;
        break;
      case 'X':
        cli.show_ext = false;
        break;
      case 'L':
        break;
      // An unknown option or missing option argument prints usage and still exits 0.
      default:
        kiv::uci_cli::print_usage(cli);
        return 0;
    }
  }
  // Non-option words left after getopt form the command, with args[0] as the command word.
  std::vector<std::string> args(argv + optind, argv + argc);
  if (args.empty()) {
    kiv::uci_cli::print_usage(cli);
    return 0;
  }
  int rc = kiv::uci_cli::run_command(cli, args);
  // Flushes buffered command output before any usage text is printed.
  std::fflush(stdout);
  if (rc == 255) {
    kiv::uci_cli::print_usage(cli);
  }
  return rc;
}
