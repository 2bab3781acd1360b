// Runs host programs as child processes, by path and argument vector (never
// through a shell), bound to a context: when the context ends the child is
// killed, and waiting for its output is bounded by a grace period so that a
// grandchild holding the pipes open cannot hang the caller.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::process {

struct Command {
  // The program. A name without "/" is looked up on the process's PATH
  // (LookPath); anything else is used as it is.
  std::string path;
  // argv[1..].
  std::vector<std::string> args;
  // argv[0]; the path when not set.
  std::optional<std::string> argv0;
  // The whole environment; the process's own when not set.
  std::optional<std::vector<std::string>> env;
  // Working directory; the process's own when empty.
  std::string dir;
  // Fed to standard input, which is otherwise /dev/null (inherited with
  // Output::Inherit).
  std::optional<std::string> stdin_data;
  // Combined: standard output and error captured together, in the order
  // written. Separate: each captured on its own. Inherit: the child writes
  // to this process's standard output and error.
  enum Output { Combined, Separate, Inherit } output = Combined;
  // How long to wait for the output pipes once the child has ended or the
  // context has ended, whichever comes first.
  std::chrono::milliseconds wait_delay{3000};
  // Start the child in a process group of its own and kill the whole group
  // on cancellation (the default kills the child alone).
  bool new_process_group = false;
};

struct Outcome {
  // The exit status; -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // Standard output, or output and error together with Output::Combined.
  std::string out;
  // Standard error with Output::Separate.
  std::string err;
  // True when the child was killed because the context ended.
  bool context_ended = false;

  bool Success() const { return exit_code == 0; }
};

// Payload of the error ExitErrorOf returns.
struct ExitError {
  int exit_code;
  int signal;
};

// "exit status 3" or "signal: killed" for an unsuccessful outcome (with an
// ExitError payload); no error for a successful one.
Error ExitErrorOf(const Outcome& o);

// "exec: WaitDelay expired before I/O complete": the child exited
// successfully but its output pipes stayed open past the grace period. The
// error Run returns then wraps it and carries the Outcome collected so far.
extern const Error ErrWaitDelay;
// "executable file not found in $PATH".
extern const Error ErrNotFound;
// "cannot run executable found relative to current directory".
extern const Error ErrDot;

// Runs the command and waits for it. A child that ran and failed is not an
// error: see Outcome. Errors: the context had already ended (its Err()); the
// program could not be found ("exec: \"x\": executable file not found in
// $PATH") or started ("fork/exec /p: permission denied", "chdir /d: no such
// file or directory"); the grace period ran out (ErrWaitDelay).
Result<Outcome> Run(const context::Context& ctx, const Command& cmd);

// Finds an executable: a name containing "/" is checked as it is; otherwise
// each piece of `path_env` (":"-separated, an empty piece meaning ".") is
// tried in order. A hit through a relative directory is refused (ErrDot).
// Errors read "exec: \"name\": " + reason.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);
// Same, with the process's PATH.
Result<std::string> LookPath(std::string_view name);

// This process's environment as "NAME=value" entries, for callers that
// extend it (Command::env replaces the whole environment).
std::vector<std::string> CurrentEnviron();

// Host access behind an interface so that callers can be tested without
// running anything.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Outcome> Run(const context::Context& ctx, const Command& cmd) = 0;
};

// Runs real processes through Run().
class ExecRunner final : public Runner {
 public:
  Result<Outcome> Run(const context::Context& ctx, const Command& cmd) override;
};

// A process-wide ExecRunner.
Runner& DefaultRunner();

// Records every command and answers from a script: queued results first,
// then the handler, then a successful empty outcome.
class FakeRunner final : public Runner {
 public:
  using Handler = std::function<Result<Outcome>(const Command&)>;

  Result<Outcome> Run(const context::Context& ctx, const Command& cmd) override;

  // Queues one answer for the next unanswered call.
  void Push(Result<Outcome> r);
  // Queues an outcome with this exit code and output.
  void PushOutput(std::string out, int exit_code = 0);
  void SetHandler(Handler h);

  std::vector<Command> Calls() const;
  // Each call as one line: path and args joined with single blanks.
  std::vector<std::string> CallLines() const;

 private:
  mutable std::mutex mu_;
  std::vector<Command> calls_;
  std::vector<Result<Outcome>> queue_;
  size_t next_ = 0;
  Handler handler_;
};

}  // namespace zeltra::process
