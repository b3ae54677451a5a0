// Conformance of the uci tool: every command form with its exact standard
// output, standard error and exit status, run in a sandbox root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "children.h"
#include "kiv/fd.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace {

using kiv::Cleanup;

// The package every UciCli case starts from: a named interface with a two-item list whose second
// item holds a blank, two anonymous zone sections, and a named rule whose value holds a single
// quote. Cases depend on this exact order: lan sits at position 0, the zones at 1 and 2, and r1 at
// 3, which is why "net.@[3]" gives rule and "net.@zone[-1]" gives the wan zone.
constexpr const char* kNet =
    "config interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns 'a b'\n"
    "config zone\n\toption name 'lan'\n"
    "config zone\n\toption name 'wan'\n"
    "config rule 'r1'\n\toption v \"it's\"\n";

// Only the first line of the usage text. Conforms checks it as a prefix of standard error, so a
// case expecting usage passes whatever follows that line.
constexpr const char* kUsage = "Usage: uci [<options>] <command> [<arguments>]\n";

// One command run against a fresh sandbox, with its standard output, standard error and exit
// status all compared exactly.
struct CliCase {
  const char* name;
  // Each of these is run in order with the same input rule as the main command. A nonzero status
  // stops the case at once, so a failed setup is never reported as a wrong answer.
  std::vector<std::vector<std::string>> before;  // commands run first, each must succeed
  std::vector<std::string> args;
  const char* out;
  // It is compared byte for byte, except when it is kUsage.
  const char* err;  // kUsage: the usage text
  int status;
  // This is fed as standard input only to argument lists that contain import or batch; every other
  // command gets no input.
  const char* input = "";
};

// Test names carry the case name; the parameter itself prints as its name too.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Prepends the path of the built uci program to the given arguments. Every run in this file builds
// its argument vector this way.
std::vector<std::string> uci_argv(const std::vector<std::string>& args) {
  std::vector<std::string> v{kiv::test::bin("uci")};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// Each entry runs in its own fixture instance, so changes recorded by one case's setup commands
// never reach another case. Exit statuses differ by command: most failures give 1, failures of add
// give 2 or 3, and usage errors give 255. Some cases print to standard error and still succeed.
// For example, changes_all_packages lists net's change and reports the broken package's parse
// error with status 0, and batch_errors reports both errors with status 0.
const CliCase kCases[] = {
    // get
    {"get_option", {}, {"get", "net.lan.proto"}, "static\n", "", 0},
    {"get_section_type", {}, {"get", "net.lan"}, "interface\n", "", 0},
    {"get_list_quotes_blank_items", {}, {"get", "net.lan.dns"}, "1.1.1.1 'a b'\n", "", 0},
    {"get_list_delimiter", {}, {"-d", ",", "get", "net.lan.dns"}, "1.1.1.1,'a b'\n", "", 0},
    {"get_raw_quote", {}, {"get", "net.r1.v"}, "it's\n", "", 0},
    {"get_ext", {}, {"get", "net.@zone[1].name"}, "wan\n", "", 0},
    {"get_ext_negative", {}, {"get", "net.@zone[-1].name"}, "wan\n", "", 0},
    {"get_ext_all", {}, {"get", "net.@[3]"}, "rule\n", "", 0},
    {"get_anon_name", {}, {"get", "net.cfg02dc81.name"}, "lan\n", "", 0},
    {"get_missing_option", {}, {"get", "net.lan.x"}, "", "uci: Entry not found\n", 1},
    {"get_missing_quiet", {}, {"-q", "get", "net.lan.x"}, "", "", 1},
    {"get_quiet_after_path", {}, {"get", "net.lan.x", "-q"}, "", "", 1},
    {"get_missing_package", {}, {"get", "nope.a.b"}, "", "uci: Entry not found\n", 1},
    {"get_with_value", {}, {"get", "net.lan.proto=x"}, "", "", 1},
    {"get_ext_out_of_range", {}, {"get", "net.@zone[5].name"}, "", "uci: Entry not found\n", 1},
    {"get_ext_malformed", {}, {"get", "net.@zone[a].name"}, "", "uci: Invalid argument\n", 1},
    {"get_bad_option_name", {}, {"get", "net.lan.a-b"}, "", "uci: Parse error\n", 1},
    {"get_too_many_args", {}, {"get", "net.lan.proto", "x"}, "", kUsage, 255},
    // set and pending changes
    {"set_then_get", {{"set", "net.lan.proto=dhcp"}}, {"get", "net.lan.proto"}, "dhcp\n", "", 0},
    {"set_other_savedir_invisible", {{"set", "net.lan.proto=dhcp"}}, {"-t", "/tmp/x", "get", "net.lan.proto"},
     "static\n", "", 0},
    {"set_own_savedir", {{"-t", "/tmp/x", "set", "net.lan.proto=dhcp"}},
     {"-t", "/tmp/x", "get", "net.lan.proto"}, "dhcp\n", "", 0},
    {"set_nasty_value", {{"set", "net.lan.v=a'b\"c\\d;$(e) `f`"}}, {"get", "net.lan.v"},
     "a'b\"c\\d;$(e) `f`\n", "", 0},
    {"set_empty_deletes", {{"set", "net.lan.proto="}}, {"get", "net.lan.proto"}, "",
     "uci: Entry not found\n", 1},
    {"set_new_section", {{"set", "net.s2=iface"}, {"set", "net.s2.x=1"}}, {"show", "net.s2"},
     "net.s2=iface\nnet.s2.x='1'\n", "", 0},
    {"set_missing_section", {}, {"set", "net.none.o=1"}, "", "uci: Invalid argument\n", 1},
    {"set_no_value", {}, {"set", "net.lan.o"}, "", "uci: Invalid argument\n", 1},
    {"set_bad_option_name", {}, {"set", "net.lan.Bad-Name=1"}, "", "uci: Parse error\n", 1},
    {"set_control_char", {}, {"set", "net.lan.o=a\x01"}, "", "uci: Parse error\n", 1},
    {"set_type_unwritable", {}, {"set", "net.s=a;b"}, "", "uci: Invalid argument\n", 1},
    {"set_type_unwritable_existing", {}, {"set", "net.lan=a#b"}, "", "uci: Invalid argument\n", 1},
    {"add_type_unwritable", {}, {"add", "net", "a\\b"}, "", "uci: Invalid argument\n", 2},
    {"rename_onto_existing", {}, {"rename", "net.lan=r1"}, "", "uci: Duplicate entry\n", 1},
    {"set_missing_package", {}, {"set", "nope.s.o=1"}, "", "uci: Entry not found\n", 1},
    {"changes_listing",
     {{"set", "net.lan.proto=dhcp"}, {"add_list", "net.lan.dns=9.9.9.9"}, {"del_list", "net.lan.dns=a b"},
      {"delete", "net.@zone[0]"}, {"rename", "net.r1=r2"}, {"reorder", "net.r2=0"}},
     {"changes", "net"},
     "net.lan.proto='dhcp'\nnet.lan.dns+='9.9.9.9'\nnet.lan.dns-='a b'\n-net.cfg02dc81\nnet.r1='r2'\n"
     "net.r2='0'\n",
     "", 0},
    {"changes_all_packages", {{"set", "net.lan.proto=dhcp"}}, {"changes"}, "net.lan.proto='dhcp'\n",
     "uci: Parse error (invalid command) at line 2, byte 0\n", 0},
    {"changes_add", {{"add", "net", "zone"}, {"set", "net.@zone[-1].name=x"}}, {"changes", "net"},
     "net.cfg05dc81='zone'\nnet.cfg05dc81.name='x'\n", "", 0},
    {"changes_delete_index", {{"delete", "net.lan.dns=1"}}, {"changes", "net"}, "-net.lan.dns\n", "", 0},
    {"add_prints_name", {}, {"add", "net", "zone"}, "cfg05dc81\n", "", 0},
    {"add_twice", {{"add", "net", "zone"}}, {"add", "net", "zone"}, "cfg06dc81\n", "", 0},
    {"add_missing_package", {}, {"add", "nope", "zone"}, "", "uci: Entry not found\n", 3},
    {"add_wrong_args", {}, {"add", "net"}, "", kUsage, 255},
    {"add_then_show_ext", {{"add", "net", "zone"}, {"set", "net.@zone[-1].name=g"}},
     {"show", "net.@zone[2]"}, "net.cfg05dc81=zone\nnet.cfg05dc81.name='g'\n", "", 0},
    {"delete_option", {{"delete", "net.lan.proto"}}, {"get", "net.lan.proto"}, "", "uci: Entry not found\n", 1},
    {"delete_missing", {}, {"delete", "net.none"}, "", "uci: Entry not found\n", 1},
    {"delete_plain_option_with_index", {{"delete", "net.lan.proto=1"}}, {"get", "net.lan.proto"}, "",
     "uci: Entry not found\n", 1},
    {"delete_list_index", {{"delete", "net.lan.dns=0"}}, {"get", "net.lan.dns"}, "'a b'\n", "", 0},
    {"delete_list_index_past_end", {{"delete", "net.lan.dns=2"}}, {"get", "net.lan.dns"},
     "1.1.1.1 'a b'\n", "", 0},
    {"delete_list_index_not_number", {}, {"delete", "net.lan.dns=x"}, "", "", 1},
    {"delete_list_index_committed", {{"delete", "net.lan.dns=1"}, {"add_list", "net.lan.dns=c"}, {"commit", "net"}},
     {"get", "net.lan.dns"}, "1.1.1.1 c\n", "", 0},
    {"delete_package_only", {}, {"delete", "net"}, "", "uci: Invalid argument\n", 1},
    {"rename_option", {{"rename", "net.lan.proto=mode"}}, {"get", "net.lan.mode"}, "static\n", "", 0},
    {"rename_missing", {}, {"rename", "net.none=x"}, "", "uci: Entry not found\n", 1},
    {"reorder_no_value", {}, {"reorder", "net.r1"}, "", "uci: Entry not found\n", 1},
    {"reorder_show", {{"reorder", "net.r1=0"}}, {"get", "net.@[0]"}, "rule\n", "", 0},
    {"reorder_with_option_moves_section", {{"reorder", "net.r1.v=0"}}, {"get", "net.@[0]"}, "rule\n", "", 0},
    // The position is read as C's atoi reads it and recorded as read.
    {"reorder_not_number_to_front", {{"reorder", "net.r1=abc"}}, {"get", "net.@[0]"}, "rule\n", "", 0},
    {"reorder_not_number_records_0", {{"reorder", "net.r1=abc"}}, {"changes", "net"}, "net.r1='0'\n", "", 0},
    {"reorder_leading_digits", {{"reorder", "net.lan=2x"}}, {"changes", "net"}, "net.lan='2'\n", "", 0},
    {"reorder_minus_one_stays", {{"reorder", "net.r1=-1"}}, {"-X", "show", "net.@[3]"}, "net.r1=rule\nnet.r1.v='it'\\''s'\n",
     "", 0},
    {"reorder_minus_one_records_nothing", {{"reorder", "net.r1=-1"}}, {"changes", "net"}, "", "", 0},
    {"reorder_in_place_records_nothing", {{"reorder", "net.r1=3"}}, {"changes", "net"}, "", "", 0},
    {"reorder_last_past_end_records_nothing", {{"reorder", "net.r1=9"}}, {"changes", "net"}, "", "", 0},
    {"add_list_new", {{"add_list", "net.r1.l=x y"}, {"add_list", "net.r1.l=z"}}, {"get", "net.r1.l"},
     "'x y' z\n", "", 0},
    {"add_list_missing_section", {}, {"add_list", "net.none.l=1"}, "", "uci: Invalid argument\n", 1},
    {"revert_option", {{"set", "net.lan.proto=dhcp"}, {"set", "net.lan.a=1"}, {"revert", "net.lan.proto"}},
     {"changes", "net"}, "net.lan.a='1'\n", "", 0},
    {"revert_with_value", {}, {"revert", "net.lan=1"}, "", "", 1},
    // show
    {"show_package", {}, {"show", "net"},
     "net.lan=interface\nnet.lan.proto='static'\nnet.lan.dns='1.1.1.1' 'a b'\nnet.@zone[0]=zone\n"
     "net.@zone[0].name='lan'\nnet.@zone[1]=zone\nnet.@zone[1].name='wan'\nnet.r1=rule\n"
     "net.r1.v='it'\\''s'\n",
     "", 0},
    {"show_no_ext", {}, {"-X", "show", "net.@zone[0]"}, "net.cfg02dc81=zone\nnet.cfg02dc81.name='lan'\n", "", 0},
    {"show_X_package_names", {}, {"-X", "show", "net"},
     "net.lan=interface\nnet.lan.proto='static'\nnet.lan.dns='1.1.1.1' 'a b'\nnet.cfg02dc81=zone\n"
     "net.cfg02dc81.name='lan'\nnet.cfg03dc81=zone\nnet.cfg03dc81.name='wan'\nnet.r1=rule\n"
     "net.r1.v='it'\\''s'\n",
     "", 0},
    {"show_option", {}, {"show", "net.@zone[1].name"}, "net.cfg03dc81.name='wan'\n", "", 0},
    {"show_missing", {}, {"show", "net.none"}, "", "uci: Entry not found\n", 1},
    {"show_all", {}, {"-c", "/etc/other", "show"}, "o.s=t\no.s.a='1'\n", "", 0},
    // export, import
    {"export", {}, {"export", "net"},
     "package net\n\nconfig interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns 'a b'\n"
     "\nconfig zone\n\toption name 'lan'\n\nconfig zone\n\toption name 'wan'\n\nconfig rule 'r1'\n"
     "\toption v 'it'\\''s'\n\n",
     "", 0},
    {"export_named", {}, {"-n", "-c", "/etc/other", "export", "o"}, "package o\n\nconfig t 's'\n\toption a '1'\n\n",
     "", 0},
    {"import_new", {{"import", "fresh"}}, {"show", "fresh"}, "fresh.x=t\nfresh.x.a='1'\n", "", 0,
     "config t x\n\toption a 1\n"},
    {"import_merge", {{"-m", "import", "net"}}, {"changes", "net"}, "net.lan.proto='ppp'\n", "", 0,
     "config interface lan\n\toption proto ppp\n"},
    {"import_missing_input_file", {}, {"-f", "/tmp/none", "import"}, "", "uci: No such file or directory", 1},
    {"import_parse_error", {}, {"import", "fresh"}, "",
     "uci: Parse error (EOF with unterminated ') at line 1, byte 12\n", 1, "config t 'x\n"},
    {"import_without_package_name", {}, {"import"}, "",
     "uci: Parse error (attempting to import a file without a package name) at line 2, byte 1\n", 1,
     "# none\n\tconfig t x\n"},
    {"export_names_added_section", {{"-c", "/etc/other", "add", "o", "u"}}, {"-c", "/etc/other", "export", "o"},
     "package o\n\nconfig t 's'\n\toption a '1'\n\nconfig u 'cfg02b61a'\n\n", "", 0},
    {"export_names_merged_section", {{"-c", "/etc/other", "-m", "import", "o"}}, {"-c", "/etc/other", "export", "o"},
     "package o\n\nconfig t 's'\n\toption a '1'\n\nconfig u 'cfg02b61a'\n\n", "", 0, "config u\n"},
    // commit
    {"commit_then_other_savedir", {{"set", "net.lan.proto=dhcp"}, {"commit", "net"}},
     {"-t", "/tmp/x", "get", "net.lan.proto"}, "dhcp\n", "", 0},
    {"commit_all", {{"set", "net.lan.proto=dhcp"}, {"commit"}}, {"changes", "net"}, "", "", 0},
    {"commit_names_anonymous", {{"set", "net.lan.proto=dhcp"}, {"-n", "commit", "net"}}, {"show", "net"},
     "net.lan=interface\nnet.lan.proto='dhcp'\nnet.lan.dns='1.1.1.1' 'a b'\nnet.cfg02dc81=zone\n"
     "net.cfg02dc81.name='lan'\nnet.cfg03dc81=zone\nnet.cfg03dc81.name='wan'\nnet.r1=rule\n"
     "net.r1.v='it'\\''s'\n",
     "", 0},
    // Writers with change directories of their own: both adds are named
    // after the same position; the one committed second gets a fresh name
    // and keeps its own options.
    {"own_savedirs_adds_both_kept",
     {{"-t", "/tmp/a", "add", "net", "zone"}, {"-t", "/tmp/b", "add", "net", "zone"},
      {"-t", "/tmp/a", "set", "net.cfg05dc81.name=a"}, {"-t", "/tmp/b", "set", "net.cfg05dc81.name=b"},
      {"-t", "/tmp/a", "commit", "net"}, {"-t", "/tmp/b", "commit", "net"}},
     {"batch"}, "a\nb\n", "uci: Entry not found\n", 0,
     "get net.@zone[2].name\nget net.@zone[3].name\nget net.@zone[4]\n"},
    {"own_savedirs_second_add_renamed",
     {{"-t", "/tmp/a", "add", "net", "zone"}, {"-t", "/tmp/b", "add", "net", "zone"},
      {"-t", "/tmp/b", "set", "net.cfg05dc81.name=b"}, {"-t", "/tmp/a", "commit", "net"}},
     {"-t", "/tmp/b", "changes", "net"}, "net.cfg06dc81='zone'\nnet.cfg06dc81.name='b'\n", "", 0},
    {"sole_delta_commit_noop", {{"-P", "/var/state", "set", "net.lan.up=1"}, {"-P", "/var/state", "commit", "net"}},
     {"-P", "/var/state", "get", "net.lan.up"}, "1\n", "", 0},
    {"sole_delta_invisible_without", {{"-P", "/var/state", "set", "net.lan.up=1"}}, {"get", "net.lan.up"}, "",
     "uci: Entry not found\n", 1},
    {"extra_delta_path", {{"-t", "/var/state", "set", "net.lan.up=1"}}, {"-p", "/var/state", "get", "net.lan.up"},
     "1\n", "", 0},
    {"confdir_option", {}, {"-c", "/etc/other", "get", "o.s.a"}, "1\n", "", 0},
    {"parse_error_detail", {}, {"show", "broken"}, "", "uci: Parse error (invalid command) at line 2, byte 0\n", 1},
    {"parse_error_bare_config", {}, {"-c", "/etc/bad", "show", "bare"}, "", "uci: Parse error (invalid command) at line 2, byte 2\n", 1},
    {"parse_error_option_first", {}, {"-c", "/etc/bad", "show", "early"}, "",
     "uci: Parse error (option/list command found before the first section) at line 2, byte 1\n", 1},
    {"non_strict_reports_and_goes_on", {}, {"-S", "show", "broken"}, "broken.s=t\nbroken.s.b='2'\n",
     "Parse error (invalid command) at line 2, byte 0\n", 0},
    {"non_strict_quiet_still_reports", {}, {"-S", "-q", "show", "broken"}, "broken.s=t\nbroken.s.b='2'\n",
     "Parse error (invalid command) at line 2, byte 0\n", 0},
    // missing things
    {"package_is_directory", {}, {"show", "dir"}, "", "uci: Entry not found\n", 1},
    {"show_all_empty_confdir", {}, {"-c", "/etc/empty", "show"}, "", "uci: Entry not found\n", 1},
    {"changes_all_missing_confdir", {}, {"-c", "/etc/none", "changes"}, "", "uci: Entry not found\n", 1},
    {"export_all_missing_confdir", {}, {"-c", "/etc/none", "export"}, "", "uci: Entry not found\n", 1},
    {"commit_all_missing_confdir", {}, {"-c", "/etc/none", "commit"}, "", "uci: Entry not found\n", 1},
    {"package_names_listed", {}, {"-c", "/etc/names", "show"}, "a+b.s=t\nc~.s=t\n", "", 0},
    {"package_name_with_plus", {}, {"-c", "/etc/names", "get", "a+b.s"}, "t\n", "", 0},
    {"package_name_with_dot", {}, {"-c", "/etc/names", "get", "d.e.s"}, "", "uci: Entry not found\n", 1},
    {"parse_error_quiet", {}, {"-q", "get", "broken.s.a"}, "", "", 1},
    // batch
    {"batch", {}, {"batch"}, "cfg05dc81\nz\nvalue with space\n", "", 0,
     "set net.lan.proto='value with space'\n# comment\n\nadd net zone\nset net.@zone[-1].name=z\n"
     "get net.@zone[-1].name\nget net.lan.proto\nexit\nget net.lan.proto\n"},
    {"batch_errors", {}, {"batch"}, "", "uci: Entry not found\n\nUnknown command\n", 0, "get net.lan.x\nfrob\n"},
    // usage and dispatch
    {"no_command", {}, {}, "", kUsage, 0},
    {"help", {}, {"help"}, "", kUsage, 0},
    {"unknown_command", {}, {"frob"}, "", kUsage, 255},
    {"case_insensitive", {}, {"GET", "net.lan.proto"}, "static\n", "", 0},
};

// Each test instance gets its own sandbox, and SetUp writes every configuration directory the
// cases name: /etc/config, /etc/bad, /etc/empty, /etc/names and /etc/other.
class UciCli : public ::testing::TestWithParam<CliCase> {
 protected:
  void SetUp() override {
    sb.write("/etc/config/net", kNet);
    sb.write("/etc/config/broken", "config t s\nfoo bar\noption b 2\n");
    sb.write("/etc/bad/bare", "config t s\n  config\n");
    sb.write("/etc/bad/early", "# c\n option a b\n");
    // Writing a file inside "dir" makes it a directory in the configuration directory. Show on it
    // must answer Entry not found rather than read it.
    sb.write("/etc/config/dir/x", "");
    // The only entry here is a hidden file, and show over all packages in this directory expects
    // Entry not found, so that file is not taken as a package.
    sb.write("/etc/empty/.hidden", "");
    // Listing all packages here expects only a+b and c~. A get on d.e.s fails because the dot
    // splits the path before the package name ends.
    for (const char* n : {"a+b", "c~", "d.e"}) {
      sb.write(std::string("/etc/names/") + n, "config t s\n");
    }
    sb.write("/etc/other/o", "config t s\n\toption a 1\n");
  }
  kiv::test::Sandbox sb;
};

TEST_P(UciCli, Conforms) {
  const CliCase& c = GetParam();
  // The input goes to the commands that read it: another may exit before
  // the whole input is written.
  auto input_for = [&](const std::vector<std::string>& args) {
    bool reads = std::find(args.begin(), args.end(), "import") != args.end() ||
                 std::find(args.begin(), args.end(), "batch") != args.end();
    return reads ? std::string_view(c.input) : std::string_view();
  };
  // The setup commands run one by one before the command under test.
  for (const auto& b : c.before) {
    auto r = kiv::test::run(uci_argv(b), input_for(b));
    ASSERT_EQ(r.status, 0) << "setup: " << r.err;
  }
  // The command under test, given input only when it reads it.
  auto r = kiv::test::run(uci_argv(c.args), input_for(c.args));
  EXPECT_EQ(r.out, c.out);
  // The strings are compared by content, not by pointer. The rfind call with position 0 is a
  // starts-with test.
  if (std::string(c.err) == kUsage) {
    EXPECT_EQ(r.err.rfind(kUsage, 0), 0u) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, c.status);
}

// Test names are taken from the case names, so each name must be unique and use only letters,
// digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Commands, UciCli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& p) { return std::string(p.param.name); });

// A commit with nothing pending leaves the file byte for byte, comment and unquoted values
// included. Once a change is pending, commit rewrites the file in the tool's own form: the comment
// is dropped, values are quoted, and there is a blank line before each section and after the last.
TEST(UciCliFiles, CommitRewritesFileKeepsModeAndClearsChangeFile) {
  kiv::test::Sandbox sb;
  sb.write("/etc/config/p", "# comment\nconfig t 's'\n\toption a 1\nconfig u\n");
  // The unusual mode 0600 is set first so that the final stat can show the rewrite kept it.
  ASSERT_EQ(::chmod(sb.path("/etc/config/p").c_str(), 0600), 0);
  auto r = kiv::test::run(uci_argv({"commit", "p"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/etc/config/p"), "# comment\nconfig t 's'\n\toption a 1\nconfig u\n");
  // The pending set is recorded in the change file in the same line form that changes prints.
  ASSERT_EQ(kiv::test::run(uci_argv({"set", "p.s.b=x y"})).status, 0);
  EXPECT_EQ(sb.read("/tmp/.uci/p"), "p.s.b='x y'\n");
  ASSERT_EQ(kiv::test::run(uci_argv({"commit", "p"})).status, 0);
  EXPECT_EQ(sb.read("/etc/config/p"), "\nconfig t 's'\n\toption a '1'\n\toption b 'x y'\n\nconfig u\n\n");
  // After the commit the change file is still present but empty.
  EXPECT_EQ(sb.read("/tmp/.uci/p"), "");
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("/etc/config/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every form of commit leaves the committed package's change file in place,
// empty; with -n the file names its anonymous sections.
TEST(UciCliFiles, CommitLeavesEmptyChangeFile) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  // The options are prepended to every command of the row, namely set, commit and changes, so all
  // three use the same change directory. change_file is where that directory keeps package p's
  // changes.
  struct Row {
    std::vector<std::string> options;  // before set and commit
    std::vector<std::string> commit;
    const char* change_file;
    const char* file;
  } rows[] = {
      {{}, {"commit", "p"}, "/tmp/.uci/p", "\nconfig t 's'\n\toption a '1'\n\toption b '2'\n\nconfig u\n\n"},
      {{}, {"commit"}, "/tmp/.uci/p", "\nconfig t 's'\n\toption a '1'\n\toption b '2'\n\nconfig u\n\n"},
      {{"-t", "/tmp/own"}, {"commit", "p"}, "/tmp/own/p",
       "\nconfig t 's'\n\toption a '1'\n\toption b '2'\n\nconfig u\n\n"},
      {{"-t", "/tmp/own"}, {"commit"}, "/tmp/own/p",
       "\nconfig t 's'\n\toption a '1'\n\toption b '2'\n\nconfig u\n\n"},
      {{"-n"}, {"commit", "p"}, "/tmp/.uci/p",
       "\nconfig t 's'\n\toption a '1'\n\toption b '2'\n\nconfig u 'cfg02b61a'\n\n"},
  };
  // A new sandbox for each row keeps one row's change files and config from the next.
  for (const Row& row : rows) {
    kiv::test::Sandbox sb;
    sb.write("/etc/config/p", "config t s\n\toption a 1\nconfig u\n");
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), row.options.begin(), row.options.end());
      return uci_argv(args);
    };
    ASSERT_EQ(kiv::test::run(with({"set", "p.s.b=2"})).status, 0);
    auto r = kiv::test::run(with(row.commit));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("/etc/config/p"), row.file) << row.commit.size();
    // The change file's location follows -t: /tmp/.uci by default, and /tmp/own with "-t
    // /tmp/own".
    EXPECT_TRUE(sb.exists(row.change_file)) << row.change_file;
    EXPECT_EQ(sb.read(row.change_file), "") << row.change_file;
    // Once committed, no change stays pending in the row's own directory.
    EXPECT_EQ(kiv::test::run(with({"changes", "p"})).out, "") << row.change_file;
  }
}

// A delete whose index is not a whole number fails without a word and
// records nothing, whatever it names.
TEST(UciCliFiles, DeleteWithIndexNotNumberChangesNothing) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  sb.write("/etc/config/net", kNet);
  // The paths cover a list index with letters, with trailing letters and as a fraction, a plain
  // option with an index, a section with an index, and a missing section. Each is tried both as a
  // command and as a batch line.
  for (const char* path : {"net.lan.dns=x", "net.lan.dns=1x", "net.lan.dns=1.5", "net.lan.proto=x",
                           "net.lan=abc", "net.none.o=x"}) {
    auto r = kiv::test::run(uci_argv({"delete", path}));
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, "") << path;
    // No change file may exist at all, not even an empty one.
    EXPECT_FALSE(sb.exists("/tmp/.uci/net")) << path;
    // The batch status is not checked; only silence and the absence of a change file are.
    auto b = kiv::test::run(uci_argv({"batch"}), std::string("delete ") + path + "\n");
    EXPECT_EQ(b.err, "") << path;
    EXPECT_FALSE(sb.exists("/tmp/.uci/net")) << path;
  }
  // After every attempt both values are still as kNet has them.
  EXPECT_EQ(kiv::test::run(uci_argv({"get", "net.lan.dns"})).out, "1.1.1.1 'a b'\n");
  EXPECT_EQ(kiv::test::run(uci_argv({"get", "net.lan.proto"})).out, "static\n");
}

// A package file import creates is private to its owner; an existing one
// keeps its mode.
TEST(UciCliFiles, ImportCreatesMode0600KeepsExistingMode) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  sb.write("/etc/config/old", "config t a\n");
  ASSERT_EQ(::chmod(sb.path("/etc/config/old").c_str(), 0644), 0);
  // Without -m, import replaces the package entirely. For example, old's section "a" is gone
  // afterwards and only the imported 'y' section remains.
  ASSERT_EQ(kiv::test::run(uci_argv({"import", "fresh"}), "config t x\n").status, 0);
  ASSERT_EQ(kiv::test::run(uci_argv({"import", "old"}), "config t y\n").status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("/etc/config/fresh").c_str(), &st), 0);
  // A newly created package file gets mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(sb.path("/etc/config/old").c_str(), &st), 0);
  // The existing file keeps the mode 0644 set before the import.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(sb.read("/etc/config/old"), "\nconfig t 'y'\n\n");
}

TEST(UciCliFiles, ImportFromFileOption) {
  kiv::test::Sandbox sb;
  // Each package line starts a new package, so this one input writes two files, a and b.
  sb.write("/tmp/in.txt", "package a\nconfig t x\npackage b\nconfig t y\n");
  auto r = kiv::test::run(uci_argv({"-f", "/tmp/in.txt", "import"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read("/etc/config/a"), "\nconfig t 'x'\n\n");
  EXPECT_EQ(sb.read("/etc/config/b"), "\nconfig t 'y'\n\n");
}

// Every path the tool takes from its caller stays inside the sandbox root:
// a package named by a path, -c, -t, -p and -f, each with ".." climbing out.
TEST(UciCliPaths, DotDotNeverLeavesTheRoot) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  sb.write("/etc/config/net", kNet);
  // A directory beside the root, where an unresolved "/../<name>" would land.
  const std::string name = "kiv-escape-" + std::to_string(::getpid());
  // The target is a sibling of the sandbox root, and its name carries the process id so that
  // separate test processes do not share it.
  const std::filesystem::path outside = std::filesystem::path(sb.root()).parent_path() / name;
  std::filesystem::create_directories(outside);
  // The directory is removed when the test ends, also after a failed assertion returns early.
  Cleanup gone([&] { std::filesystem::remove_all(outside); });
  {
    // Two bait files: "net" holds a change line that would make proto read "leaked" if it were
    // taken as a change or package file, and "in" is valid import input.
    std::ofstream(outside / "net") << "net.lan.proto='leaked'\n";
    std::ofstream(outside / "in") << "config t x\n";
  }
  // Joined to the root as given, this path would climb one level and land in the outside
  // directory.
  const std::string up = "/../" + name;
  struct Row {
    std::vector<std::string> args;
    std::string input;
  } rows[] = {
      {{"import", up + "/pwned"}, "config t x\n"},
      {{"set", up + "/net.lan.proto=x"}, ""},
      {{"-c", up, "import", "pwned"}, "config t x\n"},
      {{"-c", up, "get", "net.lan.proto"}, ""},
      {{"-t", up, "set", "net.lan.proto=x"}, ""},
      {{"-t", "/tmp/../../" + name, "get", "net.lan.proto"}, ""},
      {{"-p", up, "get", "net.lan.proto"}, ""},
      {{"-f", up + "/in", "import", "pwned"}, ""},
  };
  // For each row, the output must not show the bait value, and the outside directory must still
  // hold exactly "in" and "net", with nothing created or removed there. The second argument is
  // streamed to name the row.
  for (const Row& row : rows) {
    auto r = kiv::test::run(uci_argv(row.args), row.input);
    EXPECT_EQ(r.out.find("leaked"), std::string::npos) << row.args[1];
    std::vector<std::string> there;
    for (const auto& e : std::filesystem::directory_iterator(outside)) {
      there.push_back(e.path().filename().string());
    }
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"in", "net"})) << row.args[1];
  }
  // The package inside the root is still byte for byte what was written.
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
  // Inside the root ".." is fine.
  auto ok = kiv::test::run(uci_argv({"-c", "/etc/x/../config", "get", "net.lan.proto"}));
  // Here ".." stays inside the root and resolves normally, to /etc/config.
  EXPECT_EQ(ok.out, "static\n");
}

// Names in a directory starting with prefix.
std::vector<std::string> files_with(const std::string& dir, const std::string& prefix) {
  // Collects directory entries whose names start with prefix, using rfind at position 0 as a
  // starts-with test. A directory that cannot be opened yields an empty list.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// A commit killed at each of its file system calls in turn (a preload
// library counts them) leaves the package old with its changes pending or
// new with them applied once: never doubled, never lost. Later commits
// finish the job and remove what the killed writers left.
TEST(UciCrash, KilledCommitAppliesChangesExactlyOnce) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  // Worked trace of the pending changes: adding d gives a b c d, and deleting index 0 then gives b
  // c d, which is what new_file holds. Applied twice, the steps give b c d d and then c d d.
  const std::string old_file = "config t 's'\n\tlist l 'a'\n\tlist l 'b'\n\tlist l 'c'\n\toption o 'old'\n";
  // Not idempotent: applied twice, a list item or a section would double
  // and a delete by index would remove two items.
  const std::string pending = "|p.s.l='d'\n-p.s.l='0'\np.s.o='new'\n+p.cfg02e4f3='u'\np.cfg02e4f3.x='1'\n";
  // Files rewritten in place, as no writer does: a journal a killed commit
  // left would still match them.
  auto reset = [&] {
    ::unlink(sb.path("/tmp/.uci/.p.commit").c_str());
    // Writing the files directly, rather than through the tool, gives every iteration the same
    // starting state. Temp files in /etc/config are not removed here, so they carry over into the
    // next iteration.
    sb.write("/etc/config/p", old_file);
    sb.write("/tmp/.uci/p", pending);
  };
  reset();
  const std::string count_file = sb.path("/tmp/count");
  // A full run with the preload library: KIV_CRASH_AT is unset, so the commit is never killed, and
  // the number of intercepted calls is written to count_file at exit.
  auto full = kiv::test::run(uci_argv({"commit", "p"}), "",
                             {std::string("LD_PRELOAD=") + KIV_CRASH_SHIM, "KIV_CRASH_COUNT=" + count_file});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string new_file = sb.read("/etc/config/p");
  ASSERT_EQ(new_file,
            "\nconfig t 's'\n\tlist l 'b'\n\tlist l 'c'\n\tlist l 'd'\n\toption o 'new'\n\nconfig u\n"
            "\toption x '1'\n\n");
  // Every crash point below is taken from 1 to calls, so the commit must make more than five
  // intercepted calls for the loop to cover a meaningful spread.
  const int calls = std::stoi(sb.read("/tmp/count"));
  ASSERT_GT(calls, 5);

  // ctx and view are reused across iterations. load must yield new_file either way: from the old
  // file with its pending changes still applied, or from the new file with none left.
  kiv::uci::Context ctx;
  kiv::uci::Package view;
  size_t most_temps = 0;
  for (int i = 0; i < 200; ++i) {
    reset();
    // The loop steps through the crash points 1, 2, ... calls and then wraps. For example, with 40
    // calls, each point is hit five times in 200 runs.
    const int at = 1 + i % calls;
    auto r = kiv::test::run(uci_argv({"commit", "p"}), "",
                            {std::string("LD_PRELOAD=") + KIV_CRASH_SHIM, "KIV_CRASH_AT=" + std::to_string(at)});
    const std::string file = sb.read("/etc/config/p");
    // Only the two exact texts are accepted, so a partly written package file is never visible.
    ASSERT_TRUE(file == old_file || file == new_file) << "call " << at << ":\n" << file;
    // Whoever reads now sees the changes applied exactly once.
    ASSERT_EQ(kiv::uci::load(ctx, "p", view), kiv::uci::UCI_OK) << "call " << at;
    ASSERT_EQ(kiv::uci::format_package(view), new_file) << "call " << at;
    // Because reset leaves the temp files in place, this count would grow across iterations unless
    // each commit removed what an earlier killed run left.
    most_temps = std::max(most_temps, files_with(sb.path("/etc/config"), ".p.uci-").size());
  }
  EXPECT_LE(most_temps, 1u);  // each commit removes what the previous one left
  // A last commit with one more change settles everything.
  reset();
  // Killed at its next-to-last call; its status is deliberately ignored.
  kiv::test::run(uci_argv({"commit", "p"}), "",
                               {std::string("LD_PRELOAD=") + KIV_CRASH_SHIM, "KIV_CRASH_AT=" + std::to_string(calls - 1)});
  ASSERT_EQ(kiv::test::run(uci_argv({"set", "p.s.z=2"})).status, 0);
  // This uninterrupted commit must apply z on top of the earlier changes exactly once and clear
  // every leftover. The last check also covers any ".p." file in /tmp/.uci, the commit journal
  // included.
  ASSERT_EQ(kiv::test::run(uci_argv({"commit", "p"})).status, 0);
  EXPECT_EQ(sb.read("/etc/config/p"),
            "\nconfig t 's'\n\tlist l 'b'\n\tlist l 'c'\n\tlist l 'd'\n\toption o 'new'\n\toption z '2'\n"
            "\nconfig u\n\toption x '1'\n\n");
  EXPECT_EQ(sb.read("/tmp/.uci/p"), "");
  EXPECT_EQ(files_with(sb.path("/etc/config"), ".p.uci-"), std::vector<std::string>{});
  EXPECT_EQ(files_with(sb.path("/tmp/.uci"), ".p."), std::vector<std::string>{});
}

// Two processes add sections and set an option on each at once: every
// section gets its own name and keeps its option.
TEST(UciConcurrency, ParallelAddsLoseNothing) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  sb.write("/etc/config/p", "config t 'first'\n");
  // 2 children times 100 adds gives 200 sections, each expected to hold a distinct owner value.
  constexpr int kProcs = 2;
  constexpr int kAdds = 100;
  // Each child returns how many of its add or set runs failed or printed no section name.
  ASSERT_TRUE(kiv::test::run_in_children(kProcs, [](int p) {
    int bad = 0;
    for (int i = 0; i < kAdds; ++i) {
      auto add = kiv::test::run(uci_argv({"add", "p", "item"}));
      // The new section's name is the first line that add prints.
      std::string name = add.out.substr(0, add.out.find('\n'));
      bad += add.status != 0 || name.empty();
      // The value p_i is unique per child and iteration. If two adds received the same name, one
      // set would overwrite the other and fewer than 200 distinct owners would remain.
      std::string set = "p." + name + ".owner=" + std::to_string(p) + "_" + std::to_string(i);
      bad += kiv::test::run(uci_argv({"set", set})).status != 0;
    }
    return bad;
  }));
  // Loads p the way a reader does and collects the owner of every item section. A section with no
  // owner fails the check. It runs once with the changes still pending and once after commit.
  auto check = [&](const char* when) {
    kiv::uci::Context ctx;
    kiv::uci::Package pkg;
    ASSERT_EQ(kiv::uci::load(ctx, "p", pkg), kiv::uci::UCI_OK);
    std::set<std::string> owners;
    for (const auto& s : pkg.sections) {
      if (s.type != "item") continue;
      const auto* o = s.find("owner");
      ASSERT_NE(o, nullptr) << when << " " << s.name;
      owners.insert(o->value());
    }
    EXPECT_EQ(owners.size(), size_t{kProcs * kAdds}) << when;
  };
  check("pending");
  ASSERT_EQ(kiv::test::run(uci_argv({"commit", "p"})).status, 0);
  check("committed");
}

// Two writers, each with a change directory of its own, add an anonymous
// section, set an option on it and commit, again and again at once. Both
// name their adds after the same positions; every add must still end as a
// section of its own, holding its own option.
TEST(UciConcurrency, OwnChangeDirsAddAndCommitLoseNothing) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  sb.write("/etc/config/p", "config t 'first'\n");
  constexpr int kProcs = 2;
  constexpr int kAdds = 40;
  ASSERT_TRUE(kiv::test::run_in_children(kProcs, [](int p) {
    // Each child has its own change directory, so its add, set and commit only ever see its own
    // pending changes.
    const std::string dir = "/tmp/writer" + std::to_string(p);
    int bad = 0;
    for (int i = 0; i < kAdds; ++i) {
      auto add = kiv::test::run(uci_argv({"-t", dir, "add", "p", "item"}));
      std::string name = add.out.substr(0, add.out.find('\n'));
      // Unlike the test above, any text on standard error also counts as a failure.
      bad += add.status != 0 || name.empty() || !add.err.empty();
      std::string owner = "p." + name + ".owner=" + std::to_string(p) + "_" + std::to_string(i);
      auto set = kiv::test::run(uci_argv({"-t", dir, "set", owner}));
      auto commit = kiv::test::run(uci_argv({"-t", dir, "commit", "p"}));
      bad += set.status != 0 || commit.status != 0 || !set.err.empty() || !commit.err.empty();
    }
    return bad;
  }));
  kiv::uci::Context ctx;
  kiv::uci::Package pkg;
  ASSERT_EQ(kiv::uci::load(ctx, "p", pkg), kiv::uci::UCI_OK);
  std::set<std::string> owners;
  size_t items = 0;
  for (const auto& s : pkg.sections) {
    if (s.type != "item") continue;
    ++items;
    const auto* o = s.find("owner");
    ASSERT_NE(o, nullptr) << s.name;
    // A single value shows the owner was set once and not merged with another writer's into a
    // list.
    EXPECT_EQ(o->values.size(), 1u) << s.name;
    owners.insert(o->value());
  }
  // Both counts must be 80: no add may be lost, and none may share a section with another.
  EXPECT_EQ(items, size_t{kProcs * kAdds});
  EXPECT_EQ(owners.size(), size_t{kProcs * kAdds});
  for (int p = 0; p < kProcs; ++p) {
    // After its last commit, each writer's change file for p is left empty.
    EXPECT_EQ(sb.read("/tmp/writer" + std::to_string(p) + "/p"), "") << p;
  }
}

}  // namespace
