/*
 * Turns timestamps, lifetimes and metadata into the text shown in tables. The functions share no
 * state and hand the final formatting to common helpers after handling limits and missing values.
 */
#include "internal/cli/identity/format.h"

#include <limits>

#include "internal/cli/cpclient/timestamps.h"
#include "pkg/duration/duration.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::identity {

std::string FormatTimestamp(const google::protobuf::Timestamp& ts) {
  return cpclient::FormatTimestamp(true, ts, cpclient::kEmDashWhenUnset);
}

std::string FormatSeconds(int64_t seconds) {
  // Lifetimes beyond what nanoseconds hold print at the limit rather than
  // wrapped around.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  // The limit is 9223372036 seconds, the largest whole count whose nanoseconds still fit in 64
  // bits.
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return duration::Format(std::chrono::seconds(seconds));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNone;
  // Exactly 24 hours is not over the limit and prints as "24h0m0s".
  if (d > std::chrono::hours(24)) {
    // The cast drops part hours: 77h10m becomes 77, giving 3 days and 5 hours.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count() % 24;
    return textfmt::Sprintf("%dd%dh", days, hours);
  }
  return duration::Format(std::chrono::duration_cast<std::chrono::minutes>(d));
}

std::string FormatMetadata(const google::protobuf::Map<std::string, std::string>& m) {
  return strutil::JoinKeyValues(m, kNone);
}

}  // namespace zeltra::cli::identity
