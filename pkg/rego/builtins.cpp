// The built-in functions. A built-in reports a bad argument by throwing
// BuiltinError, which makes the call undefined.
#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "pkg/base64/base64.h"
#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "pkg/regex/regex.h"
#include "pkg/rego/internal.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::rego::internal {
namespace {

using Args = std::vector<Value>;

[[noreturn]] void Fail(const std::string& msg) { throw BuiltinError{msg}; }

// Num, Str, Obj, Arr and SetOf check the kind of an operand and return a reference into a, without
// a copy. Indexes start at 0 but messages count from 1, so Num(a, 1) reports operand 2. None of
// them checks that a has enough elements.
const Value& Num(const Args& a, size_t i) {
  if (!a[i].is_number()) Fail("operand " + std::to_string(i + 1) + " must be number");
  return a[i];
}
const std::string& Str(const Args& a, size_t i) {
  if (!a[i].is_string()) Fail("operand " + std::to_string(i + 1) + " must be string");
  return a[i].str();
}
const Object& Obj(const Args& a, size_t i) {
  if (!a[i].is_object()) Fail("operand " + std::to_string(i + 1) + " must be object");
  return a[i].object();
}
const Array& Arr(const Args& a, size_t i) {
  if (!a[i].is_array()) Fail("operand " + std::to_string(i + 1) + " must be array");
  return a[i].array();
}
const Set& SetOf(const Args& a, size_t i) {
  if (!a[i].is_set()) Fail("operand " + std::to_string(i + 1) + " must be set");
  return a[i].set();
}
// Accepts whole numbers held as a double too: 3.0 gives 3, while 3.5 fails.
int64_t IntOf(const Value& v, size_t i) {
  if (!v.is_number() || !v.is_integral()) Fail("operand " + std::to_string(i + 1) + " must be integer");
  if (v.is_int()) return v.int_value();
  // int64_t ends near 9.223e18, and casting a double beyond that is undefined, so the limit sits a
  // little below it.
  if (std::fabs(v.number()) >= 9.2e18) Fail("operand " + std::to_string(i + 1) + " is out of range");
  return static_cast<int64_t>(v.number());
}
int64_t Int(const Args& a, size_t i) { return IntOf(a[i], i); }
// Elements of an array or a set.
std::vector<Value> Elems(const Args& a, size_t i) {
  // The list about to be made is a copy, so its size is checked before it is allocated.
  CheckMemory(a[i].size() * sizeof(Value));
  if (a[i].is_array()) return a[i].array();
  if (a[i].is_set()) return std::vector<Value>(a[i].set().begin(), a[i].set().end());
  Fail("operand " + std::to_string(i + 1) + " must be one of {array, set}");
}

Value B(bool b) { return Value::Bool(b); }
Value S(std::string s) { return Value::String(std::move(s)); }
Value N(double d) {
  // Numbers have no infinities or NaN; a result beyond the range of a
  // double is an error of the operation.
  if (!std::isfinite(d)) Fail("number out of range");
  // Whole results go back to the integer form: N(3.0) is Int 3 and N(2.5) stays a Float. From
  // 9.2e18 up they stay doubles, because the cast could leave the int64_t range.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return Value::Int(static_cast<int64_t>(d));
  return Value::Float(d);
}

// Calls fn with each UTF-8 code point of a string (an invalid byte on its
// own), without making a list of them: strings may be large.
template <class F>
void EachRune(std::string_view s, F&& fn) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::DecodeRune(s.substr(i)).width;
    fn(s.substr(i, n));
    i += n;
  }
}

// UTF-8 code points of a string that is known to be short (a cut set, a
// pattern): views into it.
std::vector<std::string_view> Runes(std::string_view s) {
  CheckMemory(s.size() * sizeof(std::string_view));
  std::vector<std::string_view> out;
  EachRune(s, [&](std::string_view r) { out.push_back(r); });
  return out;
}

// ---- comparison and arithmetic ----

Value Equal(EvalState&, const Args& a) { return B(a[0] == a[1]); }
Value Neq(EvalState&, const Args& a) { return B(a[0] != a[1]); }
Value Lt(EvalState&, const Args& a) { return B(Compare(a[0], a[1]) < 0); }
Value Lte(EvalState&, const Args& a) { return B(Compare(a[0], a[1]) <= 0); }
Value Gt(EvalState&, const Args& a) { return B(Compare(a[0], a[1]) > 0); }
Value Gte(EvalState&, const Args& a) { return B(Compare(a[0], a[1]) >= 0); }

Value Plus(EvalState&, const Args& a) { return Arith('+', a[0], a[1]); }
// Serves both set difference and subtraction: {1, 2, 3} minus {2} gives {1, 3}. A set paired with
// a number falls to Arith, which reports the operand that is not a number.
Value Minus(EvalState&, const Args& a) {
  if (a[0].is_set() && a[1].is_set()) {
    Set out;
    for (const auto& v : a[0].set())
      if (!a[1].set().count(v)) out.insert(v);
    return Value::MakeSet(std::move(out));
  }
  return Arith('-', a[0], a[1]);
}
Value Mul(EvalState&, const Args& a) { return Arith('*', a[0], a[1]); }
Value Div(EvalState&, const Args& a) { return Arith('/', a[0], a[1]); }
Value Rem(EvalState&, const Args& a) { return Arith('%', a[0], a[1]); }

Value Abs(EvalState&, const Args& a) {
  const Value& v = Num(a, 0);
  // INT64_MIN has no positive counterpart in int64_t, so its absolute value is made as the double
  // 2^63.
  if (v.is_int()) return v.int_value() == INT64_MIN ? Value::Float(-v.number()) : Value::Int(std::llabs(v.int_value()));
  return N(std::fabs(v.number()));
}
Value Ceil(EvalState&, const Args& a) { return N(std::ceil(Num(a, 0).number())); }
Value Floor(EvalState&, const Args& a) { return N(std::floor(Num(a, 0).number())); }
Value Round(EvalState&, const Args& a) { return N(std::round(Num(a, 0).number())); }

// The longest range made whatever the memory limit allows.
constexpr uint64_t kMaxRange = 10000000;

// Counts up or down depending on which end is larger; step is a positive size in both directions.
// 1 to 10 by 4 gives 1, 5, 9, and 10 to 1 by 4 gives 10, 6, 2. The far end is included only when a
// step lands on it.
Value RangeStep(int64_t from, int64_t to, int64_t step) {
  if (step <= 0) Fail("numbers.range_step: step must be a positive number above zero");
  // Taken in unsigned arithmetic, since the distance from INT64_MIN to INT64_MAX does not fit in
  // int64_t.
  uint64_t span = from <= to ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from)
                             : static_cast<uint64_t>(from) - static_cast<uint64_t>(to);
  // A range too large to make is a limit of the evaluation, as every value
  // beyond the memory limit is: an error, never an undefined call that a
  // policy would read as a decision.
  uint64_t members = span / static_cast<uint64_t>(step);
  // members counts the steps, one less than the elements. When the byte count itself would
  // overflow, SIZE_MAX is passed, so the check sees a huge request rather than a wrapped small
  // one.
  CheckMemory(members >= SIZE_MAX / sizeof(Value) - 1 ? SIZE_MAX : (members + 1) * sizeof(Value));
  if (members > kMaxRange)
    throw Halt{Error::WithCauses("eval_internal_error: numbers.range: range too large", {ErrMemoryLimit})};
  Array out;
  if (from <= to) {
    for (int64_t v = from;; v += step) {
      out.push_back(Value::Int(v));
      // The distance left is tested before v moves, so v does not step past the end and cannot
      // overflow near the limits of int64_t.
      if (static_cast<uint64_t>(to) - static_cast<uint64_t>(v) < static_cast<uint64_t>(step)) break;
    }
  } else {
    for (int64_t v = from;; v -= step) {
      out.push_back(Value::Int(v));
      if (static_cast<uint64_t>(v) - static_cast<uint64_t>(to) < static_cast<uint64_t>(step)) break;
    }
  }
  return Value::MakeArray(std::move(out));
}
Value NumbersRange(EvalState&, const Args& a) { return RangeStep(Int(a, 0), Int(a, 1), 1); }
Value NumbersRangeStep(EvalState&, const Args& a) { return RangeStep(Int(a, 0), Int(a, 1), Int(a, 2)); }

Value ToNumber(EvalState&, const Args& a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::Null:
      return Value::Int(0);
    case Value::Kind::Bool:
      return Value::Int(v.bool_value() ? 1 : 0);
    case Value::Kind::Number:
      return v;
    case Value::Kind::String: {
      // Strings go through the JSON parser, so the number syntax is JSON's. A string such as
      // "true" parses but is refused because the result is not a number.
      auto r = FromJSON(v.str());
      if (!r.ok() || !r->is_number() || !std::isfinite(r->number())) Fail("invalid syntax");
      return *r;
    }
    default:
      Fail("operand 1 must be one of {boolean, null, number, string}");
  }
}

Value FormatInt(EvalState&, const Args& a) {
  const Value& v = Num(a, 0);
  int64_t base = Int(a, 1);
  if (base != 2 && base != 8 && base != 10 && base != 16) Fail("operand 2 must be one of {2, 8, 10, 16}");
  if (!v.is_int() && std::fabs(v.number()) >= 9.2e18) Fail("operand 1 is out of range");
  int64_t n = v.is_int() ? v.int_value() : static_cast<int64_t>(std::trunc(v.number()));
  bool neg = n < 0;
  // Negating in unsigned form also works for INT64_MIN, whose magnitude does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Digits come out lowest first and the sign last, then the string is turned round: -10 in base 2
  // builds "0101-" and becomes "-1010". The loop body runs once even for 0, which gives "0".
  do {
    out += "0123456789abcdef"[u % base];
    u /= base;
  } while (u);
  if (neg) out += '-';
  std::reverse(out.begin(), out.end());
  return S(out);
}

// ---- sets and aggregates ----

Value And(EvalState&, const Args& a) {
  const Set& x = SetOf(a, 0);
  const Set& y = SetOf(a, 1);
  Set out;
  for (const auto& v : x)
    if (y.count(v)) out.insert(v);
  return Value::MakeSet(std::move(out));
}
Value Or(EvalState&, const Args& a) {
  Set out = SetOf(a, 0);
  const Set& y = SetOf(a, 1);
  out.insert(y.begin(), y.end());
  return Value::MakeSet(std::move(out));
}
Value Union(EvalState&, const Args& a) {
  Set out;
  for (const auto& s : SetOf(a, 0)) {
    if (!s.is_set()) Fail("operand 1 must be set of sets");
    out.insert(s.set().begin(), s.set().end());
  }
  return Value::MakeSet(std::move(out));
}
Value Intersection(EvalState&, const Args& a) {
  const Set& sets = SetOf(a, 0);
  if (sets.empty()) return Value::MakeSet({});
  Set out;
  bool first = true;
  // Starts from a copy of the first set and drops what each later set lacks: {1, 2, 3}, {2, 3} and
  // {3, 4} leave {3}. The loop goes on when nothing is left, so a member that is not a set is
  // still reported.
  for (const auto& s : sets) {
    if (!s.is_set()) Fail("operand 1 must be set of sets");
    if (first) {
      out = s.set();
      first = false;
      continue;
    }
    Set keep;
    for (const auto& v : out)
      if (s.set().count(v)) keep.insert(v);
    out = std::move(keep);
  }
  return Value::MakeSet(std::move(out));
}

Value Count(EvalState&, const Args& a) {
  const Value& v = a[0];
  // Strings are measured in code points, not bytes: "日本" counts 2, not 6.
  if (v.is_string()) return Value::Int(static_cast<int64_t>(textfmt::RuneCount(v.str())));
  if (v.is_array() || v.is_object() || v.is_set()) return Value::Int(static_cast<int64_t>(v.size()));
  Fail("operand 1 must be one of {array, object, set, string}");
}
Value Sum(EvalState&, const Args& a) {
  // Starting from Int 0 keeps the total an integer until an addition overflows into a double or a
  // fraction comes in. An empty collection gives 0.
  Value acc = Value::Int(0);
  for (const auto& v : Elems(a, 0)) {
    if (!v.is_number()) Fail("operand 1 must be collection of numbers");
    acc = Arith('+', acc, v);
  }
  return acc;
}
Value Product(EvalState&, const Args& a) {
  Value acc = Value::Int(1);
  for (const auto& v : Elems(a, 0)) {
    if (!v.is_number()) Fail("operand 1 must be collection of numbers");
    acc = Arith('*', acc, v);
  }
  return acc;
}
Value Max(EvalState&, const Args& a) {
  auto e = Elems(a, 0);
  if (e.empty()) Fail("empty collection");
  return *std::max_element(e.begin(), e.end(), ValueLess());
}
Value Min(EvalState&, const Args& a) {
  auto e = Elems(a, 0);
  if (e.empty()) Fail("empty collection");
  return *std::min_element(e.begin(), e.end(), ValueLess());
}
Value Sort(EvalState&, const Args& a) {
  auto e = Elems(a, 0);
  std::stable_sort(e.begin(), e.end(), ValueLess());
  return Value::MakeArray(std::move(e));
}

// Tests whether a value is a member: in an object the values are searched, not the keys. An
// operand that is no collection gives false instead of an undefined call.
Value Member2(EvalState&, const Args& a) {
  const Value& c = a[1];
  if (c.is_set()) return B(c.set().count(a[0]) > 0);
  if (c.is_array()) return B(std::find(c.array().begin(), c.array().end(), a[0]) != c.array().end());
  if (c.is_object()) {
    for (const auto& [_, v] : c.object())
      if (v == a[0]) return B(true);
  }
  return B(false);
}
// The form with a key: a[0] must be the index or key under which a[1] stands in a[2]. In a set a
// member is its own key, so both must be equal.
Value Member3(EvalState&, const Args& a) {
  const Value& c = a[2];
  if (c.is_array()) {
    // A fractional or out-of-range index just means no such member, so it gives false; the bounds
    // are tested before the cast to size_t.
    if (!a[0].is_number() || !a[0].is_integral()) return B(false);
    double i = a[0].number();
    if (i < 0 || i >= static_cast<double>(c.array().size())) return B(false);
    return B(c.array()[static_cast<size_t>(i)] == a[1]);
  }
  if (c.is_object()) {
    auto it = c.object().find(a[0]);
    return B(it != c.object().end() && it->second == a[1]);
  }
  if (c.is_set()) return B(a[0] == a[1] && c.set().count(a[0]) > 0);
  return B(false);
}

// ---- strings ----

Value Concat(EvalState&, const Args& a) {
  const std::string& d = Str(a, 0);
  std::vector<Value> parts = Elems(a, 1);
  // A first pass checks the kinds and adds up the length with one delimiter per part, so total is
  // an upper bound: "a" and "b" joined by ", " reserve 6 bytes for 4.
  size_t total = 0;
  for (const auto& v : parts) {
    if (!v.is_string()) Fail("operand 2 must be collection of strings");
    total += v.str().size() + d.size();
  }
  CheckMemory(total);
  std::string out;
  out.reserve(total);
  bool first = true;
  for (const auto& v : parts) {
    if (!first) out += d;
    first = false;
    out += v.str();
  }
  return S(std::move(out));
}
Value Contains(EvalState&, const Args& a) { return B(Str(a, 0).find(Str(a, 1)) != std::string::npos); }
// rfind with position 0 can match only at the start, so the rest of the string is not searched.
Value StartsWith(EvalState&, const Args& a) { return B(Str(a, 0).rfind(Str(a, 1), 0) == 0); }
Value EndsWith(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& t = Str(a, 1);
  // The length test comes first; without it the subtraction would wrap round for a suffix longer
  // than the string.
  return B(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
}
Value Lower(EvalState&, const Args& a) {
  CheckMemory(Str(a, 0).size());
  return S(strutil::ToLower(Str(a, 0)));
}
Value Upper(EvalState&, const Args& a) {
  CheckMemory(Str(a, 0).size());
  return S(strutil::ToUpper(Str(a, 0)));
}
std::string ReplaceAll(const std::string& s, const std::string& old, const std::string& nw) {
  if (old.empty()) {
    // As Go does: the replacement goes before every rune and at the end.
    CheckMemory(s.size() + (textfmt::RuneCount(s) + 1) * nw.size());
    std::string out;
    EachRune(s, [&](std::string_view r) {
      out += nw;
      out += r;
    });
    return out + nw;
  }
  // A replacement no longer than the old text cannot make the string grow, so only the growing
  // case is counted and checked first. Matches do not overlap and the search goes on behind each
  // one: replacing "aa" by "b" in "aaa" gives "ba".
  if (nw.size() > old.size()) {
    size_t n = 0;
    for (size_t j = s.find(old); j != std::string::npos; j = s.find(old, j + old.size())) ++n;
    CheckMemory(s.size() + n * (nw.size() - old.size()));
  }
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(old, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += nw;
    i = j + old.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}
Value Replace(EvalState&, const Args& a) { return S(ReplaceAll(Str(a, 0), Str(a, 1), Str(a, 2))); }
Value ReplaceN(EvalState&, const Args& a) {
  const Object& pats = Obj(a, 0);
  std::string s = Str(a, 1);
  // All patterns are replaced in one pass, the earliest (then the first
  // listed) match winning at each position.
  std::vector<std::pair<std::string, std::string>> p;
  for (const auto& [k, v] : pats) {
    if (!k.is_string() || !v.is_string()) Fail("operand 1 must be object of strings");
    p.push_back({k.str(), v.str()});
  }
  // Replacements go to out, not back into s, so they are not replaced again: a to b together with
  // b to a turns "ab" into "ba".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool hit = false;
    for (const auto& [o, n] : p) {
      // compare cuts its range at the end of s, so a pattern longer than the rest is simply
      // unequal. Empty patterns are skipped, as they would match without moving i.
      if (!o.empty() && s.compare(i, o.size(), o) == 0) {
        if (n.size() > o.size()) CheckMemory(out.size() + n.size() + (s.size() - i));
        out += n;
        i += o.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return S(out);
}
Value Split(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& d = Str(a, 1);
  Array out;
  // An empty delimiter splits into single characters, and then an empty string gives an empty
  // array; with any other delimiter it gives [""].
  if (d.empty()) {
    CheckMemory(textfmt::RuneCount(s) * (sizeof(Value) + 64));
    EachRune(s, [&](std::string_view r) { out.push_back(S(std::string(r))); });
    return Value::MakeArray(std::move(out));
  }
  // Counting first lets the memory check come before the pieces are made. A string with n
  // delimiters has n + 1 pieces, so "a,b," gives "a", "b" and "".
  size_t pieces = 1;
  for (size_t j = s.find(d); j != std::string::npos; j = s.find(d, j + d.size())) ++pieces;
  CheckMemory(s.size() + pieces * (sizeof(Value) + 64));
  size_t i = 0;
  for (;;) {
    size_t j = s.find(d, i);
    if (j == std::string::npos) break;
    out.push_back(S(s.substr(i, j - i)));
    i = j + d.size();
  }
  out.push_back(S(s.substr(i)));
  return Value::MakeArray(std::move(out));
}
Value IndexOf(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& t = Str(a, 1);
  if (t.empty()) Fail("empty search character");
  size_t j = s.find(t);
  if (j == std::string::npos) return Value::Int(-1);
  // find returns a byte offset, while the result counts characters: "本" in "日本" is found at byte 3
  // and reported as 1.
  return Value::Int(static_cast<int64_t>(textfmt::RuneCount(s.substr(0, j))));
}
Value IndexOfN(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& t = Str(a, 1);
  if (t.empty()) Fail("empty search character");
  Array out;
  // Runes are counted on from the previous match, not from the start.
  size_t counted = 0, runes = 0;
  // The search resumes one byte on, not behind the match, so overlapping matches count: "aa" in
  // "aaa" gives [0, 1]. Without a match the array is empty, where indexof gives -1.
  for (size_t j = s.find(t); j != std::string::npos; j = s.find(t, j + 1)) {
    runes += textfmt::RuneCount(std::string_view(s).substr(counted, j - counted));
    counted = j;
    // The number of matches is not known beforehand, so memory is charged as the array grows, and
    // the charge is given back once the array is complete.
    ChargeMemory(sizeof(Value));
    out.push_back(Value::Int(static_cast<int64_t>(runes)));
  }
  RefundMemory(out.size() * sizeof(Value));
  return Value::MakeArray(std::move(out));
}
// Offset and length count characters. A negative length takes everything from start on, and a
// start behind the end gives "".
Value Substring(EvalState&, const Args& a) {
  std::string_view s = Str(a, 0);
  int64_t start = Int(a, 1), len = Int(a, 2);
  if (start < 0) Fail("negative offset");
  // Byte offsets of the first rune taken and of the first one left out.
  size_t from = s.size(), to = s.size();
  int64_t n = 0;
  // n is the index of the rune at byte i. For "hello" with start 1 and length 3, from becomes 1
  // and to becomes 4, which gives "ell". If the text ends first, to keeps its initial value, the
  // size of s.
  for (size_t i = 0; i < s.size(); ++n) {
    if (n == start) from = i;
    if (len >= 0 && n >= start && n - start == len) {
      to = i;
      break;
    }
    i += utf8::DecodeRune(s.substr(i)).width;
  }
  if (from >= to) return S("");
  return S(std::string(s.substr(from, to - from)));
}
bool InCutset(const std::vector<std::string_view>& cut, std::string_view r) {
  return std::find(cut.begin(), cut.end(), r) != cut.end();
}
// By characters, not bytes (so not strutil::Trim): a multi-byte character
// in the cut set must not cut a byte out of a different character.
std::string TrimRunes(std::string_view s, std::string_view cutset, bool left, bool right) {
  auto cut = Runes(cutset);
  // The first rune kept, and the end of the last one kept.
  size_t b = s.size(), e = 0;
  bool keeping = !left;
  if (keeping) b = 0;
  // One forward pass serves both sides, since runes are decoded from the front. A rune outside the
  // cut set pushes e forward: "xxaxbx" with cut set "x" ends with b = 2 and e = 5, that is "axb".
  // The inner x stays because the later b moves e past it.
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::DecodeRune(s.substr(i)).width;
    bool cut_here = InCutset(cut, s.substr(i, n));
    if (!keeping && !cut_here) {
      keeping = true;
      b = i;
    }
    if (keeping && (!right || !cut_here)) e = i + n;
    i += n;
  }
  if (!right) e = s.size();
  if (b >= e) return std::string();
  return std::string(s.substr(b, e - b));
}
Value Trim(EvalState&, const Args& a) { return S(TrimRunes(Str(a, 0), Str(a, 1), true, true)); }
Value TrimLeft(EvalState&, const Args& a) { return S(TrimRunes(Str(a, 0), Str(a, 1), true, false)); }
Value TrimRight(EvalState&, const Args& a) { return S(TrimRunes(Str(a, 0), Str(a, 1), false, true)); }
// Space here means these six ASCII characters; other Unicode spaces stay.
Value TrimSpace(EvalState&, const Args& a) { return S(TrimRunes(Str(a, 0), " \t\n\r\v\f", true, true)); }
Value TrimPrefix(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& p = Str(a, 1);
  // At most one prefix is removed, so "aab" without "a" is "ab", whereas trim_left would take
  // both.
  return S(s.rfind(p, 0) == 0 ? s.substr(p.size()) : s);
}
Value TrimSuffix(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& p = Str(a, 1);
  bool has = s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
  return S(has ? s.substr(0, s.size() - p.size()) : s);
}
Value StringsReverse(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  CheckMemory(s.size());
  // Each rune is copied whole to its mirrored place.
  std::string out(s.size(), '\0');
  // Runes are placed from the back: for "a日" the a goes to byte 3 and 日 to bytes 0 to 2. Reversing
  // single bytes would break multi-byte characters.
  size_t end = s.size();
  EachRune(s, [&](std::string_view r) {
    end -= r.size();
    out.replace(end, r.size(), r);
  });
  return S(std::move(out));
}
Value StringsCount(EvalState&, const Args& a) {
  const std::string& s = Str(a, 0);
  const std::string& t = Str(a, 1);
  // An empty search string counts once before each rune and once at the end, so "abc" gives 4.
  if (t.empty()) return Value::Int(static_cast<int64_t>(textfmt::RuneCount(s) + 1));
  int64_t n = 0;
  for (size_t j = s.find(t); j != std::string::npos; j = s.find(t, j + t.size())) ++n;
  return Value::Int(n);
}
std::vector<std::string> StringsOf(const Args& a, size_t i) {
  if (a[i].is_string()) return {a[i].str()};
  std::vector<std::string> out;
  for (const auto& v : Elems(a, i)) {
    if (!v.is_string()) Fail("operand must be string or collection of strings");
    out.push_back(v.str());
  }
  return out;
}
Value AnyPrefixMatch(EvalState&, const Args& a) {
  for (const auto& s : StringsOf(a, 0))
    for (const auto& p : StringsOf(a, 1))
      if (s.rfind(p, 0) == 0) return B(true);
  return B(false);
}
Value AnySuffixMatch(EvalState&, const Args& a) {
  for (const auto& s : StringsOf(a, 0))
    for (const auto& p : StringsOf(a, 1))
      if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) return B(true);
  return B(false);
}

// Format is called with a braced list whose length is fixed at compile time, while the operands of
// sprintf are counted at run time. This unpacks the first elements of a into such a list, so a
// must hold at least that many.
template <size_t... I>
std::string FormatArgs(const std::string& f, const std::vector<textfmt::Arg>& a, std::index_sequence<I...>) {
  return textfmt::Format(f, {a[I]...});
}
template <size_t N>
std::string FormatN(const std::string& f, const std::vector<textfmt::Arg>& a) {
  return FormatArgs(f, a, std::make_index_sequence<N>());
}
using FormatFn = std::string (*)(const std::string&, const std::vector<textfmt::Arg>&);
constexpr size_t kMaxSprintfArgs = 32;
// Entry n is FormatN<n>, so the table has to be indexed with the number of arguments;
// kMaxSprintfArgs + 1 entries cover 0 to 32.
template <size_t... N>
constexpr std::array<FormatFn, sizeof...(N)> MakeFormatTable(std::index_sequence<N...>) {
  return {FormatN<N>...};
}
const std::array<FormatFn, kMaxSprintfArgs + 1>& FormatTable() {
  static constexpr auto t = MakeFormatTable(std::make_index_sequence<kMaxSprintfArgs + 1>());
  return t;
}

// An upper bound of the length of what sprintf writes: the format, and for
// every verb its width or precision and the longest argument as the verb
// may expand it (quoting escapes, hex doubles).
size_t SprintfBound(std::string_view f, size_t longest_arg) {
  size_t bound = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t widest = 0, num = 0;
    char verb = 0;
    for (++i; i < f.size(); ++i) {
      char c = f[i];
      if (c >= '0' && c <= '9') {
        // Capped so that a long row of digits cannot overflow num.
        num = std::min<size_t>(num * 10 + static_cast<size_t>(c - '0'), size_t{1} << 40);
        widest = std::max(widest, num);
        continue;
      }
      // A non-digit ends the number, so in "%10.20f" 10 and 20 are read apart and the larger one
      // counts.
      num = 0;
      if (c == '*') {
        widest = std::max(widest, size_t{1000000});  // the largest width an argument may give
      } else if (!std::strchr("+-# .[]", c)) {
        verb = c;
        break;
      }
    }
    // For "%5d" and a longest argument of 32 the bound is 3 + 5 + 32 + 32 = 72. A literal %% is
    // counted as a verb too, which only makes the bound larger.
    size_t expand = verb == 'q' ? 6 : (verb == 'x' || verb == 'X') ? 3 : 1;
    bound += widest + expand * longest_arg + 32;
  }
  return bound;
}

Value Sprintf(EvalState&, const Args& a) {
  const std::string& format = Str(a, 0);
  const Array& vals = Arr(a, 1);
  if (vals.size() > kMaxSprintfArgs) Fail("too many arguments");
  // Sized once and not resized later: args holds views into these strings, and a reallocation
  // could leave them dangling.
  std::vector<std::string> texts(vals.size());
  std::vector<textfmt::Arg> args;
  args.reserve(vals.size());
  for (size_t i = 0; i < vals.size(); ++i) {
    const Value& v = vals[i];
    if (v.is_number()) {
      // Whole numbers go in as integers even when held as doubles, so 3.0 is passed as 3. Beyond
      // 9.2e18 the cast could overflow, and the double is passed.
      if (v.is_integral() && std::fabs(v.number()) < 9.2e18) args.emplace_back(static_cast<long long>(v.is_int() ? v.int_value() : static_cast<int64_t>(v.number())));
      else args.emplace_back(v.number());
    } else if (v.is_string()) {
      args.emplace_back(std::string_view(v.str()));
    } else if (v.is_bool()) {
      args.emplace_back(v.bool_value());
    } else {
      // Printing expands shared members: the whole tree must fit.
      CheckExpandedSize(v);
      texts[i] = ToString(v);
      args.emplace_back(std::string_view(texts[i]));
    }
  }
  size_t longest = 32;
  for (size_t i = 0; i < vals.size(); ++i)
    longest = std::max(longest, vals[i].is_string() ? vals[i].str().size() : texts[i].size());
  CheckMemory(SprintfBound(format, longest));
  return S(FormatTable()[args.size()](format, args));
}

// ---- regular expressions and globs ----

// Compiled patterns are kept for reuse across calls and evaluations; the
// cache is bounded so hostile inputs cannot grow it without limit.
std::optional<regex::Regex> CachedRegex(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::optional<regex::Regex>> cache;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = cache.find(pattern);
    // A copy is returned, since another thread may clear the cache once the lock is released.
    // Patterns that fail to compile are kept as empty values, so they are not compiled again while
    // their entry stays.
    if (it != cache.end()) return it->second;
  }
  // Compiled without the lock, so a slow pattern does not hold up other threads. Two threads may
  // compile the same one; emplace then keeps the entry that is already there, and each thread
  // returns its own result.
  auto r = regex::Regex::Compile(pattern);
  std::optional<regex::Regex> v;
  if (r.ok()) v = *r;
  std::lock_guard<std::mutex> l(mu);
  // The whole cache is dropped rather than single entries. Handles already given out stay valid
  // because they share ownership of the engine.
  if (cache.size() > 1000) cache.clear();
  cache.emplace(pattern, v);
  return v;
}

Value RegexMatch(EvalState&, const Args& a) {
  auto re = CachedRegex(Str(a, 0));
  if (!re) Fail("invalid regular expression");
  // The search is unanchored: "b" matches "abc", and a policy that needs the whole text must
  // anchor its pattern.
  return B(re->PartialMatch(Str(a, 1)));
}
Value RegexIsValid(EvalState&, const Args& a) {
  if (!a[0].is_string()) return B(false);
  return B(CachedRegex(a[0].str()).has_value());
}

// Works byte by byte, which suits UTF-8 because the bytes of a multi-byte character are not ASCII
// and so are copied as they are.
std::string RegexEscape(std::string_view r) {
  std::string out;
  for (char c : r) {
    if (std::strchr("\\.+*?()|[]{}^$", c)) out += '\\';
    out += c;
  }
  return out;
}

// Translates a glob into an equivalent regular expression, so matching
// stays linear in the text whatever the pattern.
std::string GlobToRegex(const std::vector<std::string_view>& r, size_t& i, const std::string& notdelim, int depth, bool in_alt) {
  // i is shared with the nested calls: each one reads on from where its caller stopped and leaves
  // i on the "," or "}" that ended it, or at the end of the pattern. The limit bounds this
  // recursion for patterns such as a long row of "{".
  if (depth > 32) Fail("glob nesting too deep");
  std::string out;
  while (i < r.size()) {
    std::string_view c = r[i];
    if (c == "*") {
      // ** crosses delimiters and newlines, while a single * stops at a delimiter: with "." as
      // delimiter a.* matches "a.b" but not "a.b.c", which a.** does match.
      if (i + 1 < r.size() && r[i + 1] == "*") {
        out += "(?s:.*)";
        i += 2;
      } else {
        out += notdelim + "*";
        ++i;
      }
    } else if (c == "?") {
      out += notdelim;
      ++i;
    } else if (c == "\\") {
      if (i + 1 >= r.size()) Fail("unexpected end of input");
      out += RegexEscape(r[i + 1]);
      i += 2;
    } else if (c == "[") {
      ++i;
      std::string cls = "[";
      if (i < r.size() && (r[i] == "!" || r[i] == "^")) {
        cls += '^';
        ++i;
      }
      bool closed = false;
      while (i < r.size()) {
        if (r[i] == "]") {
          closed = true;
          ++i;
          break;
        }
        if (r[i] == "\\" && i + 1 < r.size()) ++i;
        if (r[i] == "-") cls += "-";
        else cls += RegexEscape(r[i]);
        ++i;
      }
      if (!closed) Fail("unexpected end of input");
      out += cls + "]";
    } else if (c == "{") {
      ++i;
      std::vector<std::string> alts;
      // Each alternative is translated on its own up to a comma or closing brace. With "." as
      // delimiter {b,c*} becomes (?:b|c[^\.]*).
      for (;;) {
        alts.push_back(GlobToRegex(r, i, notdelim, depth + 1, true));
        if (i >= r.size()) Fail("unexpected end of input");
        if (r[i] == ",") {
          ++i;
          continue;
        }
        ++i;  // "}"
        break;
      }
      out += "(?:";
      for (size_t k = 0; k < alts.size(); ++k) out += (k ? "|" : "") + alts[k];
      out += ")";
    } else if (in_alt && (c == "," || c == "}")) {
      // i stays on the separator, since the caller decides between another alternative and the end
      // of the group. Outside braces both characters are plain text.
      return out;
    } else {
      out += RegexEscape(c);
      ++i;
    }
  }
  return out;
}

Value GlobMatch(EvalState&, const Args& a) {
  const std::string& pattern = Str(a, 0);
  std::vector<std::string> delims;
  if (a[1].is_null()) {
    // no delimiters: * crosses everything
  } else {
    for (const auto& d : Elems(a, 1)) {
      if (!d.is_string()) Fail("operand 2 must be array of strings");
      delims.push_back(d.str());
    }
    // An empty array means the default delimiter ".", whereas null means none at all.
    if (delims.empty()) delims.push_back(".");
  }
  std::string notdelim = "(?s:.)";
  if (!delims.empty()) {
    std::string cls = "[^";
    for (const auto& d : delims)
      for (const auto& r : Runes(d)) cls += RegexEscape(r);
    notdelim = cls + "]";
  }
  auto runes = Runes(pattern);
  size_t i = 0;
  std::string re = "^" + GlobToRegex(runes, i, notdelim, 0, false) + "$";
  auto compiled = CachedRegex(re);
  if (!compiled) Fail("invalid glob");
  return B(compiled->FullMatch(Str(a, 2)));
}

// ---- types ----

Value IsNumber(EvalState&, const Args& a) { return B(a[0].is_number()); }
Value IsString(EvalState&, const Args& a) { return B(a[0].is_string()); }
Value IsBoolean(EvalState&, const Args& a) { return B(a[0].is_bool()); }
Value IsArray(EvalState&, const Args& a) { return B(a[0].is_array()); }
Value IsSet(EvalState&, const Args& a) { return B(a[0].is_set()); }
Value IsObject(EvalState&, const Args& a) { return B(a[0].is_object()); }
Value IsNull(EvalState&, const Args& a) { return B(a[0].is_null()); }
Value TypeNameOf(EvalState&, const Args& a) { return S(std::string(TypeName(a[0]))); }

// ---- objects and arrays ----

Value ObjectGet(EvalState&, const Args& a) {
  const Value* cur = &a[0];
  Obj(a, 0);
  // Goes down one level and returns a pointer into the operands, or nullptr when the key is
  // missing; no value is copied until the answer is returned.
  auto step = [](const Value* v, const Value& key) -> const Value* {
    if (v->is_object()) {
      auto it = v->object().find(key);
      return it == v->object().end() ? nullptr : &it->second;
    }
    if (v->is_array() && key.is_number() && key.is_integral()) {
      double i = key.number();
      return i >= 0 && i < static_cast<double>(v->array().size()) ? &v->array()[static_cast<size_t>(i)] : nullptr;
    }
    // A set member is looked up by itself, so a path goes on into the member found.
    if (v->is_set()) return v->set().count(key) ? &*v->set().find(key) : nullptr;
    return nullptr;
  };
  // An array is read as a path: ["a", 0] on {"a": [5]} gives 5, and an empty path gives the object
  // itself. The first missing step returns the default a[2].
  if (a[1].is_array()) {
    for (const auto& k : a[1].array()) {
      cur = step(cur, k);
      if (!cur) return a[2];
    }
    return *cur;
  }
  cur = step(cur, a[1]);
  return cur ? *cur : a[2];
}
std::vector<Value> KeysOf(const Args& a, size_t i) {
  // Lets an object stand for the list of its keys; its values are ignored.
  if (a[i].is_object()) {
    std::vector<Value> out;
    for (const auto& [k, _] : a[i].object()) out.push_back(k);
    return out;
  }
  return Elems(a, i);
}
Value ObjectRemove(EvalState&, const Args& a) {
  Object o = Obj(a, 0);
  for (const auto& k : KeysOf(a, 1)) o.erase(k);
  return Value::MakeObject(std::move(o));
}
Value ObjectFilter(EvalState&, const Args& a) {
  const Object& o = Obj(a, 0);
  Object out;
  for (const auto& k : KeysOf(a, 1)) {
    auto it = o.find(k);
    if (it != o.end()) out.insert(*it);
  }
  return Value::MakeObject(std::move(out));
}
Value MergeObjects(const Value& x, const Value& y) {
  // y wins unless both sides are objects, and only then does the merge go deeper: {"a": {"x": 1}}
  // with {"a": {"y": 2}} keeps x and y, while arrays and sets are replaced whole.
  if (!x.is_object() || !y.is_object()) return y;
  WalkStep(2 * y.object().size());
  Object out = x.object();
  for (const auto& [k, v] : y.object()) {
    auto it = out.find(k);
    if (it == out.end()) out.emplace(k, v);
    else it->second = MergeObjects(it->second, v);
  }
  return Value::MakeObject(std::move(out));
}
Value ObjectUnion(EvalState&, const Args& a) {
  Obj(a, 0);
  Obj(a, 1);
  return MergeObjects(a[0], a[1]);
}
Value ObjectUnionN(EvalState&, const Args& a) {
  // Merged from left to right, so a later object overrides an earlier one; an empty array gives an
  // empty object.
  Value acc = Value::MakeObject({});
  for (const auto& o : Arr(a, 0)) {
    if (!o.is_object()) Fail("operand 1 must be array of objects");
    acc = MergeObjects(acc, o);
  }
  return acc;
}
Value ObjectKeys(EvalState&, const Args& a) {
  Set out;
  for (const auto& [k, _] : Obj(a, 0)) out.insert(k);
  return Value::MakeSet(std::move(out));
}
bool Subset(const Value& super, const Value& sub) {
  // Objects are compared in depth: a key of sub must exist in super with a value that contains
  // sub's value, so {"a": {"x": 1, "y": 2}} contains {"a": {"x": 1}}.
  if (super.is_object() && sub.is_object()) {
    WalkStep(2 * sub.object().size());
    for (const auto& [k, v] : sub.object()) {
      auto it = super.object().find(k);
      if (it == super.object().end() || !Subset(it->second, v)) return false;
    }
    return true;
  }
  if (super.is_set() && sub.is_set()) {
    WalkStep(sub.set().size());
    for (const auto& v : sub.set())
      if (!super.set().count(v)) return false;
    return true;
  }
  if (super.is_array() && sub.is_array()) {
    // A contiguous run of the super array.
    const auto& x = super.array();
    const auto& y = sub.array();
    if (y.empty()) return true;
    // [2, 3] is found in [1, 2, 3], but [1, 3] is not. Writing the bound as a sum avoids a wrapped
    // subtraction when y is the longer array.
    for (size_t i = 0; i + y.size() <= x.size(); ++i) {
      WalkStep(y.size());
      if (std::equal(y.begin(), y.end(), x.begin() + i)) return true;
    }
    return false;
  }
  // With a set as sub, order and position in the array do not matter.
  if (super.is_array() && sub.is_set()) {
    for (const auto& v : sub.set()) {
      WalkStep(super.array().size());
      if (std::find(super.array().begin(), super.array().end(), v) == super.array().end()) return false;
    }
    return true;
  }
  return super == sub;
}
Value ObjectSubset(EvalState&, const Args& a) {
  bool ok = (a[0].is_object() && a[1].is_object()) || (a[0].is_set() && a[1].is_set()) ||
            (a[0].is_array() && (a[1].is_array() || a[1].is_set()));
  if (!ok) Fail("operands must be objects, sets or arrays of matching kinds");
  return B(Subset(a[0], a[1]));
}
Value ArrayConcat(EvalState&, const Args& a) {
  CheckMemory((Arr(a, 0).size() + Arr(a, 1).size()) * sizeof(Value));
  Array out = Arr(a, 0);
  const Array& y = Arr(a, 1);
  out.insert(out.end(), y.begin(), y.end());
  return Value::MakeArray(std::move(out));
}
Value ArraySlice(EvalState&, const Args& a) {
  const Array& x = Arr(a, 0);
  int64_t n = static_cast<int64_t>(x.size());
  // Both ends are clamped instead of refused, and the second is exclusive: on [1, 2, 3, 4] the
  // pair 1, 3 gives [2, 3] and -5, 2 gives [1, 2].
  int64_t from = std::clamp<int64_t>(Int(a, 1), 0, n);
  int64_t to = std::clamp<int64_t>(Int(a, 2), 0, n);
  if (from >= to) return Value::MakeArray({});
  return Value::MakeArray(Array(x.begin() + from, x.begin() + to));
}
Value ArrayReverse(EvalState&, const Args& a) {
  CheckMemory(Arr(a, 0).size() * sizeof(Value));
  Array out = Arr(a, 0);
  std::reverse(out.begin(), out.end());
  return Value::MakeArray(std::move(out));
}

// ---- encodings ----

Value JsonMarshal(EvalState&, const Args& a) {
  // Encoding expands shared members: the whole tree must fit.
  CheckExpandedSize(a[0]);
  auto r = ToJSON(a[0]);
  if (!r.ok()) Fail(r.error().Message());
  return S(*r);
}
// Documents nested deeper than this are refused by json.unmarshal (and
// are not valid to json.is_valid): the decoded document is walked and freed
// recursively, and the stack left at the deepest point of an evaluation is
// only its reserve.
constexpr int kMaxDocumentNesting = 1000;

// Nesting of arrays and objects in a JSON text, counted without decoding
// it (brackets inside strings do not count).
int JsonNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Result<Value> DecodeDocument(const std::string& text) {
  // This has to come before FromJSON, because building and freeing a deeper document would already
  // use the stack.
  if (JsonNesting(text) > kMaxDocumentNesting)
    return Error::New("document nested deeper than " + std::to_string(kMaxDocumentNesting) + " levels");
  // The decoded document costs about as much as its text, and more.
  CheckMemory(text.size());
  return FromJSON(text);
}

Value JsonUnmarshal(EvalState&, const Args& a) {
  auto r = DecodeDocument(Str(a, 0));
  if (!r.ok()) Fail(r.error().Message());
  return *r;
}
Value JsonIsValid(EvalState&, const Args& a) {
  if (!a[0].is_string()) return B(false);
  return B(DecodeDocument(a[0].str()).ok());
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict decoding: the length must be a multiple of 4, and characters outside the alphabet, line
// breaks included, are refused. Each group of four gives 24 bits, from which one byte per = is
// left off: "TWE=" gives "Ma".
std::optional<std::string> B64Decode(const std::string& s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // strchr would find the terminating zero of kB64 for a NUL byte, so that byte is ruled out
      // first.
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      // Padding counts only in the last two places of the last group, and a character after it is
      // refused, so "TQ=x" fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(p - kB64);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}
Value Base64Encode(EvalState&, const Args& a) {
  // The exact size is four bytes for each started group of three; this bound may exceed it by 4
  // but does not fall short.
  CheckMemory(Str(a, 0).size() / 3 * 4 + 4);
  return S(base64::Encode(Str(a, 0)));
}
Value Base64Decode(EvalState&, const Args& a) {
  CheckMemory(Str(a, 0).size());
  auto r = B64Decode(Str(a, 0));
  if (!r) Fail("illegal base64 data");
  return S(*r);
}
Value Base64IsValid(EvalState&, const Args& a) { return B(a[0].is_string() && B64Decode(a[0].str()).has_value()); }

// ---- time ----

Value NowNs(EvalState& st, const Args&) { return Value::Int(st.now_ns); }
Value ParseRFC3339Ns(EvalState&, const Args& a) {
  auto t = timeutil::ParseRFC3339(Str(a, 0));
  if (!t.ok()) Fail(t.error().Message());
  return Value::Int(t->UnixNano());
}
Value ParseDurationNs(EvalState&, const Args& a) {
  auto d = duration::Parse(Str(a, 0));
  if (!d.ok()) Fail(d.error().Message());
  return Value::Int(d->count());
}
// A time argument: nanoseconds, or [nanoseconds, zone name].
timeutil::Time TimeArg(const Args& a, size_t i) {
  const Value* ns = &a[i];
  std::string zone = "UTC";
  if (a[i].is_array()) {
    if (a[i].array().size() != 2 || !a[i].array()[1].is_string()) Fail("operand 1 must be number or [number, string]");
    ns = &a[i].array()[0];
    zone = a[i].array()[1].str();
  }
  auto t = timeutil::Time::FromUnixNano(IntOf(*ns, i));
  auto loc = timeutil::Location::Load(zone);
  if (!loc.ok()) Fail(loc.error().Message());
  return t.In(*loc);
}
Value TimeDate(EvalState&, const Args& a) {
  auto c = TimeArg(a, 0).Fields();
  return Value::MakeArray({Value::Int(c.year), Value::Int(c.month), Value::Int(c.day)});
}
Value TimeClock(EvalState&, const Args& a) {
  auto c = TimeArg(a, 0).Fields();
  return Value::MakeArray({Value::Int(c.hour), Value::Int(c.minute), Value::Int(c.second)});
}
Value TimeWeekday(EvalState&, const Args& a) {
  // Indexed by Weekday(), which must therefore count from 0 for Sunday.
  static const char* days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return S(days[TimeArg(a, 0).Weekday()]);
}
Value TimeAddDate(EvalState&, const Args& a) {
  auto t = timeutil::Time::FromUnixNano(Int(a, 0)).UTC();
  auto c = t.Fields();
  for (size_t i = 1; i <= 3; ++i) {
    if (std::llabs(Int(a, i)) > 100000000) Fail("time outside of valid range");
  }
  // The sums are passed on without being normalized here: December plus 2 months reaches Date as
  // month 14.
  auto r = timeutil::Time::Date(c.year + Int(a, 1), static_cast<int>(c.month + Int(a, 2)),
                                static_cast<int>(c.day + Int(a, 3)), c.hour, c.minute, c.second, c.nanosecond);
  // An int64_t of nanoseconds spans about 9223372036 seconds to either side of 1970, so the
  // seconds are tested before UnixNano is called.
  if (r.Unix() > 9223372036LL || r.Unix() < -9223372036LL) Fail("time outside of valid range");
  return Value::Int(r.UnixNano());
}
Value TimeFormat(EvalState&, const Args& a) {
  // A third element would be a layout; it is refused rather than ignored, so a policy does not get
  // a text in a form it did not ask for.
  if (a[0].is_array() && a[0].array().size() == 3) Fail("only the default RFC 3339 layout is supported");
  return S(TimeArg(a, 0).FormatRFC3339Nano());
}

// ---- semantic versions (strict: MAJOR.MINOR.PATCH[-pre][+build]) ----

struct SemVer {
  uint64_t major, minor, patch;
  // The dot-separated pre-release identifiers, as in "rc.1"; an empty list marks a release.
  std::vector<std::string> pre;
};
bool Digits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }
std::optional<SemVer> ParseSemVer(const std::string& s) {
  std::string core = s, pre, build;
  // Build metadata is cut off before the pre-release is looked for, because it may contain dashes
  // itself: "1.0.0+a-b" has no pre-release.
  size_t plus = core.find('+');
  if (plus != std::string::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (build.empty()) return std::nullopt;
  }
  size_t dash = core.find('-');
  if (dash != std::string::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto split = [](const std::string& x) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
      size_t j = x.find('.', i);
      out.push_back(x.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return out;
  };
  auto parts = split(core);
  if (parts.size() != 3) return std::nullopt;
  SemVer v{};
  uint64_t* f[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    // Any 19 digits fit in uint64_t, so stoull does not go out of range. Leading zeros are
    // refused, but a single 0 is fine.
    if (!Digits(parts[k]) || (parts[k].size() > 1 && parts[k][0] == '0') || parts[k].size() > 19) return std::nullopt;
    *f[k] = std::stoull(parts[k]);
  }
  auto ident_ok = [](const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  };
  if (!pre.empty()) {
    v.pre = split(pre);
    for (const auto& id : v.pre) {
      // Numeric identifiers may not have leading zeros either, which CompareSemVer needs for
      // comparing them by length.
      if (!ident_ok(id) || (Digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
  }
  // Build identifiers are checked but not stored, so versions that differ only there compare as
  // equal. Leading zeros are allowed here.
  if (!build.empty())
    for (const auto& id : split(build))
      if (!ident_ok(id)) return std::nullopt;
  return v;
}
int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one that has it: 1.0.0-rc is lower than 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool nx = Digits(x), ny = Digits(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger one, so 9 comes before 10, and
      // numbers of any length compare without conversion.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: alpha is below
  // alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}
Value SemverIsValid(EvalState&, const Args& a) { return B(a[0].is_string() && ParseSemVer(a[0].str()).has_value()); }
Value SemverCompare(EvalState&, const Args& a) {
  auto x = ParseSemVer(Str(a, 0));
  auto y = ParseSemVer(Str(a, 1));
  if (!x) Fail("semver.compare: operand 1: string " + a[0].str() + " is not a valid SemVer");
  if (!y) Fail("semver.compare: operand 2: string " + a[1].str() + " is not a valid SemVer");
  return Value::Int(CompareSemVer(*x, *y));
}

// The functions index their operands without checking how many there are, so the number in an
// entry has to cover what its function reads, as the 3 of substring does. FindBuiltin keeps
// pointers into this vector, which stay valid because it is static and const.
const std::vector<Builtin>& Table() {
  static const std::vector<Builtin> t = {
      {"equal", 2, Equal},
      {"neq", 2, Neq},
      {"lt", 2, Lt},
      {"lte", 2, Lte},
      {"gt", 2, Gt},
      {"gte", 2, Gte},
      {"plus", 2, Plus},
      {"minus", 2, Minus},
      {"mul", 2, Mul},
      {"div", 2, Div},
      {"rem", 2, Rem},
      {"abs", 1, Abs},
      {"ceil", 1, Ceil},
      {"floor", 1, Floor},
      {"round", 1, Round},
      {"numbers.range", 2, NumbersRange},
      {"numbers.range_step", 3, NumbersRangeStep},
      {"to_number", 1, ToNumber},
      {"format_int", 2, FormatInt},
      {"and", 2, And},
      {"or", 2, Or},
      {"union", 1, Union},
      {"intersection", 1, Intersection},
      {"count", 1, Count},
      {"sum", 1, Sum},
      {"product", 1, Product},
      {"max", 1, Max},
      {"min", 1, Min},
      {"sort", 1, Sort},
      {"internal.member_2", 2, Member2},
      {"internal.member_3", 3, Member3},
      {"concat", 2, Concat},
      {"contains", 2, Contains},
      {"startswith", 2, StartsWith},
      {"endswith", 2, EndsWith},
      {"lower", 1, Lower},
      {"upper", 1, Upper},
      {"replace", 3, Replace},
      {"strings.replace_n", 2, ReplaceN},
      {"split", 2, Split},
      {"indexof", 2, IndexOf},
      {"indexof_n", 2, IndexOfN},
      {"substring", 3, Substring},
      {"trim", 2, Trim},
      {"trim_left", 2, TrimLeft},
      {"trim_right", 2, TrimRight},
      {"trim_prefix", 2, TrimPrefix},
      {"trim_suffix", 2, TrimSuffix},
      {"trim_space", 1, TrimSpace},
      {"strings.reverse", 1, StringsReverse},
      {"strings.count", 2, StringsCount},
      {"strings.any_prefix_match", 2, AnyPrefixMatch},
      {"strings.any_suffix_match", 2, AnySuffixMatch},
      {"sprintf", 2, Sprintf},
      {"regex.match", 2, RegexMatch},
      {"regex.is_valid", 1, RegexIsValid},
      {"glob.match", 3, GlobMatch},
      {"is_number", 1, IsNumber},
      {"is_string", 1, IsString},
      {"is_boolean", 1, IsBoolean},
      {"is_array", 1, IsArray},
      {"is_set", 1, IsSet},
      {"is_object", 1, IsObject},
      {"is_null", 1, IsNull},
      {"type_name", 1, TypeNameOf},
      {"object.get", 3, ObjectGet},
      {"object.remove", 2, ObjectRemove},
      {"object.filter", 2, ObjectFilter},
      {"object.union", 2, ObjectUnion},
      {"object.union_n", 1, ObjectUnionN},
      {"object.keys", 1, ObjectKeys},
      {"object.subset", 2, ObjectSubset},
      {"array.concat", 2, ArrayConcat},
      {"array.slice", 3, ArraySlice},
      {"array.reverse", 1, ArrayReverse},
      {"json.marshal", 1, JsonMarshal},
      {"json.unmarshal", 1, JsonUnmarshal},
      {"json.is_valid", 1, JsonIsValid},
      {"base64.encode", 1, Base64Encode},
      {"base64.decode", 1, Base64Decode},
      {"base64.is_valid", 1, Base64IsValid},
      {"time.now_ns", 0, NowNs},
      {"time.parse_rfc3339_ns", 1, ParseRFC3339Ns},
      {"time.parse_duration_ns", 1, ParseDurationNs},
      {"time.date", 1, TimeDate},
      {"time.clock", 1, TimeClock},
      {"time.weekday", 1, TimeWeekday},
      {"time.add_date", 4, TimeAddDate},
      {"time.format", 1, TimeFormat},
      {"semver.is_valid", 1, SemverIsValid},
      {"semver.compare", 2, SemverCompare},
  };
  return t;
}

}  // namespace

// Tries exact integer arithmetic first and falls to doubles when it overflows or a division leaves
// a remainder: 6 / 2 is Int 3, while 7 / 2 is 3.5. N then turns whole results back into integers
// where they fit and refuses infinite ones.
Value Arith(char op, const Value& a, const Value& b) {
  if (!a.is_number()) Fail("operand 1 must be number");
  if (!b.is_number()) Fail("operand 2 must be number");
  if (a.is_int() && b.is_int()) {
    int64_t x = a.int_value(), y = b.int_value(), r = 0;
    switch (op) {
      case '+':
        if (!__builtin_add_overflow(x, y, &r)) return Value::Int(r);
        break;
      case '-':
        if (!__builtin_sub_overflow(x, y, &r)) return Value::Int(r);
        break;
      case '*':
        if (!__builtin_mul_overflow(x, y, &r)) return Value::Int(r);
        break;
      case '/':
        if (y == 0) Fail("divide by zero");
        // INT64_MIN / -1 does not fit in int64_t and is undefined, as its remainder is, so it is
        // tested first and left to the double path.
        if (!(x == INT64_MIN && y == -1) && x % y == 0) return Value::Int(x / y);
        break;
      case '%':
        if (y == 0) Fail("modulo by zero");
        // A remainder by -1 is 0 for any x; computing it for INT64_MIN would overflow.
        if (y == -1) return Value::Int(0);
        // The sign follows the dividend: -7 % 3 is -1, and fmod below behaves the same way.
        return Value::Int(x % y);
    }
  }
  double x = a.number(), y = b.number();
  switch (op) {
    case '+':
      return N(x + y);
    case '-':
      return N(x - y);
    case '*':
      return N(x * y);
    case '/':
      if (y == 0) Fail("divide by zero");
      return N(x / y);
    case '%':
      // Reached when at least one operand is held as a double; whole ones such as 1e19 are
      // allowed, fractions are not.
      if (!a.is_integral() || !b.is_integral()) Fail("modulo on floating-point number");
      if (y == 0) Fail("modulo by zero");
      return N(std::fmod(x, y));
  }
  Fail("unknown operator");
}

const Builtin* FindBuiltin(const std::string& name) {
  // Built on the first call, and once even with several threads, as C++ guarantees for local
  // statics.
  static const std::unordered_map<std::string, const Builtin*> index = [] {
    std::unordered_map<std::string, const Builtin*> m;
    for (const auto& b : Table()) m[b.name] = &b;
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// The table is not in alphabetical order, so the copied names are sorted here.
std::vector<std::string> BuiltinNames() {
  std::vector<std::string> out;
  for (const auto& b : Table()) out.push_back(b.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zeltra::rego::internal
