/*
 * Runs small Rego modules through OPAEvaluator and checks the decision, error or limit that
 * results. Module wraps source text into a policy, and kHeader supplies the lines that put it in
 * the package the evaluator queries. The first test covers answers, including denials, which are
 * successful results; the later ones deal with compile errors, deadlines, cancellation, and source
 * and memory limits. A limit that is reached must come back as an error, since reading it as a
 * denial or an allow would be a wrong verdict.
 */
#include "internal/policy/rego.h"

#include <gtest/gtest.h>

#include "internal/policy/testing.h"

namespace zeltra::policy {
namespace {

using testing::Obj;

// The High severity matters: violations that name no valid severity of their own, and the two
// denials the evaluator adds itself, are expected to carry it.
Policy Module(std::string code, std::string id = "r1") {
  Policy p;
  p.ID = std::move(id);
  p.Name = "module";
  p.Type = audit::kPolicyTypeOPA;
  p.Category = kCategoryCompliance;
  p.Severity = audit::Severity::High;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

// kSpin below is built from this at start-up, and such constants are initialised in the order they
// are defined, so this one must stay above it.
const std::string kHeader = "package zeltrane.policy\n\nimport rego.v1\n\n";

audit::Violation V(std::string rule, std::string message, audit::Severity sev, std::string path = "") {
  return audit::Violation{
      .Rule = std::move(rule), .Message = std::move(message), .Severity = sev, .Path = std::move(path)};
}

TEST(Rego, Decisions) {
  // The default makes allow defined for every action, so a write is a plain false with no
  // violation, unlike a module without allow, which gets opa.no-decision.
  const std::string reads = kHeader + "default allow := false\n\nallow if input.action == \"read\"\n";
  struct Case {
    const char* name;
    std::string code;
    EvaluationInput input;
    bool allowed;
    std::vector<audit::Violation> violations;
    std::vector<std::string> warnings;
  };
  // An input of {} leaves resource and context absent, so the module sees null for them. In the
  // case with three array elements, 7 is dropped and the number 1 as message becomes empty text,
  // leaving two violations. Replicas 3 must arrive as an integer for %d to print it, while ratio
  // 0.5 stays a float. The time 10:00 at +02:00 reaches the module as 08:00Z.
  const Case cases[] = {
      {"reads allowed", reads, {.Action = "read"}, true, {}, {}},
      {"writes denied without violations", reads, {.Action = "write"}, false, {}, {}},
      {"another package does not decide",
       "package other\n\nallow := true\n",
       {},
       false,
       {V("opa.no-decision", "policy \"r1\" did not define data.zeltrane.policy.allow; treated as deny",
          audit::Severity::High)},
       {}},
      {"no allow rule",
       kHeader + "violations contains \"x\"\n",
       {},
       false,
       {V("opa.no-decision", "policy \"r1\" did not define data.zeltrane.policy.allow; treated as deny",
          audit::Severity::High)},
       {}},
      {"allow of another type",
       kHeader + "allow := \"yes\"\nviolations contains \"ignored\"\n",
       {},
       false,
       {V("opa.non-bool-allow", "policy \"r1\" data.zeltrane.policy.allow is string, want bool; treated as deny",
          audit::Severity::High)},
       {}},
      {"strings before objects, as Rego orders a set",
       kHeader +
           "allow := false\n"
           "violations contains {\"rule\": \"replicas\", \"severity\": \"CRITICAL\", \"path\": \"spec.replicas\"}\n"
           "violations contains \"too many replicas\"\n",
       {},
       false,
       {V("", "too many replicas", audit::Severity::High),
        V("replicas", "", audit::Severity::Critical, "spec.replicas")},
       {}},
      {"an unknown severity keeps the policy's",
       kHeader +
           "allow := false\nviolations contains {\"rule\": \"r\", \"message\": \"m\", \"severity\": \"urgent\"}\n",
       {},
       false,
       {V("r", "m", audit::Severity::High)},
       {}},
      {"severity names are trimmed and folded",
       kHeader + "allow := false\nviolations contains {\"message\": \"m\", \"severity\": \" low \"}\n",
       {},
       false,
       {V("", "m", audit::Severity::Low)},
       {}},
      {"all the fields, non-strings count as empty",
       kHeader +
           "allow := false\nviolations := [{\"rule\": \"a\", \"message\": 1, \"path\": \"p\", \"expected\": \"e\", "
           "\"actual\": \"x\", \"remediation\": \"fix it\"}, 7, \"second\"]\n",
       {},
       false,
       {audit::Violation{.Rule = "a",
                         .Message = "",
                         .Severity = audit::Severity::High,
                         .Path = "p",
                         .Expected = "e",
                         .Actual = "x",
                         .Remediation = "fix it"},
        V("", "second", audit::Severity::High)},
       {}},
      {"violations beside allow true leave it allowed",
       kHeader + "allow := true\nviolations contains \"noted\"\nwarnings := [\"w2\", 3, \"w1\"]\n",
       {},
       true,
       {V("", "noted", audit::Severity::High)},
       {"w2", "w1"}},
      {"violations that are no list are none",
       kHeader + "allow := false\nviolations := {\"a\": \"b\"}\n",
       {},
       false,
       {},
       {}},
      {"an absent resource is null",
       kHeader + "allow if { input.resource == null; input.context == null; input.user == \"\" }\n",
       {},
       true,
       {},
       {}},
      {"an empty resource is an object",
       kHeader + "allow if { input.resource == {}; input.context.env == \"prod\" }\n",
       {.Resource = Obj("{}"), .Context = Obj(R"({"env":"prod"})")},
       true,
       {},
       {}},
      {"whole numbers arrive as integers",
       kHeader + "allow if sprintf(\"%d/%v\", [input.resource.replicas, input.resource.ratio]) == \"3/0.5\"\n",
       {.Resource = Obj(R"({"replicas":3,"ratio":0.5})")},
       true,
       {},
       {}},
      {"the time stamp in UTC",
       kHeader + "allow if input.timestamp == \"2025-01-01T08:00:00Z\"\n",
       {.Timestamp = *timeutil::ParseRFC3339("2025-01-01T10:00:00+02:00")},
       true,
       {},
       {}},
  };
  for (const Case& c : cases) {
    auto ev = NewOPAEvaluator();
    auto r = ev->Evaluate(context::Context(), Module(c.code), c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Allowed, c.allowed) << c.name;
    EXPECT_EQ(r->Violations, c.violations) << c.name;
    EXPECT_EQ(r->Warnings, c.warnings) << c.name;
    EXPECT_EQ(r->PolicyID, "r1");
    EXPECT_EQ(r->PolicyName, "module");
    // Evaluate leaves Message alone, also on a denial; the explanation is in the violations.
    EXPECT_EQ(r->Message, "");
  }
}

TEST(Rego, CompileErrors) {
  struct Case {
    const char* name;
    std::string code;
    const char* contains;
  };
  // The first three call built-ins the Rego package does not have; the last leaves a brace open,
  // and its error must carry the module name built from the policy ID, r1.rego.
  const Case cases[] = {
      {"the request built-in is gone", kHeader + "allow if http.send({\"method\": \"get\", \"url\": \"http://x\"})\n",
       "undefined function http.send"},
      {"so are network lookups", kHeader + "allow if count(net.lookup_ip_addr(\"example.com\")) > 0\n",
       "undefined function net.lookup_ip_addr"},
      {"and runtime information", kHeader + "allow if opa.runtime().env\n", "undefined function opa.runtime"},
      {"a parse error names the module and line", kHeader + "allow if {\n", "r1.rego:"},
  };
  for (const Case& c : cases) {
    auto ev = NewOPAEvaluator();
    auto r = ev->Evaluate(context::Context(), Module(c.code), {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidPolicy)) << c.name;
    const std::string& msg = r.error().Message();
    EXPECT_EQ(msg.rfind("policy: invalid policy: opa compile \"r1\": ", 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << c.name << ": " << msg;
    ASSERT_EQ(r.error().Causes().size(), 2u) << c.name;  // the sentinel and the engine's own error
    EXPECT_EQ(ev->CacheSize(), 0u) << c.name;
  }
}

// A module whose evaluation runs for a very long time (10^10 iterations)
// without building anything.
const std::string kSpin = kHeader +
                          "allow if {\n"
                          "  some i in numbers.range(1, 100000)\n"
                          "  some j in numbers.range(1, 100000)\n"
                          "  i == 0 - j\n"
                          "}\n";

TEST(Rego, TheDeadlineCoversEvaluation) {
  auto ev = NewOPAEvaluator({WithEvalTimeout(std::chrono::milliseconds(50))});
  EXPECT_EQ(ev->eval_timeout(), std::chrono::milliseconds(50));
  EXPECT_EQ(NewOPAEvaluator()->eval_timeout(), std::chrono::seconds(5));
  // In kSpin, i is at least 1 and 0 - j at most -1, so the condition never holds and no early
  // match can end the loops before the 50 ms are up.
  auto r = ev->Evaluate(context::Context(), Module(kSpin), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidPolicy));
  // The engine's cancellation error and the reason behind it can both be found, so callers can
  // tell a deadline from a cancel of their own.
  EXPECT_TRUE(r.error().Is(rego::ErrCancelled));
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("policy: invalid policy: opa eval \"r1\": eval_cancel_error", 0), 0u)
      << r.error().Message();
}

TEST(Rego, TheDeadlineDoesNotCoverTheCompile) {
  // A deadline already past when evaluation starts: the compile before it
  // still succeeds and is kept; only the evaluation fails.
  auto ev = NewOPAEvaluator({WithEvalTimeout(std::chrono::nanoseconds(1))});
  // allow := true needs next to no work, so the failure shows that even a trivial evaluation looks
  // at its context.
  auto r = ev->Evaluate(context::Context(), Module(kHeader + "allow := true\n"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(context::DeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(ev->CacheSize(), 1u);

  // Without a deadline the same evaluator decides.
  auto unlimited = NewOPAEvaluator({WithEvalTimeout(std::chrono::nanoseconds(0))});
  // Zero skips WithTimeout altogether; it does not mean a deadline that has already passed.
  auto ok = unlimited->Evaluate(context::Context(), Module(kHeader + "allow := true\n"), {});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Allowed);
}

TEST(Rego, CallerCancellationStopsEvaluation) {
  auto ev = NewOPAEvaluator();
  auto [ctx, cancel] = context::WithCancel(context::Context());
  cancel();
  // The evaluator's own 5-second deadline must not be what ends kSpin: the cause has to be
  // Canceled, handed down to the context derived from the caller's.
  auto r = ev->Evaluate(ctx, Module(kSpin), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(context::Canceled)) << r.error().Message();
}

TEST(Rego, PackageLimitsApply) {
  rego::Options small;
  small.max_source_size = 64;
  auto ev = NewOPAEvaluator({WithRegoOptions(small)});
  // The header (41 characters) and the rule (14) would fit in 64; the comment line of 103 brings
  // the source to 158, so size alone stops the compile.
  auto r = ev->Evaluate(context::Context(), Module(kHeader + "allow := true\n# " + std::string(100, 'x') + "\n"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("policy: invalid policy: opa compile \"r1\": ", 0), 0u) << r.error().Message();
}

// A policy that builds ever larger values stops at the evaluator's memory
// limit with an evaluation error, long before the deadline, and the
// process lives on.
TEST(Rego, EvaluationMemoryIsBounded) {
  rego::Options small;
  small.max_memory_bytes = 16 << 20;
  auto ev = NewOPAEvaluator({WithRegoOptions(small)});
  std::string doubling = kHeader + "s0 := \"0123456789abcdef\"\n";
  // Each string is twice the one before: s0 has 16 bytes, s1 32, and s20 16 * 2^20, the whole 16
  // MiB limit by itself. s40 would be 16 TiB, so the chain cannot finish.
  for (int i = 1; i <= 40; ++i) {
    doubling += "s" + std::to_string(i) + " := concat(\"\", [s" + std::to_string(i - 1) + ", s" +
                std::to_string(i - 1) + "])\n";
  }
  doubling += "allow := count(s40) > 0\n";
  auto r = ev->Evaluate(context::Context(), Module(doubling), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(rego::ErrMemoryLimit)) << r.error().Message();
}

// A policy that compares or collects two values each holding the previous
// one twice, sixty times over (far more leaves than any memory), stops at
// the deadline inside that one operation with the evaluation's error.
TEST(Rego, TheDeadlineStopsOneLongOperation) {
  // a and b are built apart but equal, so no comparison can stop at a first difference. Each d
  // doubles the leaves: [1] becomes [[1], [1]], and sixty steps give 2^60, about 1.15e18, from
  // only sixty calls.
  std::string a = "[1]", b = "[1]";
  for (int i = 0; i < 60; ++i) a = "d(" + a + ")", b = "d(" + b + ")";
  const std::string head = kHeader + "d(x) := [x, x]\n";
  // Each body needs the full comparison: the set has to find out that a and b are duplicates, and
  // 1 < 2 counts only once a and b prove equal.
  const std::string bodies[] = {"a == b", "count({a, b}) == 1", "[a, 1] < [b, 2]"};
  auto ev = NewOPAEvaluator({WithEvalTimeout(std::chrono::milliseconds(50))});
  for (const std::string& body : bodies) {
    auto r = ev->Evaluate(context::Context(),
                          Module(head + "allow if {\n  a := " + a + "\n  b := " + b + "\n  " + body + "\n}\n"), {});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().Is(rego::ErrCancelled)) << body << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Is(context::DeadlineExceeded)) << body;
    // IsResourceLimit answers true for a deadline too, not only for memory.
    EXPECT_TRUE(IsResourceLimit(r.error())) << body;
  }
}

// The memory limit is on what the evaluation holds: a rule that makes a
// range of 5000 for each of 2000 iterations (about 400 MB in all, 200 KB at
// a time) decides under the default limit.
TEST(Rego, ShortLivedValuesDoNotAddUp) {
  // 400 MB in all is above the default limit of 268435456 bytes, so counting values already
  // released would fail this module. The every holds only if all 2000 ranges count to 5000, which
  // makes allow true.
  auto ev = NewOPAEvaluator();
  auto r = ev->Evaluate(context::Context(),
                        Module(kHeader + "default allow := false\n"
                                         "allow if {\n"
                                         "  every i in numbers.range(1, 2000) {\n"
                                         "    count(numbers.range(1, 5000)) == 5000\n"
                                         "  }\n"
                                         "}\n"),
                        {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Allowed);
}

// A limit reached inside a built-in fails the evaluation: it never makes a
// rule undefined, which would read as a decision (a deny without allow, or
// an allow through `not`).
TEST(Rego, AResourceLimitIsNeverADecision) {
  // At about 40 bytes a number (200 KB for 5000 in the test above) this range would need some 40
  // GB, far past the default limit.
  const std::string too_big = "count(numbers.range(1, 1000000000)) > 0";
  // If the limit left the rule undefined, the first module would deny for want of allow, the
  // second would fall back to false, and the third would allow, because not huge holds when huge
  // is undefined.
  const std::string codes[] = {
      kHeader + "allow if " + too_big + "\n",
      kHeader + "default allow := false\nallow if " + too_big + "\n",
      kHeader + "allow if not huge\nhuge if " + too_big + "\n",
  };
  auto ev = NewOPAEvaluator();
  for (const std::string& code : codes) {
    auto r = ev->Evaluate(context::Context(), Module(code), {});
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_TRUE(r.error().Is(rego::ErrMemoryLimit)) << r.error().Message();
    EXPECT_TRUE(IsResourceLimit(r.error()));
    // 268435456 is 256 * 1024 * 1024, the default limit, as NewOPAEvaluator gets no options here;
    // changing that default changes this text.
    EXPECT_EQ(r.error().Message(),
              "policy: invalid policy: opa eval \"r1\": eval_internal_error: evaluation exceeds the memory limit of "
              "268435456 bytes");
  }
}

}  // namespace
}  // namespace zeltra::policy
