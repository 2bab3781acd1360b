#include "pkg/digest/digest.h"

#include <gtest/gtest.h>

namespace zeltra::digest {
namespace {

TEST(Digest, Sha256Hex) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << testing::PrintToString(c.in);
    // Fed in pieces, the same digest.
    Sha256 h;
    for (char ch : c.in) h.Update(std::string_view(&ch, 1));
    EXPECT_EQ(h.HexDigest(), c.hex);
  }
}

}  // namespace
}  // namespace zeltra::digest
