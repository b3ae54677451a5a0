// File format parser: statements, quoting, escapes, continuations, comments,
// names, and the reason and line of parse errors.
#include <gtest/gtest.h>

#include <string>

#include "kiv/uci.h"

namespace {

using namespace kiv::uci;

// A compact dump: "sec(type)[a]{o=v;l=[x,y]}" per section, '|' between.
std::string dump(const Package& p) {
  // Builds the dump section by section, with options in stored order. List values are joined with
  // commas, so a value containing a comma would read the same as two values.
  std::string s;
  for (const Section& sec : p.sections) {
    if (!s.empty()) s += "|";
    // Anonymous sections are marked [a], with whatever name the parser gave them.
    s += sec.name + "(" + sec.type + ")" + (sec.anonymous ? "[a]" : "") + "{";
    for (const Option& o : sec.options) {
      s += o.name + "=";
      if (o.is_list) {
        s += "[";
        for (size_t i = 0; i < o.values.size(); ++i) s += (i ? "," : "") + o.values[i];
        s += "]";
      } else {
        // A plain option shows its single value through value().
        s += o.value();
      }
      s += ";";
    }
    s += "}";
  }
  return s;
}

// One row: the text to parse, and either the expected dump or the expected error detail and line.
struct ParseCase {
  const char* name;
  const char* text;
  const char* expect;     // dump, when it parses
  const char* reason;     // parse error detail, else nullptr
  // Line the error is reported on; 0 for rows that parse.
  int line;
};

// The rows record the rules. Single quotes keep backslashes literal, double quotes drop the
// backslash before any character ("\n" gives n), '#' outside quotes ends the line and ';'
// separates statements. An empty value makes no option, a later option replaces and a later list
// appends, and a reused section name merges only when the type matches.
const ParseCase kCases[] = {
    {"plain", "config t 's'\n\toption a 'b'\n", "s(t){a=b;}", nullptr, 0},
    {"short_words", "c t s\no a b\nl x 1\n", "s(t){a=b;x=[1];}", nullptr, 0},
    {"unquoted_double_single", "config t s\noption a x\noption b \"y z\"\noption c 'p q'\n",
     "s(t){a=x;b=y z;c=p q;}", nullptr, 0},
    {"double_quote_escapes", "config t s\noption a \"a\\\"b\\\\c\\nd\"\n", "s(t){a=a\"b\\cnd;}",
     nullptr, 0},
    {"single_quote_literal_backslash", "config t s\noption a 'x\\y'\n", "s(t){a=x\\y;}", nullptr, 0},
    {"tool_quote_escape", "config t s\noption a 'it'\\''s'\n", "s(t){a=it's;}", nullptr, 0},
    {"unquoted_backslash", "config t s\noption a x\\ y\n", "s(t){a=x y;}", nullptr, 0},
    {"continuation", "config t s\noption a ab\\\ncd\n", "s(t){a=abcd;}", nullptr, 0},
    {"continuation_crlf", "config t s\r\noption a ab\\\r\ncd\r\n", "s(t){a=abcd;}", nullptr, 0},
    {"multiline_single_quoted", "config t s\noption a 'l1\nl2'\noption b c\n", "s(t){a=l1\nl2;b=c;}",
     nullptr, 0},
    {"comment_lines_and_trailing", "# top\nconfig t s # c\n  # x\noption a b # c\n",
     "s(t){a=b;}", nullptr, 0},
    {"hash_ends_unquoted_value", "config t s\noption a value#x\n", "s(t){a=value;}", nullptr, 0},
    {"hash_inside_quotes", "config t s\noption a 'v#x'\n", "s(t){a=v#x;}", nullptr, 0},
    {"semicolon_separates", "config t s; option a b; option c d\n", "s(t){a=b;c=d;}", nullptr, 0},
    {"empty_value_is_no_option", "config t s\noption a ''\noption b\n", "s(t){}", nullptr, 0},
    {"option_redefined", "config t s\noption a 1\noption a 2\n", "s(t){a=2;}", nullptr, 0},
    {"list_after_option", "config t s\noption a 1\nlist a 2\n", "s(t){a=[1,2];}", nullptr, 0},
    {"option_replaces_list", "config t s\nlist a 1\noption a 2\n", "s(t){a=2;}", nullptr, 0},
    {"same_name_merges", "config t s\noption a 1\nconfig t s\noption b 2\n", "s(t){a=1;b=2;}",
     nullptr, 0},
    {"anonymous_names", "config zone\nconfig t 'n'\nconfig defaults\n",
     "cfg01dc81(zone)[a]{}|n(t){}|cfg03e63d(defaults)[a]{}", nullptr, 0},
    {"type_with_dash", "config wifi-iface\n", "cfg013579(wifi-iface)[a]{}", nullptr, 0},
    {"package_line_ignored", "package other\nconfig t s\n", "s(t){}", nullptr, 0},
    {"non_ascii_value", "config t s\noption a '\xc3\xa9\xe4\xb8\xad'\n", "s(t){a=\xc3\xa9\xe4\xb8\xad;}",
     nullptr, 0},
    {"tab_in_value", "config t s\noption a 'x\ty'\n", "s(t){a=x\ty;}", nullptr, 0},
    {"no_final_newline", "config t s\noption a b", "s(t){a=b;}", nullptr, 0},
    {"empty_file", "", "", nullptr, 0},
    {"blank_lines_only", "\n\n  \n", "", nullptr, 0},
    // Errors, with the line the tool reports.
    {"invalid_command", "config t s\nfoo bar\n", nullptr, "invalid command", 2},
    {"bad_option_name", "config t s\noption a-b 1\n", nullptr, "invalid character in name field", 2},
    {"bad_section_name", "config t 'my sec'\n", nullptr, "invalid character in name field", 1},
    {"empty_type", "config ''\n", nullptr, "insufficient arguments", 1},
    {"missing_type", "config\n", nullptr, "invalid command", 1},
    {"missing_type_at_end", "config", nullptr, "insufficient arguments", 1},
    {"option_before_section", "option a b\n", nullptr,
     "option/list command found before the first section", 1},
    {"too_many_arguments", "config t s extra\n", nullptr, "too many arguments", 1},
    {"unterminated_single", "config t s\noption a 'abc\n\n", nullptr, "EOF with unterminated '", 3},
    {"unterminated_double", "config t s\noption a \"abc\n", nullptr, "EOF with unterminated \"", 2},
    {"control_char", "config t s\noption a 'x\x01y'\n", nullptr, "invalid character in field", 2},
    {"nul_byte", "", nullptr,
     "invalid character in field", 2},
    {"type_change_same_name", "config a s\nconfig b s\n", nullptr,
     "section of different type overwrites prior section with same name", 2},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesOrFailsWithReason) {
  const ParseCase& c = GetParam();
  std::string text = c.text;
  // A char pointer stops at the first NUL, so this case builds its text with an explicit length of
  // 24 bytes, keeping the NUL and the bytes after it.
  if (std::string(c.name) == "nul_byte") {
    text = std::string("config t s\noption a x\0y\n", 24);
  }
  // A fresh Context per case keeps error details from leaking between rows.
  Context ctx;
  std::vector<Package> out;
  // "pkg" is passed as the package name, so text with no package line parses as that one package.
  Error rc = parse_text(ctx, text, "pkg", out);
  if (c.reason == nullptr) {
    // On an unexpected failure the message shows the detail and the line.
    ASSERT_EQ(rc, UCI_OK) << ctx.error_detail << " line " << ctx.error_line;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dump(out[0]), c.expect);
  } else {
    ASSERT_EQ(rc, UCI_ERR_PARSE);
    EXPECT_EQ(ctx.error_detail, c.reason);
    EXPECT_EQ(ctx.error_line, c.line);
  }
}

// Each instance is named after its row, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ParseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

// The read position reported: where the command word starts for a bad or
// misplaced command, where reading stopped otherwise.
TEST(Parse, ErrorPositions) {
  struct Row {
    const char* text;
    size_t byte;
  } rows[] = {
      {"config t s\n  frob x\n", 2},
      {"  option a b\n", 2},
      {"config t s\n\tconfig\n", 1},
      {"config t s\noption a 'x\n", 12},
      {"config t s\noption a-b 1\n", 11},
  };
  for (const Row& r : rows) {
    Context ctx;
    std::vector<Package> out;
    ASSERT_EQ(parse_text(ctx, r.text, "p", out), UCI_ERR_PARSE) << r.text;
    EXPECT_EQ(ctx.error_byte, r.byte) << r.text;
  }
}

TEST(Parse, NonStrictSkipsBadLinesOnly) {
  Context ctx;
  // Non-strict mode drops each bad line, records its message in skipped and keeps parsing.
  ctx.strict = false;
  std::vector<Package> out;
  ASSERT_EQ(parse_text(ctx, "config t s\nbogus line\noption a 1\noption b-x 2\noption c 3\n", "p", out),
            UCI_OK);
  EXPECT_EQ(dump(out[0]), "s(t){a=1;c=3;}");
  EXPECT_EQ(ctx.skipped, (std::vector<std::string>{
                             "Parse error (invalid command) at line 2, byte 0",
                             "Parse error (invalid character in name field) at line 4, byte 11"}));
}

TEST(Parse, ImportSplitsPackages) {
  Context ctx;
  std::vector<Package> out;
  // An empty package name means import: each package line starts a new package.
  ASSERT_EQ(parse_text(ctx, "package one\nconfig t a\npackage two\nconfig u b\n", "", out), UCI_OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "one");
  EXPECT_EQ(dump(out[1]), "b(u){}");
  // Without any package line nothing names the result, so the parse fails.
  EXPECT_EQ(parse_text(ctx, "config t a\n", "", out), UCI_ERR_PARSE);
  EXPECT_EQ(ctx.error_detail, "attempting to import a file without a package name");
}

TEST(Parse, OversizedLineIsReadWhole) {
  // A 1 MiB value on one line must come back whole, with no line-length cut.
  std::string big(1 << 20, 'x');
  Context ctx;
  std::vector<Package> out;
  ASSERT_EQ(parse_text(ctx, "config t s\noption a '" + big + "'\n", "p", out), UCI_OK);
  EXPECT_EQ(out[0].sections[0].options[0].value(), big);
}

TEST(Parse, FormatThenParseRoundTripsNastyValues) {
  // Values with quotes, backslashes, shell syntax, separators, newlines, tabs, surrounding spaces,
  // a leading '#' and raw bytes above 0x7F.
  const std::string values[] = {"it's",      "a\\b",       "\"q\"",     "x;y",  "$(reboot)",
                                "`id`",      "l1\nl2\n",   "tab\there", " lead", "trail ",
                                "#hash",     "\xff\xfe\x80", "'",        "\\",    "a'\\''b"};
  Package p;
  p.name = "p";
  Section s;
  s.type = "t";
  s.name = "s";
  for (size_t i = 0; i < std::size(values); ++i) {
    // Option fields are name, list flag and values; each of these values becomes a plain option.
    s.options.push_back(Option{"o" + std::to_string(i), false, {values[i]}});
  }
  // A list whose items hold a space, a quote and a newline.
  s.options.push_back(Option{"l", true, {"a b", "it's", "x\ny"}});
  p.sections.push_back(s);
  // The format_package output must parse back to the same dump as the package built here.
  std::string text = format_package(p);
  Context ctx;
  std::vector<Package> out;
  ASSERT_EQ(parse_text(ctx, text, "p", out), UCI_OK) << ctx.error_detail;
  EXPECT_EQ(dump(out[0]), dump(p));
}

// Files may hold types the store would not accept from a caller; a commit
// writes them so that they read back unchanged.
TEST(Format, TypesNeedingQuotesRoundTrip) {
  Context ctx;
  std::vector<Package> out;
  ASSERT_EQ(parse_text(ctx, "config 'a;b' s\nconfig \"x#y\"\nconfig '\\' t\nconfig \"it's\"\nconfig w-x\n",
                       "p", out),
            UCI_OK);
  std::string text = format_package(out[0]);
  // Types needing quotes come out single-quoted, a quote inside becomes '\'', and w-x stays bare.
  // Each section is preceded by a blank line.
  EXPECT_EQ(text,
            "\nconfig 'a;b' 's'\n\nconfig 'x#y'\n\nconfig '\\' 't'\n\nconfig 'it'\\''s'\n\n"
            "config w-x\n\n");
  std::vector<Package> again;
  ASSERT_EQ(parse_text(ctx, text, "p", again), UCI_OK) << ctx.error_detail;
  EXPECT_EQ(dump(again[0]), dump(out[0]));
}

TEST(Format, ToolLayout) {
  Context ctx;
  std::vector<Package> out;
  ASSERT_EQ(parse_text(ctx, "config a 'n'\noption x 1\nlist y 2\nlist y 3\nconfig b\noption z \"it's\"\n",
                       "p", out),
            UCI_OK);
  // Tool layout: a blank line before each config, tab-indented options and lists, every value
  // single-quoted, and no name for an anonymous section.
  EXPECT_EQ(format_package(out[0]),
            "\nconfig a 'n'\n\toption x '1'\n\tlist y '2'\n\tlist y '3'\n\nconfig b\n\toption z "
            "'it'\\''s'\n\n");
  // With both flags set, export adds a package header and writes a name for the anonymous section.
  EXPECT_EQ(export_package(out[0], true, true),
            "package p\n\nconfig a 'n'\n\toption x '1'\n\tlist y '2'\n\tlist y '3'\n\nconfig b "
            "'cfg02b607'\n\toption z 'it'\\''s'\n\n");
  Package empty;
  // An empty package formats to a single newline.
  EXPECT_EQ(format_package(empty), "\n");
}

}  // namespace
