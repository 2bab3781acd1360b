// SQLiteStore: the RollbackStore on a SQLite file, one row per record in
// the table gitops_rollbacks, written again after every transition. The
// file is private to its owner (created 0600, wider modes narrowed), as it
// may hold a token given on the command line.
//
// The file's header carries the store's mark ("ZGRB" as SQLite's
// application_id) and its schema version (user_version): 1 is the table
// without the config column, 2 adds it. A file made before versions were
// recorded is recognised by its table and columns and marked when it is
// first opened (pkg/dbutil/schema.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/gitops/rollback/rollback.h"
#include "pkg/dbutil/dbutil.h"

namespace zeltra::gitops::rollback {

class SQLiteStore final : public RollbackStore {
 public:
  errors::Result<std::optional<Rollback>> Get(const context::Context& ctx, const std::string& id) override;
  errors::Result<std::vector<Rollback>> List(const context::Context& ctx) override;
  // "rollback: store save: nil record or empty id" for an empty ID.
  Error Save(const context::Context& ctx, const Rollback& rb) override;
  // Closes the database; a store without one closes without error.
  Error Close();
  ~SQLiteStore() override;

 private:
  friend errors::Result<std::shared_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                                     std::vector<dbutil::Option> options);
  std::mutex mu_;
  std::shared_ptr<dbutil::SQLiteDB> db_;
};

// Opens (creating the schema, adding a missing config column) the store at
// `path`, a file or ":memory:". Errors: "rollback: open sqlite: %w",
// "rollback: apply schema: %w" (a file of a later schema version among
// them), "rollback: migrate config column: %w".
errors::Result<std::shared_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                            std::vector<dbutil::Option> options = {});

}  // namespace zeltra::gitops::rollback
