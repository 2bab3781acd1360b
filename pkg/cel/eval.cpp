// Tree-walking evaluator. Errors travel as error values so that && and ||
// (and all/exists) can absorb them the way the language asks; running out
// of budget or a cancelled context is different: it stops the whole
// evaluation and is never absorbed.
#include "pkg/cel/internal.h"

namespace zeltra::cel::internal {

namespace {

// Charge looks at the context and the memory total only when the cost crosses a multiple of this
// number, so a cancelled evaluation can go on for up to about 1024 more cost units before it
// notices.
constexpr uint64_t kContextCheckEvery = 1024;

// What one element of a list or one entry of a map costs as it is built.
constexpr uint64_t kElementBytes = sizeof(Value);
constexpr uint64_t kEntryBytes = 2 * sizeof(Value) + 48;

// The returned value looks like an ordinary error; what tells a stop apart is st.stopped. Code
// that absorbs errors has to test that flag first.
Value Stopped(EvalState& st) { return Value::Error(st.stop_error.Message()); }

// Gives a field of a map, or with test_only whether the key is there. An error in the operand is
// returned in both cases, so a presence test can still fail.
Value EvalSelect(EvalState& st, const Node& n) {
  // For a.b.c the outermost node tries its whole qual first; only when that fails does evaluating
  // the operand give the inner node its turn with the shorter name.
  if (!st.checked && !n.qual.empty()) {
    // Unchecked programs resolve dotted names against the activation,
    // longest name first.
    if (const Value* v = st.act->Find(n.qual)) return n.test_only ? Value::Bool(true) : *v;
    Value tv;
    Type tt;
    if (!n.test_only && TypeIdent(n.qual, tv, tt)) return tv;
  }
  Value op = Evaluate(st, *n.kids[0]);
  if (op.is_error()) return op;
  if (op.kind() == Kind::Map) {
    const Value* v = op.FindString(n.name);
    // A missing key is an answer here, not an error, so this has to come before the "no such key"
    // line.
    if (n.test_only) return Value::Bool(v != nullptr);
    if (!v) return Value::Error("no such key: " + n.name);
    return *v;
  }
  return Value::Error("type '" + TypeName(op) + "' does not support field selection");
}

// Arguments are evaluated left to right and the first error ends the call, so an implementation is
// not handed error values. A stop arrives as an error too and leaves the same way.
Value EvalCall(EvalState& st, const Node& n) {
  // Calls with up to four arguments keep them in a local array; longer ones pay for a vector.
  constexpr size_t kInline = 4;
  size_t count = n.kids.size();
  if (count <= kInline) {
    Value args[kInline];
    for (size_t i = 0; i < count; ++i) {
      args[i] = Evaluate(st, *n.kids[i]);
      if (args[i].is_error()) return args[i];
    }
    return n.fn(st, n, args, count);
  }
  std::vector<Value> args(count);
  for (size_t i = 0; i < count; ++i) {
    args[i] = Evaluate(st, *n.kids[i]);
    if (args[i].is_error()) return args[i];
  }
  return n.fn(st, n, args.data(), count);
}

// Evaluates && and || so that a deciding value on either side beats an error on the other: error
// && false is false, while error && true is the error. With two errors the left one is returned.
Value Logic(EvalState& st, const Node& n, bool is_and) {
  // The value that decides the outcome on its own: false for &&, true for ||.
  const bool decisive = !is_and;
  Value a = Evaluate(st, *n.kids[0]);
  // Without this test a stop would pass for an ordinary error and the right side could absorb it.
  if (st.stopped) return Stopped(st);
  if (a.kind() == Kind::Bool && a.bool_value() == decisive) return a;
  Value b = Evaluate(st, *n.kids[1]);
  if (st.stopped) return Stopped(st);
  if (b.kind() == Kind::Bool && b.bool_value() == decisive) return b;
  if (a.is_error()) return a;
  if (a.kind() != Kind::Bool) {
    Value args[2] = {a, b};
    return NoSuchOverload(is_and ? "_&&_" : "_||_", args, 2);
  }
  if (b.is_error()) return b;
  if (b.kind() != Kind::Bool) {
    Value args[2] = {a, b};
    return NoSuchOverload(is_and ? "_&&_" : "_||_", args, 2);
  }
  // Both sides are bools here and neither was decisive, so the result is the opposite value: true
  // for &&, false for ||.
  return Value::Bool(!decisive);
}

// Runs the two-variable macros. Lists become (index, element) pairs so that one loop serves lists
// and maps; the caller has already made sure the range is one of the two.
Value EvalTwoVar(EvalState& st, const Node& n, const Value& range) {
  std::vector<std::pair<Value, Value>> pairs;
  Building building(st);
  // The pairs are accounted for before they are built, so a huge range hits the limit before it
  // takes the memory.
  if (!building.Add((range.kind() == Kind::List ? range.list().size() : range.map().entries.size()) * kEntryBytes))
    return Stopped(st);
  if (range.kind() == Kind::List) {
    const auto& l = range.list();
    pairs.reserve(l.size());
    for (size_t i = 0; i < l.size(); ++i) pairs.emplace_back(Value::Int(static_cast<int64_t>(i)), l[i]);
  } else {
    pairs = range.map().entries;
  }
  auto slot = static_cast<size_t>(n.slot);
  const bool transform_map = n.macro == Macro::TransformMap || n.macro == Macro::TransformMapFilter;
  const bool filtered = n.macro == Macro::TransformListFilter || n.macro == Macro::TransformMapFilter;
  Value err;
  int64_t count = 0;
  std::vector<Value> list_out;
  std::vector<std::pair<Value, Value>> map_out;
  for (const auto& [k, v] : pairs) {
    if (!Charge(st, 1)) return Stopped(st);
    st.frame[slot] = k;
    // The second variable lives in the slot right after the first, so the frame needs both slots
    // for this node.
    st.frame[slot + 1] = v;
    switch (n.macro) {
      case Macro::All2:
      case Macro::Exists2: {
        const bool decisive = n.macro == Macro::Exists2;
        Value p = Evaluate(st, *n.kids[1]);
        if (st.stopped) return Stopped(st);
        if (p.kind() == Kind::Bool) {
          if (p.bool_value() == decisive) return p;
        } else if (!err.is_error()) {
          // Only the first error is kept and the loop goes on, since a later element may still
          // decide: for exists, error then true gives true, error then false gives the error.
          err = p.is_error() ? p : NoSuchOverload(decisive ? "_||_" : "_&&_", &p, 1);
        }
        break;
      }
      case Macro::ExistsOne2: {
        Value p = Evaluate(st, *n.kids[1]);
        if (p.is_error()) return p;
        if (p.kind() != Kind::Bool) return NoSuchOverload("existsOne", &p, 1);
        // The loop does not end at a second match, so an error in a later element is still
        // returned.
        if (p.bool_value()) ++count;
        break;
      }
      default: {
        if (filtered) {
          Value p = Evaluate(st, *n.kids[1]);
          if (p.is_error()) return p;
          if (p.kind() != Kind::Bool) return NoSuchOverload(transform_map ? "transformMap" : "transformList", &p, 1);
          // This break leaves the switch, not the loop: the pair is skipped and the next one
          // follows.
          if (!p.bool_value()) break;
        }
        // With a filter the children are range, predicate, transform; without one the transform
        // moves up to index 1.
        Value t = Evaluate(st, *n.kids[filtered ? 2 : 1]);
        if (t.is_error()) return t;
        if (!building.Add(transform_map ? kEntryBytes : kElementBytes)) return Stopped(st);
        if (transform_map) {
          map_out.emplace_back(k, std::move(t));
        } else {
          list_out.push_back(std::move(t));
        }
      }
    }
  }
  switch (n.macro) {
    case Macro::All2:
    case Macro::Exists2:
      if (err.is_error()) return err;
      return Value::Bool(n.macro == Macro::All2);
    case Macro::ExistsOne2:
      return Value::Bool(count == 1);
    default:
      return transform_map ? Value::Map(std::move(map_out)) : Value::List(std::move(list_out));
  }
}

// Evaluates the range once, then runs the body with the loop variable in the frame. The local
// range and keys must outlive the loops, because items points into one of them.
Value EvalComprehension(EvalState& st, const Node& n) {
  Value range = Evaluate(st, *n.kids[0]);
  if (range.is_error()) return range;
  if (TwoVar(n.macro) && (range.kind() == Kind::List || range.kind() == Kind::Map)) {
    return EvalTwoVar(st, n, range);
  }
  std::vector<Value> keys;
  Building building(st);
  const std::vector<Value>* items = nullptr;
  if (range.kind() == Kind::List) {
    items = &range.list();
  } else if (range.kind() == Kind::Map) {
    if (!building.Add(range.map().entries.size() * kElementBytes)) return Stopped(st);
    keys.reserve(range.map().entries.size());
    // With one variable a map is walked by its keys; the values are not bound.
    for (const auto& [k, v] : range.map().entries) keys.push_back(k);
    items = &keys;
  } else {
    return Value::Error("expression of type '" + TypeName(range) +
                        "' cannot be range of a comprehension (must be list, map, or dynamic)");
  }
  auto slot = static_cast<size_t>(n.slot);
  // This reference is held across nested Evaluate calls, so the frame must not be resized while an
  // evaluation runs.
  Value& var = st.frame[slot];
  switch (n.macro) {
    case Macro::All:
    case Macro::Exists: {
      const bool decisive = n.macro == Macro::Exists;
      Value err;
      for (const auto& x : *items) {
        if (!Charge(st, 1)) return Stopped(st);
        var = x;
        Value p = Evaluate(st, *n.kids[1]);
        if (st.stopped) return Stopped(st);
        if (p.kind() == Kind::Bool) {
          if (p.bool_value() == decisive) return p;
        } else if (!err.is_error()) {
          err = p.is_error() ? p : NoSuchOverload(n.macro == Macro::All ? "_&&_" : "_||_", &p, 1);
        }
      }
      if (err.is_error()) return err;
      return Value::Bool(!decisive);
    }
    case Macro::ExistsOne: {
      int64_t count = 0;
      for (const auto& x : *items) {
        if (!Charge(st, 1)) return Stopped(st);
        var = x;
        Value p = Evaluate(st, *n.kids[1]);
        if (p.is_error()) return p;
        if (p.kind() != Kind::Bool) return NoSuchOverload("exists_one", &p, 1);
        if (p.bool_value()) ++count;
      }
      return Value::Bool(count == 1);
    }
    case Macro::Map:
    case Macro::MapFilter:
    case Macro::Filter: {
      std::vector<Value> out;
      for (const auto& x : *items) {
        if (!Charge(st, 1)) return Stopped(st);
        var = x;
        // Filter and MapFilter both have their predicate in child 1; only Map goes straight to its
        // transform.
        if (n.macro != Macro::Map) {
          Value p = Evaluate(st, *n.kids[1]);
          if (p.is_error()) return p;
          if (p.kind() != Kind::Bool) return NoSuchOverload("filter", &p, 1);
          if (!p.bool_value()) continue;
        }
        if (!building.Add(kElementBytes)) return Stopped(st);
        if (n.macro == Macro::Filter) {
          out.push_back(x);
          continue;
        }
        Value t = Evaluate(st, *n.kids[n.macro == Macro::Map ? 1 : 2]);
        if (t.is_error()) return t;
        out.push_back(std::move(t));
      }
      return Value::List(std::move(out));
    }
    default:
      break;
  }
  return Value::Error("unknown comprehension");
}

}  // namespace

Error MemoryLimitError(uint64_t limit) {
  return Error::WithCauses(
      "operation cancelled: evaluation memory exceeds the limit of " + std::to_string(limit) + " bytes",
      {ErrMemoryLimit});
}

// Only asks whether the bytes would fit and records nothing; a refusal stops the evaluation.
// Without a memory tracker every size passes unless the evaluation has already stopped.
bool CheckMemory(EvalState& st, uint64_t bytes) {
  if (st.stopped) return false;
  if (!st.memory || st.memory->Fits(bytes)) return true;
  Stop(st, MemoryLimitError(st.memory->limit()));
  return false;
}

// Checks first and counts afterwards, so a refused request leaves both totals as they were.
bool Building::Add(uint64_t bytes) {
  if (!CheckMemory(st_, bytes)) return false;
  if (st_.memory) st_.memory->Add(bytes);
  bytes_ += bytes;
  return true;
}

// Adds to the cost and stops the evaluation once it is above the limit; reaching the limit exactly
// is allowed. After a stop it returns false at once, so callers can unwind on the result alone.
bool Charge(EvalState& st, uint64_t amount) {
  if (st.stopped) return false;
  uint64_t before = st.cost;
  st.cost += amount;
  if (st.cost > st.limit) {
    Stop(st, Error::WithCauses("operation cancelled: evaluation cost exceeds the limit of " + std::to_string(st.limit),
                               {ErrCostLimit}));
    return false;
  }
  // Quotients are compared because one charge can jump over a multiple: 1000 plus 100 goes from 0
  // to 1 and checks, 1100 plus 100 stays at 1 and does not.
  if (before / kContextCheckEvery != st.cost / kContextCheckEvery) {
    if (st.ctx && st.ctx->Done()) {
      Stop(st, Error::WithCauses("operation interrupted: " + st.ctx->Err().Message(), {st.ctx->Err()}));
      return false;
    }
    // Values count themselves as they are made; whether they went past the
    // limit is looked at here, every so often. Anything large is checked
    // before it is made (CheckMemory, Building).
    if (st.memory && st.memory->Exceeded()) {
      Stop(st, MemoryLimitError(st.memory->limit()));
      return false;
    }
  }
  return true;
}

// The recursive entry point: each node costs one unit and is checked for stack depth before any
// work. Ordinary failures come back as error values.
Value Evaluate(EvalState& st, const Node& n) {
  if (!Charge(st, 1)) return Stopped(st);
  if (st.stack.Exceeded()) {
    // Too deep a recursion is a stop and not an error value, so an enclosing || cannot absorb it
    // and carry on.
    Stop(st, Error::New(std::string("operation cancelled: ") + kTooDeep));
    return Stopped(st);
  }
  switch (n.kind) {
    case NodeKind::Const:
      return n.value;
    case NodeKind::Ident: {
      // The activation comes first, so a variable named like a type hides the type in unchecked
      // programs.
      if (const Value* v = st.act->Find(n.name)) return *v;
      if (!st.checked) {
        Value tv;
        Type tt;
        if (TypeIdent(n.name, tv, tt)) return tv;
      }
      return Value::Error("undeclared reference to '" + n.name + "' (in container '')");
    }
    case NodeKind::Local:
      return st.frame[static_cast<size_t>(n.slot)];
    case NodeKind::Select:
      return EvalSelect(st, n);
    case NodeKind::Call:
      return EvalCall(st, n);
    case NodeKind::List: {
      Building building(st);
      if (!building.Add(n.kids.size() * kElementBytes)) return Stopped(st);
      std::vector<Value> items;
      items.reserve(n.kids.size());
      for (const auto& k : n.kids) {
        Value v = Evaluate(st, *k);
        if (v.is_error()) return v;
        items.push_back(std::move(v));
      }
      return Value::List(std::move(items));
    }
    case NodeKind::Map: {
      Building building(st);
      // Children alternate key and value, so six children make three entries.
      if (!building.Add(n.kids.size() / 2 * kEntryBytes)) return Stopped(st);
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(n.kids.size() / 2);
      for (size_t i = 0; i + 1 < n.kids.size(); i += 2) {
        Value k = Evaluate(st, *n.kids[i]);
        if (k.is_error()) return k;
        Value v = Evaluate(st, *n.kids[i + 1]);
        if (v.is_error()) return v;
        entries.emplace_back(std::move(k), std::move(v));
      }
      return Value::Map(std::move(entries));
    }
    case NodeKind::Comprehension:
      return EvalComprehension(st, n);
    case NodeKind::And:
      return Logic(st, n, true);
    case NodeKind::Or:
      return Logic(st, n, false);
    case NodeKind::Not: {
      Value a = Evaluate(st, *n.kids[0]);
      if (a.kind() == Kind::Bool) return Value::Bool(!a.bool_value());
      if (a.is_error()) return a;
      return NoSuchOverload("!_", &a, 1);
    }
    case NodeKind::Cond: {
      Value c = Evaluate(st, *n.kids[0]);
      // Only the chosen branch is evaluated, so an error in the other one does not show.
      if (c.kind() == Kind::Bool) return Evaluate(st, *n.kids[c.bool_value() ? 1 : 2]);
      if (c.is_error()) return c;
      return NoSuchOverload("_?_:_", &c, 1);
    }
  }
  return Value::Error("unknown expression");
}

}  // namespace zeltra::cel::internal
