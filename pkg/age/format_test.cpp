/*
 * Tests the Bech32 codec, the strict base64 and the header reader with fixed strings, round trips
 * and malformed input. Header texts are built by hand or with EncodeHeaderUpToMac and go through
 * ParseText, which runs ReadHeader over an in-memory source. The tables of bad Bech32 strings and
 * bad headers compare the full message, so a changed wording or line number fails here.
 */
#include "pkg/age/format.h"

#include <gtest/gtest.h>

#include "pkg/age/bech32.h"

namespace zeltra::age {
namespace {

// "a12uel5l" is a case without data: the prefix "a", the separator "1" and six checksum
// characters.
TEST(Bech32, PublishedChecksumVectors) {
  // Valid strings of the checksum's own reference list; each decodes and
  // encodes back to itself (in lower case).
  for (std::string s : {"A12UEL5L", "a12uel5l",
                        "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
                        "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                        "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
                        "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    SCOPED_TRACE(s);
    auto d = bech32::Decode(s);
    // ASSERT and not EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto back = bech32::Encode(d->hrp, d->data);
    ASSERT_TRUE(back.ok());
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*back, lower);
  }
  // Each string is refused at a different stage. "li1dgmt3" has five characters after the
  // separator, fewer than the checksum needs; "x1b4n0q5v" has a "b", which is not in the data
  // alphabet.
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"1nwldj5", "separator '1' missing"},   // empty human-readable part
      {"pzry9x0s0muk", "separator '1' missing"},
      {"x1b4n0q5v", "invalid data character"},
      {"li1dgmt3", "too short"},
      {"A1G7SGD8", "invalid checksum"},
      {"a12UEL5L", "mixed case"},
      {"a12uel5l ", "invalid character"},
  };
  for (const auto& b : bad) {
    auto d = bech32::Decode(b.text);
    ASSERT_FALSE(d.ok()) << b.text;
    EXPECT_EQ(d.error().Message(), std::string("bech32: ") + b.why) << b.text;
  }
}

// The lengths leave different numbers of padding bits when bytes are regrouped into 5-bit
// characters: 1 byte takes 2 characters with 2 bits over, 32 bytes take 52 with 4 over. 1216 bytes
// is the size of a hybrid public key.
TEST(Bech32, KeysOfEveryLengthRoundTripInTheCaseOfTheirPrefix) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{1216}}) {
    std::vector<uint8_t> data(n);
    // Cut to a byte, the pattern runs 1, 38, 75 and so on, wrapping from 223 to 4, so neighbouring
    // bytes differ.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 1);
    for (std::string hrp : {"age", "AGE-SECRET-KEY-PQ-"}) {
      auto s = bech32::Encode(hrp, data);
      ASSERT_TRUE(s.ok());
      bool upper = hrp == "AGE-SECRET-KEY-PQ-";
      // Digits and dashes have no case, so upper case is expected of letters only.
      for (char c : *s) EXPECT_EQ(std::isupper(static_cast<unsigned char>(c)) != 0, upper && std::isalpha(c)) << *s;
      auto d = bech32::Decode(*s);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->data, data);
      // One changed character is caught by the checksum.
      std::string bad = *s;
      // Usually a data or checksum character. With the long prefix and no data the string has 25
      // characters and index 14 is a dash of the prefix, which the checksum covers too.
      char& c = bad[bad.size() / 2 + 2];
      // Picks a character that differs from the old one and keeps the string's case, so the
      // refusal is not merely for mixed case.
      c = c == (upper ? 'Q' : 'q') ? (upper ? 'P' : 'p') : (upper ? 'Q' : 'q');
      EXPECT_FALSE(bech32::Decode(bad).ok()) << bad;
    }
  }
}

// "Zm9" leaves the bits 01 over and is refused for that, "Z" for its length, and "Zg==" for the
// padding character although its length is allowed.
TEST(Base64, OnlyTheCanonicalUnpaddedFormDecodes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", ""},         {"Zg", "f"},       {"Zm8", "fo"},  {"Zm9v", "foo"}, {"Zm9vYg", "foob"},
      {"Zh", nullptr},  {"Zm9", nullptr},  // unused bits set
      {"Zg==", nullptr}, {"Z", nullptr},   {"Zm9v\n", nullptr}, {"Zm-v", nullptr}, {"Zm9 ", nullptr},
  };
  for (const auto& c : cases) {
    auto d = format::DecodeBase64(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(d.ok()) << c.in;
    } else {
      ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
      EXPECT_EQ(*d, c.out);
      // Encoding back must give the same text, which shows that encoder and decoder agree on one
      // form.
      EXPECT_EQ(format::EncodeBase64(std::string_view(c.out)), c.in);
    }
  }
}

// The reader and the buffer end with this call; the returned header holds its own strings.
Result<format::Header> ParseText(const std::string& text) {
  byteio::StringReader r(text);
  format::BufferedSource in(r);
  return format::ReadHeader(in);
}

TEST(Header, StanzaBodiesOfEveryLengthRoundTrip) {
  // 48 bytes fill one 64-column line exactly, so an empty line must end
  // the body; 0 bytes is the empty line alone.
  for (size_t n : {0, 1, 32, 47, 48, 49, 96, 100}) {
    SCOPED_TRACE(n);
    std::vector<Stanza> stanzas{{"grease", {"a", "b!~"}, std::string(n, 'x')}, {"X25519", {"c"}, "short"}};
    std::string text = format::EncodeHeaderUpToMac(stanzas);
    // The stanza line, the full lines and the closing shorter line: 47 bytes give 2 lines, 48 give
    // 3, 100 give 4.
    size_t lines_of_first = 1 + n * 4 / 3 / 64 + 1;
    // One newline ends the version line and two belong to the second stanza, whose short body fits
    // one line. The dashes have none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(1 + lines_of_first + 2));
    std::string mac = format::EncodeBase64(std::string(32, 'm'));
    // "rest" stands for a payload, so the parser must stop after the MAC line.
    auto h = ParseText(text + " " + mac + "\nrest");
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_EQ(h->stanzas.size(), 2u);
    EXPECT_EQ(h->stanzas[0].type, "grease");
    EXPECT_EQ(h->stanzas[0].args, (std::vector<std::string>{"a", "b!~"}));
    EXPECT_EQ(h->stanzas[0].body, std::string(n, 'x'));
    EXPECT_EQ(h->stanzas[1].body, "short");
    // Byte for byte what was encoded, without the space and the MAC that followed.
    EXPECT_EQ(h->mac_input, text);
  }
}

TEST(Header, MalformedHeadersAreRefused) {
  // Starts with the space that must follow the dashes; the "MAC without space" case cuts it off.
  const std::string mac = " " + format::EncodeBase64(std::string(32, 'm')) + "\n";
  const std::string v = "age-encryption.org/v1\n";
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"another file", "PK\x03\x04 some archive\n", "header: not an age file of version \"age-encryption.org/v1\""},
      {"empty file", "", "header: not an age file of version \"age-encryption.org/v1\""},
      {"no stanza", v + "---" + mac, "header: line 2: no recipient stanzas"},
      {"ends inside the header", v + "-> X25519 abc\nZm9v\n", "header: unexpected end of file"},
      {"stanza without type", v + "-> \n\n---" + mac, "header: line 2: empty or invalid stanza argument"},
      {"double space", v + "-> a  b\n\n---" + mac, "header: line 2: empty or invalid stanza argument"},
      {"body line too long", v + "-> a\n" + std::string(68, 'A') + "\n---" + mac, "header: line too long"},
      {"padded body", v + "-> a\nZg==\n---" + mac, "header: line 3: stanza body: invalid base64 character"},
      {"neither stanza nor MAC", v + "-> a\n\n+> b\n", "header: line 4: expected a recipient stanza or the MAC line"},
      {"MAC without space", v + "-> a\n\n---" + mac.substr(1), "header: line 4: malformed MAC line"},
      {"short MAC", v + "-> a\n\n--- Zm9v\n", "header: line 4: MAC is not 32 bytes"},
      // Bounded however the file goes on: one endless line, or endless stanzas.
      {"stanza line past the limit", v + "-> " + std::string(format::kMaxHeaderSize, 'a') + "\n\n---" + mac,
       "header: line too long"},
      {"stanzas past the limit",
       [&] {
         // The stanzas are well formed, so only the total size can refuse them. A round adds 71
         // bytes; the last one starts 36 bytes below the limit, its body line crosses it, and the
         // check before the closing empty line fails.
         std::string t = v;
         while (t.size() <= format::kMaxHeaderSize) t += "-> a\n" + std::string(format::kColumns, 'A') + "\n\n";
         return t + "---" + mac;
       }(),
       "header: longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto h = ParseText(c.text);
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_EQ(h.error().Message(), c.message) << c.what;
    EXPECT_TRUE(h.error().Is(ErrMalformedHeader)) << c.what;
  }
}

}  // namespace
}  // namespace zeltra::age
