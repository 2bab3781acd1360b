// Value model: hashing, equality, ordering, operators, printing.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "pkg/starlark/internal.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

// ---------------- makers ----------------

namespace {
std::atomic<int64_t> g_live_bytes{0};
}

void Object::Account(uint64_t bytes) {
  int64_t delta = static_cast<int64_t>(bytes) - static_cast<int64_t>(accounted_);
  if (delta == 0) return;
  g_live_bytes.fetch_add(delta, std::memory_order_relaxed);
  accounted_ = bytes;
}

void Object::Unaccount() {
  if (accounted_) g_live_bytes.fetch_sub(static_cast<int64_t>(accounted_), std::memory_order_relaxed);
}

int64_t Object::LiveBytes() { return g_live_bytes.load(std::memory_order_relaxed); }

void Object::Destroy(Object* o) {
  thread_local bool destroying = false;
  thread_local std::vector<Object*> pending;
  if (destroying) {
    pending.push_back(o);
    return;
  }
  destroying = true;
  delete o;
  while (!pending.empty()) {
    Object* p = pending.back();
    pending.pop_back();
    delete p;
  }
  destroying = false;
}

namespace {
// Strings released after the pool is gone (static values at exit) go straight
// back to the allocator; the flag is trivially destructible, so always valid.
thread_local bool tl_string_pool_dead = false;
struct StringPool {
  std::vector<void*> blocks;
  ~StringPool() {
    tl_string_pool_dead = true;
    for (void* b : blocks) ::operator delete(b);
  }
};
thread_local StringPool tl_string_pool;
}  // namespace

void* StringObj::operator new(size_t size) {
  if (tl_string_pool_dead) return ::operator new(size);
  auto& pool = tl_string_pool.blocks;
  if (size == sizeof(StringObj) && !pool.empty()) {
    void* p = pool.back();
    pool.pop_back();
    return p;
  }
  return ::operator new(size);
}

void StringObj::operator delete(void* p, size_t size) {
  if (tl_string_pool_dead) {
    ::operator delete(p);
    return;
  }
  auto& pool = tl_string_pool.blocks;
  if (size == sizeof(StringObj) && pool.size() < 4096) {
    pool.push_back(p);
    return;
  }
  ::operator delete(p);
}

Value MakeString(std::string s) {
  CheckMemory(s.size());
  return Value(new StringObj(std::move(s)));
}
Value MakeBytes(std::string s) {
  CheckMemory(s.size());
  return Value(new BytesObj(std::move(s)));
}
Value MakeList(std::vector<Value> items) { return Value(new ListObj(std::move(items))); }
Value MakeTuple(std::vector<Value> items) { return Value(new TupleObj(std::move(items))); }
Value MakeDict() { return Value(new DictObj()); }
Value MakeSet() { return Value(new SetObj()); }

Value Intern(std::string_view s) {
  static std::mutex mu;
  static auto* table = new std::unordered_map<std::string, Value>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = table->find(std::string(s));
  if (it != table->end()) return it->second;
  auto* o = new StringObj(std::string(s));
  {
    Value tmp(o);
    (void)HashValue(tmp);
    o->Ref();  // the temporary's release must not free it
  }
  o->frozen = true;
  o->interned = true;
  Value v(o);
  table->emplace(std::string(s), v);
  return v;
}

int64_t RangeObj::Len() const {
  if (step > 0) {
    if (start >= stop) return 0;
    return static_cast<int64_t>((static_cast<__int128>(stop) - start - 1) / step + 1);
  }
  if (start <= stop) return 0;
  return static_cast<int64_t>((static_cast<__int128>(start) - stop - 1) / (-static_cast<__int128>(step)) + 1);
}

// ---------------- hash table ----------------

int64_t HashTable::Find(const Value& key, uint64_t hash) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1;; ++probe) {
    int32_t e = index_[i];
    if (e == -1) return -1;
    if (e >= 0) {
      const Entry& en = entries_[e];
      if (en.hash == hash) {
        if (en.key.IsInt() && key.IsInt()) {
          if (en.key.i() == key.i()) return e;
        } else if (en.key.IsString() && key.IsString()) {
          if (en.key.obj() == key.obj() || en.key.as<StringObj>()->str == key.as<StringObj>()->str) return e;
        } else if (EqualValues(en.key, key)) {
          return e;
        }
      }
    }
    i = (i + probe) & mask;
  }
}

void HashTable::Rebuild(size_t want) {
  // Compact entries, then size the index for them.
  if (live_ != entries_.size()) {
    std::vector<Entry> keep;
    keep.reserve(live_ + 1);
    for (auto& e : entries_)
      if (e.live) keep.push_back(std::move(e));
    entries_ = std::move(keep);
  }
  size_t cap = 8;
  while (cap * 3 < (want + 1) * 4 + 4) cap <<= 1;
  index_.assign(cap, -1);
  size_t mask = cap - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = entries_[k].hash & mask;
    for (size_t probe = 1; index_[i] != -1; ++probe) i = (i + probe) & mask;
    index_[i] = static_cast<int32_t>(k);
  }
  used_ = entries_.size();
}

bool HashTable::Insert(const Value& key, uint64_t hash, const Value& value) {
  int64_t f = Find(key, hash);
  if (f >= 0) {
    entries_[f].value = value;
    return false;
  }
  if ((used_ + 1) * 4 >= index_.size() * 3) Rebuild(live_ * 2 + 1);
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1; index_[i] >= 0; ++probe) i = (i + probe) & mask;
  if (index_[i] == -1) ++used_;
  index_[i] = static_cast<int32_t>(entries_.size());
  entries_.push_back(Entry{key, value, hash, true});
  ++live_;
  return true;
}

bool HashTable::Erase(const Value& key, uint64_t hash) {
  if (index_.empty()) return false;
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1;; ++probe) {
    int32_t e = index_[i];
    if (e == -1) return false;
    if (e >= 0 && entries_[e].hash == hash && EqualValues(entries_[e].key, key)) {
      index_[i] = -2;
      entries_[e].live = false;
      entries_[e].key = Value();
      entries_[e].value = Value();
      --live_;
      if (live_ == 0) {
        entries_.clear();
        index_.assign(index_.size(), -1);
        used_ = 0;
      }
      return true;
    }
    i = (i + probe) & mask;
  }
}

void HashTable::Clear() {
  entries_.clear();
  index_.clear();
  live_ = 0;
  used_ = 0;
}

// ---------------- type names, truth ----------------

std::string_view TypeNameOf(const Value& v) {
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
    case ObjType::kHost: {
      thread_local std::string name;
      name = static_cast<HostValue*>(v.obj())->Type();
      return name;
    }
  }
  return "?";
}

std::string Value::TypeName() const { return std::string(TypeNameOf(*this)); }
std::string Value::Str() const { return StrOf(*this); }
std::string Value::Repr() const { return ReprOf(*this); }
bool Value::Truth() const { return TruthOf(*this); }
void Value::Freeze() const { FreezeValue(*this); }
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
    case ObjType::kTuple: return !v.as<TupleObj>()->items.empty();
    case ObjType::kDict: return v.as<DictObj>()->table.size() > 0;
    case ObjType::kSet: return v.as<SetObj>()->table.size() > 0;
    case ObjType::kRange: return v.as<RangeObj>()->Len() > 0;
    case ObjType::kHost: return static_cast<HostValue*>(v.obj())->Truth();
    default: return true;
  }
}

bool IsCallable(const Value& v) {
  if (!v.IsObj()) return false;
  auto t = v.obj()->type;
  if (t == ObjType::kFunction || t == ObjType::kBuiltin) return true;
  if (t == ObjType::kHost) return static_cast<HostValue*>(v.obj())->CallableHost();
  return false;
}

void FreezeValue(const Value& root) {
  // An explicit stack: nesting depth of script data is not bounded by ours.
  std::vector<Object*> todo;
  auto push = [&](const Value& v) {
    if (v.IsObj() && !v.obj()->frozen) todo.push_back(v.obj());
  };
  push(root);
  while (!todo.empty()) {
    Object* o = todo.back();
    todo.pop_back();
    if (o->frozen) continue;
    if (o->type == ObjType::kString) {
      // Threads sharing a frozen string only ever read its cached hash.
      Value tmp(o);
      (void)HashValue(tmp);
    }
    o->frozen = true;
    switch (o->type) {
      case ObjType::kList:
        for (auto& e : static_cast<ListObj*>(o)->items) push(e);
        break;
      case ObjType::kTuple:
        for (auto& e : static_cast<TupleObj*>(o)->items) push(e);
        break;
      case ObjType::kDict:
        for (auto& e : static_cast<DictObj*>(o)->table.entries())
          if (e.live) {
            push(e.key);
            push(e.value);
          }
        break;
      case ObjType::kSet:
        for (auto& e : static_cast<SetObj*>(o)->table.entries())
          if (e.live) push(e.key);
        break;
      case ObjType::kFunction: {
        auto* f = static_cast<FunctionObj*>(o);
        for (auto& d : f->defaults) push(d);
        for (auto& c : f->freevars) push(c);
        break;
      }
      case ObjType::kCell: push(static_cast<CellObj*>(o)->v); break;
      case ObjType::kBuiltin: push(static_cast<BuiltinObj*>(o)->recv); break;
      case ObjType::kHost: static_cast<HostValue*>(o)->FreezeHost(); break;
      default: break;
    }
  }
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

static uint64_t HashBytes(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

void CheckHashable(const Value& v) { (void)HashValue(v); }

uint64_t HashValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNone: return 0x9e3779b97f4a7c15ULL;
    case Kind::kBool: return v.b() ? Mix(1) : Mix(0);
    case Kind::kInt: return Mix(static_cast<uint64_t>(v.i()));
    case Kind::kFloat: {
      double d = v.f();
      if (std::isnan(d)) return 0x7ff8;
      if (d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return Mix(bits);
    }
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  switch (o->type) {
    case ObjType::kString: {
      auto* s = static_cast<StringObj*>(o);
      if (!s->hashed) {
        s->hash = HashBytes(s->str);
        s->hashed = true;
      }
      return s->hash;
    }
    case ObjType::kBytes: return HashBytes(static_cast<BytesObj*>(o)->str) ^ 0x55;
    case ObjType::kTuple: {
      uint64_t h = 0x345678;
      for (auto& e : static_cast<TupleObj*>(o)->items) h = Mix(h ^ HashValue(e)) + 0x9e37;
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
    default: Throw("unhashable type: " + std::string(TypeNameOf(v)));
  }
}

// ---------------- equality and ordering ----------------

static constexpr int kMaxDepth = 1000;

static int CmpDouble(double a, double b) {
  // NaN sorts after everything and equals itself (total order).
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an && bn ? 0 : an ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

static int CmpIntFloat(int64_t i, double f) {
  if (std::isnan(f)) return -1;
  if (f >= 9.3e18) return -1;
  if (f <= -9.3e18) return 1;
  double fi = std::floor(f);
  int64_t k = static_cast<int64_t>(fi);
  if (i < k) return -1;
  if (i > k) return 1;
  return fi < f ? -1 : 0;
}

bool EqualValues(const Value& a, const Value& b, int depth) {
  if (depth > kMaxDepth) Throw("comparison exceeded maximum recursion depth");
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
    case ObjType::kString: return static_cast<StringObj*>(x)->str == static_cast<StringObj*>(y)->str;
    case ObjType::kBytes: return static_cast<BytesObj*>(x)->str == static_cast<BytesObj*>(y)->str;
    case ObjType::kList:
    case ObjType::kTuple: {
      auto& xs = x->type == ObjType::kList ? static_cast<ListObj*>(x)->items : static_cast<TupleObj*>(x)->items;
      auto& ys = y->type == ObjType::kList ? static_cast<ListObj*>(y)->items : static_cast<TupleObj*>(y)->items;
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (!EqualValues(xs[i], ys[i], depth + 1)) return false;
      return true;
    }
    case ObjType::kDict: {
      auto& xt = static_cast<DictObj*>(x)->table;
      auto& yt = static_cast<DictObj*>(y)->table;
      if (xt.size() != yt.size()) return false;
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
  if (depth > kMaxDepth) Throw("comparison exceeded maximum recursion depth");
  if (a.IsInt() && b.IsInt()) return a.i() < b.i() ? -1 : a.i() > b.i();
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) {
    if (a.IsFloat() && b.IsFloat()) return CmpDouble(a.f(), b.f());
    if (a.IsInt()) return CmpIntFloat(a.i(), b.f());
    return -CmpIntFloat(b.i(), a.f());
  }
  std::string_view ta = TypeNameOf(a);
  std::string tb(TypeNameOf(b));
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
          auto& xs = a.IsList() ? a.as<ListObj>()->items : a.as<TupleObj>()->items;
          auto& ys = b.IsList() ? b.as<ListObj>()->items : b.as<TupleObj>()->items;
          size_t n = std::min(xs.size(), ys.size());
          for (size_t i = 0; i < n; ++i) {
            if (!EqualValues(xs[i], ys[i], depth + 1)) return CompareValues(xs[i], ys[i], op, depth + 1);
          }
          return xs.size() < ys.size() ? -1 : xs.size() > ys.size();
        }
        default: break;
      }
    }
    Throw(std::string(ta) + " " + OpText(op) + " " + tb + " not implemented");
  }
  Throw(std::string(ta) + " " + OpText(op) + " " + tb + " not implemented");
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

// ---------------- printing ----------------

std::string FormatFloat(double d, char conv, int prec) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[512];
  if (conv == 'e' || conv == 'f' || conv == 'E' || conv == 'F' || (conv == 'g' && prec >= 0) || conv == 'G') {
    char fmt[8] = {'%', '.', '*', conv, 0};
    std::snprintf(buf, sizeof buf, fmt, prec < 0 ? 6 : prec, d);
    return buf;
  }
  // Shortest representation that reads back exactly, in the %g style; a
  // whole number keeps a ".0" so that it still reads as a float.
  std::string out = textfmt::FormatFloat(d, 'g', -1);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

static void QuoteTo(std::string& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep valid UTF-8 sequences; escape stray bytes.
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!utf8::IsInvalid(d) && !bytes) {
      out.append(s.substr(i, d.width));
      i += d.width - 1;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  out += '"';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  QuoteTo(out, s, false);
  return out;
}

static thread_local std::vector<const Object*> tl_repr_stack;

void ReprTo(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNone: out += "None"; return;
    case Kind::kBool: out += v.b() ? "True" : "False"; return;
    case Kind::kInt: out += std::to_string(v.i()); return;
    case Kind::kFloat: out += FormatFloat(v.f()); return;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  if (o->type == ObjType::kList || o->type == ObjType::kDict || o->type == ObjType::kTuple ||
      o->type == ObjType::kSet) {
    // A value that contains itself prints as "..." where it recurs.
    for (auto* p : tl_repr_stack)
      if (p == o) {
        out += o->type == ObjType::kList ? "[...]" : o->type == ObjType::kDict ? "{...}" : "...";
        return;
      }
    if (depth > kMaxDepth) {
      out += "...";
      return;
    }
  }
  struct Guard {
    explicit Guard(const Object* o) { tl_repr_stack.push_back(o); }
    ~Guard() { tl_repr_stack.pop_back(); }
  };
  switch (o->type) {
    case ObjType::kString: QuoteTo(out, static_cast<StringObj*>(o)->str, false); return;
    case ObjType::kBytes: QuoteTo(out, static_cast<BytesObj*>(o)->str, true); return;
    case ObjType::kList: {
      Guard g(o);
      out += '[';
      bool first = true;
      for (auto& e : static_cast<ListObj*>(o)->items) {
        if (!first) out += ", ";
        first = false;
        ReprTo(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case ObjType::kTuple: {
      Guard g(o);
      auto& items = static_cast<TupleObj*>(o)->items;
      out += '(';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        ReprTo(out, items[i], depth + 1);
      }
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case ObjType::kDict: {
      Guard g(o);
      out += '{';
      bool first = true;
      for (auto& e : static_cast<DictObj*>(o)->table.entries()) {
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprTo(out, e.key, depth + 1);
        out += ": ";
        ReprTo(out, e.value, depth + 1);
      }
      out += '}';
      return;
    }
    case ObjType::kSet: {
      Guard g(o);
      out += "set([";
      bool first = true;
      for (auto& e : static_cast<SetObj*>(o)->table.entries()) {
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprTo(out, e.key, depth + 1);
      }
      out += "])";
      return;
    }
    case ObjType::kFunction: out += "<function " + static_cast<FunctionObj*>(o)->def->name + ">"; return;
    case ObjType::kBuiltin: {
      auto* b = static_cast<BuiltinObj*>(o);
      if (b->recv.IsNone() && !b->recv.IsObj())
        out += "<built-in function " + b->name + ">";
      else
        out += "<built-in method " + b->name + " of " + std::string(TypeNameOf(b->recv)) + " value>";
      return;
    }
    case ObjType::kRange: {
      auto* r = static_cast<RangeObj*>(o);
      out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ")";
      return;
    }
    case ObjType::kCell: out += "<cell>"; return;
    case ObjType::kHost: out += static_cast<HostValue*>(o)->String(); return;
  }
}

std::string ReprOf(const Value& v) {
  std::string s;
  ReprTo(s, v);
  return s;
}

void StrTo(std::string& out, const Value& v) {
  if (v.IsString()) {
    out += v.as<StringObj>()->str;
    return;
  }
  ReprTo(out, v);
}

std::string StrOf(const Value& v) {
  if (v.IsString()) return v.as<StringObj>()->str;
  return ReprOf(v);
}

// ---------------- memory ----------------

void CheckMemory(uint64_t bytes) {
  // Small values cannot matter; skip the thread lookup for them.
  if (bytes < 4096) return;
  Thread* th = tl_thread;
  uint64_t cap = th ? th->MemoryLimit() : (uint64_t{1} << 32);
  if (bytes > cap) Throw("value of " + std::to_string(bytes) + " bytes exceeds the memory limit of " + std::to_string(cap) + " bytes");
  int64_t live = Object::LiveBytes();
  if (live > 0 && static_cast<uint64_t>(live) + bytes > cap)
    Throw("memory limit of " + std::to_string(cap) + " bytes exceeded (" + std::to_string(live) +
          " bytes held in large values, " + std::to_string(bytes) + " more wanted)");
}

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
  auto check = [&](size_t elem, size_t unit) {
    if (n > INT32_MAX) Throw("repeat count " + std::to_string(n) + " too large");
    if (elem == 0 || n == 0) return;
    if (static_cast<uint64_t>(n) > (uint64_t{1} << 31) / elem)
      Throw("excessive repeat (" + std::to_string(elem) + " * " + std::to_string(n) + " elements)");
    CheckMemory(elem * static_cast<uint64_t>(n) * unit);
  };
  if (seq.IsString()) {
    auto& s = seq.as<StringObj>()->str;
    check(s.size(), 1);
    std::string out;
    out.reserve(s.size() * n);
    for (int64_t i = 0; i < n; ++i) out += s;
    return MakeString(std::move(out));
  }
  if (seq.Is(ObjType::kBytes)) {
    auto& s = seq.as<BytesObj>()->str;
    check(s.size(), 1);
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += s;
    return MakeBytes(std::move(out));
  }
  auto& items = seq.IsList() ? seq.as<ListObj>()->items : seq.as<TupleObj>()->items;
  check(items.size(), sizeof(Value));
  std::vector<Value> out;
  out.reserve(items.size() * n);
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return seq.IsList() ? MakeList(std::move(out)) : MakeTuple(std::move(out));
}

static bool IsSeq(const Value& v) {
  return v.IsString() || v.IsList() || v.IsTuple() || v.Is(ObjType::kBytes);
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
      if (a.IsString() && b.IsString()) {
        auto& x = a.as<StringObj>()->str;
        auto& y = b.as<StringObj>()->str;
        CheckMemory(x.size() + y.size());  // before the allocation, not after
        auto* o = new StringObj(std::string());
        Value out(o);
        o->str.reserve(x.size() + y.size());
        o->str.append(x).append(y);
        if (o->str.size() >= 4096) o->Account(o->str.size());
        return out;
      }
      if (a.Is(ObjType::kBytes) && b.Is(ObjType::kBytes))
        return MakeBytes(a.as<BytesObj>()->str + b.as<BytesObj>()->str);
      if ((a.IsList() && b.IsList()) || (a.IsTuple() && b.IsTuple())) {
        auto& x = a.IsList() ? a.as<ListObj>()->items : a.as<TupleObj>()->items;
        auto& y = b.IsList() ? b.as<ListObj>()->items : b.as<TupleObj>()->items;
        CheckMemory((x.size() + y.size()) * sizeof(Value));
        std::vector<Value> out;
        out.reserve(x.size() + y.size());
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
        return a.IsList() ? MakeList(std::move(out)) : MakeTuple(std::move(out));
      }
      break;
    case Tok::kStar:
      if (IsSeq(a) && b.IsInt()) return Repeat(a, b.i());
      if (a.IsInt() && IsSeq(b)) return Repeat(b, a.i());
      break;
    case Tok::kPercent:
      if (a.IsString()) return MakeString(StringFormat(a.as<StringObj>()->str, b));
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
        auto& t = r.as<SetObj>()->table;
        if (op == Tok::kPipe) {
          for (auto& e : x.entries())
            if (e.live) t.Insert(e.key, e.hash, Value());
          for (auto& e : y.entries())
            if (e.live) t.Insert(e.key, e.hash, Value());
        } else if (op == Tok::kAmp) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) >= 0) t.Insert(e.key, e.hash, Value());
        } else if (op == Tok::kMinus) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) t.Insert(e.key, e.hash, Value());
        } else {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) t.Insert(e.key, e.hash, Value());
          for (auto& e : y.entries())
            if (e.live && x.Find(e.key, e.hash) < 0) t.Insert(e.key, e.hash, Value());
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
        for (auto& e : c.as<TupleObj>()->items)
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
        return (v - r->start) % r->step == 0;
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
    case ObjType::kTuple: return static_cast<int64_t>(v.as<TupleObj>()->items.size());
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

void DictPut(DictObj* d, const Value& key, const Value& value) {
  uint64_t h = HashValue(key);
  if (d->table.Insert(key, h, value) && d->table.size() >= 128 && (d->table.size() & 63) == 0) {
    CheckMemory(4096);
    d->Account(d->table.size() * 48);
  }
}

Value GetIndex(const Value& x, const Value& i) {
  if (x.IsObj()) {
    switch (x.obj()->type) {
      case ObjType::kList:
      case ObjType::kTuple: {
        auto& items = x.IsList() ? x.as<ListObj>()->items : x.as<TupleObj>()->items;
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
    CheckMutable(x, "insert into");
    DictPut(x.as<DictObj>(), i, v);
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
  std::vector<int64_t> idx;
  auto each = [&](auto&& fn) {
    if (step > 0) {
      for (int64_t i = a; i < b; i += step) fn(i);
    } else {
      for (int64_t i = a; i > b; i += step) fn(i);
    }
  };
  if (x.IsString() || x.Is(ObjType::kBytes)) {
    auto& s = x.IsString() ? x.as<StringObj>()->str : x.as<BytesObj>()->str;
    std::string out;
    if (step == 1) {
      if (b > a) out = s.substr(a, b - a);
    } else {
      each([&](int64_t i) { out += s[i]; });
    }
    return x.IsString() ? MakeString(std::move(out)) : MakeBytes(std::move(out));
  }
  if (x.Is(ObjType::kRange)) {
    auto* r = x.as<RangeObj>();
    int64_t start = r->At(a);
    int64_t stop = r->start + b * r->step;
    return Value(new RangeObj(start, stop, r->step * step));
  }
  auto& items = x.IsList() ? x.as<ListObj>()->items : x.as<TupleObj>()->items;
  std::vector<Value> out;
  each([&](int64_t i) { out.push_back(items[i]); });
  return x.IsList() ? MakeList(std::move(out)) : MakeTuple(std::move(out));
}

std::vector<Value> ToVector(const Value& v, const char* what) {
  if (v.IsObj()) {
    switch (v.obj()->type) {
      case ObjType::kList: return v.as<ListObj>()->items;
      case ObjType::kTuple: return v.as<TupleObj>()->items;
      case ObjType::kDict: {
        std::vector<Value> out;
        for (auto& e : v.as<DictObj>()->table.entries())
          if (e.live) out.push_back(e.key);
        return out;
      }
      case ObjType::kSet: {
        std::vector<Value> out;
        for (auto& e : v.as<SetObj>()->table.entries())
          if (e.live) out.push_back(e.key);
        return out;
      }
      case ObjType::kRange: {
        auto* r = v.as<RangeObj>();
        int64_t n = r->Len();
        CheckMemory(static_cast<uint64_t>(n) * sizeof(Value));
        std::vector<Value> out;
        out.reserve(n);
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
