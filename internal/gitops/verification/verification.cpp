/*
 * Runs a workflow's steps and folds their outcomes into one verdict. Run picks sequential or
 * threaded execution, and both go through runStep, which looks up the verifier, gives an attempt
 * its time limit and lets the retry loop repeat failures. A required failure in stop mode skips
 * the later steps when sequential; in parallel mode it cancels a context the steps share, so late
 * steps still run but see it cancelled. Results land in slots indexed by step, which keeps the
 * workflow's order whatever finishes first.
 */
#include "internal/gitops/verification/verification.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/retry/retry.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::verification {

const Error ErrInvalidStepConfig = Error::New("verification: invalid step config");
const Error ErrUnknownVerifierType = Error::New("verification: unknown verifier type");

namespace {

// A counting semaphore whose waiters ignore cancellation, as every step
// must hold a slot before it runs.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  void Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again after a wake-up, so a spurious one cannot push free_ below
    // zero.
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    // Notified after the lock is dropped, so the woken thread need not wait for mu_ at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// Result stays at its defaults, so a skipped step also reads as unsuccessful.
StepResult skipped(const Step& step) {
  StepResult sr;
  sr.Name = step.Name;
  sr.Type = step.Type;
  sr.Optional = step.Optional;
  sr.Skipped = true;
  return sr;
}

bool requiredFailed(const Step& step, const StepResult& sr) { return !step.Optional && !sr.Result.Success; }

}  // namespace

Error Registry::Register(std::shared_ptr<Verifier> v) {
  if (!v) return Error::New("verification: nil verifier");
  // Copied out before v is moved: calling Type() inside the Set call could run after the move.
  std::string kind = v->Type();
  if (kind.empty()) return Error::New("verification: verifier reports empty type");
  byKind_.Set(kind, std::move(v));
  return {};
}

std::pair<std::shared_ptr<Verifier>, bool> Registry::Lookup(std::string_view kind) const {
  std::optional<std::shared_ptr<Verifier>> v = byKind_.Find(kind);
  return {v.value_or(nullptr), v.has_value()};
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<Registry> registry) {
  auto e = std::make_shared<Engine>();
  e->Registry = std::move(registry);
  return e;
}

Error ctxSleep(const context::Context& ctx, Nanos d) { return ctx.Sleep(d); }

Result failf(context::Clock::time_point start, errors::Error err, std::string message) {
  Result r;
  r.Success = false;
  r.Message = std::move(message);
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  r.Error = std::move(err);
  return r;
}

// failf reads context::Clock directly, so an injected Now changes the run's duration but not a
// failed attempt's.
context::Clock::time_point Engine::now() const { return context::NowWith(Now); }

Nanos Engine::Backoff(int64_t attempt) const { return retry::WithDefaults(BackoffBase, BackoffCap).After(attempt); }

StepResult Engine::runStep(const context::Context& ctx, const Step& step) const {
  StepResult sr;
  sr.Name = step.Name;
  sr.Type = step.Type;
  sr.Optional = step.Optional;

  auto [verifier, found] =
      Registry ? Registry->Lookup(step.Type) : std::pair<std::shared_ptr<Verifier>, bool>{nullptr, false};
  // A missing Registry takes this path too, and no retry is spent on it.
  if (!found) {
    sr.Result.Message = Sprintf("unknown verifier type %q", step.Type);
    sr.Result.Error = Errorf("%w: %q", ErrUnknownVerifierType, step.Type);
    return sr;
  }

  Nanos limit = step.Timeout > Nanos::zero() ? step.Timeout : DefaultStepTimeout;
  // Negative retries make no attempt at all; a wait cut short by the
  // context leaves the last attempt's result.
  const int64_t attempts = step.Retries < std::numeric_limits<int64_t>::max() ? step.Retries + 1 : step.Retries;
  const retry::Policy policy{.Attempts = attempts, .Backoff = retry::WithDefaults(BackoffBase, BackoffCap)};
  (void)retry::Do(ctx, policy, Sleep, [&](int64_t n) {
    Result r;
    if (limit > Nanos::zero()) {
      // The limit starts afresh for each attempt and excludes back-off waits; being derived from
      // ctx, it still ends when the run does.
      auto [attempt_ctx, release] = context::WithTimeout(ctx, limit);
      r = verifier->Verify(attempt_ctx, step);
      release();
    } else {
      r = verifier->Verify(ctx, step);
    }
    // n counts from 1, so success on the third attempt reports 2 retries.
    r.Retries = n - 1;
    sr.Result = std::move(r);
    return sr.Result.Success ? retry::Next::Stop : retry::Next::Again;
  });
  return sr;
}

WorkflowResult Engine::Run(const context::Context& parent, const Workflow& wf) const {
  const auto start = now();
  context::Context ctx = parent;
  context::CancelFunc release_deadline;
  if (wf.Timeout > Nanos::zero()) {
    std::tie(ctx, release_deadline) = context::WithTimeout(parent, wf.Timeout);
  }

  WorkflowResult out;
  out.Name = wf.Name;
  // Sized before any thread starts: each task writes only its own element, so no lock is needed as
  // long as the vector is not resized.
  out.Steps.resize(wf.Steps.size());
  const bool stop_mode = wf.OnFailure != "continue";

  if (!wf.Parallel) {
    bool stopped = false;
    for (size_t i = 0; i < wf.Steps.size(); ++i) {
      const Step& step = wf.Steps[i];
      if (stopped) {
        out.Steps[i] = skipped(step);
        continue;
      }
      out.Steps[i] = runStep(ctx, step);
      if (stop_mode && requiredFailed(step, out.Steps[i])) stopped = true;
    }
  } else if (!wf.Steps.empty()) {
    const int64_t count = static_cast<int64_t>(wf.Steps.size());
    // With 4 steps, a MaxParallel of 2 gives 2 slots, while 0 or 9 gives 4.
    const int64_t bound = wf.MaxParallel >= 1 && wf.MaxParallel <= count ? wf.MaxParallel : count;
    context::Context shared = ctx;
    context::CancelFunc cancel_shared;
    if (stop_mode) std::tie(shared, cancel_shared) = context::WithCancel(ctx);
    Slots slots(bound);
    std::vector<std::thread> tasks;
    // With the room reserved, emplace_back never has to move threads already started.
    tasks.reserve(wf.Steps.size());
    auto task = [&](size_t i) {
      slots.Acquire();
      const Step& step = wf.Steps[i];
      out.Steps[i] = runStep(shared, step);
      // Cancelled while the slot is still held, so a task waiting for this slot finds the context
      // already cancelled when it starts.
      if (stop_mode && requiredFailed(step, out.Steps[i])) cancel_shared();
      slots.Release();
    };
    for (size_t i = 0; i < wf.Steps.size(); ++i) {
      try {
        tasks.emplace_back(task, i);
      } catch (const std::system_error&) {
        // Out of threads: this one runs here; the started ones free slots.
        task(i);
      }
    }
    // The tasks hold references to out, slots and shared, so they must all end before the results
    // are read and these locals go away.
    for (std::thread& t : tasks) t.join();
    if (cancel_shared) cancel_shared();
  }

  // A workflow with no steps, or with optional ones only, succeeds.
  out.Success = true;
  for (size_t i = 0; i < wf.Steps.size(); ++i) {
    const StepResult& sr = out.Steps[i];
    if (sr.Optional) continue;
    if (sr.Skipped || !sr.Result.Success) out.Success = false;
  }
  out.Duration = std::chrono::duration_cast<Nanos>(now() - start);
  if (release_deadline) release_deadline();
  return out;
}

}  // namespace zeltra::gitops::verification
