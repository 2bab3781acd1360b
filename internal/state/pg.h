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
  friend Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts);
  PgDB();
  std::shared_ptr<Impl> impl_;
};

// Checks the connection string; no connection is made yet.
Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts = {});

// Rewrites "?" placeholders (outside quotes) as "$1", "$2", ...; "??" is a
// literal "?" (the jsonb key-exists operator).
std::string NumberPlaceholders(std::string_view sql);

}  // namespace zeltra::state
