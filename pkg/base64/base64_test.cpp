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
      {"Zg=", "illegal base64 data at input byte 3"},    // padding cut short
      {"Zm9vY", "illegal base64 data at input byte 4"},  // incomplete last group
      {"Zm 9v", "illegal base64 data at input byte 2"},  // white space
      {"Zm9v\nYm!y", "illegal base64 data at input byte 7"},  // offsets count the line break
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},  // data after the padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 2"},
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
      {"Zg", 0}, {"Zg=", 3}, {"Z===", 1}, {"Zm9v!", 4}, {"Zg==Zm9v", 4}, {"Zm=v", 2}, {"Zm9v Ym", 4}, {"Zm9-", 3},
      {"Zm9v\r\nY", 6}, {"Zg=\n", 4},
  };
  for (const Bad& b : bad) {
    auto r = Decode(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(b.at)) << b.in;
  }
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
      {"Zg=", 3},            // padding that does not complete a group
      {"Zm9vY", 4},          // ends mid-group
      {"Z", 0},
      {"Zm9v!mFy", 4},       // not of the alphabet
      {"Zm9vYmF\n", 5},     // line breaks are skipped, not counted as data
      {"Zg==Zg==", 4},       // data after the padding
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

// A character outside the alphabet is found wherever it sits in a long
// text (the quick path reads groups in pairs), and the same text broken
// into lines of 76 decodes to the same bytes.
TEST(Base64, LongTextsBadCharacterAnywhereAndLineBreaks) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  const std::string text = Encode(bytes);
  for (size_t at = 0; at < text.size(); ++at) {
    std::string bad = text;
    bad[at] = '*';
    size_t got = 0;
    std::string out = "keep";
    EXPECT_FALSE(DecodeAppend(bad, &out, &got)) << at;
    EXPECT_EQ(got, at);
    EXPECT_EQ(out, "keep") << at;
  }
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  auto r = Decode(lines);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, bytes);
}

// Every byte value at places spread over long texts (read 32 characters
// at a time where the processor allows) decodes as the careful reader,
// which a trailing line break forces, decodes it: the same bytes, or the
// same offset. (A line break in the text is the careful reader's either
// way, and one more at the end moves the offset of an incomplete group.)
TEST(Base64, EveryByteAnywhereAgreesWithTheCarefulReader) {
  std::string bytes;
  for (int i = 0; i < 120; ++i) bytes.push_back(static_cast<char>((i * 73 + 5) & 0xFF));
  const std::string text = Encode(bytes);
  for (size_t at : {size_t(0), size_t(5), size_t(31), size_t(32), size_t(47), size_t(63), size_t(64), size_t(100),
                    text.size() - 5}) {
    for (int b = 0; b < 256; ++b) {
      if (b == '\n' || b == '\r') continue;
      std::string t = text;
      t[at] = static_cast<char>(b);
      std::string quick, careful;
      size_t quick_at = 0, careful_at = 0;
      const bool q = DecodeAppend(t, &quick, &quick_at);
      const bool c = DecodeAppend(t + "\n", &careful, &careful_at);
      ASSERT_EQ(q, c) << at << " " << b;
      EXPECT_EQ(quick, careful) << at << " " << b;
      if (!q) {
        EXPECT_EQ(quick_at, careful_at) << at << " " << b;
      }
    }
  }
}

// Long inputs (encoded 24 bytes at a time where the processor allows) give
// what a plain bit-by-bit reading of RFC 4648 gives, in every form, at
// every length around the block boundaries and after an odd prefix in the
// output.
TEST(Base64, LongInputsEncodeAsTheBitByBitReading) {
  const auto reference = [](std::string_view in, Encoding enc) {
    const std::string alphabet =
        std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + (enc.url_safe ? "-_" : "+/");
    std::string out;
    const size_t bits = in.size() * 8;
    for (size_t at = 0; at < bits; at += 6) {
      int v = 0;
      for (size_t k = at; k < at + 6; ++k) {
        const int bit = k < bits ? (static_cast<unsigned char>(in[k / 8]) >> (7 - k % 8)) & 1 : 0;
        v = v * 2 + bit;
      }
      out += alphabet[static_cast<size_t>(v)];
    }
    while (enc.padded && out.size() % 4 != 0) out += '=';
    return out;
  };
  std::string bytes(3000, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // Every sextet value, so that every range of the alphabet is met in
  // every position of a block.
  for (int v = 0; v < 64; ++v) bytes[static_cast<size_t>(100 + v)] = static_cast<char>(v << 2 | v >> 4);
  for (Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    for (size_t n = 0; n <= 200; ++n) {
      ASSERT_EQ(Encode(std::string_view(bytes).substr(0, n), enc), reference(bytes.substr(0, n), enc)) << n;
    }
    for (size_t n : {size_t(1000), size_t(2999), size_t(3000)}) {
      for (size_t from : {size_t(0), size_t(1), size_t(7)}) {
        const std::string_view in = std::string_view(bytes).substr(from, n - from);
        std::string appended = "odd";
        EncodeAppend(appended, in, enc);
        EXPECT_EQ(appended, "odd" + reference(in, enc)) << n << " " << from;
      }
    }
  }
}

}  // namespace
}  // namespace zeltra::base64
