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
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << testing::PrintToString(c.in);
    std::string appended = "x=";
    EncodeAppend(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.out);
  }
}

TEST(Base64, DecodeInvertsEncode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 1) {
    std::string in = all.substr(0, n);
    auto out = Decode(Encode(in));
    ASSERT_TRUE(out.ok()) << n << ": " << out.error().Message();
    EXPECT_EQ(*out, in) << n;
  }
}

TEST(Base64, DecodeRefusesMalformedInput) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},    // incomplete group
      {"Zm9vY", "illegal base64 data at input byte 4"},  // incomplete last group
      {"Zm 9v", "illegal base64 data at input byte 2"},  // white space
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 3"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Zm9_", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto out = Decode(c.in);
    ASSERT_FALSE(out.ok()) << c.in;
    EXPECT_EQ(out.error().Message(), c.err) << c.in;
  }
}

TEST(Base64, TheFourForms) {
  // Bytes whose encoding uses both characters that differ between the
  // alphabets, with every length of the last group.
  struct Case {
    std::string in;
    std::string std, raw_std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"\xfb", "+w==", "+w", "-w==", "-w"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"foobar\xff", "Zm9vYmFy/w==", "Zm9vYmFy/w", "Zm9vYmFy_w==", "Zm9vYmFy_w"},
  };
  for (const auto& c : cases) {
    const std::pair<Encoding, std::string> forms[] = {
        {kStdEncoding, c.std}, {kRawStdEncoding, c.raw_std}, {kURLEncoding, c.url}, {kRawURLEncoding, c.raw_url}};
    for (const auto& [enc, text] : forms) {
      EXPECT_EQ(Encode(c.in, enc), text) << testing::PrintToString(c.in);
      auto back = Decode(text, enc);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
      EXPECT_EQ(*back, c.in) << text;
    }
  }
  // Round trips of every length in every form.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    for (size_t n = 0; n <= 40; ++n) {
      auto out = Decode(Encode(all.substr(0, n), enc), enc);
      ASSERT_TRUE(out.ok()) << n;
      EXPECT_EQ(*out, all.substr(0, n));
    }
  }
}

TEST(Base64, EachFormRefusesTheOthers) {
  struct Case {
    std::string in;
    Encoding enc;
    std::string err;
  };
  const Case cases[] = {
      {"+w", kStdEncoding, "illegal base64 data at input byte 0"},       // unpadded in padded form
      {"+w==", kRawStdEncoding, "illegal base64 data at input byte 2"},  // padding in raw form
      {"-w==", kStdEncoding, "illegal base64 data at input byte 0"},     // URL-safe in standard
      {"+w==", kURLEncoding, "illegal base64 data at input byte 0"},     // standard in URL-safe
      {"_w", kRawStdEncoding, "illegal base64 data at input byte 0"},
      {"/w", kRawURLEncoding, "illegal base64 data at input byte 0"},
      {"Zm9vY", kRawStdEncoding, "illegal base64 data at input byte 4"},  // one character left over
      {"Zm9vY", kRawURLEncoding, "illegal base64 data at input byte 4"},
      {"Zm9vY=", kRawURLEncoding, "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    auto out = Decode(c.in, c.enc);
    ASSERT_FALSE(out.ok()) << c.in;
    EXPECT_EQ(out.error().Message(), c.err) << c.in;
  }
}

TEST(Base64, DecodeToReusesTheBuffer) {
  std::string out = "left over";
  ASSERT_FALSE(DecodeTo("Zm9vYmFy", out));
  EXPECT_EQ(out, "foobar");
  ASSERT_FALSE(DecodeTo("", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(DecodeTo("Zm9", out));
}

}  // namespace
}  // namespace zeltra::base64
