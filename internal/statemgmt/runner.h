// Drives declarations, already in execution order, through their modules:
// Check, and in apply mode Apply then Test. One outcome per declaration;
// after the first failure nothing more is attempted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/statemgmt/module.h"
#include "internal/statemgmt/types.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt {

enum class RunMode { Apply, Check };
// "apply", "check".
std::string ToString(RunMode m);

enum class Outcome : int { Unchanged = 0, Changed = 1, NoOp = 2, Failed = 3, DriftDetected = 4, Skipped = 5 };
// "unchanged", "changed", "no-op", "failed", "drift-detected", "skipped",
// "Outcome(%d)" for other values.
std::string ToString(Outcome o);

using SystemTime = std::chrono::system_clock::time_point;

struct DeclarationResult {
  std::string decl_id;
  std::string module;
  Outcome outcome = Outcome::Unchanged;
  // Absent when the call did not run (or, for check, failed).
  std::optional<ModuleCheckResult> check;
  std::optional<StateResult> apply;
  std::optional<bool> test;
  // Why it failed; for a skipped declaration, the error that caused the skip.
  Error error;
  // Zero for skipped declarations.
  SystemTime started_at{};
  std::chrono::nanoseconds duration{0};
  // Compensating runs only.
  bool compensated = false;
  Error compensate_error;
  // Compensating runs only: why a declaration was left as it is.
  std::string compensate_note;
};

struct RunReport {
  RunMode mode = RunMode::Apply;
  SystemTime started_at{};
  SystemTime ended_at{};
  std::vector<DeclarationResult> results;
  int total = 0;
  int changed = 0;
  int unchanged = 0;  // unchanged and no-op
  int failed = 0;
  int skipped = 0;
  int drifted = 0;
};

// Told about a run as it goes, on the run's thread. Declarations are given
// as parsed (with their requisite keys). The default bodies do nothing.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Apply changed the host.
  virtual void Change(const context::Context&, const Declaration&, const StateResult&) {}
  // The declaration's outcome is settled.
  virtual void Done(const context::Context&, const DeclarationResult&) {}
  // Check found a mismatch.
  virtual void Drift(const context::Context&, const Declaration&, const ModuleCheckResult&) {}
  // The declaration will not be attempted.
  virtual void Skip(const context::Context&, const Declaration&, const Error&) {}
  // Processing of the declaration begins.
  virtual void Start(const context::Context&, const Declaration&) {}
};

enum class ApplyResult { Success, NoChange, Failed };
// "success", "no_change", "failed".
std::string ToString(ApplyResult r);

// The runner's counters.
struct Metrics {
  std::shared_ptr<metrics::Counter> apply;
  std::shared_ptr<metrics::Counter> drift;
};
// Counts an apply under the label result=<r>; nothing when m is null.
void RecordApply(const Metrics* m, ApplyResult r);
// Counts a drift under severity=<severity>; nothing when m is null or the
// severity empty.
void RecordDrift(const Metrics* m, std::string_view severity);

// A report and the run's error (the first failure's, or the context's when
// the run was cancelled). The report is null only when a run could not
// start at all.
struct RunResult {
  std::shared_ptr<RunReport> report;
  Error error;
};

struct SagaConfig;

class Runner {
 public:
  // Null: the default registry.
  std::shared_ptr<Registry> registry;
  // Null: observe nothing.
  std::shared_ptr<RunObserver> observer;
  // Time limit of each module call; zero or negative: none.
  std::chrono::nanoseconds decl_timeout{0};
  // Null: no metrics.
  std::shared_ptr<Metrics> metrics;

  // Apply mode: Check, then Apply and Test where the host differs.
  RunResult Run(const context::Context& ctx, const std::vector<DeclarationPtr>& decls) const;
  // Check mode: Check only; drift does not stop the run, nor is it counted
  // in metrics.
  RunResult Check(const context::Context& ctx, const std::vector<DeclarationPtr>& decls) const;
  // Apply mode where a failure rolls every declaration changed before it
  // back to its desired state of the newest earlier completed run.
  RunResult RunSaga(const context::Context& ctx, const std::vector<DeclarationPtr>& decls,
                    const SagaConfig& config) const;

 private:
  RunResult Drive(const context::Context& ctx, const std::vector<DeclarationPtr>& decls, RunMode mode) const;
};

// A runner over `registry` with nothing else set.
Runner NewRunner(std::shared_ptr<Registry> registry);

namespace detail {
// One declaration of a run: observer calls, module view, per-call time-outs
// and outcome rules.
DeclarationResult RunOne(const context::Context& ctx, const Declaration& decl, RunMode mode, const Registry& registry,
                         RunObserver& observer, std::chrono::nanoseconds timeout);
RunObserver& NoopObserver();
}  // namespace detail

}  // namespace zeltra::statemgmt
