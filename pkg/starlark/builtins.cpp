// Universe built-ins, methods of the built-in types, and string formatting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstring>

#include "pkg/starlark/internal.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

namespace {

// Binds a built-in call's arguments; names ending in "?" are optional and
// leave their output untouched when absent.
void Unpack(const Args& a, const char* fn, std::initializer_list<const char*> names,
            std::initializer_list<Value*> outs) {
  size_t n = names.size();
  const char* const* nm = names.begin();
  Value* const* out = outs.begin();
  if (a.npos > n) {
    Throw(std::string(fn) + ": got " + std::to_string(a.npos) + " arguments, want at most " + std::to_string(n));
  }
  for (size_t i = 0; i < a.npos; ++i) *out[i] = a.pos[i];
  if (a.nkw == 0) {
    // Common case: positional arguments only.
    for (size_t i = a.npos; i < n; ++i) {
      size_t len = std::strlen(nm[i]);
      if (len == 0 || nm[i][len - 1] != '?')
        Throw(std::string(fn) + ": missing argument for " + std::string(nm[i]));
    }
    return;
  }
  bool set[16] = {};
  for (size_t i = 0; i < a.npos; ++i) set[i] = true;
  for (size_t k = 0; k < a.nkw; ++k) {
    std::string_view key = a.kw[k].first.StringView();
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      std::string_view p = nm[i];
      if (!p.empty() && p.back() == '?') p.remove_suffix(1);
      if (p == key) {
        idx = i;
        break;
      }
    }
    if (idx == n) Throw(std::string(fn) + ": unexpected keyword argument " + UserText(key));
    if (set[idx]) Throw(std::string(fn) + ": got multiple values for keyword argument " + UserText(key));
    *out[idx] = a.kw[k].second;
    set[idx] = true;
  }
  for (size_t i = 0; i < n; ++i) {
    std::string_view p = nm[i];
    if (!set[i] && (p.empty() || p.back() != '?')) Throw(std::string(fn) + ": missing argument for " + std::string(p));
  }
}

void NoKw(const Args& a, const char* fn) {
  if (a.nkw) Throw(std::string(fn) + ": unexpected keyword arguments");
}

const std::string& Str(const Value& v, const char* fn, const char* what) {
  if (!v.IsString())
    Throw(std::string(fn) + ": for parameter " + what + ": got " + std::string(TypeNameOf(v)) + ", want string");
  return v.as<StringObj>()->str;
}

int64_t IntArg(const Value& v, const char* fn, const char* what) {
  if (!v.IsInt())
    Throw(std::string(fn) + ": for parameter " + what + ": got " + std::string(TypeNameOf(v)) + ", want int");
  return v.i();
}

const std::string& RecvStr(const Value& r) { return r.as<StringObj>()->str; }

Value Bool(bool b) { return Value::Bool(b); }

// ---------------- universe ----------------

Value B_len(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "len");
  Unpack(a, "len", {"x"}, {&x});
  int64_t n = LenOf(x);
  if (n < 0) Throw("value of type " + std::string(TypeNameOf(x)) + " has no len");
  return Value::Int(n);
}

Value B_print(Thread& th, const Value&, const Args& a, const char*) {
  std::string sep = " ";
  for (size_t k = 0; k < a.nkw; ++k) {
    if (a.kw[k].first.StringView() == "sep") {
      if (!a.kw[k].second.IsString()) Throw("print: for parameter sep: got " + std::string(TypeNameOf(a.kw[k].second)) + ", want string");
      sep = a.kw[k].second.as<StringObj>()->str;
    } else {
      Throw("print: unexpected keyword argument " + UserText(a.kw[k].first.StringView()));
    }
  }
  TextBuf out;
  for (size_t i = 0; i < a.npos; ++i) {
    if (i) out += sep;
    StrTo(out, a.pos[i]);
  }
  if (th.print) th.print(th, out.view());
  return Value();
}

Value B_range(Thread&, const Value&, const Args& a, const char*) {
  NoKw(a, "range");
  if (a.npos < 1 || a.npos > 3) Throw("range: got " + std::to_string(a.npos) + " arguments, want 1 to 3");
  int64_t start = 0, stop, step = 1;
  for (size_t i = 0; i < a.npos; ++i)
    if (!a.pos[i].IsInt()) Throw("range: for parameter " + std::to_string(i + 1) + ": got " + std::string(TypeNameOf(a.pos[i])) + ", want int");
  if (a.npos == 1) {
    stop = a.pos[0].i();
  } else {
    start = a.pos[0].i();
    stop = a.pos[1].i();
    if (a.npos == 3) step = a.pos[2].i();
  }
  if (step == 0) Throw("range: step argument must not be zero");
  return MakeRange(start, stop, step);
}

Value B_str(Thread&, const Value&, const Args& a, const char*) {
  Value unpacked;
  if (a.npos != 1 || a.nkw != 0) {
    NoKw(a, "str");
    Unpack(a, "str", {"x"}, {&unpacked});
  }
  const Value& x = a.npos == 1 && a.nkw == 0 ? a.pos[0] : unpacked;
  if (x.IsString()) return x;
  if (x.IsInt()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x.i());
    CheckMemory(Footprint(sizeof(StringObj)));
    return Value(new StringObj(buf, static_cast<size_t>(r.ptr - buf)));
  }
  if (x.Is(ObjType::kBytes)) {
    // Bytes decode as UTF-8, with invalid sequences replaced.
    const std::string& s = x.as<BytesObj>()->str;
    std::string replacement;
    utf8::AppendRune(replacement, utf8::kRuneError);
    TextBuf out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      utf8::Decoded d = utf8::DecodeRune(std::string_view(s).substr(i));
      out += utf8::IsInvalid(d) ? std::string_view(replacement) : std::string_view(s).substr(i, d.width);
      i += d.width;
    }
    return out.TakeString();
  }
  TextBuf out;
  StrTo(out, x);
  return out.TakeString();
}

Value B_repr(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "repr");
  Unpack(a, "repr", {"x"}, {&x});
  TextBuf out;
  ReprTo(out, x);
  return out.TakeString();
}

Value B_type(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "type");
  Unpack(a, "type", {"x"}, {&x});
  return Intern(TypeNameOf(x));
}

Value B_bool(Thread&, const Value&, const Args& a, const char*) {
  Value x = Value::Bool(false);
  NoKw(a, "bool");
  Unpack(a, "bool", {"x?"}, {&x});
  return Value::Bool(TruthOf(x));
}

bool ParseIntText(std::string s, int base, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  auto has_prefix = [&](char c) { return s.size() >= 2 && s[0] == '0' && (s[1] == c || s[1] == toupper(c)); };
  if (base == 0) {
    if (has_prefix('x')) {
      base = 16;
      s.erase(0, 2);
    } else if (has_prefix('o')) {
      base = 8;
      s.erase(0, 2);
    } else if (has_prefix('b')) {
      base = 2;
      s.erase(0, 2);
    } else {
      base = 10;
      if (s.size() > 1 && s[0] == '0' && s.find_first_not_of('0') != std::string::npos) return false;
    }
  } else if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    s.erase(0, 2);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) {
      Throw("int: integer out of range: " + UserText(s));
    }
  }
  if (neg) {
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) Throw("int: integer out of range");
    *out = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    if (v > INT64_MAX) Throw("int: integer out of range");
    *out = static_cast<int64_t>(v);
  }
  return true;
}

int64_t FloatToInt(double d) {
  if (std::isnan(d)) Throw("cannot convert float NaN to integer");
  if (std::isinf(d)) Throw("cannot convert float infinity to integer");
  double t = std::trunc(d);
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) Throw("integer out of range");
  return static_cast<int64_t>(t);
}

Value B_int(Thread&, const Value&, const Args& a, const char*) {
  Value x, base = Value::Unbound();
  Unpack(a, "int", {"x", "base?"}, {&x, &base});
  if (x.IsString()) {
    int b = 10;
    if (!base.IsUnbound()) {
      b = static_cast<int>(IntArg(base, "int", "base"));
      if (b != 0 && (b < 2 || b > 36)) Throw("int: base must be an integer >= 2 && <= 36");
    }
    int64_t v;
    const std::string& s = x.as<StringObj>()->str;
    if (!ParseIntText(s, b, &v)) Throw("int: invalid literal with base " + std::to_string(b) + ": " + UserText(s));
    return Value::Int(v);
  }
  if (!base.IsUnbound()) Throw("int: can't convert non-string with explicit base");
  if (x.IsBool()) return Value::Int(x.b() ? 1 : 0);
  if (x.IsInt()) return x;
  if (x.IsFloat()) return Value::Int(FloatToInt(x.f()));
  Throw("int: cannot convert " + std::string(TypeNameOf(x)) + " to int");
}

Value B_float(Thread&, const Value&, const Args& a, const char*) {
  Value x = Value::Float(0);
  NoKw(a, "float");
  Unpack(a, "float", {"x?"}, {&x});
  if (x.IsFloat()) return x;
  if (x.IsInt()) return Value::Float(static_cast<double>(x.i()));
  if (x.IsBool()) return Value::Float(x.b() ? 1.0 : 0.0);
  if (x.IsString()) {
    std::string s = x.as<StringObj>()->str;
    std::string l = strutil::ToLower(s);
    std::string body = (!l.empty() && (l[0] == '+' || l[0] == '-')) ? l.substr(1) : l;
    bool neg = !l.empty() && l[0] == '-';
    if (body == "inf" || body == "infinity") return Value::Float(neg ? -INFINITY : INFINITY);
    if (body == "nan") return Value::Float(NAN);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || body.find_first_of("xpn") != std::string::npos)
      Throw("float: invalid float literal: " + UserText(s));
    if (std::isinf(d)) Throw("float: floating-point number too large");
    return Value::Float(d);
  }
  Throw("float: cannot convert " + std::string(TypeNameOf(x)) + " to float");
}

Value B_list(Thread&, const Value&, const Args& a, const char*) {
  Value x = Value::Unbound();
  NoKw(a, "list");
  Unpack(a, "list", {"x?"}, {&x});
  if (x.IsUnbound()) return MakeList();
  return ToVector(x, "list").TakeList();
}

Value B_tuple(Thread&, const Value&, const Args& a, const char*) {
  Value x = Value::Unbound();
  NoKw(a, "tuple");
  Unpack(a, "tuple", {"x?"}, {&x});
  if (x.IsUnbound()) return MakeTuple();
  if (x.IsTuple()) return x;
  return ToVector(x, "tuple").TakeTuple();
}

void UpdateDict(DictObj* d, const Args& a, const char* fn) {
  if (a.npos > 1) Throw(std::string(fn) + ": got " + std::to_string(a.npos) + " arguments, want at most 1");
  if (a.npos == 1) {
    const Value& src = a.pos[0];
    if (src.IsDict()) {
      for (auto& e : src.as<DictObj>()->table.entries())
        if (e.live) DictPut(d, e.key, e.value);
    } else {
      ValueVec items = ToVector(src, fn);
      for (size_t i = 0; i < items.size(); ++i) {
        const Value& it = items[i];
        if (!(it.IsList() || it.IsTuple() || it.IsDict() || it.Is(ObjType::kSet) || it.Is(ObjType::kRange)))
          Throw(std::string(fn) + ": cannot convert dictionary update sequence element #" + std::to_string(i) +
                " to a sequence (" + std::string(TypeNameOf(it)) + ")");
        ValueVec kv = ToVector(it);
        if (kv.size() != 2)
          Throw(std::string(fn) + ": dictionary update sequence element #" + std::to_string(i) + " has length " +
                std::to_string(kv.size()) + ", want 2");
        DictPut(d, kv[0], kv[1]);
      }
    }
  }
  for (size_t k = 0; k < a.nkw; ++k) DictPut(d, a.kw[k].first, a.kw[k].second);
}

Value B_dict(Thread&, const Value&, const Args& a, const char*) {
  Value d = MakeDict();
  UpdateDict(d.as<DictObj>(), a, "dict");
  return d;
}

Value B_set(Thread&, const Value&, const Args& a, const char*) {
  Value x = Value::Unbound();
  NoKw(a, "set");
  Unpack(a, "set", {"x?"}, {&x});
  Value s = MakeSet();
  if (!x.IsUnbound()) {
    for (auto& e : ToVector(x, "set")) SetInsert(s.as<SetObj>(), e, HashValue(e));
  }
  return s;
}

Value B_enumerate(Thread&, const Value&, const Args& a, const char*) {
  Value x, start = Value::Int(0);
  Unpack(a, "enumerate", {"x", "start?"}, {&x, &start});
  int64_t s = IntArg(start, "enumerate", "start");
  ValueVec items = ToVector(x, "enumerate");
  ValueVec out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    int64_t n;
    if (__builtin_add_overflow(s, static_cast<int64_t>(i), &n)) Throw("integer overflow");
    const Value pair[] = {Value::Int(n), items[i]};
    out.push_back(TupleOf(pair));
  }
  return out.TakeList();
}

Value B_zip(Thread&, const Value&, const Args& a, const char*) {
  NoKw(a, "zip");
  std::vector<ValueVec> cols;
  cols.reserve(a.npos);
  size_t n = SIZE_MAX;
  for (size_t i = 0; i < a.npos; ++i) {
    const Value& v = a.pos[i];
    if (!(v.IsList() || v.IsTuple() || v.IsDict() || v.Is(ObjType::kSet) || v.Is(ObjType::kRange)))
      Throw("zip: argument #" + std::to_string(i + 1) + " is not iterable: " + std::string(TypeNameOf(v)));
    cols.push_back(ToVector(v));
    n = std::min(n, cols.back().size());
  }
  if (cols.empty()) n = 0;
  ValueVec out;
  out.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    ValueVec row;
    row.reserve(cols.size());
    for (auto& c : cols) row.push_back(c[r]);
    out.push_back(row.TakeTuple());
  }
  return out.TakeList();
}

Value B_reversed(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "reversed");
  Unpack(a, "reversed", {"x"}, {&x});
  ValueVec v = ToVector(x, "reversed");
  std::reverse(v.begin(), v.end());
  return v.TakeList();
}

Value CallOne(Thread& th, const Value& fn, const Value& x) { return CallValue(th, fn, &x, 1, nullptr, 0); }

Value B_sorted(Thread& th, const Value&, const Args& a, const char*) {
  Value x, key, reverse = Value::Bool(false);
  Unpack(a, "sorted", {"x", "key?", "reverse?"}, {&x, &key, &reverse});
  ValueVec v = ToVector(x, "sorted");
  ValueVec computed;
  if (!key.IsNone()) {
    computed.reserve(v.size());
    for (auto& e : v) computed.push_back(CallOne(th, key, e));
  }
  const ValueVec& keys = key.IsNone() ? v : computed;
  // The order, and stable_sort's buffer of as many entries.
  Scratch order_room;
  order_room.Hold(Footprint(ArrayBytes(v.size(), 2 * sizeof(size_t))));
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  bool rev = TruthOf(reverse);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t i, size_t j) {
    return rev ? CompareValues(keys[j], keys[i], Tok::kLt) < 0 : CompareValues(keys[i], keys[j], Tok::kLt) < 0;
  });
  ValueVec out;
  out.reserve(v.size());
  for (size_t i : idx) out.push_back(v[i]);
  return out.TakeList();
}

Value MinMax(Thread& th, const Args& a, const char* fn, bool want_max) {
  Value key;
  for (size_t k = 0; k < a.nkw; ++k) {
    if (a.kw[k].first.StringView() == "key") key = a.kw[k].second;
    else Throw(std::string(fn) + ": unexpected keyword argument " + UserText(a.kw[k].first.StringView()));
  }
  if (a.npos == 0) Throw(std::string(fn) + " requires at least one positional argument");
  ValueVec items;
  if (a.npos == 1) {
    items = ToVector(a.pos[0], fn);
  } else {
    items.reserve(a.npos);
    items.append(Elems(a.pos, a.npos));
  }
  if (items.empty()) Throw(std::string(fn) + ": argument is an empty sequence");
  Value best = items[0];
  Value bestk = key.IsNone() ? best : CallOne(th, key, best);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = key.IsNone() ? items[i] : CallOne(th, key, items[i]);
    int c = CompareValues(k, bestk, Tok::kLt);
    if (want_max ? c > 0 : c < 0) {
      best = items[i];
      bestk = k;
    }
  }
  return best;
}

Value B_max(Thread& th, const Value&, const Args& a, const char*) { return MinMax(th, a, "max", true); }
Value B_min(Thread& th, const Value&, const Args& a, const char*) { return MinMax(th, a, "min", false); }

Value B_abs(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "abs");
  Unpack(a, "abs", {"x"}, {&x});
  if (x.IsInt()) {
    if (x.i() == INT64_MIN) Throw("integer overflow");
    return Value::Int(x.i() < 0 ? -x.i() : x.i());
  }
  if (x.IsFloat()) return Value::Float(std::fabs(x.f()));
  Throw("abs: got " + std::string(TypeNameOf(x)) + ", want int or float");
}

Value B_all(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "all");
  Unpack(a, "all", {"x"}, {&x});
  for (auto& e : ToVector(x, "all"))
    if (!TruthOf(e)) return Bool(false);
  return Bool(true);
}

Value B_any(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "any");
  Unpack(a, "any", {"x"}, {&x});
  for (auto& e : ToVector(x, "any"))
    if (TruthOf(e)) return Bool(true);
  return Bool(false);
}

Value B_hash(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "hash");
  Unpack(a, "hash", {"x"}, {&x});
  if (!x.IsString()) Throw("hash: got " + std::string(TypeNameOf(x)) + ", want string");
  // The 32-bit string hash of the language definition (s[0]*31^(n-1) + ...).
  int32_t h = 0;
  for (unsigned char c : x.as<StringObj>()->str) h = static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + c);
  return Value::Int(h);
}

Value B_fail(Thread&, const Value&, const Args& a, const char*) {
  std::string sep = " ";
  for (size_t k = 0; k < a.nkw; ++k) {
    if (a.kw[k].first.StringView() == "sep" && a.kw[k].second.IsString()) sep = a.kw[k].second.as<StringObj>()->str;
    else Throw("fail: unexpected keyword argument " + UserText(a.kw[k].first.StringView()));
  }
  TextBuf msg;
  for (size_t i = 0; i < a.npos; ++i) {
    if (i) msg += sep;
    StrTo(msg, a.pos[i]);
  }
  // The script's text reaches terminals and logs: quoted when it holds
  // control characters.
  Throw("fail: " + UserText(msg.view()));
}

Value B_dir(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "dir");
  Unpack(a, "dir", {"x"}, {&x});
  std::vector<std::string> names = MethodNames(x);
  if (x.Is(ObjType::kHost)) {
    auto more = static_cast<HostValue*>(x.obj())->AttrNames();
    names.insert(names.end(), more.begin(), more.end());
  }
  std::sort(names.begin(), names.end());
  ValueVec out;
  for (auto& n : names) out.push_back(NewString(n));
  return out.TakeList();
}

Value B_getattr(Thread& th, const Value&, const Args& a, const char*) {
  Value x, name, dflt = Value::Unbound();
  NoKw(a, "getattr");
  Unpack(a, "getattr", {"x", "name", "default?"}, {&x, &name, &dflt});
  Str(name, "getattr", "name");
  if (dflt.IsUnbound()) return GetAttr(th, x, name);
  try {
    return GetAttr(th, x, name);
  } catch (EvalException&) {
    return dflt;
  }
}

Value B_hasattr(Thread& th, const Value&, const Args& a, const char*) {
  Value x, name;
  NoKw(a, "hasattr");
  Unpack(a, "hasattr", {"x", "name"}, {&x, &name});
  Str(name, "hasattr", "name");
  if (FindMethod(x, name.StringView())) return Bool(true);
  if (x.Is(ObjType::kHost)) {
    Value out;
    return Bool(static_cast<HostValue*>(x.obj())->Attr(name.StringView(), &out));
  }
  (void)th;
  return Bool(false);
}

Value B_bytes(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "bytes");
  Unpack(a, "bytes", {"x"}, {&x});
  if (x.Is(ObjType::kBytes)) return x;
  if (x.IsString()) return NewBytes(x.as<StringObj>()->str);
  TextBuf out;
  for (auto& e : ToVector(x, "bytes")) {
    if (!e.IsInt() || e.i() < 0 || e.i() > 255) Throw("bytes: elements must be ints in range 0-255");
    out += static_cast<char>(e.i());
  }
  return out.TakeBytes();
}

Value B_chr(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "chr");
  Unpack(a, "chr", {"i"}, {&x});
  int64_t i = IntArg(x, "chr", "i");
  if (i < 0) Throw("chr: Unicode code point " + std::to_string(i) + " out of range (<0)");
  if (i > 0x10FFFF) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%" PRIX64, static_cast<uint64_t>(i));
    Throw(std::string("chr: Unicode code point ") + buf + " out of range (>0x10FFFF)");
  }
  std::string out;
  utf8::AppendRune(out, static_cast<char32_t>(i));
  return MakeString(std::move(out));
}

Value B_ord(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "ord");
  Unpack(a, "ord", {"s"}, {&x});
  if (x.Is(ObjType::kBytes)) {
    auto& s = x.as<BytesObj>()->str;
    if (s.size() != 1) Throw("ord: bytes has length " + std::to_string(s.size()) + ", want 1");
    return Value::Int(static_cast<unsigned char>(s[0]));
  }
  const std::string& s = Str(x, "ord", "s");
  if (s.empty()) Throw("ord: string encodes 0 Unicode code points, want 1");
  utf8::Decoded d = utf8::DecodeRune(s);
  if (d.width != s.size()) Throw("ord: string encodes more than one Unicode code point, want 1");
  return Value::Int(d.rune);
}

// ---------------- string methods ----------------

#define STRM(name) Value S_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

STRM(upper) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  return MakeString(strutil::ToUpper(RecvStr(recv)));
}
STRM(lower) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  return MakeString(strutil::ToLower(RecvStr(recv)));
}
STRM(capitalize) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  std::string s = RecvStr(recv);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>(i == 0 ? toupper(static_cast<unsigned char>(s[i])) : tolower(static_cast<unsigned char>(s[i])));
  return MakeString(std::move(s));
}
STRM(title) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMemory(StringFootprint(RecvStr(recv).size()));
  std::string s = RecvStr(recv);
  bool prev_letter = false;
  for (auto& c : s) {
    bool letter = isalpha(static_cast<unsigned char>(c));
    if (letter) c = static_cast<char>(prev_letter ? tolower(static_cast<unsigned char>(c)) : toupper(static_cast<unsigned char>(c)));
    prev_letter = letter;
  }
  return MakeString(std::move(s));
}

template <class P>
Value Pred(const Value& recv, const Args& a, const char* fn, P p, bool need_cased = false) {
  (void)fn;
  Unpack(a, fn, {}, {});
  const std::string& s = RecvStr(recv);
  if (s.empty()) return Bool(false);
  (void)need_cased;
  for (unsigned char c : s)
    if (!p(c)) return Bool(false);
  return Bool(true);
}
STRM(isalnum) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isalnum(c) != 0; }); }
STRM(isalpha) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isalpha(c) != 0; }); }
STRM(isdigit) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return isdigit(c) != 0; }); }
STRM(isspace) { (void)th; return Pred(recv, a, fn, [](unsigned char c) { return strutil::IsSpace(static_cast<char>(c)); }); }
STRM(islower) {
  (void)th;
  Unpack(a, fn, {}, {});
  bool cased = false;
  for (unsigned char c : RecvStr(recv)) {
    if (isupper(c)) return Bool(false);
    if (islower(c)) cased = true;
  }
  return Bool(cased);
}
STRM(isupper) {
  (void)th;
  Unpack(a, fn, {}, {});
  bool cased = false;
  for (unsigned char c : RecvStr(recv)) {
    if (islower(c)) return Bool(false);
    if (isupper(c)) cased = true;
  }
  return Bool(cased);
}
STRM(istitle) {
  (void)th;
  Unpack(a, fn, {}, {});
  bool prev_cased = false, any = false;
  for (unsigned char c : RecvStr(recv)) {
    if (isupper(c)) {
      if (prev_cased) return Bool(false);
      prev_cased = true;
      any = true;
    } else if (islower(c)) {
      if (!prev_cased) return Bool(false);
      prev_cased = true;
      any = true;
    } else {
      prev_cased = false;
    }
  }
  return Bool(any);
}

// Resolves optional start/end arguments against s.
void Bounds(const Value& start, const Value& end, size_t n, size_t* lo, size_t* hi, const char* fn) {
  int64_t sn = static_cast<int64_t>(n);
  auto norm = [&](const Value& v, int64_t dflt, const char* what) {
    if (v.IsUnbound() || v.IsNone()) return dflt;
    int64_t i = IntArg(v, fn, what);
    if (i < 0) i += sn;
    return std::clamp<int64_t>(i, 0, sn);
  };
  *lo = static_cast<size_t>(norm(start, 0, "start"));
  *hi = static_cast<size_t>(norm(end, sn, "end"));
}

Value FindImpl(const Value& recv, const Args& a, const char* fn, bool last, bool must) {
  Value sub, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"sub", "start?", "end?"}, {&sub, &start, &end});
  const std::string& s = RecvStr(recv);
  const std::string& t = Str(sub, fn, "sub");
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  int64_t r = -1;
  if (lo <= hi && hi - lo >= t.size()) {
    std::string_view w(s.data() + lo, hi - lo);
    size_t p = last ? w.rfind(t) : w.find(t);
    if (p != std::string_view::npos) r = static_cast<int64_t>(p + lo);
  }
  if (r < 0 && must) Throw(std::string(fn) + ": substring not found");
  return Value::Int(r);
}
STRM(find) { (void)th; return FindImpl(recv, a, fn, false, false); }
STRM(rfind) { (void)th; return FindImpl(recv, a, fn, true, false); }
STRM(index) { (void)th; return FindImpl(recv, a, fn, false, true); }
STRM(rindex) { (void)th; return FindImpl(recv, a, fn, true, true); }

STRM(count) {
  (void)th;
  Value sub, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"sub", "start?", "end?"}, {&sub, &start, &end});
  const std::string& s = RecvStr(recv);
  const std::string& t = Str(sub, fn, "sub");
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  if (lo > hi) return Value::Int(0);
  std::string_view w(s.data() + lo, hi - lo);
  if (t.empty()) return Value::Int(static_cast<int64_t>(w.size() + 1));
  int64_t n = 0;
  for (size_t p = w.find(t); p != std::string_view::npos; p = w.find(t, p + t.size())) ++n;
  return Value::Int(n);
}

Value Affix(const Value& recv, const Args& a, const char* fn, bool ends) {
  Value x, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"x", "start?", "end?"}, {&x, &start, &end});
  const std::string& s = RecvStr(recv);
  size_t lo, hi;
  Bounds(start, end, s.size(), &lo, &hi, fn);
  std::string_view w = lo <= hi ? std::string_view(s.data() + lo, hi - lo) : std::string_view();
  auto test = [&](const Value& v) {
    const std::string& t = Str(v, fn, "x");
    return ends ? (w.size() >= t.size() && w.substr(w.size() - t.size()) == t) : w.substr(0, t.size()) == t;
  };
  if (x.IsTuple()) {
    for (auto& e : x.as<TupleObj>()->items())
      if (test(e)) return Bool(true);
    return Bool(false);
  }
  if (!x.IsString())
    Throw(std::string(fn) + ": got " + std::string(TypeNameOf(x)) + ", want string or tuple of strings");
  return Bool(test(x));
}
STRM(startswith) { (void)th; return Affix(recv, a, fn, false); }
STRM(endswith) { (void)th; return Affix(recv, a, fn, true); }

Value StripImpl(const Value& recv, const Args& a, const char* fn, bool left, bool right) {
  Value chars;
  Unpack(a, fn, {"cutset?"}, {&chars});
  const std::string& s = RecvStr(recv);
  size_t lo = 0, hi = s.size();
  auto strip = [&](char c) {
    if (chars.IsNone() || Str(chars, fn, "cutset").empty()) return strutil::IsSpace(c);
    return Str(chars, fn, "cutset").find(c) != std::string::npos;
  };
  if (left)
    while (lo < hi && strip(s[lo])) ++lo;
  if (right)
    while (hi > lo && strip(s[hi - 1])) --hi;
  return NewString(std::string_view(s).substr(lo, hi - lo));
}
STRM(strip) { (void)th; return StripImpl(recv, a, fn, true, true); }
STRM(lstrip) { (void)th; return StripImpl(recv, a, fn, true, false); }
STRM(rstrip) { (void)th; return StripImpl(recv, a, fn, false, true); }

STRM(join) {
  (void)th;
  Value it;
  Unpack(a, fn, {"iterable"}, {&it});
  const std::string& sep = RecvStr(recv);
  TextBuf out;
  bool first = true;
  for (auto& e : ToVector(it, fn)) {
    if (!first) out += sep;
    first = false;
    if (!e.IsString()) Throw(std::string(fn) + ": in list, want string, got " + std::string(TypeNameOf(e)));
    out += e.as<StringObj>()->str;
  }
  return out.TakeString();
}

STRM(replace) {
  (void)th;
  Value oldv, newv, countv = Value::Int(-1);
  Unpack(a, fn, {"old", "new", "count?"}, {&oldv, &newv, &countv});
  const std::string& s = RecvStr(recv);
  const std::string& o = Str(oldv, fn, "old");
  const std::string& n = Str(newv, fn, "new");
  int64_t count = IntArg(countv, fn, "count");
  if (count < 0) count = INT64_MAX;
  const std::string_view text = s;
  TextBuf out;
  size_t i = 0;
  int64_t done = 0;
  if (o.empty()) {
    // Insert before every byte and at the end.
    for (; i <= s.size() && done < count; ++i, ++done) {
      out += n;
      if (i < s.size()) out += s[i];
    }
    if (i < s.size()) out += text.substr(i);
    return out.TakeString();
  }
  while (done < count) {
    size_t p = s.find(o, i);
    if (p == std::string::npos) break;
    out += text.substr(i, p - i);
    out += n;
    i = p + o.size();
    ++done;
  }
  out += text.substr(i);
  return out.TakeString();
}

Value SplitImpl(const Value& recv, const Args& a, const char* fn, bool right) {
  Value sepv, maxv = Value::Int(-1);
  Unpack(a, fn, {"sep?", "maxsplit?"}, {&sepv, &maxv});
  const std::string_view s = RecvStr(recv);
  int64_t maxsplit = IntArg(maxv, fn, "maxsplit");
  if (maxsplit < 0) maxsplit = INT64_MAX;
  // Each piece becomes a value as it is found: the pieces are charged one by
  // one, never held as texts of their own first. From the right they are
  // found last first.
  ValueVec parts;
  auto piece = [&](std::string_view p) { parts.push_back(NewString(p)); };
  if (sepv.IsNone()) {
    // Runs of whitespace separate fields; leading/trailing ignored.
    if (!right) {
      size_t i = 0;
      int64_t n = 0;
      while (true) {
        while (i < s.size() && strutil::IsSpace(s[i])) ++i;
        if (i >= s.size()) break;
        if (n == maxsplit) {
          piece(s.substr(i));
          break;
        }
        size_t j = i;
        while (j < s.size() && !strutil::IsSpace(s[j])) ++j;
        piece(s.substr(i, j - i));
        ++n;
        i = j;
      }
    } else {
      int64_t i = static_cast<int64_t>(s.size());
      int64_t n = 0;
      while (true) {
        while (i > 0 && strutil::IsSpace(s[i - 1])) --i;
        if (i <= 0) break;
        if (n == maxsplit) {
          piece(s.substr(0, i));
          break;
        }
        int64_t j = i;
        while (j > 0 && !strutil::IsSpace(s[j - 1])) --j;
        piece(s.substr(j, i - j));
        ++n;
        i = j;
      }
      std::reverse(parts.begin(), parts.end());
    }
  } else {
    const std::string& sep = Str(sepv, fn, "sep");
    if (sep.empty()) Throw(std::string(fn) + ": empty separator");
    if (!right) {
      size_t i = 0;
      int64_t n = 0;
      while (n < maxsplit) {
        size_t p = s.find(sep, i);
        if (p == std::string::npos) break;
        piece(s.substr(i, p - i));
        i = p + sep.size();
        ++n;
      }
      piece(s.substr(i));
    } else {
      size_t end = s.size();
      int64_t n = 0;
      while (n < maxsplit && end >= sep.size()) {
        size_t p = s.rfind(sep, end - sep.size());
        if (p == std::string::npos) break;
        piece(s.substr(p + sep.size(), end - p - sep.size()));
        end = p;
        ++n;
      }
      piece(s.substr(0, end));
      std::reverse(parts.begin(), parts.end());
    }
  }
  return parts.TakeList();
}
STRM(split) { (void)th; return SplitImpl(recv, a, fn, false); }
STRM(rsplit) { (void)th; return SplitImpl(recv, a, fn, true); }

STRM(splitlines) {
  (void)th;
  Value keep = Value::Bool(false);
  Unpack(a, fn, {"keepends?"}, {&keep});
  if (!keep.IsBool()) Throw(std::string(fn) + ": for parameter keepends: got " + std::string(TypeNameOf(keep)) + ", want bool");
  const std::string_view s = RecvStr(recv);
  bool k = TruthOf(keep);
  ValueVec out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    size_t e = j;
    if (j < s.size()) {
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      ++j;
    }
    out.push_back(NewString(s.substr(i, (k ? j : e) - i)));
    i = j;
  }
  return out.TakeList();
}

Value PartitionImpl(const Value& recv, const Args& a, const char* fn, bool right) {
  Value sepv;
  Unpack(a, fn, {"sep"}, {&sepv});
  const std::string& s = RecvStr(recv);
  const std::string& sep = Str(sepv, fn, "sep");
  if (sep.empty()) Throw(std::string(fn) + ": empty separator");
  size_t p = right ? s.rfind(sep) : s.find(sep);
  if (p == std::string::npos) {
    if (right) return MakeTuple({Intern(""), Intern(""), recv});
    return MakeTuple({recv, Intern(""), Intern("")});
  }
  const Value parts[] = {NewString(std::string_view(s).substr(0, p)), sepv,
                         NewString(std::string_view(s).substr(p + sep.size()))};
  return TupleOf(parts);
}
STRM(partition) { (void)th; return PartitionImpl(recv, a, fn, false); }
STRM(rpartition) { (void)th; return PartitionImpl(recv, a, fn, true); }

STRM(removeprefix) {
  (void)th;
  Value x;
  Unpack(a, fn, {"prefix"}, {&x});
  const std::string& s = RecvStr(recv);
  const std::string& p = Str(x, fn, "prefix");
  if (s.compare(0, p.size(), p) == 0 && s.size() >= p.size()) return NewString(std::string_view(s).substr(p.size()));
  return recv;
}
STRM(removesuffix) {
  (void)th;
  Value x;
  Unpack(a, fn, {"suffix"}, {&x});
  const std::string& s = RecvStr(recv);
  const std::string& p = Str(x, fn, "suffix");
  if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0)
    return NewString(std::string_view(s).substr(0, s.size() - p.size()));
  return recv;
}

STRM(elems) {
  (void)th;
  Unpack(a, fn, {}, {});
  ValueVec out;
  out.reserve(RecvStr(recv).size());
  for (char c : RecvStr(recv)) out.push_back(Intern(std::string_view(&c, 1)));
  return out.TakeList();
}
STRM(elem_ords) {
  (void)th;
  Unpack(a, fn, {}, {});
  ValueVec out;
  out.reserve(RecvStr(recv).size());
  for (unsigned char c : RecvStr(recv)) out.push_back(Value::Int(c));
  return out.TakeList();
}
STRM(codepoints) {
  (void)th;
  Unpack(a, fn, {}, {});
  const std::string_view s = RecvStr(recv);
  ValueVec out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::DecodeRune(s.substr(i)).width;
    out.push_back(NewString(s.substr(i, n)));
    i += n;
  }
  return out.TakeList();
}
STRM(codepoint_ords) {
  (void)th;
  Unpack(a, fn, {}, {});
  const std::string& s = RecvStr(recv);
  ValueVec out;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(std::string_view(s).substr(i));
    i += d.width;
    out.push_back(Value::Int(d.rune));
  }
  return out.TakeList();
}

// str.format: {} {0} {name} with !r/!s conversions; no format specs beyond "".
STRM(format) {
  (void)th;
  (void)fn;
  const std::string& f = RecvStr(recv);
  TextBuf out;
  size_t auto_idx = 0;
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      Throw("format: single '}' in format");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    size_t j = f.find('}', i);
    if (j == std::string::npos) Throw("format: unmatched '{' in format");
    std::string field = f.substr(i + 1, j - i - 1);
    if (field.find('{') != std::string::npos) Throw("format: unmatched '{' in format");
    i = j;
    std::string conv;
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      if (colon + 1 < field.size())
        Throw("format: format spec features not supported in replacement fields: " + UserText(field.substr(colon)));
      field = field.substr(0, colon);
    }
    size_t bang = field.find('!');
    if (bang != std::string::npos) {
      conv = field.substr(bang + 1);
      field = field.substr(0, bang);
      if (conv != "r" && conv != "s") {
        if (conv.empty()) Throw("format: missing conversion after '!'");
        Throw("format: unknown conversion !" + UserText(conv));
      }
    }
    Value arg;
    if (field.empty()) {
      if (used_manual) Throw("format: cannot switch from manual field numbering to automatic field numbering");
      used_auto = true;
      if (auto_idx >= a.npos) Throw("format: tuple index out of range");
      arg = a.pos[auto_idx++];
    } else if (std::all_of(field.begin(), field.end(), [](char ch) { return isdigit(static_cast<unsigned char>(ch)); })) {
      if (used_auto) Throw("format: cannot switch from automatic field numbering to manual field numbering");
      used_manual = true;
      size_t k = 0;
      auto parsed = std::from_chars(field.data(), field.data() + field.size(), k);
      if (parsed.ec != std::errc() || k >= a.npos) Throw("format: tuple index out of range");
      arg = a.pos[k];
    } else {
      if (field.find_first_of(".[") != std::string::npos || field[0] == '+' || field[0] == '-')
        Throw("format: attribute syntax x.y is not supported in replacement fields: " + UserText(field));
      bool found = false;
      for (size_t k = 0; k < a.nkw; ++k)
        if (a.kw[k].first.StringView() == field) {
          arg = a.kw[k].second;
          found = true;
        }
      if (!found) Throw("format: keyword " + UserText(field) + " not found");
    }
    if (conv == "r") ReprTo(out, arg);
    else StrTo(out, arg);
  }
  return out.TakeString();
}

// ---------------- list methods ----------------

#define LISTM(name) Value L_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

LISTM(append) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "append to");
  ListPush(recv.as<ListObj>(), std::move(x));
  return Value();
}
LISTM(extend) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "extend");
  ValueVec more = ToVector(x, fn);
  auto* l = recv.as<ListObj>();
  ListRoom(l, more.size());
  l->items.insert(l->items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return Value();
}
LISTM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<ListObj>()->items.clear();
  return Value();
}
LISTM(insert) {
  (void)th;
  Value iv, x;
  Unpack(a, fn, {"index", "x"}, {&iv, &x});
  CheckMutable(recv, "insert into");
  auto& items = recv.as<ListObj>()->items;
  int64_t n = static_cast<int64_t>(items.size());
  int64_t i = IntArg(iv, fn, "index");
  if (i < 0) i += n;
  i = std::clamp<int64_t>(i, 0, n);
  ListRoom(recv.as<ListObj>(), 1);
  items.insert(items.begin() + i, x);
  return Value();
}
LISTM(pop) {
  (void)th;
  Value iv = Value::Unbound();
  Unpack(a, fn, {"i?"}, {&iv});
  CheckMutable(recv, "pop from");
  auto& items = recv.as<ListObj>()->items;
  int64_t n = static_cast<int64_t>(items.size());
  int64_t i = iv.IsUnbound() ? n - 1 : IntArg(iv, fn, "i");
  int64_t orig = i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    if (n == 0) Throw("pop: index " + std::to_string(orig) + " out of range: empty list");
    Throw("pop: index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
  }
  Value v = items[i];
  items.erase(items.begin() + i);
  return v;
}
LISTM(remove) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "remove from");
  auto& items = recv.as<ListObj>()->items;
  for (size_t i = 0; i < items.size(); ++i)
    if (EqualValues(items[i], x)) {
      items.erase(items.begin() + static_cast<int64_t>(i));
      return Value();
    }
  Throw("remove: element not found");
}
LISTM(index) {
  (void)th;
  Value x, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"x", "start?", "end?"}, {&x, &start, &end});
  auto& items = recv.as<ListObj>()->items;
  size_t lo, hi;
  Bounds(start, end, items.size(), &lo, &hi, fn);
  for (size_t i = lo; i < hi; ++i)
    if (EqualValues(items[i], x)) return Value::Int(static_cast<int64_t>(i));
  Throw("index: value not in list");
}

// ---------------- dict methods ----------------

#define DICTM(name) Value D_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

DICTM(get) {
  (void)th;
  if (a.nkw == 0 && (a.npos == 1 || a.npos == 2)) {
    bool found;
    Value v = DictGet(recv, a.pos[0], &found);
    if (found) return v;
    return a.npos == 2 ? a.pos[1] : Value();
  }
  Value k, d;
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  bool found;
  Value v = DictGet(recv, k, &found);
  return found ? v : d;
}
DICTM(keys) {
  (void)th;
  Unpack(a, fn, {}, {});
  return ToVector(recv).TakeList();
}
DICTM(values) {
  (void)th;
  Unpack(a, fn, {}, {});
  auto& t = recv.as<DictObj>()->table;
  ValueVec out;
  out.reserve(t.size());
  for (auto& e : t.entries())
    if (e.live) out.push_back(e.value);
  return out.TakeList();
}
DICTM(items) {
  (void)th;
  Unpack(a, fn, {}, {});
  auto& t = recv.as<DictObj>()->table;
  ValueVec out;
  out.reserve(t.size());
  for (auto& e : t.entries()) {
    if (!e.live) continue;
    const Value pair[] = {e.key, e.value};
    out.push_back(TupleOf(pair));
  }
  return out.TakeList();
}
DICTM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<DictObj>()->table.Clear();
  recv.as<DictObj>()->Refresh();
  return Value();
}
DICTM(pop) {
  (void)th;
  Value k, d = Value::Unbound();
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  CheckMutable(recv, "delete from");
  bool found;
  Value v = DictGet(recv, k, &found);
  if (found) {
    recv.as<DictObj>()->table.Erase(k, HashValue(k));
    return v;
  }
  if (!d.IsUnbound()) return d;
  Throw("pop: missing key " + ReprOf(k));
}
DICTM(popitem) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "delete from");
  auto& t = recv.as<DictObj>()->table;
  size_t i = t.NextLive(0);
  if (i >= t.entries().size()) Throw("popitem: empty dict");
  Value k = t.entries()[i].key;
  Value v = t.entries()[i].value;
  t.Erase(k, t.entries()[i].hash);
  const Value pair[] = {k, v};
  return TupleOf(pair);
}
DICTM(setdefault) {
  (void)th;
  Value k, d;
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  bool found;
  Value v = DictGet(recv, k, &found);
  if (found) return v;
  CheckMutable(recv, "insert into");
  DictPut(recv.as<DictObj>(), k, d);
  return d;
}
DICTM(update) {
  (void)th;
  CheckMutable(recv, "insert into");
  UpdateDict(recv.as<DictObj>(), a, fn);
  return Value();
}

// ---------------- set methods ----------------

#define SETM(name) Value T_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

SETM(add) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  uint64_t h = HashValue(x);
  if (recv.as<SetObj>()->table.Find(x, h) >= 0) return Value();
  CheckMutable(recv, "insert into");
  SetInsert(recv.as<SetObj>(), x, h);
  return Value();
}
SETM(remove) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "delete from");
  if (!recv.as<SetObj>()->table.Erase(x, HashValue(x))) Throw("remove: missing key " + ReprOf(x));
  return Value();
}
SETM(discard) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  uint64_t h = HashValue(x);
  auto& t = recv.as<SetObj>()->table;
  if (t.Find(x, h) < 0) return Value();
  CheckMutable(recv, "delete from");
  t.Erase(x, h);
  return Value();
}
SETM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<SetObj>()->table.Clear();
  recv.as<SetObj>()->Refresh();
  return Value();
}
SETM(pop) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "delete from");
  auto& t = recv.as<SetObj>()->table;
  size_t i = t.NextLive(0);
  if (i >= t.entries().size()) Throw("pop: empty set");
  Value k = t.entries()[i].key;
  t.Erase(k, t.entries()[i].hash);
  return k;
}
Value SetOpMethod(const Value& recv, const Args& a, const char* fn, Tok op) {
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  Value other = MakeSet();
  for (auto& e : ToVector(x, fn)) SetInsert(other.as<SetObj>(), e, HashValue(e));
  return BinaryOp(op, recv, other);
}
SETM(union) { (void)th; return SetOpMethod(recv, a, fn, Tok::kPipe); }
SETM(intersection) { (void)th; return SetOpMethod(recv, a, fn, Tok::kAmp); }
SETM(difference) { (void)th; return SetOpMethod(recv, a, fn, Tok::kMinus); }
SETM(symmetric_difference) { (void)th; return SetOpMethod(recv, a, fn, Tok::kCaret); }
SETM(issubset) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  Value other = MakeSet();
  for (auto& e : ToVector(x, fn)) SetInsert(other.as<SetObj>(), e, HashValue(e));
  for (auto& e : recv.as<SetObj>()->table.entries())
    if (e.live && other.as<SetObj>()->table.Find(e.key, e.hash) < 0) return Bool(false);
  return Bool(true);
}
SETM(issuperset) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  for (auto& e : ToVector(x, fn))
    if (recv.as<SetObj>()->table.Find(e, HashValue(e)) < 0) return Bool(false);
  return Bool(true);
}

struct MethodEntry {
  const char* name;
  NativeFn fn;
};

const MethodEntry kStringMethods[] = {
    {"capitalize", S_capitalize}, {"codepoint_ords", S_codepoint_ords}, {"codepoints", S_codepoints},
    {"count", S_count}, {"elem_ords", S_elem_ords}, {"elems", S_elems}, {"endswith", S_endswith},
    {"find", S_find}, {"format", S_format}, {"index", S_index}, {"isalnum", S_isalnum},
    {"isalpha", S_isalpha}, {"isdigit", S_isdigit}, {"islower", S_islower}, {"isspace", S_isspace},
    {"istitle", S_istitle}, {"isupper", S_isupper}, {"join", S_join}, {"lower", S_lower},
    {"lstrip", S_lstrip}, {"partition", S_partition}, {"removeprefix", S_removeprefix},
    {"removesuffix", S_removesuffix}, {"replace", S_replace}, {"rfind", S_rfind}, {"rindex", S_rindex},
    {"rpartition", S_rpartition}, {"rsplit", S_rsplit}, {"rstrip", S_rstrip}, {"split", S_split},
    {"splitlines", S_splitlines}, {"startswith", S_startswith}, {"strip", S_strip}, {"title", S_title},
    {"upper", S_upper},
};
const MethodEntry kListMethods[] = {
    {"append", L_append}, {"clear", L_clear}, {"extend", L_extend}, {"index", L_index},
    {"insert", L_insert}, {"pop", L_pop}, {"remove", L_remove},
};
const MethodEntry kDictMethods[] = {
    {"clear", D_clear}, {"get", D_get}, {"items", D_items}, {"keys", D_keys}, {"pop", D_pop},
    {"popitem", D_popitem}, {"setdefault", D_setdefault}, {"update", D_update}, {"values", D_values},
};
const MethodEntry kSetMethods[] = {
    {"add", T_add}, {"clear", T_clear}, {"difference", T_difference}, {"discard", T_discard},
    {"intersection", T_intersection}, {"issubset", T_issubset}, {"issuperset", T_issuperset},
    {"pop", T_pop}, {"remove", T_remove}, {"symmetric_difference", T_symmetric_difference},
    {"union", T_union},
};

template <size_t N>
NativeFn Lookup(const MethodEntry (&table)[N], std::string_view name) {
  for (auto& e : table)
    if (name == e.name) return e.fn;
  return nullptr;
}

template <size_t N>
void Names(const MethodEntry (&table)[N], std::vector<std::string>& out) {
  for (auto& e : table) out.push_back(e.name);
}

}  // namespace

void CheckMethodKeywords(NativeFn fn, const Args& a, const char* name) {
  if (a.nkw == 0 || fn == S_format || fn == D_update) return;
  Throw(std::string(name) + ": unexpected keyword arguments");
}

NativeFn FindMethod(const Value& recv, std::string_view name) {
  if (!recv.IsObj()) return nullptr;
  switch (recv.obj()->type) {
    case ObjType::kString: return Lookup(kStringMethods, name);
    case ObjType::kList: return Lookup(kListMethods, name);
    case ObjType::kDict: return Lookup(kDictMethods, name);
    case ObjType::kSet: return Lookup(kSetMethods, name);
    default: return nullptr;
  }
}

std::vector<std::string> MethodNames(const Value& recv) {
  std::vector<std::string> out;
  if (!recv.IsObj()) return out;
  switch (recv.obj()->type) {
    case ObjType::kString: Names(kStringMethods, out); break;
    case ObjType::kList: Names(kListMethods, out); break;
    case ObjType::kDict: Names(kDictMethods, out); break;
    case ObjType::kSet: Names(kSetMethods, out); break;
    default: break;
  }
  return out;
}

// The closest candidate within a small edit distance, for "did you mean" hints.
std::string Nearest(std::string_view want, const std::vector<std::string>& names) {
  std::string best;
  size_t best_d = std::max<size_t>(2, want.size() / 3) + 1;
  for (auto& n : names) {
    std::vector<size_t> prev(n.size() + 1), cur(n.size() + 1);
    for (size_t j = 0; j <= n.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= want.size(); ++i) {
      cur[0] = i;
      for (size_t j = 1; j <= n.size(); ++j) {
        char a = static_cast<char>(tolower(static_cast<unsigned char>(want[i - 1])));
        char b = static_cast<char>(tolower(static_cast<unsigned char>(n[j - 1])));
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a == b ? 0 : 1)});
      }
      std::swap(prev, cur);
    }
    if (prev[n.size()] < best_d) {
      best_d = prev[n.size()];
      best = n;
    }
  }
  return best;
}

Value GetAttr(Thread& th, const Value& x, const Value& name) {
  (void)th;
  std::string_view n = name.StringView();
  if (NativeFn m = FindMethod(x, n)) return MakeBuiltin(std::string(n), m, x);
  if (x.Is(ObjType::kHost)) {
    Value out;
    if (static_cast<HostValue*>(x.obj())->Attr(n, &out)) return out;
  }
  std::vector<std::string> names = MethodNames(x);
  if (x.Is(ObjType::kHost)) names = static_cast<HostValue*>(x.obj())->AttrNames();
  std::string hint = Nearest(n, names);
  Throw(TypeNameOf(x) + " has no ." + UserText(n) + " field or method" +
        (hint.empty() ? "" : " (did you mean ." + hint + "?)"));
}

void SetAttr(const Value& x, const std::string& name, const Value& v) {
  (void)v;
  if (x.Is(ObjType::kHost) || x.IsObj())
    Throw("can't assign to ." + name + " field of " + std::string(TypeNameOf(x)));
  Throw(std::string(TypeNameOf(x)) + " has no ." + name + " field");
}

// ---------------- % formatting ----------------

Value StringFormat(const std::string& fmt, const Value& args) {
  Elems list = args.IsTuple() ? args.as<TupleObj>()->items() : Elems(&args, 1);
  size_t ai = 0;
  bool used_mapping = false;
  TextBuf out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) Throw("incomplete format");
    Value arg;
    if (fmt[i] == '(') {
      size_t j = fmt.find(')', i);
      if (j == std::string::npos) Throw("incomplete format key");
      std::string key = fmt.substr(i + 1, j - i - 1);
      i = j + 1;
      if (i >= fmt.size()) Throw("incomplete format");
      if (!args.IsDict()) Throw("format requires a mapping");
      bool found;
      arg = DictGet(args, MakeString(key), &found);
      if (!found) Throw("key " + QuoteString(key) + " not found");
      used_mapping = true;
    }
    char conv = fmt[i];
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!used_mapping) {
      if (ai >= list.size()) Throw("not enough arguments for format string");
      arg = list[ai++];
    }
    switch (conv) {
      case 's': StrTo(out, arg); break;
      case 'r': ReprTo(out, arg); break;
      case 'd': case 'i': case 'o': case 'x': case 'X': {
        int64_t v;
        if (arg.IsInt()) {
          v = arg.i();
        } else if (arg.IsFloat()) {
          if (std::isnan(arg.f())) Throw("cannot convert float NaN to integer");
          if (std::isinf(arg.f())) Throw("cannot convert float infinity to integer");
          double t = std::trunc(arg.f());
          if (std::fabs(t) >= 9.2e18) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.0f", t);
            out += buf;
            break;
          }
          v = static_cast<int64_t>(t);
        } else {
          Throw("%" + std::string(1, conv) + " format requires integer: " + std::string(TypeNameOf(arg)));
        }
        char buf[64];
        bool neg = v < 0;
        uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        const char* f = conv == 'o' ? "%" PRIo64 : conv == 'x' ? "%" PRIx64 : conv == 'X' ? "%" PRIX64 : "%" PRIu64;
        std::snprintf(buf, sizeof buf, f, u);
        if (neg) out += '-';
        out += buf;
        break;
      }
      case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': {
        double d;
        if (arg.IsFloat()) d = arg.f();
        else if (arg.IsInt()) d = static_cast<double>(arg.i());
        else Throw("%" + std::string(1, conv) + " format requires float, not " + std::string(TypeNameOf(arg)));
        if (conv == 'g' || conv == 'G') {
          std::string s = FormatFloat(d);
          if (conv == 'G') s = strutil::ToUpper(s);
          out += s;
        } else {
          out += FormatFloat(d, conv, 6);
        }
        break;
      }
      case 'c': {
        if (arg.IsInt()) {
          if (arg.i() < 0 || arg.i() > 0x10FFFF) Throw("%c format requires a valid Unicode code point, got " + std::to_string(arg.i()));
          std::string rune;
          utf8::AppendRune(rune, static_cast<char32_t>(arg.i()));
          out += rune;
        } else if (arg.IsString()) {
          auto& s = arg.as<StringObj>()->str;
          if (s.empty() || utf8::DecodeRune(s).width != s.size())
            Throw("%c format requires a single-character string");
          out += s;
        } else {
          Throw("%c format requires int or single-character string, not " + std::string(TypeNameOf(arg)));
        }
        break;
      }
      default: Throw("unknown conversion %" + std::string(1, conv));
    }
  }
  if (!used_mapping && ai < list.size()) Throw("too many arguments for format string");
  return out.TakeString();
}

// ---------------- host API ----------------

const StringDict& Universe() {
  static const StringDict* u = [] {
    auto* d = new StringDict();
    auto add = [&](const char* name, NativeFn fn) {
      Value b = MakeBuiltin(name, fn);
      FreezeForever(b);
      (*d)[name] = b;
    };
    (*d)["None"] = Value();
    (*d)["True"] = Value::Bool(true);
    (*d)["False"] = Value::Bool(false);
    add("abs", B_abs);
    add("all", B_all);
    add("any", B_any);
    add("bool", B_bool);
    add("bytes", B_bytes);
    add("chr", B_chr);
    add("dict", B_dict);
    add("dir", B_dir);
    add("enumerate", B_enumerate);
    add("fail", B_fail);
    add("float", B_float);
    add("getattr", B_getattr);
    add("hasattr", B_hasattr);
    add("hash", B_hash);
    add("int", B_int);
    add("len", B_len);
    add("list", B_list);
    add("max", B_max);
    add("min", B_min);
    add("ord", B_ord);
    add("print", B_print);
    add("range", B_range);
    add("repr", B_repr);
    add("reversed", B_reversed);
    add("set", B_set);
    add("sorted", B_sorted);
    add("str", B_str);
    add("tuple", B_tuple);
    add("type", B_type);
    add("zip", B_zip);
    return d;
  }();
  return *u;
}

Value NewBuiltin(std::string name, HostFn fn) { return NewBuiltin(std::move(name), std::move(fn), {}); }

Value NewBuiltin(std::string name, HostFn fn, const BuiltinOptions& options) {
  auto* b = new BuiltinObj();
  b->name = name;
  b->host = [name, fn = std::move(fn), name_errors = options.name_errors](Thread& th, const Args& a) -> Value {
    Result<Value> r = fn(th, a);
    if (!r.ok()) {
      const std::string& m = r.error().Message();
      if (!name_errors || m.rfind(name, 0) == 0) ThrowWithCause(m, r.error());
      ThrowWithCause(name + ": " + m, r.error());
    }
    return std::move(r).value();
  };
  return Value(b);
}

Error CheckArgType(std::string_view fn, std::string_view param, const Value& v, std::string_view want) {
  std::string got = TypeNameOf(v);
  if (got == want || (want == "list" && got == "tuple")) return Error();
  return Error::New(std::string(fn) + ": for parameter " + std::string(param) + ": got " + got + ", want " +
                    std::string(want));
}

Error UnpackArgs(std::string_view fn, const Args& args, const std::vector<std::string_view>& params,
                 const std::vector<Value*>& out) {
  std::string f(fn);
  size_t n = params.size();
  if (args.npos > n)
    return Error::New(f + ": got " + std::to_string(args.npos) + " arguments, want at most " + std::to_string(n));
  std::vector<bool> set(n, false);
  for (size_t i = 0; i < args.npos; ++i) {
    *out[i] = args.pos[i];
    set[i] = true;
  }
  for (size_t k = 0; k < args.nkw; ++k) {
    std::string_view key = args.kw[k].first.StringView();
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      std::string_view p = params[i];
      if (!p.empty() && p.back() == '?') p.remove_suffix(1);
      if (p == key) idx = i;
    }
    if (idx == n) return Error::New(f + ": unexpected keyword argument " + UserText(key));
    if (set[idx]) return Error::New(f + ": got multiple values for keyword argument " + UserText(key));
    *out[idx] = args.kw[k].second;
    set[idx] = true;
  }
  for (size_t i = 0; i < n; ++i) {
    std::string_view p = params[i];
    if (!set[i] && (p.empty() || p.back() != '?')) return Error::New(f + ": missing argument for " + std::string(p));
  }
  return Error();
}

Result<int64_t> AsInt(const Value& v) {
  if (v.IsInt()) return v.i();
  if (v.IsFloat()) {
    double d = v.f();
    if (std::isnan(d) || std::isinf(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      return Error::New("integer out of range");
    return static_cast<int64_t>(d);
  }
  return Error::New("got " + std::string(TypeNameOf(v)) + ", want int");
}

Result<std::string> AsString(const Value& v) {
  if (v.IsString()) return v.as<StringObj>()->str;
  return Error::New("got " + std::string(TypeNameOf(v)) + ", want string");
}

std::vector<std::pair<Value, Value>> DictItems(const Value& dict) {
  std::vector<std::pair<Value, Value>> out;
  if (!dict.IsDict()) return out;
  for (auto& e : dict.as<DictObj>()->table.entries())
    if (e.live) out.emplace_back(e.key, e.value);
  return out;
}

Error DictSet(const Value& dict, const Value& key, const Value& value) {
  if (!dict.IsDict()) return Error::New("not a dict");
  try {
    CheckMutable(dict, "insert into");
    DictPut(dict.as<DictObj>(), key, value);
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
  return Error();
}

std::vector<Value> SequenceItems(const Value& seq) {
  if (seq.IsList()) return seq.as<ListObj>()->items;
  if (seq.IsTuple()) return {seq.as<TupleObj>()->items().begin(), seq.as<TupleObj>()->items().end()};
  return {};
}

Error ListAppend(const Value& list, Value v) {
  if (!list.IsList()) return Error::New("not a list");
  try {
    CheckMutable(list, "append to");
    ListPush(list.as<ListObj>(), std::move(v));
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
  return Error();
}

Result<bool> Equal(const Value& a, const Value& b) {
  try {
    return EqualValues(a, b);
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
}

Result<std::vector<Value>> Iterate(const Value& v) {
  try {
    return ToVector(v).Release();
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
}

}  // namespace zeltra::starlark
