// Value model: hashing, equality, ordering, operators, printing.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pkg/starlark/internal.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::starlark {

// ---------------- memory accounting ----------------

namespace {
// Bytes held by all script values in the process. Each thread counts into its
// own pending amount and publishes it in batches, so that making a value costs
// no shared write.
std::atomic<int64_t> g_live_bytes{0};
constexpr int64_t kMaxPending = 256 << 10;
thread_local constinit int64_t tl_mem_pending = 0;

inline void Count(int64_t delta) {
  tl_mem_pending += delta;
  // Growth counts towards the next look at the total whether or not it was
  // published meanwhile: publishing must not hide it from CheckMemory.
  if (delta > 0) tl_mem_unchecked += delta;
  if (tl_mem_pending > kMaxPending || tl_mem_pending < -kMaxPending) FlushMemory();
}
}  // namespace

thread_local constinit int64_t tl_mem_unchecked = 0;
thread_local constinit int64_t tl_mem_batch = kMemBatch;

void CountHeld(int64_t delta) { Count(delta); }

void FlushMemory() {
  if (tl_mem_pending != 0) {
    g_live_bytes.fetch_add(tl_mem_pending, std::memory_order_relaxed);
    tl_mem_pending = 0;
  }
}

void Object::AccountChange(uint64_t bytes) {
  Count(static_cast<int64_t>(bytes) - static_cast<int64_t>(link_.accounted));
  link_.accounted = bytes;
}

int64_t Object::LiveBytes() {
  FlushMemory();
  return g_live_bytes.load(std::memory_order_relaxed);
}

void CheckMemorySlow(uint64_t bytes) {
  FlushMemory();
  Thread* th = tl_thread;
  // Outside the interpreter (host code making values) only one value's size
  // is capped; the live total is the scripts' limit.
  uint64_t cap = th ? th->MemoryLimit() : (uint64_t{1} << 32);
  if (bytes > cap)
    Throw("value of " + std::to_string(bytes) + " bytes exceeds the memory limit of " + std::to_string(cap) + " bytes");
  if (th) {
    int64_t live = g_live_bytes.load(std::memory_order_relaxed);
    if (live > 0 && static_cast<uint64_t>(live) + bytes > cap)
      Throw("memory limit of " + std::to_string(cap) + " bytes exceeded (" + std::to_string(live) +
            " bytes held by values, " + std::to_string(bytes) + " more wanted)");
  }
  tl_mem_unchecked = 0;
}

// ---------------- release ----------------

// The one place allowed to reach into Object's private fields.
struct ObjectAccess {
  static uint32_t& Count(const Object* o) { return o->rc_; }
  static uint64_t Footprint(const Object* o) { return o->link_.accounted; }
  static Group* GroupOf(const Object* o) { return static_cast<Group*>(o->link_.group); }
  static void SetGroup(Object* o, Group* g) { o->link_.group = g; }
  static Object*& Next(Object* o) { return o->link_.next; }
  static void Destroy(Object* o) { Object::Destroy(o); }
  static void GroupUnused(Group* g) { Object::GroupUnused(g); }
  // A value for o that does not count: for references a group holds to its
  // own members.
  static void Forget(Value& v) { new (&v) Value(); }
  static bool& Young(Object* o) { return o->young_; }
  static Container*& Prev(Container* c) { return c->young_prev_; }
  static Container*& NextYoung(Container* c) { return c->young_next_; }
  static Value Uncounted(Object* o) {
    Value v(o);
    if (o->frozen && o->link_.group) o->link_.group->refs.fetch_sub(1, std::memory_order_relaxed);
    return v;
  }
};

// ---------------- young containers ----------------

namespace {
// The containers made during the current outermost call on this thread.
thread_local constinit Container* tl_young = nullptr;

void Unlist(Object* o) {
  auto* c = static_cast<Container*>(o);
  Container* prev = ObjectAccess::Prev(c);
  Container* next = ObjectAccess::NextYoung(c);
  if (prev) {
    ObjectAccess::NextYoung(prev) = next;
  } else {
    tl_young = next;
  }
  if (next) ObjectAccess::Prev(next) = prev;
  ObjectAccess::Prev(c) = ObjectAccess::NextYoung(c) = nullptr;
  ObjectAccess::Young(o) = false;
}
}  // namespace

void Container::Track() {
  // Outside a call (host code making values) nothing is collected: a
  // container is only listed while a script runs.
  if (young() || frozen || tl_thread == nullptr) return;
  ObjectAccess::Young(this) = true;
  young_prev_ = nullptr;
  young_next_ = tl_young;
  if (tl_young) ObjectAccess::Prev(tl_young) = this;
  tl_young = this;
}

namespace {
// Values and groups whose last reference went are queued here and freed in
// one loop, so that releasing deep or long chains of data never recurses.
// Plain data only: nothing to register per thread, nothing that can fail.
thread_local constinit Object* tl_dead_objects = nullptr;
thread_local constinit Group* tl_dead_groups = nullptr;
thread_local constinit bool tl_releasing = false;

// Drops the references o holds, as far as the interpreter's own types go;
// o stays a valid (empty) value until it is destroyed.
void ClearHeld(Object* o) {
  switch (o->type) {
    case ObjType::kList: static_cast<ListObj*>(o)->items.clear(); break;
    case ObjType::kTuple: static_cast<TupleObj*>(o)->Clear(); break;
    case ObjType::kDict: static_cast<DictObj*>(o)->table.Clear(); break;
    case ObjType::kSet: static_cast<SetObj*>(o)->table.Clear(); break;
    case ObjType::kFunction:
      static_cast<FunctionObj*>(o)->defaults.clear();
      static_cast<FunctionObj*>(o)->freevars.clear();
      break;
    case ObjType::kCell: static_cast<CellObj*>(o)->v = Value(); break;
    case ObjType::kBuiltin:
      static_cast<BuiltinObj*>(o)->recv = Value();
      static_cast<BuiltinObj*>(o)->host = nullptr;  // and what its closure captured
      break;
    default: break;
  }
}

void DestroyGroup(Group* g) {
  // The members stay frozen but count nothing from here on: references
  // between them, from the group's own structures or still queued, release
  // nothing.
  for (Object* m : g->members) ObjectAccess::SetGroup(m, nullptr);
  g->Teardown();
  // Members refer to one another, in cycles too, and releasing a reference
  // touches the value it names: no member may let go of one after that one
  // was destroyed. So every member first drops what it holds while all are
  // alive. Host values keep theirs out of reach until their destructors
  // run: each is destroyed before the host values it holds (they cannot
  // form a cycle once frozen, short of host code making one).
  for (Object* m : g->members) ClearHeld(m);
  std::vector<Object*> hosts, others;
  for (Object* m : g->members) (m->type == ObjType::kHost ? hosts : others).push_back(m);
  if (!hosts.empty()) {
    std::unordered_map<const Object*, int> holders;
    for (Object* h : hosts) holders.emplace(h, 0);
    auto each_held_host = [&](Object* h, auto&& fn) {
      static_cast<HostValue*>(h)->ForEachValue([&](const Value& v) {
        if (v.IsObj() && holders.count(v.obj())) fn(v.obj());
      });
    };
    for (Object* h : hosts) each_held_host(h, [&](const Object* held) { ++holders[held]; });
    std::vector<Object*> ready;
    for (Object* h : hosts)
      if (holders[h] == 0) ready.push_back(h);
    size_t done = 0;
    while (done < hosts.size()) {
      if (ready.empty()) {
        // A cycle made by host code: the rest go in any order.
        for (Object* h : hosts)
          if (holders[h] > 0) {
            holders[h] = 0;
            ready.push_back(h);
          }
      }
      Object* h = ready.back();
      ready.pop_back();
      each_held_host(h, [&](const Object* held) {
        if (--holders[held] == 0) ready.push_back(const_cast<Object*>(held));
      });
      holders[h] = -1;  // destroyed: never counted again
      h->~Object();
      ++done;
    }
  }
  for (Object* m : others) m->~Object();
  for (Object* m : g->members) ::operator delete(m);
  Count(-static_cast<int64_t>(g->bytes));
  delete g;
}

void Drain() {
  if (tl_releasing) return;
  tl_releasing = true;
  for (;;) {
    if (Object* o = tl_dead_objects) {
      tl_dead_objects = ObjectAccess::Next(o);
      delete o;
    } else if (Group* g = tl_dead_groups) {
      tl_dead_groups = g->next_dead;
      DestroyGroup(g);
    } else {
      break;
    }
  }
  tl_releasing = false;
}
}  // namespace

void Object::Destroy(Object* o) {
  if (o->young_) Unlist(o);
  Count(-static_cast<int64_t>(o->link_.accounted));
  if (tl_releasing) {
    o->link_.next = tl_dead_objects;
    tl_dead_objects = o;
    return;
  }
  tl_releasing = true;
  delete o;
  tl_releasing = false;
  if (tl_dead_objects != nullptr || tl_dead_groups != nullptr) Drain();
}

void Object::GroupUnused(FrozenGroup* fg) {
  auto* g = static_cast<Group*>(fg);
  g->next_dead = tl_dead_groups;
  tl_dead_groups = g;
  Drain();
}

void ReleaseModule(Module* m) {
  if (m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ObjectAccess::GroupUnused(m);
}

void Module::Teardown() {
  // Both hold references to the module's own frozen values.
  globals.clear();
  file.reset();
}

// ---------------- freezing ----------------

namespace {

constexpr uint32_t kMarkBit = uint32_t{1} << 31;

// Calls fn with each value o holds.
template <class F>
void ForEachChild(Object* o, F&& fn) {
  switch (o->type) {
    case ObjType::kList:
      for (auto& e : static_cast<ListObj*>(o)->items) fn(e);
      break;
    case ObjType::kTuple:
      for (auto& e : static_cast<TupleObj*>(o)->items()) fn(e);
      break;
    case ObjType::kDict:
    case ObjType::kSet: {
      auto& t = o->type == ObjType::kDict ? static_cast<DictObj*>(o)->table : static_cast<SetObj*>(o)->table;
      for (auto& e : t.entries()) {
        fn(e.key);
        fn(e.value);
      }
      break;
    }
    case ObjType::kFunction: {
      auto* f = static_cast<FunctionObj*>(o);
      for (auto& d : f->defaults) fn(d);
      for (auto& c : f->freevars) fn(c);
      break;
    }
    case ObjType::kCell: fn(static_cast<CellObj*>(o)->v); break;
    case ObjType::kBuiltin: fn(static_cast<BuiltinObj*>(o)->recv); break;
    case ObjType::kHost: static_cast<HostValue*>(o)->ForEachValue(fn); break;
    default: break;
  }
}

// Everything reachable from roots that is not frozen yet. While collecting,
// the values are marked in their count's top bit rather than frozen, so that
// host code listing its values may copy them meanwhile.
std::vector<Object*> CollectUnfrozen(const Value* roots, size_t n) {
  std::vector<Object*> added, todo;
  auto visit = [&](const Value& v) {
    if (!v.IsObj() || v.obj()->frozen) return;
    Object* o = v.obj();
    if (ObjectAccess::Count(o) & kMarkBit) return;
    ObjectAccess::Count(o) |= kMarkBit;
    todo.push_back(o);
  };
  try {
    for (size_t i = 0; i < n; ++i) visit(roots[i]);
    while (!todo.empty()) {
      Object* o = todo.back();
      todo.pop_back();
      added.push_back(o);
      ForEachChild(o, visit);
    }
  } catch (...) {
    for (Object* o : added) ObjectAccess::Count(o) &= ~kMarkBit;
    for (Object* o : todo) ObjectAccess::Count(o) &= ~kMarkBit;
    throw;
  }
  for (Object* o : added) ObjectAccess::Count(o) &= ~kMarkBit;
  return added;
}

// Freezes `added` into g. References between members of g, and from the
// slots in `owned` (which g holds), are not counted; every other reference to
// the new members is.
void Adopt(Group* g, const std::vector<Object*>& added, const std::vector<const Value*>& owned) {
  if (added.empty() && owned.empty()) return;
  g->members.reserve(g->members.size() + added.size());
  // Held while adopting: host code called below may copy and drop members.
  g->refs.fetch_add(1, std::memory_order_relaxed);
  int64_t outside = 0;
  for (Object* o : added) {
    outside += ObjectAccess::Count(o);
    g->bytes += ObjectAccess::Footprint(o);
    // Threads sharing a frozen string only ever read its cached hash.
    if (o->type == ObjType::kString) (void)StringHash(static_cast<StringObj*>(o));
    if (o->young()) Unlist(o);
    o->frozen = true;
    ObjectAccess::SetGroup(o, g);
    g->members.push_back(o);
  }
  auto inside = [&](const Value& v) {
    if (v.IsObj() && v.obj()->frozen && ObjectAccess::GroupOf(v.obj()) == g) --outside;
  };
  for (Object* o : added) ForEachChild(o, inside);
  for (const Value* v : owned) inside(*v);
  // A module's functions frozen into its own group refer to it from inside.
  if (auto* m = dynamic_cast<Module*>(g)) {
    for (Object* o : added) {
      if (o->type != ObjType::kFunction) continue;
      auto* f = static_cast<FunctionObj*>(o);
      if (f->module == m && f->holds_module) {
        f->holds_module = false;
        --outside;
      }
    }
  }
  g->refs.fetch_add(outside - 1, std::memory_order_acq_rel);
  for (Object* o : added)
    if (o->type == ObjType::kHost) static_cast<HostValue*>(o)->FreezeHost();
}

}  // namespace

thread_local constinit Module* tl_loading_module = nullptr;

void FreezeValue(const Value& root) {
  if (!root.IsObj() || root.obj()->frozen) return;
  std::vector<Object*> added = CollectUnfrozen(&root, 1);
  // Values frozen while a module's top level runs join that module's group:
  // they mostly end up in its globals, and a group of their own would refer
  // to the module (its literals, its functions) while the module refers to
  // them, which no count could release.
  if (Module* m = tl_loading_module) {
    Adopt(m, added, {});
    return;
  }
  auto* g = new Group();
  Adopt(g, added, {});
}

void FreezeModule(Module* m) {
  std::vector<Object*> added = CollectUnfrozen(m->globals.data(), m->globals.size());
  // The module holds its globals, and its compiled file the predeclared
  // values it names.
  std::vector<const Value*> owned;
  owned.reserve(m->globals.size() + m->file->constants.size());
  for (auto& g : m->globals) owned.push_back(&g);
  owned.insert(owned.end(), m->file->constants.begin(), m->file->constants.end());
  Adopt(m, added, owned);
}

void FreezeForever(const Value& root) {
  for (Object* o : CollectUnfrozen(&root, 1)) {
    if (o->type == ObjType::kString) (void)StringHash(static_cast<StringObj*>(o));
    if (o->young()) Unlist(o);
    Count(-static_cast<int64_t>(ObjectAccess::Footprint(o)));
    o->frozen = true;
    ObjectAccess::SetGroup(o, nullptr);
  }
}

Value MakeFrozenString(Group* g, std::string s, bool bytes) {
  CheckMemory(Footprint(sizeof(StringObj)) + Footprint(s.capacity() + 1));
  g->members.reserve(g->members.size() + 1);
  Object* o;
  if (bytes) {
    o = new BytesObj(std::move(s));
  } else {
    auto* so = new StringObj(std::move(s));
    (void)StringHash(so);
    o = so;
  }
  g->bytes += ObjectAccess::Footprint(o);
  o->frozen = true;
  ObjectAccess::SetGroup(o, g);
  g->members.push_back(o);
  return Value(o);
}

Value UncountedCopy(const Value& v) { return ObjectAccess::Uncounted(v.obj()); }

void DropUncounted(Value& v) { ObjectAccess::Forget(v); }

namespace {

// The unfrozen values reachable from some slots, with the number of
// references each gets from those slots and from one another. A set whose
// every reference comes from inside is a cycle that nothing else holds.
struct CycleScan {
  std::unordered_map<Object*, int64_t> inside;
  std::vector<Object*> found;
  // References met to frozen values of this group.
  const Group* own = nullptr;
  int64_t own_refs = 0;

  // False when more than `budget` values (0: any number) are reachable.
  bool Scan(const std::vector<const Value*>& slots, size_t budget) {
    std::vector<Object*> todo;
    auto visit = [&](const Value& v) {
      if (!v.IsObj()) return;
      if (v.obj()->frozen) {
        if (own != nullptr && ObjectAccess::GroupOf(v.obj()) == own) ++own_refs;
        return;
      }
      auto [it, fresh] = inside.emplace(v.obj(), 0);
      ++it->second;
      if (fresh) todo.push_back(v.obj());
    };
    for (const Value* v : slots) visit(*v);
    while (!todo.empty()) {
      if (budget != 0 && found.size() >= budget) return false;
      Object* o = todo.back();
      todo.pop_back();
      found.push_back(o);
      ForEachChild(o, visit);
    }
    return true;
  }

  bool HeldOnlyInside() {
    for (Object* o : found)
      if (ObjectAccess::Count(o) != inside[o]) return false;
    return true;
  }

  // The values found that nothing outside reaches: not held from outside
  // themselves, nor reachable from one that is.
  std::vector<Object*> Unreachable() {
    std::vector<Object*> todo;
    for (Object* o : found)
      if (ObjectAccess::Count(o) != inside[o]) todo.push_back(o);
    std::unordered_map<Object*, bool> live;
    for (Object* o : todo) live[o] = true;
    auto visit = [&](const Value& v) {
      if (!v.IsObj() || v.obj()->frozen || !inside.count(v.obj())) return;
      if (live.emplace(v.obj(), true).second) todo.push_back(v.obj());
    };
    while (!todo.empty()) {
      Object* o = todo.back();
      todo.pop_back();
      ForEachChild(o, visit);
    }
    std::vector<Object*> out;
    for (Object* o : found)
      if (!live.count(o)) out.push_back(o);
    return out;
  }

  // Breaks every reference held by the given values; the counts then free
  // them as their holders let go.
  static void Break(const std::vector<Object*>& garbage) {
    std::vector<Value> keep;
    keep.reserve(garbage.size());
    for (Object* o : garbage) keep.emplace_back(o);
    for (Object* o : garbage) ClearHeld(o);
  }
};

}  // namespace

bool CollectModule(Module* m, int64_t handles) {
  std::vector<const Value*> slots;
  slots.reserve(m->globals.size());
  for (auto& g : m->globals) slots.push_back(&g);
  CycleScan scan;
  scan.own = m;
  scan.Scan(slots, 0);
  if (!scan.HeldOnlyInside()) return false;
  // The module's own functions and its globals refer to it (its literals);
  // anything else holding it keeps it.
  int64_t own_functions = 0;
  for (Object* o : scan.found) {
    if (o->type != ObjType::kFunction) continue;
    auto* f = static_cast<FunctionObj*>(o);
    if (f->module == m && f->holds_module) ++own_functions;
  }
  if (m->refs.load(std::memory_order_acquire) != handles + own_functions + scan.own_refs) return false;
  CycleScan::Break(scan.found);
  for (auto& g : m->globals) g = Value::Unbound();
  return true;
}

void CollectYoung() noexcept {
  if (tl_young == nullptr) return;
  try {
    // Every young container, and the references each gets from the others.
    std::vector<Container*> young;
    for (Container* c = tl_young; c; c = ObjectAccess::NextYoung(c)) young.push_back(c);
    std::unordered_map<Object*, int64_t> inside;
    inside.reserve(young.size());
    for (Container* c : young) inside.emplace(c, 0);
    for (Container* c : young) {
      ForEachChild(c, [&](const Value& v) {
        if (!v.IsObj() || !v.obj()->young()) return;
        auto it = inside.find(v.obj());
        if (it != inside.end()) ++it->second;
      });
    }
    // Live: held from outside (a count above the references from inside),
    // or reachable from a live one.
    std::vector<Object*> todo;
    std::unordered_map<Object*, bool> live;
    for (Container* c : young)
      if (ObjectAccess::Count(c) != inside[c] && live.emplace(c, true).second) todo.push_back(c);
    while (!todo.empty()) {
      Object* o = todo.back();
      todo.pop_back();
      ForEachChild(o, [&](const Value& v) {
        if (v.IsObj() && inside.count(v.obj()) && live.emplace(v.obj(), true).second) todo.push_back(v.obj());
      });
    }
    std::vector<Object*> garbage;
    for (Container* c : young)
      if (!live.count(c)) garbage.push_back(c);
    // The survivors are no longer young: later calls do not look at them.
    while (tl_young) Unlist(tl_young);
    CycleScan::Break(garbage);
  } catch (...) {
    // Out of memory while looking: keep everything, forget the list.
    while (tl_young) Unlist(tl_young);
  }
}

void CollectCells(const Value* slots, const std::vector<int>& cells) noexcept {
  try {
    std::vector<const Value*> held;
    for (int c : cells)
      if (slots[c].IsObj() && ObjectAccess::Count(slots[c].obj()) > 1) held.push_back(&slots[c]);
    if (held.empty()) return;
    // Closures are small: a cycle through a large structure is not looked for.
    constexpr size_t kBudget = 256;
    CycleScan scan;
    if (scan.Scan(held, kBudget)) CycleScan::Break(scan.Unreachable());
  } catch (...) {
    // Out of memory while looking: the values stay as they are.
  }
}

// ---------------- string blocks ----------------

namespace {
// Freed string blocks kept for the next strings, only while a call into the
// interpreter runs (the outermost one hands them back), so that nothing is
// held for a thread that no longer runs scripts. Plain data, nothing to
// register per thread. Off under AddressSanitizer, which checks each block.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStringBlocks = 0;
#else
constexpr int kStringBlocks = 256;
#endif
thread_local constinit void* tl_string_blocks[kStringBlocks + 1] = {};
thread_local constinit int tl_string_block_count = 0;
}  // namespace

void* StringObj::operator new(size_t size) {
  if (size == sizeof(StringObj) && tl_string_block_count > 0) return tl_string_blocks[--tl_string_block_count];
  return ::operator new(size);
}

void StringObj::operator delete(void* p, size_t size) {
  if (size == sizeof(StringObj) && tl_stack_floor != nullptr && tl_string_block_count < kStringBlocks) {
    tl_string_blocks[tl_string_block_count++] = p;
    return;
  }
  ::operator delete(p);
}

void ReleaseStringBlocks() {
  while (tl_string_block_count > 0) ::operator delete(tl_string_blocks[--tl_string_block_count]);
}

// ---------------- makers ----------------

Value MakeString(std::string s) {
  CheckMemory(Footprint(sizeof(StringObj)) + Footprint(s.capacity() + 1));
  return Value(new StringObj(std::move(s)));
}
Value MakeBytes(std::string s) {
  CheckMemory(Footprint(sizeof(BytesObj)) + Footprint(s.capacity() + 1));
  return Value(new BytesObj(std::move(s)));
}
Value MakeList(std::vector<Value> items) {
  CheckMemory(Footprint(sizeof(ListObj)) + Footprint(items.capacity() * sizeof(Value)));
  return Value(new ListObj(std::move(items)));
}
TupleObj* TupleObj::New(size_t n) {
  void* block = ::operator new(sizeof(TupleObj) + n * sizeof(Value));
  auto* t = new (block) TupleObj(n);
  for (size_t i = 0; i < n; ++i) new (&t->elems()[i]) Value();
  t->Account(Footprint(sizeof(TupleObj) + n * sizeof(Value)));
  return t;
}

namespace {
// A new tuple of the n values at p, moved or copied.
template <class It>
Value TupleFrom(It p, size_t n) {
  CheckMemory(Footprint(ArrayBytes(n, sizeof(Value)) + sizeof(TupleObj)));
  TupleObj* t = TupleObj::New(n);
  Value out(t);
  std::copy(p, p + static_cast<std::ptrdiff_t>(n), t->items().begin());
  t->TrackIfNeeded();
  return out;
}
}  // namespace

Value MakeTuple(std::vector<Value> items) { return TupleFrom(std::make_move_iterator(items.begin()), items.size()); }
Value TupleOf(Elems xs) { return TupleFrom(xs.begin(), xs.size()); }

Value NewString(std::string_view s) {
  CheckMemory(StringFootprint(s.size()));
  return Value(new StringObj(s.data(), s.size()));
}
Value NewBytes(std::string_view s) {
  CheckMemory(StringFootprint(s.size()));
  return Value(new BytesObj(std::string(s)));
}

Value ValueVec::TakeList() {
  CheckMemory(Footprint(sizeof(ListObj)));
  held_.Drop();  // the list counts the array from here on
  return Value(new ListObj(std::move(v_)));
}
Value ValueVec::TakeTuple() {
  Value t = TupleFrom(std::make_move_iterator(v_.begin()), v_.size());
  v_.clear();
  return t;
}
std::vector<Value> ValueVec::Release() {
  held_.Drop();
  return std::move(v_);
}

Value TextBuf::TakeString() {
  CheckMemory(Footprint(sizeof(StringObj)));
  held_.Drop();  // the string counts the text from here on
  return Value(new StringObj(std::move(s_)));
}
Value TextBuf::TakeBytes() {
  CheckMemory(Footprint(sizeof(BytesObj)));
  held_.Drop();
  return Value(new BytesObj(std::move(s_)));
}
std::string TextBuf::Release() {
  held_.Drop();
  return std::move(s_);
}
Value MakeRange(int64_t start, int64_t stop, int64_t step) {
  CheckMemory(Footprint(sizeof(RangeObj)));
  Value v(new RangeObj(start, stop, step));
  v.obj()->Account(Footprint(sizeof(RangeObj)));
  return v;
}
Value MakeDict() {
  CheckMemory(Footprint(sizeof(DictObj)));
  Value v(new DictObj());
  v.as<DictObj>()->Refresh();
  return v;
}
Value MakeSet() {
  CheckMemory(Footprint(sizeof(SetObj)));
  Value v(new SetObj());
  v.as<SetObj>()->Refresh();
  return v;
}

Value Intern(std::string_view s) {
  static std::mutex mu;
  static auto* table = new std::unordered_map<std::string, Value>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = table->find(std::string(s));
  if (it != table->end()) return it->second;
  Value v(new StringObj(std::string(s)));
  FreezeForever(v);
  table->emplace(std::string(s), v);
  return v;
}

int64_t RangeLen(int64_t start, int64_t stop, int64_t step) {
  if (step > 0) {
    if (start >= stop) return 0;
    return static_cast<int64_t>((static_cast<__int128>(stop) - start - 1) / step + 1);
  }
  if (start <= stop) return 0;
  return static_cast<int64_t>((static_cast<__int128>(start) - stop - 1) / (-static_cast<__int128>(step)) + 1);
}

// ---------------- hash table ----------------

int64_t HashTable::Find(const Value& key, uint64_t hash) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1;; ++probe) {
    int32_t e = index_[i];
    if (e == -1) return -1;
    if (e >= 0) {
      const Entry& en = entries_[e];
      if (en.hash == hash) {
        if (en.key.IsInt() && key.IsInt()) {
          if (en.key.i() == key.i()) return e;
        } else if (en.key.IsString() && key.IsString()) {
          if (en.key.obj() == key.obj() || en.key.as<StringObj>()->str == key.as<StringObj>()->str) return e;
        } else if (EqualValues(en.key, key)) {
          return e;
        }
      }
    }
    i = (i + probe) & mask;
  }
}

namespace {
// Slots of the index for `want` entries.
size_t IndexSize(size_t want) {
  size_t cap = 8;
  while (cap * 3 < (want + 1) * 4 + 4) cap <<= 1;
  return cap;
}
}  // namespace

void HashTable::Rebuild(size_t want) {
  // Compact entries, then size the index for them.
  if (live_ != entries_.size()) {
    std::vector<Entry> keep;
    keep.reserve(live_ + 1);
    for (auto& e : entries_)
      if (e.live) keep.push_back(std::move(e));
    entries_ = std::move(keep);
  }
  const size_t cap = IndexSize(want);
  index_.assign(cap, -1);
  size_t mask = cap - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = entries_[k].hash & mask;
    for (size_t probe = 1; index_[i] != -1; ++probe) i = (i + probe) & mask;
    index_[i] = static_cast<int32_t>(k);
  }
  used_ = entries_.size();
}

bool HashTable::Insert(const Value& key, uint64_t hash, const Value& value) {
  int64_t f = Find(key, hash);
  if (f >= 0) {
    entries_[f].value = value;
    return false;
  }
  // Room for one more entry: what grows is charged first, while the blocks
  // it replaces are still counted by the table's owner.
  const bool rebuild = (used_ + 1) * 4 >= index_.size() * 3;
  const bool compact = rebuild && live_ != entries_.size();
  const size_t have = compact ? live_ + 1 : entries_.capacity();
  const size_t fill = compact ? live_ : entries_.size();
  const size_t grow = fill == have ? have + std::max<size_t>(have, 1) : 0;
  if (rebuild || grow != 0) {
    uint64_t bytes = 0;
    if (rebuild) bytes += Footprint(ArrayBytes(IndexSize(live_ * 2 + 1), sizeof(int32_t)));
    if (compact) bytes += Footprint(ArrayBytes(have, sizeof(Entry)));
    if (grow != 0) bytes += Footprint(ArrayBytes(grow, sizeof(Entry)));
    CheckMemory(bytes);
    if (rebuild) Rebuild(live_ * 2 + 1);
    if (grow != 0) entries_.reserve(grow);
  }
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1; index_[i] >= 0; ++probe) i = (i + probe) & mask;
  if (index_[i] == -1) ++used_;
  index_[i] = static_cast<int32_t>(entries_.size());
  entries_.push_back(Entry{key, value, hash, true});
  ++live_;
  return true;
}

bool HashTable::Erase(const Value& key, uint64_t hash) {
  if (index_.empty()) return false;
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1;; ++probe) {
    int32_t e = index_[i];
    if (e == -1) return false;
    if (e >= 0 && entries_[e].hash == hash && EqualValues(entries_[e].key, key)) {
      index_[i] = -2;
      entries_[e].live = false;
      entries_[e].key = Value();
      entries_[e].value = Value();
      --live_;
      if (live_ == 0) {
        entries_.clear();
        index_.assign(index_.size(), -1);
        used_ = 0;
      }
      return true;
    }
    i = (i + probe) & mask;
  }
}

void HashTable::Clear() {
  entries_.clear();
  index_.clear();
  live_ = 0;
  used_ = 0;
}

// ---------------- type names, truth ----------------

std::string TypeNameOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kUnbound: return "unbound";
    case Kind::kObj: break;
  }
  switch (v.obj()->type) {
    case ObjType::kString: return "string";
    case ObjType::kBytes: return "bytes";
    case ObjType::kList: return "list";
    case ObjType::kTuple: return "tuple";
    case ObjType::kDict: return "dict";
    case ObjType::kSet: return "set";
    case ObjType::kFunction: return "function";
    case ObjType::kBuiltin: return "builtin_function_or_method";
    case ObjType::kRange: return "range";
    case ObjType::kCell: return "cell";
    case ObjType::kHost: return static_cast<HostValue*>(v.obj())->Type();
  }
  return "?";
}

std::string Value::TypeName() const { return TypeNameOf(*this); }
std::string Value::Str() const {
  EntryScope scope(nullptr);
  return StrOf(*this);
}
std::string Value::Repr() const {
  EntryScope scope(nullptr);
  return ReprOf(*this);
}
bool Value::Truth() const { return TruthOf(*this); }
void Value::Freeze() const {
  EntryScope scope(nullptr);
  FreezeValue(*this);
}
bool Value::Callable() const { return IsCallable(*this); }
std::string_view Value::StringView() const {
  if (!IsString()) return {};
  return as<StringObj>()->str;
}

bool TruthOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNone: return false;
    case Kind::kBool: return v.b();
    case Kind::kInt: return v.i() != 0;
    case Kind::kFloat: return v.f() != 0;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  switch (v.obj()->type) {
    case ObjType::kString: return !v.as<StringObj>()->str.empty();
    case ObjType::kBytes: return !v.as<BytesObj>()->str.empty();
    case ObjType::kList: return !v.as<ListObj>()->items.empty();
    case ObjType::kTuple: return v.as<TupleObj>()->size() != 0;
    case ObjType::kDict: return v.as<DictObj>()->table.size() > 0;
    case ObjType::kSet: return v.as<SetObj>()->table.size() > 0;
    case ObjType::kRange: return v.as<RangeObj>()->Len() > 0;
    case ObjType::kHost: return static_cast<HostValue*>(v.obj())->Truth();
    default: return true;
  }
}

errors::Result<Value> HostValue::CallHost(Thread&, const Args&) {
  return errors::Error::New("invalid call of non-function (" + Type() + ")");
}

bool IsCallable(const Value& v) {
  if (!v.IsObj()) return false;
  auto t = v.obj()->type;
  if (t == ObjType::kFunction || t == ObjType::kBuiltin) return true;
  if (t == ObjType::kHost) return static_cast<HostValue*>(v.obj())->CallableHost();
  return false;
}

// ---------------- hashing ----------------

static uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Eight bytes per step: strings are hashed once each (the hash is cached),
// but keys made in a loop are all new strings.
static uint64_t HashBytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xc2b2ae3d27d4eb4fULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ (w * 0x87c37b91114253d5ULL)) * 0x4cf5ad432745937fULL;
  }
  return Mix(h);
}

uint64_t StringHash(const StringObj* s) {
  if (!s->hashed) {
    s->hash = HashBytes(s->str);
    s->hashed = true;
  }
  return s->hash;
}

void CheckHashable(const Value& v) { (void)HashValue(v); }

// 2^63: the floats in [-2^63, 2^63) are the ones an int64 can hold whole.
constexpr double kTwoTo63 = 9223372036854775808.0;

static uint64_t HashAt(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNone: return 0x9e3779b97f4a7c15ULL;
    case Kind::kBool: return v.b() ? Mix(1) : Mix(0);
    case Kind::kInt: return Mix(static_cast<uint64_t>(v.i()));
    case Kind::kFloat: {
      double d = v.f();
      if (std::isnan(d)) return 0x7ff8;
      // A whole float equal to an int hashes as that int, so that the two
      // find each other as keys.
      if (d == std::floor(d) && d >= -kTwoTo63 && d < kTwoTo63)
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return Mix(bits);
    }
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  switch (o->type) {
    case ObjType::kString: return StringHash(static_cast<StringObj*>(o));
    case ObjType::kBytes: return HashBytes(static_cast<BytesObj*>(o)->str) ^ 0x55;
    case ObjType::kTuple: {
      if (depth >= kMaxDepth || StackExhausted()) Throw("hash exceeded maximum recursion depth");
      uint64_t h = 0x345678;
      for (auto& e : static_cast<TupleObj*>(o)->items()) h = Mix(h ^ HashAt(e, depth + 1)) + 0x9e37;
      return h;
    }
    case ObjType::kFunction: case ObjType::kBuiltin:
      return Mix(reinterpret_cast<uintptr_t>(o));
    case ObjType::kHost: {
      uint64_t h = 0;
      std::string why;
      if (!static_cast<HostValue*>(o)->Hash(&h, &why)) Throw(why);
      return h;
    }
    case ObjType::kRange: Throw("unhashable: range");
    default: Throw("unhashable type: " + TypeNameOf(v));
  }
}

uint64_t HashValue(const Value& v) {
  if (v.IsString()) return StringHash(v.as<StringObj>());
  return HashAt(v, 0);
}

// ---------------- equality and ordering ----------------


static int CmpDouble(double a, double b) {
  // NaN sorts after everything and equals itself (total order).
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an && bn ? 0 : an ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

static int CmpIntFloat(int64_t i, double f) {
  if (std::isnan(f)) return -1;
  // Past the ints' range a float is converted to none of them (the
  // conversion would be undefined): it lies beyond every one.
  if (f >= kTwoTo63) return -1;
  if (f < -kTwoTo63) return 1;
  double fi = std::floor(f);
  int64_t k = static_cast<int64_t>(fi);
  if (i < k) return -1;
  if (i > k) return 1;
  return fi < f ? -1 : 0;
}

[[noreturn]] static void TooDeepToCompare() { Throw("comparison exceeded maximum recursion depth"); }

bool EqualValues(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind()) {
    if (a.IsInt() && b.IsFloat()) return CmpIntFloat(a.i(), b.f()) == 0 && !std::isnan(b.f());
    if (a.IsFloat() && b.IsInt()) return CmpIntFloat(b.i(), a.f()) == 0 && !std::isnan(a.f());
    return false;
  }
  switch (a.kind()) {
    case Kind::kNone: return true;
    case Kind::kBool: return a.b() == b.b();
    case Kind::kInt: return a.i() == b.i();
    case Kind::kFloat: return CmpDouble(a.f(), b.f()) == 0;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* x = a.obj();
  Object* y = b.obj();
  if (x == y && x->type != ObjType::kList && x->type != ObjType::kTuple && x->type != ObjType::kDict) return true;
  if (x->type != y->type) return false;
  switch (x->type) {
    case ObjType::kString: return static_cast<StringObj*>(x)->str == static_cast<StringObj*>(y)->str;
    case ObjType::kBytes: return static_cast<BytesObj*>(x)->str == static_cast<BytesObj*>(y)->str;
    case ObjType::kList:
    case ObjType::kTuple: {
      Elems xs = x->type == ObjType::kList ? Elems(static_cast<ListObj*>(x)->items) : static_cast<TupleObj*>(x)->items();
      Elems ys = y->type == ObjType::kList ? Elems(static_cast<ListObj*>(y)->items) : static_cast<TupleObj*>(y)->items();
      if (xs.size() != ys.size()) return false;
      if (depth >= kMaxDepth || StackExhausted()) TooDeepToCompare();
      for (size_t i = 0; i < xs.size(); ++i)
        if (!EqualValues(xs[i], ys[i], depth + 1)) return false;
      return true;
    }
    case ObjType::kDict: {
      auto& xt = static_cast<DictObj*>(x)->table;
      auto& yt = static_cast<DictObj*>(y)->table;
      if (xt.size() != yt.size()) return false;
      if (depth >= kMaxDepth || StackExhausted()) TooDeepToCompare();
      for (auto& e : xt.entries()) {
        if (!e.live) continue;
        int64_t f = yt.Find(e.key, e.hash);
        if (f < 0 || !EqualValues(e.value, yt.entries()[f].value, depth + 1)) return false;
      }
      return true;
    }
    case ObjType::kSet: {
      auto& xt = static_cast<SetObj*>(x)->table;
      auto& yt = static_cast<SetObj*>(y)->table;
      if (xt.size() != yt.size()) return false;
      for (auto& e : xt.entries())
        if (e.live && yt.Find(e.key, e.hash) < 0) return false;
      return true;
    }
    case ObjType::kRange: {
      auto* r = static_cast<RangeObj*>(x);
      auto* s = static_cast<RangeObj*>(y);
      int64_t n = r->Len();
      if (n != s->Len()) return false;
      if (n == 0) return true;
      if (r->start != s->start) return false;
      return n == 1 || r->step == s->step;
    }
    default: return false;
  }
}

static std::string OpText(Tok op) { return TokName(op); }

int CompareValues(const Value& a, const Value& b, Tok op, int depth) {
  if (a.IsInt() && b.IsInt()) return a.i() < b.i() ? -1 : a.i() > b.i();
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) {
    if (a.IsFloat() && b.IsFloat()) return CmpDouble(a.f(), b.f());
    if (a.IsInt()) return CmpIntFloat(a.i(), b.f());
    return -CmpIntFloat(b.i(), a.f());
  }
  std::string ta = TypeNameOf(a);
  std::string tb = TypeNameOf(b);
  if (a.kind() == b.kind()) {
    if (a.IsBool()) return static_cast<int>(a.b()) - static_cast<int>(b.b());
    if (a.IsObj() && a.obj()->type == b.obj()->type) {
      switch (a.obj()->type) {
        case ObjType::kString: {
          int c = a.as<StringObj>()->str.compare(b.as<StringObj>()->str);
          return c < 0 ? -1 : c > 0;
        }
        case ObjType::kBytes: {
          int c = a.as<BytesObj>()->str.compare(b.as<BytesObj>()->str);
          return c < 0 ? -1 : c > 0;
        }
        case ObjType::kList:
        case ObjType::kTuple: {
          Elems xs = ElemsOf(a);
          Elems ys = ElemsOf(b);
          size_t n = std::min(xs.size(), ys.size());
          if (n > 0 && (depth >= kMaxDepth || StackExhausted())) TooDeepToCompare();
          for (size_t i = 0; i < n; ++i) {
            if (!EqualValues(xs[i], ys[i], depth + 1)) return CompareValues(xs[i], ys[i], op, depth + 1);
          }
          return xs.size() < ys.size() ? -1 : xs.size() > ys.size();
        }
        default: break;
      }
    }
    Throw(ta + " " + OpText(op) + " " + tb + " not implemented");
  }
  Throw(ta + " " + OpText(op) + " " + tb + " not implemented");
}

bool Compare(Tok op, const Value& a, const Value& b) {
  switch (op) {
    case Tok::kEqEq: return EqualValues(a, b);
    case Tok::kNe: return !EqualValues(a, b);
    default: break;
  }
  int c = CompareValues(a, b, op);
  switch (op) {
    case Tok::kLt: return c < 0;
    case Tok::kLe: return c <= 0;
    case Tok::kGt: return c > 0;
    case Tok::kGe: return c >= 0;
    default: return false;
  }
}

// ---------------- printing ----------------

std::string FormatFloat(double d, char conv, int prec) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[512];
  if (conv == 'e' || conv == 'f' || conv == 'E' || conv == 'F' || (conv == 'g' && prec >= 0) || conv == 'G') {
    char fmt[8] = {'%', '.', '*', conv, 0};
    std::snprintf(buf, sizeof buf, fmt, prec < 0 ? 6 : prec, d);
    return buf;
  }
  // Shortest representation that reads back exactly, in the %g style; a
  // whole number keeps a ".0" so that it still reads as a float.
  std::string out = textfmt::FormatFloat(d, 'g', -1);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

static void QuoteTo(TextBuf& out, std::string_view s, bool bytes) {
  out += bytes ? "b\"" : "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep printable characters; escape the others (C1 controls, format
    // characters such as direction overrides) and stray bytes.
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!utf8::IsInvalid(d) && !bytes) {
      if (textfmt::IsPrint(d.rune)) {
        out += s.substr(i, d.width);
      } else {
        char b[16];
        std::snprintf(b, sizeof b, d.rune < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(d.rune));
        out += b;
      }
      i += d.width - 1;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  out += '"';
}

std::string UserText(std::string_view s) { return textfmt::Printable(s); }

std::string QuoteString(std::string_view s) {
  TextBuf out;
  QuoteTo(out, s, false);
  return out.Release();
}

namespace {

// The containers being printed, innermost first.
struct ReprPath {
  const Object* o;
  const ReprPath* up;
};

void ReprAt(TextBuf& out, const Value& v, int depth, const ReprPath* path) {
  switch (v.kind()) {
    case Kind::kNone: out += "None"; return;
    case Kind::kBool: out += v.b() ? "True" : "False"; return;
    case Kind::kInt: out += std::to_string(v.i()); return;
    case Kind::kFloat: out += FormatFloat(v.f()); return;
    case Kind::kObj: case Kind::kUnbound: break;
  }
  Object* o = v.obj();
  if (o->type == ObjType::kList || o->type == ObjType::kDict || o->type == ObjType::kTuple ||
      o->type == ObjType::kSet) {
    // A value that contains itself prints as "..." where it recurs.
    for (const ReprPath* p = path; p; p = p->up)
      if (p->o == o) {
        out += o->type == ObjType::kList ? "[...]" : o->type == ObjType::kDict ? "{...}" : "...";
        return;
      }
    // Too deep to print (by count, or for the stack left): elided.
    if (depth > kMaxDepth || StackExhausted()) {
      out += "...";
      return;
    }
  }
  const ReprPath here{o, path};
  switch (o->type) {
    case ObjType::kString: QuoteTo(out, static_cast<StringObj*>(o)->str, false); return;
    case ObjType::kBytes: QuoteTo(out, static_cast<BytesObj*>(o)->str, true); return;
    case ObjType::kList: {
      out += '[';
      bool first = true;
      for (auto& e : static_cast<ListObj*>(o)->items) {
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e, depth + 1, &here);
      }
      out += ']';
      return;
    }
    case ObjType::kTuple: {
      Elems items = static_cast<TupleObj*>(o)->items();
      out += '(';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        ReprAt(out, items[i], depth + 1, &here);
      }
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case ObjType::kDict: {
      out += '{';
      bool first = true;
      for (auto& e : static_cast<DictObj*>(o)->table.entries()) {
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e.key, depth + 1, &here);
        out += ": ";
        ReprAt(out, e.value, depth + 1, &here);
      }
      out += '}';
      return;
    }
    case ObjType::kSet: {
      out += "set([";
      bool first = true;
      for (auto& e : static_cast<SetObj*>(o)->table.entries()) {
        if (!e.live) continue;
        if (!first) out += ", ";
        first = false;
        ReprAt(out, e.key, depth + 1, &here);
      }
      out += "])";
      return;
    }
    case ObjType::kFunction: out += "<function " + static_cast<FunctionObj*>(o)->def->name + ">"; return;
    case ObjType::kBuiltin: {
      auto* b = static_cast<BuiltinObj*>(o);
      if (b->recv.IsNone() && !b->recv.IsObj())
        out += "<built-in function " + b->name + ">";
      else
        out += "<built-in method " + b->name + " of " + TypeNameOf(b->recv) + " value>";
      return;
    }
    case ObjType::kRange: {
      auto* r = static_cast<RangeObj*>(o);
      out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ")";
      return;
    }
    case ObjType::kCell: out += "<cell>"; return;
    case ObjType::kHost: out += static_cast<HostValue*>(o)->String(); return;
  }
}

}  // namespace

void ReprTo(TextBuf& out, const Value& v) { ReprAt(out, v, 0, nullptr); }

std::string ReprOf(const Value& v) {
  TextBuf s;
  ReprTo(s, v);
  return s.Release();
}

void StrTo(TextBuf& out, const Value& v) {
  if (v.IsString()) {
    out += v.as<StringObj>()->str;
    return;
  }
  ReprTo(out, v);
}

std::string StrOf(const Value& v) {
  if (v.IsString()) return v.as<StringObj>()->str;
  return ReprOf(v);
}

// ---------------- arithmetic ----------------

static int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == 0) Throw("floored division by zero");
  if (a == INT64_MIN && b == -1) Throw("integer overflow");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

static int64_t FloorMod(int64_t a, int64_t b) {
  if (b == 0) Throw("integer modulo by zero");
  if (b == -1) return 0;
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

static double ToFloat(const Value& v) {
  return v.IsInt() ? static_cast<double>(v.i()) : v.f();
}

[[noreturn]] static void Unknown(Tok op, const Value& a, const Value& b) {
  Throw("unknown binary op: " + std::string(TypeNameOf(a)) + " " + TokName(op) + " " + std::string(TypeNameOf(b)));
}

static Value Repeat(const Value& seq, int64_t n) {
  if (n < 0) n = 0;
  // The result's room is charged as it is reserved.
  auto check = [&](size_t elem) {
    if (n > INT32_MAX) Throw("repeat count " + std::to_string(n) + " too large");
    if (elem == 0 || n == 0) return;
    if (static_cast<uint64_t>(n) > (uint64_t{1} << 31) / elem)
      Throw("excessive repeat (" + std::to_string(elem) + " * " + std::to_string(n) + " elements)");
  };
  if (seq.IsString() || seq.Is(ObjType::kBytes)) {
    const bool bytes = !seq.IsString();
    auto& s = bytes ? seq.as<BytesObj>()->str : seq.as<StringObj>()->str;
    check(s.size());
    TextBuf out;
    out.reserve(s.size() * n);
    for (int64_t i = 0; i < n; ++i) out += s;
    return bytes ? out.TakeBytes() : out.TakeString();
  }
  Elems items = ElemsOf(seq);
  check(items.size());
  ValueVec out;
  out.reserve(items.size() * n);
  for (int64_t i = 0; i < n; ++i) out.append(items);
  return seq.IsList() ? out.TakeList() : out.TakeTuple();
}

static bool IsSeq(const Value& v) {
  return v.IsString() || v.IsList() || v.IsTuple() || v.Is(ObjType::kBytes);
}

Value Concat(const Value& a, const Value& b) {
  auto& x = a.as<StringObj>()->str;
  auto& y = b.as<StringObj>()->str;
  CheckMemory(Footprint(sizeof(StringObj)) + Footprint(x.size() + y.size() + 1));  // before allocating
  return Value(new StringObj(x, y));
}

Value BinaryOp(Tok op, const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) {
    int64_t x = a.i(), y = b.i(), r;
    switch (op) {
      case Tok::kPlus:
        if (__builtin_add_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kMinus:
        if (__builtin_sub_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kStar:
        if (__builtin_mul_overflow(x, y, &r)) Throw("integer overflow");
        return Value::Int(r);
      case Tok::kSlash:
        if (y == 0) Throw("floating-point division by zero");
        return Value::Float(static_cast<double>(x) / static_cast<double>(y));
      case Tok::kSlashSlash: return Value::Int(FloorDiv(x, y));
      case Tok::kPercent: return Value::Int(FloorMod(x, y));
      case Tok::kAmp: return Value::Int(x & y);
      case Tok::kPipe: return Value::Int(x | y);
      case Tok::kCaret: return Value::Int(x ^ y);
      case Tok::kLtLt:
        if (y < 0) Throw("negative shift count: " + std::to_string(y));
        if (y >= 512) Throw("shift count too large: " + std::to_string(y));
        if (x == 0) return Value::Int(0);
        if (y >= 63 || (x > 0 ? (x > (INT64_MAX >> y)) : (x < (INT64_MIN >> y)))) Throw("integer overflow");
        return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(x) << y));
      case Tok::kGtGt:
        if (y < 0) Throw("negative shift count: " + std::to_string(y));
        if (y >= 512) Throw("shift count too large: " + std::to_string(y));
        return Value::Int(y >= 63 ? (x < 0 ? -1 : 0) : x >> y);
      default: break;
    }
  }
  if ((a.IsInt() || a.IsFloat()) && (b.IsInt() || b.IsFloat())) {
    double x = ToFloat(a), y = ToFloat(b);
    switch (op) {
      case Tok::kPlus: return Value::Float(x + y);
      case Tok::kMinus: return Value::Float(x - y);
      case Tok::kStar: return Value::Float(x * y);
      case Tok::kSlash:
        if (y == 0) Throw("floating-point division by zero");
        return Value::Float(x / y);
      case Tok::kSlashSlash:
        if (y == 0) Throw("floored division by zero");
        return Value::Float(std::floor(x / y));
      case Tok::kPercent: {
        if (y == 0) Throw("floating-point modulo by zero");
        double r = std::fmod(x, y);
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return Value::Float(r);
      }
      case Tok::kEqEq: case Tok::kNe: case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe:
        return Value::Bool(Compare(op, a, b));
      default: Unknown(op, a, b);
    }
  }
  switch (op) {
    case Tok::kPlus:
      if (a.IsString() && b.IsString()) return Concat(a, b);
      if (a.Is(ObjType::kBytes) && b.Is(ObjType::kBytes)) {
        TextBuf out;
        out.reserve(a.as<BytesObj>()->str.size() + b.as<BytesObj>()->str.size());
        out += a.as<BytesObj>()->str;
        out += b.as<BytesObj>()->str;
        return out.TakeBytes();
      }
      if ((a.IsList() && b.IsList()) || (a.IsTuple() && b.IsTuple())) {
        Elems x = ElemsOf(a);
        Elems y = ElemsOf(b);
        ValueVec out;
        out.reserve(x.size() + y.size());
        out.append(x);
        out.append(y);
        return a.IsList() ? out.TakeList() : out.TakeTuple();
      }
      break;
    case Tok::kStar:
      if (IsSeq(a) && b.IsInt()) return Repeat(a, b.i());
      if (a.IsInt() && IsSeq(b)) return Repeat(b, a.i());
      break;
    case Tok::kPercent:
      if (a.IsString()) return StringFormat(a.as<StringObj>()->str, b);
      break;
    case Tok::kPipe:
      if (a.IsDict() && b.IsDict()) {
        Value d = MakeDict();
        for (auto& e : a.as<DictObj>()->table.entries())
          if (e.live) DictPut(d.as<DictObj>(), e.key, e.value);
        for (auto& e : b.as<DictObj>()->table.entries())
          if (e.live) DictPut(d.as<DictObj>(), e.key, e.value);
        return d;
      }
      [[fallthrough]];
    case Tok::kAmp:
    case Tok::kCaret:
    case Tok::kMinus:
      if (a.Is(ObjType::kSet) && b.Is(ObjType::kSet)) {
        auto& x = a.as<SetObj>()->table;
        auto& y = b.as<SetObj>()->table;
        Value r = MakeSet();
        auto* rs = r.as<SetObj>();
        if (op == Tok::kPipe) {
          for (auto& e : x.entries())
            if (e.live) SetInsert(rs, e.key, e.hash);
          for (auto& e : y.entries())
            if (e.live) SetInsert(rs, e.key, e.hash);
        } else if (op == Tok::kAmp) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) >= 0) SetInsert(rs, e.key, e.hash);
        } else if (op == Tok::kMinus) {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
        } else {
          for (auto& e : x.entries())
            if (e.live && y.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
          for (auto& e : y.entries())
            if (e.live && x.Find(e.key, e.hash) < 0) SetInsert(rs, e.key, e.hash);
        }
        return r;
      }
      break;
    case Tok::kIn: return Value::Bool(Contains(b, a));
    case Tok::kNotIn: return Value::Bool(!Contains(b, a));
    case Tok::kEqEq: case Tok::kNe: case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe:
      return Value::Bool(Compare(op, a, b));
    default: break;
  }
  Unknown(op, a, b);
}

Value UnaryOp(Tok op, const Value& a) {
  switch (op) {
    case Tok::kNot: return Value::Bool(!TruthOf(a));
    case Tok::kMinus:
      if (a.IsInt()) {
        if (a.i() == INT64_MIN) Throw("integer overflow");
        return Value::Int(-a.i());
      }
      if (a.IsFloat()) return Value::Float(-a.f());
      break;
    case Tok::kPlus:
      if (a.IsInt() || a.IsFloat()) return a;
      break;
    case Tok::kTilde:
      if (a.IsInt()) return Value::Int(~a.i());
      break;
    default: break;
  }
  Throw(std::string("unknown unary op: ") + TokName(op) + " " + std::string(TypeNameOf(a)));
}

// ---------------- containers ----------------

bool Contains(const Value& c, const Value& x) {
  if (c.IsObj()) {
    switch (c.obj()->type) {
      case ObjType::kString:
        if (!x.IsString())
          Throw("'in <string>' requires string as left operand, not " + std::string(TypeNameOf(x)));
        return c.as<StringObj>()->str.find(x.as<StringObj>()->str) != std::string::npos;
      case ObjType::kBytes:
        if (x.Is(ObjType::kBytes)) return c.as<BytesObj>()->str.find(x.as<BytesObj>()->str) != std::string::npos;
        if (x.IsInt()) {
          if (x.i() < 0 || x.i() > 255) Throw("int in bytes: " + std::to_string(x.i()) + " out of range");
          return c.as<BytesObj>()->str.find(static_cast<char>(x.i())) != std::string::npos;
        }
        Throw("'in bytes' requires bytes or int as left operand, not " + std::string(TypeNameOf(x)));
      case ObjType::kList:
        for (auto& e : c.as<ListObj>()->items)
          if (EqualValues(e, x)) return true;
        return false;
      case ObjType::kTuple:
        for (auto& e : c.as<TupleObj>()->items())
          if (EqualValues(e, x)) return true;
        return false;
      case ObjType::kDict: return c.as<DictObj>()->table.Find(x, HashValue(x)) >= 0;
      case ObjType::kSet: return c.as<SetObj>()->table.Find(x, HashValue(x)) >= 0;
      case ObjType::kRange: {
        auto* r = c.as<RangeObj>();
        int64_t v;
        if (x.IsInt()) {
          v = x.i();
        } else if (x.IsFloat() && x.f() == std::floor(x.f()) && std::fabs(x.f()) < 9e18) {
          v = static_cast<int64_t>(x.f());
        } else {
          return false;
        }
        if (r->step > 0 ? (v < r->start || v >= r->stop) : (v > r->start || v <= r->stop)) return false;
        return (static_cast<__int128>(v) - r->start) % r->step == 0;
      }
      default: break;
    }
  }
  Throw("unknown binary op: " + std::string(TypeNameOf(x)) + " in " + std::string(TypeNameOf(c)));
}

int64_t LenOf(const Value& v) {
  if (!v.IsObj()) return -1;
  switch (v.obj()->type) {
    case ObjType::kString: return static_cast<int64_t>(v.as<StringObj>()->str.size());
    case ObjType::kBytes: return static_cast<int64_t>(v.as<BytesObj>()->str.size());
    case ObjType::kList: return static_cast<int64_t>(v.as<ListObj>()->items.size());
    case ObjType::kTuple: return static_cast<int64_t>(v.as<TupleObj>()->size());
    case ObjType::kDict: return static_cast<int64_t>(v.as<DictObj>()->table.size());
    case ObjType::kSet: return static_cast<int64_t>(v.as<SetObj>()->table.size());
    case ObjType::kRange: return v.as<RangeObj>()->Len();
    default: return -1;
  }
}

bool AsIndex(const Value& v, int64_t* out) {
  if (!v.IsInt()) return false;
  *out = v.i();
  return true;
}

int64_t AsInt64(const Value& v, const char* what) {
  if (v.IsInt()) return v.i();
  Throw(std::string(what) + ": got " + std::string(TypeNameOf(v)) + ", want int");
}

static int64_t NormIndex(int64_t i, int64_t n, const char* what) {
  int64_t orig = i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    if (n == 0) Throw(std::string(what) + " index " + std::to_string(orig) + " out of range: empty " + what);
    Throw(std::string(what) + " index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" +
          std::to_string(n - 1) + "]");
  }
  return i;
}

Value DictGet(const Value& dict, const Value& key, bool* found) {
  auto& t = dict.as<DictObj>()->table;
  int64_t f = t.Find(key, HashValue(key));
  *found = f >= 0;
  return f >= 0 ? t.entries()[f].value : Value();
}

void CheckMutable(const Value& v, const char* verb) {
  Object* o = v.obj();
  const char* tn = o->type == ObjType::kList ? "list" : o->type == ObjType::kDict ? "dict" : "set";
  if (o->frozen) {
    if (o->type == ObjType::kList) Throw(std::string("cannot ") + verb + " frozen list");
    Throw(std::string("cannot ") + verb + " frozen hash table");
  }
  int it = o->type == ObjType::kList ? static_cast<ListObj*>(o)->iterating
           : o->type == ObjType::kDict ? static_cast<DictObj*>(o)->iterating
                                       : static_cast<SetObj*>(o)->iterating;
  if (it > 0) Throw(std::string("cannot ") + verb + " " + tn + " during iteration");
}

void DictPut(DictObj* d, const Value& key, const Value& value) { DictPutHashed(d, key, HashValue(key), value); }

void DictPutHashed(DictObj* d, const Value& key, uint64_t hash, const Value& value) {
  if (d->table.Insert(key, hash, value)) d->Refresh();
}

void SetInsert(SetObj* s, const Value& key, uint64_t hash) {
  if (s->table.Insert(key, hash, Value())) s->Refresh();
}

Value GetIndex(const Value& x, const Value& i) {
  if (x.IsObj()) {
    switch (x.obj()->type) {
      case ObjType::kList:
      case ObjType::kTuple: {
        Elems items = ElemsOf(x);
        int64_t k;
        if (!AsIndex(i, &k)) Throw(std::string(TypeNameOf(x)) + " index: got " + std::string(TypeNameOf(i)) + ", want int");
        return items[NormIndex(k, static_cast<int64_t>(items.size()), x.IsList() ? "list" : "tuple")];
      }
      case ObjType::kString: {
        auto& s = x.as<StringObj>()->str;
        int64_t k;
        if (!AsIndex(i, &k)) Throw("string index: got " + std::string(TypeNameOf(i)) + ", want int");
        k = NormIndex(k, static_cast<int64_t>(s.size()), "string");
        char c = s[k];
        return Intern(std::string_view(&c, 1));
      }
      case ObjType::kBytes: {
        auto& s = x.as<BytesObj>()->str;
        int64_t k;
        if (!AsIndex(i, &k)) Throw("bytes index: got " + std::string(TypeNameOf(i)) + ", want int");
        k = NormIndex(k, static_cast<int64_t>(s.size()), "bytes");
        return Value::Int(static_cast<unsigned char>(s[k]));
      }
      case ObjType::kRange: {
        auto* r = x.as<RangeObj>();
        int64_t k;
        if (!AsIndex(i, &k)) Throw("range index: got " + std::string(TypeNameOf(i)) + ", want int");
        return Value::Int(r->At(NormIndex(k, r->Len(), "range")));
      }
      case ObjType::kDict: {
        bool found;
        Value v = DictGet(x, i, &found);
        if (!found) Throw("key " + ReprOf(i) + " not in dict");
        return v;
      }
      default: break;
    }
  }
  Throw("unhandled index operation " + std::string(TypeNameOf(x)) + "[" + std::string(TypeNameOf(i)) + "]");
}

void SetIndex(const Value& x, const Value& i, const Value& v) {
  if (x.IsList()) {
    auto* l = x.as<ListObj>();
    if (l->frozen) Throw("cannot assign to element of frozen list");
    if (l->iterating) Throw("cannot assign to element of list during iteration");
    int64_t k;
    if (!AsIndex(i, &k)) Throw("list index: got " + std::string(TypeNameOf(i)) + ", want int");
    l->items[NormIndex(k, static_cast<int64_t>(l->items.size()), "list")] = v;
    return;
  }
  if (x.IsDict()) {
    auto* d = x.as<DictObj>();
    if (d->frozen || d->iterating) CheckMutable(x, "insert into");
    DictPut(d, i, v);
    return;
  }
  if (x.IsString() || x.IsTuple() || x.Is(ObjType::kBytes) || x.Is(ObjType::kRange))
    Throw(std::string(TypeNameOf(x)) + " value does not support item assignment");
  Throw(std::string(TypeNameOf(x)) + " value does not support item assignment");
}

static int64_t SliceBound(const Value& v, int64_t n, int64_t step, bool lo) {
  if (v.IsNone()) {
    if (step > 0) return lo ? 0 : n;
    return lo ? n - 1 : -1;
  }
  int64_t i;
  if (!AsIndex(v, &i)) Throw("invalid slice index: got " + std::string(TypeNameOf(v)) + ", want int");
  if (i < 0) {
    i += n;
    if (i < 0) i = step > 0 ? 0 : -1;
  } else if (i > n) {
    i = step > 0 ? n : n - 1;
  }
  if (step < 0 && i >= n) i = n - 1;
  return i;
}

Value GetSlice(const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
  int64_t step = 1;
  if (!stepv.IsNone()) {
    if (!AsIndex(stepv, &step)) Throw("invalid slice step: got " + std::string(TypeNameOf(stepv)) + ", want int");
    if (step == 0) Throw("zero is not a valid slice step");
  }
  int64_t n = LenOf(x);
  if (n < 0 || x.IsDict() || x.Is(ObjType::kSet)) Throw("invalid slice operand " + std::string(TypeNameOf(x)));
  int64_t a = SliceBound(lo, n, step, true);
  int64_t b = SliceBound(hi, n, step, false);
  // The index after the last may lie past the ints' range.
  auto each = [&](auto&& fn) {
    if (step > 0) {
      for (__int128 i = a; i < b; i += step) fn(static_cast<int64_t>(i));
    } else {
      for (__int128 i = a; i > b; i += step) fn(static_cast<int64_t>(i));
    }
  };
  // Elements the slice takes, for its room.
  const size_t count = step > 0 ? (b > a ? static_cast<size_t>((b - a - 1) / step + 1) : 0)
                                : (a > b ? static_cast<size_t>((a - b - 1) / -step + 1) : 0);
  if (x.IsString() || x.Is(ObjType::kBytes)) {
    auto& s = x.IsString() ? x.as<StringObj>()->str : x.as<BytesObj>()->str;
    if (step == 1) {
      std::string_view part = b > a ? std::string_view(s).substr(a, b - a) : std::string_view();
      return x.IsString() ? NewString(part) : NewBytes(part);
    }
    TextBuf out;
    out.reserve(count);
    each([&](int64_t i) { out += s[i]; });
    return x.IsString() ? out.TakeString() : out.TakeBytes();
  }
  if (x.Is(ObjType::kRange)) {
    auto* r = x.as<RangeObj>();
    // The slice's bounds may lie past the ints' range: held at its ends they
    // keep the slice's elements, unless one of those is that end itself (or
    // the step lies past the range), which no range can hold.
    __int128 new_step = static_cast<__int128>(r->step) * step;
    __int128 count = step > 0 ? (a < b ? (static_cast<__int128>(b) - a - 1) / step + 1 : 0)
                              : (a > b ? (static_cast<__int128>(a) - b - 1) / -static_cast<__int128>(step) + 1 : 0);
    auto clamp = [](__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX)); };
    if (new_step > INT64_MAX || new_step < INT64_MIN) Throw("integer overflow");
    int64_t start = clamp(r->start + static_cast<__int128>(a) * r->step);
    int64_t stop = clamp(r->start + static_cast<__int128>(b) * r->step);
    if (RangeLen(start, stop, static_cast<int64_t>(new_step)) != count) Throw("integer overflow");
    return MakeRange(start, stop, static_cast<int64_t>(new_step));
  }
  Elems items = ElemsOf(x);
  ValueVec out;
  out.reserve(count);
  each([&](int64_t i) { out.push_back(items[i]); });
  return x.IsList() ? out.TakeList() : out.TakeTuple();
}

ValueVec ToVector(const Value& v, const char* what) {
  if (v.IsObj()) {
    ValueVec out;
    switch (v.obj()->type) {
      case ObjType::kList:
      case ObjType::kTuple: {
        Elems items = ElemsOf(v);
        out.reserve(items.size());
        out.append(items);
        return out;
      }
      case ObjType::kDict:
      case ObjType::kSet: {
        auto& t = v.IsDict() ? v.as<DictObj>()->table : v.as<SetObj>()->table;
        out.reserve(t.size());
        for (auto& e : t.entries())
          if (e.live) out.push_back(e.key);
        return out;
      }
      case ObjType::kRange: {
        auto* r = v.as<RangeObj>();
        int64_t n = r->Len();
        out.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out.push_back(Value::Int(r->At(i)));
        return out;
      }
      case ObjType::kString:
        if (what) Throw(std::string(what) + ": got string, want iterable");
        Throw("string value is not iterable");
      default: break;
    }
  }
  if (what) Throw(std::string(what) + ": got " + std::string(TypeNameOf(v)) + ", want iterable");
  Throw(std::string(TypeNameOf(v)) + " value is not iterable");
}

}  // namespace zeltra::starlark
