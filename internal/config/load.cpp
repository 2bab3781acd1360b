// Layered loading: defaults, file and environment become one tree of
// dynamic values, merged key by key, which is then decoded into a new record
// with weak conversions (text to numbers and booleans, one value to a list).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <type_traits>

#include "internal/config/config.h"
#include "pkg/duration/duration.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/stackguard/stackguard.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which is what
// the loop in EnvLayer stops at.
extern char** environ;

namespace zeltra::config {

namespace {

using value::Value;

// These three traits choose the branch at compile time in the generic Encode and Decode: list,
// optional, map, or else a record that has a Fields method.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Matches maps with string keys alone, because tree keys are strings. A map with another key type
// would fall through to the record branch and fail to compile for want of Fields.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// --- record → tree ------------------------------------------------------------

Value Encode(const std::string& v) { return Value(v); }
Value Encode(int64_t v) { return Value(static_cast<long long>(v)); }
Value Encode(bool v) { return Value(v); }
Value Encode(double v) { return Value(v); }
// Stored as a bare count, which Decode for Duration reads back as the same number of nanoseconds,
// so a default passes through the tree unchanged.
Value Encode(Duration v) { return Value(static_cast<long long>(v.count())); }
Value Encode(const timeutil::Time& v) { return Value(v.FormatRFC3339Nano()); }

// Declared ahead of Encoder so that its call to Encode can find the template for nested lists,
// maps and records. Without this, ordinary name lookup there would see just the scalar overloads
// above.
template <class T>
Value Encode(const T& v);

// Visitor handed to a record's Fields method, which calls it with a key and a reference for each
// field it lists. Nested records recurse through Encode, each with an Encoder of its own, so the
// tree mirrors the nesting of the records.
struct Encoder {
  Value map = Value::MakeMap();
  template <class F>
  void operator()(const char* key, F& field) {
    map.set(key, Encode(field));
  }
};

// Handles the shapes the scalar overloads don't take. A field type that is neither a scalar above
// nor one of the three containers must provide Fields, or this won't compile.
template <class T>
Value Encode(const T& v) {
  if constexpr (IsVector<T>::value) {
    Value list = Value::MakeList();
    for (const auto& e : v) list.push_back(Encode(e));
    return list;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : Value();
  } else if constexpr (IsMap<T>::value) {
    Value m = Value::MakeMap();
    for (const auto& [k, e] : v) m.set(k, Encode(e));
    return m;
  } else {
    Encoder enc;
    // One Fields method serves both directions, and decoding needs to write through it, so it
    // takes a mutable record. Casting const away is sound here because Encoder just reads the
    // fields.
    const_cast<T&>(v).Fields(enc);
    return enc.map;
  }
}

// --- tree → record --------------------------------------------------------------

// Go's names of the decoded kinds, as decoding errors show them.
std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case value::Kind::Null: return "invalid";
    case value::Kind::Bool: return "bool";
    case value::Kind::Int: return "int";
    case value::Kind::Uint: return "uint64";
    case value::Kind::Float: return "float64";
    case value::Kind::String: return "string";
    case value::Kind::List: return "slice";
    case value::Kind::Map: return "map";
  }
  return "invalid";
}

// Lists and maps are shown as "..." so that a misplaced section doesn't spill its whole content
// into the message.
Error Unconvertible(const std::string& path, const char* want, const Value& v) {
  return Error::New("'" + path + "' expected type '" + want + "', got unconvertible type '" + textfmt::TypeName(v) +
                    "', value: '" + (v.is_list() || v.is_map() ? std::string("...") : textfmt::FormatValue(v)) + "'");
}

Error ExpectedMap(const std::string& path, const Value& v) {
  return Error::New("'" + path + "' expected a map, got '" + KindOf(v) + "'");
}

// Go's text of a float, as decoding errors show it ("1e+23", "NaN", "+Inf").
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return textfmt::FormatFloat(f, 'g', -1);
}

// A configuration holds finite numbers only: NaN would pass every range
// check unnoticed, and an infinity cannot be converted.
Error NotFinite(const std::string& path, double f) {
  return Error::New("'" + path + "' expected a finite number, got " + FloatText(f));
}

Error Decode(const Value& v, const std::string& path, std::string& out) {
  switch (v.kind()) {
    case value::Kind::Null: out.clear(); return {};
    case value::Kind::String: out = v.as_string(); return {};
    case value::Kind::Bool: out = v.as_bool() ? "1" : "0"; return {};
    case value::Kind::Int: out = std::to_string(v.as_int()); return {};
    case value::Kind::Uint: out = std::to_string(v.as_uint()); return {};
    case value::Kind::Float: out = textfmt::FormatFloat(v.as_float(), 'f', -1); return {};
    default:
      // The value is never shown: the field may hold a secret.
      return Error::New("'" + path + "' expected type 'string', got unconvertible type '" + textfmt::TypeName(v) + "'");
  }
}

// Takes a sign, a base prefix and underscores between digits: "1_000" gives 1000, "-0x10" gives
// -16. Empty text counts as zero, so a variable set to nothing yields 0 and not an error. On
// error, out is left untouched.
Error ParseIntText(const std::string& path, const std::string& s, int64_t& out) {
  if (s.empty()) {
    out = 0;
    return {};
  }
  std::string_view t = s;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A leading zero selects the base: "0x1F" is 31, "0b101" is 5, and both "0o17" and "017" are 15.
  // "08" is a syntax error, since 8 isn't an octal digit. A lone "0" is too short for this branch
  // and stays decimal.
  if (t.size() > 1 && t[0] == '0') {
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (b == 'x') base = 16, t.remove_prefix(2);
    else if (b == 'o') base = 8, t.remove_prefix(2);
    else if (b == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  auto syntax = [&] {
    return Error::New("cannot parse '" + path + "' as int: strconv.ParseInt: parsing " + textfmt::Quote(s) +
                      ": invalid syntax");
  };
  // Catches text with nothing left after the sign or prefix, such as "-" or "0x".
  if (t.empty()) return syntax();
  __int128 v = 0;
  bool range = false;
  for (char c : t) {
    if (c == '_') continue;
    // Letters map to 10 through 35 and other characters to 99, so the single comparison with the
    // base below rejects both digits too large for it and stray characters.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                          : 99;
    if (d >= base) return syntax();
    v = v * base + d;
    // Overflow doesn't return at once, so a bad character further on is still reported as a syntax
    // error. Resetting v keeps the accumulator within 128 bits however many digits follow. The
    // limit is one above the maximum because -9223372036854775808 has that magnitude; the sign is
    // applied afterwards and the exact range checked then.
    if (v > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) range = true, v = 0;
  }
  if (neg) v = -v;
  if (range || v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
    return Error::New("cannot parse '" + path + "' as int: strconv.ParseInt: parsing " + textfmt::Quote(s) +
                      ": value out of range");
  out = static_cast<int64_t>(v);
  return {};
}

Error Decode(const Value& v, const std::string& path, int64_t& out) {
  switch (v.kind()) {
    case value::Kind::Null: out = 0; return {};
    case value::Kind::Int: out = v.as_int(); return {};
    case value::Kind::Uint:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Error::New("cannot parse '" + path + "', " + std::to_string(v.as_uint()) + " overflows int");
      out = static_cast<int64_t>(v.as_uint());
      return {};
    case value::Kind::Float: {
      // The fraction is cut off; a value the integer cannot hold is an
      // error, checked before the conversion (which would be undefined).
      double f = v.as_float();
      if (!std::isfinite(f)) return NotFinite(path, f);
      // The bounds are plus and minus 2^63, which a double holds exactly, while the int64 maximum
      // would round up to 2^63. Hence >= on the upper side, and < on the lower, where -2^63 itself
      // still fits.
      if (f >= 9223372036854775808.0 || f < -9223372036854775808.0)
        return Error::New("cannot parse '" + path + "', " + FloatText(f) + " overflows int");
      out = static_cast<int64_t>(f);
      return {};
    }
    case value::Kind::Bool: out = v.as_bool() ? 1 : 0; return {};
    case value::Kind::String: return ParseIntText(path, v.as_string(), out);
    default: return Unconvertible(path, "int", v);
  }
}

Error Decode(const Value& v, const std::string& path, bool& out) {
  switch (v.kind()) {
    case value::Kind::Null: out = false; return {};
    case value::Kind::Bool: out = v.as_bool(); return {};
    case value::Kind::Int: out = v.as_int() != 0; return {};
    case value::Kind::Uint: out = v.as_uint() != 0; return {};
    case value::Kind::Float: out = v.as_float() != 0; return {};
    case value::Kind::String: {
      const std::string& s = v.as_string();
      // Text must match one of these spellings exactly: "False" passes, "fALSE" or "no" is an
      // error. Empty text is false, in line with the zero that empty text gives for numbers.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return {};
      }
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return {};
      }
      return Error::New("cannot parse '" + path + "' as bool: strconv.ParseBool: parsing " + textfmt::Quote(s) +
                        ": invalid syntax");
    }
    default: return Unconvertible(path, "bool", v);
  }
}

Error Decode(const Value& v, const std::string& path, double& out) {
  switch (v.kind()) {
    case value::Kind::Null: out = 0; return {};
    case value::Kind::Int:
    case value::Kind::Uint: out = v.number(); return {};
    case value::Kind::Float:
      if (!std::isfinite(v.as_float())) return NotFinite(path, v.as_float());
      out = v.as_float();
      return {};
    case value::Kind::Bool: out = v.as_bool() ? 1 : 0; return {};
    case value::Kind::String: {
      const std::string& s = v.as_string();
      if (s.empty()) {
        out = 0;
        return {};
      }
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod also reads hexadecimal floats such as "0x1p4" and skips leading white space. Both
      // are refused here, along with trailing text, which shows as end stopping short of the
      // string's length.
      bool hexish = s.find_first_of("xXpP") != std::string::npos;
      if (end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])) || hexish)
        return Error::New("cannot parse '" + path + "' as float: strconv.ParseFloat: parsing " + textfmt::Quote(s) +
                          ": invalid syntax");
      // strtod returns infinity both for "inf" and for a number too large, such as "1e999".
      // Without a letter i in the text it must be the second case, reported as out of range; a
      // spelled-out infinity or "nan" falls to the finite check below.
      if (std::isinf(d) && s.find_first_of("iI") == std::string::npos)
        return Error::New("cannot parse '" + path + "' as float: strconv.ParseFloat: parsing " + textfmt::Quote(s) +
                          ": value out of range");
      if (!std::isfinite(d)) return NotFinite(path, d);
      out = d;
      return {};
    }
    default: return Unconvertible(path, "float64", v);
  }
}

Error Decode(const Value& v, const std::string& path, Duration& out) {
  switch (v.kind()) {
    case value::Kind::Null: out = Duration(0); return {};
    case value::Kind::String: {
      // Text goes to the duration parser as it is, so the bare-number rule below applies to typed
      // numbers and not to digits in a string. Environment values arrive as strings and therefore
      // take this path.
      auto d = duration::Parse(v.as_string());
      if (!d.ok()) return Error::WithCauses("error decoding '" + path + "': " + d.error().Message(), {d.error()});
      out = *d;
      return {};
    }
    default: {
      // A bare number is a count of nanoseconds.
      int64_t n = 0;
      // Reuses the integer conversion with its rules: 1.9 becomes 1 nanosecond, true becomes 1,
      // and a list or map fails with a message that names "int".
      ZELTRA_TRY(Decode(v, path, n));
      out = Duration(n);
      return {};
    }
  }
}

Error Decode(const Value& v, const std::string& path, timeutil::Time& out) {
  if (v.is_null()) {
    out = timeutil::Time();
    return {};
  }
  if (!v.is_string()) return Unconvertible(path, "time.Time", v);
  auto t = timeutil::ParseRFC3339(v.as_string());
  if (!t.ok()) return Error::WithCauses("error decoding '" + path + "': " + t.error().Message(), {t.error()});
  out = *t;
  return {};
}

// Declared before Decoder for the same lookup reason as Encode: its call must see the template for
// nested types.
template <class T>
Error Decode(const Value& v, const std::string& path, T& out);

// Finds a field's entry: its own key, else the first key equal but for case.
const Value* FindKey(const Value& map, const char* key) {
  if (const Value* exact = map.find(key)) return exact;
  std::string_view k = key;
  for (const auto& [name, val] : map.as_map()) {
    if (strutil::EqualFold(name, k)) return &val;
  }
  return nullptr;
}

// Visitor for the reading direction, passed to Fields. The first error sticks and turns the
// remaining calls into no-ops, since Fields itself has no way to stop early. A field without an
// entry keeps its value, and entries that match no field are ignored without an error. It holds
// references, so it must not outlive the Decode call that builds it.
struct Decoder {
  const Value& map;
  const std::string& path;
  Error err;
  template <class F>
  void operator()(const char* key, F& field) {
    if (err) return;
    const Value* v = FindKey(map, key);
    if (!v) return;
    // Builds the dotted path used in messages: key "b" inside path "a" gives "a.b", while at the
    // top level the key stands alone.
    err = Decode(*v, path.empty() ? std::string(key) : path + "." + key, field);
  }
};

// Starts from a cleared or fresh target in each branch, so nothing from an earlier value survives.
// An error inside a list or map can leave it partly filled, so callers should discard the result
// when this fails.
template <class T>
Error Decode(const Value& v, const std::string& path, T& out) {
  if constexpr (IsVector<T>::value) {
    out.clear();
    if (v.is_null()) return {};
    // An empty mapping is taken as an empty list, and not as a list of one empty element.
    if (v.is_map() && v.size() == 0) return {};
    if (!v.is_list()) {
      // A single value where a list belongs is a list of one.
      typename T::value_type one{};
      ZELTRA_TRY(Decode(v, path + "[0]", one));
      out.push_back(std::move(one));
      return {};
    }
    const auto& list = v.as_list();
    for (size_t i = 0; i < list.size(); ++i) {
      typename T::value_type e{};
      ZELTRA_TRY(Decode(list[i], path + "[" + std::to_string(i) + "]", e));
      out.push_back(std::move(e));
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    // Null alone means absent. Empty text for an optional integer gives a present 0.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    ZELTRA_TRY(Decode(v, path, inner));
    out = std::move(inner);
    return {};
  } else if constexpr (IsMap<T>::value) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_map()) return ExpectedMap(path, v);
    for (const auto& [k, e] : v.as_map()) {
      typename T::mapped_type m{};
      ZELTRA_TRY(Decode(e, path + "[" + k + "]", m));
      out.emplace(k, std::move(m));
    }
    return {};
  } else {
    // Fields missing from the mapping, or a record that is null as a whole, end up with the values
    // T{} gives them, not with those of defaultConfig.
    out = T{};
    if (v.is_null()) return {};
    if (!v.is_map()) return ExpectedMap(path, v);
    Decoder dec{v, path, {}};
    out.Fields(dec);
    return dec.err;
  }
}

// --- layers ----------------------------------------------------------------------

// Later layers win: mappings merge key by key, anything else replaces.
void Merge(Value& dst, const Value& src) {
  if (!dst.is_map() || !src.is_map()) {
    dst = src;
    return;
  }
  for (const auto& [k, v] : src.as_map()) {
    const Value* have = dst.find(k);
    if (have && have->is_map() && v.is_map()) {
      // find gives read-only access, so the nested mapping is copied, merged and stored back under
      // its key.
      Value merged = *have;
      Merge(merged, v);
      dst.set(k, std::move(merged));
    } else {
      dst.set(k, v);
    }
  }
}

// Creates the mappings on the way to the leaf and keeps what siblings have stored already. The
// path must have at least one piece. A non-mapping met on the way is replaced by a mapping, so of
// ZELTRA_A and ZELTRA_A_B the one later in the environment wins.
void SetPath(Value& root, const std::vector<std::string>& path, Value leaf) {
  if (path.size() == 1) {
    root.set(path[0], std::move(leaf));
    return;
  }
  const Value* have = root.find(path[0]);
  Value child = have && have->is_map() ? *have : Value::MakeMap();
  SetPath(child, std::vector<std::string>(path.begin() + 1, path.end()), std::move(leaf));
  root.set(path[0], std::move(child));
}

// Every value stays text here; the record's field types decide the conversion later. Building a
// separate tree lets these settings be merged over the file like any other layer.
Value EnvLayer() {
  Value tree = Value::MakeMap();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.rfind("ZELTRA_", 0) != 0) continue;
    size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    std::string key = envKeyMapper(name);
    // A variable named just "ZELTRA_" leaves no key, and SetPath needs a piece to store under.
    if (key.empty()) continue;
    std::vector<std::string_view> pieces = strutil::Split(key, ".");
    // The pieces are views into key, so they are copied into strings of their own for SetPath.
    std::vector<std::string> path(pieces.begin(), pieces.end());
    SetPath(tree, path, Value(std::string(val)));
  }
  return tree;
}

}  // namespace

// ZELTRA_LOG_LEVEL becomes "log.level". Each underscore left after the prefix marks a new level.
std::string envKeyMapper(std::string_view name) {
  std::string out = strutil::ToLower(strutil::TrimPrefix(name, "ZELTRA_"));
  std::replace(out.begin(), out.end(), '_', '.');
  return out;
}

namespace {

// Reading the file recurses once per level of its nesting (the YAML reader
// takes documents nested 10000 levels deep), and so does freeing what was
// read. Loading runs on a stack known to hold that, whatever thread asks:
// a few hundred KiB in an optimised build, several times that with
// sanitizers; the rest of the reservation is never touched.
constexpr size_t kLoadStack = 16 << 20;

Result<Config> LoadHere(std::string_view path) {
  // The defaults form the bottom layer as a complete tree, so a key that neither the file nor the
  // environment sets is still found when decoding.
  Value tree = Encode(defaultConfig());
  if (!path.empty()) {
    auto fail = [&](const Error& e) {
      return Error::WithCauses("load yaml " + textfmt::Quote(path) + ": " + e.Message(), {e});
    };
    auto text = yaml::ReadFile(pathutil::Clean(path));
    if (!text.ok()) return fail(text.error());
    auto doc = yaml::DecodeValue(*text);
    if (!doc.ok()) return fail(doc.error());
    // An empty document reads as null and leaves the defaults alone. Merging it would replace the
    // whole tree, as would a list or scalar, hence the mapping check that follows.
    if (!doc->is_null()) {
      if (!doc->is_map())
        return fail(Error::New("yaml: top level of the file must be a mapping, got " + textfmt::TypeName(*doc)));
      Merge(tree, *doc);
    }
  }
  // Merged after the file so that the environment wins. A variable that names a whole section puts
  // text where a mapping belongs, and decoding then fails with "expected a map".
  Merge(tree, EnvLayer());
  Config cfg;
  if (Error e = Decode(tree, "", cfg)) return Error::WithCauses("unmarshal: " + e.Message(), {e});
  // Runs last, on the decoded record, so the checks see the combined result and not a single
  // layer.
  if (Error e = cfg.Validate()) return Error::WithCauses("validate: " + e.Message(), {e});
  return cfg;
}

}  // namespace

// The lambda refers to the caller's path, which stays valid because the result is returned only
// once Run has finished the call.
Result<Config> Load(std::string_view path) {
  return stackguard::Run(kLoadStack, [&] { return LoadHere(path); });
}

}  // namespace zeltra::config
