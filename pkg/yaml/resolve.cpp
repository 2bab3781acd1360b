/*
 * Decides what type a scalar's text has and turns it into a value, given its tag or none. Resolve
 * and ResolveTyped set aside tags they do not interpret, then hand the text to ResolveImplicit,
 * which tries fixed words, timestamps, integers and floats in that order; a tag that disagrees
 * with the outcome makes them return false. PlainTag takes the same path for the tag alone. The
 * checks for old booleans, base-60 numbers and base64 stand apart from that path and are for
 * callers to use. No state is kept between calls.
 */
#include "pkg/yaml/resolve.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Anything that is not a digit or letter gives 99, above every base used here, so the caller's
// single `d >= base` test rejects it along with digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

bool ParseDigits(std::string_view s, int base, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with v = 1844674407370955161, a next digit 5 gives exactly the uint64 maximum and
    // passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// Unsigned integer with a base prefix: 0x, 0o, 0b, a leading 0 for octal,
// else decimal. No sign.
bool ParseUintAnyBase(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  // A lone "0" has no second character to inspect and is read as decimal. "010" drops its leading
  // zero and reads as octal 8; "08" fails here because 8 is no octal digit, and ResolveImplicit
  // then takes it as the float 8.
  if (s[0] == '0' && s.size() >= 2) {
    char p = Lower(s[1]);
    if (p == 'x') return ParseDigits(s.substr(2), 16, out);
    if (p == 'o') return ParseDigits(s.substr(2), 8, out);
    if (p == 'b') return ParseDigits(s.substr(2), 2, out);
    return ParseDigits(s.substr(1), 8, out);
  }
  return ParseDigits(s, 10, out);
}

bool ParseIntAnyBase(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUintAnyBase(s, &u)) return false;
  // The magnitude is parsed unsigned because the negative range reaches one further:
  // 9223372036854775808 is accepted only after a minus. Subtracting from zero in unsigned
  // arithmetic avoids negating a value that int64 cannot hold as a positive.
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    *out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  // Digits are required after a leading dot and after an exponent mark, but not after a dot that
  // follows digits: "1." and ".5" pass, "." and "1e" do not. This also keeps words such as "inf",
  // which the library parsers would accept, away from ParseDecimalFloat.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Decimal float text already checked by LooksLikeFloat. Fails on overflow,
// as the reference reader leaves such numbers as text.
bool ParseDecimalFloat(std::string_view s, double* out) {
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports both extremes with the same error, so strtod tells them apart: "1e400"
  // becomes infinity and is refused, "1e-400" becomes zero or nearly so and is kept. The copy
  // supplies the terminating null that strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Distinguish underflow (reads as zero) from overflow (refused).
    std::string copy(s);
    errno = 0;
    double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return false;
    v = d;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// Underscores only between digits (a leading "." counts as a non-digit).
bool UnderscoresBetweenDigits(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. ".5_0" passes; "._5", ".5__0" and ".5_" fail.
  char saw = '^';
  for (char c : s) {
    if (IsDigit(c)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::string StripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Reads at most max_digits and leaves further digits for the caller, whose next separator check
// then fails on them. The index moves forward even when too few digits are found, so a caller must
// give up on false.
bool ReadNum(std::string_view s, size_t* i, int min_digits, int max_digits, int* out) {
  int n = 0, v = 0;
  while (*i < s.size() && n < max_digits && IsDigit(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n < min_digits) return false;
  *out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; IsTimestamp checks that first in the same
// condition.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Dates (2001-12-14), date-times with a "T" or "t" and a zone (Z or
// +hh:mm), and date-times separated by a blank without a zone. Month, day,
// hour, minute and second may have one or two digits.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!ReadNum(s, &i, 4, 4, &year)) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadNum(s, &i, 1, 2, &month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadNum(s, &i, 1, 2, &day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int h, m, sec;
  if (!ReadNum(s, &i, 1, 2, &h) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNum(s, &i, 1, 2, &m) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNum(s, &i, 1, 2, &sec)) return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  // A fraction is taken only when a digit follows the mark. Otherwise the mark stays unread and
  // the end or zone checks below refuse the text.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  // A blank separator allows no zone, while "T" or "t" demands one: "2001-12-14 21:59:43" is a
  // timestamp, "2001-12-14T21:59:43" is not.
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  if (!ReadNum(s, &i, 2, 2, &zh) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadNum(s, &i, 2, 2, &zm)) return false;
  return i == s.size();
}

// Tags whose text is interpreted here. With any other tag, such as !!binary or an application's
// own, the tag and the raw text are passed on unchanged.
bool Resolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kNullTag || tag == kTimestampTag;
}

void SetInt(int64_t v, Resolution* out) {
  out->tag = kIntTag;
  out->value = value::Value(static_cast<long long>(v));
}

void SetUint(uint64_t v, Resolution* out) {
  out->tag = kIntTag;
  out->value = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? value::Value(static_cast<long long>(v))
                   : value::Value::MakeUint(v);
}

void SetFloat(double v, Resolution* out) {
  out->tag = kFloatTag;
  out->value = value::Value(v);
}

// The untagged reading of a text. The value is left unset when the text
// stays text (!!str, !!timestamp): callers that want it copy the text then.
void ResolveImplicit(std::string_view tag, std::string_view in, Resolution* out) {
  out->tag = kStrTag;
  if (in.empty()) {
    out->tag = kNullTag;
    out->value = value::Value();
    return;
  }
  char c = in[0];
  bool sign = c == '+' || c == '-';
  bool digit = IsDigit(c);
  bool dot = c == '.';
  // Set for first letters that can only begin a fixed word. A text starting with any other letter
  // is a string at once, without the comparisons below.
  bool in_map = false;
  switch (c) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O': case '~':
      in_map = true;
      break;
    default:
      break;
  }
  if (!sign && !digit && !dot && !in_map) return;

  if (in == "true" || in == "True" || in == "TRUE") {
    out->tag = kBoolTag;
    out->value = value::Value(true);
    return;
  }
  if (in == "false" || in == "False" || in == "FALSE") {
    out->tag = kBoolTag;
    out->value = value::Value(false);
    return;
  }
  if (in == "~" || in == "null" || in == "Null" || in == "NULL") {
    out->tag = kNullTag;
    out->value = value::Value();
    return;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return SetFloat(std::nan(""), out);
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF")
    return SetFloat(std::numeric_limits<double>::infinity(), out);
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF")
    return SetFloat(-std::numeric_limits<double>::infinity(), out);
  // No fixed word matched, so the text stays a string. Words such as "yes" and "off" end here;
  // IsOldBool recognises them separately.
  if (in_map) return;

  // Underscore placement is checked only for texts starting with a dot. Texts starting with a sign
  // or digit have their underscores stripped wherever they stand.
  if (dot) {
    if (!UnderscoresBetweenDigits(in)) return;
    std::string plain = StripUnderscores(in);
    double f;
    if (LooksLikeFloat(plain) && ParseDecimalFloat(plain, &f)) SetFloat(f, out);
    return;
  }

  // Sign or digit: timestamp (untagged or tagged as one), integer, float.
  if ((tag.empty() || tag == kTimestampTag) && IsTimestamp(in)) {
    out->tag = kTimestampTag;
    return;
  }
  std::string plain = StripUnderscores(in);
  int64_t i;
  if (ParseIntAnyBase(plain, &i)) return SetInt(i, out);
  uint64_t u;
  // Reached with a valid integer only when it exceeds int64, so this catches 9223372036854775808
  // up to the uint64 maximum. Larger decimal numbers, and those below the int64 minimum, go on to
  // be read as floats.
  if (!plain.empty() && plain[0] != '+' && plain[0] != '-' && ParseUintAnyBase(plain, &u)) return SetUint(u, out);
  if (LooksLikeFloat(plain)) {
    double f;
    if (ParseDecimalFloat(plain, &f)) return SetFloat(f, out);
  }
}

}  // namespace

// Turns "tag:yaml.org,2002:int" into "!!int"; a tag without that prefix comes back as it is.
std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kLongPrefix.size()) == kLongPrefix)
    return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

std::string_view PlainTag(std::string_view text) {
  Resolution r;
  ResolveImplicit("", text, &r);
  return r.tag;
}

// Like ResolveTyped, but also fills in the value when the outcome is text or a timestamp. That
// happens on failure too: "abc" tagged !!int returns false with the string "abc" as its value.
bool Resolve(std::string_view tag, std::string_view text, Resolution* out) {
  if (!Resolvable(tag)) {
    out->tag = tag;
    out->value = value::Value(text);
    return true;
  }
  bool ok = ResolveTyped(tag, text, out);
  if (out->tag == kStrTag || out->tag == kTimestampTag) out->value = value::Value(text);
  return ok;
}

bool ResolveTyped(std::string_view tag, std::string_view text, Resolution* out) {
  if (!Resolvable(tag)) {
    out->tag = tag;
    out->value = value::Value(text);
    return true;
  }
  // For !!str, and for outcomes that stay text, the value is left untouched, which saves a copy
  // for callers that already hold the text.
  if (tag == kStrTag) {
    out->tag = kStrTag;
    return true;
  }
  ResolveImplicit(tag, text, out);
  if (tag.empty() || out->tag == tag) return true;
  // An integer is a valid way to write a float, so "3" tagged !!float becomes 3.0. This is the
  // only mismatch that is converted; !!int on "3.5" fails.
  if (tag == kFloatTag && out->tag == kIntTag) {
    out->tag = kFloatTag;
    out->value = value::Value(out->value.number());
    return true;
  }
  return false;
}

// Matches only the listed spellings, so "yEs" is not one. `v` may be null when the caller needs
// just the yes or no of the match.
bool IsOldBool(std::string_view s, bool* v) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto t : kTrue)
    if (s == t) {
      if (v) *v = true;
      return true;
    }
  for (auto f : kFalse)
    if (s == f) {
      if (v) *v = false;
      return true;
    }
  return false;
}

// [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
bool IsBase60Float(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  if (!(c == '+' || c == '-' || IsDigit(c))) return false;
  if (s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    size_t len = j - i;
    // Each group after a colon is one digit, or two with the first at most 5. "1:30" and
    // "190:20:30" match, "1:60" does not; the leading number may be of any length.
    if (!(len == 1 || (len == 2 && s[i] <= '5'))) return false;
    i = j;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// The output is meaningful only on true: a bad length leaves it as it was, while a bad character
// later on leaves the groups decoded so far. Blanks and line breaks are dropped first, so wrapped
// text decodes, and empty input gives an empty result.
bool DecodeBase64(std::string_view in, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  if (clean.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the final group, and the check below
        // refuses any character after it.
        if (i + 4 != clean.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    // Four 6-bit values form 24 bits, and each pad drops one byte from the end. "TWE=" gives 19,
    // 22, 4 and a zero, of which the two bytes "Ma" are kept.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

}  // namespace zeltra::yaml::detail
