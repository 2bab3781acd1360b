/*
 * Pins down how a rule is split, what is refused and in which order the checks run. Exact error
 * texts are compared, so rewording a message in Parse means changing the table here.
 */
#include "internal/statemgmt/stdlib/common/ruleargs/ruleargs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zeltra::statemgmt::stdlib::common::ruleargs {
namespace {

// Builds the list form of a rule, whose elements Parse must not split.
value::Value Strings(const std::vector<std::string>& s) {
  value::List l;
  for (const auto& x : s) l.push_back(value::Value(x));
  return value::Value(std::move(l));
}

TEST(RuleArgs, StringIsSplitAndListKeptWhole) {
  // Leading, trailing and repeated white space, a tab and a line break all act as plain
  // separators, leaving six arguments.
  auto r = Parse(value::Value("  -p tcp\t--dport 22\n -j ACCEPT "));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"-p", "tcp", "--dport", "22", "-j", "ACCEPT"}));

  auto l = Parse(Strings({"-m", "comment", "--comment", "two words"}));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(*l, (std::vector<std::string>{"-m", "comment", "--comment", "two words"}));
}

TEST(RuleArgs, RefusesWhatTheToolWouldMisread) {
  struct Case {
    value::Value in;
    std::string error;
  };
  // Element 0 is a valid string, so the error has to name index 1.
  value::List mixed{value::Value("-j"), value::Value(7)};
  const std::vector<Case> cases = {
      {value::Value(true), "expected a string or a list of strings, got bool"},
      {value::Value(std::move(mixed)), "element 1: expected string, got int"},
      {value::Value("   "), "empty"},
      {Strings({}), "empty"},
      {Strings({"-j", " \t"}), "empty argument"},
      {Strings({"-j", "A\rB"}), "argument \"A\\rB\" contains a newline"},
  };
  for (const auto& c : cases) {
    // No extra check is passed, so each refusal comes from the built-in rules.
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(RuleArgs, ExtraCheckRunsPerArgumentInOrder) {
  std::vector<std::string> seen;
  auto noSemicolon = [&](const std::string& a) -> Error {
    // Recorded before the verdict, so the refused argument is in the list too.
    seen.push_back(a);
    if (a.find(';') != std::string::npos) return Error::New("bad " + a);
    return {};
  };
  // The extra check of an earlier argument wins over the built-in checks of
  // a later one.
  auto r = Parse(Strings({"accept", "a;b", " "}), noSemicolon);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bad a;b");
  // The blank third element is never reached.
  EXPECT_EQ(seen, (std::vector<std::string>{"accept", "a;b"}));

  seen.clear();
  auto ok = Parse(value::Value("tcp dport 22 accept"), noSemicolon);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // One call for each of the four words.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::ruleargs
