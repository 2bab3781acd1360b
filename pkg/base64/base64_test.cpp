#include "pkg/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(Base64, DecodeValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"AP/+", std::string("\x00\xff\xfe", 3)},
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.out) << c.in;
    std::string appended = "keep";
    ASSERT_TRUE(DecodeAppend(c.in, &appended));
    EXPECT_EQ(appended, "keep" + c.out);
  }
}

TEST(Base64, DecodeInvalidNamesTheOffendingByte) {
  struct Case {
    std::string in;
    size_t at;
  };
  const Case cases[] = {
      {"Zg=", 2},            // padding that does not complete a group
      {"Zm9vY", 5},          // ends mid-group
      {"Z", 1},
      {"Zm9v!mFy", 4},       // not of the alphabet
      {"Zm9vYmF\n", 7},     // no white space
      {"Zg==Zg==", 2},       // padding before the end
      {"Z===", 1},           // too much padding
      {"Zm=v", 2},           // padding inside the last group
      {"Zm9-", 3},           // the URL alphabet is another encoding
      {"Zm9vY*", 5},         // a bad byte in a trailing partial group
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    size_t at = 99;
    EXPECT_FALSE(DecodeAppend(c.in, &out, &at)) << c.in;
    EXPECT_EQ(at, c.at) << c.in;
    EXPECT_EQ(out, "keep") << c.in;
    auto r = Decode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) {
    auto r = Decode(Encode(bytes));
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_EQ(*r, bytes) << i;
    bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  }
}

}  // namespace
}  // namespace zeltra::base64
