// The dynamic value of the suite: what YAML and JSON documents decode to,
// what templates execute over, what parameters and facts are made of.
//
// Kinds mirror the data model of the documents: null, bool, signed and
// unsigned integers, floats, text, lists and maps with text keys. Map keys
// are kept in byte order, which is also the order every printer uses.
// Text, lists and maps are shared copy-on-write, so copying a Value is
// cheap. A Value is two words: the kind and either the scalar itself or a
// pointer to a reference-counted box holding the text, list or map, which
// keeps large documents small in memory.
//
// Decoders build whole documents at once: inside a BulkAllocation the boxes
// and map entries come from large blocks instead of one heap allocation each,
// which is what makes decoding a large document cheap. Such a value is used
// like any other (shared, copied, changed, freed on any thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/value/map.h"

namespace zeltra::value {

class Value;

using List = std::vector<Value>;
// Keys in byte order; see map.h for how it differs from std::map.
using Map = BasicMap<Value>;

enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };

// "null", "bool", "int", "uint", "float", "string", "list", "map".
std::string_view KindName(Kind k);

namespace detail {
struct Box;
struct Freeing;
}

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Value(int v) : kind_(Kind::Int) { u_.i = v; }
  Value(long v) : kind_(Kind::Int) { u_.i = v; }
  Value(long long v) : kind_(Kind::Int) { u_.i = v; }
  Value(unsigned v) : kind_(Kind::Int) { u_.i = v; }
  // Unsigned numbers that fit a signed integer are Int, as decoders produce.
  Value(unsigned long v) { SetUnsigned(v); }
  Value(unsigned long long v) { SetUnsigned(v); }
  Value(double v) : kind_(Kind::Float) { u_.f = v; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(List l);
  Value(Map m);

  Value(const Value& o) : kind_(o.kind_), u_(o.u_) {
    if (o.boxed()) Retain();
  }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) {
    o.kind_ = Kind::Null;
    o.u_.i = 0;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      swap(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  ~Value() {
    if (boxed()) Release();
  }
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  static Value MakeList() { return Value(List{}); }
  static Value MakeMap() { return Value(Map{}); }
  // Unsigned integer kind regardless of magnitude.
  static Value MakeUint(uint64_t v) {
    Value x;
    x.kind_ = Kind::Uint;
    x.u_.u = v;
    return x;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_uint() const { return kind_ == Kind::Uint; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }

  // Accessors require the matching kind (checked by assert in debug builds).
  bool as_bool() const;
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_float() const;
  // A text decoded in bulk (see BulkAllocation) is kept in the block as
  // its bytes alone; the std::string this returns is made for it the
  // first time it is asked for (once, safely from any thread). Readers
  // that only look at the text use as_string_view, which never allocates.
  const std::string& as_string() const;
  std::string_view as_string_view() const;
  const List& as_list() const;
  const Map& as_map() const;
  // Mutable access: unshares the list or map first.
  List& mutable_list();
  Map& mutable_map();

  // Any numeric kind converted to double.
  double number() const;

  // Map lookup: nullptr when this is not a map or the key is absent.
  const Value* find(std::string_view key) const;
  // Map insert-or-assign; turns a null value into a map.
  void set(std::string key, Value v);
  // List append; turns a null value into a list.
  void push_back(Value v);
  // Size of a list, map or string; 0 otherwise.
  size_t size() const;

  // Deep structural equality. Numbers compare by kind and value
  // (Int 1 != Float 1.0), as the decoded documents distinguish them.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void SetUnsigned(uint64_t v) {
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      kind_ = Kind::Int;
      u_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_.u = v;
    }
  }
  friend struct detail::Freeing;
  bool boxed() const { return kind_ == Kind::String || kind_ == Kind::List || kind_ == Kind::Map; }
  void Retain() const;
  void Release();

  Kind kind_ = Kind::Null;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    detail::Box* p;  // String, List and Map: the shared box
  } u_{};
};

namespace detail {

// The shared part of a text, list or map value. `home` is 0 for a box on
// the heap, else where it sits in its block (below kTextInBlock, which
// marks a text kept as bytes in the block).
struct Box {
  std::atomic<uint32_t> refs{1};
  uint32_t home = 0;
};
inline constexpr uint32_t kTextInBlock = uint32_t(1) << 31;

}  // namespace detail

inline void Value::Retain() const { u_.p->refs.fetch_add(1, std::memory_order_relaxed); }

// The Go-style truth of a value in templates and conditions: false for null,
// false, zero numbers, empty text, empty lists and maps.
bool Truthy(const Value& v);

// The entry of `m` whose key equals `key` without regard to letter case
// (Unicode simple lower case), as documents whose keys users may spell
// either way are read; an entry spelled exactly as `key` wins over the
// others, and among those the first in byte order. Null when none.
const Value* FindFold(const Map& m, std::string_view key);

// While one is alive, the texts, lists and maps this thread makes take
// their boxes and map entries from blocks of 64 KiB, a bump of a pointer
// each, and freeing them is a count going down. A block goes back to the
// heap when the last value in it is freed (by any thread), so a value kept
// from a document holds its block, not the document. Meant for code that
// builds one document in a go (decoders); nested scopes are one scope.
// Values made inside are in every way like others; only their memory
// differs. Not movable: it belongs to the thread that made it.
class BulkAllocation {
 public:
  BulkAllocation();
  ~BulkAllocation();
  BulkAllocation(const BulkAllocation&) = delete;
  BulkAllocation& operator=(const BulkAllocation&) = delete;
};

}  // namespace zeltra::value
