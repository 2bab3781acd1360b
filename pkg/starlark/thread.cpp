// Threads: entry into the interpreter, evaluation errors and their call stacks.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

thread_local constinit Thread* tl_thread = nullptr;
thread_local constinit const char* tl_stack_floor = nullptr;

namespace {
// Stack kept free below the deepest recursion, for the built-ins and library
// code (formatting, sorting, host functions) called there.
constexpr size_t kStackReserve = 256 << 10;
// Stack assumed when the thread's own is unknown (the interpreter runs on a
// stack the thread library does not know about): room below the entry point.
constexpr size_t kUnknownStackRoom = 256 << 10;
}  // namespace

EntryScope::EntryScope(Thread* th)
    : saved_thread_(tl_thread), saved_batch_(tl_mem_batch), outermost_(tl_stack_floor == nullptr) {
  if (outermost_) {
    // An unknown stack (one the thread library did not make) gets a fixed
    // room below the entry point instead of none at all.
    stackguard::Limit limit = stackguard::Left() == SIZE_MAX ? stackguard::Limit(kUnknownStackRoom)
                                                             : stackguard::Limit(SIZE_MAX, kStackReserve);
    tl_stack_floor = reinterpret_cast<const char*>(limit.floor());
  }
  if (th) {
    tl_thread = th;
    // Small limits are checked finely, large ones in batches.
    tl_mem_batch = static_cast<int64_t>(std::clamp<uint64_t>(th->MemoryLimit() / 64, 512, kMemBatch));
  }
}

EntryScope::~EntryScope() {
  tl_thread = saved_thread_;
  tl_mem_batch = saved_batch_;
  if (outermost_) {
    CollectYoung();
    tl_stack_floor = nullptr;
    ReleaseStringBlocks();
    FlushMemory();
  }
}

// ---------------- errors ----------------

static std::vector<CallFrame> CaptureStack(Thread* th) {
  std::vector<CallFrame> out;
  if (!th) return out;
  for (Frame* f = th->frame; f; f = f->parent) {
    CallFrame cf;
    cf.function = f->def ? f->def->name : "?";
    cf.file = f->def && f->def->file ? *f->def->file : "";
    if (f->pos) {
      cf.line = f->pos->pos.line;
      cf.col = f->pos->pos.col;
    }
    out.push_back(std::move(cf));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Throw(std::string msg) {
  EvalException e;
  e.msg = std::move(msg);
  e.stack = CaptureStack(tl_thread);
  e.has_stack = true;
  throw e;
}

void ThrowWithCause(std::string msg, Error cause) {
  EvalException e;
  e.msg = std::move(msg);
  e.stack = CaptureStack(tl_thread);
  e.has_stack = true;
  e.cause = std::move(cause);
  throw e;
}

std::string EvalError::Backtrace() const {
  std::string out = "Traceback (most recent call last):\n";
  for (auto& f : stack) {
    out += "  " + f.file + ":" + std::to_string(f.line) + ":" + std::to_string(f.col) + ": in " + f.function + "\n";
  }
  out += "Error: " + message;
  return out;
}

// ---------------- threads ----------------

Thread::Thread(std::string n) : name(std::move(n)) {
  print = [](Thread&, std::string_view msg) {
    std::string line(msg);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

Thread::~Thread() {
  // Unfrozen modules hold their functions and the functions them; release
  // the ones nothing else holds any more.
  EntryScope scope(nullptr);
  for (Module* m : unfrozen_modules) {
    try {
      (void)CollectModule(m, 1);
    } catch (...) {
      // Out of memory while looking: leave the module to its holders.
    }
    ReleaseModule(m);
  }
  if (held_bytes_ != 0) CountHeld(-static_cast<int64_t>(held_bytes_));
}

Error Thread::HoldMemory(uint64_t bytes) {
  EntryScope scope(this);
  try {
    CheckMemory(bytes);
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
  CountHeld(static_cast<int64_t>(bytes));
  held_bytes_ += bytes;
  return Error();
}

void Thread::SetLocal(const std::string& key, std::any value) { locals_[key] = std::move(value); }

const std::any* Thread::Local(const std::string& key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

void Thread::SetMaxSteps(uint64_t max, std::function<void(Thread&)> on_limit) {
  max_steps_ = max;
  on_limit_ = std::move(on_limit);
  limit_hit_ = false;
  uint64_t trigger = max == 0 ? UINT64_MAX : max + 1;
  if (max != 0 && steps_ >= trigger) trigger = steps_ + 1;
  step_trigger_.store(trigger);
  // A cancellation keeps the trigger at zero (Cancel stores it after setting
  // the flag, so one of the two stores zero last).
  if (cancelled_.load()) step_trigger_.store(0);
}

void Thread::Cancel(std::string reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  cancel_reason_ = std::move(reason);
  cancelled_.store(true);
  step_trigger_.store(0);
}

std::string Thread::CancelReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancel_reason_;
}

void Thread::StepSlow() {
  if (max_steps_ != 0 && steps_ > max_steps_ && !limit_hit_) {
    limit_hit_ = true;
    step_trigger_.store(UINT64_MAX);
    if (on_limit_) {
      on_limit_(*this);
    } else {
      Cancel("too many steps");
    }
  }
  if (Cancelled()) {
    step_trigger_.store(0);  // every later step stops too
    Throw("Starlark computation cancelled: " + CancelReason());
  }
}

std::vector<CallFrame> Thread::CallStack() const { return CaptureStack(const_cast<Thread*>(this)); }

}  // namespace zeltra::starlark
