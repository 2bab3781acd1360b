// Value model: memory accounting, release, freezing, makers, hash tables.
#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pkg/starlark/internal.h"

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
    const Slot s = index_[i];
    if (s == kEmpty) return -1;
    if (s >= 0 && (static_cast<uint32_t>(s) & ~static_cast<uint32_t>(mask)) == Tag(hash, mask)) {
      const size_t e = static_cast<uint32_t>(s) & mask;
      const Entry& en = entries_[e];
      if (en.hash == hash) {
        if (en.key.IsInt() && key.IsInt()) {
          if (en.key.i() == key.i()) return static_cast<int64_t>(e);
        } else if (en.key.IsString() && key.IsString()) {
          if (en.key.obj() == key.obj() || SameText(en.key.as<StringObj>()->str, key.as<StringObj>()->str))
            return static_cast<int64_t>(e);
        } else if (EqualValues(en.key, key)) {
          return static_cast<int64_t>(e);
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
  index_.assign(cap, kEmpty);
  size_t mask = cap - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = entries_[k].hash & mask;
    for (size_t probe = 1; index_[i] != kEmpty; ++probe) i = (i + probe) & mask;
    index_[i] = MakeSlot(entries_[k].hash, k, mask);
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
    if (rebuild) bytes += Footprint(ArrayBytes(IndexSize(live_ * 2 + 1), sizeof(Slot)));
    if (compact) bytes += Footprint(ArrayBytes(have, sizeof(Entry)));
    if (grow != 0) bytes += Footprint(ArrayBytes(grow, sizeof(Entry)));
    CheckMemory(bytes);
    if (rebuild) Rebuild(live_ * 2 + 1);
    if (grow != 0) entries_.reserve(grow);
  }
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1; index_[i] >= 0; ++probe) i = (i + probe) & mask;
  if (index_[i] == kEmpty) ++used_;
  index_[i] = MakeSlot(hash, entries_.size(), mask);
  entries_.push_back(Entry{key, value, hash, true});
  ++live_;
  return true;
}

bool HashTable::Erase(const Value& key, uint64_t hash) {
  if (index_.empty()) return false;
  size_t mask = index_.size() - 1;
  size_t i = hash & mask;
  for (size_t probe = 1;; ++probe) {
    const Slot s = index_[i];
    if (s == kEmpty) return false;
    const size_t e = static_cast<uint32_t>(s) & mask;
    if (s >= 0 && entries_[e].hash == hash && EqualValues(entries_[e].key, key)) {
      index_[i] = kDeleted;
      entries_[e].live = false;
      entries_[e].key = Value();
      entries_[e].value = Value();
      --live_;
      if (live_ == 0) {
        entries_.clear();
        index_.assign(index_.size(), kEmpty);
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

}  // namespace zeltra::starlark
