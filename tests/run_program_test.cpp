// The POSIX program runner of the tests: what a child starts with and how its end is reported.
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

zt_test::ProgramResult shell(const std::string& script, zt_test::ProgramOptions options = {}) {
  options.args = {"-c", script};
  return zt_test::run_program("/bin/sh", options);
}

TEST(RunProgram, EnvironmentDirectoryInputAndOutputs) {
  zt_test::TempDir dir("runprog");
  zt_test::ScopedEnv env({{"ZT_RUN_KEPT", "kept"}, {"ZT_RUN_GONE", "gone"}});
  zt_test::ProgramOptions options;
  options.env = {{"ZT_RUN_SET", "a b=c"}, {"ZT_RUN_GONE", std::nullopt}};
  options.cwd = dir.path();
  options.stdin_text = std::string(200000, 'x') + "\nend\n";
  const auto r = shell(
      "echo \"$ZT_RUN_KEPT|$ZT_RUN_SET|${ZT_RUN_GONE-unset}\"; pwd -P; wc -c; echo oops >&2; exit 3",
      options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "kept|a b=c|unset\n" + std::filesystem::canonical(dir.path()).string() +
                       "\n200005\n");
  EXPECT_EQ(r.err, "oops\n");
  // This process is unchanged.
  EXPECT_EQ(std::getenv("ZT_RUN_SET"), nullptr);
  EXPECT_STREQ(std::getenv("ZT_RUN_GONE"), "gone");
}

TEST(RunProgram, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // The runner ignores SIGPIPE for itself; the child must not inherit that. (The C library
  // keeps its own two internal signals, which it sets up anew in every program.)
  const auto r =
      zt_test::run_program("/bin/grep", {.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.out;
  EXPECT_EQ(blocked, 0u) << r.out;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << r.out;  // no standard signal ignored
}

TEST(RunProgram, FailuresToStartAndTimeOut) {
  zt_test::TempDir dir("runprog");
  EXPECT_EQ(zt_test::run_program(dir / "missing", {}).exit_code, 127);
  EXPECT_EQ(shell("exit 0", {.cwd = dir / "no-such-dir"}).exit_code, 126);
  const auto slow = shell("exec sleep 30", {.timeout_seconds = 0.5});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, 137);
}

}  // namespace
