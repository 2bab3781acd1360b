/*
 * Runs the built-in evaluator from end to end: small JSON rule documents go in as policies, and
 * the resulting violations or error texts are compared in full. The rule tests build tables of
 * cases and hand them to one runner, which wraps each document in a fixed policy, evaluates it and
 * checks the outcome. Compile failures have a table and loop of their own, because they yield an
 * error rather than a result. Evaluators are made anew for each case, so no compiled form carries
 * over from one document to the next.
 */
#include "internal/policy/builtin.h"

#include <gtest/gtest.h>

#include "internal/policy/testing.h"
#include "pkg/json/json.h"

namespace zeltra::policy {
namespace {

using testing::Obj;

// Turns a literal timestamp into a Time while a case table is being built. A literal that does not
// parse is recorded as a failure and replaced by a default Time, so the remaining cases still run.
// EXPECT is needed here, since gtest's ASSERT macros return without a value and so do not compile
// in a function that returns one.
timeutil::Time At(std::string_view rfc3339) {
  auto t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : timeutil::Time();
}

// Wraps a rule document in an enabled policy whose other fields are fixed. RunCases compares
// results with the same ID, name and severity, and the compile error texts quote the ID "p", so a
// change here has to be made in those places too.
Policy Doc(std::string code) {
  Policy p;
  p.ID = "p";
  p.Name = "rule doc";
  p.Type = audit::kPolicyTypeBuiltin;
  p.Category = kCategoryOperational;
  // The rule documents here name no severity; RunCases expects this one on each violation, which
  // shows that it is taken from the policy.
  p.Severity = audit::Severity::Medium;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

// What a violation says apart from its rule and severity, which every
// case checks against the document's rule and the policy's severity.
struct Want {
  // The tables fill these by position. All four are strings, so swapping two of them, or
  // reordering the fields, still compiles and shows up only as failing comparisons.
  std::string message, path, expected, actual;
};

// One row of a rule table, also filled by position: a label for failure output, the rule document,
// what is evaluated, and the violations expected in the order they are reported.
struct RuleCase {
  const char* name;
  std::string doc;
  // Rows name just the members they need, as in {.User = "bob"}; the rest keep their defaults. An
  // empty {} therefore stands for a request with no resource, context, user or action.
  EvaluationInput input;
  std::vector<Want> want;  // empty: allowed
};

// Evaluates each case and compares the whole result with its row. A failed ASSERT returns from
// this function, so the cases after it in the same table are not run, while a failed EXPECT lets
// the loop go on.
void RunCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    // Every document is wrapped under the same policy ID, so a new evaluator per case means that
    // each one is compiled from scratch and no result can depend on an earlier row.
    BuiltinEvaluator ev;
    auto r = ev.Evaluate(context::Context(), Doc(c.doc), c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // Ties the verdict to the violations: a row that expects none must be allowed, and a row that
    // expects one or more must be refused.
    EXPECT_EQ(r->Allowed, c.want.empty()) << c.name;
    EXPECT_EQ(r->PolicyID, "p");
    EXPECT_EQ(r->PolicyName, "rule doc");
    EXPECT_TRUE(r->Warnings.empty());
    // Has to be an ASSERT, as the loop below indexes Violations up to the size of the expected
    // list and would read past the end if fewer came back.
    ASSERT_EQ(r->Violations.size(), c.want.size()) << c.name;
    // The expected rule name is taken from the document itself, so rows need not repeat it. The
    // results are dereferenced unchecked, which relies on Evaluate having accepted the same text
    // above and on rows spelling the key as lower-case "rule".
    std::string rule = json::Decode(c.doc)->find("rule")->as_string();
    // Violations are matched by position, so their order is part of what is tested: for keys
    // ["team","owner"] the one for team must come first.
    for (size_t i = 0; i < c.want.size(); ++i) {
      const audit::Violation& v = r->Violations[i];
      EXPECT_EQ(v.Rule, rule) << c.name;
      EXPECT_EQ(v.Severity, audit::Severity::Medium) << c.name;
      EXPECT_EQ(v.Message, c.want[i].message) << c.name;
      EXPECT_EQ(v.Path, c.want[i].path) << c.name;
      EXPECT_EQ(v.Expected, c.want[i].expected) << c.name;
      EXPECT_EQ(v.Actual, c.want[i].actual) << c.name;
      EXPECT_EQ(v.Remediation, "") << c.name;
    }
  }
}

// A label counts as present when it is a string with something besides blanks: "  " and the number
// 7 both fail, with an empty actual value, while " ann " passes. Environments are compared
// exactly, so "Prod" is refused where "prod" is allowed. A missing environment label reads as "",
// which is why an allowed list of [""] admits a request without any resource.
TEST(Builtin, LabelAndOwnerRules) {
  const std::string labels = R"({"rule":"require-labels","keys":["team","owner"]})";
  RunCases({
      {"blank and non-string labels, in key order",
       labels,
       {.Resource = Obj(R"({"labels":{"team":"  ","owner":7}})")},
       {{"required label \"team\" is missing or empty", "resource.labels.team", "non-empty", ""},
        {"required label \"owner\" is missing or empty", "resource.labels.owner", "non-empty", ""}}},
      {"labels that are a list count as none",
       labels,
       {.Resource = Obj(R"({"labels":["team","owner"]})")},
       {{"required label \"team\" is missing or empty", "resource.labels.team", "non-empty", ""},
        {"required label \"owner\" is missing or empty", "resource.labels.owner", "non-empty", ""}}},
      {"no resource at all",
       R"({"rule":"require-labels","keys":["team"]})",
       {},
       {{"required label \"team\" is missing or empty", "resource.labels.team", "non-empty", ""}}},
      {"all present", labels, {.Resource = Obj(R"({"labels":{"team":"pay","owner":"ann"}})")}, {}},
      {"owner by default", R"({"rule":"require-owner"})", {.Resource = Obj(R"({"labels":{"owner":" ann "}})")}, {}},
      {"owner missing",
       R"({"rule":"require-owner"})",
       {.Resource = Obj(R"({"labels":{}})")},
       {{"required owner label \"owner\" is missing or empty", "resource.labels.owner", "non-empty", ""}}},
      {"owner field given; null keeps nothing else",
       R"({"rule":"require-owner","Field":"maintainer"})",
       {.Resource = Obj(R"({"labels":{"owner":"ann","maintainer":""}})")},
       {{"required owner label \"maintainer\" is missing or empty", "resource.labels.maintainer", "non-empty", ""}}},
      {"null field keeps the default",
       R"({"rule":"require-owner","field":null})",
       {.Resource = Obj(R"({"labels":{"owner":"ann"}})")},
       {}},
      {"environment missing",
       R"({"rule":"allowed-environments","allowed":["dev","prod"]})",
       {.Resource = Obj(R"({"labels":{}})")},
       {{"environment \"\" is not allowed", "resource.labels.env", "dev|prod", ""}}},
      {"environment is case-sensitive",
       R"({"rule":"allowed-environments","allowed":["dev","prod"]})",
       {.Resource = Obj(R"({"labels":{"env":"Prod"}})")},
       {{"environment \"Prod\" is not allowed", "resource.labels.env", "dev|prod", "Prod"}}},
      {"environment allowed",
       R"({"rule":"allowed-environments","allowed":["dev","prod"]})",
       {.Resource = Obj(R"({"labels":{"env":"prod"}})")},
       {}},
      {"an empty entry admits a missing label",
       R"({"rule":"allowed-environments","field":"stage","allowed":[""]})",
       {},
       {}},
  });
}

// Flags are set by true, by the number 1, and by "yes" or "true" in any letter case with blanks
// around them; "on" and 2 do not count. The reported paths differ by rule: deny-privileged gives
// the bare field name even when it reads the context, no-root-execution gives "user" even when it
// reads run_as, and require-approval puts the source in front exactly as the document spells it,
// as in "Context.approved".
TEST(Builtin, ActionUserAndFlagRules) {
  RunCases({
      {"action allowed", R"({"rule":"allowed-actions","allowed":["read","deploy"]})", {.Action = "deploy"}, {}},
      {"action refused",
       R"({"rule":"allowed-actions","allowed":["read","deploy"]})",
       {.Action = "Deploy"},
       {{"action \"Deploy\" is not allowed", "action", "read|deploy", "Deploy"}}},
      {"user refused",
       R"({"rule":"allowed-users","allowed":["ann"]})",
       {.User = "bob"},
       {{"user \"bob\" is not allowed", "user", "ann", "bob"}}},
      {"user allowed", R"({"rule":"allowed-users","allowed":["ann","bob"]})", {.User = "bob"}, {}},
      {"privileged yes with a blank",
       R"({"rule":"deny-privileged"})",
       {.Resource = Obj(R"({"privileged":"yes "})")},
       {{"privileged flag \"privileged\" is set", "privileged", "false", "true"}}},
      {"privileged 1",
       R"({"rule":"deny-privileged"})",
       {.Resource = Obj(R"({"privileged":1})")},
       {{"privileged flag \"privileged\" is set", "privileged", "false", "true"}}},
      {"privileged true",
       R"({"rule":"deny-privileged"})",
       {.Resource = Obj(R"({"privileged":true})")},
       {{"privileged flag \"privileged\" is set", "privileged", "false", "true"}}},
      {"privileged TRUE string",
       R"({"rule":"deny-privileged"})",
       {.Resource = Obj(R"({"privileged":" TRUE"})")},
       {{"privileged flag \"privileged\" is set", "privileged", "false", "true"}}},
      {"on is not truthy", R"({"rule":"deny-privileged"})", {.Resource = Obj(R"({"privileged":"on"})")}, {}},
      {"false is not truthy", R"({"rule":"deny-privileged"})", {.Resource = Obj(R"({"privileged":"false"})")}, {}},
      {"2 is not truthy", R"({"rule":"deny-privileged"})", {.Resource = Obj(R"({"privileged":2})")}, {}},
      {"privileged read from the context",
       R"({"rule":"deny-privileged","field":"sudo","source":"CONTEXT"})",
       {.Resource = Obj(R"({"sudo":false})"), .Context = Obj(R"({"sudo":true})")},
       {{"privileged flag \"sudo\" is set", "sudo", "false", "true"}}},
      {"root user",
       R"({"rule":"no-root-execution"})",
       {.User = "root"},
       {{"execution as root is not permitted", "user", "non-root", "root"}}},
      {"uid 0",
       R"({"rule":"no-root-execution"})",
       {.User = "0"},
       {{"execution as root is not permitted", "user", "non-root", "0"}}},
      {"run-as from the context",
       R"({"rule":"no-root-execution","field":"run_as","source":"context"})",
       {.User = "deploy", .Context = Obj(R"({"run_as":"root"})")},
       {{"execution as root is not permitted", "user", "non-root", "root"}}},
      {"a numeric run-as is ignored",
       R"({"rule":"no-root-execution","field":"run_as","source":"context"})",
       {.User = "deploy", .Context = Obj(R"({"run_as":0})")},
       {}},
      {"approval missing",
       R"({"rule":"require-approval"})",
       {},
       {{"approval flag \"approved\" is not set", "context.approved", "true", ""}}},
      {"approval given", R"({"rule":"require-approval"})", {.Context = Obj(R"({"approved":"Yes"})")}, {}},
      {"source Context keeps its spelling in the path",
       R"({"rule":"require-approval","source":"Context"})",
       {.Resource = Obj(R"({"approved":true})"), .Context = Obj(R"({})")},
       {{"approval flag \"approved\" is not set", "Context.approved", "true", ""}}},
      {"approval read from the resource",
       R"({"rule":"require-approval","source":"resource","field":"ok"})",
       {.Resource = Obj(R"({"ok":1})")},
       {}},
  });
}

// Limits are inclusive: 3 passes a maximum of 3 and 3.5 does not. A value that is absent or is a
// string such as "4" is a violation of its own rather than a pass. The texts pin the number format
// as well: 999999 is written out, 1000000 becomes 1e+06 and 0.000025 becomes 2.5e-05.
TEST(Builtin, NumericRules) {
  // Shared by the rows that need a limit of 3. The row without "max" falls back to 0, so a
  // concurrency of 1 already exceeds it.
  const std::string max3 = R"({"rule":"max-concurrent","max":3})";
  RunCases({
      {"at the maximum", max3, {.Context = Obj(R"({"concurrent":3})")}, {}},
      {"above the maximum",
       max3,
       {.Context = Obj(R"({"concurrent":3.5})")},
       {{"concurrency 3.5 exceeds max 3", "context.concurrent", "<=3", "3.5"}}},
      {"a string of digits is no number",
       max3,
       {.Context = Obj(R"({"concurrent":"4"})")},
       {{"field \"concurrent\" is missing or not numeric", "context.concurrent", "numeric", ""}}},
      {"absent", max3, {}, {{"field \"concurrent\" is missing or not numeric", "context.concurrent", "numeric", ""}}},
      {"no max: every positive value fails",
       R"({"rule":"max-concurrent"})",
       {.Context = Obj(R"({"concurrent":1})")},
       {{"concurrency 1 exceeds max 0", "context.concurrent", "<=0", "1"}}},
      {"large values in exponent form",
       R"({"rule":"max-concurrent","max":999999,"source":"resource","field":"n"})",
       {.Resource = Obj(R"({"n":1000000})")},
       {{"concurrency 1e+06 exceeds max 999999", "resource.n", "<=999999", "1e+06"}}},
      {"quota exceeded",
       R"({"rule":"resource-quota","field":"cpu","max":2.5})",
       {.Resource = Obj(R"({"cpu":3})")},
       {{"cpu 3 exceeds quota 2.5", "resource.cpu", "<=2.5", "3"}}},
      {"quota small values",
       R"({"rule":"resource-quota","field":"cpu","max":0.00001})",
       {.Resource = Obj(R"({"cpu":0.000025})")},
       {{"cpu 2.5e-05 exceeds quota 1e-05", "resource.cpu", "<=1e-05", "2.5e-05"}}},
      {"quota missing",
       R"({"rule":"resource-quota","field":"cpu","max":2})",
       {.Context = Obj(R"({"cpu":1})")},
       {{"resource field \"cpu\" is missing or not numeric", "resource.cpu", "numeric", ""}}},
      {"quota within", R"({"rule":"resource-quota","field":"cpu","max":2})", {.Resource = Obj(R"({"cpu":2})")}, {}},
  });
}

// Pins the glob dialect: a star also matches slashes, so "prod-*" covers "prod-db/1"; a question
// mark takes exactly one character, so "web-?" misses "web-10"; braces list alternatives, so
// "{api,db}-*" covers "db-main". A value that is not a string is matched as the empty text, which
// "*" accepts.
TEST(Builtin, PatternRules) {
  RunCases({
      {"denied pattern crosses slashes",
       R"({"rule":"pattern-deny","field":"name","patterns":["prod-*"]})",
       {.Resource = Obj(R"({"name":"prod-db/1"})")},
       {{"\"prod-db/1\" matches a denied pattern", "resource.name", "match no denied pattern", "prod-db/1"}}},
      {"one violation however many patterns match",
       R"({"rule":"pattern-deny","field":"name","patterns":["prod-*","*db*"]})",
       {.Resource = Obj(R"({"name":"prod-db"})")},
       {{"\"prod-db\" matches a denied pattern", "resource.name", "match no denied pattern", "prod-db"}}},
      {"no denied match",
       R"({"rule":"pattern-deny","field":"name","patterns":["prod-*"]})",
       {.Resource = Obj(R"({"name":"dev-db"})")},
       {}},
      {"question mark is one character",
       R"({"rule":"pattern-allow","field":"host","patterns":["web-?"]})",
       {.Resource = Obj(R"({"host":"web-10"})")},
       {{"\"web-10\" matches no allowed pattern", "resource.host", "match an allowed pattern", "web-10"}}},
      {"allowed by the second pattern",
       R"({"rule":"pattern-allow","field":"host","patterns":["web-?","{api,db}-*"]})",
       {.Resource = Obj(R"({"host":"db-main"})")},
       {}},
      {"a non-string value is the empty text",
       R"({"rule":"pattern-allow","field":"host","patterns":["*"]})",
       {.Resource = Obj(R"({"host":12})")},
       {}},
  });
}

// The time is first moved into the rule's zone, UTC by default, then compared by hour and minute
// with both ends included. So 17:00:59 still counts as 17:00 and is inside, and 10:00+02:00 is
// judged as 08:00. A start later than the end admits nothing: with 22:00-06:00, 23:00 is past the
// end and 03:00 is before the start.
TEST(Builtin, TimeWindow) {
  const std::string office = R"({"rule":"time-window","start":"09:00","end":"17:00"})";
  // The expected text is built from the bounds as the document spells them, and an absent bound
  // leaves its side of the dash empty, as in "9:30-".
  const Want outside = {"timestamp is outside the allowed time-of-day window", "input.timestamp", "09:00-17:00", ""};
  // Copies the common violation and fills in the one part that varies, the time of day in the
  // rule's zone.
  auto out_at = [&](const char* hhmm) {
    Want w = outside;
    w.actual = hhmm;
    return w;
  };
  // Day names are accepted with blanks around them, in any letter case and in longer short forms:
  // 2025-03-05 is a Wednesday and is let in by "weds". A refused day yields a single violation
  // that names the day in full and lists the allowed ones as they were written.
  RunCases({
      {"seconds are ignored at the end", office, {.Timestamp = At("2025-03-05T17:00:59Z")}, {}},
      {"the next minute is outside", office, {.Timestamp = At("2025-03-05T17:01:00Z")}, {out_at("17:01")}},
      {"the start is inside", office, {.Timestamp = At("2025-03-05T09:00:00Z")}, {}},
      {"before the start", office, {.Timestamp = At("2025-03-05T08:59:59Z")}, {out_at("08:59")}},
      {"an offset is converted into the rule's zone",
       office,
       {.Timestamp = At("2025-01-01T10:00:00+02:00")},
       {out_at("08:00")}},
      {"no wrap past midnight (late)",
       R"({"rule":"time-window","start":"22:00","end":"06:00"})",
       {.Timestamp = At("2025-03-05T23:00:00Z")},
       {{"timestamp is outside the allowed time-of-day window", "input.timestamp", "22:00-06:00", "23:00"}}},
      {"no wrap past midnight (early)",
       R"({"rule":"time-window","start":"22:00","end":"06:00"})",
       {.Timestamp = At("2025-03-05T03:00:00Z")},
       {{"timestamp is outside the allowed time-of-day window", "input.timestamp", "22:00-06:00", "03:00"}}},
      {"only a start, one-digit hour",
       R"({"rule":"time-window","start":"9:30"})",
       {.Timestamp = At("2025-03-05T09:29:00Z")},
       {{"timestamp is outside the allowed time-of-day window", "input.timestamp", "9:30-", "09:29"}}},
      {"the day is checked first",
       R"({"rule":"time-window","days":["sat","sun"],"start":"09:00","end":"17:00"})",
       {.Timestamp = At("2025-03-03T10:00:00Z")},  // a Monday inside the window
       {{"Monday is not an allowed day", "input.timestamp", "sat,sun", "Monday"}}},
      {"an allowed day",
       R"({"rule":"time-window","days":[" Tues ","THURSDAY","weds"]})",
       {.Timestamp = At("2025-03-05T23:59:00Z")},
       {}},
      {"winter in Berlin is UTC+1",
       R"({"rule":"time-window","start":"08:31","tz":"Europe/Berlin"})",
       {.Timestamp = At("2025-01-15T07:30:00Z")},
       {{"timestamp is outside the allowed time-of-day window", "input.timestamp", "08:31-", "08:30"}}},
      {"the weekday in the rule's zone",
       R"({"rule":"time-window","days":["mon"],"tz":"Asia/Tokyo"})",
       {.Timestamp = At("2025-01-05T23:30:00Z")},
       {}},  // Sunday in UTC, Monday in Tokyo
      {"the weekday in UTC by default",
       R"({"rule":"time-window","days":["mon"]})",
       {.Timestamp = At("2025-01-05T23:30:00Z")},
       {{"Sunday is not an allowed day", "input.timestamp", "mon", "Sunday"}}},
      {"no days and no window admits all",
       R"({"rule":"time-window","tz":"UTC"})",
       {.Timestamp = At("2025-01-05T23:30:00Z")},
       {}},
  });
}

// Covers documents that must be refused at compile time. The text shows how far compiling got:
// failures before a rule is known name just the policy, later ones add the rule. Setting names
// ignore letter case but rule names do not, so "Require-Labels" is unknown.
TEST(Builtin, CompileErrors) {
  struct Case {
    std::string doc;
    std::string error;  // after "policy: invalid policy: "
  };
  // Where a document has several mistakes, the row fixes which is reported: a bad tz comes before
  // a bad start, and a bad start before a bad end. Times need two minute digits and an hour of one
  // or two digits below 24, so "9:5", "009:00" and "24:00" are refused. List elements are counted
  // from 0, so the 1 in ["a",1] is element 1.
  const Case cases[] = {
      {R"({"keys":["a"]})", R"(builtin "p": unknown rule "")"},
      {R"({"rule":"Require-Labels","keys":["a"]})", R"(builtin "p": unknown rule "Require-Labels")"},
      {"null", R"(builtin "p": unknown rule "")"},
      {R"(["require-labels"])", R"(builtin "p": malformed JSON config: want a JSON object, got list)"},
      {R"({"rule":7})", R"(builtin "p": malformed JSON config: setting "rule": want a string, got number)"},
      {R"({"rule":"require-labels","keys":"team"})",
       R"(builtin "p" rule "require-labels": setting "keys": want a list of strings, got string)"},
      {R"({"rule":"require-labels","keys":["a",1]})",
       R"(builtin "p" rule "require-labels": setting "keys": element 1: want a string, got number)"},
      {R"({"rule":"max-concurrent","max":"3"})",
       R"(builtin "p" rule "max-concurrent": setting "max": want a number, got string)"},
      {R"({"rule":"require-labels","keys":[]})",
       R"(builtin "p" rule "require-labels": require-labels needs a non-empty "keys")"},
      {R"({"rule":"allowed-environments"})",
       R"(builtin "p" rule "allowed-environments": allowed-environments needs a non-empty "allowed")"},
      {R"({"rule":"allowed-actions","allowed":null})",
       R"(builtin "p" rule "allowed-actions": allowed-actions needs a non-empty "allowed")"},
      {R"({"rule":"allowed-users"})", R"(builtin "p" rule "allowed-users": allowed-users needs a non-empty "allowed")"},
      {R"({"rule":"time-window","tz":"Mars/Base","start":"9h"})",
       R"(builtin "p" rule "time-window": time-window: bad tz "Mars/Base": unknown time zone Mars/Base)"},
      {R"({"rule":"time-window","start":"9h","end":"25:00"})",
       R"(builtin "p" rule "time-window": time-window: bad start "9h" (want HH:MM))"},
      {R"({"rule":"time-window","start":"09:00","end":"24:00"})",
       R"(builtin "p" rule "time-window": time-window: bad end "24:00" (want HH:MM))"},
      {R"({"rule":"time-window","end":"9:5"})",
       R"(builtin "p" rule "time-window": time-window: bad end "9:5" (want HH:MM))"},
      {R"({"rule":"time-window","start":"009:00"})",
       R"(builtin "p" rule "time-window": time-window: bad start "009:00" (want HH:MM))"},
      {R"({"rule":"time-window","days":["mon","funday"]})",
       R"(builtin "p" rule "time-window": time-window: bad day "funday")"},
      {R"({"rule":"resource-quota","max":1})", R"(builtin "p" rule "resource-quota": resource-quota needs a "field")"},
      {R"({"rule":"pattern-allow","patterns":["x"]})",
       R"(builtin "p" rule "pattern-allow": pattern-allow needs a "field")"},
      {R"({"rule":"pattern-deny","field":"name"})",
       R"(builtin "p" rule "pattern-deny": pattern-deny needs a non-empty "patterns")"},
      {R"({"rule":"pattern-deny","field":"name","patterns":["ok-*","[abc"]})",
       R"(builtin "p" rule "pattern-deny": pattern-deny: bad glob "[abc": unclosed character class)"},
  };
  for (const Case& c : cases) {
    // A new evaluator per document lets the cache check below speak for this document alone.
    BuiltinEvaluator ev;
    // The input is left empty, so the error can come only from the document.
    auto r = ev.Evaluate(context::Context(), Doc(c.doc), {});
    ASSERT_FALSE(r.ok()) << c.doc;
    // Checked apart from the text, because callers can tell an invalid policy by this error value
    // however the message is worded.
    EXPECT_TRUE(r.error().Is(ErrInvalidPolicy)) << c.doc;
    EXPECT_EQ(r.error().Message(), "policy: invalid policy: " + c.error) << c.doc;
    EXPECT_EQ(ev.CacheSize(), 0u) << c.doc;  // failed compiles are not kept
  }

  // Text that is not JSON at all is tested outside the table, since the end of its message is the
  // decoder's own wording and is not compared.
  BuiltinEvaluator ev;
  auto r = ev.Evaluate(context::Context(), Doc("{not json"), {});
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the message begins with this text.
  EXPECT_EQ(
      r.error().Message().rfind(R"(policy: invalid policy: builtin "p": malformed JSON config: invalid character)", 0),
      0u)
      << r.error().Message();
}

// Settings are found as "Rule" and "ALLOWED", and a setting the rule does not use is ignored
// rather than reported as an error.
TEST(Builtin, KeysIgnoreLetterCase) {
  BuiltinEvaluator ev;
  auto r =
      ev.Evaluate(context::Context(), Doc(R"({"Rule":"allowed-users","ALLOWED":["ann"],"unused":1})"), {.User = "ann"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Allowed);
  // The count and both ends of the name list are pinned, so adding a rule, or moving the first or
  // last one, means updating these lines.
  EXPECT_EQ(BuiltinRuleNames().size(), 13u);
  EXPECT_EQ(BuiltinRuleNames().front(), "require-labels");
  EXPECT_EQ(BuiltinRuleNames().back(), "pattern-deny");
}

}  // namespace
}  // namespace zeltra::policy
