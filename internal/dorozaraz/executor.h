// Applying a blueprint on the local host and rolling a recorded apply back:
// secret references, parameters, features, hooks around the entrypoint, the
// entrypoint through a state runner, outputs, and a record of every run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dorozaraz/features.h"
#include "internal/dorozaraz/manifest.h"
#include "internal/statemgmt/runner.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::runbook {
class Executor;
}

namespace zeltra::dorozaraz {

inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";

// Runs ordered declarations; the engine's runner is the usual one. A
// failed declaration may come back as an error or only in the report.
class StateRunner {
 public:
  virtual ~StateRunner() = default;
  virtual statemgmt::RunResult Run(const context::Context& ctx,
                                   const std::vector<statemgmt::DeclarationPtr>& decls) = 0;
};

// The engine's runner as a StateRunner.
class EngineStateRunner final : public StateRunner {
 public:
  explicit EngineStateRunner(statemgmt::Runner runner) : runner_(std::move(runner)) {}
  statemgmt::RunResult Run(const context::Context& ctx, const std::vector<statemgmt::DeclarationPtr>& decls) override {
    return runner_.Run(ctx, decls);
  }

 private:
  statemgmt::Runner runner_;
};

class SecretResolver {
 public:
  virtual ~SecretResolver() = default;
  virtual Result<std::string> ResolveSecret(const context::Context& ctx, std::string_view ref) = 0;
};

struct HookContext {
  const dorozaraz::Manifest* Manifest = nullptr;
  std::string Phase;
  std::string Name;
  value::Map Params;
  FeatureSwitches Features;
  std::string Namespace;
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual Error RunHook(const context::Context& ctx, const HookContext& hc) = 0;
};

struct AppliedRun {
  std::string ID;
  std::string ParentID;
  std::string Dorozaraz;
  std::string Version;
  std::string SourcePath;
  std::string Namespace;
  std::string Entrypoint;
  value::Map Params;
  FeatureSwitches Features;
  std::string Status;
  timeutil::Time StartedAt;
  timeutil::Time EndedAt;
};

class AppliedStore {
 public:
  virtual ~AppliedStore() = default;
  virtual Result<AppliedRun> Get(const context::Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<AppliedRun>> List(const context::Context& ctx) = 0;
  virtual Error Save(const context::Context& ctx, const AppliedRun& run) = 0;
};

// Runs kept in memory for the life of the process.
class MemoryAppliedStore final : public AppliedStore {
 public:
  Result<AppliedRun> Get(const context::Context& ctx, std::string_view id) override;
  Result<std::vector<AppliedRun>> List(const context::Context& ctx) override;
  // "dorozaraz: applied run has no ID" for an empty ID; saving an ID again
  // replaces the record and keeps its first position.
  Error Save(const context::Context& ctx, const AppliedRun& run) override;

 private:
  std::mutex mu_;
  std::map<std::string, AppliedRun, std::less<>> runs_;
  std::vector<std::string> order_;
};

std::shared_ptr<MemoryAppliedStore> NewMemoryAppliedStore();

// Hooks as runbooks: the hook entry names a runbook file in the blueprint
// directory, which runs with the inputs "params" and "features" when it
// declares them, and must end "succeeded".
class RunbookHookRunner final : public HookRunner {
 public:
  std::shared_ptr<const runbook::Executor> Exec;
  Error RunHook(const context::Context& ctx, const HookContext& hc) override;
};

std::shared_ptr<RunbookHookRunner> NewRunbookHookRunner(std::shared_ptr<const runbook::Executor> exec);

struct ApplyResult {
  std::string RunID;
  std::shared_ptr<statemgmt::RunReport> Report;
  std::map<std::string, std::string> Outputs;
  std::string Status;
};

// An ApplyResult, an error, or both (a run whose report counts failed
// declarations).
struct ApplyReturn {
  std::shared_ptr<ApplyResult> result;
  Error error;
};

bool IsSecretRef(std::string_view v);

class Executor {
 public:
  std::shared_ptr<dorozaraz::StateRunner> StateRunner;
  std::shared_ptr<SecretResolver> Secrets;
  std::shared_ptr<HookRunner> Hooks;
  std::shared_ptr<AppliedStore> Store;
  timeutil::ClockFunc Clock;
  std::function<std::string()> NewID;

  ApplyReturn Apply(const context::Context& ctx, const Manifest& m, const std::map<std::string, std::string>& raw,
                    const std::vector<std::string>& enable, const std::vector<std::string>& disable,
                    std::string_view ns, std::string_view entrypoint) const;
  ApplyReturn Rollback(const context::Context& ctx, std::string_view run_id) const;

 private:
  timeutil::Time now() const;
  std::string newID() const;
  std::shared_ptr<AppliedStore> store() const;

  struct EntrypointRun {
    std::shared_ptr<statemgmt::RunReport> report;
    std::string path;
    Error error;
  };
  EntrypointRun runEntrypoint(const context::Context& ctx, const Manifest& m, std::string_view name,
                              const FeatureSwitches& sw, std::string_view ns, const value::Map& params) const;
  Error runHooks(const context::Context& ctx, const Manifest& m, std::string_view phase,
                 const std::vector<std::string>& hooks, const value::Map& params, const FeatureSwitches& sw,
                 std::string_view ns) const;
  Result<std::map<std::string, std::string>> substituteSecrets(const context::Context& ctx, const Manifest& m,
                                                               const std::map<std::string, std::string>& raw) const;
  Result<std::map<std::string, std::string>> renderOutputs(const Manifest& m, const value::Map& params,
                                                           const FeatureSwitches& sw) const;
};

}  // namespace zeltra::dorozaraz
