/*
 * Builds small SQL clauses as text; the ORDER BY and LIMIT/OFFSET ones start with a space so they
 * can be appended straight to a statement.
 */
#include "pkg/dbutil/sqltext.h"

namespace zeltra::dbutil {

std::string Placeholders(size_t n, const std::string& sep) {
  std::string out;
  // The separator precedes every mark but the first; n = 0 gives empty text.
  for (size_t i = 0; i < n; ++i) out += i ? sep + "?" : "?";
  return out;
}

std::string OrderByClause(const std::string& col, bool desc, const std::string& def) {
  if (col.empty()) return " ORDER BY " + def + " DESC";
  return " ORDER BY " + col + (desc ? " DESC" : " ASC");
}

std::string LimitOffsetClause(int64_t limit, int64_t offset) {
  std::string out;
  if (limit > 0) {
    out += " LIMIT " + std::to_string(limit);
  } else if (offset > 0) {
    out += " LIMIT 2147483647";
  }
  if (offset > 0) out += " OFFSET " + std::to_string(offset);
  return out;
}

}  // namespace zeltra::dbutil
