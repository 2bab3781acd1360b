/*
 * Turns filter values into a WHERE clause: a method appends condition text to conds_ and any value
 * to args_, and Sql() joins the texts with AND. The marks are positional, so args_ has to keep the
 * order in which the marks appear in the joined text. That is why one call adds both, and why a
 * skipped condition leaves both lists alone. pg_ picks the PostgreSQL or the SQLite form where
 * their JSON operators differ.
 */
#include "pkg/dbutil/where.h"

#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/value/value.h"

namespace zeltra::dbutil {

using timeutil::Time;

Where& Where::Key(SqlText col, Value v) {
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
  // PostgreSQL rejects an empty IN (), so no values means no condition rather than no rows.
  if (values.empty()) return *this;
  for (const auto& v : values) args_.push_back(v);
  return Add(col.str() + " IN (" + Placeholders(values.size(), pg_ ? ", " : ",") + ")");
}

Where& Where::Range(SqlText col, Time since, Time until) { return Compare(col, ">=", since).Compare(col, "<=", until); }

Where& Where::HalfOpen(SqlText col, Time since, Time until) {
  // Adjacent windows that share a bound don't both count a row lying on it.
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
  // The strict comparison keeps the cursor's own row out of the next page.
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
  // Key env with value prod gives %"env":"prod"%, and without a value %"env":%. The opening quote
  // stops env from matching the end of a longer key such as myenv.
  args_.push_back(value.empty() ? "%\"" + key + "\":%" : "%\"" + key + "\":\"" + value + "\"%");
  return Add(col.str() + " LIKE ?");
}

Where& Where::Members(SqlText col, const std::map<std::string, std::string>& members) {
  for (const auto& [k, v] : members) {
    // The key is bound, and in SQLite quoted inside the JSON path, so a
    // key with path syntax names a flat member on both engines.
    Add(pg_ ? col.str() + "->>? = ?" : "json_extract(" + col.str() + ", '$.\"' || ? || '\"') = ?");
    // Key before value, the order of the two marks in either form.
    args_.push_back(k);
    args_.push_back(v);
  }
  return *this;
}

std::string Where::Sql() const { return conds_.empty() ? "" : " WHERE " + strutil::Join(conds_, " AND "); }

}  // namespace zeltra::dbutil
