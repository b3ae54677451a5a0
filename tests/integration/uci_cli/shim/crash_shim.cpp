// Preload library for crash tests: counts the file system calls a program
// makes and kills it with SIGKILL just before the N-th one.
//   KIV_CRASH_AT=N        kill before call N (1-based); unset or 0: never
//   KIV_CRASH_COUNT=file  at a normal exit, write the number of calls there
//
// It defines open and open64 (and the like) side by side, so the 32-bit
// targets' large-file renaming of one to the other must be off here.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long g_calls = 0;

void step() {
  static long crash_at = [] {
    const char* v = getenv("KIV_CRASH_AT");
    return v != nullptr ? atol(v) : 0L;
  }();
  if (++g_calls == crash_at) {
    raise(SIGKILL);
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct CountAtExit {
  ~CountAtExit() {
    const char* path = getenv("KIV_CRASH_COUNT");
    if (path == nullptr) {
      return;
    }
    using OpenFn = int (*)(const char*, int, ...);
    static OpenFn real_open = next<OpenFn>("open");
    int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      char buf[32];
      int n = snprintf(buf, sizeof buf, "%ld\n", g_calls);
      if (write(fd, buf, static_cast<size_t>(n)) < 0) {
        // nothing to do in a destructor
      }
      close(fd);
    }
  }
} g_count_at_exit;

}  // namespace

#define SHIM_OPEN(NAME)                                                     \
  extern "C" int NAME(const char* path, int flags, ...) {                   \
    mode_t mode = 0;                                                        \
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {                             \
      va_list ap;                                                           \
      va_start(ap, flags);                                                  \
      mode = static_cast<mode_t>(va_arg(ap, int));                          \
      va_end(ap);                                                           \
    }                                                                       \
    step();                                                                 \
    static auto real = next<int (*)(const char*, int, ...)>(#NAME);         \
    return real(path, flags, mode);                                         \
  }

SHIM_OPEN(open)
SHIM_OPEN(open64)

#define SHIM(RET, NAME, PARAMS, ARGS)                        \
  extern "C" RET NAME PARAMS {                              \
    step();                                                  \
    static auto real = next<RET(*) PARAMS>(#NAME);           \
    return real ARGS;                                        \
  }

SHIM(int, mkostemp, (char* tmpl, int flags), (tmpl, flags))
SHIM(int, mkostemp64, (char* tmpl, int flags), (tmpl, flags))
SHIM(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
SHIM(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
SHIM(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off64_t off), (fd, buf, n, off))
SHIM(int, rename, (const char* from, const char* to), (from, to))
SHIM(int, unlink, (const char* path), (path))
SHIM(int, fsync, (int fd), (fd))
SHIM(int, fchmod, (int fd, mode_t mode), (fd, mode))
SHIM(int, ftruncate, (int fd, off_t len), (fd, len))
SHIM(int, ftruncate64, (int fd, off64_t len), (fd, len))
SHIM(int, flock, (int fd, int op), (fd, op))
SHIM(int, mkdir, (const char* path, mode_t mode), (path, mode))
