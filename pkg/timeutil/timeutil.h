// Instants in time with nanosecond precision and the UTC offset they are
// shown in, and their RFC 3339 texts ("2006-01-02T15:04:05Z07:00").
//
// The zero Time is 0001-01-01T00:00:00Z and stands for "no time" in records
// (IsZero). Comparisons (==, <, ...) compare instants only, whatever the
// offsets the two times are shown in.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::timeutil {

// Calendar fields of a time in its own offset.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

class Time;

// A time zone: UTC, the system's local zone (TZ respected), a fixed offset,
// or a named zone of the system's time zone database ("Europe/Berlin").
class Location {
 public:
  enum class Kind { UTC, Local, Fixed, Named };

  Location() = default;  // UTC
  static Location UTC() { return Location(); }
  static Location Local();
  static Location Fixed(std::string name, std::chrono::seconds offset);
  // "" and "UTC" are UTC, "Local" the local zone, anything else a name in
  // the zone database. Errors: `unknown time zone Mars/Base`,
  // `time: invalid location name` (a path-like name).
  static Result<Location> Load(std::string_view name);

  Kind kind() const { return kind_; }
  // "UTC", "Local", the fixed zone's name, or the database name.
  const std::string& name() const { return name_; }
  // Seconds east of UTC at a Unix second.
  int OffsetAt(int64_t unix_sec) const;

 private:
  Kind kind_ = Kind::UTC;
  std::string name_ = "UTC";
  int32_t offset_ = 0;
  const void* tz_ = nullptr;  // the database zone; lives as long as the program
  friend class Time;
};

class Time {
 public:
  // Where a time is shown: UTC, the system's local zone (TZ respected) at
  // that instant, a fixed offset, or a named zone.
  enum class Zone { UTC, Local, Fixed, Named };

  Time() = default;  // 0001-01-01T00:00:00Z

  // The current time of the system clock, in the local zone.
  static Time Now();
  // The current time in UTC: Now().UTC() without looking up the local zone
  // (which costs a look at the zone file on every call).
  static Time NowUTC();
  // Unix seconds and nanoseconds (nsec may be outside [0, 1e9)), local zone.
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // A calendar date and time in UTC; out-of-range fields carry over
  // (month 13 is January of the next year, second 60 the next minute).
  static Time Date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int64_t nanosecond = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  int64_t Unix() const;
  // Nanoseconds since 1970; saturates outside the years 1678..2262.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  std::chrono::system_clock::time_point ToTimePoint() const;

  Time UTC() const;
  Time Local() const;
  // Shown at a fixed offset east of UTC.
  Time In(std::chrono::seconds offset) const;
  // Shown in a zone.
  Time In(const Location& loc) const;

  Zone zone() const { return zone_; }
  // Seconds east of UTC of this time's zone at this instant.
  int offset() const { return offset_; }
  Civil Fields() const;
  int Nanosecond() const { return nsec_; }
  // Day of the week in this time's zone: 0 is Sunday, 6 Saturday.
  int Weekday() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other; saturates at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  bool Equal(const Time& o) const { return *this == o; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset.
  std::string FormatRFC3339() const;
  // With the fraction of the second, trailing zeros dropped (none if zero).
  std::string FormatRFC3339Nano() const;
  // With exactly three fraction digits.
  std::string FormatRFC3339Millis() const;

 private:
  Time(int64_t sec, int32_t nsec, int32_t offset, Zone zone, const void* tz = nullptr)
      : sec_(sec), nsec_(nsec), offset_(offset), zone_(zone), tz_(tz) {}
  std::string Format(int frac_digits, bool trim) const;
  friend Result<Time> ParseRFC3339(std::string_view text);

  int64_t sec_ = 0;    // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;   // [0, 1e9)
  int32_t offset_ = 0;
  Zone zone_ = Zone::UTC;
  const void* tz_ = nullptr;  // the database zone of a Named time
};

// Reads "2006-01-02T15:04:05Z07:00" with an optional fraction of the second
// ("." or "," and digits; beyond nine digits they are cut off) and either
// "Z" or a numeric offset. The result is in UTC for "Z", in the local zone
// when the offset is the local one at that instant, else at that offset.
// Errors read like `parsing time "x" as "2006-01-02T15:04:05Z07:00":
// cannot parse "x" as "2006"` or `parsing time "...": month out of range`.
Result<Time> ParseRFC3339(std::string_view text);

// The wall clock of a component, as a collaborator a test replaces (the
// steady clock and the waits are context::NowFunc and context::SleepFunc).
using ClockFunc = std::function<Time()>;
// clock() when set, else Time::Now().
Time NowWith(const ClockFunc& clock);

}  // namespace zeltra::timeutil
