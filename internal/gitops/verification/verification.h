// Verification workflows: named lists of checks ("steps") that confirm a
// deployment is healthy, the verifier kinds that carry the checks out, and
// the Engine that runs a workflow one step after another or concurrently
// under a bound, with per-attempt and whole-workflow time limits and
// retries with exponential back-off.
//
// Nothing here talks to the network or starts processes: that is the
// verifiers' work (http.h, grpc.h, command.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/byname/byname.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::gitops::verification {

using Nanos = std::chrono::nanoseconds;

// "verification: invalid step config": a step's config cannot be used.
extern const Error ErrInvalidStepConfig;
// "verification: unknown verifier type": no verifier is registered for a
// step's kind.
extern const Error ErrUnknownVerifierType;

// One check.
struct Step {
  std::string Name;
  // The verifier kind ("http", "grpc", "command"); resolved when it runs.
  std::string Type;
  // Never affects the verdict and never stops the workflow.
  bool Optional = false;
  // Limit of one attempt; not positive means the engine's default.
  Nanos Timeout{0};
  // Further attempts after a failed first one; negative makes none at all.
  int64_t Retries = 0;
  // The verifier's settings as the YAML reader produced them.
  value::Map Config;
};

struct Workflow {
  std::string Name;
  std::vector<Step> Steps;
  bool Parallel = false;
  // For the whole run; not positive means none.
  Nanos Timeout{0};
  // Exactly "continue" runs on after a failed required step; anything
  // else (case differences included) stops there.
  std::string OnFailure;
  // Bound on concurrently running steps in parallel mode.
  int64_t MaxParallel = 0;
};

// The outcome of one verifier call and, after retries, of one step.
struct Result {
  bool Success = false;
  std::string Message;
  // Null, or a map whose keys each verifier fixes.
  value::Value Data;
  // Of the attempt that produced the result.
  Nanos Duration{0};
  // The cause of a failure; none on success and on a plain mismatch.
  errors::Error Error;
  // Attempts made after the first.
  int64_t Retries = 0;
};

struct StepResult {
  std::string Name;
  std::string Type;
  bool Optional = false;
  // Not run because the workflow stopped.
  bool Skipped = false;
  verification::Result Result;
};

struct WorkflowResult {
  std::string Name;
  bool Success = false;
  // One per workflow step, in the workflow's order (also in parallel mode).
  std::vector<StepResult> Steps;
  // Wall time of the whole run, back-off waits included.
  Nanos Duration{0};
};

// A verifier kind. Verify reports every problem inside its Result, honours
// the context's cancellation and deadline, and is safe to call from several
// threads at once.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual std::string Type() const = 0;
  virtual verification::Result Verify(const context::Context& ctx, const Step& step) = 0;
};

// Verifiers by kind, filled once at start and read concurrently afterwards.
class Registry {
 public:
  // "verification: nil verifier", "verification: verifier reports empty
  // type"; a kind registered again replaces the earlier verifier.
  Error Register(std::shared_ptr<Verifier> v);
  std::pair<std::shared_ptr<Verifier>, bool> Lookup(std::string_view kind) const;

 private:
  byname::Registry<std::shared_ptr<Verifier>> byKind_;
};

// The clock durations are measured with.
using NowFunc = context::NowFunc;
// Waits for a duration or until the context ends; the context's error when
// it ended first.
using SleepFunc = context::SleepFunc;

class Engine {
 public:
  std::shared_ptr<verification::Registry> Registry;
  // For steps whose Timeout is not positive; not positive means no limit.
  Nanos DefaultStepTimeout{0};
  // First retry delay; not positive means 100 ms.
  Nanos BackoffBase{0};
  // Largest retry delay; not positive means 30 s.
  Nanos BackoffCap{0};
  // Collaborators; unset means the steady clock and ctxSleep.
  NowFunc Now;
  SleepFunc Sleep;

  // Runs every step and gives the verdict; never fails as a whole.
  WorkflowResult Run(const context::Context& ctx, const Workflow& wf) const;

  // The wait after failed attempt n (from 1): the base doubled n - 1 times,
  // never above the cap (retry::WithDefaults).
  Nanos Backoff(int64_t attempt) const;

 private:
  StepResult runStep(const context::Context& ctx, const Step& step) const;
  context::Clock::time_point now() const;
};

// An engine over `registry` with the default limits and back-off.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<Registry> registry);

// Waits for `d` or until the context ends, whichever comes first; the
// context's error when it ended (at once, with its current error or none,
// when d is not positive): ctx.Sleep.
Error ctxSleep(const context::Context& ctx, Nanos d);

// A failed Result: the message, no data, the time since `start`, the cause
// (possibly none) and no retries. Every verifier builds its failures here.
verification::Result failf(context::Clock::time_point start, errors::Error err, std::string message);

}  // namespace zeltra::gitops::verification
