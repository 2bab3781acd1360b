#include "pkg/dbutil/dbutil.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::dbutil {

const Error ErrNoRows = Error::New("sql: no rows in result set");
const Error ErrClosed = Error::New("sql: database is closed");

// The result already stands on its first row: read the columns without calling Next, which would
// move past it. The connection stays locked until the returned Rows is destroyed.
Result<std::unique_ptr<Rows>> QueryRow(Querier& q, const context::Context& ctx, std::string_view sql,
                                       const Args& args) {
  ZELTRA_ASSIGN_OR_RETURN(auto rows, q.Query(ctx, sql, args));
  if (!rows->Next()) {
    // Next returns false both at the end and on a failure, so the error is looked at before the
    // result is called empty.
    if (Error err = rows->Err()) return err;
    return ErrNoRows;
  }
  return rows;
}

Option WithBusyTimeout(std::chrono::nanoseconds d) {
  return [d](config& c) { c.busyTimeout = d; };
}

Option WithMustExist() {
  return [](config& c) { c.mustExist = true; };
}

Option WithFileMode(unsigned mode) {
  // Keeps the permission bits only: 04600 becomes 0600. A result of 0 makes OpenSQLite leave the
  // file's mode alone.
  return [mode](config& c) { c.fileMode = mode & 0777; };
}

struct SQLiteDB::Impl {
  // Recursive because a transaction holds it while its own Exec and Query lock it again. It is
  // owned by a thread, so Rows and Tx must end on the thread that made them.
  std::recursive_mutex mu;
  // Null until OpenSQLite sets it and again after Close; read it only with `mu` held.
  sqlite3* db = nullptr;
};

namespace {

// Creates the file with `mode` when it is missing (and creating is allowed)
// and takes any permission bit outside `mode` away from it and its
// companions when it exists.
Error PrepareFileMode(const std::string& path, unsigned mode, bool create) {
  if (create) {
    // O_EXCL makes creation all or nothing: either this call made the file and may set its exact
    // mode, or it fails with EEXIST and the loop below handles the existing file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // open() applied the umask; the mode asked for is exact.
      int rc = ::fchmod(fd, mode);
      // Saved now because close may overwrite errno.
      int err = errno;
      ::close(fd);
      if (rc != 0) return textfmt::Errorf("chmod %s: %s", path, std::strerror(err));
      return {};
    }
    if (errno != EEXIST) return textfmt::Errorf("create %s: %s", path, std::strerror(errno));
  }
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    // Through a descriptor of the file itself: a link or a FIFO in its place
    // is left to SQLite to refuse, never followed or waited on here.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    // Usually a companion that doesn't exist yet; a file that can't be opened is skipped, not
    // reported.
    if (fd < 0) continue;
    struct stat st;
    Error err;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      mode_t perm = st.st_mode & 07777;
      // Only takes bits away. With mode 0600, a file at 0644 has 044 outside it and becomes 0600,
      // while one at 0400 has none and stays as it is.
      if ((perm & ~static_cast<mode_t>(mode)) != 0 && ::fchmod(fd, perm & mode) != 0) {
        err = textfmt::Errorf("chmod %s: %s", p, std::strerror(errno));
      }
    }
    ::close(fd);
    if (err) return err;
  }
  return {};
}

// Call it straight after the failing call: the message belongs to the connection, and later calls
// on it may replace it. Without a handle the text comes from `rc` alone.
Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The extended code tells constraint kinds apart; keep the library's
  // wording, which callers match ("UNIQUE constraint failed").
  return Error::New(msg);
}

// While a statement runs, a cancelled context interrupts it at the next
// virtual-machine step batch.
struct ProgressGuard {
  // SQLite calls the handler about every 1000 virtual-machine instructions; a non-zero answer
  // makes the step fail with SQLITE_INTERRUPT. The handler is given the address of the caller's
  // context, which must outlive the guard. The const_cast only satisfies the void* parameter; the
  // callback reads it as const again.
  ProgressGuard(sqlite3* db, const context::Context& ctx) : db_(db), ctx_(ctx) {
    sqlite3_progress_handler(
        db_, 1000, [](void* p) -> int { return static_cast<const context::Context*>(p)->Done() ? 1 : 0; },
        const_cast<context::Context*>(&ctx_));
  }
  // The handler belongs to the connection, not the statement, so leaving it set would have later
  // statements poll a context that may be gone.
  ~ProgressGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  sqlite3* db_;
  const context::Context& ctx_;
};

Error Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  int n = sqlite3_bind_parameter_count(st);
  // SQLite treats an unbound parameter as NULL, so a missing argument would otherwise go
  // unnoticed.
  if (n != static_cast<int>(args.size())) {
    return Error::New(textfmt::Sprintf("sql: expected %d arguments, got %d", n, static_cast<int>(args.size())));
  }
  for (int i = 0; i < n; ++i) {
    const Value& v = args[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<Null>(v)) {
      // Parameters count from 1, arguments from 0.
      rc = sqlite3_bind_null(st, i + 1);
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, i + 1, *iv);
    } else if (auto* fv = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, i + 1, *fv);
    } else if (auto* bv = std::get_if<bool>(&v)) {
      // SQLite has no boolean type; the flag is kept as 1 or 0, and SqliteRows::Bool reads
      // non-zero as true.
      rc = sqlite3_bind_int64(st, i + 1, *bv ? 1 : 0);
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT has SQLite copy the bytes. Rows are stepped after Query has returned,
      // when the caller's arguments may be gone, and the formatted time below lives only inside
      // its branch.
      rc = sqlite3_bind_text64(st, i + 1, sv->data(), sv->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* blob = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(st, i + 1, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
    } else if (auto* tv = std::get_if<timeutil::Time>(&v)) {
      std::string text = tv->UTC().FormatRFC3339Nano();
      rc = sqlite3_bind_text64(st, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* jv = std::get_if<Json>(&v)) {
      rc = sqlite3_bind_text64(st, i + 1, jv->text.data(), jv->text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqliteError(db, rc);
  }
  return {};
}

class SqliteRows final : public Rows {
 public:
  SqliteRows(std::shared_ptr<SQLiteDB::Impl> impl, sqlite3_stmt* st, const context::Context& ctx)
      : impl_(std::move(impl)), lock_(impl_->mu), st_(st), ctx_(ctx) {}
  // Runs before the members are destroyed, so the statement is finalized with the mutex still
  // held.
  ~SqliteRows() override { sqlite3_finalize(st_); }
  bool Next() override {
    // Stepping a finished statement again would start it over, so the end is remembered.
    if (done_) return false;
    ProgressGuard guard(impl_->db, ctx_);
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc != SQLITE_DONE) {
      // An interrupt caused by the context is reported as the context's own error, so callers can
      // tell a cancel or a deadline from a database failure.
      err_ = (rc == SQLITE_INTERRUPT && ctx_.Done()) ? ctx_.Err() : SqliteError(impl_->db, rc);
    }
    return false;
  }
  Error Err() const override { return err_; }
  int Columns() const override { return sqlite3_column_count(st_); }
  bool IsNull(int c) const override { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  int64_t Int(int c) const override { return sqlite3_column_int64(st_, c); }
  double Float(int c) const override { return sqlite3_column_double(st_, c); }
  bool Bool(int c) const override { return sqlite3_column_int64(st_, c) != 0; }
  std::string Text(int c) const override {
    // The pointer is fetched before the length, since fetching it may convert the value and change
    // its size. Using the length keeps embedded zero bytes; NULL and an empty blob give a null
    // pointer and read as empty text.
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  timeutil::Time Time(int c) const override {
    // There is no way to return an error here, so text that doesn't parse reads as the zero time.
    // ReadTime parses SQLite's text itself and does return the error.
    auto t = timeutil::ParseRFC3339(Text(c));
    return t.ok() ? t->UTC() : timeutil::Time();
  }

 private:
  std::shared_ptr<SQLiteDB::Impl> impl_;
  // Declared after `impl_`, so it is released before the Impl that holds the mutex can be freed.
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3_stmt* st_;
  // The object's own context, which each Next hands to its guard by reference.
  context::Context ctx_;
  bool done_ = false;
  Error err_;
};

// Call with the mutex held. On success the caller owns the statement and must finalize it; on
// failure nothing is left to free.
Result<sqlite3_stmt*> Prepare(sqlite3* db, std::string_view sql, const Args& args) {
  if (!db) return ErrClosed;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, rc);
    sqlite3_finalize(st);
    return err;
  }
  // Blank text or a lone comment compiles without error but gives no statement.
  if (!st) return Error::New("sql: empty statement");
  if (Error err = Bind(db, st, args)) {
    sqlite3_finalize(st);
    return err;
  }
  return st;
}

Result<int64_t> ExecOn(SQLiteDB::Impl& impl, const context::Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard<std::recursive_mutex> lock(impl.mu);
  if (ctx.Done()) return ctx.Err();
  ZELTRA_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(impl.db, sql, args));
  int rc;
  {
    ProgressGuard guard(impl.db, ctx);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    // Built before the finalize below, which could change the connection's message.
    Error err = (rc == SQLITE_INTERRUPT && ctx.Done()) ? ctx.Err() : SqliteError(impl.db, rc);
    sqlite3_finalize(st);
    return err;
  }
  sqlite3_finalize(st);
  return static_cast<int64_t>(sqlite3_changes64(impl.db));
}

Result<std::unique_ptr<Rows>> QueryOn(const std::shared_ptr<SQLiteDB::Impl>& impl, const context::Context& ctx,
                                      std::string_view sql, const Args& args) {
  std::lock_guard<std::recursive_mutex> lock(impl->mu);
  if (ctx.Done()) return ctx.Err();
  ZELTRA_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(impl->db, sql, args));
  // SqliteRows locks the mutex again before the guard above lets go, so no other thread gets in
  // between. No step has run yet: failures while running show up through Next and Err.
  return std::unique_ptr<Rows>(std::make_unique<SqliteRows>(impl, st, ctx));
}

class SqliteTx final : public Tx {
 public:
  SqliteTx(std::shared_ptr<SQLiteDB::Impl> impl, std::unique_lock<std::recursive_mutex> lock)
      : impl_(std::move(impl)), lock_(std::move(lock)) {}
  // A transaction dropped without Commit is undone; after Commit or Rollback this does nothing.
  ~SqliteTx() override { (void)Rollback(); }
  Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const Args& args) override {
    if (done_) return Error::New("sql: transaction has already been committed or rolled back");
    return ExecOn(*impl_, ctx, sql, args);
  }
  Result<std::unique_ptr<Rows>> Query(const context::Context& ctx, std::string_view sql, const Args& args) override {
    if (done_) return Error::New("sql: transaction has already been committed or rolled back");
    return QueryOn(impl_, ctx, sql, args);
  }
  Error Commit() override {
    if (done_) return Error::New("sql: transaction has already been committed or rolled back");
    // Runs under a fresh context, so a caller whose own has been cancelled can still end the
    // transaction.
    auto r = ExecOn(*impl_, context::Context(), "COMMIT", {});
    // A failed COMMIT, such as one that finds the database busy, can leave the transaction open,
    // and the next BEGIN on this connection would then be refused. The rollback clears that, and
    // the transaction counts as finished either way.
    if (!r.ok()) {
      (void)ExecOn(*impl_, context::Context(), "ROLLBACK", {});
    }
    Finish();
    return r.error();
  }
  Error Rollback() override {
    if (done_) return {};
    auto r = ExecOn(*impl_, context::Context(), "ROLLBACK", {});
    Finish();
    return r.error();
  }

 private:
  // After the unlock other threads may use the connection, so `done_` must stop this object from
  // running anything more.
  void Finish() {
    done_ = true;
    if (lock_.owns_lock()) lock_.unlock();
  }
  std::shared_ptr<SQLiteDB::Impl> impl_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool done_ = false;
};

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What is at `path` before SQLite may touch it: nothing (SQLite creates
// the file, unless it must exist), or a regular file that is empty (a new
// database, unless it must exist) or starts with SQLite's header. The
// header is read without blocking and without following a swap of the
// file for something else after the first look.
Error CheckDatabaseFile(const std::string& path, bool mustExist) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // Other reasons (a missing directory, no access) are SQLite's to report.
    if (!mustExist) return {};
    return Error::New(e == ENOENT ? "no such database file" : std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return Error::New(std::string("not a database file: ") + FileKind(st.st_mode));
  if (st.st_size == 0) {
    if (mustExist) return Error::New("not a database file: the file is empty");
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (!mustExist) return {};
    return Error::New(std::strerror(e));
  }
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char head[sizeof kHeader];
  // Stays -1 unless the opened file is regular. fstat refills `st` from the descriptor, so the
  // check below judges what was really opened, not what the first look saw.
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return Error::New(std::string("not a database file: ") + FileKind(st.st_mode));
  // A file under 16 bytes gives a short read and is refused as well. The comparison includes the
  // header's closing zero byte.
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kHeader, sizeof head) != 0) {
    return Error::New("not a database file: no SQLite header");
  }
  return {};
}

}  // namespace

SQLiteDB::SQLiteDB() : impl_(std::make_shared<Impl>()) {}
SQLiteDB::~SQLiteDB() { (void)Close(); }

Result<int64_t> SQLiteDB::Exec(const context::Context& ctx, std::string_view sql, const Args& args) {
  return ExecOn(*impl_, ctx, sql, args);
}

Result<std::unique_ptr<Rows>> SQLiteDB::Query(const context::Context& ctx, std::string_view sql, const Args& args) {
  return QueryOn(impl_, ctx, sql, args);
}

Result<std::unique_ptr<Tx>> SQLiteDB::Begin(const context::Context& ctx) { return BeginWith(ctx, "BEGIN"); }

// Takes SQLite's write lock at the start, while a plain BEGIN takes it at the first write, where a
// transaction that has already read may be refused as busy.
Result<std::unique_ptr<Tx>> SQLiteDB::BeginImmediate(const context::Context& ctx) {
  return BeginWith(ctx, "BEGIN IMMEDIATE");
}

Result<std::unique_ptr<Tx>> SQLiteDB::BeginWith(const context::Context& ctx, std::string_view begin) {
  // Locked before BEGIN and moved into the transaction, so no other thread's statement can slip
  // in. If BEGIN fails, the lock is released on return. A second Begin on the same thread gets
  // past the mutex, but SQLite refuses to nest it.
  std::unique_lock<std::recursive_mutex> lock(impl_->mu);
  ZELTRA_TRY(ExecOn(*impl_, ctx, begin, {}));
  return std::unique_ptr<Tx>(std::make_unique<SqliteTx>(impl_, std::move(lock)));
}

// Runs no SQL: it shows that the handle is open and the context live, not that the file can be
// read.
Error SQLiteDB::Ping(const context::Context& ctx) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (!impl_->db) return ErrClosed;
  if (ctx.Done()) return ctx.Err();
  return {};
}

Error SQLiteDB::Close() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Makes a repeated Close harmless, as the destructor calls it too.
  if (!impl_->db) return {};
  int rc = sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
  if (rc != SQLITE_OK) return Error::New(sqlite3_errstr(rc));
  return {};
}

Result<std::shared_ptr<SQLiteDB>> OpenSQLite(const std::string& path, std::vector<Option> options) {
  config cfg;
  for (auto& o : options) o(cfg);
  // The library is built to read "file:" names as URIs, which would let a
  // configured path carry open options; a "./" in front keeps it a plain
  // file name for the same file.
  std::string name = path;
  if (name.rfind("file:", 0) == 0) name = "./" + name;
  // Comes before the steps that may create or change a file, so a path holding something else is
  // refused untouched.
  if (Error err = CheckDatabaseFile(path, cfg.mustExist)) return textfmt::Errorf("open sqlite at %q: %w", path, err);
  // Done before SQLite opens the file, so that it already has its mode when data is written;
  // SQLite gives new companion files the main file's permissions. An empty path and ":memory:"
  // name no file.
  if (cfg.fileMode != 0 && !path.empty() && path != ":memory:") {
    if (Error err = PrepareFileMode(name, cfg.fileMode, !cfg.mustExist)) {
      return textfmt::Errorf("open sqlite at %q: %w", path, err);
    }
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (!cfg.mustExist) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // SQLite can hand back a handle even when opening fails: it carries the message and must still
  // be closed.
  if (rc != SQLITE_OK) {
    Error cause = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return textfmt::Errorf("open sqlite at %q: %w", path, cause);
  }
  // Errors now come with detailed codes, for example SQLITE_CONSTRAINT_UNIQUE in place of
  // SQLITE_CONSTRAINT, so compare accordingly.
  sqlite3_extended_result_codes(db, 1);
  std::shared_ptr<SQLiteDB> out(new SQLiteDB());
  out->impl_->db = db;
  // Nanoseconds to whole milliseconds, rounded down: 1,500,000 becomes 1, and anything under a
  // millisecond becomes 0, which means no waiting.
  int64_t ms = cfg.busyTimeout.count() / 1000000;
  // Before anything touches the file, so that even switching the journal
  // mode waits for another process's lock instead of failing at once.
  sqlite3_busy_timeout(db, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms < 0 ? 0 : ms));
  // Foreign keys are enforced per connection, so this is needed at each open. Switching to WAL
  // isn't an error when it can't be done: an in-memory database answers with its own mode and
  // opening goes on.
  for (std::string stmt : {std::string("PRAGMA journal_mode=WAL"), textfmt::Sprintf("PRAGMA busy_timeout=%d", ms),
                           std::string("PRAGMA foreign_keys=ON")}) {
    auto r = out->Exec(context::Context(), stmt);
    if (!r.ok()) {
      (void)out->Close();
      return textfmt::Errorf("apply %q: %w", stmt, r.error());
    }
  }
  if (Error err = out->Ping(context::Context())) {
    (void)out->Close();
    return textfmt::Errorf("ping sqlite at %q: %w", path, err);
  }
  return out;
}

}  // namespace zeltra::dbutil
