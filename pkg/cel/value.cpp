/*
 * Builds, looks up, compares, prints and converts the dynamically typed values of an expression
 * evaluator. Scalars, timestamps and durations sit in a union inside the Value, while text, lists
 * and maps hang off a shared pointer whose real type is known only from the kind, so factories and
 * accessors must agree on it. Map construction checks its keys and reduces them to an ordered
 * form, and lookups and map equality rely on that same form. Native values are converted
 * recursively in both directions, and errors travel as ordinary values until the conversion back
 * to native turns them into a failed result.
 */
#include "pkg/cel/value.h"

#include <cmath>
#include <cstring>
#include <map>

#include "pkg/base64/base64.h"
#include "pkg/cel/internal.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::cel {

namespace {

// The accessors return references to these when asked for contents that the value's kind does not
// have, so a wrong-kind call gives empty contents instead of a bad cast.
const std::string kEmpty;
const std::vector<Value> kEmptyList;
const MapRep kEmptyMap;

// A map key in a form that orders numbers by value whatever their kind.
struct KeyRep {
  int tag = 0;  // 0 bool, 1 number, 2 string
  // 128 bits cover the int64 and uint64 ranges together, so -1 and 18446744073709551615 stay
  // distinct and in order.
  __int128 num = 0;
  // Borrowed from the key's payload, so a KeyRep with a string must not outlive the contents it
  // was made from.
  std::string_view s;
  // The tag decides first, so true, 1 and "1" are three different keys, while Int 1 and Uint 1
  // both become tag 1 with num 1 and count as one key. Two keys are the same when neither is less
  // than the other.
  bool operator<(const KeyRep& o) const {
    if (tag != o.tag) return tag < o.tag;
    if (tag == 2) return s < o.s;
    return num < o.num;
  }
};

// False for kinds that cannot be keys and for doubles without an integer
// value that an int or uint could hold.
bool ToKey(const Value& v, KeyRep& k) {
  switch (v.kind()) {
    case Kind::Bool:
      k.tag = 0;
      k.num = v.bool_value();
      return true;
    case Kind::Int:
      k.tag = 1;
      k.num = v.int_value();
      return true;
    case Kind::Uint:
      k.tag = 1;
      k.num = static_cast<__int128>(v.uint_value());
      return true;
    case Kind::Double: {
      double d = v.double_value();
      // Turns away NaN, infinities and fractions such as 1.5, plus anything far out of range. The
      // bounds here are coarse; the exact ones are tested below for each sign.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9.3e18 || d > 1.9e19) return false;
      k.tag = 1;
      // Converting an out-of-range double to an integer is undefined, so each branch checks its
      // exact limit before the cast: -2^63 is accepted, 2^64 is not. A double of 3.0 gives num 3
      // and so matches an Int or Uint key of 3, and -0.0 takes the second branch and gives 0.
      if (d < 0) {
        if (d < -9223372036854775808.0) return false;
        k.num = static_cast<int64_t>(d);
      } else {
        if (d >= 18446744073709551616.0) return false;
        k.num = static_cast<__int128>(static_cast<uint64_t>(d));
      }
      return true;
    }
    case Kind::String:
      k.tag = 2;
      k.s = v.str();
      return true;
    default:
      return false;
  }
}

// What a string or list value costs beyond its contents: the control block
// and the container itself.
constexpr uint64_t kPayloadOverhead = 64;
// A map entry: the key, the value and a share of the index.
constexpr uint64_t kEntryOverhead = 48;

// The contents a value shares, counted against the memory budget of the
// evaluation making them (none outside one) for as long as they live.
template <class T>
struct Payload {
  Payload(uint64_t bytes, T v) : held(bytes), value(std::move(v)) {}
  membudget::Held held;
  T value;
};

// Takes the contents by reference, so that a caller's `Counted(size of x,
// std::move(x))` measures x before anything moves it.
template <class T>
std::shared_ptr<const void> Counted(uint64_t bytes, T&& contents) {
  // The control block remembers the concrete Payload type, so the right destructor runs, and the
  // held bytes are released, although the owner sees only a pointer to const void.
  return std::make_shared<const Payload<std::decay_t<T>>>(bytes, std::forward<T>(contents));
}

// Index keys view string payloads owned by the entries, so entries must stay unchanged once the
// index is filled.
struct IndexedMap : MapRep {
  // The base is initialised before held, so entries.size() counts the pairs already moved in. The
  // index share is charged for small maps too, although they leave the index empty.
  explicit IndexedMap(std::vector<std::pair<Value, Value>> es)
      : MapRep{std::move(es)}, held(kPayloadOverhead + entries.size() * (2 * sizeof(Value) + kEntryOverhead)) {}
  std::map<KeyRep, size_t> index;  // filled for larger maps only
  membudget::Held held;
};

using Text = Payload<std::string>;
using ListRep = Payload<std::vector<Value>>;

// Maps of up to 8 entries are scanned, and those with 9 or more get an index. At 8 entries the
// duplicate check needs at most 28 key comparisons.
constexpr size_t kIndexThreshold = 8;

int Sign(__int128 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Integers meet doubles as doubles, as the language defines it, so a
// large integer may compare equal to a nearby double.
int CompareDoubles(double x, double y) {
  // 2 means unordered. It is not 0, so NaN equals nothing, itself included, and Compare hands it
  // on to its caller with ok still true.
  if (std::isnan(x) || std::isnan(y)) return 2;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Both arguments must be numbers. With a double on either side precision can be lost: Int
// 9007199254740993 compares equal to Double 9007199254740992.0. Map lookup goes through ToKey
// instead, which is exact and keeps these two apart.
int CompareNumbers(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Double || kb == Kind::Double) {
    auto as_double = [](const Value& v) {
      switch (v.kind()) {
        case Kind::Int:
          return static_cast<double>(v.int_value());
        case Kind::Uint:
          return static_cast<double>(v.uint_value());
        default:
          return v.double_value();
      }
    };
    return CompareDoubles(as_double(a), as_double(b));
  }
  // Widening first keeps mixed signs right and the subtraction free of overflow: Int -1 against
  // Uint 18446744073709551615 gives -1, where 64-bit arithmetic would see the same bits.
  __int128 x = ka == Kind::Int ? static_cast<__int128>(a.int_value()) : static_cast<__int128>(a.uint_value());
  __int128 y = kb == Kind::Int ? static_cast<__int128>(b.int_value()) : static_cast<__int128>(b.uint_value());
  return Sign(x - y);
}

bool IsNumber(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Double; }

}  // namespace

// Each scalar factory sets the kind together with the union member that kind selects; the two must
// always match. No payload is allocated, so nothing is counted against the memory budget here.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.u_.i = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_.u = u;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.u_.d = d;
  return v;
}
// String, Bytes, Type and Error share one payload type, which lets str() read all four with a
// single cast. A string of 10 bytes is counted as 74.
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.p_ = Counted(kPayloadOverhead + s.size(), std::move(s));
  return v;
}
Value Value::Bytes(std::string b) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.p_ = Counted(kPayloadOverhead + b.size(), std::move(b));
  return v;
}
Value Value::Type(std::string name) {
  Value v;
  v.kind_ = Kind::Type;
  v.p_ = Counted(kPayloadOverhead + name.size(), std::move(name));
  return v;
}
Value Value::Error(std::string message) {
  Value v;
  v.kind_ = Kind::Error;
  v.p_ = Counted(kPayloadOverhead + message.size(), std::move(message));
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  // Counts only the slots of the list itself. Text and containers inside the items were counted
  // when they were made, so sharing them does not count them again.
  v.p_ = Counted(kPayloadOverhead + items.size() * sizeof(Value), std::move(items));
  return v;
}
// Returns an Error value in place of a map when a key is unfit or repeated. Entries are checked in
// order, so the first bad key decides the message; error values on the value side are stored as
// they are.
Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  auto rep = std::make_shared<IndexedMap>(std::move(entries));
  const auto& es = rep->entries;
  for (size_t i = 0; i < es.size(); ++i) {
    const Value& k = es[i].first;
    Kind kk = k.kind();
    // An error used as a key becomes the result itself. It is copied out of rep by the return,
    // before rep is destroyed.
    if (kk == Kind::Error) return k;
    // Doubles are refused here although ToKey accepts them: a map cannot be built with key 1.0,
    // but a lookup with 1.0 finds key 1.
    if (kk != Kind::Bool && kk != Kind::Int && kk != Kind::Uint && kk != Kind::String) {
      return Error("unsupported key type: " + TypeName(k));
    }
    KeyRep kr;
    // The result can be ignored because the four kinds let through above always convert.
    ToKey(k, kr);
    if (es.size() > kIndexThreshold) {
      // The emplace serves as both the duplicate check and the filling of the index. Keys 1 and 1u
      // collide here.
      if (!rep->index.emplace(kr, i).second) return Error("Failed with repeated key: " + DebugString(k));
    } else {
      for (size_t j = 0; j < i; ++j) {
        KeyRep o;
        ToKey(es[j].first, o);
        if (!(o < kr) && !(kr < o)) return Error("Failed with repeated key: " + DebugString(k));
      }
    }
  }
  Value v;
  v.kind_ = Kind::Map;
  v.p_ = std::move(rep);
  return v;
}
// The parts are stored without normalising. Comparison looks at seconds before nanoseconds, so
// nsec must stay within one second: (1, 1000000000) would not equal (2, 0).
Value Value::Timestamp(int64_t sec, int32_t nsec) {
  Value v;
  v.kind_ = Kind::Timestamp;
  v.u_.ts.sec = sec;
  v.u_.ts.nsec = nsec;
  return v;
}
Value Value::Duration(__int128 nanos) {
  Value v;
  v.kind_ = Kind::Duration;
  v.u_.dur = nanos;
  return v;
}

const std::string& Value::str() const {
  if (kind_ == Kind::String || kind_ == Kind::Bytes || kind_ == Kind::Type || kind_ == Kind::Error) {
    return static_cast<const Text*>(p_.get())->value;
  }
  return kEmpty;
}
const std::vector<Value>& Value::list() const {
  if (kind_ != Kind::List) return kEmptyList;
  return static_cast<const ListRep*>(p_.get())->value;
}
const MapRep& Value::map() const {
  if (kind_ != Kind::Map) return kEmptyMap;
  // The pointer was stored as an IndexedMap, so it has to be cast back to that type before it
  // converts to its MapRep base.
  return *static_cast<const IndexedMap*>(p_.get());
}

// Gives null for a non-map, for a missing key and for a key of an unfit kind, without telling them
// apart. The pointer leads into the shared contents and is good only while some Value still holds
// them.
const Value* Value::Find(const Value& key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = *static_cast<const IndexedMap*>(p_.get());
  KeyRep kr;
  if (!ToKey(key, kr)) return nullptr;
  // An empty index means a map at or below the threshold, not a map without entries, so the scan
  // below must still run.
  if (!m.index.empty()) {
    auto it = m.index.find(kr);
    return it == m.index.end() ? nullptr : &m.entries[it->second].second;
  }
  for (const auto& [k, v] : m.entries) {
    KeyRep o;
    ToKey(k, o);
    if (o.tag == kr.tag && !(o < kr) && !(kr < o)) return &v;
  }
  return nullptr;
}

// Looks up text without building a Value for the key, which spares an allocation and its budget
// charge. It must give the same answer as Find with a String key.
const Value* Value::FindString(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& m = *static_cast<const IndexedMap*>(p_.get());
  if (!m.index.empty()) {
    KeyRep kr;
    kr.tag = 2;
    kr.s = key;
    auto it = m.index.find(kr);
    return it == m.index.end() ? nullptr : &m.entries[it->second].second;
  }
  for (const auto& [k, v] : m.entries) {
    if (k.kind() == Kind::String && k.str() == key) return &v;
  }
  return nullptr;
}

namespace {

// Equality; `visit` is told of every list and map met below the top pair
// and stops the walk (the result is then false) by returning false.
template <class Visit>
bool EqualWith(const Value& a, const Value& b, Visit& visit, bool nested) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka != kb) {
    // Numbers of different kinds compare by value, so 1, 1u and 1.0 are equal. Other mixed kinds
    // are unequal rather than an error.
    if (IsNumber(ka) && IsNumber(kb)) return CompareNumbers(a, b) == 0;
    return false;
  }
  switch (ka) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_value() == b.bool_value();
    case Kind::Int:
      return a.int_value() == b.int_value();
    case Kind::Uint:
      return a.uint_value() == b.uint_value();
    case Kind::Double:
      return a.double_value() == b.double_value();
    case Kind::String:
    case Kind::Bytes:
    case Kind::Type:
    case Kind::Error:
      return a.str() == b.str();
    case Kind::Timestamp:
      return a.ts_seconds() == b.ts_seconds() && a.ts_nanos() == b.ts_nanos();
    case Kind::Duration:
      return a.duration_nanos() == b.duration_nanos();
    case Kind::List: {
      const auto& x = a.list();
      const auto& y = b.list();
      if (x.size() != y.size()) return false;
      // Sizes are compared first, so a pair that differs in length is never reported to visit. A
      // false result can thus mean either unequal or stopped.
      if (nested && !visit(x.size())) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!EqualWith(x[i], y[i], visit, true)) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& x = a.map().entries;
      if (x.size() != b.map().entries.size()) return false;
      if (nested && !visit(x.size())) return false;
      // One direction is enough: sizes match and keys within a map are unique, so if each key of x
      // is found in b, none is left over. Finding by key also makes entry order irrelevant.
      for (const auto& [k, v] : x) {
        const Value* o = b.Find(k);
        if (!o || !EqualWith(v, *o, visit, true)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  // Admits every container, so this walk ends only at a difference or when all members have been
  // compared.
  auto any = [](size_t) { return true; };
  return EqualWith(a, b, any, false);
}

namespace internal {

bool Equal(EvalState& st, const Value& a, const Value& b) {
  // Lists and maps below the top pair (which the caller charges by its
  // size) are charged as they are met: values that share their members can
  // hold far more of them than their memory suggests, and comparing them
  // must end at the cost budget (and see the context) like any other work.
  auto charge = [&st](size_t members) {
    // Tested at each nested container because EqualWith recurses once per level of nesting.
    if (st.stack.Exceeded()) {
      Stop(st, Error::New(std::string("operation cancelled: ") + kTooDeep));
      return false;
    }
    // The added 1 makes empty containers cost something as well. A nested list of 10 members costs
    // 1 + 10 / 4 = 3.
    return Charge(st, 1 + members / 4);
  };
  return EqualWith(a, b, charge, false);
}

}  // namespace internal

// Callers must read ok before the result: a 0 with ok false means the pair has no order, not that
// it is equal. Numbers are handled before the kind check so that mixed numeric kinds can be
// ordered.
int Compare(const Value& a, const Value& b, bool& ok) {
  ok = true;
  Kind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) return CompareNumbers(a, b);
  if (ka != kb) {
    ok = false;
    return 0;
  }
  switch (ka) {
    case Kind::Bool:
      return static_cast<int>(a.bool_value()) - static_cast<int>(b.bool_value());
    case Kind::String:
    case Kind::Bytes: {
      // The order is by unsigned bytes, not by locale, and the result is reduced to -1, 0 or 1
      // because compare promises only a sign.
      int c = a.str().compare(b.str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::Timestamp:
      if (a.ts_seconds() != b.ts_seconds()) return a.ts_seconds() < b.ts_seconds() ? -1 : 1;
      return Sign(static_cast<__int128>(a.ts_nanos()) - b.ts_nanos());
    case Kind::Duration:
      return Sign(a.duration_nanos() - b.duration_nanos());
    default:
      // Null, lists, maps, types and errors have no order, even against an equal value of the same
      // kind.
      ok = false;
      return 0;
  }
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null_type";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Double:
      return "double";
    case Kind::String:
      return "string";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Timestamp:
      return "google.protobuf.Timestamp";
    case Kind::Duration:
      return "google.protobuf.Duration";
    case Kind::Type:
      return "type";
    case Kind::Error:
      return "error";
  }
  return "unknown";
}

std::string FormatTimestamp(int64_t sec, int32_t nsec) {
  return timeutil::Time::FromUnix(sec, nsec).UTC().FormatRFC3339Nano();
}

// Writes seconds with a fraction only when there is one: 0 gives 0s, and -1500000000 splits into 1
// and 500000000 and gives -1.5s. The sign is taken off first so that quotient and remainder are
// both non-negative.
std::string FormatDuration(__int128 nanos) {
  std::string out;
  bool neg = nanos < 0;
  unsigned __int128 n = neg ? static_cast<unsigned __int128>(-nanos) : static_cast<unsigned __int128>(nanos);
  auto secs = static_cast<uint64_t>(n / 1000000000);
  auto frac = static_cast<uint32_t>(n % 1000000000);
  if (neg) out += '-';
  out += std::to_string(secs);
  if (frac) {
    char buf[16];
    // Padding to nine digits keeps the leading zeros that carry the place value: 5000000 becomes
    // 005000000, then 005 after trimming, and prints as 0.005s.
    std::snprintf(buf, sizeof buf, "%09u", frac);
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 's';
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return textfmt::FormatFloat(d, 'g', -1);
}

namespace {
void AppendQuoted(std::string& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
  // test for control characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Text keeps bytes from 0x80 up, so UTF-8 stays readable, while a bytes value shows them
        // as hex: the two bytes of é print as \xc3\xa9.
        if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendDebug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(v.int_value());
      break;
    case Kind::Uint:
      // The suffix keeps Uint 1 apart from Int 1 in messages.
      out += std::to_string(v.uint_value()) + "u";
      break;
    case Kind::Double: {
      std::string s = FormatDouble(v.double_value());
      out += s;
      break;
    }
    case Kind::String:
      AppendQuoted(out, v.str(), false);
      break;
    case Kind::Bytes:
      AppendQuoted(out, v.str(), true);
      break;
    case Kind::Type:
      out += v.str();
      break;
    case Kind::Error:
      out += "error(" + v.str() + ")";
      break;
    case Kind::Timestamp:
      out += "timestamp(\"" + FormatTimestamp(v.ts_seconds(), v.ts_nanos()) + "\")";
      break;
    case Kind::Duration:
      out += "duration(\"" + FormatDuration(v.duration_nanos()) + "\")";
      break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      // Entries print in the order they were given at construction, so two maps that are equal can
      // print differently.
      for (const auto& [k, e] : v.map().entries) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, k);
        out += ": ";
        AppendDebug(out, e);
      }
      out += '}';
      break;
    }
  }
}

// With all_double set, integers at every depth become doubles, and those beyond 2^53 may be
// rounded. Map keys are made as strings in either mode.
Value FromNativeImpl(const value::Value& v, bool all_double) {
  switch (v.kind()) {
    case value::Kind::Null:
      return Value();
    case value::Kind::Bool:
      return Value::Bool(v.as_bool());
    case value::Kind::Int:
      return all_double ? Value::Double(static_cast<double>(v.as_int())) : Value::Int(v.as_int());
    case value::Kind::Uint:
      return all_double ? Value::Double(static_cast<double>(v.as_uint())) : Value::Uint(v.as_uint());
    case value::Kind::Float:
      return Value::Double(v.as_float());
    case value::Kind::String:
      return Value::String(std::string(v.as_string_view()));
    case value::Kind::List: {
      std::vector<Value> items;
      items.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) items.push_back(FromNativeImpl(e, all_double));
      return Value::List(std::move(items));
    }
    case value::Kind::Map: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) entries.emplace_back(Value::String(k), FromNativeImpl(e, all_double));
      return Value::Map(std::move(entries));
    }
  }
  return Value();
}

}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

Value FromNative(const value::Value& v) { return FromNativeImpl(v, false); }
Value FromJSONNative(const value::Value& v) { return FromNativeImpl(v, true); }

// Kinds without a native counterpart become text: bytes as base64, types, timestamps and durations
// as their printed form. Feeding the result to FromNative therefore gives strings, not the
// original kinds.
Result<value::Value> ToNative(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return value::Value();
    case Kind::Bool:
      return value::Value(v.bool_value());
    case Kind::Int:
      return value::Value(static_cast<long long>(v.int_value()));
    case Kind::Uint:
      return value::Value::MakeUint(v.uint_value());
    case Kind::Double:
      return value::Value(v.double_value());
    case Kind::String:
      return value::Value(v.str());
    case Kind::Bytes:
      return value::Value(base64::Encode(v.str()));
    case Kind::Type:
      return value::Value(v.str());
    case Kind::Timestamp:
      return value::Value(FormatTimestamp(v.ts_seconds(), v.ts_nanos()));
    case Kind::Duration:
      return value::Value(FormatDuration(v.duration_nanos()));
    case Kind::Error:
      return Error::New(v.str());
    case Kind::List: {
      value::List out;
      for (const auto& e : v.list()) {
        // An error anywhere inside a list or map fails the whole conversion, and the members
        // converted so far are dropped.
        ZELTRA_ASSIGN_OR_RETURN(auto n, ToNative(e));
        out.push_back(std::move(n));
      }
      return value::Value(std::move(out));
    }
    case Kind::Map: {
      value::Map out;
      for (const auto& [k, e] : v.map().entries) {
        std::string key;
        if (k.kind() == Kind::String) {
          key = k.str();
        } else if (k.kind() == Kind::Bool) {
          key = k.bool_value() ? "true" : "false";
        } else if (k.kind() == Kind::Int) {
          key = std::to_string(k.int_value());
        } else {
          // Only Uint is left here, since Map admits no key kinds besides these four.
          key = std::to_string(k.uint_value());
        }
        ZELTRA_ASSIGN_OR_RETURN(auto n, ToNative(e));
        // Keys that differ by kind can meet once they are text: with both 1 and "1" in the map,
        // the later entry replaces the earlier.
        out.insert_or_assign(std::move(key), std::move(n));
      }
      return value::Value(std::move(out));
    }
  }
  return value::Value();
}

}  // namespace zeltra::cel
