/*
 * Exercises loading, validation and dependency ordering of runbooks, comparing error messages in
 * full, so their wording, line numbers and the order of reported problems are fixed here. Loading
 * tests write their YAML into a fresh temporary directory and go through Load, while the
 * validation and ordering tests build Runbook and Step values in memory and so can hold states
 * that loading would reject. Cycles are tested apart from validation, because a document with a
 * cycle loads without error and fails only when its order is asked for.
 */
#include "internal/runbook/runbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace zeltra::runbook {
namespace {

using ::testing::ElementsAre;
using testsupport::TempDir;

// Writes the text to a file and loads it. A test that compares messages passes `path` to learn the
// file name, which the decode errors quote.
Result<Runbook> LoadText(const TempDir& dir, const std::string& text, std::string* path = nullptr) {
  std::string p = dir.WriteFile("rb.yaml", text);
  if (path) *path = p;
  return Load(p);
}

TEST(Load, MissingFileIsNotFoundWithAbsolutePath) {
  TempDir dir;
  auto r = Load(dir.Join("nope.yaml"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrFileNotFound));
  EXPECT_EQ(r.error().Message(), "runbook: file not found: " + dir.Join("nope.yaml"));
}

// The text after `---` is a second YAML document with a name but no steps. It would fail
// validation by itself, so a successful load that still yields "deploy" shows that only the first
// document is read.
TEST(Load, FullDocument) {
  TempDir dir;
  auto r = LoadText(dir, R"(
metadata:
  name: deploy
  namespace: ops
  version: "1.2"
  labels: {team: infra}
  annotations: {owner: me}
spec:
  timeout: 30s
  max_retries: 2
  inputs:
    - name: host
      description: target
      required: true
    - name: port
      default: 8080
    - name: token
      sensitive: true
      default: ~
  steps:
    - name: check
      type: api
      description: probe
      condition: "{{ .inputs.host }}"
      timeout: 5s
      retries: 3
      config:
        url: "http://{{ .inputs.host }}"
        expect_status: 200
    - name: notify
      type: noop
      depends_on: [check]
  on_success: [notify]
  on_failure: [notify]
---
metadata: {name: second}
)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Runbook& rb = *r;
  EXPECT_EQ(rb.Metadata.Name, "deploy");
  EXPECT_EQ(rb.Metadata.Labels.at("team"), "infra");
  EXPECT_EQ(rb.Spec.Timeout, "30s");
  EXPECT_EQ(rb.Spec.MaxRetries, 2);
  ASSERT_EQ(rb.Spec.Inputs.size(), 3u);
  EXPECT_TRUE(rb.Spec.Inputs[0].Required);
  // An unquoted 8080 has to arrive as a number, not as the string "8080".
  ASSERT_TRUE(rb.Spec.Inputs[1].Default.has_value());
  EXPECT_EQ(*rb.Spec.Inputs[1].Default, value::Value(8080));
  // The token input writes `default: ~`, an explicit null, which must read the same as having no
  // default at all.
  EXPECT_FALSE(rb.Spec.Inputs[2].Default.has_value());
  EXPECT_TRUE(rb.Spec.Inputs[2].Sensitive);
  ASSERT_EQ(rb.Spec.Steps.size(), 2u);
  EXPECT_EQ(rb.Spec.Steps[0].Retries, 3);
  EXPECT_EQ(rb.Spec.Steps[0].Config.at("expect_status"), value::Value(200));
  EXPECT_THAT(rb.Spec.Steps[1].DependsOn, ElementsAre("check"));
  EXPECT_THAT(rb.Spec.OnSuccess, ElementsAre("notify"));
}

TEST(Load, DecodeFailures) {
  struct Case {
    std::string name, text, want_suffix;
  };
  const Case cases[] = {
      {"unknown_key_in_step",
       "metadata: {name: x}\nspec:\n  steps:\n    - name: a\n      type: noop\n      retry: 3\n",
       "yaml: unmarshal errors:\n  line 6: field retry not found in type runbook.Step"},
      {"unknown_top_level_key", "metadata: {name: x}\nkind: Runbook\n",
       "yaml: unmarshal errors:\n  line 2: field kind not found in type runbook.Runbook"},
      {"empty_file", "", "EOF"},
      {"config_not_a_map", "metadata: {name: x}\nspec:\n  steps:\n    - {name: a, type: noop, config: [1]}\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!seq into map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path;
    auto r = LoadText(dir, c.text, &path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "runbook: decode " + path + ": " + c.want_suffix);
  }
}

// Validate must go on after the first problem and join all of them with newlines in a fixed order:
// settings of the spec, then the steps one by one, then dependencies, then the two chains. An
// absent runbook name and an empty step list are left to the Cases test below, as the latter
// cannot occur together with faulty steps.
TEST(Validate, EveryRuleBrokenAtOnce) {
  Runbook rb;
  rb.Metadata.Name = "broken";
  rb.Spec.Timeout = "5";
  rb.Spec.MaxRetries = -1;
  // Without a name the step is identified by its index, so its absent type is reported under "#0".
  Step s0;  // no name, no type
  Step s1;
  s1.Name = "a";
  s1.Type = "noop";
  s1.Retries = -2;
  // Not a number at all, which gives another message than the "5" above, where only the unit is
  // lacking.
  s1.Timeout = "soon";
  // Both entries are reported after the duplicate name of the later step s2. Dependencies are
  // therefore looked at only once the names of all steps are known.
  s1.DependsOn = {"ghost", "a"};
  Step s2;
  s2.Name = "a";
  s2.Type = "noop";
  rb.Spec.Steps = {s0, s1, s2};
  rb.Spec.OnSuccess = {"x"};
  // "a" exists, so only "y" may appear in the message.
  rb.Spec.OnFailure = {"y", "a"};
  Error e = rb.Validate();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrInvalidRunbook));
  EXPECT_EQ(e.Message(),
            "runbook: invalid runbook (broken): "
            "spec.timeout \"5\" is not a valid duration: time: missing unit in duration \"5\"\n"
            "spec.max_retries must be >= 0\n"
            "spec.steps[0].name is required\n"
            "step \"#0\": type is required\n"
            "step \"a\": retries must be >= 0\n"
            "step \"a\": timeout \"soon\" is not a valid duration: time: invalid duration \"soon\"\n"
            "spec.steps: duplicate step name \"a\"\n"
            "step \"a\": depends_on unknown step \"ghost\"\n"
            "step \"a\": depends_on itself\n"
            "spec.on_success references unknown step \"x\"\n"
            "spec.on_failure references unknown step \"y\"");
}

// Each case changes one valid runbook. The two timeout cases without an error show that validation
// looks at the syntax of a duration and not at its size: "0" needs no unit and "-5s" is accepted.
TEST(Validate, Cases) {
  struct Case {
    std::string name;
    std::function<void(Runbook&)> edit;
    std::string want;  // "" means valid
  };
  auto base = [] {
    Runbook rb;
    rb.Metadata.Name = "ok";
    Step s;
    s.Name = "a";
    s.Type = "noop";
    rb.Spec.Steps = {s};
    return rb;
  };
  const Case cases[] = {
      {"valid", [](Runbook&) {}, ""},
      {"no_name_no_steps",
       [](Runbook& rb) {
         // With the name cleared, the parentheses in the message that normally hold it stay empty.
         rb.Metadata.Name.clear();
         rb.Spec.Steps.clear();
       },
       "runbook: invalid runbook (): metadata.name is required\nspec.steps must contain at least one step"},
      {"zero_timeout", [](Runbook& rb) { rb.Spec.Steps[0].Timeout = "0"; }, ""},
      {"negative_timeout", [](Runbook& rb) { rb.Spec.Timeout = "-5s"; }, ""},
      {"unitless_step_timeout", [](Runbook& rb) { rb.Spec.Steps[0].Timeout = "5"; },
       "runbook: invalid runbook (ok): step \"a\": timeout \"5\" is not a valid duration: time: missing unit in "
       "duration \"5\""},
      {"forward_dependency_and_chain_member",
       [](Runbook& rb) {
         // Step "a" comes first and depends on a step that is appended after it, so the position
         // in the list must not matter. The same step also serves in a follow-up chain.
         rb.Spec.Steps[0].DependsOn = {"notify"};
         Step n;
         n.Name = "notify";
         n.Type = "noop";
         rb.Spec.Steps.push_back(n);
         rb.Spec.OnSuccess = {"notify"};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runbook rb = base();
    c.edit(rb);
    Error e = rb.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
}

// Steps are listed in document order, which the result must not depend on. In "dependencies_first"
// the walk goes by name: a is emitted, b first pulls in d, and c comes last, giving a, d, b, c. In
// "cycle_names_cycle_only" x merely leads into the loop, so the path starts at y.
TEST(ResolveOrder, Cases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    std::vector<std::string> want;
    std::string want_err;
  };
  const Case cases[] = {
      {"independent_by_name", {{"c", {}}, {"a", {}}, {"b", {}}}, {"a", "b", "c"}, ""},
      {"dependencies_first", {{"b", {"d"}}, {"d", {}}, {"a", {}}, {"c", {}}}, {"a", "d", "b", "c"}, ""},
      {"diamond", {{"d", {"c", "b"}}, {"c", {"a"}}, {"b", {"a"}}, {"a", {}}}, {"a", "b", "c", "d"}, ""},
      {"cycle_names_cycle_only", {{"x", {"y"}}, {"y", {"z"}}, {"z", {"y"}}}, {},
       "runbook: step dependency cycle: y -> z -> y"},
      {"two_step_cycle", {{"a", {"b"}}, {"b", {"a"}}}, {}, "runbook: step dependency cycle: a -> b -> a"},
      {"self_cycle", {{"a", {"a"}}}, {}, "runbook: step dependency cycle: a -> a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    // Only names and dependencies are filled in; the ordering works without a type.
    for (const auto& [n, deps] : c.steps) {
      Step s;
      s.Name = n;
      s.DependsOn = deps;
      steps.push_back(s);
    }
    auto r = resolveOrder(steps);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrDependencyCycle));
      EXPECT_EQ(r.error().Message(), c.want_err);
    }
  }
}

// Every step but the last depends on the next one, and the walk starts at the lowest name,
// s0000000. It has to go down all 200000 steps before it can emit the first, which a recursive
// walk would pay for with as many stack frames.
TEST(ResolveOrder, LongChainDoesNotExhaustTheStack) {
  constexpr int kN = 200000;
  std::vector<Step> steps(kN);
  for (int i = 0; i < kN; ++i) {
    char name[16];
    // Zero padding to seven digits makes the order by name equal the order by number. With the
    // letter and the terminator a name takes 9 of the 16 bytes.
    std::snprintf(name, sizeof name, "s%07d", i);
    steps[i].Name = name;
    if (i + 1 < kN) {
      // The buffer can be reused because Name already holds its own copy.
      std::snprintf(name, sizeof name, "s%07d", i + 1);
      steps[i].DependsOn = {name};
    }
  }
  auto r = resolveOrder(steps);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), static_cast<size_t>(kN));
  // The end of the chain has no dependencies and so comes out first.
  EXPECT_EQ(r->front(), "s0199999");
  EXPECT_EQ(r->back(), "s0000000");
}

TEST(CheckDAG, ReportsCycleOfLoadedRunbook) {
  TempDir dir;
  auto r = LoadText(dir, R"(metadata: {name: loop}
spec:
  steps:
    - {name: x, type: noop, depends_on: [y]}
    - {name: y, type: noop, depends_on: [z]}
    - {name: z, type: noop, depends_on: [y]}
)");
  // Loading succeeds although y and z depend on each other: validation does not report cycles, so
  // a caller has to ask CheckDAG.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Error e = r->CheckDAG();
  EXPECT_EQ(e.Message(), "runbook: step dependency cycle: y -> z -> y");
}

}  // namespace
}  // namespace zeltra::runbook
