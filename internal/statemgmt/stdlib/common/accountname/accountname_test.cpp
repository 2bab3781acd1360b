/*
 * Runs Valid over accepted and refused names, among them both sides of the length limit.
 */
#include "internal/statemgmt/stdlib/common/accountname/accountname.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra::statemgmt::stdlib::common::accountname {
namespace {

TEST(AccountName, Valid) {
  // The limit is 32 because the pattern allows one first character plus up to 31 more; a digit or
  // dash is refused only in front.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"alice", true},
      {"_svc", true},
      {"web-data_2", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"Alice", false},
      {"1user", false},
      {"-user", false},
      {"a.b", false},
      {"a b", false},
      {"root:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::accountname
