// Interpreter internals shared by the evaluator and the built-ins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/stackguard/stackguard.h"
#include "pkg/starlark/starlark.h"
#include "pkg/starlark/syntax.h"

namespace zeltra::starlark {

void Resolve(File& f, const StringDict& predeclared, const FileOptions& opts);
// Chooses how each node of a resolved file runs (Expr::eval, Stmt::exec).
void Link(File& f);

// Evaluation failures travel as this exception inside the interpreter only;
// the API functions turn it into an Error.
struct EvalException {
  std::string msg;
  std::vector<CallFrame> stack;
  bool has_stack = false;
  Error cause;  // a host error behind the failure, kept for errors::Is
};

[[noreturn]] void Throw(std::string msg);
[[noreturn]] void ThrowWithCause(std::string msg, Error cause);

// ---- frozen groups ----

// The values frozen together, freed together once nothing outside the group
// refers to any of them (see FrozenGroup).
struct Group : FrozenGroup {
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  virtual ~Group() = default;
  // Drops what the group itself holds, before its values are destroyed.
  virtual void Teardown() {}
  std::vector<Object*> members;
  uint64_t bytes = 0;  // footprint of the members
  Group* next_dead = nullptr;
};

// A module's compiled file and its global slots. A module counts the
// references to it (the running file, its functions, the threads that keep
// it) and, once its globals are frozen, to the values they reach: it is the
// group of those values.
struct Module : Group {
  std::unique_ptr<File> file;
  std::vector<Value> globals;
  FileOptions options;
  void Teardown() override;
};

inline void HoldModule(Module* m) { m->refs.fetch_add(1, std::memory_order_relaxed); }
void ReleaseModule(Module* m);

struct FunctionObj : Container {
  // Takes a counted reference to m.
  FunctionObj(FuncDef* d, Module* m) : Container(ObjType::kFunction), def(d), module(m) {
    HoldModule(m);
    Refresh();
  }
  ~FunctionObj() override {
    if (holds_module) ReleaseModule(module);
  }
  FuncDef* def;
  Module* module;
  // False once the function froze into its own module's group: a reference
  // inside the group, not counted.
  bool holds_module = true;
  std::vector<Value> defaults;  // per named parameter (unset when required)
  std::vector<Value> freevars;  // cells
  void Refresh() {
    Account(Footprint(sizeof(FunctionObj)) + Footprint(defaults.capacity() * sizeof(Value)) +
            Footprint(freevars.capacity() * sizeof(Value)));
  }
};

// Freezes everything reachable from v that is not frozen yet, as one group
// (the group of the module whose top level is running on this thread, if
// any: tl_loading_module).
void FreezeValue(const Value& v);
extern thread_local constinit Module* tl_loading_module;
// Freezes the module's globals and what they reach into the module's group.
void FreezeModule(Module* m);
// Freezes v and what it reaches for the life of the process (built-ins).
void FreezeForever(const Value& v);
// Releases an unfrozen module whose globals and functions refer to each other
// when nothing else refers to them; `handles` is the number of references to
// the module the caller holds. True when the module was released.
bool CollectModule(Module* m, int64_t handles);
// Frees the young containers (see Container) that only refer to one another,
// and forgets the rest: called as the outermost call into the interpreter on
// this thread returns.
void CollectYoung() noexcept;
// Called as a call's frame ends, its other locals released: releases closures
// that refer to themselves through the frame's cells (a nested function
// calling itself) when nothing outside holds them.
void CollectCells(const Value* slots, const std::vector<int>& cells) noexcept;

struct Frame {
  Thread* th = nullptr;
  Frame* parent = nullptr;
  FunctionObj* fn = nullptr;
  FuncDef* def = nullptr;
  Module* mod = nullptr;
  Value* locals = nullptr;
  const Node* pos = nullptr;
  Value ret;
};

// Thread of the current evaluation (for error stacks and limits).
extern thread_local constinit Thread* tl_thread;

// Recursion is bounded by the stack left, not by a count that assumes one
// stack size: below this address (set at each entry point) the interpreter
// stops with an error. The reserve above it serves the built-ins and library
// code called at the deepest point.
extern thread_local constinit const char* tl_stack_floor;
[[gnu::always_inline]] inline bool StackExhausted() {
  return tl_stack_floor != nullptr && static_cast<const char*>(__builtin_frame_address(0)) < tl_stack_floor;
}
constexpr int kMaxDepth = 1000;  // nesting of data walked by hash, ==, <, repr

// Set up by every API entry point: the current thread, the stack floor and
// the memory batch; the outermost one publishes the memory count on leaving.
class EntryScope {
 public:
  explicit EntryScope(Thread* th);
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  Thread* saved_thread_;
  int64_t saved_batch_;
  bool outermost_;
};

// The elements of a list or tuple value.
inline Elems ElemsOf(const Value& v) {
  if (v.IsList()) return v.as<ListObj>()->items;
  return v.as<TupleObj>()->items();
}

// ---- memory accounting ----
//
// The memory limit bounds the bytes held by script values (the footprints
// they count, see Object::Account) together with the buffers built-ins hold
// while they work (Scratch). Whatever grows is charged before it allocates:
// CheckMemory with the size of the block about to be allocated while the
// block it replaces is still counted, so that a refused growth allocates
// nothing and the count covers the moment both blocks exist.

// The growth this thread counted since the process total was last consulted,
// and the amount of it after which CheckMemory consults the total again (set
// per entry point from the thread's limit, so that small limits are checked
// finely).
extern thread_local constinit int64_t tl_mem_unchecked;
extern thread_local constinit int64_t tl_mem_batch;
constexpr int64_t kMemBatch = 64 << 10;
void CheckMemorySlow(uint64_t bytes);
// Fails with the interpreter's error when `bytes` more would exceed the
// current thread's memory limit. Cheap for small amounts: the process total is
// only consulted once a batch of growth has been counted since the last look
// (or for a large amount at once).
inline void CheckMemory(uint64_t bytes) {
  if (bytes < (uint64_t{1} << 40) && tl_mem_unchecked + static_cast<int64_t>(bytes) < tl_mem_batch) return;
  CheckMemorySlow(bytes);
}
// Moves this thread's not yet published count into the process total.
void FlushMemory();
// Adds delta bytes (negative: released) to what this thread counts as held.
void CountHeld(int64_t delta);

// Bytes of n elements of `elem` bytes, saturating far beyond any limit
// instead of wrapping.
constexpr uint64_t ArrayBytes(uint64_t n, uint64_t elem) {
  constexpr uint64_t kHuge = uint64_t{1} << 48;
  return n > kHuge / elem ? kHuge : n * elem;
}

// The footprint a string value of n bytes counts (see StringObj::Refresh).
constexpr uint64_t StringFootprint(uint64_t n) {
  return Footprint(sizeof(StringObj)) + (n > 15 ? Footprint(ArrayBytes(n + 1, 1)) : 0);
}

// Bytes a built-in holds outside any value while it works (a copy of a
// sequence, a text being built): counted as held until dropped.
class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&& o) noexcept : held_(o.held_) { o.held_ = 0; }
  Scratch& operator=(Scratch&& o) noexcept {
    if (this != &o) {
      Drop();
      held_ = o.held_;
      o.held_ = 0;
    }
    return *this;
  }
  ~Scratch() { Drop(); }

  // Holds `bytes` from now on; more than before is charged first.
  void Hold(uint64_t bytes) {
    if (bytes > held_) CheckMemory(bytes);
    CountHeld(static_cast<int64_t>(bytes) - static_cast<int64_t>(held_));
    held_ = bytes;
  }
  void Drop() {
    if (held_ != 0) CountHeld(-static_cast<int64_t>(held_));
    held_ = 0;
  }

 private:
  uint64_t held_ = 0;
};

// Values a built-in collects: the array is charged before each growth and
// held until it becomes a list or tuple (without being copied) or is dropped.
class ValueVec {
 public:
  ValueVec() = default;

  void reserve(size_t n) {
    if (n > v_.capacity()) Grow(n);
  }
  void push_back(Value x) {
    if (v_.size() == v_.capacity()) Grow(v_.size() + 1);
    v_.push_back(std::move(x));
  }
  void append(Elems xs) {
    if (v_.capacity() - v_.size() < xs.size()) Grow(v_.size() + xs.size());
    v_.insert(v_.end(), xs.begin(), xs.end());
  }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  Value& operator[](size_t i) { return v_[i]; }
  const Value& operator[](size_t i) const { return v_[i]; }
  Value* data() { return v_.data(); }
  std::vector<Value>::iterator begin() { return v_.begin(); }
  std::vector<Value>::iterator end() { return v_.end(); }
  std::vector<Value>::const_iterator begin() const { return v_.begin(); }
  std::vector<Value>::const_iterator end() const { return v_.end(); }
  operator Elems() const { return {v_.data(), v_.size()}; }

  // A new list or tuple of the values; this is left empty.
  Value TakeList();
  Value TakeTuple();
  // The values for host code, no longer counted.
  std::vector<Value> Release();

 private:
  void Grow(size_t need) {
    const size_t cap = std::max({need, v_.capacity() * 2, size_t{4}});
    held_.Hold(Footprint(ArrayBytes(cap, sizeof(Value))));
    v_.reserve(cap);
  }
  std::vector<Value> v_;
  Scratch held_;
};

// A text a built-in builds: charged before each growth and held until it
// becomes a value (without being copied) or is handed on.
class TextBuf {
 public:
  TextBuf& operator+=(std::string_view s) {
    Room(s.size());
    s_.append(s.data(), s.size());
    return *this;
  }
  TextBuf& operator+=(char c) {
    Room(1);
    s_.push_back(c);
    return *this;
  }
  void reserve(size_t n) {
    if (n > s_.capacity()) Grow(n);
  }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }

  // A new string or bytes value of the text; this is left empty.
  Value TakeString();
  Value TakeBytes();
  // The text for a message or host code, no longer counted.
  std::string Release();

 private:
  void Room(size_t n) {
    if (s_.capacity() - s_.size() < n) Grow(s_.size() + n);
  }
  void Grow(size_t need) {
    const size_t cap = std::max(need, s_.capacity() * 2);
    held_.Hold(Footprint(ArrayBytes(cap + 1, 1)));
    s_.reserve(cap);
  }
  std::string s_;
  Scratch held_;
};

// A new string (bytes) value with a copy of s, charged before anything is
// allocated.
Value NewString(std::string_view s);
Value NewBytes(std::string_view s);
// A new tuple of copies of xs.
Value TupleOf(Elems xs);

// ---- operations ----

// Equal texts. Keys are mostly short: those are compared a word at a time
// (overlapping words cover the lengths between), without a library call.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  auto word = [](const char* s) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  auto half = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  if (n >= 8) return ((word(p) ^ word(q)) | (word(p + n - 8) ^ word(q + n - 8))) == 0;
  if (n >= 4) return ((half(p) ^ half(q)) | (half(p + n - 4) ^ half(q + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}
uint64_t HashValue(const Value& v);
uint64_t StringHash(const StringObj* s);  // cached in s
// A string or bytes value frozen into g, for the constants of a file.
Value MakeFrozenString(Group* g, std::string s, bool bytes);
// A reference to a frozen value that its own group holds: not counted, so
// it must be dropped with DropUncounted, never released.
Value UncountedCopy(const Value& v);
void DropUncounted(Value& v);
bool EqualValues(const Value& a, const Value& b, int depth = 0);
// Three-way comparison for ordered types; throws for unordered ones.
int CompareValues(const Value& a, const Value& b, Tok op, int depth = 0);
bool Compare(Tok op, const Value& a, const Value& b);
Value BinaryOp(Tok op, const Value& a, const Value& b);
Value Concat(const Value& a, const Value& b);  // two strings
Value MakeRange(int64_t start, int64_t stop, int64_t step);
// Hands the string blocks kept for reuse back to the allocator.
void ReleaseStringBlocks();
Value UnaryOp(Tok op, const Value& a);
bool TruthOf(const Value& v);
void ReprTo(TextBuf& out, const Value& v);
void StrTo(TextBuf& out, const Value& v);
std::string ReprOf(const Value& v);
std::string StrOf(const Value& v);
bool IsCallable(const Value& v);
int64_t LenOf(const Value& v);  // -1 when v has no length
Value GetIndex(const Value& x, const Value& i);
void SetIndex(const Value& x, const Value& i, const Value& v);
Value GetSlice(const Value& x, const Value& lo, const Value& hi, const Value& step);
Value GetAttr(Thread& th, const Value& x, const Value& name);
void SetAttr(const Value& x, const std::string& name, const Value& v);
bool Contains(const Value& container, const Value& item);
ValueVec ToVector(const Value& v, const char* what = nullptr);
std::string FormatFloat(double d, char conv = 'g', int prec = -1);
std::string QuoteString(std::string_view s);
// Text from a script for a message: as is when every character prints,
// otherwise quoted (escapes for control characters and invalid UTF-8), so
// that it cannot drive the terminal the message is shown on.
std::string UserText(std::string_view s);
Value StringFormat(const std::string& fmt, const Value& args);  // the % operator
// fmt % (a, b, ...) with the operands of a tuple display, the tuple not made.
Value StringFormatTuple(std::string_view fmt, Elems items);
void CheckHashable(const Value& v);
Value DictGet(const Value& dict, const Value& key, bool* found);
void DictPut(DictObj* d, const Value& key, const Value& value);
void DictPutHashed(DictObj* d, const Value& key, uint64_t hash, const Value& value);
void SetInsert(SetObj* s, const Value& key, uint64_t hash);
// Makes room in l for `more` elements, the growth charged before it happens.
inline void ListRoom(ListObj* l, size_t more) {
  auto& items = l->items;
  if (items.capacity() - items.size() >= more) return;
  const size_t cap = std::max(items.size() + more, items.capacity() + std::max<size_t>(items.capacity(), 1));
  CheckMemory(Footprint(ArrayBytes(cap, sizeof(Value))));
  items.reserve(cap);
  l->Refresh();
}
// Appends to a list.
inline void ListPush(ListObj* l, Value v) {
  if (l->items.size() == l->items.capacity()) ListRoom(l, 1);
  l->items.push_back(std::move(v));
}

// Mutation guards.
void CheckMutable(const Value& v, const char* verb);

// Calling.
Value CallValue(Thread& th, const Value& fn, const Value* pos, size_t npos,
                const std::pair<Value, Value>* kw, size_t nkw);
// Method lookup: null when the type has no such method.
NativeFn FindMethod(const Value& recv, std::string_view name);
// Methods take positional arguments only, except the few that document names.
void CheckMethodKeywords(NativeFn fn, const Args& a, const char* name);
std::vector<std::string> MethodNames(const Value& recv);
std::string Nearest(std::string_view want, const std::vector<std::string>& names);

// Integer helpers.
int64_t AsInt64(const Value& v, const char* what);
bool AsIndex(const Value& v, int64_t* out);

inline Value MakeBuiltin(std::string name, NativeFn fn, Value recv = Value()) {
  CheckMemory(sizeof(BuiltinObj));
  auto* b = new BuiltinObj();
  Value out(b);
  b->name = std::move(name);
  b->native = fn;
  b->recv = std::move(recv);
  if (b->name.capacity() > 15) b->Account(Footprint(sizeof(BuiltinObj)) + Footprint(b->name.capacity() + 1));
  return out;
}

}  // namespace zeltra::starlark
