#include "pkg/plugin/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"

namespace zeltra::plugin {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kScript = "#!/bin/sh\nexit 0\n";

std::vector<std::string> Names(const std::vector<Plugin>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name + "=" + p.Path);
  return out;
}

TEST(IsExecutableTest, Modes) {
  struct Case {
    mode_t mode;
    bool want;
  } cases[] = {
      {S_IFREG | 0755, true}, {S_IFREG | 0100, true}, {S_IFREG | 0010, true}, {S_IFREG | 0001, true},
      {S_IFREG | 0644, false}, {S_IFDIR | 0755, false}, {S_IFLNK | 0777, true}, {S_IFREG | 04000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExecutable(c.mode), c.want) << std::oct << c.mode;
}

TEST(DiscoveryTest, FirstQualifyingDirectoryWinsSortedByName) {
  TempDir t;
  std::string a = t.MakeDir("a"), b = t.MakeDir("b"), c = t.MakeDir("c");
  t.WriteFile("a/zeltra-one", kScript, 0755);
  t.WriteFile("b/zeltra-one", kScript, 0755);  // hidden by a/
  t.WriteFile("a/zeltra-two", kScript, 0644);  // not executable: does not hide b/
  t.WriteFile("b/zeltra-two", kScript, 0700);
  t.MakeDir("a/zeltra-three");  // a directory: does not hide c/
  t.WriteFile("c/zeltra-three", kScript, 0711);
  t.WriteFile("c/zeltra-", kScript, 0755);     // the bare prefix is no plug-in
  t.WriteFile("c/other-four", kScript, 0755);  // wrong prefix
  ASSERT_EQ(::symlink("/nonexistent/target", t.Join("c/zeltra-Dangling").c_str()), 0);
  t.WriteFile("c/zeltra-b.sh", kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", "::" + a + "::" + t.Join("missing") + ":" + b + "/:" + c + "/./");
  Discovery d("zeltra-");
  EXPECT_THAT(Names(d.Discover()),
              ElementsAre("Dangling=" + c + "/zeltra-Dangling", "b.sh=" + c + "/zeltra-b.sh",
                          "one=" + a + "/zeltra-one", "three=" + c + "/zeltra-three", "two=" + b + "/zeltra-two"));
}

TEST(DiscoveryTest, SameDirectoryTwiceReadOnce) {
  TempDir t;
  std::string a = t.MakeDir("a"), b = t.MakeDir("b");
  ASSERT_EQ(::symlink(a.c_str(), t.Join("alias").c_str()), 0);
  t.WriteFile("a/zeltra-x", kScript, 0644);  // not executable, in both readings of a
  t.WriteFile("b/zeltra-x", kScript, 0755);
  t.WriteFile("a/zeltra-y", kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", t.Join("alias") + ":" + a + ":" + b);
  EXPECT_THAT(Names(Discovery("zeltra-").Discover()),
              ElementsAre("x=" + b + "/zeltra-x", "y=" + t.Join("alias") + "/zeltra-y"));
}

TEST(DiscoveryTest, CachedUntilRefresh) {
  TempDir t;
  t.WriteFile("zeltra-one", kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", t.path());
  auto d = New("zeltra-");
  ASSERT_EQ(d->Discover().size(), 1u);
  t.WriteFile("zeltra-two", kScript, 0755);
  env.Set("PATH", "");
  EXPECT_EQ(d->Discover().size(), 1u) << "a second call returns the first scan";
  EXPECT_FALSE(d->Lookup("two").second);
  EXPECT_TRUE(d->Lookup("one").second);
  env.Set("PATH", t.path());
  d->Refresh();
  EXPECT_TRUE(d->Lookup("two").second);
}

TEST(DiscoveryTest, EmptyOrUnsetPathFindsNothing) {
  ScopedEnv env;
  env.Unset("PATH");
  EXPECT_TRUE(Discovery("zeltra-").Discover().empty());
  env.Set("PATH", "");
  EXPECT_TRUE(Discovery("zeltra-").Discover().empty());
}

TEST(DiscoveryTest, RelativePiecesGiveRelativePaths) {
  TempDir t;
  t.WriteFile("zeltra-dot", kScript, 0755);
  t.WriteFile("bin/zeltra-rel", kScript, 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  ScopedEnv env;
  env.Set("PATH", ".:bin");
  auto found = Discovery("zeltra-").Discover();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_THAT(Names(found), ElementsAre("dot=zeltra-dot", "rel=bin/zeltra-rel"));
}

// Records what Dispatch asked it to run.
class FakeExecutor : public PluginExecutor {
 public:
  std::pair<int, Error> Execute(const context::Context&, const Plugin& plugin, const std::vector<std::string>& args,
                                std::istream&, std::ostream&, std::ostream&) override {
    ran.push_back(plugin.Name);
    got_args = args;
    return {code, err};
  }
  std::vector<std::string> ran;
  std::vector<std::string> got_args;
  int code = 0;
  Error err;
};

std::unique_ptr<command::Command> Root() {
  auto root = std::make_unique<command::Command>("zeltractl");
  root->run = [](command::Command&, const command::Args&) { return Error(); };
  auto exec = std::make_unique<command::Command>("exec", "Execute");
  exec->aliases = {"x"};
  root->AddCommand(std::move(exec));
  return root;
}

TEST(DispatchTest, DecidesInOrder) {
  TempDir t;
  for (const char* n : {"zeltra-help", "zeltra-completion", "zeltra-__complete", "zeltra-__completeNoDesc",
                        "zeltra-exec", "zeltra-x", "zeltra-dorozaraz", "zeltra--v"})
    t.WriteFile(n, kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", t.path());
  auto root = Root();
  std::istringstream in;
  std::ostringstream out, err;
  struct Case {
    std::vector<std::string> args;
    bool handled;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"-v"}, false},
      {{"--config", "c.yaml", "dorozaraz", "apply"}, false},
      {{"help"}, false},
      {{"completion", "bash"}, false},
      {{"__complete", "x"}, false},
      {{"__completeNoDesc", "x"}, false},
      {{"exec", "list"}, false},
      {{"x", "list"}, false},
      {{"nosuch"}, false},
      {{"dorozaraz", "apply", "--help", "-v"}, true},
  };
  for (const auto& c : cases) {
    Discovery d("zeltra-");
    FakeExecutor ex;
    ex.code = 7;
    DispatchResult r = Dispatch(context::Context(), *root, c.args, d, ex, in, out, err);
    EXPECT_EQ(r.handled, c.handled) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ex.ran.size(), c.handled ? 1u : 0u);
    if (c.handled) {
      EXPECT_EQ(r.exit_code, 7);
      EXPECT_FALSE(r.err);
      EXPECT_THAT(ex.got_args, ElementsAre("apply", "--help", "-v"));
    }
  }
}

TEST(DispatchTest, PathReadOnlyAfterCheapTests) {
  TempDir t;
  ScopedEnv env;
  env.Set("PATH", t.path());
  auto root = Root();
  std::istringstream in;
  std::ostringstream out, err;
  Discovery d("zeltra-");
  FakeExecutor ex;
  for (std::vector<std::string> args : {std::vector<std::string>{"exec"}, {"help"}, {"-x"}, {""}})
    EXPECT_FALSE(Dispatch(context::Context(), *root, args, d, ex, in, out, err).handled);
  // Had any of those scanned, this later file would be hidden by the cache.
  t.WriteFile("zeltra-late", kScript, 0755);
  EXPECT_TRUE(Dispatch(context::Context(), *root, {"late"}, d, ex, in, out, err).handled);
}

TEST(DispatchTest, ExecutorErrorIsPassedOn) {
  TempDir t;
  t.WriteFile("zeltra-p", kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", t.path());
  auto root = Root();
  std::istringstream in;
  std::ostringstream out, err;
  Discovery d("zeltra-");
  FakeExecutor ex;
  ex.code = -1;
  ex.err = Error::New("boom");
  DispatchResult r = Dispatch(context::Context(), *root, {"p"}, d, ex, in, out, err);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err.Message(), "boom");
}

struct ExecRun {
  int code;
  Error err;
  std::string out, errout;
};

ExecRun RunPlugin(const Plugin& p, std::vector<std::string> args, const std::string& input = "",
            const context::Context& ctx = context::Context()) {
  Executor ex;
  std::istringstream in(input);
  std::ostringstream out, err;
  auto [code, e] = ex.Execute(ctx, p, args, in, out, err);
  return {code, e, out.str(), err.str()};
}

TEST(ExecutorTest, ExitStatusesAndStreams) {
  TempDir t;
  std::string p = t.WriteFile("zeltra-echo",
                              "#!/bin/sh\necho \"argv0=$0\"\necho \"args=$*\"\ncat\necho oops >&2\nexit \"$1\"\n", 0755);
  ExecRun r = RunPlugin({"echo", p}, {"3", "b c"}, "from stdin\n");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "argv0=" + p + "\nargs=3 b c\nfrom stdin\n");
  EXPECT_EQ(r.errout, "oops\n");
  EXPECT_EQ(RunPlugin({"echo", p}, {"0"}).code, 0);
}

TEST(ExecutorTest, SignalGivesMinusOneWithoutError) {
  TempDir t;
  std::string p = t.WriteFile("zeltra-die", "#!/bin/sh\nkill -TERM $$\nsleep 5\n", 0755);
  ExecRun r = RunPlugin({"die", p}, {});
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.err);
}

TEST(ExecutorTest, CancelKillsChild) {
  TempDir t;
  std::string p = t.WriteFile("zeltra-stubborn", "#!/bin/sh\ntrap '' INT TERM\nexec sleep 30\n", 0755);
  auto [ctx, cancel] = context::WithCancel(context::Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  ExecRun r = RunPlugin({"stubborn", p}, {}, "", ctx);
  canceller.join();
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.err) << r.err.Message();
}

TEST(ExecutorTest, Failures) {
  TempDir t;
  EXPECT_EQ(RunPlugin({"x", ""}, {}).err.Message(), "plugin: not found");
  EXPECT_EQ(RunPlugin({"x", ""}, {}).code, -1);
  std::string dangling = t.Join("zeltra-gone");
  ASSERT_EQ(::symlink("/nonexistent/zeltra", dangling.c_str()), 0);
  ExecRun r = RunPlugin({"gone", dangling}, {});
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.err);
  ExecRun dot = RunPlugin({"dot", "zeltra-dot-nowhere"}, {});
  EXPECT_EQ(dot.code, -1);
  EXPECT_TRUE(dot.err);
}

}  // namespace
}  // namespace zeltra::plugin
