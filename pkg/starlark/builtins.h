// Helpers shared by the files of built-in functions and methods.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

// Binds a built-in call's arguments; names ending in "?" are optional and
// leave their output untouched when absent.
void Unpack(const Args& a, const char* fn, std::initializer_list<const char*> names,
            std::initializer_list<Value*> outs);

inline void NoKw(const Args& a, const char* fn) {
  if (a.nkw) Throw(std::string(fn) + ": unexpected keyword arguments");
}

inline const std::string& Str(const Value& v, const char* fn, const char* what) {
  if (!v.IsString())
    Throw(std::string(fn) + ": for parameter " + what + ": got " + std::string(TypeNameOf(v)) + ", want string");
  return v.as<StringObj>()->str;
}

inline int64_t IntArg(const Value& v, const char* fn, const char* what) {
  if (!v.IsInt())
    Throw(std::string(fn) + ": for parameter " + what + ": got " + std::string(TypeNameOf(v)) + ", want int");
  return v.i();
}

// Resolves optional start/end arguments against a sequence of n.
inline void Bounds(const Value& start, const Value& end, size_t n, size_t* lo, size_t* hi, const char* fn) {
  int64_t sn = static_cast<int64_t>(n);
  auto norm = [&](const Value& v, int64_t dflt, const char* what) {
    if (v.IsUnbound() || v.IsNone()) return dflt;
    int64_t i = IntArg(v, fn, what);
    if (i < 0) i += sn;
    return std::clamp<int64_t>(i, 0, sn);
  };
  *lo = static_cast<size_t>(norm(start, 0, "start"));
  *hi = static_cast<size_t>(norm(end, sn, "end"));
}

inline const std::string& RecvStr(const Value& r) { return r.as<StringObj>()->str; }

inline Value Bool(bool b) { return Value::Bool(b); }

// Adds the entries of dict(...) / d.update(...) arguments to d.
void UpdateDict(DictObj* d, const Args& a, const char* fn);

// The methods of a built-in type, by name.
struct MethodEntry {
  const char* name;
  NativeFn fn;
};
std::span<const MethodEntry> StringMethods();
std::span<const MethodEntry> ListMethods();
std::span<const MethodEntry> DictMethods();
std::span<const MethodEntry> SetMethods();

// The two methods that accept keyword arguments.
Value S_format(Thread& th, const Value& recv, const Args& a, const char* fn);
Value D_update(Thread& th, const Value& recv, const Args& a, const char* fn);

}  // namespace zeltra::starlark
