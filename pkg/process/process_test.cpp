/*
 * Runs real child processes, mostly short shell scripts, and checks what comes back: exit status,
 * captured output, start errors, cancellation and stopping; PATH lookup and a fake runner follow
 * at the end. Most tests build a Command, hand it to MustRun for a run to completion or to
 * MustStart for a live handle, and compare the Outcome. Where timing matters, the script creates a
 * marker file once it is set up, and CancelOnceExists or AwaitFile polls for that file before the
 * child is signalled. Scripts that leave a grandchild behind report its pid, so the test can probe
 * it and end it.
 */
#include "pkg/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/tempdir.h"

namespace zeltra::process {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// The whole script is one argument after -c, so redirections and background jobs are the shell's
// work. The absolute path keeps PATH lookup out of it. The output mode stays at its default, which
// merges both streams into `out`.
Command Sh(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

// A non-zero exit or a death by signal still counts as ok here; only an error in place of an
// Outcome fails the test. That failure is non-fatal, and the default Outcome lets the caller's
// remaining checks run.
Outcome MustRun(const Command& cmd, const context::Context& ctx = context::Context::Background()) {
  auto r = process::Run(ctx, cmd);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : Outcome{};
}

// True while the process exists and is not a zombie waiting for its reaper.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The stat file disappears with the process, so a failed read means it is gone.
  if (!std::getline(stat, line)) return false;
  // The second field is the program name in parentheses and may itself contain ')' or spaces, so
  // the search runs from the right. In "123 (sleep) Z 1" the last ')' is at index 10 and the state
  // letter at index 12.
  size_t close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// True once the process is gone or only a zombie waiting for its reaper.
bool Gone(pid_t pid) {
  // Allows up to 600 * 50 ms = 30 s. A grandchild cannot be waited for with waitpid, so polling is
  // the way to see it end.
  for (int i = 0; i < 600; ++i) {
    if (!Running(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Cancels `cancel` once `path` exists. Scripts touch the file after starting
// their background grandchild, so the kill never lands before the grandchild
// exists and its pid has been written, however slow the machine is.
std::thread CancelOnceExists(std::string path, context::CancelFunc cancel) {
  // The thread owns its path and cancel function, so it does not depend on the caller's locals.
  // The caller must join it, because destroying a joinable std::thread terminates the program.
  return std::thread([path = std::move(path), cancel = std::move(cancel)] {
    // Gives up after 6000 * 10 ms = 60 s and cancels anyway, so a script that never creates the
    // file fails the test instead of running on.
    for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
}

TEST(ProcessRunTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string error_text;
  };
  // `$$` is the shell's own pid, so the last two scripts end the direct child by signal. Such an
  // end is reported as exit code -1 with the signal set, while a normal exit has signal 0.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = MustRun(Sh(c.script));
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_FALSE(o.context_ended);
    // A clean exit gives an empty Error that tests false and has no message, so the first case
    // skips the block below. The other three must carry an ExitError with the same exit code.
    Error e = ExitErrorOf(o);
    EXPECT_EQ(e.Message(), c.error_text);
    if (e) {
      ASSERT_NE(e.As<ExitError>(), nullptr);
      EXPECT_EQ(e.As<ExitError>()->exit_code, c.exit_code);
    }
  }
}

TEST(ProcessRunTest, SeparateAndCombinedOutput) {
  Command sep = Sh("echo out1; echo err1 >&2; echo out2");
  // With a pipe for each stream the order is kept only within a stream, so nothing tells that err1
  // was written between out1 and out2.
  sep.output = Command::Separate;
  Outcome o = MustRun(sep);
  EXPECT_EQ(o.out, "out1\nout2\n");
  EXPECT_EQ(o.err, "err1\n");

  // One pipe for both streams keeps the order the child wrote in.
  Outcome c = MustRun(Sh("echo a; echo b >&2; echo c; echo d >&2"));
  EXPECT_EQ(c.out, "a\nb\nc\nd\n");
  EXPECT_EQ(c.err, "");
}

TEST(ProcessRunTest, LargeStdinAndOutputDoNotDeadlock) {
  std::string big;
  // 4 MiB is far more than a pipe holds, and cat writes while it reads. If all input were written
  // before any output was read, both sides would block. The numbered lines make a lost or
  // reordered piece show up in the comparison.
  for (int i = 0; big.size() < (4u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  Command cat{.path = "/bin/cat"};
  cat.stdin_data = big;
  Outcome o = MustRun(cat);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out.size(), big.size());
  // EXPECT_EQ would print both multi-megabyte strings on a mismatch.
  EXPECT_TRUE(o.out == big);

  // A child that never reads its input still finishes.
  Command ignore = Sh("exit 0");
  // The child exits with most of the input unread, so feeding it runs into a pipe without a
  // reader. That must neither hang, nor end this process, nor turn the clean exit into an error.
  ignore.stdin_data = big;
  EXPECT_EQ(MustRun(ignore).exit_code, 0);

  // Empty input is an immediate end of file.
  Command empty{.path = "/bin/cat"};
  // Set but empty, unlike the next test, which leaves the field unset.
  empty.stdin_data = "";
  EXPECT_EQ(MustRun(empty).out, "");
}

TEST(ProcessRunTest, StdinIsNullWhenNotGiven) {
  // cat ends at once only if its standard input is at end of file. Had it inherited this process's
  // input, it could wait for a terminal.
  Outcome o = MustRun(Command{.path = "/bin/cat"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
}

TEST(ProcessRunTest, Argv0EnvAndDir) {
  // With no arguments after the script, `sh -c` takes `$0` from argv[0], which makes the override
  // visible.
  Command a0 = Sh("echo \"$0\"");
  a0.argv0 = "custom-name";
  EXPECT_EQ(MustRun(a0).out, "custom-name\n");

  Command env{.path = "/usr/bin/env"};
  // The list replaces the environment instead of adding to it: env prints exactly these two
  // entries, in this order.
  env.env = std::vector<std::string>{"ZELTRA_A=1", "ZELTRA_B=two words"};
  EXPECT_EQ(MustRun(env).out, "ZELTRA_A=1\nZELTRA_B=two words\n");

  // The process's environment extended by one entry.
  ::setenv("ZELTRA_PROCESS_TEST_INHERITED", "yes", 1);
  // The copy is taken while the variable is set, and the variable is removed before the child
  // runs. The "yes" can therefore only reach the child through the env list.
  std::vector<std::string> extended = CurrentEnviron();
  ::unsetenv("ZELTRA_PROCESS_TEST_INHERITED");
  extended.push_back("ZELTRA_EXTRA=1");
  Command env2 = Sh("echo \"$ZELTRA_PROCESS_TEST_INHERITED $ZELTRA_EXTRA\"");
  env2.env = extended;
  EXPECT_EQ(MustRun(env2).out, "yes 1\n");

  TempDir tmp;
  char real[PATH_MAX];
  // The temporary directory may be reached through a symbolic link, while `pwd -P` prints the
  // resolved path, so the expected text is resolved too. realpath needs a buffer of PATH_MAX
  // bytes.
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  Command pwd{.path = "/bin/pwd", .args = {"-P"}};
  pwd.dir = tmp.path();
  EXPECT_EQ(MustRun(pwd).out, std::string(real) + "\n");
}

TEST(ProcessRunTest, BareNameIsLookedUpOnPath) {
  Outcome o = MustRun(Command{.path = "sh", .args = {"-c", "echo found"}});
  EXPECT_EQ(o.out, "found\n");
}

TEST(ProcessRunTest, StartFailures) {
  TempDir tmp;
  // Mode 0644 has no execute bit for anyone, so even root is refused with "permission denied".
  std::string noexec = tmp.WriteFile("noexec", "#!/bin/sh\necho hi\n", 0644);
  std::string missing = tmp.Join("missing");
  struct Case {
    Command cmd;
    std::string text;
  };
  // A bare name fails in the PATH search and gets the quoted "exec:" form. A path with a slash
  // skips that search and fails at "fork/exec". A bad working directory is reported as "chdir",
  // although /bin/true itself could run.
  const Case cases[] = {
      {Command{.path = "zeltra-no-such-tool-anywhere"},
       "exec: \"zeltra-no-such-tool-anywhere\": executable file not found in $PATH"},
      {Command{.path = noexec}, "fork/exec " + noexec + ": permission denied"},
      {Command{.path = missing}, "fork/exec " + missing + ": no such file or directory"},
      {Command{.path = "/bin/true", .dir = missing}, "chdir " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = process::Run(context::Context::Background(), c.cmd);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
  }
  auto r = process::Run(context::Context::Background(), Command{.path = "zeltra-no-such-tool-anywhere"});
  // The errors can also be told apart by kind, so callers need not compare message text.
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  auto p = process::Run(context::Context::Background(), Command{.path = noexec});
  EXPECT_TRUE(fsutil::IsPermission(p.error()));
}

TEST(ProcessRunTest, DoneContextRunsNothing) {
  TempDir tmp;
  std::string marker = tmp.Join("ran");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Cancelled before Run is called, so the result is the context's own error and not an Outcome.
  // The absent marker file shows that the script did not run.
  cancel();
  auto r = process::Run(ctx, Sh("touch " + marker));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), context::Canceled);
  EXPECT_FALSE(tmp.Exists("ran"));
}

TEST(ProcessRunTest, CancelKillsChild) {
  // Cancelled once the child runs: a deadline could pass before the start
  // on a busy machine, and then nothing would be killed.
  TempDir tmp;
  std::string ready = tmp.Join("ready");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread canceller = CancelOnceExists(ready, cancel);
  // exec replaces the shell with sleep, so the kill hits the one process there is and leaves no
  // orphan. The touch has to come before exec, since nothing after it would run.
  Outcome o = MustRun(Sh("touch " + ready + "; exec /bin/sleep 100"), ctx);
  canceller.join();
  // Once the child has started, cancellation gives an Outcome and not an error. The SIGKILL shows
  // how the child ended, and context_ended tells this apart from a kill from elsewhere.
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_TRUE(o.context_ended);
  EXPECT_EQ(ctx.Err(), context::Canceled);
  EXPECT_EQ(ExitErrorOf(o).Message(), "signal: killed");
}

TEST(ProcessRunTest, GraceBoundsGrandchildHoldingPipe) {
  // The child exits at once; its background grandchild keeps the output
  // pipe open. Run gives up on the pipe after the grace period.
  Command cmd = Sh("/bin/sleep 100 & echo $!; exit 0");
  // The sleep inherited the write end of the pipe, so end of file would come only after 100 s. The
  // delay cuts that wait to 200 ms.
  cmd.wait_delay = 200ms;
  auto r = process::Run(context::Context::Background(), cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrWaitDelay));
  EXPECT_EQ(r.error().Message(), "exec: WaitDelay expired before I/O complete");
  // The error carries the Outcome gathered so far: the exit code 0 and the pid that was echoed
  // before the pipe was given up.
  const Outcome* partial = r.error().As<Outcome>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->exit_code, 0);
  pid_t grandchild = std::atoi(partial->out.c_str());
  // atoi gives 0 for text without a number, and kill with pid 0 would signal this test's own
  // process group. The same guard stands before the other kills of a parsed pid.
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);

  // With a failing exit the outcome itself is reported.
  Command failing = Sh("/bin/sleep 100 & echo $!; exit 4");
  failing.wait_delay = 200ms;
  // The same pipe timeout occurs here, but exit status 4 takes precedence and ErrWaitDelay is not
  // returned.
  Outcome o = MustRun(failing);
  EXPECT_EQ(o.exit_code, 4);
  pid_t second = std::atoi(o.out.c_str());
  ASSERT_GT(second, 1);
  ::kill(second, SIGKILL);
}

TEST(ProcessRunTest, CancelBoundedByGraceWhenGrandchildHoldsPipe) {
  TempDir tmp;
  std::string ready = tmp.Join("ready");
  // exec: the child killed on cancel is the foreground sleep itself, so the
  // background sleep is the only descendant left behind.
  Command cmd = Sh("/bin/sleep 100 & echo $!; touch " + ready + "; exec /bin/sleep 100");
  // Killing the child does not close the pipe, because the background sleep still holds it.
  // Without this bound, cancelling could leave Run reading until that sleep ends.
  cmd.wait_delay = 200ms;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread canceller = CancelOnceExists(ready, cancel);
  Outcome o = MustRun(cmd, ctx);
  canceller.join();
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_TRUE(o.context_ended);
  pid_t grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 1);
  // Only the child was killed; the grandchild is still ours to end.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
  cancel();
}

TEST(ProcessRunTest, NewProcessGroupKillsGrandchildrenToo) {
  TempDir tmp;
  std::string ready = tmp.Join("ready");
  // Without exec there are three processes: the shell and two sleeps, all in the new group and all
  // holding the output pipe. Killing the group ends them together and so closes the pipe as well.
  Command cmd = Sh("/bin/sleep 100 & echo $!; touch " + ready + "; /bin/sleep 100");
  cmd.new_process_group = true;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread canceller = CancelOnceExists(ready, cancel);
  Outcome o = MustRun(cmd, ctx);
  canceller.join();
  EXPECT_EQ(o.exit_code, -1);
  EXPECT_TRUE(o.context_ended);
  pid_t grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 1);
  // The grandchild is not this process's child and may linger briefly after the kill, so its end
  // is polled for.
  EXPECT_TRUE(Gone(grandchild));
  cancel();
}

TEST(ProcessRunTest, InheritOutput) {
  // The script prints nothing, so the test's own output stays undisturbed while the exit code
  // still comes back.
  Command cmd = Sh("exit 5");
  cmd.output = Command::Inherit;
  Outcome o = MustRun(cmd);
  EXPECT_EQ(o.exit_code, 5);
  EXPECT_EQ(o.out, "");
}

// Output of `n` bytes of `c` on standard output (or error with ">&2").
std::string Bytes(size_t n, char c, const std::string& redirect = "") {
  // tr turns each zero byte into `c`, so Bytes(3, 'o') makes a command that prints "ooo". The
  // redirect stands last and so applies to tr, the command that writes the result.
  return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + std::string(1, c) + " " + redirect;
}

TEST(ProcessRunTest, OutputCaps) {
  struct Case {
    std::string name;
    Command::Output output;
    size_t out_bytes, err_bytes;
    std::optional<size_t> cap;
  };
  // With Separate the cap counts for each stream by itself: 11 and 11 bytes under a cap of 11 both
  // fit. With Combined it counts the merged stream: 8 + 8 = 16 bytes under a cap of 10 keep eight
  // 'o' and two 'e'.
  const Case cases[] = {
      {"under the cap", Command::Separate, 10, 3, 11},
      {"exactly the cap", Command::Separate, 11, 11, 11},
      {"one past the cap", Command::Separate, 12, 2, 11},
      {"far past the pipe buffer", Command::Separate, 3 << 20, 200000, 4096},
      {"zero keeps nothing", Command::Separate, 5, 0, 0},
      {"no cap", Command::Separate, 300000, 7, std::nullopt},
      {"combined counts both streams", Command::Combined, 8, 8, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Output past the cap still has to be read and dropped. If reading stopped at 4096 bytes, the
    // 3 MiB case would fill the pipe and the script would block before reaching `exit 3`.
    Command cmd = Sh(Bytes(c.out_bytes, 'o') + "; " + Bytes(c.err_bytes, 'e', ">&2") + "; exit 3");
    cmd.output = c.output;
    cmd.output_cap = c.cap;
    Outcome o = MustRun(cmd);
    EXPECT_EQ(o.exit_code, 3) << "the child ran to its end";
    std::string out(c.out_bytes, 'o'), err(c.err_bytes, 'e');
    if (c.output == Command::Combined) {
      out += err;
      err.clear();
    }
    // A cap beyond the length is fine, since substr stops at the end of the string. No cap keeps
    // everything, which differs from a cap of 0.
    auto kept = [&](const std::string& all) { return c.cap ? all.substr(0, *c.cap) : all; };
    EXPECT_TRUE(o.out == kept(out)) << o.out.size() << " bytes kept of " << out.size();
    EXPECT_TRUE(o.err == kept(err)) << o.err.size() << " bytes kept of " << err.size();
    // Truncated means that bytes were dropped, so the comparison is strict: 11 bytes under a cap
    // of 11 are complete, 12 are not. An empty stream under a cap of 0 is not truncated either.
    EXPECT_EQ(o.out_truncated, c.cap && out.size() > *c.cap);
    EXPECT_EQ(o.err_truncated, c.cap && err.size() > *c.cap);
  }
}

TEST(ProcessRunTest, OutputToFiles) {
  TempDir tmp;
  const std::string script = "echo one; echo two >&2; echo three";
  struct Case {
    std::string name;
    std::string out_file, err_file;  // names in tmp; "" discards
    std::string want_out, want_err;  // file contents after the run
  };
  const Case cases[] = {
      {"one file for both", "both", "both", "old\none\ntwo\nthree\n", "old\none\ntwo\nthree\n"},
      {"a file each", "out", "err", "old\none\nthree\n", "old\ntwo\n"},
      {"errors discarded", "only-out", "", "old\none\nthree\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are appended to.
    for (const auto& f : {c.out_file, c.err_file}) {
      // The "both" case writes the same file twice and still expects a single "old" line, so
      // WriteFile has to replace the contents.
      if (!f.empty()) tmp.WriteFile(f, "old\n");
    }
    Command cmd = Sh(script);
    cmd.output = Command::Files;
    cmd.stdout_file = tmp.Join(c.out_file);
    // The empty name must be tested before joining, because the joined path would no longer be
    // empty and would not mean discard.
    cmd.stderr_file = c.err_file.empty() ? "" : tmp.Join(c.err_file);
    Outcome o = MustRun(cmd);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(tmp.ReadFile(c.out_file), c.want_out);
    if (!c.err_file.empty()) {
      EXPECT_EQ(tmp.ReadFile(c.err_file), c.want_err);
    }
  }
  // A file that does not exist yet is created.
  Command fresh = Sh("echo new");
  fresh.output = Command::Files;
  fresh.stdout_file = tmp.Join("fresh.log");
  MustRun(fresh);
  EXPECT_EQ(tmp.ReadFile("fresh.log"), "new\n");
}

// The effective user id is what decides whether identity can be switched.
bool IsRoot() { return ::geteuid() == 0; }

TEST(ProcessRunTest, StartFailuresNameTheirStage) {
  TempDir tmp;
  std::string noexec = tmp.WriteFile("noexec", "#!/bin/sh\necho hi\n", 0644);
  std::string file = tmp.WriteFile("plain", "");
  std::string missing = tmp.Join("missing");
  // Mode 0700 lets the owner in and shuts out uid 65534. The chdir case on it passes only if the
  // directory is entered after the switch of identity.
  std::string locked = tmp.MakeDir("locked", 0700);
  // The same ids as now, so nothing changes for the child, but having a credential at all sends
  // the start through the switching path.
  Credential self{.uid = ::geteuid(), .gid = ::getegid()};
  Credential nobody{.uid = 65534, .gid = 65534};
  struct Case {
    std::string name;
    Command cmd;
    StartStage stage;
    int err;
    std::string text;
    bool needs_root;
  };
  auto with_cred = [](Command c, Credential cred) {
    c.credential = std::move(cred);
    return c;
  };
  // Opening would create a missing file but not its missing parent directory, which gives ENOENT
  // while the output is being set up.
  Command to_missing_dir{.path = "/bin/true"};
  to_missing_dir.output = Command::Files;
  to_missing_dir.stdout_file = tmp.Join("no-dir/out.log");
  // Lookup fails without a system error, so its `err` is 0, while the other stages carry the
  // errno. For the invalid group the errno depends on who runs the test: root gets EINVAL for the
  // bad id, others get EPERM because they may not switch at all.
  const Case cases[] = {
      {"not on PATH", Command{.path = "zeltra-no-such-tool-anywhere"}, StartStage::Lookup, 0,
       "exec: \"zeltra-no-such-tool-anywhere\": executable file not found in $PATH", false},
      {"missing directory", Command{.path = "/bin/true", .dir = missing}, StartStage::Chdir, ENOENT,
       "chdir " + missing + ": no such file or directory", false},
      {"directory is a file", Command{.path = "/bin/true", .dir = file}, StartStage::Chdir, ENOTDIR,
       "chdir " + file + ": not a directory", false},
      {"not executable", Command{.path = noexec}, StartStage::Exec, EACCES,
       "fork/exec " + noexec + ": permission denied", false},
      {"missing program", Command{.path = missing}, StartStage::Exec, ENOENT,
       "fork/exec " + missing + ": no such file or directory", false},
      {"output file cannot be opened", to_missing_dir, StartStage::FdSetup, ENOENT,
       "open " + tmp.Join("no-dir/out.log") + ": no such file or directory", false},
      // The same failures on the path that switches identity.
      {"switching: not executable", with_cred(Command{.path = noexec}, self), StartStage::Exec, EACCES,
       "fork/exec " + noexec + ": permission denied", true},
      {"switching: missing directory", with_cred(Command{.path = "/bin/true", .dir = missing}, self),
       StartStage::Chdir, ENOENT, "chdir " + missing + ": no such file or directory", true},
      {"switching: directory closed to the new user", with_cred(Command{.path = "/bin/true", .dir = locked}, nobody),
       StartStage::Chdir, EACCES, "chdir " + locked + ": permission denied", true},
      {"switching to an invalid group", with_cred(Command{.path = "/bin/true"}, Credential{.uid = 0, .gid = gid_t(-1)}),
       StartStage::Credential, IsRoot() ? EINVAL : EPERM,
       "fork/exec /bin/true: " + fsutil::ErrnoText(IsRoot() ? EINVAL : EPERM), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the switch itself would fail first, and these cases would report the wrong
    // stage.
    if (c.needs_root && !IsRoot()) continue;
    // Run and Start fail alike.
    auto run = process::Run(context::Context::Background(), c.cmd);
    auto start = process::Start(c.cmd);
    for (const Error& e : {run.error(), start.error()}) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.text);
      ASSERT_NE(e.As<StartError>(), nullptr);
      EXPECT_EQ(e.As<StartError>()->err, c.err);
      EXPECT_EQ(StartStageOf(e), c.stage) << StageName(*StartStageOf(e));
    }
  }
  // An error that did not come from starting a process has no stage.
  EXPECT_EQ(StartStageOf(Error::New("other")), std::nullopt);
  EXPECT_EQ(StageName(StartStage::FdSetup), "fd setup");
}

TEST(ProcessRunTest, RunsAsAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "switching identity needs root";
  TempDir tmp;
  // Owned by root and closed to others: the child can still write the file
  // this process opened for it.
  std::string logs = tmp.MakeDir("logs", 0700);
  // Open to others, because the child has to enter it as uid 65534.
  std::string work = tmp.MakeDir("work", 0755);
  struct Case {
    Credential cred;
    std::string want;
  };
  // With no `groups` given, `id -G` lists only the primary group, so the child does not keep the
  // supplementary groups of this process.
  const Case cases[] = {
      {{.uid = 65534, .gid = 65534}, "65534 65534 65534"},
      {{.uid = 65534, .gid = 65534, .groups = {4}}, "65534 65534 65534 4"},  // id -G puts the group first
      {{.uid = 0, .gid = 0}, "0 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Command cmd = Sh("echo $(id -u) $(id -g) $(id -G); pwd");
    cmd.credential = c.cred;
    cmd.dir = work;
    EXPECT_EQ(MustRun(cmd).out, c.want + "\n" + work + "\n");

    Command to_file = cmd;
    to_file.output = Command::Files;
    // The cases share this path and Files mode appends, so the file is removed before each run;
    // otherwise the previous case's text would stand in front.
    to_file.stdout_file = logs + "/out.log";
    ::unlink(to_file.stdout_file.c_str());
    EXPECT_EQ(MustRun(to_file).exit_code, 0);
    EXPECT_EQ(tmp.ReadFile("logs/out.log"), c.want + "\n" + work + "\n");
  }
}

// Waits until `path` exists (scripts touch it once they are set up).
void AwaitFile(const std::string& path) {
  for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  // A fatal assertion in a helper returns only from the helper, so on a timeout the calling test
  // goes on and its later checks fail too.
  ASSERT_EQ(::access(path.c_str(), F_OK), 0) << path;
}

// Gives 0 when the file holds no number, so callers check the pid before they signal it.
pid_t ReadPid(const TempDir& tmp, const std::string& name) { return std::atoi(tmp.ReadFile(name).c_str()); }

// Ownership moves to the caller, whose handle stops the child when it is destroyed. On failure the
// caller gets an empty handle and the test goes on.
Child MustStart(const Command& cmd) {
  auto r = process::Start(cmd);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : Child();
}

TEST(ProcessStartTest, StopSignalsThenKillsAfterTheGrace) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string script;  // touches "ready" once it is set up
    int sig;
    int want_signal;
  };
  // In the exec cases the sleep is the direct child and dies from the first signal. The trapping
  // shell loops on, so the 300 ms grace runs out and SIGKILL becomes the reported signal.
  const Case cases[] = {
      {"ends on SIGTERM", "exec /bin/sleep 100", SIGTERM, SIGTERM},
      {"ignores SIGTERM: killed after the grace", "trap '' TERM; : > ready; while :; do /bin/sleep 1; done", SIGTERM,
       SIGKILL},
      {"another first signal", "exec /bin/sleep 100", SIGINT, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tmp.Join("ready").c_str());
    // A script that names "ready" creates it itself, since the file must come after its trap: a
    // SIGTERM sent before the trap is set would end the shell and report the wrong signal. The
    // others get the marker put in front.
    std::string script = c.script.find("ready") == std::string::npos ? ": > ready; " + c.script : c.script;
    Command cmd = Sh(script);
    cmd.dir = tmp.path();
    Child child = MustStart(cmd);
    pid_t pid = child.Pid();
    ASSERT_GT(pid, 1);
    AwaitFile(tmp.Join("ready"));
    EXPECT_TRUE(child.Alive());
    auto r = child.Stop(300ms, c.sig);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->signal, c.want_signal);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(child.Alive());
    // Reaped: the PID no longer names a child of ours.
    EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
    // A second stop answers the same and sends nothing.
    auto again = child.Stop(300ms, c.sig);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->signal, c.want_signal);
  }
}

TEST(ProcessStartTest, NothingIsSignalledOnceTheChildHasEnded) {
  TempDir tmp;
  // The leader of a process group leaves a background sleep in its group
  // and exits. Once the leader has been reaped its group id may be reused,
  // so Stop must leave the group alone: the sleep survives it.
  Command cmd = Sh("/bin/sleep 100 >/dev/null 2>&1 & echo $! > bg; exit 7");
  // The relative names in the script land in the temporary directory, where ReadPid looks for
  // them. The sleep writes to /dev/null so that it does not hold the output pipe open and delay
  // Wait.
  cmd.dir = tmp.path();
  cmd.new_process_group = true;
  Child child = MustStart(cmd);
  auto waited = child.Wait();
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_EQ(waited->exit_code, 7);
  pid_t bg = ReadPid(tmp, "bg");
  ASSERT_GT(bg, 1);
  // Stop after Wait returns the result already recorded: exit code 7 and no signal.
  auto stopped = child.Stop(100ms);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->exit_code, 7);
  EXPECT_EQ(stopped->signal, 0);
  EXPECT_TRUE(Running(bg)) << "the group was signalled after its leader was reaped";
  ::kill(bg, SIGKILL);

  // A child that ended by itself but was not reaped yet is not signalled:
  // its own exit status comes back.
  Child quick = MustStart(Sh("exit 4"));
  while (quick.Alive()) std::this_thread::sleep_for(5ms);
  auto q = quick.Stop(100ms);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->exit_code, 4);
  EXPECT_EQ(q->signal, 0);
}

TEST(ProcessStartTest, StopWithProcessGroupReachesTheWholeGroup) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string background;  // what the leader leaves running in its group
  };
  // The leader ends on SIGTERM in both cases, as it is a plain sleep by then. The second case
  // therefore needs SIGKILL to reach the group after the grace, although the leader is long gone.
  const Case cases[] = {
      {"grandchild ends on SIGTERM", "/bin/sleep 100"},
      {"grandchild ignores SIGTERM", "sh -c \"trap '' TERM; while :; do /bin/sleep 1; done\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tmp.Join("ready").c_str());
    Command cmd = Sh(c.background + " >/dev/null 2>&1 & echo $! > bg; : > ready; exec /bin/sleep 100");
    cmd.dir = tmp.path();
    cmd.new_process_group = true;
    Child child = MustStart(cmd);
    AwaitFile(tmp.Join("ready"));
    pid_t bg = ReadPid(tmp, "bg");
    ASSERT_GT(bg, 1);
    auto r = child.Stop(300ms);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The Outcome describes the leader alone, so it shows SIGTERM even when a grandchild had to be
    // killed harder.
    EXPECT_EQ(r->signal, SIGTERM);
    EXPECT_TRUE(Gone(bg));
    ::kill(bg, SIGKILL);  // harmless if gone; keeps the machine clean if not
  }
}

TEST(ProcessStartTest, WaitCapturesCappedOutputWhileTheChildRuns) {
  TempDir tmp;
  // Far more output than a pipe holds, then the child stays up: it only
  // gets to "ready" if its output is read while it runs.
  Command cmd = Sh(Bytes(1 << 20, 'o') + "; echo done >&2; : > ready; exec /bin/sleep 100");
  cmd.dir = tmp.path();
  cmd.output = Command::Separate;
  // Of the 1048576 bytes written, the first 1000 are kept and the rest is drained. The five bytes
  // of "done\n" are counted separately and stay whole.
  cmd.output_cap = 1000;
  Child child = MustStart(cmd);
  AwaitFile(tmp.Join("ready"));
  auto r = child.Stop(2s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_FALSE(r->err_truncated);

  // Input is fed, output collected, the exit status reported.
  Command cat{.path = "/bin/sh", .args = {"-c", "cat; exit 2"}};
  cat.stdin_data = "hello\n";
  Child c2 = MustStart(cat);
  auto w = c2.Wait();
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->exit_code, 2);
  EXPECT_EQ(w->out, "hello\n");
  EXPECT_FALSE(c2.Alive());
}

TEST(ProcessStartTest, DestroyingTheHandleStopsTheChild) {
  // Kept outside the block, because the handle that knows the pid is gone when the checks run.
  pid_t pid;
  {
    Child child = MustStart(Command{.path = "/bin/sleep", .args = {"100"}});
    pid = child.Pid();
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(child.Alive());
    // Moving keeps one owner.
    Child moved = std::move(child);
    // The emptied handle reports -1 and no longer stands for the child, so only `moved` stops it
    // at the end of the block.
    EXPECT_EQ(child.Pid(), -1);
    EXPECT_EQ(moved.Pid(), pid);
  }
  // Stopped and reaped.
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
  EXPECT_TRUE(Gone(pid));

  // A handle without a child is not alive, and waiting on it is an error, not a hang.
  Child empty;
  EXPECT_FALSE(empty.Alive());
  EXPECT_FALSE(empty.Wait().ok());
}

class LookPathTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so the extra tool that one test writes into the root
  // does not show in the other.
  void SetUp() override {
    tool_a_ = tmp_.WriteFile("a/tool", "#!/bin/sh\n", 0755);
    tmp_.WriteFile("b/tool", "#!/bin/sh\n", 0644);  // not executable
    tmp_.MakeDir("c/tool");                          // a directory
    // Executable for its owner only, which is enough for the lookup.
    tool_d_ = tmp_.WriteFile("d/tool", "#!/bin/sh\n", 0700);
    tmp_.WriteFile("d/other", "#!/bin/sh\n", 0755);
  }
  TempDir tmp_;
  std::string tool_a_, tool_d_;
};

TEST_F(LookPathTest, SearchOrderAndErrors) {
  std::string a = tmp_.Join("a"), b = tmp_.Join("b"), c = tmp_.Join("c"), d = tmp_.Join("d");
  struct Case {
    std::string name;
    std::string path_env;
    std::string want;  // path, or the error text
    bool ok;
  };
  // For a bare name, unusable candidates are passed over and the search ends in a plain "not
  // found", even when b holds a file that may not be executed. A name with a slash names one
  // candidate, so its message gives the actual cause.
  const Case cases[] = {
      {"tool", a + ":" + d, tool_a_, true},
      {"tool", b + ":" + c + ":" + d, tool_d_, true},  // non-executable file and directory skipped
      {"tool", "/nonexistent::" + d, tool_d_, true},  // empty piece (cwd has no tool) skipped over
      {"tool", d + "//", tool_d_, true},               // joined paths are cleaned
      {"other", a, "exec: \"other\": executable file not found in $PATH", false},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH", false},
      {"tool", b, "exec: \"tool\": executable file not found in $PATH", false},
      {tool_a_, "", tool_a_, true},  // a name with "/" is used as it is
      {tmp_.Join("b/tool"), "", "exec: \"" + tmp_.Join("b/tool") + "\": permission denied", false},
      {tmp_.Join("c/tool"), "", "exec: \"" + tmp_.Join("c/tool") + "\": is a directory", false},
      {tmp_.Join("none"), a,
       "exec: \"" + tmp_.Join("none") + "\": stat " + tmp_.Join("none") + ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_env);
    // The search path is an argument, so the cases do not touch this process's own PATH.
    auto r = LookPath(c.name, c.path_env);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Changes the working directory for one test and restores it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    // ASSERT macros return from the function and cannot be used in a constructor, so the failure
    // is only recorded.
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    // Going on in the wrong directory would mislead every later test, so failing to return ends
    // the program. If the old directory could not be read, there is nothing to restore.
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::abort();
  }

 private:
  std::string old_;
};

TEST_F(LookPathTest, RelativeDirectoriesAreRefused) {
  // As a local it is destroyed before the fixture, so the working directory is restored before the
  // temporary directory goes away.
  ScopedCwd cwd(tmp_.path());
  const char* want = "exec: \"tool\": cannot run executable found relative to current directory";
  // A relative hit ends the search with ErrDot, even though the third path has a usable absolute
  // tool further on. In "b:a" the file in b is not executable and is passed over, and the hit in a
  // is then refused.
  for (std::string path_env : {std::string("a"), std::string("./d"), std::string(":") + tmp_.Join("d"),
                               std::string("b:a")}) {
    SCOPED_TRACE(path_env);
    if (path_env[0] == ':') {
      // An empty piece means the current directory, which holds a tool here.
      tmp_.WriteFile("tool", "#!/bin/sh\n", 0755);
    }
    auto r = LookPath("tool", path_env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_TRUE(r.error().Is(ErrDot));
  }
  // An empty PATH searches nothing, not even the current directory.
  auto none = LookPath("tool", "");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNotFound));
  // The current directory is only searched through an empty piece or ".".
  auto abs = LookPath("tool", tmp_.Join("d"));
  ASSERT_TRUE(abs.ok());
  // The tool written into the current directory is still there, yet the absolute entry is the one
  // found.
  EXPECT_EQ(*abs, tool_d_);
}

TEST(FakeRunnerTest, RecordsAndAnswers) {
  FakeRunner fake;
  fake.PushOutput("first\n");
  fake.Push(Error::New("boom"));
  // Queued answers are used up first, in the order they were pushed; the handler answers only when
  // the queue is empty. The first call thus gets "first\n", the second "boom", and the third comes
  // here.
  fake.SetHandler([](const Command& c) -> Result<Outcome> {
    Outcome o;
    o.exit_code = 7;
    o.out = c.args.empty() ? "" : c.args[0];
    return o;
  });
  Runner& r = fake;
  auto bg = context::Context::Background();
  auto r1 = r.Run(bg, Command{.path = "/sbin/ip", .args = {"link", "show"}});
  auto r2 = r.Run(bg, Command{.path = "/sbin/ip", .args = {"addr"}});
  auto r3 = r.Run(bg, Command{.path = "/usr/sbin/nft", .args = {"echo-me"}});
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->out, "first\n");
  EXPECT_EQ(r1->exit_code, 0);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "boom");
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->exit_code, 7);
  EXPECT_EQ(r3->out, "echo-me");
  // A call is recorded as its path and arguments joined by spaces, including the one that was
  // answered with an error.
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"/sbin/ip link show", "/sbin/ip addr", "/usr/sbin/nft echo-me"}));

  auto [ctx, cancel] = context::WithCancel(bg);
  // A finished context wins over the handler, which would have answered with exit code 7.
  cancel();
  auto r4 = r.Run(ctx, Command{.path = "/bin/true"});
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error(), context::Canceled);
}

TEST(ExecRunnerTest, RunsThroughTheInterface) {
  // Starts a real shell through the same interface that FakeRunner implements, so code written
  // against Runner can take either one.
  Runner& r = DefaultRunner();
  auto o = r.Run(context::Context::Background(), Sh("printf hi"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->out, "hi");
}

}  // namespace
}  // namespace zeltra::process
