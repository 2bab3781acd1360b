// Universe built-ins, method lookup and attributes, and the host API.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/starlark/builtins.h"
#include "pkg/strutil/strutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

// Binds call arguments to the parameters in names, writing each value through the matching pointer
// in outs. A trailing '?' marks a parameter as optional. An optional parameter that gets no
// argument leaves its output untouched, so callers preset the default before calling. outs needs a
// pointer for each name. Errors are thrown, and outputs written before the error keep their new
// values.
void Unpack(const Args& a, const char* fn, std::initializer_list<const char*> names,
            std::initializer_list<Value*> outs) {
  size_t n = names.size();
  const char* const* nm = names.begin();
  Value* const* out = outs.begin();
  if (a.npos > n) {
    Throw(std::string(fn) + ": got " + std::to_string(a.npos) + " arguments, want at most " + std::to_string(n));
  }
  for (size_t i = 0; i < a.npos; ++i) *out[i] = a.pos[i];
  // With no keywords, the parameters from a.npos onward are exactly the ones left unset, so
  // checking their '?' marks is enough and the name matching below can be skipped.
  if (a.nkw == 0) {
    // Common case: positional arguments only.
    for (size_t i = a.npos; i < n; ++i) {
      size_t len = std::strlen(nm[i]);
      if (len == 0 || nm[i][len - 1] != '?')
        Throw(std::string(fn) + ": missing argument for " + std::string(nm[i]));
    }
    return;
  }
  // Tracks which parameters already have a value, by index, so the list must fit in 16 slots.
  // Positional arguments are marked first; that is how f(1, x=2) with x as first parameter is
  // caught as a duplicate.
  bool set[16] = {};
  for (size_t i = 0; i < a.npos; ++i) set[i] = true;
  for (size_t k = 0; k < a.nkw; ++k) {
    std::string_view key = a.kw[k].first.StringView();
    // n stands for "not found", since valid indexes end at n - 1.
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      std::string_view p = nm[i];
      // The '?' belongs to the declaration and not to the name a script writes, so "key?" has to
      // match the keyword key.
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
  // Runs after both kinds of argument are bound, because a required parameter may have come from
  // either one.
  for (size_t i = 0; i < n; ++i) {
    std::string_view p = nm[i];
    if (!set[i] && (p.empty() || p.back() != '?')) Throw(std::string(fn) + ": missing argument for " + std::string(p));
  }
}

// Adds entries to d from at most one positional source, then from the keywords. The source is a
// dict or an iterable of two-element sequences. Nothing is rolled back: if element 3 of a sequence
// is bad, elements 0 to 2 are already in d. There is no CheckMutable call here, so that check is
// up to the caller.
void UpdateDict(DictObj* d, const Args& a, const char* fn) {
  if (a.npos > 1) Throw(std::string(fn) + ": got " + std::to_string(a.npos) + " arguments, want at most 1");
  if (a.npos == 1) {
    const Value& src = a.pos[0];
    if (src.IsDict()) {
      // The table's entry list can hold removed entries, so those that are not live must be
      // skipped.
      for (auto& e : src.as<DictObj>()->table.entries())
        if (e.live) DictPut(d, e.key, e.value);
    } else {
      ValueVec items = ToVector(src, fn);
      for (size_t i = 0; i < items.size(); ++i) {
        const Value& it = items[i];
        // Checked here so that the message can give the element's position. Strings are not among
        // the accepted types, so dict(["ab"]) fails instead of becoming {"a": "b"}.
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
  // Keywords go in last and therefore win: dict({"a": 1}, a=2) gives {"a": 2}.
  for (size_t k = 0; k < a.nkw; ++k) DictPut(d, a.kw[k].first, a.kw[k].second);
}

namespace {

// ---------------- universe ----------------

Value B_len(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "len");
  Unpack(a, "len", {"x"}, {&x});
  // LenOf signals a value without a length by a negative result, which is turned into an error
  // here.
  int64_t n = LenOf(x);
  if (n < 0) Throw("value of type " + std::string(TypeNameOf(x)) + " has no len");
  return Value::Int(n);
}

// Joins the arguments' str forms with sep and hands the text to the thread's print hook. It reads
// a.kw directly because the number of positional arguments is open, which Unpack's fixed parameter
// list cannot express.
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
  // Without a hook the text is dropped, but the arguments have still been converted, so conversion
  // errors show up either way.
  if (th.print) th.print(th, out.view());
  return Value();
}

// A lone argument is the stop and not the start, so the optional parameter comes first and Unpack
// does not fit. range(5) gives start 0, stop 5, step 1; range(2, 8, 3) sets all three.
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
  // A zero step would never reach stop, so it is refused before MakeRange is called.
  if (step == 0) Throw("range: step argument must not be zero");
  return MakeRange(start, stop, step);
}

Value B_str(Thread&, const Value&, const Args& a, const char*) {
  Value unpacked;
  // The usual call with one positional argument skips Unpack and reads the argument in place.
  // Other shapes go through Unpack, which accepts str(x=1) by keyword.. but NoKw runs first, so
  // keywords meet that check before any binding.
  if (a.npos != 1 || a.nkw != 0) {
    NoKw(a, "str");
    Unpack(a, "str", {"x"}, {&unpacked});
  }
  const Value& x = a.npos == 1 && a.nkw == 0 ? a.pos[0] : unpacked;
  if (x.IsString()) return x;
  if (x.IsInt()) {
    // The longest int64_t text is "-9223372036854775808", 20 characters, so to_chars cannot run
    // out of room and its error code needs no test. It writes no terminator, hence the explicit
    // length.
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
    // Advances by the width of each decoded sequence. Valid sequences are copied as their original
    // bytes and invalid ones become the replacement rune, so the result may be longer than the
    // s.size() bytes reserved.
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
  // The preset False is what bool() returns when no argument is given.
  Value x = Value::Bool(false);
  NoKw(a, "bool");
  Unpack(a, "bool", {"x?"}, {&x});
  return Value::Bool(TruthOf(x));
}

// Parses an optionally signed integer in the given base, where base 0 means that the prefix
// decides. Returns false for malformed text, so that the caller can word the error, but throws
// when the digits are fine and the value does not fit int64_t. s is taken by value because the
// sign and prefix are cut off it.
bool ParseIntText(std::string s, int base, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  auto has_prefix = [&](char c) { return s.size() >= 2 && s[0] == '0' && (s[1] == c || s[1] == toupper(c)); };
  // Base 0 takes the base from the prefix: "0x1F" becomes base 16 with digits "1F", giving 31.
  // Text without a prefix is decimal.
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
      // A leading zero is refused in base 0, so "010" is malformed, while a run of zeros such as
      // "000" is still accepted as 0.
      if (s.size() > 1 && s[0] == '0' && s.find_first_not_of('0') != std::string::npos) return false;
    }
  } else if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    // With an explicit base, only that base's own prefix is dropped. "0b1" in base 16 keeps all
    // its characters, since b is a hex digit, and yields 11 * 16 + 1 = 177.
    s.erase(0, 2);
  }
  // Catches empty input as well as a bare sign or prefix such as "-" or "0x", which would
  // otherwise parse as 0.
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
    // Stopping once v passes 2^64 keeps the 128-bit accumulator from wrapping on long input: the
    // next step multiplies by at most 36. The exact int64_t limit depends on the sign and is
    // tested after the loop.
    if (v > (static_cast<unsigned __int128>(1) << 64)) {
      Throw("int: integer out of range: " + UserText(s));
    }
  }
  if (neg) {
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // allowed here and gives INT64_MIN. The negation is done in 128 bits because 2^63 does not fit
    // int64_t.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) Throw("int: integer out of range");
    *out = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    if (v > INT64_MAX) Throw("int: integer out of range");
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// Truncates toward zero, so -3.7 becomes -3, and throws for values that have no int64_t
// counterpart.
int64_t FloatToInt(double d) {
  if (std::isnan(d)) Throw("cannot convert float NaN to integer");
  if (std::isinf(d)) Throw("cannot convert float infinity to integer");
  double t = std::trunc(d);
  // The bounds are 2^63 and -2^63, both exact as doubles. The upper test includes equality because
  // INT64_MAX is 2^63 - 1; the lower one does not, because -2^63 is a valid int64_t. Casting a
  // value outside this range would be undefined behaviour.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) Throw("integer out of range");
  return static_cast<int64_t>(t);
}

Value B_int(Thread&, const Value&, const Args& a, const char*) {
  // Unbound marks an omitted base, which keeps it apart from values a script can pass. An explicit
  // base is thereby noticed and refused for non-strings, even when it is 10.
  Value x, base = Value::Unbound();
  Unpack(a, "int", {"x", "base?"}, {&x, &base});
  if (x.IsString()) {
    int b = 10;
    if (!base.IsUnbound()) {
      b = static_cast<int>(IntArg(base, "int", "base"));
      // Base 0 is let through although the message names 2 to 36, because ParseIntText uses it for
      // prefix detection.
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
    // The special names are matched without regard to case and with the sign removed, so
    // "-Infinity" and "+NaN" are recognised here. strtod then sees only ordinary numbers.
    std::string l = strutil::ToLower(s);
    std::string body = (!l.empty() && (l[0] == '+' || l[0] == '-')) ? l.substr(1) : l;
    bool neg = !l.empty() && l[0] == '-';
    if (body == "inf" || body == "infinity") return Value::Float(neg ? -INFINITY : INFINITY);
    if (body == "nan") return Value::Float(NAN);
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The end pointer must reach the full size, which rejects trailing text and strings with an
    // embedded NUL. The letter test rejects forms strtod would accept, such as the hex float
    // "0x1p3".
    if (s.empty() || end != s.c_str() + s.size() || body.find_first_of("xpn") != std::string::npos)
      Throw("float: invalid float literal: " + UserText(s));
    // Infinity written as a word has already returned, so an infinite result at this point means
    // overflow, as with "1e999".
    if (std::isinf(d)) Throw("float: floating-point number too large");
    return Value::Float(d);
  }
  Throw("float: cannot convert " + std::string(TypeNameOf(x)) + " to float");
}

Value B_list(Thread&, const Value&, const Args& a, const char*) {
  // Unbound separates list() from list(None): the first gives an empty list, the second goes to
  // ToVector like other values.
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
  // An argument that is already a tuple is returned as it is, without building a new one.
  if (x.IsTuple()) return x;
  return ToVector(x, "tuple").TakeTuple();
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
  // Each element is hashed on its way in, and SetInsert receives that hash along with the element.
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
    // The running number can pass INT64_MAX when start is large: with start equal to INT64_MAX,
    // the first element is numbered and the second one throws.
    if (__builtin_add_overflow(s, static_cast<int64_t>(i), &n)) Throw("integer overflow");
    const Value pair[] = {Value::Int(n), items[i]};
    out.push_back(TupleOf(pair));
  }
  return out.TakeList();
}

// Turns each argument into a column and builds one tuple per row, up to the shortest column:
// zip([1, 2, 3], [4, 5]) gives [(1, 4), (2, 5)].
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
  // With no arguments n is still SIZE_MAX, and the reserve and the row loop below would run with
  // that count. zip() yields an empty list instead.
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

// Sorts indexes instead of values, so the computed keys and the elements stay paired without being
// moved together. The sort is stable in both directions.
Value B_sorted(Thread& th, const Value&, const Args& a, const char*) {
  Value x, key, reverse = Value::Bool(false);
  Unpack(a, "sorted", {"x", "key?", "reverse?"}, {&x, &key, &reverse});
  ValueVec v = ToVector(x, "sorted");
  ValueVec computed;
  // The key function runs once per element before sorting starts, not once per comparison. A key
  // of None counts as no key.
  if (!key.IsNone()) {
    computed.reserve(v.size());
    for (auto& e : v) computed.push_back(CallOne(th, key, e));
  }
  const ValueVec& keys = key.IsNone() ? v : computed;
  // The order, and stable_sort's buffer of as many entries.
  Scratch order_room;
  // Accounts for two size_t arrays of v.size() entries before they are allocated. order_room has
  // to stay alive until the sort is done, since the memory is in use until then.
  order_room.Hold(Footprint(ArrayBytes(v.size(), 2 * sizeof(size_t))));
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  bool rev = TruthOf(reverse);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t i, size_t j) {
    // Reverse order swaps the operands instead of reversing the result, which keeps equal keys in
    // input order. Sorting ["bb", "a", "cc"] by len in reverse gives ["bb", "cc", "a"]; flipping
    // an ascending result would put "cc" first.
    return rev ? CompareValues(keys[j], keys[i], Tok::kLt) < 0 : CompareValues(keys[i], keys[j], Tok::kLt) < 0;
  });
  ValueVec out;
  out.reserve(v.size());
  for (size_t i : idx) out.push_back(v[i]);
  return out.TakeList();
}

// Shared body of max and min. A single positional argument is taken as the collection to search,
// while two or more are themselves the candidates, so max([1, 5]) and max(1, 5) both give 5.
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
  // The scan below starts from items[0], so an empty collection has to be refused first.
  if (items.empty()) Throw(std::string(fn) + ": argument is an empty sequence");
  Value best = items[0];
  // bestk caches the key of the current best, so the key function is called once per item.
  Value bestk = key.IsNone() ? best : CallOne(th, key, best);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = key.IsNone() ? items[i] : CallOne(th, key, items[i]);
    int c = CompareValues(k, bestk, Tok::kLt);
    // The comparison is strict, so among items with equal keys the first one is returned for max
    // as well as min.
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
    // INT64_MIN has no positive counterpart in int64_t, and negating it would be signed overflow.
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
  // ToVector gathers the whole input before the first test, so the early return saves only the
  // remaining truth tests. Empty input gives True.
  for (auto& e : ToVector(x, "all"))
    if (!TruthOf(e)) return Bool(false);
  return Bool(true);
}

Value B_any(Thread&, const Value&, const Args& a, const char*) {
  Value x;
  NoKw(a, "any");
  Unpack(a, "any", {"x"}, {&x});
  // Stops at the first true element; empty input gives False.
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
  // Works on the string's bytes as values 0 to 255. The arithmetic is unsigned because it has to
  // wrap at 32 bits, which signed overflow would not guarantee. "ab" gives 97 * 31 + 98 = 3105.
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
  // Host values name their own attributes, which are added to the built-in method names before
  // sorting.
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
  // Called for its type check alone. GetAttr reads the name with StringView, so a non-string has
  // to be stopped here, and outside the try block, so that a default does not hide the mistake.
  Str(name, "getattr", "name");
  if (dflt.IsUnbound()) return GetAttr(th, x, name);
  try {
    return GetAttr(th, x, name);
  } catch (EvalException&) {
    // The default replaces whatever EvalException GetAttr raises, including one thrown while a
    // host value computes the attribute, not just a missing name.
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
    // Asks the host value for the attribute itself and discards the result, so a host's Attr code
    // runs for hasattr too.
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
  // A string keeps its stored bytes unchanged; other values are read as a sequence of ints, one
  // per byte.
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
    // "U+" plus at most 16 hex digits and the terminator take 19 characters, so the buffer holds
    // any int64_t value.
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
    // The cast through unsigned char keeps bytes from 128 up positive where char is signed.
    return Value::Int(static_cast<unsigned char>(s[0]));
  }
  const std::string& s = Str(x, "ord", "s");
  if (s.empty()) Throw("ord: string encodes 0 Unicode code points, want 1");
  utf8::Decoded d = utf8::DecodeRune(s);
  // The first rune must span the whole string. A two-byte character decodes with width 2 and
  // passes, while "ab" has width 1 against size 2 and fails.
  if (d.width != s.size()) Throw("ord: string encodes more than one Unicode code point, want 1");
  return Value::Int(d.rune);
}

template <class Table>
NativeFn Lookup(Table table, std::string_view name) {
  for (auto& e : table)
    if (name == e.name) return e.fn;
  return nullptr;
}

template <class Table>
void Names(Table table, std::vector<std::string>& out) {
  for (auto& e : table) out.push_back(e.name);
}

}  // namespace

// Rejects keywords in one place for methods, with S_format and D_update as the exceptions that
// take them. A new method that accepts keywords must be added to this test, or calls using them
// fail here.
void CheckMethodKeywords(NativeFn fn, const Args& a, const char* name) {
  if (a.nkw == 0 || fn == S_format || fn == D_update) return;
  Throw(std::string(name) + ": unexpected keyword arguments");
}

// Picks the method table by the receiver's object type. Null covers both an unknown name and a
// type without a table. MethodNames switches over the same types, so a type added to one belongs
// in the other, or dir and the spelling hints will disagree with lookup.
NativeFn FindMethod(const Value& recv, std::string_view name) {
  if (!recv.IsObj()) return nullptr;
  switch (recv.obj()->type) {
    case ObjType::kString: return Lookup(StringMethods(), name);
    case ObjType::kList: return Lookup(ListMethods(), name);
    case ObjType::kDict: return Lookup(DictMethods(), name);
    case ObjType::kSet: return Lookup(SetMethods(), name);
    default: return nullptr;
  }
}

std::vector<std::string> MethodNames(const Value& recv) {
  std::vector<std::string> out;
  if (!recv.IsObj()) return out;
  switch (recv.obj()->type) {
    case ObjType::kString: Names(StringMethods(), out); break;
    case ObjType::kList: Names(ListMethods(), out); break;
    case ObjType::kDict: Names(DictMethods(), out); break;
    case ObjType::kSet: Names(SetMethods(), out); break;
    default: break;
  }
  return out;
}

// The closest candidate within a small edit distance, for "did you mean" hints.
std::string Nearest(std::string_view want, const std::vector<std::string>& names) {
  std::string best;
  // One above the largest accepted distance, since the test below is strict. A 5-letter name
  // allows distance 2 and a 12-letter name allows 4. If no candidate is that close, the result
  // stays empty.
  size_t best_d = std::max<size_t>(2, want.size() / 3) + 1;
  for (auto& n : names) {
    // Levenshtein distance with two rows. prev[j] is the cost of turning the part of want handled
    // so far into the first j characters of n. After each swap prev holds the newest row, so
    // prev[n.size()] is the full distance. Letters compare without case: "Apend" is 1 away from
    // "append".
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
    // On a tie the earlier candidate stays.
    if (prev[n.size()] < best_d) {
      best_d = prev[n.size()];
      best = n;
    }
  }
  return best;
}

// Resolves x.name, trying the built-in methods first and then a host value's own attributes. When
// both fail it throws, with a spelling hint if Nearest finds one.
Value GetAttr(Thread& th, const Value& x, const Value& name) {
  (void)th;
  std::string_view n = name.StringView();
  // The builtin is created with x as its receiver, so the method can be stored and called later
  // without naming x again.
  if (NativeFn m = FindMethod(x, n)) return MakeBuiltin(std::string(n), m, x);
  if (x.Is(ObjType::kHost)) {
    Value out;
    if (static_cast<HostValue*>(x.obj())->Attr(n, &out)) return out;
  }
  std::vector<std::string> names = MethodNames(x);
  // FindMethod has no table for host values, so their hints come from AttrNames alone.
  if (x.Is(ObjType::kHost)) names = static_cast<HostValue*>(x.obj())->AttrNames();
  std::string hint = Nearest(n, names);
  Throw(TypeNameOf(x) + " has no ." + UserText(n) + " field or method" +
        (hint.empty() ? "" : " (did you mean ." + hint + "?)"));
}

// Field assignment is unsupported for every value, host values included: both paths throw and
// differ only in wording.
void SetAttr(const Value& x, const std::string& name, const Value& v) {
  (void)v;
  if (x.Is(ObjType::kHost) || x.IsObj())
    Throw("can't assign to ." + name + " field of " + std::string(TypeNameOf(x)));
  Throw(std::string(TypeNameOf(x)) + " has no ." + name + " field");
}

// ---------------- host API ----------------

const StringDict& Universe() {
  // Built on the first call, and C++ runs the initializer once even when threads race to it. The
  // dictionary is never deleted, so references to it stay valid during program exit.
  static const StringDict* u = [] {
    auto* d = new StringDict();
    auto add = [&](const char* name, NativeFn fn) {
      Value b = MakeBuiltin(name, fn);
      // These builtins are shared by all users of the returned dictionary, so each is frozen
      // before it goes in.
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

// Wraps a host function, which reports failure through Result, as a builtin, which reports it by
// throwing. The original error is passed along as the cause.
Value NewBuiltin(std::string name, HostFn fn, const BuiltinOptions& options) {
  auto* b = new BuiltinObj();
  b->name = name;
  b->host = [name, fn = std::move(fn), name_errors = options.name_errors](Thread& th, const Args& a) -> Value {
    Result<Value> r = fn(th, a);
    if (!r.ok()) {
      const std::string& m = r.error().Message();
      // The message goes out unchanged if prefixing is off or it already begins with the name. For
      // a builtin called load, "no file" becomes "load: no file", while "load: no file" is not
      // prefixed twice.
      if (!name_errors || m.rfind(name, 0) == 0) ThrowWithCause(m, r.error());
      ThrowWithCause(name + ": " + m, r.error());
    }
    return std::move(r).value();
  };
  return Value(b);
}

// Compares type names as text and returns an empty Error on a match. The one leniency is that a
// tuple is accepted where a list is wanted, but not the other way round.
Error CheckArgType(std::string_view fn, std::string_view param, const Value& v, std::string_view want) {
  std::string got = TypeNameOf(v);
  if (got == want || (want == "list" && got == "tuple")) return Error();
  return Error::New(std::string(fn) + ": for parameter " + std::string(param) + ": got " + got + ", want " +
                    std::string(want));
}

// Host-side counterpart of Unpack: same '?' convention and same messages, but failures come back
// as an Error instead of an exception. out needs a pointer per parameter, and omitted optional
// ones keep their preset value. On failure some outputs may already be written.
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
    // Catches a keyword that repeats a positional argument as well as one given twice.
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

// Accepts floats and drops their fraction, so 2.9 becomes 2. Unlike FloatToInt it returns an error
// instead of throwing.
Result<int64_t> AsInt(const Value& v) {
  if (v.IsInt()) return v.i();
  if (v.IsFloat()) {
    double d = v.f();
    // NaN needs its own test because each comparison with it is false, so the range checks alone
    // would let it through to an undefined cast.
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

// Returns copies of the live entries, so the caller can change the dict while walking the result.
// A value that is not a dict gives an empty vector, the same as an empty dict.
std::vector<std::pair<Value, Value>> DictItems(const Value& dict) {
  std::vector<std::pair<Value, Value>> out;
  if (!dict.IsDict()) return out;
  for (auto& e : dict.as<DictObj>()->table.entries())
    if (e.live) out.emplace_back(e.key, e.value);
  return out;
}

// The interpreter's helpers report failure by throwing EvalException; this turns that into an
// Error for host code. CheckMutable runs before the insert, so a refused dict is left unchanged.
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

// Covers lists and tuples only. Other values give an empty vector and no error, so a caller that
// must tell them from an empty list has to check the type or use Iterate.
std::vector<Value> SequenceItems(const Value& seq) {
  if (seq.IsList()) return seq.as<ListObj>()->items;
  if (seq.IsTuple()) return {seq.as<TupleObj>()->items().begin(), seq.as<TupleObj>()->items().end()};
  return {};
}

// Follows the same pattern as DictSet: the mutability check comes before the push, and exceptions
// become an Error.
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

// Comparing can itself fail with an EvalException, so the result is three-way: equal, different or
// an error.
Result<bool> Equal(const Value& a, const Value& b) {
  try {
    return EqualValues(a, b);
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
}

// Unlike SequenceItems, this accepts whatever ToVector can walk and reports an error for the rest.
Result<std::vector<Value>> Iterate(const Value& v) {
  try {
    return ToVector(v).Release();
  } catch (EvalException& e) {
    return Error::New(e.msg);
  }
}

}  // namespace zeltra::starlark
