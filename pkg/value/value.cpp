#include "pkg/value/value.h"

#include <cassert>

#include "pkg/strutil/strutil.h"

namespace zeltra::value {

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

Value::Value(std::string s) : kind_(Kind::String) { u_.p = new detail::StringBox(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::String) { u_.p = new detail::StringBox(s); }
Value::Value(List l) : kind_(Kind::List) { u_.p = new detail::ListBox(std::move(l)); }
Value::Value(Map m) : kind_(Kind::Map) { u_.p = new detail::MapBox(std::move(m)); }

void Value::Release() {
  // A sole owner needs no locked decrement: nobody else can take a
  // reference to the box meanwhile.
  if (u_.p->refs.load(std::memory_order_acquire) != 1 &&
      u_.p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  switch (kind_) {
    case Kind::String: delete static_cast<detail::StringBox*>(u_.p); break;
    case Kind::List: delete static_cast<detail::ListBox*>(u_.p); break;
    case Kind::Map: delete static_cast<detail::MapBox*>(u_.p); break;
    default: break;
  }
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
  return static_cast<const detail::StringBox*>(u_.p)->s;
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
  if (u_.p->refs.load(std::memory_order_acquire) > 1) *this = Value(as_list());
  return static_cast<detail::ListBox*>(u_.p)->l;
}

Map& Value::mutable_map() {
  assert(kind_ == Kind::Map);
  if (u_.p->refs.load(std::memory_order_acquire) > 1) *this = Value(as_map());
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
    case Kind::String: return as_string().size();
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
    case Kind::String: return a.u_.p == b.u_.p || a.as_string() == b.as_string();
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
    case Kind::String: return !v.as_string().empty();
    case Kind::List: return !v.as_list().empty();
    case Kind::Map: return !v.as_map().empty();
  }
  return false;
}

}  // namespace zeltra::value
