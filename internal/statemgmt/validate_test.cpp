/*
 * Pins down what Validator reports: exact text, sort order, filtering and the choice of registry.
 * Most cases go from text through Parse to Validate, against a registry that knows only the module
 * bond; one test fills a StateFile by hand instead. Validator keeps a bare pointer to its
 * registry, so a test that passes one holds the shared_ptr while it validates.
 */
#include "internal/statemgmt/validate.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/parse.h"

namespace zeltra::statemgmt {
namespace {

// A bond-like module with states present/absent whose Validate refuses
// unknown parameters.
class FakeBond final : public Module, public ValidatableModule {
 public:
  ApplyReply Apply(const context::Context&, const Declaration*) override { return {}; }
  CheckReply Check(const context::Context&, const Declaration*) override { return {}; }
  std::string Name() const override { return "bond"; }
  Result<bool> Test(const context::Context&, const Declaration*) override { return true; }
  // The order counts: the bad-state message lists the states as given here, present before absent.
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override {
    // Stops at the first unknown key, so a declaration gets at most one issue from the module. A
    // requisite key such as require would be refused too, which is how the cases notice one that
    // is handed over.
    for (const auto& [k, _] : d->params) {
      if (k != "mode" && k != "severity") return Error::New("unknown param \"" + k + "\" (allowed: mode, severity)");
    }
    return {};
  }
};

std::shared_ptr<Registry> BondRegistry() {
  auto r = NewRegistry();
  EXPECT_FALSE(r->Register("bond", [] { return std::make_unique<FakeBond>(); }));
  return r;
}

std::string ValidateText(const std::string& text, const Registry* reg) {
  auto f = Parse(text);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  // The failed expectation above is already recorded, so the empty text cannot pass off a parse
  // failure as a valid file.
  if (!f.ok()) return "";
  Error err = Validator(reg).Validate(f->get());
  // The text alone could be right while callers found no issues to read, so the payload is checked
  // as well.
  if (err) EXPECT_NE(err.As<ValidationError>(), nullptr);
  return err ? err.Message() : "";
}

struct Case {
  const char* name;
  const char* text;
  const char* want;  // "" for valid
};

TEST(Validator, Findings) {
  auto reg = BondRegistry();
  // A repeated ID gives one ID issue for the group, not one per copy: a, written with up and then
  // present, yields 2 issues, one for the ID and one for the state up. An unregistered module does
  // not stop the check for an empty state, but a state such as installed passes, with no list to
  // hold it against.
  const Case cases[] = {
      {"empty", "", ""},
      {"valid", "bond:\n  bond0: {state: present, mode: active-backup, severity: high}\n", ""},
      {"unknown module", "pkgx:\n  nginx: {state: installed, whatever: 1}\n",
       "statemgmt: validation failed (1 issue):\n  • pkgx:nginx (Module): module \"pkgx\" not registered"},
      {"bad state", "bond:\n  bond0: {state: up}\n",
       "statemgmt: validation failed (1 issue):\n  • bond:bond0 (State): \"up\" not valid for module \"bond\" (valid: "
       "present, absent)"},
      {"module param problem, requisites hidden from the module",
       "bond:\n  bond0:\n    state: present\n    speed: 1\n    require: [{bond: bond1}]\n  bond1: {state: present}\n",
       "statemgmt: validation failed (1 issue):\n  • bond:bond0 (Params): unknown param \"speed\" (allowed: mode, "
       "severity)"},
      {"missing reference", "bond:\n  a: {state: present, require: [{package: nginx}]}\n",
       "statemgmt: validation failed (1 issue):\n  • bond:a (Params.require): reference \"package:nginx\" not found in "
       "state file"},
      {"plain text requisite", "bond:\n  a: {state: present, watch_in: bond:b}\n",
       "statemgmt: validation failed (1 issue):\n  • bond:a (Params.watch_in): expected a list of single-key maps, got "
       "string"},
      {"duplicate IDs and sorted output", "bond:\n  a: {state: up}\n  a: {state: present}\n",
       "statemgmt: validation failed (2 issues):\n  • bond:a (ID): declaration appears 2 times; IDs must be unique\n"
       "  • bond:a (State): \"up\" not valid for module \"bond\" (valid: present, absent)"},
      {"module before state in the sort", "a:\n  \"1\": {}\n",
       "statemgmt: validation failed (2 issues):\n  • a:1 (Module): module \"a\" not registered\n  • a:1 (State): "
       "cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateText(c.text, reg.get()), c.want);
  }
}

// Issues gives what Validate reports, minus the fields the filter drops.
TEST(Validator, IssuesKeepOnlyWhatTheFilterAccepts) {
  auto reg = BondRegistry();
  auto f = Parse("bond:\n  a: {state: up, require: [{package: x}]}\n  a: {state: present}\npkgx:\n  b: {}\n");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  Validator v(reg.get());
  auto fields = [](const std::vector<ValidationIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.decl_id + " " + i.field);
    return out;
  };
  // The null filter becomes an empty std::function, which keeps all five issues, sorted by
  // declaration and then by field.
  const auto all = v.Issues(f->get(), nullptr);
  EXPECT_EQ(fields(all), (std::vector<std::string>{"bond:a ID", "bond:a Params.require", "bond:a State",
                                                   "pkgx:b Module", "pkgx:b State"}));
  EXPECT_EQ(v.Validate(f->get()).As<ValidationError>()->issues.size(), all.size());
  // Dropping State and ID removes three of the five, two State and one ID; the rest keep their
  // order.
  EXPECT_EQ(fields(v.Issues(f->get(), [](std::string_view field) { return field != "State" && field != "ID"; })),
            (std::vector<std::string>{"bond:a Params.require", "pkgx:b Module"}));
  EXPECT_TRUE(v.Issues(nullptr, nullptr).empty());
}

TEST(Validator, BuiltDeclarationsAndEmptyFields) {
  StateFile f;
  auto d = std::make_shared<Declaration>();
  d->id = "bond:x";
  d->module = "bond";
  d->name = "y";
  d->state = "present";
  auto e = std::make_shared<Declaration>();
  e->id = "odd";
  // The null entry must be passed over without an issue: the 4 expected are one ID mismatch from d
  // and three empty fields from e. With module and name empty, e gets no mismatch on top.
  f.declarations = {d, nullptr, e};
  auto reg = BondRegistry();
  Error err = Validator(reg.get()).Validate(&f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "statemgmt: validation failed (4 issues):\n"
            "  • bond:x (ID): \"bond:x\" does not match \"bond:y\" (Module:Name)\n"
            "  • odd (Module): cannot be empty\n"
            "  • odd (Name): cannot be empty\n"
            "  • odd (State): cannot be empty");
}

TEST(Validator, IssueAndErrorTexts) {
  EXPECT_EQ((ValidationIssue{"a:1", "State", "m"}).String(), "a:1 (State): m");
  EXPECT_EQ((ValidationIssue{"a:1", "", "m"}).String(), "a:1: m");
  EXPECT_EQ((ValidationIssue{"", "State", "m"}).String(), "State: m");
  // Without issues, the count and the colon are left out too.
  EXPECT_EQ(ValidationError{}.Text(), "statemgmt: validation failed");
  EXPECT_FALSE(Validator().Validate(nullptr));
}

TEST(Validator, DefaultRegistryWhenNoneGiven) {
  // Nothing registers "engine-test-mod" in the default registry.
  auto f = Parse("engine-test-mod:\n  a: {state: x}\n");
  ASSERT_TRUE(f.ok());
  Error err = Validator().Validate(f->get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("module \"engine-test-mod\" not registered"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::statemgmt
