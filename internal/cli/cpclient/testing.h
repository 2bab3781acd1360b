// Test helpers for command groups built on the scaffold: run a group
// in-process with arguments and capture what it prints.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::cpclient::testing {

struct RunResult {
  Error err;
  std::string out;
  std::string err_text;  // what the command tree itself printed on stderr
};

// Runs `group` (as the root of its own tree) with `args` under `ctx`.
inline RunResult Run(std::unique_ptr<command::Command> group, std::vector<std::string> args,
                     const context::Context& ctx = context::Context()) {
  std::ostringstream out, err;
  group->silence_errors = true;
  group->silence_usage = true;
  group->set_out(&out);
  group->set_err(&err);
  group->set_args(std::move(args));
  RunResult r;
  r.err = group->ExecuteContext(ctx);
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

}  // namespace zeltra::cli::cpclient::testing
