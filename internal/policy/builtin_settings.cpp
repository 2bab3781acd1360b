/*
 * Decodes a policy document and reads single settings from it with a check of their JSON type.
 * Decode keeps the top-level object; String, Strings and Number look up their key through Find,
 * treat an absent or null setting as not given, and name the key and the kind found when the type
 * is wrong.
 */
#include "internal/policy/builtin_settings.h"

#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

std::string_view JSONKind(const value::Value& v) { return v.is_list() ? "list" : json::KindName(v); }

Result<RuleSettings> RuleSettings::Decode(std::string_view code) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value doc, json::Decode(code, {.numbers_as_float = true}));
  RuleSettings s;
  // A document that is just null counts as one without settings.
  if (doc.is_null()) return s;
  if (!doc.is_map()) return Errorf("want a JSON object, got %s", JSONKind(doc));
  s.doc_ = doc.as_map();
  return s;
}

const value::Value* RuleSettings::Find(std::string_view key) const { return value::FindFold(doc_, key); }

Result<std::string> RuleSettings::String(std::string_view key, std::string def) const {
  const value::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_string()) return Errorf("setting %q: want a string, got %s", key, JSONKind(*v));
  // An empty string counts as not given, so "field": "" in a deny-privileged policy still reads
  // "privileged".
  if (v->as_string().empty()) return def;
  return v->as_string();
}

Result<std::vector<std::string>> RuleSettings::Strings(std::string_view key) const {
  const value::Value* v = Find(key);
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_list()) return Errorf("setting %q: want a list of strings, got %s", key, JSONKind(*v));
  for (size_t i = 0; i < v->as_list().size(); ++i) {
    const value::Value& e = v->as_list()[i];
    // A null element is kept as an empty string, so ["a", null] yields two entries.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.as_string());
    } else {
      return Errorf("setting %q: element %d: want a string, got %s", key, i, JSONKind(e));
    }
  }
  return out;
}

Result<double> RuleSettings::Number(std::string_view key, double def) const {
  const value::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_number()) return Errorf("setting %q: want a number, got %s", key, JSONKind(*v));
  return v->number();
}

}  // namespace zeltra::policy
