// Lookup, pending changes, commit and the direct writes, on files in a
// sandbox root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kiv/uci.h"
#include "children.h"
#include "sandbox.h"

namespace {

using namespace kiv::uci;

// Five sections: interface 'lan' at position 0, rule 'r1' at 3, and anonymous zones at 1, 2 and 4.
// Lookups name those zones cfg02dc81, cfg03dc81 and cfg05dc81, where the hex digits are the
// position plus one. Assertions compare the package file byte for byte with this text, comment
// line included, to show that it was left untouched.
constexpr const char* kNet =
    "# kept comment\n"
    "config interface 'lan'\n\toption proto 'static'\n"
    "config zone\n\toption name 'lan'\n"
    "config zone\n\toption name 'wan'\n"
    "config rule 'r1'\n"
    "config zone\n\toption name 'guest'\n";

// Each test gets a new fixture, so it starts from its own sandbox holding kNet as package "net"
// and a default Context. The assertions read that context's change directory as /tmp/.uci.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { sb.write("/etc/config/net", kNet); }
  // Folds failures into "<error text>", so a table row can expect either a value or an error in
  // one string. Pass c to read through a context other than the fixture's.
  std::string val(const std::string& path, Context* c = nullptr) {
    std::string v;
    // With no context given, the read goes through the fixture's ctx and so sees its pending
    // changes.
    Error rc = get(c ? *c : ctx, path, v);
    return rc == UCI_OK ? v : "<" + std::string(error_text(rc)) + ">";
  }
  // A text that does not parse is reported as a failure naming it, but p is still returned and the
  // test goes on.
  Ptr ptr(const std::string& text) {
    Ptr p;
    EXPECT_EQ(parse_ptr(text, p), UCI_OK) << text;
    return p;
  }
  kiv::test::Sandbox sb;
  Context ctx;
};

// The package part may be a path or hold '+', '~' and '!', but not a quote, a '#' or nothing at
// all. The value is everything after the first '=', so "v=w.x" stays whole. "o=" gives an empty
// value with has_value set, which differs from no '=' at all. "p..o" parses but is refused as
// invalid, not as a parse error.
TEST(Ptr, ParsesAndValidates) {
  struct Row {
    const char* text;
    Error rc;
    const char* pkg;
    const char* sec;
    const char* opt;
    const char* value;
  } rows[] = {
      {"p", UCI_OK, "p", "", "", nullptr},
      {"p.s", UCI_OK, "p", "s", "", nullptr},
      {"p.s.o=v=w.x", UCI_OK, "p", "s", "o", "v=w.x"},
      {"p.@t[-1].o=", UCI_OK, "p", "@t[-1]", "o", ""},
      {"my-pkg.s", UCI_OK, "my-pkg", "s", "", nullptr},
      {"/tmp/state.s.o", UCI_OK, "/tmp/state", "s", "o", nullptr},
      {"p.s.o.x", UCI_ERR_PARSE, "", "", "", nullptr},
      {"p.s.bad-name=1", UCI_ERR_PARSE, "", "", "", nullptr},
      {"p.s.o=a\x01", UCI_ERR_PARSE, "", "", "", nullptr},
      {"a+b~!.s", UCI_OK, "a+b~!", "s", "", nullptr},
      {"a'b.s", UCI_ERR_PARSE, "", "", "", nullptr},
      {"a#b.s", UCI_ERR_PARSE, "", "", "", nullptr},
      {".s", UCI_ERR_PARSE, "", "", "", nullptr},
      {"p..o", UCI_ERR_INVAL, "", "", "", nullptr},
  };
  for (const Row& r : rows) {
    Ptr p;
    // A row that expects an error only checks the code. ASSERT stops at the first mismatch, since
    // the field checks below would then mean nothing.
    ASSERT_EQ(parse_ptr(r.text, p), r.rc) << r.text;
    if (r.rc != UCI_OK) continue;
    EXPECT_EQ(p.package, r.pkg);
    EXPECT_EQ(p.section, r.sec);
    EXPECT_EQ(p.option, r.opt);
    // A nullptr in the row means "no '=' given", which is how a missing value is told apart from
    // an empty one.
    EXPECT_EQ(p.has_value, r.value != nullptr);
    if (r.value) {
      EXPECT_EQ(p.value, r.value);
    }
  }
}

// @type[n] counts only sections of that type, from 0; a negative n counts from the end, so on
// three zones -1 is guest and -3 is lan. @[n] counts all sections, so @[3] is the rule. An index
// out of range gives not found, and a malformed one gives invalid. A path to a section returns its
// type, and a path carrying a value is invalid for a read.
TEST_F(Store, ExtendedLookup) {
  struct Row {
    const char* path;
    const char* expect;
  } rows[] = {
      {"net.@zone[0].name", "lan"},     {"net.@zone[2].name", "guest"},
      {"net.@zone[-1].name", "guest"},  {"net.@zone[-3].name", "lan"},
      {"net.@zone[3].name", "<Entry not found>"}, {"net.@zone[-4].name", "<Entry not found>"},
      {"net.@[0]", "interface"},        {"net.@[3]", "rule"},
      {"net.@[-1].name", "guest"},      {"net.@zone[x].name", "<Invalid argument>"},
      {"net.@zone.name", "<Invalid argument>"}, {"net.@zone[0]x.name", "<Invalid argument>"},
      {"net.cfg02dc81.name", "lan"},    {"net.cfg03dc81.name", "wan"},
      {"net.cfg05dc81.name", "guest"},  {"net.lan", "interface"},
      {"net.lan.none", "<Entry not found>"}, {"none.lan.proto", "<Entry not found>"},
      {"net.lan.proto=x", "<Invalid argument>"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(val(r.path), r.expect) << r.path;
  }
}

TEST_F(Store, AnonymousNamesShiftAfterDeleteAndCommit) {
  // While the delete is only pending, generated names are still taken from the file's positions.
  ASSERT_EQ(save_change(ctx, ChangeKind::Delete, ptr("net.lan")), UCI_OK);
  // Within the pending view the names stay those of the file.
  EXPECT_EQ(val("net.cfg02dc81.name"), "lan");
  // After the commit lan is gone and every zone moves up one position: the first zone becomes
  // cfg01dc81 and guest (now at 3) becomes cfg04dc81. The package then holds four sections, so the
  // first add lands at position 4 and is named cfg05dc81.
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  EXPECT_EQ(val("net.cfg01dc81.name"), "lan");
  EXPECT_EQ(val("net.cfg04dc81.name"), "guest");
  std::string name;
  ASSERT_EQ(add_section(ctx, "net", "zone", name), UCI_OK);
  EXPECT_EQ(name, "cfg05dc81");
  ASSERT_EQ(add_section(ctx, "net", "zone", name), UCI_OK);
  EXPECT_EQ(name, "cfg06dc81");
  EXPECT_EQ(val("net.@zone[-1]"), "zone");
}

// With 256 zones, position 254 gives hex ff and position 255 gives hex 100. The field widens to
// three digits rather than wrapping.
TEST_F(Store, PositionPast255UsesThreeDigits) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += "config zone\n";
  sb.write("/etc/config/big", text);
  Package p;
  ASSERT_EQ(load(ctx, "big", p), UCI_OK);
  EXPECT_EQ(p.sections[254].name, "cfgffdc81");
  EXPECT_EQ(p.sections[255].name, "cfg100dc81");
}

TEST_F(Store, PendingChangesVisibleOnlyThroughSameSaveDir) {
  // A pending set becomes a line in the context's change directory. It is laid over reads only for
  // contexts that use that directory; a context with savedir /tmp/other still sees "static".
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.proto=dhcp")), UCI_OK);
  EXPECT_EQ(val("net.lan.proto"), "dhcp");
  Context other;
  other.savedir = "/tmp/other";
  EXPECT_EQ(val("net.lan.proto", &other), "static");
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "net.lan.proto='dhcp'\n");
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
}

// Each change kind writes its own line prefix: none for set, '-' for delete, '+' for add, '@' for
// rename, '^' for reorder, '|' for add to a list, '~' for delete from a list. A quote in a value
// is written as '\''. A set to an empty value is recorded as a delete. A path through @zone[0] is
// recorded under the generated name cfg02dc81. The add becomes cfg06dc81 because the file already
// holds five sections.
TEST_F(Store, ChangeFileLinesAndChangesListing) {
  std::string name;
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.dns=it's")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Delete, ptr("net.@zone[0].name")), UCI_OK);
  ASSERT_EQ(add_section(ctx, "net", "zone", name), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.r1=r2")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Reorder, ptr("net.r2=0")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::AddList, ptr("net.lan.l=a b")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::DelList, ptr("net.lan.l=a b")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.proto=")), UCI_OK);
  EXPECT_EQ(sb.read("/tmp/.uci/net"),
            "net.lan.dns='it'\\''s'\n-net.cfg02dc81.name\n+net.cfg06dc81='zone'\n@net.r1='r2'\n"
            "^net.r2='0'\n|net.lan.l='a b'\n~net.lan.l='a b'\n-net.lan.proto\n");
  std::vector<std::string> lines;
  // changes() lists the same lines in display form. Add and rename lose their prefix, list changes
  // become += and -=, and deletes keep their '-'.
  ASSERT_EQ(changes(ctx, "net", lines), UCI_OK);
  std::vector<std::string> want = {"net.lan.dns='it'\\''s'", "-net.cfg02dc81.name",
                                   "net.cfg06dc81='zone'",   "net.r1='r2'",
                                   "net.r2='0'",             "net.lan.l+='a b'",
                                   "net.lan.l-='a b'",       "-net.lan.proto"};
  EXPECT_EQ(lines, want);
  Package p;
  ASSERT_EQ(load(ctx, "net", p), UCI_OK);
  // On replay, r1 is renamed to r2 first, and the reorder then moves r2 to position 0.
  EXPECT_EQ(p.sections[0].name, "r2");
  EXPECT_EQ(val("net.lan.proto"), "<Entry not found>");
  EXPECT_EQ(val("net.@zone[-1]"), "zone");
}

// A set into a missing section is invalid, while a delete of a missing section or option is not
// found. A set whose value matches the file records nothing, so no change file is created.
TEST_F(Store, SaveChangeErrorsMatchTool) {
  EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.missing.o=1")), UCI_ERR_INVAL);
  EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.@zone[9].o=1")), UCI_ERR_INVAL);
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("net.missing")), UCI_ERR_NOTFOUND);
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("net.lan.nope")), UCI_ERR_NOTFOUND);
  EXPECT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.lan=bad-name")), UCI_ERR_INVAL);
  EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("nope.s.o=1")), UCI_ERR_NOTFOUND);
  EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.proto=static")), UCI_OK);
  EXPECT_FALSE(sb.exists("/tmp/.uci/net"));  // same value: nothing recorded
}

// Whatever a caller may write must read back: types that would be written
// unquoted and break the file, and renames that would make two entries of
// one name, are refused and leave the package loadable.
TEST_F(Store, RefusesWhatTheFileCannotHold) {
  for (const char* type : {"a;b", "a#b", "a\"b", "a\\b", "it's", "a b", "a\tb", "\\"}) {
    std::string t = type;
    EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.s=" + t)), UCI_ERR_INVAL) << t;
    EXPECT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan=" + t)), UCI_ERR_INVAL) << t;
    std::string name;
    EXPECT_EQ(add_section(ctx, "net", t, name), UCI_ERR_INVAL) << t;
    EXPECT_EQ(set_commit(ctx, "net.s", t), UCI_ERR_INVAL) << t;
  }
  EXPECT_FALSE(sb.exists("/tmp/.uci/net"));
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.a=1")), UCI_OK);
  // Renaming option a onto proto, lan onto r1, or the first zone onto the generated name of the
  // second zone would give two entries one name. Generated names count as taken.
  EXPECT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.lan.a=proto")), UCI_ERR_DUPLICATE);
  EXPECT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.lan=r1")), UCI_ERR_DUPLICATE);
  EXPECT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.@zone[0]=cfg03dc81")), UCI_ERR_DUPLICATE);
  // Renaming a section to the name it already has is no clash.
  EXPECT_EQ(save_change(ctx, ChangeKind::Rename, ptr("net.lan=lan")), UCI_OK);
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  EXPECT_EQ(val("net.lan.a") + val("net.lan.proto"), "1static");
}

// Moving sections: the position counts all sections of the package (from
// 0; past the end: last), several moves replay in order, and the file gets
// the same order.
TEST_F(Store, ReorderTable) {
  // Four sections a, b, c, d, where c is of another type, because positions count all sections.
  // "b.x=0" moves section b; the option part plays no role here. In "@[3]=1" followed by "@[0]=2",
  // the first move gives adbc. @[0] is then resolved against that new order, so it is a, and
  // moving it to 2 gives dbac.
  struct Row {
    std::vector<const char*> moves;
    const char* order;
  } rows[] = {
      {{"d=0"}, "dabc"},       {{"a=3"}, "bcda"},       {{"a=9"}, "bcda"},
      {{"b=1"}, "abcd"},       {{"c=0", "d=0"}, "dcab"}, {{"a=2", "a=0"}, "abcd"},
      {{"b.x=0"}, "bacd"},     {{"@[3]=1", "@[0]=2"}, "dbac"},
  };
  for (const Row& r : rows) {
    // The fixture's ctx is shared by all rows, so each row rewrites the package and removes its
    // pending changes; otherwise moves from earlier rows would pile up.
    sb.write("/etc/config/o", "config t a\nconfig t b\nconfig u c\nconfig t d\n");
    ::unlink(sb.path("/tmp/.uci/o").c_str());
    for (const char* m : r.moves) {
      ASSERT_EQ(save_change(ctx, ChangeKind::Reorder, ptr(std::string("o.") + m)), UCI_OK) << m;
    }
    // The order must be the same when read through the pending changes and after they are
    // committed.
    auto order = [&] {
      Package p;
      EXPECT_EQ(load(ctx, "o", p), UCI_OK);
      std::string s;
      for (const Section& sec : p.sections) s += sec.name;
      return s;
    };
    EXPECT_EQ(order(), r.order) << r.moves[0];
    ASSERT_EQ(commit(ctx, "o"), UCI_OK);
    EXPECT_EQ(order(), r.order) << r.moves[0] << " committed";
  }
}

// The position is read as C's atoi reads it (blanks, a sign, leading
// digits, else 0) and the change records the number read; a negative
// position or the place the section holds already records nothing.
TEST_F(Store, ReorderRecordsNumberRead) {
  // "abc" reads as 0, so c goes first (cabd). "1x" reads as 1, giving acbd, and " +2" reads as 2,
  // giving bcad. "0x3" reads as 0, where a already sits, so nothing is recorded. d=9 asks for past
  // the end, where d already is, so again nothing. The huge number also records nothing and keeps
  // abcd.
  struct Row {
    const char* move;
    const char* recorded;
    const char* order;
  } rows[] = {
      {"c=abc", "^o.c='0'\n", "cabd"}, {"c=1x", "^o.c='1'\n", "acbd"},  {"a= +2", "^o.a='2'\n", "bcad"},
      {"c=-1", "", "abcd"},           {"c=-7", "", "abcd"},           {"c=2", "", "abcd"},
      {"d=9", "", "abcd"},            {"a=0x3", "", "abcd"},          {"d=99999999999999999999", "", "abcd"},
  };
  for (const Row& r : rows) {
    sb.write("/etc/config/o", "config t a\nconfig t b\nconfig u c\nconfig t d\n");
    ::unlink(sb.path("/tmp/.uci/o").c_str());
    ASSERT_EQ(save_change(ctx, ChangeKind::Reorder, ptr(std::string("o.") + r.move)), UCI_OK) << r.move;
    EXPECT_EQ(sb.read("/tmp/.uci/o"), r.recorded) << r.move;
    Package p;
    ASSERT_EQ(load(ctx, "o", p), UCI_OK);
    std::string order;
    for (const Section& sec : p.sections) order += sec.name;
    EXPECT_EQ(order, r.order) << r.move;
  }
}

// Deleting by index: the N-th list item, nothing past the end, the whole
// option for a plain one; the change line replays the same way. An index
// that is not a whole number changes nothing.
TEST_F(Store, DeleteByIndex) {
  // Index 1 deletes b from the list a, b, c. Index 7 is accepted but deletes nothing and is not
  // recorded. Unlike reorder positions, "1x" is refused. An index on a plain option deletes the
  // whole option, but only if the index is a number. A section path with a value is refused.
  sb.write("/etc/config/o", "config t s\nlist l a\nlist l b\nlist l c\noption p x\n");
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s.l=1")), UCI_OK);
  EXPECT_EQ(val("o.s.l"), "a c");
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s.l=7")), UCI_OK);
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s.l=1x")), UCI_ERR_INVAL);
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s.p=x")), UCI_ERR_INVAL);
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s=x")), UCI_ERR_INVAL);
  EXPECT_EQ(val("o.s.p"), "x");
  EXPECT_EQ(save_change(ctx, ChangeKind::Delete, ptr("o.s.p=3")), UCI_OK);
  EXPECT_EQ(val("o.s.p"), "<Entry not found>");
  EXPECT_EQ(sb.read("/tmp/.uci/o"), "-o.s.l='1'\n-o.s.p='3'\n");
  ASSERT_EQ(commit(ctx, "o"), UCI_OK);
  // The commit layout: a leading blank line, quoted names and values, tab-indented entries and a
  // blank line after each section.
  EXPECT_EQ(sb.read("/etc/config/o"), "\nconfig t 's'\n\tlist l 'a'\n\tlist l 'c'\n\n");
}

TEST_F(Store, DeltaOrderPathsThenSaveDirAndBadLinesIgnored) {
  // delta_paths are read before the savedir. /var/state sets proto to a and x to 1, then /tmp/.uci
  // sets proto to b. Lines that are garbage, belong to another package, name an invalid option or
  // leave a quote open are skipped, not treated as errors.
  sb.write("/var/state/net", "net.lan.proto='a'\nnet.lan.x='1'\n");
  sb.write("/tmp/.uci/net",
           "garbage line\nnet.lan.proto='b'\nother.lan.y='1'\nnet.lan.bad-o='1'\nnet.lan.z='2\n");
  ctx.delta_paths.push_back("/var/state");
  EXPECT_EQ(val("net.lan.proto"), "b");
  EXPECT_EQ(val("net.lan.x"), "1");
  EXPECT_EQ(val("net.lan.z"), "<Entry not found>");
  // This context swaps the roles: /tmp/.uci is read first, then /var/state as its own savedir, so
  // proto reads a. Its commit leaves the package file as it was.
  Context sole;
  sole.savedir = "/var/state";
  sole.sole_delta = true;
  sole.delta_paths.push_back("/tmp/.uci");
  EXPECT_EQ(val("net.lan.proto", &sole), "a");
  ASSERT_EQ(commit(sole, "net"), UCI_OK);
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
}

TEST_F(Store, CommitWritesToolLayoutKeepsModeAndClearsChanges) {
  // The commit must keep this mode, checked below.
  ASSERT_EQ(::chmod(sb.path("/etc/config/net").c_str(), 0640), 0);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.r1.v=1")), UCI_OK);
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  // Commit writes the fixed layout, so the leading comment line of kNet is dropped.
  EXPECT_EQ(sb.read("/etc/config/net"),
            "\nconfig interface 'lan'\n\toption proto 'static'\n\nconfig zone\n\toption name "
            "'lan'\n\nconfig zone\n\toption name 'wan'\n\nconfig rule 'r1'\n\toption v '1'\n\n"
            "config zone\n\toption name 'guest'\n\n");
  EXPECT_TRUE(sb.exists("/tmp/.uci/net"));  // left in place, empty
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "");
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("/etc/config/net").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // An empty change file is nothing pending.
  struct stat before {};
  ASSERT_EQ(::stat(sb.path("/etc/config/net").c_str(), &before), 0);
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  ASSERT_EQ(::stat(sb.path("/etc/config/net").c_str(), &st), 0);
  // The inode is unchanged, so a commit with only an empty change file does not recreate the
  // package file.
  EXPECT_EQ(st.st_ino, before.st_ino);
  // The list starts non-empty, to show that changes() replaces its output instead of appending to
  // it.
  std::vector<std::string> lines{"x"};
  ASSERT_EQ(changes(ctx, "net", lines), UCI_OK);
  EXPECT_TRUE(lines.empty());
}

// A pending add whose generated name the package file holds by now (a
// writer with another change directory committed its own add meanwhile)
// becomes a section of its own under a fresh name, and the later lines of
// the change follow it; the section already there is left alone.
TEST_F(Store, ReplayedAddOfTakenNameGetsFreshName) {
  // The first add asks for cfg02dc81, which the file already gives to the second zone. On replay
  // that add becomes cfg06dc81, the next position past the five sections, and the name and list
  // lines after it follow it there. The real second zone keeps "lan" and gets no list. The second
  // add then sits at position 6, so cfg07dc81 fits and stays.
  sb.write("/tmp/.uci/net",
           "+net.cfg02dc81='zone'\nnet.cfg02dc81.name='mine'\n|net.cfg02dc81.l='x'\n"
           "+net.cfg07dc81='zone'\nnet.cfg07dc81.name='next'\n");
  EXPECT_EQ(val("net.cfg02dc81.name"), "lan");
  EXPECT_EQ(val("net.cfg02dc81.l"), "<Entry not found>");
  EXPECT_EQ(val("net.cfg06dc81.name"), "mine");
  EXPECT_EQ(val("net.cfg06dc81.l"), "x");
  // The fresh name took position 6; the next add keeps its own name.
  EXPECT_EQ(val("net.cfg07dc81.name"), "next");
  std::vector<std::string> lines;
  ASSERT_EQ(changes(ctx, "net", lines), UCI_OK);
  EXPECT_EQ(lines[0], "net.cfg06dc81='zone'");
  std::string name;
  ASSERT_EQ(add_section(ctx, "net", "zone", name), UCI_OK);
  // Adds continue after the replayed ones, at position 7.
  EXPECT_EQ(name, "cfg08dc81");
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  EXPECT_EQ(val("net.@zone[-3].name") + val("net.@zone[-2].name") + val("net.@zone[-1]"), "minenextzone");
  EXPECT_EQ(val("net.@zone[0].name"), "lan");
}

TEST_F(Store, NothingPendingLeavesFileUntouched) {
  // Three ways that change nothing: no change file, an empty change file, and a set_commit to the
  // value already held. None of them may touch the file, checked by inode and by content.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(sb.path("/etc/config/net").c_str(), &before), 0);
  EXPECT_EQ(commit(ctx, "net"), UCI_OK);
  sb.write("/tmp/.uci/net", "");
  EXPECT_EQ(commit(ctx, "net"), UCI_OK);
  EXPECT_EQ(set_commit(ctx, "net.lan.proto", "static"), UCI_OK);
  ASSERT_EQ(::stat(sb.path("/etc/config/net").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
}

TEST_F(Store, CommitReadsFileAgainKeepingOthersWrites) {
  // Commit reads the package file again at commit time. So b, committed by another context after a
  // was saved here, survives next to a.
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.a=1")), UCI_OK);
  // Another writer committed meanwhile.
  Context other;
  other.savedir = "/tmp/other";
  ASSERT_EQ(set_commit(other, "net.lan.b", "2"), UCI_OK);
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  EXPECT_EQ(val("net.lan.a"), "1");
  EXPECT_EQ(val("net.lan.b"), "2");
}

TEST_F(Store, NastyValuesRoundTrip) {
  // Quotes, backslashes, shell syntax, newlines, tabs, leading and trailing blanks, '#', non-UTF-8
  // bytes and a 5000-character string.
  const std::string values[] = {"it's",          "a\\b\\",     "\"dq\"",   "x;reboot;y", "$(rm -rf /)",
                                "`id`",          "l1\nl2",     "\n",       "tab\there",  " lead",
                                "trail ",        "#h",         "\xe4\xb8\xad\xff", "'''", "a'\\''b",
                                std::string(5000, 'z')};
  // Each value is written two ways: into lan at once through set_commit, and into r1 as a pending
  // change through the change file. Both must read back unchanged after the commit.
  for (size_t i = 0; i < std::size(values); ++i) {
    std::string opt = "net.lan.v" + std::to_string(i);
    ASSERT_EQ(set_commit(ctx, opt, values[i]), UCI_OK) << i;
    EXPECT_EQ(val(opt), values[i]) << i;
    ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.r1.v" + std::to_string(i) + "=" + values[i])),
              UCI_OK)
        << i;
  }
  ASSERT_EQ(commit(ctx, "net"), UCI_OK);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(val("net.lan.v" + std::to_string(i)), values[i]) << i;
    EXPECT_EQ(val("net.r1.v" + std::to_string(i)), values[i]) << i;
  }
  // The string is built with an explicit length so that the control byte is kept. Control bytes
  // are refused as invalid.
  EXPECT_EQ(set_commit(ctx, "net.lan.c", std::string("a\x01", 2)), UCI_ERR_INVAL);
}

TEST_F(Store, SetCommitForms) {
  // An index path, an empty value (which deletes), a section path with a value (which creates a
  // section of that type), a missing section (invalid) and a missing package (not found).
  EXPECT_EQ(set_commit(ctx, "net.@zone[1].name", "WAN"), UCI_OK);
  EXPECT_EQ(val("net.cfg03dc81.name"), "WAN");
  EXPECT_EQ(set_commit(ctx, "net.lan.proto", ""), UCI_OK);  // empty deletes
  EXPECT_EQ(val("net.lan.proto"), "<Entry not found>");
  EXPECT_EQ(set_commit(ctx, "net.newsec", "state"), UCI_OK);
  EXPECT_EQ(val("net.newsec"), "state");
  EXPECT_EQ(set_commit(ctx, "net.nosuch.o", "1"), UCI_ERR_INVAL);
  EXPECT_EQ(set_commit(ctx, "nopkg.s.o", "1"), UCI_ERR_NOTFOUND);
  // The paths are relative to the named package. If any path in the batch fails, none of the batch
  // is written, so lan.a keeps 1.
  EXPECT_EQ(set_commit_many(ctx, "net", {{"lan.a", "1"}, {"r1.b", "2"}, {"@zone[0].c", "3"}}), UCI_OK);
  EXPECT_EQ(val("net.lan.a") + val("net.r1.b") + val("net.@zone[0].c"), "123");
  // All or nothing.
  EXPECT_EQ(set_commit_many(ctx, "net", {{"lan.a", "9"}, {"nosuch.b", "2"}}), UCI_ERR_INVAL);
  EXPECT_EQ(val("net.lan.a"), "1");
}

// With sole_delta and savedir /var/state, set_commit only records the change there. A read shows
// the value, but the package file keeps kNet.
TEST_F(Store, SoleDeltaSetCommitStaysPending) {
  ctx.savedir = "/var/state";
  ctx.sole_delta = true;
  ASSERT_EQ(set_commit(ctx, "net.lan.up", "1"), UCI_OK);
  EXPECT_EQ(val("net.lan.up"), "1");
  EXPECT_EQ(sb.read("/etc/config/net"), kNet);
  EXPECT_EQ(sb.read("/var/state/net"), "net.lan.up='1'\n");
}

TEST_F(Store, AbsolutePackageIsWrittenDirectly) {
  // A package named by an absolute path is read from that file. Writes go straight into it, in
  // commit layout, and no change file is used.
  sb.write("/tmp/module_info", "config info 'm'\n\toption a '1'\n");
  EXPECT_EQ(val("/tmp/module_info.m.a"), "1");
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("/tmp/module_info.m.b=2")), UCI_OK);
  EXPECT_EQ(sb.read("/tmp/module_info"), "\nconfig info 'm'\n\toption a '1'\n\toption b '2'\n\n");
  ASSERT_EQ(set_commit(ctx, "/tmp/module_info.m.a", "3"), UCI_OK);
  EXPECT_EQ(val("/tmp/module_info.m.a"), "3");
  EXPECT_FALSE(sb.exists("/tmp/.uci/module_info"));
}

TEST_F(Store, RevertFiltersBySectionAndOption) {
  // revert removes the pending lines that match a package, a section or an option. @zone[0] is
  // resolved to cfg02dc81 so that it matches the stored line. Reverting the whole package leaves
  // the change file empty.
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.a=1")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.b=2")), UCI_OK);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.@zone[0].c=3")), UCI_OK);
  ASSERT_EQ(revert(ctx, "net.lan.a"), UCI_OK);
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "net.lan.b='2'\nnet.cfg02dc81.c='3'\n");
  ASSERT_EQ(revert(ctx, "net.@zone[0]"), UCI_OK);
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "net.lan.b='2'\n");
  ASSERT_EQ(revert(ctx, "net"), UCI_OK);
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "");
  // An unknown package gives not found, a path with a value gives invalid and an unparsable path
  // gives a parse error. Each of these failures leaves the change file as it was.
  EXPECT_EQ(revert(ctx, "nope"), UCI_ERR_NOTFOUND);
  ASSERT_EQ(save_change(ctx, ChangeKind::Set, ptr("net.lan.a=1")), UCI_OK);
  EXPECT_EQ(revert(ctx, "net.lan.a=1"), UCI_ERR_INVAL);  // a value is no lookup
  EXPECT_EQ(revert(ctx, "bad name"), UCI_ERR_PARSE);
  EXPECT_EQ(sb.read("/tmp/.uci/net"), "net.lan.a='1'\n");
}

TEST_F(Store, MalformedFileGivesParseError) {
  sb.write("/etc/config/bad", "config t s\n\toption a 'x\n");
  Package p;
  EXPECT_EQ(load(ctx, "bad", p), UCI_ERR_PARSE);
  EXPECT_EQ(ctx.error_detail, "EOF with unterminated '");
  EXPECT_EQ(ctx.error_line, 2);
  std::string v;
  EXPECT_EQ(get(ctx, "bad.s.a", v), UCI_ERR_PARSE);
  EXPECT_EQ(set_commit(ctx, "bad.s.a", "1"), UCI_ERR_PARSE);
  EXPECT_EQ(sb.read("/etc/config/bad"), "config t s\n\toption a 'x\n");
}

TEST_F(Store, ListPackagesSkipsHiddenAndOddNames) {
  // Names starting with a dot and names containing a dot are skipped; the rest come back in name
  // order.
  sb.write("/etc/config/.net.uci-123", "");
  sb.write("/etc/config/a.bak", "");
  sb.write("/etc/config/alpha", "");
  EXPECT_EQ(list_packages(ctx), (std::vector<std::string>{"alpha", "net"}));
}

// Several processes each commit their own options of one package: nothing
// may be lost.
TEST_F(Store, ConcurrentSetCommitLosesNothing) {
  // Four child processes write 25 options each to lan. Even writes go through set_commit. Odd
  // writes go through a change directory of the child's own followed by a commit. Each child
  // returns how many calls failed.
  constexpr int kProcs = 4;
  constexpr int kWrites = 25;
  ASSERT_TRUE(kiv::test::run_in_children(kProcs, [](int p) {
    Context c;
    int bad = 0;
    for (int i = 0; i < kWrites; ++i) {
      std::string opt = "net.lan.p" + std::to_string(p) + "_" + std::to_string(i);
      if (i % 2 == 0) {
        bad += set_commit(c, opt, std::to_string(i)) != UCI_OK;
      } else {
        Context mine;
        // A separate directory per child keeps one child's pending changes out of another's
        // commit.
        mine.savedir = "/tmp/.uci" + std::to_string(p);
        Ptr ptr;
        parse_ptr(opt + "=" + std::to_string(i), ptr);
        bad += save_change(mine, ChangeKind::Set, ptr) != UCI_OK;
        bad += commit(mine, "net") != UCI_OK;
      }
    }
    return bad;
  }));
  // Every one of the 100 options must be present with the value its child wrote.
  Package pkg;
  ASSERT_EQ(load(ctx, "net", pkg), UCI_OK);
  const Section* lan = pkg.find("lan");
  ASSERT_NE(lan, nullptr);
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      const Option* o = lan->find("p" + std::to_string(p) + "_" + std::to_string(i));
      ASSERT_NE(o, nullptr) << p << " " << i;
      EXPECT_EQ(o->value(), std::to_string(i));
    }
  }
}

}  // namespace
