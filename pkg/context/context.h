// Cancellation, deadlines and request-scoped values, passed down every call
// chain that may block. A Context is a cheap shared handle; children are
// cancelled with their parent, never the other way round.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::context {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
extern const errors::Error Canceled;
extern const errors::Error DeadlineExceeded;

// Identity of a context value; compare by address. Declare one per use:
// `inline const context::Key<std::string> kCorrelationID{"correlation_id"};`
template <class T>
struct Key {
  const char* name;
};

namespace detail {
struct State;
}

class Context;
using CancelFunc = std::function<void()>;

// Handle of a registered done callback; unregisters on destruction.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled, DeadlineExceeded (or an error wrapping them), or no error.
  errors::Error Err() const;
  // The cause given to the cancel call that cancelled this context first, or
  // Err() when none was given.
  errors::Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d`; returns Err() when cancelled first, no error otherwise.
  errors::Error Sleep(std::chrono::nanoseconds d) const;
  // Blocks until Done().
  void Wait() const;
  // Blocks until Done() or `d` elapsed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Calls `fn` once, on the cancelling thread, when this context is done
  // (at once, on this thread, when it already is). Keep the Registration
  // alive as long as the callback may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(LookupValue(&key));
  }

 private:
  friend struct detail::State;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(errors::Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  template <class T>
  friend Context WithValue(const Context& parent, const Key<T>& key, T value);
  friend Context WithoutCancel(const Context&);
  static Context MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v);
  const void* LookupValue(const void* key) const;
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cancel function records its error as the context's Cause.
std::pair<Context, std::function<void(errors::Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return Context::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Keeps the parent's values but is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

// The waits and the steady clock of a component, as collaborators a test
// replaces: a component keeps a SleepFunc / NowFunc field, leaves it unset
// in production, and waits and reads the time through SleepWith / NowWith.
//
// A wait of `d` that ends early with the context's error when the context
// ends first.
using SleepFunc = std::function<errors::Error(const Context& ctx, std::chrono::nanoseconds d)>;
// sleep(ctx, d) when set, else ctx.Sleep(d) (which returns at once, with
// the context's current error or none, when d is not positive).
errors::Error SleepWith(const SleepFunc& sleep, const Context& ctx, std::chrono::nanoseconds d);

using NowFunc = std::function<Clock::time_point()>;
// now() when set, else Clock::now().
Clock::time_point NowWith(const NowFunc& now);

// A context cancelled when the process receives one of `signals` (default
// SIGINT and SIGTERM). Stop() (also run by the destructor) restores the
// default handling of those signals. One live SignalContext per process.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent = Context(), std::vector<int> signals = {SIGINT, SIGTERM});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  // The signal that cancelled the context, or 0.
  int received() const;
  void Stop();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::vector<int> signals_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::context
