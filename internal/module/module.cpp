/*
 * Connects the module loader to the local machine. BuildLoader registers the Starlark runtime and
 * passes the result of LocalHosts to the loader. Behind those hosts, ExecHost runs commands
 * through process::Run, and Logger translates a module's level names for the program's logger.
 */
#include "internal/module/module.h"

#include <cstdlib>
#include <iostream>

#include "pkg/module/capability/osfs.h"
#include "pkg/module/runtime/starlark/capbuiltins/capbuiltins.h"
#include "pkg/module/runtime/starlark/runtime.h"
#include "pkg/process/process.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module {

namespace {

namespace cap = ::zeltra::module::capability;

class ExecHost final : public cap::ExecHost {
 public:
  cap::ExecResult Run(const context::Context& ctx, const cap::ExecRequest& req) override {
    process::Command cmd;
    cmd.path = req.Name;
    cmd.args = req.Args;
    cmd.dir = req.Dir;
    cmd.output = process::Command::Separate;
    cmd.output_cap = kMaxCommandOutput;
    // Only what the capability names: the program's own secrets (API
    // keys, cloud credentials) never reach a module's commands.
    std::vector<std::string> env;
    // A name that is unset in this process is left out, while one set to an empty value is passed
    // on as NAME=.
    for (const std::string& name : req.Env) {
      if (const char* v = std::getenv(name.c_str())) env.push_back(name + "=" + v);
    }
    cmd.env = std::move(env);
    auto out = process::Run(ctx, cmd);
    if (!out.ok()) return {.Err = out.error()};
    cap::ExecResult r{.Stdout = std::move(out->out), .Stderr = std::move(out->err)};
    // Going over the limit takes precedence over the exit status, so a command that exited with 0
    // still fails; the captured output is returned along with the error. In the message, 64 << 20
    // shifted back by 20 prints as 64.
    if (out->out_truncated || out->err_truncated) {
      r.Err = Errorf("exec %q: output over the %d MiB limit", req.Name, kMaxCommandOutput >> 20);
    } else {
      r.Err = process::ExitErrorOf(*out);
    }
    return r;
  }
};

class Logger final : public cap::Logger {
 public:
  explicit Logger(logging::Logger log) : log_(std::move(log)) {}
  void Log(const std::string& level, const std::string& message,
           const std::map<std::string, std::string>& fields) override {
    // Names are matched in lower case only: "WARN" is logged at Info, like any unknown name.
    logging::Level l = logging::Level::Info;
    if (level == "debug") l = logging::Level::Debug;
    if (level == "warn" || level == "warning") l = logging::Level::Warn;
    if (level == "error") l = logging::Level::Error;
    logging::Attrs attrs;
    for (const auto& [k, v] : fields) attrs.emplace_back(k, v);
    log_.Log(context::Context(), l, message, std::move(attrs));
  }

 private:
  logging::Logger log_;
};

}  // namespace

cap::Hosts LocalHosts(const logging::Logger& logger) {
  // Secrets stays null, so a module's secret read ends in a "host backend not wired" error.
  return cap::Hosts{.FS = cap::NewOSFSHost(),
                    .HTTP = httpclient::NewClient(),
                    .Exec = std::make_shared<ExecHost>(),
                    .Secrets = nullptr,
                    .Logger = std::make_shared<Logger>(logger)};
}

std::shared_ptr<loader::ModuleLoader> BuildLoader(loader::SignatureVerifier verifier,
                                                  std::optional<logging::Logger> logger) {
  namespace rt = ::zeltra::module::runtime::starlark;
  auto runtimes = loader::NewRuntimeRegistry();
  runtimes->Register("starlark", rt::New({.MaxSteps = 100000000,
                                          .DefaultTimeout = std::chrono::nanoseconds{0},
                                          .Builtins = rt::capbuiltins::Provider}));
  // The default must be in place before LocalHosts is called, because the optional is dereferenced
  // there.
  if (!logger) {
    logger = logging::NewCLILogger("info", std::cerr);
  }
  loader::Config cfg;
  cfg.Verifier = std::move(verifier);
  cfg.Hosts = LocalHosts(*logger);
  cfg.Runtimes = runtimes;
  cfg.Auditor = audit::NewNoopAuditor();
  return loader::New(std::move(cfg));
}

}  // namespace zeltra::module
