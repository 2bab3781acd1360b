// Value model: arithmetic operators and container operations (index, slice, membership).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

// ---------------- arithmetic ----------------

static int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == 0) Throw("floored division by zero");
  if (a == INT64_MIN && b == -1) Throw("integer overflow");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

static int64_t FloorMod(int64_t a, int64_t b) {
  if (b == 0) Throw("integer modulo by zero");
  if (b == -1) return 0;
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

static double ToFloat(const Value& v) {
  return v.IsInt() ? static_cast<double>(v.i()) : v.f();
}

[[noreturn]] static void Unknown(Tok op, const Value& a, const Value& b) {
  Throw("unknown binary op: " + std::string(TypeNameOf(a)) + " " + TokName(op) + " " + std::string(TypeNameOf(b)));
}

static Value Repeat(const Value& seq, int64_t n) {
  if (n < 0) n = 0;
  // The result's room is charged as it is reserved.
  auto check = [&](size_t elem) {
    if (n > INT32_MAX) Throw("repeat count " + std::to_string(n) + " too large");
    if (elem == 0 || n == 0) return;
    if (static_cast<uint64_t>(n) > (uint64_t{1} << 31) / elem)
      Throw("excessive repeat (" + std::to_string(elem) + " * " + std::to_string(n) + " elements)");
  };
  if (seq.IsString() || seq.Is(ObjType::kBytes)) {
    const bool bytes = !seq.IsString();
    auto& s = bytes ? seq.as<BytesObj>()->str : seq.as<StringObj>()->str;
    check(s.size());
    TextBuf out;
    out.reserve(s.size() * n);
    for (int64_t i = 0; i < n; ++i) out += s;
    return bytes ? out.TakeBytes() : out.TakeString();
  }
  Elems items = ElemsOf(seq);
  check(items.size());
  ValueVec out;
  out.reserve(items.size() * n);
  for (int64_t i = 0; i < n; ++i) out.append(items);
  return seq.IsList() ? out.TakeList() : out.TakeTuple();
}

static bool IsSeq(const Value& v) {
  return v.IsString() || v.IsList() || v.IsTuple() || v.Is(ObjType::kBytes);
}

Value Concat(const Value& a, const Value& b) {
  auto& x = a.as<StringObj>()->str;
  auto& y = b.as<StringObj>()->str;
  CheckMemory(Footprint(sizeof(StringObj)) + Footprint(x.size() + y.size() + 1));  // before allocating
  return Value(new StringObj(x, y));
}

Value BinaryOp(Tok op, const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) {
    int64_t x = a.i(), y = b.i(), r;
    switch (op) {
      case Tok::kPlus:
        if (__builtin_add_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kMinus:
        if (__builtin_sub_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kStar:
        if (__builtin_mul_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kSlash:
        if (y == 0) Throw("floating-point division by zero");
        return Value::Float(static_cast<double>(x) / static_cast<double>(y));
      case Tok::kSlashSlash: return Value::Int(FloorDiv(x, y));
      case Tok::kPercent: return Value::Int(FloorMod(x, y));
      case Tok::kAmp: return Value::Int(x & y);
      case Tok::kPipe: return Value::Int(x | y);
      case Tok::kCaret: return Value::Int(x ^ y);
      case Tok::kLtLt:
        if (y < 0) Throw("negative shift count: " + std::to_string(y));
        if (y >= 512) Throw("shift count too large: " + std::to_string(y));
        if (x == 0) return Value::Int(0);
        if (y >= 63 || (x > 0 ? (x > (INT64_MAX >> y)) : (x < (INT64_MIN >> y)))) Throw("integer overflow");
        return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(x) << y));
      case Tok::kGtGt:
        if (y < 0) Throw("negative shift count: " + std::to_string(y));
        if (y >= 512) Throw("shift count too large: " + std::to_string(y));
        return Value::Int(y >= 63 ? (x < 0 ? -1 : 0) : x >> y);
      default: break;
    }
  }
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) {
    double x = ToFloat(a), y = ToFloat(b);
    switch (op) {
      case Tok::kPlus: return Value::Float(x + y);
      case Tok::kMinus: return Value::Float(x - y);
      case Tok::kStar: return Value::Float(x * y);
      case Tok::kSlash:
        if (y == 0) Throw("floating-point division by zero");
        return Value::Float(x / y);
      case Tok::kSlashSlash:
        if (y == 0) Throw("floored division by zero");
        return Value::Float(std::floor(x / y));
      case Tok::kPercent: {
        if (y == 0) Throw("floating-point modulo by zero");
        double r = std::fmod(x, y);
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return Value::Float(r);
      }
      case Tok::kEqEq: case Tok::kNe: case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe:
        return Value::Bool(Compare(op, a, b));
      default: Unknown(op, a, b);
    }
  }
  switch (op) {
    case Tok::kPlus:
      if (a.IsString() && b.IsString()) return Concat(a, b);
      if (a.Is(ObjType::kBytes) && b.Is(ObjType::kBytes)) {
        TextBuf out;
        out.reserve(a.as<BytesObj>()->str.size() + b.as<BytesObj>()->str.size());
        out += a.as<BytesObj>()->str;
        out += b.as<BytesObj>()->str;
        return out.TakeBytes();
      }
      if ((a.IsList() && b.IsList()) || (a.IsTuple() && b.IsTuple())) {
        Elems x = ElemsOf(a);
        Elems y = ElemsOf(b);
        ValueVec out;
        out.reserve(x.size() + y.size());
        out.append(x);
        out.append(y);
        return a.IsList() ? out.TakeList() : out.TakeTuple();
      }
      break;
    case Tok::kStar:
      if (IsSeq(a) && b.IsInt()) return Repeat(a, b.i());
      if (a.IsInt() && IsSeq(b)) return Repeat(b, a.i());
      break;
    case Tok::kPercent:
      if (a.IsString()) return StringFormat(a.as<StringObj>()->str, b);
      break;
    case Tok::kPipe:
      if (a.IsDict() && b.IsDict()) {
        Value d = MakeDict();
        for (auto& e : a.as<DictObj>()->table.entries())
          if (e.live) DictPut(d.as<DictObj>(), e.key, e.value);
        for (auto& e : b.as<DictObj>()->table.entries())
          if (e.live) DictPut(d.as<DictObj>(), e.key, e.value);
        return d;
      }
      [[fallthrough]];
    case Tok::kAmp:
    case Tok::kCaret:
    case Tok::kMinus:
      if (a.Is(ObjType::kSet) && b.Is(ObjType::kSet)) {
        auto& x = a.as<SetObj>()->table;
        auto& y = b.as<SetObj>()->table;
        Value r = MakeSet();
        auto* rs = r.as<SetObj>();
        if (op == Tok::kPipe) {
          for (auto& e : x.entries())
            if (e.live) SetInsert(rs, e.key, e.hash);
          for (auto& e : y.entries())
            if (e.live) SetInsert(rs, e.key, e.hash);
        } else if (op == Tok::kAmp) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) >= 0) SetInsert(rs, e.key, e.hash);
        } else if (op == Tok::kMinus) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
        } else {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
          for (auto& e : y.entries())
            if (e.live && x.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
        }
        return r;
      }
      break;
    case Tok::kIn: return Value::Bool(Contains(b, a));
    case Tok::kNotIn: return Value::Bool(!Contains(b, a));
    case Tok::kEqEq: case Tok::kNe: case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe:
      return Value::Bool(Compare(op, a, b));
    default: break;
  }
  Unknown(op, a, b);
}

Value UnaryOp(Tok op, const Value& a) {
  switch (op) {
    case Tok::kNot: return Value::Bool(!TruthOf(a));
    case Tok::kMinus:
      if (a.IsInt()) {
        if (a.i() == INT64_MIN) Throw("integer overflow");
        return Value::Int(-a.i());
      }
      if (a.IsFloat()) return Value::Float(-a.f());
      break;
    case Tok::kPlus:
      if (a.IsInt() || a.IsFloat()) return a;
      break;
    case Tok::kTilde:
      if (a.IsInt()) return Value::Int(~a.i());
      break;
    default: break;
  }
  Throw(std::string("unknown unary op: ") + TokName(op) + " " + std::string(TypeNameOf(a)));
}

// ---------------- containers ----------------

bool Contains(const Value& c, const Value& x) {
  if (c.IsObj()) {
    switch (c.obj()->type) {
      case ObjType::kString:
        if (!x.IsString())
          Throw("'in <string>' requires string as left operand, not " + std::string(TypeNameOf(x)));
        return c.as<StringObj>()->str.find(x.as<StringObj>()->str) != std::string::npos;
      case ObjType::kBytes:
        if (x.Is(ObjType::kBytes)) return c.as<BytesObj>()->str.find(x.as<BytesObj>()->str) != std::string::npos;
        if (x.IsInt()) {
          if (x.i() < 0 || x.i() > 255) Throw("int in bytes: " + std::to_string(x.i()) + " out of range");
          return c.as<BytesObj>()->str.find(static_cast<char>(x.i())) != std::string::npos;
        }
        Throw("'in bytes' requires bytes or int as left operand, not " + std::string(TypeNameOf(x)));
      case ObjType::kList:
        for (auto& e : c.as<ListObj>()->items)
          if (EqualValues(e, x)) return true;
        return false;
      case ObjType::kTuple:
        for (auto& e : c.as<TupleObj>()->items())
          if (EqualValues(e, x)) return true;
        return false;
      case ObjType::kDict: return c.as<DictObj>()->table.Find(x, HashValue(x)) >= 0;
      case ObjType::kSet: return c.as<SetObj>()->table.Find(x, HashValue(x)) >= 0;
      case ObjType::kRange: {
        auto* r = c.as<RangeObj>();
        int64_t v;
        if (x.IsInt()) {
          v = x.i();
        } else if (x.IsFloat() && x.f() == std::floor(x.f()) && std::fabs(x.f()) < 9e18) {
          v = static_cast<int64_t>(x.f());
        } else {
          return false;
        }
        if (r->step > 0 ? (v < r->start || v >= r->stop) : (v > r->start || v <= r->stop)) return false;
        return (static_cast<__int128>(v) - r->start) % r->step == 0;
      }
      default: break;
    }
  }
  Throw("unknown binary op: " + std::string(TypeNameOf(x)) + " in " + std::string(TypeNameOf(c)));
}

int64_t LenOf(const Value& v) {
  if (!v.IsObj()) return -1;
  switch (v.obj()->type) {
    case ObjType::kString: return static_cast<int64_t>(v.as<StringObj>()->str.size());
    case ObjType::kBytes: return static_cast<int64_t>(v.as<BytesObj>()->str.size());
    case ObjType::kList: return static_cast<int64_t>(v.as<ListObj>()->items.size());
    case ObjType::kTuple: return static_cast<int64_t>(v.as<TupleObj>()->size());
    case ObjType::kDict: return static_cast<int64_t>(v.as<DictObj>()->table.size());
    case ObjType::kSet: return static_cast<int64_t>(v.as<SetObj>()->table.size());
    case ObjType::kRange: return v.as<RangeObj>()->Len();
    default: return -1;
  }
}

bool AsIndex(const Value& v, int64_t* out) {
  if (!v.IsInt()) return false;
  *out = v.i();
  return true;
}

int64_t AsInt64(const Value& v, const char* what) {
  if (v.IsInt()) return v.i();
  Throw(std::string(what) + ": got " + std::string(TypeNameOf(v)) + ", want int");
}

static int64_t NormIndex(int64_t i, int64_t n, const char* what) {
  int64_t orig = i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    if (n == 0) Throw(std::string(what) + " index " + std::to_string(orig) + " out of range: empty " + what);
    Throw(std::string(what) + " index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" +
          std::to_string(n - 1) + "]");
  }
  return i;
}

Value DictGet(const Value& dict, const Value& key, bool* found) {
  auto& t = dict.as<DictObj>()->table;
  int64_t f = t.Find(key, HashValue(key));
  *found = f >= 0;
  return f >= 0 ? t.entries()[f].value : Value();
}

void CheckMutable(const Value& v, const char* verb) {
  Object* o = v.obj();
  const char* tn = o->type == ObjType::kList ? "list" : o->type == ObjType::kDict ? "dict" : "set";
  if (o->frozen) {
    if (o->type == ObjType::kList) Throw(std::string("cannot ") + verb + " frozen list");
    Throw(std::string("cannot ") + verb + " frozen hash table");
  }
  int it = o->type == ObjType::kList ? static_cast<ListObj*>(o)->iterating
           : o->type == ObjType::kDict ? static_cast<DictObj*>(o)->iterating
                                       : static_cast<SetObj*>(o)->iterating;
  if (it > 0) Throw(std::string("cannot ") + verb + " " + tn + " during iteration");
}

void DictPut(DictObj* d, const Value& key, const Value& value) { DictPutHashed(d, key, HashValue(key), value); }

void DictPutHashed(DictObj* d, const Value& key, uint64_t hash, const Value& value) {
  if (d->table.Insert(key, hash, value)) d->Refresh();
}

void SetInsert(SetObj* s, const Value& key, uint64_t hash) {
  if (s->table.Insert(key, hash, Value())) s->Refresh();
}

Value GetIndex(const Value& x, const Value& i) {
  if (x.IsObj()) {
    switch (x.obj()->type) {
      case ObjType::kList:
      case ObjType::kTuple: {
        Elems items = ElemsOf(x);
        int64_t k;
        if (!AsIndex(i, &k)) Throw(std::string(TypeNameOf(x)) + " index: got " + std::string(TypeNameOf(i)) + ", want int");
        return items[NormIndex(k, static_cast<int64_t>(items.size()), x.IsList() ? "list" : "tuple")];
      }
      case ObjType::kString: {
        auto& s = x.as<StringObj>()->str;
        int64_t k;
        if (!AsIndex(i, &k)) Throw("string index: got " + std::string(TypeNameOf(i)) + ", want int");
        k = NormIndex(k, static_cast<int64_t>(s.size()), "string");
        char c = s[k];
        return Intern(std::string_view(&c, 1));
      }
      case ObjType::kBytes: {
        auto& s = x.as<BytesObj>()->str;
        int64_t k;
        if (!AsIndex(i, &k)) Throw("bytes index: got " + std::string(TypeNameOf(i)) + ", want int");
        k = NormIndex(k, static_cast<int64_t>(s.size()), "bytes");
        return Value::Int(static_cast<unsigned char>(s[k]));
      }
      case ObjType::kRange: {
        auto* r = x.as<RangeObj>();
        int64_t k;
        if (!AsIndex(i, &k)) Throw("range index: got " + std::string(TypeNameOf(i)) + ", want int");
        return Value::Int(r->At(NormIndex(k, r->Len(), "range")));
      }
      case ObjType::kDict: {
        bool found;
        Value v = DictGet(x, i, &found);
        if (!found) Throw("key " + ReprOf(i) + " not in dict");
        return v;
      }
      default: break;
    }
  }
  Throw("unhandled index operation " + std::string(TypeNameOf(x)) + "[" + std::string(TypeNameOf(i)) + "]");
}

void SetIndex(const Value& x, const Value& i, const Value& v) {
  if (x.IsList()) {
    auto* l = x.as<ListObj>();
    if (l->frozen) Throw("cannot assign to element of frozen list");
    if (l->iterating) Throw("cannot assign to element of list during iteration");
    int64_t k;
    if (!AsIndex(i, &k)) Throw("list index: got " + std::string(TypeNameOf(i)) + ", want int");
    l->items[NormIndex(k, static_cast<int64_t>(l->items.size()), "list")] = v;
    return;
  }
  if (x.IsDict()) {
    auto* d = x.as<DictObj>();
    if (d->frozen || d->iterating) CheckMutable(x, "insert into");
    DictPut(d, i, v);
    return;
  }
  if (x.IsString() || x.IsTuple() || x.Is(ObjType::kBytes) || x.Is(ObjType::kRange))
    Throw(std::string(TypeNameOf(x)) + " value does not support item assignment");
  Throw(std::string(TypeNameOf(x)) + " value does not support item assignment");
}

static int64_t SliceBound(const Value& v, int64_t n, int64_t step, bool lo) {
  if (v.IsNone()) {
    if (step > 0) return lo ? 0 : n;
    return lo ? n - 1 : -1;
  }
  int64_t i;
  if (!AsIndex(v, &i)) Throw("invalid slice index: got " + std::string(TypeNameOf(v)) + ", want int");
  if (i < 0) {
    i += n;
    if (i < 0) i = step > 0 ? 0 : -1;
  } else if (i > n) {
    i = step > 0 ? n : n - 1;
  }
  if (step < 0 && i >= n) i = n - 1;
  return i;
}

Value GetSlice(const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
  int64_t step = 1;
  if (!stepv.IsNone()) {
    if (!AsIndex(stepv, &step)) Throw("invalid slice step: got " + std::string(TypeNameOf(stepv)) + ", want int");
    if (step == 0) Throw("zero is not a valid slice step");
  }
  int64_t n = LenOf(x);
  if (n < 0 || x.IsDict() || x.Is(ObjType::kSet)) Throw("invalid slice operand " + std::string(TypeNameOf(x)));
  int64_t a = SliceBound(lo, n, step, true);
  int64_t b = SliceBound(hi, n, step, false);
  // The index after the last may lie past the ints' range.
  auto each = [&](auto&& fn) {
    if (step > 0) {
      for (__int128 i = a; i < b; i += step) fn(static_cast<int64_t>(i));
    } else {
      for (__int128 i = a; i > b; i += step) fn(static_cast<int64_t>(i));
    }
  };
  // Elements the slice takes, for its room. The step's magnitude is taken
  // unsigned: the smallest int has no positive counterpart.
  const size_t count = step > 0 ? (b > a ? static_cast<size_t>((b - a - 1) / step + 1) : 0)
                                : (a > b ? static_cast<size_t>(static_cast<uint64_t>(a - b - 1) /
                                                                   (0 - static_cast<uint64_t>(step)) + 1)
                                         : 0);
  if (x.IsString() || x.Is(ObjType::kBytes)) {
    auto& s = x.IsString() ? x.as<StringObj>()->str : x.as<BytesObj>()->str;
    if (step == 1) {
      std::string_view part = b > a ? std::string_view(s).substr(a, b - a) : std::string_view();
      return x.IsString() ? NewString(part) : NewBytes(part);
    }
    TextBuf out;
    out.reserve(count);
    each([&](int64_t i) { out += s[i]; });
    return x.IsString() ? out.TakeString() : out.TakeBytes();
  }
  if (x.Is(ObjType::kRange)) {
    auto* r = x.as<RangeObj>();
    // The slice's bounds may lie past the ints' range: held at its ends they
    // keep the slice's elements, unless one of those is that end itself (or
    // the step lies past the range), which no range can hold.
    __int128 new_step = static_cast<__int128>(r->step) * step;
    __int128 count = step > 0 ? (a < b ? (static_cast<__int128>(b) - a - 1) / step + 1 : 0)
                              : (a > b ? (static_cast<__int128>(a) - b - 1) / -static_cast<__int128>(step) + 1 : 0);
    auto clamp = [](__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX)); };
    if (new_step > INT64_MAX || new_step < INT64_MIN) Throw("integer overflow");
    int64_t start = clamp(r->start + static_cast<__int128>(a) * r->step);
    int64_t stop = clamp(r->start + static_cast<__int128>(b) * r->step);
    if (RangeLen(start, stop, static_cast<int64_t>(new_step)) != count) Throw("integer overflow");
    return MakeRange(start, stop, static_cast<int64_t>(new_step));
  }
  Elems items = ElemsOf(x);
  ValueVec out;
  out.reserve(count);
  each([&](int64_t i) { out.push_back(items[i]); });
  return x.IsList() ? out.TakeList() : out.TakeTuple();
}

ValueVec ToVector(const Value& v, const char* what) {
  if (v.IsObj()) {
    ValueVec out;
    switch (v.obj()->type) {
      case ObjType::kList:
      case ObjType::kTuple: {
        Elems items = ElemsOf(v);
        out.reserve(items.size());
        out.append(items);
        return out;
      }
      case ObjType::kDict:
      case ObjType::kSet: {
        auto& t = v.IsDict() ? v.as<DictObj>()->table : v.as<SetObj>()->table;
        out.reserve(t.size());
        for (auto& e : t.entries())
          if (e.live) out.push_back(e.key);
        return out;
      }
      case ObjType::kRange: {
        auto* r = v.as<RangeObj>();
        int64_t n = r->Len();
        out.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out.push_back(Value::Int(r->At(i)));
        return out;
      }
      case ObjType::kString:
        if (what) Throw(std::string(what) + ": got string, want iterable");
        Throw("string value is not iterable");
      default: break;
    }
  }
  if (what) Throw(std::string(what) + ": got " + std::string(TypeNameOf(v)) + ", want iterable");
  Throw(std::string(TypeNameOf(v)) + " value is not iterable");
}

}  // namespace zeltra::starlark
