// A small SQL access layer shared by the suite's stores: typed arguments,
// buffered or stepped result rows, transactions, and the SQLite opener that
// fixes every store's connection settings (one connection, write-ahead log,
// busy time-out, foreign keys).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

struct sqlite3;

namespace zeltra::dbutil {

// "sql: no rows in result set": a single-row read found nothing.
extern const Error ErrNoRows;
// "sql: database is closed".
extern const Error ErrClosed;

struct Null {};
// Raw bytes (BLOB / BYTEA).
struct Blob {
  std::string bytes;
};
// A JSON document: TEXT in SQLite, JSONB in PostgreSQL.
struct Json {
  std::string text;
};
using Value = std::variant<Null, int64_t, double, bool, std::string, Blob, timeutil::Time, Json>;
using Args = std::vector<Value>;

// The current row of a result.
class Row {
 public:
  virtual ~Row() = default;
  virtual int Columns() const = 0;
  virtual bool IsNull(int col) const = 0;
  virtual int64_t Int(int col) const = 0;
  virtual double Float(int col) const = 0;
  // Non-zero integers are true.
  virtual bool Bool(int col) const = 0;
  // Text, the bytes of a blob, or the text of a JSON document.
  virtual std::string Text(int col) const = 0;
  // An instant column (PostgreSQL); SQLite stores instants as text.
  virtual timeutil::Time Time(int col) const = 0;
};

// A cursor: Next() before the first row; Err() after Next() returned false.
class Rows : public Row {
 public:
  virtual bool Next() = 0;
  virtual Error Err() const = 0;
};

class Querier {
 public:
  virtual ~Querier() = default;
  // Runs a statement; the number of rows it changed.
  virtual Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<std::unique_ptr<Rows>> Query(const context::Context& ctx, std::string_view sql,
                                              const Args& args = {}) = 0;
};

class Tx : public Querier {
 public:
  virtual Error Commit() = 0;
  // Does nothing after Commit.
  virtual Error Rollback() = 0;
};

class DB : public Querier {
 public:
  virtual Result<std::unique_ptr<Tx>> Begin(const context::Context& ctx) = 0;
  virtual Error Ping(const context::Context& ctx) = 0;
  virtual Error Close() = 0;
};

// Runs a query and positions on its first row; ErrNoRows when there is none.
Result<std::unique_ptr<Rows>> QueryRow(Querier& q, const context::Context& ctx, std::string_view sql,
                                       const Args& args = {});

// --- SQLite -----------------------------------------------------------------

struct config {
  std::chrono::nanoseconds busyTimeout = std::chrono::seconds(5);
  bool mustExist = false;
  // 0 leaves the file's permissions to SQLite and the umask.
  unsigned fileMode = 0;
};
using Option = std::function<void(config&)>;
// Sets the busy time-out unchanged (zero and negative pass through).
Option WithBusyTimeout(std::chrono::nanoseconds d);
// Opens an existing database only: a path that does not exist, or names an
// empty file, is refused instead of becoming a new database.
Option WithMustExist();
// For stores that hold private data: a missing database file is created
// with exactly these permission bits whatever the umask, and an existing
// one (with its -wal and -shm companions) that grants more loses the extra
// bits before SQLite reads it. SQLite gives the companions it creates the
// database file's permissions. A file whose mode cannot be changed is
// refused ("chmod <path>: <reason>"). No effect on ":memory:".
Option WithFileMode(unsigned mode);

// A SQLite database on exactly one connection. Operations from several
// threads take turns on it; an open cursor or transaction holds it.
class SQLiteDB : public DB {
 public:
  ~SQLiteDB() override;
  Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::unique_ptr<Rows>> Query(const context::Context& ctx, std::string_view sql,
                                      const Args& args = {}) override;
  Result<std::unique_ptr<Tx>> Begin(const context::Context& ctx) override;
  // A transaction that takes the write lock at its start (waiting for it
  // through the busy time-out), so nothing it reads can change before it
  // writes, whatever other processes do.
  Result<std::unique_ptr<Tx>> BeginImmediate(const context::Context& ctx);
  Error Ping(const context::Context& ctx) override;
  Error Close() override;

  struct Impl;

 private:
  friend Result<std::shared_ptr<SQLiteDB>> OpenSQLite(const std::string& path, std::vector<Option> options);
  SQLiteDB();
  Result<std::unique_ptr<Tx>> BeginWith(const context::Context& ctx, std::string_view begin);
  std::shared_ptr<Impl> impl_;
};

// Opens (creating the file, never its directory) with write-ahead logging,
// the busy time-out and foreign keys on. File names are never read as URIs.
// Something already at the path that is not a regular file (a directory,
// a device, a named pipe, which is never opened) or a non-empty file that
// does not begin with SQLite's header is refused before anything is
// written, so no journal, log or schema appears beside it.
// Errors: "open sqlite at %q: %w", "apply %q: %w", "ping sqlite at %q: %w".
Result<std::shared_ptr<SQLiteDB>> OpenSQLite(const std::string& path, std::vector<Option> options = {});

}  // namespace zeltra::dbutil
