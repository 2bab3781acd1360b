/*
 * Pins down the kit's contract through exact error texts, result shapes, file modes and search
 * order. Pure helpers are called with literal values. The runner tests execute small scripts from
 * a FakeTools directory, apart from one that feeds a canned outcome through process::FakeRunner,
 * and the file tests work in a TempDir. An Error tests true when it holds a failure, so
 * EXPECT_FALSE around a call means that the call succeeded. A few tests change process-wide state
 * (umask, working directory, an environment variable) and put it back before they end.
 */
#include "internal/statemgmt/kit/kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::kit {
namespace {

using value::Value;

// "mode" is allowed and passed over, so the failure names "speed". The list is built without
// "severity", yet the text and Keys() end with it.
TEST(AllowList, UnknownKeyNamesEveryAllowedKeySeverityLast) {
  const AllowList bond{"name", "mode", "members", "miimon", "persist"};
  value::Map params{{"mode", Value("802.3ad")}, {"speed", Value(1)}};
  Error err = bond.Check(params);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown param \"speed\" (allowed: name, mode, members, miimon, persist, severity)");
  EXPECT_EQ(bond.Keys().back(), "severity");
}

// Here the caller names "severity" itself. Appending it without looking would give three keys and
// repeat it in the error text.
TEST(AllowList, SeverityAlwaysAcceptedAndNeverListedTwice) {
  const AllowList l{"path", "severity"};
  EXPECT_FALSE(l.Check({{"severity", Value("high")}, {"path", Value("/x")}}));
  EXPECT_EQ(l.Keys(), (std::vector<std::string>{"path", "severity"}));
}

// "zz" is written first but "aa" is reported, because the map is walked in key order and not in
// insertion order. That keeps the reported key the same however the parameters were written.
TEST(AllowList, BareFormAndFirstKeyInMapOrder) {
  const AllowList l{"cn"};
  const AllowList bare({"cn"}, AllowList::Message::Bare);
  value::Map params{{"zz", Value(1)}, {"aa", Value(1)}};
  EXPECT_EQ(bare.Check(params).Message(), "unknown param \"aa\"");
  EXPECT_EQ(l.Check(params).Message(), "unknown param \"aa\" (allowed: cn, severity)");
}

// A Declaration with nothing filled in passes: the check is about the pointer, so a module has to
// test an empty name or state itself.
TEST(Declaration, NilIsRefused) {
  EXPECT_EQ(CheckDeclaration(nullptr).Message(), "nil declaration");
  Declaration d;
  EXPECT_FALSE(CheckDeclaration(&d));
}

TEST(Readers, TypeErrorsNameKeyAndType) {
  value::Map p{{"s", Value(5)}, {"b", Value("yes")}, {"ok", Value(true)}, {"n", Value(nullptr)}};
  std::string s = "keep";
  bool b = false;
  EXPECT_EQ(ReadString(p, "s", &s).Message(), "s: expected string, got int");
  EXPECT_EQ(ReadString(p, "n", &s).Message(), "n: expected string, got <nil>");
  EXPECT_FALSE(ReadString(p, "missing", &s));
  // One assertion covers three reads: the wrong type, the null value and the absent key have each
  // left the earlier text in place.
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(ReadBool(p, "b", &b).Message(), "b: expected bool, got string");
  EXPECT_FALSE(ReadBool(p, "ok", &b));
  EXPECT_TRUE(b);
}

// One row of the table below. `want` is compared just for rows without an error text; the 0 in
// failing rows is filler.
struct IntCase {
  const char* name;
  Value v;
  IntForm form;
  int64_t want;
  const char* err;  // nullptr: success
};

// I1 to I4 in the row names are Whole, Integer, TrimmedText and ExactText. A fraction gets the
// whole-number wording even in the two text forms, since these extend Whole. Text that does not
// parse is quoted back, while a value of another kind is named by its type. 99999999999999999999
// lies above the int64_t maximum of 9223372036854775807 and must be refused, not wrapped or
// clamped.
TEST(CoerceInt, Forms) {
  const IntCase cases[] = {
      {"int whole", Value(100), IntForm::Whole, 100, nullptr},
      {"float whole", Value(100.0), IntForm::Whole, 100, nullptr},
      {"float whole I2", Value(100.0), IntForm::Integer, 100, nullptr},
      {"fraction I1", Value(1.5), IntForm::Whole, 0, "expected a whole number, got 1.5"},
      {"fraction I2", Value(1.5), IntForm::Integer, 0, "expected integer, got 1.5"},
      {"fraction I3", Value(1.5), IntForm::TrimmedText, 0, "expected a whole number, got 1.5"},
      {"fraction I4", Value(1.5), IntForm::ExactText, 0, "expected a whole number, got 1.5"},
      {"text I1", Value("100"), IntForm::Whole, 0, "expected an integer, got string"},
      {"text I2", Value("100"), IntForm::Integer, 0, "expected integer, got string"},
      {"text I3", Value("100"), IntForm::TrimmedText, 100, nullptr},
      {"text I4", Value("100"), IntForm::ExactText, 100, nullptr},
      {"signed text", Value("-7"), IntForm::ExactText, -7, nullptr},
      {"padded I3", Value(" 100 "), IntForm::TrimmedText, 100, nullptr},
      {"padded I4", Value(" 100"), IntForm::ExactText, 0, "expected an integer, got \" 100\""},
      {"hex text", Value("0x10"), IntForm::TrimmedText, 0, "expected an integer, got \"0x10\""},
      {"bare sign", Value("-"), IntForm::TrimmedText, 0, "expected an integer, got \"-\""},
      {"overflow text", Value("99999999999999999999"), IntForm::ExactText, 0,
       "expected an integer, got \"99999999999999999999\""},
      {"bool I1", Value(true), IntForm::Whole, 0, "expected an integer, got bool"},
      {"bool I2", Value(true), IntForm::Integer, 0, "expected integer, got bool"},
      {"list I3", Value(value::List{}), IntForm::TrimmedText, 0, "expected an integer, got []interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CoerceInt(c.v, c.form);
    if (c.err) {
      // An ASSERT leaves the whole test function, so the first row with the wrong outcome also
      // stops the rows after it.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CoerceInt, ReadIntWrapsWithKey) {
  // Starting at 3 makes a stray write visible: a reader that truncated 1.5 would leave 1, and one
  // that reset its output would leave 0.
  int64_t n = 3;
  EXPECT_EQ(ReadInt({{"miimon", Value(1.5)}}, "miimon", IntForm::Whole, &n).Message(),
            "miimon: expected a whole number, got 1.5");
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(ReadInt({{"miimon", Value(100)}}, "miimon", IntForm::Whole, &n));
  EXPECT_EQ(n, 100);
}

TEST(StringList, ExactAndTrimmed) {
  Value good(value::List{Value(" a "), Value("b")});
  EXPECT_EQ(*ParseStringList(good, ListForm::Exact), (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(*ParseStringList(good, ListForm::Trimmed), (std::vector<std::string>{"a", "b"}));
  // Two blanks are a legal element in the Exact form, but trimming turns them into "", which is
  // refused. Indexes in the texts count from 0, so the second element is "element 1".
  Value blank(value::List{Value("a"), Value("  ")});
  EXPECT_TRUE(ParseStringList(blank, ListForm::Exact).ok());
  EXPECT_EQ(ParseStringList(blank, ListForm::Trimmed).error().Message(), "element 1: empty");
  // Exact keeps white space but still refuses an element with no characters.
  EXPECT_EQ(ParseStringList(Value(value::List{Value("")}), ListForm::Exact).error().Message(), "element 0: empty");
  EXPECT_EQ(ParseStringList(Value(value::List{Value("a"), Value(2)}), ListForm::Exact).error().Message(),
            "element 1: expected string, got int");
  EXPECT_EQ(ParseStringList(Value("a"), ListForm::Exact).error().Message(), "expected a list of strings, got string");
}

TEST(ContentLines, TrailingLineFeedsDropped) {
  EXPECT_TRUE(ContentLines("").empty());
  EXPECT_TRUE(ContentLines("\n\n").empty());
  // Just the line feeds at the end are cut: "a\n\nb\n\n" becomes "a\n\nb", whose inner empty line
  // survives as the second of three.
  EXPECT_EQ(ContentLines("a\n\nb\n\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ContentLines("x"), (std::vector<std::string>{"x"}));
}

// Blank, tab, carriage return, line feed, vertical tab and form feed all separate. A run of them
// counts as one separator, and text made of nothing else gives no fields instead of an empty one.
// The expected views point into string literals, so they stay valid for the whole test.
TEST(Fields, RunsOfNonWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"  0  5 * *\tmon ", {"0", "5", "*", "*", "mon"}},
      {"x\ny\rz", {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

TEST(FindTool, FirstAbsoluteDirectoryWithAnExecutable) {
  testsupport::TempDir dir;
  dir.WriteFile("a/tool", "#!/bin/sh\n", 0644);  // not executable
  std::string b = dir.WriteFile("b/tool", "#!/bin/sh\n", 0755);
  dir.WriteFile("c/tool", "#!/bin/sh\n", 0755);
  dir.MakeDir("d/tool");  // a directory is no tool
  // Searched in the order d, a, b, c: d/tool is a directory, a/tool has no execute bit, b/tool
  // matches, and c/tool shows that the search stops at the first match.
  std::string path = dir.Join("d") + ":" + dir.Join("a") + ":" + dir.Join("b") + ":" + dir.Join("c");
  EXPECT_EQ(FindTool("tool", path), b);
  EXPECT_EQ(FindTool("missing", path), "");
  EXPECT_EQ(FindTool("b/tool", path), "");
}

TEST(SearchPath, PrefersTheDeclaredOne) {
  EXPECT_EQ(SearchPath(std::string("/opt/tools/bin")), "/opt/tools/bin");
  // A declared empty path is a choice of its own and does not fall back to PATH; an unset option
  // does.
  EXPECT_EQ(SearchPath(std::string()), "");
  const char* env = ::getenv("PATH");
  EXPECT_EQ(SearchPath(std::nullopt), env ? std::string(env) : std::string());
}

TEST(FindTool, RelativeAndEmptyEntriesSkipped) {
  testsupport::TempDir dir;
  dir.WriteFile("rel/tool", "#!/bin/sh\n", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The working directory is the one holding rel/, so following the relative entry "rel" would
  // find the tool. The results are stored first and judged after the old directory is restored,
  // because the working directory belongs to the whole process.
  std::string found_rel = FindTool("tool", "rel::.");
  std::string found_cwd = FindTool("tool", ":rel");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(found_rel, "");
  EXPECT_EQ(found_cwd, "");
}

// gtest builds a new fixture for each test, so tools and recorded calls do not carry over. The
// default Exec uses the process-wide real runner, which means the scripts are really run.
class ExecTest : public ::testing::Test {
 protected:
  testsupport::FakeTools tools;
  Exec exec;
  context::Context ctx;
};

TEST_F(ExecTest, NonZeroExitGivesToolArgsCodeAndTrimmedOutput) {
  // The message goes to standard error and still reaches the error text, because Run collects both
  // streams. The line feed added by echo is trimmed.
  std::string tool = tools.AddTool("iptool", "echo 'RTNETLINK answers: File exists' >&2\nexit 2\n");
  auto r = exec.Run(ctx, tool, {"link", "add", "bond0"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), tool + " link add bond0: exit 2: RTNETLINK answers: File exists");
}

// Joining no arguments gives "", but the blank after the program stays, hence "t : exit 1".
// Callers that match on these texts depend on it.
TEST_F(ExecTest, NoArgumentsKeepsTheSeparatingBlank) {
  std::string tool = tools.AddTool("t", "echo '  oops  '\nexit 1\n");
  EXPECT_EQ(exec.RunErr(ctx, tool, {}).Message(), tool + " : exit 1: oops");
}

TEST_F(ExecTest, SuccessReturnsCombinedOutput) {
  std::string tool = tools.AddTool("t", "echo out\necho err >&2\n");
  auto r = exec.Run(ctx, tool, {"x"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Checks that both streams arrive, without fixing the order in which they are merged.
  EXPECT_NE(r->find("out"), std::string::npos);
  EXPECT_NE(r->find("err"), std::string::npos);
}

TEST_F(ExecTest, StartFailureWrapsCause) {
  std::string missing = tools.dir() + "/nope";
  Error err = exec.RunErr(ctx, missing, {"a", "b"});
  ASSERT_TRUE(err);
  // rfind with position 0 can match just at the start, so this is a prefix test. The cause after
  // the prefix is left open, and the next check keeps a failed start distinct from a program that
  // ran and exited.
  EXPECT_EQ(err.Message().rfind(missing + " a b: ", 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find(": exit "), std::string::npos);
}

// Cancelling before the start must keep the tool from running at all, which the empty call record
// shows. The cause stays reachable through Is, so callers can tell a cancelled run from a broken
// tool.
TEST_F(ExecTest, EndedContextIsAStartFailure) {
  std::string tool = tools.AddRecordingTool("t");
  auto [c, cancel] = context::WithCancel(ctx);
  cancel();
  Error err = exec.RunErr(c, tool, {"x"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(context::Canceled));
  EXPECT_EQ(err.Message(), tool + " x: " + context::Canceled.Message());
  EXPECT_TRUE(tools.Calls("t").empty());
}

TEST_F(ExecTest, KilledByEndedContextReportsMinusOne) {
  // The context ends once the tool runs: a short deadline could pass before
  // the start on a busy machine, and that is a start failure instead.
  testsupport::TempDir dir;
  std::string ready = dir.Join("ready");
  // The file announces that the script is running. exec then replaces the shell, so the kill hits
  // the sleep itself and leaves no child behind that holds the output open.
  std::string tool = tools.AddTool("slow", "touch " + ready + "\nexec /bin/sleep 30\n");
  auto [c, cancel] = context::WithCancel(ctx);
  // Polls for up to 6000 × 10 ms, about a minute, then cancels in any case, so the thread is sure
  // to finish. The init-capture copies `cancel`, since C++17 does not let a lambda capture a
  // structured binding by name.
  std::thread canceller([&ready, cancel = cancel] {
    for (int i = 0; i < 6000 && ::access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  Error err = exec.RunErr(c, tool, {});
  // Join before the assertions: an ASSERT that returned early would destroy a joinable
  // std::thread, which ends the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(tool + " : exit -1:", 0), 0u) << err.Message();
}

// On failure "data" stays out of the error text, and on success "noise" stays out of the result,
// so callers can parse the output without filtering warnings.
TEST_F(ExecTest, StdoutOnlyFailureCarriesStderr) {
  std::string tool = tools.AddTool("g", "echo data\necho 'fatal: bad' >&2\nexit 128\n");
  auto r = exec.RunStdout(ctx, tool, {"fetch"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), tool + " fetch: exit 128: fatal: bad");
  std::string ok = tools.AddTool("h", "echo data\necho noise >&2\n");
  EXPECT_EQ(*exec.RunStdout(ctx, ok, {}), "data\n");
}

TEST_F(ExecTest, InputEnvAndKeptOutput) {
  std::string rec = tools.AddRecordingTool("crontab", "", 0);
  ASSERT_TRUE(exec.RunInput(ctx, rec, {"-"}, "* * * * * true\n").ok());
  ASSERT_EQ(tools.Calls("crontab").size(), 1u);
  EXPECT_EQ(tools.Calls("crontab")[0].stdin_data, "* * * * * true\n");

  // The script exits 3 on purpose, because RunEnv drops output on success and the failure text is
  // the way to see the variable. Exit 9 would mean PATH was gone, that is, the extra entries had
  // replaced the environment instead of extending it.
  std::string env = tools.AddTool("env", "echo \"$ZELTRA_KIT_TEST\"\ntest -n \"$PATH\" || exit 9\nexit 3\n");
  Error err = exec.RunEnv(ctx, env, {}, {"ZELTRA_KIT_TEST=hello"});
  EXPECT_EQ(err.Message(), env + " : exit 3: hello");
  // The caller's entry wins over an inherited one of the same name.
  ::setenv("ZELTRA_KIT_TEST", "inherited", 1);
  Error again = exec.RunEnv(ctx, env, {}, {"ZELTRA_KIT_TEST=given"});
  ::unsetenv("ZELTRA_KIT_TEST");
  EXPECT_EQ(again.Message(), env + " : exit 3: given");

  // The variable is unset by now and no extra entry is given, so echo prints a bare line feed. It
  // comes back untrimmed, unlike the output quoted in error texts.
  auto [out, kerr] = exec.RunKeepOutput(ctx, env, {});
  EXPECT_TRUE(kerr);
  EXPECT_EQ(out, "\n");
}

// No process is started, so the program path need not exist on the host. Run takes its text from
// the outcome's `out`, and the runner's error shape is the same as with a real tool.
TEST_F(ExecTest, FakeRunnerThroughCommandRunner) {
  process::FakeRunner fake;
  process::Outcome o;
  o.exit_code = 4;
  o.out = "boom\n";
  fake.Push(o);
  CommandRunner run = ExecRunner(&fake);
  auto r = run(ctx, "/usr/sbin/ip", {"link", "show"});
  EXPECT_EQ(r.error().Message(), "/usr/sbin/ip link show: exit 4: boom");
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"/usr/sbin/ip link show"}));
}

TEST_F(ExecTest, QueryAnswersWhateverTheExitCode) {
  std::string tool = tools.AddTool("q", "echo inactive\necho note >&2\nexit 3\n");
  // Exit code 3 is an answer here and not an error. The streams come back apart by default; with
  // Combined, below, the text of both is found in `out`.
  auto o = exec.Query(ctx, tool, {"is-active", "x"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->exit_code, 3);
  EXPECT_EQ(o->out, "inactive\n");
  EXPECT_EQ(o->err, "note\n");
  auto both = exec.Query(ctx, tool, {}, process::Command::Combined);
  ASSERT_TRUE(both.ok());
  EXPECT_NE(both->out.find("inactive"), std::string::npos);
  EXPECT_NE(both->out.find("note"), std::string::npos);

  // Not started: the runner's error as it is, not a runner-form text.
  std::string missing = tools.dir() + "/nope";
  auto none = exec.Query(ctx, missing, {"a"});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().rfind(missing + " a: ", 0), 0u) << none.error().Message();
}

TEST_F(ExecTest, PathExecLooksUpBareNamesOnTheModulePathOnly) {
  std::string rec = tools.AddRecordingTool("groupadd", "", 0);
  std::string bad = tools.AddTool("groupdel", "echo '  no such group  ' >&2\nexit 6\n");
  // The fake tool directory serves as the module's own search path, so the bare names below
  // resolve there without touching PATH.
  PathExec run(tools.dir());
  ASSERT_FALSE(run.Run(ctx, "groupadd", {"--system", "g"}));
  // Must stop the test when nothing was recorded, as the next line reads element 0.
  ASSERT_EQ(tools.Calls("groupadd").size(), 1u);
  EXPECT_EQ(tools.Calls("groupadd")[0].args, (std::vector<std::string>{"--system", "g"}));
  // Errors name the tool as it was called, not where it was found.
  EXPECT_EQ(run.Run(ctx, "groupdel", {"g"}).Message(), "groupdel g: exit 6: no such group");
  // A path is run as given.
  EXPECT_EQ(run.Run(ctx, bad, {}).Message(), bad + " : exit 6: no such group");

  // Nothing else is searched, even where the tool exists.
  PathExec elsewhere("/nonexistent-zeltra-dir");
  Error err = elsewhere.Run(ctx, "groupadd", {"g"});
  EXPECT_TRUE(err.Is(process::ErrNotFound));
  // The name appears twice: first in the usual "<program> <args>" prefix, then quoted by the
  // lookup that failed.
  EXPECT_EQ(err.Message(), "groupadd g: exec: \"groupadd\": " + process::ErrNotFound.Message());
  // Still the one call from the first Run, so the failed lookup started nothing.
  EXPECT_EQ(tools.Calls("groupadd").size(), 1u);
}

TEST(AccountFiles, LinesEntriesAndFields) {
  testsupport::TempDir dir;
  // Holds a comment, a blank line and both NIS forms, which are to be skipped, and a last line
  // without a line feed, which must still be read. The colon ending root's line yields a fourth,
  // empty field, while "last:x:11" has three.
  std::string path = dir.WriteFile("group", "# comment\n\nroot:x:0:\n+nis\n-nis::\nwheel:x:10:a,b\nlast:x:11", 0644);
  auto lines = ReadAccountLines(path);
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  std::vector<std::vector<std::string>> entries;
  for (const auto& l : *lines) {
    if (IsAccountEntry(l)) entries.push_back(AccountFields(l));
  }
  EXPECT_EQ(entries, (std::vector<std::vector<std::string>>{
                         {"root", "x", "0", ""}, {"wheel", "x", "10", "a,b"}, {"last", "x", "11"}}));
  // An empty line splits into one empty field, not into none, so field 0 exists for it too.
  EXPECT_EQ(AccountFields(""), std::vector<std::string>{""});

  auto missing = ReadAccountLines(dir.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("none") + ": no such file or directory");
}

TEST(Conventions, CheckTestAndApplyShapes) {
  EXPECT_TRUE(CheckFromReasons({}).matches);
  EXPECT_EQ(CheckFromReasons({}).diff, "");
  auto c = CheckFromReasons({"mtu 1500 → 9000", "state down → up"});
  EXPECT_FALSE(c.matches);
  EXPECT_EQ(c.diff, "mtu 1500 → 9000; state down → up");

  EXPECT_FALSE(*TestFromCheck(CheckReply{c, {}}));
  EXPECT_TRUE(*TestFromCheck(CheckReply{CheckFromReasons({}), {}}));
  EXPECT_EQ(TestFromCheck(CheckReply{std::nullopt, Error::New("q")}).error().Message(), "q");

  Stopwatch sw;
  // Counts the calls of `act` across the cases below: 0 after the converged one, 1 after the
  // applied one, and still 1 after the failed check.
  int acted = 0;
  auto act = [&]() -> Error {
    ++acted;
    return {};
  };
  auto converged = CheckThenAct(sw, CheckReply{CheckFromReasons({}), {}}, act);
  EXPECT_EQ(acted, 0);
  EXPECT_TRUE(converged.result->success);
  EXPECT_FALSE(converged.result->changed);
  EXPECT_EQ(converged.result->comment, "already converged");

  auto applied = CheckThenAct(sw, CheckReply{c, {}}, act);
  EXPECT_EQ(acted, 1);
  EXPECT_TRUE(applied.result->success && applied.result->changed);
  EXPECT_EQ(applied.result->comment, "applied");
  EXPECT_EQ(applied.result->diff, c.diff);

  // When the action fails, `changed` stays false although the check found differences. The diff is
  // kept so the report still shows what was to be done, and the comment stays empty.
  auto failed = CheckThenAct(sw, CheckReply{c, {}}, [] { return Error::New("step"); });
  EXPECT_EQ(failed.error.Message(), "step");
  EXPECT_FALSE(failed.result->success || failed.result->changed);
  EXPECT_EQ(failed.result->diff, c.diff);
  EXPECT_EQ(failed.result->comment, "");

  // With no check result the action must not run, since nothing is known about the state. A result
  // object still comes back next to the error, which is why `result` can be read here.
  auto broken = CheckThenAct(sw, CheckReply{std::nullopt, Error::New("read")}, act);
  EXPECT_EQ(broken.error.Message(), "read");
  EXPECT_FALSE(broken.result->success);
  EXPECT_EQ(acted, 1);

  // In the one-pass form the step's action text becomes the diff. A default StepOutcome means
  // nothing changed and yields the converged result.
  auto one = OnePass(sw, [] { return Result<StepOutcome>(StepOutcome{true, "mounted /mnt"}); });
  EXPECT_TRUE(one.result->changed);
  EXPECT_EQ(one.result->diff, "mounted /mnt");
  auto none = OnePass(sw, [] { return Result<StepOutcome>(StepOutcome{}); });
  EXPECT_EQ(none.result->comment, "already converged");
}

// The first rule looks at whether there is a declaration, the second at its state. Both must
// accept null and answer Medium.
TEST(Severity, Rules) {
  Declaration absent;
  absent.state = "absent";
  Declaration present;
  present.state = "present";
  EXPECT_EQ(SeverityDeclaredHigh(&present), DriftSeverity::High);
  EXPECT_EQ(SeverityDeclaredHigh(nullptr), DriftSeverity::Medium);
  EXPECT_EQ(SeverityAbsentHigh(&absent), DriftSeverity::High);
  EXPECT_EQ(SeverityAbsentHigh(&present), DriftSeverity::Medium);
  EXPECT_EQ(SeverityAbsentHigh(nullptr), DriftSeverity::Medium);
}

// ---- writers ----

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits. With 0777 the set-id case below would pass even if
  // 04755 had been carried over.
  return st.st_mode & 07777;
}

// umask has no pure getter: setting the new mask returns the old one. The destructor restores it
// also when an ASSERT returns early, which matters because the mask applies to the whole process.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(Writers, ModesUnderARestrictiveUmask) {
  // A mask of 077 turns a requested 0644 into 0600 at creation (0644 & ~077), so a writer that
  // relied on the creation mode alone would fail the checks below.
  Umask mask(077);
  testsupport::TempDir dir;
  std::string a = dir.Join("hostname");
  ASSERT_FALSE(WriteFileAtomic(a, "h1\n"));
  EXPECT_EQ(ModeOf(a), 0644u);
  EXPECT_EQ(dir.ReadFile("hostname"), "h1\n");

  // 0600 differs from the default new_mode of 0644, so keeping the old mode cannot be confused
  // with applying the default.
  std::string kept = dir.WriteFile("config.ini", "old", 0600);
  ASSERT_FALSE(WriteFileKeepMode(kept, "new"));
  EXPECT_EQ(ModeOf(kept), 0600u);
  EXPECT_EQ(dir.ReadFile("config.ini"), "new");

  std::string fresh = dir.Join("new.ini");
  ASSERT_FALSE(WriteFileKeepMode(fresh, "x"));
  EXPECT_EQ(ModeOf(fresh), 0644u);
  std::string key = dir.Join("key.pem");
  ASSERT_FALSE(WriteFileKeepMode(key, "k", 0600));
  EXPECT_EQ(ModeOf(key), 0600u);

  std::string setid = dir.WriteFile("setid", "x", 04755);
  ASSERT_FALSE(WriteFileKeepMode(setid, "y"));
  EXPECT_EQ(ModeOf(setid), 0755u);

  std::string synced = dir.Join("managed.txt");
  ASSERT_FALSE(WriteFileSynced(synced, "s", 0640));
  EXPECT_EQ(ModeOf(synced), 0640u);
  std::string temp = dir.Join("locale.conf");
  ASSERT_FALSE(WriteFileTemp(temp, "LANG=C\n", 0644));
  EXPECT_EQ(ModeOf(temp), 0644u);
  std::string net = dir.Join("10-zeltra-eth0.network");
  ASSERT_FALSE(WriteFileNet(net, "[Match]\n", 0644));
  EXPECT_EQ(ModeOf(net), 0644u);

  // Nothing but the targets remains.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"10-zeltra-eth0.network", "config.ini", "hostname", "key.pem",
                                                  "locale.conf", "managed.txt", "new.ini", "setid"}));
}

// The permission bits come from the file behind the link, but the rename replaces the link itself.
// The path ends up as a regular file with mode 0640, and real.conf keeps its old content.
TEST(Writers, KeepModeFollowsALinkAndReplacesIt) {
  testsupport::TempDir dir;
  std::string real = dir.WriteFile("real.conf", "old", 0640);
  std::string link = dir.Join("link.conf");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileKeepMode(link, "new"));
  struct stat st {};
  // lstat is needed here, as stat would follow a remaining link and report a regular file either
  // way.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.ReadFile("real.conf"), "old");
}

using WriterFn = Error (*)(const std::string&, std::string_view);

TEST(Writers, FailedRenameRemovesTheTemporaryFile) {
  struct Case {
    const char* name;
    std::function<Error(const std::string&)> write;
    std::string prefix;  // expected start of the error text, after the target is substituted
  };
  testsupport::TempDir dir;
  // A non-empty directory at the target makes the rename fail.
  std::string target = dir.MakeDir("target");
  dir.WriteFile("target/keep", "x");
  // Two expected prefixes end in "." because those writers name the temporary file first, and its
  // random part after the dot cannot be predicted. The others name just the target, or "tmp", so
  // their prefix runs up to the colon before the cause.
  const Case cases[] = {
      {"default", [](const std::string& p) { return WriteFileAtomic(p, "x"); }, "rename " + target + ": "},
      {"keep mode", [](const std::string& p) { return WriteFileKeepMode(p, "x"); }, "rename " + target + "."},
      {"synced", [](const std::string& p) { return WriteFileSynced(p, "x", 0644); }, "rename tmp → " + target + ": "},
      {"temp", [](const std::string& p) { return WriteFileTemp(p, "x", 0644); }, "rename " + target + "."},
      {"net", [](const std::string& p) { return WriteFileNet(p, "x", 0644); }, "rename " + target + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.write(target);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    // The temporary file is created next to the target, so one left behind would be listed here.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"target"}));
  }
}

// Checks what a prefix test cannot reach: after the random part come the suffix, the arrow and the
// target.
TEST(Writers, KeepModeRenameTextNamesTemporaryAndTarget) {
  testsupport::TempDir dir;
  std::string target = dir.MakeDir("t");
  dir.WriteFile("t/x", "x");
  Error err = WriteFileKeepMode(target, "x");
  ASSERT_TRUE(err);
  const std::string& m = err.Message();
  EXPECT_NE(m.find(".zeltrane.tmp → " + target + ": "), std::string::npos) << m;
}

TEST(Writers, MissingDirectoryIsAWriteFailure) {
  testsupport::TempDir dir;
  // The writers do not create parent directories, so creating the temporary file already fails.
  // Which step the text names differs by writer: two report it as a write, one as an open, and
  // WriteFileTemp names the directory.
  std::string target = dir.Join("no/such/file");
  EXPECT_EQ(WriteFileAtomic(target, "x").Message().rfind("write tmp: ", 0), 0u);
  EXPECT_EQ(WriteFileKeepMode(target, "x").Message().rfind("write tmp: ", 0), 0u);
  EXPECT_EQ(WriteFileSynced(target, "x", 0644).Message().rfind("open tmp: ", 0), 0u);
  EXPECT_EQ(WriteFileTemp(target, "x", 0644).Message().rfind("create temp in " + dir.Join("no/such") + ": ", 0), 0u);
}

}  // namespace
}  // namespace zeltra::statemgmt::kit
