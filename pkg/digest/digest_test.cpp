/*
 * Checks the digest functions against known answers. SHA-256 inputs go through both the one-shot
 * call and the incremental object, which must agree. HMAC cases check the hex form and then the
 * raw bytes, decoded from the same expected digits, so one table serves both.
 */
#include "pkg/digest/digest.h"

#include <gtest/gtest.h>

namespace zeltra::digest {
namespace {

TEST(Digest, Sha256Hex) {
  struct Case {
    std::string in;
    std::string hex;
  };
  // The last input starts with a zero byte, so its length is given explicitly; a plain literal
  // would end at that byte and test empty text.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << testing::PrintToString(c.in);
    // Fed in pieces, the same digest.
    Sha256 h;
    // For the empty input Update is never called, which must still give the digest of no data.
    for (char ch : c.in) h.Update(std::string_view(&ch, 1));
    EXPECT_EQ(h.HexDigest(), c.hex);
  }
}

// Test cases 1, 2, 6 and 7 of RFC 4231, an empty key and empty data; the
// raw code is the bytes the hex digits spell.
TEST(Digest, HmacSha256Hex) {
  struct Case {
    std::string key, data, hex;
  };
  // Keys of 131 bytes exceed SHA-256's 64-byte block, so HMAC hashes them first. The empty entries
  // reach the non-null pointer that HmacSha256 substitutes.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key", "", "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex) << c.data;
    std::string raw = HmacSha256(c.key, c.data);
    ASSERT_EQ(raw.size(), 32u);
    std::string spelled;
    // Two digits make one byte: "b0" becomes 0xb0.
    for (size_t i = 0; i < c.hex.size(); i += 2)
      spelled.push_back(static_cast<char>(std::stoi(c.hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(raw, spelled) << c.data;
  }
}

}  // namespace
}  // namespace zeltra::digest
