/*
 * Drives the module through its public interface, with real `/bin/sh` processes and files in a
 * temporary directory. Most tests build a declaration, pass it to Check or Apply, and compare the
 * full error, diff or comment text, so a change of wording in the module shows up here. Guards
 * leave their mark through files or exit codes, which lets the tests see which of them ran. Two
 * tests wait for a real one-second time-out.
 */
#include "internal/statemgmt/stdlib/cmd/cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::cmd {
namespace {

using testsupport::TempDir;
using value::Value;

// Nothing is added to the given parameters, so a case that has to pass validation must bring its
// own command and guard.
Declaration Decl(value::Map params) {
  return testing::Decl("cmd", "job").State("run").Params(params).Build();
}

// GoogleTest builds a new fixture for each test, so the directory and the module are not shared
// between tests, though the cases looped over inside one test do share them.
class CmdTest : public ::testing::Test {
 protected:
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  context::Context ctx_;
  TempDir dir_;
  std::unique_ptr<kit::BuiltinModule> m_ = NewBuiltin();
};

// Each case is refused by Validate, Check and Apply alike. Cases that fail while being decoded can
// leave out a guard, because the guard rule is tested only after decoding; those about ranges, the
// shell or a missing command carry `onlyif`, so the declaration has no second fault.
TEST_F(CmdTest, DecodingAndValidationErrors) {
  struct Case {
    value::Map params;
    std::string error;
  };
  // The three maps cover a value that is not a string, a name containing "=", and an empty name.
  value::Map env_num;
  env_num["PORT"] = Value(8080);
  value::Map env_eq;
  env_eq["A=B"] = Value("x");
  value::Map env_empty;
  env_empty[""] = Value("x");
  const Case cases[] = {
      {{{"command", Value("x")}, {"bogus", Value(1)}},
       "unknown param \"bogus\" (allowed: command, cwd, env, timeout_seconds, unless, onlyif, creates, shell, "
       "severity)"},
      {{{"command", Value(3)}}, "command: expected string, got int"},
      {{{"command", Value("x")}, {"env", Value("A=1")}}, "env: expected map, got string"},
      {{{"command", Value("x")}, {"env", Value(env_num)}}, "env[PORT]: expected string value, got int"},
      {{{"command", Value("x")}, {"env", Value(env_eq)}, {"onlyif", Value("true")}},
       "env: invalid variable name \"A=B\""},
      {{{"command", Value("x")}, {"env", Value(env_empty)}, {"onlyif", Value("true")}},
       "env: invalid variable name \"\""},
      {{{"command", Value("x")}, {"timeout_seconds", Value(2.5)}}, "timeout_seconds: expected integer, got 2.5"},
      {{{"command", Value("x")}, {"timeout_seconds", Value("30")}}, "timeout_seconds: expected integer, got string"},
      {{{"onlyif", Value("true")}}, "command is required"},
      {{{"command", Value("x")}, {"timeout_seconds", Value(-1)}, {"onlyif", Value("true")}},
       "timeout_seconds out of range [0, 3600]: -1"},
      {{{"command", Value("x")}, {"timeout_seconds", Value(3601)}, {"onlyif", Value("true")}},
       "timeout_seconds out of range [0, 3600]: 3601"},
      {{{"command", Value("x")}, {"shell", Value("/bin/bash")}, {"onlyif", Value("true")}},
       "shell \"/bin/bash\" not supported in v1.0; only \"/bin/sh\" (alternate shells are v1.x)"},
      {{{"command", Value("x")}, {"creates", Value("rel/path")}}, "creates must be an absolute path; got \"rel/path\""},
      {{{"command", Value("x")}},
       "state=run requires at least one guard (unless / onlyif / creates) for idempotency; use `onlyif: /bin/true` "
       "to opt into always-run"},
  };
  for (const auto& c : cases) {
    auto d = Decl(c.params);
    Error e = m_->Validate(&d);
    // ASSERT stops the test here, since the message comparison below has no meaning without an
    // error.
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e.Message(), c.error);
    auto ch = Check(d);
    EXPECT_FALSE(ch.result);
    auto ap = Apply(d);
    EXPECT_FALSE(ap.result) << "nothing runs before the declaration is valid";
    EXPECT_EQ(ap.error.Message(), c.error);
  }
  // A null declaration has to give an error instead of being dereferenced.
  EXPECT_EQ(m_->Validate(nullptr).Message(), "nil declaration");
}

TEST_F(CmdTest, AcceptedTimeouts) {
  // Both ends of the range, plus a float with a whole value. Validate starts no process, so the
  // command "x" need not exist.
  for (Value v : {Value(0), Value(3600), Value(2.0)}) {
    auto d = Decl({{"command", Value("x")}, {"timeout_seconds", v}, {"onlyif", Value("true")}});
    EXPECT_FALSE(m_->Validate(&d)) << m_->Validate(&d).Message();
  }
}

// Covers the order of the guards and how their answers combine. The joined diff of the third case
// shows that all three were asked before the answer was to run.
TEST_F(CmdTest, GuardCombinations) {
  std::string existing = dir_.WriteFile("exists", "");
  std::string dangling = dir_.Join("dangling");
  // A link to a name that does not exist: following it would report the path as missing, while the
  // module has to see the link itself.
  ASSERT_EQ(::symlink(dir_.Join("nowhere").c_str(), dangling.c_str()), 0);
  std::string missing = dir_.Join("missing");
  // Guards that must not be reached would create this file with `touch`. All cases share it, so
  // one that creates it would also make the later ones fail.
  std::string trace = dir_.Join("trace");
  struct Case {
    value::Map guards;
    bool matches;
    std::string diff;
    bool guard_ran;
  };
  const Case cases[] = {
      {{{"creates", Value(existing)}, {"onlyif", Value("touch " + trace)}}, true,
       "creates \"" + existing + "\" exists", false},
      {{{"creates", Value(dangling)}, {"unless", Value("touch " + trace)}}, true,
       "creates \"" + dangling + "\" exists", false},
      {{{"creates", Value(missing)}, {"onlyif", Value("exit 0")}, {"unless", Value("exit 1")}}, false,
       "creates \"" + missing + "\" missing; onlyif passed; unless failed (exit=1)", false},
      {{{"creates", Value(missing)}, {"onlyif", Value("exit 3")}, {"unless", Value("touch " + trace)}}, true,
       "onlyif failed (exit=3)", false},
      {{{"unless", Value("exit 0")}}, true, "unless succeeded (already converged)", false},
      {{{"onlyif", Value("/bin/true")}}, false, "onlyif passed", false},
  };
  for (const auto& c : cases) {
    value::Map p = c.guards;
    p["command"] = Value("echo run");
    auto d = Decl(p);
    auto r = Check(d);
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.result->matches, c.matches) << c.diff;
    EXPECT_EQ(r.result->diff, c.diff);
    // Proves the short cut: once `creates` exists or `onlyif` fails, the guard after it must not
    // have been started.
    EXPECT_EQ(::access(trace.c_str(), F_OK) == 0, c.guard_ran) << c.diff;
    // Test has to give the same answer as Check, here by running the guards a second time.
    auto t = m_->Test(ctx_, &d);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, c.matches);
  }
}

// The guard exits zero only if both the variable and the working directory reached it; if either
// is lost, `onlyif` fails and `matches` turns true.
TEST_F(CmdTest, GuardsSeeCwdAndEnv) {
  auto d = Decl({{"command", Value("true")},
                 {"cwd", Value(dir_.path())},
                 {"env", Value(value::Map{{"WANT", Value("yes")}})},
                 {"onlyif", Value("test \"$WANT\" = yes && test \"$(pwd)\" = " + dir_.path())}});
  auto r = Check(d);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_FALSE(r.result->matches) << "onlyif passed, so the command must run";
}

// The same missing directory gives different results. A shell guard cannot start in it, so Check
// fails; `creates` needs no shell, so Check says run and the fault first appears in Apply.
TEST_F(CmdTest, GuardStartFailureIsAnErrorButCreatesAloneRunsAndFailsInApply) {
  std::string gone = dir_.Join("gone");
  auto d = Decl({{"command", Value("true")}, {"cwd", Value(gone)}, {"unless", Value("true")}});
  auto r = Check(d);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error.Message(), "unless: exec setup: chdir " + gone + ": no such file or directory");

  auto d2 = Decl({{"command", Value("true")}, {"cwd", Value(gone)}, {"creates", Value(dir_.Join("m"))}});
  auto c2 = Check(d2);
  ASSERT_FALSE(c2.error);
  EXPECT_FALSE(c2.result->matches);
  auto a = Apply(d2);
  ASSERT_TRUE(a.error);
  // A run that fails to start still returns a result next to the error, unlike an invalid
  // declaration, which returns none.
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.error.Message(), "exec setup: chdir " + gone + ": no such file or directory");
  EXPECT_EQ(a.result->comment, "exit=-1");
  EXPECT_FALSE(a.result->success);
}

// Follows one declaration through its whole cycle: the marker is missing, the command creates it,
// and the same guard then reports the work as done.
TEST_F(CmdTest, ApplyRunsCommandThenGuardFlips) {
  std::string marker = dir_.Join("marker");
  auto d = Decl({{"command", Value("echo made; touch " + marker)}, {"creates", Value(marker)}});
  auto c = Check(d);
  ASSERT_FALSE(c.error);
  EXPECT_FALSE(c.result->matches);
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->success);
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->comment, "exit=0 stdout=\"made\"");
  EXPECT_EQ(a.result->diff, a.result->comment);
  auto t = m_->Test(ctx_, &d);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(*t);
}

// 70000 bytes exceed the 65536 kept per stream, and the run must still succeed. The truncation
// mark is at the end of the kept text, so cutting the comment to 197 bytes plus "..." removes it
// again.
TEST_F(CmdTest, LargeOutputIsCappedAndShortenedInTheComment) {
  auto d = Decl({{"command", Value("head -c 70000 /dev/zero | tr '\\0' x")}, {"onlyif", Value("true")}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->success);
  EXPECT_EQ(a.result->comment, "exit=0 stdout=\"" + std::string(197, 'x') + "...\"");
}

TEST_F(CmdTest, ApplyFailures) {
  struct Case {
    value::Map extra;
    std::string command;
    std::string error;
    std::string comment;
  };
  // An ordinary exit code, a shell that kills itself, and a time-out. The last two both end with
  // -1, and only the time-out adds "(timed out)" and its own error. `exec` lets sleep replace the
  // shell, so no child is left holding the output open.
  const Case cases[] = {
      {{}, "echo oops >&2; exit 4", "command exited 4", "exit=4 stderr=\"oops\""},
      {{}, "kill -9 $$", "command exited -1", "exit=-1"},
      {{{"timeout_seconds", Value(1)}}, "exec sleep 3", "command timed out after 1s", "exit=-1 (timed out)"},
  };
  for (const auto& c : cases) {
    value::Map p = c.extra;
    p["command"] = Value(c.command);
    // Needed to pass validation; Apply does not run it.
    p["onlyif"] = Value("true");
    auto d = Decl(p);
    auto a = Apply(d);
    ASSERT_TRUE(a.error) << c.command;
    EXPECT_EQ(a.error.Message(), c.error);
    ASSERT_TRUE(a.result);
    EXPECT_FALSE(a.result->success);
    EXPECT_FALSE(a.result->changed);
    EXPECT_EQ(a.result->comment, c.comment);
    EXPECT_EQ(a.result->diff, c.comment);
  }
}

// The guard sleeps past its one-second limit. That must count as a failed `onlyif`, giving skip
// with exit -1, and not as an error of Check.
TEST_F(CmdTest, TimedOutGuardCountsAsNonZero) {
  auto only = Decl({{"command", Value("true")}, {"timeout_seconds", Value(1)}, {"onlyif", Value("exec sleep 3")}});
  auto r = Check(only);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(r.result->matches);
  EXPECT_EQ(r.result->diff, "onlyif failed (exit=-1)");
}

TEST_F(CmdTest, MetadataAndDoc) {
  EXPECT_EQ(m_->Name(), "cmd");
  EXPECT_EQ(m_->ValidStates(), std::vector<std::string>{"run"});
  auto d = Decl({});
  EXPECT_EQ(m_->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::Medium);
  EXPECT_EQ(m_->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
  ModuleDoc doc = m_->Doc();
  EXPECT_EQ(doc.category, "System & core");
  // ASSERT guards the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(doc.params.size(), 8u);
  EXPECT_EQ(doc.params[0].name, "command");
  EXPECT_TRUE(doc.params[0].required);
  EXPECT_EQ(doc.params[6].default_value, "60");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 5u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::cmd
