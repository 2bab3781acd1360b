/*
 * Reads typed fields out of a map and words the refusal when one does not fit. A Reader method
 * looks its key up with Find, checks the type of the value and copies it out, or fills in a
 * Problem that Refuse hands to Wording::Word. Word alone decides the text, so the readers stay the
 * same for both styles of message.
 */
#include "pkg/value/field/field.h"

#include <cmath>

#include "pkg/duration/duration.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::value::field {

using textfmt::Errorf;
using Kind = Problem::Kind;

namespace {

// "a string", "an integer".
std::string WithArticle(std::string_view noun) {
  // Only the first letter is looked at, and only in lower case: "integer" gives "an integer",
  // "list" gives "a list". An empty noun gets "a ".
  const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(noun);
}

}  // namespace

Wording Wording::Setting(Error sentinel) { return Wording(Style::Setting, std::move(sentinel)); }

// The sentinel stays an empty Error, since Word does not read it in this style.
Wording Wording::Param() { return Wording(Style::Param, Error()); }

// Got must be set for WrongItem, and for WrongType except where a Setting names a list or map,
// because it is dereferenced for %T.
Error Wording::Word(const Problem& p) const {
  if (style_ == Style::Setting) {
    const Error& s = sentinel_;
    switch (p.What) {
      case Kind::Missing: return Errorf("%w: %q is required", s, p.Key);
      case Kind::WrongType:
        // A container is named without the type found, as users have
        // always read it.
        if (p.Want == "list" || p.Want == "map") return Errorf("%w: %q must be %s", s, p.Key, WithArticle(p.Want));
        return Errorf("%w: %q must be %s, got %T", s, p.Key, WithArticle(p.Want), *p.Got);
      case Kind::WrongItem:
        // MapKey decides between the two forms: with it the item is named by key, without it by
        // index, as in "args"[2].
        if (p.MapKey) return Errorf("%w: %q[%q] must be %s, got %T", s, p.Key, *p.MapKey, WithArticle(p.Want), *p.Got);
        return Errorf("%w: %q[%d] must be %s, got %T", s, p.Key, p.Index.value_or(0), WithArticle(p.Want), *p.Got);
      case Kind::Empty: return Errorf("%w: %q must not be empty", s, p.Key);
      // The sentinel takes the %w here and the cause goes in with %v; in the Param style, which
      // has no sentinel, the cause takes the %w.
      case Kind::Invalid: return Errorf("%w: %q is not a valid %s: %v", s, p.Key, p.Want, p.Cause);
    }
  }
  switch (p.What) {
    case Kind::Missing: return Errorf("%s is required", p.Key);
    case Kind::WrongType: return Errorf("%s: expected %s, got %T", p.Key, p.Want, *p.Got);
    case Kind::WrongItem:
      if (p.MapKey) return Errorf("%s[%q]: expected %s, got %T", p.Key, *p.MapKey, p.Want, *p.Got);
      return Errorf("%s[%d]: expected %s, got %T", p.Key, p.Index.value_or(0), p.Want, *p.Got);
    case Kind::Empty: return Errorf("%s: empty", p.Key);
    case Kind::Invalid: return Errorf("%s: %w", p.Key, p.Cause);
  }
  // Reached only if What holds a value outside the enum.
  return Errorf("%s: invalid", p.Key);
}

// The pointer refers into the map itself, so inserting into or erasing from that map makes it
// invalid.
const Value* Reader::Find(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

Result<std::string> Reader::String(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return Refuse({.What = Kind::Missing, .Key = key});
  if (!v->is_string()) return Refuse({.What = Kind::WrongType, .Key = key, .Want = "string", .Got = v});
  return v->as_string();
}

Result<std::string> Reader::NonEmptyString(std::string_view key) const {
  // A refusal from String is passed on unchanged, so an absent key is reported as Missing and not
  // as Empty.
  ZELTRA_ASSIGN_OR_RETURN(std::string s, String(key));
  if (s.empty()) return Refuse({.What = Kind::Empty, .Key = key});
  return s;
}

Result<std::optional<std::string>> Reader::OptString(std::string_view key) const {
  const Value* v = Find(key);
  // An absent key is a success holding an empty optional, which callers can tell from both an
  // error and an empty text.
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Refuse({.What = Kind::WrongType, .Key = key, .Want = "string", .Got = v});
  return std::optional<std::string>(v->as_string());
}

Result<std::optional<bool>> Reader::OptBool(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_bool()) return Refuse({.What = Kind::WrongType, .Key = key, .Want = "bool", .Got = v});
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<int64_t>> Reader::OptInteger(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return std::optional<int64_t>();
  if (v->is_int()) return std::optional<int64_t>(v->as_int());
  if (v->is_float()) {
    // Truncating comes before the range check, so 200.9 gives 200 and -3.7 gives -3. The upper
    // bound is strict because 2^63 is a double but does not fit int64_t, and converting an
    // out-of-range double is undefined. NaN fails both comparisons and falls through to the
    // refusal.
    double f = std::trunc(v->as_float());
    // Beyond the 64-bit range (or NaN) there is no integer to take.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0)
      return std::optional<int64_t>(static_cast<int64_t>(f));
  }
  return Refuse({.What = Kind::WrongType, .Key = key, .Want = "integer", .Got = v});
}

Result<std::optional<std::vector<std::string>>> Reader::OptStringList(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_list()) return Refuse({.What = Kind::WrongType, .Key = key, .Want = "list", .Got = v});
  const List& l = v->as_list();
  std::vector<std::string> out;
  out.reserve(l.size());
  // Walks by index because the refusal names the position. The first bad element ends the read,
  // and no partial list is returned.
  for (size_t i = 0; i < l.size(); ++i) {
    if (!l[i].is_string()) {
      return Refuse({.What = Kind::WrongItem, .Key = key, .Want = "string", .Got = &l[i], .Index = i});
    }
    out.push_back(l[i].as_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<std::map<std::string, std::string>>> Reader::OptStringMap(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return std::optional<std::map<std::string, std::string>>();
  if (!v->is_map()) return Refuse({.What = Kind::WrongType, .Key = key, .Want = "map", .Got = v});
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->as_map()) {
    if (!e.is_string()) {
      // Got and MapKey point into the map's entry, which is still alive while Refuse builds the
      // error.
      return Refuse({.What = Kind::WrongItem, .Key = key, .Want = "string", .Got = &e, .MapKey = k});
    }
    out.emplace(k, e.as_string());
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

Result<std::optional<std::chrono::nanoseconds>> Reader::OptDuration(std::string_view key) const {
  const Value* v = Find(key);
  // Unlike the other optional readers, this one takes a null or a number as absent; only a
  // non-empty text that does not parse is refused.
  if (!v || !v->is_string() || v->as_string_view().empty()) return std::optional<std::chrono::nanoseconds>();
  auto d = duration::Parse(v->as_string_view());
  if (!d.ok()) return Refuse({.What = Kind::Invalid, .Key = key, .Want = "duration", .Cause = d.error()});
  return std::optional<std::chrono::nanoseconds>(*d);
}

std::string Reader::TextOr(std::string_view key, std::string def) const {
  const Value* v = Find(key);
  // A present but empty text is returned as it is; def stands in only for an absent key or another
  // type.
  return v && v->is_string() ? v->as_string() : std::move(def);
}

bool Reader::BoolOr(std::string_view key, bool def) const {
  const Value* v = Find(key);
  return v && v->is_bool() ? v->as_bool() : def;
}

}  // namespace zeltra::value::field
