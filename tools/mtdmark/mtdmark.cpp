// mtdmark <text>: writes a mark of at most 8 characters into flash
// partition 2 at a fixed offset (MTDMARK_OFFSET; two builds of the tool
// differ only in it).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kiv/fd.h"
#include "kiv/paths.h"

#ifndef MTDMARK_OFFSET
#define MTDMARK_OFFSET 448  // 0x1C0
#endif

namespace {

constexpr off_t kMarkOffset = MTDMARK_OFFSET;
constexpr size_t kMaxMarkLength = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1] == nullptr || std::strlen(argv[1]) > kMaxMarkLength) {
    std::printf("argv[1] error, exit(1)\n");
    return 1;
  }
  const std::string path = kiv::sys_path("/dev/mtdblock2");
  kiv::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    std::printf("Open mtd error\n");
    return 1;
  }
  const size_t len = std::strlen(argv[1]);
  ssize_t written = -1;
  if (::lseek(fd.get(), kMarkOffset, SEEK_SET) == kMarkOffset) {
    do {
      written = ::write(fd.get(), argv[1], len);
    } while (written < 0 && errno == EINTR);
  }
  std::printf("w_len is %d\n", static_cast<int>(written));
  // A mark that did not reach the flash whole is a failure, not a success.
  if (written != static_cast<ssize_t>(len) || ::fsync(fd.get()) != 0) {
    return 1;
  }
  return 0;
}
