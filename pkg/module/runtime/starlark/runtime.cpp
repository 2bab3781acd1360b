/*
 * Loads a Starlark module and runs its main function under limits. Init executes the source once
 * with the built-ins predeclared and keeps main in an Instance; each Execute then calls it on a
 * new interpreter thread, converting the input to script values and the result back. RunGuarded
 * wraps such a call with the step limit, the timeout and cancellation, and reports how it ended.
 * It also stores the call's context on the thread, where built-ins fetch it with
 * ContextFromThread.
 */
#include "pkg/module/runtime/starlark/runtime.h"

#include <any>
#include <atomic>
#include <mutex>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/stackguard/stackguard.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::runtime::starlark {

// ---- conversions ----

namespace {

// Stack the conversions may use: far more than any sensible document
// nests, far less than any thread has.
constexpr size_t kConversionStack = 512 << 10;

Error TooDeep() { return Error::New("value nested too deeply"); }

Result<sl::Value> ToValueAt(const value::Value& v, const stackguard::Limit& limit) {
  // Checked on entry at each level, so deep nesting ends in an error and not in a stack overflow.
  if (limit.Exceeded()) return TooDeep();
  switch (v.kind()) {
    case value::Kind::Null: return sl::Value();
    case value::Kind::Bool: return sl::Value::Bool(v.as_bool());
    case value::Kind::Int: return sl::Value::Int(v.as_int());
    case value::Kind::Uint:
      // Script integers are built from int64 here. 9223372036854775807 still fits; one more would
      // turn negative in the cast, so it is refused.
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) return Error::New("integer out of range");
      return sl::Value::Int(static_cast<int64_t>(v.as_uint()));
    case value::Kind::Float: return sl::Value::Float(v.as_float());
    case value::Kind::String: return sl::MakeString(std::string(v.as_string_view()));
    case value::Kind::List: {
      std::vector<sl::Value> items;
      items.reserve(v.as_list().size());
      for (const value::Value& e : v.as_list()) {
        ZELTRA_ASSIGN_OR_RETURN(sl::Value x, ToValueAt(e, limit));
        items.push_back(std::move(x));
      }
      return sl::MakeList(std::move(items));
    }
    case value::Kind::Map: {
      sl::Value d = sl::MakeDict();
      for (const auto& [k, e] : v.as_map()) {
        ZELTRA_ASSIGN_OR_RETURN(sl::Value x, ToValueAt(e, limit));
        ZELTRA_TRY(sl::DictSet(d, sl::MakeString(k), x));
      }
      return d;
    }
  }
  return Errorf("unsupported input type %s", value::KindName(v.kind()));
}

// The reverse of ToValueAt, but not an exact one: tuples and lists both become lists. A list that
// contains itself also ends in the nesting error, since it recurses until the limit is hit.
Result<value::Value> FromValueAt(const sl::Value& v, const stackguard::Limit& limit) {
  if (limit.Exceeded()) return TooDeep();
  switch (v.kind()) {
    case sl::Kind::kNone: return value::Value();
    case sl::Kind::kBool: return value::Value(v.b());
    case sl::Kind::kInt: return value::Value(static_cast<long long>(v.i()));
    case sl::Kind::kFloat: return value::Value(v.f());
    default: break;
  }
  if (v.IsString()) return value::Value(std::string(v.StringView()));
  if (v.IsDict()) {
    value::Map m;
    for (const auto& [k, e] : sl::DictItems(v)) {
      // Map keys are strings and others are not converted, so {1: "a"} is an error and cannot
      // collide with the key "1".
      if (!k.IsString()) return Errorf("dict key %s is not a string", k.Str());
      ZELTRA_ASSIGN_OR_RETURN(value::Value x, FromValueAt(e, limit));
      m.insert_or_assign(std::string(k.StringView()), std::move(x));
    }
    return value::Value(std::move(m));
  }
  if (v.IsList() || v.IsTuple()) {
    value::List l;
    for (const sl::Value& e : sl::SequenceItems(v)) {
      ZELTRA_ASSIGN_OR_RETURN(value::Value x, FromValueAt(e, limit));
      l.push_back(std::move(x));
    }
    return value::Value(std::move(l));
  }
  // What has no counterpart, such as a function, is passed on as its printed text.
  return value::Value(v.Str());
}

}  // namespace

Result<sl::Value> ToValue(const value::Value& v) {
  // Made once per conversion and handed down by reference, so the 512 KiB budget covers the whole
  // recursion and not each level.
  stackguard::Limit limit(kConversionStack);
  return ToValueAt(v, limit);
}

Result<value::Value> FromValue(const sl::Value& v) {
  stackguard::Limit limit(kConversionStack);
  return FromValueAt(v, limit);
}

// Falls back to a fresh context when there is no thread or no stored context. That is the case for
// built-ins called while Init executes the source, since its thread is given none.
context::Context ContextFromThread(const sl::Thread* th) {
  if (th == nullptr) return context::Context();
  const std::any* a = th->Local(std::string(kContextKey));
  if (a == nullptr) return context::Context();
  // The pointer form of any_cast gives null for another type, where the reference form would
  // throw.
  if (const auto* ctx = std::any_cast<context::Context>(a)) return *ctx;
  return context::Context();
}

// The callback keeps references to both arguments, so they must outlive the thread it is installed
// on.
std::function<void(sl::Thread&, std::string_view)> KeepPrints(std::mutex& mu, std::vector<std::string>& lines) {
  return [&mu, &lines](sl::Thread& th, std::string_view msg) {
    // The text and its string object are charged to the thread before the line is stored: 100
    // characters cost 100 + sizeof(std::string). When the charge is refused, the line is dropped
    // and the script cancelled, so printing cannot grow without bound.
    if (Error err = th.HoldMemory(msg.size() + sizeof(std::string)); err) {
      th.Cancel(err.Message());
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(msg);
  };
}

// ---- guarded calls ----

GuardedRun RunGuarded(const context::Context& caller, std::chrono::nanoseconds timeout, sl::Thread& th,
                      uint64_t max_steps, const std::function<void()>& body) {
  GuardedRun out;
  // Tells a stop by the step limit from other cancellations, since both go through Cancel.
  bool step_hit = false;  // set by the step-limit handler, on this thread
  th.SetMaxSteps(max_steps, [&step_hit](sl::Thread& t) {
    step_hit = true;
    t.Cancel("step limit");
  });
  context::Context call_ctx = caller;
  context::CancelFunc release;
  // With a timeout of zero or less the caller's context is used as it is and release stays empty.
  if (timeout.count() > 0) std::tie(call_ctx, release) = context::WithTimeout(caller, timeout);
  // Has to be in place before the body runs, because built-ins look it up when they are called.
  th.SetLocal(std::string(kContextKey), call_ctx);

  // The script runs here while the context's end, on whichever thread it
  // comes, cancels the interpreter thread: the script stops at its next
  // step, and a built-in blocked in a host call returns once the context
  // it was given ends. Either way the call has stopped before this
  // returns, without the cost of a thread per call.
  std::atomic<bool> ended{false};
  {
    context::Registration reg = call_ctx.OnDone([&] {
      ended.store(true);
      th.Cancel("cancelled");
    });
    body();
  }  // unregistered; a callback already running is waited for
  // Read only after the registration is gone, when the callback can no longer change it.
  out.ContextEnded = ended.load();
  out.StepLimit = step_hit;
  // Can be true while ContextEnded is false, when the context ended too late for the callback to
  // run.
  out.ContextDone = call_ctx.Done();
  // True only if this call's own timeout ran out. With a 10 s timeout and a caller whose deadline
  // passes after 2 s, the caller is done too, and the end counts as the caller's.
  out.TimedOut = out.ContextDone && call_ctx.Err().Is(context::DeadlineExceeded) && !caller.Done();
  // Comes last, so that Done and Err above describe the run and not this release.
  if (release) release();
  return out;
}

// ---- runtime ----

namespace {

// Its fields are not changed after construction; the thread, the logs and the results are locals
// of each Execute.
class Instance final : public loader::Instance {
 public:
  Instance(std::string name, sl::Value main, uint64_t max_steps, std::chrono::nanoseconds timeout)
      : name_(std::move(name)), main_(std::move(main)), max_steps_(max_steps), timeout_(timeout) {}

  Result<loader::ExecuteResult> Execute(const context::Context& ctx, const value::Map& input) override {
    sl::Thread th(name_);
    std::mutex log_mu;
    std::vector<std::string> logs;
    th.print = KeepPrints(log_mu, logs);
    // Script values are made and dropped within the call.
    Error input_err, call_err, output_err;
    value::Value out;
    // The body returns nothing, so it leaves its outcome in the captured variables. It stops at
    // the first failure, so at most one of the three errors is set.
    GuardedRun g = RunGuarded(ctx, timeout_, th, max_steps_, [&] {
      auto in = ToValue(value::Value(input));
      if (!in.ok()) {
        input_err = Errorf("starlark: input: %w", in.error());
        return;
      }
      auto r = sl::Call(th, main_, {std::move(*in)});
      if (!r.ok()) {
        call_err = r.error();
        return;
      }
      auto o = FromValue(*r);
      if (!o.ok()) {
        output_err = Errorf("starlark: output: %w", o.error());
        return;
      }
      out = std::move(*o);
    });
    if (input_err) return input_err;
    // Must come before call_err is looked at: the handler cancels the script, which would
    // otherwise be reported as a plain execution error.
    if (g.StepLimit) return ErrStepLimitExceeded;
    // An ended context overrides whatever main returned. If the callback never ran, a context that
    // is done matters only when the call failed, so a result finished just before the end is kept.
    if (g.ContextEnded || (call_err && g.ContextDone)) {
      if (g.TimedOut) return ErrExecutionTimedOut;
      return ctx.Err() ? ctx.Err() : context::Canceled;
    }
    if (call_err) {
      // A script error carries a backtrace, which goes into the message; other errors have only
      // their text.
      if (const sl::EvalError* ee = call_err.As<sl::EvalError>())
        return Errorf("%w: %s", ErrExecutionError, ee->Backtrace());
      return Errorf("%w: %v", ErrExecutionError, call_err);
    }
    if (output_err) return output_err;
    loader::ExecuteResult res;
    // A dict is the output itself; anything else goes under "result", so a main that returns 5
    // gives {"result": 5} and None gives a null there.
    if (out.is_map()) {
      res.Output = out.as_map();
    } else {
      res.Output.emplace("result", std::move(out));
    }
    res.Logs = std::move(logs);
    return res;
  }

  Error Close() override { return {}; }

 private:
  std::string name_;
  sl::Value main_;
  uint64_t max_steps_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

Result<std::shared_ptr<loader::Instance>> Runtime::Init(const context::Context&, const manifest::Manifest& m,
                                                        std::string_view source, const capability::Capabilities& caps) {
  sl::StringDict predeclared;
  if (cfg_.Builtins) {
    auto b = cfg_.Builtins(caps);
    if (!b.ok()) return Errorf("starlark: builtins: %w", b.error());
    predeclared = std::move(*b);
  }
  // The built-ins serve every call, each on a thread of its own.
  for (auto& [name, v] : predeclared) v.Freeze();
  sl::Thread th(m.Name);
  auto globals = sl::ExecFile(th, m.Entrypoint, source, predeclared);
  // Covers each way loading can fail, undefined names as well as errors raised by top-level
  // statements.
  if (!globals.ok()) return Errorf("%w: %v", ErrCompileFailed, globals.error());
  // Looked up at load time, so a module without a callable main is refused before its first call.
  auto it = globals->find("main");
  if (it == globals->end()) return ErrNoMain;
  if (!it->second.Callable()) return Errorf("%w: `main` is not callable", ErrNoMain);
  std::chrono::nanoseconds timeout = cfg_.DefaultTimeout;
  if (!m.Limits.Timeout.empty()) {
    // A limit that parses, such as "1h", replaces the configured default; otherwise the default
    // stays.
    if (auto t = duration::Parse(m.Limits.Timeout); t.ok()) timeout = *t;
  }
  return std::shared_ptr<loader::Instance>(std::make_shared<Instance>(m.Name, it->second, cfg_.MaxSteps, timeout));
}

std::shared_ptr<Runtime> New(Config cfg) { return std::make_shared<Runtime>(std::move(cfg)); }

}  // namespace zeltra::module::runtime::starlark
