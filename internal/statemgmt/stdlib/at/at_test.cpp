/*
 * Runs the at module against a shell script that plays the tool and keeps its queue as files in a
 * temporary directory. The tests go through the module's public calls and then read those files
 * back, so they cover both the arguments passed and the script text submitted. Later cases replace
 * the fake tool to provoke host failures, or leave it out entirely. ParseAtq and the documentation
 * are tested without the fixture.
 */
#include "internal/statemgmt/stdlib/at/at.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::at {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("at", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Supplies just the two params that state present requires; the queue is left to its default.
value::Map Job(std::string command, std::string time) {
  return {{"command", Value(std::move(command))}, {"time", Value(std::move(time))}};
}

// A stand-in `at` with a queue in the test's directory: one script file per
// job number, its queue letter and time beside it.
class AtTest : public ::testing::Test {
 protected:
  AtTest() {
    std::string q = ShellQuote(queue_.path());
    // Logs its arguments, then acts on the first one. The listing deliberately has noise for
    // ParseAtq to drop: a header line, and entries such as "5.q", because the [0-9]* pattern also
    // matches the files beside a job. Submitting takes its number from the file next, starting at
    // 1, and stores standard input as the script. The time "bogus" is refused on standard error
    // with exit code 1.
    tools_.AddTool("at", "echo \"$@\" >> " + q + "/calls\ncd " + q + " || exit 9\n"
                         "case \"$1\" in\n"
                         "-l) echo 'header line'; for f in [0-9]*; do [ -f \"$f\" ] && echo \"$f\tThu Dec 17 22:00:00 2026 $(/bin/cat $f.q) root\"; done; exit 0;;\n"
                         "-c) [ -f \"$2\" ] || { echo \"Cannot find jobid $2\" >&2; exit 1; }; echo '#!/bin/sh'; echo 'umask 22'; /bin/cat \"$2\";;\n"
                         "-r) /bin/rm -f \"$2\" \"$2.q\" \"$2.t\";;\n"
                         "-q) [ \"$3\" = bogus ] && { echo 'syntax error. Last token seen: bogus' >&2; exit 1; }\n"
                         "    n=$(( $(/bin/cat next 2>/dev/null || echo 1) )); echo $((n+1)) > next\n"
                         "    /bin/cat > $n; echo \"$2\" > $n.q; printf '%s' \"$3\" > $n.t\n"
                         "    echo \"job $n at Thu Dec 17 22:00:00 2026\" >&2;;\n"
                         "*) exit 2;;\nesac\n");
    // Tool lookup is confined to the fake directory, so a real at on the machine is not used.
    opts_.path_env = tools_.PathEnv();
  }
  // Queues a job as if submitted earlier.
  void Queue(const std::string& n, const std::string& script, const std::string& queue = "a") {
    // Writes the text as given, without adding a tag, so tests control exactly what the module
    // finds.
    queue_.WriteFile(n, script);
    queue_.WriteFile(n + ".q", queue + "\n");
    // The next submission gets the number after this one. Queue jobs in rising order, since the
    // last call decides it.
    queue_.WriteFile("next", std::to_string(std::stoi(n) + 1) + "\n");
  }
  // One line per invocation of the fake tool, holding its arguments.
  std::string Calls() const { return queue_.ReadFile("calls"); }

  context::Context ctx_;
  TempDir queue_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(AtTest, DecodingAndValidation) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  // Many cases have a single fault, and some lean on the order of checks: a bad queue without
  // command or time still reports the queue, because that check runs before the required params
  // are looked at.
  const Case cases[] = {
      {"j", "present", {{"at", Value("x")}}, "unknown param \"at\" (allowed: command, time, queue, severity)"},
      {"j", "present", {{"command", Value(1)}}, "command: expected string, got int"},
      {"j", "present", {{"time", Value(12)}}, "time: expected string, got int"},
      {"j", "present", {{"queue", Value(1)}}, "queue: expected a single letter, got int"},
      {"#j", "present", Job("x", "now"), "invalid at job identifier \"#j\" (no newlines; must not start with '#')"},
      {"j\r", "present", Job("x", "now"), "invalid at job identifier \"j\\r\" (no newlines; must not start with '#')"},
      {"j ", "present", Job("x", "now"), "invalid at job identifier \"j \" (must not end in a blank or tab)"},
      {"j", "present", {{"queue", Value("ab")}}, "invalid queue \"ab\" (must be a single letter)"},
      {"j", "present", {{"queue", Value("1")}}, "invalid queue \"1\" (must be a single letter)"},
      {"j", "absent", Job("x", "now"), "state=absent cannot carry attribute params: [command time]"},
      {"j", "absent", {{"time", Value("now")}}, "state=absent cannot carry attribute params: [time]"},
      {"j", "present", {{"time", Value("now")}}, "state=present requires command"},
      {"j", "present", {{"command", Value("x")}, {"time", Value(" ")}}, "state=present requires time"},
      {"j", "present", Job("x", "now\n+ 1 hour"), "time must be a single line"},
      {"j", "present", Job("x", "-f /etc/shadow now"), "time must not start with '-'"},
      {"j", "present", Job("x", "-m"), "time must not start with '-'"},
      {"j", "present", Job("x", "--help"), "time must not start with '-'"},
      {"j", "", {}, "invalid state \"\""},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
    // Apply has to refuse what Validate refuses, and does so without any result at all, unlike a
    // failure on the host.
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  // An empty log proves that the rejected declarations never reached the tool.
  EXPECT_EQ(Calls(), "");
  // The accepted edge: a command of several lines, a time with blanks around it and an upper-case
  // queue letter.
  auto caps = Decl("j", "present", {{"command", Value("x\ny")}, {"time", Value(" now ")}, {"queue", Value("Z")}});
  EXPECT_FALSE(m->Validate(&caps));
}

TEST(AtListing, ParseAtq) {
  // Covers leading blanks, a word, a sign, digits mixed with a letter, blank lines and a last line
  // without a newline; 12, 7 and 40 remain.
  EXPECT_EQ(ParseAtq("12\tThu Dec 17 22:00:00 2026 a root\n  7 x\nabc 1\n-3 x\n\n\t\n 3a b\n40"),
            (std::vector<std::string>{"12", "7", "40"}));
  EXPECT_TRUE(ParseAtq("").empty());
}

// Follows one job through its life: missing, submitted, matched on the second run, gone after
// running and submitted again.
TEST_F(AtTest, SubmitsOnceThenMatches) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("reminder", "present", {{"command", Value("  echo one\necho two\n\n")}, {"time", Value(" now + 1 hour ")},
                                        {"queue", Value("b")}});
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  // The message shows only the first command line, trimmed and with an ellipsis, but the time
  // exactly as declared.
  EXPECT_EQ(c.result->diff, "no at-job tagged \"reminder\" queued → submit \"echo one …\" at \" now + 1 hour \"");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "queued at-job tagged \"reminder\" for \" now + 1 hour \"");
  // The command's leading blanks are kept and its two trailing newlines become one.
  EXPECT_EQ(queue_.ReadFile("1"), "# zeltrane-at: reminder\n  echo one\necho two\n");
  EXPECT_EQ(queue_.ReadFile("1.q"), "b\n");
  EXPECT_EQ(queue_.ReadFile("1.t"), " now + 1 hour ");
  auto again = m->Apply(ctx_, &d);
  ASSERT_TRUE(again.result) << again.error.Message();
  // The job's tag is found in the queue this time, so nothing is submitted.
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_TRUE(m->Test(ctx_, &d).value());

  // After the job ran (left the queue) it is queued again.
  queue_.WriteFile("1", "");
  ::unlink(queue_.Join("1").c_str());
  // The counter file still says 2, so the new submission becomes job 2 and cannot be mistaken for
  // the old one.
  a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_TRUE(a.result->changed);
  EXPECT_TRUE(queue_.Exists("2"));
}

TEST_F(AtTest, JobsOfEveryQueueCountAndAbsentRemovesAll) {
  // Three jobs under different queue letters: one with a foreign tag that must survive, and two
  // with the wanted tag, the second having blanks around its tag line.
  Queue("3", "# zeltrane-at: other\nx\n");
  Queue("5", "# zeltrane-at: cleanup\nold command\n", "c");
  Queue("8", "  # zeltrane-at: cleanup  \nolder\n", "z");
  auto m = NewWithOptions(opts_);
  // Present matches whatever the queued job's command, time or queue.
  auto p = Decl("cleanup", "present", Job("new command", "midnight"));
  EXPECT_TRUE(m->Check(ctx_, &p).result->matches);
  auto d = Decl("cleanup", "absent");
  // A job that should be gone but is queued ranks as worse drift than one that is missing.
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&p, nullptr), DriftSeverity::Medium);
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result);
  // Both numbers appear in listing order, and job 3 is not among them.
  EXPECT_EQ(c.result->diff, "at-job(s) 5, 8 tagged \"cleanup\" queued; want absent");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "removed at-job(s) 5, 8 tagged \"cleanup\"");
  EXPECT_FALSE(queue_.Exists("5"));
  EXPECT_FALSE(queue_.Exists("8"));
  EXPECT_TRUE(queue_.Exists("3"));
  EXPECT_TRUE(m->Check(ctx_, &d).result->matches);
}

TEST_F(AtTest, HostFailures) {
  auto m = NewWithOptions(opts_);
  auto bad = Decl("j", "present", Job("x", "bogus"));
  auto a = m->Apply(ctx_, &bad);
  // A failure on the host still yields a result, marked unsuccessful and without a diff, next to
  // the error.
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "");
  // The message chains the module's step, the command line, the exit code and the tool's standard
  // error. The queue letter "a" in it is the default, as the declaration sets none.
  EXPECT_EQ(a.error.Message(),
            "submit at-job: " + tools_.Path("at") + " -q a bogus: exit 1: syntax error. Last token seen: bogus");

  // A job that vanishes between listing and reading.
  tools_.AddTool("at", "case \"$1\" in -l) echo '4 x a root';; -c) echo \"Cannot find jobid $2\" >&2; exit 1;; esac\n");
  auto c = m->Check(ctx_, &bad);
  // Check has no partial answer to give: one unreadable job leaves it without a result.
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.error.Message(), "read at-job 4: " + tools_.Path("at") + " -c 4: exit 1: Cannot find jobid 4");

  // A failing removal stops the pass.
  tools_.AddTool("at", "case \"$1\" in -l) printf '4 x\\n6 x\\n';; -c) echo '# zeltrane-at: j';;"
                       " -r) echo 'permission denied' >&2; exit 1;; esac\n");
  auto gone = Decl("j", "absent");
  a = m->Apply(ctx_, &gone);
  ASSERT_TRUE(a.result);
  // Job 6 is tagged as well but is not named, as the loop ends at job 4.
  EXPECT_EQ(a.error.Message(), "remove at-job 4: " + tools_.Path("at") + " -r 4: exit 1: permission denied");

  // Without `at`: an empty queue is seen, submitting fails.
  FakeTools empty;
  Options none;
  none.path_env = empty.PathEnv();
  auto m2 = NewWithOptions(none);
  auto p = Decl("j", "present", Job("x", "now"));
  // A missing tool is no error for Check; the job merely counts as not queued.
  EXPECT_FALSE(m2->Check(ctx_, &p).result->matches);
  EXPECT_EQ(m2->Apply(ctx_, &p).error.Message(),
            "submit at-job: at: the `at` binary was not found on PATH (install the `at` package)");
  // With nothing listed there is nothing to remove, so absent succeeds without the tool.
  EXPECT_EQ(m2->Apply(ctx_, &gone).result->comment, "already converged");
}

TEST(AtDoc, Complete) {
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "Scheduled tasks");
  EXPECT_EQ(doc.states.size(), 2u);
  // The count must be exact before params[2], the queue entry, is indexed; reordering the params
  // in the documentation breaks the next check.
  ASSERT_EQ(doc.params.size(), 3u);
  EXPECT_EQ(doc.params[2].default_value, "a");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 4u);
  EXPECT_EQ(m->Name(), "at");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::at
