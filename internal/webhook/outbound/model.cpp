/*
 * Checks a delivery status against the four known names and writes subscriptions and delivery
 * records as one JSON object each, on a writer the caller supplies.
 */
#include "internal/webhook/outbound/model.h"

namespace zeltra::webhook::outbound {

// Compares whole strings, case included, so a default-constructed status, which is empty, is not
// valid.
bool DeliveryStatus::Valid() const {
  return *this == StatusPending || *this == StatusSuccess || *this == StatusFailed || *this == StatusRetrying;
}

void WriteJSON(json::Writer& w, const Subscription& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("name").String(s.Name);
  w.Key("url").String(s.URL);
  // An empty secret drops the key itself, so a copy with Secret cleared shows no sign of one.
  if (!s.Secret.empty()) w.Key("secret").String(s.Secret);
  if (!s.Events.empty()) {
    w.Key("events").BeginArray();
    for (const auto& e : s.Events) w.String(e);
    w.EndArray();
  }
  w.Key("enabled").Bool(s.Enabled);
  if (!s.Headers.empty()) {
    w.Key("headers").BeginObject();
    // The map iterates in name order, so equal subscriptions give the same text.
    for (const auto& [k, v] : s.Headers) w.Key(k).String(v);
    w.EndObject();
  }
  w.Key("max_retries").Int(s.MaxRetries);
  w.Key("timeout_sec").Int(s.TimeoutSec);
  w.Key("created_at").String(s.CreatedAt.UTC().FormatRFC3339Nano());
  w.Key("updated_at").String(s.UpdatedAt.UTC().FormatRFC3339Nano());
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DeliveryRecord& d) {
  w.BeginObject();
  w.Key("id").String(d.ID);
  w.Key("subscription_id").String(d.SubscriptionID);
  w.Key("event_type").String(d.EventType);
  w.Key("event_id").String(d.EventID);
  // Written as held, without a call to Valid.
  w.Key("status").String(d.Status.String());
  w.Key("status_code").Int(d.StatusCode);
  w.Key("attempt").Int(d.Attempt);
  if (!d.Error.empty()) w.Key("error").String(d.Error);
  w.Key("delivered_at").String(d.DeliveredAt.UTC().FormatRFC3339Nano());
  w.EndObject();
}

}  // namespace zeltra::webhook::outbound
