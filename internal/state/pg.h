// PostgreSQL connections through libpq behind the dbutil SQL layer: a pool
// with open/idle bounds and a lifetime, binary parameters with explicit
// types, cancellation through the context, and errors that never carry the
// connection password or a DETAIL line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/dbutil/dbutil.h"

namespace zeltra::state {

// What a server error said; found with errors::As<PgError>.
struct PgError {
  std::string sqlstate;
  std::string constraint;
};

struct PgPoolOptions {
  int maxOpen = 25;
  int maxIdle = 5;
  std::chrono::nanoseconds maxLife{0};
};

class PgDB : public dbutil::DB {
 public:
  ~PgDB() override;
  Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const dbutil::Args& args = {}) override;
  Result<std::unique_ptr<dbutil::Rows>> Query(const context::Context& ctx, std::string_view sql,
                                              const dbutil::Args& args = {}) override;
  Result<std::unique_ptr<dbutil::Tx>> Begin(const context::Context& ctx) override;
  Error Ping(const context::Context& ctx) override;
  Error Close() override;

  struct Impl;

 private:
  friend Result<std::vector<unsigned>> CopyColumnTypes(dbutil::Querier& q, const context::Context& ctx,
                                                       const std::string& table, const std::string& columns);
  friend Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts);
  PgDB();
  std::shared_ptr<Impl> impl_;
};

// Checks the connection string; no connection is made yet.
Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts = {});

// "copy: ..." errors that come before anything reached the server: a
// value the column's type cannot take in binary form, or a database or
// transaction that is not PostgreSQL's. The rows can still go one by one.
extern const Error ErrCopyUnsupported;

// Binary COPY, in steps that can be spread out: the type of each column
// of `columns` (the column list as written in SQL, "id, name") in `table`,
// read on a PgDB or one of its transactions; rows encoded for those types,
// one value per column each, so a value a column cannot take fails with
// ErrCopyUnsupported; and the encoded rows sent on a transaction.
// SendCopy returns once every row is on its way, while the server still
// works through them, and CopyResult waits for its answer: the number of
// rows copied, or the server's refusal of a row, which fails the whole
// COPY and leaves the transaction aborted. Until the answer is read the
// context can still cancel the COPY; any other statement on the
// transaction first waits for the answer (and drops it).
Result<std::vector<unsigned>> CopyColumnTypes(dbutil::Querier& q, const context::Context& ctx,
                                              const std::string& table, const std::string& columns);
Result<std::string> EncodeCopy(const std::vector<unsigned>& types, const std::vector<const dbutil::Args*>& rows);
Error SendCopy(dbutil::Tx& tx, const context::Context& ctx, const std::string& table, const std::string& columns,
               const std::string& encoded);
Result<int64_t> CopyResult(dbutil::Tx& tx);

// All of it at once on a transaction.
Result<int64_t> CopyRows(dbutil::Tx& tx, const context::Context& ctx, const std::string& table,
                         const std::string& columns, const std::vector<const dbutil::Args*>& rows);

// Rewrites "?" placeholders (outside quotes) as "$1", "$2", ...; "??" is a
// literal "?" (the jsonb key-exists operator).
std::string NumberPlaceholders(std::string_view sql);

}  // namespace zeltra::state
