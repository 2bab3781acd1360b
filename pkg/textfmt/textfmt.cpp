/*
 * Formats text from a printf-like string and typed arguments, and offers string quoting and float
 * printing on their own. Format and FormatError use Printer::Run, which parses a directive into
 * Flags, picks its argument and lets PrintArg choose a helper by kind and verb; the helpers append
 * to one shared buffer. Mistakes in a format do not fail but appear in the output as markers
 * starting with %!. Floats become decimal digits and an exponent through to_chars, then FormatE or
 * FormatF lays them out. FormatError also attaches the errors printed with %w as causes.
 */
#include "pkg/textfmt/textfmt.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "pkg/utf8/utf8.h"

namespace zeltra::textfmt {
namespace {

using utf8::AppendRune;
using utf8::Decoded;
using utf8::DecodeRune;
using utf8::kMaxRune;
using utf8::kRuneError;

// Index 16 holds the letter of the 0x prefix, so one table pointer selects the case of digits and
// prefix together.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";

// Writes exactly the given number of digits, high nibble first, and drops higher bits of v. The
// value 10 with two digits gives 0a.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerDigits[(v >> shift) & 0xF]);
}

// Appends one rune in quoted form (without the surrounding quotes).
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, because the quote and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    // Surrogates and values past the last code point have no valid encoding, so the replacement
    // character stands in.
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    // Width 1 tells a broken byte from a genuine U+FFFD, which takes three bytes. The raw byte is
    // shown, so 0xFF becomes \xff and its value is not lost.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.width);
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  std::string out = "'";
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Backquoting is possible for single-line text without control characters
// other than tab, without backquotes and invalid bytes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      // A byte order mark is invisible in raw text, so it forces the escaped form.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// ---- floats ---------------------------------------------------------------

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp, no trailing zeros.
struct Digits {
  // 12.5 is digits 125 with dp 2, and 0.00123 is 123 with dp -2. Zero is an empty string with dp
  // 0.
  std::string d;
  int dp = 0;
};

// Reads the output of to_chars in scientific form ("d.ddde+XX").
Digits FromScientific(std::string_view text) {
  Digits out;
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped; a minus is accepted.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  for (char c : mant)
    if (c != '.') out.d.push_back(c);
  // The point moves from after the first digit to before it, hence one more: 1.25e+01 gives digits
  // 125 and dp 2.
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Reads the output of to_chars in fixed form ("ddd.ddd").
Digits FromFixed(std::string_view text) {
  Digits out;
  size_t point = text.find('.');
  std::string_view ip = text.substr(0, point);
  std::string_view fp = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  std::string all = std::string(ip) + std::string(fp);
  size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  // A small value can round away completely, as 0.001 does at two decimals.
  if (lead == all.size()) return out;  // zero
  // 0.05 joins to 005 with one integer digit and two leading zeros, so dp is 1 - 2 = -1 and the
  // digits are 5.
  out.dp = static_cast<int>(ip.size()) - static_cast<int>(lead);
  out.d = all.substr(lead);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

template <class F>
std::string ToChars(F v, std::chars_format f, int prec) {
  char small[128];
  // A negative precision asks for the shortest digits that read back as the same F, so float and
  // double can give different text.
  std::to_chars_result r = prec < 0 ? std::to_chars(small, small + sizeof small, v, f)
                                    : std::to_chars(small, small + sizeof small, v, f, prec);
  if (r.ec == std::errc()) return std::string(small, r.ptr);
  // Fixed notation of huge values or long precisions: enough for any double.
  std::string buf(static_cast<size_t>(400 + prec), '\0');
  // The shortest scientific form fits the small buffer, so prec is not negative here. The largest
  // double has 309 integer digits, which leaves room for the point within the 400.
  r = std::to_chars(buf.data(), buf.data() + buf.size(), v, f, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

template <class F>
Digits DigitsOf(F v, std::chars_format f, int prec) {
  std::string text = ToChars(v, f, prec);
  return f == std::chars_format::fixed ? FromFixed(text) : FromScientific(text);
}

// Does not round, as to_chars has already done that; missing digits become zeros. Digits 123 with
// dp 3 and prec 4 give 1.2300e+02.
void FormatE(std::string& out, const Digits& d, int prec, char e) {
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int nd = static_cast<int>(d.d.size());
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(e);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent gets at least two digits, and three are enough for any double.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Positions outside the stored digits print as zeros on both sides of the point. Digits 12 with dp
// 4 give 1200; digits 5 with dp -1 and prec 3 give 0.050.
void FormatF(std::string& out, const Digits& d, int prec) {
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

template <class F>
std::string FormatFloatT(F v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which keeps its minus. The digit code below then sees no
  // sign.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  const bool shortest = prec < 0;
  const char lower = static_cast<char>(fmt | 0x20);
  Digits d;
  if (v == 0) {
    // Zero has no digits; every form pads it with zeros.
  } else if (shortest) {
    d = DigitsOf(v, std::chars_format::scientific, -1);
  } else if (lower == 'f') {
    d = DigitsOf(v, std::chars_format::fixed, prec);
  } else if (lower == 'e') {
    d = DigitsOf(v, std::chars_format::scientific, prec);
  } else {
    // %g counts significant digits while to_chars counts those after the point, hence one less.
    // Precision zero is treated as one.
    if (prec == 0) prec = 1;
    d = DigitsOf(v, std::chars_format::scientific, prec - 1);
  }
  const int nd = static_cast<int>(d.d.size());
  if (shortest) {
    // The shortest form derives its precision from the digits. 12.5 has three digits and dp 2, so
    // e needs two after the point, f needs one and g counts all three.
    if (lower == 'e') prec = std::max(nd - 1, 0);
    if (lower == 'f') prec = std::max(nd - d.dp, 0);
    if (lower == 'g') prec = nd;
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FormatE(out, d, prec, fmt);
      return out;
    case 'f':
    case 'F':
      FormatF(out, d, prec);
      return out;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent from a million on.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (nd == 0) exp = 0;
      // In the shortest form 0.0001 and 123456 stay fixed, while 0.00001 becomes 1e-05 and 1234567
      // becomes 1.234567e+06.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FormatE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Avoids the trailing zeros a larger precision would bring: 3.14 at precision 6 has three
      // digits and dp 1, so two decimals are printed.
      if (prec > d.dp) prec = nd;
      FormatF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

// ---- the printer ----------------------------------------------------------

// The arguments of one call; an initializer_list keeps them contiguous.
struct Args {
  // Borrowed from the caller's initializer_list, so an Args must not be kept beyond the call.
  const Arg* data = nullptr;
  size_t n = 0;
  size_t size() const { return n; }
  const Arg* operator[](size_t i) const { return data + i; }
};

// State of one directive, reset by Run at each percent sign. An absent width leaves wid at 0,
// which FmtInteger relies on when it pads without testing wid_present.
struct Flags {
  bool sharp = false, zero = false, plus = false, minus = false, space = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  std::string buf;
  Flags f;
  // Set by FormatError; while it is off, %w prints the message and collects nothing.
  bool wrap_errs = false;
  std::vector<errors::Error> wrapped;

  void Run(std::string_view format, Args args);

 private:
  // The fill follows f.zero, so helpers that need blanks clear the flag for the call and restore
  // it. A negative n is harmless, which spares Pad a comparison when the text is wider than the
  // field.
  void WritePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf += s;
      return;
    }
    // Width counts runes, not bytes, so text beyond ASCII is not padded short.
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  // Precision limits runes here, and the cut falls between two of them so that no encoded
  // character is split.
  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    int n = f.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (n-- <= 0) return s.substr(0, i);
      i += DecodeRune(s.substr(i)).width;
    }
    return s;
  }

  void FmtBool(bool v) { Pad(v ? "true" : "false"); }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s) {
    // Truncating first makes precision count runes of the source and not characters of the escaped
    // result.
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(f.plus ? QuoteASCII(s) : Quote(s));
  }
  void FmtSx(std::string_view s, const char* digits);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t u) {
    // A negative integer arrives as a huge unsigned value, so it is replaced too.
    char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
    std::string s;
    AppendRune(s, r);
    Pad(s);
  }
  void FmtQc(uint64_t u) {
    char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
    Pad(QuoteRune(r, f.plus));
  }
  void FmtFloat(double v, bool f32, char verb, int prec);

  void PrintInt(uint64_t v, bool is_signed, char32_t verb, const std::string& type);
  void PrintFloat(double v, bool f32, char32_t verb, const std::string& type);
  void PrintString(std::string_view s, char32_t verb);
  void PrintValue(const value::Value& v, char32_t verb, int depth);
  void PrintArg(const Arg& a, char32_t verb);

  // "%!d(string=hi)": the verb does not apply to the argument.
  void BadVerb(char32_t verb, const std::string& type, const std::function<void()>& print_value);
  void BadVerbNil(char32_t verb) {
    buf += "%!";
    AppendRune(buf, verb);
    buf += "(<nil>)";
  }
  void BadVerbArg(char32_t verb, const Arg& a);
  void BadVerbValue(char32_t verb, const value::Value& v);
};

// The output width is worked out first so that left padding can precede it. The text hi gives 6869
// (4), with # 0x6869 (6), with the blank flag 68 69 (5) and with both 0x68 0x69 (9). Precision
// limits bytes here, not runes.
void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints no 0x prefix, just the padding.
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      buf.push_back(' ');
      if (f.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 does
  // not fit the signed type.
  if (negative) u = ~u + 1;

  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit zero precision prints nothing for zero, only padding.
    if (prec == 0 && u == 0) {
      bool old = f.zero;
      f.zero = false;
      WritePadding(f.wid);
      f.zero = old;
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero padding becomes a minimum digit count so that the zeros land after the sign: %05d of
    // -42 asks for four digits and gives -0042. A base prefix is not counted, so %#06x of 255
    // gives 0x0000ff.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }

  std::string rev;  // digits, least significant first
  do {
    rev.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev.push_back('0');

  if (f.sharp) {
    switch (base) {
      case 2:
        // rev is reversed at the end, so prefixes are appended back to front, and the sign goes
        // last.
        rev += "b0";
        break;
      case 8:
        // Precision may already have produced a leading zero, and the value zero is one itself, so
        // no second is added.
        if (rev.back() != '0') rev.push_back('0');
        break;
      case 16:
        rev.push_back(digits[16]);
        rev.push_back('0');
        break;
      default:
        break;
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev.push_back('-');
  } else if (f.plus) {
    rev.push_back('+');
  } else if (f.space) {
    rev.push_back(' ');
  }
  std::string s(rev.rbegin(), rev.rend());
  // Zero padding was turned into precision above.
  bool old = f.zero;
  f.zero = false;
  Pad(s);
  f.zero = old;
}

void Printer::FmtUnicode(uint64_t u) {
  // Four digits is the minimum, so 0x41 gives U+0041 and a smaller precision is ignored. With # it
  // becomes U+0041 'A'.
  int prec = 4;
  if (f.prec_present && f.prec > 4) prec = f.prec;
  std::string hex;
  uint64_t x = u;
  do {
    hex.insert(hex.begin(), kUpperDigits[x & 0xF]);
    x >>= 4;
  } while (x != 0);
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string s = "U+" + hex;
  if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += "'";
  }
  bool old = f.zero;
  f.zero = false;
  Pad(s);
  f.zero = old;
}

void Printer::FmtFloat(double v, bool f32, char verb, int prec) {
  // The precision passed in is the verb's default; one given in the format replaces it.
  if (f.prec_present) prec = f.prec;
  std::string num = f32 ? FormatFloatT(static_cast<float>(v), verb, prec) : FormatFloatT(v, verb, prec);
  // From here on num[0] is a sign and num[1] the first character, which the tests below depend on.
  // A plus that no flag asked for is dropped on output.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = f.zero;
    f.zero = false;
    // NaN loses the added sign, while an infinity keeps its plus.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = old;
    return;
  }
  if (f.sharp) {
    // '#' keeps the decimal point, and for %g the trailing zeros.
    int digits = 0;
    // For %g this counts the significant digits still owed. 1.5 uses two of the default six, so
    // four zeros follow: 1.50000.
    if (verb == 'v' || verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside while the mantissa is extended: 1e+06 becomes 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // The loop counts from the first nonzero digit on, so a lone 0 has to be counted here.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits-- > 0) num.push_back('0');
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      // The sign must come before the zeros: %08.2f of -3.14 gives -0003.14.
      buf.push_back(num[0]);
      WritePadding(f.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// The callback prints into buf with the directive's flags still set, so a width applies inside the
// marker: %4d of hi gives %!d(string=  hi).
void Printer::BadVerb(char32_t verb, const std::string& type, const std::function<void()>& print_value) {
  buf += "%!";
  AppendRune(buf, verb);
  buf += "(";
  buf += type;
  buf += "=";
  print_value();
  buf += ")";
}

// A Value uses its own type names, so its unsigned kind is uint64 where a plain argument says
// uint. A null error gets the same name as a nil argument.
std::string ArgTypeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Nil: return "<nil>";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return a.f32() ? "float32" : "float64";
    case Arg::Kind::String: return "string";
    case Arg::Kind::Value: return TypeName(a.v());
    case Arg::Kind::Error: return a.e() ? "error" : "<nil>";
    case Arg::Kind::StringList: return "[]string";
  }
  return "?";
}

void Printer::BadVerbArg(char32_t verb, const Arg& a) {
  if (a.kind() == Arg::Kind::Nil || (a.kind() == Arg::Kind::Error && !a.e())) {
    BadVerbNil(verb);
    return;
  }
  // Printing with v cannot come back here, because each kind of argument accepts that verb.
  BadVerb(verb, ArgTypeName(a), [&] { PrintArg(a, 'v'); });
}

void Printer::BadVerbValue(char32_t verb, const value::Value& v) {
  if (v.is_null()) {
    BadVerbNil(verb);
    return;
  }
  BadVerb(verb, TypeName(v), [&] { PrintValue(v, 'v', 0); });
}

void Printer::PrintString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSx(s, kLowerDigits);
      return;
    case 'X':
      FmtSx(s, kUpperDigits);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb, "string", [&] { FmtS(s); });
  }
}

// Signed and unsigned values share this path: v carries the raw bits and is_signed tells
// FmtInteger how to read them. The type text is used just for the bad-verb marker.
void Printer::PrintInt(uint64_t v, bool is_signed, char32_t verb, const std::string& type) {
  switch (verb) {
    case 'v':
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb, type, [&] { FmtInteger(v, 10, is_signed, 'v', kLowerDigits); });
  }
}

void Printer::PrintFloat(double v, bool f32, char32_t verb, const std::string& type) {
  switch (verb) {
    case 'v':
      // A precision of -1 asks for the shortest digits that restore the value; the e and f verbs
      // default to six decimals instead.
      FmtFloat(v, f32, 'g', -1);
      return;
    case 'g':
    case 'G':
      FmtFloat(v, f32, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
      FmtFloat(v, f32, 'f', 6);
      return;
    case 'e':
    case 'E':
      FmtFloat(v, f32, static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(verb, type, [&] { FmtFloat(v, f32, 'g', -1); });
  }
}

void Printer::PrintValue(const value::Value& v, char32_t verb, int depth) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      // Inside a list or map a null prints plainly for any verb, with neither padding nor a
      // marker.
      if (depth > 0) {
        buf += "<nil>";
      } else if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerbNil(verb);
      }
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        FmtBool(v.as_bool());
      } else {
        BadVerbValue(verb, v);
      }
      return;
    case Kind::Int:
      PrintInt(static_cast<uint64_t>(v.as_int()), true, verb, "int");
      return;
    case Kind::Uint:
      PrintInt(v.as_uint(), false, verb, "uint64");
      return;
    case Kind::Float:
      PrintFloat(v.as_float(), false, verb, "float64");
      return;
    case Kind::String:
      PrintString(v.as_string_view(), verb);
      return;
    case Kind::List: {
      buf.push_back('[');
      bool first = true;
      for (const value::Value& e : v.as_list()) {
        if (!first) buf.push_back(' ');
        first = false;
        // Verb and flags apply to each element and not to the list as a whole: %3d of 1 and 2
        // gives [  1   2].
        PrintValue(e, verb, depth + 1);
      }
      buf.push_back(']');
      return;
    }
    case Kind::Map: {
      buf += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) buf.push_back(' ');
        first = false;
        // Keys take the same verb as the values, so %d leaves a bad-verb marker at each key.
        PrintString(k, verb);
        buf.push_back(':');
        PrintValue(e, verb, depth + 1);
      }
      buf.push_back(']');
      return;
    }
  }
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  // Handled before the kind switch, so %T works for nil as well. Width and precision apply to the
  // name.
  if (verb == 'T') {
    FmtS(ArgTypeName(a));
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::Nil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerbNil(verb);
      }
      return;
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') {
        FmtBool(a.b());
      } else {
        BadVerbArg(verb, a);
      }
      return;
    case Arg::Kind::Int:
      PrintInt(static_cast<uint64_t>(a.i()), true, verb, "int");
      return;
    case Arg::Kind::Uint:
      PrintInt(a.u(), false, verb, "uint");
      return;
    case Arg::Kind::Float:
      PrintFloat(a.f(), a.f32(), verb, a.f32() ? "float32" : "float64");
      return;
    case Arg::Kind::String:
      PrintString(a.s(), verb);
      return;
    case Arg::Kind::Value:
      PrintValue(a.v(), verb, 0);
      return;
    case Arg::Kind::Error:
      if (!a.e()) {
        if (verb == 'v') {
          Pad("<nil>");
        } else {
          BadVerbNil(verb);
        }
        return;
      }
      switch (verb) {
        case 'w':
          // Causes are kept in the order printed, and an error passed twice is kept twice.
          if (wrap_errs) wrapped.push_back(a.e());
          FmtS(a.e().Message());
          return;
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q':
          PrintString(a.e().Message(), verb);
          return;
        default:
          BadVerb(verb, "error", [&] { FmtS(a.e().Message()); });
          return;
      }
    case Arg::Kind::StringList: {
      buf.push_back('[');
      bool first = true;
      for (const std::string& s : a.list()) {
        if (!first) buf.push_back(' ');
        first = false;
        PrintString(s, verb);
      }
      buf.push_back(']');
      return;
    }
  }
}

// Reads a decimal number at format[i]; returns whether one was there. An
// absurdly long number swallows the rest of the format.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  bool present = false;
  num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before multiplying, so num stays near ten million at most and cannot overflow int.
    // For a width or precision, moving i to the end makes Run report a missing verb.
    if (num > 1000000) {
      num = 0;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return present;
}

bool IntFromArg(Args args, size_t& arg_num, int& out) {
  if (arg_num >= args.size()) return false;
  // The argument is used up even if it proves unsuitable, so the verb that follows does not print
  // it by mistake.
  const Arg& a = *args[arg_num++];
  int64_t v = 0;
  if (a.kind() == Arg::Kind::Int) {
    v = a.i();
  } else if (a.kind() == Arg::Kind::Uint && a.u() <= static_cast<uint64_t>(INT64_MAX)) {
    v = static_cast<int64_t>(a.u());
  } else if (a.kind() == Arg::Kind::Value && a.v().is_int()) {
    v = a.v().as_int();
  } else {
    return false;
  }
  // The bound limits how much padding an argument can ask for and keeps Run's sign flip from
  // overflowing.
  if (v < -1000000 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

// "[n]" argument index before a width, precision or verb.
void ArgNumber(std::string_view format, size_t& i, size_t nargs, size_t& arg_num, bool& good,
               bool& reordered, bool& after_index) {
  after_index = false;
  if (i >= format.size() || format[i] != '[') return;
  // Stays set for the rest of the format: once an index appears, Run no longer reports leftover
  // arguments.
  reordered = true;
  size_t close = format.find(']', i + 1);
  if (close == std::string_view::npos) {
    good = false;
    i += 1;
    return;
  }
  int n = 0;
  size_t j = i + 1;
  // The brackets must hold just a number, so empty ones fail. Cutting the format at close stops
  // the scan there.
  bool ok = ParseNum(format.substr(0, close), j, n) && j == close;
  // The bracket is skipped even for a bad index, so the verb after it is still read and named in
  // the marker.
  i = close + 1;
  if (!ok || n < 1 || static_cast<size_t>(n) > nargs) {
    good = false;
    return;
  }
  // Indexes count from 1: [2] sets arg_num to 1, and later directives continue from there.
  arg_num = static_cast<size_t>(n - 1);
  after_index = true;
}

void Printer::Run(std::string_view format, Args args) {
  size_t arg_num = 0;
  bool reordered = false;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    bool good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    f = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zeros only pad on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    bool after_index = false;
    ArgNumber(format, i, args.size(), arg_num, good_arg_num, reordered, after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present = IntFromArg(args, arg_num, f.wid);
      if (!f.wid_present) buf += "%!(BADWIDTH)";
      // A negative width taken from an argument means left alignment, as the minus flag does.
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
      // The index was spent on the star, so the verb may have its own, as in %[1]*[2]d.
      after_index = false;
    } else {
      f.wid_present = ParseNum(format, i, f.wid);
      // An index must stand directly before a star or the verb, so %[3]5d is marked as a bad
      // index.
      if (after_index && f.wid_present) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      ArgNumber(format, i, args.size(), arg_num, good_arg_num, reordered, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present = IntFromArg(args, arg_num, f.prec);
        // A negative precision from an argument is dropped and reported like one of the wrong
        // type.
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f.prec_present = ParseNum(format, i, f.prec);
        // A point without a number means precision zero, so %.f prints no decimals.
        if (!f.prec_present) {
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }

    if (!after_index) ArgNumber(format, i, args.size(), arg_num, good_arg_num, reordered, after_index);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    Decoded d = DecodeRune(format.substr(i));
    char32_t verb = d.rune;
    i += d.width;

    // Comes before the argument checks because %% uses no argument; flags and width in it have no
    // effect.
    if (verb == '%') {
      buf.push_back('%');
    } else if (!good_arg_num) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'v' || verb == 'w') {
        // Moved aside so that the number and string helpers do not see them: %+v of 5 prints 5,
        // where %+d prints +5.
        f.sharp_v = f.sharp;
        f.sharp = false;
        f.plus_v = f.plus;
        f.plus = false;
      }
      const Arg& a = *args[arg_num++];
      if (verb == 'w' && !(a.kind() == Arg::Kind::Error && a.e())) {
        // Anything but a non-null error is refused here, so the string hi gives %!w(string=hi) and
        // PrintArg can use the error directly.
        BadVerbArg('w', a);
      } else {
        PrintArg(a, verb);
      }
    }
  }

  if (!reordered && arg_num < args.size()) {
    // Clears the last directive's width and flags, which would otherwise shape this list. The
    // format x with the argument 1 gives x%!(EXTRA int=1).
    f = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf += ", ";
      const Arg& a = *args[k];
      if (a.kind() == Arg::Kind::Nil || (a.kind() == Arg::Kind::Error && !a.e())) {
        buf += "<nil>";
      } else {
        buf += ArgTypeName(a);
        buf += "=";
        PrintArg(a, 'v');
      }
    }
    buf += ")";
  }
}

Args ArgsOf(std::initializer_list<Arg> args) { return Args{args.begin(), args.size()}; }

}  // namespace

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  Printer p;
  p.Run(format, ArgsOf(args));
  // buf is a member, which a plain return would copy.
  return std::move(p.buf);
}

errors::Error FormatError(std::string_view format, std::initializer_list<Arg> args) {
  Printer p;
  p.wrap_errs = true;
  p.Run(format, ArgsOf(args));
  // With no error printed through %w, the result carries just the text and no causes.
  if (p.wrapped.empty()) return errors::Error::New(std::move(p.buf));
  return errors::Error::WithCauses(std::move(p.buf), std::move(p.wrapped));
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string QuoteASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string FormatValue(const value::Value& v) {
  Printer p;
  // Must outlive Run, as Args holds a pointer to it.
  Arg a(v);
  p.Run("%v", Args{&a, 1});
  return std::move(p.buf);
}

// These names appear in the output of %T and in bad-verb markers, so changing one changes visible
// messages.
std::string TypeName(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Null: return "<nil>";
    case value::Kind::Bool: return "bool";
    case value::Kind::Int: return "int";
    case value::Kind::Uint: return "uint64";
    case value::Kind::Float: return "float64";
    case value::Kind::String: return "string";
    case value::Kind::List: return "[]interface {}";
    case value::Kind::Map: return "map[string]interface {}";
  }
  return "?";
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  // Narrowing first matters for the shortest form: 0.1 as a float prints 0.1, while the same float
  // widened to double would print 0.10000000149011612.
  if (bits == 32) return FormatFloatT(static_cast<float>(f), fmt, prec);
  return FormatFloatT(f, fmt, prec);
}

size_t RuneCount(std::string_view s) { return utf8::RuneCount(s); }

}  // namespace zeltra::textfmt
