/*
 * Runs SQL on PostgreSQL through libpq, which is loaded at run time, behind the dbutil database,
 * transaction and row interfaces. OpenPostgres checks the connection string without connecting;
 * connections are made on demand by a pool that the database and its transactions share. A plain
 * statement borrows a connection for its own duration, while a transaction keeps one until it
 * commits or rolls back. Parameters and results travel in binary form, so the encoders and
 * decoders here must agree with the server's types. Bulk loads look up the column types, encode
 * the rows, send them and then read the answer, in that order.
 */
#include "internal/state/pg.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "pkg/dynlib/dynlib.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

namespace {

using Clock = std::chrono::steady_clock;

// libpq is opened on first use (pkg/dynlib), not linked: with the
// Kerberos, LDAP and TLS libraries it needs, loading it cost every start of
// a program that links the store some twenty shared libraries, whether or
// not the run ever reached a server.
// clang-format off
#define ZELTRA_PQ_FUNCTIONS(X) \
  X(PQcancel) X(PQclear) X(PQcmdTuples) X(PQconnectPoll) X(PQconnectStartParams) X(PQconninfoFree) \
  X(PQconninfoParse) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQfinish) X(PQfreeCancel) X(PQfreemem) \
  X(PQftype) X(PQgetCancel) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQnfields) \
  X(PQntuples) X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultStatus) \
  X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus) X(PQtransactionStatus)
// clang-format on

struct PqFunctions {
// The member types come from libpq's header, so a call through the table is type-checked although
// nothing is linked. A function used below must also be in the list above.
#define ZELTRA_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTRA_PQ_FUNCTIONS(ZELTRA_PQ_MEMBER)
#undef ZELTRA_PQ_MEMBER
};
PqFunctions pq;  // valid once LoadPq succeeded

// Opens libpq, once per process; later calls give the first call's outcome.
// Errors: "postgres: " and dynlib's reason.
Error LoadPq() {
  // A function-local static is initialised once even when threads race, so the others wait for the
  // first load. The library object is static as well, which keeps it open for as long as the
  // pointers are used. After a first failure the remaining binds are passed over and that failure
  // is kept.
  static const Error err = []() -> Error {
    static dynlib::Library lib({"libpq.so.5"});
    Error e = lib.Open();
#define ZELTRA_PQ_BIND(name) \
  if (!e) e = lib.Bind(#name, pq.name);
    ZELTRA_PQ_FUNCTIONS(ZELTRA_PQ_BIND)
#undef ZELTRA_PQ_BIND
    if (e) return Error::WithCauses("postgres: " + e.Message(), {e});
    return {};
  }();
  return err;
}

// Type ids as PQftype reports them and as they are sent with parameters. A column type not named
// here cannot be the target of a streamed value.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                   kFloat4 = 700, kFloat8 = 701, kVarchar = 1043, kTimestamp = 1114, kTimestampTz = 1184,
                   kJsonb = 3802;
// Microseconds between 1970-01-01 and 2000-01-01, the server's epoch.
constexpr int64_t kPgEpochUnixSec = 946684800;

// The binary protocol is big-endian, so the highest byte goes first whatever the host's byte
// order.
void PutBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

void PutBE32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

void PutBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Microseconds since the server's epoch, truncated towards the past as the
// server stores them.
int64_t PgMicros(const timeutil::Time& t) {
  // Seconds are rebased before scaling to microseconds. For 1.5 seconds after the start of 2000,
  // sec is 1 and the result is 1000000 + 500000 = 1500000.
  int64_t sec = t.Unix() - kPgEpochUnixSec;
  return sec * 1000000 + t.Nanosecond() / 1000;
}

// Appends one field of a binary COPY row: its length and the value in the
// binary form of the column type `type`. False when the value cannot take
// that form (out contains a partial field then).
bool PutCopyField(std::string& out, const dbutil::Value& v, unsigned type) {
  if (std::holds_alternative<dbutil::Null>(v)) {
    // A length of -1 marks NULL and no value bytes follow, which keeps it apart from an empty
    // string of length 0.
    PutBE32(out, 0xffffffffu);
    return true;
  }
  const size_t at = out.size();
  // Holds the place of the length, which is filled in at the end once the value's size is known.
  out.append(4, '\0');
  if (auto* iv = std::get_if<int64_t>(&v)) {
    // Binary COPY makes no conversions, so the integer must have exactly the column's width. 70000
    // fits an int4 column but is refused for int2, whose limit is 32767; an integer for a float
    // column is refused too.
    if (type == kInt8) {
      PutBE64(out, static_cast<uint64_t>(*iv));
    } else if (type == kInt4 && *iv >= INT32_MIN && *iv <= INT32_MAX) {
      PutBE32(out, static_cast<uint32_t>(static_cast<int32_t>(*iv)));
    } else if (type == kInt2 && *iv >= INT16_MIN && *iv <= INT16_MAX) {
      PutBE16(out, static_cast<uint16_t>(static_cast<int16_t>(*iv)));
    } else {
      return false;
    }
  } else if (auto* fv = std::get_if<double>(&v)) {
    // Only float8 takes a double; narrowing to float4 could lose digits, so that column type is
    // refused.
    if (type == kFloat8) {
      uint64_t bits;
      std::memcpy(&bits, fv, 8);
      PutBE64(out, bits);
    } else {
      return false;
    }
  } else if (auto* bv = std::get_if<bool>(&v)) {
    if (type != kBool) return false;
    out.push_back(*bv ? 1 : 0);
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    if (type != kText && type != kVarchar) return false;
    out += *sv;
  } else if (auto* blob = std::get_if<dbutil::Blob>(&v)) {
    if (type != kBytea) return false;
    out += blob->bytes;
  } else if (auto* tv = std::get_if<timeutil::Time>(&v)) {
    if (type != kTimestampTz && type != kTimestamp) return false;
    PutBE64(out, static_cast<uint64_t>(PgMicros(*tv)));
  } else if (auto* jv = std::get_if<dbutil::Json>(&v)) {
    // The binary form of jsonb is a version byte, 1, before the text. Plain json is the text
    // alone.
    if (type == kJsonb) {
      out.push_back(1);
    } else if (type != kJson) {
      return false;
    }
    out += jv->text;
  } else {
    return false;
  }
  const size_t len = out.size() - at - 4;
  // The length field is a signed 32-bit number, so a longer value cannot be expressed.
  if (len > INT32_MAX) return false;
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((len >> ((3 - i) * 8)) & 0xff);
  return true;
}

// The bytes are read as unsigned, otherwise one of 0x80 or more would smear its sign over the
// higher bits. Callers cast the result to the column's width to get the sign back: ff ff reads as
// 65535 and becomes -1 as an int16_t.
uint64_t GetBE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  int n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      // "??" is the jsonb key-exists operator, written as one "?".
      if (i + 1 < sql.size() && sql[i + 1] == '?') {
        out.push_back('?');
        ++i;
      } else {
        out += "$" + std::to_string(++n);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Wrapped into the refusals that come before a COPY has been sent: the wrong kind of database or
// transaction, a row of the wrong width, or a value the column type cannot take. Callers can tell
// these from server errors and insert the rows another way.
const Error ErrCopyUnsupported = Error::New("copy: unsupported");

// Owns one server connection and closes it on destruction, so a half-made connection is cleaned up
// when Connect returns early. born is set once the connection is ready and is compared with
// maxLife.
struct PgConn {
  PGconn* conn = nullptr;
  Clock::time_point born;
  ~PgConn() {
    if (conn) pq.PQfinish(conn);
  }
};

// The connection pool. mu guards idle, open and closed; the other settings are filled in by
// OpenPostgres before the pool is shared. open counts idle and lent connections and also those
// still being made, so a successful Acquire must be paired with one Release or the pool loses a
// slot for good.
struct PgDB::Impl {
  std::string dsn;
  std::vector<std::string> secrets;  // texts scrubbed from every message
  std::chrono::seconds connectTimeout{0};  // connect_timeout of the connection string; 0 = none
  PgPoolOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<PgConn>> idle;
  int open = 0;
  bool closed = false;

  std::string Scrub(std::string msg) const {
    msg.resize(strutil::TrimRight(msg, "\n ").size());
    for (const auto& s : secrets) {
      // An empty text is found at position 0 of whatever string is searched, so the loop below
      // would never end.
      if (s.empty()) continue;
      size_t pos;
      while ((pos = msg.find(s)) != std::string::npos) msg.replace(pos, s.size(), "xxxxx");
    }
    return msg;
  }

  Result<std::unique_ptr<PgConn>> Connect(const context::Context& ctx) {
    // The whole connection string goes in as dbname; the last argument of PQconnectStartParams, 1,
    // makes libpq expand it, as a URI or as key=value pairs.
    const char* keys[] = {"dbname", nullptr};
    const char* vals[] = {dsn.c_str(), nullptr};
    auto c = std::make_unique<PgConn>();
    c->conn = pq.PQconnectStartParams(keys, vals, 1);
    if (!c->conn) return Error::New("connect: out of memory");
    if (pq.PQstatus(c->conn) == CONNECTION_BAD) return Error::New(Scrub(pq.PQerrorMessage(c->conn)));
    // libpq asks for the first wait to be for writing, before PQconnectPoll has been called.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    // Polled so that a cancelled context (an interrupt) ends a connect to a
    // server that does not answer; connect_timeout bounds it as libpq's own
    // blocking connect would.
    auto deadline = Clock::now() + connectTimeout;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Error::New(Scrub(pq.PQerrorMessage(c->conn)));
      if (ctx.Done()) return ctx.Err();
      if (connectTimeout.count() > 0 && Clock::now() > deadline) return Error::New("connect: timeout expired");
      // The socket is asked for in each round because libpq may open a new one while it tries
      // further addresses.
      pollfd pfd{pq.PQsocket(c->conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int r = ::poll(&pfd, 1, 100);
      if (r == 0) continue;  // look at the context again
      st = pq.PQconnectPoll(c->conn);
    }
    // Server notices ("relation already exists, skipping") are not errors
    // and must not reach the program's standard error.
    pq.PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
    c->born = Clock::now();
    return c;
  }

  // Prefers the connection that has been idle longest, else opens one if the limit allows, else
  // waits. Expired or broken idle connections are closed on the way and give up their slots. A
  // closed pool or a finished context ends the wait.
  Result<std::unique_ptr<PgConn>> Acquire(const context::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      if (closed) return dbutil::ErrClosed;
      if (ctx.Done()) return ctx.Err();
      while (!idle.empty()) {
        auto c = std::move(idle.front());
        idle.pop_front();
        bool expired = opts.maxLife.count() > 0 && Clock::now() - c->born > opts.maxLife;
        if (!expired && pq.PQstatus(c->conn) == CONNECTION_OK) return c;
        --open;
      }
      // The slot is counted before the lock is dropped, so other callers cannot exceed maxOpen
      // while this one connects. Connecting without the lock lets them go on using the pool
      // meanwhile. A failed connect hands the slot back and wakes a waiter. A maxOpen of 0 or less
      // means no limit.
      if (opts.maxOpen <= 0 || open < opts.maxOpen) {
        ++open;
        lock.unlock();
        auto c = Connect(ctx);
        if (!c.ok()) {
          std::lock_guard<std::mutex> relock(mu);
          --open;
          cv.notify_one();
        }
        return c;
      }
      // The end of a context does not signal cv, so the wait is cut into 100 ms pieces and the
      // conditions are looked at again.
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void Release(std::unique_ptr<PgConn> c) {
    std::lock_guard<std::mutex> lock(mu);
    // A connection still inside a transaction, for instance after a ROLLBACK that failed, must not
    // reach the next user, so it is closed instead. The same goes for a connection beyond maxIdle,
    // and for those that come back after Close.
    bool keep = !closed && c && pq.PQstatus(c->conn) == CONNECTION_OK &&
                pq.PQtransactionStatus(c->conn) == PQTRANS_IDLE &&
                static_cast<int>(idle.size()) < std::max(opts.maxIdle, 0);
    if (keep) {
      idle.push_back(std::move(c));
    } else {
      --open;
      c.reset();
    }
    cv.notify_one();
  }

  // Runs one statement on a connection; the context cancels it on the server.
  Result<PGresult*> Run(PgConn& c, const context::Context& ctx, std::string_view sql, const dbutil::Args& args) {
    if (ctx.Done()) return ctx.Err();
    std::string text = NumberPlaceholders(sql);
    // Sized up front and never grown, because values keeps pointers into these strings until the
    // statement has run.
    std::vector<std::string> buf(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size(), 1);
    std::vector<Oid> types(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& v = args[i];
      std::string& b = buf[i];
      // Type 0 leaves the type to the server, which is what a NULL gets since it has none of its
      // own.
      Oid t = 0;
      bool null = false;
      if (std::holds_alternative<dbutil::Null>(v)) {
        null = true;
      } else if (auto* iv = std::get_if<int64_t>(&v)) {
        t = kInt8;
        PutBE64(b, static_cast<uint64_t>(*iv));
      } else if (auto* fv = std::get_if<double>(&v)) {
        t = kFloat8;
        uint64_t bits;
        std::memcpy(&bits, fv, 8);
        PutBE64(b, bits);
      } else if (auto* bv = std::get_if<bool>(&v)) {
        t = kBool;
        b.push_back(*bv ? 1 : 0);
      } else if (auto* sv = std::get_if<std::string>(&v)) {
        t = kText;
        b = *sv;
      } else if (auto* blob = std::get_if<dbutil::Blob>(&v)) {
        t = kBytea;
        b = blob->bytes;
      } else if (auto* tv = std::get_if<timeutil::Time>(&v)) {
        t = kTimestampTz;
        PutBE64(b, static_cast<uint64_t>(PgMicros(*tv)));
      } else if (auto* jv = std::get_if<dbutil::Json>(&v)) {
        t = kJsonb;
        b.push_back(1);
        b += jv->text;
      }
      types[i] = t;
      // Only a null pointer means NULL; an empty string keeps a valid pointer and a length of 0.
      values[i] = null ? nullptr : b.data();
      lengths[i] = static_cast<int>(b.size());
    }
    // Shared with the callback, which may run on another thread, so the cancel handle lives until
    // both are done with it. The deleter also runs for a null handle and so has to check.
    auto cancel = std::shared_ptr<PGcancel>(pq.PQgetCancel(c.conn), [](PGcancel* p) {
      if (p) pq.PQfreeCancel(p);
    });
    PGresult* res;
    {
      // The registration lasts only for this block, so a context that ends later does not cancel
      // the next statement on the same connection.
      auto reg = ctx.OnDone([cancel] {
        char errbuf[256];
        if (cancel) pq.PQcancel(cancel.get(), errbuf, sizeof errbuf);
      });
      res = pq.PQexecParams(c.conn, text.c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                            lengths.data(), formats.data(), 1);
    }
    ExecStatusType st = res ? pq.PQresultStatus(res) : PGRES_FATAL_ERROR;
    // The caller now owns the result and must clear it. A statement that finished keeps its result
    // even if the context ended meanwhile.
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
    Error err = ResultError(c, res);
    if (res) pq.PQclear(res);
    // The server reports a cancelled statement as an error of its own; callers get the context's
    // error instead.
    if (ctx.Done()) return ctx.Err();
    return err;
  }

  // Builds messages such as "ERROR: text (constraint c) (SQLSTATE 23514)" and attaches the code
  // and constraint as a PgError, so callers need not parse the text. The constraint is added only
  // where the server's text does not name it already. Without a result or a primary message, the
  // connection's own message is used.
  Error ResultError(PgConn& c, PGresult* res) const {
    if (!res) return Error::New(Scrub(pq.PQerrorMessage(c.conn)));
    const char* primary = pq.PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary) return Error::New(Scrub(pq.PQerrorMessage(c.conn)));
    const char* severity = pq.PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* code = pq.PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* constraint = pq.PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (constraint && msg.find(constraint) == std::string::npos) msg += std::string(" (constraint ") + constraint + ")";
    if (code) msg += std::string(" (SQLSTATE ") + code + ")";
    return Error::WithPayload(Scrub(msg), PgError{code ? code : "", constraint ? constraint : ""});
  }
};

namespace {

// Owns a result that is already complete in memory, so reading cannot fail and the connection can
// serve others meanwhile. row_ starts before the first row: Next must return true before a column
// is read.
class PgRows final : public dbutil::Rows {
 public:
  explicit PgRows(PGresult* res) : res_(res), n_(pq.PQntuples(res)) {}
  ~PgRows() override { pq.PQclear(res_); }
  bool Next() override { return ++row_ < n_; }
  Error Err() const override { return {}; }
  int Columns() const override { return pq.PQnfields(res_); }
  bool IsNull(int c) const override { return pq.PQgetisnull(res_, row_, c); }
  int64_t Int(int c) const override {
    if (IsNull(c)) return 0;
    const char* p = pq.PQgetvalue(res_, row_, c);
    // The value arrives in the width of its column type, so the bytes are read by that type and
    // then sign-extended. NULL reads as 0.
    switch (pq.PQftype(res_, c)) {
      case kInt2: return static_cast<int16_t>(GetBE(p, 2));
      case kInt4: return static_cast<int32_t>(GetBE(p, 4));
      case kInt8: return static_cast<int64_t>(GetBE(p, 8));
      case kBool: return p[0] ? 1 : 0;
      default: return static_cast<int64_t>(Float(c));
    }
  }
  double Float(int c) const override {
    if (IsNull(c)) return 0;
    const char* p = pq.PQgetvalue(res_, row_, c);
    switch (pq.PQftype(res_, c)) {
      case kFloat8: {
        uint64_t bits = GetBE(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      case kFloat4: {
        uint32_t bits = static_cast<uint32_t>(GetBE(p, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      default: return static_cast<double>(Int(c));
    }
  }
  bool Bool(int c) const override { return Int(c) != 0; }
  std::string Text(int c) const override {
    if (IsNull(c)) return "";
    const char* p = pq.PQgetvalue(res_, row_, c);
    int len = pq.PQgetlength(res_, row_, c);
    // Drops the version byte in front of jsonb text. Other types come back as their raw bytes, so
    // this suits text and bytea but not numeric columns.
    if (pq.PQftype(res_, c) == kJsonb && len > 0) return std::string(p + 1, len - 1);
    return std::string(p, len);
  }
  timeutil::Time Time(int c) const override {
    if (IsNull(c)) return timeutil::Time();
    int64_t us = static_cast<int64_t>(GetBE(pq.PQgetvalue(res_, row_, c), 8));
    int64_t sec = us / 1000000, rem = us % 1000000;
    // Division rounds towards zero, so times before 2000 need a borrow: -1 microsecond gives sec 0
    // and rem -1, which become -1 and 999999, the last microsecond of 1999.
    if (rem < 0) {
      rem += 1000000;
      --sec;
    }
    return timeutil::Time::FromUnix(sec + kPgEpochUnixSec, rem * 1000).UTC();
  }

 private:
  PGresult* res_;
  int n_;
  int row_ = -1;
};

// Reads what is left of a command's results so the connection takes the next.
void Drain(PGconn* pc) {
  while (PGresult* r = pq.PQgetResult(pc)) pq.PQclear(r);
}

// The types of a query's result columns.
Result<std::vector<unsigned>> ColumnTypes(PgDB::Impl& impl, PgConn& c, const context::Context& ctx,
                                          const std::string& select) {
  // The select ends in LIMIT 0, so the server describes the columns without sending rows. The
  // types come in the order of the column list.
  ZELTRA_ASSIGN_OR_RETURN(PGresult * res, impl.Run(c, ctx, select, {}));
  std::vector<unsigned> t(static_cast<size_t>(pq.PQnfields(res)));
  for (size_t i = 0; i < t.size(); ++i) t[i] = pq.PQftype(res, static_cast<int>(i));
  pq.PQclear(res);
  return t;
}

// Holds one connection from BEGIN until End hands it back; a null conn_ marks the transaction as
// finished. Sharing the pool keeps it alive even if the PgDB goes first. At most one COPY may be
// waiting for its answer, with copying_, copyCtx_ and copyCancel_ describing it.
class PgTx final : public dbutil::Tx {
 public:
  PgTx(std::shared_ptr<PgDB::Impl> impl, std::unique_ptr<PgConn> conn) : impl_(std::move(impl)), conn_(std::move(conn)) {}
  ~PgTx() override { (void)Rollback(); }
  Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const dbutil::Args& args) override {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    // The connection takes no new command while an answer is unread. The COPY's count or error is
    // dropped here, so a caller who needs it must call CopyResult first.
    if (copying_) (void)CopyResult();
    ZELTRA_ASSIGN_OR_RETURN(PGresult * res, impl_->Run(*conn_, ctx, sql, args));
    // Empty for commands that affect no rows, such as ALTER TABLE, which then count as 0.
    const char* n = pq.PQcmdTuples(res);
    int64_t count = (n && *n) ? std::stoll(n) : 0;
    pq.PQclear(res);
    return count;
  }
  Result<std::unique_ptr<dbutil::Rows>> Query(const context::Context& ctx, std::string_view sql,
                                              const dbutil::Args& args) override {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    if (copying_) (void)CopyResult();
    ZELTRA_ASSIGN_OR_RETURN(PGresult * res, impl_->Run(*conn_, ctx, sql, args));
    return std::unique_ptr<dbutil::Rows>(std::make_unique<PgRows>(res));
  }
  Error Commit() override { return End("COMMIT"); }
  Error Rollback() override {
    // Makes the rollback in the destructor harmless after a commit.
    if (!conn_) return {};
    return End("ROLLBACK");
  }

  Result<std::vector<unsigned>> Types(const context::Context& ctx, const std::string& select) {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    if (copying_) (void)CopyResult();
    return ColumnTypes(*impl_, *conn_, ctx, select);
  }

  // Sends the rows but does not wait for the server's verdict: success here means only that the
  // data went out, and CopyResult tells whether the rows were taken. Table and columns enter the
  // statement as written, so they must already be valid SQL.
  Error SendCopy(const context::Context& ctx, const std::string& table, const std::string& columns,
                 const std::string& data) {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    if (copying_) return Error::New("copy: a COPY is already under way on this transaction");
    if (ctx.Done()) return ctx.Err();
    PGconn* pc = conn_->conn;
    auto cancel = std::shared_ptr<PGcancel>(pq.PQgetCancel(pc), [](PGcancel* p) {
      if (p) pq.PQfreeCancel(p);
    });
    copyCtx_ = ctx;
    // Kept in a member because the cancellation must still work while CopyResult waits for the
    // answer.
    copyCancel_ = ctx.OnDone([cancel] {
      char errbuf[256];
      if (cancel) pq.PQcancel(cancel.get(), errbuf, sizeof errbuf);
    });
    // Draining may wait for the server, so the cancellation is released only afterwards. It leaves
    // the connection ready for the rollback.
    auto fail = [&](Error err) -> Error {
      Drain(pc);
      copyCancel_.Reset();
      if (ctx.Done()) return ctx.Err();
      return err;
    };
    const std::string stmt = "COPY " + table + " (" + columns + ") FROM STDIN (FORMAT binary)";
    PGresult* res = pq.PQexec(pc, stmt.c_str());
    if (!res || pq.PQresultStatus(res) != PGRES_COPY_IN) {
      Error err = impl_->ResultError(*conn_, res);
      if (res) pq.PQclear(res);
      return fail(err);
    }
    pq.PQclear(res);
    // Sent in slices so libpq's output buffer stays small.
    constexpr size_t kSlice = 256 * 1024;
    // 600 KiB, for instance, goes out as slices of 256, 256 and 88 KiB. The server sees one
    // stream, so a slice may end in the middle of a row.
    for (size_t at = 0; at < data.size(); at += kSlice) {
      size_t n = std::min(kSlice, data.size() - at);
      if (pq.PQputCopyData(pc, data.data() + at, static_cast<int>(n)) != 1) {
        Error err = Error::New(impl_->Scrub(pq.PQerrorMessage(pc)));
        (void)pq.PQputCopyEnd(pc, "client gave up");
        return fail(err);
      }
    }
    if (pq.PQputCopyEnd(pc, nullptr) != 1) return fail(Error::New(impl_->Scrub(pq.PQerrorMessage(pc))));
    // Set only once the stream is complete; on the failures above the connection is already
    // drained and no answer is pending.
    copying_ = true;
    return {};
  }

  // Gives the number of rows copied, or the error that refused them. It can be called once for
  // each SendCopy.
  Result<int64_t> CopyResult() {
    if (!copying_ || !conn_) return Error::New("copy: no COPY under way on this transaction");
    copying_ = false;
    PGconn* pc = conn_->conn;
    PGresult* res = pq.PQgetResult(pc);
    Result<int64_t> out(int64_t{0});
    if (res && pq.PQresultStatus(res) == PGRES_COMMAND_OK) {
      const char* n = pq.PQcmdTuples(res);
      out = static_cast<int64_t>((n && *n) ? std::stoll(n) : 0);
    } else {
      out = impl_->ResultError(*conn_, res);
    }
    if (res) pq.PQclear(res);
    Drain(pc);
    copyCancel_.Reset();
    // A cancelled COPY reports the context's error, while one that finished keeps its count even
    // if the context has ended since.
    if (!out.ok() && copyCtx_.Done()) return copyCtx_.Err();
    return out;
  }

 private:
  Error End(const char* verb) {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    if (copying_) (void)CopyResult();
    // Uses a fresh context, so the transaction can still be ended after the caller's has been
    // cancelled.
    auto r = impl_->Run(*conn_, context::Context(), verb, {});
    if (r.ok()) pq.PQclear(*r);
    // Happens whether or not the statement worked; Release closes the connection if the
    // transaction is still open on it. The move leaves conn_ null, which blocks further use.
    impl_->Release(std::move(conn_));
    return r.error();
  }
  std::shared_ptr<PgDB::Impl> impl_;
  std::unique_ptr<PgConn> conn_;
  // A COPY whose answer is still to be read, and what may cancel it.
  bool copying_ = false;
  context::Context copyCtx_;
  context::Registration copyCancel_;
};

}  // namespace

Result<std::vector<unsigned>> CopyColumnTypes(dbutil::Querier& q, const context::Context& ctx,
                                              const std::string& table, const std::string& columns) {
  const std::string select = "SELECT " + columns + " FROM " + table + " LIMIT 0";
  // Inside a transaction its own connection must be asked, since only that one sees the
  // transaction's uncommitted table changes. A database lends a connection for the one query and
  // takes it back even when the query fails.
  if (auto* tx = dynamic_cast<PgTx*>(&q)) return tx->Types(ctx, select);
  auto* db = dynamic_cast<PgDB*>(&q);
  if (!db) return textfmt::Errorf("%w: not a PostgreSQL database", ErrCopyUnsupported);
  ZELTRA_ASSIGN_OR_RETURN(auto conn, db->impl_->Acquire(ctx));
  auto types = ColumnTypes(*db->impl_, *conn, ctx, select);
  db->impl_->Release(std::move(conn));
  return types;
}

// Builds the whole stream in memory without touching a connection, so a refusal here leaves the
// transaction usable. One row with a single int8 takes 35 bytes: 19 of header, 2 for the field
// count, 4 for the length, 8 for the value and 2 for the trailer.
Result<std::string> EncodeCopy(const std::vector<unsigned>& types, const std::vector<const dbutil::Args*>& rows) {
  // The length is given because the signature ends in a zero byte, which would otherwise be taken
  // for the end of the literal.
  std::string data("PGCOPY\n\377\r\n\0", 11);
  PutBE32(data, 0);  // flags
  PutBE32(data, 0);  // header extension length
  for (size_t r = 0; r < rows.size(); ++r) {
    const dbutil::Args& row = *rows[r];
    if (row.size() != types.size()) {
      return textfmt::Errorf("%w: row %d has %d values for %d columns", ErrCopyUnsupported, r, row.size(),
                             types.size());
    }
    PutBE16(data, static_cast<uint16_t>(types.size()));
    for (size_t c = 0; c < types.size(); ++c) {
      if (!PutCopyField(data, row[c], types[c])) {
        return textfmt::Errorf("%w: row %d, column %d: a value of kind %d cannot take type %d", ErrCopyUnsupported,
                               r, c + 1, row[c].index(), types[c]);
      }
    }
  }
  // A field count of -1 ends the stream. With no rows, the header and this trailer still form a
  // valid COPY.
  PutBE16(data, 0xffff);
  return data;
}

// encoded must come from EncodeCopy with the types of this same table and column list, because the
// stream itself carries no types.
Error SendCopy(dbutil::Tx& tx, const context::Context& ctx, const std::string& table, const std::string& columns,
               const std::string& encoded) {
  auto* pg = dynamic_cast<PgTx*>(&tx);
  if (!pg) return textfmt::Errorf("%w: not a PostgreSQL transaction", ErrCopyUnsupported);
  return pg->SendCopy(ctx, table, columns, encoded);
}

// The full sequence for callers with nothing to do while the server works. A value that cannot be
// encoded is found before SendCopy, so the rows can still go another way in the same transaction.
Result<int64_t> CopyRows(dbutil::Tx& tx, const context::Context& ctx, const std::string& table,
                         const std::string& columns, const std::vector<const dbutil::Args*>& rows) {
  ZELTRA_ASSIGN_OR_RETURN(auto types, CopyColumnTypes(tx, ctx, table, columns));
  ZELTRA_ASSIGN_OR_RETURN(std::string data, EncodeCopy(types, rows));
  ZELTRA_TRY(SendCopy(tx, ctx, table, columns, data));
  return CopyResult(tx);
}

Result<int64_t> CopyResult(dbutil::Tx& tx) {
  auto* pg = dynamic_cast<PgTx*>(&tx);
  if (!pg) return textfmt::Errorf("%w: not a PostgreSQL transaction", ErrCopyUnsupported);
  return pg->CopyResult();
}

PgDB::PgDB() : impl_(std::make_shared<Impl>()) {}
PgDB::~PgDB() { (void)Close(); }

Result<int64_t> PgDB::Exec(const context::Context& ctx, std::string_view sql, const dbutil::Args& args) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, sql, args);
  int64_t count = 0;
  if (r.ok()) {
    const char* n = pq.PQcmdTuples(*r);
    count = (n && *n) ? std::stoll(n) : 0;
    pq.PQclear(*r);
  }
  // The connection goes back before the error is looked at, so a failed statement does not cost
  // the pool a slot.
  impl_->Release(std::move(conn));
  if (!r.ok()) return r.error();
  return count;
}

// The rows may outlive the loan of the connection, since Run has already fetched the complete
// result.
Result<std::unique_ptr<dbutil::Rows>> PgDB::Query(const context::Context& ctx, std::string_view sql,
                                                  const dbutil::Args& args) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, sql, args);
  impl_->Release(std::move(conn));
  if (!r.ok()) return r.error();
  return std::unique_ptr<dbutil::Rows>(std::make_unique<PgRows>(*r));
}

// On success the connection leaves with the PgTx, which returns it at the end; only a failed BEGIN
// gives it back here. ctx covers the wait for a connection and the BEGIN, not the later
// statements.
Result<std::unique_ptr<dbutil::Tx>> PgDB::Begin(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, "BEGIN", {});
  if (!r.ok()) {
    impl_->Release(std::move(conn));
    return r.error();
  }
  pq.PQclear(*r);
  return std::unique_ptr<dbutil::Tx>(std::make_unique<PgTx>(impl_, std::move(conn)));
}

Error PgDB::Ping(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, "SELECT 1", {});
  if (r.ok()) pq.PQclear(*r);
  impl_->Release(std::move(conn));
  return r.error();
}

// Closes idle connections at once and lets lent ones finish their work; Release closes those when
// they come back. Waiters wake up and get ErrClosed. A second call finds nothing left to close.
Error PgDB::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->closed = true;
  impl_->open -= static_cast<int>(impl_->idle.size());
  impl_->idle.clear();
  impl_->cv.notify_all();
  return {};
}

Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts) {
  // Must come first, since the parsing below already calls through the pq table.
  if (Error e = LoadPq()) return e;
  std::shared_ptr<PgDB> db(new PgDB());
  db->impl_->dsn = dsn;
  db->impl_->opts = opts;
  char* errmsg = nullptr;
  PQconninfoOption* parsed = pq.PQconninfoParse(dsn.c_str(), &errmsg);
  // The password, decoded and as written, never reaches a message.
  if (parsed) {
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
      // The parsed value is the decoded password. The scan of the URI further down adds its
      // written form: "p%40ss" in the string is "p@ss" here, and a message might show either.
      if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) db->impl_->secrets.push_back(o->val);
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && *o->val) {
        // A value of 1 becomes 2 seconds. Zero, a negative number or text without digits leaves
        // the connect without a limit.
        int secs = std::atoi(o->val);
        // libpq treats values below 2 seconds as 2.
        if (secs > 0) db->impl_->connectTimeout = std::chrono::seconds(std::max(secs, 2));
      }
    }
    pq.PQconninfoFree(parsed);
  }
  // In a URI the password sits between the first ':' after "//" and '@'.
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    auto at = dsn.find('@', scheme + 3);
    auto colon = dsn.find(':', scheme + 3);
    // A colon after the '@' belongs to the host's port, so such a URI has no password to hide.
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      db->impl_->secrets.push_back(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  // Reported only after the scan above, because the parser's message may quote the connection
  // string, and without parsed options the scan is the only source for the password.
  if (!parsed) {
    std::string msg = errmsg ? errmsg : "invalid connection string";
    if (errmsg) pq.PQfreemem(errmsg);
    return Error::New(db->impl_->Scrub(msg));
  }
  return db;
}

}  // namespace zeltra::state
