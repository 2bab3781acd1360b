// Tree-walking evaluator over resolved syntax, threads and the public API.
#include <alloca.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

thread_local constinit Thread* tl_thread = nullptr;
thread_local constinit const char* tl_stack_floor = nullptr;

namespace {
constexpr int kMaxCallDepth = 2000;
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
    const char* floor = stackguard::Floor(kStackReserve);
    if (floor == nullptr) {
      const char* here = static_cast<const char*>(__builtin_frame_address(0));
      floor = here - kUnknownStackRoom;
    }
    tl_stack_floor = floor;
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

static Error ToError(const EvalException& e) {
  EvalError ee;
  ee.message = e.msg;
  ee.stack = e.stack;
  return Error::WithPayload(e.msg, std::move(ee), e.cause);
}

static Error ToError(const SyntaxException& e, const std::string& file) {
  SyntaxError se;
  se.file = file;
  se.line = e.pos.line;
  se.col = e.pos.col;
  se.message = e.msg;
  std::string text = file + ":" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) + ": " + e.msg;
  return Error::WithPayload(text, std::move(se));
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

// ---------------- evaluator ----------------

namespace {

enum class Flow { kNext, kBreak, kContinue, kReturn };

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
void ForEach(Thread& th, const Value& seq, F&& fn) {
  if (seq.IsObj()) {
    switch (seq.obj()->type) {
      case ObjType::kList: {
        IterGuard g(seq);
        auto* l = seq.as<ListObj>();
        for (size_t i = 0; i < l->items.size(); ++i) {
          Value v = l->items[i];
          if (!fn(std::move(v))) return;
        }
        return;
      }
      case ObjType::kTuple: {
        auto* t = seq.as<TupleObj>();
        for (size_t i = 0; i < t->items.size(); ++i)
          if (!fn(Value(t->items[i]))) return;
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
          if (!t.entries()[i].live) continue;
          Value k = t.entries()[i].key;
          if (!fn(std::move(k))) return;
        }
        return;
      }
      default: break;
    }
  }
  (void)th;
  ToVector(seq);  // throws the "not iterable" error
}

// Out of stack: the interpreter's error, raised where the nesting went too deep.
[[noreturn, gnu::noinline, gnu::cold]] void TooDeep(Frame& f, const Node* at) {
  f.pos = at;
  Throw("maximum recursion depth exceeded");
}

class Evaluator {
 public:
  explicit Evaluator(Thread& th) : th_(th) {}

  Value Eval(Frame& f, Expr* e) {
    if (StackExhausted()) TooDeep(f, e);
    switch (e->kind) {
      case EK::kIdent: return LoadIdent(f, static_cast<Ident*>(e));
      case EK::kLiteral: return static_cast<Literal*>(e)->v;
      case EK::kParen: return Eval(f, static_cast<SeqExpr*>(e)->elems[0]);
      case EK::kBinary: {
        auto* b = static_cast<BinaryExpr*>(e);
        Value tx, ty;
        const Value& x = EvalRef(f, b->x, tx);
        const Value& y = EvalRef(f, b->y, ty);
        if (x.IsInt() && y.IsInt()) {
          int64_t r;
          switch (b->op) {
            case Tok::kPlus:
              if (!__builtin_add_overflow(x.i(), y.i(), &r)) return Value::Int(r);
              break;
            case Tok::kMinus:
              if (!__builtin_sub_overflow(x.i(), y.i(), &r)) return Value::Int(r);
              break;
            case Tok::kStar:
              if (!__builtin_mul_overflow(x.i(), y.i(), &r)) return Value::Int(r);
              break;
            case Tok::kPercent:
              if (y.i() > 0 && x.i() >= 0) return Value::Int(x.i() % y.i());
              break;
            case Tok::kSlashSlash:
              if (y.i() > 0 && x.i() >= 0) return Value::Int(x.i() / y.i());
              break;
            case Tok::kLt: return Value::Bool(x.i() < y.i());
            case Tok::kLe: return Value::Bool(x.i() <= y.i());
            case Tok::kGt: return Value::Bool(x.i() > y.i());
            case Tok::kGe: return Value::Bool(x.i() >= y.i());
            case Tok::kEqEq: return Value::Bool(x.i() == y.i());
            case Tok::kNe: return Value::Bool(x.i() != y.i());
            default: break;
          }
        }
        f.pos = b;
        return BinaryOp(b->op, x, y);
      }
      case EK::kAnd: {
        auto* b = static_cast<BinaryExpr*>(e);
        Value x = Eval(f, b->x);
        if (!TruthOf(x)) return x;
        return Eval(f, b->y);
      }
      case EK::kOr: {
        auto* b = static_cast<BinaryExpr*>(e);
        Value x = Eval(f, b->x);
        if (TruthOf(x)) return x;
        return Eval(f, b->y);
      }
      case EK::kUnary: {
        auto* u = static_cast<UnaryExpr*>(e);
        Value x = Eval(f, u->x);
        f.pos = u;
        return UnaryOp(u->op, x);
      }
      case EK::kCond: {
        auto* c = static_cast<CondExpr*>(e);
        return TruthOf(Eval(f, c->cond)) ? Eval(f, c->then) : Eval(f, c->els);
      }
      case EK::kList: {
        auto* s = static_cast<SeqExpr*>(e);
        std::vector<Value> items;
        items.reserve(s->elems.size());
        for (auto* x : s->elems) items.push_back(Eval(f, x));
        return MakeList(std::move(items));
      }
      case EK::kTuple: {
        auto* s = static_cast<SeqExpr*>(e);
        std::vector<Value> items;
        items.reserve(s->elems.size());
        for (auto* x : s->elems) items.push_back(Eval(f, x));
        return MakeTuple(std::move(items));
      }
      case EK::kDict: {
        auto* d = static_cast<DictExpr*>(e);
        Value dict = MakeDict();
        auto* dobj = dict.as<DictObj>();
        for (auto& [k, v] : d->entries) {
          Value kv = Eval(f, k);
          Value vv = Eval(f, v);
          f.pos = k;
          uint64_t h = HashValue(kv);
          if (dobj->table.Find(kv, h) >= 0) Throw("duplicate key: " + ReprOf(kv));
          DictPutHashed(dobj, kv, h, vv);
        }
        return dict;
      }
      case EK::kComp: return EvalComp(f, static_cast<CompExpr*>(e));
      case EK::kIndex: {
        auto* ix = static_cast<IndexExpr*>(e);
        Value tx, ti;
        const Value& x = EvalRef(f, ix->x, tx);
        const Value& i = EvalRef(f, ix->index, ti);
        f.pos = ix;
        if (x.IsList() && i.IsInt()) {
          auto& items = x.as<ListObj>()->items;
          int64_t k = i.i();
          if (k < 0) k += static_cast<int64_t>(items.size());
          if (k >= 0 && k < static_cast<int64_t>(items.size())) return items[k];
        }
        return GetIndex(x, i);
      }
      case EK::kSlice: {
        auto* s = static_cast<SliceExpr*>(e);
        Value x = Eval(f, s->x);
        Value lo = s->lo ? Eval(f, s->lo) : Value();
        Value hi = s->hi ? Eval(f, s->hi) : Value();
        Value st = s->step ? Eval(f, s->step) : Value();
        f.pos = s;
        return GetSlice(x, lo, hi, st);
      }
      case EK::kDot: {
        auto* d = static_cast<DotExpr*>(e);
        Value x = Eval(f, d->x);
        f.pos = d;
        return GetAttr(th_, x, d->name_val);
      }
      case EK::kCall: return EvalCall(f, static_cast<CallExpr*>(e));
      case EK::kLambda: return MakeFunction(f, static_cast<LambdaExpr*>(e)->fn);
    }
    Throw("unexpected expression");
  }

  // The value of e without copying it when it is a bound variable or a
  // literal; computed values land in tmp. Expressions cannot rebind the
  // variables they read (no assignment expressions, no nonlocal), so the
  // reference stays valid while the sibling operand is evaluated.
  const Value& EvalRef(Frame& f, Expr* e, Value& tmp) {
    if (e->kind == EK::kIdent) {
      auto* id = static_cast<Ident*>(e);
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
        default: break;
      }
    } else if (e->kind == EK::kLiteral) {
      return static_cast<Literal*>(e)->v;
    }
    tmp = Eval(f, e);
    return tmp;
  }

  Value LoadIdent(Frame& f, Ident* id) {
    switch (id->scope) {
      case Scope::kLocal: {
        const Value& v = f.locals[id->index];
        if (v.IsUnbound()) {
          f.pos = id;
          Throw("local variable " + id->name + " referenced before assignment");
        }
        return v;
      }
      case Scope::kCell: {
        const Value& v = f.locals[id->index].as<CellObj>()->v;
        if (v.IsUnbound()) {
          f.pos = id;
          Throw("local variable " + id->name + " referenced before assignment");
        }
        return v;
      }
      case Scope::kFree: {
        const Value& v = f.fn->freevars[id->index].as<CellObj>()->v;
        if (v.IsUnbound()) {
          f.pos = id;
          Throw("local variable " + id->name + " referenced before assignment");
        }
        return v;
      }
      case Scope::kGlobal: {
        const Value& v = f.mod->globals[id->index];
        if (v.IsUnbound()) {
          f.pos = id;
          Throw(std::string(id->file_local ? "local" : "global") + " variable " + id->name +
                " referenced before assignment");
        }
        return v;
      }
      case Scope::kPredeclared:
      case Scope::kUniversal: return id->cval;
      default: Throw("undefined: " + id->name);
    }
  }

  void StoreIdent(Frame& f, Ident* id, Value v) {
    switch (id->scope) {
      case Scope::kLocal: f.locals[id->index] = std::move(v); return;
      case Scope::kCell: f.locals[id->index].as<CellObj>()->v = std::move(v); return;
      case Scope::kFree: f.fn->freevars[id->index].as<CellObj>()->v = std::move(v); return;
      case Scope::kGlobal: f.mod->globals[id->index] = std::move(v); return;
      default: Throw("cannot assign to " + id->name);
    }
  }

  void Assign(Frame& f, Expr* lhs, Value v) {
    switch (lhs->kind) {
      case EK::kIdent: StoreIdent(f, static_cast<Ident*>(lhs), std::move(v)); return;
      case EK::kParen: Assign(f, static_cast<SeqExpr*>(lhs)->elems[0], std::move(v)); return;
      case EK::kIndex: {
        auto* ix = static_cast<IndexExpr*>(lhs);
        Value tx, ti;
        const Value& x = EvalRef(f, ix->x, tx);
        const Value& i = EvalRef(f, ix->index, ti);
        f.pos = ix;
        SetIndex(x, i, v);
        return;
      }
      case EK::kDot: {
        auto* d = static_cast<DotExpr*>(lhs);
        Value x = Eval(f, d->x);
        f.pos = d;
        SetAttr(x, d->name, v);
        return;
      }
      case EK::kList:
      case EK::kTuple: {
        auto* s = static_cast<SeqExpr*>(lhs);
        f.pos = lhs;
        if (StackExhausted()) TooDeep(f, lhs);
        if (v.IsObj() && v.obj()->type == ObjType::kString) Throw("got string in sequence assignment");
        if (!v.IsObj() || !(v.IsList() || v.IsTuple() || v.IsDict() || v.Is(ObjType::kSet) || v.Is(ObjType::kRange)))
          Throw("got " + std::string(TypeNameOf(v)) + " in sequence assignment");
        std::vector<Value> items = ToVector(v);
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

  Value EvalComp(Frame& f, CompExpr* c) {
    Value result = c->dict ? MakeDict() : MakeList();
    CompLoop(f, c, 0, result);
    return result;
  }

  void CompLoop(Frame& f, CompExpr* c, size_t k, const Value& result) {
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
    if (StackExhausted()) TooDeep(f, c);
    auto& cl = c->clauses[k];
    if (!cl.is_for) {
      if (TruthOf(Eval(f, cl.vars))) CompLoop(f, c, k + 1, result);
      return;
    }
    Value seq = Eval(f, cl.iter);
    f.pos = c;
    CheckIterable(seq);
    ForEach(th_, seq, [&](Value v) {
      if (th_.Step()) th_.StepSlow();
      Assign(f, cl.vars, std::move(v));
      CompLoop(f, c, k + 1, result);
      return true;
    });
  }

  void CheckIterable(const Value& v) {
    if (v.IsObj()) {
      switch (v.obj()->type) {
        case ObjType::kList: case ObjType::kTuple: case ObjType::kDict: case ObjType::kSet: case ObjType::kRange:
          return;
        default: break;
      }
    }
    if (v.IsString()) Throw("string value is not iterable");
    Throw(std::string(TypeNameOf(v)) + " value is not iterable");
  }

  Value MakeFunction(Frame& f, FuncDef* def) {
    CheckMemory(Footprint(sizeof(FunctionObj)) + Footprint((def->nparams + def->freevars.size()) * sizeof(Value)));
    auto* fn = new FunctionObj(def, f.mod);
    Value fv(fn);
    fn->defaults.resize(def->nparams, Value::Unbound());
    for (int i = 0; i < def->nparams; ++i)
      if (def->defaults[i]) fn->defaults[i] = Eval(f, def->defaults[i]);
    fn->freevars.reserve(def->freevars.size());
    for (auto& fr : def->freevars) {
      if (fr.from_local) {
        fn->freevars.push_back(f.locals[fr.index]);
      } else {
        fn->freevars.push_back(f.fn->freevars[fr.index]);
      }
    }
    fn->Refresh();
    return fv;
  }

  Value EvalCall(Frame& f, CallExpr* c) {
    // Method call fast path: x.name(args) on built-in types.
    // Receiver and callee are read in place when they are variables: the
    // arguments cannot rebind them.
    Value recv_tmp, fn_tmp;
    const Value* rp = &recv_tmp;
    const Value* fp = &fn_tmp;
    NativeFn method = nullptr;
    const char* mname = nullptr;
    if (c->fn->kind == EK::kDot) {
      auto* d = static_cast<DotExpr*>(c->fn);
      rp = &EvalRef(f, d->x, recv_tmp);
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
        fn_tmp = GetAttr(th_, recv, d->name_val);
      }
    } else {
      fp = &EvalRef(f, c->fn, fn_tmp);
    }
    const Value& recv = *rp;
    const Value& fnv = *fp;
    size_t n = c->args.size();
    if (c->simple) {
      Value* pos = static_cast<Value*>(alloca(sizeof(Value) * (n ? n : 1)));
      size_t made = 0;
      struct Cleanup {
        Value* p;
        size_t* m;
        ~Cleanup() {
          for (size_t i = 0; i < *m; ++i) p[i].~Value();
        }
      } cleanup{pos, &made};
      for (size_t i = 0; i < n; ++i) {
        new (&pos[i]) Value(Eval(f, c->args[i].x));
        ++made;
      }
      f.pos = c;
      if (method) return CallNative(method, recv, pos, n, nullptr, 0, mname);
      return CallValue(th_, fnv, pos, n, nullptr, 0);
    }
    std::vector<Value> pos;
    std::vector<std::pair<Value, Value>> kw;
    for (auto& a : c->args) {
      switch (a.kind) {
        case Arg::kPos: pos.push_back(Eval(f, a.x)); break;
        case Arg::kNamed: kw.emplace_back(a.name, Eval(f, a.x)); break;
        case Arg::kStar: {
          Value v = Eval(f, a.x);
          f.pos = c;
          if (!v.IsObj() || !(v.IsList() || v.IsTuple() || v.IsDict() || v.Is(ObjType::kSet) || v.Is(ObjType::kRange)))
            Throw("argument after * must be iterable, not " + std::string(TypeNameOf(v)));
          for (auto& e : ToVector(v)) pos.push_back(std::move(e));
          break;
        }
        case Arg::kStarStar: {
          Value v = Eval(f, a.x);
          f.pos = c;
          if (!v.IsDict()) Throw("argument after ** must be a mapping, not " + std::string(TypeNameOf(v)));
          for (auto& e : v.as<DictObj>()->table.entries()) {
            if (!e.live) continue;
            if (!e.key.IsString()) Throw("keywords must be strings, not " + std::string(TypeNameOf(e.key)));
            if (method || !fnv.Is(ObjType::kFunction)) {
              for (auto& existing : kw)
                if (existing.first.StringView() == e.key.StringView())
                  Throw(FnName(method, mname, fnv) + ": duplicate keyword arg: " + QuoteString(e.key.StringView()));
            }
            kw.emplace_back(e.key, e.value);
          }
          break;
        }
      }
    }
    f.pos = c;
    if (method) return CallNative(method, recv, pos.data(), pos.size(), kw.data(), kw.size(), mname);
    return CallValue(th_, fnv, pos.data(), pos.size(), kw.data(), kw.size());
  }

  static std::string FnName(NativeFn m, const char* mname, const Value& fnv) {
    if (m) return mname;
    if (fnv.Is(ObjType::kFunction)) return fnv.as<FunctionObj>()->def->name;
    if (fnv.Is(ObjType::kBuiltin)) return fnv.as<BuiltinObj>()->name;
    return "call";
  }

  Value CallNative(NativeFn fn, const Value& recv, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                   size_t nkw, const char* name) {
    Args a{pos, npos, kw, nkw};
    CheckMethodKeywords(fn, a, name);
    Frame* here = th_.frame;
    try {
      return fn(th_, recv, a, name);
    } catch (EvalException& e) {
      // Errors raised by the built-in itself carry its name.
      if (th_.frame == here && e.msg.rfind(name, 0) != 0 && e.msg.rfind("Starlark computation cancelled", 0) != 0) {
        bool nested = e.stack.size() > static_cast<size_t>(th_.depth);
        if (!nested) e.msg = std::string(name) + ": " + e.msg;
      }
      throw;
    }
  }

  // ---- statements ----

  Flow ExecStmts(Frame& f, const std::vector<Stmt*>& ss) {
    for (Stmt* s : ss) {
      Flow fl = Exec(f, s);
      if (fl != Flow::kNext) return fl;
    }
    return Flow::kNext;
  }

  Flow Exec(Frame& f, Stmt* s) {
    if (th_.Step()) {
      f.pos = s;
      th_.StepSlow();
    }
    switch (s->kind) {
      case SK::kExpr:
        Eval(f, static_cast<ExprStmt*>(s)->x);
        return Flow::kNext;
      case SK::kAssign: {
        auto* a = static_cast<AssignStmt*>(s);
        Value v = Eval(f, a->rhs);
        if (a->lhs->kind == EK::kIdent && static_cast<Ident*>(a->lhs)->scope == Scope::kLocal) {
          f.locals[static_cast<Ident*>(a->lhs)->index] = std::move(v);
          return Flow::kNext;
        }
        Assign(f, a->lhs, std::move(v));
        return Flow::kNext;
      }
      case SK::kAugAssign: ExecAug(f, static_cast<AssignStmt*>(s)); return Flow::kNext;
      case SK::kDef: {
        auto* d = static_cast<DefStmt*>(s);
        StoreIdent(f, d->id, MakeFunction(f, d->fn));
        return Flow::kNext;
      }
      case SK::kIf: {
        // An elif chain is walked, not recursed into: it may be long.
        auto* i = static_cast<IfStmt*>(s);
        if (StackExhausted()) TooDeep(f, s);
        for (;;) {
          if (TruthOf(Eval(f, i->cond))) return ExecStmts(f, i->then);
          if (!i->elif) return ExecStmts(f, i->els);
          i = static_cast<IfStmt*>(i->els[0]);
          if (th_.Step()) {
            f.pos = i;
            th_.StepSlow();
          }
        }
      }
      case SK::kFor:
        if (StackExhausted()) TooDeep(f, s);
        return ExecFor(f, static_cast<ForStmt*>(s));
      case SK::kWhile: {
        if (StackExhausted()) TooDeep(f, s);
        auto* w = static_cast<WhileStmt*>(s);
        while (TruthOf(Eval(f, w->cond))) {
          Flow fl = ExecStmts(f, w->body);
          if (fl == Flow::kBreak) break;
          if (fl == Flow::kReturn) return fl;
          if (th_.Step()) {
            f.pos = s;
            th_.StepSlow();
          }
        }
        return Flow::kNext;
      }
      case SK::kReturn: {
        auto* r = static_cast<ReturnStmt*>(s);
        f.ret = r->x ? Eval(f, r->x) : Value();
        return Flow::kReturn;
      }
      case SK::kBreak: return Flow::kBreak;
      case SK::kContinue: return Flow::kContinue;
      case SK::kPass: return Flow::kNext;
      case SK::kLoad: ExecLoad(f, static_cast<LoadStmt*>(s)); return Flow::kNext;
    }
    return Flow::kNext;
  }

  void ExecLoad(Frame& f, LoadStmt* l) {
    f.pos = l;
    if (!th_.load) Throw("load not implemented by this application");
    auto r = th_.load(th_, l->module);
    if (!r.ok()) Throw("cannot load " + UserText(l->module) + ": " + r.error().Message());
    for (auto& [id, orig] : l->names) {
      auto it = r->find(orig);
      if (it == r->end()) {
        f.pos = id;
        std::vector<std::string> names;
        for (auto& [k, v] : *r) names.push_back(k);
        std::string hint = Nearest(orig, names);
        Throw("load: name " + UserText(orig) + " not found in module " + UserText(l->module) +
              (hint.empty() ? "" : " (did you mean " + UserText(hint) + "?)"));
      }
      StoreIdent(f, id, it->second);
    }
  }

  void ExecAug(Frame& f, AssignStmt* a) {
    Expr* lhs = a->lhs;
    if (lhs->kind == EK::kIndex) {
      auto* ix = static_cast<IndexExpr*>(lhs);
      Value x = Eval(f, ix->x);
      Value i = Eval(f, ix->index);
      f.pos = ix;
      Value old = GetIndex(x, i);
      Value y = Eval(f, a->rhs);
      f.pos = a;
      Value nv = AugOp(a->op, old, y);
      f.pos = ix;
      SetIndex(x, i, nv);
      return;
    }
    if (lhs->kind == EK::kDot) {
      auto* d = static_cast<DotExpr*>(lhs);
      Value x = Eval(f, d->x);
      f.pos = d;
      Value old = GetAttr(th_, x, d->name_val);
      Value y = Eval(f, a->rhs);
      f.pos = a;
      SetAttr(x, d->name, AugOp(a->op, old, y));
      return;
    }
    auto* id = static_cast<Ident*>(lhs);
    Value old = LoadIdent(f, id);
    Value y = Eval(f, a->rhs);
    f.pos = a;
    if (old.IsInt() && y.IsInt() && a->op == Tok::kPlus) {
      int64_t r;
      if (!__builtin_add_overflow(old.i(), y.i(), &r)) {
        StoreIdent(f, id, Value::Int(r));
        return;
      }
    }
    Value nv = AugOp(a->op, old, y);
    StoreIdent(f, id, std::move(nv));
  }

  Value AugOp(Tok op, const Value& old, const Value& y) {
    if (op == Tok::kPlus && old.IsList()) {
      // list += iterable extends in place.
      CheckMutable(old, "apply += to");
      if (y.IsString() || !y.IsObj())
        Throw("unknown binary op: list + " + std::string(TypeNameOf(y)));
      std::vector<Value> items = ToVector(y);
      auto* l = old.as<ListObj>();
      CheckMemory(Footprint((l->items.size() + items.size()) * sizeof(Value)));
      l->items.insert(l->items.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      l->Refresh();
      return old;
    }
    return BinaryOp(op, old, y);
  }

  Flow ExecFor(Frame& f, ForStmt* s) {
    Value seq = Eval(f, s->iter);
    f.pos = s;
    CheckIterable(seq);
    Flow result = Flow::kNext;
    // Fast paths for ranges into a local.
    if (seq.Is(ObjType::kRange) && s->vars->kind == EK::kIdent &&
        static_cast<Ident*>(s->vars)->scope == Scope::kLocal) {
      auto* r = seq.as<RangeObj>();
      int64_t n = r->Len();
      int slot = static_cast<Ident*>(s->vars)->index;
      for (int64_t i = 0; i < n; ++i) {
        f.locals[slot] = Value::Int(r->At(i));
        Flow fl = ExecStmts(f, s->body);
        if (fl == Flow::kBreak) break;
        if (fl == Flow::kReturn) return fl;
      }
      return Flow::kNext;
    }
    ForEach(th_, seq, [&](Value v) {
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

 private:
  Thread& th_;
};

struct FrameScope {
  Thread& th;
  Frame* saved;
  FrameScope(Thread& t, Frame* f) : th(t), saved(t.frame) {
    t.frame = f;
    ++t.depth;
  }
  ~FrameScope() {
    th.frame = saved;
    --th.depth;
  }
};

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
  FuncDef* d = fn->def;
  int np = d->nparams;
  size_t npositional = static_cast<size_t>(d->npositional);
  if (npos > npositional && !d->has_varargs) {
    if (npositional == 0)
      ArgError(d, "accepts no arguments (" + std::to_string(npos) + " given)");
    ArgError(d, "accepts at most " + std::to_string(npositional) + " positional argument" +
                    (npositional == 1 ? "" : "s") + " (" + std::to_string(npos) + " given)");
  }
  size_t take = npos < npositional ? npos : npositional;
  for (size_t i = 0; i < take; ++i) locals[i] = pos[i];
  if (d->has_varargs) {
    std::vector<Value> rest(pos + take, pos + npos);
    locals[d->varargs_slot] = MakeTuple(std::move(rest));
  }
  DictObj* kwdict = nullptr;
  if (d->has_kwargs) {
    locals[d->kwargs_slot] = MakeDict();
    kwdict = locals[d->kwargs_slot].as<DictObj>();
  }
  for (size_t k = 0; k < nkw; ++k) {
    const Value& name = kw[k].first;
    int idx = -1;
    for (int i = 0; i < np; ++i) {
      if (d->param_names[i].obj() == name.obj() || d->param_names[i].StringView() == name.StringView()) {
        idx = i;
        break;
      }
    }
    if (idx >= 0) {
      if (!locals[idx].IsUnbound()) ArgError(d, "got multiple values for parameter " + QuoteString(name.StringView()));
      locals[idx] = kw[k].second;
      continue;
    }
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
    if (nmissing++) missing += ", ";
    missing += d->param_names[i].StringView();
  }
  if (nmissing)
    ArgError(d, "missing " + std::to_string(nmissing) + " argument" + (nmissing == 1 ? "" : "s") + " (" + missing + ")");
}

Value CallFunction(Thread& th, FunctionObj* fn, const Value* pos, size_t npos, const std::pair<Value, Value>* kw,
                   size_t nkw) {
  FuncDef* d = fn->def;
  if (!fn->module->options.allow_recursion) {
    for (Frame* f = th.frame; f; f = f->parent)
      if (f->def == d) Throw("function " + d->name + " called recursively");
  }
  if (th.depth >= kMaxCallDepth || StackExhausted()) Throw("maximum recursion depth exceeded");
  int n = d->nlocals;
  Value* locals = static_cast<Value*>(alloca(sizeof(Value) * (n ? n : 1)));
  for (int i = 0; i < n; ++i) new (&locals[i]) Value(Value::Unbound());
  LocalsScope ls{locals, n, d->cells};

  if (nkw == 0 && npos == static_cast<size_t>(d->nparams) && npos == static_cast<size_t>(d->npositional) &&
      !d->has_varargs && !d->has_kwargs) {
    // Every parameter given by position.
    for (size_t i = 0; i < npos; ++i) locals[i] = pos[i];
  } else {
    BindArgs(fn, locals, pos, npos, kw, nkw);
  }
  for (int c : d->cells) {
    CheckMemory(Footprint(sizeof(CellObj)));
    auto* cell = new CellObj();
    cell->v = std::move(locals[c]);
    locals[c] = Value(cell);
  }

  Frame fr;
  fr.parent = th.frame;
  fr.fn = fn;
  fr.def = d;
  fr.mod = fn->module;
  fr.locals = locals;
  fr.pos = nullptr;
  FrameScope scope(th, &fr);
  if (th.Step()) th.StepSlow();
  Evaluator ev(th);
  if (d->lambda_body) return ev.Eval(fr, d->lambda_body);
  ev.ExecStmts(fr, d->body);
  return std::move(fr.ret);
}

}  // namespace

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
          Frame* here = th.frame;
          size_t depth = static_cast<size_t>(th.depth);
          try {
            return b->native(th, b->recv, a, b->name.c_str());
          } catch (EvalException& e) {
            if (th.frame == here && e.stack.size() <= depth && e.msg.rfind(b->name, 0) != 0 &&
                e.msg.rfind("Starlark computation cancelled", 0) != 0)
              e.msg = b->name + ": " + e.msg;
            throw;
          }
        }
        return b->host(th, a);
      }
      default: break;
    }
  }
  Throw("invalid call of non-function (" + std::string(TypeNameOf(fn)) + ")");
}

// ---------------- API ----------------

static Error OutOfMemory() { return Error::New("out of memory"); }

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
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;
};

// Parses and resolves into the module; a syntax error comes back as an Error.
Error Compile(Module* mod, std::string_view filename, std::string_view source, const StringDict& predeclared,
              const FileOptions& options) {
  try {
    mod->file = Parse(filename, source, mod);
    Resolve(*mod->file, predeclared, options);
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

Result<StringDict> ExecFile(Thread& thread, std::string_view filename, std::string_view source,
                            const StringDict& predeclared, const FileOptions& options, bool freeze) {
  EntryScope entry(&thread);
  try {
    ModuleHandle handle;
    Module* mod = handle.m;
    mod->options = options;
    if (Error err = Compile(mod, filename, source, predeclared, options)) return err;
    mod->globals.assign(mod->file->nglobals, Value::Unbound());
    FuncDef* top = mod->file->toplevel;
    struct Loading {
      Module* outer = tl_loading_module;
      explicit Loading(Module* m) { tl_loading_module = m; }
      ~Loading() { tl_loading_module = outer; }
    };
    std::optional<Loading> loading(std::in_place, mod);
    Error err = RunProtected(thread, [&] {
      CheckMemory(Footprint(sizeof(FunctionObj)));
      Value fnv(new FunctionObj(top, mod));
      int n = top->nlocals;
      std::vector<Value> locals(n, Value::Unbound());
      for (int c : top->cells) {
        CheckMemory(Footprint(sizeof(CellObj)));
        auto* cell = new CellObj();
        cell->v = Value::Unbound();
        locals[c] = Value(cell);
      }
      Frame fr;
      fr.parent = thread.frame;
      fr.fn = fnv.as<FunctionObj>();
      fr.def = top;
      fr.mod = mod;
      fr.locals = locals.data();
      FrameScope scope(thread, &fr);
      Evaluator ev(thread);
      ev.ExecStmts(fr, mod->file->stmts);
    });
    loading.reset();
    if (err || freeze) {
      // A failed file's globals are frozen too: they and its functions refer
      // to each other, and as one group they are released together.
      FreezeModule(mod);
      if (err) return err;
    } else {
      thread.unfrozen_modules.reserve(thread.unfrozen_modules.size() + 1);
    }
    StringDict out;
    for (size_t i = 0; i < mod->globals.size(); ++i) {
      if (mod->globals[i].IsUnbound()) continue;
      out[mod->file->global_names[i]] = mod->globals[i];
    }
    if (!freeze) {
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

Result<Value> Call(Thread& thread, const Value& fn, const std::vector<Value>& args,
                   const std::vector<std::pair<std::string, Value>>& kwargs) {
  Value out;
  Error err = RunProtected(thread, [&] {
    std::vector<std::pair<Value, Value>> kw;
    for (auto& [k, v] : kwargs) kw.emplace_back(Intern(k), v);
    if (thread.Step()) thread.StepSlow();
    out = CallValue(thread, fn, args.data(), args.size(), kw.data(), kw.size());
  });
  if (err) return err;
  return out;
}

}  // namespace zeltra::starlark
