/*
 * Checks that the four words pass and that near misses, such as a capital letter or a trailing
 * space, fail with the full message.
 */
#include "pkg/envelope/priority.h"

#include <gtest/gtest.h>

namespace zeltra::envelope {
namespace {

TEST(Priority, ValidateAcceptsTheFourWordsExactly) {
  for (const char* ok : {"low", "normal", "high", "critical"}) EXPECT_FALSE(Priority{ok}.Validate()) << ok;
  for (const char* bad : {"", "Low", "urgent", "high "}) {
    EXPECT_EQ(Priority{bad}.Validate().Message(),
              "envelope: invalid priority \"" + std::string(bad) + "\" (want low|normal|high|critical)");
  }
}

}  // namespace
}  // namespace zeltra::envelope
