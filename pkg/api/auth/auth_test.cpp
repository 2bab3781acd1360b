/*
 * Checks role parsing and naming against each other, including text that must be refused and
 * numbers outside the enum.
 */
#include "pkg/api/auth/auth.h"

#include <gtest/gtest.h>

namespace zeltra::api::auth {
namespace {

TEST(Role, ParseIsExactAndStringNamesEveryValue) {
  struct Case {
    std::string text;
    Role role;
    std::string name;
  };
  const Case ok[] = {
      {"", Role::None, "none"},
      {"readonly", Role::ReadOnly, "readonly"},
      {"operator", Role::Operator, "operator"},
      {"admin", Role::Admin, "admin"},
  };
  for (const auto& c : ok) {
    auto r = ParseRole(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.role);
    EXPECT_EQ(RoleString(*r), c.name);
  }
  // Wrong case, a leading space and the printed name of None are all refused.
  for (const char* bad : {"Admin", "root", " admin", "none"}) {
    auto r = ParseRole(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "auth: unknown role \"" + std::string(bad) + "\"");
  }
  // Values cast from outside the enum reach the default branch.
  EXPECT_EQ(RoleString(static_cast<Role>(7)), "none");
  EXPECT_EQ(RoleString(static_cast<Role>(-1)), "none");
}

}  // namespace
}  // namespace zeltra::api::auth
