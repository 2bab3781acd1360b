/*
 * Parses categories and checks policy records. Categories are plain text judged by IsKnown against
 * one list, and parsing, marshalling and Policy::Validate rely on it. The Validate functions
 * return the first failure, or an empty Error for success, and change nothing: an ID with spaces
 * around it passes and keeps them.
 */
#include "internal/policy/policy.h"

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

namespace {

// ParseCategory's error text spells out these names too, so a new one must be added in both
// places.
constexpr std::string_view kCategories[] = {"security", "compliance", "operational", "cost", "custom"};

bool Blank(std::string_view s) { return strutil::TrimSpaceUnicode(s).empty(); }

}  // namespace

bool Category::IsKnown() const {
  for (std::string_view c : kCategories) {
    if (text_ == c) return true;
  }
  return false;
}

Result<std::string> Category::MarshalText() const {
  if (!IsKnown()) return Errorf("%w: unknown category %q", ErrInvalidPolicy, text_);
  return text_;
}

Error Category::UnmarshalText(std::string_view text) {
  ZELTRA_ASSIGN_OR_RETURN(Category c, ParseCategory(text));
  *this = std::move(c);
  return {};
}

Result<Category> ParseCategory(std::string_view text) {
  // Folding comes before the lookup because IsKnown is exact: " Cost " becomes "cost" and is
  // accepted.
  std::string folded = strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(text));
  if (folded.empty()) return Errorf("%w: category is empty", ErrInvalidPolicy);
  Category c(folded);
  if (c.IsKnown()) return c;
  return Errorf("%w: unknown category %q (known: security, compliance, operational, cost, custom)", ErrInvalidPolicy,
                text);
}

Error Policy::Validate() const {
  if (Blank(ID)) return Errorf("%w: ID is required", ErrInvalidPolicy);
  if (Blank(Name)) return Errorf("%w: Name is required", ErrInvalidPolicy);
  if (!Type.IsKnown()) {
    return Errorf("%w: Type %q is not a known evaluator (opa, cel, builtin)", ErrInvalidPolicy, Type.String());
  }
  if (!Category.IsKnown()) return Errorf("%w: Category %q is not known", ErrInvalidPolicy, Category.String());
  if (!Severity.IsValid()) return Errorf("%w: Severity is not a valid level", ErrInvalidPolicy);
  if (!EnforcementMode.IsValid()) return Errorf("%w: EnforcementMode is not valid", ErrInvalidPolicy);
  if (Blank(Code)) return Errorf("%w: Code is required (evaluator source)", ErrInvalidPolicy);
  return {};
}

Error Validate(const Policy* p) {
  // Tested first because calling a member function through a null pointer is undefined.
  if (p == nullptr) return Errorf("%w: nil policy", ErrInvalidPolicy);
  return p->Validate();
}

std::unique_ptr<Policy> Clone(const Policy* p) {
  // Tags and metadata are values here, so the copy owns its own.
  return p == nullptr ? nullptr : std::make_unique<Policy>(*p);
}

Error PolicySet::Validate() const {
  if (Blank(ID)) return Errorf("%w: policy set ID is required", ErrInvalidPolicy);
  return {};
}

// Tells the two kinds apart only once Validate has passed; with both IDs set it is true as well.
bool Binding::TargetsSet() const { return !PolicySetID.empty(); }

Error Binding::Validate() const {
  if (Blank(ID)) return Errorf("%w: binding ID is required", ErrInvalidPolicy);
  // The two sides are equal when both IDs are empty or both are set, so one comparison refuses
  // both cases.
  if (PolicyID.empty() == PolicySetID.empty()) {
    return Errorf("%w: binding needs exactly one of PolicyID and PolicySetID", ErrInvalidPolicy);
  }
  return {};
}

}  // namespace zeltra::policy
