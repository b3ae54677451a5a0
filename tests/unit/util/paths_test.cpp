// sys_path keeps every absolute path inside the sandbox root: "." and ".."
// are resolved before the root is put in front, and a path climbing above
// "/" names no file.
#include <gtest/gtest.h>

#include "kiv/paths.h"
#include "sandbox.h"

namespace {

TEST(SysPath, ResolvesDotsLexicallyAndRefusesLeavingTheRoot) {
  kiv::test::Sandbox sb;
  const std::string r = sb.root();
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"/etc/config/net", r + "/etc/config/net"},
      {"/tmp/./x//y/", r + "/tmp/x/y"},
      {"/tmp/a/../b", r + "/tmp/b"},
      {"/tmp/../../x", ""},
      {"/../outside/pwned", ""},
      {"/..", ""},
      {"/", r},
      {"/a/..", r},
      {r + "/etc/ver", r + "/etc/ver"},
      {r + "/../outside", r + "/tmp/outside"},  // resolved first, then rooted
      {r + "/x/../../../..", ""},
      {"relative/../x", "relative/../x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kiv::sys_path(row.in), row.out) << row.in;
  }
}

}  // namespace
