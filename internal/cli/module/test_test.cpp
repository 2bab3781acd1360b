// The test command over a stand-in runner: what it passes on and prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/module/module.h"

namespace zeltra::cli::module {
namespace {

// Keeps each call as one string, "dir [level] [output]", so a test can check all passed arguments
// in one comparison; an empty option shows as [].
class Recorder final : public TestRunner {
 public:
  Result<Counts> RunTests(const context::Context&, const std::string& dir, const AuditOptions& audit) override {
    // Recorded before the failure check, so a failing run can still be checked for its arguments.
    calls.push_back(dir + " [" + audit.Level + "] [" + audit.Output + "]");
    if (fail) return Error::New("moduletest: invalid module manifest: boom");
    return answer;
  }
  std::vector<std::string> calls;
  Counts answer;
  bool fail = false;
};

struct Ran {
  Error err;
  std::string out;
};

// Builds a new command tree for each run, so flags parsed in one case cannot carry over to the
// next. Only standard output and the returned error are handed back; the error stream is captured
// to keep it out of the test's own output.
Ran RunTest(std::shared_ptr<TestRunner> runner, std::vector<std::string> args) {
  auto root = NewCommand({.TestRunner = std::move(runner)});
  std::ostringstream out, err;
  root->set_args(std::move(args));
  root->set_out(&out);
  root->set_err(&err);
  Error e = root->Execute();
  return {e, out.str()};
}

TEST(TestCommand, SummaryAndStatus) {
  auto rec = std::make_shared<Recorder>();
  // With {2, 1} the summary is printed and the command still fails; with fail set there is no
  // summary at all. Without a directory argument the runner gets ".".
  struct Case {
    TestRunner::Counts answer;
    bool fail;
    std::vector<std::string> args;
    std::string call, out, err;
  } cases[] = {
      {{2, 1}, false, {"test", "mod"}, "mod [] []", "tests: 2 passed, 1 failed\n", "module: 1 test(s) failed"},
      {{3, 0}, false, {"test"}, ". [] []", "tests: 3 passed, 0 failed\n", ""},
      {{0, 0}, false, {"test", "--audit-level", "failure", "--audit-output", "stderr"}, ". [failure] [stderr]",
       "tests: 0 passed, 0 failed\n", ""},
      {{}, true, {"test", "x"}, "x [] []", "", "moduletest: invalid module manifest: boom"},
  };
  for (const Case& c : cases) {
    rec->answer = c.answer;
    rec->fail = c.fail;
    Ran r = RunTest(rec, c.args);
    // One recorder serves all cases and its list grows, so the last entry is the one for this run.
    EXPECT_EQ(rec->calls.back(), c.call);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
  }
  // A null runner makes the command fall back to the one that only returns an error.
  Ran unwired = RunTest(nullptr, {"test"});
  EXPECT_EQ(unwired.err.Message(), "module: test framework not wired");
}

}  // namespace
}  // namespace zeltra::cli::module
