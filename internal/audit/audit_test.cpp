/*
 * Pins down the exact text, error messages and edge cases of the audit types: parsing, conversion
 * to and from text, ordering, validation, the zero check and JSON encoding. The tests are mostly
 * tables of input and expected result. Expected failures mostly go through Detail, which checks
 * that the error wraps the invalid-entry sentinel and hands back the rest of the message for an
 * exact comparison. Entry tests mostly start from ValidEntry and alter it, so a result can be
 * traced to the change.
 */
#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include <functional>

namespace zeltra::audit {
namespace {

// The message after the sentinel's "audit: invalid audit entry: ", checking
// that the error wraps it.
std::string Detail(const Error& err) {
  EXPECT_TRUE(errors::Is(err, ErrInvalidEntry)) << err.Message();
  const std::string prefix = "audit: invalid audit entry: ";
  const std::string& m = err.Message();
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  // substr throws when the start lies beyond the end, so the start is capped at the message
  // length. A message shorter than the prefix then gives an empty detail and a failed comparison
  // instead of an exception.
  return m.substr(std::min(prefix.size(), m.size()));
}

TEST(AuditSeverity, Parse) {
  struct Case {
    std::string in;
    Severity want;
    std::string err;  // detail after the sentinel; empty for success
  };
  const Case cases[] = {
      {"low", Severity::Low, ""},
      {"Medium", Severity::Medium, ""},
      {"  HIGH \t", Severity::High, ""},
      {"critical", Severity::Critical, ""},
      {"\xC2\xA0high\xE3\x80\x80", Severity::High, ""},  // Unicode white space
      {"H\xC4\xB0GH", Severity::High, ""},               // Unicode lower case of the dotted capital I
      {"", Severity::Unknown, "severity is empty"},
      {"   ", Severity::Unknown, "severity is empty"},
      {"Severe", Severity::Unknown, "unknown severity \"Severe\""},
      {" unknown ", Severity::Unknown, "unknown severity \" unknown \""},
      {"hi gh", Severity::Unknown, "unknown severity \"hi gh\""},
  };
  for (const Case& c : cases) {
    Result<Severity> got = ParseSeverity(c.in);
    if (c.err.empty()) {
      // The ASSERT forms leave the test before a value or an error is read from a result that
      // holds the other one.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(Detail(got.error()), c.err);
      // The fallback differs from the Unknown listed in the failing rows, so getting Critical back
      // shows that a failed parse carries no value of its own.
      EXPECT_EQ(got.value_or(Severity::Critical), Severity::Critical);
    }
  }
}

TEST(AuditSeverity, TextForms) {
  struct Case {
    uint8_t n;
    std::string string;
    bool valid;
    std::string marshal;  // empty: marshalling fails
  };
  // Zero is a special case: it is not valid, yet it has a name and can be marshalled. From 5
  // upwards String still gives a text, such as severity(5), while MarshalText fails.
  const Case cases[] = {
      {0, "unknown", false, "unknown"}, {1, "low", true, "low"},           {2, "medium", true, "medium"},
      {3, "high", true, "high"},        {4, "critical", true, "critical"}, {5, "severity(5)", false, ""},
      {7, "severity(7)", false, ""},    {255, "severity(255)", false, ""},
  };
  for (const Case& c : cases) {
    Severity s = Severity::FromNumber(c.n);
    EXPECT_EQ(s.String(), c.string);
    EXPECT_EQ(s.IsValid(), c.valid) << c.string;
    Result<std::string> m = s.MarshalText();
    if (c.marshal.empty()) {
      ASSERT_FALSE(m.ok());
      // to_string widens the uint8_t to int, so 7 is printed as a digit and not as a control
      // character. The error reads "severity 7 out of range", unlike the "severity(7)" that String
      // gives.
      EXPECT_EQ(Detail(m.error()), "severity " + std::to_string(c.n) + " out of range");
    } else {
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(*m, c.marshal);
    }
  }
}

TEST(AuditSeverity, UnmarshalText) {
  // Starts from a level other than Unknown, so that the reset by empty text can be seen.
  // ParseSeverity treats the same empty text as an error.
  Severity s = Severity::High;
  ASSERT_TRUE(s.UnmarshalText("").ok());
  EXPECT_EQ(s, Severity::Unknown);  // empty text reads as not set

  // Set to Low again because the value is Unknown at this point, and a failed call that wrongly
  // stored Unknown would go unnoticed.
  s = Severity::Low;
  Error err = s.UnmarshalText("unknown");  // written for 0, refused on reading
  EXPECT_EQ(Detail(err), "unknown severity \"unknown\"");
  EXPECT_EQ(s, Severity::Low);  // unchanged on failure

  // Surrounding space and letter case are forgiven here just as in ParseSeverity.
  ASSERT_TRUE(s.UnmarshalText(" Critical").ok());
  EXPECT_EQ(s, Severity::Critical);
}

TEST(AuditSeverity, AtLeast) {
  // The number 9 lies above Critical, which is 4. A plain comparison of numbers would therefore
  // call x at least Low, and High (3) at least Unknown (0); the table expects false for both.
  const Severity u = Severity::Unknown, l = Severity::Low, m = Severity::Medium, h = Severity::High,
                 c = Severity::Critical, x = Severity::FromNumber(9);
  struct Case {
    Severity a, b;
    bool want;
  };
  // Nothing is at least 0, 0 is at least nothing, and out-of-range values
  // compare with nothing.
  const Case cases[] = {
      {h, m, true},  {m, h, false}, {m, m, true},  {c, l, true},  {l, c, false},
      {h, u, false}, {u, l, false}, {u, u, false}, {x, l, false}, {c, x, false},
  };
  for (const Case& k : cases) EXPECT_EQ(k.a.AtLeast(k.b), k.want) << k.a.String() << " >= " << k.b.String();
}

TEST(AuditEnforcementMode, ParseAndTextForms) {
  struct Case {
    std::string in;
    EnforcementMode want;
    std::string err;
  };
  // The rules match those for severities: trim, ignore case, refuse both blank text and the word
  // "unknown". The message quotes the field name enforcement_mode, so the two kinds of error can
  // be told apart.
  const Case cases[] = {
      {"audit", EnforcementMode::Audit, ""},
      {" WARN ", EnforcementMode::Warn, ""},
      {"Enforce", EnforcementMode::Enforce, ""},
      {"", EnforcementMode::Unknown, "enforcement_mode is empty"},
      {"\t\n", EnforcementMode::Unknown, "enforcement_mode is empty"},
      {"block", EnforcementMode::Unknown, "unknown enforcement_mode \"block\""},
      {"unknown", EnforcementMode::Unknown, "unknown enforcement_mode \"unknown\""},
  };
  for (const Case& c : cases) {
    Result<EnforcementMode> got = ParseEnforcementMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(Detail(got.error()), c.err);
    }
  }

  const std::pair<uint8_t, std::string> names[] = {
      {0, "unknown"}, {1, "audit"}, {2, "warn"}, {3, "enforce"}, {4, "enforcement_mode(4)"}};
  for (const auto& [n, name] : names) {
    EnforcementMode m = EnforcementMode::FromNumber(n);
    EXPECT_EQ(m.String(), name);
    // Valid modes are 1 to 3. Zero has a name but is not valid, and 4 is the first number past the
    // table.
    EXPECT_EQ(m.IsValid(), n >= 1 && n <= 3) << name;
    Result<std::string> text = m.MarshalText();
    if (n <= 3) {
      // With an empty fallback, a marshalling failure shows up as a mismatch with the name. Zero
      // takes this branch too: it is written as "unknown" although IsValid refuses it.
      EXPECT_EQ(text.value_or(""), name);
    } else {
      // The number can be fixed in the text because 4 is the one row that reaches this branch.
      EXPECT_EQ(Detail(text.error()), "enforcement_mode 4 out of range");
    }
  }

  EnforcementMode m = EnforcementMode::Warn;
  // Reading back "unknown" fails and must leave Warn in place, whereas empty text succeeds and
  // clears the mode. A mode of 0 written as "unknown" therefore does not survive a round trip.
  EXPECT_EQ(Detail(m.UnmarshalText("unknown")), "unknown enforcement_mode \"unknown\"");
  EXPECT_EQ(m, EnforcementMode::Warn);
  ASSERT_TRUE(m.UnmarshalText("").ok());
  EXPECT_EQ(m, EnforcementMode::Unknown);
}

TEST(AuditPolicyType, ParseAndIsKnown) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  // Empty (after trimming) is an entry that is not a policy evaluation.
  const Case cases[] = {
      {"opa", "opa", true}, {"  OPA ", "opa", true}, {"Cel", "cel", true}, {"BUILTIN", "builtin", true},
      {"", "", true},       {"  ", "", true},        {"rego", "", false},
  };
  for (const Case& c : cases) {
    Result<PolicyType> got = ParsePolicyType(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->String(), c.want);
    } else {
      // The whole message can be written out here because "rego" is the one row expected to fail.
      EXPECT_EQ(Detail(got.error()),
                "unknown policy_type \"rego\" (known: opa, cel, builtin, or empty for non-policy)");
      EXPECT_TRUE(got.value_or(PolicyType("x")).String() == "x");
    }
  }

  // IsKnown compares the stored text as it is, without trimming or lower-casing, so "OPA" is not
  // known although ParsePolicyType accepts it and turns it into "opa". Empty text is also not
  // known, although parsing allows it.
  const std::pair<std::string, bool> known[] = {{"opa", true},   {"cel", true}, {"builtin", true}, {"OPA", false},
                                                {" opa", false}, {"", false},   {"rego", false}};
  for (const auto& [text, want] : known) EXPECT_EQ(PolicyType(text).IsKnown(), want) << text;
}

// Fills the fields that Validate insists on and leaves the rest at their defaults, including an
// empty policy type, which is allowed. Making another field mandatory in Validate means setting it
// here too, or the "valid" row and others fail.
AuditEntry ValidEntry() {
  AuditEntry e;
  e.ID = "e1";
  e.Action = "apply";
  e.Timestamp = timeutil::Time::Date(2025, 3, 1, 14, 5, 9);
  e.Severity = Severity::High;
  e.EnforcementMode = EnforcementMode::Enforce;
  return e;
}

TEST(AuditEntry, Validate) {
  struct Case {
    std::string name;
    std::function<void(AuditEntry&)> change;
    std::string err;  // empty: valid
  };
  // Two rows also fix the order of the checks, since one error is reported at a time. "only id"
  // lacks action, timestamp, severity and mode and must name the action; "enumerations unset" must
  // name the severity before the mode.
  const Case cases[] = {
      {"valid", [](AuditEntry&) {}, ""},
      {"only id", [](AuditEntry& e) { e = AuditEntry{.ID = "e1"}; }, "action is required"},
      {"no id", [](AuditEntry& e) { e.ID.clear(); }, "id is required"},
      {"no timestamp", [](AuditEntry& e) { e.Timestamp = {}; }, "timestamp is required"},
      {"enumerations unset",
       [](AuditEntry& e) {
         e.Severity = Severity::Unknown;
         e.EnforcementMode = EnforcementMode::Unknown;
       },
       "severity unknown is not a valid level"},
      {"severity out of range", [](AuditEntry& e) { e.Severity = Severity::FromNumber(9); },
       "severity severity(9) is not a valid level"},
      {"mode unset", [](AuditEntry& e) { e.EnforcementMode = EnforcementMode::Unknown; },
       "enforcement_mode unknown is not a valid value"},
      {"policy type in capitals", [](AuditEntry& e) { e.PolicyType = PolicyType("OPA"); },
       "unknown policy_type \"OPA\""},
      {"known policy type", [](AuditEntry& e) { e.PolicyType = kPolicyTypeCEL; }, ""},
      // Fields Validate does not look at.
      {"other fields free",
       [](AuditEntry& e) {
         // A negative duration and a violation severity of 200 both pass. Validation is thus no
         // promise that an entry can be encoded: MarshalJSON refuses an out-of-range severity
         // inside a violation.
         e.Duration = std::chrono::nanoseconds(-5);
         e.Violations = {Violation{.Severity = Severity::FromNumber(200)}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh entry per row keeps one row's change from reaching the next.
    AuditEntry e = ValidEntry();
    c.change(e);
    Error err = e.Validate();
    if (c.err.empty()) {
      // An Error converts to true when it holds a failure, so false means the entry was accepted.
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(Detail(err), c.err) << c.name;
    }
  }
}

TEST(AuditEntry, IsZero) {
  EXPECT_TRUE(AuditEntry{}.IsZero());
  AuditEntry empty_map;
  empty_map.Metadata = {};
  EXPECT_TRUE(empty_map.IsZero());

  // Sets one field at a time, so a field left out of IsZero is named by the failing row. Some
  // values look empty but count as set: a metadata key with an empty value, the Unix epoch as a
  // timestamp, and a single default violation.
  const std::pair<std::string, std::function<void(AuditEntry&)>> changes[] = {
      {"metadata", [](AuditEntry& e) { e.Metadata["k"] = ""; }},
      {"id", [](AuditEntry& e) { e.ID = "x"; }},
      {"timestamp", [](AuditEntry& e) { e.Timestamp = timeutil::Time::FromUnix(0, 0); }},
      {"policy type", [](AuditEntry& e) { e.PolicyType = kPolicyTypeOPA; }},
      {"allowed", [](AuditEntry& e) { e.Allowed = true; }},
      {"duration", [](AuditEntry& e) { e.Duration = std::chrono::nanoseconds(1); }},
      {"violations", [](AuditEntry& e) { e.Violations.emplace_back(); }},
      {"mode", [](AuditEntry& e) { e.EnforcementMode = EnforcementMode::Audit; }},
      {"severity", [](AuditEntry& e) { e.Severity = Severity::Low; }},
      {"user", [](AuditEntry& e) { e.User = "u"; }},
      {"action", [](AuditEntry& e) { e.Action = "a"; }},
  };
  for (const auto& [name, change] : changes) {
    AuditEntry e;
    change(e);
    EXPECT_FALSE(e.IsZero()) << name;
  }
}

TEST(AuditEntryJSON, Forms) {
  struct Case {
    std::string name;
    AuditEntry entry;
    std::string want;
  };
  AuditEntry minimal = ValidEntry();

  AuditEntry full = ValidEntry();
  // A fraction of 120000000 nanoseconds must come out as .12, with the trailing zeros dropped.
  full.Timestamp = timeutil::Time::Date(2025, 3, 1, 14, 5, 9, 120000000);
  full.PolicyID = "p1";
  full.PolicyName = "no <root> & co";
  full.PolicyType = kPolicyTypeOPA;
  full.ResourceType = "file";
  full.Allowed = true;
  full.Duration = std::chrono::nanoseconds(1500);
  // The first violation leaves its optional texts empty, and their keys must be absent from the
  // JSON. The second has an empty message, which is still written as "message":"", so rule,
  // message and severity appear even when blank.
  full.Violations = {Violation{.Rule = "r", .Message = "m", .Severity = Severity::Low},
                     Violation{.Rule = "r2",
                               .Message = "",
                               .Severity = Severity::Unknown,
                               .Path = "/a",
                               .Expected = "1",
                               .Actual = "2",
                               .Remediation = "fix"}};
  full.User = "alice";
  // Given in the order z, a but expected as a, z: the map sorts its keys, which keeps the output
  // the same from run to run.
  full.Metadata = {{"z", "1"}, {"a", "\"q\""}};

  AuditEntry offset = ValidEntry();
  // In changes the offset but not the instant, so 12:00:00 becomes 14:00:00+02:00. The 5
  // nanoseconds need all nine digits, .000000005.
  offset.Timestamp = timeutil::Time::Date(2025, 3, 1, 12, 0, 0, 5).In(std::chrono::hours(2));
  offset.Severity = Severity::Unknown;  // not valid, but encodable

  const Case cases[] = {
      {"only the required keys", minimal,
       R"({"id":"e1","timestamp":"2025-03-01T14:05:09Z","allowed":false,"duration":0,)"
       R"("enforcement_mode":"enforce","severity":"high","action":"apply"})"},
      {"every key", full,
       R"({"id":"e1","timestamp":"2025-03-01T14:05:09.12Z","policy_id":"p1",)"
       R"("policy_name":"no \u003croot\u003e \u0026 co","policy_type":"opa","resource_type":"file",)"
       R"("allowed":true,"duration":1500,"violations":[{"rule":"r","message":"m","severity":"low"},)"
       R"({"rule":"r2","message":"","severity":"unknown","path":"/a","expected":"1","actual":"2",)"
       R"("remediation":"fix"}],"enforcement_mode":"enforce","severity":"high","user":"alice",)"
       R"("action":"apply","metadata":{"a":"\"q\"","z":"1"}})"},
      {"offset kept, nanoseconds", offset,
       R"({"id":"e1","timestamp":"2025-03-01T14:00:00.000000005+02:00","allowed":false,"duration":0,)"
       R"("enforcement_mode":"enforce","severity":"unknown","action":"apply"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = MarshalJSON(c.entry);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AuditEntryJSON, OutOfRangeFails) {
  AuditEntry sev = ValidEntry();
  sev.Severity = Severity::FromNumber(5);
  EXPECT_EQ(Detail(MarshalJSON(sev).error()), "severity 5 out of range");

  AuditEntry mode = ValidEntry();
  mode.EnforcementMode = EnforcementMode::FromNumber(4);
  EXPECT_EQ(Detail(MarshalJSON(mode).error()), "enforcement_mode 4 out of range");

  AuditEntry nested = ValidEntry();
  // One bad violation makes the whole entry fail, and the message is the same whether the entry or
  // the violation alone is encoded.
  nested.Violations = {Violation{.Severity = Severity::FromNumber(5)}};
  EXPECT_EQ(Detail(MarshalJSON(nested).error()), "severity 5 out of range");
  EXPECT_EQ(Detail(MarshalJSON(nested.Violations[0]).error()), "severity 5 out of range");

  AuditEntry far = ValidEntry();
  // RFC 3339 has room for four year digits, so the year 10000 cannot be written. Only part of the
  // message is compared, and Detail is not used for this failure.
  far.Timestamp = timeutil::Time::Date(10000, 1, 1);
  Result<std::string> got = MarshalJSON(far);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("year outside of range"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace zeltra::audit
