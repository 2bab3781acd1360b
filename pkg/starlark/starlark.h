// The Starlark interpreter: threads, file execution, calls and built-ins.
//
// A file is parsed, resolved (names become slots) and run as a tree of
// resolved nodes. The default dialect is strict: no `while`, no `if`/`for`
// at the top level, no reassignment of a global, no recursion, and `load`
// only when the thread has a loader. Each may be turned on by FileOptions.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/starlark/value.h"

namespace zeltra::starlark {

using StringDict = std::map<std::string, Value>;

struct FileOptions {
  bool allow_while = false;
  bool allow_toplevel_control = false;
  bool allow_global_reassign = false;
  bool allow_recursion = false;
  bool load_binds_globally = false;
};

// One entry of a backtrace, innermost last.
struct CallFrame {
  std::string function;
  std::string file;
  int line = 0;
  int col = 0;
};

// The payload of an evaluation error (find it with err.As<EvalError>()).
struct EvalError {
  std::string message;
  std::vector<CallFrame> stack;  // outermost first
  // "Traceback (most recent call last):\n  file:line:col: in f\n...Error: msg"
  std::string Backtrace() const;
};

// The payload of a syntax or resolution error.
struct SyntaxError {
  std::string file;
  int line = 0;
  int col = 0;
  std::string message;
};

struct Frame;
struct Module;

// One line of execution. A Thread is used by one OS thread at a time; only
// Cancel may be called from elsewhere. The unfrozen values a script makes
// stay with the OS thread running it until the call returns (a host function
// handing one to another thread meanwhile freezes it first).
class Thread {
 public:
  explicit Thread(std::string name = "");
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  std::string name;
  // Receives the text of each print() call. Default: a line on stderr.
  std::function<void(Thread&, std::string_view)> print;
  // Resolves load("module", ...). Without it load fails.
  std::function<Result<StringDict>(Thread&, std::string_view module)> load;

  void SetLocal(const std::string& key, std::any value);
  // Null when nothing is stored under key.
  const std::any* Local(const std::string& key) const;

  // A step is one executed statement, one loop iteration of a comprehension
  // or one function call. `max` steps may run; the next one runs the callback
  // once (it usually cancels the thread, which stops it there). Without a
  // callback the thread cancels itself with the reason "too many steps".
  // 0 means no budget.
  void SetMaxSteps(uint64_t max, std::function<void(Thread&)> on_limit = nullptr);
  uint64_t Steps() const { return steps_; }

  // Seen at the next step. The first reason is kept.
  void Cancel(std::string reason);
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::string CancelReason() const;

  // Cap, in bytes (estimated, allocator overhead included), on the size of
  // one value and on the total held by all script values alive in the
  // process, together with what built-ins hold while they work (a copy being
  // sorted, a text being joined). It is checked before this thread makes a
  // value or grows one (a list, dict or set taking more entries), so that a
  // refused growth allocates nothing. Default 256 MiB.
  void SetMemoryLimit(uint64_t bytes) { mem_limit_ = bytes; }
  uint64_t MemoryLimit() const { return mem_limit_; }
  // Counts `bytes` that host code keeps for this thread's script (the lines
  // a print hook collects, say) with the script's values against the limit,
  // until the thread is destroyed. Fails with the interpreter's memory-limit
  // error, counting nothing, when they would exceed it.
  Error HoldMemory(uint64_t bytes);

  // Positions of the active calls, outermost first.
  std::vector<CallFrame> CallStack() const;

  // ---- interpreter internals ----
  // Counts one step; true when the slow path must run (the budget is spent or
  // the thread was cancelled: Cancel lowers the trigger to zero).
  bool Step() { return ++steps_ >= step_trigger_.load(std::memory_order_relaxed); }
  void StepSlow();
  Frame* frame = nullptr;
  int depth = 0;
  // Unfrozen modules this thread ran, released with it (see ExecFile).
  std::vector<Module*> unfrozen_modules;

 private:
  uint64_t steps_ = 0;
  uint64_t max_steps_ = 0;
  std::atomic<uint64_t> step_trigger_{UINT64_MAX};
  bool limit_hit_ = false;
  std::function<void(Thread&)> on_limit_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::string cancel_reason_;
  uint64_t mem_limit_ = uint64_t{1} << 28;
  uint64_t held_bytes_ = 0;  // see HoldMemory
  std::unordered_map<std::string, std::any> locals_;
};

// Parses, resolves and runs a file. Returns its globals (frozen when
// `freeze` is true, as a module's are once its top level has run).
//
// A frozen module's values are released when nothing refers to them any
// more. An unfrozen module's functions and globals refer to each other; the
// thread that ran it releases them when it is destroyed, if nothing else
// holds them by then.
Result<StringDict> ExecFile(Thread& thread, std::string_view filename, std::string_view source,
                            const StringDict& predeclared, const FileOptions& options = {},
                            bool freeze = true);

// Only parses and resolves (for tools and fuzzing).
Error CheckFile(std::string_view filename, std::string_view source, const StringDict& predeclared,
                const FileOptions& options = {});

// Calls a callable value.
Result<Value> Call(Thread& thread, const Value& fn, const std::vector<Value>& args,
                   const std::vector<std::pair<std::string, Value>>& kwargs = {});

// ---- host built-ins ----

// A built-in whose failure becomes an evaluation error of the script,
// reported as "<name>: <error text>" unless the text already starts with the name.
using HostFn = std::function<Result<Value>(Thread&, const Args&)>;
Value NewBuiltin(std::string name, HostFn fn);

struct BuiltinOptions {
  // Put the built-in's name in front of a failure's text (unless the text
  // already starts with it). Off for built-ins whose failure texts are
  // complete as they stand (an assertion message led by the caller's own).
  bool name_errors = true;
};
Value NewBuiltin(std::string name, HostFn fn, const BuiltinOptions& options);

// Argument checking for built-ins. Each spec is a parameter name, with a
// trailing "?" for an optional one; `out` gets the values (None when absent).
// Errors read like the interpreter's own ("f: missing argument for x").
Error UnpackArgs(std::string_view fn, const Args& args, const std::vector<std::string_view>& params,
                 const std::vector<Value*>& out);

// Type checking for built-ins: no error when v is of type `want` (a type
// name as type() gives it; "list" also takes a tuple), otherwise the
// interpreter's own wording, "fn: for parameter p: got int, want string".
Error CheckArgType(std::string_view fn, std::string_view param, const Value& v, std::string_view want);

// Conversions for host code.
Result<int64_t> AsInt(const Value& v);
Result<std::string> AsString(const Value& v);
// Items of a dict in insertion order.
std::vector<std::pair<Value, Value>> DictItems(const Value& dict);
Error DictSet(const Value& dict, const Value& key, const Value& value);
// Elements of a list or tuple.
std::vector<Value> SequenceItems(const Value& seq);
// Fails when list is not a list, is frozen or being iterated, or its growth
// would exceed the memory limit.
Error ListAppend(const Value& list, Value v);
// Script equality (errors on values nested too deeply).
Result<bool> Equal(const Value& a, const Value& b);
// Elements of an iterable: list, tuple, dict (its keys), set or range.
Result<std::vector<Value>> Iterate(const Value& v);

// The universe: built-ins every file sees.
const StringDict& Universe();

}  // namespace zeltra::starlark
