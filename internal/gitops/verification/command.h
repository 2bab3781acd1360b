// The "command" verifier: runs a local program (never through a shell) and
// compares its exit code, and ExecCommandRunner, the runner the command
// line gives it.
//
// Config: command (required), args (list of text), env (map of text: the
// program's whole environment), expect_exit_code (default 0),
// working_dir. Data: "exit_code", "stdout" and "stderr" (each its first
// 4096 bytes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/gitops/verification/verification.h"

namespace zeltra::gitops::verification {

struct CommandRequest {
  // A name without "/" is looked up on this process's search path.
  std::string Command;
  std::vector<std::string> Args;
  // Exactly the program's environment when it holds an entry; otherwise
  // the program inherits this process's.
  std::map<std::string, std::string> Env;
  // Empty: the current directory.
  std::string WorkingDir;
};

struct CommandResult {
  // 0..255, or -1 when a signal ended the program.
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // A program that ran gives its result whatever its exit; an error means
  // it could not be run at all.
  virtual errors::Result<CommandResult> Run(const context::Context& ctx, const CommandRequest& req) = 0;
};

// Runs real programs with empty standard input; kills the program when the
// context ends (exit code -1). Each output stream keeps at most its first
// kMaxCapturedOutput bytes, so a chatty program cannot exhaust memory.
class ExecCommandRunner final : public CommandRunner {
 public:
  static constexpr size_t kMaxCapturedOutput = size_t(1) << 20;
  errors::Result<CommandResult> Run(const context::Context& ctx, const CommandRequest& req) override;
};

class CommandVerifier final : public Verifier {
 public:
  // Required: without one every step fails as misconfigured.
  std::shared_ptr<CommandRunner> Runner;

  std::string Type() const override { return "command"; }
  verification::Result Verify(const context::Context& ctx, const Step& step) override;
};

}  // namespace zeltra::gitops::verification
