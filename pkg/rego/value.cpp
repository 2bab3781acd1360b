/*
 * Builds, orders, prints and converts the immutable values that policy evaluation works on.
 * Scalars sit inside the value itself, while strings and collections live in a shared, const
 * payload whose bytes are checked against the current evaluation's budget before it is made. One
 * total order, Compare, decides both equality and the place of members in sets and objects, so
 * printing and conversion walk collections in that order. JSON text goes in and out by way of the
 * native value type: decode then FromNative, or ToNative then encode. Walks over collections
 * report their member count first, so long work is accounted for before it is done.
 */
#include "pkg/rego/value.h"

#include <cmath>
#include <cstdio>

#include "pkg/json/json.h"
#include "pkg/rego/internal.h"

namespace zeltra::rego {

namespace {

// What a value's shared payload costs beyond its members: the control
// block and the container itself.
constexpr size_t kPayloadOverhead = 64;
// A member of an ordered set or map: the tree node around it.
constexpr size_t kNodeOverhead = 32;

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
// Integers and floats share Kind::Number; int_ tells which of i_ and f_ holds the number, so code
// that reads one must test it first.
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.int_ = true;
  v.i_ = i;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Number;
  v.f_ = f;
  return v;
}

namespace {

// Every string and collection counts what it holds against the memory
// budget of the evaluation making it (none outside one) for as long as it
// lives; one that would not fit fails the evaluation before it is made.
template <class T>
std::shared_ptr<const void> Counted(size_t bytes, T&& contents) {
  // The check comes before the allocation, so when it throws, contents has not been moved from and
  // nothing was built.
  internal::CheckMemory(bytes);
  // The pointer returned has lost the payload's type, though it still destroys it properly. The
  // kind_ set by the caller is the only record of what is inside, so the two must always agree.
  return std::make_shared<const detail::Payload<std::decay_t<T>>>(bytes, std::forward<T>(contents));
}

}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  // Reading s.size() beside std::move(s) works in either evaluation order: Counted takes a
  // reference, and the string is moved only inside it, after the byte count is known.
  v.p_ = Counted(kPayloadOverhead + s.size(), std::move(s));
  return v;
}
Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::Array;
  // Elements count at their own size only. Payloads they point to were counted when those were
  // made, so sharing one adds nothing here.
  v.p_ = Counted(kPayloadOverhead + a.size() * sizeof(Value), std::move(a));
  return v;
}
Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::Object;
  // An entry is a key and a value in one tree node, so three entries count as 64 + 3 * (2 *
  // sizeof(Value) + 32) bytes.
  v.p_ = Counted(kPayloadOverhead + o.size() * (2 * sizeof(Value) + kNodeOverhead), std::move(o));
  return v;
}
Value Value::MakeSet(Set s) {
  Value v;
  v.kind_ = Kind::Set;
  v.p_ = Counted(kPayloadOverhead + s.size() * (sizeof(Value) + kNodeOverhead), std::move(s));
  return v;
}

// True for any number without a fraction, however it is stored: Int(3) and Float(3.0) pass,
// Float(3.5) does not. Infinity equals its own floor, so it has to be ruled out separately.
bool Value::is_integral() const {
  if (kind_ != Kind::Number) return false;
  if (int_) return true;
  return std::isfinite(f_) && std::floor(f_) == f_;
}

// Counts members, or entries for an object. A string gives 0 here, not its length.
size_t Value::size() const {
  switch (kind_) {
    case Kind::Array:
      return array().size();
    case Kind::Object:
      return object().size();
    case Kind::Set:
      return set().size();
    default:
      return 0;
  }
}

namespace {

// Int(1) and Float(1.0) compare equal, so they are one member in a set and one key in an object.
// Two integers never pass through double, which keeps large neighbours apart.
int CompareNumbers(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t x = a.int_value(), y = b.int_value();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // An integer beyond the exactly representable range loses precision
  // here; both sides being whole numbers is the common case and handled
  // above.
  double x = a.number(), y = b.number();
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

// Lexicographic order: the first differing pair decides, and if there is none the shorter range is
// less. [1, 3] is greater than [1, 2, 0], while [1, 2] is less than it. At most the shorter length
// is walked, hence the count callers pass as members.
template <class It>
int CompareRange(It a, It ae, It b, It be, size_t members) {
  internal::WalkStep(members);
  for (; a != ae && b != be; ++a, ++b) {
    if (int c = Compare(*a, *b)) return c;
  }
  if (a == ae && b == be) return 0;
  return a == ae ? -1 : 1;
}

}  // namespace

int Compare(const Value& a, const Value& b) {
  // Kinds rank in the order the enum declares them, so reordering the enumerators would change how
  // mixed sets sort and print.
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  // Payloads never change, so two values sharing one are equal without a walk. The null test
  // matters: scalars have no payload, and without it any two numbers would compare equal.
  if (a.p_ && a.p_ == b.p_) return 0;
  switch (a.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Bool:
      return a.bool_value() == b.bool_value() ? 0 : (a.bool_value() ? 1 : -1);
    case Value::Kind::Number:
      return CompareNumbers(a, b);
    case Value::Kind::String: {
      int c = a.str().compare(b.str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::Array:
      return CompareRange(a.array().begin(), a.array().end(), b.array().begin(), b.array().end(),
                          std::min(a.array().size(), b.array().size()));
    case Value::Kind::Object: {
      const auto& x = a.object();
      const auto& y = b.object();
      // Twice the shorter size, as the keys and then the values may both be visited.
      internal::WalkStep(2 * std::min(x.size(), y.size()));
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = Compare(i->first, j->first)) return c;
      }
      // Keys and entry count settle the order before any value is looked at: {"a": 9} is less than
      // {"a": 1, "b": 0} because it runs out of keys first. Past this line both objects have equal
      // keys and equal size, so the loop below need only test one end.
      if (i != x.end() || j != y.end()) return i == x.end() ? -1 : 1;
      for (i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (int c = Compare(i->second, j->second)) return c;
      }
      return 0;
    }
    case Value::Kind::Set:
      return CompareRange(a.set().begin(), a.set().end(), b.set().begin(), b.set().end(),
                          std::min(a.set().size(), b.set().size()));
  }
  return 0;
}

bool ValueLess::operator()(const Value& a, const Value& b) const { return Compare(a, b) < 0; }

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
    case Value::Kind::Set:
      return "set";
  }
  return "null";
}

namespace {

// Integers are printed directly to keep every digit. Floats take the JSON encoder's form, and one
// it refuses prints as null.
std::string NumberText(const Value& v) {
  if (v.is_int()) return std::to_string(v.int_value());
  auto s = json::Encode(value::Value(v.number()));
  return s.ok() ? *s : std::string("null");
}

// Appends to one buffer through the whole recursion, so out.size() is the length of all the text
// so far. That running total, not the latest piece, is what the memory checks are given.
void Write(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += NumberText(v);
      return;
    case Value::Kind::String:
      // Shared strings print once per reference: the text can be far larger
      // than the values, so it is held to the evaluation's budget.
      internal::CheckMemory(out.size() + v.str().size());
      out += json::Quote(v.str(), false);
      return;
    case Value::Kind::Array: {
      internal::WalkStep(v.array().size());
      internal::CheckMemory(out.size());
      out += '[';
      bool first = true;
      for (const auto& e : v.array()) {
        if (!first) out += ", ";
        first = false;
        Write(e, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      internal::WalkStep(2 * v.object().size());
      internal::CheckMemory(out.size());
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.object()) {
        if (!first) out += ", ";
        first = false;
        Write(k, out);
        out += ": ";
        Write(e, out);
      }
      out += '}';
      return;
    }
    case Value::Kind::Set: {
      internal::WalkStep(v.set().size());
      internal::CheckMemory(out.size());
      // An empty pair of braces would read as an empty object, so the empty set has its own
      // spelling.
      if (v.set().empty()) {
        out += "set()";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& e : v.set()) {
        if (!first) out += ", ";
        first = false;
        Write(e, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string ToString(const Value& v) {
  std::string out;
  Write(v, out);
  return out;
}

Value FromNative(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null:
      return Value();
    case value::Kind::Bool:
      return Value::Bool(v.as_bool());
    case value::Kind::Int:
      return Value::Int(v.as_int());
    case value::Kind::Uint:
      return Value::Float(static_cast<double>(v.as_uint()));
    case value::Kind::Float: {
      double f = v.as_float();
      // Whole numbers read as floats (as JSON decoders give them) behave as
      // integers in arithmetic and printing.
      if (std::isfinite(f) && std::floor(f) == f && std::fabs(f) < 9.007199254740992e15)
        return Value::Int(static_cast<int64_t>(f));
      // Fractions, non-finite values and magnitudes from 2^53 up stay floats. Below that bound
      // every whole number has an exact double, so the cast above loses nothing: 3.0 becomes
      // Int(3).
      return Value::Float(f);
    }
    case value::Kind::String:
      return Value::String(std::string(v.as_string_view()));
    case value::Kind::List: {
      internal::WalkStep(v.as_list().size());
      Array a;
      a.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) a.push_back(FromNative(e));
      return Value::MakeArray(std::move(a));
    }
    case value::Kind::Map: {
      internal::WalkStep(2 * v.as_map().size());
      Object o;
      // The end hint affects speed only: keys arriving in ascending order go in without a search,
      // and others still land in their right place.
      for (const auto& [k, e] : v.as_map()) o.emplace_hint(o.end(), Value::String(k), FromNative(e));
      return Value::MakeObject(std::move(o));
    }
  }
  return Value();
}

value::Value ToNative(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return value::Value();
    case Value::Kind::Bool:
      return value::Value(v.bool_value());
    case Value::Kind::Number:
      if (v.is_int()) return value::Value(static_cast<long long>(v.int_value()));
      // The bound lies just under the largest 64-bit integer, about 9.22e18, as casting a double
      // beyond that range is undefined. Float(3.0) leaves as 3, Float(1e19) as a double.
      if (v.is_integral() && std::fabs(v.number()) < 9.2e18)
        return value::Value(static_cast<long long>(v.number()));
      return value::Value(v.number());
    case Value::Kind::String:
      // A copy for every reference to the string: charged, as values shared
      // many times over become that many copies.
      internal::ChargeMemory(v.str().size());
      return value::Value(v.str());
    case Value::Kind::Array: {
      internal::WalkStep(v.array().size());
      internal::ChargeMemory(v.array().size() * sizeof(value::Value));
      value::List l;
      l.reserve(v.array().size());
      for (const auto& e : v.array()) l.push_back(ToNative(e));
      return value::Value(std::move(l));
    }
    // The native type gets a list in the set's order, so a set sent through ToNative and
    // FromNative comes back as an array.
    case Value::Kind::Set: {
      internal::WalkStep(v.set().size());
      internal::ChargeMemory(v.set().size() * sizeof(value::Value));
      value::List l;
      l.reserve(v.set().size());
      for (const auto& e : v.set()) l.push_back(ToNative(e));
      return value::Value(std::move(l));
    }
    case Value::Kind::Object: {
      internal::WalkStep(2 * v.object().size());
      internal::ChargeMemory(v.object().size() * (sizeof(value::Value) + 64));
      value::Map m;
      for (const auto& [k, e] : v.object()) {
        std::string key;
        if (k.is_string()) {
          key = k.str();
        } else {
          // Native maps have string keys only, so other keys become their JSON text: the number 1
          // turns into "1". The nested ToJSON gives back only what it charged itself, leaving this
          // call's charges in place.
          auto t = ToJSON(k);
          key = t.ok() ? *t : ToString(k);
        }
        // The keys 1 and "1" end up as the same text; the entry later in the object's order then
        // replaces the earlier one.
        m.insert_or_assign(std::move(key), ToNative(e));
      }
      return value::Value(std::move(m));
    }
  }
  return value::Value();
}

Result<std::string> ToJSON(const Value& v) {
  // The document is made only to be encoded: what ToNative charged for it
  // is given back with it.
  internal::Budget* b = internal::CurrentBudget();
  const uint64_t before = b ? b->memory.used() : 0;
  // The native document is a temporary that is gone when this statement ends, so the release below
  // gives back memory no longer held. The text itself is not charged here.
  auto text = json::Encode(ToNative(v), {.escape_html = false});
  if (b && b->memory.used() > before) b->memory.Release(b->memory.used() - before);
  return text;
}

Result<Value> FromJSON(std::string_view text) {
  // A decoding error is returned to the caller as it is, before any value is built.
  ZELTRA_ASSIGN_OR_RETURN(auto doc, json::Decode(text));
  return FromNative(doc);
}

namespace internal {

namespace {

// Every member counts, empty collections included: a tree of empty arrays
// is no smaller to print than one of numbers.
void AddExpandedSize(const Value& v, size_t& total, size_t cap) {
  total += sizeof(Value);
  switch (v.kind()) {
    case Value::Kind::String: total += v.str().size(); break;
    case Value::Kind::Array:
      WalkStep(v.array().size());
      for (const auto& e : v.array()) AddExpandedSize(e, total, cap);
      break;
    case Value::Kind::Set:
      WalkStep(v.set().size());
      for (const auto& e : v.set()) AddExpandedSize(e, total, cap);
      break;
    case Value::Kind::Object:
      WalkStep(2 * v.object().size());
      for (const auto& [k, e] : v.object()) {
        AddExpandedSize(k, total, cap);
        AddExpandedSize(e, total, cap);
      }
      break;
    default: break;
  }
  if (total > cap) throw MemoryExceeded{cap};
}

}  // namespace

// Measures without charging, and does nothing outside an evaluation.
void CheckExpandedSize(const Value& v) {
  Budget* b = CurrentBudget();
  if (!b) return;
  const uint64_t used = b->memory.used(), limit = b->memory.limit();
  size_t total = 0;
  try {
    // The cap is what remains of the budget: with a limit of 100 and 30 used it is 70. Taking the
    // minimum stops the unsigned subtraction from wrapping when used is above the limit, giving a
    // cap of 0.
    AddExpandedSize(v, total, limit - std::min(used, limit));
  } catch (const MemoryExceeded&) {
    // The inner exception carries only the remainder, so it is thrown again with the full limit.
    throw MemoryExceeded{limit};
  }
}

}  // namespace internal

}  // namespace zeltra::rego
