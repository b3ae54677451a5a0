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

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

Error open_error() { return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO; }

// Opens and locks the file that is at path now; retries when a concurrent
// writer renamed a new file over the one locked.
Error lock_package_file(const std::string& path, bool create, Fd& out) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT && create) {
        Fd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!made) {
          return UCI_ERR_IO;
        }
        continue;
      }
      return open_error();
    }
    if (!lock_fd(fd.get(), LOCK_EX)) {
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

std::string real_file(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) {
    return buf;
  }
  return path;
}

// Writes text next to path and renames it over path, with the given mode.
Error replace_file(const std::string& path, std::string_view text, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".uci-XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) {
    return UCI_ERR_IO;
  }
  Fd fd(raw);
  Cleanup drop([&] { ::unlink(tmp.c_str()); });
  if (!write_all(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    return UCI_ERR_IO;
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return UCI_ERR_IO;
  }
  drop.cancel();
  return UCI_OK;
}

int apply_pending(Context& ctx, std::string_view package, Package& pkg, int savedir_fd,
                  std::vector<Change>* seen) {
  int applied = 0;
  std::string text;
  if (!ctx.sole_delta) {
    std::string own = sys_path(ctx.savedir);
    for (const std::string& dir : ctx.delta_paths) {
      if (sys_path(dir) == own) {
        continue;
      }
      if (read_file(delta_path(dir, package), text)) {
        applied += apply_delta_text(pkg, text, seen);
      }
    }
  }
  if (savedir_fd >= 0 && read_fd(savedir_fd, text)) {
    applied += apply_delta_text(pkg, text, seen);
  }
  return applied;
}

using Edit = std::function<Error(Package&, bool&)>;

// The one write path: lock, read again, apply pending changes (when asked)
// and the edit, write and rename when anything changed, empty the change file.
Error locked_write(Context& ctx, std::string_view package, bool with_pending, bool create,
                   const Edit& edit) {
  bool abs = is_abs_package(package);
  std::string name = abs ? package_basename(package) : std::string(package);
  if (!valid_package_name(name)) {
    return UCI_ERR_INVAL;
  }
  std::string path = real_file(config_path(ctx, package));
  Fd cfd;
  Error rc = lock_package_file(path, create, cfd);
  if (rc != UCI_OK) {
    return rc;
  }
  Fd dfd;
  if (with_pending && !abs) {
    dfd.reset(::open(delta_path(ctx.savedir, package).c_str(), O_RDWR | O_CLOEXEC));
    if (dfd && !lock_fd(dfd.get(), LOCK_EX)) {
      return UCI_ERR_IO;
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
  if (with_pending && !abs) {
    pending = apply_pending(ctx, package, pkg, dfd.get(), nullptr);
  }
  bool changed = pending > 0;
  bool edited = false;
  rc = edit(pkg, edited);
  if (rc != UCI_OK) {
    return rc;
  }
  if (!changed && !edited) {
    return UCI_OK;
  }
  struct stat st {};
  if (::fstat(cfd.get(), &st) != 0) {
    return UCI_ERR_IO;
  }
  rc = replace_file(path, format_package(pkg), st.st_mode & 07777);
  if (rc != UCI_OK) {
    return rc;
  }
  if (dfd && pending > 0 && ::ftruncate(dfd.get(), 0) != 0) {
    return UCI_ERR_IO;
  }
  return UCI_OK;
}

}  // namespace

Error load_package(Context& ctx, std::string_view package, Package& out, std::vector<Change>* seen) {
  clear_error(ctx);
  out = Package{};
  try {
    bool abs = is_abs_package(package);
    std::string name = abs ? package_basename(package) : std::string(package);
    if (!valid_package_name(name)) {
      return UCI_ERR_INVAL;
    }
    Fd dfd;
    if (!abs) {
      dfd.reset(::open(delta_path(ctx.savedir, package).c_str(), O_RDONLY | O_CLOEXEC));
      if (dfd) {
        lock_fd(dfd.get(), LOCK_SH);
      }
    }
    Fd cfd(::open(config_path(ctx, package).c_str(), O_RDONLY | O_CLOEXEC));
    if (!cfd) {
      return open_error();
    }
    std::string text;
    if (!read_fd(cfd.get(), text)) {
      return UCI_ERR_IO;
    }
    cfd.reset();
    std::vector<Package> parsed;
    Error rc = parse_text(ctx, text, name, parsed);
    if (rc != UCI_OK) {
      return rc;
    }
    out = std::move(parsed.front());
    if (!abs) {
      apply_pending(ctx, package, out, dfd.get(), seen);
    }
    return UCI_OK;
  } catch (const std::bad_alloc&) {
    return UCI_ERR_MEM;
  }
}

Error write_changes(Context& ctx, std::string_view package, const std::vector<Change>& changes,
                    bool with_pending) {
  return locked_write(ctx, package, with_pending, false, [&](Package& pkg, bool& changed) {
    for (Change c : changes) {
      bool one = false;
      Error rc = apply_change(pkg, c, one);
      if (rc != UCI_OK) {
        return rc;
      }
      changed = changed || one;
    }
    return UCI_OK;
  });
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
    return detail::locked_write(ctx, package, true, false,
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
    return detail::locked_write(ctx, package, true, false, [&](Package& pkg, bool& changed) {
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
    return detail::locked_write(ctx, pkg.name, false, true, [&](Package& target, bool& changed) {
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
