/*
 * Pins the hash format with known SHA-256 digests, then checks that malformed hashes are refused
 * with the exact error text.
 */
#include "pkg/module/cas/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace zeltra::module::cas {
namespace {

TEST(Hash, BytesAndParse) {
  const std::string empty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(HashBytes(""), empty);
  EXPECT_EQ(HashBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(ParseHash(empty).ok());
  EXPECT_EQ(*ParseHash(empty), empty.substr(7));

  const std::string digits = empty.substr(7);
  // In order: upper-case digits, 63 digits, 65 digits, an upper-case prefix, another algorithm's
  // prefix, digits without a prefix, a prefix without digits, and an empty string.
  for (const std::string& bad :
       std::vector<std::string>{"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
                                "sha256:" + digits.substr(1), "sha256:" + digits + "0", "SHA256:" + digits,
                                "sha512:" + digits, digits, std::string("sha256:"), std::string()}) {
    auto r = ParseHash(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidHash));
    EXPECT_EQ(r.error().Message(), "cas: invalid hash: \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace zeltra::module::cas
