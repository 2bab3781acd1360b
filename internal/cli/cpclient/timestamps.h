// Server timestamps as the commands show them. A server may send any
// seconds value; these helpers clamp it to the years 1 to 9999 instead of
// overflowing, and time differences saturate at the limits of nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/timeutil/timeutil.h"

namespace google::protobuf {
class Timestamp;
}

namespace zeltra::cli::cpclient {

// The instant in UTC, clamped to 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z.
timeutil::Time TimeOf(const google::protobuf::Timestamp& ts);

// RFC 3339 in UTC with whole seconds ("2025-03-01T14:05:09Z").
std::string RFC3339(const google::protobuf::Timestamp& ts);

// How a command shows a timestamp the server may leave out: the text for
// an absent one, and whether the zero instant (0001-01-01T00:00:00Z) counts
// as absent too.
struct TimestampStyle {
  std::string_view absent;
  bool zero_is_absent = false;
  // A timestamp outside the protocol's range (before the year 1, from the
  // year 10000 on, or with nanoseconds outside 0..999999999) shows as
  // absent rather than clamped.
  bool invalid_is_absent = false;
};
// "-" for an absent timestamp; the zero instant prints as a time.
inline constexpr TimestampStyle kDashWhenAbsent{"-", false};
// "—" (U+2014) for an absent timestamp and for the zero instant.
inline constexpr TimestampStyle kEmDashWhenUnset{"\u2014", true};
// "-" for an absent, zero or out-of-range timestamp.
inline constexpr TimestampStyle kDashWhenUnset{"-", true, true};

// Whether the protocol's Timestamp can hold `ts`: seconds from year 1 to
// year 9999, nanoseconds 0..999999999.
bool ValidTimestamp(const google::protobuf::Timestamp& ts);

// RFC3339 of a present timestamp, else the style's placeholder:
//   FormatTimestamp(e.has_timestamp(), e.timestamp(), kDashWhenAbsent)
std::string FormatTimestamp(bool present, const google::protobuf::Timestamp& ts, TimestampStyle style);

// end - start, saturating instead of overflowing.
std::chrono::nanoseconds Between(const google::protobuf::Timestamp& start, const google::protobuf::Timestamp& end);

// The part of `s` that fits in `max_bytes` bytes without splitting a UTF-8
// sequence.
std::string CutAtCharBoundary(const std::string& s, size_t max_bytes);

}  // namespace zeltra::cli::cpclient
