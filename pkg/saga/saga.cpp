#include "pkg/saga/saga.h"

#include "pkg/ids/ids.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::saga {

std::string ToString(ExecutionStatus s) {
  switch (s) {
    case ExecutionStatus::Running: return "running";
    case ExecutionStatus::Completed: return "completed";
    case ExecutionStatus::Failed: return "failed";
    case ExecutionStatus::Aborted: return "aborted";
  }
  return "";
}

Time Coordinator::Now() const { return clock ? clock() : std::chrono::system_clock::now(); }

RunResult Coordinator::Run(const context::Context& ctx, const std::string& name, const std::vector<Step>& steps,
                           value::Value data) const {
  auto ex = std::make_shared<Execution>();
  ex->id = ids::NewUUID();
  ex->name = name;
  ex->status = ExecutionStatus::Running;
  ex->data = data;
  ex->started_at = Now();
  ex->steps.reserve(steps.size());
  for (const auto& s : steps) ex->steps.push_back(StepResult{s.name});
  auto record = [&] {
    if (recorder) (void)recorder->RecordExecution(ctx, *ex);
  };
  record();

  std::vector<value::Value> inputs(steps.size());
  value::Value current = std::move(data);
  size_t failed = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    StepResult& r = ex->steps[i];
    if (ctx.Done()) {
      r.status = StepStatus::Failed;
      r.started_at = Now();
      r.error = ctx.Err();
      ex->error = r.error;
      failed = i;
      break;
    }
    inputs[i] = current;
    r.status = StepStatus::Running;
    r.started_at = Now();
    Result<value::Value> out =
        steps[i].action ? steps[i].action(ctx, inputs[i]) : Result<value::Value>(value::Value(current));
    r.duration = Now() - r.started_at;
    if (!out.ok()) {
      r.status = StepStatus::Failed;
      r.error = out.error();
      ex->error = r.error;
      failed = i;
      break;
    }
    r.status = StepStatus::Completed;
    current = std::move(*out);
  }
  ex->data = current;

  if (failed == steps.size()) {
    ex->status = ExecutionStatus::Completed;
    ex->ended_at = Now();
    record();
    return {ex, {}};
  }

  // Compensations run to their end even when the run was cancelled.
  const context::Context comp_ctx = context::WithoutCancel(ctx);
  for (size_t j = failed; j-- > 0;) {
    StepResult& r = ex->steps[j];
    r.compensated = true;
    r.compensate_at = Now();
    Error err = steps[j].compensate ? steps[j].compensate(comp_ctx, inputs[j]) : Error();
    if (err) {
      r.status = StepStatus::CompensationFailed;
      r.compensate_error = err;
      ex->compensate_errors.push_back(textfmt::Errorf("compensate %q: %w", r.name, err));
    } else {
      r.status = StepStatus::Compensated;
    }
  }
  for (size_t k = failed + 1; k < steps.size(); ++k) ex->steps[k].status = StepStatus::Skipped;
  ex->status = ex->compensate_errors.empty() ? ExecutionStatus::Failed : ExecutionStatus::Aborted;
  ex->ended_at = Now();
  record();

  if (ex->compensate_errors.empty()) return {ex, ex->error};
  std::vector<Error> all{ex->error};
  all.insert(all.end(), ex->compensate_errors.begin(), ex->compensate_errors.end());
  return {ex, errors::Join(std::move(all))};
}

}  // namespace zeltra::saga
