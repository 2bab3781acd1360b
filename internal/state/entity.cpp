/*
 * Turns the store's lists and maps into JSON text and back, and holds the component that gives
 * entity errors their name and sentinels. When writing, ToValue makes a null value of an absent
 * optional and marshalJSON encodes it. When reading, the unmarshal functions decode the text,
 * check its shape and only then replace the destination. encodeAnyMap and decodeAnyMap keep a
 * looser rule in which absent and empty share one text.
 */
#include "internal/state/entity.h"

#include "pkg/json/json.h"

namespace zeltra::state {

using textfmt::Errorf;

const dbutil::Component& StoreComponent() {
  // Built on the first call and kept for the rest of the run, so entities can hold on to the
  // reference.
  static const dbutil::Component c{.name = "state", .notFound = ErrNotFound, .duplicate = ErrDuplicateRecord};
  return c;
}

// --- codecs ----------------------------------------------------------------------------

Result<std::string> marshalJSON(const value::Value& v) {
  auto r = json::Encode(v);
  if (!r.ok()) return Errorf("state: marshal json: %w", r.error());
  return *r;
}

value::Value ToValue(const std::optional<std::vector<std::string>>& l) {
  // Absent becomes null but an empty list becomes [], which lets a reader tell the two apart.
  if (!l) return value::Value();
  value::List out;
  for (const auto& s : *l) out.emplace_back(s);
  return value::Value(std::move(out));
}

value::Value ToValue(const std::optional<StringMap>& m) {
  if (!m) return value::Value();
  value::Map out;
  for (const auto& [k, v] : *m) out.emplace(k, value::Value(v));
  return value::Value(std::move(out));
}

value::Value ToValue(const std::optional<value::Map>& m) {
  if (!m) return value::Value();
  return value::Value(*m);
}

namespace {

Result<value::Value> unmarshalValue(const std::string& text) {
  // Numbers come back as floats: a stored 1 is read as 1.0.
  auto v = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
  if (!v.ok()) return Errorf("state: unmarshal json: %w", v.error());
  return *v;
}

Error TypeError(const std::string& want, const value::Value& got) {
  return Errorf("state: unmarshal json: json: cannot unmarshal %s into a %s", std::string(value::KindName(got.kind())),
                want);
}

}  // namespace

Error unmarshalList(const std::string& text, std::optional<std::vector<std::string>>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_list()) return TypeError("list of strings", v);
  // Filled on the side and moved in at the end, so a bad element, as in [\"a\", 1], leaves *out as
  // it was.
  std::vector<std::string> l;
  for (const auto& e : v.as_list()) {
    if (!e.is_string()) return TypeError("string", e);
    l.push_back(e.as_string());
  }
  *out = std::move(l);
  return {};
}

Error unmarshalStringMap(const std::string& text, std::optional<StringMap>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_map()) return TypeError("map of strings", v);
  StringMap m;
  for (const auto& [k, e] : v.as_map()) {
    if (!e.is_string()) return TypeError("string", e);
    m.emplace(k, e.as_string());
  }
  *out = std::move(m);
  return {};
}

Error unmarshalAnyMap(const std::string& text, std::optional<value::Map>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_map()) return TypeError("map", v);
  *out = v.as_map();
  return {};
}

Result<std::string> encodeAnyMap(const std::optional<value::Map>& m) {
  if (!m || m->empty()) return std::string("{}");
  auto r = json::Encode(value::Value(*m));
  // Passed on without the \"state: marshal json\" prefix that marshalJSON adds.
  if (!r.ok()) return r.error();
  return *r;
}

Error decodeAnyMap(const std::string& text, std::optional<value::Map>* out) {
  // Clears first, unlike the unmarshal functions, so empty text and a failed decode both leave the
  // destination absent.
  out->reset();
  if (text.empty() || text == "{}") return {};
  auto v = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_map())
    return Error::New("json: cannot unmarshal " + std::string(value::KindName(v->kind())) + " into map");
  *out = v->as_map();
  return {};
}

Result<Time> ReadTime(const dbutil::Row& r, int c, bool pg) { return dbutil::ReadTime(r, c, pg, tsParseRequired); }

}  // namespace zeltra::state
