/*
 * Pins the exact text Encode writes, then uses Encode to build the inputs for Decode, so the
 * second test leans on the first.
 */
#include "pkg/pem/pem.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::pem {
namespace {

// 100 bytes: 136 characters of base64, so two full lines and a short one.
std::string Bytes100() {
  std::string s;
  // The products pass 255 and wrap, so the bytes include zero and values above 127.
  for (int i = 0; i < 100; ++i) s += static_cast<char>(i * 7);
  return s;
}

TEST(PemTest, EncodeWritesLinesOf64) {
  std::string text = Encode("CERTIFICATE", Bytes100());
  const std::string want =
      "-----BEGIN CERTIFICATE-----\n"
      "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJ\n"
      "UFdeZWxzeoGIj5adpKuyucDHztXc4+rx+P8GDRQbIikwNz5FTFNaYWhvdn2Ei5KZ\n"
      "oKeutQ==\n"
      "-----END CERTIFICATE-----\n";
  EXPECT_EQ(text, want);
  // No content means no base64 line, not an empty one.
  EXPECT_EQ(Encode("X", ""), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(PemTest, DecodeFirstBlockAndRest) {
  const std::string first = Encode("CERTIFICATE", Bytes100());
  // Its content differs from the first block's, so returning the wrong block would show.
  const std::string second = Encode("CERTIFICATE", "second");
  struct Case {
    std::string name;
    std::string text;
    bool found;
    std::string type, bytes, rest;
  };
  // The END line with its line feed is 26 characters, 9 + 11 + 5 + 1, so the "no END line" row
  // cuts exactly that and keeps the base64 complete.
  const Case cases[] = {
      {"one block", first, true, "CERTIFICATE", Bytes100(), ""},
      {"text before is skipped", "subject=CN x\n" + first, true, "CERTIFICATE", Bytes100(), ""},
      {"chain keeps the rest", first + second, true, "CERTIFICATE", Bytes100(), second},
      {"trailing text", first + "# note\n", true, "CERTIFICATE", Bytes100(), "# note\n"},
      {"other type", Encode("PRIVATE KEY", "k"), true, "PRIVATE KEY", "k", ""},
      {"empty", "", false, "", "", ""},
      {"no block", "not pem at all\n", false, "", "", "not pem at all\n"},
      {"no END line", first.substr(0, first.size() - 26), false, "", "", first.substr(0, first.size() - 26)},
      {"bad base64", "-----BEGIN X-----\n!!!!\n-----END X-----\n", false, "", "",
       "-----BEGIN X-----\n!!!!\n-----END X-----\n"},
  };
  for (const auto& c : cases) {
    // A value that no row expects, so a Decode that left `rest` alone would fail.
    std::string_view rest = "unset";
    auto block = Decode(c.text, &rest);
    ASSERT_EQ(block.has_value(), c.found) << c.name;
    EXPECT_EQ(std::string(rest), c.rest) << c.name;
    // Rows without a block have had their `rest` checked by now.
    if (!block) continue;
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace zeltra::pem
