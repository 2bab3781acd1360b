// test: a module's Starlark unit tests through the test runner.
#include "internal/cli/module/commands.h"
#include "pkg/module/testing/testing.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::module {

namespace {

namespace mt = ::zeltra::module::testing;

// The runner of the program: no step limit or time-out of its own (the
// runner's default steps and the manifest's time-out), the real file
// system and a discarding logger.
class Runner final : public TestRunner {
 public:
  Result<Counts> RunTests(const context::Context& ctx, const std::string& dir, const AuditOptions& audit) override {
    ZELTRA_ASSIGN_OR_RETURN(mt::Report report, mt::Run(ctx, dir, mt::Config{}, audit.Level, audit.Output));
    return Counts{report.Passed, report.Failed};
  }
};

// What runs the tests when the program supplied nothing.
class Unwired final : public TestRunner {
 public:
  Result<Counts> RunTests(const context::Context&, const std::string&, const AuditOptions&) override {
    return Error::New("module: test framework not wired");
  }
};

}  // namespace

std::shared_ptr<TestRunner> NewTestRunner() { return std::make_shared<Runner>(); }

std::unique_ptr<command::Command> newTest(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("test [dir]", "Run a module's Starlark unit tests");
  cmd->args = command::MaximumNArgs(1);
  auto* level = cmd->Flags().String("audit-level", "", "", "capability audit level for test runs");
  auto* output = cmd->Flags().String("audit-output", "", "", "capability audit output target");
  cmd->run = [deps, level, output](command::Command& c, const command::Args& args) -> Error {
    std::shared_ptr<TestRunner> runner = deps->TestRunner ? deps->TestRunner : std::make_shared<Unwired>();
    ZELTRA_ASSIGN_OR_RETURN(TestRunner::Counts n,
                            runner->RunTests(c.context(), args.empty() ? "." : args[0], {*level, *output}));
    c.out() << Sprintf("tests: %d passed, %d failed\n", n.Passed, n.Failed);
    if (n.Failed > 0) return Errorf("module: %d test(s) failed", n.Failed);
    return {};
  };
  return cmd;
}

}  // namespace zeltra::cli::module
