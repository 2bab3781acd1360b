#include "pkg/base64/base64.h"

#include <gtest/gtest.h>

namespace zeltra::base64 {
namespace {

TEST(Base64, Encode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace zeltra::base64
