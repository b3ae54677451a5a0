// Whole-file replacement: a reader sees the old or the new file, the
// temporary never stays behind, the permissions are those asked for.
#include "kiv/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "kiv/fd.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory inside the sandbox and a known umask of 022.
class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sb_.path("/tmp/files");
    fs::create_directories(dir_);
    // umask returns the previous mask; it is kept so TearDown can restore it, because the
    // process-wide mask would otherwise carry over into later tests.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string at(const char* name) const { return dir_ + "/" + name; }
  std::string read(const std::string& path) const {
    std::string text;
    EXPECT_TRUE(kiv::read_file(path, text)) << path;
    return text;
  }
  mode_t mode_of(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the directory other than the given file.
  std::vector<std::string> others(const char* name) const {
    std::vector<std::string> out;
    // An empty result means no temporary was left beside the file.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != name) out.push_back(e.path().filename().string());
    }
    return out;
  }

  kiv::test::Sandbox sb_;
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ReplaceFile, WritesNewAndReplacesOldLeavingNoTemporary) {
  const std::string path = at("state");
  ASSERT_TRUE(kiv::replace_file(path, "first\n"));
  EXPECT_EQ(read(path), "first\n");
  // The explicit length 8 keeps the NUL and what follows it, so this checks that contents are not
  // cut at an embedded NUL.
  ASSERT_TRUE(kiv::replace_file(path, std::string("with\0nul", 8)));
  EXPECT_EQ(read(path), std::string("with\0nul", 8));
  ASSERT_TRUE(kiv::replace_file(path, ""));
  EXPECT_EQ(read(path), "");
  EXPECT_TRUE(others("state").empty());
}

TEST_F(ReplaceFile, ModeFollowsTheUmaskWithAFixedTemporaryAndIsExactWithAUniqueOne) {
  ::umask(077);
  kiv::ReplaceOptions fixed;
  fixed.mode = 0644;
  ASSERT_TRUE(kiv::replace_file(at("fixed"), "x", fixed));
  // The fixed temporary is subject to the umask: 0644 with umask 077 leaves 0644 & ~077 = 0600.
  // The unique temporary below keeps 0640 exactly under the same umask.
  EXPECT_EQ(mode_of(at("fixed")), 0600u);

  kiv::ReplaceOptions unique;
  unique.mode = 0640;
  unique.unique_tag = ".uci-";
  unique.sync = true;
  ASSERT_TRUE(kiv::replace_file(at("exact"), "y", unique));
  EXPECT_EQ(mode_of(at("exact")), 0640u);
  EXPECT_EQ(read(at("exact")), "y");
}

TEST_F(ReplaceFile, TheTemporaryIsNamedAsAsked) {
  std::string seen;
  kiv::ReplaceOptions opts;
  opts.temp_suffix = ".trim";
  // The hook runs while the temporary exists, so listing the directory here shows the temporary's
  // name.
  opts.before_rename = [&](const struct stat&) {
    for (const auto& name : others("log")) seen += name + ";";
    return true;
  };
  ASSERT_TRUE(kiv::replace_file(at("log"), "a", opts));
  EXPECT_EQ(seen, "log.trim;");

  seen.clear();
  opts.unique_tag = ".uci-";
  ASSERT_TRUE(kiv::replace_file(at("log"), "b", opts));
  // With a unique tag the name is a dot, the target name and the tag, followed by exactly six
  // characters, the length of the XXXXXX pattern.
  EXPECT_EQ(seen.rfind(".log.uci-", 0), 0u) << seen;
  EXPECT_EQ(seen.size(), std::string(".log.uci-XXXXXX;").size()) << seen;
  EXPECT_TRUE(others("log").empty());
}

TEST_F(ReplaceFile, AFailureKeepsTheOldFileAndRemovesTheTemporary) {
  const std::string path = at("kept");
  ASSERT_TRUE(kiv::replace_file(path, "old"));

  kiv::ReplaceOptions refuse;
  off_t size_seen = -1;
  // Returning false aborts the replace; the stat passed in describes the written temporary, 5
  // bytes for "newer".
  refuse.before_rename = [&](const struct stat& st) {
    size_seen = st.st_size;
    return false;
  };
  // The refusal is checked with both the fixed and the unique temporary, and each must be cleaned
  // up.
  for (std::string_view tag : {std::string_view{}, std::string_view{".uci-"}}) {
    refuse.unique_tag = tag;
    EXPECT_FALSE(kiv::replace_file(path, "newer", refuse));
    EXPECT_EQ(size_seen, 5);
    EXPECT_EQ(read(path), "old");
    EXPECT_TRUE(others("kept").empty());
  }

  // The rename fails: the path is a non-empty directory.
  fs::create_directories(at("busy") + std::string("/inside"));
  EXPECT_FALSE(kiv::replace_file(at("busy"), "x"));
  // Only the directory busy remains beside kept; no temporary of busy was left.
  EXPECT_EQ(others("kept").size(), 1u) << "only the directory remains beside the file";

  // No directory to write the temporary in.
  EXPECT_FALSE(kiv::replace_file(at("missing/file"), "x"));
}

TEST(WriteAll, WaitsOnANonBlockingDescriptorUntilEverythingIsWritten) {
  int p[2];
  // The pipe is non-blocking, so once its buffer is full, write_all must wait for room rather than
  // treat the short write as an error.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  kiv::Fd rd(p[0]), wr(p[1]);
  const std::string data(512 * 1024, 'z');  // more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < data.size()) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else {
        // An empty non-blocking pipe makes read fail, so the reader sleeps briefly and retries
        // until every byte has arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  EXPECT_TRUE(kiv::write_all(wr.get(), data));
  reader.join();
  EXPECT_EQ(got, data);
  rd.reset();
  // SIGPIPE is ignored so that writing to a pipe with no reader returns an error instead of
  // killing the test process; the old handler is restored afterwards.
  auto* old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(kiv::write_all(wr.get(), "x")) << "the reader has gone";
  std::signal(SIGPIPE, old);
}

TEST(ReadFile, ReadsWholeOrReportsAMissingFile) {
  kiv::test::Sandbox sb;
  // text starts non-empty, so the equality after the successful read shows that read_file replaces
  // the content rather than appending to it.
  std::string text = "stale";
  EXPECT_FALSE(kiv::read_file(sb.path("/tmp/none"), text));
  const std::string big(100000, 'q');
  sb.write("/tmp/big", big);
  ASSERT_TRUE(kiv::read_file(sb.path("/tmp/big"), text));
  EXPECT_EQ(text, big);
}

}  // namespace
