#include "tests/support/program.h"

#include <gtest/gtest.h>

#include <tuple>

#include "pkg/context/context.h"
#include "pkg/process/process.h"

namespace zeltra::testsupport {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string ProgramDir() { return std::string(ZELTRA_BINARY_DIR) + "/bin"; }

std::string ProgramPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return ProgramDir() + "/" + std::string(name);
}

std::string ToolPath(std::string_view name) { return std::string(ZELTRA_BINARY_DIR) + "/tools/" + std::string(name); }

std::vector<std::string> ProgramEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::string path;
  bool path_given = false;
  for (const auto& e : env) {
    if (NameOf(e) == "PATH") {
      path = e.substr(5);
      path_given = true;
    }
  }
  auto overridden = [&env](const std::string& name) {
    for (const auto& e : env)
      if (NameOf(e) == name) return true;
    return false;
  };
  for (const auto& e : process::CurrentEnviron()) {
    std::string name = NameOf(e);
    if (name.rfind("ZELTRA_", 0) == 0 || overridden(name)) continue;
    if (name == "PATH") {
      if (!path_given) path = e.substr(5);
      continue;
    }
    out.push_back(e);
  }
  for (const auto& e : env)
    if (NameOf(e) != "PATH") out.push_back(e);
  out.push_back("PATH=" + ProgramDir() + (path.empty() ? "" : ":" + path));
  return out;
}

ProgramResult RunProgram(std::string_view name, std::vector<std::string> args, const ProgramOptions& opts) {
  process::Command cmd;
  cmd.path = ProgramPath(name);
  cmd.args = std::move(args);
  cmd.env = ProgramEnv(opts.env);
  cmd.dir = opts.dir;
  cmd.stdin_data = opts.stdin_data;
  cmd.output = process::Command::Separate;
  context::Context ctx = context::Context::Background();
  context::CancelFunc release;
  if (opts.time_limit.count() > 0) std::tie(ctx, release) = context::WithTimeout(ctx, opts.time_limit);
  auto r = process::Run(ctx, cmd);
  if (release) release();
  ProgramResult res;
  if (!r.ok()) {
    res.err = r.error().Message();
    ADD_FAILURE() << "cannot run " << cmd.path << ": " << res.err;
    return res;
  }
  res.code = r->exit_code;
  res.signal = r->signal;
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  return res;
}

}  // namespace zeltra::testsupport
