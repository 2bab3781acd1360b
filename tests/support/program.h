// Runs the suite's built programs as a user would, from a test: the
// program from the build's bin/, with bin/ first on PATH (so that zeltractl
// finds the plug-ins built beside it), standard output and error captured
// apart.
//
//   auto r = testsupport::RunProgram("zeltra-thing", {"get", "x"}, {.dir = tmp.path()});
//   EXPECT_EQ(r.code, 0) << r.err;
//   EXPECT_EQ(r.out, "x\n");
//
// The test target names the programs it runs (zeltra_test(... NEEDS_PROGRAMS
// zeltra-thing)) so that they are built before it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltra::testsupport {

struct ProgramOptions {
  // "NAME=value" entries over the test's environment, which reaches the
  // program without its ZELTRA_ variables (a developer's settings must not
  // change what a test sees). A PATH entry replaces the inherited PATH;
  // bin/ still comes first.
  std::vector<std::string> env;
  // Working directory; the test's own when empty.
  std::string dir;
  // Standard input; /dev/null when unset.
  std::optional<std::string> stdin_data;
  // When positive, the program is killed once this much time has passed
  // (the result then has `signal` set): for tests of inputs that once made
  // a program wait forever, so that a regression fails instead of hanging
  // the suite.
  std::chrono::milliseconds time_limit{0};
};

struct ProgramResult {
  // The exit status; -1 when a signal ended the program.
  int code = -1;
  // The signal that ended it, 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;
};

// The build's directory of programs: <build>/bin.
std::string ProgramDir();
// The path of a built program: a name without "/" is taken from
// ProgramDir(); a path is used as it is.
std::string ProgramPath(std::string_view name);
// The path of a developer's tool (zeltra_tool): <build>/tools/<name>.
std::string ToolPath(std::string_view name);
// The environment RunProgram gives a program, for tests that start one
// with ChildProcess (to signal it while it runs).
std::vector<std::string> ProgramEnv(const std::vector<std::string>& env = {});

// Runs the program (see ProgramPath) to its end. A program that cannot be
// started fails the running test, with the reason in `err`.
ProgramResult RunProgram(std::string_view name, std::vector<std::string> args, const ProgramOptions& opts = {});

// How a program ended that was signalled while it waited on a FIFO.
struct SignalledResult {
  // It was seen waiting on the FIFO (holding it open, or blocked opening
  // it) before the signal was sent; false when it ended first or was never
  // seen waiting within a generous while (then it is killed).
  bool waited = false;
  // As testsupport::ChildProcess gives it: the exit status, or 128 + the
  // number of the signal that ended it (SIGKILL's when it outlived the
  // signal by a generous while).
  int status = -1;
  // Standard output and error, together.
  std::string output;
};

// Starts the program as RunProgram does (opts.env and opts.dir; standard
// input /dev/null), waits until it waits on `fifo` (which nobody writes
// to), sends `sig` and waits for its end.
SignalledResult SignalWhileWaitingOnFifo(std::string_view name, std::vector<std::string> args, const std::string& fifo,
                                         int sig, const ProgramOptions& opts = {});

}  // namespace zeltra::testsupport
