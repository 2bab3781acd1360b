/*
 * Keeps webhook subscriptions and their delivery records in SQLite through two column maps,
 * Subscriptions() and Deliveries(), from which the SQL, the bound arguments and the row decoding
 * are derived. NewSQLiteStore opens the file and applies the schema before a store exists, so the
 * methods can count on the tables being there. Writes check the ID, encode the value and only then
 * take the lock; reads hold the lock while rows are decoded. Lists and maps of strings travel as
 * JSON text in a single column.
 */
#include "internal/webhook/outbound/store.h"

#include "pkg/dbutil/entity.h"
#include "pkg/dbutil/schema.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::webhook::outbound {

// Handed to dbutil through Outbound(), which is how a delete that matches no row comes back as
// this error. Callers can test for it with Is instead of comparing text.
const Error ErrSubscriptionNotFound = Error::New("outbound: subscription not found");

namespace {

// Version 1 is the layout every file had before versions were recorded.
const dbutil::Schema& StoreSchema() {
  // The statements of version 1 have to stay as they are: SQLite keeps the text of each CREATE,
  // and files made before versions were recorded carry this same text. A change of layout belongs
  // in a further migration with its own version. The markers name the tables and indexes by which
  // such an older file is recognised.
  static const dbutil::Schema s{
      .application = dbutil::FourCC("ZOWH"),
      .label = "apply schema",
      .migrations =
          {{.version = 1,
            .statements = {R"(CREATE TABLE IF NOT EXISTS subscriptions (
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
                           "CREATE INDEX IF NOT EXISTS idx_deliveries_sub ON deliveries(subscription_id, seq)"},
            .markers = {{"subscriptions"}, {"idx_subscriptions_seq"}, {"deliveries"}, {"idx_deliveries_sub"}}}},
  };
  return s;
}

// An empty list becomes "[]", the same text as the column's default, so the column does not hold
// NULL or an empty string for it.
std::string marshalEvents(const std::vector<std::string>& events) {
  json::Writer w;
  w.BeginArray();
  for (const auto& e : events) w.String(e);
  w.EndArray();
  return w.Finish();
}

// The map is walked in key order, so equal headers give equal text whatever order they were added
// in. No headers give "{}".
std::string marshalHeaders(const std::map<std::string, std::string>& headers) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : headers) w.Key(k).String(v);
  w.EndObject();
  return w.Finish();
}

// The reverse of marshalEvents, but stricter than a plain parse, since the column may have been
// written by something else. JSON null counts as no events. One wrong item fails the whole list:
// "[1]" is valid JSON and is still refused, rather than read as an empty or shortened list.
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

// Follows the same rules as unmarshalEvents, with an object in place of the array. The error
// quotes the key at fault: {"a":1} is refused with "a" in the message.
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

// Messages begin "outbound: "; a row that cannot be read fails with its
// decoder's own words.
const dbutil::Component& Outbound() {
  // Built on the first call rather than at load time, so ErrSubscriptionNotFound, a constant of
  // this same file, is normally ready before it is copied in here.
  static const dbutil::Component c{
      .name = "outbound", .notFound = ErrSubscriptionNotFound, .nameListScanFailures = false};
  return c;
}

const dbutil::Entity<Subscription>& Subscriptions() {
  using R = Subscription;
  namespace col = dbutil::col;
  // One list of columns serves both writing and reading, so a new field needs an entry here as
  // well as a column in the schema. The seq column has no member in Subscription: its number is
  // given on insert and is not visible to callers. The scanName is the verb in messages such as
  // "outbound: parse created_at: ".
  static const dbutil::Entity<R> e(
      Outbound(), {
                      .table = "subscriptions",
                      .scanName = "parse",
                      .columns = {col::Text("id", &R::ID), col::Sequence<R>("seq"), col::Text("name", &R::Name),
                                  col::Text("url", &R::URL), col::Text("secret", &R::Secret),
                                  col::Encoded("events_json", &R::Events, marshalEvents, unmarshalEvents),
                                  col::Bool("enabled", &R::Enabled),
                                  col::Encoded("headers_json", &R::Headers, marshalHeaders, unmarshalHeaders),
                                  col::Int("max_retries", &R::MaxRetries), col::Int("timeout_sec", &R::TimeoutSec),
                                  col::Time("created_at", &R::CreatedAt), col::Time("updated_at", &R::UpdatedAt)},
                  });
  return e;
}

const dbutil::Entity<DeliveryRecord>& Deliveries() {
  using R = DeliveryRecord;
  namespace col = dbutil::col;
  // The status is stored as its word. Its decoder has no error path, so an unknown word does not
  // make the row unreadable; a reader who cares has to ask Valid().
  static const dbutil::Entity<R> e(
      Outbound(), {
                      .table = "deliveries",
                      .scanName = "parse",
                      .columns = {col::Text("id", &R::ID), col::Sequence<R>("seq"),
                                  col::Text("subscription_id", &R::SubscriptionID),
                                  col::Text("event_type", &R::EventType), col::Text("event_id", &R::EventID),
                                  col::Encoded(
                                      "status", &R::Status, [](const DeliveryStatus& s) { return s.String(); },
                                      [](const std::string& text) { return DeliveryStatus(text); }),
                                  col::Int("status_code", &R::StatusCode), col::Int("attempt", &R::Attempt),
                                  col::Text("error", &R::Error), col::Time("delivered_at", &R::DeliveredAt)},
                  });
  return e;
}

}  // namespace

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path, std::vector<dbutil::Option> options) {
  // Set here for every store, so callers need not remember the file mode.
  options.push_back(dbutil::WithFileMode(0600));
  auto db = dbutil::OpenSQLite(path, std::move(options));
  if (!db.ok()) return Errorf("outbound: open sqlite: %w", db.error());
  // The error from Close is dropped so that the schema failure, the real cause, is the one
  // reported.
  if (Error err = dbutil::ApplySchema(**db, context::Context(), StoreSchema())) {
    (void)(*db)->Close();
    return Errorf("outbound: %w", err);
  }
  // The constructor is private and open only to this friend function; std::make_unique could not
  // call it.
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(*db)));
}

// A destructor cannot report a failure, so a caller who wants to see the closing error calls Close
// first.
SQLiteStore::~SQLiteStore() { (void)Close(); }

// Waits for a running operation to finish, as it takes the same lock. The pointer is kept after
// closing, so it does not tell whether the store is still open.
Error SQLiteStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ ? db_->Close() : Error();
}

Error SQLiteStore::CreateSubscription(const context::Context& ctx, const Subscription& sub) {
  // SQLite would accept an empty string as a primary key, so the check has to be made here.
  if (sub.ID.empty()) return Error::New("outbound: create: nil subscription or empty id");
  // Encoding needs no database, so it is done before the lock is taken and a failure leaves
  // without touching the table.
  ZELTRA_ASSIGN_OR_RETURN(dbutil::Args args, Subscriptions().Bind(sub, false, "outbound: create"));
  std::lock_guard<std::mutex> lock(mu_);
  auto r = db_->Exec(ctx, Subscriptions().Insert(), args);
  if (!r.ok()) return Errorf("outbound: create %q: %w", sub.ID, r.error());
  return {};
}

// An absent row is a successful result holding an empty optional, unlike DeleteSubscription, which
// makes it an error.
Result<std::optional<Subscription>> SQLiteStore::GetSubscription(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return Subscriptions().Lookup(*db_, ctx, {id}, false);
}

// One undecodable row fails the whole call; no partial list is returned.
Result<std::vector<Subscription>> SQLiteStore::ListSubscriptions(const context::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  return Subscriptions().List(*db_, ctx, "list subscriptions", dbutil::Where(false), " ORDER BY seq", ": %w");
}

Error SQLiteStore::DeleteSubscription(const context::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return Subscriptions().DeleteRow(*db_, ctx, textfmt::Sprintf("delete %q", id), {id});
}

// Saving again under the same ID replaces the earlier state and keeps the record's place in the
// history, so a delivery can be stored as pending and later as failed. The subscription's
// existence is not checked.
Error SQLiteStore::SaveDelivery(const context::Context& ctx, const DeliveryRecord& rec) {
  if (rec.ID.empty()) return Error::New("outbound: save delivery: nil record or empty id");
  ZELTRA_ASSIGN_OR_RETURN(dbutil::Args args, Deliveries().Bind(rec, false, "outbound: save delivery"));
  std::lock_guard<std::mutex> lock(mu_);
  auto r = db_->Exec(ctx, Deliveries().Upsert(), args);
  if (!r.ok()) return Errorf("outbound: save delivery %q: %w", rec.ID, r.error());
  return {};
}

Result<std::vector<DeliveryRecord>> SQLiteStore::ListDeliveries(const context::Context& ctx,
                                                                const std::string& subscriptionID, int64_t limit) {
  dbutil::Where w(false);
  // An empty ID adds no condition, so the records of every subscription are listed.
  w.Eq("subscription_id", subscriptionID);
  std::lock_guard<std::mutex> lock(mu_);
  // The order is by seq, not by delivered_at. For a single subscription the index on
  // (subscription_id, seq) already holds the rows in this order and can be read backwards.
  return Deliveries().List(*db_, ctx, "list deliveries", w, " ORDER BY seq DESC" + dbutil::LimitOffsetClause(limit, 0),
                           ": %w");
}

}  // namespace zeltra::webhook::outbound
