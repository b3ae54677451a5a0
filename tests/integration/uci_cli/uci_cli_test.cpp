// Conformance of the uci tool: every command form with its exact standard
// output, standard error and exit status, run in a sandbox root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr const char* kNet =
    "config interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns 'a b'\n"
    "config zone\n\toption name 'lan'\n"
    "config zone\n\toption name 'wan'\n"
    "config rule 'r1'\n\toption v \"it's\"\n";

constexpr const char* kUsage = "Usage: uci [<options>] <command> [<arguments>]\n";

struct CliCase {
  const char* name;
  std::vector<std::vector<std::string>> before;  // commands run first, each must succeed
  std::vector<std::string> args;
  const char* out;
  const char* err;  // kUsage: the usage text
  int status;
  const char* input = "";
};

// Test names carry the case name; the parameter itself prints as its name too.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> uci_argv(const std::vector<std::string>& args) {
  std::vector<std::string> v{kiv::test::bin("uci")};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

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
     "net.lan.proto='dhcp'\nnet.lan.dns+='9.9.9.9'\nnet.lan.dns-='a b'\n-net.cfg02dc81\n@net.r1='r2'\n"
     "^net.r2='0'\n",
     "", 0},
    {"changes_all_packages", {{"set", "net.lan.proto=dhcp"}}, {"changes"}, "net.lan.proto='dhcp'\n",
     "uci: Parse error (invalid command) at line 2, byte 4\n", 0},
    {"add_prints_name", {}, {"add", "net", "zone"}, "cfg05dc81\n", "", 0},
    {"add_twice", {{"add", "net", "zone"}}, {"add", "net", "zone"}, "cfg06dc81\n", "", 0},
    {"add_missing_package", {}, {"add", "nope", "zone"}, "", "uci: Entry not found\n", 3},
    {"add_wrong_args", {}, {"add", "net"}, "", kUsage, 255},
    {"add_then_show_ext", {{"add", "net", "zone"}, {"set", "net.@zone[-1].name=g"}},
     {"show", "net.@zone[2]"}, "net.cfg05dc81=zone\nnet.cfg05dc81.name='g'\n", "", 0},
    {"delete_option", {{"delete", "net.lan.proto"}}, {"get", "net.lan.proto"}, "", "uci: Entry not found\n", 1},
    {"delete_missing", {}, {"delete", "net.none"}, "", "uci: Entry not found\n", 1},
    {"delete_with_value", {}, {"delete", "net.lan.proto=1"}, "", "", 1},
    {"delete_package_only", {}, {"delete", "net"}, "", "uci: Invalid argument\n", 1},
    {"rename_option", {{"rename", "net.lan.proto=mode"}}, {"get", "net.lan.mode"}, "static\n", "", 0},
    {"rename_missing", {}, {"rename", "net.none=x"}, "", "uci: Entry not found\n", 1},
    {"reorder_no_value", {}, {"reorder", "net.r1"}, "", "uci: Entry not found\n", 1},
    {"reorder_show", {{"reorder", "net.r1=0"}}, {"get", "net.@[0]"}, "rule\n", "", 0},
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
    {"import_parse_error", {}, {"import", "fresh"}, "", "uci: Parse error (unterminated ') at line 1, byte 12\n",
     1, "config t 'x\n"},
    // commit
    {"commit_then_other_savedir", {{"set", "net.lan.proto=dhcp"}, {"commit", "net"}},
     {"-t", "/tmp/x", "get", "net.lan.proto"}, "dhcp\n", "", 0},
    {"commit_all", {{"set", "net.lan.proto=dhcp"}, {"commit"}}, {"changes", "net"}, "", "", 0},
    {"sole_delta_commit_noop", {{"-P", "/var/state", "set", "net.lan.up=1"}, {"-P", "/var/state", "commit", "net"}},
     {"-P", "/var/state", "get", "net.lan.up"}, "1\n", "", 0},
    {"sole_delta_invisible_without", {{"-P", "/var/state", "set", "net.lan.up=1"}}, {"get", "net.lan.up"}, "",
     "uci: Entry not found\n", 1},
    {"extra_delta_path", {{"-t", "/var/state", "set", "net.lan.up=1"}}, {"-p", "/var/state", "get", "net.lan.up"},
     "1\n", "", 0},
    {"confdir_option", {}, {"-c", "/etc/other", "get", "o.s.a"}, "1\n", "", 0},
    {"parse_error_detail", {}, {"show", "broken"}, "", "uci: Parse error (invalid command) at line 2, byte 4\n", 1},
    {"parse_error_quiet", {}, {"-q", "get", "broken.s.a"}, "", "", 1},
    // batch
    {"batch", {}, {"batch"}, "cfg05dc81\nz\nvalue with space\n", "", 0,
     "set net.lan.proto='value with space'\n# comment\n\nadd net zone\nset net.@zone[-1].name=z\n"
     "get net.@zone[-1].name\nget net.lan.proto\nexit\nget net.lan.proto\n"},
    {"batch_errors", {}, {"batch"}, "", "uci: Entry not found\nUnknown command\n", 0, "get net.lan.x\nfrob\n"},
    // usage and dispatch
    {"no_command", {}, {}, "", kUsage, 0},
    {"help", {}, {"help"}, "", kUsage, 0},
    {"unknown_command", {}, {"frob"}, "", kUsage, 255},
    {"case_insensitive", {}, {"GET", "net.lan.proto"}, "static\n", "", 0},
};

class UciCli : public ::testing::TestWithParam<CliCase> {
 protected:
  void SetUp() override {
    sb.write("/etc/config/net", kNet);
    sb.write("/etc/config/broken", "config t s\nfoo bar\n");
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
  for (const auto& b : c.before) {
    auto r = kiv::test::run(uci_argv(b), input_for(b));
    ASSERT_EQ(r.status, 0) << "setup: " << r.err;
  }
  auto r = kiv::test::run(uci_argv(c.args), input_for(c.args));
  EXPECT_EQ(r.out, c.out);
  if (std::string(c.err) == kUsage) {
    EXPECT_EQ(r.err.rfind(kUsage, 0), 0u) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Commands, UciCli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& p) { return std::string(p.param.name); });

TEST(UciCliFiles, CommitRewritesFileKeepsModeAndClearsChangeFile) {
  kiv::test::Sandbox sb;
  sb.write("/etc/config/p", "# comment\nconfig t 's'\n\toption a 1\nconfig u\n");
  ASSERT_EQ(::chmod(sb.path("/etc/config/p").c_str(), 0600), 0);
  auto r = kiv::test::run(uci_argv({"commit", "p"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.read("/etc/config/p"), "# comment\nconfig t 's'\n\toption a 1\nconfig u\n");
  ASSERT_EQ(kiv::test::run(uci_argv({"set", "p.s.b=x y"})).status, 0);
  EXPECT_EQ(sb.read("/tmp/.uci/p"), "p.s.b='x y'\n");
  ASSERT_EQ(kiv::test::run(uci_argv({"commit", "p"})).status, 0);
  EXPECT_EQ(sb.read("/etc/config/p"), "\nconfig t 's'\n\toption a '1'\n\toption b 'x y'\n\nconfig u\n\n");
  EXPECT_EQ(sb.read("/tmp/.uci/p"), "");
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("/etc/config/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UciCliFiles, ImportFromFileOption) {
  kiv::test::Sandbox sb;
  sb.write("/tmp/in.txt", "package a\nconfig t x\npackage b\nconfig t y\n");
  auto r = kiv::test::run(uci_argv({"-f", "/tmp/in.txt", "import"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read("/etc/config/a"), "\nconfig t 'x'\n\n");
  EXPECT_EQ(sb.read("/etc/config/b"), "\nconfig t 'y'\n\n");
}

}  // namespace
