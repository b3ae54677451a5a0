// Whole files. replace_file writes a temporary file in the same directory and
// renames it over the path, so a reader sees the old file or the new one,
// never half of one; on any failure the temporary is removed and the old file
// stays. Paths are used as given (resolve system paths with sys_path first).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace kiv {

struct ReplaceOptions {
  // Permissions of the new file. With a fixed temporary name they are
  // reduced by the umask, as open() does; with a unique name they are set
  // exactly.
  mode_t mode = 0644;
  // fsync before the rename: the new contents survive a power cut.
  bool sync = false;
  // The temporary is path + temp_suffix, truncated if it exists ...
  std::string_view temp_suffix = ".tmp";
  // ... unless unique_tag is set: then it is ".<name><unique_tag>XXXXXX"
  // beside the file, made new for each writer (mkstemp).
  std::string_view unique_tag = {};
  // Last check before the rename, given the written temporary's status;
  // false keeps the old file.
  std::function<bool(const struct stat&)> before_rename = {};
};

// true when the new contents are in place.
bool replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// Reads a whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string& out);

// Writes all of data, resuming after a signal; on a non-blocking descriptor
// it waits until the descriptor takes more. false on an error.
bool write_all(int fd, std::string_view data);

}  // namespace kiv
