// The standard functions and operators. Each implementation dispatches on
// the kinds of its arguments at run time, so checked and unchecked programs
// share them; a combination no overload covers is "no such overload".
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "pkg/cel/internal.h"
#include "pkg/regex/regex.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::cel::internal {

namespace {

// The 128-bit type carries over into expressions such as 3600 * kNanosPerSec and into the
// timestamp sums, which are range-checked only after they are computed.
constexpr __int128 kNanosPerSec = 1000000000;
// Durations hold signed 64-bit nanoseconds (about 292 years either way).
constexpr __int128 kMaxDurationNanos = INT64_MAX;

// Integer arithmetic reports a result that does not fit with this error; conversions and time
// values use RangeError.
Value Overflow() { return Value::Error("return error for overflow"); }
Value RangeError(std::string_view what) { return Value::Error(std::string(what) + " out of range"); }

// Splits a nanosecond total into seconds and a fraction that is never negative. Division truncates
// toward zero, so for -1 it gives 0 seconds and -1 ns; the borrow turns that into -1 seconds and
// 999999999 ns. The range is tested after the borrow, on the seconds that will be stored.
Value CheckTimestamp(__int128 total_nanos) {
  __int128 sec = total_nanos / kNanosPerSec;
  __int128 nsec = total_nanos % kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    sec -= 1;
  }
  if (sec < kMinTimestampSec || sec > kMaxTimestampSec) return RangeError("timestamp");
  return Value::Timestamp(static_cast<int64_t>(sec), static_cast<int32_t>(nsec));
}

// The lower bound reaches one further than the upper, as in a signed 64-bit integer, so INT64_MIN
// nanoseconds is still a valid duration.
Value CheckDuration(__int128 nanos) {
  if (nanos > kMaxDurationNanos || nanos < -kMaxDurationNanos - 1) return RangeError("duration");
  return Value::Duration(nanos);
}

// The seconds are widened before the multiplication; in 64 bits the product would overflow about
// 292 years away from 1970.
__int128 TsNanos(const Value& v) { return static_cast<__int128>(v.ts_seconds()) * kNanosPerSec + v.ts_nanos(); }

// Packs the kinds of two arguments into one switch value that matches the K2 case labels: kinds
// numbered 3 and 5 give 53. It reads the args of the enclosing function, whatever is passed in,
// and pairs stay distinct only while kind numbers are below 16.
#define ARGS_KIND2(a, b) (static_cast<int>(args[0].kind()) * 16 + static_cast<int>(args[1].kind()))
constexpr int K2(Kind a, Kind b) { return static_cast<int>(a) * 16 + static_cast<int>(b); }

// Comparing large lists, maps or texts is work in proportion to their size.
uint64_t CompareCost(const Value& v) {
  switch (v.kind()) {
    case Kind::List:
      // Integer division makes small values free: three elements cost 0, 400 cost 100. Only the
      // top-level size counts here.
      return v.list().size() / 4;
    case Kind::Map:
      return v.map().entries.size() / 4;
    case Kind::String:
    case Kind::Bytes:
      return v.str().size() / 64;
    default:
      return 0;
  }
}

// The charge is taken from the left operand before comparing. The "stopped" value merely unwinds
// the call; the actual reason is in st.stop_error, and st.stopped keeps && and || from absorbing
// it.
Value Eq(EvalState& st, const Node&, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload("_==_", args, n);
  if (!Charge(st, CompareCost(args[0]))) return Value::Error("stopped");
  bool eq = Equal(st, args[0], args[1]);
  // Equal can stop the evaluation partway, and its answer then means nothing, so the flag is
  // tested before eq is used.
  if (st.stopped) return Value::Error("stopped");
  return Value::Bool(eq);
}
Value Ne(EvalState& st, const Node&, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload("_!=_", args, n);
  if (!Charge(st, CompareCost(args[0]))) return Value::Error("stopped");
  bool eq = Equal(st, args[0], args[1]);
  if (st.stopped) return Value::Error("stopped");
  return Value::Bool(!eq);
}

// One body for the four ordering operators, with Op 0 to 3 standing for <, <=, > and >= as bound
// in the function table. Compare clears ok for a pair it cannot order, which becomes a missing
// overload.
template <int Op>
Value Rel(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  bool ok = false;
  int c = Compare(args[0], args[1], ok);
  if (!ok) return NoSuchOverload(call.name, args, n);
  // A result of 2 makes all four operators false. Without this line > and >= would take it for
  // greater and answer true.
  if (c == 2) return Value::Bool(false);
  switch (Op) {
    case 0:
      return Value::Bool(c < 0);
    case 1:
      return Value::Bool(c <= 0);
    case 2:
      return Value::Bool(c > 0);
    default:
      return Value::Bool(c >= 0);
  }
}

// Adds numbers of the same kind, joins strings, bytes and lists, and moves timestamps and
// durations. Kinds are not converted, so int plus uint is no such overload.
Value Add(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  switch (ARGS_KIND2(a, b)) {
    case K2(Kind::Int, Kind::Int): {
      int64_t r;
      // The builtin reports overflow instead of wrapping, so INT64_MAX + 1 is an error value and
      // not undefined behaviour.
      if (__builtin_add_overflow(a.int_value(), b.int_value(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K2(Kind::Uint, Kind::Uint): {
      uint64_t r;
      if (__builtin_add_overflow(a.uint_value(), b.uint_value(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K2(Kind::Double, Kind::Double):
      return Value::Double(a.double_value() + b.double_value());
    case K2(Kind::String, Kind::String):
    case K2(Kind::Bytes, Kind::Bytes): {
      if (!Charge(st, (a.str().size() + b.str().size()) / 64)) return Value::Error("stopped");
      // Both the work and the memory are approved before the reserve, so a join that is too large
      // stops before it allocates its buffer.
      if (!CheckMemory(st, a.str().size() + b.str().size())) return Value::Error("stopped");
      std::string s;
      s.reserve(a.str().size() + b.str().size());
      s += a.str();
      s += b.str();
      return a.kind() == Kind::String ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
    }
    case K2(Kind::List, Kind::List): {
      if (!Charge(st, (a.list().size() + b.list().size()) / 8)) return Value::Error("stopped");
      // With one side empty the other is the result as it stands: no new list is built and no
      // memory check is needed.
      if (b.list().empty()) return a;
      if (a.list().empty()) return b;
      if (!CheckMemory(st, (a.list().size() + b.list().size()) * sizeof(Value))) return Value::Error("stopped");
      std::vector<Value> out;
      out.reserve(a.list().size() + b.list().size());
      out.insert(out.end(), a.list().begin(), a.list().end());
      out.insert(out.end(), b.list().begin(), b.list().end());
      return Value::List(std::move(out));
    }
    case K2(Kind::Timestamp, Kind::Duration):
      return CheckTimestamp(TsNanos(a) + b.duration_nanos());
    case K2(Kind::Duration, Kind::Timestamp):
      return CheckTimestamp(TsNanos(b) + a.duration_nanos());
    case K2(Kind::Duration, Kind::Duration):
      return CheckDuration(a.duration_nanos() + b.duration_nanos());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// Mirrors Add without the joins. The order of operands matters for times: timestamp minus duration
// is a timestamp, but duration minus timestamp has no overload.
Value Sub(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  switch (ARGS_KIND2(a, b)) {
    case K2(Kind::Int, Kind::Int): {
      int64_t r;
      if (__builtin_sub_overflow(a.int_value(), b.int_value(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K2(Kind::Uint, Kind::Uint): {
      uint64_t r;
      // Unsigned subtraction below zero counts as overflow, so 1u - 2u is an error and not a huge
      // number.
      if (__builtin_sub_overflow(a.uint_value(), b.uint_value(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K2(Kind::Double, Kind::Double):
      return Value::Double(a.double_value() - b.double_value());
    case K2(Kind::Timestamp, Kind::Timestamp):
      // Two valid timestamps can lie further apart than a duration can hold, about 292 years, and
      // then the difference is a range error.
      return CheckDuration(TsNanos(a) - TsNanos(b));
    case K2(Kind::Timestamp, Kind::Duration):
      return CheckTimestamp(TsNanos(a) - b.duration_nanos());
    case K2(Kind::Duration, Kind::Duration):
      return CheckDuration(a.duration_nanos() - b.duration_nanos());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// Covers only two numbers of the same kind; a duration cannot be scaled with it.
Value Mul(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  switch (ARGS_KIND2(a, b)) {
    case K2(Kind::Int, Kind::Int): {
      int64_t r;
      if (__builtin_mul_overflow(a.int_value(), b.int_value(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K2(Kind::Uint, Kind::Uint): {
      uint64_t r;
      if (__builtin_mul_overflow(a.uint_value(), b.uint_value(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K2(Kind::Double, Kind::Double):
      return Value::Double(a.double_value() * b.double_value());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// Integer division truncates toward zero, so -7 / 2 is -3. Doubles get no zero test: they follow
// floating-point rules and give an infinity or NaN.
Value Div(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  switch (ARGS_KIND2(a, b)) {
    case K2(Kind::Int, Kind::Int):
      if (b.int_value() == 0) return Value::Error("division by zero");
      // The quotient would be 2^63, one more than an int64 holds; C++ leaves that division
      // undefined, and on some processors it traps.
      if (a.int_value() == INT64_MIN && b.int_value() == -1) return Overflow();
      return Value::Int(a.int_value() / b.int_value());
    case K2(Kind::Uint, Kind::Uint):
      if (b.uint_value() == 0) return Value::Error("division by zero");
      return Value::Uint(a.uint_value() / b.uint_value());
    case K2(Kind::Double, Kind::Double):
      return Value::Double(a.double_value() / b.double_value());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// The remainder takes the sign of the left operand, so -7 % 2 is -1. Doubles have no overload.
Value Mod(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  switch (ARGS_KIND2(a, b)) {
    case K2(Kind::Int, Kind::Int):
      if (b.int_value() == 0) return Value::Error("modulus by zero");
      // The remainder would be 0 in mathematics, but C++ leaves it undefined because the matching
      // quotient does not fit, so it is refused as in Div.
      if (a.int_value() == INT64_MIN && b.int_value() == -1) return Overflow();
      return Value::Int(a.int_value() % b.int_value());
    case K2(Kind::Uint, Kind::Uint):
      if (b.uint_value() == 0) return Value::Error("modulus by zero");
      return Value::Uint(a.uint_value() % b.uint_value());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

Value Neg(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  switch (args[0].kind()) {
    case Kind::Int:
      // The positive counterpart of INT64_MIN does not fit in an int64.
      if (args[0].int_value() == INT64_MIN) return Overflow();
      return Value::Int(-args[0].int_value());
    case Kind::Double:
      return Value::Double(-args[0].double_value());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// An index value as a position in a list; false when it has none.
bool ListIndex(const Value& idx, int64_t& out) {
  switch (idx.kind()) {
    case Kind::Int:
      out = idx.int_value();
      return true;
    case Kind::Uint:
      // Such an index is clamped rather than cast, which would turn it negative. INT64_MAX is past
      // the end of any list, so Index reports it as out of range.
      if (idx.uint_value() > static_cast<uint64_t>(INT64_MAX)) {
        out = INT64_MAX;
      } else {
        out = static_cast<int64_t>(idx.uint_value());
      }
      return true;
    case Kind::Double: {
      double d = idx.double_value();
      // Only whole numbers are positions: 2.0 is accepted, 2.5 and NaN are not. The bounds lie
      // just inside the int64 range, so the cast below is always defined.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

// Reads a list by position or a map by key. Both a position outside the list and an absent key are
// error values, which && and || can absorb.
Value Index(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  if (a.kind() == Kind::List) {
    int64_t i = 0;
    if (!ListIndex(b, i)) {
      // A double that is no whole number gets its own message, since doubles as such are allowed;
      // other kinds have no overload.
      if (b.kind() == Kind::Double) return Value::Error("unsupported index value " + DebugString(b));
      return NoSuchOverload(call.name, args, n);
    }
    const auto& l = a.list();
    // Negative positions are refused; they do not count from the end.
    if (i < 0 || static_cast<uint64_t>(i) >= l.size()) {
      return Value::Error("index out of range: " + std::to_string(i) + " (list size " + std::to_string(l.size()) + ")");
    }
    return l[static_cast<size_t>(i)];
  }
  if (a.kind() == Kind::Map) {
    // Only these kinds can be looked up as keys; anything else is a missing overload and not a
    // missing key.
    switch (b.kind()) {
      case Kind::Bool:
      case Kind::Int:
      case Kind::Uint:
      case Kind::Double:
      case Kind::String:
        break;
      default:
        return NoSuchOverload(call.name, args, n);
    }
    const Value* v = a.Find(b);
    if (!v) return Value::Error("no such key: " + (b.kind() == Kind::String ? b.str() : DebugString(b)));
    return *v;
  }
  return NoSuchOverload(call.name, args, n);
}

// Searches a list element by element up to the first match, or asks a map for the key. The list
// scan is charged in advance for its full length, even if the first element matches.
Value In(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 2) return NoSuchOverload(call.name, args, n);
  const Value &a = args[0], &b = args[1];
  if (b.kind() == Kind::List) {
    if (!Charge(st, b.list().size() / 4)) return Value::Error("stopped");
    for (const auto& e : b.list()) {
      bool eq = Equal(st, a, e);
      if (st.stopped) return Value::Error("stopped");
      if (eq) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (b.kind() == Kind::Map) return Value::Bool(b.Find(a) != nullptr);
  return NoSuchOverload(call.name, args, n);
}

// Only strings are charged, because their code points have to be counted byte by byte; the other
// sizes are read off. A text holding just "é" has size 1 as a string and 2 as bytes.
Value Size(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::String:
      if (!Charge(st, a.str().size() / 64)) return Value::Error("stopped");
      return Value::Int(static_cast<int64_t>(CodePoints(a.str())));
    case Kind::Bytes:
      return Value::Int(static_cast<int64_t>(a.str().size()));
    case Kind::List:
      return Value::Int(static_cast<int64_t>(a.list().size()));
    case Kind::Map:
      return Value::Int(static_cast<int64_t>(a.map().entries.size()));
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// Op 0 is contains, 1 is startsWith and the rest is endsWith. The tests work on bytes, and an
// empty second text makes each of them true.
template <int Op>
Value StringTest(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 2 || args[0].kind() != Kind::String || args[1].kind() != Kind::String) {
    return NoSuchOverload(call.name, args, n);
  }
  const std::string &s = args[0].str(), &t = args[1].str();
  if (!Charge(st, s.size() / 64)) return Value::Error("stopped");
  switch (Op) {
    case 0:
      return Value::Bool(s.find(t) != std::string::npos);
    case 1:
      // compare cuts its range to the length of s, so a shorter s simply compares unequal and the
      // order of the two conditions does not matter here.
      return Value::Bool(s.compare(0, t.size(), t) == 0 && s.size() >= t.size());
    default:
      // Here the size test has to come first: with t longer than s the subtraction would wrap
      // around and compare would throw std::out_of_range.
      return Value::Bool(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
  }
}

// Looks for the pattern anywhere in the text, so matching the whole text takes anchors in the
// pattern.
Value Matches(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 2 || args[0].kind() != Kind::String || args[1].kind() != Kind::String) {
    return NoSuchOverload(call.name, args, n);
  }
  if (!Charge(st, args[0].str().size() / 16)) return Value::Error("stopped");
  // Link has left the compiled pattern in aux when it was a valid constant. The cast relies on aux
  // of a matches call holding nothing but a regex::Regex.
  if (call.aux) return Value::Bool(static_cast<const regex::Regex*>(call.aux.get())->PartialMatch(args[0].str()));
  // A pattern known only at run time is compiled on every call.
  if (!Charge(st, 10 + args[1].str().size())) return Value::Error("stopped");
  auto re = regex::Regex::Compile(args[1].str());
  // A bad constant pattern also ends up here, since Link leaves aux empty for it; the error then
  // appears only if the call is evaluated.
  if (!re.ok()) return Value::Error(re.error().Message());
  return Value::Bool(re->PartialMatch(args[0].str()));
}

// Checks the form by hand because strtoll would skip leading spaces and ignore trailing text. On
// failure out is left alone.
bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  // The sign is passed along with the digits, so -9223372036854775808 is accepted although its
  // magnitude alone would be out of range.
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// A minus sign fails the digit test. strtoull would accept it and negate the number, turning "-1"
// into the largest uint64.
bool ParseUint(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  size_t i = s[0] == '+' ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str() + i, nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// Doubles are truncated toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Strings have to be
// plain decimal numbers with an optional sign.
Value ToInt(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::Int:
      return a;
    case Kind::Uint:
      if (a.uint_value() > static_cast<uint64_t>(INT64_MAX)) return RangeError("integer");
      return Value::Int(static_cast<int64_t>(a.uint_value()));
    case Kind::Double: {
      double d = a.double_value();
      // The upper literal rounds to 2^63 as a double, the first value that does not fit, so >= is
      // needed. The test has to precede the cast, which is undefined for values out of range.
      if (std::isnan(d) || d <= -9223372036854775808.0 || d >= 9223372036854775807.0) {
        return RangeError("integer");
      }
      return Value::Int(static_cast<int64_t>(d));
    }
    case Kind::String: {
      int64_t v;
      if (!ParseInt(a.str(), v)) return Value::Error("cannot convert string '" + a.str() + "' to int");
      return Value::Int(v);
    }
    case Kind::Timestamp:
      // The fraction is dropped. As it counts forward from the second, a time 1 ns before the
      // epoch gives -1, not 0.
      return Value::Int(a.ts_seconds());
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

Value ToUint(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::Uint:
      return a;
    case Kind::Int:
      if (a.int_value() < 0) return RangeError("unsigned integer");
      return Value::Uint(static_cast<uint64_t>(a.int_value()));
    case Kind::Double: {
      double d = a.double_value();
      // Every double below zero is refused, even -0.5, which would truncate to 0. The upper
      // literal is exactly 2^64, the first value too large.
      if (std::isnan(d) || d < 0 || d >= 18446744073709551616.0) return RangeError("unsigned integer");
      return Value::Uint(static_cast<uint64_t>(d));
    }
    case Kind::String: {
      uint64_t v;
      if (!ParseUint(a.str(), v)) return Value::Error("cannot convert string '" + a.str() + "' to uint");
      return Value::Uint(v);
    }
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

Value ToDouble(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::Double:
      return a;
    case Kind::Int:
      // A double has 53 bits of precision, so larger integers can be rounded here without an
      // error.
      return Value::Double(static_cast<double>(a.int_value()));
    case Kind::Uint:
      return Value::Double(static_cast<double>(a.uint_value()));
    case Kind::String: {
      const std::string& s = a.str();
      // strtod skips leading white space by itself, so texts that begin with it are turned away
      // before the call.
      if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
        return Value::Error("cannot convert string '" + s + "' to double");
      }
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole text has to be used up: "1.5x" stops at the x and is refused, as is a text with
      // a zero byte in the middle.
      if (end != s.c_str() + s.size()) return Value::Error("cannot convert string '" + s + "' to double");
      return Value::Double(d);
    }
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

Value ToString(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::String:
      return a;
    case Kind::Int:
      return Value::String(std::to_string(a.int_value()));
    case Kind::Uint:
      return Value::String(std::to_string(a.uint_value()));
    case Kind::Double:
      return Value::String(FormatDouble(a.double_value()));
    case Kind::Bool:
      return Value::String(a.bool_value() ? "true" : "false");
    case Kind::Bytes:
      // Strings are expected to hold UTF-8, which CodePoints relies on when it counts them, so
      // other bytes are refused here.
      if (!utf8::Valid(a.str())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
      if (!CheckMemory(st, a.str().size())) return Value::Error("stopped");
      return Value::String(a.str());
    case Kind::Timestamp:
      return Value::String(FormatTimestamp(a.ts_seconds(), a.ts_nanos()));
    case Kind::Duration:
      return Value::String(FormatDuration(a.duration_nanos()));
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// The opposite direction of the bytes case in ToString needs no validation, because any string is
// a valid run of bytes. The copy is checked against the memory limit first.
Value ToBytes(EvalState& st, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  if (args[0].kind() == Kind::Bytes) return args[0];
  if (args[0].kind() == Kind::String) {
    if (!CheckMemory(st, args[0].str().size())) return Value::Error("stopped");
    return Value::Bytes(args[0].str());
  }
  return NoSuchOverload(call.name, args, n);
}

Value ToBool(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  if (args[0].kind() == Kind::Bool) return args[0];
  if (args[0].kind() == Kind::String) {
    const std::string& s = args[0].str();
    // Only these exact spellings count; "tRUE" or "yes" is a conversion error.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
    return Value::Error("cannot convert string '" + s + "' to bool");
  }
  return NoSuchOverload(call.name, args, n);
}

// Gives the type as a value built from its name, the same form TypeIdent gives a bare type name,
// so the two can be compared.
Value TypeOfFn(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  return Value::Type(TypeName(args[0]));
}

// Returns its argument unchanged. Nothing more is needed at run time, since the implementations go
// by the actual kinds of their arguments.
Value DynFn(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  return args[0];
}

// Keeps malformed texts apart from well-formed ones that are too large, so that ToDuration can
// report them differently.
enum class DurationText { Ok, Invalid, OutOfRange };

// Go-style duration texts ("1h30m", "1.5s", "-2m", "300ms"). Every part is
// checked against the range before it is multiplied or added, so no text,
// however long its digits, can wrap the arithmetic around.
DurationText ParseDurationText(std::string_view s, __int128& out) {
  // Magnitudes above this are out of range whatever follows.
  constexpr __int128 kCap = kMaxDurationNanos + 1;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  // Zero is the one number allowed without a unit, with or without a sign; "5" is invalid.
  if (s.substr(i) == "0") {
    out = 0;
    return DurationText::Ok;
  }
  if (i >= s.size()) return DurationText::Invalid;
  __int128 total = 0;
  bool too_large = false;
  while (i < s.size()) {
    __int128 whole = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits are read on (the text may still be invalid), the value
      // stops growing once it is out of range.
      if (whole <= kCap) whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool had_whole = i > start;
    __int128 frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps 18 fraction digits; later ones are read but dropped, which bounds frac and scale.
        if (scale < static_cast<__int128>(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        had_frac = true;
        ++i;
      }
    }
    // One side of the point is enough, so "1.s" and ".5s" pass, but a lone point or a unit without
    // a number does not.
    if (!had_whole && !had_frac) return DurationText::Invalid;
    // The unit runs up to the next digit or point. In "1h30m" the first round takes "h" and the
    // next one starts at 30; a number at the end of the text has an empty unit and is invalid.
    size_t unit_start = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    __int128 mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = kNanosPerSec;
    else if (unit == "m") mult = 60 * kNanosPerSec;
    else if (unit == "h") mult = 3600 * kNanosPerSec;
    else return DurationText::Invalid;
    // whole <= kCap / mult keeps whole * mult within kCap; frac < scale
    // <= 1e18 and mult <= 3.6e12 keep frac * mult far inside 128 bits.
    if (too_large || whole > kCap / mult) {
      // Reading goes on because a malformed later part takes precedence: "9999999999h1x" is
      // Invalid, not OutOfRange.
      too_large = true;
      continue;
    }
    // For "1.5s" whole is 1, frac 5 and scale 10, which gives 1000000000 + 500000000. Multiplying
    // before dividing keeps the fraction; anything below a nanosecond is cut off, so "0.5ns" adds
    // 0.
    total += whole * mult + frac * mult / scale;
    if (total > kCap) too_large = true;
  }
  if (too_large) return DurationText::OutOfRange;
  // A magnitude of exactly 2^63 passes here for both signs. It is valid only when negative, and
  // the CheckDuration call in ToDuration sorts that out.
  out = neg ? -total : total;
  return DurationText::Ok;
}

Value ToDuration(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  if (args[0].kind() == Kind::Duration) return args[0];
  if (args[0].kind() == Kind::String) {
    __int128 ns = 0;
    switch (ParseDurationText(args[0].str(), ns)) {
      case DurationText::Invalid:
        return Value::Error("invalid duration: '" + args[0].str() + "'");
      case DurationText::OutOfRange:
        return RangeError("duration");
      case DurationText::Ok:
        break;
    }
    return CheckDuration(ns);
  }
  return NoSuchOverload(call.name, args, n);
}

Value ToTimestamp(EvalState&, const Node& call, Value* args, size_t n) {
  if (n != 1) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  switch (a.kind()) {
    case Kind::Timestamp:
      return a;
    case Kind::Int:
      // An integer is taken as seconds since the epoch; milliseconds would land far away or out of
      // range.
      if (a.int_value() < kMinTimestampSec || a.int_value() > kMaxTimestampSec) return RangeError("timestamp");
      return Value::Timestamp(a.int_value(), 0);
    case Kind::String: {
      auto t = timeutil::ParseRFC3339(a.str());
      if (!t.ok()) return Value::Error("invalid timestamp: " + t.error().Message());
      int64_t sec = t->Unix();
      // A text can be well-formed and still name a time outside the supported range, so the parsed
      // seconds are checked again.
      if (sec < kMinTimestampSec || sec > kMaxTimestampSec) return RangeError("timestamp");
      return Value::Timestamp(sec, t->Nanosecond());
    }
    default:
      return NoSuchOverload(call.name, args, n);
  }
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0 and a
  // negative year within the era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Picks the field TimeGetter returns. DayOfMonth and Date both come from the day of the month, the
// first counted from 0 and the second from 1.
enum class Getter { FullYear, Month, DayOfYear, DayOfMonth, Date, DayOfWeek, Hours, Minutes, Seconds, Millis };

// A text that begins with a sign or digit is read as an offset; everything else, an empty text
// included, goes to Location::Load as a zone name.
Result<timeutil::Location> ZoneOf(const std::string& tz) {
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-' || (tz[0] >= '0' && tz[0] <= '9'))) {
    // "+11:00", "-02:30", "02:00"
    size_t i = (tz[0] == '+' || tz[0] == '-') ? 1 : 0;
    int sign = tz[0] == '-' ? -1 : 1;
    int h = 0, m = 0;
    size_t colon = tz.find(':', i);
    // Requires a colon with one or two characters on each side, so "5:30" is fine and "+0530" is
    // not. This also keeps h and m to two digits.
    if (colon == std::string::npos || colon == i || colon - i > 2 || colon + 1 >= tz.size() ||
        tz.size() - colon - 1 > 2) {
      return Error::New("invalid time zone offset '" + tz + "'");
    }
    for (size_t k = i; k < colon; ++k) {
      if (tz[k] < '0' || tz[k] > '9') return Error::New("invalid time zone offset '" + tz + "'");
      h = h * 10 + (tz[k] - '0');
    }
    for (size_t k = colon + 1; k < tz.size(); ++k) {
      if (tz[k] < '0' || tz[k] > '9') return Error::New("invalid time zone offset '" + tz + "'");
      m = m * 10 + (tz[k] - '0');
    }
    if (h > 23 || m > 59) return Error::New("invalid time zone offset '" + tz + "'");
    // The sign covers hours and minutes together: "-02:30" is -(7200 + 1800), or -9000 seconds.
    return timeutil::Location::Fixed(tz, std::chrono::seconds(sign * (h * 3600 + m * 60)));
  }
  return timeutil::Location::Load(tz);
}

// One template serves all the time accessors, for durations without a zone and for timestamps with
// an optional zone text. The fields of a timestamp are read in UTC unless a zone is given.
template <Getter G>
Value TimeGetter(EvalState&, const Node& call, Value* args, size_t n) {
  if (n < 1 || n > 2) return NoSuchOverload(call.name, args, n);
  const Value& a = args[0];
  if (a.kind() == Kind::Duration && n == 1) {
    __int128 ns = a.duration_nanos();
    switch (G) {
      case Getter::Hours:
        // Hours, minutes and seconds of a duration are totals, not clock fields: 90 minutes gives
        // 1 hour and 90 minutes.
        return Value::Int(static_cast<int64_t>(ns / (3600 * kNanosPerSec)));
      case Getter::Minutes:
        return Value::Int(static_cast<int64_t>(ns / (60 * kNanosPerSec)));
      case Getter::Seconds:
        return Value::Int(static_cast<int64_t>(ns / kNanosPerSec));
      case Getter::Millis:
        // Unlike the others this is only the part below a full second, so 1.5 s gives 500.
        return Value::Int(static_cast<int64_t>((ns % kNanosPerSec) / 1000000));
      default:
        return NoSuchOverload(call.name, args, n);
    }
  }
  if (a.kind() != Kind::Timestamp || (n == 2 && args[1].kind() != Kind::String)) {
    return NoSuchOverload(call.name, args, n);
  }
  timeutil::Time t = timeutil::Time::FromUnix(a.ts_seconds(), a.ts_nanos()).UTC();
  if (n == 2) {
    auto loc = ZoneOf(args[1].str());
    if (!loc.ok()) return Value::Error(loc.error().Message());
    t = t.In(*loc);
  }
  timeutil::Civil c = t.Fields();
  switch (G) {
    case Getter::FullYear:
      return Value::Int(c.year);
    case Getter::Month:
      // Months count from 0, so January is 0 and December is 11.
      return Value::Int(c.month - 1);
    case Getter::DayOfYear:
      // The distance from January 1 of the same year, counted from 0: February 1 gives 31.
      return Value::Int(DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
                        DaysFromCivil(c.year, 1, 1));
    case Getter::DayOfMonth:
      return Value::Int(c.day - 1);
    case Getter::Date:
      return Value::Int(c.day);
    case Getter::DayOfWeek:
      return Value::Int(t.Weekday());
    case Getter::Hours:
      return Value::Int(c.hour);
    case Getter::Minutes:
      return Value::Int(c.minute);
    case Getter::Seconds:
      return Value::Int(c.second);
    case Getter::Millis:
      return Value::Int(c.nanosecond / 1000000);
  }
  return NoSuchOverload(call.name, args, n);
}

// Link puts this in place of an unknown function, so the failure is an error value at evaluation:
// true || f() is still true. Arguments are evaluated first, so an error in one of them is returned
// instead.
Value Unbound(EvalState&, const Node& call, Value*, size_t) {
  return Value::Error("unbound function: " + call.name);
}

// Built once, on the first call. The string_view keys are safe to keep because they point at
// literals. Operators are listed under their overload names, and a new function has to be added
// here for Link to find it.
const std::unordered_map<std::string_view, Fn>& Functions() {
  static const std::unordered_map<std::string_view, Fn> fns = {
      {"_==_", Eq},
      {"_!=_", Ne},
      {"_<_", Rel<0>},
      {"_<=_", Rel<1>},
      {"_>_", Rel<2>},
      {"_>=_", Rel<3>},
      {"_+_", Add},
      {"_-_", Sub},
      {"_*_", Mul},
      {"_/_", Div},
      {"_%_", Mod},
      {"-_", Neg},
      {"_[_]", Index},
      {"@in", In},
      {"size", Size},
      {"contains", StringTest<0>},
      {"startsWith", StringTest<1>},
      {"endsWith", StringTest<2>},
      {"matches", Matches},
      {"int", ToInt},
      {"uint", ToUint},
      {"double", ToDouble},
      {"string", ToString},
      {"bytes", ToBytes},
      {"bool", ToBool},
      {"type", TypeOfFn},
      {"dyn", DynFn},
      {"duration", ToDuration},
      {"timestamp", ToTimestamp},
      {"getFullYear", TimeGetter<Getter::FullYear>},
      {"getMonth", TimeGetter<Getter::Month>},
      {"getDayOfYear", TimeGetter<Getter::DayOfYear>},
      {"getDayOfMonth", TimeGetter<Getter::DayOfMonth>},
      {"getDate", TimeGetter<Getter::Date>},
      {"getDayOfWeek", TimeGetter<Getter::DayOfWeek>},
      {"getHours", TimeGetter<Getter::Hours>},
      {"getMinutes", TimeGetter<Getter::Minutes>},
      {"getSeconds", TimeGetter<Getter::Seconds>},
      {"getMilliseconds", TimeGetter<Getter::Millis>},
  };
  return fns;
}

}  // namespace

Fn LookupFunction(std::string_view name) {
  const auto& fns = Functions();
  auto it = fns.find(name);
  return it == fns.end() ? nullptr : it->second;
}

// Binds each call to its implementation, children first. Returns nullptr on success, or the node
// at which the stack ran out. In that case some calls may still have no fn, and EvalCall does not
// test for it, so such a tree must not be evaluated.
const Node* Link(Node& n, const stackguard::Limit& stack) {
  if (stack.Exceeded()) return &n;
  for (auto& k : n.kids) {
    if (const Node* at = Link(*k, stack)) return at;
  }
  if (n.kind != NodeKind::Call) return nullptr;
  n.fn = LookupFunction(n.name);
  if (!n.fn) {
    n.fn = Unbound;
    return nullptr;
  }
  // Compiles a constant pattern once for all evaluations; one computed at run time is left to
  // Matches.
  if (n.name == "matches" && n.kids.size() == 2 && n.kids[1]->kind == NodeKind::Const &&
      n.kids[1]->value.kind() == Kind::String) {
    auto re = regex::Regex::Compile(n.kids[1]->value.str());
    if (re.ok()) n.aux = std::make_shared<const regex::Regex>(std::move(re).value());
  }
  return nullptr;
}

// Lists the run-time types of the arguments in order after the function name, so the message shows
// which combination was tried. Macros pass a single argument when only the predicate's result is
// at fault.
Value NoSuchOverload(std::string_view fn, const Value* args, size_t n) {
  std::string msg = "no such overload: ";
  msg += fn;
  msg += "(";
  for (size_t i = 0; i < n; ++i) {
    if (i) msg += ", ";
    msg += TypeName(args[i]);
  }
  msg += ")";
  return Value::Error(std::move(msg));
}

// Recognises type names used as values. out receives the run-time value and type its static type,
// so "int" yields the type value int and the type of Int; both stay untouched when the name is
// unknown. The evaluator uses only out.
bool TypeIdent(std::string_view name, Value& out, Type& type) {
  struct Entry {
    std::string_view name;
    Type type;
  };
  static const std::vector<Entry> entries = {
      {"int", Type::Int()},
      {"uint", Type::Uint()},
      {"double", Type::Double()},
      {"bool", Type::Bool()},
      {"string", Type::String()},
      {"bytes", Type::Bytes()},
      {"list", Type::List(Type::Dyn())},
      {"map", Type::Map(Type::Dyn(), Type::Dyn())},
      {"null_type", Type::Null()},
      {"type", Type::TypeOf(Type::Dyn())},
      {"google.protobuf.Timestamp", Type::Timestamp()},
      {"google.protobuf.Duration", Type::Duration()},
  };
  for (const auto& e : entries) {
    // The match is exact, dots included, so the two protobuf names are found through the full
    // dotted name that EvalSelect passes.
    if (e.name == name) {
      out = Value::Type(std::string(name));
      type = Type::TypeOf(e.type);
      return true;
    }
  }
  return false;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once:
    // "é" is C3 A9 and adds 1. The text is not validated here.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace zeltra::cel::internal
