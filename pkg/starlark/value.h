// Script values of the Starlark interpreter.
//
// A Value is 16 bytes: None, bool, int and float live inline, everything
// else is a reference-counted heap object. Ints are signed 64-bit; arithmetic
// that leaves that range fails instead of wrapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::starlark {

class Thread;
class Value;

enum class ObjType : uint8_t {
  kString,
  kBytes,
  kList,
  kTuple,
  kDict,
  kSet,
  kFunction,
  kBuiltin,
  kRange,
  kCell,
  kHost,
};

// Base of every heap value.
//
// An unfrozen value belongs to one interpreter thread at a time, so its count
// is a plain integer. A frozen value may be read by several threads at once;
// it is never counted again and lives as long as the process (frozen values
// are module globals, which their functions keep alive anyway).
class Object {
 public:
  explicit Object(ObjType t) : type(t) {}
  virtual ~Object() { Unaccount(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void Ref() const {
    if (!frozen) ++rc_;
  }
  void Unref() const {
    if (!frozen && --rc_ == 0) Destroy(const_cast<Object*>(this));
  }
  // Deletes o; nested releases are queued so deep data never recurses deeply.
  static void Destroy(Object* o);

  const ObjType type;
  bool frozen = false;

  // Large values (4 KiB and up) are counted in a process-wide total of live
  // bytes, which the memory limit bounds. `bytes` is this object's current size.
  void Account(uint64_t bytes);
  static int64_t LiveBytes();

 private:
  void Unaccount();
  uint64_t accounted_ = 0;
  mutable uint32_t rc_ = 0;
};

// kUnbound marks a variable slot not yet assigned; it never escapes to scripts.
enum class Kind : uint8_t { kNone, kBool, kInt, kFloat, kObj, kUnbound };

class Value {
 public:
  Value() : kind_(Kind::kNone) { u_.i = 0; }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = Kind::kInt;
    v.u_.i = i;
    return v;
  }
  static Value Unbound() {
    Value v;
    v.kind_ = Kind::kUnbound;
    return v;
  }
  bool IsUnbound() const { return kind_ == Kind::kUnbound; }
  static Value Float(double f) {
    Value v;
    v.kind_ = Kind::kFloat;
    v.u_.f = f;
    return v;
  }
  // Takes a new reference to o (which may be freshly made).
  explicit Value(Object* o) : kind_(Kind::kObj) {
    u_.o = o;
    o->Ref();
  }
  Value(const Value& v) : kind_(v.kind_), u_(v.u_) {
    if (kind_ == Kind::kObj) u_.o->Ref();
  }
  Value(Value&& v) noexcept : kind_(v.kind_), u_(v.u_) { v.kind_ = Kind::kNone; }
  Value& operator=(const Value& v) {
    if (v.kind_ == Kind::kObj) v.u_.o->Ref();
    Release();
    kind_ = v.kind_;
    u_ = v.u_;
    return *this;
  }
  Value& operator=(Value&& v) noexcept {
    if (this != &v) {
      Release();
      kind_ = v.kind_;
      u_ = v.u_;
      v.kind_ = Kind::kNone;
    }
    return *this;
  }
  ~Value() { Release(); }

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsFloat() const { return kind_ == Kind::kFloat; }
  bool IsObj() const { return kind_ == Kind::kObj; }
  bool Is(ObjType t) const { return kind_ == Kind::kObj && u_.o->type == t; }
  bool IsString() const { return Is(ObjType::kString); }
  bool IsList() const { return Is(ObjType::kList); }
  bool IsTuple() const { return Is(ObjType::kTuple); }
  bool IsDict() const { return Is(ObjType::kDict); }

  bool b() const { return u_.b; }
  int64_t i() const { return u_.i; }
  double f() const { return u_.f; }
  Object* obj() const { return u_.o; }
  template <class T>
  T* as() const {
    return static_cast<T*>(u_.o);
  }

  // Host-facing conveniences.
  std::string TypeName() const;
  std::string Str() const;   // str(v)
  std::string Repr() const;  // repr(v)
  bool Truth() const;
  void Freeze() const;
  bool Callable() const;
  // The string's bytes; empty when v is not a string.
  std::string_view StringView() const;

 private:
  void Release() {
    if (kind_ == Kind::kObj) u_.o->Unref();
  }
  Kind kind_;
  union U {
    bool b;
    int64_t i;
    double f;
    Object* o;
  } u_;
};

// ---- heap object types ----

struct StringObj : Object {
  explicit StringObj(std::string&& s) : Object(ObjType::kString), str(std::move(s)) {
    if (str.size() >= 4096) Account(str.size());
  }
  StringObj(const char* p, size_t n) : Object(ObjType::kString), str(p, n) {
    if (str.size() >= 4096) Account(str.size());
  }
  std::string str;
  mutable uint64_t hash = 0;
  mutable bool hashed = false;
  bool interned = false;

  // Strings are made and dropped constantly; recycle their blocks per thread.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

struct BytesObj : Object {
  explicit BytesObj(std::string s) : Object(ObjType::kBytes), str(std::move(s)) {
    if (str.size() >= 4096) Account(str.size());
  }
  std::string str;
};

struct ListObj : Object {
  ListObj() : Object(ObjType::kList) {}
  explicit ListObj(std::vector<Value> v) : Object(ObjType::kList), items(std::move(v)) {
    if (items.size() >= 256) Account(items.size() * sizeof(Value));
  }
  std::vector<Value> items;
  int iterating = 0;  // active iterations: mutation is refused meanwhile
};

struct TupleObj : Object {
  TupleObj() : Object(ObjType::kTuple) {}
  explicit TupleObj(std::vector<Value> v) : Object(ObjType::kTuple), items(std::move(v)) {}
  std::vector<Value> items;
};

// Insertion-ordered hash table shared by dict and set.
class HashTable {
 public:
  struct Entry {
    Value key;
    Value value;
    uint64_t hash;
    bool live;
  };
  size_t size() const { return live_; }
  // Entry index or -1. `eq` errors propagate as exceptions from the caller.
  int64_t Find(const Value& key, uint64_t hash) const;
  // Returns true when a new entry was made.
  bool Insert(const Value& key, uint64_t hash, const Value& value);
  bool Erase(const Value& key, uint64_t hash);
  void Clear();
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  // Index of the first live entry at or after i (entries().size() when none).
  size_t NextLive(size_t i) const {
    while (i < entries_.size() && !entries_[i].live) ++i;
    return i;
  }

 private:
  void Rebuild(size_t want);
  std::vector<Entry> entries_;
  std::vector<int32_t> index_;  // -1 empty, -2 deleted, else entry index
  size_t live_ = 0;
  size_t used_ = 0;  // index slots not empty (live or deleted)
};

struct DictObj : Object {
  DictObj() : Object(ObjType::kDict) {}
  HashTable table;
  int iterating = 0;
};

struct SetObj : Object {
  SetObj() : Object(ObjType::kSet) {}
  HashTable table;
  int iterating = 0;
};

struct RangeObj : Object {
  RangeObj(int64_t s, int64_t e, int64_t st) : Object(ObjType::kRange), start(s), stop(e), step(st) {}
  int64_t start, stop, step;
  int64_t Len() const;
  int64_t At(int64_t i) const { return start + i * step; }
};

struct CellObj : Object {
  CellObj() : Object(ObjType::kCell) {}
  Value v;
};

// Arguments of a built-in call.
struct Args {
  const Value* pos = nullptr;
  size_t npos = 0;
  const std::pair<Value, Value>* kw = nullptr;  // (name string, value)
  size_t nkw = 0;
};

using NativeFn = Value (*)(Thread& th, const Value& recv, const Args& args, const char* name);

// A built-in function, possibly bound to a receiver (a method value).
struct BuiltinObj : Object {
  BuiltinObj() : Object(ObjType::kBuiltin) {}
  std::string name;
  NativeFn native = nullptr;
  std::function<Value(Thread&, const Args&)> host;  // exceptions already mapped
  Value recv;
};

// A value defined by host code (namespaces, structs).
class HostValue : public Object {
 public:
  HostValue() : Object(ObjType::kHost) {}
  virtual std::string Type() const = 0;
  virtual std::string String() const { return "<" + Type() + ">"; }
  virtual bool Truth() const { return true; }
  // Throws through the interpreter's error path when the value is unhashable;
  // return false to say "unhashable: <message>" with `why`.
  virtual bool Hash(uint64_t* out, std::string* why) const {
    *why = "unhashable type: " + Type();
    (void)out;
    return false;
  }
  // Attribute lookup: true and *out set when found.
  virtual bool Attr(std::string_view name, Value* out) const {
    (void)name;
    (void)out;
    return false;
  }
  virtual std::vector<std::string> AttrNames() const { return {}; }
  virtual void FreezeHost() {}
  virtual bool CallableHost() const { return false; }
};

// Makers.
Value MakeString(std::string s);
Value MakeBytes(std::string s);
Value MakeList(std::vector<Value> items = {});
Value MakeTuple(std::vector<Value> items = {});
Value MakeDict();
Value MakeSet();
// An interned string (shared, immortal): for names and literals.
Value Intern(std::string_view s);

std::string_view TypeNameOf(const Value& v);

}  // namespace zeltra::starlark
