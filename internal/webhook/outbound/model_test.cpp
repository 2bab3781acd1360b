/*
 * Pins the exact JSON text that WriteJSON gives for subscriptions and delivery records, and which
 * status words count as valid. Encode fixes the writer's options and the tests compare whole
 * outputs, so a change in key order, indentation or time format fails them.
 */
#include "internal/webhook/outbound/model.h"

#include <gtest/gtest.h>

namespace zeltra::webhook::outbound {
namespace {

TEST(DeliveryStatus, FourValidNames) {
  for (const auto& s : {StatusPending, StatusSuccess, StatusFailed, StatusRetrying}) EXPECT_TRUE(s.Valid());
  // The match is exact: a capital letter or a trailing space is enough to make a word invalid.
  for (const char* bad : {"", "Success", "done", "failed "}) EXPECT_FALSE(DeliveryStatus(bad).Valid()) << bad;
}

std::string Encode(const auto& rec) {
  json::Writer w({.indent = "  ", .escape_html = true, .trailing_newline = true});
  WriteJSON(w, rec);
  return w.Finish();
}

TEST(WriteJSON, FieldOrderOptionalKeysAndTimes) {
  Subscription s;
  s.ID = "a";
  s.Name = "n<&>";
  s.URL = "http://x/";
  s.MaxRetries = 3;
  s.TimeoutSec = 10;
  // The same instant as 03:04:05.12 UTC, held at +2 hours: the output has to come back to UTC,
  // with 120000000 ns shortened to .12.
  s.CreatedAt = timeutil::Time::Date(2025, 1, 2, 3, 4, 5, 120000000).In(std::chrono::hours(2));
  s.UpdatedAt = timeutil::Time::Date(2025, 1, 2, 3, 4, 5);
  // Secret, Events and Headers are empty here, so their keys are left out, while enabled is
  // written as true without having been set.
  EXPECT_EQ(Encode(s), R"({
  "id": "a",
  "name": "n\u003c\u0026\u003e",
  "url": "http://x/",
  "enabled": true,
  "max_retries": 3,
  "timeout_sec": 10,
  "created_at": "2025-01-02T03:04:05.12Z",
  "updated_at": "2025-01-02T03:04:05Z"
}
)");
  s.Secret = "***";
  s.Events = {"user.*"};
  // Listed out of order on purpose: the map sorts by byte value, so "A" is written before "b".
  s.Headers = {{"b", "2"}, {"A", "1"}};
  s.Enabled = false;
  EXPECT_EQ(Encode(s), R"({
  "id": "a",
  "name": "n\u003c\u0026\u003e",
  "url": "http://x/",
  "secret": "***",
  "events": [
    "user.*"
  ],
  "enabled": false,
  "headers": {
    "A": "1",
    "b": "2"
  },
  "max_retries": 3,
  "timeout_sec": 10,
  "created_at": "2025-01-02T03:04:05.12Z",
  "updated_at": "2025-01-02T03:04:05Z"
}
)");

  DeliveryRecord d{.ID = "d",
                   .SubscriptionID = "a",
                   .EventType = "webhook.test",
                   .EventID = "test-a",
                   .Status = StatusFailed,
                   .StatusCode = 500,
                   .Attempt = 1,
                   .Error = "dispatcher: http 500: x",
                   .DeliveredAt = timeutil::Time::Date(2025, 1, 2, 3, 4, 5, 1)};
  EXPECT_EQ(Encode(d), R"({
  "id": "d",
  "subscription_id": "a",
  "event_type": "webhook.test",
  "event_id": "test-a",
  "status": "failed",
  "status_code": 500,
  "attempt": 1,
  "error": "dispatcher: http 500: x",
  "delivered_at": "2025-01-02T03:04:05.000000001Z"
}
)");
  d.Error.clear();
  EXPECT_EQ(Encode(d).find("\"error\""), std::string::npos);
}

}  // namespace
}  // namespace zeltra::webhook::outbound
