/*
 * Checks a time value type by building instants from calendar fields, Unix counts, clock readings
 * and text, then comparing the printed form, the zone and the offset with fixed expectations. A
 * value pairs an instant with the zone it is shown in, so many cases build a UTC time, move it
 * with In, Local or UTC, and compare the text. Tests whose result depends on the local zone hold a
 * ScopedTZ while they run. That changes the environment of the whole process, so these tests must
 * not run at the same time on several threads.
 */
#include "pkg/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace zeltra::timeutil {
namespace {

using namespace std::chrono_literals;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string because setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    // An unset TZ and an empty TZ mean different things to the C library, so a variable that was
    // absent is removed again, not set to empty text.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Holds no string when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // From 0001-01-01 to 1970-01-01 there are 719162 days, and 719162 * 86400 = 62135596800 seconds,
  // counted backwards from the epoch.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero, Time::Date(1, 1, 1));
  EXPECT_TRUE(Time::Date(1, 1, 1).IsZero());
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  // Unix second 0 is 1970, which must not be confused with the default-built value in year 1.
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // The zero instant shown at another offset is still the zero time.
  EXPECT_TRUE(zero.In(3600s).IsZero());
}

TEST(Time, UnixConversions) {
  Time t = Time::FromUnix(1700000000, 123456789).UTC();
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  // Milliseconds are cut, not rounded: 123456789 ns gives 123 ms.
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-11-14T22:13:20.123456789Z");

  // One nanosecond before the epoch has to borrow a second, giving second -1 and nanosecond
  // 999999999, so that the nanosecond field stays non-negative.
  EXPECT_EQ(Time::FromUnixNano(-1).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // The nanosecond argument may be negative or above one second: 10 s - 1.5 s = 8.5 s, and in the
  // next case 2500000000 ns carries into 2.5 s.
  EXPECT_EQ(Time::FromUnix(10, -1500000000).UTC().FormatRFC3339Nano(), "1970-01-01T00:00:08.5Z");
  EXPECT_EQ(Time::FromUnix(0, 2500000000).UTC().FormatRFC3339Nano(), "1970-01-01T00:00:02.5Z");

  // Microseconds convert without loss to system_clock's duration in both libstdc++ and libc++, so
  // the way back through ToTimePoint can be compared exactly.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(86400) + std::chrono::microseconds(5));
  Time fromtp = Time::FromTimePoint(tp);
  EXPECT_EQ(fromtp.UTC().FormatRFC3339Nano(), "1970-01-02T00:00:00.000005Z");
  EXPECT_EQ(fromtp.ToTimePoint(), tp);

  // Outside what nanoseconds since 1970 can hold, UnixNano saturates.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so year 9999
  // clamps at the top as year 1 does at the bottom.
  EXPECT_EQ(Time::Date(9999, 1, 1).UnixNano(), std::numeric_limits<int64_t>::max());
}

TEST(Time, Formats) {
  struct Case {
    Time t;
    // The fraction is dropped: .999999999 leaves the seconds unchanged.
    const char* rfc3339;
    // Trailing zeros of the fraction are trimmed, so 120000000 ns prints as .12 and a whole second
    // prints no fraction.
    const char* nano;
    // Three digits are printed even when they are zero, and further digits are cut: 1000 ns gives
    // .000 and 999999999 ns gives .999.
    const char* millis;
  } cases[] = {
      {Time::Date(2006, 1, 2, 15, 4, 5), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.000Z"},
      {Time::Date(2025, 3, 1, 9, 30, 0, 120000000), "2025-03-01T09:30:00Z", "2025-03-01T09:30:00.12Z",
       "2025-03-01T09:30:00.120Z"},
      {Time::Date(2025, 3, 1, 9, 30, 0, 999999999), "2025-03-01T09:30:00Z",
       "2025-03-01T09:30:00.999999999Z", "2025-03-01T09:30:00.999Z"},
      {Time::Date(2025, 3, 1, 9, 30, 0, 1000), "2025-03-01T09:30:00Z", "2025-03-01T09:30:00.000001Z",
       "2025-03-01T09:30:00.000Z"},
      {Time::Date(2006, 1, 2, 15, 4, 5).In(-7h), "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05-07:00",
       "2006-01-02T08:04:05.000-07:00"},
      {Time::Date(2006, 1, 2, 0, 0, 0).In(-(3h + 30min)), "2006-01-01T20:30:00-03:30",
       "2006-01-01T20:30:00-03:30", "2006-01-01T20:30:00.000-03:30"},
      {Time::Date(2024, 2, 29, 23, 0, 0).In(5h + 45min), "2024-03-01T04:45:00+05:45",
       "2024-03-01T04:45:00+05:45", "2024-03-01T04:45:00.000+05:45"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999Z"},
      {Time::Date(1, 1, 1, 0, 0, 0, 1), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z",
       "0001-01-01T00:00:00.000Z"},
      // A zero offset prints as Z whatever the zone.
      {Time::Date(2020, 6, 1).In(0s), "2020-06-01T00:00:00Z", "2020-06-01T00:00:00Z",
       "2020-06-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.rfc3339);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339Millis(), c.millis);
  }
}

TEST(Time, DateNormalizesAndFields) {
  // Month 13 of 2023 runs over into January 2024, and month 0 in the next case steps back to
  // December 2022.
  EXPECT_EQ(Time::Date(2023, 13, 1).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2023, 0, 1).FormatRFC3339(), "2022-12-01T00:00:00Z");
  // 2023 has no 29 February, so the day spills into 1 March. Of the century years below, 2000 is
  // divisible by 400 and keeps the day, while 1900 is not and spills over.
  EXPECT_EQ(Time::Date(2023, 2, 29).FormatRFC3339(), "2023-03-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2000, 2, 29).FormatRFC3339(), "2000-02-29T00:00:00Z");
  EXPECT_EQ(Time::Date(1900, 2, 29).FormatRFC3339(), "1900-03-01T00:00:00Z");
  // Second 60 carries through minute, hour, day and month into the next year.
  EXPECT_EQ(Time::Date(2023, 12, 31, 23, 59, 60).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2023, 1, 1, 0, 0, 0, -1).FormatRFC3339Nano(), "2022-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Date(1970, 1, 1).Unix(), 0);

  // 23:10:05 plus two hours is 01:10:05 on the next day, which is 1 March because 2024 is a leap
  // year. Fields must report the shifted calendar date, not the UTC one.
  Civil c = Time::Date(2024, 2, 29, 23, 10, 5, 7).In(2h).Fields();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(c.minute, 10);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 7);
}

TEST(Time, ArithmeticAndComparison) {
  Time a = Time::Date(2025, 1, 1, 0, 0, 0, 900000000);
  Time b = a.Add(200ms);
  // 0.9 s + 0.2 s = 1.1 s, so the nanoseconds carry into the seconds.
  EXPECT_EQ(b.FormatRFC3339Nano(), "2025-01-01T00:00:01.1Z");
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  // 0.9 s - 1 s = -0.1 s, which must borrow and land at .9 of the last second of the previous
  // year.
  EXPECT_EQ(a.Add(-1s).FormatRFC3339Nano(), "2024-12-31T23:59:59.9Z");
  EXPECT_EQ(a.Add(-900ms).FormatRFC3339Nano(), "2025-01-01T00:00:00Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_LT(a, b);
  EXPECT_FALSE(a == b);

  // Offsets do not matter to comparisons, only the instant.
  Time shown = a.In(-5h);
  EXPECT_TRUE(shown.Equal(a));
  EXPECT_EQ(shown, a);
  EXPECT_EQ(shown.Sub(a), 0ns);
  EXPECT_EQ(shown.zone(), Time::Zone::Fixed);
  EXPECT_EQ(shown.offset(), -5 * 3600);
  EXPECT_EQ(shown.UTC().zone(), Time::Zone::UTC);

  // Differences beyond ~292 years saturate.
  EXPECT_EQ(Time::Date(9999, 1, 1).Sub(Time()), std::chrono::nanoseconds::max());
  // The reverse difference clamps at the minimum, which is not simply the negated maximum in a
  // signed 64-bit count.
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1)), std::chrono::nanoseconds::min());
}

TEST(Time, NowWithTakesTheInjectedClockElseTheSystemOne) {
  const Time fixed = Time::Date(2025, 3, 4, 5, 6, 7);
  EXPECT_EQ(NowWith([&] { return fixed; }), fixed);
  // Unset: Time::Now(), shown in the local zone.
  EXPECT_EQ(NowWith(nullptr).zone(), Time::Zone::Local);
}

// Every block has its own ScopedTZ, which is undone at the closing brace before the next block
// sets another zone.
TEST(Time, LocalFollowsTZ) {
  {
    // POSIX TZ strings count offsets westwards, so a minus sign means east of Greenwich.
    ScopedTZ tz("XST-5:30");  // five and a half hours east, no daylight saving
    Time t = Time::Date(2025, 1, 1, 12, 0, 0).Local();
    EXPECT_EQ(t.zone(), Time::Zone::Local);
    EXPECT_EQ(t.offset(), 5 * 3600 + 1800);
    EXPECT_EQ(t.FormatRFC3339(), "2025-01-01T17:30:00+05:30");
  }
  {
    // US Eastern rules: daylight saving time from March to November.
    ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(Time::Date(2025, 1, 15, 12).Local().FormatRFC3339(), "2025-01-15T07:00:00-05:00");
    EXPECT_EQ(Time::Date(2025, 7, 15, 12).Local().FormatRFC3339(), "2025-07-15T08:00:00-04:00");
    // Adding across the change picks up the new offset.
    Time before = Time::Date(2025, 3, 9, 6, 30).Local();  // 01:30 EST
    EXPECT_EQ(before.FormatRFC3339(), "2025-03-09T01:30:00-05:00");
    // 06:30 UTC plus one hour is 07:30 UTC, half an hour past the change at 07:00 UTC, so the
    // clock reads 03:30 and the 02:xx hour does not appear.
    EXPECT_EQ(before.Add(1h).FormatRFC3339(), "2025-03-09T03:30:00-04:00");
    // FromUnix shows its result in the local zone without a call to Local.
    EXPECT_EQ(Time::FromUnix(0, 0).FormatRFC3339(), "1969-12-31T19:00:00-05:00");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(Time::FromUnix(0, 0).FormatRFC3339(), "1970-01-01T00:00:00Z");
    Time now = Time::Now();
    EXPECT_EQ(now.zone(), Time::Zone::Local);
    // A plausibility bound: Unix second 1700000000 lies in November 2023.
    EXPECT_GT(now.Unix(), 1700000000);
  }
  {
    // In UTC whatever the local zone, and the same instant as Now.
    ScopedTZ tz("EST5EDT");
    // The two readings of Now bracket the one of NowUTC, so no tolerance is needed. The check
    // relies on the system clock not being set back in between.
    Time before = Time::Now();
    Time utc = Time::NowUTC();
    Time after = Time::Now();
    EXPECT_EQ(utc.zone(), Time::Zone::UTC);
    EXPECT_EQ(utc.offset(), 0);
    EXPECT_FALSE(utc.Before(before));
    EXPECT_FALSE(utc.After(after));
    EXPECT_GE(utc.Nanosecond(), 0);
    EXPECT_LT(utc.Nanosecond(), 1000000000);
  }
}

TEST(Location, NamedZones) {
  Result<Location> berlin = Location::Load("Europe/Berlin");
  // ASSERT ends the test here on failure, before berlin is dereferenced below.
  ASSERT_TRUE(berlin.ok()) << berlin.error().Message();
  EXPECT_EQ(berlin->kind(), Location::Kind::Named);
  EXPECT_EQ(berlin->name(), "Europe/Berlin");

  Time winter = Time::Date(2025, 1, 15, 12).In(*berlin);
  EXPECT_EQ(winter.zone(), Time::Zone::Named);
  EXPECT_EQ(winter.FormatRFC3339(), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(Time::Date(2025, 7, 15, 12).In(*berlin).FormatRFC3339(), "2025-07-15T14:00:00+02:00");
  // 2025-03-30 01:00 UTC clocks go from 02:00 to 03:00.
  Time before = Time::Date(2025, 3, 30, 0, 30).In(*berlin);
  EXPECT_EQ(before.FormatRFC3339(), "2025-03-30T01:30:00+01:00");
  // 00:30 UTC plus one hour is past the change at 01:00 UTC, so the offset is now two hours and
  // the local time 03:30.
  EXPECT_EQ(before.Add(1h).FormatRFC3339(), "2025-03-30T03:30:00+02:00");

  Result<Location> kolkata = Location::Load("Asia/Kolkata");
  ASSERT_TRUE(kolkata.ok());
  EXPECT_EQ(Time::Date(2025, 1, 1).In(*kolkata).FormatRFC3339(), "2025-01-01T05:30:00+05:30");

  EXPECT_EQ(Location::Load("")->kind(), Location::Kind::UTC);
  EXPECT_EQ(Location::Load("UTC")->name(), "UTC");
  EXPECT_EQ(Location::Load("Local")->kind(), Location::Kind::Local);
  EXPECT_EQ(Time::Date(2025, 1, 1).In(Location::Fixed("X", -2h)).FormatRFC3339(), "2024-12-31T22:00:00-02:00");
}

TEST(Location, LoadErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Mars/Olympus", "unknown time zone Mars/Olympus"},
      {"europe/berlin", "unknown time zone europe/berlin"},
      {"../../etc/passwd", "time: invalid location name"},
      {"/etc/localtime", "time: invalid location name"},
      {"Europe/../UTC", "time: invalid location name"},
  };
  for (const Case& c : cases) {
    Result<Location> l = Location::Load(c.in);
    // An unexpected success must stop the test, because the next line reads the error.
    ASSERT_FALSE(l.ok()) << c.in;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST(Time, Weekday) {
  // Weekdays count from Sunday as 0, so Thursday is 4 and Saturday is 6.
  EXPECT_EQ(Time::Date(1970, 1, 1).Weekday(), 4);
  EXPECT_EQ(Time::Date(2025, 3, 1).Weekday(), 6);
  EXPECT_EQ(Time::Date(2025, 3, 2).Weekday(), 0);
  EXPECT_EQ(Time().Weekday(), 1);  // 0001-01-01 was a Monday
  // 23:00 UTC on Sunday is 01:00 on Monday at +02:00. The weekday follows the shown date.
  EXPECT_EQ(Time::Date(2025, 3, 2, 23).In(2h).Weekday(), 1);
  // Days before the epoch count down from Thursday, so the day before is 3 and not a negative
  // remainder.
  EXPECT_EQ(Time::Date(1969, 12, 31).Weekday(), 3);
}

TEST(ParseRFC3339, Valid) {
  struct Case {
    const char* in;
    const char* utc_nano;  // the instant, printed in UTC
    // Seconds east of UTC: -00:30 is -1800.
    int offset;
  } cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z", 7 * 3600},
      {"2006-01-02T15:04:05-07:00", "2006-01-02T22:04:05Z", -7 * 3600},
      {"2006-01-02T15:04:05-00:30", "2006-01-02T15:34:05Z", -1800},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z", 0},
      {"2006-01-02T15:04:05,25Z", "2006-01-02T15:04:05.25Z", 0},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z", 0},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z", 0},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T5:04:05Z", "2006-01-02T05:04:05Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00+01:00", "0000-12-31T23:00:00Z", 3600},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
      {"9999-12-31T23:59:59-02:00", "10000-01-01T01:59:59Z", -7200},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", 0},
  };
  // With a local offset of zero, the +07:00 and similar cases cannot match the local zone and so
  // keep a fixed offset.
  ScopedTZ tz("UTC0");
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), c.utc_nano) << c.in;
    EXPECT_EQ(t->offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Z gives UTC even though the local zone also has offset zero here.
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05Z")->zone(), Time::Zone::UTC);
  EXPECT_EQ(ParseRFC3339("2006-01-02T15:04:05+07:00")->zone(), Time::Zone::Fixed);
}

TEST(ParseRFC3339, KeepsOwnOffsetAndRoundTrips) {
  ScopedTZ tz("UTC0");
  for (const char* text : {"2006-01-02T15:04:05-07:00", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                           "2025-03-01T09:30:00.12+05:30", "1969-12-31T23:59:59.000000001-00:30"}) {
    Result<Time> t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    // The texts have no trailing zeros in their fractions, since the formatter would trim those
    // and the round trip would not be exact.
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
}

TEST(ParseRFC3339, LocalOffsetMeansLocalZone) {
  ScopedTZ tz("XST-5:30");
  Result<Time> t = ParseRFC3339("2025-01-01T17:30:00+05:30");
  ASSERT_TRUE(t.ok());
  // An offset equal to the local one at that instant selects the local zone instead of a fixed
  // one.
  EXPECT_EQ(t->zone(), Time::Zone::Local);
  EXPECT_EQ(t->UTC().FormatRFC3339(), "2025-01-01T12:00:00Z");
}

TEST(ParseRFC3339, Errors) {
  const std::string prefix = "parsing time ";
  // What follows is the unread rest of the input and the layout element expected there:
  // "2006-1-02T15:04:05Z" stops at the month, with "1-02T15:04:05Z" left and "01" wanted. Range
  // errors and extra text leave this part out.
  const std::string layout = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"x", prefix + "\"x\"" + layout + "\"x\" as \"2006\""},
      {"", prefix + "\"\"" + layout + "\"\" as \"2006\""},
      {"20x6-01-02T15:04:05Z", prefix + "\"20x6-01-02T15:04:05Z\"" + layout + "\"20x6-01-02T15:04:05Z\" as \"2006\""},
      {"2006/01/02", prefix + "\"2006/01/02\"" + layout + "\"/01/02\" as \"-\""},
      {"2006-1-02T15:04:05Z", prefix + "\"2006-1-02T15:04:05Z\"" + layout + "\"1-02T15:04:05Z\" as \"01\""},
      {"2006-01-02 15:04:05Z", prefix + "\"2006-01-02 15:04:05Z\"" + layout + "\" 15:04:05Z\" as \"T\""},
      {"2006-01-02t15:04:05Z", prefix + "\"2006-01-02t15:04:05Z\"" + layout + "\"t15:04:05Z\" as \"T\""},
      {"2006-01-02T15:04Z", prefix + "\"2006-01-02T15:04Z\"" + layout + "\"Z\" as \":\""},
      {"2006-01-02T15:04:05", prefix + "\"2006-01-02T15:04:05\"" + layout + "\"\" as \"Z07:00\""},
      {"2006-01-02T15:04:05z", prefix + "\"2006-01-02T15:04:05z\"" + layout + "\"z\" as \"Z07:00\""},
      {"2006-01-02T15:04:05.Z", prefix + "\"2006-01-02T15:04:05.Z\"" + layout + "\".Z\" as \"Z07:00\""},
      {"2006-01-02T15:04:05+0700", prefix + "\"2006-01-02T15:04:05+0700\"" + layout + "\"+0700\" as \"Z07:00\""},
      {"2006-01-02T15:04:05 UTC", prefix + "\"2006-01-02T15:04:05 UTC\"" + layout + "\" UTC\" as \"Z07:00\""},
      {"2006-01-02T15:04:05Zjunk", prefix + "\"2006-01-02T15:04:05Zjunk\": extra text: \"junk\""},
      {"2006-13-02T15:04:05Z", prefix + "\"2006-13-02T15:04:05Z\": month out of range"},
      {"2006-00-02T15:04:05Z", prefix + "\"2006-00-02T15:04:05Z\": month out of range"},
      {"2006-02-30T15:04:05Z", prefix + "\"2006-02-30T15:04:05Z\": day out of range"},
      {"2023-02-29T00:00:00Z", prefix + "\"2023-02-29T00:00:00Z\": day out of range"},
      {"2006-01-00T15:04:05Z", prefix + "\"2006-01-00T15:04:05Z\": day out of range"},
      {"2006-01-02T24:00:00Z", prefix + "\"2006-01-02T24:00:00Z\": hour out of range"},
      {"2006-01-02T15:60:00Z", prefix + "\"2006-01-02T15:60:00Z\": minute out of range"},
      {"2006-01-02T15:04:60Z", prefix + "\"2006-01-02T15:04:60Z\": second out of range"},
      {"2006-01-02T15:04:05+25:00", prefix + "\"2006-01-02T15:04:05+25:00\": time zone offset hour out of range"},
      {"2006-01-02T15:04:05\xff", prefix + "\"2006-01-02T15:04:05\\xff\"" + layout + "\"\\xff\" as \"Z07:00\""},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zeltra::timeutil
