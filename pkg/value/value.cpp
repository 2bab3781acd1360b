#include "pkg/value/value.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "pkg/strutil/strutil.h"

namespace zeltra::value {

namespace detail {

struct StringBox : Box {
  std::string s;
  explicit StringBox(std::string v) : s(std::move(v)) {}
  explicit StringBox(std::string_view v) : s(v) {}
};
// A text made in bulk, its bytes right after the box in the block; the
// std::string for as_string() is made on first use.
struct TextBox : Box {
  std::atomic<std::string*> str{nullptr};
  uint32_t size = 0;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
struct ListBox : Box {
  List l;
  explicit ListBox(List v) : l(std::move(v)) {}
};
struct MapBox : Box {
  Map m;
  explicit MapBox(Map v) : m(std::move(v)) {}
};

namespace {

// Blocks stay below the size at which the heap maps memory of its own, so
// they come from (and go back to) memory the process already has.
constexpr size_t kBlockBytes = (size_t(64) << 10) - 16;
// Anything larger than this comes from the heap even in bulk.
constexpr size_t kLargestCarved = 1024;

constexpr int64_t kBias = int64_t(1) << 40;

}  // namespace

// A block's header. `live` counts the objects carved from it that are not
// yet freed, plus kBias while it is its thread's current block, so that it
// cannot reach zero before the thread is done with it.
struct alignas(16) Block {
  std::atomic<int64_t> live;
};

thread_local constinit Carver tl_carver{};

namespace {

void Retire(Carver& c) {
  if (c.block == nullptr) return;
  const int64_t unused = kBias - c.carved;
  if (c.block->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) std::free(c.block);
  c.block = nullptr;
  c.cur = c.end = nullptr;
  c.carved = 0;
}

void Drop(Block* b, int64_t n) {
  if (b->live.fetch_sub(n, std::memory_order_acq_rel) == n) std::free(b);
}

void Settle(Carver& c) {
  if (c.owed == nullptr) return;
  Drop(c.owed, c.owed_count);
  c.owed = nullptr;
  c.owed_count = 0;
}

// Nesting of frees on this thread (see Free below); while above zero, what
// is freed from blocks is owed and settled when the outermost free ends.
thread_local int tl_freeing = 0;

// Retires the thread's block when the thread ends.
struct Reaper {
  ~Reaper() {
    Settle(tl_carver);
    Retire(tl_carver);
    tl_carver.gone = true;
  }
};
thread_local Reaper tl_reaper;

// `bytes` (a multiple of 8) from the thread's block, and in *home where
// they sit in it; nullptr outside a BulkAllocation.
void* Carve(size_t bytes, uint32_t* home) {
  Carver& c = tl_carver;
  if (c.depth == 0 || bytes > kLargestCarved) return nullptr;
  if (static_cast<size_t>(c.end - c.cur) < bytes) {
    Retire(c);
    void* mem = std::malloc(kBlockBytes);
    if (mem == nullptr) return nullptr;
    c.block = new (mem) Block{kBias};
    c.cur = static_cast<char*>(mem) + sizeof(Block);
    c.end = static_cast<char*>(mem) + kBlockBytes;
  }
  char* p = c.cur;
  c.cur += bytes;
  ++c.carved;
  *home = static_cast<uint32_t>(p - reinterpret_cast<char*>(c.block));
  return p;
}

void Uncarve(void* p, uint32_t home) {
  Block* b = reinterpret_cast<Block*>(static_cast<char*>(p) - home);
  Carver& c = tl_carver;
  if (tl_freeing == 0 || c.gone) {
    Drop(b, 1);
    return;
  }
  if (b != c.owed) {
    Settle(c);
    c.owed = b;
  }
  ++c.owed_count;
}

template <class B, class... A>
B* NewBox(A&&... args) {
  uint32_t home = 0;
  void* mem = Carve((sizeof(B) + 7) & ~size_t(7), &home);
  if (mem == nullptr) mem = ::operator new(sizeof(B));
  B* b;
  try {
    b = new (mem) B(std::forward<A>(args)...);
  } catch (...) {
    if (home != 0) {
      Uncarve(mem, home);
    } else {
      ::operator delete(mem);
    }
    throw;
  }
  b->home = home;
  return b;
}

void FreeBox(Box* b) {
  const uint32_t home = b->home & ~kTextInBlock;
  if (home != 0) {
    Uncarve(b, home);
  } else {
    ::operator delete(b);
  }
}

// Freeing a value frees what it holds, which frees what that holds, and so
// on: past this many nested lists and maps the rest is deferred to a list
// that the outermost free works off, so a deeply nested document is freed
// without a deep call stack.
constexpr int kDeepestFree = 16;
thread_local std::vector<std::pair<Kind, Box*>>* tl_deferred = nullptr;

}  // namespace

// What freeing a large tree waits on is memory: each box is first read
// when its turn comes, one after the other. So a list asks for its
// members' boxes some members ahead of their turn.
struct Freeing {
  static constexpr size_t kAhead = 8;

  static void Ahead(const Value& v) {
    if (v.boxed()) __builtin_prefetch(v.u_.p);
  }
  static void ListMembers(List& l) {
    Value* d = l.data();
    const size_t n = l.size();
    for (size_t i = 0; i < n && i < kAhead; ++i) Ahead(d[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) Ahead(d[i + kAhead]);
      Value gone(std::move(d[i]));
    }
  }
};

namespace {

void FreeContainer(Kind k, Box* b) {
  if (k == Kind::List) {
    auto* l = static_cast<ListBox*>(b);
    Freeing::ListMembers(l->l);
    l->~ListBox();
  } else {
    static_cast<MapBox*>(b)->~MapBox();
  }
  FreeBox(b);
}

void Free(Kind k, Box* b) {
  if (k == Kind::String) {
    if ((b->home & kTextInBlock) != 0) {
      auto* t = static_cast<TextBox*>(b);
      delete t->str.load(std::memory_order_acquire);
      t->~TextBox();
    } else {
      static_cast<StringBox*>(b)->~StringBox();
    }
    FreeBox(b);
    return;
  }
  if (tl_freeing >= kDeepestFree) {
    if (tl_deferred == nullptr) tl_deferred = new std::vector<std::pair<Kind, Box*>>();
    tl_deferred->emplace_back(k, b);
    return;
  }
  ++tl_freeing;
  FreeContainer(k, b);
  if (tl_freeing == 1 && tl_deferred != nullptr) {
    while (!tl_deferred->empty()) {
      auto [k2, b2] = tl_deferred->back();
      tl_deferred->pop_back();
      FreeContainer(k2, b2);
    }
    delete tl_deferred;
    tl_deferred = nullptr;
  }
  if (--tl_freeing == 0) Settle(tl_carver);
}

}  // namespace

void* AllocateNodeSlow(std::size_t total) {
  uint32_t home = 0;
  char* mem = static_cast<char*>(Carve(total, &home));
  if (mem == nullptr) mem = static_cast<char*>(::operator new(total));
  *reinterpret_cast<uint64_t*>(mem) = home;
  return mem + 8;
}

void FreeNodeSlow(char* mem, std::uint64_t home) noexcept {
  if (home != 0) {
    Uncarve(mem, static_cast<uint32_t>(home));
  } else {
    ::operator delete(mem);
  }
}

}  // namespace detail

BulkAllocation::BulkAllocation() {
  detail::Carver& c = detail::tl_carver;
  if (c.gone) return;
  (void)&detail::tl_reaper;  // registers the block's retirement at thread exit
  ++c.depth;
}

BulkAllocation::~BulkAllocation() {
  detail::Carver& c = detail::tl_carver;
  if (c.depth > 0) --c.depth;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Map: return "map";
  }
  return "unknown";
}

Value::Value(std::string s) : kind_(Kind::String) { u_.p = detail::NewBox<detail::StringBox>(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::String) {
  // In bulk, a text too long to sit inside a std::string goes into the
  // block as bytes: no heap allocation of its own.
  constexpr size_t kInline = 15;  // what std::string holds without the heap
  if (s.size() > kInline && detail::tl_carver.depth != 0 && !detail::tl_carver.gone) {
    uint32_t home = 0;
    void* mem = detail::Carve((sizeof(detail::TextBox) + s.size() + 7) & ~size_t(7), &home);
    if (mem != nullptr) {
      auto* t = new (mem) detail::TextBox();
      t->size = static_cast<uint32_t>(s.size());
      std::memcpy(const_cast<char*>(t->bytes()), s.data(), s.size());
      t->home = home | detail::kTextInBlock;
      u_.p = t;
      return;
    }
  }
  u_.p = detail::NewBox<detail::StringBox>(s);
}
Value::Value(List l) : kind_(Kind::List) { u_.p = detail::NewBox<detail::ListBox>(std::move(l)); }
Value::Value(Map m) : kind_(Kind::Map) { u_.p = detail::NewBox<detail::MapBox>(std::move(m)); }

void Value::Release() {
  // A sole owner needs no locked decrement: nobody else can take a
  // reference to the box meanwhile.
  if (u_.p->refs.load(std::memory_order_acquire) != 1 &&
      u_.p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  detail::Free(kind_, u_.p);
}

static_assert(sizeof(Value) == 16, "a Value is two words");

bool Value::as_bool() const {
  assert(kind_ == Kind::Bool);
  return u_.b;
}
int64_t Value::as_int() const {
  assert(kind_ == Kind::Int);
  return u_.i;
}
uint64_t Value::as_uint() const {
  assert(kind_ == Kind::Uint);
  return u_.u;
}
double Value::as_float() const {
  assert(kind_ == Kind::Float);
  return u_.f;
}
const std::string& Value::as_string() const {
  assert(kind_ == Kind::String);
  if ((u_.p->home & detail::kTextInBlock) == 0) return static_cast<const detail::StringBox*>(u_.p)->s;
  auto* t = static_cast<detail::TextBox*>(u_.p);
  std::string* made = t->str.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto fresh = std::make_unique<std::string>(t->bytes(), t->size);
  // Another thread may have made it meanwhile: the first one stays.
  if (t->str.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh.release();
  return *made;
}

std::string_view Value::as_string_view() const {
  assert(kind_ == Kind::String);
  if ((u_.p->home & detail::kTextInBlock) == 0) return static_cast<const detail::StringBox*>(u_.p)->s;
  auto* t = static_cast<const detail::TextBox*>(u_.p);
  return {t->bytes(), t->size};
}
const List& Value::as_list() const {
  assert(kind_ == Kind::List);
  return static_cast<const detail::ListBox*>(u_.p)->l;
}
const Map& Value::as_map() const {
  assert(kind_ == Kind::Map);
  return static_cast<const detail::MapBox*>(u_.p)->m;
}

List& Value::mutable_list() {
  assert(kind_ == Kind::List);
  if (u_.p->refs.load(std::memory_order_acquire) > 1) *this = Value(List(as_list()));
  return static_cast<detail::ListBox*>(u_.p)->l;
}

Map& Value::mutable_map() {
  assert(kind_ == Kind::Map);
  if (u_.p->refs.load(std::memory_order_acquire) > 1) *this = Value(Map(as_map()));
  return static_cast<detail::MapBox*>(u_.p)->m;
}

double Value::number() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(u_.i);
    case Kind::Uint: return static_cast<double>(u_.u);
    case Kind::Float: return u_.f;
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const Map& m = as_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

void Value::set(std::string key, Value v) {
  if (kind_ == Kind::Null) *this = MakeMap();
  assert(kind_ == Kind::Map);
  mutable_map().insert_or_assign(std::move(key), std::move(v));
}

void Value::push_back(Value v) {
  if (kind_ == Kind::Null) *this = MakeList();
  assert(kind_ == Kind::List);
  mutable_list().push_back(std::move(v));
}

size_t Value::size() const {
  switch (kind_) {
    case Kind::String: return as_string_view().size();
    case Kind::List: return as_list().size();
    case Kind::Map: return as_map().size();
    default: return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.u_.b == b.u_.b;
    case Kind::Int: return a.u_.i == b.u_.i;
    case Kind::Uint: return a.u_.u == b.u_.u;
    case Kind::Float: return a.u_.f == b.u_.f;
    case Kind::String: return a.u_.p == b.u_.p || a.as_string_view() == b.as_string_view();
    case Kind::List: return a.u_.p == b.u_.p || a.as_list() == b.as_list();
    case Kind::Map: return a.u_.p == b.u_.p || a.as_map() == b.as_map();
  }
  return false;
}

const Value* FindFold(const Map& m, std::string_view key) {
  if (auto it = m.find(key); it != m.end()) return &it->second;
  std::string folded = strutil::ToLowerUnicode(key);
  for (const auto& [k, v] : m) {
    if (strutil::ToLowerUnicode(k) == folded) return &v;
  }
  return nullptr;
}

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int() != 0;
    case Kind::Uint: return v.as_uint() != 0;
    case Kind::Float: return v.as_float() != 0;
    case Kind::String: return !v.as_string_view().empty();
    case Kind::List: return !v.as_list().empty();
    case Kind::Map: return !v.as_map().empty();
  }
  return false;
}

}  // namespace zeltra::value
