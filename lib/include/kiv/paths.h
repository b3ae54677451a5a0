// Sandbox root: every absolute path of the system goes through sys_path().
#pragma once
#include <string>
#include <string_view>

#include "kiv/file.h"  // read_file, for the callers of sys_path

namespace kiv {

// The directory named by $KIV_ROOT, or "" when unset or empty.
std::string sandbox_root();

// Resolves an absolute system path ("/tmp/x", "/etc/config/kiv_dtu",
// "/dev/ttyS0") under the sandbox root, "." and ".." resolved lexically
// first. A path whose ".." would climb above "/" leaves the root: the result
// is "" (which names no file). A relative path, or any path when no root is
// set, is returned unchanged. A path that already lies under the root is not
// prefixed twice.
std::string sys_path(std::string_view path);

// Resolves "." and ".." of an absolute path lexically and removes repeated
// and trailing slashes; false for a relative path or one climbing above "/".
bool normalise_path(std::string_view path, std::string& out);

// Creates a directory and its parents (mode 0755); 0 on success, -1 otherwise.
int make_dirs(const std::string& dir);

}  // namespace kiv
