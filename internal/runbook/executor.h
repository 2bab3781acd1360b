// The runbook executor: runs a loaded runbook's steps in dependency order
// with conditions, rendered configuration, retries with exponential
// back-off, per-attempt time-outs and the follow-up chains, and returns an
// execution record with every step's result and an audit trail.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/runbook/runbook.h"
#include "pkg/byname/byname.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::runbook {

extern const Error ErrUnknownInput;          // "runbook: unknown input"
extern const Error ErrMissingRequiredInput;  // "runbook: missing required input"
extern const Error ErrUnknownStepType;       // "runbook: unknown step type"
extern const Error ErrExecutionFailed;       // "runbook: execution failed"

// "pending", "running", "succeeded", "failed" or "skipped".
using Status = std::string;
inline const Status kPending = "pending";
inline const Status kRunning = "running";
inline const Status kSucceeded = "succeeded";
inline const Status kFailed = "failed";
inline const Status kSkipped = "skipped";

struct StepResult {
  std::string Name;
  std::string Type;
  runbook::Status Status = kPending;
  int64_t Attempts = 0;
  timeutil::Time StartedAt;
  std::chrono::nanoseconds Duration{0};
  // The outputs of the successful attempt; unset otherwise.
  std::optional<value::Map> Output;
  errors::Error Error;
};

struct TrailEntry {
  timeutil::Time At;
  std::string Step;  // empty for the execution itself
  Status From;
  Status To;
  std::string Note;
};

struct Execution {
  std::string ID;
  std::string Runbook;
  runbook::Status Status = kPending;
  // The resolved inputs; unset when resolution failed.
  std::optional<value::Map> Inputs;
  std::vector<StepResult> Steps;
  std::vector<TrailEntry> Trail;
  timeutil::Time StartedAt;
  timeutil::Time EndedAt;
  errors::Error Error;
};

struct ObserverEvent {
  std::string ExecutionID;
  std::string Runbook;
  std::string Step;
  Status From;
  Status To;
  std::string Note;
  timeutil::Time At;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Called on the executing thread for every trail entry; cannot stop the run.
  virtual void OnTransition(const context::Context& ctx, const ObserverEvent& ev) = 0;
};

// What an earlier step left for later ones.
struct StepView {
  value::Map Outputs;
  std::string Status;
};

// The views of every step that has run so far, by name: a snapshot, read
// like a constant map. Copies share one map, so handing the snapshot to
// every attempt costs the same however many steps ran before (a run of n
// steps stays linear); a result recorded while a copy is still held goes
// into a fresh map, so no holder ever sees its snapshot change.
class StepViews {
 public:
  using Map = std::map<std::string, StepView, std::less<>>;

  StepViews() : map_(std::make_shared<Map>()) {}

  size_t size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }
  size_t count(std::string_view name) const { return map_->count(name); }
  // The view of a step that ran; nullptr for any other name.
  const StepView* Find(std::string_view name) const;
  Map::const_iterator begin() const { return map_->begin(); }
  Map::const_iterator end() const { return map_->end(); }

  // Records a step's view (the executor's side).
  void Set(const std::string& name, StepView view);

 private:
  std::shared_ptr<Map> map_;
};

// What a step type receives for one attempt.
struct StepContext {
  // The step as written, its unrendered configuration included.
  runbook::Step Step;
  // The rendered configuration; never unset.
  value::Map Config;
  value::Map Inputs;
  StepViews Steps;
};

struct StepOutput {
  std::optional<value::Map> Outputs;
};

// A step type. It succeeds by returning no error; outputs it writes beside
// an error are discarded by the executor.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual Error Execute(const context::Context& ctx, const StepContext& sc, StepOutput* out) = 0;
};

using StepFunc = std::function<Error(const context::Context& ctx, const StepContext& sc, StepOutput* out)>;

// A plain function as a step type.
std::shared_ptr<StepExecutor> MakeStepFunc(StepFunc fn);

// Step types by name, under a reader-writer lock.
class Registry {
 public:
  // "runbook: empty step type", "runbook: nil executor for step type %q";
  // a type registered again replaces the earlier executor.
  Error Register(std::string_view type, std::shared_ptr<StepExecutor> exec);
  // Null when no executor is registered for the type.
  std::shared_ptr<StepExecutor> Lookup(std::string_view type) const;

 private:
  byname::Registry<std::shared_ptr<StepExecutor>> types_;
};

std::shared_ptr<Registry> NewRegistry();

using ClockFunc = timeutil::ClockFunc;
using SleepFunc = context::SleepFunc;

// Waits for `d` or until the context ends (then its error): ctx.Sleep.
Error ContextSleep(const context::Context& ctx, std::chrono::nanoseconds d);

// The executor keeps no state between runs; one may serve several runs.
// Only Registry is required.
class Executor {
 public:
  std::shared_ptr<runbook::Registry> Registry;
  ClockFunc Clock;                               // the system clock when unset
  SleepFunc Sleep;                               // a context-aware timer when unset
  std::chrono::nanoseconds BackoffBase{0};       // 100ms when zero or negative
  std::chrono::nanoseconds BackoffCap{0};        // 30s when zero or negative
  std::function<std::string()> NewID;            // a random UUID when unset
  std::shared_ptr<runbook::Observer> Observer;   // none when unset

  // Runs a validated runbook. The record is always returned; the error is
  // none exactly when the status is "succeeded", and equals the record's.
  std::pair<Execution, errors::Error> Execute(const context::Context& ctx, const Runbook& rb,
                                              const value::Map& inputs) const;

  // The wait after failed attempt n (from 1): min(base * 2^(n-1), cap),
  // saturating at the cap (retry::WithDefaults).
  std::chrono::nanoseconds Backoff(int64_t attempt) const;
};

// Whether a rendered condition is true: after trimming and folding to lower
// case, false for "", "0", "false", "no" and "off".
bool truthy(std::string_view text);

}  // namespace zeltra::runbook
