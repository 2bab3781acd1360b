/*
 * Runs one sample audit entry through redaction configs and compares the copy with the expected
 * texts. Sample builds the entry, NewRedactionConfig compiles the settings, and Apply makes the
 * copy that the checks read, while the input is compared with a fresh sample to show that it
 * stayed as it was. The other tests cover how a config is built, when it counts as a no-op, how a
 * bad pattern is reported, and an entry with nothing to redact.
 */
#include "internal/audit/redaction.h"

#include <gtest/gtest.h>

namespace zeltra::audit {
namespace {

// The digits 4111 stand both in redacted fields (values, Message, Expected, Actual, Remediation)
// and in fields that must survive (Rule, Path, Action), so a pattern applied too widely shows up
// as a changed field. The time is fixed, so two calls give equal entries.
AuditEntry Sample() {
  AuditEntry e;
  e.ID = "e1";
  e.Timestamp = timeutil::Time::Date(2025, 3, 1, 14, 5, 9);
  e.PolicyID = "card-123";
  e.User = "alice";
  e.Action = "read 4111";
  // "token" and "Token" hold the same value, so only the exact comparison of keys can tell them
  // apart.
  e.Metadata = {{"token", "tok-4111"}, {"Token", "tok-4111"}, {"card", "4111 1111"}, {"note", "key=abc"}};
  e.Violations = {Violation{.Rule = "no-card-4111",
                            .Message = "card 4111 seen",
                            .Severity = Severity::High,
                            .Path = "/card/4111",
                            .Expected = "no 4111",
                            .Actual = "4111",
                            .Remediation = "remove 4111"}};
  return e;
}

TEST(AuditRedaction, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::string> patterns;
    bool user;
    // Empty asks for the default "***".
    std::string replacement;
    // What the sample becomes.
    std::map<std::string, std::string> metadata;
    std::string message, expected, actual, remediation, user_after;
  };
  // Worked values: \d{3,4} is greedy, so "4111 1111" gives two matches of four digits and becomes
  // "*** ***". With ${first}xxx$$, 4111 splits into 4 and 111 and becomes "4xxx$". With 4111 and
  // then X+, "tok-4111" first becomes "tok-XX", then the run XX is one match and is replaced by XX
  // again.
  const Case cases[] = {
      {"pattern with the default replacement",
       {},
       {"\\d{3,4}"},
       false,
       "",
       {{"token", "tok-***"}, {"Token", "tok-***"}, {"card", "*** ***"}, {"note", "key=abc"}},
       "card *** seen",
       "no ***",
       "***",
       "remove ***",
       "alice"},
      {"group reference in the replacement",
       {},
       {"key=(\\w+)"},
       false,
       "[$1]",
       {{"token", "tok-4111"}, {"Token", "tok-4111"}, {"card", "4111 1111"}, {"note", "[abc]"}},
       "card 4111 seen",
       "no 4111",
       "4111",
       "remove 4111",
       "alice"},
      {"named group, braces and a literal dollar",
       {},
       {"(?P<first>\\d)(?P<rest>\\d{3})"},
       false,
       "${first}xxx$$",
       {{"token", "tok-4xxx$"}, {"Token", "tok-4xxx$"}, {"card", "4xxx$ 1xxx$"}, {"note", "key=abc"}},
       "card 4xxx$ seen",
       "no 4xxx$",
       "4xxx$",
       "remove 4xxx$",
       "alice"},
      {"a second pattern sees the first one's output",
       {},
       {"4111", "X+"},
       false,
       "XX",
       {{"token", "tok-XX"}, {"Token", "tok-XX"}, {"card", "XX 1111"}, {"note", "key=abc"}},
       "card XX seen",
       "no XX",
       "XX",
       "remove XX",
       "alice"},
      {"listed key dropped even when a pattern matches its value; case matters",
       {"token"},
       {"4111"},
       false,
       "",
       {{"Token", "tok-***"}, {"card", "*** 1111"}, {"note", "key=abc"}},
       "card *** seen",
       "no ***",
       "***",
       "remove ***",
       "alice"},
      {"user alone leaves values and messages",
       {},
       {},
       true,
       "",
       {{"token", "tok-4111"}, {"Token", "tok-4111"}, {"card", "4111 1111"}, {"note", "key=abc"}},
       "card 4111 seen",
       "no 4111",
       "4111",
       "remove 4111",
       ""},
      {"replacement alone changes nothing",
       {},
       {},
       false,
       "###",
       {{"token", "tok-4111"}, {"Token", "tok-4111"}, {"card", "4111 1111"}, {"note", "key=abc"}},
       "card 4111 seen",
       "no 4111",
       "4111",
       "remove 4111",
       "alice"},
  };
  for (const Case& c : cases) {
    auto cfg = NewRedactionConfig(c.keys, c.patterns, c.user, c.replacement);
    // Stops the test here, since Apply below needs a config that was built.
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    const AuditEntry in = Sample();
    AuditEntry got = cfg->Apply(in);
    // Sample() builds a new entry for the comparison, so a change made to the input through shared
    // data would be seen.
    EXPECT_EQ(in, Sample()) << c.name << ": the caller's entry changed";
    EXPECT_EQ(got.Metadata, c.metadata) << c.name;
    // Must hold before element 0 is read below.
    ASSERT_EQ(got.Violations.size(), 1u);
    const Violation& v = got.Violations[0];
    EXPECT_EQ(v.Message, c.message) << c.name;
    EXPECT_EQ(v.Expected, c.expected) << c.name;
    EXPECT_EQ(v.Actual, c.actual) << c.name;
    EXPECT_EQ(v.Remediation, c.remediation) << c.name;
    EXPECT_EQ(got.User, c.user_after) << c.name;
    // Never touched: rule, path, severity and the entry's own fields.
    EXPECT_EQ(v.Rule, "no-card-4111");
    EXPECT_EQ(v.Path, "/card/4111");
    EXPECT_EQ(v.Severity, Severity::High);
    EXPECT_EQ(got.PolicyID, "card-123");
    EXPECT_EQ(got.Action, "read 4111");
    EXPECT_EQ(got.Timestamp, in.Timestamp);
  }
}

TEST(AuditRedaction, ConfigConstruction) {
  auto cfg = NewRedactionConfig({"a"}, {}, false, "");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Replacement, "***");
  // One listed key is enough to make the config do work, even without patterns or user blanking.
  EXPECT_FALSE(cfg->IsNoop());

  // A replacement alone is a no-op because no pattern would use it; blanking the user or having a
  // single pattern is not.
  const std::pair<RedactionConfig, bool> noop[] = {
      {*NewRedactionConfig({}, {}, false, "x"), true},
      {*NewRedactionConfig({}, {}, true, ""), false},
      {*NewRedactionConfig({}, {"x"}, false, ""), false},
  };
  for (const auto& [c, want] : noop) EXPECT_EQ(c.IsNoop(), want);

  // The position counts from 0 and the compiler's error follows.
  // A pattern with a comma is one pattern.
  auto bad = NewRedactionConfig({}, {"\\d{3,4}", "[z", "(b"}, false, "");
  ASSERT_FALSE(bad.ok());
  // Both "[z" and "(b" are malformed, but only the first is reported: \d{3,4} compiles at position
  // 0, and construction ends at position 1.
  EXPECT_EQ(bad.error().Message(), "audit: redaction pattern[1] \"[z\": error parsing regexp: missing closing ]: `[z`");
  // On its own, the same "(b" is reported at position 0.
  auto paren = NewRedactionConfig({}, {"(b"}, false, "");
  EXPECT_EQ(paren.error().Message(),
            "audit: redaction pattern[0] \"(b\": error parsing regexp: missing closing ): `(b`");
}

// The pattern "." matches any character, so ID "x" and User "bob" would change if patterns reached
// them. With no metadata and no violations, the copy must equal the input.
TEST(AuditRedaction, EntryWithoutMetadataOrViolations) {
  auto cfg = NewRedactionConfig({"k"}, {"."}, false, "");
  ASSERT_TRUE(cfg.ok());
  AuditEntry e;
  e.ID = "x";
  e.User = "bob";
  AuditEntry got = cfg->Apply(e);
  EXPECT_EQ(got, e);
}

}  // namespace
}  // namespace zeltra::audit
