#include "internal/webhook/outbound/store.h"

#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::webhook::outbound {

const Error ErrSubscriptionNotFound = Error::New("outbound: subscription not found");

namespace {

constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS subscriptions (
  id           TEXT PRIMARY KEY,
  seq          INTEGER NOT NULL,
  name         TEXT NOT NULL,
  url          TEXT NOT NULL,
  secret       TEXT NOT NULL DEFAULT '',
  events_json  TEXT NOT NULL DEFAULT '[]',
  enabled      INTEGER NOT NULL DEFAULT 1,
  headers_json TEXT NOT NULL DEFAULT '{}',
  max_retries  INTEGER NOT NULL DEFAULT 3,
  timeout_sec  INTEGER NOT NULL DEFAULT 10,
  created_at   TEXT NOT NULL,
  updated_at   TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_subscriptions_seq ON subscriptions(seq)",
    R"(CREATE TABLE IF NOT EXISTS deliveries (
  id              TEXT PRIMARY KEY,
  seq             INTEGER NOT NULL,
  subscription_id TEXT NOT NULL,
  event_type      TEXT NOT NULL,
  event_id        TEXT NOT NULL,
  status          TEXT NOT NULL,
  status_code     INTEGER NOT NULL DEFAULT 0,
  attempt         INTEGER NOT NULL DEFAULT 0,
  error           TEXT NOT NULL DEFAULT '',
  delivered_at    TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_deliveries_sub ON deliveries(subscription_id, seq)",
};

constexpr const char* kSubscriptionColumns =
    "id, name, url, secret, events_json, enabled, headers_json, max_retries, timeout_sec, created_at, updated_at";
constexpr const char* kDeliveryColumns =
    "id, subscription_id, event_type, event_id, status, status_code, attempt, error, delivered_at";

// Runs every schema statement in one transaction: all of them or none.
Error applySchema(dbutil::SQLiteDB& db) {
  const context::Context ctx;
  ZELTRA_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
  for (const char* stmt : kSchema) ZELTRA_TRY(tx->Exec(ctx, stmt));
  return tx->Commit();
}

std::string timeText(const timeutil::Time& t) { return t.UTC().FormatRFC3339Nano(); }

Result<timeutil::Time> parseTime(const std::string& text, const char* column) {
  auto t = timeutil::ParseRFC3339(text);
  if (!t.ok()) return Errorf("outbound: parse %s: %w", column, t.error());
  return t->UTC();
}

std::string marshalEvents(const std::vector<std::string>& events) {
  json::Writer w;
  w.BeginArray();
  for (const auto& e : events) w.String(e);
  w.EndArray();
  return w.Finish();
}

std::string marshalHeaders(const std::map<std::string, std::string>& headers) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : headers) w.Key(k).String(v);
  w.EndObject();
  return w.Finish();
}

Result<std::vector<std::string>> unmarshalEvents(const std::string& text) {
  auto v = json::Decode(text);
  if (!v.ok()) return Errorf("outbound: unmarshal events: %w", v.error());
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_list()) return Error::New("outbound: unmarshal events: not a JSON array");
  for (const auto& item : v->as_list()) {
    if (!item.is_string()) return Error::New("outbound: unmarshal events: an item is not a string");
    out.push_back(item.as_string());
  }
  return out;
}

Result<std::map<std::string, std::string>> unmarshalHeaders(const std::string& text) {
  auto v = json::Decode(text);
  if (!v.ok()) return Errorf("outbound: unmarshal headers: %w", v.error());
  std::map<std::string, std::string> out;
  if (v->is_null()) return out;
  if (!v->is_map()) return Error::New("outbound: unmarshal headers: not a JSON object");
  for (const auto& [k, item] : v->as_map()) {
    if (!item.is_string()) return Errorf("outbound: unmarshal headers: the value of %q is not a string", k);
    out.emplace(k, item.as_string());
  }
  return out;
}

// A row of kSubscriptionColumns.
Result<Subscription> scanSubscription(const dbutil::Row& row) {
  Subscription s;
  s.ID = row.Text(0);
  s.Name = row.Text(1);
  s.URL = row.Text(2);
  s.Secret = row.Text(3);
  s.Enabled = row.Bool(5);
  s.MaxRetries = row.Int(7);
  s.TimeoutSec = row.Int(8);
  ZELTRA_ASSIGN_OR_RETURN(s.Events, unmarshalEvents(row.Text(4)));
  ZELTRA_ASSIGN_OR_RETURN(s.Headers, unmarshalHeaders(row.Text(6)));
  ZELTRA_ASSIGN_OR_RETURN(s.CreatedAt, parseTime(row.Text(9), "created_at"));
  ZELTRA_ASSIGN_OR_RETURN(s.UpdatedAt, parseTime(row.Text(10), "updated_at"));
  return s;
}

// A row of kDeliveryColumns.
Result<DeliveryRecord> scanDelivery(const dbutil::Row& row) {
  DeliveryRecord d;
  d.ID = row.Text(0);
  d.SubscriptionID = row.Text(1);
  d.EventType = row.Text(2);
  d.EventID = row.Text(3);
  d.Status = DeliveryStatus(row.Text(4));
  d.StatusCode = static_cast<int>(row.Int(5));
  d.Attempt = static_cast<int>(row.Int(6));
  d.Error = row.Text(7);
  ZELTRA_ASSIGN_OR_RETURN(d.DeliveredAt, parseTime(row.Text(8), "delivered_at"));
  return d;
}

}  // namespace

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path, std::vector<dbutil::Option> options) {
  options.push_back(dbutil::WithFileMode(0600));
  auto db = dbutil::OpenSQLite(path, std::move(options));
  if (!db.ok()) return Errorf("outbound: open sqlite: %w", db.error());
  if (Error err = applySchema(**db)) {
    (void)(*db)->Close();
    return Errorf("outbound: apply schema: %w", err);
  }
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(*db)));
}

SQLiteStore::~SQLiteStore() { (void)Close(); }

Error SQLiteStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ ? db_->Close() : Error();
}

Error SQLiteStore::CreateSubscription(const context::Context& ctx, const Subscription& sub) {
  if (sub.ID.empty()) return Error::New("outbound: create: nil subscription or empty id");
  const std::string events = marshalEvents(sub.Events);
  const std::string headers = marshalHeaders(sub.Headers);
  std::lock_guard<std::mutex> lock(mu_);
  auto r = db_->Exec(ctx,
                     "INSERT INTO subscriptions (id, seq, name, url, secret, events_json, enabled, headers_json, "
                     "max_retries, timeout_sec, created_at, updated_at) VALUES "
                     "(?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM subscriptions), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {sub.ID, sub.Name, sub.URL, sub.Secret, events, int64_t{sub.Enabled ? 1 : 0}, headers,
                      sub.MaxRetries, sub.TimeoutSec, timeText(sub.CreatedAt), timeText(sub.UpdatedAt)});
  if (!r.ok()) return Errorf("outbound: create %q: %w", sub.ID, r.error());
  return {};
}

Result<std::optional<Subscription>> SQLiteStore::GetSubscription(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto rows = db_->Query(ctx, std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions WHERE id = ?", {id});
  if (!rows.ok()) return rows.error();
  if (!(*rows)->Next()) {
    if (Error err = (*rows)->Err()) return err;
    return std::optional<Subscription>();
  }
  ZELTRA_ASSIGN_OR_RETURN(Subscription s, scanSubscription(**rows));
  return std::optional<Subscription>(std::move(s));
}

Result<std::vector<Subscription>> SQLiteStore::ListSubscriptions(const context::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  auto rows = db_->Query(ctx, std::string("SELECT ") + kSubscriptionColumns + " FROM subscriptions ORDER BY seq");
  if (!rows.ok()) return Errorf("outbound: list subscriptions: %w", rows.error());
  std::vector<Subscription> out;
  while ((*rows)->Next()) {
    ZELTRA_ASSIGN_OR_RETURN(Subscription s, scanSubscription(**rows));
    out.push_back(std::move(s));
  }
  if (Error err = (*rows)->Err()) return Errorf("outbound: list subscriptions: %w", err);
  return out;
}

Error SQLiteStore::DeleteSubscription(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto n = db_->Exec(ctx, "DELETE FROM subscriptions WHERE id = ?", {id});
  if (!n.ok()) return Errorf("outbound: delete %q: %w", id, n.error());
  if (*n == 0) return ErrSubscriptionNotFound;
  return {};
}

Error SQLiteStore::SaveDelivery(const context::Context& ctx, const DeliveryRecord& rec) {
  if (rec.ID.empty()) return Error::New("outbound: save delivery: nil record or empty id");
  std::lock_guard<std::mutex> lock(mu_);
  auto r = db_->Exec(ctx,
                     "INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, status_code, "
                     "attempt, error, delivered_at) VALUES "
                     "(?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM deliveries), ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET subscription_id = excluded.subscription_id, "
                     "event_type = excluded.event_type, event_id = excluded.event_id, status = excluded.status, "
                     "status_code = excluded.status_code, attempt = excluded.attempt, error = excluded.error, "
                     "delivered_at = excluded.delivered_at",
                     {rec.ID, rec.SubscriptionID, rec.EventType, rec.EventID, rec.Status.String(),
                      int64_t{rec.StatusCode}, int64_t{rec.Attempt}, rec.Error, timeText(rec.DeliveredAt)});
  if (!r.ok()) return Errorf("outbound: save delivery %q: %w", rec.ID, r.error());
  return {};
}

Result<std::vector<DeliveryRecord>> SQLiteStore::ListDeliveries(const context::Context& ctx,
                                                                const std::string& subscriptionID, int64_t limit) {
  std::string sql = std::string("SELECT ") + kDeliveryColumns + " FROM deliveries";
  dbutil::Args args;
  if (!subscriptionID.empty()) {
    sql += " WHERE subscription_id = ?";
    args.push_back(subscriptionID);
  }
  sql += " ORDER BY seq DESC";
  if (limit > 0) {
    sql += " LIMIT ?";
    args.push_back(limit);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto rows = db_->Query(ctx, sql, args);
  if (!rows.ok()) return Errorf("outbound: list deliveries: %w", rows.error());
  std::vector<DeliveryRecord> out;
  while ((*rows)->Next()) {
    ZELTRA_ASSIGN_OR_RETURN(DeliveryRecord d, scanDelivery(**rows));
    out.push_back(std::move(d));
  }
  if (Error err = (*rows)->Err()) return Errorf("outbound: list deliveries: %w", err);
  return out;
}

}  // namespace zeltra::webhook::outbound
