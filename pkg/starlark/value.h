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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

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

// Values frozen together (by one module's top level, or one Freeze call)
// form a group, which owns them: it counts the references to its values from
// outside the group, and when none are left it frees them all at once. Frozen
// values may be shared by threads, so that count is atomic; references
// between values of one group are not counted, so data that refers to itself
// (a list holding itself, a module's functions and its globals) is released.
struct FrozenGroup {
  std::atomic<int64_t> refs{0};

 protected:
  FrozenGroup() = default;
  ~FrozenGroup() = default;
};

// Base of every heap value.
//
// An unfrozen value belongs to one interpreter thread at a time, so its count
// is a plain integer. A frozen value is counted in its group (see above);
// interned strings and the built-ins of the universe are frozen with no group
// and live as long as the process.
class Object {
 public:
  explicit Object(ObjType t) : type(t) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void Ref() const {
    if (!frozen) {
      ++rc_;
    } else if (link_.group != nullptr) {
      link_.group->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void Unref() const {
    if (!frozen) {
      if (--rc_ == 0) Destroy(const_cast<Object*>(this));
    } else if (link_.group != nullptr &&
               link_.group->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      GroupUnused(link_.group);
    }
  }

  const ObjType type;
  bool frozen = false;

 private:
  bool young_ = false;  // listed as a young container (see Container)

 public:
  // Memory accounting. Every value counts its estimated heap footprint in a
  // process-wide total of live bytes, which the memory limit bounds (see
  // Thread::SetMemoryLimit). Account sets this value's footprint; host values
  // call it for whatever they hold. It never fails: the limit is enforced
  // before values are made or grow.
  void Account(uint64_t bytes) {
    if (!frozen && bytes != link_.accounted) AccountChange(bytes);
  }
  uint64_t Accounted() const { return frozen ? 0 : link_.accounted; }
  bool young() const { return young_; }
  static int64_t LiveBytes();

 private:
  friend struct ObjectAccess;
  // Releases o (its count reached zero). Nested releases are queued, so deep
  // data never recurses deeply.
  static void Destroy(Object* o);
  static void GroupUnused(FrozenGroup* g);
  void AccountChange(uint64_t bytes);

  mutable uint32_t rc_ = 0;
  // Unfrozen: the footprint counted for this value. Frozen: its group (the
  // group holds the footprint). Queued for release: the next queued value.
  union Link {
    uint64_t accounted;
    FrozenGroup* group;
    Object* next;
  } link_{0};
};

static_assert(sizeof(Object) == 24, "the header of every value: keep it small");

// kUnbound marks a variable slot not yet assigned; it never escapes to scripts.
enum class Kind : uint8_t { kNone, kBool, kInt, kFloat, kObj, kUnbound };

class Value {
 public:
  Value() : kind_(Kind::kNone) { u_.i = 0; }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    // The whole word, not its first byte: a byte stored into a word that is
    // then copied whole stalls the copy.
    v.u_.i = b ? 1 : 0;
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

  bool b() const { return u_.i != 0; }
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
    int64_t i;  // also a bool's 0 or 1
    double f;
    Object* o;
  } u_;
};

// ---- heap object types ----

// A value that holds others, and so may take part in a reference cycle that
// counting alone never frees. The containers made during a call into the
// interpreter are listed per thread; as the outermost call returns, those
// that only refer to one another are freed (see CollectYoung).
class Container : public Object {
 protected:
  explicit Container(ObjType t, bool track = true) : Object(t) {
    if (track) Track();
  }

 public:
  // Lists this container when made during a call into the interpreter.
  void Track();

 private:
  friend struct ObjectAccess;
  Container* young_prev_ = nullptr;
  Container* young_next_ = nullptr;
};

// Whether a tuple holding v may be part of a cycle (so must be listed).
inline bool MayCycle(const Value& v);

// Estimated heap bytes of one allocation of n bytes: the allocator's header
// and rounding included, so that counted totals track the real heap.
constexpr uint64_t Footprint(uint64_t n) {
  return n == 0 ? 0 : (n + 8 + 15) / 16 * 16 < 32 ? 32 : (n + 8 + 15) / 16 * 16;
}

struct StringObj : Object {
  explicit StringObj(std::string&& s) : Object(ObjType::kString), str(std::move(s)) { Refresh(); }
  StringObj(const char* p, size_t n) : Object(ObjType::kString), str(p, n) { Refresh(); }
  // The two texts one after the other.
  StringObj(std::string_view a, std::string_view b) : Object(ObjType::kString) {
    str.reserve(a.size() + b.size());
    str.append(a.data(), a.size()).append(b.data(), b.size());
    Refresh();
  }
  std::string str;
  mutable uint64_t hash = 0;
  mutable bool hashed = false;
  // Strings are made and dropped constantly: their blocks are recycled per
  // thread while a script runs.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Counts the footprint again after str changed.
  void Refresh() {
    Account(Footprint(sizeof(StringObj)) + (str.capacity() > 15 ? Footprint(str.capacity() + 1) : 0));
  }
};

struct BytesObj : Object {
  explicit BytesObj(std::string s) : Object(ObjType::kBytes), str(std::move(s)) {
    Account(Footprint(sizeof(BytesObj)) + (str.capacity() > 15 ? Footprint(str.capacity() + 1) : 0));
  }
  std::string str;
};

struct ListObj : Container {
  ListObj() : Container(ObjType::kList) { Refresh(); }
  explicit ListObj(std::vector<Value> v) : Container(ObjType::kList), items(std::move(v)) { Refresh(); }
  std::vector<Value> items;
  int iterating = 0;  // active iterations: mutation is refused meanwhile
  // Counts the footprint again after items grew or shrank.
  void Refresh() { Account(Footprint(sizeof(ListObj)) + Footprint(items.capacity() * sizeof(Value))); }
};

// The elements of a list or tuple.
using Elems = std::span<const Value>;

// A tuple's elements follow it in one allocation (see MakeTuple). Listed as
// young only when it holds something that may cycle: a tuple of plain values
// never takes part in a cycle.
struct TupleObj : Container {
  std::span<Value> items() { return {elems(), size_}; }
  Elems items() const { return {elems(), size_}; }
  size_t size() const { return size_; }
  // Makes a tuple of n elements, all None, in one block.
  static TupleObj* New(size_t n);
  // Sets the elements to None (releasing them), as a cycle is broken.
  void Clear() {
    for (size_t i = 0; i < size_; ++i) elems()[i] = Value();
  }
  ~TupleObj() override {
    for (size_t i = 0; i < size_; ++i) elems()[i].~Value();
  }
  static void operator delete(void* p) { ::operator delete(p); }
  // Lists the tuple as young when an element may cycle (once filled).
  void TrackIfNeeded() {
    for (size_t i = 0; i < size_; ++i)
      if (MayCycle(elems()[i])) return Track();
  }

 private:
  explicit TupleObj(size_t n) : Container(ObjType::kTuple, false), size_(n) {}
  Value* elems() const { return reinterpret_cast<Value*>(const_cast<TupleObj*>(this) + 1); }
  size_t size_;
};
static_assert(sizeof(TupleObj) % alignof(Value) == 0);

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
  // Returns true when a new entry was made. Room for it is charged against
  // the memory limit before it is allocated; the owner counts the table's
  // new size afterwards (Refresh).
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
  uint64_t HeapBytes() const {
    return Footprint(entries_.capacity() * sizeof(Entry)) + Footprint(index_.capacity() * sizeof(Slot));
  }

 private:
  // A slot of the index: empty (-1), deleted (-2), or an entry's position in
  // the bits under the index's mask (positions stay below the index's size),
  // the bits above it up to the sign holding the same bits of the high half
  // of the entry's hash, so that probing mostly passes over other keys
  // without reading their entries.
  using Slot = int32_t;
  static constexpr Slot kEmpty = -1;
  static constexpr Slot kDeleted = -2;
  static uint32_t Tag(uint64_t hash, size_t mask) {
    return static_cast<uint32_t>(hash >> 32) & ~static_cast<uint32_t>(mask) & 0x7fffffffu;
  }
  static Slot MakeSlot(uint64_t hash, size_t pos, size_t mask) {
    return static_cast<Slot>(Tag(hash, mask) | static_cast<uint32_t>(pos));
  }
  void Rebuild(size_t want);
  std::vector<Entry> entries_;
  std::vector<Slot> index_;
  size_t live_ = 0;
  size_t used_ = 0;  // index slots not empty (live or deleted)
};

// Made by MakeDict and MakeSet, which count them.
struct DictObj : Container {
  DictObj() : Container(ObjType::kDict) {}
  HashTable table;
  int iterating = 0;
  void Refresh() { Account(Footprint(sizeof(DictObj)) + table.HeapBytes()); }
};

struct SetObj : Container {
  SetObj() : Container(ObjType::kSet) {}
  HashTable table;
  int iterating = 0;
  void Refresh() { Account(Footprint(sizeof(SetObj)) + table.HeapBytes()); }
};

// The number of elements of range(start, stop, step).
int64_t RangeLen(int64_t start, int64_t stop, int64_t step);

// Made by MakeRange, which counts it.
struct RangeObj : Object {
  RangeObj(int64_t s, int64_t e, int64_t st) : Object(ObjType::kRange), start(s), stop(e), step(st) {}
  int64_t start, stop, step;
  int64_t Len() const { return RangeLen(start, stop, step); }
  // Element i, for 0 <= i < Len(): i * step alone may lie past the ints'
  // range while the element does not, so the sum is taken modulo 2^64.
  int64_t At(int64_t i) const {
    return static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(i) * static_cast<uint64_t>(step));
  }
};

struct CellObj : Container {
  CellObj() : Container(ObjType::kCell) { Account(Footprint(sizeof(CellObj))); }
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
struct BuiltinObj : Container {
  BuiltinObj() : Container(ObjType::kBuiltin) { Account(Footprint(sizeof(BuiltinObj))); }
  std::string name;
  NativeFn native = nullptr;
  std::function<Value(Thread&, const Args&)> host;  // exceptions already mapped
  Value recv;
};

inline bool MayCycle(const Value& v) {
  if (!v.IsObj() || v.obj()->frozen) return false;
  switch (v.obj()->type) {
    case ObjType::kList: case ObjType::kDict: case ObjType::kSet: case ObjType::kFunction:
    case ObjType::kCell: case ObjType::kBuiltin: case ObjType::kHost:
      return true;
    case ObjType::kTuple: return v.obj()->young();
    default: return false;
  }
}

// A value defined by host code (namespaces, structs).
class HostValue : public Object {
 public:
  HostValue() : Object(ObjType::kHost) {}
  virtual std::string Type() const = 0;
  virtual std::string String() const {
    std::string s = "<";
    s += Type();
    s += '>';
    return s;
  }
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
  // Calls fn with each script value this one holds. Freezing follows these
  // references, so values held only by one another are released together;
  // a host value holding script values should list them.
  virtual void ForEachValue(const std::function<void(const Value&)>& fn) const { (void)fn; }
  virtual void FreezeHost() {}
  virtual bool CallableHost() const { return false; }
  // Called when a script calls this value (CallableHost true); an error
  // fails the call as a failing built-in does, with the text as it is.
  virtual errors::Result<Value> CallHost(Thread& th, const Args& args);
};

// Makers.
Value MakeString(std::string s);
Value MakeBytes(std::string s);
Value MakeList(std::vector<Value> items = {});
Value MakeTuple(std::vector<Value> items = {});
Value MakeDict();
Value MakeSet();
// An interned string (shared, immortal): for names the program text holds.
Value Intern(std::string_view s);

std::string TypeNameOf(const Value& v);

}  // namespace zeltra::starlark
