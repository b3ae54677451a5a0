/*
 * Checks three utilities against a sandbox: sys_path puts the sandbox root in front of absolute
 * paths, run_program runs a program directly with its arguments, and KIV_LOG writes a line to the
 * sandbox's /var/log. For run_program, the tests cover the exit status, a program that cannot
 * start, a timeout, a cap on captured output and text fed to standard input. For KIV_LOG, a
 * registered secret is masked in the line it writes.
 */
#include <gtest/gtest.h>

#include "kiv/log.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "sandbox.h"

namespace {

TEST(SysPath, ResolvesAbsolutePathsUnderTheRootOnly) {
  kiv::test::Sandbox sb;
  // Only absolute paths get the root in front; a relative path is returned unchanged.
  EXPECT_EQ(kiv::sys_path("/tmp/kiv_info"), sb.root() + "/tmp/kiv_info");
  EXPECT_EQ(kiv::sys_path("relative/x"), "relative/x");
  // A path already inside the sandbox is not prefixed twice.
  EXPECT_EQ(kiv::sys_path(sb.root() + "/etc/ver"), sb.root() + "/etc/ver");
}

TEST(SysPath, UnsetRootLeavesPathsAlone) {
  // The root is saved before KIV_ROOT is unset and put back afterwards. If it was empty, the
  // variable stays unset.
  std::string saved = kiv::sandbox_root();
  ::unsetenv("KIV_ROOT");
  EXPECT_EQ(kiv::sys_path("/dev/ttyS0"), "/dev/ttyS0");
  if (!saved.empty()) ::setenv("KIV_ROOT", saved.c_str(), 1);
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // Every shell metacharacter appears here. printf prints the text unchanged only if no shell
  // reads it.
  const std::string nasty = "a'b;reboot $(id) `id` \"q\" \\";
  auto r = kiv::run_program({"printf", "%s", nasty});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, nasty);
}

TEST(RunProgram, ReportsExitStatusMissingProgramAndTimeout) {
  EXPECT_EQ(kiv::run_program({"sh", "-c", "exit 3"}).status, 3);
  // A program that cannot be found reports started false, not an exit status.
  auto missing = kiv::run_program({"no-such-program-kiv"});
  EXPECT_FALSE(missing.started);

  kiv::RunOptions opt;
  opt.timeout_ms = 200;
  // After 200 ms the program is ended before echo runs, so nothing is captured.
  auto slow = kiv::run_program({"sh", "-c", "sleep 5; echo late"}, opt);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.output, "");
}

TEST(RunProgram, CapsCapturedOutputAndFeedsInput) {
  kiv::RunOptions opt;
  opt.max_output = 10;
  // yes would give 100000 bytes, but only the first 10 are kept.
  auto r = kiv::run_program({"sh", "-c", "yes | head -c 100000"}, opt);
  EXPECT_EQ(r.output.size(), 10u);

  kiv::RunOptions in;
  in.input = "hello\n";
  EXPECT_EQ(kiv::run_program({"cat"}, in).output, "hello\n");
}

TEST(LogWrite, MirrorsLinesAndMasksRegisteredSecrets) {
  kiv::test::Sandbox sb;
  kiv::log_register_secret("s3cretpw");
  // The log file is named after the tag. The eight-character secret appears as six asterisks, so
  // the mask does not show the secret's length.
  KIV_LOG("KIV_TEST", 6, "login with %s done", "s3cretpw");
  kiv::log_clear_secrets();
  std::string log = sb.read("/var/log/KIV_TEST.log");
  EXPECT_NE(log.find("][" ), std::string::npos);
  EXPECT_NE(log.find("]: login with ****** done\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cretpw"), std::string::npos);
  // Each line must begin with the name of the source file that logged it, in brackets.
  EXPECT_EQ(log.rfind("[paths_process_test.cpp][", 0), 0u) << log;
}

}  // namespace
