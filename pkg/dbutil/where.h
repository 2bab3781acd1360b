// The conditions of a query, built from declared column names and bound
// values (see entity.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dbutil/dbutil.h"
#include "pkg/dbutil/sqltext.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::dbutil {

// The conditions of a query, joined with AND. A condition whose value is
// unset (empty text, empty list, zero instant, absent flag) is left out, so
// filter fields map onto it one to one; Key always applies.
class Where {
 public:
  explicit Where(bool pg) : pg_(pg) {}

  // col = value, whatever the value.
  Where& Key(SqlText col, Value v);
  Where& Eq(SqlText col, const std::string& v);
  // col = flag, when the flag is known.
  Where& Flag(SqlText col, const std::optional<bool>& v);
  Where& In(SqlText col, const std::vector<std::string>& values);
  // Instants from `since` through `until`, both included.
  Where& Range(SqlText col, timeutil::Time since, timeutil::Time until);
  // Instants from `since` up to, not including, `until`.
  Where& HalfOpen(SqlText col, timeutil::Time since, timeutil::Time until);
  // col <op> instant, for one bound of its own (op: "<", "<=", ">", ">=").
  Where& Compare(SqlText col, SqlText op, timeutil::Time t);
  // Text beginning with `prefix` (LIKE: SQLite ignores ASCII case, and % and
  // _ inside the prefix match like wildcards).
  Where& Prefix(SqlText col, const std::string& prefix);
  // Keyset paging: rows past the cursor in the listing's direction.
  Where& Cursor(const std::string& cursor, bool descending, SqlText col = "id");
  // A fixed condition without a value, applied when `on`.
  Where& If(bool on, SqlText cond);
  // One label of a JSON string map: with a value, key and value match; with
  // none, the key is present. PostgreSQL tests JSON containment (the
  // document built by the JSON encoder) or a top-level key; SQLite matches
  // the pattern inside the stored text (a substring match that ignores
  // ASCII case and where % and _ are wildcards).
  Where& Label(SqlText col, const std::string& key, const std::string& value);
  // Every member of `members` is present with that value in a JSON string
  // map. The key is bound, so a key with path syntax names one flat member.
  Where& Members(SqlText col, const std::map<std::string, std::string>& members);

  // " WHERE " and the conditions, or nothing.
  std::string Sql() const;
  const dbutil::Args& Args() const { return args_; }
  bool pg() const { return pg_; }

 private:
  Where& Add(std::string cond) {
    conds_.push_back(std::move(cond));
    return *this;
  }
  bool pg_;
  std::vector<std::string> conds_;
  dbutil::Args args_;
};

}  // namespace zeltra::dbutil
