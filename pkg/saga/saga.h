// Ordered steps with compensations: when a step fails, the steps that
// completed before it are compensated in reverse order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::saga {

using Time = std::chrono::system_clock::time_point;

struct Step {
  std::string name;
  // Given the data produced so far; returns the data for the next step.
  std::function<Result<value::Value>(const context::Context&, const value::Value& data)> action;
  // Optional. Given the data the step's action was given. Runs with a
  // context that keeps the run's values but can no longer end.
  std::function<Error(const context::Context&, const value::Value& data)> compensate;
};

enum class StepStatus : int {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Compensated = 4,
  CompensationFailed = 5,
  Skipped = 6,  // never started because an earlier step failed
};

struct StepResult {
  std::string name;
  StepStatus status = StepStatus::Pending;
  Time started_at{};
  std::chrono::nanoseconds duration{0};  // of the action
  Error error;
  bool compensated = false;  // compensation was attempted
  Error compensate_error;
  Time compensate_at{};
};

// "running", "completed", "failed" (a step failed, every compensation
// succeeded), "aborted" (a step failed and a compensation failed too).
enum class ExecutionStatus { Running, Completed, Failed, Aborted };
std::string ToString(ExecutionStatus s);

struct Execution {
  std::string id;  // a new random UUID per run
  std::string name;
  ExecutionStatus status = ExecutionStatus::Running;
  value::Value data;  // at the end, the last value produced
  std::vector<StepResult> steps;
  Time started_at{};
  Time ended_at{};
  Error error;  // the failing step's
  std::vector<Error> compensate_errors;  // "compensate \"<step>\": <cause>", in the order they ran
};

// Told about an execution when it starts and when it ends.
class ExecutionRecorder {
 public:
  virtual ~ExecutionRecorder() = default;
  virtual Error RecordExecution(const context::Context& ctx, const Execution& execution) = 0;
};

struct RunResult {
  std::shared_ptr<Execution> execution;
  Error error;
};

class Coordinator {
 public:
  // Optional.
  std::shared_ptr<ExecutionRecorder> recorder;
  // The current time; the system clock when unset.
  std::function<Time()> clock;

  // Always returns the execution. The error is the failing step's, joined
  // (one per line) with every compensation error; none on success.
  RunResult Run(const context::Context& ctx, const std::string& name, const std::vector<Step>& steps,
                value::Value data) const;

 private:
  Time Now() const;
};

}  // namespace zeltra::saga
