// What an outbound webhook subscription is and what one delivery attempt
// records, with the JSON form both are shown in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::webhook::outbound {

// Where deliveries of events go. Events, Enabled and MaxRetries are kept
// and shown; nothing here acts on them.
struct Subscription {
  std::string ID;
  std::string Name;
  // The receiver, used as given.
  std::string URL;
  // HMAC-SHA256 key of the signature; empty sends deliveries unsigned.
  std::string Secret;
  // Event-type patterns (glob syntax); empty means none.
  std::vector<std::string> Events;
  bool Enabled = true;
  // Request headers sent with every delivery, by name.
  std::map<std::string, std::string> Headers;
  int64_t MaxRetries = 0;
  // Time limit of one delivery in seconds; 0 or less takes the
  // dispatcher's default.
  int64_t TimeoutSec = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  bool operator==(const Subscription&) const = default;
};

// State of a delivery: "pending", "success", "failed" or "retrying".
class DeliveryStatus {
 public:
  DeliveryStatus() = default;
  explicit DeliveryStatus(std::string_view s) : s_(s) {}
  // One of the four names, exactly.
  bool Valid() const;
  const std::string& String() const { return s_; }
  bool operator==(const DeliveryStatus&) const = default;

 private:
  std::string s_;
};

inline const DeliveryStatus StatusPending{"pending"};
inline const DeliveryStatus StatusSuccess{"success"};
inline const DeliveryStatus StatusFailed{"failed"};
inline const DeliveryStatus StatusRetrying{"retrying"};

// One delivery attempt.
struct DeliveryRecord {
  // Also sent as the X-Zeltrane-Delivery header.
  std::string ID;
  std::string SubscriptionID;
  std::string EventType;
  std::string EventID;
  DeliveryStatus Status;
  // The answer's HTTP status; 0 when none arrived.
  int StatusCode = 0;
  // From 1.
  int Attempt = 0;
  std::string Error;
  // When the record was last stamped.
  timeutil::Time DeliveredAt;

  bool operator==(const DeliveryRecord&) const = default;
};

// The JSON forms, members in field order: "id", "name", "url", "secret",
// "events", "enabled", "headers", "max_retries", "timeout_sec",
// "created_at", "updated_at" (secret, events and headers left out when
// empty) and "id", "subscription_id", "event_type", "event_id", "status",
// "status_code", "attempt", "error" (left out when empty),
// "delivered_at". Times in UTC, RFC 3339 with the fraction of a second
// (trailing zeros dropped).
void WriteJSON(json::Writer& w, const Subscription& s);
void WriteJSON(json::Writer& w, const DeliveryRecord& d);

}  // namespace zeltra::webhook::outbound
