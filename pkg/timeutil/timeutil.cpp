/*
 * Turns instants into calendar fields and RFC 3339 text and back, and works out the UTC offset an
 * instant is shown in. An instant is a count of seconds since year 1 plus nanoseconds in [0, 1e9);
 * the offset beside it changes only how it is shown. Calendar work passes through a day count from
 * 1970, with floor division so that earlier dates split correctly. Offsets are looked up when a
 * time is built or moved and then kept in the value, so formatting never consults the zone
 * database.
 */
#include "pkg/timeutil/timeutil.h"

#include <date/tz.h>
#include <time.h>

#include <exception>
#include <limits>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::timeutil {
namespace {

// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kNanosPerSecond = 1000000000;
// Only quoted in error messages; ParseRFC3339 has the order of elements written out in its code.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// Rounds down where C++ division rounds toward zero, so for a positive b the remainder a - q * b
// is never negative. FloorDiv(-1, 86400) is -1 and leaves 86399, the last second of 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month in 1..12, any day.
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 31 for April, 61
  // for May. The day is merely added, so day 0 or 32 runs into the neighbouring month.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era is 4 and doe 135080, and 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same years that start in March.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters only on the era's final
  // day: doe 146096 becomes 145999 and gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be in 1..12, because it indexes the table below.
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The local zone's offset at a Unix second, following TZ as it is now.
int32_t LocalOffset(int64_t unix_sec) {
  // localtime_r need not reread TZ by itself, so without this call a change of TZ could go
  // unnoticed.
  tzset();
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A second that cannot be converted is shown with offset 0.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// tz must point to a date::time_zone, as Location::Load stores it. A failed lookup yields offset 0
// instead of an exception.
int32_t NamedOffset(const void* tz, int64_t unix_sec) {
  try {
    auto info = static_cast<const date::time_zone*>(tz)->get_info(date::sys_seconds(std::chrono::seconds(unix_sec)));
    return static_cast<int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

// Needs v in 0..99, since each half becomes a single character.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits when `fixed`, else one or two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed, so the caller's view still starts at the element that
  // did not match.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

Error CannotParse(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
  return Error::New("parsing time " + textfmt::Quote(value) + " as " + textfmt::Quote(kRFC3339) +
                    ": cannot parse " + textfmt::Quote(value_elem) + " as " + textfmt::Quote(layout_elem));
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return Error::New("parsing time " + textfmt::Quote(value) + ": " + std::string(what) + " out of range");
}

}  // namespace

Location Location::Local() {
  Location l;
  l.kind_ = Kind::Local;
  l.name_ = "Local";
  return l;
}

Location Location::Fixed(std::string name, std::chrono::seconds offset) {
  Location l;
  l.kind_ = Kind::Fixed;
  l.name_ = std::move(name);
  l.offset_ = static_cast<int32_t>(offset.count());
  return l;
}

Result<Location> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Location();
  if (name == "Local") return Local();
  // Zone names are never paths; refuse anything that could leave the database.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Error::New("time: invalid location name");
  }
  const date::time_zone* zone = nullptr;
  try {
    // locate_zone throws for a name it does not know; the handler turns that into the null checked
    // below.
    zone = date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) return Error::New("unknown time zone " + std::string(name));
  Location l;
  l.kind_ = Kind::Named;
  l.name_ = std::string(name);
  l.tz_ = zone;
  return l;
}

int Location::OffsetAt(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::UTC: return 0;
    case Kind::Local: return LocalOffset(unix_sec);
    case Kind::Fixed: return offset_;
    case Kind::Named: return NamedOffset(tz_, unix_sec);
  }
  return 0;
}

Time Time::Now() {
  return FromTimePoint(std::chrono::system_clock::now());
}

// Calling an empty std::function throws, hence the test first.
Time NowWith(const ClockFunc& clock) { return clock ? clock() : Time::Now(); }

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // nsec -1 gives carry -1: one second less and 999999999 nanoseconds.
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    sec += carry;
    nsec -= carry * kNanosPerSecond;
  }
  return Time(sec + kUnixToInternal, static_cast<int32_t>(nsec), 0, Zone::UTC).Local();
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::NowUTC() {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t sec = FloorDiv(ns, kNanosPerSecond);
  return Time(sec + kUnixToInternal, static_cast<int32_t>(ns - sec * kNanosPerSecond), 0, Zone::UTC);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return FromUnixNano(ns.count());
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond) {
  // Carry an out-of-range month into the year first; the rest is linear.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 makes m0 -1, which takes one year off and leaves m0 at 11, December. The year must be
  // adjusted before m0 is reduced, as both steps need the original m0.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, static_cast<int>(m0 + 1), day);
  int64_t sec = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  int64_t carry = FloorDiv(nanosecond, kNanosPerSecond);
  sec += carry;
  nanosecond -= carry * kNanosPerSecond;
  return Time(sec + kUnixToInternal, static_cast<int32_t>(nanosecond), 0, Zone::UTC);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNano() const {
  const int64_t unix = Unix();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits stop a second short of the extremes, so adding nsec_ after the scaling cannot
  // overflow.
  if (unix > kMax / kNanosPerSecond - 1) return kMax;
  if (unix < kMin / kNanosPerSecond + 1) return kMin;
  return unix * kNanosPerSecond + nsec_;
}

// Rounds down before 1970 too, because nsec_ is never negative: Unix second -1 with 999000000
// nanoseconds is -1000 + 999 = -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::UTC() const { return Time(sec_, nsec_, 0, Zone::UTC); }

Time Time::Local() const { return Time(sec_, nsec_, LocalOffset(Unix()), Zone::Local); }

Time Time::In(std::chrono::seconds offset) const {
  return Time(sec_, nsec_, static_cast<int32_t>(offset.count()), Zone::Fixed);
}

Time Time::In(const Location& loc) const {
  // The offset is resolved for this one instant and stored; a Named time also keeps the zone
  // pointer so that Add can look it up again.
  const int32_t off = loc.OffsetAt(Unix());
  switch (loc.kind()) {
    case Location::Kind::UTC: return UTC();
    case Location::Kind::Local: return Time(sec_, nsec_, off, Zone::Local);
    case Location::Kind::Fixed: return Time(sec_, nsec_, off, Zone::Fixed);
    case Location::Kind::Named: return Time(sec_, nsec_, off, Zone::Named, loc.tz_);
  }
  return UTC();
}

int Time::Weekday() const {
  // The offset is added before the division, so the day changes at local midnight. Day -1 gives
  // (-1 + 7 + 4) % 7 = 3, a Wednesday.
  const int64_t days = FloorDiv(sec_ - kUnixToInternal + offset_, 86400);
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

Civil Time::Fields() const {
  const int64_t local = sec_ - kUnixToInternal + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Quotient and remainder share the sign of d, so nsec stays between -1e9 and 2e9 and a single
  // carry is enough. Adding -1ns to a whole second gives nsec -1, which becomes 999999999 of the
  // second before.
  int64_t sec = sec_ + d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  Time t(sec, static_cast<int32_t>(nsec), offset_, zone_, tz_);
  // The zone's offset may differ at the new instant (daylight saving time).
  if (zone_ == Zone::Local) return t.Local();
  if (zone_ == Zone::Named) t.offset_ = NamedOffset(tz_, t.Unix());
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t dsec = sec_ - other.sec_;
  // May be negative: 1.1s minus 0.9s is dsec 1 and dnsec -800000000, together 200ms.
  const int64_t dnsec = static_cast<int64_t>(nsec_) - other.nsec_;
  // |dsec| within this bound cannot overflow once scaled.
  if (dsec > kMax / kNanosPerSecond - 1) return std::chrono::nanoseconds(kMax);
  if (dsec < kMin / kNanosPerSecond + 1) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(dsec * kNanosPerSecond + dnsec);
}

// frac_digits must be in 0..9, and 0 leaves out the fraction.
std::string Time::Format(int frac_digits, bool trim) const {
  const Civil c = Fields();
  std::string out;
  out.reserve(36);
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string ys = std::to_string(year);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  if (frac_digits > 0) {
    std::string frac(9, '0');
    int v = c.nanosecond;
    // Filled from the right so that leading zeros stay: 5000000 becomes "005000000".
    for (int i = 8; i >= 0; --i) {
      frac[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Digits are cut, not rounded, so 999999999 at three digits is "999" and never spills into the
    // seconds.
    frac.resize(static_cast<size_t>(frac_digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    // Trimming a whole second leaves nothing, and then the dot is dropped as well.
    if (!frac.empty()) out += "." + frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int off = offset_ / 60;  // the layout shows no seconds of an offset
    // The sign is written apart because Append2 takes no negative values: -19800 seconds is -330
    // minutes, written "-05:30".
    if (off < 0) {
      out.push_back('-');
      off = -off;
    } else {
      out.push_back('+');
    }
    Append2(out, off / 60);
    out.push_back(':');
    Append2(out, off % 60);
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format(0, false); }
std::string Time::FormatRFC3339Nano() const { return Format(9, true); }
std::string Time::FormatRFC3339Millis() const { return Format(3, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  // v shrinks as elements are read, while text stays whole for the error messages.
  std::string_view v = text;
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;

  auto literal = [&](char c) { return !v.empty() && v[0] == c ? (v.remove_prefix(1), true) : false; };

  // Year: exactly four digits.
  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) {
    return CannotParse(text, v, "2006");
  }
  year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!literal('-')) return CannotParse(text, v, "-");
  std::string_view hold = v;
  if (!GetNum(v, true, month)) return CannotParse(text, hold, "01");
  // Checked right here because DaysIn later relies on it.
  if (month < 1 || month > 12) return OutOfRange(text, "month");
  if (!literal('-')) return CannotParse(text, v, "-");
  hold = v;
  if (!GetNum(v, true, day)) return CannotParse(text, hold, "02");
  if (!literal('T')) return CannotParse(text, v, "T");
  hold = v;
  // The hour alone may have one digit, so "T7:04:05Z" is accepted.
  if (!GetNum(v, false, hour)) return CannotParse(text, hold, "15");
  if (hour >= 24) return OutOfRange(text, "hour");
  if (!literal(':')) return CannotParse(text, v, ":");
  hold = v;
  if (!GetNum(v, true, minute)) return CannotParse(text, hold, "04");
  if (minute >= 60) return OutOfRange(text, "minute");
  if (!literal(':')) return CannotParse(text, v, ":");
  hold = v;
  if (!GetNum(v, true, second)) return CannotParse(text, hold, "05");
  if (second >= 60) return OutOfRange(text, "second");

  // Fraction of the second: digits beyond the ninth are read but ignored.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t n = 1;
    while (IsDigit(v, n)) ++n;
    int digits = 0;
    // ".25" gives 25 after two digits, and the next loop scales it by ten seven times to
    // 250000000.
    for (size_t i = 1; i < n && digits < 9; ++i, ++digits) nsec = nsec * 10 + (v[i] - '0');
    for (; digits < 9; ++digits) nsec *= 10;
    v.remove_prefix(n);
  }

  // Zone: "Z" or ±hh:mm.
  bool utc = false;
  int offset = 0;
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
    utc = true;
  } else {
    int hh = 0, mm = 0;
    // The length is tested first because substr throws when it starts past the end.
    std::string_view hs = v.size() >= 6 ? v.substr(1, 2) : std::string_view();
    std::string_view ms = v.size() >= 6 ? v.substr(4, 2) : std::string_view();
    if (v.size() < 6 || v[3] != ':' || !GetNum(hs, true, hh) || !GetNum(ms, true, mm) ||
        (v[0] != '+' && v[0] != '-')) {
      return CannotParse(text, hold, "Z07:00");
    }
    if (hh > 24) return OutOfRange(text, "time zone offset hour");
    if (mm > 60) return OutOfRange(text, "time zone offset minute");
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800.
    offset = (hh * 60 + mm) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) {
    return Error::New("parsing time " + textfmt::Quote(text) + ": extra text: " + textfmt::Quote(v));
  }
  // Time::Date would silently carry 30 February into March, so the day is checked against its
  // month before the call.
  if (day < 1 || day > DaysIn(month, year)) return OutOfRange(text, "day");

  Time t = Time::Date(year, month, day, hour, minute, second, nsec);
  if (utc) return t;
  // Date took the fields as UTC, so the offset is removed to reach the real instant: 12:00+02:00
  // is 10:00Z. The local lookup below needs this corrected instant.
  t.sec_ -= offset;
  // An offset that is the local zone's at that instant is taken as local time.
  if (LocalOffset(t.Unix()) == offset) return t.Local();
  return t.In(std::chrono::seconds(offset));
}

}  // namespace zeltra::timeutil
