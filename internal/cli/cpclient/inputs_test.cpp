/*
 * Pins down how flag text becomes request values: time bounds, the window made of two of them,
 * 32-bit seconds and key=value entries. The time and key=value tests walk tables whose rows hold
 * an input and either the wanted value or a refusal. Refusals are compared by their whole message,
 * so a change of wording fails here too. Relative times are measured from a fixed `now`, not the
 * real clock, which keeps the expected instants exact.
 */
#include "internal/cli/cpclient/inputs.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace zeltra::cli::cpclient {
namespace {

TEST(CpclientInputs, TimeFlagForms) {
  const timeutil::Time now = timeutil::Time::Date(2025, 3, 10, 12, 0, 0);
  // Offsets are signed from `now`: the flag "2h" looks back and wants hours(-2), while "-1h" wants
  // hours(1), which lies ahead.
  const auto hours = [&](int64_t h) { return now.Add(std::chrono::hours(h)); };
  struct Case {
    std::string in;
    TimeForms forms;
    std::optional<timeutil::Time> want;  // nullopt: refused
  };
  using enum TimeForms;
  // Empty text wants the zero time, whereas "0" wants `now` itself. The +02:00 row shows the zone
  // being applied: 16:05:09.5 there is 14:05:09.5 UTC. The last row is about 8.6e24 nanoseconds,
  // far above the 9.2e18 a signed 64-bit count can hold.
  const Case cases[] = {
      {"", TimestampOrDuration, timeutil::Time()},
      {"2025-03-01T14:05:09Z", TimestampOrDuration, timeutil::Time::Date(2025, 3, 1, 14, 5, 9)},
      {"2025-03-01T16:05:09.5+02:00", TimestampOrDuration, timeutil::Time::Date(2025, 3, 1, 14, 5, 9, 500000000)},
      {"2h", TimestampOrDuration, hours(-2)},
      {"1h30m", TimestampOrDuration, now.Add(std::chrono::minutes(-90))},
      {"-1h", TimestampOrDuration, hours(1)},
      {"0", TimestampOrDuration, now},
      {"7d", TimestampOrDuration, std::nullopt},  // no day unit here
      {"2025-03-01T14:05:09", TimestampOrDuration, std::nullopt},
      {"0d", TimestampDurationOrDays, now},
      {"7d", TimestampDurationOrDays, hours(-7 * 24)},
      {"+2d", TimestampDurationOrDays, hours(-48)},
      {"1.5h", TimestampDurationOrDays, now.Add(std::chrono::minutes(-90))},
      {"1.5d", TimestampDurationOrDays, std::nullopt},
      {"-1d", TimestampDurationOrDays, std::nullopt},
      {"7x", TimestampDurationOrDays, std::nullopt},
      {"d", TimestampDurationOrDays, std::nullopt},
      {"99999999999d", TimestampDurationOrDays, std::nullopt},  // beyond the nanosecond range
  };
  for (const Case& c : cases) {
    Result<timeutil::Time> got = ParseTimeFlag(c.in, now, c.forms);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      // Plain concatenation matches the quoted text only while no refused input holds a character
      // that quoting would escape.
      std::string want =
          c.forms == TimestampOrDuration
              ? "invalid time \"" + c.in + "\" (want RFC3339 timestamp or duration like 1h / 5m)"
              : "invalid time \"" + c.in + "\" (want RFC3339, a duration like 1h/5m, or a day count like 7d)";
      EXPECT_EQ(got.error().Message(), want);
    }
  }
}

TEST(CpclientInputs, TimeWindowBoundsAndErrors) {
  const timeutil::Time now = timeutil::Time::Date(2025, 3, 10, 12, 0, 0);
  auto both = ParseTimeWindow("7d", "2025-03-09T00:00:00Z", now, TimeForms::TimestampDurationOrDays);
  ASSERT_TRUE(both.ok()) << both.error().Message();
  // Comparing the optional itself makes an unset bound a failed check instead of a bad
  // dereference.
  EXPECT_EQ(both->since, now.Add(std::chrono::hours(-7 * 24)));
  EXPECT_EQ(both->until, timeutil::Time::Date(2025, 3, 9, 0, 0, 0));

  // An empty flag leaves its bound out of the request.
  auto open = ParseTimeWindow("", "1h", now, TimeForms::TimestampOrDuration);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_FALSE(open->since);
  struct Req {
    google::protobuf::Timestamp since, until;
    bool has_since = false, has_until = false;
    // The comma expression records that the accessor was called, then returns the field's address,
    // so even an untouched message reveals that SetTimeWindow asked for it.
    google::protobuf::Timestamp* mutable_since() { return has_since = true, &since; }
    google::protobuf::Timestamp* mutable_until() { return has_until = true, &until; }
  } req;
  SetTimeWindow(*open, &req);
  EXPECT_FALSE(req.has_since);
  ASSERT_TRUE(req.has_until);
  EXPECT_EQ(req.until.seconds(), now.Add(std::chrono::hours(-1)).Unix());

  EXPECT_EQ(ParseTimeWindow("7d", "", now, TimeForms::TimestampOrDuration).error().Message(),
            "--since: invalid time \"7d\" (want RFC3339 timestamp or duration like 1h / 5m)");
  EXPECT_EQ(ParseTimeWindow("", "x", now, TimeForms::TimestampDurationOrDays).error().Message(),
            "--until: invalid time \"x\" (want RFC3339, a duration like 1h/5m, or a day count like 7d)");
}

TEST(CpclientInputs, Int32Seconds) {
  using std::chrono::seconds;
  EXPECT_EQ(*Int32Seconds("--ttl", std::chrono::milliseconds(2500)), 2);
  // The fraction is dropped toward zero: -2.5 s gives -2, where rounding down would give -3.
  EXPECT_EQ(*Int32Seconds("--ttl", std::chrono::milliseconds(-2500)), -2);
  EXPECT_EQ(*Int32Seconds("--ttl", seconds(INT32_MAX)), INT32_MAX);
  EXPECT_EQ(*Int32Seconds("--ttl", seconds(INT32_MIN)), INT32_MIN);
  // Widened to 64 bits before adding 1, since INT32_MAX + 1 would overflow an int. The result,
  // 2147483648 s, is 596523 h and 848 s, hence 14m8s.
  EXPECT_EQ(Int32Seconds("--replay", seconds(int64_t{INT32_MAX} + 1)).error().Message(),
            "--replay 596523h14m8s does not fit in 32-bit seconds");
  EXPECT_EQ(Int32Seconds("--ttl", seconds(int64_t{INT32_MIN} - 1)).error().Message(),
            "--ttl -596523h14m9s does not fit in 32-bit seconds");
}

TEST(CpclientInputs, KeyValueEntries) {
  struct Case {
    std::vector<std::string> in;
    // Unset both for no entries and for a refusal; `err` tells the two apart.
    std::optional<std::map<std::string, std::string>> want;
    std::string err;
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{"k="}, std::map<std::string, std::string>{{"k", ""}}, ""},
      {{"a=1", "b=x=y"}, std::map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}}, ""},
      {{"k=1", "k=2"}, std::map<std::string, std::string>{{"k", "2"}}, ""},
      {{"a=1", "=v", "k"}, std::nullopt, "invalid --tag entry \"=v\" (want key=value)"},
      {{"k"}, std::nullopt, "invalid --tag entry \"k\" (want key=value)"},
  };
  for (const Case& c : cases) {
    auto got = ParseKeyValues(c.in, "--tag");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // `*got` is still an optional, so the row without entries compares unset with unset, not with
    // an empty map.
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace zeltra::cli::cpclient
