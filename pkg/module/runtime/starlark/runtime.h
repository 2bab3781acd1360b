// The runtime of modules whose type is "starlark". Init runs the module's
// entry script once, with the built-ins a provider makes from its
// capability objects, and keeps its `main`; Execute calls main(input) on a
// fresh interpreter thread under a step budget, an optional time-out and
// the caller's cancellation, and converts the input and the result between
// host values and script values. A time-out or cancellation stops the
// script at its next step and releases a built-in waiting on the host;
// Execute returns only once the script has stopped.
//
// The dialect is the interpreter's strict default: no `while`, no top-level
// `if` or `for`, no reassignment of a global, no recursion, no `load`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/capability/capability.h"
#include "pkg/module/loader/loader.h"
#include "pkg/starlark/starlark.h"
#include "pkg/value/value.h"

namespace zeltra::module::runtime::starlark {

namespace sl = ::zeltra::starlark;

inline const Error ErrCompileFailed = Error::New("starlark: compile failed");
inline const Error ErrNoMain = Error::New("starlark: module has no main()");
inline const Error ErrExecutionError = Error::New("starlark: execution error");
inline const Error ErrExecutionTimedOut = Error::New("starlark: execution timed out");
inline const Error ErrStepLimitExceeded = Error::New("starlark: execution step limit exceeded");

// Where the running call's context is kept in its interpreter thread.
inline constexpr std::string_view kContextKey = "zeltra.module.ctx";

// The predeclared names of a module, made from its capability objects.
using BuiltinProvider = std::function<Result<sl::StringDict>(const capability::Capabilities& caps)>;

struct Config {
  // Steps one main call may take; 0: no budget.
  uint64_t MaxSteps = 0;
  // The time-out of a call when the manifest sets none; 0: none.
  std::chrono::nanoseconds DefaultTimeout{0};
  BuiltinProvider Builtins;
};

class Runtime final : public loader::Runtime {
 public:
  explicit Runtime(Config cfg) : cfg_(std::move(cfg)) {}

  // Errors: "starlark: builtins: <error>"; ErrCompileFailed with the
  // interpreter's error (a syntax error, or a failing top-level statement);
  // ErrNoMain itself, or "...: `main` is not callable". The time-out of
  // the instance is the manifest's limits.timeout when it reads as a
  // duration, else DefaultTimeout. The context is not used.
  Result<std::shared_ptr<loader::Instance>> Init(const context::Context& ctx, const manifest::Manifest& m,
                                                 std::string_view source,
                                                 const capability::Capabilities& caps) override;

 private:
  Config cfg_;
};

std::shared_ptr<Runtime> New(Config cfg);

// Host value to script value: null None, bool, integers (an unsigned one
// beyond the signed 64-bit range fails with "integer out of range"),
// floats, strings, lists, and maps as dicts with their keys in ascending
// order. Nesting too deep for the stack fails with "value nested too
// deeply".
Result<sl::Value> ToValue(const value::Value& v);

// Script value to host value: None null, bool, int (64-bit), float, string,
// dict as a map ("dict key %s is not a string" for another key), list and
// tuple as lists; any other value as its printed form.
Result<value::Value> FromValue(const sl::Value& v);

// The context of the call running on the thread, or the background
// context.
context::Context ContextFromThread(const sl::Thread* th);

// A print hook that keeps the text of each print call in `lines`, appended
// under `mu`. The kept text counts against the thread's memory limit like
// the script's values: a text that would exceed it is dropped and the thread
// cancelled with the limit's error as the reason.
std::function<void(sl::Thread&, std::string_view)> KeepPrints(std::mutex& mu, std::vector<std::string>& lines);

// How a script call run by RunGuarded ended.
struct GuardedRun {
  // The call's context ended while the call ran; the interpreter thread was
  // then cancelled and the call waited for.
  bool ContextEnded = false;
  // The step budget was spent.
  bool StepLimit = false;
  // The call's context had ended by the time the call returned (it may be
  // what made the call fail).
  bool ContextDone = false;
  // The context ended by the call's own time-out, the caller's context
  // still running.
  bool TimedOut = false;
};

// Runs `body` (which calls into `th`) with `th`'s step budget `max_steps`
// (0: none) and its context, derived from `caller` with `timeout` when that
// is above 0, stored under kContextKey. The end of that context cancels
// `th` from whatever thread ends it; RunGuarded returns only once `body`
// has.
GuardedRun RunGuarded(const context::Context& caller, std::chrono::nanoseconds timeout, sl::Thread& th,
                      uint64_t max_steps, const std::function<void()>& body);

}  // namespace zeltra::module::runtime::starlark
