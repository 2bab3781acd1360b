/*
 * Tests the identifier helpers against the kernel's real randomness, so they check shape,
 * statistics and absence of repeats instead of fixed outputs. The UUID test leans on IsUUID, which
 * the last test pins down separately with literal texts.
 */
#include "pkg/ids/ids.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace zeltra::ids {
namespace {

TEST(NewUUID, VersionFourLowerCase) {
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    // Must stop the test on failure: the indexing below relies on the 36-character form, where 14
    // and 19 start the third and fourth groups.
    ASSERT_TRUE(IsUUID(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << u;
  }
}

TEST(NewUUID, Unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(seen.insert(NewUUID()).second);
}

TEST(RandomHex, LengthAndAlphabet) {
  // Zero bytes must give an empty string; 33 gives 66 digits.
  for (size_t n : {0u, 1u, 16u, 33u}) {
    std::string h = RandomHex(n);
    ASSERT_EQ(h.size(), 2 * n);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seen.insert(RandomHex(16)).second);
}

TEST(RandomBytes, FillsLargeBuffers) {
  // Larger than one getrandom call may return at once.
  std::vector<uint8_t> buf(1 << 20, 0);
  ASSERT_FALSE(RandomBytes(buf));
  // Of 1048576 bytes about 4096 should be zero, and the limit is 8192.
  size_t zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  // About 1/256 of random bytes are zero; an unfilled tail would be far more.
  EXPECT_LT(zeros, buf.size() / 128);
  std::array<uint8_t, 0> none{};
  EXPECT_FALSE(RandomBytes(none));
}

TEST(IsUUID, Forms) {
  struct Case {
    const char* in;
    bool want;
  };
  // Version and variant digits don't matter here: version 1 and all-zero texts pass. The
  // underscore and 'g' cases keep the right length, so only a per-character check rejects them.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zeltra::ids
