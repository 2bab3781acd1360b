#include <gtest/gtest.h>

#include "pkg/strutil/strutil.h"

namespace zeltra::strutil {
namespace {

TEST(StrutilUnicodeCase, ToLowerUnicode) {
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
  for (const Case& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zeltra::strutil
