#include "pkg/utf8/unicode.h"

#include <gtest/gtest.h>

namespace zeltra::utf8 {
namespace {

TEST(Utf8Unicode, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  high  ", "high"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xE2\x80\xA8 a b \xC2\x85", "a b"},  // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not white space
      {"\x80 x \x80", "\x80 x \x80"},        // malformed bytes stay
      {" \xC2", "\xC2"},                     // truncated sequence at the end stays
      {"x\xC3\xA9 ", "x\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Utf8Unicode, ToLower) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"HIGH", "high"},
      {"H\xC4\xB0GH", "high"},  // capital I with dot above
      {"\xE2\x84\xAA", "k"},    // Kelvin sign
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3", "\xCF\x83"},    // Greek capital sigma
      {"a\x80", "a\xEF\xBF\xBD"},  // malformed byte
      {"mixed Case 123", "mixed case 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(Utf8Unicode, IsSpace) {
  for (char32_t r :
       {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t(0x85), char32_t(0xA0), char32_t(0x1680), char32_t(0x2000),
        char32_t(0x200A), char32_t(0x2028), char32_t(0x2029), char32_t(0x202F), char32_t(0x205F), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'a', U'\0', char32_t(0x1F), char32_t(0x200B), char32_t(0xFEFF), char32_t(0x180E)}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<unsigned>(r);
  }
}

}  // namespace
}  // namespace zeltra::utf8
