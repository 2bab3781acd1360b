// Running one shell script for the command module: its own time-out, the
// two output streams captured separately and each held to a fixed size, and
// a bounded wait for output once the shell has ended (a background job of
// the script may keep the pipes open long after).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::cmd {

// The most bytes kept of each stream; a stream cut there ends in
// "\n[output truncated]".
inline constexpr size_t kOutputCap = 65536;

struct CommandOutcome {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

// "exit=%d[ (timed out)][ stdout=%q][ stderr=%q]", each stream trimmed and
// cut to 197 bytes plus "..." when longer than 200.
std::string OutcomeText(const CommandOutcome& o);

struct ShellRun {
  std::string shell;
  std::string script;
  std::string cwd;                          // empty: this process's own
  std::map<std::string, std::string> env;   // added to the inherited environment
  int timeout_seconds = 60;                 // 0 or less: 60
  // How long to keep reading output after the shell has ended.
  std::chrono::milliseconds drain_grace{2000};
};

// Runs `shell -c script`. The outcome is filled in every case; the error is
// set for a time-out ("command timed out after 1m0s") and for a start
// failure ("exec setup: ..." when the shell or the working directory does
// not exist, "exec: ..." otherwise). Neither error ever holds the script or
// an environment value.
std::pair<CommandOutcome, Error> RunShell(const context::Context& ctx, const ShellRun& run);

}  // namespace zeltra::statemgmt::stdlib::cmd
