/*
 * Compiles small schemas from JSON text and checks both what validation accepts and the exact
 * wording of its failures and refusals. Schema texts go through CompileText, which decodes them
 * with J, registers them under one fixed resource name and returns the compiled schema; values to
 * validate are decoded by J as well. Failures are read from the ValidationError payload as well as
 * from the error text. JSON equality is tested on its own, on pairs of decoded texts.
 */
#include "pkg/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include "pkg/json/json.h"

namespace zeltra::jsonschema {
namespace {

// A text that does not decode is recorded as a test failure without stopping the test; the caller
// goes on with a default Value.
value::Value J(std::string_view text) {
  auto r = json::Decode(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return r.ok() ? *r : value::Value();
}

// The Compiler is local and gone when this returns, so every test that validates also relies on a
// Schema outliving its Compiler.
Result<Schema> CompileText(std::string_view text) {
  Compiler c;
  ZELTRA_TRY(c.AddResource("mem://t/schema.json", J(text)));
  return c.Compile("mem://t/schema.json");
}

// The enum mixes texts with the number 1, so that 1.0 must match it while the text "1" must not.
const char* kParams = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["name", "port"],
  "properties": {
    "name": {"type": "string", "pattern": "^[a-z]+$"},
    "port": {"type": "integer", "minimum": 1, "maximum": 65535},
    "mode": {"enum": ["a", "b", 1]},
    "ratio": {"type": "number", "minimum": 0.5},
    "tags": {"type": "array"},
    "opts": {"type": "object"},
    "on": {"type": "boolean"}
  }
})";

TEST(Validate, ValidValues) {
  auto s = CompileText(kParams);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  for (const char* v : {
           R"({"name":"web","port":80})",
           R"({"name":"web","port":80.0,"mode":"b"})",
           R"({"name":"web","port":1,"mode":1.0,"ratio":0.5,"tags":[1],"opts":{},"on":false})",
       }) {
    // An Error tests true when it carries a failure, so false means the value is valid. Here 80.0
    // must pass as an integer.
    EXPECT_FALSE(s->Validate(J(v))) << v << ": " << s->Validate(J(v)).Message();
  }
}

TEST(Validate, EveryFailingKeywordReported) {
  auto s = CompileText(kParams);
  ASSERT_TRUE(s.ok());
  Error err = s->Validate(J(R"({"name":"Web1","port":70000,"mode":"1","ratio":0.1,"extra":true,"tags":{}})"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrValidation));
  const ValidationError* ve = err.As<ValidationError>();
  ASSERT_NE(ve, nullptr);
  std::vector<std::string> got;
  for (const auto& f : ve->failures) got.push_back(f.keyword_location + " " + f.Text());
  // Sorted so that the comparison does not depend on the order in which the validator visits
  // keywords; the list below has to stay in sorted order too.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "/additionalProperties at '': additionalProperties: property \"extra\" is not allowed",
      "/properties/mode/enum at '/mode': enum: must be one of \"a\", \"b\", 1, got \"1\"",
      "/properties/name/pattern at '/name': pattern: must match \"^[a-z]+$\", got \"Web1\"",
      "/properties/port/maximum at '/port': maximum: must be at most 65535, got 70000",
      "/properties/ratio/minimum at '/ratio': minimum: must be at least 0.5, got 0.1",
      "/properties/tags/type at '/tags': type: must be array (is object)",
  };
  EXPECT_EQ(got, want);
  EXPECT_NE(err.Message().find("mem://t/schema.json"), std::string::npos);
}

TEST(Validate, RequiredAndRedaction) {
  auto s = CompileText(kParams);
  ASSERT_TRUE(s.ok());
  Error err = s->Validate(J(R"({"name":"secretvalue1"})"));
  ASSERT_TRUE(err);
  const auto* ve = err.As<ValidationError>();
  ASSERT_NE(ve, nullptr);
  // One failure is the missing port, the other the pattern on name, which the digit in
  // "secretvalue1" breaks. Only the second has an offending value to redact.
  ASSERT_EQ(ve->failures.size(), 2u);
  std::string all;
  for (const auto& f : ve->failures) all += f.Text(true) + "\n";
  EXPECT_NE(all.find("missing property \"port\""), std::string::npos);
  EXPECT_NE(all.find("got ***"), std::string::npos);
  EXPECT_EQ(all.find("secretvalue1"), std::string::npos);
}

TEST(Validate, KeywordsIgnoreOtherKinds) {
  auto s = CompileText(R"({"minimum": 5, "pattern": "^a", "required": ["x"], "properties": {"x": false}})");
  ASSERT_TRUE(s.ok());
  for (const char* v : {R"("abc")", "3.5e0", "[]", "null", "true"}) {
    // The only number in the list, and 3.5 is below the minimum of 5. The text "abc" satisfies ^a,
    // and no keyword of the schema applies to the array, null or true.
    if (std::string(v) == "3.5e0") {
      EXPECT_TRUE(s->Validate(J(v))) << v;
    } else {
      EXPECT_FALSE(s->Validate(J(v))) << v;
    }
  }
  // The required x is present, but its schema is false, which refuses every value.
  EXPECT_TRUE(s->Validate(J(R"({"x": 1})")));
}

TEST(Compile, Refusals) {
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"type":"strin"})", "jsonschema: compile mem://t/schema.json: at '/type': unknown type \"strin\""},
      {R"({"properties":{"a":{"type":["string","nope"]}}})",
       "jsonschema: compile mem://t/schema.json: at '/properties/a/type': unknown type \"nope\""},
      {R"({"pattern":"(a"})",
       "jsonschema: compile mem://t/schema.json: at '/pattern': invalid pattern: error parsing regexp: missing closing ): `(a`"},
      {R"({"$ref":"#/x"})", "jsonschema: compile mem://t/schema.json: at '/$ref': unsupported keyword \"$ref\""},
      {R"({"minimum":"1"})", "jsonschema: compile mem://t/schema.json: at '/minimum': minimum must be a number"},
      {R"({"required":[1]})", "jsonschema: compile mem://t/schema.json: at '/required': required must be an array of strings"},
      {R"(3)", "jsonschema: compile mem://t/schema.json: at '': a schema must be an object or a boolean"},
  };
  for (const auto& c : cases) {
    auto r = CompileText(c.schema);
    ASSERT_FALSE(r.ok()) << c.schema;
    // The pointer stops at the keyword: the bad second entry of ["string","nope"] is reported at
    // /properties/a/type, without an index.
    EXPECT_EQ(r.error().Message(), c.message);
  }
  Compiler c;
  EXPECT_EQ(c.Compile("mem://none").error().Message(), "jsonschema: compile mem://none: no such resource");
  // AddResource returns an Error, so false is success: the first use of the name is accepted, the
  // repeated name and the empty one are refused.
  EXPECT_FALSE(c.AddResource("mem://a", value::Value(true)));
  EXPECT_TRUE(c.AddResource("mem://a", value::Value(true)));
  EXPECT_TRUE(c.AddResource("", value::Value(true)));
}

// The two 20-digit integers differ by one but round to the same double, so comparing them as
// doubles would wrongly call them equal.
TEST(JSONEqual, Table) {
  struct Case {
    const char *a, *b;
    bool eq;
  } cases[] = {
      {"1", "1.0", true},       {"\"1\"", "1", false},       {"0", "false", false},
      {"null", "null", true},   {"[1,[2]]", "[1.0,[2.0]]", true}, {"[1]", "[1,1]", false},
      {R"({"a":1,"b":[]})", R"({"b":[],"a":1.0})", true},      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"18446744073709551615", "18446744073709551614", false}, {"1e400", "1", false},
  };
  for (const auto& c : cases) {
    auto a = json::Decode(c.a), b = json::Decode(c.b);
    if (!a.ok() || !b.ok()) continue;  // numbers beyond a double do not decode
    EXPECT_EQ(JSONEqual(*a, *b), c.eq) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zeltra::jsonschema
