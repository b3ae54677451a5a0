/*
 * Writes whole buffers despite short writes, interruptions and non-blocking descriptors, reads
 * whole files, and replaces a file by writing a temporary beside it and renaming it over the
 * target. The temporary is either the path plus a fixed suffix or a hidden mkostemp name in the
 * same directory, and it is unlinked on any failure before the rename.
 */
#include "kiv/file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "kiv/fd.h"

namespace kiv {
namespace {

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // For example "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the temporary for path; its name goes to tmp.
Fd open_temporary(const std::string& path, const ReplaceOptions& options, std::string& tmp) {
  if (options.unique_tag.empty()) {
    tmp = path + std::string(options.temp_suffix);
    return Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
  }
  // Staying in the target's directory keeps rename() on one filesystem; "/etc/x" with tag ".t"
  // gives "/etc/.x.tXXXXXX".
  tmp = dir_of(path) + "/." + base_of(path) + std::string(options.unique_tag) + "XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  // mkostemp creates the file with mode 0600, so the requested mode is set explicitly.
  if (fd && ::fchmod(fd.get(), options.mode) != 0) {
    ::unlink(tmp.c_str());
    fd.reset();
  }
  return fd;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits up to 100 ms for room on a non-blocking descriptor, then tries the write again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    // A zero-byte write counts as failure so the loop cannot spin forever.
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  std::string tmp;
  Fd fd = open_temporary(path, options, tmp);
  if (!fd) {
    return false;
  }
  Cleanup drop([&] { ::unlink(tmp.c_str()); });
  if (!write_all(fd.get(), data) || (options.sync && ::fsync(fd.get()) != 0)) {
    return false;
  }
  if (options.before_rename) {
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0 || !options.before_rename(made)) {
      return false;
    }
  }
  // close() is checked before the rename because a deferred write error can surface there;
  // release() keeps Fd from closing it twice.
  if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    return false;
  }
  drop.cancel();
  return true;
}

bool read_file(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A read error ends the loop like end of file, and true is still returned with whatever was
    // read.
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kiv
