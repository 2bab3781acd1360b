// Rego values: null, boolean, number, string, array, object (keys of any
// kind) and set. Values are immutable and share their contents, so copying
// one is cheap and a value may be read by several threads at once.
//
// Every value has a place in one total order: null < boolean < number <
// string < array < object < set; numbers compare by magnitude (1 == 1.0),
// arrays element by element, objects by their sorted keys and then values,
// sets by their sorted elements. Objects and sets keep their members in
// that order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/membudget/membudget.h"
#include "pkg/value/value.h"

namespace zeltra::rego {

class Value;
int Compare(const Value& a, const Value& b);

namespace detail {
// What a string or collection value shares: its contents and what they
// count against the memory budget of the evaluation that made them, given
// back when the last value sharing them is freed.
template <class T>
struct Payload {
  template <class... A>
  explicit Payload(uint64_t bytes, A&&... a) : held(bytes), value(std::forward<A>(a)...) {}
  membudget::Held held;
  T value;
};
}  // namespace detail

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const;
};

using Array = std::vector<Value>;
using Object = std::map<Value, Value, ValueLess>;
using Set = std::set<Value, ValueLess>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, Set };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeArray(Array a);
  static Value MakeObject(Object o);
  static Value MakeSet(Set s);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_set() const { return kind_ == Kind::Set; }
  // A number held as a whole 64-bit integer (not one written with a fraction).
  bool is_int() const { return kind_ == Kind::Number && int_; }
  // A number with no fractional part, whichever way it is held.
  bool is_integral() const;

  bool bool_value() const { return b_; }
  // The number as a 64-bit integer: a fraction is cut off, and a float
  // beyond the range gives the nearest end of it.
  int64_t int_value() const {
    if (int_) return i_;
    if (f_ >= 9223372036854775807.0) return INT64_MAX;
    if (f_ <= -9223372036854775808.0 || f_ != f_) return f_ != f_ ? 0 : INT64_MIN;
    return static_cast<int64_t>(f_);
  }
  double number() const { return int_ ? static_cast<double>(i_) : f_; }
  const std::string& str() const { return static_cast<const detail::Payload<std::string>*>(p_.get())->value; }
  const Array& array() const { return static_cast<const detail::Payload<Array>*>(p_.get())->value; }
  const Object& object() const { return static_cast<const detail::Payload<Object>*>(p_.get())->value; }
  const Set& set() const { return static_cast<const detail::Payload<Set>*>(p_.get())->value; }

  // The boolean false: what makes an expression fail.
  bool is_false() const { return kind_ == Kind::Bool && !b_; }
  // Elements of an array, values of an object, or members of a set; 0 else.
  size_t size() const;

  friend bool operator==(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const Value& a, const Value& b) { return Compare(a, b) != 0; }
  friend bool operator<(const Value& a, const Value& b) { return Compare(a, b) < 0; }

 private:
  // Values sharing their contents are equal without looking at them.
  friend int Compare(const Value& a, const Value& b);

  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool int_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::shared_ptr<const void> p_;
};

// "null", "boolean", "number", "string", "array", "object", "set".
std::string_view TypeName(const Value& v);

// The value as Rego writes it: strings quoted, `[1, "a"]`, `{"a": 1}`,
// `{1, 2}`, `set()` for the empty set.
std::string ToString(const Value& v);

// A decoded document as a Rego value: lists become arrays, maps objects.
Value FromNative(const value::Value& v);

// The value as a document: sets become arrays in their order, object keys
// that are not strings become their JSON text. Numbers that are whole and
// within the 64-bit range become Int, others Float.
value::Value ToNative(const Value& v);

// JSON text (compact, keys in order) and back.
Result<std::string> ToJSON(const Value& v);
Result<Value> FromJSON(std::string_view text);

}  // namespace zeltra::rego
