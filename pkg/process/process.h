// Runs host programs as child processes, by path and argument vector (never
// through a shell), bound to a context: when the context ends the child is
// killed, and waiting for its output is bounded by a grace period so that a
// grandchild holding the pipes open cannot hang the caller. Long-running
// children (servers, supervised workers) are started in the background with
// Start and ended with Child::Stop, which only ever signals the process it
// started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::process {

// The identity a child runs under. Switching needs the privilege to do so
// (root, in practice).
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  // Supplementary groups; the child has none when empty.
  std::vector<gid_t> groups;
};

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
  // to this process's standard output and error. Files: each goes to the
  // file named by stdout_file / stderr_file.
  enum Output { Combined, Separate, Inherit, Files } output = Combined;
  // How long to wait for the output pipes once the child has ended or the
  // context has ended, whichever comes first.
  std::chrono::milliseconds wait_delay{3000};
  // Start the child in a process group of its own and kill the whole group
  // on cancellation (the default kills the child alone).
  bool new_process_group = false;
  // The most bytes kept of each captured stream. What the child writes
  // beyond it is still read (so the child never blocks on a full pipe) and
  // dropped, and the Outcome says the stream was truncated. No limit when
  // unset.
  std::optional<size_t> output_cap;
  // With Output::Files: the files standard output and error are appended
  // to, created (0644) by this process before any switch of identity. An
  // empty path discards the stream; the same path for both shares one
  // descriptor, so the two interleave as written.
  std::string stdout_file;
  std::string stderr_file;
  // Run the child as this user and group instead of this process's own.
  std::optional<Credential> credential;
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
  // True when `out` / `err` hold only the first Command::output_cap bytes
  // of what the child wrote.
  bool out_truncated = false;
  bool err_truncated = false;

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

// Where starting a child failed.
enum class StartStage {
  Lookup,      // finding the program on PATH
  Chdir,       // entering the working directory
  FdSetup,     // pipes, files and descriptors for the child's standard streams
  Credential,  // switching to Command::credential
  Exec,        // executing the program
};
// "lookup", "chdir", "fd setup", "credential", "exec".
std::string_view StageName(StartStage stage);

// Payload of every error that says a child could not be started. The text
// is the cause's own ("fork/exec /p: permission denied"), which stays in
// the chain (a PathError for system errors).
struct StartError {
  StartStage stage;
  // The system error number; 0 when the failure had none.
  int err = 0;
};
// The stage at which starting failed; nothing when `err` is not a start
// failure.
std::optional<StartStage> StartStageOf(const Error& err);

// Runs the command and waits for it. A child that ran and failed is not an
// error: see Outcome. Errors: the context had already ended (its Err()); the
// program could not be found ("exec: \"x\": executable file not found in
// $PATH") or started ("fork/exec /p: permission denied", "chdir /d: no such
// file or directory"), with a StartError payload; the grace period ran out
// (ErrWaitDelay).
Result<Outcome> Run(const context::Context& ctx, const Command& cmd);

// A child started in the background. Stop or Wait for it; destroying a
// handle whose child still runs stops it (SIGTERM, then SIGKILL after
// kDefaultStopGrace). Its methods may be called from several threads at
// once; moving and destroying it may not.
class Child {
 public:
  static constexpr std::chrono::milliseconds kDefaultStopGrace{5000};

  Child();
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's PID; -1 for an empty (moved-from) handle. Once Wait or Stop
  // has returned the number may name another process.
  pid_t Pid() const;
  // True until the child has ended. Does not reap it.
  bool Alive() const;
  // Waits for the child to end by itself, then (bounded by
  // Command::wait_delay) for its captured output; the outcome and errors
  // are those of Run. Later calls return the same answer.
  Result<Outcome> Wait();
  // Sends `sig` to the child, or to its process group with
  // Command::new_process_group, and waits up to `grace` for it to end
  // (with a process group, for the whole group); then sends SIGKILL to
  // whatever is left and reaps the child. A child that has already ended
  // is not signalled, and once it has been reaped nothing is ever sent to
  // its PID or group again. Returns what Wait returns.
  Result<Outcome> Stop(std::chrono::milliseconds grace = kDefaultStopGrace, int sig = SIGTERM);

 private:
  friend Result<Child> Start(const Command& cmd);
  struct State;
  std::unique_ptr<State> s_;
};

// Starts the command in the background. Captured output (Combined or
// Separate, best with an output_cap) is read while the child runs and
// comes back from Wait or Stop; stdin_data is fed as with Run. Errors are
// Run's start failures.
Result<Child> Start(const Command& cmd);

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
