/*
 * Drives Execute over small command trees with string streams in place of the process's own, and
 * compares status, output and error text. Tree and RunTree carry the common cases; tests that need
 * a special command build their own root. Two tests also look at the process's SIGINT handling,
 * which Execute must put back before it returns. Misuse that stops the program is checked with
 * death tests, which run in a child process.
 */
#include "internal/cli/program.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>

#include "internal/cli/root.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/version/version.h"

namespace zeltra::cli {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int status;
  std::string out, err;
};

// The streams live only for this call, so their text is copied into the result. The single input
// line lets a command prove it reads the stream it was given.
Ran RunTree(command::Command& root, std::vector<std::string> args, const ExecuteOptions& opts = {}) {
  std::istringstream in("typed\n");
  std::ostringstream out, err;
  int status = Execute(root, std::move(args), Streams(in, out, err), opts);
  return {status, out.str(), err.str()};
}

// A root whose "do" command prints what it read from the input stream and
// then fails with the error the test hands it.
std::unique_ptr<command::Command> Tree(Silence silence, std::shared_ptr<Error> fail) {
  auto root = NewPluginRoot({.Name = "zeltra-thing", .Short = "Does the thing", .Silence = silence});
  auto* cmd = root->AddCommand(std::make_unique<command::Command>("do", "Do it"));
  // The closure shares ownership of the error and returns a copy. The output is written before the
  // failure, so a test can see that it is kept. An empty Error makes the command succeed.
  cmd->run = [fail](command::Command& c, const command::Args&) {
    std::string line;
    std::getline(c.in(), line);
    c.out() << "read " << line << "\n";
    return *fail;
  };
  return root;
}

TEST(Execute, StatusAndTheErrorLine) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string err_text;
  };
  // Several cases build on this one error. The plain case must still end with 1, which shows that
  // WithExitStatus marks a new error and leaves its argument alone.
  Error base = Error::New("boom");
  // In "lines" only the third line holds control characters and gets quoted. The second contains
  // ordinary quotes, which print, so it stays unchanged.
  const Case cases[] = {
      {"success", Error(), 0, ""},
      {"failure", base, 1, "error: boom\n"},
      {"own status", WithExitStatus(base, 2), 2, "error: boom\n"},
      {"own status wrapped further", textfmt::Errorf("run: %w", WithExitStatus(base, 3)), 3, "error: run: boom\n"},
      // Text from an input that could drive the terminal is quoted, line
      // by line, so a list of problems keeps its lines.
      {"control characters", Error::New("step failed: \x1b]0;owned\a\x1b[2J"), 1,
       "error: \"step failed: \\x1b]0;owned\\a\\x1b[2J\"\n"},
      {"lines", Error::New("2 problems:\nname \"a\"\nfile \r\x1b[Kb"), 1,
       "error: 2 problems:\nname \"a\"\n\"file \\r\\x1b[Kb\"\n"},
  };
  for (const auto& c : cases) {
    auto fail = std::make_shared<Error>(c.err);
    auto root = Tree(Silence::ErrorsAndUsage, fail);
    Ran r = RunTree(*root, {"do"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "read typed\n") << c.name;
    EXPECT_EQ(r.err, c.err_text) << c.name;
  }
}

TEST(Execute, ExitStatusKeepsTheChain) {
  Error sentinel = Error::New("sentinel");
  // The sentinel sits two levels down: below the formatted wrapper and below the status. Neither
  // layer may hide it from Is or alter the message.
  Error marked = WithExitStatus(textfmt::Errorf("wrapped: %w", sentinel), 2);
  EXPECT_EQ(marked.Message(), "wrapped: sentinel");
  EXPECT_TRUE(marked.Is(sentinel));
  EXPECT_EQ(ExitStatusOf(marked), 2);
  EXPECT_EQ(ExitStatusOf(sentinel), 1);
  EXPECT_EQ(ExitStatusOf(Error()), 0);
  // The two values just outside the range. A status of 0 would read as success, and 256 would as
  // well on POSIX, where only the low eight bits reach the parent.
  EXPECT_DEATH(WithExitStatus(sentinel, 0), "status 0 out of 1..255");
  EXPECT_DEATH(WithExitStatus(sentinel, 256), "status 256 out of 1..255");
}

TEST(NewPluginRoot, SilencingDecidesWhatTheParserPrints) {
  const std::string usage = "Usage:\n  zeltra-thing do [flags]\n";
  struct Case {
    Silence silence;
    bool parser_line;
    bool usage_text;
  };
  const Case cases[] = {
      {Silence::ErrorsAndUsage, false, false},
      {Silence::Usage, true, false},
      {Silence::None, true, true},
  };
  for (const auto& c : cases) {
    auto root = Tree(c.silence, std::make_shared<Error>());
    // The unknown flag fails during parsing, so the command never runs. That is why an empty Error
    // is enough for the tree and why the output must be empty.
    Ran r = RunTree(*root, {"do", "--nope"});
    SCOPED_TRACE(static_cast<int>(c.silence));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string parser = "Error: unknown flag: --nope\n";
    // Requires the parser's line to come first, while the usage text may stand anywhere after it.
    EXPECT_EQ(r.err.find(parser) == 0, c.parser_line) << r.err;
    EXPECT_EQ(r.err.find(usage) != std::string::npos, c.usage_text) << r.err;
    // Execute's own line always comes, and last.
    const std::string line = "error: unknown flag: --nope\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap, and
    // substr would throw.
    ASSERT_GE(r.err.size(), line.size());
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    if (!c.parser_line) {
      EXPECT_EQ(r.err, line);
    }
  }
}

TEST(NewPluginRoot, VersionAndHelp) {
  // One tree per run: parsed flags stay set on a tree.
  auto tree = [] {
    auto root =
        NewPluginRoot({.Name = "zeltra-thing", .Short = "Does the thing", .Long = "Does the thing, at length."});
    // AddCommand returns a pointer to the command the root now owns, so its run can be assigned in
    // the same statement.
    root->AddCommand(std::make_unique<command::Command>("do", "Do it"))->run = [](command::Command&,
                                                                                const command::Args&) {
      return Error();
    };
    return root;
  };
  Ran v = RunTree(*tree(), {"--version"});
  EXPECT_EQ(v.status, 0);
  // The expected text is built from the same version data, so the test does not depend on a
  // particular version.
  EXPECT_EQ(v.out, versionTemplate("zeltra-thing", version::Get()));
  // No run of its own: the bare root prints its help and succeeds.
  Ran bare = RunTree(*tree(), {});
  EXPECT_EQ(bare.status, 0);
  // rfind with position 0 matches only at the start, making this a prefix check. The long
  // description is expected there, not the short one.
  EXPECT_EQ(bare.out.rfind("Does the thing, at length.\n\nUsage:\n  zeltra-thing [command]\n", 0), 0u) << bare.out;
  EXPECT_EQ(bare.err, "");
  EXPECT_DEATH(NewPluginRoot({.Short = "nameless"}), "cli.NewPluginRoot: Name is required");
}

// Passing a null new action only queries the current one and changes nothing. Anything other than
// the default counts as handled.
bool SigintHandled() {
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  return sa.sa_handler != SIG_DFL;
}

TEST(Execute, SignalContextOnlyWhenAsked) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto root = NewPluginRoot({.Name = "zeltra-thing"});
    bool handled = false;
    root->AddCommand(std::make_unique<command::Command>("wait", "Wait for an interrupt"))->run =
        [&handled](command::Command& c, const command::Args&) -> Error {
      handled = SigintHandled();
      // Returns before raising when no handler is installed, because SIGINT under default handling
      // would end the test process itself.
      if (!handled) return Error::New("no handler");
      ::raise(SIGINT);
      // The limit keeps the test from hanging if the signal does not cancel the context.
      if (!c.context().WaitFor(30s)) return Error::New("not cancelled");
      // The context's own error is returned, so its text becomes the error line.
      return c.context().Err();
    };
    Ran r = RunTree(*root, {"wait"}, {.SignalContext = on});
    EXPECT_EQ(handled, on);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, on ? "error: context canceled\n" : "error: no handler\n");
    EXPECT_FALSE(SigintHandled()) << "default handling is back";
  }
}

// Whatever a command throws ends the program as a failure of its own: the
// error line and status 1, never an abort.
TEST(Execute, ExceptionsBecomeTheErrorLine) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string err_text;
  };
  const Case cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, "error: out of memory\n"},
      {"a library's failure", [] { throw std::runtime_error("disk on fire"); }, "error: disk on fire\n"},
  };
  for (const auto& c : cases) {
    // Runs with and without the signal context, because unwinding from the exception must also
    // restore the default handling.
    for (bool signals : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (signals ? " with signal context" : ""));
      // Under this setting the parser writes its own "Error: " line for a returned error. An
      // exception bypasses that, so the exact comparison below expects Execute's line alone.
      auto root = NewPluginRoot({.Name = "zeltra-thing", .Short = "Does the thing", .Silence = Silence::Usage});
      auto* cmd = root->AddCommand(std::make_unique<command::Command>("do", "Do it"));
      cmd->run = [&c](command::Command& cc, const command::Args&) -> Error {
        // Written before the throw and still expected in the output: a failure does not discard
        // what was already printed.
        cc.out() << "partial\n";
        c.raise();
        return {};
      };
      Ran r = RunTree(*root, {"do"}, {.SignalContext = signals});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "partial\n");
      EXPECT_EQ(r.err, c.err_text);
      EXPECT_FALSE(SigintHandled()) << "default handling is back";
    }
  }
}

TEST(Args, LeavesTheProgramNameOut) {
  char prog[] = "zeltra-thing", a[] = "do", b[] = "--x=1";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(Args(3, argv), (std::vector<std::string>{"do", "--x=1"}));
  EXPECT_EQ(Args(1, argv), std::vector<std::string>{});
  // With argc 0 there is not even a program name, and taking argv + 1 as the start would put it
  // past the end.
  EXPECT_EQ(Args(0, argv), std::vector<std::string>{});
}

}  // namespace
}  // namespace zeltra::cli
