// Character and literal helpers of the template lexer and parser.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/internal.h"

namespace zeltra::tmpl::internal {

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }

// Identifiers may hold letters of any script. Without the full category
// tables, a printable non-ASCII character counts as a letter unless it lies
// in the Latin-1 punctuation, general punctuation, symbol, CJK punctuation,
// or emoji blocks, which covers the names people write.
bool IsLetter(char32_t r) {
  // The underscore is not a letter here; a caller that allows it in names must test for it.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // The decoder's error character is refused first, so malformed UTF-8 cannot become part of a
  // name.
  if (r == kRuneError || !textfmt::IsPrint(r)) return false;
  if (r <= 0xBF) return r == 0xAA || r == 0xB5 || r == 0xBA;
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  if (r >= 0xFE10 && r <= 0xFE6F) return false;
  if (r >= 0xFF00 && r <= 0xFF20) return false;
  if (r >= 0x1F000 && r <= 0x1FAFF) return false;
  return true;
}

// Adds the character itself only if it can be printed: '#' gives "U+0023 '#'", while the control
// character 1 gives just "U+0001".
std::string FormatRuneSharp(char32_t r) {
  char buf[32];
  snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (r <= 0x10FFFF && textfmt::IsPrint(r)) {
    out += " '";
    utf8::AppendRune(out, r);
    out += "'";
  }
  return out;
}

// The limit n counts characters, not bytes, so the cut never splits a UTF-8 sequence.
std::string QuotePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    i += utf8::DecodeRune(s.substr(i)).width;
  }
  return textfmt::Quote(s.substr(0, i));
}

namespace {

// Sets the ASCII lower-case bit without checking for a letter: '[' becomes '{'. The result is only
// good for comparison with letters, since no other character maps onto one.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what makes "0x_1F" valid.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses "1__0" at the second underscore, because the first is not a digit.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts a base prefix or a leading 0 for octal, so "017" is 15 and "08" fails. A lone "0" leaves
// no digits after the prefix and gives 0. The output is written only on success.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (overflow) continue;
    // Tests n * base + d against the maximum without computing it. In base 10 with n =
    // 1844674407370955161, d = 5 still fits and d = 6 overflows.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Checked on the untouched text, since the rule depends on the prefix already removed from s.
  if (underscores && !UnderscoreOK(s0)) return false;
  if (overflow) return false;
  *out = n;
  return true;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUint(s, &u)) return false;
  // The negative range reaches one further than the positive: 2^63 is accepted with a minus sign
  // only. Negating as unsigned avoids signed overflow; for u = 5, 0 - u wraps to 2^64 - 5, which
  // converts to -5.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return false;
  if (neg && u > cutoff) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// Checks the grammar by hand first, then lets the C library convert a copy without underscores.
// The first pass keeps out forms such as "inf" and "nan", which strtod would accept.
bool ParseFloat(std::string_view s, double* out) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  int base = 10;
  if (i + 1 < n && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < n; i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  if (i < n && Lower(s[i]) == (base == 10 ? 'e' : 'p')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    bool expdigits = false;
    for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expdigits = true;
    }
    if (!expdigits) return false;
  } else if (base == 16) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  if (i != n) return false;
  std::string clean;
  clean.reserve(n);
  for (char c : s)
    if (c != '_') clean.push_back(c);
  // strtod reads the decimal point of the current locale, so the conversion is pinned to the "C"
  // locale. It is created once and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double f = c_locale ? strtod_l(clean.c_str(), &end, c_locale) : strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  if (std::isinf(f)) return false;  // out of range
  *out = f;
  return true;
}

// Decodes one character or escape and returns what follows it in tail. On failure neither output
// is touched.
bool UnquoteChar(std::string_view s, char quote, char32_t* r, std::string_view* tail) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    utf8::Decoded d = utf8::DecodeRune(s);
    *r = d.rune;
    *tail = s.substr(d.width);
    return true;
  }
  if (c != '\\') {
    *r = c;
    *tail = s.substr(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': *r = '\a'; break;
    case 'b': *r = '\b'; break;
    case 'f': *r = '\f'; break;
    case 'n': *r = '\n'; break;
    case 'r': *r = '\r'; break;
    case 't': *r = '\t'; break;
    case 'v': *r = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < digits) return false;
      char32_t v = 0;
      for (size_t j = 0; j < digits; j++) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        // Eight hexadecimal digits fill exactly the 32 bits, so the shift loses nothing before the
        // range check.
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(digits);
      if (e != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) return false;
      *r = v;
      break;
    }
    // Octal escapes take exactly three digits: in \101 the value goes 1, 8, 65. \400 would be 256
    // and is refused.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<char32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      *r = v;
      break;
    }
    case '\\': *r = '\\'; break;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped, so "\'" fails inside double
      // quotes.
      if (e != quote) return false;
      *r = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  *tail = s;
  return true;
}

bool Unquote(std::string_view in, std::string* out) {
  if (in.size() < 2) return false;
  char quote = in[0];
  if (in.back() != quote) return false;
  std::string_view body = in.substr(1, in.size() - 2);
  out->clear();
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body)
      if (c != '\r') out->push_back(c);
    return true;
  }
  if (quote != '"') return false;
  // The closing quote stays in rest. The loop stops at the first unescaped one, and the check at
  // the end requires it to be the last character.
  std::string_view rest = in.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (rest[0] == '\n') return false;
    bool multibyte = static_cast<unsigned char>(rest[0]) >= 0x80 ||
                     (rest.size() > 1 && rest[0] == '\\' && (rest[1] == 'u' || rest[1] == 'U'));
    char32_t r;
    std::string_view tail;
    if (!UnquoteChar(rest, quote, &r, &tail)) return false;
    rest = tail;
    if (r < 0x80 || !multibyte) {
      out->push_back(static_cast<char>(r));
    } else {
      utf8::AppendRune(*out, r);
    }
  }
  if (rest.size() != 1 || rest[0] != quote) return false;
  return true;
}

}  // namespace zeltra::tmpl::internal
