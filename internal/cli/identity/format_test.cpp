/*
 * Pins the text forms at their edges: zero and negative spans, the 24-hour switch, values beyond
 * the nanosecond range, and missing times or metadata.
 */
#include "internal/cli/identity/format.h"

#include <gtest/gtest.h>

namespace zeltra::cli::identity {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(IdentityFormat, RemainingOrElapsed) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Anything above zero gets duration text, so one nanosecond gives "0s" and not a dash. One
  // second past 24 hours switches to days and drops the second, giving "1d0h".
  const Case cases[] = {
      {nanoseconds(0), "\u2014"},
      {-seconds(5), "\u2014"},
      {nanoseconds(1), "0s"},
      {seconds(40), "0s"},
      {minutes(90) + seconds(30), "1h30m0s"},
      {minutes(5) + milliseconds(999), "5m0s"},
      {hours(24), "24h0m0s"},
      {hours(24) + seconds(1), "1d0h"},
      {hours(24 * 3 + 5) + minutes(10), "3d5h"},
      {hours(24 * 400 + 23) + minutes(59), "400d23h"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(IdentityFormat, SecondsAsDurationText) {
  const std::pair<int64_t, std::string> cases[] = {
      {300, "5m0s"}, {3600, "1h0m0s"}, {90, "1m30s"}, {45, "45s"}, {0, "0s"}, {-90, "-1m30s"}, {86400, "24h0m0s"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(FormatSeconds(s), want) << s;
  // Far beyond what nanoseconds hold: the limit, not a wrapped value.
  EXPECT_EQ(FormatSeconds(INT64_MAX), FormatSeconds(INT64_MAX / 1000000000));
  // The limit of 9223372036 seconds is about 2562047 hours, so the text starts with "2"; a wrapped
  // negative value would start with a minus sign.
  EXPECT_EQ(FormatSeconds(INT64_MAX).front(), '2');
}

TEST(IdentityFormat, TimestampsAndMetadata) {
  // A default timestamp is the epoch and prints as a date; only the value set in `zero` gives a
  // dash.
  google::protobuf::Timestamp epoch, zero, set;
  zero.set_seconds(-62135596800);
  set.set_seconds(1740817800);
  // Nearly a full second, to show that fractions are cut and not rounded up to 08:30:01.
  set.set_nanos(999999999);
  EXPECT_EQ(FormatTimestamp(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimestamp(zero), "\u2014");
  EXPECT_EQ(FormatTimestamp(set), "2025-03-01T08:30:00Z");

  google::protobuf::Map<std::string, std::string> m;
  EXPECT_EQ(FormatMetadata(m), "\u2014");
  m["role"] = "web";
  m["env"] = "prod";
  // Capitals sort before small letters in byte order, and an empty value keeps its "=".
  m["Zone"] = "";
  EXPECT_EQ(FormatMetadata(m), "Zone=,env=prod,role=web");
}

}  // namespace
}  // namespace zeltra::cli::identity
