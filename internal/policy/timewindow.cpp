// The time-window rule: allowed weekdays and a time-of-day window, judged
// in a named zone. Only whole minutes count (17:00:59 is 17:00), the day is
// checked first, and a window never wraps past midnight.
#include <array>
#include <optional>

#include "internal/policy/builtin_rules.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Indexed by Time::Weekday(), which counts from Sunday as ParseWeekday and allowed_days do;
// reordering the names would make a finding name the wrong day.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// "H:MM" or "HH:MM", hour 0-23, minute 00-59: the minute of the day.
std::optional<int> ParseClock(std::string_view s) {
  size_t colon = s.find(':');
  // The size test keeps the two minute indexes below in range and insists on two minute digits:
  // "9:05" passes with its colon at 1 and size 4, while "9:5" and "123:00" fail.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!digit(s[i])) return std::nullopt;
    hour = hour * 10 + (s[i] - '0');
  }
  if (!digit(s[colon + 1]) || !digit(s[colon + 2])) return std::nullopt;
  int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  // "17:30" gives 1050. The latest clock is "23:59", 1439, as "24:00" is refused.
  return hour * 60 + minute;
}

// 0 for Sunday to 6 for Saturday.
std::optional<int> ParseWeekday(std::string_view entry) {
  static const std::array<std::vector<std::string_view>, 7> kNames = {{
      {"sun", "sunday"},
      {"mon", "monday"},
      {"tue", "tues", "tuesday"},
      {"wed", "weds", "wednesday"},
      {"thu", "thur", "thurs", "thursday"},
      {"fri", "friday"},
      {"sat", "saturday"},
  }};
  // The names above are all lower-case, so an entry must be trimmed and lowered first: " Tues "
  // gives 2.
  std::string s = strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(entry));
  for (int d = 0; d < 7; ++d) {
    for (std::string_view n : kNames[d]) {
      if (s == n) return d;
    }
  }
  return std::nullopt;
}

struct Window {
  timeutil::Location zone;
  std::vector<std::string> days;  // as configured, for the message
  std::array<bool, 7> allowed_days{};
  std::string start, end;  // as configured
  // Unset leaves that side of the window open; this happens only for an empty setting, since a bad
  // one fails the build.
  std::optional<int> start_min, end_min;
};

}  // namespace

// All settings are parsed here, so a bad one fails the build and not an evaluation. The rule owns
// its Window and only reads it.
Result<CompiledRule> BuildTimeWindow(std::string_view name, const RuleSettings& s) {
  Window w;
  ZELTRA_ASSIGN_OR_RETURN(w.days, s.Strings("days"));
  ZELTRA_ASSIGN_OR_RETURN(w.start, s.String("start"));
  ZELTRA_ASSIGN_OR_RETURN(w.end, s.String("end"));
  ZELTRA_ASSIGN_OR_RETURN(std::string tz, s.String("tz"));

  auto zone = timeutil::Location::Load(tz);
  if (!zone.ok()) return Errorf("time-window: bad tz %q: %v", tz, zone.error());
  w.zone = *zone;
  if (!w.start.empty()) {
    w.start_min = ParseClock(w.start);
    if (!w.start_min) return Errorf("time-window: bad start %q (want HH:MM)", w.start);
  }
  if (!w.end.empty()) {
    w.end_min = ParseClock(w.end);
    if (!w.end_min) return Errorf("time-window: bad end %q (want HH:MM)", w.end);
  }
  for (const std::string& d : w.days) {
    std::optional<int> day = ParseWeekday(d);
    if (!day) return Errorf("time-window: bad day %q", d);
    // Naming a day twice, as in "mon" and "Monday", sets one flag; the finding still lists both.
    w.allowed_days[*day] = true;
  }

  return CompiledRule([name, w = std::move(w)](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // Day and clock are both read from the zone's time: 23:30 UTC on a Sunday is judged as Monday
    // 00:30 one hour further east.
    timeutil::Time t = in.Timestamp.In(w.zone);
    int weekday = t.Weekday();
    // No configured days means no limit on the day; the flags alone could not tell, being all
    // false then.
    if (!w.days.empty() && !w.allowed_days[weekday]) {
      out.push_back(Finding(name, sev, Sprintf("%s is not an allowed day", kWeekdays[weekday]), "input.timestamp",
                            strutil::Join(w.days, ","), kWeekdays[weekday]));
      return out;
    }
    if (!w.start_min && !w.end_min) return out;
    timeutil::Civil c = t.Fields();
    int minute = c.hour * 60 + c.minute;
    // Both ends belong to the window: 09:00-17:00 is 540 to 1020, so 17:01, at 1021, is outside.
    bool inside = (!w.start_min || minute >= *w.start_min) && (!w.end_min || minute <= *w.end_min);
    if (!inside) {
      // An open side shows as nothing, as in "09:00-".
      out.push_back(Finding(name, sev, "timestamp is outside the allowed time-of-day window", "input.timestamp",
                            w.start + "-" + w.end, Sprintf("%02d:%02d", c.hour, c.minute)));
    }
    return out;
  });
}

}  // namespace zeltra::policy
