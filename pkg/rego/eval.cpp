// Top-down evaluator. Every evaluation step takes a continuation that runs
// once per solution; a continuation returns true to stop the search early.
// Variable slots are bound before a continuation runs and unbound after it,
// so backtracking needs no copies.
#include <algorithm>
#include <optional>
#include <type_traits>

#include "pkg/rego/internal.h"
#include "pkg/stackguard/stackguard.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::rego::internal {

namespace {

// Carries two causes, the package's own ErrCancelled and the context's error, so a caller can test
// for either. Tick, LookAtContext and Run build their cancel error here, which keeps them alike.
Error CancelError(const context::Context& ctx) {
  return Error::WithCauses("eval_cancel_error: caller cancelled query execution", {ErrCancelled, ctx.Err()});
}

}  // namespace

// Moves the mark before looking: a walk that arrives with `walked` at 5000 looks next at 9096.
// WalkStep compares against that mark, so the context is not asked for each collection.
void LookAtContext(Budget& b) {
  b.next_look = b.walked + kWalkLookEvery;
  if (b.ctx && b.ctx->Done()) throw Halt{CancelError(*b.ctx)};
}

namespace {

template <class Sig>
class FnRef;
// A callable by reference: the address of the callable plus a plain function that casts it back
// and calls it. It owns nothing and allocates nothing, so the callable must outlive it. Passing a
// lambda down as an argument is fine, since the temporary lives until the call returns; keeping an
// FnRef in a field or returning one would leave it dangling.
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  // Excludes FnRef itself, so that copying one copies its two pointers. Otherwise a non-const
  // FnRef would pick this constructor and wrap the address of a parameter, adding one more hop at
  // each level of passing.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        cb_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return cb_(obj_, a...); }

 private:
  void* obj_;
  R (*cb_)(void*, A...);
};

using K = FnRef<bool()>;
using KV = FnRef<bool(const Value&)>;

// What one member of a collection being built takes while the collection
// grows: its slot twice over (a vector doubles its room, and holds the old
// room and the new while it moves) and a tree node for sets and objects.
// Given back once the finished value, which counts itself, takes its place.
constexpr size_t kMemberCost = 2 * sizeof(Value) + 32;

// Slots of one clause or query: `v` holds the values, `b` tells which are bound. Unbinding clears
// only the flag, so `v` may keep a stale value; test `b` before reading it.
struct Frame {
  explicit Frame(int n) : v(n), b(n, 0) {}
  std::vector<Value> v;
  std::vector<char> b;
};

// One entry per rule set, found by RuleSet::index. Undefined is remembered as well, so a rule
// without a solution is not run again; `value` means something only in state 1.
struct RuleCache {
  int state = 0;  // 0 not evaluated, 1 defined, 2 undefined
  Value value;
};

// Serves a single evaluation: Run makes a new one each time, so cached rule values cannot outlive
// the input and clock they were computed from.
class Evaluator {
 public:
  explicit Evaluator(EvalState& st) : st_(st), cache_(st.prog->rules.size()) {
    for (const auto& t : st.prog->query_texts) texts_size_ += sizeof(std::string) + t.size();
  }

  // Collects one QueryResult per solution of the query body. An expression that reports no value
  // of its own, such as an assignment, keeps the `true` that `qvals` starts with.
  ResultSet Query() {
    const Program& p = *st_.prog;
    Frame f(p.query_slots);
    std::vector<Value> qvals(p.query.size(), Value::Bool(true));
    ResultSet rs;
    qvals_ = &qvals;
    EvalBody(p.query, 0, f, [&]() {
      // Charged before the copies are made, so a query with too many solutions stops at the limit.
      // No refund follows, because the results pile up in `rs` until the query ends.
      ChargeMemory(sizeof(QueryResult) + p.query.size() * kMemberCost + texts_size_ +
                   p.query_vars.size() * 2 * kMemberCost);
      QueryResult r;
      r.expressions = qvals;
      r.texts = p.query_texts;
      for (const auto& [name, slot] : p.query_vars) {
        // The search from position 0 is a prefix test: `_x` is left out, `a_b` is kept. A variable
        // whose slot is not bound at this point is left out too.
        if (f.b[slot] && name.rfind("_", 0) != 0) r.bindings[name] = f.v[slot];
      }
      for (const auto& v : r.expressions) CheckExpandedSize(v);
      for (const auto& [_, v] : r.bindings) CheckExpandedSize(v);
      rs.push_back(std::move(r));
      // False asks for the next solution; true would end the query after its first result.
      return false;
    });
    return rs;
  }

 private:
  // Looks at the context on every 128th step but at the stack on each one. Recursion must pass
  // through here often enough that the reserve below the limit is never used up between two calls.
  void Tick() {
    if ((++st_.steps & 127) == 0 && st_.ctx.Done()) throw Halt{CancelError(st_.ctx)};
    if (st_.stack.Exceeded()) throw Halt{Error::New("eval_internal_error: evaluation nested too deeply")};
  }

  // Runs the rest of the body inside the continuation of expression i, so each of its solutions is
  // combined with those of the later ones. Two expressions with 2 solutions each call `k` 4 times;
  // an empty body has exactly one solution.
  bool EvalBody(const Body& b, size_t i, Frame& f, K k) {
    if (i == b.size()) return k();
    return EvalExpr(b[i], f, [&]() { return EvalBody(b, i + 1, f, k); });
  }

  static bool IsUnboundVar(const Term& t, const Frame& f) {
    return t.kind == TK::Var && t.res == VarRes::Local && !f.b[t.slot];
  }

  // Tells whether unifying `t` could still bind something. Object items alternate key and value,
  // and the loop starts at 1 with step 2 because keys are evaluated, not matched. Sets, references
  // and calls count as no pattern, as UnifyValue evaluates those.
  static bool HasUnboundPattern(const Term& t, const Frame& f) {
    if (t.kind == TK::Var) return t.res == VarRes::Local && !f.b[t.slot];
    if (t.kind == TK::Array) {
      for (auto& i : t.items)
        if (HasUnboundPattern(*i, f)) return true;
    } else if (t.kind == TK::Object) {
      for (size_t k = 1; k < t.items.size(); k += 2)
        if (HasUnboundPattern(*t.items[k], f)) return true;
    }
    return false;
  }

  // The slot must be unbound on entry, since the flag is cleared, not restored, on the way out. An
  // exception skips the clearing, which is acceptable because the evaluation then ends and the
  // frame goes with it.
  bool Bind(const Term& var, const Value& v, Frame& f, K k) {
    Tick();  // every iteration passes here, so long loops see the deadline
    f.v[var.slot] = v;
    f.b[var.slot] = 1;
    bool r = k();
    f.b[var.slot] = 0;
    return r;
  }

  // Calls `k` once per solution and returns true only if the search is to stop. No call to `k`
  // means that the expression failed or was undefined.
  bool EvalExpr(const Expr& e, Frame& f, K k) {
    Tick();
    switch (e.kind) {
      case EK::SomeDecl:
        return k();
      case EK::Term:
        return EvalTerm(*e.a, f, [&](const Value& v) {
          // A query expression that is a plain term reports its value, false
          // included; everywhere else false makes the expression fail.
          bool capture = qvals_ && e.index >= 0;
          if (v.is_false() && !(capture && e.a->kind != TK::Call)) return false;
          // Overwritten by each solution and not reset on backtracking. That is enough because
          // Query's continuation runs only after every expression of the body has succeeded again
          // or still holds its current solution.
          if (capture) (*qvals_)[e.index] = v;
          return k();
        });
      case EK::Assign:
      case EK::Unify:
        return Unify(*e.a, *e.b, f, k);
      case EK::SomeIn:
        return EvalTerm(*e.c, f, [&](const Value& coll) {
          // A domain that is not a collection has no members, so it gives no solution and no
          // error. The key pattern is matched first, so its variables are already bound when the
          // value pattern is matched.
          return Each(coll, [&](const Value& key, const Value& val) {
            if (e.a) {
              return UnifyValue(*e.a, key, f, [&]() { return UnifyValue(*e.b, val, f, k); });
            }
            return UnifyValue(*e.b, val, f, k);
          });
        });
      // Holds when the body has a solution for each member; an empty collection passes. An
      // undefined domain, or one that is not a collection, leaves `defined` false and fails.
      case EK::Every: {
        bool defined = false, ok = true;
        EvalTerm(*e.c, f, [&](const Value& coll) {
          if (!coll.is_array() && !coll.is_object() && !coll.is_set()) return false;
          defined = true;
          Each(coll, [&](const Value& key, const Value& val) {
            bool found = false;
            auto body = [&]() {
              // One solution per member is enough, hence the `true`. The bindings made for the
              // member are undone before `k` runs below, so nothing from the body leaks into later
              // expressions.
              found = EvalBody(*e.body, 0, f, []() { return true; });
              return true;
            };
            if (e.a) {
              UnifyValue(*e.a, key, f, [&]() { return UnifyValue(*e.b, val, f, body); });
            } else {
              UnifyValue(*e.b, val, f, body);
            }
            // A member that does not match the key or value pattern never reaches the body and
            // counts as a failure too. The first failure ends the loop: with `x < 2` over [1, 2,
            // 3], the 3 is not visited.
            if (!found) ok = false;
            return !ok;
          });
          // Only the first value of the domain is examined, even if the domain term could give
          // several.
          return true;
        });
        if (!defined || !ok) return false;
        return k();
      }
      case EK::Not: {
        auto* saved = qvals_;
        // Turns capturing off for the inner expression. With it on, a plain term that is false
        // would be reported as a solution, and `not false` would fail.
        qvals_ = nullptr;
        bool found = EvalExpr(*e.inner, f, []() { return true; });
        // Must come before `k`, which runs the remaining query expressions and needs to record
        // their values.
        qvals_ = saved;
        if (found) return false;
        return k();
      }
    }
    return false;
  }

  // Calls fn(key, value) for each member: index and element of an array,
  // key and value of an object, element twice for a set.
  template <class F>
  static bool Each(const Value& coll, F&& fn) {
    switch (coll.kind()) {
      case Value::Kind::Array: {
        const auto& a = coll.array();
        for (size_t i = 0; i < a.size(); ++i)
          if (fn(Value::Int(static_cast<int64_t>(i)), a[i])) return true;
        return false;
      }
      case Value::Kind::Object:
        for (const auto& [k, v] : coll.object())
          if (fn(k, v)) return true;
        return false;
      case Value::Kind::Set:
        for (const auto& v : coll.set())
          if (fn(v, v)) return true;
        return false;
      default:
        return false;
    }
  }

  // Chooses which side to evaluate so that no unbound variable is read. A lone unbound variable
  // takes the values of the other side; if both are unbound, EvalTerm halts with the unbound
  // error.
  bool Unify(const Term& a, const Term& b, Frame& f, K k) {
    if (IsUnboundVar(a, f)) {
      return EvalTerm(b, f, [&](const Value& v) { return Bind(a, v, f, k); });
    }
    if (IsUnboundVar(b, f)) {
      return EvalTerm(a, f, [&](const Value& v) { return Bind(b, v, f, k); });
    }
    // Patterns may sit on both sides, so neither array can be evaluated whole. `[x, 2] = [1, y]`
    // goes element by element: the first pair binds x to 1, the second binds y to 2.
    if (a.kind == TK::Array && b.kind == TK::Array && (HasUnboundPattern(a, f) || HasUnboundPattern(b, f))) {
      if (a.items.size() != b.items.size()) return false;
      return UnifyItems(a, b, 0, f, k);
    }
    if (HasUnboundPattern(a, f)) {
      return EvalTerm(b, f, [&](const Value& v) { return UnifyValue(a, v, f, k); });
    }
    // Here `a` has nothing left to bind, so it can be evaluated, while `b` may still hold patterns
    // and is matched against the result.
    return EvalTerm(a, f, [&](const Value& v) { return UnifyValue(b, v, f, k); });
  }

  // Later elements see the bindings of earlier ones: `[x, y] = [1, x]` binds x to 1, then y to 1.
  // The caller has checked that both lists have the same length.
  bool UnifyItems(const Term& a, const Term& b, size_t i, Frame& f, K k) {
    Tick();  // one frame per element: wide literals must not overflow the stack
    if (i == a.items.size()) return k();
    return Unify(*a.items[i], *b.items[i], f, [&]() { return UnifyItems(a, b, i + 1, f, k); });
  }

  // Matches a term against a known value, binding the unbound variables in it. Terms that are not
  // patterns are evaluated, and `k` runs for each of their values that equals `v`.
  bool UnifyValue(const Term& t, const Value& v, Frame& f, K k) {
    if (t.ground) return t.value == v ? k() : false;
    if (t.kind == TK::Var && t.res == VarRes::Local) {
      if (!f.b[t.slot]) return Bind(t, v, f, k);
      return f.v[t.slot] == v ? k() : false;
    }
    if (t.kind == TK::Array) {
      if (!v.is_array() || v.array().size() != t.items.size()) return false;
      return UnifyArray(t, v, 0, f, k);
    }
    if (t.kind == TK::Object) {
      // The literal stores key and value as separate items, so one pair is 2 items and does not
      // match an object with 2 members (4). Objects match whole, never in part.
      if (!v.is_object() || v.object().size() * 2 != t.items.size()) return false;
      return UnifyObject(t, v, 0, f, k);
    }
    return EvalTerm(t, f, [&](const Value& x) { return x == v ? k() : false; });
  }

  bool UnifyArray(const Term& t, const Value& v, size_t i, Frame& f, K k) {
    Tick();  // one frame per element: wide literals must not overflow the stack
    if (i == t.items.size()) return k();
    return UnifyValue(*t.items[i], v.array()[i], f, [&]() { return UnifyArray(t, v, i + 1, f, k); });
  }

  // `i` moves in steps of 2 over the pairs. A key is evaluated and looked up, so a variable in key
  // position must be bound already; only the value side can bind.
  bool UnifyObject(const Term& t, const Value& v, size_t i, Frame& f, K k) {
    Tick();  // one frame per element: wide literals must not overflow the stack
    if (i >= t.items.size()) return k();
    return EvalTerm(*t.items[i], f, [&](const Value& key) {
      auto it = v.object().find(key);
      if (it == v.object().end()) return false;
      return UnifyValue(*t.items[i + 1], it->second, f, [&]() { return UnifyObject(t, v, i + 2, f, k); });
    });
  }

  // Calls `k` once per value of the term. Undefined is shown by not calling it, which differs from
  // calling it with false.
  bool EvalTerm(const Term& t, Frame& f, KV k) {
    if (t.ground) return k(t.value);
    switch (t.kind) {
      case TK::Scalar:
        return k(t.value);
      case TK::Var:
        if (t.res == VarRes::Local) {
          if (!f.b[t.slot]) throw Halt{Error::New("eval_internal_error: var " + t.name + " is unbound")};
          return k(f.v[t.slot]);
        }
        // Without an input the term is undefined, not null or an empty object.
        if (t.res == VarRes::Input) return st_.has_input ? k(st_.input) : false;
        return k(NodeValue(st_.prog->root));
      case TK::Ref:
        return EvalRef(t, f, k);
      case TK::Array: {
        std::vector<Value> acc;
        // `acc` is copied, not moved, because EvalItems goes on to pop it and fill it again for
        // the next combination.
        return EvalItems(t.items, 0, acc, f, [&]() { return k(Value::MakeArray(acc)); });
      }
      case TK::Set: {
        std::vector<Value> acc;
        return EvalItems(t.items, 0, acc, f, [&]() { return k(Value::MakeSet(Set(acc.begin(), acc.end()))); });
      }
      case TK::Object: {
        std::vector<Value> acc;
        return EvalItems(t.items, 0, acc, f, [&]() {
          Object o;
          // A later duplicate replaces an earlier one, so keys that evaluate to the same value do
          // not halt here, unlike in an object comprehension.
          for (size_t i = 0; i + 1 < acc.size(); i += 2) o.insert_or_assign(acc[i], acc[i + 1]);
          return k(Value::MakeObject(std::move(o)));
        });
      }
      case TK::ArrayCompr: {
        Array out;
        // The inner continuations return false to gather all solutions, then `k` runs once. A body
        // without solutions gives an empty collection, not undefined.
        EvalBody(*t.body, 0, f, [&]() {
          return EvalTerm(*t.items[0], f, [&](const Value& v) {
            ChargeMemory(kMemberCost);
            out.push_back(v);
            return false;
          });
        });
        // Reads the size before the move below empties `out`, so that exactly what was charged is
        // given back: 3 members charged, 3 refunded.
        RefundMemory(out.size() * kMemberCost);
        return k(Value::MakeArray(std::move(out)));
      }
      case TK::SetCompr: {
        Set out;
        EvalBody(*t.body, 0, f, [&]() {
          return EvalTerm(*t.items[0], f, [&](const Value& v) {
            // Charges only for members really added. The refund goes by the final size, so
            // charging for duplicates would leave the budget short for good.
            if (out.insert(v).second) ChargeMemory(kMemberCost);
            return false;
          });
        });
        RefundMemory(out.size() * kMemberCost);
        return k(Value::MakeSet(std::move(out)));
      }
      case TK::ObjectCompr: {
        Object out;
        EvalBody(*t.body, 0, f, [&]() {
          return EvalTerm(*t.items[0], f, [&](const Value& key) {
            return EvalTerm(*t.items[1], f, [&](const Value& v) {
              // Leaves an existing entry alone. Producing ("a", 1) twice is accepted, while ("a",
              // 1) followed by ("a", 2) halts the evaluation.
              auto [it, added] = out.emplace(key, v);
              if (!added && it->second != v)
                throw Halt{Error::New(std::to_string(t.line) + ": eval_conflict_error: object keys must be unique")};
              if (added) ChargeMemory(2 * kMemberCost);
              return false;
            });
          });
        });
        RefundMemory(out.size() * 2 * kMemberCost);
        return k(Value::MakeObject(std::move(out)));
      }
      case TK::Call: {
        std::vector<Value> args;
        args.reserve(t.items.size());
        // An argument with several values makes the call run once for each combination. An
        // undefined result gives no solution; a false one is passed on, and EvalExpr decides what
        // it means.
        return EvalItems(t.items, 0, args, f, [&]() {
          std::optional<Value> r = Call(t, args);
          return r ? k(*r) : false;
        });
      }
    }
    return false;
  }

  // `acc` serves as a stack: when `k` runs it holds one value per item, and the pop on return
  // makes room for the next value. Items with 2 and 3 values run `k` 6 times.
  bool EvalItems(const std::vector<TermP>& items, size_t i, std::vector<Value>& acc, Frame& f, K k) {
    Tick();  // one frame per element: wide literals must not overflow the stack
    if (i == items.size()) return k();
    return EvalTerm(*items[i], f, [&](const Value& v) {
      acc.push_back(v);
      bool r = EvalItems(items, i + 1, acc, f, k);
      acc.pop_back();
      return r;
    });
  }

  // A BuiltinError becomes an undefined result, while Halt and the limit exceptions pass through
  // and end the evaluation. A term without `builtin` must have `func` set.
  std::optional<Value> Call(const Term& t, const std::vector<Value>& args) {
    Tick();
    if (t.builtin) {
      try {
        return t.builtin->fn(st_, args);
      } catch (const BuiltinError&) {
        return std::nullopt;
      }
    }
    return CallFunction(*t.func, args);
  }

  // ---- references ----

  static const Value* Index(const Value& v, const Value& key) {
    // Returns a pointer into `v`, null when there is no such member, so the result is valid only
    // as long as `v` keeps its contents.
    switch (v.kind()) {
      case Value::Kind::Array: {
        if (!key.is_number() || !key.is_integral()) return nullptr;
        double d = key.number();
        // Checked as a double before the cast, since converting a negative or too large double to
        // size_t is undefined. Negative indexes do not count from the end: -1 is simply missing.
        if (d < 0 || d >= static_cast<double>(v.array().size())) return nullptr;
        return &v.array()[static_cast<size_t>(d)];
      }
      case Value::Kind::Object: {
        auto it = v.object().find(key);
        return it == v.object().end() ? nullptr : &it->second;
      }
      case Value::Kind::Set: {
        auto it = v.set().find(key);
        // A set is indexed by its own members, so the result is the element itself.
        return it == v.set().end() ? nullptr : &*it;
      }
      default:
        return nullptr;
    }
  }

  // Follows the path items from `i` on; a missing member ends that branch without a solution.
  bool Walk(const Term& t, size_t i, const Value& v, Frame& f, KV k) {
    Tick();  // one frame per step of the path
    if (i == t.items.size()) return k(v);
    const Term& item = *t.items[i];
    if (item.ground) {
      const Value* c = Index(v, item.value);
      return c ? Walk(t, i + 1, *c, f, k) : false;
    }
    // An unbound variable in the path iterates: over [7, 8] it is bound to 0 with 7, then to 1
    // with 8, and the rest of the path runs for each.
    if (IsUnboundVar(item, f)) {
      return Each(v, [&](const Value& key, const Value& val) {
        return Bind(item, key, f, [&]() { return Walk(t, i + 1, val, f, k); });
      });
    }
    return EvalTerm(item, f, [&](const Value& key) {
      const Value* c = Index(v, key);
      return c ? Walk(t, i + 1, *c, f, k) : false;
    });
  }

  // Picks the starting point by the head. Data references begin at `node`, after the `consumed`
  // items that led to it; the others begin at item 1, since item 0 is the head.
  bool EvalRef(const Term& t, Frame& f, KV k) {
    const Term& head = *t.items[0];
    if (head.kind == TK::Var && head.res == VarRes::Data) return WalkData(t, t.node, t.consumed, f, k);
    if (head.kind == TK::Var && head.res == VarRes::Input) {
      if (!st_.has_input) return false;
      return Walk(t, 1, st_.input, f, k);
    }
    return EvalTerm(head, f, [&](const Value& v) { return Walk(t, 1, v, f, k); });
  }

  // Descends the package tree until it meets a rule, then hands the rest of the path to Walk on
  // that rule's value. Only the rule reached is evaluated, not its siblings.
  bool WalkData(const Term& t, const DataNode* node, size_t i, Frame& f, KV k) {
    Tick();  // one frame per step of the path
    if (node->rules) {
      if (node->rules->kind == RuleKind::Function) return false;
      std::optional<Value> v = RuleValue(*node->rules);
      if (!v) return false;
      // `i` is not advanced: the rule's name was used up on arriving at this node.
      return Walk(t, i, *v, f, k);
    }
    if (i == t.items.size()) return k(NodeValue(*node));
    const Term& item = *t.items[i];
    if (IsUnboundVar(item, f)) {
      // Children come in name order, as std::map keeps them. Functions are skipped because they
      // have no value without arguments.
      for (const auto& entry : node->children) {
        const DataNode* child = entry.second.get();
        if (child->rules && child->rules->kind == RuleKind::Function) continue;
        if (Bind(item, Value::String(entry.first), f, [&]() { return WalkData(t, child, i + 1, f, k); })) return true;
      }
      return false;
    }
    return EvalTerm(item, f, [&](const Value& key) {
      if (!key.is_string()) return false;
      auto it = node->children.find(key.str());
      if (it == node->children.end()) return false;
      return WalkData(t, it->second.get(), i + 1, f, k);
    });
  }

  // Builds the whole subtree as an object, evaluating each rule in it. Undefined rules and
  // functions are left out, but a package with nothing defined still appears as an empty object.
  Value NodeValue(const DataNode& node) {
    Tick();  // one frame per level of the package tree
    Object o;
    for (const auto& [name, child] : node.children) {
      if (child->rules) {
        if (child->rules->kind == RuleKind::Function) continue;
        std::optional<Value> v = RuleValue(*child->rules);
        if (v) o.emplace(Value::String(name), *v);
      } else {
        o.emplace(Value::String(name), NodeValue(*child));
      }
    }
    return Value::MakeObject(std::move(o));
  }

  // ---- rules ----

  [[noreturn]] void Conflict(const RuleSet& rs, int line, const char* what) {
    throw Halt{Error::New(rs.file + ":" + std::to_string(line) + ": eval_conflict_error: " + what)};
  }

  // Runs one clause chain (a definition and its else branches): the first
  // branch with a solution gives the values.
  template <class Emit>
  void RunChain(const Clause& def, const std::vector<Value>* args, Emit&& emit) {
    // `emit` gets each value and returns true to stop. `any` is set only once a value exists, so a
    // body that holds but whose value is undefined still falls through to the next else.
    const Clause* branch = &def;
    for (size_t e = 0;; ++e) {
      bool any = false;
      // Each branch gets a fresh frame, as slot counts differ between branches; the arguments are
      // therefore matched again for each one.
      Frame f(branch->nslots);
      auto body = [&]() {
        return EvalBody(branch->body, 0, f, [&]() {
          if (!branch->value) {
            any = true;
            return emit(Value::Bool(true), f, *branch);
          }
          return EvalTerm(*branch->value, f, [&](const Value& v) {
            any = true;
            return emit(v, f, *branch);
          });
        });
      };
      if (args) {
        UnifyArgs(branch->args, *args, 0, f, body);
      } else {
        body();
      }
      // The branches are all in `def.elses`. With 2 of them, rounds 0, 1 and 2 run the definition,
      // elses[0] and elses[1], then the loop returns.
      if (any || e >= def.elses.size()) return;
      branch = &def.elses[e];
    }
  }

  // Reads `args[i]` without a bounds check, so the caller must pass at least as many arguments as
  // there are parameters.
  bool UnifyArgs(const std::vector<TermP>& params, const std::vector<Value>& args, size_t i, Frame& f, K k) {
    Tick();  // one frame per element: wide literals must not overflow the stack
    if (i == params.size()) return k();
    return UnifyValue(*params[i], args[i], f, [&]() { return UnifyArgs(params, args, i + 1, f, k); });
  }

  std::optional<Value> RuleValue(const RuleSet& rs) {
    // This reference stays valid while nested rules are evaluated because `cache_` gets its full
    // size in the constructor and does not grow.
    RuleCache& c = cache_[rs.index];
    if (c.state == 1) return c.value;
    if (c.state == 2) return std::nullopt;
    Tick();  // rules without bodies reach here without passing an expression
    std::optional<Value> result;
    switch (rs.kind) {
      case RuleKind::Complete:
        for (const auto& def : rs.defs) {
          // A constant definition that can only agree with the value found
          // need not run.
          if (result && def.elses.empty() && def.value_ground &&
              (def.value ? def.value->value : Value::Bool(true)) == *result)
            continue;
          RunChain(def, nullptr, [&](const Value& v, Frame&, const Clause& cl) {
            if (result && *result != v) Conflict(rs, cl.line, "complete rules must not produce multiple outputs");
            result = v;
            // A constant value cannot change between solutions, so the first one is enough. A
            // computed value needs them all: a body giving 1 and then 2 must reach the conflict
            // check.
            return cl.value_ground;
          });
        }
        // The default applies only when no definition gave a value; a definition that gave false
        // has given one.
        if (!result && rs.has_default) result = rs.default_value;
        break;
      case RuleKind::PartialSet: {
        Set out;
        for (const auto& def : rs.defs) {
          RunChain(def, nullptr, [&](const Value&, Frame& f, const Clause& cl) {
            return EvalTerm(*cl.key, f, [&](const Value& key) {
              if (out.insert(key).second) ChargeMemory(kMemberCost);
              return false;
            });
          });
        }
        RefundMemory(out.size() * kMemberCost);
        // Set and object rules are always defined: without any solution the result is an empty
        // collection.
        result = Value::MakeSet(std::move(out));
        break;
      }
      case RuleKind::PartialObject: {
        Object out;
        for (const auto& def : rs.defs) {
          RunChain(def, nullptr, [&](const Value& v, Frame& f, const Clause& cl) {
            return EvalTerm(*cl.key, f, [&](const Value& key) {
              auto [it, added] = out.emplace(key, v);
              if (!added && it->second != v) Conflict(rs, cl.line, "object keys must be unique");
              if (added) ChargeMemory(2 * kMemberCost);
              return false;
            });
          });
        }
        RefundMemory(out.size() * 2 * kMemberCost);
        result = Value::MakeObject(std::move(out));
        break;
      }
      case RuleKind::Function:
        return std::nullopt;
    }
    // Written only after the evaluation has finished, so a rule cut short by an exception is not
    // recorded as undefined.
    if (result) {
      c.state = 1;
      c.value = *result;
    } else {
      c.state = 2;
    }
    return result;
  }

  // Works like a complete rule but without a cache, so each call runs the definitions again.
  // Definitions that match the same arguments must agree on the result.
  std::optional<Value> CallFunction(const RuleSet& rs, const std::vector<Value>& args) {
    std::optional<Value> result;
    for (const auto& def : rs.defs) {
      RunChain(def, &args, [&](const Value& v, Frame&, const Clause& cl) {
        if (result && *result != v) Conflict(rs, cl.line, "functions must not produce multiple outputs for same inputs");
        result = v;
        return cl.value_ground;
      });
    }
    if (!result && rs.has_default) result = rs.default_value;
    return result;
  }

  EvalState& st_;
  std::vector<RuleCache> cache_;
  // Points at a local of Query and is null inside a `not`, where values are not reported.
  std::vector<Value>* qvals_ = nullptr;
  size_t texts_size_ = 0;  // what the query's texts cost in each result
};

}  // namespace

// The boundary where evaluation exceptions become Error values. A null `input` leaves `has_input`
// false, so references to the input are undefined.
Result<ResultSet> Run(const Program& prog, const Value* input, const context::Context& ctx) {
  // Never more than the stack this thread has left, less what the built-ins
  // and libraries called at the deepest point need.
  EvalState st{.stack = stackguard::Limit(prog.options.max_stack_bytes, kStackReserve)};
  st.prog = &prog;
  if (input) {
    st.input = *input;
    st.has_input = true;
  }
  st.ctx = ctx;
  st.now_ns = timeutil::Time::Now().UnixNano();
  // Tick looks at the context only every 128 steps, so without this check a short query could
  // succeed under a context that is already done.
  if (ctx.Done()) return CancelError(ctx);
  // Installed before the evaluator exists and removed after it is gone, so its work is counted
  // throughout. It points into `st`, which must therefore be declared first.
  EvalBudget budget(prog.options.max_memory_bytes, &st.stack, &st.ctx);
  try {
    Evaluator ev(st);
    return ev.Query();
  } catch (const Halt& h) {
    return h.err;
  } catch (const StackExceeded&) {
    return Error::New("eval_internal_error: evaluation nested too deeply");
  } catch (const MemoryExceeded& m) {
    return Error::WithCauses("eval_internal_error: evaluation exceeds the memory limit of " +
                                 std::to_string(m.limit) + " bytes",
                             {ErrMemoryLimit});
  } catch (const std::exception& e) {
    // Out of memory and the like: reported, never thrown to the caller.
    return Error::New(std::string("eval_internal_error: ") + e.what());
  }
}

}  // namespace zeltra::rego::internal
