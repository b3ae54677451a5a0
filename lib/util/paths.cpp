// Sandbox root resolution and small whole-file helpers.
#include "kiv/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv/fd.h"

namespace kiv {

// Returns $KIV_ROOT with trailing slashes removed, though a lone "/" is kept; an unset or empty
// variable gives "", meaning no sandbox.
std::string sandbox_root() {
  const char* root = std::getenv("KIV_ROOT");
  if (root == nullptr || *root == '\0') {
    return {};
  }
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') {
    r.pop_back();
  }
  return r;
}

// Resolves repeated slashes, "." and ".." on the text alone, without touching the file system:
// "/a//b/../c/." gives "/a/c". A relative path, or ".." above the root, fails.
bool normalise_path(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty() || path.front() != '/') {
    return false;
  }
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') {
      ++i;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (out.empty()) {
        return false;  // above "/"
      }
      // out always starts with '/', so rfind finds one; popping "/a" leaves "", which the end
      // turns into "/".
      out.resize(out.rfind('/'));
      continue;
    }
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) {
    out.push_back('/');
  }
  return true;
}

// Places an absolute path under the sandbox root: with root /sb, "/proc/net/route" becomes
// "/sb/proc/net/route". A path already under the root comes back normalised, not prefixed twice,
// and a path climbing above "/" yields "".
std::string sys_path(std::string_view path) {
  std::string root = sandbox_root();
  if (root.empty() || path.empty() || path.front() != '/') {
    return std::string(path);
  }
  std::string clean;
  if (!normalise_path(path, clean)) {
    return {};
  }
  std::string clean_root;
  if (!normalise_path(root, clean_root)) {
    // A relative root, or one climbing above "/", is used as given.
    clean_root = root;
  }
  if (clean_root == "/") {
    return clean;
  }
  if (clean.size() >= clean_root.size() && clean.compare(0, clean_root.size(), clean_root) == 0 &&
      (clean.size() == clean_root.size() || clean[clean_root.size()] == '/')) {
    return clean;
  }
  std::string out;
  out.reserve(clean_root.size() + clean.size());
  out.append(clean_root);
  if (clean != "/") {
    out.append(clean);
  }
  return out;
}

// Creates each prefix that ends at a '/', then the whole path, accepting ones that already exist:
// "/a/b" makes "/a/" and then "/a/b". Returns 0 only if the result is a directory, otherwise -1.
int make_dirs(const std::string& dir) {
  if (dir.empty()) {
    return -1;
  }
  std::string partial;
  partial.reserve(dir.size());
  for (size_t i = 0; i < dir.size(); ++i) {
    partial.push_back(dir[i]);
    if ((dir[i] == '/' && i > 0) || i + 1 == dir.size()) {
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        return -1;
      }
    }
  }
  struct stat st {};
  return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

}  // namespace kiv
