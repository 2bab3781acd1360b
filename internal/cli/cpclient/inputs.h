// Flag values the plug-ins read the same way: time bounds given as a
// timestamp or relative to now, the --since/--until window, and key=value
// entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/v1/convert.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::cli::cpclient {

// Which relative forms a time flag takes, and how its refusal reads.
enum class TimeForms {
  // RFC 3339 or a duration before now: "invalid time %q (want RFC3339
  // timestamp or duration like 1h / 5m)".
  TimestampOrDuration,
  // Also a whole number of days before now ("7d"): "invalid time %q
  // (want RFC3339, a duration like 1h/5m, or a day count like 7d)".
  TimestampDurationOrDays,
};

// A time flag: the zero time for empty text; an RFC 3339 date-time with a
// zone (fractions allowed); "<n>d" (an optional sign and digits, n >= 0)
// when day counts are taken, n times 24 hours before `now`; a duration
// ("90s", "1h30m", "-1h") before `now`, so a negative one lies ahead. A
// span that does not fit in the nanosecond range is refused like any
// other bad text.
Result<timeutil::Time> ParseTimeFlag(std::string_view text, const timeutil::Time& now, TimeForms forms);

// The --since/--until pair, read against one reading of the clock; an
// empty flag leaves its bound unset, so the request carries none.
struct TimeWindow {
  std::optional<timeutil::Time> since, until;
};

// Both flags as ParseTimeFlag reads them: "--since: %w", "--until: %w".
Result<TimeWindow> ParseTimeWindow(std::string_view since, std::string_view until, const timeutil::Time& now,
                                   TimeForms forms);

// The bounds that were given into a request's since and until fields; the
// others stay unset.
template <class Req>
void SetTimeWindow(const TimeWindow& w, Req* req) {
  if (w.since) apiv1::ToTimestamp(*w.since, req->mutable_since());
  if (w.until) apiv1::ToTimestamp(*w.until, req->mutable_until());
}

// A duration flag as the whole seconds of a request's 32-bit field, the
// fraction dropped. A longer span is refused rather than sent wrapped
// around: "<flag> <duration> does not fit in 32-bit seconds".
Result<int32_t> Int32Seconds(std::string_view flag, std::chrono::nanoseconds d);

// One key=value entry split at its first "=": the value may be empty and
// may hold more "="; an entry without "=" or with "=" first fails with
// "invalid <label> entry %q (want key=value)".
Result<std::pair<std::string, std::string>> ParseKeyValue(std::string_view entry, std::string_view label);

// The entries as a map, a later entry replacing an earlier one with the
// same key; none for no entries (so a request field stays unset). The
// first bad entry's error is returned.
Result<std::optional<std::map<std::string, std::string>>> ParseKeyValues(const std::vector<std::string>& entries,
                                                                         std::string_view label);

}  // namespace zeltra::cli::cpclient
