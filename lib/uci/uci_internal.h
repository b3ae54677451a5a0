// Pieces shared by the configuration store's source files: the line lexer of
// the file format, change records and their application, file locations.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/fd.h"
#include "kiv/file.h"  // write_all

#include "kiv/uci.h"

namespace kiv::uci::detail {

// Thrown inside the parsers only; never leaves the module.
struct ParseFail {};

// Reads the file format the way the platform tool does: physical lines are
// gathered into one logical line buffer (continuations and quoted line ends
// append to it), arguments are unquoted while read, and the read position in
// that buffer is what error messages report.
class Lexer {
 public:
  explicit Lexer(std::string_view src, int first_line = 0) : src_(src), line_(first_line) {}

  // Replaces the buffer from offset on with the next physical line.
  bool getln(size_t offset);
  // Starts a new logical line; false at the end of the text.
  bool next_line() {
    pos_ = 0;
    return getln(0);
  }
  bool at_end() const { return pos_ >= buf_.size(); }
  void advance() { ++pos_; }
  bool empty_line() const { return buf_.empty(); }
  char cur() const { return buf_[pos_]; }
  void skip_ws();
  // One argument; empty at the end of the statement. required: error when
  // empty; name/package: checked as a name.
  std::string next_arg(bool required, bool name, bool package);
  // After a statement: true when a ';' ends it and more may follow.
  bool assert_eol(bool strict);
  [[noreturn]] void fail(const char* reason);

  // The command word as the platform tool takes it: everything up to the
  // next blank or tab, unquoted; the read position moves past it and one
  // delimiter. Empty at the end of the buffer.
  std::string_view command_word();
  size_t pos() const { return pos_; }
  // Fails with the error reported at an earlier read position.
  [[noreturn]] void fail_at(size_t pos, const char* reason);

  int line() const { return line_; }
  size_t consumed() const { return src_pos_; }
  const char* reason() const { return reason_; }
  size_t byte() const { return byte_; }

 private:
  void parse_str(std::string& out);
  bool parse_backslash();
  void parse_single(std::string& out);
  void parse_double(std::string& out);
  void addc(std::string& out);

  std::string_view src_;
  size_t src_pos_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  int line_ = 0;
  const char* reason_ = nullptr;
  size_t byte_ = 0;
};

bool valid_text(std::string_view s);
// A section type as files may hold it (quoted where needed): printable, no
// blank. What the store itself accepts from callers is valid_type().
bool readable_type(std::string_view s);
std::string anon_name(unsigned position, std::string_view type);
// The name of a new anonymous section: the first position from the next one
// on whose name no section holds.
std::string fresh_anon_name(Package& pkg, std::string_view type);

bool is_abs_package(std::string_view pkg);
std::string package_basename(std::string_view pkg);
// Where a file lies ("" when the directory or path leaves the sandbox root).
std::string file_in(const std::string& dir, std::string_view name);
std::string config_path(const Context& ctx, std::string_view pkg);
std::string delta_path(const std::string& dir, std::string_view pkg);

// One change with a section already resolved to its name.
struct Change {
  ChangeKind kind = ChangeKind::Set;
  std::string section;
  std::string option;
  std::string value;
  bool has_value = false;
};

// Applies a change to a package as the platform library does. changed tells
// whether a change record is due (a set to the same value is none).
Error apply_change(Package& pkg, Change& c, bool& changed);

// The change file line ("+pkg.sec='type'"), without its line end.
std::string delta_line(std::string_view pkg, const Change& c);

// Applies every line of a change file; returns how many applied.
int apply_delta_text(Package& pkg, std::string_view text, std::vector<Change>* seen);

// Builds a change from a Ptr against a loaded package (resolving @type[n]).
Error resolve_change(const Package& pkg, ChangeKind kind, const Ptr& ptr, Change& out);

void clear_error(Context& ctx);
std::string parse_error_text(std::string_view reason, int line, size_t byte);

// load() that also hands back every change record read (for changes()).
Error load_package(Context& ctx, std::string_view package, Package& out, std::vector<Change>* seen);

// Builds changes against the package as loaded with its pending changes
// (applying them to it) and appends them to its change file, all under the
// change file's lock; a package named by a path is edited in place instead.
using ChangeBuilder = std::function<Error(Package&, std::vector<Change>&)>;
Error record_changes(Context& ctx, std::string_view package, const ChangeBuilder& build);

// Edits a package file in place under its lock, without pending changes.
Error edit_direct(Context& ctx, std::string_view package,
                  const std::function<Error(Package&, bool&)>& edit);

// Opens the file now at path with flags and locks it (flock op), retrying
// when a writer renamed another file over it meanwhile; create_mode != 0
// makes a missing file.
Error lock_current(const std::string& path, int flags, mode_t create_mode, int op, Fd& out);

// Locks the package's change file for writing, first dropping what a killed
// commit already put in the package file. cfd: the package file when the
// caller holds it open, else -1. No change file and !create: out is empty.
Error lock_changes(Context& ctx, std::string_view package, int cfd, bool create, Fd& out);

// load() with the change file already open and locked by the caller (-1:
// none).
Error load_locked(Context& ctx, std::string_view package, Package& out, int dfd,
                  std::vector<Change>* seen);

// Writes text next to path and renames it over path, with the given mode;
// before_rename (when given) sees the new file's status first and may stop
// the replacement.
using BeforeRename = std::function<Error(const struct stat&)>;
Error replace_file(const std::string& path, std::string_view text, mode_t mode,
                   const BeforeRename& before_rename = {});

// Reads a whole open file from its start.
bool read_fd(int fd, std::string& out);

// flock() retried on EINTR; false on any other failure.
bool lock_fd(int fd, int op);

// The start of a lookup (get, revert): a path without "=value" parsed into ptr
// and its package loaded with pending changes.
Error load_path(Context& ctx, std::string_view path, Ptr& ptr, Package& pkg);

// Reads one change file entry at the lexer's current line.
bool parse_delta_entry(Lexer& lex, std::string_view package, Change& out);

}  // namespace kiv::uci::detail
