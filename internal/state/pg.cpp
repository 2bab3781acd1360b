#include "internal/state/pg.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                   kFloat4 = 700, kFloat8 = 701, kTimestamp = 1114, kTimestampTz = 1184, kJsonb = 3802;
// Microseconds between 1970-01-01 and 2000-01-01, the server's epoch.
constexpr int64_t kPgEpochUnixSec = 946684800;

void PutBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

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

struct PgConn {
  PGconn* conn = nullptr;
  Clock::time_point born;
  ~PgConn() {
    if (conn) PQfinish(conn);
  }
};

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
      if (s.empty()) continue;
      size_t pos;
      while ((pos = msg.find(s)) != std::string::npos) msg.replace(pos, s.size(), "xxxxx");
    }
    return msg;
  }

  Result<std::unique_ptr<PgConn>> Connect(const context::Context& ctx) {
    const char* keys[] = {"dbname", nullptr};
    const char* vals[] = {dsn.c_str(), nullptr};
    auto c = std::make_unique<PgConn>();
    c->conn = PQconnectStartParams(keys, vals, 1);
    if (!c->conn) return Error::New("connect: out of memory");
    if (PQstatus(c->conn) == CONNECTION_BAD) return Error::New(Scrub(PQerrorMessage(c->conn)));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    // Polled so that a cancelled context (an interrupt) ends a connect to a
    // server that does not answer; connect_timeout bounds it as libpq's own
    // blocking connect would.
    auto deadline = Clock::now() + connectTimeout;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Error::New(Scrub(PQerrorMessage(c->conn)));
      if (ctx.Done()) return ctx.Err();
      if (connectTimeout.count() > 0 && Clock::now() > deadline) return Error::New("connect: timeout expired");
      pollfd pfd{PQsocket(c->conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int r = ::poll(&pfd, 1, 100);
      if (r == 0) continue;  // look at the context again
      st = PQconnectPoll(c->conn);
    }
    // Server notices ("relation already exists, skipping") are not errors
    // and must not reach the program's standard error.
    PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
    c->born = Clock::now();
    return c;
  }

  Result<std::unique_ptr<PgConn>> Acquire(const context::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      if (closed) return dbutil::ErrClosed;
      if (ctx.Done()) return ctx.Err();
      while (!idle.empty()) {
        auto c = std::move(idle.front());
        idle.pop_front();
        bool expired = opts.maxLife.count() > 0 && Clock::now() - c->born > opts.maxLife;
        if (!expired && PQstatus(c->conn) == CONNECTION_OK) return c;
        --open;
      }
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
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void Release(std::unique_ptr<PgConn> c) {
    std::lock_guard<std::mutex> lock(mu);
    bool keep = !closed && c && PQstatus(c->conn) == CONNECTION_OK &&
                PQtransactionStatus(c->conn) == PQTRANS_IDLE &&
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
    std::vector<std::string> buf(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size()), formats(args.size(), 1);
    std::vector<Oid> types(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& v = args[i];
      std::string& b = buf[i];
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
        // Microseconds, truncated towards the past as the server stores them.
        int64_t sec = tv->Unix() - kPgEpochUnixSec;
        int64_t us = sec * 1000000 + tv->Nanosecond() / 1000;
        PutBE64(b, static_cast<uint64_t>(us));
      } else if (auto* jv = std::get_if<dbutil::Json>(&v)) {
        t = kJsonb;
        b.push_back(1);
        b += jv->text;
      }
      types[i] = t;
      values[i] = null ? nullptr : b.data();
      lengths[i] = static_cast<int>(b.size());
    }
    auto cancel = std::shared_ptr<PGcancel>(PQgetCancel(c.conn), [](PGcancel* p) {
      if (p) PQfreeCancel(p);
    });
    PGresult* res;
    {
      auto reg = ctx.OnDone([cancel] {
        char errbuf[256];
        if (cancel) PQcancel(cancel.get(), errbuf, sizeof errbuf);
      });
      res = PQexecParams(c.conn, text.c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                         lengths.data(), formats.data(), 1);
    }
    ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
    Error err = ResultError(c, res);
    if (res) PQclear(res);
    if (ctx.Done()) return ctx.Err();
    return err;
  }

  Error ResultError(PgConn& c, PGresult* res) const {
    if (!res) return Error::New(Scrub(PQerrorMessage(c.conn)));
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary) return Error::New(Scrub(PQerrorMessage(c.conn)));
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (constraint && msg.find(constraint) == std::string::npos) msg += std::string(" (constraint ") + constraint + ")";
    if (code) msg += std::string(" (SQLSTATE ") + code + ")";
    return Error::WithPayload(Scrub(msg), PgError{code ? code : "", constraint ? constraint : ""});
  }
};

namespace {

class PgRows final : public dbutil::Rows {
 public:
  explicit PgRows(PGresult* res) : res_(res), n_(PQntuples(res)) {}
  ~PgRows() override { PQclear(res_); }
  bool Next() override { return ++row_ < n_; }
  Error Err() const override { return {}; }
  int Columns() const override { return PQnfields(res_); }
  bool IsNull(int c) const override { return PQgetisnull(res_, row_, c); }
  int64_t Int(int c) const override {
    if (IsNull(c)) return 0;
    const char* p = PQgetvalue(res_, row_, c);
    switch (PQftype(res_, c)) {
      case kInt2: return static_cast<int16_t>(GetBE(p, 2));
      case kInt4: return static_cast<int32_t>(GetBE(p, 4));
      case kInt8: return static_cast<int64_t>(GetBE(p, 8));
      case kBool: return p[0] ? 1 : 0;
      default: return static_cast<int64_t>(Float(c));
    }
  }
  double Float(int c) const override {
    if (IsNull(c)) return 0;
    const char* p = PQgetvalue(res_, row_, c);
    switch (PQftype(res_, c)) {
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
    const char* p = PQgetvalue(res_, row_, c);
    int len = PQgetlength(res_, row_, c);
    if (PQftype(res_, c) == kJsonb && len > 0) return std::string(p + 1, len - 1);
    return std::string(p, len);
  }
  timeutil::Time Time(int c) const override {
    if (IsNull(c)) return timeutil::Time();
    int64_t us = static_cast<int64_t>(GetBE(PQgetvalue(res_, row_, c), 8));
    int64_t sec = us / 1000000, rem = us % 1000000;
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

class PgTx final : public dbutil::Tx {
 public:
  PgTx(std::shared_ptr<PgDB::Impl> impl, std::unique_ptr<PgConn> conn) : impl_(std::move(impl)), conn_(std::move(conn)) {}
  ~PgTx() override { (void)Rollback(); }
  Result<int64_t> Exec(const context::Context& ctx, std::string_view sql, const dbutil::Args& args) override {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    ZELTRA_ASSIGN_OR_RETURN(PGresult * res, impl_->Run(*conn_, ctx, sql, args));
    const char* n = PQcmdTuples(res);
    int64_t count = (n && *n) ? std::stoll(n) : 0;
    PQclear(res);
    return count;
  }
  Result<std::unique_ptr<dbutil::Rows>> Query(const context::Context& ctx, std::string_view sql,
                                              const dbutil::Args& args) override {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    ZELTRA_ASSIGN_OR_RETURN(PGresult * res, impl_->Run(*conn_, ctx, sql, args));
    return std::unique_ptr<dbutil::Rows>(std::make_unique<PgRows>(res));
  }
  Error Commit() override { return End("COMMIT"); }
  Error Rollback() override {
    if (!conn_) return {};
    return End("ROLLBACK");
  }

 private:
  Error End(const char* verb) {
    if (!conn_) return Error::New("sql: transaction has already been committed or rolled back");
    auto r = impl_->Run(*conn_, context::Context(), verb, {});
    if (r.ok()) PQclear(*r);
    impl_->Release(std::move(conn_));
    return r.error();
  }
  std::shared_ptr<PgDB::Impl> impl_;
  std::unique_ptr<PgConn> conn_;
};

}  // namespace

PgDB::PgDB() : impl_(std::make_shared<Impl>()) {}
PgDB::~PgDB() { (void)Close(); }

Result<int64_t> PgDB::Exec(const context::Context& ctx, std::string_view sql, const dbutil::Args& args) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, sql, args);
  int64_t count = 0;
  if (r.ok()) {
    const char* n = PQcmdTuples(*r);
    count = (n && *n) ? std::stoll(n) : 0;
    PQclear(*r);
  }
  impl_->Release(std::move(conn));
  if (!r.ok()) return r.error();
  return count;
}

Result<std::unique_ptr<dbutil::Rows>> PgDB::Query(const context::Context& ctx, std::string_view sql,
                                                  const dbutil::Args& args) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, sql, args);
  impl_->Release(std::move(conn));
  if (!r.ok()) return r.error();
  return std::unique_ptr<dbutil::Rows>(std::make_unique<PgRows>(*r));
}

Result<std::unique_ptr<dbutil::Tx>> PgDB::Begin(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, "BEGIN", {});
  if (!r.ok()) {
    impl_->Release(std::move(conn));
    return r.error();
  }
  PQclear(*r);
  return std::unique_ptr<dbutil::Tx>(std::make_unique<PgTx>(impl_, std::move(conn)));
}

Error PgDB::Ping(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(auto conn, impl_->Acquire(ctx));
  auto r = impl_->Run(*conn, ctx, "SELECT 1", {});
  if (r.ok()) PQclear(*r);
  impl_->Release(std::move(conn));
  return r.error();
}

Error PgDB::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->closed = true;
  impl_->open -= static_cast<int>(impl_->idle.size());
  impl_->idle.clear();
  impl_->cv.notify_all();
  return {};
}

Result<std::shared_ptr<PgDB>> OpenPostgres(const std::string& dsn, PgPoolOptions opts) {
  std::shared_ptr<PgDB> db(new PgDB());
  db->impl_->dsn = dsn;
  db->impl_->opts = opts;
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
  // The password, decoded and as written, never reaches a message.
  if (parsed) {
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) db->impl_->secrets.push_back(o->val);
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && *o->val) {
        int secs = std::atoi(o->val);
        // libpq treats values below 2 seconds as 2.
        if (secs > 0) db->impl_->connectTimeout = std::chrono::seconds(std::max(secs, 2));
      }
    }
    PQconninfoFree(parsed);
  }
  // In a URI the password sits between the first ':' after "//" and '@'.
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    auto at = dsn.find('@', scheme + 3);
    auto colon = dsn.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      db->impl_->secrets.push_back(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  if (!parsed) {
    std::string msg = errmsg ? errmsg : "invalid connection string";
    if (errmsg) PQfreemem(errmsg);
    return Error::New(db->impl_->Scrub(msg));
  }
  return db;
}

}  // namespace zeltra::state
