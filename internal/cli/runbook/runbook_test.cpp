/*
 * Exercises the runbook commands at three levels: the shipped tree in process, a tree over a
 * controlled executor, and the real program as a child process. All three yield an Outcome, so
 * checks compare exit code and text in the same way. The controlled tree keeps its executor and
 * store between runs, which lets a later status or audit read what an earlier execute saved, while
 * the shipped tree starts empty on each call. Many expectations are whole strings, so a change of
 * spacing, wording or order in a report fails here.
 */
#include "internal/cli/runbook/runbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/cli/program.h"
#include "internal/cli/root.h"
#include "internal/runbook/steps/steps.h"
#include "pkg/version/version.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::runbook {
namespace {

namespace rb = ::zeltra::runbook;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::TempDir;

// Ends in a slash so that cases can append a bare file name.
const std::string kTestdata = std::string(ZELTRA_SOURCE_DIR) + "/internal/cli/runbook/testdata/";

// What err holds depends on the helper: Program and Binary give the whole error stream, with the
// "error: " prefix and newline, while Tree::Run gives the bare message of the returned Error.
struct Outcome {
  int code;
  std::string out, err;
};

// The shipped program, in process.
Outcome Program(std::vector<std::string> args) {
  // cli::Execute runs the tree and turns a returned Error into an exit code and an "error: " line,
  // a part that Tree::Run leaves out.
  std::ostringstream out, err;
  auto root = NewCommand();
  int code = cli::Execute(*root, args, cli::Streams(std::cin, out, err));
  return {code, out.str(), err.str()};
}

// A tree over a deterministic executor and a store that outlives one run.
struct Tree {
  std::shared_ptr<rb::Executor> exec = std::make_shared<rb::Executor>();
  std::shared_ptr<MemoryExecutionStore> store = NewMemoryExecutionStore();
  int next_id = 0;

  Tree() {
    exec->Registry = rb::NewRegistry();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that
    // registration succeeded.
    EXPECT_FALSE(steps::RegisterAll(*exec->Registry, {}));
    // The lambda holds this Tree's address, so a Tree must stay where it was built: a copy would
    // share the executor, yet IDs would still be drawn from the first object. The counter rises
    // before use, so the first ID is ex-1.
    exec->NewID = [this] { return "ex-" + std::to_string(++next_id); };
    // Returns at once, so waits requested through the executor cost the tests no real time.
    exec->Sleep = [](const context::Context&, std::chrono::nanoseconds) { return Error(); };
    // A fixed clock makes audit output exact: 42000000 ns prints as .042, and all trail entries
    // carry 13:07:09.042.
    exec->Clock = [] { return timeutil::Time::Date(2026, 5, 4, 13, 7, 9, 42000000); };
    // "flaky" succeeds at the attempt named by config.at.
    auto calls = std::make_shared<int>(0);
    (void)exec->Registry->Register(
        "flaky", rb::MakeStepFunc([calls](const context::Context&, const rb::StepContext& sc, rb::StepOutput*) {
          // The counter belongs to the registered function and is not reset between runs. With at
          // set to 3, calls 1 and 2 fail and call 3 succeeds; a further run in the same Tree would
          // succeed on its first call.
          int at = static_cast<int>(sc.Config.at("at").as_int());
          return ++*calls >= at ? Error() : Error::New("not yet");
        }));
  }

  // Builds a new command tree for each run, so flag values such as --input do not carry over,
  // while records do through the shared store.
  Outcome Run(std::vector<std::string> args) {
    auto root = NewCommand(exec, store);
    std::ostringstream out, err;
    root->set_args(args);
    root->set_out(&out);
    root->set_err(&err);
    Error e = root->Execute();
    return {e ? 1 : 0, out.str(), e ? e.Message() : ""};
  }
};

// The full error text is compared, so broken.yaml also pins that validation gathers its problems,
// one per line in a fixed order, instead of stopping at the first.
TEST(RunbookCLI, TestSubcommandOnFixtures) {
  struct Case {
    std::string file;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"valid.yaml", 0, "ok: valid-book (2 steps)\n", ""},
      {"broken.yaml", 1, "",
       "error: runbook: invalid runbook (broken-book): "
       "spec.timeout \"5\" is not a valid duration: time: missing unit in duration \"5\"\n"
       "spec.max_retries must be >= 0\n"
       "spec.steps[0].name is required\n"
       "step \"#0\": type is required\n"
       "step \"dup\": retries must be >= 0\n"
       "step \"dup\": timeout \"soon\" is not a valid duration: time: invalid duration \"soon\"\n"
       "spec.steps: duplicate step name \"dup\"\n"
       "step \"dup\": depends_on unknown step \"ghost\"\n"
       "step \"dup\": depends_on itself\n"
       "spec.on_success references unknown step \"nobody\"\n"
       "spec.on_failure references unknown step \"nothing\"\n"},
      {"cycle.yaml", 1, "", "error: runbook: step dependency cycle: y -> z -> y\n"},
      {"missing.yaml", 1, "", "error: runbook: file not found: " + kTestdata + "missing.yaml\n"},
  };
  for (const Case& c : cases) {
    // Names the fixture in a failure message, since the checks below are shared by all cases.
    SCOPED_TRACE(c.file);
    Outcome o = Program({"test", kTestdata + c.file});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// A runbook wrong in every item of a long list gets a short report: the
// first problems by line and a count of the rest.
TEST(RunbookCLI, ManyDecodeErrorsAreCounted) {
  TempDir dir;
  std::string text = "metadata: {name: big}\nspec:\n  steps:\n    - name: a\n      type: noop\n      depends_on:\n";
  // Each item is a one-element sequence where a string is wanted, so each yields one decode error
  // on its own line.
  for (int i = 0; i < 5000; ++i) text += "        - [" + std::to_string(i) + "]\n";
  const std::string path = dir.WriteFile("big.yaml", text);
  std::string want = "error: runbook: decode " + path + ": yaml: unmarshal errors:\n";
  for (int line = 7; line < 27; ++line) {
    want += "  line " + std::to_string(line) + ": cannot unmarshal !!seq into string\n";
  }
  want += "  \u2026 and 4980 more\n";
  Outcome o = Program({"test", path});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, want);
}

// Of the entries written here only a.yaml and d.yml are listed. b.yml has a spec without steps and
// is invalid, c.txt and Z.YAML fail the case-sensitive suffix match, and sub.yaml is a directory.
TEST(RunbookCLI, ListSkipsInvalidAndForeignFiles) {
  TempDir dir;
  dir.WriteFile("a.yaml", "metadata: {name: alpha}\nspec:\n  steps: [{name: s, type: noop}]\n");
  dir.WriteFile("b.yml", "metadata: {name: beta}\nspec: {}\n");
  dir.WriteFile("c.txt", "metadata: {name: gamma}\nspec:\n  steps: [{name: s, type: noop}]\n");
  dir.WriteFile("Z.YAML", "metadata: {name: upper}\nspec:\n  steps: [{name: s, type: noop}]\n");
  dir.WriteFile("d.yml", "metadata: {name: delta}\nspec:\n  steps: [{name: s, type: noop}]\n");
  dir.MakeDir("sub.yaml");
  Outcome o = Program({"list", dir.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "a.yaml\talpha\nd.yml\tdelta\n");

  TempDir empty;
  o = Program({"list", empty.path()});
  EXPECT_EQ(o.out, "(no runbooks)\n");
  // An absent directory is an error, unlike an empty one, which is reported as having no runbooks
  // and succeeds.
  o = Program({"list", empty.Join("absent")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: open " + empty.Join("absent") + ": no such file or directory\n");
  o = Program({"list", "a", "b"});
  EXPECT_EQ(o.err, "error: accepts at most 1 arg(s), received 2\n");
}

// The condition is the probe. When input a is exactly "b=c" it is false, the fail step is skipped
// and the run succeeds; with another value the step runs and its message shows what arrived.
TEST(RunbookCLI, ExecuteInputs) {
  TempDir dir;
  std::string path = dir.WriteFile("in.yaml", R"(metadata: {name: inputs}
spec:
  inputs:
    - {name: a, required: true}
  steps:
    - name: show
      type: fail
      condition: '{{ ne .inputs.a "b=c" }}'
      config: {message: "got {{ .inputs.a }}"}
)");
  Tree t;
  Outcome o = t.Run({"execute", path, "--input", "a=b=c"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "execution ex-1  runbook=inputs  status=succeeded\n  step show                 skipped\n");

  // These are refused while the inputs are parsed, before the executor is called. No report is
  // printed and no ID is drawn, which is why the next run is ex-2.
  for (std::string bad : {"=x", "flag"}) {
    o = t.Run({"execute", path, "--input", bad});
    EXPECT_EQ(o.err, "invalid --input \"" + bad + "\": want key=value");
    EXPECT_EQ(o.out, "");
  }
  // An undeclared input passes the key=value parse and is refused by the executor. A record
  // already exists by then, so the report has an ID and an error but no step lines.
  o = t.Run({"execute", path, "--input", "a=x", "--input", "zzz=1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "execution ex-2  runbook=inputs  status=failed\nerror: runbook: unknown input: \"zzz\"\n");
  EXPECT_EQ(o.err, "runbook: unknown input: \"zzz\"");
  // A repeated key keeps its last value.
  o = t.Run({"execute", path, "--input", "a=first", "--input", "a=second"});
  EXPECT_EQ(o.out,
            "execution ex-3  runbook=inputs  status=failed\n"
            "  step show                 failed  err=got second\n"
            "error: runbook: execution failed: got second\n");
}

// The three steps form a chain that shows one outcome each: eventually succeeds at its third
// attempt, breaks fails, and never stays pending because the step it depends on failed.
TEST(RunbookCLI, ExecuteReportAttemptsPendingAndAudit) {
  TempDir dir;
  std::string path = dir.WriteFile("rb.yaml", R"(metadata: {name: report}
spec:
  steps:
    - {name: eventually, type: flaky, retries: 3, config: {at: 3}}
    - {name: breaks, type: fail, depends_on: [eventually], config: {message: boom}}
    - {name: never, type: noop, depends_on: [breaks]}
)");
  Tree t;
  Outcome o = t.Run({"execute", path});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "execution ex-1  runbook=report  status=failed\n"
            "  step eventually           succeeded (attempts=3)\n"
            "  step breaks               failed  err=boom\n"
            "  step never                pending\n"
            "error: runbook: execution failed: boom\n");

  // This run has its own command tree, so the record can only have reached it through the shared
  // store.
  o = t.Run({"audit", "ex-1"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Retries add no entries of their own: eventually has one start and one end, with the attempt
  // number in the note. The step that stayed pending changed no state and is absent.
  EXPECT_EQ(o.out,
            "audit trail for execution ex-1 (report):\n"
            "  13:07:09.042  (execution)  pending → running  execution started\n"
            "  13:07:09.042  eventually   pending → running  step started\n"
            "  13:07:09.042  eventually   running → succeeded  ok (attempt 3)\n"
            "  13:07:09.042  breaks       pending → running  step started\n"
            "  13:07:09.042  breaks       running → failed  boom\n"
            "  13:07:09.042  (execution)  running → failed  a step failed\n");
  o = t.Run({"status", "ex-1"});
  EXPECT_THAT(o.out, StartsWith("execution ex-1  runbook=report  status=failed\n"));
  o = t.Run({"list-executions"});
  EXPECT_EQ(o.out, "ex-1  report  failed\n");
}

// What a runbook names or says (its name, step names, a fail message, its
// file name) reaches the terminal quoted when it holds characters that do
// not print, so a runbook cannot clear the screen, retitle the terminal or
// overwrite the report.
TEST(RunbookCLI, TextsFromTheRunbookCannotDriveTheTerminal) {
  TempDir dir;
  // The file name holds a real escape byte, put there by the C++ literal. Inside the raw literal
  // the backslashes reach the file as text, and YAML's double-quoted scalars decode them into
  // control characters.
  std::string path = dir.WriteFile("t\x1b[2J.yaml", R"(metadata: {name: "evil\x1b]0;title\a"}
spec:
  steps:
    - {name: "s\rX", type: fail, config: {message: "\x1b[31mred\x1b[0m"}}
)");
  // The quoted forms expected in the output: control characters turn into visible escapes and the
  // printable characters between them stay as they are.
  const std::string name = "\"evil\\x1b]0;title\\a\"";
  const std::string step = "\"s\\rX\"";
  const std::string message = "\"\\x1b[31mred\\x1b[0m\"";
  Tree t;
  Outcome o = t.Run({"execute", path});
  EXPECT_EQ(o.code, 1);
  // The quoted step name is 6 characters long, so 14 spaces fill its 20-wide column. In the audit
  // check below the column is 12 wide: 6 spaces fill it and a seventh separates it from the state.
  EXPECT_EQ(o.out, "execution ex-1  runbook=" + name + "  status=failed\n" + "  step " + step +
                       std::string(20 - step.size(), ' ') + " failed  err=" + message + "\n" +
                       "error: runbook: execution failed: " + message + "\n");
  o = t.Run({"audit", "ex-1"});
  EXPECT_THAT(o.out, StartsWith("audit trail for execution ex-1 (" + name + "):\n"));
  EXPECT_THAT(o.out, HasSubstr("  " + step + "       running → failed  " + message + "\n"));
  EXPECT_EQ(t.Run({"list-executions"}).out, "ex-1  " + name + "  failed\n");

  o = Program({"list", dir.path()});
  EXPECT_EQ(o.out, "\"t\\x1b[2J.yaml\"\t" + name + "\n");
  o = Program({"test", path});
  EXPECT_EQ(o.out, "ok: " + name + " (1 steps)\n");
  o = Program({"execute", path});
  EXPECT_EQ(o.err, "error: runbook: execution failed: " + message + "\n");
  for (const std::string& text : {o.out + o.err, t.Run({"audit", "ex-1"}).out}) {
    // The arrows in the audit trail are UTF-8 bytes above 0x7f. Where char is signed they would
    // compare as negative without the cast and fail this check.
    for (char c : text) EXPECT_TRUE(c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) << text;
  }
}

// Each Program call has a store of its own, so no ID can be found and list-executions is empty
// whatever other tests have run.
TEST(RunbookCLI, ShippedProgramHasNoRecordedExecutions) {
  Outcome o = Program({"list-executions"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "(no executions)\n");
  for (std::string cmd : {"status", "audit"}) {
    o = Program({cmd, "abc"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: execution \"abc\" not found\n");
  }
  o = Program({"execute"});
  EXPECT_EQ(o.err, "error: accepts 1 arg(s), received 0\n");
  // NoArgs reports a surplus word as an unknown command, unlike ExactArgs above, which reports the
  // argument count.
  o = Program({"list-executions", "x"});
  EXPECT_EQ(o.err, "error: unknown command \"x\" for \"zeltra-runbook list-executions\"\n");
}

// Covers two kinds of missing setup. With no executor, execute fails before the runbook is loaded.
// In the shipped tree the command step type is registered but has no collaborator, so the runbook
// loads and the step fails when it runs.
TEST(RunbookCLI, UnconfiguredEngineAndShippedCommandStep) {
  auto root = NewCommand(nullptr, nullptr);
  std::ostringstream out;
  root->set_out(&out);
  root->set_args({"execute", kTestdata + "valid.yaml"});
  EXPECT_EQ(root->Execute(), ErrEngineNotConfigured);

  TempDir dir;
  std::string path = dir.WriteFile("cmd.yaml", "metadata: {name: cmd}\nspec:\n  steps: [{name: c, type: command}]\n");
  Outcome o = Program({"execute", path});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("  step c                    failed  err=steps: step type not configured: command\n"));
  EXPECT_EQ(o.err, "error: runbook: execution failed: steps: step type not configured: command\n");
}

// a2 reuses the ID of a, so saving it replaces the record but keeps first place in the list. The
// checks compare pointers, which shows that the store hands back the very objects it was given.
TEST(MemoryExecutionStore, SaveGetList) {
  auto st = NewMemoryExecutionStore();
  context::Context ctx;
  EXPECT_EQ(st->Save(ctx, nullptr).Message(), "execution has no ID");
  EXPECT_EQ(st->Save(ctx, std::make_shared<rb::Execution>()).Message(), "execution has no ID");
  auto a = std::make_shared<rb::Execution>();
  a->ID = "a";
  auto b = std::make_shared<rb::Execution>();
  b->ID = "b";
  auto a2 = std::make_shared<rb::Execution>();
  a2->ID = "a";
  a2->Runbook = "replaced";
  ASSERT_FALSE(st->Save(ctx, a));
  ASSERT_FALSE(st->Save(ctx, b));
  ASSERT_FALSE(st->Save(ctx, a2));
  auto all = st->List(ctx);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], a2);
  EXPECT_EQ((*all)[1], b);
  EXPECT_EQ(*st->Get(ctx, "b"), b);
  EXPECT_EQ(st->Get(ctx, "zz").error().Message(), "execution \"zz\" not found");
}

// The program as a process.
Outcome Binary(std::vector<std::string> args, const std::string& dir = "") {
  auto r = testsupport::RunProgram("zeltra-runbook", std::move(args), {.dir = dir});
  return {r.code, r.out, r.err};
}

TEST(RunbookBinary, Version) {
  Outcome o = Binary({"--version"});
  EXPECT_EQ(o.code, 0);
  // version::Get runs inside the test binary, so the match requires the test and the program to be
  // built with the same version data.
  EXPECT_EQ(o.out, versionTemplate("zeltra-runbook", version::Get()));
}

// A runbook a user names may come through a pipe, read once its writer has
// come; a device or a directory is refused unopened. `list` finds files
// rather than being given them: it skips whatever is not a regular file
// without opening it, so a FIFO named like a runbook (nobody writing to
// it) cannot hold it. Each command must end by itself; the bound only
// keeps a regression from hanging the suite.
TEST(RunbookBinary, NamedRunbooksMayBePipesListSkipsThem) {
  using namespace std::chrono_literals;
  TempDir dir;
  dir.WriteFile("a.yaml", "metadata: {name: alpha}\nspec:\n  steps: [{name: s, type: noop}]\n");
  std::string fifo = dir.Join("pipe.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = ": not a regular file or pipe\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string piped{};  // written into the FIFO meanwhile
  } cases[] = {
      {{"list", dir.path()}, 0, "a.yaml\talpha\n"},
      {{"test", fifo}, 0, "ok: beta (1 steps)\n", "metadata: {name: beta}\nspec:\n  steps: [{name: s, type: noop}]\n"},
      {{"test", "/dev/zero"}, 1, "error: runbook: open /dev/zero" + refused},
      {{"execute", dir.path()}, 1, "error: runbook: open " + dir.path() + refused},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The log is written into the directory that the list case reads; its .log suffix keeps it out
    // of the listing.
    std::string log = dir.Join("run" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{testsupport::ProgramPath("zeltra-runbook")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ChildProcess p;
    std::string error;
    std::optional<testsupport::FifoWriter> writer;
    // Only the case that is meant to read the pipe gets a writer. In the list case nobody writes,
    // so a program that opened the FIFO for an ordinary blocking read would wait there and be
    // caught below.
    if (!c.piped.empty()) writer.emplace(fifo, c.piped);
    ASSERT_TRUE(p.Start(argv, {.env = testsupport::ProgramEnv(), .log_path = log}, &error)) << error;
    // Polls for at most 3000 x 10 ms, about 30 seconds. A child still running after that is
    // recorded as a failure and stopped, and the loop goes on to the next case.
    for (int i = 0; i < 3000 && p.Running(); ++i) std::this_thread::sleep_for(10ms);
    writer.reset();
    if (p.Running()) {
      ADD_FAILURE() << c.args[0] << ": still waiting";
      p.Stop(SIGINT, 10s);
      continue;
    }
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    std::ifstream in(log);
    // The log collects both standard output and standard error, so one expected string serves the
    // successful and the refused cases.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.output);
  }
}

TEST(RunbookBinary, ExampleRunbookRetriesAnApiStep) {
  httplib::Server srv;
  // Atomic because the handler runs on the server's threads while the test body reads the count.
  std::atomic<int> hits{0};
  srv.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    // The first request gets a 503 and later ones succeed, so the probe step has to be tried
    // twice.
    if (++hits == 1) {
      res.status = 503;
      res.set_content("starting", "text/plain");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  // Binding before the listening thread starts makes the port known in time to build the URL.
  int port = srv.bind_to_any_port("127.0.0.1");
  // This assertion returns from the test on failure, so it has to come before the thread is
  // created: destroying a joinable std::thread terminates the process.
  ASSERT_GT(port, 0);
  std::thread th([&] { srv.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  // The runbook path is relative, so the program is started in the source directory.
  Outcome o = Binary({"execute", "examples/runbooks/health-check.yaml", "--input", "url=" + url, "--input",
                      "settle=1ms"},
                     ZELTRA_SOURCE_DIR);
  // The server is stopped and its thread joined before the checks, while srv and hits, which the
  // thread uses, are still alive.
  srv.stop();
  th.join();
  EXPECT_EQ(o.code, 0) << o.err;
  // The shipped executor makes its own IDs, so the pattern checks their shape, 36 characters of
  // hex digits and dashes, instead of a fixed value.
  EXPECT_THAT(o.out, MatchesRegex("execution [0-9a-f-]{36}  runbook=health-check  status=succeeded\n"
                                  "  step settle               succeeded\n"
                                  "  step probe                succeeded \\(attempts=2\\)\n"
                                  "  step summary              succeeded\n"));
  EXPECT_EQ(hits.load(), 2);
}

}  // namespace
}  // namespace zeltra::cli::runbook
