/*
 * Checks the formatting library mainly by comparing its output with literal expected texts. Most
 * tests build a table of got/want pairs, where the formatting calls run as the table is built, and
 * hand it to one shared helper for comparison. Float output is also compared with the C library on
 * pseudo-random values and read back to prove round trips. The error tests look past the message
 * to the wrapped causes, and compile-time assertions pin down which pointer types may become
 * arguments. The tests share no mutable state, so they can run alone or in any order.
 */
#include "pkg/textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace zeltra::textfmt {
namespace {

using value::Value;

// One row of a table. Both texts are finished strings by the time Check runs, so a crash inside a
// formatting call happens before any row of that table is compared or reported.
struct Case {
  std::string got;
  std::string want;
};

// EXPECT_EQ does not stop the loop, so one run reports every bad row. A failure is located at the
// line in this loop, not at the row, which makes the index the only pointer back to the table. It
// counts from 0, so inserting a row shifts the numbers of the rows after it.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Width and precision count characters, while %x works on bytes. The dash in "%3s|" takes three
// UTF-8 bytes, so padding by bytes would add nothing where two blanks are expected. A negative "*"
// width means left-justify: -3 with "x" gives "x" and two blanks. With both the blank and # flags,
// %X repeats the prefix for each byte, as in "0X61 0X62".
TEST(Sprintf, Strings) {
  Check({
      {Sprintf("%s", "hi"), "hi"},
      {Sprintf("%v", "hi"), "hi"},
      {Sprintf("%5s|", "hi"), "   hi|"},
      {Sprintf("%-5s|", "hi"), "hi   |"},
      {Sprintf("%.1s", "hello"), "h"},
      {Sprintf("%.2s", "—ab"), "—a"},  // precision counts characters
      {Sprintf("%3s|", "—"), "  —|"},   // so does width
      {Sprintf("%-4s|", "é"), "é   |"},
      {Sprintf("%*s|", 4, "x"), "   x|"},
      {Sprintf("%-*s|", 3, "x"), "x  |"},
      {Sprintf("%*s|", -3, "x"), "x  |"},
      {Sprintf("%.*s", 2, "abc"), "ab"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("%x", "\xff\x01"), "ff01"},
      {Sprintf("% x", "abc"), "61 62 63"},
      {Sprintf("%#x", "abc"), "0x616263"},
      {Sprintf("% #X", "ab"), "0X61 0X62"},
      {Sprintf("%s", std::string("owned")), "owned"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%%"), "%"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("  step %-20s %s", "build", "ok"), "  step build                ok"},
  });
}

TEST(Sprintf, Quoting) {
  Check({
      {Sprintf("%q", "hi"), "\"hi\""},
      {Sprintf("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {Sprintf("%q", "tab\there\nnl"), "\"tab\\there\\nnl\""},
      {Sprintf("%q", "\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\""},
      {Sprintf("%q", std::string("\x00\x1f\x7f", 3)), "\"\\x00\\x1f\\x7f\""},
      {Sprintf("%q", "bad\xffutf8"), "\"bad\\xffutf8\""},
      {Sprintf("%q", "\xe2\x82"), "\"\\xe2\\x82\""},       // truncated sequence
      {Sprintf("%q", "\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},  // surrogate
      {Sprintf("%q", "\xc0\xaf"), "\"\\xc0\\xaf\""},       // overlong
      {Sprintf("%q", "héllo — 世界"), "\"héllo — 世界\""},
      {Sprintf("%q", "😀"), "\"😀\""},
      {Sprintf("%+q", "héllo"), "\"h\\u00e9llo\""},
      {Sprintf("%+q", "😀"), "\"\\U0001f600\""},
      {Sprintf("%q", "\u00a0"), "\"\\u00a0\""},    // no-break space is not printable
      {Sprintf("%q", "\u200b"), "\"\\u200b\""},    // zero-width space (format)
      {Sprintf("%q", "\u2028"), "\"\\u2028\""},    // line separator
      {Sprintf("%q", "\U000e0001"), "\"\\U000e0001\""},
      {Sprintf("%q", "\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      {Sprintf("%#q", "back"), "`back`"},
      {Sprintf("%#q", "has`tick"), "\"has`tick\""},
      {Sprintf("%8q|", "ab"), "    \"ab\"|"},
      {Sprintf("%.2q", "abc"), "\"ab\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", '\''), "'\\''"},
      {Sprintf("%q", 0x1F600), "'😀'"},
      {Sprintf("%+q", 0x1F600), "'\\U0001f600'"},
      {Quote(""), "\"\""},
      {Quote("é\n"), "\"é\\n\""},
      {QuoteASCII("é\n"), "\"\\u00e9\\n\""},
      {QuoteASCII("\xff"), "\"\\xff\""},
  });
}

// The smallest long long is the overflow case: its magnitude, 9223372036854775808, does not fit in
// the signed type. The sign counts toward a zero-padded width ("%05d" of -42 is "-0042"), but the
// 0x prefix does not, so "%#08x" gives ten characters. A precision or the - flag turns zero
// padding off. Zero has its own rules: "%.0d" prints no digits, and "%#o" prints a single "0". A
// code point above 0x10FFFF prints as U+FFFD with %c, and "%#U" leaves out the quoted character
// when it does not print.
TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", 42L), "42"},
      {Sprintf("%d", std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {Sprintf("%5d|", 42), "   42|"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%05d", 42), "00042"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d", 42), "+42"},
      {Sprintf("%+d", -42), "-42"},
      {Sprintf("% d", 42), " 42"},
      {Sprintf("%+05d", 42), "+0042"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%6.3d|", 7), "   007|"},
      {Sprintf("%06.3d|", 7), "   007|"},  // precision turns off zero padding
      {Sprintf("%.0d|", 0), "|"},
      {Sprintf("%3.0d|", 0), "   |"},
      {Sprintf("%-05d|", 4), "4    |"},
      {Sprintf("%x", 31), "1f"},
      {Sprintf("%X", 31), "1F"},
      {Sprintf("%#x", 31), "0x1f"},
      {Sprintf("%#X", 31), "0X1F"},
      {Sprintf("%x", -31), "-1f"},
      {Sprintf("%08x", 0xbeef), "0000beef"},
      {Sprintf("%#08x", 0xbeef), "0x0000beef"},
      {Sprintf("%02x", 10u), "0a"},
      {Sprintf("%o", 0755), "755"},
      {Sprintf("%#o", 0755), "0755"},
      {Sprintf("%#o", 0644u), "0644"},
      {Sprintf("%#o", 0), "0"},
      {Sprintf("%O", 8), "0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%#b", 5), "0b101"},
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%c", 0x2014), "—"},
      {Sprintf("%3c|", 0x2014), "  —|"},
      {Sprintf("%c", 0x110000), "\xef\xbf\xbd"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%U", 'x'), "U+0078"},
      {Sprintf("%#U", 'x'), "U+0078 'x'"},
      {Sprintf("%#U", 0x0a), "U+000A"},
      {Sprintf("%.6U", 'x'), "U+000078"},
      {Sprintf("%v %d", true, 3u), "true 3"},
      {Sprintf("mode %#o → %#o", 0644, 0600), "mode 0644 → 0600"},
      {Sprintf("invalid hex byte 0x%02x", 0x7), "invalid hex byte 0x07"},
      {Sprintf(".%s.tmp.%x", "f.conf", 48879), ".f.conf.tmp.beef"},
  });
}

// Width pads the word as it would a string. A numeric verb does not turn the bool into 0 or 1 but
// reports the mismatch with type and value.
TEST(Sprintf, Booleans) {
  Check({
      {Sprintf("%t", true), "true"},
      {Sprintf("%v", false), "false"},
      {Sprintf("%6t|", true), "  true|"},
      {Sprintf("%-6v|", false), "false |"},
      {Sprintf("%d", true), "%!d(bool=true)"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Check({
      {Sprintf("%v", 0.6), "0.6"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 2.5e-5), "2.5e-05"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", 1.7976931348623157e308), "1.7976931348623157e+308"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%g", 1e6), "1e+06"},
      {Sprintf("%g", 8080.0), "8080"},
      {Sprintf("%G", 2.5e-5), "2.5E-05"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%.3g", 1000.0), "1e+03"},
      {Sprintf("%.3g", 3.14159), "3.14"},
      {Sprintf("%.0g", 2.5), "2"},
      {Sprintf("%#g", 1.0), "1.00000"},
      {Sprintf("%#.3g", 1.0), "1.00"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%F", 3.14159), "3.141590"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.0f", 2.5), "2"},  // ties go to even
      {Sprintf("%.0f", 3.5), "4"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.2f", 0.375), "0.38"},
      {Sprintf("%.1f", 0.05), "0.1"},  // 0.05 is slightly above the tie
      {Sprintf("%#.0f", 3.0), "3."},
      {Sprintf("%8.2f|", 3.14159), "    3.14|"},
      {Sprintf("%-8.2f|", 3.14159), "3.14    |"},
      {Sprintf("%08.2f", -3.14159), "-0003.14"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("% .1f", 2.0), " 2.0"},
      {Sprintf("%.1f%%", 42.25), "42.2%"},
      {Sprintf("%.4f", 1.0 / 3), "0.3333"},
      {Sprintf("%f", 1e20), "100000000000000000000.000000"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%E", 1234.5678), "1.234568E+03"},
      {Sprintf("%.2e", 0.0), "0.00e+00"},
      {Sprintf("%e", 1e-300), "1.000000e-300"},
      {Sprintf("%v", inf), "+Inf"},
      {Sprintf("%v", -inf), "-Inf"},
      {Sprintf("%v", nan), "NaN"},
      {Sprintf("%+v", nan), "NaN"},
      {Sprintf("%+f", nan), "+NaN"},
      {Sprintf("%05v", inf), " +Inf"},
      {Sprintf("%f", inf), "+Inf"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("parameter %q: min (%g) > max (%g)", "n", 1e6, 2.5e-5),
       "parameter \"n\": min (1e+06) > max (2.5e-05)"},
  });
}

// Here the format letter is binding: with precision -1, 'f' writes 1e6 as "1000000" and 'e' always
// writes an exponent, while 'g' chooses between them. Precision means decimals for 'f' and 'e' but
// significant digits for 'g', which is why 123.456 gives "123.5" both with 'f' and 1 and with 'G'
// and 4.
TEST(FormatFloat, Forms) {
  Check({
      {FormatFloat(1.5, 'g', -1), "1.5"},
      {FormatFloat(1e6, 'g', -1), "1e+06"},
      {FormatFloat(1e6, 'f', -1), "1000000"},
      {FormatFloat(1e6, 'e', -1), "1e+06"},
      {FormatFloat(123.456, 'e', -1), "1.23456e+02"},
      {FormatFloat(0.000123, 'f', -1), "0.000123"},
      {FormatFloat(123.456, 'f', 1), "123.5"},
      {FormatFloat(123.456, 'E', 2), "1.23E+02"},
      {FormatFloat(123.456, 'G', 4), "123.5"},
      {FormatFloat(0.1, 'g', -1, 32), "0.1"},
      {FormatFloat(0.1, 'g', 17), "0.10000000000000001"},
      {FormatFloat(std::numeric_limits<double>::infinity(), 'f', 2), "+Inf"},
      {FormatFloat(-std::numeric_limits<double>::infinity(), 'g', -1), "-Inf"},
      {FormatFloat(std::nan(""), 'e', 3), "NaN"},
      {FormatFloat(-1.0, 'f', 0), "-1"},
      {FormatFloat(0, 'e', -1), "0e+00"},
  });
}

TEST(FormatFloat, LongFixedForms) {
  // Texts longer than the usual buffer: exact digits of a huge double, and
  // a long run of padding zeros.
  std::string huge = FormatFloat(1e300, 'f', 0);
  // 1e300 has 301 digits before the point. The double nearest to it is not exactly a power of ten,
  // so the digits after the leading ones are not zeros, and the text is checked by reading it
  // back.
  EXPECT_EQ(huge.size(), 301u);
  EXPECT_EQ(std::strtod(huge.c_str(), nullptr), 1e300);
  std::string longprec = FormatFloat(1.5, 'f', 500);
  // One digit, the point and 500 decimals make 502 characters.
  EXPECT_EQ(longprec.size(), 502u);
  EXPECT_EQ(longprec.substr(0, 6), "1.5000");
  // Index 3 is the first position after "1.5"; npos means that nothing but zeros follows.
  EXPECT_EQ(longprec.find_first_not_of('0', 3), std::string::npos);
  EXPECT_EQ(Sprintf("%.3f", -1e300).substr(0, 6), "-10000");
}

// Fixed-precision forms are exact decimal roundings (ties to even), which is
// what the C library prints too; shortest forms read back to the same value.
TEST(FormatFloat, AgreesWithExactRoundingAndRoundTrips) {
  // The fixed seed repeats the same inputs on every run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20260611);
  std::uniform_int_distribution<uint64_t> bits;
  std::uniform_int_distribution<int> precs(0, 20);
  // Large enough for both calls below: %e with at most 20 decimals stays short, and %f is used
  // only below 1e30, which gives about 50 characters with sign, point and decimals.
  char want[512];
  for (int i = 0; i < 20000; ++i) {
    double x;
    uint64_t b = bits(rng);
    // Random bits taken as a double reach every exponent, subnormals included. Patterns that stand
    // for infinity or NaN are skipped on the next line.
    std::memcpy(&x, &b, sizeof x);
    if (!std::isfinite(x)) continue;
    // Raw patterns are mostly huge or tiny, so every second value is reduced to its fraction and
    // scaled by a power of two from -40 to 40 (a draw of 0 gives 0 * 4 - 40 = -40, 20 gives 40). A
    // huge value has no fraction and becomes a signed zero, so zeros are covered too.
    if (i % 2 == 0) x = std::ldexp(std::fmod(x, 1.0), precs(rng) * 4 - 40);  // ordinary magnitudes
    int p = precs(rng);
    std::snprintf(want, sizeof want, "%.*e", p, x);
    ASSERT_EQ(FormatFloat(x, 'e', p), want) << p;
    if (std::fabs(x) < 1e30) {
      std::snprintf(want, sizeof want, "%.*f", p, x);
      ASSERT_EQ(FormatFloat(x, 'f', p), want) << p;
    }
    std::string g = FormatFloat(x, 'g', -1);
    // Compares values, not signs: 0 and -0 are equal here, so a lost minus sign on zero would only
    // show in the Floats table.
    ASSERT_EQ(std::strtod(g.c_str(), nullptr), x) << g;
    std::string f32 = FormatFloat(static_cast<float>(x), 'g', -1, 32);
    if (std::isfinite(static_cast<float>(x))) {
      // Must be read back with strtof. The 32-bit form has only enough digits to single out a
      // float; strtod on "0.1" gives a different value from 0.1f widened to double.
      ASSERT_EQ(std::strtof(f32.c_str(), nullptr), static_cast<float>(x)) << f32;
    }
  }
}

// The name comes from what an argument holds, not from its C++ class: a Value reports its content,
// and an empty Error reports "<nil>" instead of "error". A plain unsigned is "uint", while an
// unsigned Value is "uint64"; 1ULL << 63 is the first integer too large for int64_t. Width applies
// to the name as well.
TEST(Sprintf, TypeNames) {
  std::vector<std::string> list{"a"};
  Error err = Error::New("boom");
  Check({
      {Sprintf("%T", "s"), "string"},
      {Sprintf("%T", 1), "int"},
      {Sprintf("%T", 1u), "uint"},
      {Sprintf("%T", 1.5), "float64"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%T", list), "[]string"},
      {Sprintf("%T", err), "error"},
      {Sprintf("%T", Error()), "<nil>"},
      {Sprintf("%T", Value(4)), "int"},
      {Sprintf("%T", Value::MakeUint(1ULL << 63)), "uint64"},
      {Sprintf("%T", Value(4.5)), "float64"},
      {Sprintf("%T", Value("x")), "string"},
      {Sprintf("%T", Value(true)), "bool"},
      {Sprintf("%T", Value()), "<nil>"},
      {Sprintf("%T", Value::MakeList()), "[]interface {}"},
      {Sprintf("%T", Value::MakeMap()), "map[string]interface {}"},
      {Sprintf("%8T|", 1), "     int|"},
      {Sprintf("mode: expected string, got %T", Value(4)), "mode: expected string, got int"},
  });
}

// The verb and its flags go to each element, not to the list as a whole: "%3v" pads 1 and 2
// separately and leaves the brackets alone, and "%d" reports only the string element as wrong. An
// empty Value is plain "<nil>" under %v but a mismatch under %s.
TEST(Sprintf, Values) {
  Value map;
  // Set in the order b, a, while the expected text has a first, so printing in insertion order
  // would fail.
  map.set("b", 2);
  map.set("a", "x y");
  Value nested;
  nested.set("list", Value(value::List{1, "two", 3.5, Value(), true}));
  nested.set("inner", map);
  Check({
      {Sprintf("%v", Value()), "<nil>"},
      {Sprintf("%s", Value()), "%!s(<nil>)"},
      {Sprintf("%v", Value(true)), "true"},
      {Sprintf("%v", Value(-7)), "-7"},
      {Sprintf("%d", Value(8080)), "8080"},
      {Sprintf("%#o", Value(0755)), "0755"},
      {Sprintf("%v", Value::MakeUint(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%v", Value(1000000.0)), "1e+06"},
      {Sprintf("%v", Value(0.6)), "0.6"},
      {Sprintf("%v", Value("text")), "text"},
      {Sprintf("%q", Value("text")), "\"text\""},
      {Sprintf("%d", Value("hi")), "%!d(string=hi)"},
      {Sprintf("%s", Value(4)), "%!s(int=4)"},
      {Sprintf("%v", Value(value::List{"a", "b"})), "[a b]"},
      {Sprintf("%q", Value(value::List{"a", "b"})), "[\"a\" \"b\"]"},
      {Sprintf("%d", Value(value::List{1, "b"})), "[1 %!d(string=b)]"},
      {Sprintf("%v", Value::MakeList()), "[]"},
      {Sprintf("%v", map), "map[a:x y b:2]"},
      {Sprintf("%v", Value::MakeMap()), "map[]"},
      {Sprintf("%v", nested), "map[inner:map[a:x y b:2] list:[1 two 3.5 <nil> true]]"},
      {Sprintf("%3v", Value(value::List{1, 2})), "[  1   2]"},
      {FormatValue(nested), "map[inner:map[a:x y b:2] list:[1 two 3.5 <nil> true]]"},
      {FormatValue(Value(2.5e-5)), "2.5e-05"},
      {FormatValue(Value()), "<nil>"},
      {TypeName(nested), "map[string]interface {}"},
  });
}

// %v and %s join the elements with blanks and no quotes, so an element containing a blank could
// not be told from two; %q keeps the boundaries visible. An empty list still prints its brackets.
TEST(Sprintf, StringListsAndErrors) {
  std::vector<std::string> keys{"mode", "owner"};
  std::vector<std::string> empty;
  Error err = Error::New("disk full");
  Check({
      {Sprintf("%v", keys), "[mode owner]"},
      {Sprintf("%s", keys), "[mode owner]"},
      {Sprintf("%q", keys), "[\"mode\" \"owner\"]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("state=absent cannot carry attribute params: %v", keys),
       "state=absent cannot carry attribute params: [mode owner]"},
      {Sprintf("%v", err), "disk full"},
      {Sprintf("%s", err), "disk full"},
      {Sprintf("%q", err), "\"disk full\""},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%d", err), "%!d(error=disk full)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
  });
}

// Bad formats never fail the call; the trouble is written into the result. A bad "*" argument is
// used up and formatting goes on with the next one, so "%*d" still prints 3. An oversized width
// ends the verb without using its argument, which then shows up as EXTRA. Indexes count from 1:
// "%[2]*[1]d" with 12 and 5 takes width 5 from the second argument and prints 12 after three
// blanks. The verb is read as a whole character, so a dash is reported intact, not as its first
// byte.
TEST(Sprintf, Malformed) {
  Check({
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("%s", "a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%!", 3), "%!!(int=3)"},
      {Sprintf("%*d", "x", 3), "%!(BADWIDTH)3"},
      {Sprintf("%.*d", "x", 3), "%!(BADPREC)3"},
      {Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%[3]s", "a"), "%!s(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[1d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[2]*[1]d", 12, 5), "   12"},
      {Sprintf("%s", "a", "—"), "a%!(EXTRA string=—)"},
      {Sprintf("%—", 1), "%!—(int=1)"},
      {Sprintf("%w", Error::New("e")), "e"},
  });
}

TEST(Errorf, WrapsCauses) {
  const Error not_found = Error::New("state: not found");
  const Error other = Error::New("other");

  Error e = Errorf("%w: %q", not_found, "agent-1");
  EXPECT_EQ(e.Message(), "state: not found: \"agent-1\"");
  EXPECT_TRUE(e.Is(not_found));
  EXPECT_FALSE(e.Is(other));
  // ASSERT, not EXPECT: the Unwrap check below is only meaningful when there is exactly one cause.
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_EQ(e.Unwrap(), not_found);

  Error outer = Errorf("state: ListAgents scan: %w", e);
  EXPECT_EQ(outer.Message(), "state: ListAgents scan: state: not found: \"agent-1\"");
  // not_found is two levels down, wrapped by e, which outer wraps, so Is has to follow the chain
  // and not just look at direct causes.
  EXPECT_TRUE(outer.Is(not_found));

  Error both = Errorf("%w and %w", not_found, other);
  EXPECT_EQ(both.Message(), "state: not found and other");
  EXPECT_TRUE(both.Is(not_found));
  EXPECT_TRUE(both.Is(other));
  // Both causes are kept side by side, so a second %w must not replace the first.
  EXPECT_EQ(both.Causes().size(), 2u);

  // %v prints the text but does not wrap.
  Error plain = Errorf("apply: %v", not_found);
  EXPECT_EQ(plain.Message(), "apply: state: not found");
  EXPECT_FALSE(plain.Is(not_found));
  EXPECT_TRUE(plain.Causes().empty());

  // %w of something that is not an error is reported, not wrapped.
  Error bad = Errorf("x: %w", "text");
  EXPECT_EQ(bad.Message(), "x: %!w(string=text)");
  EXPECT_TRUE(bad.Causes().empty());
  EXPECT_EQ(Errorf("x: %w", Error()).Message(), "x: %!w(<nil>)");

  // Each call makes a new error identity.
  Error a = Errorf("same");
  Error b = Errorf("same");
  // Is goes by identity and not by text. An error meant to be matched later, like not_found above,
  // has to be created once and reused; a new one with the same message will not match.
  EXPECT_FALSE(a.Is(b));
  EXPECT_EQ(a.Message(), b.Message());
}

// Pointers other than C strings do not quietly turn into bools.
static_assert(std::is_constructible_v<Arg, const char*>);
// A char* fits both the const char* constructor and the deleted template equally well; overload
// resolution prefers the non-template one, so it is accepted.
static_assert(std::is_constructible_v<Arg, char*>);
// Without the deleted template this would compile, through the built-in conversion from pointer to
// bool, and print "true" or "false".
static_assert(!std::is_constructible_v<Arg, const int*>);
static_assert(!std::is_constructible_v<Arg, const std::string*>);
// The type of u8"..." literals from C++20 on; it is distinct from char and so lands on the deleted
// template.
static_assert(!std::is_constructible_v<Arg, const char8_t*>);

// Texts that print stay as they are; any that could drive a terminal is
// quoted whole.
TEST(Printable, QuotesOnlyTextsThatDoNotPrint) {
  // Hides the outer Case in this test, because the input itself is needed for the second check and
  // for the failure note. Two rows below use octal escapes on purpose of syntax: a \x escape
  // swallows every hex digit after it, so the "31" or "def" that follows would become part of it,
  // while an octal escape ends after three digits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"deploy failed: disk full", "deploy failed: disk full"},
      {"café — ok 😀", "café — ok 😀"},
      {"\x1b[2J\x1b[31mowned", "\"\\x1b[2J\\x1b[31mowned\""},
      {"line\nnext", "\"line\\nnext\""},
      {"tab\there", "\"tab\\there\""},
      {"back\rover", "\"back\\rover\""},
      {"bell\a", "\"bell\\a\""},
      {"\302\23331m", "\"\\u009b31m\""},            // C1 control sequence introducer
      {"abc\342\200\256def", "\"abc\\u202edef\""},  // right-to-left override
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    // The note shows the input quoted, since several inputs hold control characters that would
    // otherwise reach the terminal raw.
    EXPECT_EQ(Printable(c.in), c.want) << Quote(c.in);
    // Holds because quoted output consists only of printing characters. If quotes or backslashes
    // alone triggered quoting, the text would grow with each pass.
    EXPECT_EQ(Printable(Printable(c.in)), Printable(c.in)) << Quote(c.in);
  }
}

TEST(Runes, CountAndPrintable) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  // Eight bytes, 3 + 3 + 2, but three characters.
  EXPECT_EQ(RuneCount("—→é"), 3u);
  EXPECT_EQ(RuneCount("😀"), 1u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // truncated sequence: each byte counts

  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('a'));
  EXPECT_TRUE(IsPrint(0x2014));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  // Depends on how recent the character table behind IsPrint is; one older than Unicode 15 would
  // fail here.
  EXPECT_TRUE(IsPrint(0x1FAE8));  // an emoji new in Unicode 15
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  // Of the blanks only the ASCII one prints; the no-break space looks the same on screen, so Quote
  // has to make it visible.
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0xAD));  // soft hyphen (format)
  // Surrogates and values above 0x10FFFF are not valid characters, but char32_t can hold them, so
  // IsPrint must answer false for them too.
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x378));  // unassigned
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace zeltra::textfmt
