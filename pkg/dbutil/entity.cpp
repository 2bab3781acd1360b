/*
 * Turns the outcome of inserts, updates and deletes into the store's own errors, and inserts many
 * rows as one unit. ExecByKey runs a statement and passes its count to RowsAffected. InsertRows
 * batches in the engine's way and hands failed statements to WrapInsert, which uses IsDuplicateKey
 * to choose between the store's error and the driver's.
 */
#include "pkg/dbutil/entity.h"

namespace zeltra::dbutil {

using textfmt::Errorf;

bool IsDuplicateKey(const Error& err) {
  if (!err) return false;
  const auto& m = err.Message();
  // The search is case-sensitive, so both spellings are needed.
  return m.find("UNIQUE constraint") != std::string::npos || m.find("unique constraint") != std::string::npos;
}

Error Component::RowsAffected(const Result<int64_t>& r) const {
  if (!r.ok()) return Errorf("%s: rows affected: %w", name, r.error());
  if (*r == 0) return NotFound();
  return {};
}

Error Component::WrapInsert(const std::string& prefix, const Error& err, bool translate) const {
  // The driver's text is dropped here; %w keeps the duplicate error recognisable with Is.
  if (translate && duplicate && IsDuplicateKey(err)) return Errorf("%s%w", prefix, duplicate);
  return Errorf("%s%w", prefix, err);
}

Error Component::CheckSortColumn(const std::string& column, const std::vector<std::string>& allowed) const {
  // Empty means that the caller named no column, which leaves the default order.
  if (column.empty()) return {};
  for (const auto& a : allowed) {
    if (a == column) return {};
  }
  return Errorf("%s: sort column %q not allowed; allowed: [%s]", name, column, strutil::Join(allowed, " "));
}

Error Component::ExecByKey(Querier& q, const context::Context& ctx, const std::string& op, const std::string& sql,
                           const Args& args) const {
  auto r = q.Exec(ctx, sql, args);
  if (!r.ok()) return Errorf("%s: %s: %w", name, op, r.error());
  return RowsAffected(r);
}

Error Component::InsertRows(DB& db, const context::Context& ctx, bool pg, const std::string& op,
                            const std::string& head, const std::string& tuple, size_t n,
                            const std::function<Result<Args>(size_t)>& argsOf, bool translateDuplicates) const {
  if (pg) {
    std::vector<std::string> tuples;
    Args args;
    for (size_t i = 0; i < n; ++i) {
      ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
      for (auto& v : a) args.push_back(std::move(v));
      tuples.push_back(tuple);
    }
    // Values must follow the marks row by row: three rows of "(?, ?)" need six arguments.
    auto r = db.Exec(ctx, head + strutil::Join(tuples, ", "), args);
    if (!r.ok()) return WrapInsert(name + ": " + op + ": ", r.error(), translateDuplicates);
    return {};
  }
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return Errorf("%s: %s begin: %w", name, op, tx.error());
  for (size_t i = 0; i < n; ++i) {
    // Returning from inside the loop skips Commit, so rows already inserted are not kept.
    ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
    auto r = (*tx)->Exec(ctx, head + tuple, a);
    if (!r.ok()) return WrapInsert(textfmt::Sprintf("%s: %s [%d]: ", name, op, i), r.error(), translateDuplicates);
  }
  if (Error e = (*tx)->Commit()) return Errorf("%s: %s commit: %w", name, op, e);
  return {};
}

}  // namespace zeltra::dbutil
