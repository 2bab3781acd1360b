// A small generic finite-state machine: a Builder declares states, events,
// transitions (with guards and callbacks) and enter/exit hooks once; the
// Machine it builds is then driven by firing events, keeps a history of
// completed transitions and counters, and can save and restore its state
// through a Checkpointer.
//
// States and events are value types with ==, std::hash and a text form
// (anything convertible to std::string_view, or with a String() method, or
// a number). The machine never saves by itself: callers that want durable
// progress call Checkpoint after Fire.
//
// Every machine operation holds the machine's one lock for its whole
// duration, guards, hooks and the checkpointer included. The lock is not
// re-entrant: a guard, hook or checkpointer must never call back into the
// same machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::statemachine {

extern const Error ErrGuardRejected;        // "statemachine: guard rejected transition"
extern const Error ErrNoTransition;         // "statemachine: no transition from current state for event"
extern const Error ErrUnknownEvent;         // "statemachine: event not defined in any transition"
extern const Error ErrUnknownState;         // "statemachine: state not known to machine"
extern const Error ErrNoCheckpointer;       // "statemachine: no checkpointer configured"
extern const Error ErrDuplicateTransition;  // "statemachine: duplicate transition for (state,event)"
extern const Error ErrNoInitial;            // "statemachine: no initial state defined"

// The text form of a state or event in messages.
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { v.String(); }) {
    return std::string(v.String());
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    static_assert(sizeof(T) == 0, "state and event types need a text form");
  }
}

template <class S, class E>
struct Transition {
  S From;
  S To;
  E Event;
};

template <class S, class E>
struct Record {
  S From;
  S To;
  E Event;
  timeutil::Time At;
};

template <class S, class E>
struct Snapshot {
  S State{};
  std::vector<Record<S, E>> History;
};

struct MetricsSnapshot {
  uint64_t Transitions = 0;
  uint64_t GuardRejections = 0;
  uint64_t NoTransition = 0;
  uint64_t UnknownEvent = 0;
};

template <class S, class E>
using Guard = std::function<Error(const context::Context&, const Transition<S, E>&)>;
template <class S, class E>
using Callback = std::function<Error(const context::Context&, const Transition<S, E>&)>;

template <class S, class E>
struct transitionDef {
  S to;
  std::vector<Guard<S, E>> guards;
  std::vector<Callback<S, E>> onTransition;
};

template <class S, class E>
using TransitionOption = std::function<void(transitionDef<S, E>&)>;

// Adds a guard to the transition being declared.
template <class S, class E>
TransitionOption<S, E> WithGuard(Guard<S, E> g) {
  return [g = std::move(g)](transitionDef<S, E>& d) { d.guards.push_back(g); };
}

// Adds a callback of the transition being declared.
template <class S, class E>
TransitionOption<S, E> WithCallback(Callback<S, E> cb) {
  return [cb = std::move(cb)](transitionDef<S, E>& d) { d.onTransition.push_back(cb); };
}

template <class S, class E>
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  struct Loaded {
    Snapshot<S, E> snapshot;
    bool found = false;
  };
  // Found is false, without an error, when nothing was saved yet.
  virtual Result<Loaded> Load(const context::Context& ctx) = 0;
  virtual Error Save(const context::Context& ctx, const Snapshot<S, E>& snap) = 0;
};

// Keeps one snapshot for the life of the process.
template <class S, class E>
class MemoryCheckpointer final : public Checkpointer<S, E> {
 public:
  using Loaded = typename Checkpointer<S, E>::Loaded;

  Result<Loaded> Load(const context::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    Loaded out;
    if (!has_) return out;
    out.snapshot.State = snap_.State;
    out.snapshot.History = snap_.History;  // a fresh copy
    out.found = true;
    return out;
  }

  Error Save(const context::Context&, const Snapshot<S, E>& snap) override {
    std::lock_guard<std::mutex> lock(mu_);
    snap_.State = snap.State;
    snap_.History = snap.History;
    has_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  bool has_ = false;
  Snapshot<S, E> snap_;
};

template <class S, class E>
std::shared_ptr<MemoryCheckpointer<S, E>> NewMemoryCheckpointer() {
  return std::make_shared<MemoryCheckpointer<S, E>>();
}

template <class S, class E>
struct transitionKey {
  S from;
  E event;
  friend bool operator==(const transitionKey& a, const transitionKey& b) {
    return a.from == b.from && a.event == b.event;
  }
};

template <class S, class E>
struct transitionKeyHash {
  size_t operator()(const transitionKey<S, E>& k) const {
    size_t h = std::hash<S>{}(k.from);
    return h ^ (std::hash<E>{}(k.event) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <class S, class E>
class Builder;

template <class S, class E>
class Machine {
 public:
  using TransitionT = Transition<S, E>;
  using RecordT = Record<S, E>;
  using SnapshotT = Snapshot<S, E>;
  using ClockFunc = timeutil::ClockFunc;

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Fires `event` from the current state. A sentinel error (unknown event,
  // no transition, guard rejection) means nothing happened; any other error
  // joins the hook errors of a transition that did take place.
  Error Fire(const context::Context& ctx, const E& event) {
    std::lock_guard<std::mutex> lock(mu_);
    S cur = current_;
    auto it = transitions_.find(transitionKey<S, E>{cur, event});
    if (it == transitions_.end()) {
      if (events_.count(event)) {
        ++metrics_.NoTransition;
        return Errorf("%w: state=%v event=%v", ErrNoTransition, Text(cur), Text(event));
      }
      ++metrics_.UnknownEvent;
      return Errorf("%w: event=%v", ErrUnknownEvent, Text(event));
    }
    const transitionDef<S, E>& def = it->second;
    TransitionT t{cur, def.to, event};
    for (const auto& g : def.guards) {
      if (Error ge = g(ctx, t)) {
        ++metrics_.GuardRejections;
        return Errorf("%w: state=%v event=%v: %w", ErrGuardRejected, Text(cur), Text(event), ge);
      }
    }
    std::vector<Error> errs;
    auto run = [&](const std::vector<Callback<S, E>>& cbs) {
      for (const auto& cb : cbs) {
        if (Error e = cb(ctx, t)) errs.push_back(std::move(e));
      }
    };
    if (auto ex = onExit_.find(cur); ex != onExit_.end()) run(ex->second);
    current_ = t.To;
    if (auto en = onEnter_.find(t.To); en != onEnter_.end()) run(en->second);
    run(onTransition_);
    run(def.onTransition);
    history_.push_back(RecordT{cur, t.To, event, timeutil::NowWith(clock_)});
    ++metrics_.Transitions;
    if (errs.empty()) return {};
    return errors::Join(std::move(errs));
  }

  // Whether a transition for (current state, event) is declared; guards
  // are not consulted.
  bool Can(const E& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    return transitions_.count(transitionKey<S, E>{current_, event}) > 0;
  }

  S Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

  // Every known state, in no fixed order.
  std::vector<S> States() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<S>(states_.begin(), states_.end());
  }

  // A copy of the history, oldest first.
  std::vector<RecordT> History() const {
    std::lock_guard<std::mutex> lock(mu_);
    return history_;
  }

  MetricsSnapshot Metrics() const {
    std::lock_guard<std::mutex> lock(mu_);
    return metrics_;
  }

  // Saves the current state and a copy of the history; the checkpointer's
  // error is returned unchanged.
  Error Checkpoint(const context::Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cp_) return ErrNoCheckpointer;
    SnapshotT snap;
    snap.State = current_;
    snap.History = history_;
    return cp_->Save(ctx, snap);
  }

  // Restores the state and history saved by the checkpointer. Returns
  // whether a snapshot was found (also beside the error when its state is
  // not one of the machine's); the counters are left as they are.
  std::pair<bool, Error> RestoreFrom(const context::Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cp_) return {false, ErrNoCheckpointer};
    auto loaded = cp_->Load(ctx);
    if (!loaded.ok()) return {false, loaded.error()};
    if (!loaded->found) return {false, Error()};
    const SnapshotT& snap = loaded->snapshot;
    if (!states_.count(snap.State)) return {true, Errorf("%w: %v", ErrUnknownState, Text(snap.State))};
    current_ = snap.State;
    history_ = snap.History;
    return {true, Error()};
  }

 private:
  friend class Builder<S, E>;
  Machine() = default;

  mutable std::mutex mu_;
  S current_{};
  std::unordered_set<S> states_;
  std::unordered_set<E> events_;
  std::unordered_map<transitionKey<S, E>, transitionDef<S, E>, transitionKeyHash<S, E>> transitions_;
  std::unordered_map<S, std::vector<Callback<S, E>>> onEnter_;
  std::unordered_map<S, std::vector<Callback<S, E>>> onExit_;
  std::vector<Callback<S, E>> onTransition_;
  std::vector<RecordT> history_;
  MetricsSnapshot metrics_;
  ClockFunc clock_;
  std::shared_ptr<Checkpointer<S, E>> cp_;
};

// Declares a machine. Declarations chain; the first declaration error is
// kept and reported by Build. A builder builds one machine: Build hands its
// tables over.
template <class S, class E>
class Builder {
 public:
  using ClockFunc = timeutil::ClockFunc;

  Builder() = default;

  Builder& Initial(const S& s) {
    initial_ = s;
    hasInitial_ = true;
    states_.insert(s);
    return *this;
  }

  // Makes states known without any transition (for example terminal ones
  // that a restored snapshot may be in).
  template <class... Ss>
  Builder& State(const Ss&... ss) {
    (states_.insert(S(ss)), ...);
    return *this;
  }

  Builder& Transition(const S& from, const E& event, const S& to,
                      std::vector<TransitionOption<S, E>> options = {}) {
    states_.insert(from);
    states_.insert(to);
    events_.insert(event);
    transitionKey<S, E> key{from, event};
    if (transitions_.count(key)) {
      if (!err_) err_ = Errorf("%w: from=%v event=%v", ErrDuplicateTransition, Text(from), Text(event));
      return *this;
    }
    transitionDef<S, E> def{to, {}, {}};
    for (auto& opt : options) opt(def);
    transitions_.emplace(std::move(key), std::move(def));
    return *this;
  }

  Builder& OnEnter(const S& s, Callback<S, E> cb) {
    states_.insert(s);
    onEnter_[s].push_back(std::move(cb));
    return *this;
  }

  Builder& OnExit(const S& s, Callback<S, E> cb) {
    states_.insert(s);
    onExit_[s].push_back(std::move(cb));
    return *this;
  }

  Builder& OnTransition(Callback<S, E> cb) {
    onTransition_.push_back(std::move(cb));
    return *this;
  }

  Builder& Clock(ClockFunc clock) {
    clock_ = std::move(clock);
    return *this;
  }

  Builder& Checkpointer(std::shared_ptr<statemachine::Checkpointer<S, E>> cp) {
    cp_ = std::move(cp);
    return *this;
  }

  Result<std::unique_ptr<Machine<S, E>>> Build() {
    if (err_) return err_;
    if (!hasInitial_) return ErrNoInitial;
    std::unique_ptr<Machine<S, E>> m(new Machine<S, E>());
    m->current_ = initial_;
    m->states_ = std::move(states_);
    m->events_ = std::move(events_);
    m->transitions_ = std::move(transitions_);
    m->onEnter_ = std::move(onEnter_);
    m->onExit_ = std::move(onExit_);
    m->onTransition_ = std::move(onTransition_);
    m->clock_ = std::move(clock_);
    m->cp_ = std::move(cp_);
    return m;
  }

  // Build for tables fixed in the program text: a declaration error is a
  // programming fault and stops the process.
  std::unique_ptr<Machine<S, E>> MustBuild() {
    auto m = Build();
    if (!m.ok()) {
      std::fprintf(stderr, "statemachine: MustBuild: %s\n", m.error().Message().c_str());
      std::abort();
    }
    return std::move(m).value();
  }

 private:
  S initial_{};
  bool hasInitial_ = false;
  std::unordered_set<S> states_;
  std::unordered_set<E> events_;
  std::unordered_map<transitionKey<S, E>, transitionDef<S, E>, transitionKeyHash<S, E>> transitions_;
  std::unordered_map<S, std::vector<Callback<S, E>>> onEnter_;
  std::unordered_map<S, std::vector<Callback<S, E>>> onExit_;
  std::vector<Callback<S, E>> onTransition_;
  ClockFunc clock_;
  std::shared_ptr<statemachine::Checkpointer<S, E>> cp_;
  Error err_;
};

// A builder whose initial state is already set and known.
template <class S, class E>
Builder<S, E> NewBuilder(const S& initial) {
  Builder<S, E> b;
  b.Initial(initial);
  return b;
}

}  // namespace zeltra::statemachine
