/*
 * Turns flag text into checked values: times, time windows, 32-bit seconds and key=value maps.
 * ParseTimeWindow reads both bounds against the same now, so relative bounds share one reference
 * point, and it names the flag that failed. The current time comes from the caller and no state is
 * kept.
 */
#include "internal/cli/cpclient/inputs.h"

#include <chrono>
#include <limits>

#include "pkg/duration/duration.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cpclient {

namespace {

constexpr int64_t kNanosPerDay = int64_t{24} * 3600 * 1000000000;

// "[+-]digits" with a value of at least 0 that fits a day span in
// nanoseconds.
std::optional<int64_t> DayCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the multiplication, so it cannot overflow: the limit is 106751 days, and n
    // reaches at most 1067519 before the next check.
    if (n > (std::numeric_limits<int64_t>::max() / kNanosPerDay)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<int64_t>::max() / kNanosPerDay) return std::nullopt;
  // A minus sign passes only with zero: -0 is 0, while -7 is refused.
  if (negative && n != 0) return std::nullopt;
  return n;
}

Error InvalidTime(std::string_view text, TimeForms forms) {
  if (forms == TimeForms::TimestampDurationOrDays) {
    return textfmt::Errorf("invalid time %q (want RFC3339, a duration like 1h/5m, or a day count like 7d)", text);
  }
  return textfmt::Errorf("invalid time %q (want RFC3339 timestamp or duration like 1h / 5m)", text);
}

}  // namespace

Result<timeutil::Time> ParseTimeFlag(std::string_view text, const timeutil::Time& now, TimeForms forms) {
  // The zero time means no bound was given; ParseTimeWindow tests for it.
  if (text.empty()) return timeutil::Time();
  if (auto t = timeutil::ParseRFC3339(text); t.ok()) return *t;
  if (forms == TimeForms::TimestampDurationOrDays && text.back() == 'd') {
    // 7d means now minus 604800000000000 ns. Text that DayCount refuses still goes on to the
    // duration parser.
    if (std::optional<int64_t> days = DayCount(text.substr(0, text.size() - 1))) {
      return now.Add(std::chrono::nanoseconds(-*days * kNanosPerDay));
    }
  }
  // The smallest int64 has no positive counterpart, so negating it would overflow.
  if (auto d = duration::Parse(text); d.ok() && d->count() != std::numeric_limits<int64_t>::min()) {
    return now.Add(-*d);
  }
  return InvalidTime(text, forms);
}

Result<TimeWindow> ParseTimeWindow(std::string_view since, std::string_view until, const timeutil::Time& now,
                                   TimeForms forms) {
  TimeWindow w;
  auto s = ParseTimeFlag(since, now, forms);
  if (!s.ok()) return textfmt::Errorf("--since: %w", s.error());
  auto u = ParseTimeFlag(until, now, forms);
  if (!u.ok()) return textfmt::Errorf("--until: %w", u.error());
  if (!s->IsZero()) w.since = *s;
  if (!u->IsZero()) w.until = *u;
  return w;
}

Result<int32_t> Int32Seconds(std::string_view flag, std::chrono::nanoseconds d) {
  // The cast cuts toward zero: 1.9 s becomes 1 and -1.9 s becomes -1.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s > std::numeric_limits<int32_t>::max() || s < std::numeric_limits<int32_t>::min()) {
    return textfmt::Errorf("%s %s does not fit in 32-bit seconds", flag, duration::Format(d));
  }
  return static_cast<int32_t>(s);
}

Result<std::pair<std::string, std::string>> ParseKeyValue(std::string_view entry, std::string_view label) {
  size_t eq = entry.find('=');
  // Only the first = splits: a=b=c gives a and b=c, and a= gives an empty value.
  if (eq == std::string_view::npos || eq == 0) {
    return textfmt::Errorf("invalid %s entry %q (want key=value)", label, entry);
  }
  return std::make_pair(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

Result<std::optional<std::map<std::string, std::string>>> ParseKeyValues(const std::vector<std::string>& entries,
                                                                         std::string_view label) {
  if (entries.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    ZELTRA_ASSIGN_OR_RETURN(auto kv, ParseKeyValue(e, label));
    // A repeated key keeps its last value: a=1 then a=2 leaves 2.
    out[kv.first] = std::move(kv.second);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

}  // namespace zeltra::cli::cpclient
