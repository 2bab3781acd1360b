/*
 * Compiles JSON Schema documents into a tree of nodes and checks values against it. A document is
 * first stored under a name with AddResource; Compile then builds its tree through CompileNode,
 * and Schema::Validate walks that tree alongside the value. Compilation stops at the first error,
 * while validation gathers the failures it meets and turns them into one error. Both walks extend
 * JSON Pointer paths as they descend, so messages can say where in the schema or the value they
 * apply. Only a subset of keywords is supported, and a keyword outside it is a compile error.
 */
#include "pkg/jsonschema/jsonschema.h"

#include <cmath>
#include <optional>
#include <set>

#include "pkg/json/json.h"
#include "pkg/regex/regex.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::jsonschema {

// Handed to Error::WithPayload when a value breaks the schema. The error for a schema that was
// never compiled does not carry it.
const Error ErrValidation = Error::New("jsonschema: validation failed");

namespace {

using value::Kind;
using value::Value;

// One bit per type, so that a list of allowed types is a single mask and a check is a single AND.
enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
};

const std::map<std::string, unsigned, std::less<>>& TypeNames() {
  // Allocated once and never freed, so the table stays usable while other static objects are being
  // destroyed. The two keyword sets below do the same.
  static const auto* m = new std::map<std::string, unsigned, std::less<>>{
      {"null", kNull},     {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
      {"string", kString}, {"array", kArray},     {"object", kObject},
  };
  return *m;
}

// Keywords that are accepted but have no effect on validation; format is among them, so a string
// is not checked against it.
const std::set<std::string, std::less<>>& AnnotationKeywords() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "$schema", "$id",      "$comment",   "title",    "description",     "default",          "examples",
      "deprecated", "readOnly", "writeOnly", "format", "contentEncoding", "contentMediaType", "contentSchema",
  };
  return *s;
}

// Each name here needs a branch in CompileNode. A name added without one would be accepted and
// then enforce nothing.
const std::set<std::string, std::less<>>& AssertionKeywords() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "type", "properties", "additionalProperties", "required", "enum", "minimum", "maximum", "pattern",
  };
  return *s;
}

// Escapes a key for use in a JSON Pointer, where / separates the steps: a/b~c becomes a~1b~0c.
// Working through the input once keeps the ~ of an inserted ~1 from being escaped again.
std::string EscapePointerToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Whether the number is integral, and its exact value when it fits.
bool IsIntegral(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
    case Kind::Uint: return true;
    case Kind::Float: return std::isfinite(v.as_float()) && std::floor(v.as_float()) == v.as_float();
    default: return false;
  }
}

// Exact ordering of two numbers whatever their representation.
int CompareNumbers(const Value& a, const Value& b) {
  // Whole numbers are compared as 128-bit integers, which hold the full int64 and uint64 ranges.
  // Int 9007199254740993 and Float 9007199254740992 therefore differ, though converting the first
  // to double would round it to the second.
  auto as_int128 = [](const Value& v, __int128* out) {
    if (v.is_int()) {
      *out = v.as_int();
      return true;
    }
    if (v.is_uint()) {
      *out = static_cast<__int128>(v.as_uint());
      return true;
    }
    double f = v.as_float();
    // 1.7e38 is just below 2^127 (about 1.7014e38), the limit of __int128; converting a larger
    // float would be undefined behaviour.
    if (IsIntegral(v) && std::fabs(f) < 1.7e38) {
      *out = static_cast<__int128>(f);
      return true;
    }
    return false;
  };
  __int128 x, y;
  if (as_int128(a, &x) && as_int128(b, &y)) return x < y ? -1 : (x > y ? 1 : 0);
  // Reached when at least one side has a fraction, is not finite or is too large for the integer
  // path, as when 2.5 is compared with 3.
  long double fa = a.is_float() ? a.as_float() : (a.is_int() ? static_cast<long double>(a.as_int())
                                                               : static_cast<long double>(a.as_uint()));
  long double fb = b.is_float() ? b.as_float() : (b.is_int() ? static_cast<long double>(b.as_int())
                                                               : static_cast<long double>(b.as_uint()));
  return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

// Encode refuses NaN and infinities, so those fall back to the general formatter and a failure
// message can still show the value.
std::string JSONText(const Value& v) {
  auto r = json::Encode(v);
  return r.ok() ? *r : textfmt::FormatValue(v);
}

// A whole number carries two bits whatever its representation: 3 and 3.0 both give 4 | 8 = 12,
// while 2.5 gives 8 and matches number but not integer.
unsigned TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return kNull;
    case Kind::Bool: return kBoolean;
    case Kind::Int:
    case Kind::Uint: return kInteger | kNumber;
    case Kind::Float: return IsIntegral(v) ? (kInteger | kNumber) : kNumber;
    case Kind::String: return kString;
    case Kind::List: return kArray;
    case Kind::Map: return kObject;
  }
  return 0;
}

// Gives the narrowest name for use in messages, so 3.0 is called integer although it also passes
// as number. It must split floats by the same test as TypeOf, or a message could contradict the
// check.
std::string TypeWord(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::Uint: return "integer";
    case Kind::Float: return IsIntegral(v) ? "integer" : "number";
    case Kind::String: return "string";
    case Kind::List: return "array";
    case Kind::Map: return "object";
  }
  return "unknown";
}

}  // namespace

bool JSONEqual(const Value& a, const Value& b) {
  // Numbers are handled before the kinds are compared, so that Int 1 equals Float 1.0, also inside
  // lists and maps.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::List: {
      const auto& la = a.as_list();
      const auto& lb = b.as_list();
      if (la.size() != lb.size()) return false;
      for (size_t i = 0; i < la.size(); ++i) {
        if (!JSONEqual(la[i], lb[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& ma = a.as_map();
      const auto& mb = b.as_map();
      // With equal sizes and unique keys, finding each key of one map in the other is enough; no
      // second pass in the other direction is needed.
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        auto it = mb.find(k);
        if (it == mb.end() || !JSONEqual(v, it->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool IsKnownKeyword(std::string_view keyword) {
  return AssertionKeywords().count(keyword) > 0 || AnnotationKeywords().count(keyword) > 0;
}

// A typical result is: at '/port': minimum: must be at least 1, got 0. Redaction replaces only the
// part after got; the location and the message are printed as they are.
std::string Failure::Text(bool redact) const {
  std::string s = "at '" + instance_location + "': " + keyword + ": " + message;
  if (!got.empty()) s += ", got " + (redact ? std::string("***") : got);
  return s;
}

// The compiled form of one schema or subschema. Children are held through pointers to const, so
// the tree is only read once built. An unset optional or a null pointer means the keyword was
// absent and places no limit.
struct Schema::Node {
  bool is_bool = false;
  // Read only when is_bool is set: true accepts any value and false refuses any.
  bool bool_value = true;
  std::optional<unsigned> types;
  std::string type_text;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> properties;
  std::shared_ptr<const Node> additional;
  std::vector<std::string> required;
  // An empty enum list still sets this field and then matches nothing, unlike an absent enum.
  std::optional<value::List> enum_values;
  std::optional<Value> minimum;
  std::optional<Value> maximum;
  std::optional<regex::Regex> pattern;

  void Validate(const Value& v, const std::string& inst, const std::string& kw, std::vector<Failure>* out) const;
};

// Appends to out and does not stop at the first failure, so one value can be reported for several
// keywords. inst is the path within the value and kw the path within the schema.
void Schema::Node::Validate(const Value& v, const std::string& inst, const std::string& kw,
                            std::vector<Failure>* out) const {
  if (is_bool) {
    if (!bool_value) out->push_back({inst, kw, "false", "no value is allowed", JSONText(v)});
    return;
  }
  // A wrong type does not end the checks. The later ones look at the value's own kind first, so a
  // string given where a number is due is not also compared with minimum; enum applies to each
  // kind.
  if (types && (TypeOf(v) & *types) == 0) {
    out->push_back({inst, kw + "/type", "type", "must be " + type_text + " (is " + TypeWord(v) + ")", ""});
  }
  if (enum_values) {
    bool found = false;
    for (const Value& e : *enum_values) {
      if (JSONEqual(e, v)) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string opts;
      for (const Value& e : *enum_values) opts += (opts.empty() ? "" : ", ") + JSONText(e);
      out->push_back({inst, kw + "/enum", "enum", "must be one of " + opts, JSONText(v)});
    }
  }
  if (v.is_number()) {
    if (minimum && CompareNumbers(v, *minimum) < 0) {
      out->push_back({inst, kw + "/minimum", "minimum", "must be at least " + JSONText(*minimum), JSONText(v)});
    }
    if (maximum && CompareNumbers(v, *maximum) > 0) {
      out->push_back({inst, kw + "/maximum", "maximum", "must be at most " + JSONText(*maximum), JSONText(v)});
    }
  }
  // The match is partial: a pattern without anchors may match anywhere in the string.
  if (v.is_string() && pattern && !pattern->PartialMatch(v.as_string())) {
    out->push_back({inst, kw + "/pattern", "pattern", "must match " + textfmt::Quote(pattern->pattern()), JSONText(v)});
  }
  if (v.is_map()) {
    const auto& m = v.as_map();
    for (const std::string& r : required) {
      if (m.find(r) == m.end()) {
        out->push_back({inst, kw + "/required", "required", "missing property " + textfmt::Quote(r), ""});
      }
    }
    for (const auto& [k, child] : m) {
      std::string child_inst = inst + "/" + EscapePointerToken(k);
      // A key listed in properties is checked by that schema alone; additional is consulted only
      // for the remaining keys.
      auto it = properties.find(k);
      if (it != properties.end()) {
        it->second->Validate(child, child_inst, kw + "/properties/" + EscapePointerToken(k), out);
      } else if (additional) {
        // A plain false is reported against the containing object and names the extra key, giving
        // one failure for each such key. Descending instead would give the general message that no
        // value is allowed.
        if (additional->is_bool && !additional->bool_value) {
          out->push_back({inst, kw + "/additionalProperties", "additionalProperties",
                          "property " + textfmt::Quote(k) + " is not allowed", ""});
        } else {
          additional->Validate(child, child_inst, kw + "/additionalProperties", out);
        }
      }
    }
  }
}

namespace {

Error CompileError(std::string_view url, const std::string& at, const std::string& reason) {
  return textfmt::Errorf("jsonschema: compile %s: at '%s': %s", url, at, reason);
}

// Builds the node for one schema and recurses into properties and additionalProperties. The path
// grows with each step, so an error reads like: at '/properties/port/type'. The first error is
// returned at once and the partly built node is dropped.
Result<std::shared_ptr<const Schema::Node>> CompileNode(std::string_view url, const Value& doc, const std::string& at,
                                                        int depth) {
  // The root has depth 0, so 257 nested levels are accepted and the next is refused, which bounds
  // the recursion here and in Validate.
  if (depth > 256) return CompileError(url, at, "schema nested too deeply");
  auto node = std::make_shared<Schema::Node>();
  if (doc.is_bool()) {
    node->is_bool = true;
    node->bool_value = doc.as_bool();
    return std::shared_ptr<const Schema::Node>(node);
  }
  if (!doc.is_map()) return CompileError(url, at, "a schema must be an object or a boolean");
  for (const auto& [kw, val] : doc.as_map()) {
    std::string here = at + "/" + EscapePointerToken(kw);
    if (AnnotationKeywords().count(kw)) continue;
    // Refusing unknown keywords keeps a schema from seeming to impose a rule that validation would
    // ignore.
    if (!AssertionKeywords().count(kw)) return CompileError(url, here, "unsupported keyword " + textfmt::Quote(kw));
    if (kw == "type") {
      std::vector<Value> names;
      if (val.is_string()) names.push_back(val);
      else if (val.is_list() && !val.as_list().empty()) names = val.as_list();
      else return CompileError(url, here, "type must be a type name or a non-empty array of type names");
      unsigned mask = 0;
      std::string text;
      for (const Value& n : names) {
        if (!n.is_string()) return CompileError(url, here, "type names must be strings");
        auto it = TypeNames().find(n.as_string());
        if (it == TypeNames().end()) return CompileError(url, here, "unknown type " + textfmt::Quote(n.as_string()));
        mask |= it->second;
        // The mask for number becomes 8 | 4 = 12. The mask for integer stays 4, so 2.5 with its
        // single bit 8 fails it and 3.0 passes.
        if (it->second == kNumber) mask |= kInteger;
        text += (text.empty() ? "" : " or ") + n.as_string();
      }
      node->types = mask;
      node->type_text = text;
    } else if (kw == "properties") {
      if (!val.is_map()) return CompileError(url, here, "properties must be an object");
      for (const auto& [name, sub] : val.as_map()) {
        ZELTRA_ASSIGN_OR_RETURN(auto child, CompileNode(url, sub, here + "/" + EscapePointerToken(name), depth + 1));
        node->properties.emplace(name, std::move(child));
      }
    } else if (kw == "additionalProperties") {
      ZELTRA_ASSIGN_OR_RETURN(node->additional, CompileNode(url, val, here, depth + 1));
    } else if (kw == "required") {
      if (!val.is_list()) return CompileError(url, here, "required must be an array of strings");
      std::set<std::string> seen;
      for (const Value& r : val.as_list()) {
        if (!r.is_string()) return CompileError(url, here, "required must be an array of strings");
        // insert reports whether the name was new; a repeated name is an error here, so validation
        // cannot report the same missing property twice.
        if (!seen.insert(r.as_string()).second) {
          return CompileError(url, here, "required lists " + textfmt::Quote(r.as_string()) + " twice");
        }
        node->required.push_back(r.as_string());
      }
    } else if (kw == "enum") {
      if (!val.is_list()) return CompileError(url, here, "enum must be an array");
      node->enum_values = val.as_list();
    } else if (kw == "minimum" || kw == "maximum") {
      if (!val.is_number()) return CompileError(url, here, kw + " must be a number");
      if (val.is_float() && !std::isfinite(val.as_float())) return CompileError(url, here, kw + " must be finite");
      (kw == "minimum" ? node->minimum : node->maximum) = val;
    } else if (kw == "pattern") {
      if (!val.is_string()) return CompileError(url, here, "pattern must be a string");
      // The pattern is compiled once here, so a malformed one fails the schema rather than each
      // later validation.
      auto re = regex::Regex::Compile(val.as_string());
      if (!re.ok()) return CompileError(url, here, "invalid pattern: " + re.error().Message());
      node->pattern = *re;
    }
  }
  return std::shared_ptr<const Schema::Node>(node);
}

}  // namespace

// Only the name is checked: it must not be empty or already taken, and an existing document is not
// replaced. Mistakes inside the document surface in Compile.
Error Compiler::AddResource(std::string url, value::Value document) {
  if (url.empty()) return Error::New("jsonschema: resource name is empty");
  if (resources_.count(url)) return textfmt::Errorf("jsonschema: resource %q already added", url);
  resources_.emplace(std::move(url), std::move(document));
  return {};
}

Result<Schema> Compiler::Compile(std::string_view url) const {
  auto it = resources_.find(url);
  if (it == resources_.end()) return textfmt::Errorf("jsonschema: compile %s: no such resource", url);
  // CompileNode skips $schema as an annotation, so its type is checked here, for the root document
  // only. The text itself is not compared with any known dialect.
  if (const Value* s = it->second.is_map() ? it->second.find("$schema") : nullptr) {
    if (!s->is_string()) return CompileError(url, "/$schema", "$schema must be a string");
  }
  Schema out;
  ZELTRA_ASSIGN_OR_RETURN(out.root_, CompileNode(url, it->second, "", 0));
  out.url_ = std::string(url);
  return out;
}

const std::string& Schema::url() const { return url_; }

Error Schema::Validate(const value::Value& v) const {
  // A Schema that did not come from a successful Compile has no root, and this returns an error
  // instead of following a null pointer.
  if (!root_) return Error::New("jsonschema: schema not compiled");
  std::vector<Failure> failures;
  // Both paths start empty, which is how JSON Pointer names the whole document; a failure at the
  // top reads at ''.
  root_->Validate(v, "", "", &failures);
  if (failures.empty()) return {};
  std::string text = "jsonschema: " + url_ + " validation failed:";
  // The text has to be complete before the next statement, which moves the failures into the
  // payload.
  for (const Failure& f : failures) text += "\n  - " + f.Text();
  return Error::WithPayload(std::move(text), ValidationError{url_, std::move(failures)}, ErrValidation);
}

}  // namespace zeltra::jsonschema
