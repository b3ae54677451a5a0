// Pending changes: the change file lines the platform tool writes to its save
// directory (pkg.sec.opt='v', -pkg.sec, +pkg.sec='type', @pkg.sec='name',
// ^pkg.sec='pos', |pkg.sec.opt='item', ~pkg.sec.opt='item'), how a change
// applies to a package, and save/add/revert/changes over them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

#include "kiv/fd.h"
#include "kiv/paths.h"
#include "uci_internal.h"

namespace kiv::uci {
namespace detail {
namespace {

// The inverse of kind_of: a set carries no prefix, so a plain "pkg.sec.opt='v'" line is a set. The
// final return only covers a value outside the enumeration.
const char* prefix_of(ChangeKind k) {
  switch (k) {
    case ChangeKind::Set:
      return "";
    case ChangeKind::Add:
      return "+";
    case ChangeKind::Delete:
      return "-";
    case ChangeKind::Rename:
      return "@";
    case ChangeKind::Reorder:
      return "^";
    case ChangeKind::AddList:
      return "|";
    case ChangeKind::DelList:
      return "~";
  }
  return "";
}

// Only a recognised prefix returns true, so the caller advances the lexer only then. For any other
// first character k is Set and that character stays as the start of the package name.
bool kind_of(char c, ChangeKind& k) {
  switch (c) {
    case '+':
      k = ChangeKind::Add;
      return true;
    case '-':
      k = ChangeKind::Delete;
      return true;
    case '@':
      k = ChangeKind::Rename;
      return true;
    case '^':
      k = ChangeKind::Reorder;
      return true;
    case '|':
      k = ChangeKind::AddList;
      return true;
    case '~':
      k = ChangeKind::DelList;
      return true;
    default:
      k = ChangeKind::Set;
      return false;
  }
}

// The index of the first section with this name, or -1 when none has it. It is signed so that -1
// can mark "missing" for every caller.
long section_index(const Package& pkg, std::string_view name) {
  for (size_t i = 0; i < pkg.sections.size(); ++i) {
    if (pkg.sections[i].name == name) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Removes every option of this name, not just the first.
void remove_option(Section& s, std::string_view name) {
  std::erase_if(s.options, [&](const Option& o) { return o.name == name; });
}

// A number the way C's atoi reads it: blanks, a sign, the leading digits;
// 0 without digits. Kept within an int.
long leading_number(std::string_view text) {
  size_t i = 0;
  // The blanks are space and '\t' through '\r', as C's isspace counts them in the default locale.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The clamp at each digit keeps value from overflowing. For example "99999999999" gives
    // 2147483647, and "-99999999999" gives -2147483647.
    value = std::min<long>(value * 10 + (text[i] - '0'), INT_MAX);
  }
  return negative ? -value : value;
}

// Handles both Set and Add. Without an option it creates, retypes or (on an empty value) deletes a
// section; with an option it sets a single value or (on an empty value) removes it. changed is set
// only when the package really differs, and c may be rewritten as a Delete so that it is recorded
// that way.
Error apply_set(Package& pkg, Change& c, bool& changed) {
  long si = section_index(pkg, c.section);
  if (!c.has_value) {
    return UCI_ERR_INVAL;
  }
  if (c.option.empty()) {
    // An empty section value removes the section. A section that is absent already is success with
    // no change.
    if (c.value.empty()) {
      if (si < 0) {
        return UCI_OK;
      }
      pkg.sections.erase(pkg.sections.begin() + si);
      // Rewriting the change as a value-less Delete makes delta_line record it as "-pkg.sec".
      c.kind = ChangeKind::Delete;
      c.has_value = false;
      changed = true;
      return UCI_OK;
    }
    if (!readable_type(c.value)) {
      return UCI_ERR_INVAL;
    }
    if (si < 0) {
      // Creating a section needs a plain name, so a reference that did not resolve to an existing
      // section is refused here.
      if (!valid_name(c.section)) {
        return UCI_ERR_INVAL;
      }
      Section s;
      s.type = c.value;
      s.name = c.section;
      // sections_allocated counts every section created, which is the count fresh_anon_name
      // numbers new anonymous names from.
      s.anonymous = c.kind == ChangeKind::Add;
      s.added = s.anonymous;
      ++pkg.sections_allocated;
      pkg.sections.push_back(std::move(s));
      changed = true;
      return UCI_OK;
    }
    Section& s = pkg.sections[static_cast<size_t>(si)];
    // The same type again is no change, so nothing is recorded.
    if (s.type != c.value) {
      s.type = c.value;
      changed = true;
    }
    return UCI_OK;
  }
  if (si < 0) {
    return UCI_ERR_INVAL;
  }
  Section& s = pkg.sections[static_cast<size_t>(si)];
  Option* o = s.find(c.option);
  // An empty option value removes the option; a missing option is success with no change.
  if (c.value.empty()) {
    if (o != nullptr) {
      remove_option(s, c.option);
      c.kind = ChangeKind::Delete;
      c.has_value = false;
      changed = true;
    }
    return UCI_OK;
  }
  if (o != nullptr) {
    // front() relies on every stored option holding at least one value, which the removal paths
    // below keep. A list is never equal here, even with one matching item, so it is always turned
    // into a plain option.
    if (!o->is_list && o->values.front() == c.value) {
      return UCI_OK;
    }
    o->is_list = false;
    o->values.assign(1, c.value);
  } else {
    s.options.push_back(Option{c.option, false, {c.value}});
  }
  changed = true;
  return UCI_OK;
}

}  // namespace

// Applies one change to the in-memory package. changed starts false and becomes true only on a
// real edit. c may be rewritten (Set into Delete, a reorder's number rewritten) so callers record
// what was actually done.
Error apply_change(Package& pkg, Change& c, bool& changed) {
  changed = false;
  if (c.kind == ChangeKind::Set || c.kind == ChangeKind::Add) {
    return apply_set(pkg, c, changed);
  }
  long si = section_index(pkg, c.section);
  switch (c.kind) {
    case ChangeKind::Delete: {
      // "=N" removes the N-th item of a list (from 0; past the end
      // nothing); a plain option or a section goes whole. An index that is
      // not a number changes nothing.
      long idx = -1;
      bool indexed = c.has_value && !c.value.empty();
      // The index is checked before the section lookup, so a non-numeric index is UCI_ERR_INVAL
      // even for a missing section.
      if (indexed && !parse_index(c.value, idx)) {
        return UCI_ERR_INVAL;
      }
      if (si < 0) {
        return UCI_ERR_NOTFOUND;
      }
      Section& s = pkg.sections[static_cast<size_t>(si)];
      if (c.option.empty()) {
        pkg.sections.erase(pkg.sections.begin() + si);
        changed = true;
        return UCI_OK;
      }
      Option* o = s.find(c.option);
      if (o == nullptr) {
        return UCI_ERR_NOTFOUND;
      }
      // For example, list [a,b,c] with "=1" leaves [a,c]; "=5" changes nothing. An index on a
      // plain option falls through and removes the whole option.
      if (o->is_list && indexed) {
        if (idx >= 0 && static_cast<size_t>(idx) < o->values.size()) {
          o->values.erase(o->values.begin() + idx);
          // Removing the last item removes the option, so no option is left without values.
          if (o->values.empty()) {
            remove_option(s, c.option);
          }
          changed = true;
        }
        return UCI_OK;
      }
      remove_option(s, c.option);
      changed = true;
      return UCI_OK;
    }
    case ChangeKind::Rename: {
      if (si < 0) {
        return UCI_ERR_NOTFOUND;
      }
      Section& s = pkg.sections[static_cast<size_t>(si)];
      Option* o = nullptr;
      // With an option named, the option is renamed; otherwise the section is.
      if (!c.option.empty() && (o = s.find(c.option)) == nullptr) {
        return UCI_ERR_NOTFOUND;
      }
      if (!c.has_value || !valid_name(c.value)) {
        return UCI_ERR_INVAL;
      }
      // Two options or sections of one name would be written and read back
      // as one.
      bool taken = o != nullptr ? s.find(c.value) != nullptr && o->name != c.value
                                : section_index(pkg, c.value) >= 0 && s.name != c.value;
      // Renaming something to its own name is not a clash.
      if (taken) {
        return UCI_ERR_DUPLICATE;
      }
      if (o != nullptr) {
        o->name = c.value;
      } else {
        s.name = c.value;
        // A renamed section now has a chosen name, so it is no longer anonymous.
        s.anonymous = false;
      }
      changed = true;
      return UCI_OK;
    }
    case ChangeKind::Reorder: {
      if (si < 0) {
        return UCI_ERR_NOTFOUND;
      }
      // The position counts every section of the package (past the end:
      // last); an option named with the section is ignored. The change
      // records the number read; a negative one, or the place the section
      // already holds, is no change.
      if (!c.has_value) {
        return UCI_ERR_INVAL;
      }
      // Read like atoi, so "2abc" gives 2 and text without digits gives 0.
      long pos = leading_number(c.value);
      if (pos < 0) {
        return UCI_OK;
      }
      // si >= 0 proves the package has a section, so size() - 1 cannot wrap. For example, with 3
      // sections and pos 7, at is 2.
      size_t at = std::min<size_t>(static_cast<size_t>(pos), pkg.sections.size() - 1);
      if (at == static_cast<size_t>(si)) {
        return UCI_OK;
      }
      // The recorded value is the number as read, not the clamped place, so " 07" is recorded as
      // "7".
      c.value = std::to_string(pos);
      // Erasing first leaves size - 1 sections, and at <= size - 1 is still a valid insert place.
      // For example, [A,B,C] with A moved to 2 becomes [B,C] and then [B,C,A].
      Section moved = std::move(pkg.sections[static_cast<size_t>(si)]);
      pkg.sections.erase(pkg.sections.begin() + si);
      pkg.sections.insert(pkg.sections.begin() + static_cast<long>(at), std::move(moved));
      changed = true;
      return UCI_OK;
    }
    case ChangeKind::AddList: {
      if (si < 0 || c.option.empty() || !c.has_value) {
        return UCI_ERR_INVAL;
      }
      Section& s = pkg.sections[static_cast<size_t>(si)];
      Option* o = s.find(c.option);
      if (o == nullptr) {
        // For a missing option a one-item list is created. An existing plain option becomes a list
        // that keeps its value, so opt='x' followed by |opt='y' gives [x,y].
        s.options.push_back(Option{c.option, true, {c.value}});
      } else {
        o->is_list = true;
        o->values.push_back(c.value);
      }
      changed = true;
      return UCI_OK;
    }
    case ChangeKind::DelList: {
      if (si < 0 || c.option.empty() || !c.has_value) {
        return UCI_ERR_INVAL;
      }
      Section& s = pkg.sections[static_cast<size_t>(si)];
      Option* o = s.find(c.option);
      // A missing or plain option is success with nothing changed.
      if (o == nullptr || !o->is_list) {
        return UCI_OK;
      }
      // Every item equal to the value goes, not only the first.
      std::erase(o->values, c.value);
      if (o->values.empty()) {
        remove_option(s, c.option);
      }
      changed = true;
      return UCI_OK;
    }
    default:
      break;
  }
  return UCI_ERR_INVAL;
}

// Builds one change-file line. For example, a Set of "lan.ipaddr" in "network" becomes
// "network.lan.ipaddr=" followed by the value as quote_value renders it. Only a value-less Delete
// has no "=".
std::string delta_line(std::string_view pkg, const Change& c) {
  std::string line = prefix_of(c.kind);
  line.append(pkg).append(".").append(c.section);
  if (!c.option.empty()) {
    line.append(".").append(c.option);
  }
  if (c.kind != ChangeKind::Delete || c.has_value) {
    line.push_back('=');
    line.append(quote_value(c.value));
  }
  return line;
}

// Reads one change-file line, returning false so the caller skips it. The line must be one
// argument with nothing after it, name this package, and name its section by a plain name. A
// reorder needs a value, a rename a valid new name, and a list change an option.
bool parse_delta_entry(Lexer& lex, std::string_view package, Change& out) {
  if (lex.at_end()) {
    return false;
  }
  ChangeKind kind;
  if (kind_of(lex.cur(), kind)) {
    lex.advance();
  }
  std::string arg = lex.next_arg(false, false, false);
  lex.skip_ws();
  if (!lex.at_end() || arg.empty()) {
    return false;
  }
  Ptr ptr;
  if (parse_ptr(arg, ptr) != UCI_OK || ptr.section.empty() || !valid_name(ptr.section) ||
      ptr.package != package) {
    return false;
  }
  switch (kind) {
    case ChangeKind::Reorder:
      if (!ptr.has_value) {
        return false;
      }
      // A reorder always moves the section, so an option named with it is dropped.
      ptr.option.clear();
      break;
    case ChangeKind::Rename:
      if (!ptr.has_value || !valid_name(ptr.value)) {
        return false;
      }
      break;
    case ChangeKind::AddList:
    case ChangeKind::DelList:
      if (ptr.option.empty()) {
        return false;
      }
      break;
    default:
      break;
  }
  out.kind = kind;
  out.section = std::move(ptr.section);
  out.option = std::move(ptr.option);
  out.value = std::move(ptr.value);
  out.has_value = ptr.has_value;
  return true;
}

// Tries positions from sections_allocated + 1 upward until the name is unused. For example, with 3
// allocated and the name for 4 taken, it returns the name for 5 and leaves 4. apply_set's
// increment then brings the count to 5.
std::string fresh_anon_name(Package& pkg, std::string_view type) {
  unsigned position = pkg.sections_allocated + 1;
  std::string name = anon_name(position, type);
  while (pkg.find(name) != nullptr) {
    name = anon_name(++position, type);
  }
  pkg.sections_allocated = position - 1;  // the add that follows counts itself
  return name;
}

// Replays change lines in order over the package; unparsable lines are skipped. It returns how
// many applied with UCI_OK. seen receives each change before it is applied: redirected, but
// without apply_change's rewrites, and including changes that then fail.
int apply_delta_text(Package& pkg, std::string_view text, std::vector<Change>* seen) {
  int applied = 0;
  // A new anonymous section's name depends on its type and position only:
  // a writer with another change directory may have committed a section of
  // that name meanwhile. The add then gets a fresh name, and the later
  // lines of this text that name the section follow it.
  std::map<std::string, std::string, std::less<>> renamed;
  Lexer lex(text);
  while (lex.next_line()) {
    Change c;
    try {
      if (!parse_delta_entry(lex, pkg.name, c)) {
        continue;
      }
    } catch (const ParseFail&) {
      continue;
    }
    if (c.kind == ChangeKind::Add && c.option.empty()) {
      // A new add under a name ends any earlier redirect of that name.
      renamed.erase(c.section);
      if (pkg.find(c.section) != nullptr && readable_type(c.value)) {
        std::string fresh = fresh_anon_name(pkg, c.value);
        // std::exchange puts the fresh name into the change and returns the old one as the map
        // key.
        renamed.emplace(std::exchange(c.section, fresh), fresh);
      }
    } else if (auto it = renamed.find(c.section); it != renamed.end()) {
      c.section = it->second;
    }
    if (seen != nullptr) {
      seen->push_back(c);
    }
    bool changed = false;
    if (apply_change(pkg, c, changed) == UCI_OK) {
      ++applied;
    }
  }
  return applied;
}

// Turns a caller's path into a change naming a section by its stored name. A resolvable reference
// uses that section's name, and a plain unused name is kept so a Set can create it. A section type
// must be valid_type when a Set creates or retypes a section.
Error resolve_change(const Package& pkg, ChangeKind kind, const Ptr& ptr, Change& out) {
  out = Change{};
  out.kind = kind;
  out.option = ptr.option;
  out.value = ptr.value;
  out.has_value = ptr.has_value;
  if (ptr.section.empty()) {
    return UCI_ERR_INVAL;
  }
  if (kind == ChangeKind::Reorder) {
    out.option.clear();  // reorder pkg.sec.opt=N moves the section
  }
  // A new section type from a caller must be one the file can hold unquoted.
  if (kind == ChangeKind::Set && ptr.option.empty() && !ptr.value.empty() &&
      !valid_type(ptr.value)) {
    return UCI_ERR_INVAL;
  }
  size_t si = 0;
  Error rc = find_section(pkg, ptr.section, si);
  if (rc == UCI_OK) {
    out.section = pkg.sections[si].name;
    return UCI_OK;
  }
  // Any other lookup failure ends in one of the two cases below.
  if (rc == UCI_ERR_INVAL) {
    return rc;
  }
  if (!valid_name(ptr.section)) {
    // @type[n] past the end: what the platform reports for each command.
    bool missing_is_notfound =
        kind == ChangeKind::Delete || kind == ChangeKind::Rename || kind == ChangeKind::Reorder;
    return missing_is_notfound ? UCI_ERR_NOTFOUND : UCI_ERR_INVAL;
  }
  out.section = ptr.section;
  return UCI_OK;
}

// A package given by absolute path is edited in its file directly. Otherwise changes are built
// against the package loaded under the change file's lock and appended as lines. With no change
// file, a build that makes changes restarts with create set, making the save directory (0700) if
// needed.
Error record_changes(Context& ctx, std::string_view package, const ChangeBuilder& build) {
  if (is_abs_package(package)) {
    return edit_direct(ctx, package, [&](Package& pkg, bool& changed) {
      std::vector<Change> made;
      Error rc = build(pkg, made);
      changed = !made.empty();
      return rc;
    });
  }
  // The changes are built against the package as it is under the change
  // file's lock, so that concurrent writers see each other's changes (the
  // name of a new anonymous section counts every section added before).
  // Without a change file yet, a first look decides whether one is needed.
  bool create = false;
  for (;;) {
    Fd dfd;
    if (create) {
      std::string dir = sys_path(ctx.savedir);
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) {
        if (make_dirs(dir) != 0) {
          return UCI_ERR_IO;
        }
        ::chmod(dir.c_str(), 0700);
      } else if (!S_ISDIR(st.st_mode)) {
        return UCI_ERR_IO;
      }
    }
    Error rc = lock_changes(ctx, package, -1, create, dfd);
    if (rc != UCI_OK) {
      return rc;
    }
    Package pkg;
    rc = load_locked(ctx, package, pkg, dfd.get(), nullptr);
    if (rc != UCI_OK) {
      return rc;
    }
    std::vector<Change> made;
    rc = build(pkg, made);
    // A failed build or one that changes nothing returns before any file or directory is created.
    if (rc != UCI_OK || made.empty()) {
      return rc;
    }
    if (!dfd) {
      // The second pass reloads and rebuilds under the new lock, so the lines match the package as
      // it is then.
      create = true;
      continue;
    }
    std::string text;
    for (const Change& c : made) {
      text.append(delta_line(package, c));
      text.push_back('\n');
    }
    return write_all(dfd.get(), text) ? UCI_OK : UCI_ERR_IO;
  }
}

}  // namespace detail

// The text is copied so strtol sees a terminated string. It succeeds only when the whole text is
// one in-range number: "2" gives 2, while "2x", "" and an overflow give false. strtol's leading
// blanks and sign are accepted, so negatives pass here.
bool parse_index(std::string_view text, long& index) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  index = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && end != s.c_str() && *end == '\0' && errno == 0;
}

// Records one change. A value must pass valid_text, and a change that leaves the package as it was
// returns UCI_OK without writing anything.
Error save_change(Context& ctx, ChangeKind kind, const Ptr& ptr) {
  detail::clear_error(ctx);
  try {
    return detail::record_changes(
        ctx, ptr.package, [&](Package& pkg, std::vector<detail::Change>& made) {
          detail::Change c;
          Error rc = detail::resolve_change(pkg, kind, ptr, c);
          if (rc != UCI_OK) {
            return rc;
          }
          if (c.has_value && !detail::valid_text(c.value)) {
            return UCI_ERR_INVAL;
          }
          bool changed = false;
          rc = detail::apply_change(pkg, c, changed);
          if (rc == UCI_OK && changed) {
            made.push_back(std::move(c));
          }
          return rc;
        });
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

// name stays empty unless the add succeeds. It then holds the fresh anonymous name that was
// recorded.
Error add_section(Context& ctx, std::string_view package, std::string_view type, std::string& name) {
  detail::clear_error(ctx);
  name.clear();
  try {
    return detail::record_changes(
        ctx, package, [&](Package& pkg, std::vector<detail::Change>& made) {
          if (!valid_type(type)) {
            return UCI_ERR_INVAL;
          }
          detail::Change c;
          c.kind = ChangeKind::Add;
          c.section = detail::fresh_anon_name(pkg, type);
          c.value = std::string(type);
          c.has_value = true;
          bool changed = false;
          Error rc = detail::apply_change(pkg, c, changed);
          if (rc == UCI_OK) {
            name = c.section;
            made.push_back(std::move(c));
          }
          return rc;
        });
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

// Lists the changes load_package reports for the package, one line each.
Error changes(Context& ctx, std::string_view package, std::vector<std::string>& lines) {
  lines.clear();
  try {
    Package pkg;
    std::vector<detail::Change> seen;
    Error rc = detail::load_package(ctx, package, pkg, &seen);
    if (rc != UCI_OK) {
      return rc;
    }
    for (const detail::Change& c : seen) {
      // Only a removal carries a prefix; additions, renames and moves read
      // as assignments, list changes as += and -=.
      std::string line = c.kind == ChangeKind::Delete ? "-" : "";
      // For example, "|net.lan.dns='x'" is listed as "net.lan.dns+=" followed by the quoted value,
      // and a Delete shows no value even when it had an index.
      const char* op = c.kind == ChangeKind::AddList   ? "+="
                       : c.kind == ChangeKind::DelList ? "-="
                                                       : "=";
      line.append(pkg.name).append(".").append(c.section);
      if (!c.option.empty()) {
        line.append(".").append(c.option);
      }
      if (c.kind != ChangeKind::Delete) {
        line.append(op).append(quote_value(c.value));
      }
      lines.push_back(std::move(line));
    }
    return UCI_OK;
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

// Removes the change-file lines for a package, a section or an option. A section that exists is
// matched by its stored name; one that does not is matched by the name as given.
Error revert(Context& ctx, std::string_view path) {
  detail::clear_error(ctx);
  try {
    Ptr ptr;
    Package pkg;
    Error rc = detail::load_path(ctx, path, ptr, pkg);
    if (rc != UCI_OK) {
      return rc;
    }
    if (detail::is_abs_package(ptr.package)) {
      return UCI_ERR_INVAL;
    }
    std::string section = ptr.section;
    if (!section.empty()) {
      size_t si = 0;
      rc = find_section(pkg, section, si);
      if (rc == UCI_ERR_INVAL) {
        return rc;
      }
      if (rc == UCI_OK) {
        section = pkg.sections[si].name;
      }
    }
    Fd fd;
    rc = detail::lock_changes(ctx, ptr.package, -1, false, fd);
    // Without a change file there is nothing to revert, and rc is UCI_OK.
    if (rc != UCI_OK || !fd) {
      return rc;
    }
    std::string text;
    if (!detail::read_fd(fd.get(), text)) {
      return UCI_ERR_IO;
    }
    std::string kept;
    detail::Lexer lex(text);
    size_t start = 0;
    while (lex.next_line()) {
      detail::Change c;
      bool ok = false;
      try {
        ok = detail::parse_delta_entry(lex, pkg.name, c);
      } catch (const detail::ParseFail&) {
        ok = false;
      }
      size_t end = lex.consumed();
      // Lines that cannot be parsed are dropped along with the matching ones.
      bool drop = !ok || ((section.empty() || c.section == section) &&
                          (ptr.option.empty() || c.option == ptr.option));
      if (!drop) {
        // Kept lines are copied byte for byte from the file; only a last line without a line end
        // gets one.
        kept.append(text, start, end - start);
        if (kept.back() != '\n') {
          kept.push_back('\n');
        }
      }
      start = end;
    }
    if (kept.size() == text.size()) {
      return UCI_OK;
    }
    // fd still holds the change file's lock while the replacement is written.
    return detail::replace_file(detail::delta_path(ctx.savedir, ptr.package), kept, 0600);
    return UCI_OK;
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

}  // namespace kiv::uci
