/*
 * Runs one script under a time limit and turns whatever happens into an outcome and an error.
 * RunShell derives a context with a deadline, starts the process with a merged environment, and
 * then sorts the result into finished, timed out or never started. A script that ends with a
 * non-zero code is not an error here; callers have to look at the exit code. OutcomeText condenses
 * an outcome into one line.
 */
#include "internal/statemgmt/stdlib/cmd/shell.h"

#include <cerrno>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::cmd {
namespace {

// Trims before measuring, so surrounding blanks do not count: 200 bytes stay whole, while 201
// become 197 plus three dots.
std::string shortened(std::string_view s) {
  s = strutil::TrimSpace(s);
  if (s.size() > 200) return std::string(s.substr(0, 197)) + "...";
  return std::string(s);
}

// Drops inherited entries that `extra` redefines, then appends the new ones, so a name set in both
// appears with the declared value alone: HOME=/root with an extra HOME=/tmp leaves just HOME=/tmp.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = process::CurrentEnviron();
  if (extra.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + extra.size());
  for (auto& e : env) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    if (extra.count(name) == 0) out.push_back(std::move(e));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::string capped(std::string text, bool truncated) {
  if (truncated) text += "\n[output truncated]";
  return text;
}

// A shell that is missing, or a working directory that is, reads as a
// set-up fault of the host; anything else as a failure to run.
Error startError(const Error& err) {
  const process::StartError* se = err.As<process::StartError>();
  if (se && se->err == ENOENT &&
      (se->stage == process::StartStage::Chdir || se->stage == process::StartStage::Exec)) {
    return Error::WithCauses("exec setup: " + err.Message(), {err});
  }
  if (se && se->stage == process::StartStage::Lookup && err.Is(process::ErrNotFound)) {
    return Error::WithCauses("exec setup: " + err.Message(), {err});
  }
  return errors::Wrap(err, "exec");
}

}  // namespace

std::string OutcomeText(const CommandOutcome& o) {
  std::string s = textfmt::Sprintf("exit=%d", o.exit_code);
  if (o.timed_out) s += " (timed out)";
  std::string out = shortened(o.stdout_text);
  if (!out.empty()) s += " stdout=" + textfmt::Quote(out);
  std::string err = shortened(o.stderr_text);
  if (!err.empty()) s += " stderr=" + textfmt::Quote(err);
  return s;
}

std::pair<CommandOutcome, Error> RunShell(const context::Context& parent, const ShellRun& run) {
  CommandOutcome outcome;
  std::chrono::seconds timeout(run.timeout_seconds > 0 ? run.timeout_seconds : 60);
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  // Releases the derived context on every return path.
  struct CancelOnExit {
    context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Changes `outcome` while the return statement is being evaluated. The pair takes its arguments
  // by reference and copies them afterwards, so the returned outcome includes these changes.
  auto timedOut = [&]() {
    outcome.exit_code = -1;
    outcome.timed_out = true;
    return Error::New("command timed out after " + duration::Format(timeout));
  };
  auto ended = [&]() -> Error {
    if (ctx.Err().Is(context::DeadlineExceeded)) return timedOut();
    return errors::Wrap(ctx.Err(), "exec");
  };
  // A parent that has already ended stops the run before a process is started.
  if (ctx.Done()) return {outcome, ended()};

  process::Command cmd{.path = run.shell, .args = {"-c", run.script}};
  cmd.env = buildEnv(run.env);
  cmd.dir = run.cwd;
  cmd.output = process::Command::Separate;
  cmd.output_cap = kOutputCap;
  cmd.wait_delay = run.drain_grace;
  auto r = process::Run(ctx, cmd);
  // Output still held open by a background job of the script past the
  // grace is not a failure of the command: its outcome comes with the error.
  const process::Outcome* o = r.ok() ? &*r : r.error().As<process::Outcome>();
  if (!o) {
    outcome.exit_code = -1;
    // The context may end between the check above and the start.
    if (!r.error().As<process::StartError>() && ctx.Done()) return {outcome, ended()};
    return {outcome, startError(r.error())};
  }
  outcome.stdout_text = capped(o->out, o->out_truncated);
  outcome.stderr_text = capped(o->err, o->err_truncated);
  // Output was stored just above, so a timed-out run keeps what it had printed.
  if (o->context_ended && ctx.Err().Is(context::DeadlineExceeded)) return {outcome, timedOut()};
  outcome.exit_code = o->exit_code;
  return {outcome, Error()};
}

}  // namespace zeltra::statemgmt::stdlib::cmd
