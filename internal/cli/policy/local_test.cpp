/*
 * Tests the local policy commands at two levels. The first tests call DetectType, ParseLocalInput,
 * ResultJSON and ResultText directly with hand-made values; the LocalCommands fixture then runs
 * the full command tree against files in a temporary directory and checks output and error
 * together. A last test feeds ValidationVerdict hand-wrapped errors. Many checks use rfind(text,
 * 0) == 0, which means "starts with", because the tail of the message or line comes from a parser,
 * an evaluator or a measured duration.
 */
#include "internal/cli/policy/local.h"

#include <gtest/gtest.h>

#include "internal/cli/cpclient/testing.h"
#include "internal/cli/policy/policy.h"
#include "pkg/cel/cel.h"
#include "pkg/json/json.h"
#include "pkg/rego/rego.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::policy {
namespace {

namespace engine = ::zeltra::policy;
using cpclient::testing::RunResult;

// The flag wins over the extension ("x.json" with cel is cel) and is trimmed and case-folded. A
// blank but non-empty flag is an error and does not fall back to ".rego". The last two rows pin
// that a dot in a directory name does not count and that only the final suffix does, so
// ".rego.bak" is not Rego.
TEST(DetectType, FlagOrExtension) {
  struct Case {
    const char* path;
    const char* flag;
    const char* want;   // the type, or nullptr
    const char* error;  // when want is nullptr
  };
  const Case cases[] = {
      {"policy.REGO", "", "opa", nullptr},
      {"a/b.c/x.Cel", "", "cel", nullptr},
      {"rules.json", "", "builtin", nullptr},
      {"x.json", "cel", "cel", nullptr},
      {"x.json", " CEL ", "cel", nullptr},
      {"x.rego", "rego", nullptr, "--type \"rego\" is not opa|cel|builtin"},
      {"x.rego", "  ", nullptr, "--type \"  \" is not opa|cel|builtin"},
      {"dir/rules.yaml", "", nullptr, "cannot infer policy type from \"rules.yaml\"; pass --type opa|cel|builtin"},
      {"dir.old/policy", "", nullptr, "cannot infer policy type from \"policy\"; pass --type opa|cel|builtin"},
      {"dir/.rego.bak", "", nullptr, "cannot infer policy type from \".rego.bak\"; pass --type opa|cel|builtin"},
  };
  for (const Case& c : cases) {
    auto t = DetectType(c.path, c.flag);
    if (c.want != nullptr) {
      ASSERT_TRUE(t.ok()) << c.path << " " << c.flag << ": " << t.error().Message();
      EXPECT_EQ(t->String(), c.want);
    } else {
      ASSERT_FALSE(t.ok()) << c.path << " " << c.flag;
      // Compared in full, so the quoting of the flag and the cut to the base name are pinned too.
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
}

// The mixed key spellings (Resource, ACTION, user) show that lookup ignores case, and "extra"
// shows that unknown keys are passed over without an error.
TEST(LocalInput, FieldsAndRefusals) {
  auto in = ParseLocalInput(R"({"Resource":{"n":1},"ACTION":"deploy","user":"ann","Context":null,
                                "timestamp":"2025-01-01T10:00:00.5+02:00","extra":[1]})");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  ASSERT_TRUE(in->Resource.has_value());
  EXPECT_TRUE(in->Resource->at("n").is_float());  // numbers arrive as floats
  EXPECT_EQ(in->Action, "deploy");
  EXPECT_EQ(in->User, "ann");
  EXPECT_FALSE(in->Context.has_value());                                        // null is absent
  EXPECT_EQ(in->Timestamp.FormatRFC3339Nano(), "2025-01-01T10:00:00.5+02:00");  // keeps its offset

  // A null document is accepted as an empty input. Its timestamp must stay zero, because that is
  // the sign by which eval knows to fill in the clock.
  auto empty = ParseLocalInput("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Resource.has_value());
  EXPECT_TRUE(empty->Timestamp.IsZero());

  struct Case {
    const char* text;
    const char* error;
  };
  // The first four rows have valid syntax and fail on a field's type or format; "2025-01-01" is a
  // string but lacks the time part. The array is refused as a whole, and the last row is cut off
  // in the middle of a value.
  const Case cases[] = {
      {R"({"timestamp":1735725600})", "\"timestamp\": want an RFC 3339 string, got number"},
      {R"({"timestamp":"2025-01-01"})", "\"timestamp\": parsing time"},
      {R"({"resource":[1]})", "\"resource\": want an object, got list"},
      {R"({"action":7})", "\"action\": want a string, got number"},
      {R"([])", "want a JSON object, got list"},
      {R"({"action":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto r = ParseLocalInput(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.text << ": " << r.error().Message();
  }
}

// Renders the same result in both forms, so the differences show side by side: list handling,
// escaping, and the fields the table leaves out.
TEST(ResultOutput, JSONLineAndTable) {
  engine::EvaluationResult r;
  r.PolicyID = "cli-eval";
  r.PolicyName = "a<b>&c.rego";
  r.Allowed = false;
  // The first violation has an empty Rule and no Path. The JSON keeps "rule":"" but drops "path",
  // and the table prints the bare colon after the severity.
  r.Violations = {
      audit::Violation{.Rule = "", .Message = "too many replicas", .Severity = audit::Severity::High},
      audit::Violation{
          .Rule = "replicas", .Message = "m", .Severity = audit::Severity::Critical, .Path = "spec.replicas"},
  };
  r.Warnings = {"w1"};
  // 1500 ns is the integer 1500 in the JSON and 1.5µs in the table.
  r.Duration = std::chrono::nanoseconds(1500);
  // The last argument is nanoseconds: 250000000 is a quarter second, printed as .25 with the
  // trailing zeros dropped.
  r.EvaluatedAt = timeutil::Time::Date(2025, 3, 1, 9, 30, 0, 250000000);
  auto line = ResultJSON(r);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, R"({"PolicyID":"cli-eval","PolicyName":"a\u003cb\u003e\u0026c.rego","Allowed":false,)"
                   R"("Violations":[{"rule":"","message":"too many replicas","severity":"high"},)"
                   R"({"rule":"replicas","message":"m","severity":"critical","path":"spec.replicas"}],)"
                   R"("Warnings":["w1"],"Message":"","Duration":1500,"EvaluatedAt":"2025-03-01T09:30:00.25Z"})");
  EXPECT_EQ(ResultText(r),
            "DENY  (policy a<b>&c.rego, 1.5µs)\n"
            "  - [high] : too many replicas\n"
            "  - [critical] replicas: m\n"
            "  ! warning: w1\n");

  // No violations and no warnings: both lists must be null in the JSON, and the table shrinks to
  // its first line.
  engine::EvaluationResult ok;
  ok.PolicyID = "cli-eval";
  ok.PolicyName = "x.cel";
  ok.Allowed = true;
  // 2 ms plus 500 µs is 2500000 ns, or 2.5ms in the table.
  ok.Duration = std::chrono::milliseconds(2) + std::chrono::microseconds(500);
  ok.EvaluatedAt = timeutil::Time::Date(2025, 3, 1, 9, 30, 0);
  EXPECT_EQ(*ResultJSON(ok),
            R"({"PolicyID":"cli-eval","PolicyName":"x.cel","Allowed":true,"Violations":null,"Warnings":null,)"
            R"("Message":"","Duration":2500000,"EvaluatedAt":"2025-03-01T09:30:00Z"})");
  EXPECT_EQ(ResultText(ok), "ALLOW  (policy x.cel, 2.5ms)\n");

  // What a policy says, and the file's name, reach a terminal: control
  // characters arrive quoted (the JSON form escapes them anyway).
  engine::EvaluationResult hostile;
  // ESC [2J is the terminal sequence that clears the screen; printed raw, a file name could wipe
  // the lines above it.
  hostile.PolicyName = "p\x1b[2J.rego";
  hostile.Violations = {audit::Violation{
      .Rule = "r\n", .Message = "clear\x1b[2Jscreen", .Severity = audit::Severity::Low}};
  hostile.Warnings = {"bell\a"};
  // A string with a control character is quoted as a whole, so ordinary names elsewhere stay free
  // of quotes. A zero duration prints as 0s.
  EXPECT_EQ(ResultText(hostile),
            "DENY  (policy \"p\\x1b[2J.rego\", 0s)\n"
            "  - [low] \"r\\n\": \"clear\\x1b[2Jscreen\"\n"
            "  ! warning: \"bell\\a\"\n");
}

class LocalCommands : public ::testing::Test {
 protected:
  // Builds a new command tree for each call, so flag values from one run cannot leak into the
  // next.
  RunResult Run(std::vector<std::string> args) { return cpclient::testing::Run(NewCommand(), std::move(args)); }
  testsupport::TempDir dir;
};

// The policy wants 'deploy' and the input says 'delete', so the expression is false. The run must
// still return no error: a DENY is a result.
TEST_F(LocalCommands, EvalReportsTheVerdictAndExitsCleanlyOnDeny) {
  std::string policy = dir.WriteFile("deploy.cel", "action == 'deploy'");
  std::string input = dir.WriteFile("in.json", R"({"action":"delete","timestamp":"2025-01-01T10:00:00+02:00"})");
  RunResult table = Run({"eval", policy, "--input", input});
  ASSERT_FALSE(table.err) << table.err.Message();
  // Only the start is compared, since the duration that follows differs from run to run.
  EXPECT_EQ(table.out.rfind("DENY  (policy deploy.cel, ", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("\n  - [high] cel.denied: policy \"cli-eval\" CEL expression evaluated false\n"),
            std::string::npos)
      << table.out;

  RunResult js = Run({"eval", policy, "--input", input, "-o", "json"});
  ASSERT_FALSE(js.err) << js.err.Message();
  ASSERT_EQ(js.out.back(), '\n');
  // The first newline is also the last character, so a caller can read the result as a single
  // line.
  EXPECT_EQ(js.out.find('\n'), js.out.size() - 1);  // one line
  auto doc = json::Decode(js.out);
  ASSERT_TRUE(doc.ok()) << js.out;
  EXPECT_EQ(doc->find("PolicyName")->as_string(), "deploy.cel");
  EXPECT_FALSE(doc->find("Allowed")->as_bool());
  EXPECT_TRUE(doc->find("Warnings")->is_null());
  // Nanoseconds must stay a whole number, not a float or a formatted string.
  EXPECT_TRUE(doc->find("Duration")->is_int());
}

// Guards against the input's timestamp being lost on the way to an evaluator. The CEL and Rego
// rows compare with a fixed instant, which the current time would not match. They also pin that
// policies see UTC, ending in Z, although the input was written with +02:00.
TEST_F(LocalCommands, TheInputTimestampReachesEachLanguage) {
  std::string input = dir.WriteFile("in.json", R"({"timestamp":"2025-01-01T10:00:00+02:00"})");
  struct Case {
    std::string file, code;
  };
  const Case cases[] = {
      // 10:00 at +02:00 is 08:00 UTC, the rule's zone.
      {"w.json", R"({"rule":"time-window","start":"08:00","end":"08:00"})"},
      {"w.cel", "input.timestamp == '2025-01-01T08:00:00Z'"},
      {"w.rego", "package zeltrane.policy\nallow if input.timestamp == \"2025-01-01T08:00:00Z\"\n"},
  };
  for (const Case& c : cases) {
    std::string policy = dir.WriteFile(c.file, c.code);
    RunResult r = Run({"eval", policy, "--input", input});
    ASSERT_FALSE(r.err) << c.file << ": " << r.err.Message();
    EXPECT_EQ(r.out.rfind("ALLOW  (policy " + c.file + ", ", 0), 0u) << c.file << ": " << r.out;
  }
}

// Each row fails at a different point of the run, roughly in the order the run reaches them:
// output format, policy file, type, registration, input, evaluation. The two argument-count rows
// fail before the run callback starts.
TEST_F(LocalCommands, Failures) {
  std::string cel = dir.WriteFile("p.cel", "true");
  // The content would do as CEL, so the extension is the one thing left to refuse.
  std::string yaml = dir.WriteFile("rules.yaml", "true");
  // Only whitespace, which registration treats as no code at all.
  std::string blank = dir.WriteFile("blank.rego", "  \n");
  // Well-formed JSON whose timestamp has the wrong type; it still gets the "not valid JSON"
  // prefix.
  std::string bad_input = dir.WriteFile("bad.json", R"({"timestamp": 5})");
  std::string broken = dir.WriteFile("broken.cel", "resource.kind ==");
  // A range beyond the memory limit: an evaluation failure, never a DENY.
  std::string huge =
      dir.WriteFile("huge.rego", "package zeltrane.policy\nallow if count(numbers.range(1, 1000000000)) > 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the message starts with this
  };
  const std::vector<Case> cases = {
      // The output check comes before the policy file is read.
      {{"eval", dir.Join("missing.cel"), "-o", "yaml"},
       "policy: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"eval", dir.Join("missing.cel")}, "read " + dir.Join("missing.cel") + ": open " + dir.Join("missing.cel")},
      {{"eval", yaml}, "cannot infer policy type from \"rules.yaml\"; pass --type opa|cel|builtin"},
      {{"eval", cel, "--type", "rego"}, "--type \"rego\" is not opa|cel|builtin"},
      {{"eval", blank}, "invalid policy shape: policy: invalid policy: Code is required (evaluator source)"},
      {{"eval", cel, "--input", bad_input}, "--input is not valid JSON: \"timestamp\": want an RFC 3339 string"},
      {{"eval", cel, "--input", dir.Join("nope.json")}, "read --input " + dir.Join("nope.json") + ": open "},
      {{"eval", broken}, "evaluation failed: policy: invalid policy: cel compile \"cli-eval\": ERROR: <input>:1:"},
      {{"eval", huge},
       "evaluation failed: policy: invalid policy: opa eval \"cli-eval\": eval_internal_error: evaluation exceeds the "
       "memory limit of 268435456 bytes"},
      {{"eval"}, "accepts 1 arg(s), received 0"},
      {{"validate", cel, cel}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    // The last argument is printed as well, since most rows share the command name.
    ASSERT_TRUE(r.err) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err.Message().rfind(c.error, 0), 0u) << r.err.Message();
    // A failed run must leave standard output empty, so a script never reads half a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LocalCommands, Validate) {
  // Starts with a 16-character string and doubles it in each of 40 steps. After 24 steps it would
  // be 16 * 2^24 = 268435456 bytes, the memory limit itself, so a short expression is enough to
  // hit the limit long before the end.
  std::string doubling = "['0123456789abcdef']";
  for (int i = 0; i < 40; ++i) doubling += ".map(a, a + a)";
  doubling += ".size() > 0";
  struct Case {
    std::string file, code;
    std::string error;  // "" for valid
  };
  // The rows fall into three outcomes: valid, "invalid:" and "evaluation failed:". Of the limit
  // rows, huge.rego asks for one range of 1000000000 numbers, more than the limit has bytes, while
  // hoard.rego keeps 2000 arrays of 5000, so that small pieces must be counted together.
  const Case cases[] = {
      {"deny-all.json", R"({"rule":"allowed-users","allowed":["nobody"]})", ""},
      {"unknown.json", R"({"rule":"no-such-rule"})",
       "invalid: policy: invalid policy: builtin \"cli-eval\": unknown rule \"no-such-rule\""},
      // Reading a key of the empty resource fails at evaluation: invalid.
      {"kind.cel", "resource.kind == 'job'", "invalid: policy: invalid policy: cel eval \"cli-eval\": "},
      {"guarded.cel", "has(resource.kind) && resource.kind == 'job'", ""},
      {"net.rego", "package zeltrane.policy\nallow if http.send({})\n",
       "invalid: policy: invalid policy: opa compile \"cli-eval\": "},
      {"other.rego", "package other\nallow := true\n", ""},  // denies everything, which is valid
      // A limit of the evaluation says nothing of the policy: the check did
      // not run to its end, so it neither passes nor finds the policy
      // invalid.
      {"huge.rego", "package zeltrane.policy\nallow if count(numbers.range(1, 1000000000)) > 0\n",
       "evaluation failed: policy: invalid policy: opa eval \"cli-eval\": eval_internal_error: evaluation exceeds the "
       "memory limit of 268435456 bytes"},
      {"hoard.rego",
       "package zeltrane.policy\nallow if count([numbers.range(1, 5000) | some i in numbers.range(1, 2000)]) > 0\n",
       "evaluation failed: policy: invalid policy: opa eval \"cli-eval\": eval_internal_error: evaluation exceeds the "
       "memory limit of 268435456 bytes"},
      {"doubling.cel", doubling,
       "evaluation failed: policy: invalid policy: cel eval \"cli-eval\": operation cancelled: evaluation memory "
       "exceeds the limit of 268435456 bytes"},
  };
  for (const Case& c : cases) {
    std::string policy = dir.WriteFile(c.file, c.code);
    RunResult r = Run({"validate", policy, "-o", "yaml"});  // -o is not looked at
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << c.file << ": " << r.err.Message();
      EXPECT_EQ(r.out, "valid\n") << c.file;
    } else {
      ASSERT_TRUE(r.err) << c.file;
      // This holds for the limit rows too, since the evaluators wrap limits in ErrInvalidPolicy.
      // Callers cannot tell the two groups apart by this check alone; the message prefix does it.
      EXPECT_TRUE(r.err.Is(engine::ErrInvalidPolicy)) << c.file;
      EXPECT_EQ(r.err.Message().rfind(c.error, 0), 0u) << r.err.Message();
      EXPECT_EQ(r.out, "") << c.file;
    }
  }
}

TEST(ValidationVerdict, OnlyASuccessfulEvaluationIsValid) {
  // A denial converts to a successful Result, and an Error that tests false means no error.
  engine::EvaluationResult denied;
  denied.Allowed = false;
  EXPECT_FALSE(ValidationVerdict(denied));

  Error invalid = ValidationVerdict(textfmt::Errorf("%w: cel compile", engine::ErrInvalidPolicy));
  EXPECT_EQ(invalid.Message(), "invalid: policy: invalid policy: cel compile");

  // An engine error without ErrInvalidPolicy in its chain must not be blamed on the policy, and
  // its own sentinel must remain findable through the added prefix.
  Error other = ValidationVerdict(textfmt::Errorf("%w: policy %q", engine::ErrPolicyNotFound, "cli-eval"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other.Is(engine::ErrPolicyNotFound));
  EXPECT_EQ(other.Message(), "evaluation failed: policy: not found: policy \"cli-eval\"");

  // Limits of the evaluation, wrapped as the evaluators wrap them.
  const Error limits[] = {rego::ErrMemoryLimit, rego::ErrCancelled,        cel::ErrCostLimit,
                          cel::ErrMemoryLimit,  context::DeadlineExceeded, context::Canceled};
  // Each limit is wrapped together with ErrInvalidPolicy, so both match Is. The limit has to win,
  // or these would read as "invalid:".
  for (const Error& limit : limits) {
    Error e = ValidationVerdict(textfmt::Errorf("%w: opa eval %q: %w", engine::ErrInvalidPolicy, "cli-eval", limit));
    ASSERT_TRUE(e) << limit.Message();
    EXPECT_TRUE(e.Is(limit));
    EXPECT_EQ(e.Message(), "evaluation failed: policy: invalid policy: opa eval \"cli-eval\": " + limit.Message());
  }
}

}  // namespace
}  // namespace zeltra::cli::policy
