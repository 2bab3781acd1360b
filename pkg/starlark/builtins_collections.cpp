// Methods of lists, dicts and sets.
#include <algorithm>

#include "pkg/starlark/builtins.h"

namespace zeltra::starlark {

namespace {

// ---------------- list methods ----------------

#define LISTM(name) Value L_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

// Implements the methods that scripts call on lists, dicts and sets as native functions of one
// shared signature, exposed by name through the tables and span accessors at the end. A call
// usually binds its arguments with Unpack, and a mutating method passes the receiver to
// CheckMutable before it touches the items or table. Methods that may find nothing to change, such
// as setdefault and discard, look first and check afterwards. Receivers are cast without a type
// test, so the caller must supply one of the matching type. Errors leave through Throw.
LISTM(append) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "append to");
  ListPush(recv.as<ListObj>(), std::move(x));
  return Value();
}
LISTM(extend) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "extend");
  // The new items are gathered into a separate vector before the list changes, so extending a list
  // with itself does not insert a range that the insertion is moving.
  ValueVec more = ToVector(x, fn);
  auto* l = recv.as<ListObj>();
  ListRoom(l, more.size());
  l->items.insert(l->items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return Value();
}
LISTM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<ListObj>()->items.clear();
  return Value();
}
LISTM(insert) {
  (void)th;
  Value iv, x;
  Unpack(a, fn, {"index", "x"}, {&iv, &x});
  CheckMutable(recv, "insert into");
  auto& items = recv.as<ListObj>()->items;
  int64_t n = static_cast<int64_t>(items.size());
  int64_t i = IntArg(iv, fn, "index");
  if (i < 0) i += n;
  // Out-of-range positions are pulled to the nearest end instead of failing. With 3 items, -1
  // becomes 2 and lands before the last item, -10 becomes 0, and 99 becomes 3, which appends.
  i = std::clamp<int64_t>(i, 0, n);
  ListRoom(recv.as<ListObj>(), 1);
  items.insert(items.begin() + i, x);
  return Value();
}
LISTM(pop) {
  (void)th;
  Value iv = Value::Unbound();
  Unpack(a, fn, {"i?"}, {&iv});
  CheckMutable(recv, "pop from");
  auto& items = recv.as<ListObj>()->items;
  int64_t n = static_cast<int64_t>(items.size());
  // On an empty list the default is -1, which stays -1 after adding n and so reaches the
  // empty-list error below.
  int64_t i = iv.IsUnbound() ? n - 1 : IntArg(iv, fn, "i");
  // Kept so that the error shows the index as the caller gave it, before n is added.
  int64_t orig = i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    if (n == 0) Throw("pop: index " + std::to_string(orig) + " out of range: empty list");
    Throw("pop: index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
  }
  // The item is copied out first because erase destroys its slot.
  Value v = items[i];
  items.erase(items.begin() + i);
  return v;
}
LISTM(remove) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "remove from");
  auto& items = recv.as<ListObj>()->items;
  // Removes the first equal item and returns at once, so the loop does not go on over shifted
  // positions.
  for (size_t i = 0; i < items.size(); ++i)
    if (EqualValues(items[i], x)) {
      items.erase(items.begin() + static_cast<int64_t>(i));
      return Value();
    }
  Throw("remove: element not found");
}
LISTM(index) {
  (void)th;
  Value x, start = Value::Unbound(), end = Value::Unbound();
  Unpack(a, fn, {"x", "start?", "end?"}, {&x, &start, &end});
  auto& items = recv.as<ListObj>()->items;
  size_t lo, hi;
  // Both limits end up within 0 and the size, so the loop needs no further bounds test. A start
  // past the end just leaves it empty. The result counts from the front of the list, not from
  // start.
  Bounds(start, end, items.size(), &lo, &hi, fn);
  for (size_t i = lo; i < hi; ++i)
    if (EqualValues(items[i], x)) return Value::Int(static_cast<int64_t>(i));
  Throw("index: value not in list");
}

// ---------------- dict methods ----------------

#define DICTM(name) Value D_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

DICTM(get) {
  (void)th;
  // Plain positional calls skip Unpack. Other shapes, including a wrong number of arguments, fall
  // through to it for binding or an error.
  if (a.nkw == 0 && (a.npos == 1 || a.npos == 2)) {
    bool found;
    Value v = DictGet(recv, a.pos[0], &found);
    if (found) return v;
    return a.npos == 2 ? a.pos[1] : Value();
  }
  Value k, d;
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  bool found;
  Value v = DictGet(recv, k, &found);
  return found ? v : d;
}
DICTM(keys) {
  (void)th;
  Unpack(a, fn, {}, {});
  return ToVector(recv).TakeList();
}
DICTM(values) {
  (void)th;
  Unpack(a, fn, {}, {});
  auto& t = recv.as<DictObj>()->table;
  ValueVec out;
  out.reserve(t.size());
  // Erased entries can remain in the entry array with live unset, so walks over it must skip them.
  for (auto& e : t.entries())
    if (e.live) out.push_back(e.value);
  return out.TakeList();
}
DICTM(items) {
  (void)th;
  Unpack(a, fn, {}, {});
  auto& t = recv.as<DictObj>()->table;
  ValueVec out;
  out.reserve(t.size());
  for (auto& e : t.entries()) {
    if (!e.live) continue;
    const Value pair[] = {e.key, e.value};
    out.push_back(TupleOf(pair));
  }
  return out.TakeList();
}
DICTM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<DictObj>()->table.Clear();
  // Runs after Clear, so it works on the emptied table.
  recv.as<DictObj>()->Refresh();
  return Value();
}
DICTM(pop) {
  (void)th;
  // Unbound tells a missing default from an explicit None: pop(k, None) returns None for an absent
  // key, while pop(k) throws.
  Value k, d = Value::Unbound();
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  CheckMutable(recv, "delete from");
  bool found;
  Value v = DictGet(recv, k, &found);
  if (found) {
    recv.as<DictObj>()->table.Erase(k, HashValue(k));
    return v;
  }
  if (!d.IsUnbound()) return d;
  Throw("pop: missing key " + ReprOf(k));
}
DICTM(popitem) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "delete from");
  auto& t = recv.as<DictObj>()->table;
  // A result at or past the end of the entries means that no live entry is left.
  size_t i = t.NextLive(0);
  if (i >= t.entries().size()) Throw("popitem: empty dict");
  // Key and value are copied out before Erase, which would otherwise be removing the entry they
  // are read from.
  Value k = t.entries()[i].key;
  Value v = t.entries()[i].value;
  t.Erase(k, t.entries()[i].hash);
  const Value pair[] = {k, v};
  return TupleOf(pair);
}
DICTM(setdefault) {
  (void)th;
  Value k, d;
  Unpack(a, fn, {"key", "default?"}, {&k, &d});
  bool found;
  Value v = DictGet(recv, k, &found);
  if (found) return v;
  // Checked once the key is known to be missing, so reading an existing key does not need a
  // mutable dict.
  CheckMutable(recv, "insert into");
  DictPut(recv.as<DictObj>(), k, d);
  return d;
}

}  // namespace

// Defined outside the unnamed namespace because the shared header declares it. Mutability is
// checked before the arguments are looked at, so it applies even to a call that adds nothing.
DICTM(update) {
  (void)th;
  CheckMutable(recv, "insert into");
  UpdateDict(recv.as<DictObj>(), a, fn);
  return Value();
}

namespace {

// ---------------- set methods ----------------

#define SETM(name) Value T_##name(Thread& th, const Value& recv, const Args& a, const char* fn)

SETM(add) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  uint64_t h = HashValue(x);
  // Adding a present element changes nothing and returns before the mutability check. The hash is
  // computed once and serves both the search and the insertion.
  if (recv.as<SetObj>()->table.Find(x, h) >= 0) return Value();
  CheckMutable(recv, "insert into");
  SetInsert(recv.as<SetObj>(), x, h);
  return Value();
}
SETM(remove) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  CheckMutable(recv, "delete from");
  if (!recv.as<SetObj>()->table.Erase(x, HashValue(x))) Throw("remove: missing key " + ReprOf(x));
  return Value();
}
SETM(discard) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  uint64_t h = HashValue(x);
  auto& t = recv.as<SetObj>()->table;
  // A missing element is no error here, unlike in remove, and needs no mutable set.
  if (t.Find(x, h) < 0) return Value();
  CheckMutable(recv, "delete from");
  t.Erase(x, h);
  return Value();
}
SETM(clear) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "clear");
  recv.as<SetObj>()->table.Clear();
  recv.as<SetObj>()->Refresh();
  return Value();
}
SETM(pop) {
  (void)th;
  Unpack(a, fn, {}, {});
  CheckMutable(recv, "delete from");
  auto& t = recv.as<SetObj>()->table;
  size_t i = t.NextLive(0);
  if (i >= t.entries().size()) Throw("pop: empty set");
  Value k = t.entries()[i].key;
  t.Erase(k, t.entries()[i].hash);
  return k;
}
// Backs the four set-algebra methods: the argument is first turned into a temporary set, then the
// matching binary operator does the work. For example, {1, 2}.union([2, 3]) is evaluated as {1, 2}
// | {2, 3}.
Value SetOpMethod(const Value& recv, const Args& a, const char* fn, Tok op) {
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  Value other = MakeSet();
  for (auto& e : ToVector(x, fn)) SetInsert(other.as<SetObj>(), e, HashValue(e));
  return BinaryOp(op, recv, other);
}
SETM(union) { (void)th; return SetOpMethod(recv, a, fn, Tok::kPipe); }
SETM(intersection) { (void)th; return SetOpMethod(recv, a, fn, Tok::kAmp); }
SETM(difference) { (void)th; return SetOpMethod(recv, a, fn, Tok::kMinus); }
SETM(symmetric_difference) { (void)th; return SetOpMethod(recv, a, fn, Tok::kCaret); }
SETM(issubset) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  // Collecting the argument in a set lets the loop below look up the receiver's elements by their
  // stored hashes. An empty receiver passes without a lookup and gives True.
  Value other = MakeSet();
  for (auto& e : ToVector(x, fn)) SetInsert(other.as<SetObj>(), e, HashValue(e));
  for (auto& e : recv.as<SetObj>()->table.entries())
    if (e.live && other.as<SetObj>()->table.Find(e.key, e.hash) < 0) return Bool(false);
  return Bool(true);
}
SETM(issuperset) {
  (void)th;
  Value x;
  Unpack(a, fn, {"x"}, {&x});
  // Needs no temporary set, since the receiver is the one searched. Duplicates in the argument are
  // harmless, and an empty argument gives True.
  for (auto& e : ToVector(x, fn))
    if (recv.as<SetObj>()->table.Find(e, HashValue(e)) < 0) return Bool(false);
  return Bool(true);
}

// The three tables list their names in ascending byte order; put a new entry in its sorted place.
const MethodEntry kListMethods[] = {
    {"append", L_append}, {"clear", L_clear}, {"extend", L_extend}, {"index", L_index},
    {"insert", L_insert}, {"pop", L_pop}, {"remove", L_remove},
};
const MethodEntry kDictMethods[] = {
    {"clear", D_clear}, {"get", D_get}, {"items", D_items}, {"keys", D_keys}, {"pop", D_pop},
    {"popitem", D_popitem}, {"setdefault", D_setdefault}, {"update", D_update}, {"values", D_values},
};
const MethodEntry kSetMethods[] = {
    {"add", T_add}, {"clear", T_clear}, {"difference", T_difference}, {"discard", T_discard},
    {"intersection", T_intersection}, {"issubset", T_issubset}, {"issuperset", T_issuperset},
    {"pop", T_pop}, {"remove", T_remove}, {"symmetric_difference", T_symmetric_difference},
    {"union", T_union},
};

}  // namespace

// The spans refer to constant arrays of static lifetime, so they stay valid after the call.
std::span<const MethodEntry> ListMethods() { return kListMethods; }
std::span<const MethodEntry> DictMethods() { return kDictMethods; }
std::span<const MethodEntry> SetMethods() { return kSetMethods; }

}  // namespace zeltra::starlark
