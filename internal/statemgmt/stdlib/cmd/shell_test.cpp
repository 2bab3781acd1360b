/*
 * Runs real /bin/sh scripts through RunShell and checks both halves of its result: the
 * CommandOutcome with exit code, streams and time-out flag, and the separate Error. Scripts are
 * built by Sh, and a test then overrides only the fields it is about. A non-zero exit or a death
 * by signal leaves the Error empty, while a time-out, a cancellation or a failed start sets it;
 * each of these except the plain non-zero exit gives exit_code -1.
 */
#include "internal/statemgmt/stdlib/cmd/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::cmd {
namespace {

using testsupport::TempDir;

// Empty streams are left out of the text and quotes inside a stream are escaped. The length limit
// is 200 characters: 200 are shown whole, while 250 become 197 plus "...", which is 200 again.
TEST(OutcomeText, ShowsExitTimeoutAndTrimmedShortenedStreams) {
  std::string long_out(250, 'x');
  struct Case {
    CommandOutcome o;
    std::string text;
  };
  const Case cases[] = {
      {{0, "", "", false}, "exit=0"},
      {{2, "  hello\n", "", false}, "exit=2 stdout=\"hello\""},
      {{1, "", "bad \"thing\"\n", false}, "exit=1 stderr=\"bad \\\"thing\\\"\""},
      {{-1, "partial", "", true}, "exit=-1 (timed out) stdout=\"partial\""},
      {{0, std::string(200, 'y'), "", false}, "exit=0 stdout=\"" + std::string(200, 'y') + "\""},
      {{0, long_out, "", false}, "exit=0 stdout=\"" + std::string(197, 'x') + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(OutcomeText(c.o), c.text);
}

// Fills in only the shell and the script, so every other ShellRun field keeps its default.
ShellRun Sh(std::string script) {
  ShellRun r;
  r.shell = "/bin/sh";
  r.script = std::move(script);
  return r;
}

TEST(RunShell, CapturesStreamsSeparatelyWithExitCode) {
  auto [o, err] = RunShell(context::Context(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.stdout_text, "out\n");
  EXPECT_EQ(o.stderr_text, "err\n");
  EXPECT_FALSE(o.timed_out);
}

TEST(RunShell, WorkingDirectoryAndEnvironmentReplaceInherited) {
  TempDir dir;
  auto r = Sh("pwd; echo \"$HOME|$ZELTRA_X\"");
  r.cwd = dir.path();
  // The blank and the second '=' in the value show that it reaches the shell unsplit.
  r.env = {{"HOME", "/declared"}, {"ZELTRA_X", "a b=c"}};
  auto [o, err] = RunShell(context::Context(), r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.stdout_text, dir.path() + "\n/declared|a b=c\n");
}

TEST(RunShell, EachStreamIsCappedAndMarkedOnlyWhenCut) {
  // Bytes written to standard output and error, and whether each ends up cut.
  struct Case {
    size_t out_bytes, err_bytes;
  };
  const Case cases[] = {
      {70000, 5},                  // far beyond the pipe buffer: the shell must not block
      {kOutputCap, 0},             // exactly the cap loses nothing
      {kOutputCap + 1, kOutputCap + 1},
      {3, 300000},
  };
  // The redirect follows tr, the last command of the pipeline, so ">&2" sends the generated bytes
  // themselves to standard error.
  auto gen = [](size_t n, char c, const char* redirect) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + std::string(1, c) + " " + redirect;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.out_bytes) + "/" + std::to_string(c.err_bytes));
    auto [o, err] = RunShell(context::Context(), Sh(gen(c.out_bytes, 'a', "") + "; " + gen(c.err_bytes, 'e', ">&2")));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(o.exit_code, 0);
    // The marker comes on top of the cap: kOutputCap + 1 bytes lose one byte and gain the marker
    // line, so a cut stream is longer than kOutputCap.
    auto want = [](size_t n, char ch) {
      if (n <= kOutputCap) return std::string(n, ch);
      return std::string(kOutputCap, ch) + "\n[output truncated]";
    };
    EXPECT_EQ(o.stdout_text, want(c.out_bytes, 'a'));
    EXPECT_EQ(o.stderr_text, want(c.err_bytes, 'e'));
  }
}

TEST(RunShell, TimeOutKillsTheShell) {
  // exec: the shell killed at the time-out is the sleep itself, so nothing
  // of the test outlives it.
  auto r = Sh("echo started; exec sleep 3");
  // One second falls well inside the three-second sleep, and the echo before it shows that output
  // written before the kill is kept.
  r.timeout_seconds = 1;
  r.drain_grace = std::chrono::milliseconds(100);
  auto [o, err] = RunShell(context::Context(), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "command timed out after 1s");
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.stdout_text, "started\n");
}

TEST(RunShell, AnEarlierCallerDeadlineCountsAsTheTimeOut) {
  // The 200 ms deadline ends the run, yet the expected message names the run's own limit, 1m0s,
  // since Sh leaves timeout_seconds at its default.
  auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::milliseconds(200));
  auto r = Sh("exec sleep 3");
  r.drain_grace = std::chrono::milliseconds(100);
  auto [o, err] = RunShell(ctx, r);
  // Called only after the run, so that the deadline and not a cancellation is what ended it.
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "command timed out after 1m0s");
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
}

TEST(RunShell, CallerCancellationIsNotATimeOut) {
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the run starts, so the outcome does not depend on how fast the script is.
  cancel();
  auto [o, err] = RunShell(ctx, Sh("true"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_code, -1);
}

TEST(RunShell, ABackgroundJobHoldingThePipesDoesNotHoldTheRun) {
  // The sleep inherits both output streams and would keep them open for two seconds after the
  // shell has ended. Its pid goes to standard error, which leaves standard output to the
  // foreground text.
  auto r = Sh("sleep 2 & echo $! >&2; echo foreground");
  r.drain_grace = std::chrono::milliseconds(100);
  auto [o, err] = RunShell(context::Context(), r);
  // The background job is the test's own to end.
  pid_t job = std::atoi(o.stderr_text.c_str());
  // Must precede the assertions, because a failing ASSERT returns at once and would leave the job
  // running. atoi gives 0 when no pid was printed, and kill with 0 would signal the test's own
  // process group.
  if (job > 1) ::kill(job, SIGKILL);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.stdout_text, "foreground\n");
  EXPECT_GT(job, 1);
}

TEST(RunShell, SignalledShellReportsMinusOne) {
  auto [o, err] = RunShell(context::Context(), Sh("kill -9 $$"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_FALSE(o.timed_out);
}

TEST(RunShell, StartFailuresNameSetupOrExec) {
  TempDir dir;
  // Mode 0644 makes one file serve two cases: a shell that may not be executed and a working
  // directory that is not a directory.
  std::string noexec = dir.WriteFile("noexec", "#!/bin/sh\n", 0644);
  struct Case {
    std::string shell, cwd, error;
  };
  // In these cases a missing path is reported as "exec setup", while a path that exists but cannot
  // be used is reported as "exec".
  const Case cases[] = {
      {"/bin/sh", dir.Join("missing"), "exec setup: chdir " + dir.Join("missing") + ": no such file or directory"},
      {dir.Join("nosh"), "", "exec setup: fork/exec " + dir.Join("nosh") + ": no such file or directory"},
      {noexec, "", "exec: fork/exec " + noexec + ": permission denied"},
      {"/bin/sh", noexec, "exec: chdir " + noexec + ": not a directory"},
  };
  for (const auto& c : cases) {
    // The script and the environment value both contain "secret", so the search at the end covers
    // a leak of either into the message.
    auto r = Sh("echo secret-script");
    r.shell = c.shell;
    r.cwd = c.cwd;
    r.env = {{"TOKEN", "secret-value"}};
    auto [o, err] = RunShell(context::Context(), r);
    ASSERT_TRUE(err) << c.shell;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(o.exit_code, -1);
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::cmd
