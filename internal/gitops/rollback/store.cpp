#include "internal/gitops/rollback/store.h"

#include "internal/gitops/rollback/json.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::rollback {

namespace {

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS gitops_rollbacks (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  application TEXT NOT NULL DEFAULT '',
  executor_type TEXT NOT NULL DEFAULT '',
  strategy TEXT NOT NULL DEFAULT '',
  revision TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  require_approval INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  from_revision TEXT NOT NULL DEFAULT '',
  to_revision TEXT NOT NULL DEFAULT '',
  approver TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  transitions TEXT NOT NULL DEFAULT '[]',
  config TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_gitops_rollbacks_seq ON gitops_rollbacks (seq)";

// `seq` is computed inside the statement, so two processes saving new
// records at once still get distinct numbers; an update keeps id, seq and
// created_at.
constexpr const char* kUpsert = R"(INSERT INTO gitops_rollbacks (id, seq, application, executor_type, strategy,
  revision, reason, require_approval, state, from_revision, to_revision, approver, error, result, transitions,
  config, created_at, updated_at)
SELECT ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM gitops_rollbacks WHERE true
ON CONFLICT(id) DO UPDATE SET application = excluded.application, executor_type = excluded.executor_type,
  strategy = excluded.strategy, revision = excluded.revision, reason = excluded.reason,
  require_approval = excluded.require_approval, state = excluded.state, from_revision = excluded.from_revision,
  to_revision = excluded.to_revision, approver = excluded.approver, error = excluded.error,
  result = excluded.result, transitions = excluded.transitions, config = excluded.config,
  updated_at = excluded.updated_at)";

constexpr const char* kColumns =
    "application, executor_type, strategy, revision, reason, require_approval, state, from_revision, "
    "to_revision, approver, error, result, transitions, config, created_at, updated_at";

Error ensureConfigColumn(dbutil::SQLiteDB& db) {
  context::Context ctx;
  ZELTRA_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "PRAGMA table_info(gitops_rollbacks)"));
  while (rows->Next()) {
    if (rows->Text(1) == "config") return rows->Err();
  }
  ZELTRA_TRY(rows->Err());
  rows.reset();  // releases the connection for the alteration
  ZELTRA_TRY(db.Exec(ctx, "ALTER TABLE gitops_rollbacks ADD COLUMN config TEXT NOT NULL DEFAULT '{}'"));
  return {};
}

std::string encodeResult(const Result& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("success").Bool(r.Success);
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  if (!r.FromRevision.empty()) w.Key("from_revision").String(r.FromRevision);
  if (!r.ToRevision.empty()) w.Key("to_revision").String(r.ToRevision);
  if (r.Data.is_map() && r.Data.size() > 0) w.Key("data").Value(r.Data);
  w.Key("duration_ns").Int(r.Duration.count());
  if (r.Error) w.Key("error").String(r.Error.Message());
  w.EndObject();
  return w.Finish();
}

errors::Result<std::string> encodeTransitions(const std::vector<TransitionRecord>& ts) {
  if (ts.empty()) return std::string("[]");
  json::Writer w;
  w.BeginArray();
  for (const TransitionRecord& t : ts) WriteTransition(w, t);
  w.EndArray();
  return w.Finish();
}

errors::Result<std::string> encodeConfig(const Config& c) {
  if (c.empty()) return std::string("{}");
  return json::Encode(value::Value(c));
}

// Reads a member of a decoded object as text; absent is empty.
errors::Result<std::string> textMember(const value::Value& obj, std::string_view key) {
  const value::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("%s: want a string, got %T", key, *v);
  return v->as_string();
}

errors::Result<Result> decodeResult(const std::string& text) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value v, json::Decode(text));
  if (!v.is_map()) return Errorf("want an object, got %T", v);
  Result r;
  if (const value::Value* s = v.find("success"); s && !s->is_null()) {
    if (!s->is_bool()) return Errorf("success: want a bool, got %T", *s);
    r.Success = s->as_bool();
  }
  ZELTRA_ASSIGN_OR_RETURN(r.Message, textMember(v, "message"));
  ZELTRA_ASSIGN_OR_RETURN(r.FromRevision, textMember(v, "from_revision"));
  ZELTRA_ASSIGN_OR_RETURN(r.ToRevision, textMember(v, "to_revision"));
  if (const value::Value* d = v.find("data"); d && !d->is_null()) {
    if (!d->is_map()) return Errorf("data: want an object, got %T", *d);
    r.Data = *d;
  }
  if (const value::Value* d = v.find("duration_ns"); d && !d->is_null()) {
    if (!d->is_int()) return Errorf("duration_ns: want an integer, got %T", *d);
    r.Duration = Nanos(d->as_int());
  }
  ZELTRA_ASSIGN_OR_RETURN(std::string err, textMember(v, "error"));
  // The error's kind is not kept, only its text.
  if (!err.empty()) r.Error = Error::New(err);
  return r;
}

errors::Result<std::vector<TransitionRecord>> decodeTransitions(const std::string& text) {
  ZELTRA_ASSIGN_OR_RETURN(value::Value v, json::Decode(text));
  std::vector<TransitionRecord> out;
  if (v.is_null()) return out;
  if (!v.is_list()) return Errorf("want an array, got %T", v);
  for (const value::Value& item : v.as_list()) {
    if (!item.is_map()) return Errorf("want an object, got %T", item);
    TransitionRecord t;
    ZELTRA_ASSIGN_OR_RETURN(t.From, textMember(item, "from"));
    ZELTRA_ASSIGN_OR_RETURN(t.To, textMember(item, "to"));
    ZELTRA_ASSIGN_OR_RETURN(t.Event, textMember(item, "event"));
    ZELTRA_ASSIGN_OR_RETURN(std::string at, textMember(item, "at"));
    ZELTRA_ASSIGN_OR_RETURN(t.At, timeutil::ParseRFC3339(at));
    out.push_back(std::move(t));
  }
  return out;
}

// Decodes the row of `kColumns` starting at column `first` into `rb`.
Error scanRollback(const dbutil::Row& row, int first, Rollback& rb) {
  int c = first;
  rb.Application = row.Text(c++);
  rb.ExecutorType = row.Text(c++);
  rb.Strategy = row.Text(c++);
  rb.Revision = row.Text(c++);
  rb.Reason = row.Text(c++);
  rb.RequireApproval = row.Int(c++) != 0;
  rb.State = row.Text(c++);
  rb.FromRevision = row.Text(c++);
  rb.ToRevision = row.Text(c++);
  rb.Approver = row.Text(c++);
  rb.Error = row.Text(c++);
  std::string result = row.Text(c++);
  std::string transitions = row.Text(c++);
  std::string config = row.Text(c++);
  std::string created = row.Text(c++);
  std::string updated = row.Text(c++);

  if (!result.empty()) {
    auto r = decodeResult(result);
    if (!r.ok()) return Errorf("rollback: unmarshal result: %w", r.error());
    rb.Result = std::move(*r);
  }
  auto ts = decodeTransitions(transitions);
  if (!ts.ok()) return Errorf("rollback: unmarshal transitions: %w", ts.error());
  rb.Transitions = std::move(*ts);
  if (!config.empty()) {
    auto cv = json::Decode(config, json::DecodeOptions{.numbers_as_float = true});
    if (!cv.ok()) return Errorf("rollback: unmarshal config: %w", cv.error());
    if (!cv->is_null() && !cv->is_map()) {
      return Errorf("rollback: unmarshal config: %w", Errorf("want an object, got %T", *cv));
    }
    if (cv->is_map()) rb.Config = cv->as_map();
  }
  auto ca = timeutil::ParseRFC3339(created);
  if (!ca.ok()) return Errorf("rollback: parse created_at: %w", ca.error());
  rb.CreatedAt = ca->UTC();
  auto ua = timeutil::ParseRFC3339(updated);
  if (!ua.ok()) return Errorf("rollback: parse updated_at: %w", ua.error());
  rb.UpdatedAt = ua->UTC();
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                            std::vector<dbutil::Option> options) {
  // Before the caller's options, so that they can still change it.
  options.insert(options.begin(), dbutil::WithFileMode(0600));
  auto db = dbutil::OpenSQLite(path, std::move(options));
  if (!db.ok()) return Errorf("rollback: open sqlite: %w", db.error());
  context::Context ctx;
  for (const char* stmt : {kCreateTable, kCreateIndex}) {
    auto r = (*db)->Exec(ctx, stmt);
    if (!r.ok()) {
      (void)(*db)->Close();
      return Errorf("rollback: apply schema: %w", r.error());
    }
  }
  if (Error err = ensureConfigColumn(**db)) {
    (void)(*db)->Close();
    return Errorf("rollback: migrate config column: %w", err);
  }
  auto store = std::shared_ptr<SQLiteStore>(new SQLiteStore());
  store->db_ = std::move(*db);
  return store;
}

SQLiteStore::~SQLiteStore() { (void)Close(); }

Error SQLiteStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {};
  Error err = db_->Close();
  db_.reset();
  return err;
}

Error SQLiteStore::Save(const context::Context& ctx, const Rollback& rb) {
  if (rb.ID.empty()) return Error::New("rollback: store save: nil record or empty id");
  std::string result = rb.Result ? encodeResult(*rb.Result) : std::string();
  auto transitions = encodeTransitions(rb.Transitions);
  if (!transitions.ok()) return Errorf("rollback: marshal transitions: %w", transitions.error());
  auto config = encodeConfig(rb.Config);
  if (!config.ok()) return Errorf("rollback: marshal config: %w", config.error());

  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Errorf("rollback: save %q: %w", rb.ID, dbutil::ErrClosed);
  dbutil::Args args{rb.ID,
                    rb.Application,
                    rb.ExecutorType,
                    rb.Strategy,
                    rb.Revision,
                    rb.Reason,
                    int64_t(rb.RequireApproval ? 1 : 0),
                    rb.State,
                    rb.FromRevision,
                    rb.ToRevision,
                    rb.Approver,
                    rb.Error,
                    result,
                    *transitions,
                    *config,
                    rb.CreatedAt.UTC().FormatRFC3339Nano(),
                    rb.UpdatedAt.UTC().FormatRFC3339Nano()};
  auto r = db_->Exec(ctx, kUpsert, args);
  if (!r.ok()) return Errorf("rollback: save %q: %w", rb.ID, r.error());
  return {};
}

errors::Result<std::optional<Rollback>> SQLiteStore::Get(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return dbutil::ErrClosed;
  std::string sql = std::string("SELECT ") + kColumns + " FROM gitops_rollbacks WHERE id = ?";
  ZELTRA_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, sql, {id}));
  if (!rows->Next()) {
    ZELTRA_TRY(rows->Err());
    return std::optional<Rollback>();
  }
  Rollback rb;
  rb.ID = id;
  ZELTRA_TRY(scanRollback(*rows, 0, rb));
  return std::optional<Rollback>(std::move(rb));
}

errors::Result<std::vector<Rollback>> SQLiteStore::List(const context::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Errorf("rollback: list: %w", dbutil::ErrClosed);
  std::string sql = std::string("SELECT id, ") + kColumns + " FROM gitops_rollbacks ORDER BY seq ASC";
  auto rows = db_->Query(ctx, sql);
  if (!rows.ok()) return Errorf("rollback: list: %w", rows.error());
  std::vector<Rollback> out;
  while ((*rows)->Next()) {
    Rollback rb;
    rb.ID = (*rows)->Text(0);
    ZELTRA_TRY(scanRollback(**rows, 1, rb));
    out.push_back(std::move(rb));
  }
  if (Error err = (*rows)->Err()) return Errorf("rollback: list: %w", err);
  return out;
}

}  // namespace zeltra::gitops::rollback
