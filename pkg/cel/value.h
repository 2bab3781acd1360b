// Values of CEL expressions: the JSON-like kinds of the suite's dynamic
// Value plus the kinds only CEL has (unsigned integers apart from signed
// ones, bytes, timestamps, durations, types) and the error value that
// evaluation passes around so that `&&`, `||` and the macros can absorb it.
//
// A Value is a small handle: strings, lists and maps are shared and
// immutable, so copying is cheap and a value may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::cel {

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,
  Uint,
  Double,
  String,
  Bytes,
  List,
  Map,
  Timestamp,
  Duration,
  Type,
  Error,
};

class Value;
struct MapRep;

// Timestamps run from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
inline constexpr int64_t kMinTimestampSec = -62135596800;
inline constexpr int64_t kMaxTimestampSec = 253402300799;

class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  static Value Bytes(std::string b);
  static Value List(std::vector<Value> items);
  // A map from entries; keys must be bool, int, uint or string and unique
  // (1 and 1u are the same key). Failure is an error value.
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  // Seconds since 1970 and nanoseconds [0, 1e9); no range check.
  static Value Timestamp(int64_t sec, int32_t nsec);
  // A span in nanoseconds; no range check.
  static Value Duration(__int128 nanos);
  // A type value by its CEL name ("int", "list", "google.protobuf.Timestamp").
  static Value Type(std::string name);
  static Value Error(std::string message);

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::Error; }

  bool bool_value() const { return u_.b; }
  int64_t int_value() const { return u_.i; }
  uint64_t uint_value() const { return u_.u; }
  double double_value() const { return u_.d; }
  // String, Bytes, Type name, Error message.
  const std::string& str() const;
  const std::vector<Value>& list() const;
  const MapRep& map() const;
  int64_t ts_seconds() const { return u_.ts.sec; }
  int32_t ts_nanos() const { return u_.ts.nsec; }
  __int128 duration_nanos() const { return u_.dur; }

  // Map lookup with heterogeneous numeric keys: nullptr when absent or
  // this is not a map.
  const Value* Find(const Value& key) const;
  const Value* FindString(std::string_view key) const;

 private:
  Kind kind_ = Kind::Null;
  union U {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    struct {
      int64_t sec;
      int32_t nsec;
    } ts;
    __int128 dur;
  } u_{};
  std::shared_ptr<const void> p_;
};

struct MapRep {
  std::vector<std::pair<Value, Value>> entries;  // in the order written
};

// Heterogeneous equality: numbers compare by mathematical value across
// int, uint and double; other kinds must match; lists and maps compare
// element-wise. Never an error.
bool Equal(const Value& a, const Value& b);

// Ordering for _<_ and friends: -1, 0, 1, or 2 when unordered (NaN).
// `ok` is false when the two kinds have no ordering (no such overload).
int Compare(const Value& a, const Value& b, bool& ok);

// The CEL type name of a value: "int", "list", "google.protobuf.Duration".
std::string TypeName(const Value& v);

// Human-readable form for messages and the test tool: strings quoted,
// bytes as b"...", timestamps as timestamp("..."), lists and maps in
// literal syntax with map entries in written order.
std::string DebugString(const Value& v);

// RFC 3339 text in UTC with the trimmed fraction of the second.
std::string FormatTimestamp(int64_t sec, int32_t nsec);
// Seconds with up to nine decimals and "s": "1.5s", "-30s", "0s".
std::string FormatDuration(__int128 nanos);
// Shortest round-trip text of a double as string(double) writes it.
std::string FormatDouble(double d);

// The dynamic value of the suite into CEL: Int to int, Uint to uint, Float
// to double, maps with string keys.
Value FromNative(const value::Value& v);
// As FromNative but every number becomes a double, as untyped JSON decoders
// give them.
Value FromJSONNative(const value::Value& v);
// A CEL value back to the dynamic value: bytes become base64 text,
// timestamps and durations their texts, types their names. Maps with
// non-string keys use the keys' texts. Errors fail.
Result<value::Value> ToNative(const Value& v);

}  // namespace zeltra::cel
