/*
 * Runs a step's configured program and turns its exit code into a verdict. CommandVerifier::Verify
 * reads the step's config into a CommandRequest, hands it to its Runner and compares the exit code
 * that comes back with the expected one. ExecCommandRunner is the runner that starts real
 * processes through pkg/process. Bad config and launch errors return a failure before any output
 * is gathered, while a program that ran reports its exit code and output whether it passed or not.
 */
#include "internal/gitops/verification/command.h"

#include "internal/gitops/verification/config.h"
#include "pkg/process/process.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::verification {

namespace {

constexpr size_t kOutputSnippetBytes = 4096;

// Cuts by bytes: a 5000-byte text keeps its first 4096, and a 10-byte one stays whole.
std::string snippet(const std::string& s) { return s.substr(0, std::min(s.size(), kOutputSnippetBytes)); }

}  // namespace

errors::Result<CommandResult> ExecCommandRunner::Run(const context::Context& ctx, const CommandRequest& req) {
  process::Command cmd;
  cmd.path = req.Command;
  cmd.args = req.Args;
  cmd.dir = req.WorkingDir;
  cmd.output = process::Command::Separate;
  cmd.output_cap = kMaxCapturedOutput;
  // cmd.env is assigned only for a non-empty map, which is how the inherited environment stays in
  // force otherwise. Entries take the form NAME=value.
  if (!req.Env.empty()) {
    std::vector<std::string> env;
    for (const auto& [k, v] : req.Env) env.push_back(k + "=" + v);
    cmd.env = std::move(env);
  }
  ZELTRA_ASSIGN_OR_RETURN(process::Outcome o, process::Run(ctx, cmd));
  CommandResult r;
  // The signal is looked at first, so a killed program cannot pass as an ordinary exit 0.
  r.ExitCode = o.signal != 0 ? -1 : o.exit_code;
  r.Stdout = std::move(o.out);
  r.Stderr = std::move(o.err);
  return r;
}

Result CommandVerifier::Verify(const context::Context& ctx, const Step& step) {
  const auto start = context::Clock::now();
  if (!Runner) return failf(start, ErrInvalidStepConfig, "command: no runner configured");
  const value::Map& cfg = step.Config;
  auto command = cfgString(cfg, "command");
  if (!command.ok()) return failf(start, command.error(), Sprintf("command: %v", command.error()));
  auto args = cfgStringSlice(cfg, "args");
  if (!args.ok()) return failf(start, args.error(), Sprintf("command: %v", args.error()));
  auto env = cfgStringMap(cfg, "env");
  if (!env.ok()) return failf(start, env.error(), Sprintf("command: %v", env.error()));
  auto want = cfgIntOpt(cfg, "expect_exit_code", 0);
  if (!want.ok()) return failf(start, want.error(), Sprintf("command: %v", want.error()));

  CommandRequest req;
  req.Command = *command;
  req.Args = std::move(*args);
  if (*env) req.Env = std::move(**env);
  req.WorkingDir = cfgOptString(cfg, "working_dir");

  auto res = Runner->Run(ctx, req);
  if (!res.ok()) return failf(start, res.error(), Sprintf("command: launch failed: %v", res.error()));

  value::Map data;
  data["exit_code"] = value::Value(res->ExitCode);
  data["stdout"] = value::Value(snippet(res->Stdout));
  data["stderr"] = value::Value(snippet(res->Stderr));
  if (res->ExitCode != *want) {
    // The Error is empty because the program did run; the message and Data carry the mismatch.
    // With expect_exit_code 3, an exit of 0 ends up here and an exit of 3 passes.
    Result r = failf(start, Error(), Sprintf("command: exit code %d, want %d", res->ExitCode, *want));
    r.Data = value::Value(std::move(data));
    return r;
  }
  Result r;
  r.Success = true;
  r.Message = Sprintf("command: %s exited %d", *command, res->ExitCode);
  r.Data = value::Value(std::move(data));
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  return r;
}

}  // namespace zeltra::gitops::verification
