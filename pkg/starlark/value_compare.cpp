// Value model: type names, truth, hashing, equality and ordering.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

// ---------------- type names, truth ----------------

std::string TypeNameOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kUnbound: return "unbound";
    case Kind::kObj: break;
  }
  switch (v.obj()->type) {
    case ObjType::kString: return "string";
    case ObjType::kBytes: return "bytes";
    case ObjType::kList: return "list";
    case ObjType::kTuple: return "tuple";
    case ObjType::kDict: return "dict";
    case ObjType::kSet: return "set";
    case ObjType::kFunction: return "function";
    case ObjType::kBuiltin: return "builtin_function_or_method";
    case ObjType::kRange: return "range";
    case ObjType::kCell: return "cell";
    case ObjType::kHost: return static_cast<HostValue*>(v.obj())->Type();
  }
  return "?";
}

std::string Value::TypeName() const { return TypeNameOf(*this); }
std::string Value::Str() const {
  EntryScope scope(nullptr);
  return StrOf(*this);
}
std::string Value::Repr() const {
  EntryScope scope(nullptr);
  return ReprOf(*this);
}
bool Value::Truth() const { return TruthOf(*this); }
void Value::Freeze() const {
  EntryScope scope(nullptr);
  FreezeValue(*this);
}
bool Value::Callable() const { return IsCallable(*this); }
std::string_view Value::StringView() const {
  if (!IsString()) return {};
  return as<StringObj>()->str;
}

bool TruthOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNone: return false;
    case Kind::kBool: return v.b();
    case Kind::kInt: return v.i() != 0;
    case Kind::kFloat: return v.f() != 0;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  switch (v.obj()->type) {
    case ObjType::kString: return !v.as<StringObj>()->str.empty();
    case ObjType::kBytes: return !v.as<BytesObj>()->str.empty();
    case ObjType::kList: return !v.as<ListObj>()->items.empty();
    case ObjType::kTuple: return v.as<TupleObj>()->size() != 0;
    case ObjType::kDict: return v.as<DictObj>()->table.size() > 0;
    case ObjType::kSet: return v.as<SetObj>()->table.size() > 0;
    case ObjType::kRange: return v.as<RangeObj>()->Len() > 0;
    case ObjType::kHost: return static_cast<HostValue*>(v.obj())->Truth();
    default: return true;
  }
}

errors::Result<Value> HostValue::CallHost(Thread&, const Args&) {
  return errors::Error::New("invalid call of non-function (" + Type() + ")");
}

bool IsCallable(const Value& v) {
  if (!v.IsObj()) return false;
  auto t = v.obj()->type;
  if (t == ObjType::kFunction || t == ObjType::kBuiltin) return true;
  if (t == ObjType::kHost) return static_cast<HostValue*>(v.obj())->CallableHost();
  return false;
}

// ---------------- hashing ----------------

static uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Eight bytes per step: strings are hashed once each (the hash is cached),
// but keys made in a loop are all new strings.
static uint64_t HashBytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xc2b2ae3d27d4eb4fULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ (w * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
  }
  return Mix(h);
}

uint64_t StringHash(const StringObj* s) {
  if (!s->hashed) {
    s->hash = HashBytes(s->str);
    s->hashed = true;
  }
  return s->hash;
}

void CheckHashable(const Value& v) { (void)HashValue(v); }

// 2^63: the floats in [-2^63, 2^63) are the ones an int64 can hold whole.
constexpr double kTwoTo63 = 9223372036854775808.0;

static uint64_t HashAt(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNone: return 0x9e3779b97f4a7c15ULL;
    case Kind::kBool: return v.b() ? Mix(1) : Mix(0);
    case Kind::kInt: return Mix(static_cast<uint64_t>(v.i()));
    case Kind::kFloat: {
      double d = v.f();
      if (std::isnan(d)) return 0x7ff8;
      // A whole float equal to an int hashes as that int, so that the two
      // find each other as keys.
      if (d == std::floor(d) && d >= -kTwoTo63 && d < kTwoTo63)
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return Mix(bits);
    }
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  switch (o->type) {
    case ObjType::kString: return StringHash(static_cast<StringObj*>(o));
    case ObjType::kBytes: return HashBytes(static_cast<BytesObj*>(o)->str) ^ 0x55;
    case ObjType::kTuple: {
      if (depth >= kMaxDepth || StackExhausted()) Throw("hash exceeded maximum recursion depth");
      uint64_t h = 0x345678;
      for (auto& e : static_cast<TupleObj*>(o)->items()) h = Mix(h ^ HashAt(e, depth + 1)) + 0x9e37;
      return h;
    }
    case ObjType::kFunction: case ObjType::kBuiltin:
      return Mix(reinterpret_cast<uintptr_t>(o));
    case ObjType::kHost: {
      uint64_t h = 0;
      std::string why;
      if (!static_cast<HostValue*>(o)->Hash(&h, &why)) Throw(why);
      return h;
    }
    case ObjType::kRange: Throw("unhashable: range");
    default: Throw("unhashable type: " + TypeNameOf(v));
  }
}

uint64_t HashValue(const Value& v) {
  if (v.IsString()) return StringHash(v.as<StringObj>());
  return HashAt(v, 0);
}

// ---------------- equality and ordering ----------------


static int CmpDouble(double a, double b) {
  // NaN sorts after everything and equals itself (total order).
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an && bn ? 0 : an ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

static int CmpIntFloat(int64_t i, double f) {
  if (std::isnan(f)) return -1;
  // Past the ints' range a float is converted to none of them (the
  // conversion would be undefined): it lies beyond every one.
  if (f >= kTwoTo63) return -1;
  if (f < -kTwoTo63) return 1;
  double fi = std::floor(f);
  int64_t k = static_cast<int64_t>(fi);
  if (i < k) return -1;
  if (i > k) return 1;
  return fi < f ? -1 : 0;
}

[[noreturn]] static void TooDeepToCompare() { Throw("comparison exceeded maximum recursion depth"); }

bool EqualValues(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind()) {
    if (a.IsInt() && b.IsFloat()) return CmpIntFloat(a.i(), b.f()) == 0 && !std::isnan(b.f());
    if (a.IsFloat() && b.IsInt()) return CmpIntFloat(b.i(), a.f()) == 0 && !std::isnan(a.f());
    return false;
  }
  switch (a.kind()) {
    case Kind::kNone: return true;
    case Kind::kBool: return a.b() == b.b();
    case Kind::kInt: return a.i() == b.i();
    case Kind::kFloat: return CmpDouble(a.f(), b.f()) == 0;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* x = a.obj();
  Object* y = b.obj();
  if (x == y && x->type != ObjType::kList && x->type != ObjType::kTuple && x->type != ObjType::kDict) return true;
  if (x->type != y->type) return false;
  switch (x->type) {
    case ObjType::kString: return SameText(static_cast<StringObj*>(x)->str, static_cast<StringObj*>(y)->str);
    case ObjType::kBytes: return static_cast<BytesObj*>(x)->str == static_cast<BytesObj*>(y)->str;
    case ObjType::kList:
    case ObjType::kTuple: {
      Elems xs = x->type == ObjType::kList ? Elems(static_cast<ListObj*>(x)->items) : static_cast<TupleObj*>(x)->items();
      Elems ys = y->type == ObjType::kList ? Elems(static_cast<ListObj*>(y)->items) : static_cast<TupleObj*>(y)->items();
      if (xs.size() != ys.size()) return false;
      if (depth >= kMaxDepth || StackExhausted()) TooDeepToCompare();
      for (size_t i = 0; i < xs.size(); ++i)
        if (!EqualValues(xs[i], ys[i], depth + 1)) return false;
      return true;
    }
    case ObjType::kDict: {
      auto& xt = static_cast<DictObj*>(x)->table;
      auto& yt = static_cast<DictObj*>(y)->table;
      if (xt.size() != yt.size()) return false;
      if (depth >= kMaxDepth || StackExhausted()) TooDeepToCompare();
      for (auto& e : xt.entries()) {
        if (!e.live) continue;
        int64_t f = yt.Find(e.key, e.hash);
        if (f < 0 || !EqualValues(e.value, yt.entries()[f].value, depth + 1)) return false;
      }
      return true;
    }
    case ObjType::kSet: {
      auto& xt = static_cast<SetObj*>(x)->table;
      auto& yt = static_cast<SetObj*>(y)->table;
      if (xt.size() != yt.size()) return false;
      for (auto& e : xt.entries())
        if (e.live && yt.Find(e.key, e.hash) < 0) return false;
      return true;
    }
    case ObjType::kRange: {
      auto* r = static_cast<RangeObj*>(x);
      auto* s = static_cast<RangeObj*>(y);
      int64_t n = r->Len();
      if (n != s->Len()) return false;
      if (n == 0) return true;
      if (r->start != s->start) return false;
      return n == 1 || r->step == s->step;
    }
    default: return false;
  }
}

static std::string OpText(Tok op) { return TokName(op); }

int CompareValues(const Value& a, const Value& b, Tok op, int depth) {
  if (a.IsInt() && b.IsInt()) return a.i() < b.i() ? -1 : a.i() > b.i();
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) {
    if (a.IsFloat() && b.IsFloat()) return CmpDouble(a.f(), b.f());
    if (a.IsInt()) return CmpIntFloat(a.i(), b.f());
    return -CmpIntFloat(b.i(), a.f());
  }
  std::string ta = TypeNameOf(a);
  std::string tb = TypeNameOf(b);
  if (a.kind() == b.kind()) {
    if (a.IsBool()) return static_cast<int>(a.b()) - static_cast<int>(b.b());
    if (a.IsObj() && a.obj()->type == b.obj()->type) {
      switch (a.obj()->type) {
        case ObjType::kString: {
          int c = a.as<StringObj>()->str.compare(b.as<StringObj>()->str);
          return c < 0 ? -1 : c > 0;
        }
        case ObjType::kBytes: {
          int c = a.as<BytesObj>()->str.compare(b.as<BytesObj>()->str);
          return c < 0 ? -1 : c > 0;
        }
        case ObjType::kList:
        case ObjType::kTuple: {
          Elems xs = ElemsOf(a);
          Elems ys = ElemsOf(b);
          size_t n = std::min(xs.size(), ys.size());
          if (n > 0 && (depth >= kMaxDepth || StackExhausted())) TooDeepToCompare();
          for (size_t i = 0; i < n; ++i) {
            if (!EqualValues(xs[i], ys[i], depth + 1)) return CompareValues(xs[i], ys[i], op, depth + 1);
          }
          return xs.size() < ys.size() ? -1 : xs.size() > ys.size();
        }
        default: break;
      }
    }
    Throw(ta + " " + OpText(op) + " " + tb + " not implemented");
  }
  Throw(ta + " " + OpText(op) + " " + tb + " not implemented");
}

bool Compare(Tok op, const Value& a, const Value& b) {
  switch (op) {
    case Tok::kEqEq: return EqualValues(a, b);
    case Tok::kNe: return !EqualValues(a, b);
    default: break;
  }
  int c = CompareValues(a, b, op);
  switch (op) {
    case Tok::kLt: return c < 0;
    case Tok::kLe: return c <= 0;
    case Tok::kGt: return c > 0;
    case Tok::kGe: return c >= 0;
    default: return false;
  }
}

}  // namespace zeltra::starlark
