// The webhook store: subscriptions and delivery records in one SQLite file
// (":memory:" for a store that lives as long as the value). The file is
// private to its owner (mode 0600, a wider existing one tightened), since
// it holds the signing secrets. Tables:
//
//   subscriptions(id TEXT PRIMARY KEY, seq, name, url, secret,
//                 events_json, enabled, headers_json, max_retries,
//                 timeout_sec, created_at, updated_at)
//   deliveries(id TEXT PRIMARY KEY, seq, subscription_id, event_type,
//              event_id, status, status_code, attempt, error, delivered_at)
//
// A new row's seq is one more than the largest in its table (1 in an empty
// one), so the number of a deleted last row is given again. Times are
// RFC 3339 text in UTC with the fraction of a second, trailing zeros
// dropped. Deliveries keep no link to subscriptions: deleting a
// subscription leaves its records.
//
// The file's header carries the store's mark ("ZOWH" as SQLite's
// application_id) and its schema version (user_version, now 1); a file made
// before versions were recorded is recognised by its tables and marked
// when it is first opened (pkg/dbutil/schema.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/webhook/outbound/model.h"
#include "pkg/context/context.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/errors/errors.h"

namespace zeltra::webhook::outbound {

// "outbound: subscription not found".
extern const Error ErrSubscriptionNotFound;

// Every operation of one store runs alone, under one lock, on one
// connection; other processes on the same file wait through SQLite's busy
// time-out.
class SQLiteStore {
 public:
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  Error Close();

  // Inserts; there is no update. Errors: "outbound: create: nil
  // subscription or empty id" (empty ID), "outbound: marshal events: %w",
  // "outbound: marshal headers: %w", "outbound: create %q: %w" (an ID that
  // exists among them).
  Error CreateSubscription(const context::Context& ctx, const Subscription& sub);
  // Nothing when there is no such row. Read and decode failures as they
  // are ("outbound: unmarshal events: %w", "outbound: unmarshal headers:
  // %w", "outbound: parse created_at: %w", "outbound: parse updated_at: %w").
  Result<std::optional<Subscription>> GetSubscription(const context::Context& ctx, const std::string& id);
  // In creation order. "outbound: list subscriptions: %w", or the first
  // row's decode error.
  Result<std::vector<Subscription>> ListSubscriptions(const context::Context& ctx);
  // ErrSubscriptionNotFound when no row has the ID; "outbound: delete %q:
  // %w". Delivery records stay.
  Error DeleteSubscription(const context::Context& ctx, const std::string& id);
  // Inserts, or updates every column but seq of the record with that ID.
  // "outbound: save delivery: nil record or empty id", "outbound: save
  // delivery %q: %w".
  Error SaveDelivery(const context::Context& ctx, const DeliveryRecord& rec);
  // The records of one subscription (of all when `subscriptionID` is
  // empty), newest first; a `limit` above 0 keeps that many of the newest.
  // Empty when there are none. "outbound: list deliveries: %w",
  // "outbound: parse delivered_at: %w".
  Result<std::vector<DeliveryRecord>> ListDeliveries(const context::Context& ctx, const std::string& subscriptionID,
                                                     int64_t limit);

 private:
  friend Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                             std::vector<dbutil::Option> options);
  explicit SQLiteStore(std::shared_ptr<dbutil::SQLiteDB> db) : db_(std::move(db)) {}
  std::mutex mu_;
  std::shared_ptr<dbutil::SQLiteDB> db_;
};

// Opens the store (creating the file and the tables when missing; an
// existing database keeps its rows). `options` go to dbutil::OpenSQLite.
// Errors: "outbound: open sqlite: %w", "outbound: apply schema: %w" (a file
// of a later schema version among them).
Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path, std::vector<dbutil::Option> options = {});

}  // namespace zeltra::webhook::outbound
