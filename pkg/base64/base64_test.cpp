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

TEST(Base64, Decode) {
  for (const std::string& plain : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foobar"), std::string("\x00\xff\xfe\xfb", 4)}) {
    auto r = Decode(Encode(plain));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, plain);
  }
  EXPECT_EQ(*Decode("Zm9v\r\nYmFy"), "foobar");
  struct Bad {
    std::string in;
    int at;
  } bad[] = {
      {"Zg", 2}, {"Zg=", 3}, {"Z===", 1}, {"Zm9v!", 4}, {"Zg==Zm9v", 2}, {"Zm=v", 2}, {"Zm9v Ym", 4}, {"Zm9-", 3},
  };
  for (const Bad& b : bad) {
    auto r = Decode(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(b.at)) << b.in;
  }
}

}  // namespace
}  // namespace zeltra::base64
