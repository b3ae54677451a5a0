// Parser of the UCI file format: config/option/list/package statements,
// unquoted, single- and double-quoted arguments, backslash escapes and line
// continuations, comments, ';' between statements. Errors carry the reason,
// the line number and the read position the platform tool reports.
#include <new>

#include "uci_internal.h"

namespace kiv::uci {
namespace detail {
namespace {

// This also counts \v and \f, while command_word splits only on space and tab.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The buffer is cut to offset, and the next source line, with its '\n', is appended there. A
// continuation therefore joins the next line at the cut point. Each line read raises the line
// count.
bool Lexer::getln(size_t offset) {
  buf_.resize(offset);
  if (src_pos_ >= src_.size()) {
    return false;
  }
  size_t nl = src_.find('\n', src_pos_);
  size_t end = nl == std::string_view::npos ? src_.size() : nl + 1;
  buf_.append(src_.substr(src_pos_, end - src_pos_));
  src_pos_ = end;
  ++line_;
  return true;
}

// The current position becomes the reported byte. The throw unwinds to FileParser::run or
// next_command.
void Lexer::fail(const char* reason) {
  reason_ = reason;
  byte_ = pos_;
  throw ParseFail{};
}

// Moving pos_ first makes the error point at the start of the command word.
void Lexer::fail_at(size_t pos, const char* reason) {
  pos_ = pos;
  fail(reason);
}

// Only space and tab end the word, so a "config" closing the line keeps its '\n' and matches no
// command. One separator after the word is consumed.
std::string_view Lexer::command_word() {
  size_t start = pos_;
  while (pos_ < buf_.size() && buf_[pos_] != ' ' && buf_[pos_] != '\t') {
    ++pos_;
  }
  std::string_view word(buf_.data() + start, pos_ - start);
  if (pos_ < buf_.size()) {
    ++pos_;
  }
  return word;
}

void Lexer::skip_ws() {
  while (!at_end() && is_space(buf_[pos_])) {
    ++pos_;
  }
}

// This rejects the same control characters that valid_text rejects, so a parsed field always
// passes valid_text.
void Lexer::addc(std::string& out) {
  auto c = static_cast<unsigned char>(buf_[pos_]);
  if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
    fail("invalid character in field");
  }
  out.push_back(static_cast<char>(c));
  ++pos_;
}

// A backslash: true when the next character is taken literally, false when
// the line continues on the next one.
bool Lexer::parse_backslash() {
  // Skips the backslash. When the backslash ends the line, either before '\n' or before a final
  // "\r\n", getln drops the line end and pulls the next line in at this position. Otherwise pos_
  // stays on the escaped character, which the caller adds as it is.
  ++pos_;
  size_t n = buf_.size();
  if (at_end() || buf_[pos_] == '\n' ||
      (buf_[pos_] == '\r' && pos_ + 2 == n && buf_[pos_ + 1] == '\n')) {
    getln(pos_);
    return false;
  }
  return true;
}

// There are no escapes inside single quotes. Line ends inside them stay in the value, because addc
// takes the '\n' before getln appends the next line.
void Lexer::parse_single(std::string& out) {
  ++pos_;
  for (;;) {
    if (at_end()) {
      if (!getln(pos_)) {
        fail("EOF with unterminated '");
      }
      continue;
    }
    if (buf_[pos_] == '\'') {
      ++pos_;
      return;
    }
    addc(out);
  }
}

void Lexer::parse_double(std::string& out) {
  ++pos_;
  for (;;) {
    if (at_end()) {
      if (!getln(pos_)) {
        fail("EOF with unterminated \"");
      }
      continue;
    }
    char c = buf_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    // A backslash continuation inside double quotes joins the lines without a line break. Any
    // other escaped character, such as \", is taken literally.
    if (c == '\\' && !parse_backslash()) {
      continue;
    }
    if (at_end()) {
      continue;
    }
    addc(out);
  }
}

// Adjacent pieces join into one argument until whitespace ends it: ab'c d'"e" gives "abc de".
void Lexer::parse_str(std::string& out) {
  bool next = true;
  do {
    if (at_end()) {
      break;
    }
    char c = buf_[pos_];
    if (c == '\'') {
      parse_single(out);
    } else if (c == '"') {
      parse_double(out);
    } else if (c == '#') {
      // A '#' outside quotes cuts the rest of the line away, even in the middle of a word: a#b
      // gives "a".
      buf_.resize(pos_);
      break;
    } else if (c == ';') {
      // The ';' is left unconsumed so that assert_eol sees it as the end of the statement.
      next = false;
      break;
    } else if (c == '\\') {
      if (!parse_backslash()) {
        continue;
      }
      if (!at_end()) {
        addc(out);
      }
    } else {
      addc(out);
    }
  } while (!at_end() && !is_space(buf_[pos_]));
  // This consumes the single whitespace character that ended the word.
  if (!at_end() && next) {
    ++pos_;
  }
}

// An empty result means the argument is missing, so an explicit '' counts as absent and fails when
// the argument is required. Names are checked as package names or as plain names.
std::string Lexer::next_arg(bool required, bool name, bool package) {
  std::string out;
  skip_ws();
  // A ';' in argument position is not parsed, so it ends the argument list.
  if (at_end() || buf_[pos_] != ';') {
    parse_str(out);
  }
  if (out.empty()) {
    if (required) {
      fail("insufficient arguments");
    }
    return out;
  }
  if (name && !(package ? valid_package_name(out) : valid_name(out))) {
    fail("invalid character in name field");
  }
  return out;
}

// This returns true when a ';' follows, telling the caller to parse another statement on the same
// line.
bool Lexer::assert_eol(bool strict) {
  skip_ws();
  if (!at_end() && buf_[pos_] == ';') {
    ++pos_;
    return true;
  }
  std::string extra = next_arg(false, false, false);
  if (!extra.empty()) {
    if (strict) {
      fail("too many arguments");
    }
    // When not strict, an extra argument cuts off the rest of the line, along with any further ';'
    // statements on it.
    buf_.resize(pos_);
  }
  if (!at_end() && buf_[pos_] == ';') {
    ++pos_;
    return true;
  }
  return false;
}

namespace {

// When given a package name, every statement goes into that one package and package lines are only
// checked. section_ indexes the current section of the last package, and -1 means none.
class FileParser {
 public:
  FileParser(std::string_view text, std::string_view package, bool strict,
             std::vector<Package>& out, std::vector<std::string>& skipped)
      : lex_(text), single_(!package.empty()), strict_(strict), out_(out), skipped_(skipped) {
    if (single_) {
      start_package(std::string(package));
    }
  }

  // Parses everything; in non-strict mode a failing line is skipped.
  bool run() {
    while (lex_.next_line()) {
      try {
        parse_line();
      } catch (const ParseFail&) {
        if (strict_) {
          return false;
        }
        // A skipped line keeps whatever its earlier statements already applied, such as a config
        // before a failing ';' option.
        skipped_.push_back(parse_error_text(lex_.reason(), lex_.line(), lex_.byte()));
      }
    }
    return true;
  }

  const Lexer& lexer() const { return lex_; }

 private:
  void start_package(std::string name) {
    out_.emplace_back();
    out_.back().name = std::move(name);
    // A new package has no current section, so an option must follow a config first.
    section_ = -1;
  }

  // This is null in multi-package mode until the first package statement.
  Package* current() { return out_.empty() ? nullptr : &out_.back(); }

  void parse_line() {
    for (;;) {
      lex_.skip_ws();
      if (lex_.at_end()) {
        return;
      }
      size_t word_at = lex_.pos();
      std::string_view word = lex_.command_word();
      if (word.empty() || word.front() == '#') {
        return;
      }
      bool more;
      if (word == "package" || word == "p") {
        more = parse_package();
      } else if (word == "config" || word == "c") {
        more = parse_config(word_at);
      } else if (word == "option" || word == "o") {
        more = parse_option(false, word_at);
      } else if (word == "list" || word == "l") {
        more = parse_option(true, word_at);
      } else {
        // Also "config" ending the line: the word then holds the line end.
        lex_.fail_at(word_at, "invalid command");
      }
      if (!more) {
        return;
      }
    }
  }

  bool parse_package() {
    std::string name = lex_.next_arg(true, true, true);
    bool more = lex_.assert_eol(strict_);
    if (!single_) {
      start_package(std::move(name));
    }
    return more;
  }

  bool parse_config(size_t word_at) {
    Package* pkg = current();
    if (pkg == nullptr) {
      lex_.fail_at(word_at, "attempting to import a file without a package name");
    }
    std::string type = lex_.next_arg(true, false, false);
    if (!readable_type(type)) {
      lex_.fail("invalid character in type field");
    }
    std::string name = lex_.next_arg(false, true, false);
    bool more = lex_.assert_eol(strict_);
    if (name.empty()) {
      Section s;
      s.type = type;
      s.anonymous = true;
      // The counter also rises for named sections, so an anonymous section after one named section
      // gets position 2, "cfg02" plus the hash.
      s.name = anon_name(++pkg->sections_allocated, type);
      pkg->sections.push_back(std::move(s));
      section_ = static_cast<long>(pkg->sections.size()) - 1;
      return more;
    }
    // A repeated name reopens the earlier section, and later options merge into it. Only strict
    // mode rejects a change of type.
    for (size_t i = 0; i < pkg->sections.size(); ++i) {
      Section& s = pkg->sections[i];
      if (s.name == name) {
        if (strict_ && s.type != type) {
          lex_.fail("section of different type overwrites prior section with same name");
        }
        s.type = type;
        section_ = static_cast<long>(i);
        return more;
      }
    }
    Section s;
    s.type = type;
    s.name = name;
    ++pkg->sections_allocated;
    pkg->sections.push_back(std::move(s));
    section_ = static_cast<long>(pkg->sections.size()) - 1;
    return more;
  }

  bool parse_option(bool list, size_t word_at) {
    Package* pkg = current();
    if (pkg == nullptr || section_ < 0) {
      lex_.fail_at(word_at, "option/list command found before the first section");
    }
    std::string name = lex_.next_arg(true, true, false);
    std::string value = lex_.next_arg(false, false, false);
    bool more = lex_.assert_eol(strict_);
    Section& s = pkg->sections[static_cast<size_t>(section_)];
    Option* o = s.find(name);
    // A list keeps even empty values. An existing plain option turns into a list and keeps its
    // value as the first item.
    if (list) {
      if (o == nullptr) {
        Option& n = s.options.emplace_back();
        n.name = std::move(name);
        n.is_list = true;
        n.values.push_back(std::move(value));
      } else {
        o->is_list = true;
        o->values.push_back(std::move(value));
      }
    } else if (!value.empty()) {
      if (o == nullptr) {
        Option& n = s.options.emplace_back();
        n.name = std::move(name);
        n.values.push_back(std::move(value));
      } else {
        // This replaces every value, including all the items of an earlier list.
        o->is_list = false;
        o->values.assign(1, std::move(value));
      }
    }
    return more;
  }

  Lexer lex_;
  bool single_;
  bool strict_;
  std::vector<Package>& out_;
  std::vector<std::string>& skipped_;
  long section_ = -1;
};

}  // namespace
}  // namespace detail

// On a strict failure, the reason and position go into ctx for error_message, and out keeps the
// packages parsed so far. A non-strict parse returns OK and lists the failing lines in
// ctx.skipped.
Error parse_text(Context& ctx, std::string_view text, std::string_view package,
                 std::vector<Package>& out) {
  detail::clear_error(ctx);
  out.clear();
  try {
    detail::FileParser p(text, package, ctx.strict, out, ctx.skipped);
    if (!p.run()) {
      ctx.error_detail = p.lexer().reason();
      ctx.error_line = p.lexer().line();
      ctx.error_byte = p.lexer().byte();
      return UCI_ERR_PARSE;
    }
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
  return UCI_OK;
}

// This splits the line at offset, with its continuations, into arguments, and advances offset and
// line even on failure so the caller can go on. At the end of the text it returns OK with no
// arguments.
Error next_command(Context& ctx, std::string_view text, size_t& offset, int& line,
                   std::vector<std::string>& args) {
  detail::clear_error(ctx);
  args.clear();
  if (offset >= text.size()) {
    return UCI_OK;
  }
  detail::Lexer lex(text.substr(offset), line);
  lex.next_line();
  Error rc = UCI_OK;
  try {
    for (;;) {
      std::string a = lex.next_arg(false, false, false);
      if (a.empty()) {
        break;
      }
      args.push_back(std::move(a));
    }
  } catch (const detail::ParseFail&) {
    ctx.error_detail = lex.reason();
    ctx.error_line = lex.line();
    ctx.error_byte = lex.byte();
    args.clear();
    rc = UCI_ERR_PARSE;
  } catch (const std::bad_alloc&) {
    args.clear();
    rc = UCI_ERR_MEM;
  }
  offset += lex.consumed();
  line = lex.line();
  return rc;
}

}  // namespace kiv::uci
