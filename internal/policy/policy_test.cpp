/*
 * Pins what callers may rely on in validation, category text, the registry and cloning: exact
 * error texts, the sentinel an error wraps, and which copies are independent. Valid supplies a
 * record that passes validation, and the tests that need a policy start from it and change only
 * what they are about. An Error counts as true when it holds a failure, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "internal/policy/policy.h"

#include <gtest/gtest.h>

#include "internal/policy/registry.h"

namespace zeltra::policy {
namespace {

// The base record must itself pass Validate: only the first failure is reported, so another bad
// field could hide the one a case edits.
Policy Valid(std::string id = "p1") {
  Policy p;
  p.ID = std::move(id);
  p.Name = "no root";
  p.Type = audit::kPolicyTypeCEL;
  p.Category = kCategorySecurity;
  p.Severity = audit::Severity::High;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = "user != 'root'";
  p.Enabled = true;
  return p;
}

TEST(Policy, ValidateReportsTheFirstFailureInOrder) {
  struct Case {
    const char* name;
    std::function<void(Policy&)> edit;
    const char* detail;  // "" for valid
  };
  const Case cases[] = {
      {"valid", [](Policy&) {}, ""},
      {"blank id beats everything",
       [](Policy& p) {
         // A default record has no name or code either, so the expected text shows that the ID is
         // checked before them. Blanks alone count as no ID.
         p = Policy();
         p.ID = "   ";
       },
       "ID is required"},
      {"blank name", [](Policy& p) { p.Name = "\t"; }, "Name is required"},
      {"type in capitals", [](Policy& p) { p.Type = audit::PolicyType("OPA"); },
       "Type \"OPA\" is not a known evaluator (opa, cel, builtin)"},
      {"type with a blank", [](Policy& p) { p.Type = audit::PolicyType(" opa"); },
       "Type \" opa\" is not a known evaluator (opa, cel, builtin)"},
      {"category in capitals", [](Policy& p) { p.Category = Category("Security"); },
       "Category \"Security\" is not known"},
      {"empty category", [](Policy& p) { p.Category = Category(); }, "Category \"\" is not known"},
      {"severity before mode",
       [](Policy& p) {
         // Both fields are bad here; the expected text shows which check runs first.
         p.Severity = audit::Severity::Unknown;
         p.EnforcementMode = audit::EnforcementMode::Unknown;
       },
       "Severity is not a valid level"},
      {"severity above critical", [](Policy& p) { p.Severity = audit::Severity::FromNumber(5); },
       "Severity is not a valid level"},
      {"mode", [](Policy& p) { p.EnforcementMode = audit::EnforcementMode::FromNumber(4); },
       "EnforcementMode is not valid"},
      {"blank code", [](Policy& p) { p.Code = " \n "; }, "Code is required (evaluator source)"},
  };
  for (const Case& c : cases) {
    Policy p = Valid();
    c.edit(p);
    Error err = p.Validate();
    if (std::string(c.detail).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(ErrInvalidPolicy)) << c.name;
    EXPECT_EQ(err.Message(), std::string("policy: invalid policy: ") + c.detail) << c.name;
  }
  // The free Validate takes a pointer and reports null as an error that wraps the same sentinel.
  Error nil = Validate(nullptr);
  EXPECT_EQ(nil.Message(), "policy: invalid policy: nil policy");
  EXPECT_TRUE(nil.Is(ErrInvalidPolicy));
}

TEST(Category, ParseAndMarshal) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: error
    const char* error;
  };
  // Parsing ignores case and surrounding blanks, yet the error quotes the text as given: " Money "
  // keeps both blanks and its capital. Blank text gets a message of its own.
  const Case cases[] = {
      {" Security ", "security", nullptr},
      {"COST", "cost", nullptr},
      {"custom", "custom", nullptr},
      {"  ", nullptr, "policy: invalid policy: category is empty"},
      {" Money ", nullptr,
       "policy: invalid policy: unknown category \" Money \" (known: security, compliance, operational, cost, custom)"},
  };
  for (const Case& c : cases) {
    auto got = ParseCategory(c.text);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->String(), c.want);
      EXPECT_TRUE(got->IsKnown());
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(got.error().Is(ErrInvalidPolicy));
    }
  }

  auto cost = Category("cost").MarshalText();
  ASSERT_TRUE(cost.ok());
  EXPECT_EQ(*cost, "cost");
  // Marshalling does not fold case as parsing does: "COST" parses, but "Cost" fails here, so a
  // Category must already hold the exact lower-case name.
  auto bad = Category("Cost").MarshalText();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "policy: invalid policy: unknown category \"Cost\"");
  EXPECT_TRUE(bad.error().Is(ErrInvalidPolicy));

  // Starts from a value other than the one parsed, so the first comparison passes only if
  // UnmarshalText assigned it.
  Category c = kCategoryCustom;
  EXPECT_FALSE(c.UnmarshalText(" Operational"));
  EXPECT_EQ(c, kCategoryOperational);
  EXPECT_TRUE(c.UnmarshalText("bogus"));
  EXPECT_EQ(c, kCategoryOperational);  // unchanged on failure
}

TEST(Registry, RegisterGetAndCopies) {
  Registry reg;
  Policy p = Valid();
  p.Tags = std::vector<std::string>{"a"};
  p.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  ASSERT_FALSE(reg.RegisterPolicy(p));

  // The registry keeps its own copy: changing the caller's record later
  // changes nothing stored.
  p.Tags->push_back("caller");
  Policy other = Valid();
  // Only the name differs, so reading it back below tells which of the two records the registry
  // holds.
  other.Name = "second";
  Error dup = reg.RegisterPolicy(other);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Is(ErrDuplicateID));
  EXPECT_EQ(dup.Message(), "policy: duplicate id: policy \"p1\"");

  auto got = reg.GetPolicy("p1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Name, "no root");  // the first one stays
  EXPECT_EQ(got->Tags, std::vector<std::string>{"a"});
  // Edits to a returned policy must not reach the table; tags and metadata are both tried because
  // either could be shared on its own.
  got->Tags->push_back("x");
  (*got->Metadata)["k"] = "changed";
  auto again = reg.GetPolicy("p1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(again->Metadata->at("k"), "v");

  // Absent lists stay absent in copies.
  ASSERT_FALSE(reg.RegisterPolicy(Valid("p2")));
  EXPECT_FALSE(reg.GetPolicy("p2")->Tags.has_value());
  EXPECT_FALSE(reg.GetPolicy("p2")->Metadata.has_value());

  auto missing = reg.GetPolicy("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrPolicyNotFound));
  EXPECT_EQ(missing.error().Message(), "policy: not found: policy \"nope\"");

  Policy invalid = Valid("p3");
  invalid.Code = "";
  // Validation comes before storing, so the lookup below finds nothing under p3.
  Error verr = reg.RegisterPolicy(invalid);
  EXPECT_EQ(verr.Message(), "policy: invalid policy: Code is required (evaluator source)");
  EXPECT_FALSE(reg.GetPolicy("p3").ok());
}

TEST(Policy, CloneOwnsItsTagsAndMetadata) {
  EXPECT_EQ(Clone(nullptr), nullptr);
  Policy p = Valid();
  p.Tags = std::vector<std::string>{"a"};
  auto c = Clone(&p);
  ASSERT_NE(c, nullptr);
  // The copy now has two tags while the source must still have one.
  c->Tags->push_back("b");
  EXPECT_EQ(p.Tags->size(), 1u);
  EXPECT_FALSE(c->Metadata.has_value());
}

}  // namespace
}  // namespace zeltra::policy
