// Commands of the uci tool: section commands (get, set, delete, rename,
// reorder, add_list, del_list, revert), package commands (show, export,
// changes, commit), add, import and batch. Output and error texts follow the
// platform's tool.
#include "cli.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "kiv/paths.h"

namespace kiv::uci_cli {
namespace {

using uci::Error;

// Unknown stands for any word missing from the table and for a nested batch.
enum class Cmd {
  Batch, Show, Changes, Export, Commit, Get, Set, Rename, Revert, Reorder, Delete,
  Import, Help, Add, AddList, DelList, Unknown
};

struct CmdName {
  const char* word;
  Cmd cmd;
};

// ren and rename both map to Cmd::Rename, and del and delete both map to Cmd::Delete.
// lookup_command matches the words without regard to case.
constexpr CmdName kCommands[] = {
    {"batch", Cmd::Batch},     {"show", Cmd::Show},       {"changes", Cmd::Changes},
    {"export", Cmd::Export},   {"commit", Cmd::Commit},   {"get", Cmd::Get},
    {"set", Cmd::Set},         {"ren", Cmd::Rename},      {"rename", Cmd::Rename},
    {"revert", Cmd::Revert},   {"reorder", Cmd::Reorder}, {"del", Cmd::Delete},
    {"delete", Cmd::Delete},   {"import", Cmd::Import},   {"help", Cmd::Help},
    {"add", Cmd::Add},         {"add_list", Cmd::AddList}, {"del_list", Cmd::DelList},
};

Cmd lookup_command(const Cli& cli, const std::string& word) {
  for (const CmdName& c : kCommands) {
    if (strcasecmp(word.c_str(), c.word) == 0) {
      // A batch inside a batch is treated as unknown. run_command then returns 255 and the outer
      // batch prints "Unknown command".
      if (c.cmd == Cmd::Batch && cli.in_batch) {
        return Cmd::Unknown;
      }
      return c.cmd;
    }
  }
  return Cmd::Unknown;
}

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// With -q nothing is printed. Otherwise stdout is flushed first so the error line follows any
// output already written.
void report(const Cli& cli, Error rc) {
  if (cli.quiet) {
    return;
  }
  std::string msg = cli.app + ": " + uci::error_message(cli.ctx, rc) + "\n";
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

// Without strict parsing, each statement skipped, as it was met; -q does
// not hide these.
void report_skipped(Cli& cli) {
  std::fflush(stdout);
  for (const std::string& m : cli.ctx.skipped) {
    std::fprintf(stderr, "%s\n", m.c_str());
  }
  // Cleared so that a later command in the same run does not print these messages again.
  cli.ctx.skipped.clear();
}

// A value as get (raw) or show (quoted) prints it; list items joined by the
// delimiter, items holding white space quoted by get too.
std::string value_text(const Cli& cli, const uci::Option& o, bool quote) {
  // get prints values raw through get_text. show quotes each list item separately and joins the
  // items with the delimiter.
  if (!quote) {
    return uci::get_text(o, cli.delimiter);
  }
  if (!o.is_list) {
    return uci::quote_value(o.value());
  }
  std::string s;
  for (size_t i = 0; i < o.values.size(); ++i) {
    if (i > 0) {
      s.append(cli.delimiter);
    }
    s.append(uci::quote_value(o.values[i]));
  }
  return s;
}

void show_option(const Cli& cli, const uci::Package& p, const std::string& ref,
                 const uci::Option& o) {
  out(p.name + "." + ref + "." + o.name + "=" + value_text(cli, o, true) + "\n");
}

void show_section(const Cli& cli, const uci::Package& p, const std::string& ref,
                  const uci::Section& s) {
  out(p.name + "." + ref + "=" + s.type + "\n");
  for (const uci::Option& o : s.options) {
    show_option(cli, p, ref, o);
  }
}

// Without -X, an anonymous section is named @type[n]. n counts every earlier section of that type,
// named ones included. Example: a named interface section followed by an anonymous interface
// section gives @interface[1] for the second.
void show_package(const Cli& cli, const uci::Package& p) {
  std::map<std::string, int> seen;
  for (const uci::Section& s : p.sections) {
    std::string ref = s.name;
    if (cli.show_ext) {
      int idx = seen[s.type]++;
      if (s.anonymous) {
        ref = "@" + s.type + "[" + std::to_string(idx) + "]";
      }
    }
    show_section(cli, p, ref, s);
  }
}

// Parses a lookup text and loads its package, as every command does first.
// Returns 0 on success, else the exit status after reporting.
int lookup(Cli& cli, const std::string& text, uci::Ptr& ptr, uci::Package& pkg, long& section) {
  // Clears any detail left by an earlier command so it cannot show up in this command's message.
  cli.ctx.error_detail.clear();
  section = -1;
  Error rc = uci::parse_ptr(text, ptr);
  if (rc == uci::UCI_OK) {
    rc = uci::load(cli.ctx, ptr.package, pkg);
    report_skipped(cli);
  }
  // Only UCI_ERR_INVAL from find_section fails the lookup. Any other failure leaves section at -1
  // and lets each command decide what a missing section means.
  if (rc == uci::UCI_OK && !ptr.section.empty()) {
    size_t i = 0;
    Error f = uci::find_section(pkg, ptr.section, i);
    if (f == uci::UCI_ERR_INVAL) {
      rc = f;
    } else if (f == uci::UCI_OK) {
      section = static_cast<long>(i);
    }
  }
  if (rc != uci::UCI_OK) {
    report(cli, rc);
    return 1;
  }
  return 0;
}

int section_command(Cli& cli, Cmd cmd, const std::vector<std::string>& args) {
  // Wrong argument counts return 255, which run_command's callers, batch among them, treat like an
  // unknown command.
  if (args.size() != 2) {
    return 255;
  }
  uci::Ptr ptr;
  uci::Package pkg;
  long si = -1;
  if (int rc = lookup(cli, args[1], ptr, pkg, si); rc != 0) {
    return rc;
  }
  bool takes_value = cmd == Cmd::Set || cmd == Cmd::AddList || cmd == Cmd::DelList ||
                     cmd == Cmd::Rename || cmd == Cmd::Reorder || cmd == Cmd::Delete;
  // A value given to get or revert returns 1 without any message.
  if (ptr.has_value && !takes_value) {
    return 1;
  }
  Error rc = uci::UCI_OK;
  switch (cmd) {
    case Cmd::Get: {
      // get with a package alone prints nothing and succeeds.
      if (ptr.section.empty()) {
        return 0;
      }
      const uci::Option* o = nullptr;
      if (si >= 0 && !ptr.option.empty()) {
        o = pkg.sections[static_cast<size_t>(si)].find(ptr.option);
      }
      if (si < 0 || (!ptr.option.empty() && o == nullptr)) {
        report(cli, uci::UCI_ERR_NOTFOUND);
        return 1;
      }
      // A section without an option prints the section's type.
      if (o == nullptr) {
        out(pkg.sections[static_cast<size_t>(si)].type + "\n");
      } else {
        out(value_text(cli, *o, false) + "\n");
      }
      return 0;
    }
    case Cmd::Revert:
      rc = uci::revert(cli.ctx, args[1]);
      break;
    case Cmd::Reorder:
      // reorder needs an existing section and a position after "=".
      if (si < 0 || !ptr.has_value) {
        report(cli, uci::UCI_ERR_NOTFOUND);
        return 1;
      }
      rc = uci::save_change(cli.ctx, uci::ChangeKind::Reorder, ptr);
      break;
    case Cmd::Set:
      rc = uci::save_change(cli.ctx, uci::ChangeKind::Set, ptr);
      break;
    case Cmd::AddList:
      rc = uci::save_change(cli.ctx, uci::ChangeKind::AddList, ptr);
      break;
    case Cmd::DelList:
      rc = uci::save_change(cli.ctx, uci::ChangeKind::DelList, ptr);
      break;
    case Cmd::Rename:
      rc = uci::save_change(cli.ctx, uci::ChangeKind::Rename, ptr);
      break;
    case Cmd::Delete: {
      long index = 0;
      // delete's value is the list index. Text that does not parse as a number ends the command
      // with 1 and no change saved.
      if (ptr.has_value && !ptr.value.empty() && !uci::parse_index(ptr.value, index)) {
        return 1;  // an index that is not a number: silently nothing
      }
      rc = uci::save_change(cli.ctx, uci::ChangeKind::Delete, ptr);
      break;
    }
    default:
      return 255;
  }
  if (rc != uci::UCI_OK) {
    report(cli, rc);
    return 1;
  }
  return 0;
}

int package_command(Cli& cli, Cmd cmd, const std::string& text) {
  uci::Ptr ptr;
  uci::Package pkg;
  long si = -1;
  if (int rc = lookup(cli, text, ptr, pkg, si); rc != 0) {
    return rc;
  }
  switch (cmd) {
    case Cmd::Changes: {
      std::vector<std::string> lines;
      uci::changes(cli.ctx, ptr.package, lines);
      for (const std::string& l : lines) {
        out(l + "\n");
      }
      return 0;
    }
    case Cmd::Commit: {
      // With no_commit set, commit is skipped and reports success.
      if (cli.no_commit) {
        return 0;
      }
      Error rc = uci::commit(cli.ctx, ptr.package);
      if (rc != uci::UCI_OK) {
        report(cli, rc);
        return 1;
      }
      return 0;
    }
    case Cmd::Export:
      out(uci::export_package(pkg, true, cli.export_name));
      return 0;
    case Cmd::Show: {
      const uci::Option* o = nullptr;
      if (si >= 0 && !ptr.option.empty()) {
        o = pkg.sections[static_cast<size_t>(si)].find(ptr.option);
      }
      // The lookup is complete when there is no section, or when the section exists and either no
      // option was asked for or the option exists.
      bool complete = ptr.section.empty() || (si >= 0 && (ptr.option.empty() || o != nullptr));
      if (!complete) {
        report(cli, uci::UCI_ERR_NOTFOUND);
        return 1;
      }
      if (ptr.section.empty()) {
        show_package(cli, pkg);
      } else {
        const uci::Section& s = pkg.sections[static_cast<size_t>(si)];
        if (o == nullptr) {
          // Sections are shown here by their stored name, not by the @type[n] form show_package
          // uses.
          show_section(cli, pkg, s.name, s);
        } else {
          show_option(cli, pkg, s.name, *o);
        }
      }
      return 0;
    }
    default:
      return 255;
  }
}

int package_commands(Cli& cli, Cmd cmd, const std::vector<std::string>& args) {
  if (args.size() > 2) {
    return 255;
  }
  if (args.size() == 2) {
    return package_command(cli, cmd, args[1]);
  }
  // Without an argument the command runs for every package. A failure in one package is reported,
  // yet the status stays 0, and an empty package list reports not found.
  std::vector<std::string> packages = uci::list_packages(cli.ctx);
  if (packages.empty()) {
    report(cli, uci::UCI_ERR_NOTFOUND);
    return 1;
  }
  for (const std::string& p : packages) {
    package_command(cli, cmd, p);
  }
  return 0;
}

int add_command(Cli& cli, const std::vector<std::string>& args) {
  if (args.size() != 3) {
    return 255;
  }
  std::string name;
  Error rc = uci::add_section(cli.ctx, args[1], args[2], name);
  if (rc != uci::UCI_OK) {
    report(cli, rc);
    // The uci error code itself becomes the exit status here, not 1.
    return rc;
  }
  out(name + "\n");
  return 0;
}

bool read_input(Cli& cli, std::string& text) {
  if (!cli.input_path.empty()) {
    // errno is saved before the flush so that writing stdout cannot change the reported error.
    if (!kiv::read_file(kiv::sys_path(cli.input_path), text)) {
      int err = errno;
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s", cli.app.c_str(), std::strerror(err));  // no line end
      return false;
    }
    return true;
  }
  text.clear();
  char buf[8192];
  size_t n;
  // Standard input is read to its end before any parsing.
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    text.append(buf, n);
  }
  return true;
}

// Merging records the imported sections and options as pending changes.
Error merge_package(Cli& cli, const uci::Package& in) {
  for (const uci::Section& s : in.sections) {
    std::string name = s.name;
    Error rc;
    // An anonymous section gets a name from add_section. Its options below are then recorded under
    // that name.
    if (s.anonymous) {
      rc = uci::add_section(cli.ctx, in.name, s.type, name);
    } else {
      uci::Ptr p{in.name, s.name, "", s.type, true};
      rc = uci::save_change(cli.ctx, uci::ChangeKind::Set, p);
    }
    if (rc != uci::UCI_OK) {
      return rc;
    }
    for (const uci::Option& o : s.options) {
      // Each value becomes its own change. A list of three items is recorded as three add_list
      // changes, while other options are recorded as a set.
      for (const std::string& v : o.values) {
        uci::Ptr p{in.name, name, o.name, v, true};
        rc = uci::save_change(cli.ctx, o.is_list ? uci::ChangeKind::AddList : uci::ChangeKind::Set, p);
        if (rc != uci::UCI_OK) {
          return rc;
        }
      }
    }
  }
  return uci::UCI_OK;
}

int import_command(Cli& cli, const std::vector<std::string>& args) {
  if (args.size() > 2) {
    return 255;
  }
  std::string name = args.size() == 2 ? args[1] : "";
  // Merging needs a package name to load the existing package.
  if (name.empty() && cli.merge) {
    return 255;
  }
  std::string text;
  if (!read_input(cli, text)) {
    return 1;
  }
  std::vector<uci::Package> pkgs;
  Error rc = uci::parse_text(cli.ctx, text, name, pkgs);
  report_skipped(cli);
  bool merge = false;
  if (rc == uci::UCI_OK && cli.merge) {
    uci::Package existing;
    // Merging happens only when the package already loads. Otherwise the parsed package is written
    // in full.
    merge = uci::load(cli.ctx, name, existing) == uci::UCI_OK;
  }
  // Stops at the first package whose write or merge fails.
  for (size_t i = 0; rc == uci::UCI_OK && i < pkgs.size(); ++i) {
    rc = merge ? merge_package(cli, pkgs[i]) : uci::write_package(cli.ctx, pkgs[i]);
  }
  if (rc != uci::UCI_OK) {
    report(cli, rc);
    return 1;
  }
  return 0;
}

constexpr size_t kMaxBatchArgs = 4;

int batch_command(Cli& cli, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return 255;
  }
  std::string text;
  if (!read_input(cli, text)) {
    return 1;
  }
  // Set for the whole batch so that lookup_command refuses a nested batch.
  cli.in_batch = true;
  size_t offset = 0;
  int line = 0;
  std::vector<std::string> cmd;
  while (offset < text.size()) {
    Error rc = uci::next_command(cli.ctx, text, offset, line, cmd);
    // A statement that fails to parse is reported, and the batch goes on with the next one.
    if (rc != uci::UCI_OK) {
      report(cli, rc);
      continue;
    }
    if (cmd.empty()) {
      continue;
    }
    // A statement of more than 4 words is refused and skipped.
    if (cmd.size() > kMaxBatchArgs) {
      std::fflush(stdout);
      std::fprintf(stderr, "Too many arguments\n");
      continue;
    }
    // exit ends the batch, and the statements after it are not run.
    if (strcasecmp(cmd[0].c_str(), "exit") == 0) {
      break;
    }
    // Only 255 prints "Unknown command", because other failures were already reported by the
    // command itself.
    if (run_command(cli, cmd) == 255) {
      std::fflush(stdout);
      std::fprintf(stderr, "\nUnknown command\n");
    }
  }
  std::fflush(stdout);
  // Cleared so that commands run after the batch may start a batch again.
  cli.in_batch = false;
  return 0;
}

}  // namespace

int run_command(Cli& cli, const std::vector<std::string>& args) {
  // Clears the previous command's detail so a later error message does not carry it.
  cli.ctx.error_detail.clear();
  const Cmd cmd = lookup_command(cli, args[0]);
  switch (cmd) {
    case Cmd::Get:
    case Cmd::Set:
    case Cmd::AddList:
    case Cmd::DelList:
    case Cmd::Delete:
    case Cmd::Rename:
    case Cmd::Revert:
    case Cmd::Reorder:
      return section_command(cli, cmd, args);
    case Cmd::Show:
    case Cmd::Export:
    case Cmd::Commit:
    case Cmd::Changes:
      return package_commands(cli, cmd, args);
    case Cmd::Import:
      return import_command(cli, args);
    case Cmd::Add:
      return add_command(cli, args);
    case Cmd::Batch:
      return batch_command(cli, args);
    case Cmd::Help:
      print_usage(cli);
      return 0;
    case Cmd::Unknown:
      break;
  }
  // 255 marks an unknown command for the caller.
  return 255;
}

void print_usage(const Cli& cli) {
  // The usage goes to stderr, and stdout is flushed first so that earlier output comes before it.
  std::fflush(stdout);
  std::fprintf(stderr,
               "Usage: %s [<options>] <command> [<arguments>]\n\n"
               "Commands:\n"
               "\tbatch\n"
               "\texport     [<config>]\n"
               "\timport     [<config>]\n"
               "\tchanges    [<config>]\n"
               "\tcommit     [<config>]\n"
               "\tadd        <config> <section-type>\n"
               "\tadd_list   <config>.<section>.<option>=<string>\n"
               "\tdel_list   <config>.<section>.<option>=<string>\n"
               "\tshow       [<config>[.<section>[.<option>]]]\n"
               "\tget        <config>.<section>[.<option>]\n"
               "\tset        <config>.<section>[.<option>]=<value>\n"
               "\tdelete     <config>[.<section>[[.<option>][=<id>]]]\n"
               "\trename     <config>.<section>[.<option>]=<name>\n"
               "\trevert     <config>[.<section>[.<option>]]\n"
               "\treorder    <config>.<section>=<position>\n"
               "\n"
               "Options:\n"
               "\t-c <path>  set the search path for config files (default: /etc/config)\n"
               "\t-d <str>   set the delimiter for list values in uci show\n"
               "\t-f <file>  use <file> as input instead of stdin\n"
               "\t-m         when importing, merge data into an existing package\n"
               "\t-n         name unnamed sections on export (default)\n"
               "\t-N         don't name unnamed sections\n"
               "\t-p <path>  add a search path for config change files\n"
               "\t-P <path>  add a search path for config change files and use as default\n"
               "\t-t <path>  set save path for config change files\n"
               "\t-q         quiet mode (don't print error messages)\n"
               "\t-s         force strict mode (stop on parser errors, default)\n"
               "\t-S         disable strict mode\n"
               "\t-X         do not use extended syntax on 'show'\n"
               "\n",
               cli.app.c_str());
}

}  // namespace kiv::uci_cli
