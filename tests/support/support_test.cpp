/*
 * Tests the support helpers against real directories, processes, environment variables and ports.
 * The fake-tool tests mostly go through RunWithPath, which looks a tool up in the fake directory,
 * runs it and hands back its outcome, to be compared with what FakeTools recorded. The
 * child-process tests start small shell, sleep or Python programs and check how they end or
 * whether they can be reached.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "pkg/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TempDirTest, CreatesAndRemovesTree) {
  std::string path;
  std::string outside;
  TempDir keep;  // a link target outside the removed tree must survive
  outside = keep.WriteFile("precious", "x");
  {
    // tmp lives in an inner block so that its destructor runs before the checks at the end, while
    // keep is still there to be looked at.
    TempDir tmp;
    path = tmp.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string f = tmp.WriteFile("a/b/c.txt", "hello", 0600);
    EXPECT_EQ(f, path + "/a/b/c.txt");
    EXPECT_EQ(tmp.ReadFile("a/b/c.txt"), "hello");
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Removal has to cope with directories the owner may not write to (0500) or even list (mode 0,
    // set below).
    tmp.MakeDir("locked", 0500);
    tmp.WriteFile("locked2/f", "", 0644);
    ::chmod(tmp.Join("locked2").c_str(), 0);
    // If removal followed this link, it would delete "precious" in the other directory.
    ASSERT_EQ(::symlink(keep.path().c_str(), tmp.Join("link").c_str()), 0);
    EXPECT_EQ(tmp.List(), (std::vector<std::string>{"a", "link", "locked", "locked2"}));
    EXPECT_TRUE(tmp.Exists("a/b"));
    EXPECT_FALSE(tmp.Exists("nope"));
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(keep.ReadFile("precious"), "x");
}

TEST(TempDirTest, DistinctDirectories) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
  TempDir base;
  TempDir inside("sub", base.path());
  // rfind at position 0 is a prefix test; the rest of the name is random.
  EXPECT_EQ(inside.path().rfind(base.path() + "/sub.", 0), 0u);
}

TEST(ScopedEnvTest, RestoresValuesAndAbsence) {
  ::setenv("ZELTRA_SUPPORT_A", "orig", 1);
  ::unsetenv("ZELTRA_SUPPORT_B");
  {
    ScopedEnv env;
    env.Set("ZELTRA_SUPPORT_A", "one");
    // A second change to the same name saves "one" on top of "orig". Undoing newest first ends at
    // "orig"; the other order would leave a later value behind.
    env.Set("ZELTRA_SUPPORT_A", "two");
    env.Set("ZELTRA_SUPPORT_B", "new");
    EXPECT_STREQ(std::getenv("ZELTRA_SUPPORT_A"), "two");
    EXPECT_STREQ(std::getenv("ZELTRA_SUPPORT_B"), "new");
    env.Unset("ZELTRA_SUPPORT_A");
    EXPECT_EQ(std::getenv("ZELTRA_SUPPORT_A"), nullptr);
  }
  EXPECT_STREQ(std::getenv("ZELTRA_SUPPORT_A"), "orig");
  EXPECT_EQ(std::getenv("ZELTRA_SUPPORT_B"), nullptr);
  ::unsetenv("ZELTRA_SUPPORT_A");
}

// Runs the named fake tool and returns its outcome. It uses EXPECT because gtest's ASSERT macros
// need a function returning void; on failure the caller gets a default Outcome and goes on.
process::Outcome RunWithPath(const FakeTools& tools, const std::string& name, std::vector<std::string> args,
                             std::optional<std::string> in = std::nullopt) {
  auto path = process::LookPath(name, tools.PathEnv());
  EXPECT_TRUE(path.ok()) << path.error().Message();
  process::Command cmd{.path = path.ok() ? *path : name, .args = std::move(args)};
  // The environment given to the tool holds PATH alone, and that names only the fake directory.
  cmd.env = std::vector<std::string>{"PATH=" + tools.PathEnv()};
  cmd.stdin_data = std::move(in);
  // Keeps the two streams apart so that a test can check out and err one by one.
  cmd.output = process::Command::Separate;
  auto r = process::Run(context::Context::Background(), cmd);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : process::Outcome{};
}

TEST(FakeToolsTest, RecordingToolRecordsArgvAndStdin) {
  FakeTools tools;
  tools.AddRecordingTool("ip", "1: lo: <LOOPBACK>\n", 0, "");
  tools.AddRecordingTool("nft", "", 2, "Error: syntax error\n");

  auto o1 = RunWithPath(tools, "ip", {"-o", "link", "show"});
  EXPECT_EQ(o1.exit_code, 0);
  EXPECT_EQ(o1.out, "1: lo: <LOOPBACK>\n");
  // An argument with a blank and an empty last one show whether argument boundaries survive the
  // recording.
  auto o2 = RunWithPath(tools, "ip", {"addr", "add", "10.0.0.1/24", "dev", "with space", ""}, "piped\ninput\n");
  EXPECT_EQ(o2.exit_code, 0);
  auto o3 = RunWithPath(tools, "nft", {"-f", "-"}, "table inet t {}\n");
  EXPECT_EQ(o3.exit_code, 2);
  EXPECT_EQ(o3.out, "");
  EXPECT_EQ(o3.err, "Error: syntax error\n");

  auto calls = tools.Calls("ip");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-o", "link", "show"}));
  EXPECT_EQ(calls[0].stdin_data, "");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"addr", "add", "10.0.0.1/24", "dev", "with space", ""}));
  EXPECT_EQ(calls[1].stdin_data, "piped\ninput\n");
  // CallLines joins arguments with a blank, so the empty last argument shows up as a trailing
  // blank and "with space" looks like two arguments. Use Calls() where the boundaries matter.
  EXPECT_EQ(tools.CallLines("ip"), (std::vector<std::string>{"-o link show", "addr add 10.0.0.1/24 dev with space "}));
  auto nft = tools.Calls("nft");
  ASSERT_EQ(nft.size(), 1u);
  EXPECT_EQ(nft[0].stdin_data, "table inet t {}\n");
  EXPECT_TRUE(tools.Calls("never-added").empty());
}

TEST(FakeToolsTest, OutputWithQuotesAndNoTrailingNewline) {
  FakeTools tools;
  // A shell would expand or trip over these characters if the text were not quoted properly, and
  // no newline may be added at the end.
  tools.AddRecordingTool("weird", "it's \"quoted\" $HOME `x`", 0);
  EXPECT_EQ(RunWithPath(tools, "weird", {}).out, "it's \"quoted\" $HOME `x`");
}

TEST(FakeToolsTest, PathHoldsOnlyTheFakeDirectory) {
  FakeTools tools;
  // echo is built into the shell, so this body needs no program from PATH.
  std::string fake = tools.AddTool("sysctl", "echo fake-sysctl \"$@\"\n");
  auto hit = process::LookPath("sysctl", tools.PathEnv());
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, fake);
  EXPECT_EQ(*hit, tools.Path("sysctl"));
  // Real tools are not reachable through it.
  for (const char* real : {"sh", "cat", "ip", "ls"}) {
    auto miss = process::LookPath(real, tools.PathEnv());
    EXPECT_FALSE(miss.ok()) << real;
  }
  // Scripts work with PATH set to the fake directory alone.
  EXPECT_EQ(RunWithPath(tools, "sysctl", {"-n", "kernel.hostname"}).out, "fake-sysctl -n kernel.hostname\n");
}

TEST(ReadFileTest, ContentOrEmpty) {
  TempDir tmp;
  // The explicit length keeps the NUL byte; built from the bare literal, the string would end
  // after "a".
  std::string f = tmp.WriteFile("f", std::string("a\0b\n", 4), 0600);
  EXPECT_EQ(ReadFile(f), std::string("a\0b\n", 4));
  EXPECT_EQ(ReadFile(tmp.Join("missing")), "");
  EXPECT_EQ(ReadFile(tmp.path()), "");
}

TEST(ToolOutputTest, OutputWhateverTheStatusOrWhyItCouldNotRun) {
  FakeTools tools;
  std::string ok = tools.AddRecordingTool("ok", "line one\nline two\n");
  std::string bad = tools.AddRecordingTool("bad", "partial\n", 3, "broken\n");
  EXPECT_EQ(ToolOutput(ok, {"-S", "INPUT"}), "line one\nline two\n");
  EXPECT_EQ(tools.CallLines("ok"), std::vector<std::string>{"-S INPUT"});
  // Standard error comes along; a failing status is no error of its own.
  std::string got = ToolOutput(bad, {});
  // Searches for each part instead of comparing the whole, so the order in which the two streams
  // are merged does not matter.
  EXPECT_NE(got.find("partial\n"), std::string::npos) << got;
  EXPECT_NE(got.find("broken\n"), std::string::npos) << got;
  std::string missing = tools.dir() + "/missing";
  // Running the missing program directly yields the expected message, so its wording is not
  // repeated here.
  auto run = process::Run(context::Context::Background(), process::Command{.path = missing});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(ToolOutput(missing, {}), run.error().Message());
}

TEST(OccurrencesTest, CountsOverlappingMatches) {
  struct Case {
    std::string text, needle;
    int want;
  };
  // "aa" occurs in "aaaa" at offsets 0, 1 and 2, which makes 3; a count that skipped past each
  // match would give 2.
  const Case cases[] = {
      {"", "x", 0},
      {"-A INPUT --dport 22\n-A INPUT --dport 22\n", "--dport 22", 2},
      {"aaaa", "aa", 3},
      {"accept", "drop", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Occurrences(c.text, c.needle), c.want) << c.text << " / " << c.needle;
}

TEST(FreePortTest, GivesBindablePorts) {
  int a = FreePort();
  int b = FreePort();
  // S3Server::Start takes 0 to mean that no port was found, so a usable port lies between 1 and
  // 65535.
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_LT(a, 65536);
  // Nothing listens there yet.
  EXPECT_FALSE(WaitForPort(a, 0ms));
}

TEST(ChildProcessTest, StopsItsChildOnly) {
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start({"/bin/sleep", "100"}, {}, &err)) << err;
  // Saved before Stop(), after which pid() gives -1.
  pid_t pid = child.pid();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(child.Running());
  // Death by a signal is reported as 128 plus its number, as shells do: 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(child.Stop(), 128 + SIGTERM);
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.pid(), -1);
  // Reaped: the PID no longer names our child.
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
}

TEST(ChildProcessTest, KillsAChildThatIgnoresTerm) {
  TempDir tmp;
  ChildProcess child;
  std::string err;
  // The shell makes this file only after its trap is set. A SIGTERM sent earlier would simply end
  // it, and the test would see 143 instead of 137.
  std::string ready = tmp.Join("ready");
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "trap '' TERM; : > " + ready + "; while :; do /bin/sleep 1; done"},
                          {.log_path = tmp.Join("log")}, &err))
      << err;
  while (!tmp.Exists("ready")) std::this_thread::sleep_for(10ms);
  // SIGTERM is ignored, so once the 200ms are over the child is killed: 128 + 9 = 137.
  EXPECT_EQ(child.Stop(SIGTERM, 200ms), 128 + SIGKILL);
}

TEST(ChildProcessTest, ExitStatusEnvAndStartFailure) {
  TempDir tmp;
  ChildProcess child;
  // "out" is a relative path, so finding it in tmp proves that .dir became the child's working
  // directory.
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "echo \"$GREETING\" > out; exit 7"},
                          {.env = std::vector<std::string>{"GREETING=hello"}, .dir = tmp.path()}));
  EXPECT_EQ(child.Wait(), 7);
  EXPECT_EQ(tmp.ReadFile("out"), "hello\n");

  ChildProcess missing;
  std::string err;
  // A program that cannot be executed makes Start() itself fail, rather than showing up later as
  // an exit status.
  EXPECT_FALSE(missing.Start({tmp.Join("no-such-program")}, {}, &err));
  EXPECT_EQ(err, "fork/exec " + tmp.Join("no-such-program") + ": no such file or directory");
  EXPECT_EQ(missing.pid(), -1);
}

TEST(ChildProcessTest, ServerOnFreePortIsReachable) {
  // Looks in fixed system directories, whatever PATH the test was run with.
  auto python = process::LookPath("python3", "/usr/bin:/bin");
  if (!python.ok()) GTEST_SKIP() << "python3 is not installed";
  int port = FreePort();
  ASSERT_GT(port, 0);
  ChildProcess server;
  std::string err;
  // The script listens but never accepts. The kernel completes connections from the listen queue,
  // which is enough for the port to answer, and the sleep keeps the socket open meanwhile.
  ASSERT_TRUE(server.Start({*python, "-c",
                            "import socket,time\n"
                            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('127.0.0.1'," + std::to_string(port) + ")); s.listen(1)\n"
                            "time.sleep(100)\n"},
                           {}, &err))
      << err;
  EXPECT_TRUE(WaitForPort(port, 60s));
  server.Stop();
}

}  // namespace
}  // namespace zeltra::testsupport
