// Loading packages with their pending changes, and every write of a package
// file: commit, the system's direct set-and-commit, import. Writers hold an
// exclusive flock on the package file (re-checked against the path after a
// rename replaced it) and on the change file, read the file again, apply,
// write a temporary file in the same directory, fsync and rename it over the
// old one keeping its mode. Readers take no package lock: the rename makes a
// file switch atomic; they hold a shared lock on the change file so that a
// commit's file and change file are seen together.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

#include "kiv/fd.h"
#include "kiv/paths.h"
#include "uci_internal.h"

namespace kiv::uci {
namespace detail {

bool read_fd(int fd, std::string& out) {
  out.clear();
  struct stat st {};
  size_t want = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;
  }
  size_t off = 0;
  for (;;) {
    out.resize(off + want);
    ssize_t n = ::pread(fd, out.data() + off, want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      out.clear();
      return false;
    }
    off += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) {
      break;  // a short read of a regular file is its end
    }
    want = 65536;
  }
  out.resize(off);
  return true;
}

bool lock_fd(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

namespace {

Error open_error() { return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO; }

// The temporary files a writer makes next to path: ".<name>.uci-XXXXXX".
constexpr std::string_view kTempTag = ".uci-";
std::string temp_prefix(const std::string& path) { return "." + base_of(path) + std::string(kTempTag); }

}  // namespace

Error replace_file(const std::string& path, std::string_view text, mode_t mode,
                   const BeforeRename& before_rename) {
  kiv::ReplaceOptions options;
  options.mode = mode;
  options.sync = true;
  options.unique_tag = kTempTag;
  Error hook_rc = UCI_OK;
  if (before_rename) {
    options.before_rename = [&](const struct stat& made) {
      hook_rc = before_rename(made);
      return hook_rc == UCI_OK;
    };
  }
  if (kiv::replace_file(path, text, options)) {
    return UCI_OK;
  }
  return hook_rc != UCI_OK ? hook_rc : UCI_ERR_IO;
}

namespace {

// Temporary files of a package are only made under its lock: those the lock
// holder finds belong to writers killed before they renamed them.
void remove_stale_temps(const std::string& path) {
  std::string dir = dir_of(path);
  std::string prefix = temp_prefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() == prefix.size() + 6 && n.substr(0, prefix.size()) == prefix) {
      stale.emplace_back(n);
    }
  }
  ::closedir(d);
  for (const std::string& n : stale) {
    ::unlink((dir + "/" + n).c_str());
  }
}

// The commit journal, "<savedir>/.<package>.commit": written before a commit
// renames the new package file into place, removed once the change file is
// cleared. It names the new file (inode) and the change file (inode, bytes
// applied), so that whoever finds it after a killed commit can tell whether
// the package file already holds those changes.
struct Journal {
  ino_t package_ino = 0;
  dev_t package_dev = 0;
  ino_t delta_ino = 0;
  off_t delta_bytes = 0;
  uint64_t delta_hash = 0;  // of those bytes: a change file emptied and
                            // written again in place is not mistaken
};

uint64_t text_hash(std::string_view text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : text) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

std::string journal_path(const Context& ctx, std::string_view package) {
  return file_in(ctx.savedir, "." + std::string(package) + ".commit");
}

enum class JournalState { None, Broken, Read };

JournalState read_journal(const std::string& path, Journal& j) {
  std::string text;
  if (!read_file(path, text)) {
    return JournalState::None;
  }
  unsigned long long pi = 0, pd = 0, di = 0, hash = 0;
  long long n = 0;
  char end = 0;
  // The closing '.' tells a whole record from one cut short by a kill.
  if (std::sscanf(text.c_str(), "%llu %llu %llu %lld %llu%c", &pi, &pd, &di, &n, &hash, &end) != 6 ||
      end != '.' || n < 0) {
    return JournalState::Broken;
  }
  j = Journal{static_cast<ino_t>(pi), static_cast<dev_t>(pd), static_cast<ino_t>(di),
              static_cast<off_t>(n), static_cast<uint64_t>(hash)};
  return JournalState::Read;
}

Error write_journal(const std::string& path, const Journal& j) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%llu %llu %llu %lld %llu.\n",
                        static_cast<unsigned long long>(j.package_ino),
                        static_cast<unsigned long long>(j.package_dev),
                        static_cast<unsigned long long>(j.delta_ino),
                        static_cast<long long>(j.delta_bytes),
                        static_cast<unsigned long long>(j.delta_hash));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n))) ||
      ::fsync(fd.get()) != 0) {
    return UCI_ERR_IO;
  }
  return UCI_OK;
}

// How many bytes at the start of the change file (its text read from dfd)
// the package file (open as cfd, or -1: opened here) already holds; 0
// without a journal that applies.
off_t committed_bytes(const Context& ctx, std::string_view package, int cfd, int dfd,
                      std::string_view delta, bool* stale_journal) {
  Journal j;
  JournalState state = read_journal(journal_path(ctx, package), j);
  if (state != JournalState::Read) {
    *stale_journal = state == JournalState::Broken;
    return 0;
  }
  Fd own;
  if (cfd < 0) {
    own.reset(::open(config_path(ctx, package).c_str(), O_RDONLY | O_CLOEXEC));
    cfd = own.get();
  }
  struct stat pkg {}, dst {};
  bool holds = cfd >= 0 && ::fstat(cfd, &pkg) == 0 && pkg.st_ino == j.package_ino &&
               pkg.st_dev == j.package_dev && dfd >= 0 && ::fstat(dfd, &dst) == 0 &&
               dst.st_ino == j.delta_ino && static_cast<off_t>(delta.size()) >= j.delta_bytes &&
               text_hash(delta.substr(0, static_cast<size_t>(j.delta_bytes))) == j.delta_hash;
  *stale_journal = !holds;
  return holds ? j.delta_bytes : 0;
}

}  // namespace

Error lock_current(const std::string& path, int flags, mode_t create_mode, int op, Fd& out) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT && create_mode != 0) {
        Fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, create_mode));
        if (!made) {
          return UCI_ERR_IO;
        }
        continue;
      }
      return open_error();
    }
    if (!lock_fd(fd.get(), op)) {
      return UCI_ERR_IO;
    }
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) != 0) {
      return UCI_ERR_IO;
    }
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
      out = std::move(fd);
      return UCI_OK;
    }
  }
  return UCI_ERR_IO;
}

Error lock_changes(Context& ctx, std::string_view package, int cfd, bool create, Fd& out) {
  std::string path = delta_path(ctx.savedir, package);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Fd dfd;
    Error rc = lock_current(path, O_RDWR | O_APPEND, create ? 0600 : 0, LOCK_EX, dfd);
    if (rc == UCI_ERR_NOTFOUND) {
      // No change file: a journal naming one is stale, but is only removed
      // under a change file's lock (a commit may be writing a new one).
      out.reset();
      return create ? UCI_ERR_IO : UCI_OK;
    }
    if (rc != UCI_OK) {
      return rc;
    }
    std::string text;
    if (!read_fd(dfd.get(), text)) {
      return UCI_ERR_IO;
    }
    bool stale = false;
    off_t done = committed_bytes(ctx, package, cfd, dfd.get(), text, &stale);
    if (done == 0) {
      if (stale) {
        ::unlink(journal_path(ctx, package).c_str());
      }
      out = std::move(dfd);
      return UCI_OK;
    }
    // A commit was killed after renaming its package file: drop what it
    // applied, keep what was appended since, then lock the new file.
    remove_stale_temps(path);
    rc = replace_file(path, std::string_view(text).substr(static_cast<size_t>(done)), 0600);
    if (rc != UCI_OK) {
      return rc;
    }
    ::unlink(journal_path(ctx, package).c_str());
  }
  return UCI_ERR_IO;
}

namespace {

std::string real_file(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) {
    return buf;
  }
  return path;
}

int apply_extra_paths(Context& ctx, std::string_view package, Package& pkg,
                      std::vector<Change>* seen) {
  int applied = 0;
  if (ctx.sole_delta) {
    return 0;
  }
  std::string text;
  std::string own = sys_path(ctx.savedir);
  for (const std::string& dir : ctx.delta_paths) {
    if (sys_path(dir) == own) {
      continue;
    }
    if (read_file(delta_path(dir, package), text)) {
      applied += apply_delta_text(pkg, text, seen);
    }
  }
  return applied;
}

using Edit = std::function<Error(Package&, bool&)>;

// How a write treats the package: with its pending changes applied (and
// cleared), created when missing, anonymous sections written with their
// generated names.
struct WriteMode {
  bool with_pending = false;
  bool create = false;
  bool name_anonymous = false;
};

// The one write path: lock, read again, apply pending changes (when asked)
// and the edit, write and rename when anything changed, clear the change
// file. A journal makes the rename and the clearing one step.
Error locked_write(Context& ctx, std::string_view package, WriteMode mode, const Edit& edit) {
  const bool with_pending = mode.with_pending;
  const bool create = mode.create;
  bool abs = is_abs_package(package);
  std::string name = abs ? package_basename(package) : std::string(package);
  if (!valid_package_name(name)) {
    return UCI_ERR_INVAL;
  }
  std::string path = real_file(config_path(ctx, package));
  if (path.empty()) {
    return UCI_ERR_INVAL;  // outside the sandbox root
  }
  Fd cfd;
  Error rc = lock_current(path, O_RDONLY, create ? 0600 : 0, LOCK_EX, cfd);
  if (rc != UCI_OK) {
    return rc;
  }
  remove_stale_temps(path);
  Fd dfd;
  bool own_changes = with_pending && !abs;
  if (own_changes) {
    rc = lock_changes(ctx, package, cfd.get(), false, dfd);
    if (rc != UCI_OK) {
      return rc;
    }
  }
  std::string text;
  if (!read_fd(cfd.get(), text)) {
    return UCI_ERR_IO;
  }
  std::vector<Package> parsed;
  if (create) {
    // A package being replaced whole need not parse.
    parsed.emplace_back();
    parsed.back().name = name;
  } else {
    rc = parse_text(ctx, text, name, parsed);
    if (rc != UCI_OK) {
      return rc;
    }
  }
  Package& pkg = parsed.front();
  int pending = 0;
  std::string delta;
  if (own_changes) {
    pending = apply_extra_paths(ctx, package, pkg, nullptr);
    if (dfd && !read_fd(dfd.get(), delta)) {
      return UCI_ERR_IO;
    }
    pending += apply_delta_text(pkg, delta, nullptr);
  }
  bool edited = false;
  rc = edit(pkg, edited);
  if (rc != UCI_OK) {
    return rc;
  }
  if (pending == 0 && !edited) {
    return UCI_OK;
  }
  struct stat st {};
  if (::fstat(cfd.get(), &st) != 0) {
    return UCI_ERR_IO;
  }
  auto write_text = [&](const Package& p) {
    return mode.name_anonymous ? export_package(p, false, true) : format_package(p);
  };
  if (delta.empty()) {
    return replace_file(path, write_text(pkg), st.st_mode & 07777);
  }
  // Journal first, then the package, then the change file: a kill at any
  // point leaves either the old file with its changes pending, or the new
  // file with a journal telling that the changes are in it.
  struct stat dst {};
  if (::fstat(dfd.get(), &dst) != 0) {
    return UCI_ERR_IO;
  }
  std::string journal = journal_path(ctx, package);
  rc = replace_file(path, write_text(pkg), st.st_mode & 07777, [&](const struct stat& made) {
    return write_journal(journal, Journal{made.st_ino, made.st_dev, dst.st_ino,
                                          static_cast<off_t>(delta.size()), text_hash(delta)});
  });
  if (rc != UCI_OK) {
    ::unlink(journal.c_str());  // names a file that never replaced the package
    return rc;
  }
  // The change file stays, empty, as the platform's tool leaves it. Should
  // emptying it fail, the journal still tells readers what the file holds.
  if (::ftruncate(dfd.get(), 0) == 0) {
    ::unlink(journal.c_str());
  }
  return UCI_OK;
}

}  // namespace

Error load_locked(Context& ctx, std::string_view package, Package& out, int dfd,
                  std::vector<Change>* seen) {
  clear_error(ctx);
  out = Package{};
  bool abs = is_abs_package(package);
  std::string name = abs ? package_basename(package) : std::string(package);
  if (!valid_package_name(name)) {
    return UCI_ERR_INVAL;
  }
  std::string path = config_path(ctx, package);
  if (path.empty()) {
    return UCI_ERR_INVAL;  // outside the sandbox root
  }
  Fd cfd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!cfd) {
    return open_error();
  }
  struct stat st {};
  if (::fstat(cfd.get(), &st) != 0) {
    return UCI_ERR_IO;
  }
  if (!S_ISREG(st.st_mode)) {
    return UCI_ERR_NOTFOUND;
  }
  std::string text;
  if (!read_fd(cfd.get(), text)) {
    return UCI_ERR_IO;
  }
  std::vector<Package> parsed;
  Error rc = parse_text(ctx, text, name, parsed);
  if (rc != UCI_OK) {
    return rc;
  }
  out = std::move(parsed.front());
  if (!abs) {
    apply_extra_paths(ctx, package, out, seen);
    if (dfd >= 0 && read_fd(dfd, text)) {
      bool stale = false;
      off_t done = committed_bytes(ctx, package, cfd.get(), dfd, text, &stale);
      apply_delta_text(out, std::string_view(text).substr(static_cast<size_t>(done)), seen);
    }
  }
  return UCI_OK;
}

Error load_package(Context& ctx, std::string_view package, Package& out, std::vector<Change>* seen) {
  try {
    Fd dfd;
    if (!is_abs_package(package) && valid_package_name(package)) {
      Error rc = lock_current(delta_path(ctx.savedir, package), O_RDONLY, 0, LOCK_SH, dfd);
      if (rc != UCI_OK && rc != UCI_ERR_NOTFOUND) {
        return rc;
      }
    }
    return load_locked(ctx, package, out, dfd.get(), seen);
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

Error edit_direct(Context& ctx, std::string_view package,
                  const std::function<Error(Package&, bool&)>& edit) {
  return locked_write(ctx, package, WriteMode{}, edit);
}

}  // namespace detail

Error load(Context& ctx, std::string_view package, Package& out) {
  return detail::load_package(ctx, package, out, nullptr);
}

std::vector<std::string> list_packages(Context& ctx) {
  std::vector<std::string> names;
  std::string dir = sys_path(ctx.confdir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n.front() == '.' || !valid_package_name(n)) {
      continue;
    }
    struct stat st {};
    if (::stat((dir + "/" + std::string(n)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error commit(Context& ctx, std::string_view package) {
  detail::clear_error(ctx);
  if (ctx.sole_delta || detail::is_abs_package(package)) {
    return UCI_OK;
  }
  try {
    return detail::locked_write(ctx, package, {.with_pending = true, .name_anonymous = ctx.commit_names},
                                [](Package&, bool&) { return UCI_OK; });
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

Error set_commit_many(Context& ctx, std::string_view package,
                      const std::vector<std::pair<std::string, std::string>>& section_option_values) {
  detail::clear_error(ctx);
  try {
    std::vector<Ptr> ptrs;
    for (const auto& [key, value] : section_option_values) {
      Ptr ptr;
      std::string text = std::string(detail::is_abs_package(package) ? "x" : package) + "." + key;
      Error rc = parse_ptr(text, ptr);
      if (rc != UCI_OK) {
        return rc;
      }
      if (ptr.has_value || ptr.section.empty() || !detail::valid_text(value)) {
        return UCI_ERR_INVAL;
      }
      ptr.package = std::string(package);
      ptr.value = value;
      ptr.has_value = true;
      ptrs.push_back(std::move(ptr));
    }
    if (ctx.sole_delta && !detail::is_abs_package(package)) {
      for (const Ptr& p : ptrs) {
        Error rc = save_change(ctx, ChangeKind::Set, p);
        if (rc != UCI_OK) {
          return rc;
        }
      }
      return UCI_OK;
    }
    return detail::locked_write(ctx, package, {.with_pending = true}, [&](Package& pkg, bool& changed) {
      for (const Ptr& p : ptrs) {
        detail::Change c;
        Error rc = detail::resolve_change(pkg, ChangeKind::Set, p, c);
        if (rc != UCI_OK) {
          return rc;
        }
        bool one = false;
        rc = detail::apply_change(pkg, c, one);
        if (rc != UCI_OK) {
          return rc;
        }
        changed = changed || one;
      }
      return UCI_OK;
    });
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

Error set_commit(Context& ctx, std::string_view path, std::string_view value) {
  detail::clear_error(ctx);
  Ptr ptr;
  Error rc = parse_ptr(path, ptr);
  if (rc != UCI_OK) {
    return rc;
  }
  if (ptr.has_value || ptr.section.empty()) {
    return UCI_ERR_INVAL;
  }
  std::string key = ptr.section;
  if (!ptr.option.empty()) {
    key.append(".").append(ptr.option);
  }
  return set_commit_many(ctx, ptr.package, {{key, std::string(value)}});
}

Error write_package(Context& ctx, const Package& pkg) {
  detail::clear_error(ctx);
  try {
    return detail::locked_write(ctx, pkg.name, {.create = true}, [&](Package& target, bool& changed) {
      std::string name = target.name;
      target = pkg;
      target.name = name;
      changed = true;
      return UCI_OK;
    });
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

}  // namespace kiv::uci
