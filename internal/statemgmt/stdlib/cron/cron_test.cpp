/*
 * Exercises the cron module against a fake `crontab` script that stores each user's table as a
 * file and logs its arguments. Tests go through Validate, Check, Apply and Test on a module built
 * from opts_, then compare the stored table, the diffs and the logged calls. The table functions
 * are also tested directly on strings, without a tool.
 */
#include "internal/statemgmt/stdlib/cron/cron.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::cron {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("cron", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Leaves out `user`, so jobs built with it go to root's table.
value::Map Job(std::string schedule, std::string command) {
  return {{"schedule", Value(std::move(schedule))}, {"command", Value(std::move(command))}};
}

// A stand-in `crontab` keeping one table per user in the test's directory.
// Reading warns on standard error, as some builds do, to show that warning
// never ends up in the table.
class CronTest : public ::testing::Test {
 protected:
  // spool_ and tools_ are members, so they are ready before this body runs; the script needs the
  // spool path and opts_ needs the directory of the tools.
  CronTest() {
    std::string spool = ShellQuote(spool_.path());
    // The positions match the provider's two command lines: in `-l -u USER` the user is $3, in `-u
    // USER -` it is $2. Other forms of write exit with 2. The user "ghost" fails with a message
    // that lacks "no crontab", so it has to surface as an error instead of an empty table.
    tools_.AddTool("crontab",
                   "echo \"$@\" >> " + ShellQuote(spool_.Join(".calls")) +
                       "\nif [ \"$1\" = -l ]; then\n"
                       "  [ \"$3\" = ghost ] && { echo \"crontab: user 'ghost' unknown\" >&2; exit 1; }\n"
                       "  [ -f " + spool + "/\"$3\" ] || { echo \"no crontab for $3\" >&2; exit 1; }\n"
                       "  echo 'crontab: warning: stale lock' >&2\n"
                       "  /bin/cat " + spool + "/\"$3\"; exit 0\nfi\n"
                       "[ \"$1\" = -u ] && [ \"$3\" = - ] || exit 2\n"
                       "/bin/cat > " + spool + "/\"$2\"\n");
    opts_.path_env = tools_.PathEnv();
  }
  std::string Table(const std::string& user) const { return spool_.ReadFile(user); }
  void SetTable(const std::string& user, const std::string& t) { spool_.WriteFile(user, t); }
  // One line per run of the fake, in order, which lets a test prove that something was not run.
  std::string Calls() const { return spool_.ReadFile(".calls"); }

  context::Context ctx_;
  TempDir spool_;
  FakeTools tools_;
  Options opts_;
};

// Each case pins the exact error text, and with it the order of the checks: a wrongly typed
// `command` is reported even though `schedule` is missing as well.
TEST_F(CronTest, DecodingAndValidation) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  const Case cases[] = {
      {"j", "present", {{"when", Value("x")}}, "unknown param \"when\" (allowed: command, schedule, user, severity)"},
      {"j", "present", {{"command", Value(1)}}, "command: expected string, got int"},
      {"j", "present", {{"schedule", Value()}}, "schedule: expected string, got <nil>"},
      {"j", "present", {{"user", Value(true)}}, "user: expected string, got bool"},
      {"#j", "present", Job("@daily", "x"), "invalid cron job identifier \"#j\" (no newlines; must not start with '#')"},
      {"a\nb", "present", Job("@daily", "x"),
       "invalid cron job identifier \"a\\nb\" (no newlines; must not start with '#')"},
      {"", "present", Job("@daily", "x"), "invalid cron job identifier \"\" (no newlines; must not start with '#')"},
      {"j ", "present", Job("@daily", "x"), "invalid cron job identifier \"j \" (must not end in a blank or tab)"},
      {"j\t", "absent", {}, "invalid cron job identifier \"j\\t\" (must not end in a blank or tab)"},
      {"j", "present", {{"user", Value("-r")}, {"command", Value("x")}, {"schedule", Value("@daily")}},
       "invalid user \"-r\" (must match ^[a-zA-Z0-9_][a-zA-Z0-9_-]*$)"},
      {"j", "absent", Job("@daily", "x"), "state=absent cannot carry attribute params: [command schedule]"},
      {"j", "absent", {{"command", Value("x")}}, "state=absent cannot carry attribute params: [command]"},
      {"j", "present", {{"schedule", Value("@daily")}}, "state=present requires command"},
      {"j", "present", {{"command", Value("x")}, {"schedule", Value("  ")}}, "state=present requires schedule"},
      {"j", "present", Job("@DAILY", "x"), "schedule: unknown special schedule \"@DAILY\""},
      {"j", "present", Job("0 2 * *", "x"), "schedule: expected 5 fields or an @-shortcut, got 4"},
      {"j", "present", Job("0 2 * * * *", "x"), "schedule: expected 5 fields or an @-shortcut, got 6"},
      {"j", "present", Job("@daily", "echo hi\n"), "command must be a single line"},
      {"j", "running", {}, "invalid state \"running\""},
  };
  // One module serves all cases, as validation leaves nothing behind in it.
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
    // Apply has to refuse the same declarations and return no result.
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  // The log is still empty after all the Apply calls, so validation fails before the tool is
  // started.
  EXPECT_EQ(Calls(), "");
  // Blank attribute params are allowed with absent; an empty user is root.
  auto ok = Decl("j", "absent", {{"command", Value(" ")}, {"user", Value("")}});
  EXPECT_FALSE(m->Validate(&ok));
}

// Works on plain strings and needs no fixture.
TEST(CronTable, Editing) {
  const std::string tag = "# zeltrane-cron: backup";
  // Lookup: trailing blanks/tabs of the tag line are cut, leading ones are not.
  EXPECT_TRUE(FindJob(tag + " \t\n0 2 * * * x\n", "backup").found);
  EXPECT_EQ(FindJob(tag + " \t\n0 2 * * * x\n", "backup").entry, "0 2 * * * x");
  EXPECT_FALSE(FindJob(" " + tag + "\n0 2 * * * x\n", "backup").found);
  // A tag without a line below it counts as found, with an empty entry; a present job is then
  // repaired instead of being added a second time.
  Found last = FindJob("MAILTO=a\n" + tag + "\n", "backup");
  EXPECT_TRUE(last.found);
  EXPECT_EQ(last.entry, "");

  struct Case {
    std::string table, upserted, removed;
  };
  // Columns are the table, the result of putting entry E under the tag, and the result of removing
  // the job. The cases cover an empty table, blank lines at the end, a job in the middle, a tag on
  // the last line without a line break, duplicate tags, and a foreign line ending in "\r\n". With
  // duplicates, the update changes "old1" only, while the removal takes both pairs.
  const Case cases[] = {
      {"", tag + "\nE\n", ""},
      {"MAILTO=a\n\n\n", "MAILTO=a\n" + tag + "\nE\n", "MAILTO=a\n"},
      {"A\n" + tag + "\nold\nB\n", "A\n" + tag + "\nE\nB\n", "A\nB\n"},
      {"A\n" + tag, "A\n" + tag + "\nE\n", "A\n"},
      {tag + "\nold1\n" + tag + "\nold2\n", tag + "\nE\n" + tag + "\nold2\n", ""},
      {"A\r\n" + tag + "\nold\n", "A\r\n" + tag + "\nE\n", "A\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpsertJob(c.table, "backup", "E"), c.upserted) << c.table;
    EXPECT_EQ(RemoveJob(c.table, "backup"), c.removed) << c.table;
  }
  // Five fields with mixed blanks and tabs come out with single spaces and none at the ends.
  EXPECT_EQ(CanonSchedule(" */5\t* *  * * "), "*/5 * * * *");
  EXPECT_EQ(CanonSchedule("@hourly"), "@hourly");
  EXPECT_FALSE(ValidateSchedule(" @reboot "));
  EXPECT_EQ(ValidateSchedule(" ").Message(), "empty");
}

// Follows one job from a missing table through creation, a repeated Apply and removal. The steps
// build on each other, and the call log at the end covers all of them.
TEST_F(CronTest, UserWithoutCrontabGetsTheEntryThenConverges) {
  auto m = NewWithOptions(opts_);
  // The uneven spacing is deliberate input: the schedule must come out as "0 2 * * *" and the
  // command without its outer blanks, or the second Apply would not converge.
  auto d = Decl("backup", "present", Job("0  2 * *\t*", "  /usr/local/bin/backup --all  "));
  // No table file exists yet, so this also covers reading "no crontab for root" as an empty table.
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  EXPECT_EQ(c.result->diff, "job \"backup\": missing → \"0 2 * * * /usr/local/bin/backup --all\"");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(Table("root"), "# zeltrane-cron: backup\n0 2 * * * /usr/local/bin/backup --all\n");
  auto again = m->Apply(ctx_, &d);
  ASSERT_TRUE(again.result) << again.error.Message();
  // The entry written by the first Apply has to compare equal to the one computed now.
  EXPECT_FALSE(again.result->changed);
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_TRUE(m->Test(ctx_, &d).value());
  // The table never picks up the warning printed on standard error.
  EXPECT_EQ(Table("root").find("warning"), std::string::npos);

  auto absent = Decl("backup", "absent");
  auto other = Decl("other", "absent");
  // A job that is not in the table is already absent, even though the table holds another job.
  EXPECT_TRUE(m->Check(ctx_, &other).result->matches);
  // Removal drift ranks higher than drift of a present job; the check result plays no part, hence
  // the null pointers.
  EXPECT_EQ(m->DriftSeverity(&absent, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::Medium);
  a = m->Apply(ctx_, &absent);
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->diff, "job \"backup\" present (\"0 2 * * * /usr/local/bin/backup --all\"); want absent");
  // The tag went together with its entry, leaving nothing behind.
  EXPECT_EQ(Table("root"), "");
  // The empty table goes to the program without any input.
  EXPECT_EQ(Calls(), "-l -u root\n-l -u root\n-u root -\n-l -u root\n-l -u root\n-l -u root\n-l -u root\n-u root -\n");
}

TEST_F(CronTest, OtherLinesAreKept) {
  // The entry has doubled blanks inside and blanks at its end, and the table ends in empty lines.
  SetTable("alice", "MAILTO=alice\n# my jobs\n*/5 * * * * /bin/true\n# zeltrane-cron: sync\n0  * * * *  sync  \n\n\n");
  auto m = NewWithOptions(opts_);
  // Differs only at the entry's ends: converged, nothing written.
  auto same = Decl("sync", "present", {{"schedule", Value("0 * * * *")}, {"command", Value("sync")}, {"user", Value("alice")}});
  auto c = m->Check(ctx_, &same);
  ASSERT_TRUE(c.result);
  // The quoted old entry has lost its outer blanks but keeps the inner ones, and those make it
  // differ from the normalised entry.
  EXPECT_EQ(c.result->diff, "job \"sync\": \"0  * * * *  sync\" → \"0 * * * * sync\"");
  auto a = m->Apply(ctx_, &same);
  ASSERT_TRUE(a.result) << a.error.Message();
  // The variable, the comment and the foreign job above the tag come through unchanged; only the
  // entry is rewritten and the empty lines at the end are gone.
  EXPECT_EQ(Table("alice"), "MAILTO=alice\n# my jobs\n*/5 * * * * /bin/true\n# zeltrane-cron: sync\n0 * * * * sync\n");
  EXPECT_TRUE(m->Check(ctx_, &same).result->matches);
}

TEST_F(CronTest, HostFailures) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("j", "present", {{"schedule", Value("@daily")}, {"command", Value("x")}, {"user", Value("ghost")}});
  auto c = m->Check(ctx_, &d);
  EXPECT_FALSE(c.result);
  // The message carries the command line, the exit status and the tool's standard error; the
  // provider relies on that text to recognise a user without a table.
  EXPECT_EQ(c.error.Message(), tools_.Path("crontab") + " -l -u ghost: exit 1: crontab: user 'ghost' unknown");
  // When the read fails, Apply returns no result, as there is no diff to report.
  EXPECT_FALSE(m->Apply(ctx_, &d).result);

  // A refused write: the diff and the runner error.
  tools_.AddTool("crontab", "[ \"$1\" = -l ] && exit 0\necho 'crontab: errors in crontab file' >&2\nexit 1\n");
  auto j = Decl("j", "present", Job("@daily", "x"));
  auto a = m->Apply(ctx_, &j);
  // Unlike a failed read, a failed write does come with a result.
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "job \"j\": missing → \"@daily x\"");
  EXPECT_EQ(a.error.Message(), tools_.Path("crontab") + " -u root -: exit 1: crontab: errors in crontab file");

  // Without crontab: an empty table is seen, writing fails.
  FakeTools empty;
  Options none;
  none.path_env = empty.PathEnv();
  auto m2 = NewWithOptions(none);
  c = m2->Check(ctx_, &j);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "job \"j\": missing → \"@daily x\"");
  EXPECT_EQ(m2->Apply(ctx_, &j).error.Message(), "cron: the `crontab` binary was not found on PATH");
  auto gone = Decl("j", "absent");
  // Nothing has to be written to keep a job absent, so the missing program does not matter.
  EXPECT_EQ(m2->Apply(ctx_, &gone).result->comment, "already converged");
}

TEST(CronDoc, Complete) {
  // Default options search the real PATH, but the documentation does not depend on whether
  // `crontab` is there, and nothing is run.
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "Scheduled tasks");
  EXPECT_EQ(doc.states.size(), 2u);
  ASSERT_EQ(doc.params.size(), 3u);
  EXPECT_EQ(doc.params[2].default_value, "root");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 5u);
  EXPECT_EQ(m->Name(), "cron");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::cron
