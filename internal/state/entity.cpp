#include "internal/state/entity.h"

#include "pkg/json/json.h"

namespace zeltra::state {

using dbutil::Args;
using textfmt::Errorf;

std::string Placeholders(size_t n, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? sep + "?" : "?";
  return out;
}

// --- codecs ----------------------------------------------------------------------------

Result<std::string> marshalJSON(const value::Value& v) {
  auto r = json::Encode(v);
  if (!r.ok()) return Errorf("state: marshal json: %w", r.error());
  return *r;
}

value::Value ToValue(const std::optional<std::vector<std::string>>& l) {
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
  if (!r.ok()) return r.error();
  return *r;
}

Error decodeAnyMap(const std::string& text, std::optional<value::Map>* out) {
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

Result<Time> ReadTime(const dbutil::Row& r, int c, bool pg) {
  if (pg) return r.Time(c);
  return tsParseRequired(r.Text(c));
}

Result<Time> ReadOptTime(const dbutil::Row& r, int c, bool pg) {
  if (r.IsNull(c)) return Time();
  return ReadTime(r, c, pg);
}

// --- conditions ------------------------------------------------------------------------

Where& Where::Key(SqlText col, dbutil::Value v) {
  args_.push_back(std::move(v));
  return Add(col.str() + " = ?");
}

Where& Where::Eq(SqlText col, const std::string& v) {
  if (v.empty()) return *this;
  args_.push_back(v);
  return Add(col.str() + " = ?");
}

Where& Where::Flag(SqlText col, const std::optional<bool>& v) {
  if (!v) return *this;
  args_.push_back(*v);
  return Add(col.str() + " = ?");
}

Where& Where::In(SqlText col, const std::vector<std::string>& values) {
  if (values.empty()) return *this;
  for (const auto& v : values) args_.push_back(v);
  return Add(col.str() + " IN (" + Placeholders(values.size(), pg_ ? ", " : ",") + ")");
}

Where& Where::Range(SqlText col, Time since, Time until) { return Compare(col, ">=", since).Compare(col, "<=", until); }

Where& Where::HalfOpen(SqlText col, Time since, Time until) {
  return Compare(col, ">=", since).Compare(col, "<", until);
}

Where& Where::Compare(SqlText col, SqlText op, Time t) {
  if (t.IsZero()) return *this;
  args_.push_back(t.UTC());
  return Add(col.str() + " " + op.str() + " ?");
}

Where& Where::Prefix(SqlText col, const std::string& prefix) {
  if (prefix.empty()) return *this;
  args_.push_back(prefix + "%");
  return Add(col.str() + " LIKE ?");
}

Where& Where::Cursor(const std::string& cursor, bool descending, SqlText col) {
  if (cursor.empty()) return *this;
  args_.push_back(cursor);
  return Add(col.str() + (descending ? " < ?" : " > ?"));
}

Where& Where::If(bool on, SqlText cond) {
  if (!on) return *this;
  return Add(cond.str());
}

Where& Where::Label(SqlText col, const std::string& key, const std::string& value) {
  if (key.empty()) return *this;
  if (pg_) {
    if (value.empty()) {
      args_.push_back(key);
      return Add(col.str() + " ?? ?");  // "??" is the jsonb key-exists operator
    }
    // The containment document is built by the JSON encoder, so a key or
    // value can never change the document's shape.
    value::Map m;
    m.emplace(key, value::Value(value));
    args_.push_back(json::Encode(value::Value(std::move(m))).value_or("{}"));
    return Add(col.str() + " @> ?::jsonb");
  }
  args_.push_back(value.empty() ? "%\"" + key + "\":%" : "%\"" + key + "\":\"" + value + "\"%");
  return Add(col.str() + " LIKE ?");
}

Where& Where::Members(SqlText col, const StringMap& members) {
  for (const auto& [k, v] : members) {
    // The key is bound, and in SQLite quoted inside the JSON path, so a
    // key with path syntax names a flat member on both engines.
    Add(pg_ ? col.str() + "->>? = ?" : "json_extract(" + col.str() + ", '$.\"' || ? || '\"') = ?");
    args_.push_back(k);
    args_.push_back(v);
  }
  return *this;
}

std::string Where::Sql() const { return conds_.empty() ? "" : " WHERE " + Join(conds_, " AND "); }

// --- reading and writing ---------------------------------------------------------------

Error affectsRow(const Result<int64_t>& r) {
  if (!r.ok()) return Errorf("state: rows affected: %w", r.error());
  if (*r == 0) return ErrNotFound;
  return {};
}

Error translateSQLError(const Error& err) {
  if (err.Is(dbutil::ErrNoRows)) return ErrNotFound;
  return err;
}

Error WrapInsert(const std::string& prefix, const Error& err, bool translate) {
  if (translate && isDuplicateKeyError(err)) return Errorf("%s%w", prefix, ErrDuplicateRecord);
  return Errorf("%s%w", prefix, err);
}

Error InsertRows(dbutil::DB& db, const Ctx& ctx, bool pg, const std::string& op, const std::string& head,
                 const std::string& tuple, size_t n, const std::function<Result<Args>(size_t)>& argsOf,
                 bool translateDuplicates) {
  if (pg) {
    std::vector<std::string> tuples;
    Args args;
    for (size_t i = 0; i < n; ++i) {
      ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
      for (auto& v : a) args.push_back(std::move(v));
      tuples.push_back(tuple);
    }
    auto r = db.Exec(ctx, head + Join(tuples, ", "), args);
    if (!r.ok()) return WrapInsert("state: " + op + ": ", r.error(), translateDuplicates);
    return {};
  }
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return Errorf("state: %s begin: %w", op, tx.error());
  for (size_t i = 0; i < n; ++i) {
    ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
    auto r = (*tx)->Exec(ctx, head + tuple, a);
    if (!r.ok()) return WrapInsert(textfmt::Sprintf("state: %s [%d]: ", op, i), r.error(), translateDuplicates);
  }
  if (Error e = (*tx)->Commit()) return Errorf("state: %s commit: %w", op, e);
  return {};
}

}  // namespace zeltra::state
