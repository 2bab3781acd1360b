#include "internal/state/migrate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "internal/state/pg.h"
#include "internal/state/store_impl.h"
#include "pkg/json/json.h"

namespace zeltra::state {

using dbutil::Args;
using dbutil::Json;
using dbutil::Null;
using dbutil::Value;
using textfmt::Errorf;

const std::vector<std::string>& MigratedTables() {
  static const std::vector<std::string> t = {"agents", "commands", "batch_jobs", "batch_agent_results", "apikeys"};
  return t;
}

const std::vector<std::string>& NotMigratedTables() {
  static const std::vector<std::string> t = {"state_runs", "state_run_results", "join_tokens",
                                             "secret_leases", "events", "audit_entries"};
  return t;
}

// --- transaction log -------------------------------------------------------------

Result<std::unique_ptr<TransactionLog>> TransactionLog::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open txlog %q: %w", path, Error::New(std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return Errorf("open txlog %q: %w", path, Error::New(std::strerror(errno)));
  }
  std::setvbuf(f, nullptr, _IOFBF, 4096);
  auto log = std::unique_ptr<TransactionLog>(new TransactionLog());
  log->f_ = f;
  return log;
}

TransactionLog::~TransactionLog() { (void)Close(); }

std::string TransactionLog::Encode(const TxLogEntry& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("ts").String(e.At.UTC().FormatRFC3339Nano());
  w.Key("table").String(e.Table);
  w.Key("op").String(e.Op);
  if (!e.ID.empty()) w.Key("id").String(e.ID);
  if (!e.Status.empty()) w.Key("status").String(e.Status);
  if (!e.Error.empty()) w.Key("error").String(e.Error);
  if (!e.LastID.empty()) w.Key("last_id").String(e.LastID);
  w.EndObject();
  return w.Finish();
}

Error TransactionLog::Append(TxLogEntry e) {
  if (!f_) return {};
  if (e.At.IsZero()) e.At = Time::Now().UTC();
  std::string line = Encode(e) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), f_) != line.size()) {
    return Errorf("write txlog: %w", Error::New(std::strerror(errno)));
  }
  if (std::fflush(f_) != 0) return Errorf("write txlog: %w", Error::New(std::strerror(errno)));
  return {};
}

Error TransactionLog::Checkpoint(const std::string& table, const std::string& lastID) {
  return Append({.Table = table, .Op = "checkpoint", .LastID = lastID});
}

Error TransactionLog::Close() {
  if (!f_) return {};
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) return Error::New(std::strerror(errno));
  return {};
}

// --- progress --------------------------------------------------------------------

std::pair<double, Duration> computeRateAndETA(Time start, int64_t done, int64_t total, Time now) {
  if (done <= 0) return {0, Duration(0)};
  double elapsed = std::chrono::duration<double>(now.Sub(start)).count();
  if (elapsed <= 0) return {0, Duration(0)};
  double rate = static_cast<double>(done) / elapsed;
  if (rate <= 0 || total <= 0 || done >= total) return {rate, Duration(0)};
  double eta = static_cast<double>(total - done) / rate;
  return {rate, Duration(static_cast<int64_t>(eta * 1e9))};
}

namespace {

struct RowJob {
  std::string id;
  Args args;
  Error prep;  // the row could not be turned into values
};

struct Outcome {
  std::string id;
  std::string status;  // ok, skipped, error, dryrun
  Error err;
};

// A row's values as the target's entity binds them.
RowJob Bound(std::string id, Result<Args> args) {
  if (!args.ok()) return {std::move(id), {}, args.error()};
  return {std::move(id), std::move(*args), {}};
}

// Where one table's rows go on the target.
struct Target {
  std::string table;
  std::string columns;   // the column list, in the order of a row's values
  std::string insert;    // one row: "INSERT INTO t (...) VALUES (?, ...)"
  std::string conflict;  // what skipping existing rows adds to an insert
  std::string key;       // a row's id as the target computes it
};

template <class R>
Target TargetOf(const Entity<R>& e) {
  std::vector<std::string> keys;
  for (const auto& k : e.KeyColumns()) keys.push_back(k.str());
  return {e.Table(), e.ColumnList(), e.Insert(), " ON CONFLICT (" + Join(keys, ", ") + ") DO NOTHING",
          Join(keys, " || '/' || ")};
}

class Run {
 public:
  Run(const Ctx& ctx, const MigrationOptions& opts, SqlStore& src, Store& dst, MigrationStats& stats,
      TransactionLog* log)
      : ctx_(ctx), opts_(opts), src_(src), dst_(dst), stats_(stats), log_(log) {}

  Error CopyPaged(const Target& t, const std::function<Result<std::vector<RowJob>>(int64_t offset)>& page) {
    return CopyPages(t, [&](int64_t offset) -> Result<Page> {
      auto rows = page(offset);
      if (!rows.ok()) return Errorf("state: read source %s at offset %d: %w", t.table, offset, rows.error());
      Page p;
      p.advance = static_cast<int64_t>(rows->size());
      p.groupEnds = {rows->size()};
      p.rows = std::move(*rows);
      return p;
    });
  }

  // Result rows are read per batch job, so the offset walks the jobs, and
  // progress follows each job's results.
  Error CopyBatchResults(const Target& t) {
    return CopyPages(t, [&](int64_t offset) -> Result<Page> {
      auto jobs = src_.ListBatchJobs(ctx_, {.Limit = opts_.BatchSize, .Offset = offset, .SortColumn = "id"});
      if (!jobs.ok()) return Errorf("state: enumerate batch_jobs: %w", jobs.error());
      Page p;
      p.advance = static_cast<int64_t>(jobs->size());
      for (const auto& j : *jobs) {
        auto results = src_.ListBatchAgentResults(ctx_, j.ID);
        if (!results.ok()) {
          // The jobs before this one still go over.
          p.after = Errorf("state: list batch_agent_results for %s: %w", j.ID, results.error());
          break;
        }
        for (const auto& r : *results) p.rows.push_back(ResultRow(r));
        p.groupEnds.push_back(p.rows.size());
      }
      return p;
    });
  }

  static RowJob ResultRow(const BatchAgentResultRecord& r) {
    return Bound(r.BatchJobID + "/" + r.AgentID,
                 BatchAgentResults().Bind(r, true, "state: migrate batch_agent_results"));
  }

  Error firstLogError_;

 private:
  // One read step of a copy: the rows to write, where each group of them
  // ends (progress is reported after every group), how far the read offset
  // moves (a step that moves nothing ends the copy), and a read failure
  // that ends the copy once these rows are written.
  struct Page {
    std::vector<RowJob> rows;
    std::vector<size_t> groupEnds;
    int64_t advance = 0;
    Error after;
    std::string encoded;  // the rows ready for COPY; empty when they go row by row
  };

  // The page's fate: one outcome per row handled, in order (fewer than the
  // rows when the copy stops), whether the target transaction was lost
  // after the rows ran, and the error that stops the copy.
  struct Written {
    std::vector<Outcome> outs;
    bool broken = false;
    Error pageErr;
    Error stop;
  };

  // A page whose rows are on their way to the target in one COPY.
  struct InFlight {
    Page page;
    std::unique_ptr<dbutil::Tx> tx;
    bool staged = false;  // into the temporary table, to be inserted from there
  };

  // While the target works through one page, the next is read and
  // encoded; it is sent as soon as the first is committed, before the
  // first is counted and logged.
  Error CopyPages(const Target& t, const std::function<Result<Page>(int64_t offset)>& next) {
    ZELTRA_ASSIGN_OR_RETURN(int64_t total, Count(t.table));
    Start(t.table, total);
    stats_.Tables[t.table];
    int64_t offset = 0;
    std::optional<InFlight> flight;
    while (true) {
      Result<Page> p = next(offset);
      const int64_t advance = p.ok() ? p->advance : 0;
      if (advance > 0) Encode(t, *p);
      std::optional<InFlight> launched;
      if (flight) {
        Written w = Finish(t, *flight);
        if (advance > 0 && !Stops(w)) launched = Launch(t, *p);
        Error err = Settle(t.table, flight->page, w);
        flight.reset();
        if (err) return err;
      } else if (advance > 0) {
        launched = Launch(t, *p);
      }
      if (!p.ok()) return p.error();
      if (advance == 0) break;
      offset += advance;
      if (launched) {
        flight = std::move(launched);
        // A failed read after these rows ends the copy once they are written.
        if (flight->page.after) {
          Written w = Finish(t, *flight);
          Error err = Settle(t.table, flight->page, w);
          return err ? err : flight->page.after;
        }
        continue;
      }
      Written w = Write(t, p->rows);
      if (Error err = Settle(t.table, *p, w)) return err;
      if (p->after) return p->after;
    }
    Update(t.table);
    Checkpoint(t.table);
    return {};
  }

  Result<int64_t> Count(const std::string& table) {
    auto row = dbutil::QueryRow(*src_.db(), ctx_, "SELECT COUNT(*) FROM " + table);
    if (!row.ok()) return Errorf("state: count source %s: %w", table, row.error());
    return (*row)->Int(0);
  }

  void Start(const std::string& table, int64_t total) {
    start_[table] = Time::Now().UTC();
    total_[table] = total;
  }

  void Update(const std::string& table) {
    if (!opts_.Progress) return;
    int64_t done = stats_.Tables[table].Read;
    auto [rate, eta] = computeRateAndETA(start_[table], done, total_[table], Time::Now().UTC());
    opts_.Progress({table, done, total_[table], rate, eta});
  }

  void Log(TxLogEntry e) {
    if (!log_) return;
    if (Error err = log_->Append(std::move(e))) {
      if (++stats_.TxLogErrors == 1) firstLogError_ = err;
    }
  }

  void Checkpoint(const std::string& table) {
    if (!log_) return;
    if (Error err = log_->Checkpoint(table, "")) {
      if (++stats_.TxLogErrors == 1) firstLogError_ = err;
    }
  }

  // Dry runs and pages that cannot be streamed, one row at a time.
  Written Write(const Target& t, const std::vector<RowJob>& rows) {
    Written w;
    if (opts_.DryRun) {
      for (const auto& r : rows) w.outs.push_back({r.id, "dryrun", {}});
    } else if (!rows.empty()) {
      RowByRow(t, rows, w);
    }
    return w;
  }

  // The page's rows in COPY's binary form for the target's column types,
  // unless they go row by row: a dry run, nothing to write, a row that
  // could not be turned into values, or a value its column cannot take.
  void Encode(const Target& t, Page& p) {
    if (opts_.DryRun || p.rows.empty()) return;
    std::vector<const Args*> values;
    for (const auto& r : p.rows) {
      if (r.prep) return;
      values.push_back(&r.args);
    }
    auto known = types_.find(t.table);
    if (known == types_.end()) {
      auto types = CopyColumnTypes(*dst_.db(), ctx_, t.table, t.columns);
      if (!types.ok()) return;
      known = types_.emplace(t.table, std::move(*types)).first;
    }
    auto data = EncodeCopy(known->second, values);
    if (data.ok()) p.encoded = std::move(*data);
  }

  // Starts an encoded page on its way in one target transaction: straight
  // into the table, or, when existing rows are to be skipped, into a
  // temporary table from which one INSERT ... ON CONFLICT takes them
  // (Finish). No value when the page goes row by row instead; the target
  // refused to start, and its transaction is rolled back.
  std::optional<InFlight> Launch(const Target& t, Page& p) {
    if (p.encoded.empty()) return std::nullopt;
    auto tx = dst_.db()->Begin(ctx_);
    if (!tx.ok()) return std::nullopt;
    std::string into = t.table;
    if (opts_.SkipExisting) {
      // Emptied at every commit, so each page starts from nothing.
      const std::string stage = "zeltra_stage_" + t.table;
      into = "pg_temp." + stage;
      auto made = (*tx)->Exec(ctx_, "CREATE TEMP TABLE IF NOT EXISTS " + stage + " (LIKE " + t.table +
                                        ") ON COMMIT DELETE ROWS");
      if (!made.ok()) return std::nullopt;
    }
    if (SendCopy(**tx, ctx_, into, t.columns, p.encoded)) return std::nullopt;
    p.encoded.clear();
    return InFlight{std::move(p), std::move(*tx), opts_.SkipExisting};
  }

  // Waits for the page's COPY, inserts a staged page and commits; a page
  // the target refused is rolled back and goes row by row.
  Written Finish(const Target& t, InFlight& f) {
    dbutil::Tx& q = *f.tx;
    Written w;
    bool ok = CopyResult(q).ok();
    std::set<std::string> written;
    if (ok && f.staged) {
      auto res = q.Query(ctx_, "INSERT INTO " + t.table + " (" + t.columns + ") SELECT " + t.columns +
                                   " FROM pg_temp.zeltra_stage_" + t.table + t.conflict + " RETURNING " + t.key);
      ok = res.ok();
      if (ok) {
        while ((*res)->Next()) written.insert((*res)->Text(0));
      }
    }
    if (!ok) {
      (void)q.Rollback();
      RowByRow(t, f.page.rows, w);
      return w;
    }
    if (Error c = q.Commit()) {
      w.broken = true;
      w.pageErr = c;
    }
    for (const auto& r : f.page.rows) {
      w.outs.push_back({r.id, !f.staged || written.count(r.id) ? "ok" : "skipped", {}});
    }
    return w;
  }

  // Whether the page's fate ends the copy.
  bool Stops(const Written& w) const { return w.stop || (w.broken && !opts_.ContinueOnError); }

  // One target transaction for the page; a savepoint per row keeps one bad
  // row from taking the page's other rows with it.
  void RowByRow(const Target& t, const std::vector<RowJob>& rows, Written& w) {
    const std::string sql = t.insert + (opts_.SkipExisting ? t.conflict : "");
    auto tx = dst_.db()->Begin(ctx_);
    bool broken = !tx.ok();
    if (broken) w.pageErr = tx.error();
    for (const auto& r : rows) {
      Outcome o{r.id, "ok", {}};
      if (r.prep) {
        o = {r.id, "error", r.prep};
      } else if (broken) {
        o = {r.id, "error", w.pageErr};
      } else {
        auto sp = (*tx)->Exec(ctx_, "SAVEPOINT zeltra_row");
        Result<int64_t> res = sp.ok() ? (*tx)->Exec(ctx_, sql, r.args) : Result<int64_t>(sp.error());
        if (res.ok()) {
          o.status = *res > 0 ? "ok" : "skipped";
          if (!(*tx)->Exec(ctx_, "RELEASE SAVEPOINT zeltra_row").ok()) broken = true;
        } else {
          o = {r.id, "error", res.error()};
          if (sp.ok() && !(*tx)->Exec(Ctx(), "ROLLBACK TO SAVEPOINT zeltra_row").ok()) broken = true;
          if (!sp.ok()) broken = true;
          if (broken) w.pageErr = res.error();
        }
      }
      w.outs.push_back(o);
      if (o.status == "error" && !opts_.ContinueOnError) {
        w.stop = o.err;
        break;
      }
    }
    if (tx.ok()) {
      if (broken) {
        (void)(*tx)->Rollback();
      } else if (Error c = (*tx)->Commit()) {
        broken = true;
        w.pageErr = c;
      }
    }
    w.broken = broken;
  }

  // Counters, log lines and progress once the page's fate is known.
  Error Settle(const std::string& table, const Page& p, Written& w) {
    TableStats& ts = stats_.Tables[table];
    size_t group = 0;
    auto report = [&](size_t settled) {
      for (; group < p.groupEnds.size() && p.groupEnds[group] <= settled; ++group) Update(table);
    };
    report(0);
    for (size_t i = 0; i < w.outs.size(); ++i) {
      Outcome& o = w.outs[i];
      ++ts.Read;
      if (w.broken && o.status != "error") {
        o.status = "error";
        o.err = Errorf("state: %s page not committed: %w", table, w.pageErr);
      }
      if (o.status == "ok" || o.status == "dryrun") ++ts.Written;
      if (o.status == "skipped") ++ts.Skipped;
      if (o.status == "error") {
        ++ts.Errored;
        stats_.Errors.push_back({table, o.id, o.err});
      }
      Log({.Table = table, .Op = "insert", .ID = o.id, .Status = o.status, .Error = o.err ? o.err.Message() : ""});
      report(i + 1);
    }
    // A copy that stops inside a group still shows where it stopped.
    if (group < p.groupEnds.size()) Update(table);
    if (!w.stop && w.broken && !opts_.ContinueOnError) w.stop = w.pageErr;
    return w.stop;
  }

  const Ctx& ctx_;
  const MigrationOptions& opts_;
  SqlStore& src_;
  Store& dst_;
  MigrationStats& stats_;
  TransactionLog* log_;
  std::map<std::string, Time> start_;
  std::map<std::string, int64_t> total_;
  std::map<std::string, std::vector<unsigned>> types_;  // the target's column types, by table
};

// Pages through a SQLite source table in id order with the entity's reader;
// `build` turns each record (and its raw row) into the values to write.
template <class R, class Build>
std::function<Result<std::vector<RowJob>>(int64_t)> Pager(SqlStore& src, const Ctx& ctx, const Entity<R>& e,
                                                          int64_t batch, Build build) {
  std::string sql = e.Select() + " ORDER BY id ASC";
  return [&src, &ctx, &e, sql, batch, build](int64_t offset) -> Result<std::vector<RowJob>> {
    auto rows = src.db()->Query(ctx, sql + limitOffsetClause(batch, offset));
    if (!rows.ok()) return rows.error();
    std::vector<RowJob> out;
    while ((*rows)->Next()) {
      Result<R> rec = e.Scan(**rows, src.postgres());
      if (!rec.ok()) return rec.error();
      out.push_back(build(*rec, **rows));
    }
    if (Error err = (*rows)->Err()) return err;
    return out;
  };
}

}  // namespace

std::pair<std::optional<MigrationStats>, Error> Migrator::Migrate(const Ctx& ctx, MigrationOptions opts) {
  MigrationStats stats;
  stats.StartedAt = Time::Now().UTC();
  std::unique_ptr<TransactionLog> log;
  if (!opts.TxLogPath.empty()) {
    auto l = TransactionLog::Open(opts.TxLogPath);
    if (!l.ok()) return {std::nullopt, Errorf("state: open txlog: %w", l.error())};
    log = std::move(*l);
  }
  if (opts.BatchSize <= 0) opts.BatchSize = 100;
  auto* src = dynamic_cast<SqlStore*>(source_);
  auto finish = [&](Error err) -> std::pair<std::optional<MigrationStats>, Error> {
    stats.CompletedAt = Time::Now().UTC();
    stats.Elapsed = stats.CompletedAt.Sub(stats.StartedAt);
    return {stats, err};
  };
  if (!src || src->postgres() || !target_->postgres()) {
    return finish(Error::New("state: migrate: the source must be a SQLite store and the target a PostgreSQL store"));
  }
  // One read transaction over the whole copy: a live source gives one
  // consistent snapshot.
  auto snapshot = src->db()->Begin(ctx);
  if (!snapshot.ok()) return finish(Errorf("state: begin source read: %w", snapshot.error()));

  Run run(ctx, opts, *src, *target_, stats, log.get());
  const int64_t b = opts.BatchSize;
  // Free-form JSON (agent metrics, job targets) goes over as the stored
  // text, so large integers keep their value.
  const size_t metricsCol = Agents().Index("metrics"), targetCol = BatchJobs().Index("target");
  auto agentRow = [metricsCol](const AgentRecord& a, const dbutil::Row& r) -> RowJob {
    RowJob j = Bound(a.ID, Agents().Bind(a, true, "state: migrate agents"));
    const int c = static_cast<int>(metricsCol);
    if (!j.prep) j.args[metricsCol] = r.IsNull(c) ? Value(Null{}) : Value(Json{r.Text(c)});
    return j;
  };
  auto commandRow = [](const CommandRecord& c, const dbutil::Row&) -> RowJob {
    return Bound(c.ID, Commands().Bind(c, true, "state: migrate commands"));
  };
  auto jobRow = [targetCol](const BatchJobRecord& bj, const dbutil::Row& r) -> RowJob {
    RowJob j = Bound(bj.ID, BatchJobs().Bind(bj, true, "state: migrate batch_jobs"));
    if (!j.prep) j.args[targetCol] = Json{r.Text(static_cast<int>(targetCol))};
    return j;
  };
  auto keyRow = [](const APIKeyRecord& k, const dbutil::Row&) -> RowJob {
    return Bound(k.ID, APIKeys().Bind(k, true, "state: migrate apikeys"));
  };

  std::vector<std::function<Error()>> steps = {
      [&] { return run.CopyPaged(TargetOf(Agents()), Pager(*src, ctx, Agents(), b, agentRow)); },
      [&] { return run.CopyPaged(TargetOf(Commands()), Pager(*src, ctx, Commands(), b, commandRow)); },
      [&] { return run.CopyPaged(TargetOf(BatchJobs()), Pager(*src, ctx, BatchJobs(), b, jobRow)); },
      [&] { return run.CopyBatchResults(TargetOf(BatchAgentResults())); },
      [&] { return run.CopyPaged(TargetOf(APIKeys()), Pager(*src, ctx, APIKeys(), b, keyRow)); },
  };
  Error err;
  for (auto& step : steps) {
    if ((err = step())) break;
  }
  (void)(*snapshot)->Rollback();
  if (!err && stats.TxLogErrors > 0) {
    err = Errorf("state: transaction log: %d line(s) not written: %w", stats.TxLogErrors, run.firstLogError_);
  }
  if (log) (void)log->Close();
  return finish(err);
}

Result<ValidationResult> Migrator::ValidateMigration(const Ctx& ctx) {
  ValidationResult out;
  auto count = [&](Store* s, const std::string& table) -> Result<int64_t> {
    auto row = dbutil::QueryRow(*s->db(), ctx, "SELECT COUNT(*) FROM " + table);
    if (!row.ok()) return row.error();
    return (*row)->Int(0);
  };
  for (const auto& t : MigratedTables()) {
    auto s = count(source_, t);
    if (!s.ok()) return Errorf("state: count source %s: %w", t, s.error());
    auto d = count(target_, t);
    if (!d.ok()) return Errorf("state: count target %s: %w", t, d.error());
    out.Tables[t] = {*s, *d, *s == *d};
    if (*s != *d) out.Match = false;
  }
  ZELTRA_ASSIGN_OR_RETURN(out.NotMigrated, NotMigratedCounts(ctx));
  return out;
}

Result<std::vector<std::pair<std::string, int64_t>>> Migrator::NotMigratedCounts(const Ctx& ctx) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& t : NotMigratedTables()) {
    auto row = dbutil::QueryRow(*source_->db(), ctx, "SELECT COUNT(*) FROM " + t);
    if (!row.ok()) return Errorf("state: count source %s: %w", t, row.error());
    out.emplace_back(t, (*row)->Int(0));
  }
  return out;
}

}  // namespace zeltra::state
