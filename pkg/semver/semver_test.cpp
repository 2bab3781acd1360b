/*
 * Checks parsing, ordering, increments and constraint matching through the public functions,
 * mostly with tables that pair an input with its expected result. Refusals are compared by exact
 * message, which pins down both the wording and which check fires first. The helper V parses the
 * versions the other tests need and reports a failure itself, so most cases can be written as
 * plain text.
 */
#include "pkg/semver/semver.h"

#include <gtest/gtest.h>

namespace zeltra::semver {
namespace {

// A function that returns a value cannot use ASSERT, so a failed parse is recorded with EXPECT and
// an empty Version lets the test carry on.
Version V(std::string_view s) {
  auto r = Parse(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Message();
  return r.ok() ? *r : Version();
}

TEST(Parse, AcceptedForms) {
  struct Case {
    const char* in;
    const char* canonical;
    uint64_t major, minor, patch;
  } cases[] = {
      {"1", "1.0.0", 1, 0, 0},
      {"v1.2", "1.2.0", 1, 2, 0},
      {"1.2.3", "1.2.3", 1, 2, 3},
      {"01.2.3", "1.2.3", 1, 2, 3},
      {"1.2.3-rc.1", "1.2.3-rc.1", 1, 2, 3},
      {"1.2.3+build.5", "1.2.3+build.5", 1, 2, 3},
      {"v2.0.0-0.a-b+x-y.1", "2.0.0-0.a-b+x-y.1", 2, 0, 0},
      {"18446744073709551615", "18446744073709551615.0.0", UINT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    Version v = V(c.in);
    EXPECT_EQ(v.String(), c.canonical) << c.in;
    // Original must keep what String normalises away, such as the "v" in "v1.2" and the leading
    // zero in "01.2.3".
    EXPECT_EQ(v.Original(), c.in);
    EXPECT_EQ(v.Major(), c.major);
    EXPECT_EQ(v.Minor(), c.minor);
    EXPECT_EQ(v.Patch(), c.patch);
  }
  // With both suffixes present, each must end at its own separator and hold neither '-' nor '+'.
  EXPECT_EQ(V("1.2.3-rc.1+b").Prerelease(), "rc.1");
  EXPECT_EQ(V("1.2.3-rc.1+b").Metadata(), "b");
}

TEST(Parse, Refused) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"1.2.3.4", "invalid semantic version"},
      {"1.2.3-", "invalid semantic version"},
      {"a.b.c", "invalid semantic version"},
      {"one", "invalid semantic version"},
      {"", "invalid semantic version"},
      {"1..2", "invalid semantic version"},
      {"1.2.3-01", "version segment starts with 0"},
      {"1.2.3-a_b", "invalid prerelease string"},
      {"1.2.3-a..b", "invalid prerelease string"},
      {"1.2.3+a_b", "invalid metadata string"},
      {"18446744073709551616", "error parsing version segment: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {std::string(257, '1'), "version string is too long (max 256 bytes)"},
  };
  // The 257 ones would also overflow a segment; the expected message shows that length is checked
  // first.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
  }
  // Equal messages do not prove that callers can recognise the reason, so the error is also
  // matched against the exported constants.
  EXPECT_TRUE(Parse("1.2.3-01").error().Is(ErrSegmentStartsZero));
  EXPECT_TRUE(Parse("x").error().Is(ErrInvalidSemVer));
}

TEST(Compare, Precedence) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0+x", "1.0.0+y", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.2", "1.2.0", 0},
      {"1.10.0", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V(c.a).Compare(V(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which catches an ordering that favours one argument.
    // Sort depends on this.
    EXPECT_EQ(V(c.b).Compare(V(c.a)), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(V("1.0.0+a").Equal(V("1.0.0+b")));
  EXPECT_TRUE(Version().Equal(Version()));
  // An empty Version reports 0 for each number, yet it must not equal a real 0.0.0.
  EXPECT_FALSE(Version().Equal(V("0.0.0")));
  EXPECT_TRUE(V("1.0.0").LessThan(V("1.0.1")));
  EXPECT_TRUE(V("1.0.1").GreaterThan(V("1.0.0")));
}

TEST(Next, Increments) {
  // Original is checked here because the kept "v" shows only there; String leaves it out.
  EXPECT_EQ(V("v1.2.3-rc.1+b").NextMajor().Original(), "v2.0.0");
  EXPECT_EQ(V("1.2.3+b").NextMinor().String(), "1.3.0");
  // Dropping the prerelease is already a step up, so the patch number stays at 3; the next case
  // has only metadata and does move to 4.
  EXPECT_EQ(V("1.2.3-rc.1").NextPatch().String(), "1.2.3");
  EXPECT_EQ(V("1.2.3+b").NextPatch().String(), "1.2.4");
}

TEST(Sort, Ascending) {
  // No two of these compare equal, so the result is fixed even though Sort is not stable.
  std::vector<Version> vs = {V("1.10.0"), V("1.2.0"), V("1.2.0-rc.1"), V("0.9")};
  Sort(vs);
  std::vector<std::string> got;
  for (auto& v : vs) got.push_back(v.String());
  EXPECT_EQ(got, (std::vector<std::string>{"0.9.0", "1.2.0-rc.1", "1.2.0", "1.10.0"}));
}

TEST(Constraint, Table) {
  struct Case {
    const char* constraint;
    std::vector<const char*> accept, refuse;
  } cases[] = {
      {">= 1.2, < 2", {"1.2.0", "1.9.9"}, {"2.0.0", "1.5.0-beta", "1.1.9"}},
      {">= 1.5.0-beta", {"1.5.0-beta", "1.5.0"}, {"1.4.0"}},
      {"1.2.3 - 1.4", {"1.2.3", "1.4.9"}, {"1.2.2", "1.5.0"}},
      {"1.0.0 || 2.x", {"1.0.0", "2.7.1"}, {"1.1.0", "3.0.0"}},
      {">1.2", {"1.3.0"}, {"1.2.9"}},
      {"~1.2.3", {"1.2.3", "1.2.99"}, {"1.3.0", "1.2.2"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
      {"~>1.2", {"1.2.5"}, {"1.3.0"}},
      {"^1.2.3", {"1.2.3", "1.99.0"}, {"2.0.0", "1.2.2"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.9"}, {"1.3.0", "1.1.9"}},
      {"x", {"0.0.1", "99.0.0"}, {"1.0.0-rc.1"}},
      {"*", {"1.0.0"}, {}},
      {"=1.2.3", {"1.2.3", "1.2.3+b"}, {"1.2.4"}},
      {"!=1.2.3", {"1.2.4"}, {"1.2.3"}},
      {"!=1.2", {"1.3.0", "1.1.9"}, {"1.2.0", "1.2.7"}},
      {"<=1.2", {"1.2.9"}, {"1.3.0"}},
      {"=<1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"=>1.2.3", {"1.2.3"}, {"1.2.2"}},
      {"<2", {"1.99.99"}, {"2.0.0"}},
      {">=1.0.0 <1.5.0-rc.1", {"1.5.0-rc.0"}, {"1.5.0-rc.1"}},
  };
  for (const auto& c : cases) {
    auto r = NewConstraint(c.constraint);
    // Must be an ASSERT: the loops below dereference the result, which holds no constraint after a
    // failure.
    ASSERT_TRUE(r.ok()) << c.constraint << ": " << r.error().Message();
    for (auto a : c.accept) EXPECT_TRUE((*r)->Check(V(a))) << c.constraint << " should accept " << a;
    // Some refusals come from the prerelease rule and not from the range: "x" spans everything but
    // still refuses 1.0.0-rc.1.
    for (auto b : c.refuse) EXPECT_FALSE((*r)->Check(V(b))) << c.constraint << " should refuse " << b;
  }
}

TEST(Constraint, Text) {
  // Commas and inner blanks are normalised to single spaces, while the operators and patterns stay
  // as written.
  EXPECT_EQ((*NewConstraint(">= 1.2, < 2"))->String(), ">=1.2 <2");
  // A hyphen range prints as the two comparisons it was rewritten to.
  EXPECT_EQ((*NewConstraint("1.2.3 - 1.4 || ^2"))->String(), ">=1.2.3 <=1.4 || ^2");
  // The pattern is printed, not the bound 1.0.0 that was derived from it.
  EXPECT_EQ((*NewConstraint("1.x"))->String(), "1.x");
}

TEST(Constraint, Refused) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", "improper constraint: \"\""},
      {"foo", "improper constraint: \"foo\""},
      {">=", "improper constraint: \">=\""},
      {"1.0 ||", "improper constraint: \"\""},
      {">>1.0", "improper constraint: \">>1.0\""},
      {">=1.2.3-01", "version segment starts with 0"},
      {std::string(513, '1'), "constraint string is too long (max 512 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = NewConstraint(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // The quoted part differs by failure: "1.0 ||" quotes its empty second group, and ">>1.0"
    // quotes the comparison with the unknown operator.
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
  }
  std::string many;
  // Joins 33 groups with 32 bars into 97 bytes, well under the 512 limit, so the group count is
  // what fails.
  for (int i = 0; i < 33; ++i) many += (i ? "||" : "") + std::string("1");
  EXPECT_EQ(NewConstraint(many).error().Message(), "too many constraint groups (max 32)");
}

}  // namespace
}  // namespace zeltra::semver
