/*
 * Keeps rollback records as rows of one SQLite table. Save binds a record to column values through
 * the Rollbacks() description, where result, transitions and config become JSON text, and upserts
 * the row; Get and List use the same description to read rows back through resultOf, transitionsOf
 * and configOf. NewSQLiteStore applies StoreSchema() before it hands out a store. From then on the
 * connection is used under mu_, and a null db_ means the store has been closed.
 */
#include "internal/gitops/rollback/store.h"

#include "internal/gitops/rollback/json.h"
#include "pkg/dbutil/entity.h"
#include "pkg/dbutil/schema.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::rollback {

namespace {

// Version 1: the table before it kept the executor's configuration;
// version 2 adds that as its last column. A new file is made with the
// column at its documented place instead.
const dbutil::Schema& StoreSchema() {
  // A column added later has to go into both lists: .create makes new files and .migrations brings
  // old ones up. The two differ in where config stands, before created_at or last. The markers
  // name what each version leaves in the file, by which one without a recorded version is
  // recognised.
  static const dbutil::Schema s{
      .application = dbutil::FourCC("ZGRB"),
      .label = "apply schema",
      .migrations = {{.version = 1,
                      .statements = {R"(CREATE TABLE IF NOT EXISTS gitops_rollbacks (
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
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
                                     "CREATE INDEX IF NOT EXISTS idx_gitops_rollbacks_seq ON gitops_rollbacks (seq)"},
                      .markers = {{"gitops_rollbacks"}, {"idx_gitops_rollbacks_seq"}}},
                     {.version = 2,
                      .statements = {"ALTER TABLE gitops_rollbacks ADD COLUMN config TEXT NOT NULL DEFAULT '{}'"},
                      .markers = {{"gitops_rollbacks", "config"}},
                      .label = "migrate config column"}},
      .create = {R"(CREATE TABLE IF NOT EXISTS gitops_rollbacks (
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
))",
                 "CREATE INDEX IF NOT EXISTS idx_gitops_rollbacks_seq ON gitops_rollbacks (seq)"},
  };
  return s;
}

// Empty members are left out, so a plain success is {"success":true,"duration_ns":0}; decodeResult
// turns each absent member back into its default. The names written here must match those
// decodeResult looks up.
std::string encodeResult(const Result& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("success").Bool(r.Success);
  if (!r.Message.empty()) w.Key("message").String(r.Message);
  if (!r.FromRevision.empty()) w.Key("from_revision").String(r.FromRevision);
  if (!r.ToRevision.empty()) w.Key("to_revision").String(r.ToRevision);
  // Data that is null or an empty map is not written, and both read back as null.
  if (r.Data.is_map() && r.Data.size() > 0) w.Key("data").Value(r.Data);
  w.Key("duration_ns").Int(r.Duration.count());
  if (r.Error) w.Key("error").String(r.Error.Message());
  w.EndObject();
  return w.Finish();
}

// WriteTransition has to keep writing the from, to, event and at members, as decodeTransitions
// looks them up by name.
std::string encodeTransitions(const std::vector<TransitionRecord>& ts) {
  if (ts.empty()) return std::string("[]");
  json::Writer w;
  w.BeginArray();
  for (const TransitionRecord& t : ts) WriteTransition(w, t);
  w.EndArray();
  return w.Finish();
}

// The token is stored as it stands, since a rollback approved later still needs it to run.
// Encoding may fail, which stops Save before it reaches the database.
errors::Result<std::string> encodeConfig(const Config& c) {
  if (c.empty()) return std::string("{}");
  auto text = json::Encode(value::Value(c));
  if (!text.ok()) return Errorf("rollback: marshal config: %w", text.error());
  return text;
}

// Reads a member of a decoded object as text; absent is empty.
errors::Result<std::string> textMember(const value::Value& obj, std::string_view key) {
  const value::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("%s: want a string, got %T", key, *v);
  return v->as_string();
}

// Undoes encodeResult, but accepts missing or null members and ignores unknown names. A member of
// the wrong type fails the whole result rather than being replaced by a default.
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
  // The text was decoded without numbers_as_float, so a whole number arrives as an integer:
  // 1500000000 is 1.5 s.
  if (const value::Value* d = v.find("duration_ns"); d && !d->is_null()) {
    if (!d->is_int()) return Errorf("duration_ns: want an integer, got %T", *d);
    r.Duration = Nanos(d->as_int());
  }
  ZELTRA_ASSIGN_OR_RETURN(std::string err, textMember(v, "error"));
  // The error's kind is not kept, only its text.
  if (!err.empty()) r.Error = Error::New(err);
  return r;
}

// JSON null is an empty history, but empty text is not JSON and fails. One bad item, such as an
// "at" of "yesterday", fails the whole list, so no history comes back with gaps.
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

// The stored forms of the result, the transitions and the config, a
// failure in the store's words for that column.
errors::Result<std::string> resultText(const std::optional<Result>& r) { return r ? encodeResult(*r) : std::string(); }

// Empty text stands for no result; encodeResult can't produce it, because it writes at least the
// braces and two members. A rollback without a result thus stays distinct from one whose result
// has Success false.
errors::Result<std::optional<Result>> resultOf(const std::string& text) {
  if (text.empty()) return std::optional<Result>();
  auto r = decodeResult(text);
  if (!r.ok()) return Errorf("rollback: unmarshal result: %w", r.error());
  return std::optional<Result>(std::move(*r));
}

errors::Result<std::vector<TransitionRecord>> transitionsOf(const std::string& text) {
  auto ts = decodeTransitions(text);
  if (!ts.ok()) return Errorf("rollback: unmarshal transitions: %w", ts.error());
  return ts;
}

// Empty text and JSON null both give an empty Config. Whole numbers come back as floating point, 3
// as 3.0, so code that reads a setting from a stored record must not expect an integer.
errors::Result<Config> configOf(const std::string& text) {
  if (text.empty()) return Config();
  auto cv = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
  if (!cv.ok()) return Errorf("rollback: unmarshal config: %w", cv.error());
  if (!cv->is_null() && !cv->is_map()) {
    return Errorf("rollback: unmarshal config: %w", Errorf("want an object, got %T", *cv));
  }
  if (cv->is_map()) return cv->as_map();
  return Config();
}

// One row per record, numbered by its first save; a save again keeps the
// number and the creation time. Messages begin "rollback: "; a row that
// cannot be read fails with its column's own words.
const dbutil::Entity<Rollback>& Rollbacks() {
  using R = Rollback;
  namespace col = dbutil::col;
  // The names must match the table in StoreSchema(). seq has no field in Rollback, as its number
  // is given out on the first save; InsertOnly keeps an upsert from touching created_at. Each
  // Encoded column pairs a writer with the reader that undoes it, so the two change together.
  static const dbutil::Entity<R> e(
      {.name = "rollback", .nameListScanFailures = false},
      {
          .table = "gitops_rollbacks",
          .scanName = "parse",
          .columns = {col::Text("id", &R::ID), col::Sequence<R>("seq"), col::Text("application", &R::Application),
                      col::Text("executor_type", &R::ExecutorType), col::Text("strategy", &R::Strategy),
                      col::Text("revision", &R::Revision), col::Text("reason", &R::Reason),
                      col::Bool("require_approval", &R::RequireApproval), col::Text("state", &R::State),
                      col::Text("from_revision", &R::FromRevision), col::Text("to_revision", &R::ToRevision),
                      col::Text("approver", &R::Approver), col::Text("error", &R::Error),
                      col::Encoded("result", &R::Result, resultText, resultOf),
                      col::Encoded("transitions", &R::Transitions, encodeTransitions, transitionsOf),
                      col::Encoded("config", &R::Config, encodeConfig, configOf),
                      col::Time("created_at", &R::CreatedAt).InsertOnly(), col::Time("updated_at", &R::UpdatedAt)},
      });
  return e;
}

}  // namespace

errors::Result<std::shared_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                            std::vector<dbutil::Option> options) {
  // Before the caller's options, so that they can still change it.
  options.insert(options.begin(), dbutil::WithFileMode(0600));
  auto db = dbutil::OpenSQLite(path, std::move(options));
  if (!db.ok()) return Errorf("rollback: open sqlite: %w", db.error());
  // The schema is applied before the store object exists, so a failure can't hand out a half-made
  // one. The connection is closed first and any closing error dropped, leaving the schema error as
  // the one reported.
  if (Error err = dbutil::ApplySchema(**db, context::Context(), StoreSchema())) {
    (void)(*db)->Close();
    return Errorf("rollback: %w", err);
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
  // Reset even when closing failed, so a later Close returns without error and the other calls
  // report ErrClosed.
  db_.reset();
  return err;
}

Error SQLiteStore::Save(const context::Context& ctx, const Rollback& rb) {
  if (rb.ID.empty()) return Error::New("rollback: store save: nil record or empty id");
  // Binding encodes the JSON columns and needs no connection, so it runs before the lock; an
  // encoding error comes back even from a closed store.
  ZELTRA_ASSIGN_OR_RETURN(dbutil::Args args, Rollbacks().Bind(rb, false, "rollback: save"));
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Errorf("rollback: save %q: %w", rb.ID, dbutil::ErrClosed);
  auto r = db_->Exec(ctx, Rollbacks().Upsert(), args);
  if (!r.ok()) return Errorf("rollback: save %q: %w", rb.ID, r.error());
  return {};
}

errors::Result<std::optional<Rollback>> SQLiteStore::Get(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return dbutil::ErrClosed;
  // An unknown ID gives an empty optional and no error, so callers must test both.
  return Rollbacks().Lookup(*db_, ctx, {id}, false);
}

errors::Result<std::vector<Rollback>> SQLiteStore::List(const context::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Errorf("rollback: list: %w", dbutil::ErrClosed);
  // Sorting by seq gives the order of first saves, whatever was saved last. One unreadable row
  // fails the whole list.
  return Rollbacks().List(*db_, ctx, "list", dbutil::Where(false), " ORDER BY seq ASC", ": %w");
}

}  // namespace zeltra::gitops::rollback
