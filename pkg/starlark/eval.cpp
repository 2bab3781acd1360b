// Tree-walking evaluator over resolved syntax, calls, and the public API.
#include <alloca.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

// ---------------- evaluator ----------------
//
// The tree runs through the functions Link chose for its nodes: each is
// small and handles one kind of node (or one operator, or one common operand
// shape), so that the common cases cost a call and little else. Nodes that
// recurse check the stack left; leaves do not need to.

namespace {

// Compared with th.depth, which FrameScope raises for function calls and for module frames: a call
// made at depth 2000 is refused. StackExhausted guards the native stack separately, since deeply
// nested expressions can use it up with few calls.
constexpr int kMaxCallDepth = 2000;

// Marks a list, dict or set as being iterated for as long as the guard lives. A counter is used
// because loops over the same value can nest: two loops make 2, and the end of the inner one
// leaves 1. Frozen values are left alone. The pointer saved here, not a second look at the value,
// decides whether the destructor decrements, so the two stay paired even if the value is frozen in
// between.
struct IterGuard {
  int* counter = nullptr;
  explicit IterGuard(const Value& v) {
    if (!v.IsObj() || v.obj()->frozen) return;
    switch (v.obj()->type) {
      case ObjType::kList: counter = &v.as<ListObj>()->iterating; break;
      case ObjType::kDict: counter = &v.as<DictObj>()->iterating; break;
      case ObjType::kSet: counter = &v.as<SetObj>()->iterating; break;
      default: break;
    }
    if (counter) ++*counter;
  }
  ~IterGuard() {
    if (counter) --*counter;
  }
};

// Calls fn(elem) for each element; fn returns false to stop.
template <class F>
void ForEach(const Value& seq, F&& fn) {
  if (seq.IsObj()) {
    switch (seq.obj()->type) {
      case ObjType::kList: {
        IterGuard g(seq);
        auto* l = seq.as<ListObj>();
        for (size_t i = 0; i < l->items.size(); ++i) {
          // The copy keeps the element alive while fn runs, whatever happens to its slot in the
          // meantime.
          Value v = l->items[i];
          if (!fn(std::move(v))) return;
        }
        return;
      }
      case ObjType::kTuple: {
        auto* t = seq.as<TupleObj>();
        for (size_t i = 0; i < t->size(); ++i)
          if (!fn(Value(t->items()[i]))) return;
        return;
      }
      case ObjType::kRange: {
        auto* r = seq.as<RangeObj>();
        int64_t n = r->Len();
        for (int64_t i = 0; i < n; ++i)
          if (!fn(Value::Int(r->At(i)))) return;
        return;
      }
      case ObjType::kDict:
      case ObjType::kSet: {
        IterGuard g(seq);
        auto& t = seq.IsDict() ? seq.as<DictObj>()->table : seq.as<SetObj>()->table;
        for (size_t i = 0; i < t.entries().size(); ++i) {
          // Entries that are no longer live still take up a place in the array and must be stepped
          // over.
          if (!t.entries()[i].live) continue;
          Value k = t.entries()[i].key;
          if (!fn(std::move(k))) return;
        }
        return;
      }
      default: break;
    }
  }
  ToVector(seq);  // throws the "not iterable" error
}

// Out of stack: the interpreter's error, raised where the nesting went too deep.
[[noreturn, gnu::noinline, gnu::cold]] void TooDeep(Frame& f, const Node* at) {
  f.pos = at;
  Throw("maximum recursion depth exceeded");
}

// The do-while makes the macro a single statement that takes a semicolon. It belongs in front of
// any evaluation that can recurse, so that deep nesting ends in a script error instead of
// overrunning the native stack.
#define ZELTRA_STACK_CHECK(f, node) \
  do {                              \
    if (StackExhausted()) TooDeep(f, node); \
  } while (0)

inline Value Eval(Frame& f, const Expr* e) { return e->eval(f, e); }

// Eval with the two commonest leaves (a bound local, a literal) inline.
inline Value EvalLeafFirst(Frame& f, const Expr* e) {
  if (e->kind == EK::kLiteral) return static_cast<const Literal*>(e)->v;
  if (e->kind == EK::kIdent && static_cast<const Ident*>(e)->scope == Scope::kLocal) {
    const Value& v = f.locals[static_cast<const Ident*>(e)->index];
    // An unbound local falls through to the node's own function, which raises the "referenced
    // before assignment" error.
    if (!v.IsUnbound()) return v;
  }
  return e->eval(f, e);
}

// Values (call arguments, operands), evaluated into a buffer on the stack.
struct ArgBuffer {
  Value* p;
  // Counts the Values constructed so far, and must be raised just after each construction. If the
  // third argument throws, made is 2 and exactly two Values are destroyed, while the raw memory
  // behind them is left alone. The memory comes from alloca in the function that declares the
  // buffer, so the buffer cannot outlive that call.
  size_t made = 0;
  ~ArgBuffer() {
    for (size_t i = 0; i < made; ++i) p[i].~Value();
  }
};

// The value of e without copying it when it is a bound variable or a
// literal; computed values land in tmp. Expressions cannot rebind the
// variables they read (no assignment expressions, no nonlocal), so the
// reference stays valid while a sibling operand is evaluated.
inline const Value& Ref(Frame& f, const Expr* e, Value& tmp) {
  if (e->kind == EK::kIdent) {
    auto* id = static_cast<const Ident*>(e);
    switch (id->scope) {
      case Scope::kLocal: {
        const Value& v = f.locals[id->index];
        if (!v.IsUnbound()) return v;
        break;
      }
      case Scope::kGlobal: {
        const Value& v = f.mod->globals[id->index];
        if (!v.IsUnbound()) return v;
        break;
      }
      case Scope::kPredeclared:
      case Scope::kUniversal: return id->cval;
      // Cell and free variables go through eval and are copied into tmp, so tmp must live as long
      // as the returned reference is used.
      default: break;
    }
  } else if (e->kind == EK::kLiteral) {
    return static_cast<const Literal*>(e)->v;
  }
  tmp = e->eval(f, e);
  return tmp;
}

// ---- names ----

[[noreturn, gnu::noinline]] void Unbound(Frame& f, const Ident* id) {
  // Points the error at the name itself, as f.pos may still hold an earlier node.
  f.pos = id;
  if (id->scope == Scope::kGlobal)
    Throw(std::string(id->file_local ? "local" : "global") + " variable " + id->name + " referenced before assignment");
  Throw("local variable " + id->name + " referenced before assignment");
}

Value EvalLocal(Frame& f, const Expr* e) {
  auto* id = static_cast<const Ident*>(e);
  const Value& v = f.locals[id->index];
  if (v.IsUnbound()) Unbound(f, id);
  return v;
}
// A local that a closure captures lives in a cell, and the slot holds that cell instead of the
// value. Reading through it shows the latest assignment, whether the frame or a closure made it.
Value EvalCell(Frame& f, const Expr* e) {
  auto* id = static_cast<const Ident*>(e);
  const Value& v = f.locals[id->index].as<CellObj>()->v;
  if (v.IsUnbound()) Unbound(f, id);
  return v;
}
// Free variables are the cells that MakeFunction stored in the function object, shared with the
// enclosing function and not copied from it.
Value EvalFree(Frame& f, const Expr* e) {
  auto* id = static_cast<const Ident*>(e);
  const Value& v = f.fn->freevars[id->index].as<CellObj>()->v;
  if (v.IsUnbound()) Unbound(f, id);
  return v;
}
Value EvalGlobal(Frame& f, const Expr* e) {
  auto* id = static_cast<const Ident*>(e);
  const Value& v = f.mod->globals[id->index];
  if (v.IsUnbound()) Unbound(f, id);
  return v;
}
// The identifier already carries its value when the code runs, so neither a lookup nor an unbound
// check is needed.
Value EvalConstName(Frame&, const Expr* e) { return static_cast<const Ident*>(e)->cval; }
Value EvalUndefined(Frame&, const Expr* e) { Throw("undefined: " + static_cast<const Ident*>(e)->name); }
Value EvalLiteral(Frame&, const Expr* e) { return static_cast<const Literal*>(e)->v; }

// For cell and free variables the value goes into the existing cell. Replacing the slot itself
// would cut off the closures that share the cell and leave EvalCell reading a plain value as a
// cell. Predeclared and universal names end in the error.
void Store(Frame& f, const Ident* id, Value v) {
  switch (id->scope) {
    case Scope::kLocal: f.locals[id->index] = std::move(v); return;
    case Scope::kCell: f.locals[id->index].as<CellObj>()->v = std::move(v); return;
    case Scope::kFree: f.fn->freevars[id->index].as<CellObj>()->v = std::move(v); return;
    case Scope::kGlobal: f.mod->globals[id->index] = std::move(v); return;
    default: Throw("cannot assign to " + id->name);
  }
}

// ---- operators ----

// The integer cases every operator is tried with first; false when the
// general operator must run (other types, overflow, negative operands of %
// and //, whose rounding the general one handles).
template <Tok Op>
inline bool IntOp(int64_t x, int64_t y, Value* out) {
  int64_t r;
  if constexpr (Op == Tok::kPlus) {
    if (__builtin_add_overflow(x, y, &r)) return false;
    *out = Value::Int(r);
  } else if constexpr (Op == Tok::kMinus) {
    if (__builtin_sub_overflow(x, y, &r)) return false;
    *out = Value::Int(r);
  } else if constexpr (Op == Tok::kStar) {
    if (__builtin_mul_overflow(x, y, &r)) return false;
    *out = Value::Int(r);
  } else if constexpr (Op == Tok::kPercent) {
    if (y <= 0 || x < 0) return false;
    // Operands that fit 32 bits divide several times faster at that width.
    if (((x | y) >> 32) == 0) {
      *out = Value::Int(static_cast<uint32_t>(x) % static_cast<uint32_t>(y));
    } else {
      *out = Value::Int(x % y);
    }
  } else if constexpr (Op == Tok::kSlashSlash) {
    // C++ division truncates while Starlark rounds down: -7 // 2 is -3 in C++ but -4 in Starlark,
    // so negative operands are turned away. The test on y also keeps zero away from the machine
    // division.
    if (y <= 0 || x < 0) return false;
    // The or of both operands has a high bit set if either one does. For 7 // 2 it is 7, the shift
    // gives 0, and the 32-bit division yields 3.
    if (((x | y) >> 32) == 0) {
      *out = Value::Int(static_cast<uint32_t>(x) / static_cast<uint32_t>(y));
    } else {
      *out = Value::Int(x / y);
    }
  } else if constexpr (Op == Tok::kLt) {
    *out = Value::Bool(x < y);
  } else if constexpr (Op == Tok::kLe) {
    *out = Value::Bool(x <= y);
  } else if constexpr (Op == Tok::kGt) {
    *out = Value::Bool(x > y);
  } else if constexpr (Op == Tok::kGe) {
    *out = Value::Bool(x >= y);
  } else if constexpr (Op == Tok::kEqEq) {
    *out = Value::Bool(x == y);
  } else if constexpr (Op == Tok::kNe) {
    *out = Value::Bool(x != y);
  } else {
    (void)x;
    (void)y;
    (void)r;
    (void)out;
    // Reached by operators with no integer case, such as the kEOF instance that ByOperator falls
    // back to; false sends the caller on to BinaryOp.
    return false;
  }
  return true;
}

// Evaluates the left operand, then the right, and tries the integer case before string
// concatenation and the general operator. Op is fixed at compile time, so the integer case needs
// no switch at run time. The node's own op is still passed to BinaryOp, because several operators
// share the kEOF instance.
template <Tok Op>
Value EvalBinary(Frame& f, const Expr* e) {
  auto* b = static_cast<const BinaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value tx, ty;
  const Value& x = Ref(f, b->x, tx);
  const Value& y = Ref(f, b->y, ty);
  if (x.IsInt() && y.IsInt()) {
    Value r;
    if (IntOp<Op>(x.i(), y.i(), &r)) return r;
  }
  if constexpr (Op == Tok::kPlus) {
    if (x.IsString() && y.IsString()) {
      f.pos = b;
      return Concat(x, y);
    }
  }
  // Set after the operands, whose evaluation moves f.pos, so that an error points at this
  // operator. The integer path above raises no error and leaves the position alone.
  f.pos = b;
  return BinaryOp(b->op, x, y);
}

// An operator whose right operand is an int literal (i + 1, n % 7, x > 0).
template <Tok Op>
Value EvalBinaryIntConst(Frame& f, const Expr* e) {
  auto* b = static_cast<const BinaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value tx;
  const Value& x = Ref(f, b->x, tx);
  // Both the cast and the unchecked y.i() below rely on ExprRunner choosing this function just for
  // an integer literal on the right.
  const Value& y = static_cast<const Literal*>(b->y)->v;
  if (x.IsInt()) {
    Value r;
    if (IntOp<Op>(x.i(), y.i(), &r)) return r;
  }
  f.pos = b;
  return BinaryOp(b->op, x, y);
}

// s % (a, b, ...): the operands formatted from a buffer on the stack, the
// tuple not made.
Value EvalPercentTuple(Frame& f, const Expr* e) {
  auto* b = static_cast<const BinaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value tx;
  const Value& x = Ref(f, b->x, tx);
  // Without a string on the left this is not formatting, so the tuple is built after all and the
  // general operator decides. The right side has not been evaluated yet, so nothing runs twice.
  if (!x.IsString()) {
    Value y = Eval(f, b->y);
    f.pos = b;
    return BinaryOp(b->op, x, y);
  }
  auto* s = static_cast<const SeqExpr*>(b->y);
  // The extra element keeps the size above zero for an empty tuple.
  ArgBuffer items{static_cast<Value*>(alloca(sizeof(Value) * (s->elems.size() + 1)))};
  for (const Expr* el : s->elems) {
    new (&items.p[items.made]) Value(EvalLeafFirst(f, el));
    ++items.made;
  }
  f.pos = b;
  return StringFormatTuple(x.as<StringObj>()->str, Elems(items.p, items.made));
}

// Yields one of the operands, not a bool: 0 and f() gives 0 without calling f, while 2 and 5 gives
// 5.
Value EvalAnd(Frame& f, const Expr* e) {
  auto* b = static_cast<const BinaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value x = Eval(f, b->x);
  if (!TruthOf(x)) return x;
  return Eval(f, b->y);
}

// The mirror of EvalAnd: 3 or f() gives 3 without calling f, while 0 or 5 gives 5.
Value EvalOr(Frame& f, const Expr* e) {
  auto* b = static_cast<const BinaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value x = Eval(f, b->x);
  if (TruthOf(x)) return x;
  return Eval(f, b->y);
}

Value EvalNot(Frame& f, const Expr* e) {
  auto* u = static_cast<const UnaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value t;
  return Value::Bool(!TruthOf(Ref(f, u->x, t)));
}

Value EvalUnary(Frame& f, const Expr* e) {
  auto* u = static_cast<const UnaryExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value x = Eval(f, u->x);
  f.pos = u;
  return UnaryOp(u->op, x);
}

Value EvalCond(Frame& f, const Expr* e) {
  auto* c = static_cast<const CondExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value t;
  return TruthOf(Ref(f, c->cond, t)) ? Eval(f, c->then) : Eval(f, c->els);
}

// A parenthesised expression is stored as a SeqExpr whose first element is the inner expression.
Value EvalParen(Frame& f, const Expr* e) {
  ZELTRA_STACK_CHECK(f, e);
  return Eval(f, static_cast<const SeqExpr*>(e)->elems[0]);
}

// ---- displays ----

std::vector<Value> EvalElems(Frame& f, const SeqExpr* s) {
  std::vector<Value> items;
  items.reserve(s->elems.size());
  for (const Expr* x : s->elems) items.push_back(Eval(f, x));
  return items;
}

Value EvalList(Frame& f, const Expr* e) {
  ZELTRA_STACK_CHECK(f, e);
  return MakeList(EvalElems(f, static_cast<const SeqExpr*>(e)));
}

Value EvalTuple(Frame& f, const Expr* e) {
  ZELTRA_STACK_CHECK(f, e);
  auto* s = static_cast<const SeqExpr*>(e);
  const size_t n = s->elems.size();
  // Checked before the allocation, so a tuple that would exceed the memory limit is refused before
  // it is built or any element is evaluated.
  CheckMemory(Footprint(sizeof(TupleObj) + n * sizeof(Value)));
  TupleObj* t = TupleObj::New(n);
  // Holds the tuple from here on, so that it is released if an element's evaluation throws.
  Value out(t);
  auto items = t->items();
  for (size_t i = 0; i < n; ++i) items[i] = Eval(f, s->elems[i]);
  t->TrackIfNeeded();
  return out;
}

Value EvalDict(Frame& f, const Expr* e) {
  auto* d = static_cast<const DictExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value dict = MakeDict();
  auto* dobj = dict.as<DictObj>();
  for (auto& [k, v] : d->entries) {
    Value kv = Eval(f, k);
    Value vv = Eval(f, v);
    // Hash and duplicate errors are reported at the key, after both key and value have been
    // evaluated. The hash is computed once and serves the lookup and the insertion. A display such
    // as {1: 2, 1: 3} is an error; CompLoop makes no such check for dict comprehensions.
    f.pos = k;
    uint64_t h = HashValue(kv);
    if (dobj->table.Find(kv, h) >= 0) Throw("duplicate key: " + ReprOf(kv));
    DictPutHashed(dobj, kv, h, vv);
  }
  return dict;
}

void Assign(Frame& f, const Expr* lhs, Value v);

// Accepts exactly the kinds that ForEach walks, so the two lists must change together. Callers set
// f.pos first, which makes the error point at the loop and not at something inside the iterable.
void CheckIterable(const Value& v) {
  if (v.IsObj()) {
    switch (v.obj()->type) {
      case ObjType::kList: case ObjType::kTuple: case ObjType::kDict: case ObjType::kSet: case ObjType::kRange:
        return;
      default: break;
    }
  }
  if (v.IsString()) Throw("string value is not iterable");
  Throw(TypeNameOf(v) + " value is not iterable");
}

// Handles clause k and recurses for the rest. In [x * y for x in a if x for y in b] the clauses
// are 0 (for), 1 (if) and 2 (for); at k == 3 the body is evaluated and added to result. A for
// clause recurses once per element, an if clause just when its condition holds.
void CompLoop(Frame& f, const CompExpr* c, size_t k, const Value& result) {
  if (k == c->clauses.size()) {
    if (c->dict) {
      Value key = Eval(f, c->body);
      Value val = Eval(f, c->body2);
      f.pos = c;
      DictPut(result.as<DictObj>(), key, val);
    } else {
      ListPush(result.as<ListObj>(), Eval(f, c->body));
    }
    return;
  }
  ZELTRA_STACK_CHECK(f, c);
  auto& cl = c->clauses[k];
  // An if clause keeps its condition in vars, the field that holds the loop target of a for
  // clause.
  if (!cl.is_for) {
    Value t;
    if (TruthOf(Ref(f, cl.vars, t))) CompLoop(f, c, k + 1, result);
    return;
  }
  Value seq = Eval(f, cl.iter);
  f.pos = c;
  CheckIterable(seq);
  Thread& th = *f.th;
  ForEach(seq, [&](Value v) {
    // A comprehension runs no statements, so its elements are counted here; otherwise a long one
    // would add nothing to the thread's step count.
    if (th.Step()) th.StepSlow();
    Assign(f, cl.vars, std::move(v));
    CompLoop(f, c, k + 1, result);
    return true;
  });
}

Value EvalComp(Frame& f, const Expr* e) {
  auto* c = static_cast<const CompExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value result = c->dict ? MakeDict() : MakeList();
  CompLoop(f, c, 0, result);
  return result;
}

// ---- index, slice, attribute ----

Value EvalIndex(Frame& f, const Expr* e) {
  auto* ix = static_cast<const IndexExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value tx, ti;
  const Value& x = Ref(f, ix->x, tx);
  const Value& i = Ref(f, ix->index, ti);
  f.pos = ix;
  if (x.IsList() && i.IsInt()) {
    auto& items = x.as<ListObj>()->items;
    int64_t k = i.i();
    // Negative indexes count from the end: with 3 items, -1 becomes 2. An index of -4 becomes -1,
    // fails the range check and goes to GetIndex with its original value.
    if (k < 0) k += static_cast<int64_t>(items.size());
    if (k >= 0 && k < static_cast<int64_t>(items.size())) return items[k];
  }
  return GetIndex(x, i);
}

Value EvalSlice(Frame& f, const Expr* e) {
  auto* s = static_cast<const SliceExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value x = Eval(f, s->x);
  // An omitted bound is passed as None, so x[:2] and x[None:2] reach GetSlice with the same
  // arguments.
  Value lo = s->lo ? Eval(f, s->lo) : Value();
  Value hi = s->hi ? Eval(f, s->hi) : Value();
  Value st = s->step ? Eval(f, s->step) : Value();
  f.pos = s;
  return GetSlice(x, lo, hi, st);
}

Value EvalDot(Frame& f, const Expr* e) {
  auto* d = static_cast<const DotExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value t;
  const Value& x = Ref(f, d->x, t);
  f.pos = d;
  return GetAttr(*f.th, x, d->name_val);
}

// ---- functions and calls ----

Value MakeFunction(Frame& f, const FuncDef* cdef) {
  auto* def = const_cast<FuncDef*>(cdef);
  CheckMemory(Footprint(sizeof(FunctionObj)) + Footprint((def->nparams + def->freevars.size()) * sizeof(Value)));
  auto* fn = new FunctionObj(def, f.mod);
  // Takes hold of the function before the defaults are evaluated, since any of them may throw.
  Value fv(fn);
  // Unbound marks a parameter without a default, which BindArgs and CallFunction test for.
  // Defaults are evaluated once, in the defining frame when the function is made, so calls share
  // the same default value.
  fn->defaults.resize(def->nparams, Value::Unbound());
  for (int i = 0; i < def->nparams; ++i)
    if (def->defaults[i]) fn->defaults[i] = Eval(f, def->defaults[i]);
  fn->freevars.reserve(def->freevars.size());
  for (auto& fr : def->freevars) {
    // Copies references to cells, not values. A variable of the directly enclosing function comes
    // from its local slot; one from further out is passed on from the enclosing function's own
    // captures, so a middle function has to capture what its inner function needs.
    if (fr.from_local) {
      fn->freevars.push_back(f.locals[fr.index]);
    } else {
      fn->freevars.push_back(f.fn->freevars[fr.index]);
    }
  }
  fn->Refresh();
  return fv;
}

Value EvalLambda(Frame& f, const Expr* e) { return MakeFunction(f, static_cast<const LambdaExpr*>(e)->fn); }

Value CallFunction(Thread& th, FunctionObj* fn, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                   size_t nkw);

// Runs a built-in. An error it raises itself is prefixed with its name; one
// raised deeper (in a Starlark function it called back into), one already
// naming it, and a cancellation keep their text.
inline Value InvokeNative(Thread& th, NativeFn fn, const Value& recv, const Args& a, const char* name) {
  // Frame and depth are recorded before the call. An error stack longer than this depth shows that
  // the error arose in a function the built-in called back into, and such an error gets no prefix.
  Frame* here = th.frame;
  size_t depth = static_cast<size_t>(th.depth);
  try {
    return fn(th, recv, a, name);
  } catch (EvalException& e) {
    if (th.frame == here && e.stack.size() <= depth && e.msg.rfind(name, 0) != 0 &&
        e.msg.rfind("Starlark computation cancelled", 0) != 0)
      e.msg = std::string(name) + ": " + e.msg;
    // Rethrows the same exception object, which was caught by reference, so the changed message
    // and the recorded stack both travel on.
    throw;
  }
}

// A built-in method called on its receiver; errors raised by the method
// itself carry its name.
Value CallNative(Frame& f, NativeFn fn, const Value& recv, const Value* pos, size_t npos,
                 const std::pair<Value, Value>* kw, size_t nkw, const char* name) {
  Args a{pos, npos, kw, nkw};
  // The keyword check belongs to methods; CallBuiltin leaves it out for built-ins without a
  // receiver.
  if (nkw) CheckMethodKeywords(fn, a, name);
  return InvokeNative(*f.th, fn, recv, a, name);
}

// A built-in function (not a method): errors raised by it carry its name.
Value CallBuiltin(Thread& th, const BuiltinObj* b, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                  size_t nkw) {
  return InvokeNative(th, b->native, b->recv, Args{pos, npos, kw, nkw}, b->name.c_str());
}

inline Value CallAny(Frame& f, const Value& fn, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                     size_t nkw) {
  if (fn.IsObj()) {
    if (fn.obj()->type == ObjType::kFunction) return CallFunction(*f.th, fn.as<FunctionObj>(), pos, npos, kw, nkw);
    if (fn.obj()->type == ObjType::kBuiltin) {
      auto* b = fn.as<BuiltinObj>();
      // A built-in bound to a receiver is left to CallValue, which checks its keywords first. Host
      // values and values that cannot be called go there too, and the latter get their error from
      // it.
      if (b->native && !b->recv.IsObj()) return CallBuiltin(*f.th, b, pos, npos, kw, nkw);
    }
  }
  return CallValue(*f.th, fn, pos, npos, kw, nkw);
}

// Positional arguments, evaluated into a buffer on the stack.
#define ZELTRA_EVAL_ARGS(f, c, buf)                                                      \
  ArgBuffer buf{static_cast<Value*>(alloca(sizeof(Value) * ((c)->args.size() + 1)))};     \
  for (const Arg& arg_ : (c)->args) {                                                     \
    new (&buf.p[buf.made]) Value(EvalLeafFirst(f, arg_.x));                               \
    ++buf.made;                                                                           \
  }

// f(a, b): positional arguments only.
Value EvalCallSimple(Frame& f, const Expr* e) {
  auto* c = static_cast<const CallExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  Value ft;
  const Value& fn = Ref(f, c->fn, ft);
  ZELTRA_EVAL_ARGS(f, c, args);
  // Evaluating the arguments moves f.pos, so it is set just before the call to make errors point
  // at the call.
  f.pos = c;
  return CallAny(f, fn, args.p, args.made, nullptr, 0);
}

// x.name(a, b): a method of a built-in type is called without making the
// bound method value.
Value EvalMethodCall(Frame& f, const Expr* e) {
  auto* c = static_cast<const CallExpr*>(e);
  auto* d = static_cast<const DotExpr*>(c->fn);
  ZELTRA_STACK_CHECK(f, e);
  Value rt;
  const Value& recv = Ref(f, d->x, rt);
  // The methods array was filled before evaluation and is indexed by receiver type: 0 string, 1
  // list, 2 dict, 3 set. EvalCallGeneral uses the same order. A null entry leads to the ordinary
  // attribute lookup below.
  NativeFn method = nullptr;
  if (recv.IsObj()) {
    switch (recv.obj()->type) {
      case ObjType::kString: method = d->methods[0]; break;
      case ObjType::kList: method = d->methods[1]; break;
      case ObjType::kDict: method = d->methods[2]; break;
      case ObjType::kSet: method = d->methods[3]; break;
      default: break;
    }
  }
  if (method) {
    ZELTRA_EVAL_ARGS(f, c, args);
    f.pos = c;
    return CallNative(f, method, recv, args.p, args.made, nullptr, 0, d->name.c_str());
  }
  f.pos = d;
  // The attribute is fetched before the arguments are evaluated, so a failed lookup is reported
  // before any argument runs.
  Value fn = GetAttr(*f.th, recv, d->name_val);
  ZELTRA_EVAL_ARGS(f, c, args);
  f.pos = c;
  return CallAny(f, fn, args.p, args.made, nullptr, 0);
}

std::string FnName(NativeFn m, const char* mname, const Value& fnv) {
  if (m) return mname;
  if (fnv.Is(ObjType::kFunction)) return fnv.as<FunctionObj>()->def->name;
  if (fnv.Is(ObjType::kBuiltin)) return fnv.as<BuiltinObj>()->name;
  return "call";
}

// Any call with keywords, *args or **kwargs.
Value EvalCallGeneral(Frame& f, const Expr* e) {
  auto* c = static_cast<const CallExpr*>(e);
  ZELTRA_STACK_CHECK(f, e);
  // These are used just when an operand has to be computed or looked up; otherwise rp and fp point
  // straight at a variable or literal. If a built-in method is found, fn_tmp stays None, so the
  // code below must test method before it uses fnv.
  Value recv_tmp, fn_tmp;
  const Value* rp = &recv_tmp;
  const Value* fp = &fn_tmp;
  NativeFn method = nullptr;
  const char* mname = nullptr;
  if (c->fn->kind == EK::kDot) {
    auto* d = static_cast<const DotExpr*>(c->fn);
    rp = &Ref(f, d->x, recv_tmp);
    const Value& recv = *rp;
    if (recv.IsObj()) {
      switch (recv.obj()->type) {
        case ObjType::kString: method = d->methods[0]; break;
        case ObjType::kList: method = d->methods[1]; break;
        case ObjType::kDict: method = d->methods[2]; break;
        case ObjType::kSet: method = d->methods[3]; break;
        default: break;
      }
      mname = d->name.c_str();
    }
    if (!method) {
      f.pos = d;
      fn_tmp = GetAttr(*f.th, recv, d->name_val);
    }
  } else {
    fp = &Ref(f, c->fn, fn_tmp);
  }
  const Value& recv = *rp;
  const Value& fnv = *fp;
  ValueVec pos;
  std::vector<std::pair<Value, Value>> kw;
  Scratch kw_room;  // kw beyond the call's own named arguments
  pos.reserve(c->args.size());
  kw.reserve(static_cast<size_t>(c->nnamed));
  for (auto& a : c->args) {
    switch (a.kind) {
      case Arg::kPos: pos.push_back(Eval(f, a.x)); break;
      case Arg::kNamed: kw.emplace_back(a.name, Eval(f, a.x)); break;
      case Arg::kStar: {
        Value v = Eval(f, a.x);
        f.pos = c;
        // Strings are objects too, but they are not iterable, so the accepted kinds are listed one
        // by one.
        if (!v.IsObj() || !(v.IsList() || v.IsTuple() || v.IsDict() || v.Is(ObjType::kSet) || v.Is(ObjType::kRange)))
          Throw("argument after * must be iterable, not " + TypeNameOf(v));
        ValueVec more = ToVector(v);
        pos.append(more);
        break;
      }
      case Arg::kStarStar: {
        Value v = Eval(f, a.x);
        f.pos = c;
        if (!v.IsDict()) Throw("argument after ** must be a mapping, not " + TypeNameOf(v));
        // Room for the case that each entry is added: two named arguments and a dict of five make
        // 7. The size is registered with kw_room before the vector grows.
        const size_t want = kw.size() + v.as<DictObj>()->table.size();
        if (want > kw.capacity()) {
          kw_room.Hold(Footprint(ArrayBytes(want, sizeof(kw[0]))));
          kw.reserve(want);
        }
        for (auto& en : v.as<DictObj>()->table.entries()) {
          if (!en.live) continue;
          if (!en.key.IsString()) Throw("keywords must be strings, not " + TypeNameOf(en.key));
          // For a Starlark function BindArgs detects a repeated keyword, so the search runs just
          // for other callees. With such a callee, g(k=1, **{"k": 2}) is rejected here.
          if (method || !fnv.Is(ObjType::kFunction)) {
            for (auto& existing : kw)
              if (existing.first.StringView() == en.key.StringView())
                Throw(FnName(method, mname, fnv) + ": duplicate keyword arg: " + QuoteString(en.key.StringView()));
          }
          kw.emplace_back(en.key, en.value);
        }
        break;
      }
    }
  }
  f.pos = c;
  if (method) return CallNative(f, method, recv, pos.data(), pos.size(), kw.data(), kw.size(), mname);
  return CallAny(f, fnv, pos.data(), pos.size(), kw.data(), kw.size());
}

// f(a, k=v): positional and named arguments, the names known in advance.
Value EvalCallNamed(Frame& f, const Expr* e) {
  auto* c = static_cast<const CallExpr*>(e);
  // Method lookup by receiver type for calls with keywords is done in EvalCallGeneral, so dotted
  // calls are handed over before anything is evaluated.
  if (c->fn->kind == EK::kDot) return EvalCallGeneral(f, e);
  ZELTRA_STACK_CHECK(f, e);
  Value ft;
  const Value& fn = Ref(f, c->fn, ft);
  size_t n = c->args.size();
  size_t nnamed = static_cast<size_t>(c->nnamed);
  // The sizes rely on nnamed being the exact number of named arguments. For f(1, 2, k=3), n is 3
  // and nnamed 1, giving room for 3 positional Values and 2 pairs, one spare in each buffer so
  // that neither has size zero.
  ArgBuffer pos{static_cast<Value*>(alloca(sizeof(Value) * (n - nnamed + 1)))};
  auto* kw = static_cast<std::pair<Value, Value>*>(alloca(sizeof(std::pair<Value, Value>) * (nnamed + 1)));
  size_t nkw = 0;
  // Does for the keyword pairs what ArgBuffer does for the positional values. It reads the counter
  // through a pointer, so it sees how many pairs exist at the moment of leaving, by return or by
  // exception.
  struct KwCleanup {
    std::pair<Value, Value>* p;
    size_t* n;
    ~KwCleanup() {
      for (size_t i = 0; i < *n; ++i) p[i].~pair();
    }
  } kw_cleanup{kw, &nkw};
  for (const Arg& a : c->args) {
    if (a.kind == Arg::kPos) {
      new (&pos.p[pos.made]) Value(Eval(f, a.x));
      ++pos.made;
    } else {
      new (&kw[nkw]) std::pair<Value, Value>(a.name, Eval(f, a.x));
      ++nkw;
    }
  }
  f.pos = c;
  return CallAny(f, fn, pos.p, pos.made, kw, nkw);
}

// ---- statements ----

[[gnu::always_inline]] inline Flow ExecStmts(Frame& f, const std::vector<Stmt*>& ss) {
  Thread& th = *f.th;
  for (const Stmt* s : ss) {
    // Counts a step per statement. The position is stored just on the slow path, which may raise
    // an error that has to point somewhere.
    if (th.Step()) {
      f.pos = s;
      th.StepSlow();
    }
    Flow fl = s->exec(f, s);
    // Break, continue and return all end the list and go up to the caller: a loop consumes the
    // first two, while a return passes through loops until the function ends.
    if (fl != Flow::kNext) return fl;
  }
  return Flow::kNext;
}

Flow ExecExpr(Frame& f, const Stmt* s) {
  (void)Eval(f, static_cast<const ExprStmt*>(s)->x);
  return Flow::kNext;
}

// Writes the slot directly, without the switch in Store. StmtRunner must not choose it for a
// captured variable, because the assignment would replace the cell in the slot.
Flow ExecAssignLocal(Frame& f, const Stmt* s) {
  auto* a = static_cast<const AssignStmt*>(s);
  f.locals[static_cast<const Ident*>(a->lhs)->index] = Eval(f, a->rhs);
  return Flow::kNext;
}

Flow ExecAssign(Frame& f, const Stmt* s) {
  auto* a = static_cast<const AssignStmt*>(s);
  Assign(f, a->lhs, Eval(f, a->rhs));
  return Flow::kNext;
}

// The value is already computed before any part of the target is evaluated. Sequence targets
// recurse, so a, (b, c) = 1, (2, 3) first binds a to 1 and then unpacks (2, 3) into b and c.
void Assign(Frame& f, const Expr* lhs, Value v) {
  switch (lhs->kind) {
    case EK::kIdent: Store(f, static_cast<const Ident*>(lhs), std::move(v)); return;
    case EK::kParen: Assign(f, static_cast<const SeqExpr*>(lhs)->elems[0], std::move(v)); return;
    case EK::kIndex: {
      auto* ix = static_cast<const IndexExpr*>(lhs);
      Value tx, ti;
      const Value& x = Ref(f, ix->x, tx);
      const Value& i = Ref(f, ix->index, ti);
      f.pos = ix;
      SetIndex(x, i, v);
      return;
    }
    case EK::kDot: {
      auto* d = static_cast<const DotExpr*>(lhs);
      Value x = Eval(f, d->x);
      f.pos = d;
      SetAttr(x, d->name, v);
      return;
    }
    case EK::kList:
    case EK::kTuple: {
      auto* s = static_cast<const SeqExpr*>(lhs);
      f.pos = lhs;
      ZELTRA_STACK_CHECK(f, lhs);
      if (v.IsObj() && v.obj()->type == ObjType::kString) Throw("got string in sequence assignment");
      if (!v.IsObj() || !(v.IsList() || v.IsTuple() || v.IsDict() || v.Is(ObjType::kSet) || v.Is(ObjType::kRange)))
        Throw("got " + TypeNameOf(v) + " in sequence assignment");
      // Takes a copy of the elements before any target is written. With x = [1, 2], the statement
      // x[1], x[0] = x stores the saved 1 and then the saved 2, giving [2, 1]; reading x as it
      // changes would give [1, 1].
      ValueVec items = ToVector(v);
      // Both length checks come before the first assignment, so a mismatch leaves the targets of
      // this sequence untouched.
      if (items.size() > s->elems.size())
        Throw("too many values to unpack (got " + std::to_string(items.size()) + ", want " +
              std::to_string(s->elems.size()) + ")");
      if (items.size() < s->elems.size())
        Throw("too few values to unpack (got " + std::to_string(items.size()) + ", want " +
              std::to_string(s->elems.size()) + ")");
      for (size_t i = 0; i < items.size(); ++i) Assign(f, s->elems[i], std::move(items[i]));
      return;
    }
    default: Throw("cannot assign");
  }
}

Value AugOp(Tok op, const Value& old, const Value& y) {
  if (op == Tok::kPlus && old.IsList()) {
    // list += iterable extends in place.
    CheckMutable(old, "apply += to");
    if (y.IsString() || !y.IsObj()) Throw("unknown binary op: list + " + TypeNameOf(y));
    // The elements are copied out first because y may be the list itself: with l = [1, 2], l += l
    // must give [1, 2, 1, 2] and not insert from storage that is being moved.
    ValueVec items = ToVector(y);
    auto* l = old.as<ListObj>();
    ListRoom(l, items.size());
    l->items.insert(l->items.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    // Hands back the same list, so other references to it see the new elements; the caller then
    // stores it where it already was. Other operand types get their result from BinaryOp.
    return old;
  }
  return BinaryOp(op, old, y);
}

Value LoadName(Frame& f, const Ident* id) { return id->eval(f, id); }

Flow ExecAug(Frame& f, const Stmt* s) {
  auto* a = static_cast<const AssignStmt*>(s);
  const Expr* lhs = a->lhs;
  if (lhs->kind == EK::kIndex) {
    auto* ix = static_cast<const IndexExpr*>(lhs);
    // Container and index are evaluated once and used for both the read and the write, so a[g()]
    // += 1 calls g a single time. The old element is read before the right side runs.
    Value x = Eval(f, ix->x);
    Value i = Eval(f, ix->index);
    f.pos = ix;
    Value old = GetIndex(x, i);
    Value y = Eval(f, a->rhs);
    // Errors of the operator are placed at the statement, those of reading or storing the element
    // at the index expression; hence the position is switched back below.
    f.pos = a;
    Value nv = AugOp(a->op, old, y);
    f.pos = ix;
    SetIndex(x, i, nv);
    return Flow::kNext;
  }
  if (lhs->kind == EK::kDot) {
    auto* d = static_cast<const DotExpr*>(lhs);
    Value x = Eval(f, d->x);
    f.pos = d;
    Value old = GetAttr(*f.th, x, d->name_val);
    Value y = Eval(f, a->rhs);
    f.pos = a;
    SetAttr(x, d->name, AugOp(a->op, old, y));
    return Flow::kNext;
  }
  auto* id = static_cast<const Ident*>(lhs);
  Value old = LoadName(f, id);
  Value y = Eval(f, a->rhs);
  f.pos = a;
  // An int sum is stored directly; on overflow control falls through to AugOp with the operands
  // unchanged.
  if (old.IsInt() && y.IsInt() && a->op == Tok::kPlus) {
    int64_t r;
    if (!__builtin_add_overflow(old.i(), y.i(), &r)) {
      Store(f, id, Value::Int(r));
      return Flow::kNext;
    }
  }
  Value nv = AugOp(a->op, old, y);
  Store(f, id, std::move(nv));
  return Flow::kNext;
}

// x += y, x -= y for a local x: ints in place, anything else as usual.
template <Tok Op>
Flow ExecAugLocal(Frame& f, const Stmt* s) {
  auto* a = static_cast<const AssignStmt*>(s);
  auto* id = static_cast<const Ident*>(a->lhs);
  Value& slot = f.locals[id->index];
  if (slot.IsUnbound()) Unbound(f, id);
  Value t;
  const Value& y = Ref(f, a->rhs, t);
  if (slot.IsInt() && y.IsInt()) {
    Value r;
    if (IntOp<Op>(slot.i(), y.i(), &r)) {
      slot = r;
      return Flow::kNext;
    }
  }
  f.pos = a;
  // y may refer to this very slot, as in x += x, so the result is computed in full before the slot
  // is overwritten.
  Value old = slot;
  slot = AugOp(a->op, old, y);
  return Flow::kNext;
}

Flow ExecDef(Frame& f, const Stmt* s) {
  auto* d = static_cast<const DefStmt*>(s);
  // The function is made before its name is bound. A nested function that calls itself captures
  // the cell while it is still unbound, and Store then fills that same cell.
  Store(f, d->id, MakeFunction(f, d->fn));
  return Flow::kNext;
}

Flow ExecIf(Frame& f, const Stmt* s) {
  // An elif chain is walked, not recursed into: it may be long.
  auto* i = static_cast<const IfStmt*>(s);
  ZELTRA_STACK_CHECK(f, s);
  for (;;) {
    Value t;
    if (TruthOf(Ref(f, i->cond, t))) return ExecStmts(f, i->then);
    if (!i->elif) return ExecStmts(f, i->els);
    // When elif is set, the first statement in els is the next IfStmt of the chain.
    i = static_cast<const IfStmt*>(i->els[0]);
    // The walk bypasses ExecStmts for these nested ifs, so their steps are counted here.
    if (f.th->Step()) {
      f.pos = i;
      f.th->StepSlow();
    }
  }
}

Flow ExecFor(Frame& f, const Stmt* st) {
  auto* s = static_cast<const ForStmt*>(st);
  ZELTRA_STACK_CHECK(f, st);
  // The iterable is held by seq for the whole loop, so the body may rebind the variable it came
  // from without changing what is iterated.
  Value seq = Eval(f, s->iter);
  f.pos = s;
  CheckIterable(seq);
  // Ranges into a local: no values made per iteration.
  if (seq.Is(ObjType::kRange) && s->vars->kind == EK::kIdent &&
      static_cast<const Ident*>(s->vars)->scope == Scope::kLocal) {
    auto* r = seq.as<RangeObj>();
    int64_t n = r->Len();
    int slot = static_cast<const Ident*>(s->vars)->index;
    for (int64_t i = 0; i < n; ++i) {
      // The counter is separate from the variable, so an assignment to the loop variable in the
      // body lasts until the next round and does not change the number of rounds.
      f.locals[slot] = Value::Int(r->At(i));
      Flow fl = ExecStmts(f, s->body);
      if (fl == Flow::kBreak) break;
      if (fl == Flow::kReturn) return fl;
    }
    return Flow::kNext;
  }
  // The callback can just say stop or go on, so a return is carried out through this variable. A
  // break ends here and is reported as normal completion.
  Flow result = Flow::kNext;
  ForEach(seq, [&](Value v) {
    Assign(f, s->vars, std::move(v));
    Flow fl = ExecStmts(f, s->body);
    if (fl == Flow::kBreak) return false;
    if (fl == Flow::kReturn) {
      result = fl;
      return false;
    }
    return true;
  });
  return result;
}

Flow ExecWhile(Frame& f, const Stmt* st) {
  auto* w = static_cast<const WhileStmt*>(st);
  ZELTRA_STACK_CHECK(f, st);
  for (;;) {
    Value t;
    if (!TruthOf(Ref(f, w->cond, t))) break;
    Flow fl = ExecStmts(f, w->body);
    if (fl == Flow::kBreak) break;
    if (fl == Flow::kReturn) return fl;
    // Counts a step per round besides those of the body; a continue reaches this line as well,
    // since it merely ends the body early.
    if (f.th->Step()) {
      f.pos = st;
      f.th->StepSlow();
    }
  }
  return Flow::kNext;
}

Flow ExecReturn(Frame& f, const Stmt* s) {
  auto* r = static_cast<const ReturnStmt*>(s);
  // The value waits in the frame while kReturn unwinds the enclosing statements, and CallFunction
  // moves it out. A bare return gives None.
  f.ret = r->x ? EvalLeafFirst(f, r->x) : Value();
  return Flow::kReturn;
}

Flow ExecBreak(Frame&, const Stmt*) { return Flow::kBreak; }
Flow ExecContinue(Frame&, const Stmt*) { return Flow::kContinue; }
Flow ExecPass(Frame&, const Stmt*) { return Flow::kNext; }

Flow ExecLoad(Frame& f, const Stmt* s) {
  auto* l = static_cast<const LoadStmt*>(s);
  Thread& th = *f.th;
  f.pos = l;
  if (!th.load) Throw("load not implemented by this application");
  auto r = th.load(th, l->module);
  if (!r.ok()) Throw("cannot load " + UserText(l->module) + ": " + r.error().Message());
  // Each pair holds the name to bind and the name in the module: load("m", a="b") looks up b and
  // stores it as a.
  for (auto& [id, orig] : l->names) {
    auto it = r->find(orig);
    if (it == r->end()) {
      f.pos = id;
      // Built just for the error, to suggest the closest name that the module does have.
      std::vector<std::string> names;
      for (auto& [k, v] : *r) names.push_back(k);
      std::string hint = Nearest(orig, names);
      Throw("load: name " + UserText(orig) + " not found in module " + UserText(l->module) +
            (hint.empty() ? "" : " (did you mean " + UserText(hint) + "?)"));
    }
    Store(f, id, it->second);
  }
  return Flow::kNext;
}

// ---- frames ----

struct FrameScope {
  Thread& th;
  Frame* saved;
  // Makes the frame current and counts it. The destructor undoes both on return and on exception,
  // so the thread does not keep a pointer to a frame whose stack memory is gone.
  FrameScope(Thread& t, Frame* f) : th(t), saved(t.frame) {
    t.frame = f;
    ++t.depth;
  }
  ~FrameScope() {
    th.frame = saved;
    --th.depth;
  }
};

// Owns the Values in a call's alloca memory, which nothing else would destroy. It expects p[0] to
// p[n - 1] to be constructed already, and CallFunction declares it before its frame so that the
// slots outlive the frame.
struct LocalsScope {
  Value* p;
  int n;
  const std::vector<int>& cells;
  ~LocalsScope() {
    if (!cells.empty()) {
      // The cells last: closures that refer to themselves through them are
      // released if nothing but this frame holds them.
      for (int i = 0; i < n; ++i)
        if (!p[i].Is(ObjType::kCell)) p[i] = Value();
      CollectCells(p, cells);
    }
    for (int i = 0; i < n; ++i) p[i].~Value();
  }
};

[[noreturn]] void ArgError(FuncDef* d, const std::string& msg) { Throw("function " + d->name + " " + msg); }

// Binds the arguments of a call to the parameter slots: the general case
// (keywords, *args, **kwargs, defaults, errors).
[[gnu::noinline]] void BindArgs(FunctionObj* fn, Value* locals, const Value* pos, size_t npos,
                                const std::pair<Value, Value>* kw, size_t nkw) {
  // Needs every slot to be unbound on entry, because a bound slot is how a doubly given parameter
  // is noticed. The order matters: positional arguments first, then keywords, then defaults for
  // what is left, and last the report of what is still missing.
  FuncDef* d = fn->def;
  int np = d->nparams;
  size_t npositional = static_cast<size_t>(d->npositional);
  if (npos > npositional && !d->has_varargs) {
    if (npositional == 0)
      ArgError(d, "accepts no arguments (" + std::to_string(npos) + " given)");
    ArgError(d, "accepts at most " + std::to_string(npositional) + " positional argument" +
                    (npositional == 1 ? "" : "s") + " (" + std::to_string(npos) + " given)");
  }
  // For def f(a, b, *rest) called as f(1, 2, 3, 4), npositional and take are 2 and rest becomes
  // (3, 4). With two arguments or fewer, npos - take is 0 and rest is an empty tuple.
  size_t take = npos < npositional ? npos : npositional;
  for (size_t i = 0; i < take; ++i) locals[i] = pos[i];
  if (d->has_varargs) locals[d->varargs_slot] = TupleOf(Elems(pos + take, npos - take));
  DictObj* kwdict = nullptr;
  if (d->has_kwargs) {
    locals[d->kwargs_slot] = MakeDict();
    kwdict = locals[d->kwargs_slot].as<DictObj>();
  }
  for (size_t k = 0; k < nkw; ++k) {
    const Value& name = kw[k].first;
    int idx = -1;
    for (int i = 0; i < np; ++i) {
      // Comparing the objects first is a shortcut for names that share one string; equal text in
      // different objects still matches.
      if (d->param_names[i].obj() == name.obj() || d->param_names[i].StringView() == name.StringView()) {
        idx = i;
        break;
      }
    }
    if (idx >= 0) {
      // Raised for f(1, a=2) when a is the first parameter: the positional argument has already
      // filled its slot.
      if (!locals[idx].IsUnbound()) ArgError(d, "got multiple values for parameter " + QuoteString(name.StringView()));
      locals[idx] = kw[k].second;
      continue;
    }
    // A name that matches no parameter is an error unless the function has **kwargs to collect it;
    // there, a second use of the same name is refused as well.
    if (!kwdict) ArgError(d, "got an unexpected keyword argument " + UserText(name.StringView()));
    uint64_t h = HashValue(name);
    if (kwdict->table.Find(name, h) >= 0)
      ArgError(d, "got multiple values for parameter " + QuoteString(name.StringView()));
    DictPutHashed(kwdict, name, h, kw[k].second);
  }
  std::string missing;
  int nmissing = 0;
  for (int i = 0; i < np; ++i) {
    if (!locals[i].IsUnbound()) continue;
    if (!fn->defaults[i].IsUnbound()) {
      locals[i] = fn->defaults[i];
      continue;
    }
    // The old count decides about the comma, so the first name gets none. Missing names are
    // collected to report them together, as in "missing 2 arguments (a, b)".
    if (nmissing++) missing += ", ";
    missing += d->param_names[i].StringView();
  }
  if (nmissing)
    ArgError(d, "missing " + std::to_string(nmissing) + " argument" + (nmissing == 1 ? "" : "s") + " (" + missing + ")");
}

[[noreturn, gnu::noinline]] void CalledRecursively(FuncDef* d) { Throw("function " + d->name + " called recursively"); }
[[noreturn, gnu::noinline]] void RecursionTooDeep() { Throw("maximum recursion depth exceeded"); }

Value CallFunction(Thread& th, FunctionObj* fn, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                   size_t nkw) {
  FuncDef* d = fn->def;
  if (!d->allow_recursion) {
    // Compares definitions, not function objects, so two closures made from the same def count as
    // one function. Walking the whole chain also catches indirect recursion, where f calls g and g
    // calls f.
    for (Frame* f = th.frame; f; f = f->parent)
      if (f->def == d) CalledRecursively(d);
  }
  if (th.depth >= kMaxCallDepth || StackExhausted()) RecursionTooDeep();
  int n = d->nlocals;
  Value* locals = static_cast<Value*>(alloca(sizeof(Value) * (n ? n : 1)));
  // Every slot must be a constructed Value before LocalsScope takes over, since its destructor
  // runs on all n of them even if binding the arguments throws.
  for (int i = 0; i < n; ++i) new (&locals[i]) Value(Value::Unbound());
  LocalsScope ls{locals, n, d->cells};

  const size_t np = static_cast<size_t>(d->nparams);
  // The quick path needs plain parameters and no keywords. For def f(a, b=2) called as f(1), npos
  // is 1, np is 2 and defaults[1] is bound, so the slots become 1 and 2. Other calls, faulty ones
  // included, go to BindArgs.
  if (nkw == 0 && npos <= np && np == static_cast<size_t>(d->npositional) && !d->has_varargs && !d->has_kwargs &&
      (npos == np || !fn->defaults[npos].IsUnbound())) {
    // Positional arguments, the rest from defaults (which, once one is
    // given, all parameters after it have).
    for (size_t i = 0; i < npos; ++i) locals[i] = pos[i];
    for (size_t i = npos; i < np; ++i) locals[i] = fn->defaults[i];
  } else {
    BindArgs(fn, locals, pos, npos, kw, nkw);
  }
  // Runs after binding so that a captured parameter moves its value into the cell. A captured
  // variable not yet assigned becomes a cell holding Unbound, which EvalCell reports when it is
  // read.
  for (int c : d->cells) {
    CheckMemory(Footprint(sizeof(CellObj)));
    auto* cell = new CellObj();
    cell->v = std::move(locals[c]);
    locals[c] = Value(cell);
  }

  Frame fr;
  fr.th = &th;
  fr.parent = th.frame;
  fr.fn = fn;
  fr.def = d;
  fr.mod = fn->module;
  fr.locals = locals;
  fr.pos = nullptr;
  FrameScope scope(th, &fr);
  // Counts the call itself, which matters for a lambda: its body is an expression and adds no
  // statement steps.
  if (th.Step()) th.StepSlow();
  if (d->lambda_body) return Eval(fr, d->lambda_body);
  ExecStmts(fr, d->body);
  // Without a return statement fr.ret keeps its initial value, so running off the end needs no
  // special case.
  return std::move(fr.ret);
}

// ---- linking ----

template <template <Tok> class Pick>
auto ByOperator(Tok op) -> decltype(Pick<Tok::kPlus>::fn) {
  // Turns an operator known at link time into a template instance, so this switch runs once per
  // node and not at each evaluation.
  switch (op) {
    case Tok::kPlus: return Pick<Tok::kPlus>::fn;
    case Tok::kMinus: return Pick<Tok::kMinus>::fn;
    case Tok::kStar: return Pick<Tok::kStar>::fn;
    case Tok::kPercent: return Pick<Tok::kPercent>::fn;
    case Tok::kSlashSlash: return Pick<Tok::kSlashSlash>::fn;
    case Tok::kLt: return Pick<Tok::kLt>::fn;
    case Tok::kLe: return Pick<Tok::kLe>::fn;
    case Tok::kGt: return Pick<Tok::kGt>::fn;
    case Tok::kGe: return Pick<Tok::kGe>::fn;
    case Tok::kEqEq: return Pick<Tok::kEqEq>::fn;
    case Tok::kNe: return Pick<Tok::kNe>::fn;
    default: return Pick<Tok::kEOF>::fn;  // no integer case: the general operator
  }
}
template <Tok Op>
struct PickBinary {
  static constexpr EvalFn fn = &EvalBinary<Op>;
};
template <Tok Op>
struct PickBinaryIntConst {
  static constexpr EvalFn fn = &EvalBinaryIntConst<Op>;
};

EvalFn ExprRunner(const Expr* e) {
  switch (e->kind) {
    case EK::kIdent:
      // The choice depends on the scope that Resolve assigned, which is why Compile links last.
      switch (static_cast<const Ident*>(e)->scope) {
        case Scope::kLocal: return EvalLocal;
        case Scope::kCell: return EvalCell;
        case Scope::kFree: return EvalFree;
        case Scope::kGlobal: return EvalGlobal;
        case Scope::kPredeclared:
        case Scope::kUniversal: return EvalConstName;
        default: return EvalUndefined;
      }
    case EK::kLiteral: return EvalLiteral;
    case EK::kUnary: return static_cast<const UnaryExpr*>(e)->op == Tok::kNot ? EvalNot : EvalUnary;
    case EK::kBinary: {
      auto* b = static_cast<const BinaryExpr*>(e);
      // Tested before the tuple case and the plain one, so n % 7 gets the integer-literal version.
      // EvalBinaryIntConst depends on this exact condition.
      if (b->y->kind == EK::kLiteral && static_cast<const Literal*>(b->y)->v.IsInt())
        return ByOperator<PickBinaryIntConst>(b->op);
      // Applies to a tuple written in place; if the right side is a variable that holds a tuple,
      // the general operator does the formatting.
      if (b->op == Tok::kPercent && b->y->kind == EK::kTuple) return EvalPercentTuple;
      return ByOperator<PickBinary>(b->op);
    }
    case EK::kAnd: return EvalAnd;
    case EK::kOr: return EvalOr;
    case EK::kCond: return EvalCond;
    case EK::kList: return EvalList;
    case EK::kTuple: return EvalTuple;
    case EK::kDict: return EvalDict;
    case EK::kComp: return EvalComp;
    case EK::kIndex: return EvalIndex;
    case EK::kSlice: return EvalSlice;
    case EK::kDot: return EvalDot;
    case EK::kCall: {
      auto* c = static_cast<const CallExpr*>(e);
      if (c->simple) return c->fn->kind == EK::kDot ? EvalMethodCall : EvalCallSimple;
      for (const Arg& a : c->args)
        if (a.kind == Arg::kStar || a.kind == Arg::kStarStar) return EvalCallGeneral;
      return EvalCallNamed;
    }
    case EK::kLambda: return EvalLambda;
    case EK::kParen: return EvalParen;
  }
  // A new expression kind needs its own case above, because EvalUndefined treats its node as an
  // Ident.
  return EvalUndefined;
}

ExecFn StmtRunner(const Stmt* s) {
  switch (s->kind) {
    case SK::kExpr: return ExecExpr;
    case SK::kAssign: {
      auto* a = static_cast<const AssignStmt*>(s);
      if (a->lhs->kind == EK::kIdent && static_cast<const Ident*>(a->lhs)->scope == Scope::kLocal) return ExecAssignLocal;
      return ExecAssign;
    }
    case SK::kAugAssign: {
      auto* a = static_cast<const AssignStmt*>(s);
      // Restricted to plain locals because ExecAugLocal writes the slot directly; captured and
      // global variables go through Store in ExecAug.
      if (a->lhs->kind == EK::kIdent && static_cast<const Ident*>(a->lhs)->scope == Scope::kLocal) {
        if (a->op == Tok::kPlus) return ExecAugLocal<Tok::kPlus>;
        if (a->op == Tok::kMinus) return ExecAugLocal<Tok::kMinus>;
      }
      return ExecAug;
    }
    case SK::kDef: return ExecDef;
    case SK::kIf: return ExecIf;
    case SK::kFor: return ExecFor;
    case SK::kWhile: return ExecWhile;
    case SK::kReturn: return ExecReturn;
    case SK::kBreak: return ExecBreak;
    case SK::kContinue: return ExecContinue;
    case SK::kPass: return ExecPass;
    case SK::kLoad: return ExecLoad;
  }
  return ExecPass;
}

}  // namespace

// Has to run after name resolution and before execution: Eval and ExecStmts call the stored
// pointers without testing them.
void Link(File& file) {
  // Every node is in the file's list: no walk over the tree is needed.
  for (auto& n : file.nodes) {
    if (auto* e = dynamic_cast<Expr*>(n.get())) {
      e->eval = ExprRunner(e);
    } else if (auto* s = dynamic_cast<Stmt*>(n.get())) {
      s->exec = StmtRunner(s);
    }
  }
}

Value CallValue(Thread& th, const Value& fn, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                size_t nkw) {
  if (fn.IsObj()) {
    switch (fn.obj()->type) {
      case ObjType::kFunction: return CallFunction(th, fn.as<FunctionObj>(), pos, npos, kw, nkw);
      case ObjType::kBuiltin: {
        auto* b = fn.as<BuiltinObj>();
        Args a{pos, npos, kw, nkw};
        if (b->native) {
          if (b->recv.IsObj()) CheckMethodKeywords(b->native, a, b->name.c_str());
          return InvokeNative(th, b->native, b->recv, a, b->name.c_str());
        }
        return b->host(th, a);
      }
      case ObjType::kHost: {
        auto* h = static_cast<HostValue*>(fn.obj());
        // A host value that is not callable leaves the switch and gets the same error as any other
        // value that cannot be called.
        if (!h->CallableHost()) break;
        Result<Value> r = h->CallHost(th, Args{pos, npos, kw, nkw});
        // The host's error is kept as the cause, so that code receiving the final Error can still
        // reach the original.
        if (!r.ok()) ThrowWithCause(r.error().Message(), r.error());
        return std::move(r).value();
      }
      default: break;
    }
  }
  Throw("invalid call of non-function (" + TypeNameOf(fn) + ")");
}

// ---------------- API ----------------

static Error ToError(const EvalException& e) {
  EvalError ee;
  ee.message = e.msg;
  ee.stack = e.stack;
  return Error::WithPayload(e.msg, std::move(ee), e.cause);
}

// Gives the position twice: in the text, as in "a.star:3:5: message", and as separate fields in
// the payload for callers that need the numbers.
static Error ToError(const SyntaxException& e, const std::string& file) {
  SyntaxError se;
  se.file = file;
  se.line = e.pos.line;
  se.col = e.pos.col;
  se.message = e.msg;
  std::string text = file + ":" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) + ": " + e.msg;
  return Error::WithPayload(text, std::move(se));
}

static Error OutOfMemory() { return Error::New("out of memory"); }

// The border between exceptions inside the evaluator and Error values outside. By the time a
// handler runs, the scopes opened in body have restored the thread's frame and depth. A
// length_error, thrown when a container is asked for an impossible size, counts as lack of memory.
// The empty Error means success and tests as false.
static Error RunProtected(Thread& th, const std::function<void()>& body) {
  EntryScope entry(&th);
  try {
    body();
  } catch (EvalException& e) {
    return ToError(e);
  } catch (std::bad_alloc&) {
    return OutOfMemory();
  } catch (std::length_error&) {
    return OutOfMemory();
  }
  return Error();
}

namespace {

// The reference to a module held by the call that loads or checks it.
struct ModuleHandle {
  Module* m = new Module();
  ModuleHandle() { HoldModule(m); }
  ~ModuleHandle() { ReleaseModule(m); }
  // A copy would release the module a second time, so copying is ruled out.
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;
};

// Parses and resolves into the module; a syntax error comes back as an Error.
Error Compile(Module* mod, std::string_view filename, std::string_view source, const StringDict& predeclared,
              const FileOptions& options) {
  try {
    mod->file = Parse(filename, source, mod);
    Resolve(*mod->file, predeclared, options);
    Link(*mod->file);
  } catch (SyntaxException& e) {
    return ToError(e, std::string(filename));
  } catch (EvalException& e) {
    return ToError(e);
  } catch (std::bad_alloc&) {
    return OutOfMemory();
  } catch (std::length_error&) {
    return OutOfMemory();
  }
  return Error();
}

}  // namespace

// Compiles the source, runs its top level in a frame of its own, and returns the globals that were
// bound. On failure the caller gets just the error. With freeze the module is frozen before its
// globals are handed out; without it the thread keeps the module for later.
Result<StringDict> ExecFile(Thread& thread, std::string_view filename, std::string_view source,
                            const StringDict& predeclared, const FileOptions& options, bool freeze) {
  EntryScope entry(&thread);
  try {
    ModuleHandle handle;
    Module* mod = handle.m;
    mod->options = options;
    if (Error err = Compile(mod, filename, source, predeclared, options)) return err;
    // Unbound lets EvalGlobal report a global that is read before its assignment has run.
    mod->globals.assign(mod->file->nglobals, Value::Unbound());
    FuncDef* top = mod->file->toplevel;
    struct Loading {
      // Modules can nest, as a load may call ExecFile again, so the outer one is remembered and
      // put back.
      Module* outer = tl_loading_module;
      explicit Loading(Module* m) { tl_loading_module = m; }
      ~Loading() { tl_loading_module = outer; }
    };
    // Optional so that it can be ended by hand right after the run, before the module is frozen,
    // while an exception still restores the outer module.
    std::optional<Loading> loading(std::in_place, mod);
    Error err = RunProtected(thread, [&] {
      CheckMemory(Footprint(sizeof(FunctionObj)));
      Value fnv(new FunctionObj(top, mod));
      int n = top->nlocals;
      std::vector<Value> locals(n, Value::Unbound());
      // Captured top-level locals get their cells up front, as CallFunction does for functions,
      // because closures copy the cell out of the slot.
      for (int c : top->cells) {
        CheckMemory(Footprint(sizeof(CellObj)));
        auto* cell = new CellObj();
        cell->v = Value::Unbound();
        locals[c] = Value(cell);
      }
      Frame fr;
      fr.th = &thread;
      // Links the module to the frame that loaded it, so the recursion check in CallFunction also
      // sees callers on the far side of a load.
      fr.parent = thread.frame;
      fr.fn = fnv.as<FunctionObj>();
      fr.def = top;
      fr.mod = mod;
      fr.locals = locals.data();
      FrameScope scope(thread, &fr);
      ExecStmts(fr, mod->file->stmts);
    });
    loading.reset();
    if (err || freeze) {
      // A failed file's globals are frozen too: they and its functions refer
      // to each other, and as one group they are released together.
      FreezeModule(mod);
      if (err) return err;
    } else {
      // Makes room now so that the push_back below cannot throw after HoldModule, which would
      // leave a hold that nobody releases.
      thread.unfrozen_modules.reserve(thread.unfrozen_modules.size() + 1);
    }
    StringDict out;
    for (size_t i = 0; i < mod->globals.size(); ++i) {
      // A global whose assignment did not run, say in an if branch not taken, is left out of the
      // result.
      if (mod->globals[i].IsUnbound()) continue;
      out[mod->file->global_names[i]] = mod->globals[i];
    }
    if (!freeze) {
      // The handle gives up its hold on return, so the thread takes one of its own to keep the
      // unfrozen module alive.
      HoldModule(mod);
      thread.unfrozen_modules.push_back(mod);
    }
    return out;
  } catch (EvalException& e) {
    return ToError(e);
  } catch (std::bad_alloc&) {
    return OutOfMemory();
  } catch (std::length_error&) {
    return OutOfMemory();
  }
}

// Stops after parsing, resolving and linking: no statement runs, so it needs no thread, and the
// module is released on return. An empty Error means the file compiled.
Error CheckFile(std::string_view filename, std::string_view source, const StringDict& predeclared,
                const FileOptions& options) {
  EntryScope entry(nullptr);
  try {
    ModuleHandle handle;
    return Compile(handle.m, filename, source, predeclared, options);
  } catch (std::bad_alloc&) {
    return OutOfMemory();
  }
}

// May be re-entered from a built-in that a script is running. The thread's frames are then still
// in place, so recursion and depth checks count the outer calls too. Script errors come back as an
// Error and do not unwind the built-in.
Result<Value> Call(Thread& thread, const Value& fn, const std::vector<Value>& args,
                   const std::vector<std::pair<std::string, Value>>& kwargs) {
  Value out;
  Error err = RunProtected(thread, [&] {
    std::vector<std::pair<Value, Value>> kw;
    // Keyword names must be string Values, since BindArgs compares them with the parameter names.
    for (auto& [k, v] : kwargs) kw.emplace_back(Intern(k), v);
    if (thread.Step()) thread.StepSlow();
    out = CallValue(thread, fn, args.data(), args.size(), kw.data(), kw.size());
  });
  if (err) return err;
  return out;
}

}  // namespace zeltra::starlark
