/*
 * Turns protobuf timestamps into times, text and differences, and shortens strings at UTF-8
 * boundaries. Formatting goes through TimeOf, while Between works on the raw fields and limits
 * only its result.
 */
#include "internal/cli/cpclient/timestamps.h"

#include <google/protobuf/timestamp.pb.h>

#include <limits>

#include "pkg/api/v1/convert.h"

namespace zeltra::cli::cpclient {

namespace {

__int128 Nanos(const google::protobuf::Timestamp& ts) {
  return static_cast<__int128>(ts.seconds()) * 1000000000 + ts.nanos();
}

}  // namespace

timeutil::Time TimeOf(const google::protobuf::Timestamp& ts) { return apiv1::FromTimestamp(ts); }

std::string RFC3339(const google::protobuf::Timestamp& ts) { return TimeOf(ts).FormatRFC3339(); }

bool ValidTimestamp(const google::protobuf::Timestamp& ts) {
  return ts.seconds() >= apiv1::kMinTimestampSeconds && ts.seconds() <= apiv1::kMaxTimestampSeconds &&
         ts.nanos() >= 0 && ts.nanos() <= 999999999;
}

std::string FormatTimestamp(bool present, const google::protobuf::Timestamp& ts, TimestampStyle style) {
  if (!present) return std::string(style.absent);
  // Tested on the raw fields, because TimeOf clamps and an out-of-range value would then print as
  // a plausible date.
  if (style.invalid_is_absent && !ValidTimestamp(ts)) return std::string(style.absent);
  if (style.zero_is_absent && TimeOf(ts).IsZero()) return std::string(style.absent);
  return RFC3339(ts);
}

std::chrono::nanoseconds Between(const google::protobuf::Timestamp& start, const google::protobuf::Timestamp& end) {
  __int128 d = Nanos(end) - Nanos(start);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  // Limit before narrowing to 64 bits: the range spans only about 292 years either way.
  if (d > kMax) d = kMax;
  if (d < kMin) d = kMin;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string CutAtCharBoundary(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte dropped, in range because s is longer than max_bytes. For bytes 61 C3
  // A9 and a limit of 2, s[2] is a continuation byte, so n falls to 1.
  size_t n = max_bytes;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace zeltra::cli::cpclient
