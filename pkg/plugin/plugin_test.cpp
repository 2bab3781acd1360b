/*
 * Exercises plug-in discovery on PATH, the choice of a plug-in from the command line, and its run
 * as a child process. The discovery tests lay out real files in a temporary directory, set PATH
 * and compare the words and paths found. The dispatch tests keep that real discovery but put a
 * recording executor behind it, so no program starts there. The executor tests run small shell
 * scripts through the real Executor, with string streams in place of the terminal. PATH and the
 * working directory belong to the whole process, so a test that changes directory goes back before
 * it ends.
 */
#include "pkg/plugin/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"

namespace zeltra::plugin {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Discovery and dispatch tests never run this text; what decides there is the name, the type and
// the mode of the file that holds it.
constexpr const char* kScript = "#!/bin/sh\nexit 0\n";

// Keeps the order of the input, so one ElementsAre checks the word, the path and the sorting
// together.
std::vector<std::string> Names(const std::vector<Plugin>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name + "=" + p.Path);
  return out;
}

// One execute bit of the three is enough, and the type is judged from the mode alone: a symbolic
// link passes, a directory does not. In the last case 04000 & 0111 is 0, so set-user-ID without an
// execute bit is refused.
TEST(IsExecutableTest, Modes) {
  struct Case {
    mode_t mode;
    bool want;
  } cases[] = {
      {S_IFREG | 0755, true}, {S_IFREG | 0100, true}, {S_IFREG | 0010, true}, {S_IFREG | 0001, true},
      {S_IFREG | 0644, false}, {S_IFDIR | 0755, false}, {S_IFLNK | 0777, true}, {S_IFREG | 04000, false},
  };
  // Octal output makes a failing mode readable: S_IFREG | 0755 is shown as 100755.
  for (const auto& c : cases) EXPECT_EQ(isExecutable(c.mode), c.want) << std::oct << c.mode;
}

// An entry takes a word only if it qualifies itself; one that fails the tests leaves the word open
// for a later directory.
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
  // Discover uses lstat, which sees the link's own mode and not the absent target, so a dangling
  // link still counts. With stat it would be skipped.
  ASSERT_EQ(::symlink("/nonexistent/target", t.Join("c/zeltra-Dangling").c_str()), 0);
  // Just the prefix is cut off; an extension stays part of the word, here "b.sh".
  t.WriteFile("c/zeltra-b.sh", kScript, 0755);
  ScopedEnv env;
  // Empty pieces are skipped rather than read as the current directory, and the missing directory
  // is passed over. The trailing "/" and "/./" must not show up in the reported paths.
  env.Set("PATH", "::" + a + "::" + t.Join("missing") + ":" + b + "/:" + c + "/./");
  Discovery d("zeltra-");
  // The order is by bytes: "D" (0x44) comes before "b" (0x62), so "Dangling" is first.
  EXPECT_THAT(Names(d.Discover()),
              ElementsAre("Dangling=" + c + "/zeltra-Dangling", "b.sh=" + c + "/zeltra-b.sh",
                          "one=" + a + "/zeltra-one", "three=" + c + "/zeltra-three", "two=" + b + "/zeltra-two"));
}

// The link and its target stat to the same device and inode, so the second piece is not read. The
// path keeps the spelling that came first in PATH, which is why "y" is reported under alias and
// not under a.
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
  // With PATH empty a new scan would find nothing, so a size of 1 below can come only from the
  // cache.
  env.Set("PATH", "");
  EXPECT_EQ(d->Discover().size(), 1u) << "a second call returns the first scan";
  // The file exists by now, but after a scan Lookup answers from the scan's map and does not touch
  // the disk.
  EXPECT_FALSE(d->Lookup("two").second);
  EXPECT_TRUE(d->Lookup("one").second);
  env.Set("PATH", t.path());
  // Refresh also ends the scanned state, so the Lookup that follows probes the PATH directories
  // instead of consulting a map.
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

// Joining cleans the path, so "." plus "zeltra-dot" becomes plain "zeltra-dot". Such paths stay
// relative to the directory that was current during the scan.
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
  // The results are plain strings, so they can be compared after the return; later tests must not
  // start inside this test's directory.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_THAT(Names(found), ElementsAre("dot=zeltra-dot", "rel=bin/zeltra-rel"));
}

// Lookup settles one name without listing directories; whatever the layout
// of PATH, it must give the plug-in a full scan gives for that name.
TEST(DiscoveryTest, LookupAgreesWithScan) {
  TempDir t;
  std::string a = t.MakeDir("a"), b = t.MakeDir("b"), c = t.MakeDir("c");
  ASSERT_EQ(::symlink("/nonexistent/target", t.Join("a/zeltra-dangling").c_str()), 0);
  t.WriteFile("b/zeltra-dangling", kScript, 0755);         // hidden by the link in a/
  t.WriteFile("a/zeltra-plain", kScript, 0644);           // no execute bit: does not hide b/
  t.WriteFile("b/zeltra-plain", kScript, 0755);
  t.MakeDir("a/zeltra-dir");                              // a directory: does not hide c/
  t.WriteFile("c/zeltra-dir", kScript, 0711);
  t.WriteFile("a/zeltra-dir/x", kScript, 0755);           // inside a directory: no plug-in "dir/x"
  ASSERT_EQ(::symlink(t.Join("b").c_str(), t.Join("a/zeltra-linkdir").c_str()), 0);  // a link to a directory
  t.WriteFile("b/zeltra-", kScript, 0755);                // the bare prefix
  t.WriteFile("c/zeltra-only", kScript, 0700);
  t.WriteFile("c/zeltra-.", kScript, 0755);               // odd but plain file names
  t.WriteFile("c/zeltra-..", kScript, 0755);
  t.WriteFile("c/zeltra-nonexec", kScript, 0600);
  // As a PATH piece this is a file, not a directory: looking up a name below it fails and the
  // search moves on, even though the file itself is executable.
  t.WriteFile("notadir", kScript, 0755);
  ASSERT_EQ(::symlink(a.c_str(), t.Join("alias").c_str()), 0);
  t.WriteFile("rel/bin/zeltra-rel", kScript, 0755);
  t.WriteFile("rel/zeltra-here", kScript, 0755);
  t.WriteFile("rel/zeltra-plain", kScript, 0755);

  // The words with "/" must be refused although a/zeltra-dir/x exists. The word with a NUL is 6
  // bytes long; passed on as a C string it would end after "only" and wrongly match zeltra-only.
  const std::vector<std::string> words = {"dangling", "plain", "dir", "dir/x", "linkdir", "", "only", ".", "..",
                                          "nonexec", "missing", "rel", "here", std::string("only\0x", 6), "../c/zeltra-only"};
  // Between the first two cases just "dangling" changes its winner: a's link comes first in one,
  // b's regular file in the other. The remaining words qualify in a single directory of the three.
  struct Case {
    std::string name;
    std::string path;                           // the PATH value
    std::map<std::string, std::string> want;   // word -> plug-in path; absent: not found
  } cases[] = {
      {"three dirs", a + ":" + b + ":" + c,
       {{"dangling", a + "/zeltra-dangling"}, {"plain", b + "/zeltra-plain"}, {"dir", c + "/zeltra-dir"},
        {"linkdir", a + "/zeltra-linkdir"}, {"only", c + "/zeltra-only"}, {".", c + "/zeltra-."},
        {"..", c + "/zeltra-.."}}},
      {"reversed", c + ":" + b + ":" + a,
       {{"dangling", b + "/zeltra-dangling"}, {"plain", b + "/zeltra-plain"}, {"dir", c + "/zeltra-dir"},
        {"linkdir", a + "/zeltra-linkdir"}, {"only", c + "/zeltra-only"}, {".", c + "/zeltra-."},
        {"..", c + "/zeltra-.."}}},
      {"empty pieces, missing dir, a file, unclean pieces",
       "::" + t.Join("missing") + "::" + t.Join("notadir") + ":" + c + "/./:" + b + "//:",
       {{"dangling", b + "/zeltra-dangling"}, {"plain", b + "/zeltra-plain"}, {"dir", c + "/zeltra-dir"},
        {"only", c + "/zeltra-only"}, {".", c + "/zeltra-."}, {"..", c + "/zeltra-.."}}},
      {"same directory twice and through a link", t.Join("alias") + ":" + a + ":" + a + ":" + b,
       {{"dangling", t.Join("alias") + "/zeltra-dangling"}, {"plain", b + "/zeltra-plain"},
        {"linkdir", t.Join("alias") + "/zeltra-linkdir"}}},
      {"relative pieces", ".:bin:" + a,
       {{"here", "zeltra-here"}, {"plain", "zeltra-plain"}, {"rel", "bin/zeltra-rel"},
        {"dangling", a + "/zeltra-dangling"}, {"linkdir", a + "/zeltra-linkdir"}}},
      {"only empty pieces", ":::", {}},
      {"empty", "", {}},
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Makes "." mean rel and "bin" mean rel/bin for the relative case; the absolute pieces are not
  // affected.
  ASSERT_EQ(::chdir(t.Join("rel").c_str()), 0);
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("PATH", c.path);
    Discovery scanned("zeltra-");
    scanned.Discover();
    for (const std::string& w : words) {
      // A new object for each word has neither a scan nor a kept answer, so this Lookup has to
      // probe. The scanned object answers the same word from its map.
      Discovery probed("zeltra-");
      auto [p, found] = probed.Lookup(w);
      auto [sp, sfound] = scanned.Lookup(w);
      auto it = c.want.find(w);
      // PrintToString keeps the empty word and the one with a NUL visible in a failure message.
      std::string label = c.name + ", word " + ::testing::PrintToString(w);
      // Both ways are held against the table as well as each other, so a mistake they share would
      // still show.
      EXPECT_EQ(found, it != c.want.end()) << label;
      EXPECT_EQ(sfound, found) << label;
      // The second condition guards it->second: a word found against expectation has no entry in
      // the table.
      if (found && it != c.want.end()) {
        EXPECT_EQ(p.Name, w) << label;
        EXPECT_EQ(p.Path, it->second) << label;
        EXPECT_EQ(sp.Path, p.Path) << label;
      }
    }
  }
  ASSERT_EQ(::chdir(old), 0);
}

// Covers answers kept without a scan: hits and misses stay as first given, even when files appear
// that a new probe would prefer.
TEST(DiscoveryTest, LookupKeepsItsAnswerUntilRefresh) {
  TempDir t;
  std::string a = t.MakeDir("a"), b = t.MakeDir("b");
  t.WriteFile("b/zeltra-one", kScript, 0755);
  ScopedEnv env;
  env.Set("PATH", a + ":" + b);
  Discovery d("zeltra-");
  EXPECT_EQ(d.Lookup("one").first.Path, b + "/zeltra-one");
  // A miss is stored too, as an empty optional, so the file created below stays unseen until
  // Refresh.
  EXPECT_FALSE(d.Lookup("two").second);
  t.WriteFile("a/zeltra-one", kScript, 0755);
  t.WriteFile("a/zeltra-two", kScript, 0755);
  EXPECT_EQ(d.Lookup("one").first.Path, b + "/zeltra-one") << "asking again gives the first answer";
  EXPECT_FALSE(d.Lookup("two").second);
  d.Refresh();
  EXPECT_EQ(d.Lookup("one").first.Path, a + "/zeltra-one");
  EXPECT_TRUE(d.Lookup("two").second);
  // Once scanned, the scan answers, also for names looked up before it.
  t.WriteFile("b/zeltra-three", kScript, 0755);
  EXPECT_THAT(Names(d.Discover()), ElementsAre("one=" + a + "/zeltra-one", "three=" + b + "/zeltra-three",
                                               "two=" + a + "/zeltra-two"));
  // The scanned path is returned without checking the disk again, so a plug-in deleted since then
  // is still reported.
  ASSERT_EQ(::unlink(t.Join("a/zeltra-one").c_str()), 0);
  EXPECT_EQ(d.Lookup("one").first.Path, a + "/zeltra-one");
}

// Records what Dispatch asked it to run.
class FakeExecutor : public PluginExecutor {
 public:
  // The call is recorded before the error is considered, so a failing run is counted as well.
  Result<int> Execute(const context::Context&, const Plugin& plugin, const std::vector<std::string>& args,
                      std::istream&, std::ostream&, std::ostream&) override {
    ran.push_back(plugin.Name);
    got_args = args;
    if (err) return err;
    return code;
  }
  std::vector<std::string> ran;
  // Holds the last call's arguments, while ran grows with each call.
  std::vector<std::string> got_args;
  int code = 0;
  Error err;
};

// A small command tree whose name "exec" and alias "x" must both win over plug-ins of the same
// word.
std::unique_ptr<command::Command> Root() {
  auto root = std::make_unique<command::Command>("zeltractl");
  root->run = [](command::Command&, const command::Args&) { return Error(); };
  auto exec = std::make_unique<command::Command>("exec", "Execute");
  exec->aliases = {"x"};
  root->AddCommand(std::move(exec));
  return root;
}

// Files exist for the reserved words, for "exec", "x" and "-v", so their refusal cannot come from
// a missing plug-in. In the "--config" case the first argument alone decides; the later
// "dorozaraz" is not considered.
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
    // Differs from the default of 0, so the check below proves the code came from the executor.
    ex.code = 7;
    // The decision alone agrees with the dispatch, and names the program.
    Discovery sd("zeltra-");
    std::optional<Plugin> chosen = Select(*root, c.args, sd);
    EXPECT_EQ(chosen.has_value(), c.handled) << ::testing::PrintToString(c.args);
    if (chosen) EXPECT_EQ(chosen->Path, t.path() + "/zeltra-dorozaraz");
    DispatchResult r = Dispatch(context::Context(), *root, c.args, d, ex, in, out, err);
    EXPECT_EQ(r.handled, c.handled) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ex.ran.size(), c.handled ? 1u : 0u);
    if (c.handled) {
      EXPECT_EQ(r.exit_code, 7);
      EXPECT_FALSE(r.err);
      // The first word is dropped and the rest goes on in order; "--help" and "-v" belong to the
      // plug-in and are not interpreted here.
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
  // Each list stops at a different test: a registered command, a reserved word, a leading dash, an
  // empty word.
  for (std::vector<std::string> args : {std::vector<std::string>{"exec"}, {"help"}, {"-x"}, {""}})
    EXPECT_FALSE(Dispatch(context::Context(), *root, args, d, ex, in, out, err).handled);
  // Had any of those scanned, this later file would be hidden by the cache.
  t.WriteFile("zeltra-late", kScript, 0755);
  EXPECT_TRUE(Dispatch(context::Context(), *root, {"late"}, d, ex, in, out, err).handled);
}

// A plug-in that was chosen but could not run still counts as handled, so the caller does not fall
// back to its own commands; the reason travels in err beside the code -1.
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
  ex.err = Error::New("boom");
  DispatchResult r = Dispatch(context::Context(), *root, {"p"}, d, ex, in, out, err);
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err.Message(), "boom");
}

struct ExecRun {
  Result<int> code;
  std::string out, errout;
};

// String streams are not the process's own, so Execute reads the whole input first, feeds it
// through a pipe and writes the collected output after the child has ended. When it returns an
// error, both strings stay empty.
ExecRun RunPlugin(const Plugin& p, std::vector<std::string> args, const std::string& input = "",
            const context::Context& ctx = context::Context()) {
  Executor ex;
  std::istringstream in(input);
  std::ostringstream out, err;
  Result<int> code = ex.Execute(ctx, p, args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(ExecutorTest, ExitStatusesAndStreams) {
  TempDir t;
  std::string p = t.WriteFile("zeltra-echo",
                              "#!/bin/sh\necho \"argv0=$0\"\necho \"args=$*\"\ncat\necho oops >&2\nexit \"$1\"\n", 0755);
  // The script's "$*" joins "3" and "b c" with a space, giving "3 b c", and its exit "$1" gives 3.
  // The cat ends because the input pipe is closed once all data is written.
  ExecRun r = RunPlugin({"echo", p}, {"3", "b c"}, "from stdin\n");
  ASSERT_TRUE(r.code.ok()) << r.code.error().Message();
  EXPECT_EQ(*r.code, 3);
  EXPECT_EQ(r.out, "argv0=" + p + "\nargs=3 b c\nfrom stdin\n");
  EXPECT_EQ(r.errout, "oops\n");
  // Empty input still gets a pipe, which is closed at once; otherwise cat would wait for ever.
  ExecRun zero = RunPlugin({"echo", p}, {"0"});
  ASSERT_TRUE(zero.code.ok()) << zero.code.error().Message();
  EXPECT_EQ(*zero.code, 0);
}

TEST(ExecutorTest, SignalGivesMinusOneWithoutError) {
  TempDir t;
  // The shell ends itself by signal. Were the signal ineffective, the sleep would finish normally
  // and the code would be 0, not -1.
  std::string p = t.WriteFile("zeltra-die", "#!/bin/sh\nkill -TERM $$\nsleep 5\n", 0755);
  ExecRun r = RunPlugin({"die", p}, {});
  ASSERT_TRUE(r.code.ok()) << r.code.error().Message();
  EXPECT_EQ(*r.code, -1);
}

TEST(ExecutorTest, CancelKillsChild) {
  TempDir t;
  // Ignored signals stay ignored across exec, so nothing short of SIGKILL ends this child early.
  // The exec also puts sleep in the shell's own process; a separate sleep could outlive the shell
  // and hold the output pipes open until the wait delay runs out.
  std::string p = t.WriteFile("zeltra-stubborn", "#!/bin/sh\ntrap '' INT TERM\nexec sleep 30\n", 0755);
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // The init-capture copies cancel, as C++17 does not let a lambda capture a structured binding by
  // its name.
  std::thread canceller([c = cancel] {
    // Leaves time for the child to start. A context that is already done makes Run return its
    // error before anything is spawned, and the code would not be ok.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  ExecRun r = RunPlugin({"stubborn", p}, {}, "", ctx);
  // Must come before the ASSERT, which returns from the test on failure: destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_TRUE(r.code.ok()) << r.code.error().Message();
  EXPECT_EQ(*r.code, -1);
}

TEST(ExecutorTest, Failures) {
  TempDir t;
  // An empty path is refused by Execute itself, before any process is set up.
  EXPECT_EQ(RunPlugin({"x", ""}, {}).code.error().Message(), "plugin: not found");
  std::string dangling = t.Join("zeltra-gone");
  // Discovery would accept such a link, so the missing target first shows when the program is
  // started, and must come back as an error rather than an exit code.
  ASSERT_EQ(::symlink("/nonexistent/zeltra", dangling.c_str()), 0);
  EXPECT_FALSE(RunPlugin({"gone", dangling}, {}).code.ok());
  // Without a slash the path is treated as a name to search for on PATH, so this fails in the
  // lookup, before any child exists.
  EXPECT_FALSE(RunPlugin({"dot", "zeltra-dot-nowhere"}, {}).code.ok());
}

}  // namespace
}  // namespace zeltra::plugin
