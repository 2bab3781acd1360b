/*
 * Builds one command, runs it and sorts the outcome in order: failure to run, the two exit codes
 * that are answers, then everything else as an error that quotes the command line.
 */
#include "internal/statemgmt/stdlib/common/toolquery/toolquery.h"

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::toolquery {
namespace {

}  // namespace

Result<bool> Ask(const context::Context& ctx, process::Runner* runner, const std::string& bin,
                 const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.path = bin;
  cmd.args = args;
  cmd.output = process::Command::Combined;
  process::Runner& r = runner ? *runner : process::DefaultRunner();
  auto o = r.Run(ctx, cmd);
  if (!o.ok()) return textfmt::Errorf("%s %s: %w", bin, kit::Join(args, " "), o.error());
  // The signal is tested along with the exit code, so a killed tool is not read as a yes or a no,
  // whatever exit_code holds.
  if (o->signal == 0 && o->exit_code == 0) return true;
  if (o->signal == 0 && o->exit_code == 1) return false;
  return textfmt::Errorf("%s %s: exit %d: %s", bin, kit::Join(args, " "), o->signal != 0 ? -1 : o->exit_code,
                         kit::TrimSpace(o->out));
}

}  // namespace zeltra::statemgmt::stdlib::common::toolquery
