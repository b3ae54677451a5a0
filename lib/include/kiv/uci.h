// Native configuration store for the UCI file format.
//
// Reads and writes the package files that the platform's uci tool and web
// interface share (by default /etc/config/<package>), keeps uncommitted
// changes as delta files in a save directory (by default /tmp/.uci) that later
// reads see, and commits atomically (temporary file, rename) under a lock so
// that concurrent writers in several processes lose nothing.
//
// Every absolute directory in a Context is resolved through the sandbox root
// (kiv::sys_path) when it is used. A package named by an absolute path is the
// file at that path.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::uci {

enum Error : int {
  UCI_OK = 0,
  UCI_ERR_MEM,
  UCI_ERR_INVAL,
  UCI_ERR_NOTFOUND,
  UCI_ERR_IO,
  UCI_ERR_PARSE,
  UCI_ERR_DUPLICATE,
  UCI_ERR_UNKNOWN,
};

// "Out of memory", "Invalid argument", "Entry not found", "I/O error",
// "Parse error", "Duplicate entry", "Unknown error".
const char* error_text(Error e);

struct Option {
  std::string name;
  bool is_list = false;
  std::vector<std::string> values;  // exactly one for a plain option
  const std::string& value() const { return values.front(); }
};

struct Section {
  std::string type;
  std::string name;  // for anonymous sections the computed cfgXXYYYY name
  bool anonymous = false;
  bool added = false;  // created by a pending add: export names it
  std::vector<Option> options;
  const Option* find(std::string_view option) const;
  Option* find(std::string_view option);
};

struct Package {
  std::string name;
  std::vector<Section> sections;
  // Sections created by this load so far, deleted ones included: the
  // position part of the next anonymous section's name.
  unsigned sections_allocated = 0;
  const Section* find(std::string_view section) const;
  Section* find(std::string_view section);
};

struct Context {
  std::string confdir = "/etc/config";  // -c
  std::string savedir = "/tmp/.uci";    // -t; where set/add/... record changes
  std::vector<std::string> delta_paths; // -p: further change directories, read only
  bool sole_delta = false;              // -P: savedir is the only change directory
                                        // and commit does nothing
  bool strict = true;                   // -S turns it off
  bool commit_names = false;            // -n: commit writes anonymous sections
                                        // with their generated names
  // Filled by a failed load: the platform tool's parse error detail, e.g.
  // "invalid character in name field" and the line number.
  std::string error_detail;
  int error_line = 0;
  size_t error_byte = 0;  // read position in the failing line
  // Without strict: the parse errors of the statements skipped by the last
  // operation, each as error_message() words it.
  std::vector<std::string> skipped;
};

// The error as the tool prints it after "uci: ": error_text(), and for a
// parse error its detail, "Parse error (invalid command) at line 2, byte 0".
std::string error_message(const Context& ctx, Error e);

// A parsed lookup text: package[.section[.option]][=value]. section may be a
// name or the extended form @type[n] / @[n] (n may be negative).
struct Ptr {
  std::string package;
  std::string section;
  std::string option;
  std::string value;
  bool has_value = false;
};

Error parse_ptr(std::string_view text, Ptr& out);

// Resolves ptr.section (a name or @type[n]) to an index into pkg.sections.
Error find_section(const Package& pkg, std::string_view section, size_t& index);

// Loads a package with every pending change (save directory and delta paths)
// applied. UCI_ERR_NOTFOUND when the package file does not exist,
// UCI_ERR_PARSE (with ctx.error_detail) when it does not parse.
Error load(Context& ctx, std::string_view package, Package& out);

// The packages in the configuration directory, sorted.
std::vector<std::string> list_packages(Context& ctx);

// Value of package.section.option (extended syntax accepted); a list is
// returned as its items joined by sep. UCI_ERR_NOTFOUND when unset.
Error get(Context& ctx, std::string_view path, std::string& value, std::string_view sep = " ");

// The index of "delete pkg.sec.opt=N": a whole decimal number, optionally
// signed, and nothing else.
bool parse_index(std::string_view text, long& index);

// Records one change in the save directory (what `uci set` etc. do without
// commit). The change is checked against the loaded package first.
enum class ChangeKind { Set, Add, Delete, Rename, Reorder, AddList, DelList };
Error save_change(Context& ctx, ChangeKind kind, const Ptr& ptr);

// Adds an anonymous section of a type as a pending change; returns its name.
Error add_section(Context& ctx, std::string_view package, std::string_view type, std::string& name);

// Applies the package's pending changes to its file and empties its change
// file (which stays, empty). Nothing pending: the file is left untouched.
Error commit(Context& ctx, std::string_view package);
Error revert(Context& ctx, std::string_view path);

// Pending changes, one "pkg.sec.opt='value'"-style line each (uci changes).
Error changes(Context& ctx, std::string_view package, std::vector<std::string>& lines);

// Direct writes for the system's own use: set (an empty value deletes the
// option) and commit the package at once, under the package lock, keeping
// whatever other writers committed meanwhile. The batch form writes several
// options of one package in one commit.
Error set_commit(Context& ctx, std::string_view path, std::string_view value);
Error set_commit_many(Context& ctx, std::string_view package,
                      const std::vector<std::pair<std::string, std::string>>& section_option_values);

// Serialises a package in the tool's own layout (what commit writes).
std::string format_package(const Package& pkg);

// Export layout: "package <name>" first when header is set; anonymous
// sections carry their computed names when name_anonymous is set.
std::string export_package(const Package& pkg, bool header, bool name_anonymous);

// Parses text in the file format. With a package name every "package" line is
// ignored (single package); without one, "package <name>" lines start the
// packages (import). Parse errors fill ctx.error_detail / error_line.
Error parse_text(Context& ctx, std::string_view text, std::string_view package,
                 std::vector<Package>& out);

// Replaces a package's file by pkg (import without merge), under the package
// lock; the file is created when missing.
Error write_package(Context& ctx, const Package& pkg);

// Reads the next command of a batch text starting at offset: its arguments
// split and unquoted by the file format's rules, one command per line. An
// empty args with UCI_OK means a blank or comment line. offset and line move
// past what was read; offset >= text.size() means the end.
Error next_command(Context& ctx, std::string_view text, size_t& offset, int& line,
                   std::vector<std::string>& args);

// The value quoted the way show, changes and export print it: 'it'\''s'.
std::string quote_value(std::string_view value);

// An option's value as the tool's get prints it (without the line end): a
// list as its items joined by sep, items holding white space quoted.
std::string get_text(const Option& option, std::string_view sep = " ");

// Names: options and sections (letters, digits, '_'); packages (printable,
// none of . / = ' " \ ; #, which would break a lookup or a change line);
// section types (printable, no blank, none of ' " \ ; #: a type is written
// unquoted). Files may hold other printable types; they are read and kept.
bool valid_name(std::string_view s);
bool valid_package_name(std::string_view s);
bool valid_type(std::string_view s);
// Values: no control characters other than tab, CR and LF.
bool valid_value(std::string_view s);

}  // namespace kiv::uci
