/*
 * Table-driven tests for the decoding, encoding and counting of UTF-8 text. Each row pairs an
 * input with the exact result expected, and a failure prints that input so the row can be found.
 * The decoding and counting tables share one rule: a malformed sequence costs one byte at a time,
 * so a bad three-byte surrogate counts as three runes.
 */
#include "pkg/utf8/utf8.h"

#include <gtest/gtest.h>

namespace zeltra::utf8 {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    // The width tells apart inputs that share kRuneError: 0 for empty input, 1 for a malformed
    // byte, 3 for a real U+FFFD.
    size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong two-byte form
      {"\xC1\xBF", kRuneError, 1},          // overlong two-byte form
      {"\xE0\x80\x80", kRuneError, 1},      // overlong three-byte form
      {"\xF0\x80\x80\x80", kRuneError, 1},  // overlong four-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},  // bad lead byte
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xC3x", kRuneError, 1},             // bad continuation
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
  // All three inputs decode to kRuneError, so IsInvalid cannot go by the rune alone.
  EXPECT_TRUE(IsInvalid(DecodeRune("\x80")));
  EXPECT_FALSE(IsInvalid(DecodeRune("\xEF\xBF\xBD")));
  EXPECT_FALSE(IsInvalid(DecodeRune("")));
}

TEST(Utf8, AppendRune) {
  struct Case {
    char32_t rune;
    std::string out;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},    // surrogates are replaced
      {0x110000, "\xEF\xBF\xBD"},  // so are values beyond Unicode
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that AppendRune keeps what is already there.
    std::string out = "<";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "<" + c.out) << static_cast<uint32_t>(c.rune);
  }
}

TEST(Utf8, ValidAndRuneCount) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
  };
  // The literal "a\x80" "b" is split because a hex escape would otherwise take the b as another
  // digit.
  const Case cases[] = {
      {"", true, 0},
      {"plain", true, 5},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", true, 7},
      {"a\x80" "b", false, 3},
      {"\xE2\x82", false, 2},  // each byte of a truncated sequence counts
      {"\xED\xA0\x80", false, 3},
      {"\xC0\xAF", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace zeltra::utf8
