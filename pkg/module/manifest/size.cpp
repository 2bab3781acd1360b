#include "pkg/module/manifest/size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::manifest {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign, in 64 bits.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (v > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Whether `s` is a decimal floating-point literal: sign, digits with at
// most one point (at least one digit), an optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// For a literal beyond the range of double: whether it is too large (rather
// than too close to zero), from its decimal magnitude.
bool TooLarge(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    for (char c : ex) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  size_t point = mant.find('.');
  std::string_view whole = mant.substr(0, point);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  int64_t magnitude = static_cast<int64_t>(whole.size());
  if (magnitude == 0 && point != std::string_view::npos) {
    std::string_view frac = mant.substr(point + 1);
    magnitude = -static_cast<int64_t>(std::min(frac.find_first_not_of('0'), frac.size()));
  }
  return magnitude + exp > 0;
}

Result<double> ParseFloat(std::string_view s) {
  if (!IsDecimalFloat(s)) return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range && !TooLarge(body)) return 0.0;  // underflow: as good as zero
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) {
    return Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  }
  return v;
}

struct Unit {
  std::string_view suffix;
  int64_t bytes;
};
constexpr Unit kUnits[] = {{"GIB", int64_t(1) << 30},
                           {"MIB", int64_t(1) << 20},
                           {"KIB", int64_t(1) << 10},
                           {"GB", int64_t(1) << 30},
                           {"MB", int64_t(1) << 20},
                           {"KB", int64_t(1) << 10},
                           {"B", 1}};

}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  if (t.empty()) return Error::New("empty size");
  std::string up = strutil::ToUpper(t);
  for (const Unit& u : kUnits) {
    if (up.size() < u.suffix.size() || up.compare(up.size() - u.suffix.size(), u.suffix.size(), u.suffix) != 0) {
      continue;
    }
    std::string_view num = strutil::TrimSpace(std::string_view(up).substr(0, up.size() - u.suffix.size()));
    if (num.empty()) return Errorf("size %q has a unit but no number", text);
    auto f = ParseFloat(num);
    if (!f.ok()) return Errorf("size %q: %w", text, f.error());
    if (*f < 0) return Errorf("size %q must be >= 0", text);
    double bytes = std::trunc(*f * static_cast<double>(u.bytes));
    // 2^63 is the first value past the range.
    if (bytes >= 9223372036854775808.0) {
      return Errorf("size %q: %w", text, Error::New("byte count out of range"));
    }
    return static_cast<int64_t>(bytes);
  }
  int64_t n = 0;
  if (!ParseInt(up, &n)) return Errorf("size %q: unrecognised unit or value", text);
  if (n < 0) return Errorf("size %q must be >= 0", text);
  return n;
}

Result<Rate> ParseRate(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return Errorf("rate %q must be <n>/<s|m|h>", text);
  int64_t count = 0;
  if (!ParseInt(strutil::TrimSpace(t.substr(0, slash)), &count) || count < 0) {
    return Errorf("rate %q: count must be a non-negative integer", text);
  }
  std::string unit = strutil::ToLower(strutil::TrimSpace(t.substr(slash + 1)));
  Rate r;
  r.Count = count;
  if (unit == "s" || unit == "sec" || unit == "second") {
    r.Period = std::chrono::seconds(1);
  } else if (unit == "m" || unit == "min" || unit == "minute") {
    r.Period = std::chrono::minutes(1);
  } else if (unit == "h" || unit == "hr" || unit == "hour") {
    r.Period = std::chrono::hours(1);
  } else {
    return Errorf("rate %q: unit must be s, m, or h", text);
  }
  return r;
}

}  // namespace zeltra::module::manifest
