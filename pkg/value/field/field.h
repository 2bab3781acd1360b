// Typed fields of a value::Map (a step's settings, a declaration's
// parameters): a text, a flag, an integer, a list or map of texts, a
// duration, each required or optional, with errors that name the key and
// say what was wrong.
//
// Two families of callers word those errors differently, and users see
// both, so the reader takes its wording:
//
//   Wording::Setting(sentinel)  the error wraps the sentinel, the key quoted:
//                               `…: "url" is required`,
//                               `…: "args"[2] must be a string, got int`
//   Wording::Param()            the key first, bare:
//                               `mode: expected string, got int`,
//                               `groups[2]: expected string, got int`
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::value::field {

// What a reader found wrong with a field.
struct Problem {
  enum class Kind {
    Missing,    // a required key is absent
    WrongType,  // the value is not of the type wanted
    WrongItem,  // an element of a list, or a value of a map, is not of the type wanted
    Empty,      // a required text is empty
    Invalid,    // the value does not parse (Cause says why)
  };
  Kind What = Kind::Missing;
  std::string_view Key;
  // "string", "bool", "integer", "list", "map" (WrongItem: the element's
  // type), or what an Invalid value should have been ("duration").
  std::string_view Want;
  // The offending value or element (WrongType, WrongItem).
  const Value* Got = nullptr;
  // WrongItem: the element's index in a list, or its key in a map.
  std::optional<size_t> Index;
  std::optional<std::string_view> MapKey;
  Error Cause;  // Invalid
};

class Wording {
 public:
  // "%w: %q is required", "%w: %q must be a string, got %T" (likewise "an
  // integer", "a bool"), "%w: %q must be a list", "%w: %q must be a map",
  // "%w: %q[%d] must be a string, got %T", "%w: %q[%q] must be a string,
  // got %T", "%w: %q must not be empty", "%w: %q is not a valid <what>: %v".
  static Wording Setting(Error sentinel);
  // "%s is required", "%s: expected string, got %T" (likewise bool, integer,
  // list, map), "%s[%d]: expected string, got %T", "%s[%q]: expected string,
  // got %T", "%s: empty", and "%s: %w" around what made a value invalid.
  static Wording Param();

  Error Word(const Problem& p) const;

 private:
  enum class Style { Setting, Param };
  Wording(Style style, Error sentinel) : style_(style), sentinel_(std::move(sentinel)) {}
  Style style_;
  Error sentinel_;
};

// Reads fields of one map, which must outlive the reader. A required field
// that is absent, and a present one of another type, fail; the optional
// readers give nothing for an absent key. A null value counts as present
// (and is of no type wanted).
class Reader {
 public:
  Reader(const Map& m, Wording wording) : m_(m), wording_(std::move(wording)) {}

  // The value under `key`, or null.
  const Value* Find(std::string_view key) const;

  Result<std::string> String(std::string_view key) const;
  // String, and Empty for "".
  Result<std::string> NonEmptyString(std::string_view key) const;

  Result<std::optional<std::string>> OptString(std::string_view key) const;
  Result<std::optional<bool>> OptBool(std::string_view key) const;
  // An integer within the signed 64-bit range, or a floating-point number
  // truncated toward zero (within that range).
  Result<std::optional<int64_t>> OptInteger(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> OptStringList(std::string_view key) const;
  Result<std::optional<std::map<std::string, std::string>>> OptStringMap(std::string_view key) const;
  // A duration text (pkg/duration). A value that is not a text, or an
  // empty text, counts as absent.
  Result<std::optional<std::chrono::nanoseconds>> OptDuration(std::string_view key) const;
  // The value through `parse` (a callable taking const Value& and
  // returning Result<T>); its error is the Cause of an Invalid problem
  // about `want`.
  template <class T, class Parse>
  Result<std::optional<T>> OptParse(std::string_view key, std::string_view want, const Parse& parse) const {
    const Value* v = Find(key);
    if (!v) return std::optional<T>();
    Result<T> r = parse(*v);
    if (!r.ok()) return Refuse({.What = Problem::Kind::Invalid, .Key = key, .Want = want, .Cause = r.error()});
    return std::optional<T>(std::move(r).value());
  }

  // Lenient readers: a value of another type counts as absent.
  std::string TextOr(std::string_view key, std::string def) const;
  bool BoolOr(std::string_view key, bool def) const;

 private:
  Error Refuse(const Problem& p) const { return wording_.Word(p); }

  const Map& m_;
  Wording wording_;
};

}  // namespace zeltra::value::field
