/*
 * The tests write YAML manifests into temporary directories and pass them through Load, which
 * finds the file, decodes it strictly and validates it in one call. The later tests build Manifest
 * values in memory, so they reach ResolveParams without that validation. ResolveParams converts
 * the raw texts to typed values, adds defaults and checks the result against a schema, and the
 * error message shows which of these stages refused the input. Much of the suite compares messages
 * literally, so rewording an error means changing the expected text here too.
 */
#include "internal/dorozaraz/manifest.h"

#include <sys/stat.h>

#include <cmath>

#include <gtest/gtest.h>

#include "pkg/jsonschema/jsonschema.h"
#include "tests/support/tempdir.h"

namespace zeltra::dorozaraz {
namespace {

// Ends with a newline and holds complete top-level sections, so a test can append another section
// as plain text and still have well-formed YAML.
const char* kValid = R"(metadata:
  name: web
  version: 1.0.0
entrypoints:
  default: apply.yaml
)";

// A directory is searched for dorozaraz.yaml, while a path to a file is read under whatever name
// it has. SourcePath is the containing directory in both cases.
TEST(Load, DirectoryOrFile) {
  testsupport::TempDir tmp;
  tmp.WriteFile("web/dorozaraz.yaml", kValid);
  tmp.WriteFile("web/other.yaml", kValid);
  auto a = Load(tmp.Join("web"));
  // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->SourcePath, tmp.Join("web"));
  EXPECT_EQ(a->Metadata.Name, "web");
  auto b = Load(tmp.Join("web/other.yaml"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->SourcePath, tmp.Join("web"));
}

TEST(Load, Failures) {
  testsupport::TempDir tmp;
  tmp.MakeDir("empty");
  tmp.WriteFile("blank/dorozaraz.yaml", "");
  // The misspelt key sits inside a parameter and the unknown one in the next fixture at the top
  // level, so strict decoding is checked at both depths.
  tmp.WriteFile("typo/dorozaraz.yaml", std::string(kValid) + "parameters:\n  port:\n    typ: integer\n");
  tmp.WriteFile("hook/dorozaraz.yaml", std::string(kValid) + "hook: {}\n");

  auto r = Load(tmp.Join("empty"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrManifestNotFound));
  // For an existing directory the message names the file that was expected in it.
  EXPECT_EQ(r.error().Message(), "dorozaraz: manifest not found: " + tmp.Join("empty/dorozaraz.yaml"));

  r = Load(tmp.Join("nowhere"));
  // A path that does not exist is reported as given, without dorozaraz.yaml added, because it is
  // not known to be a directory.
  EXPECT_EQ(r.error().Message(), "dorozaraz: manifest not found: " + tmp.Join("nowhere"));

  r = Load(tmp.Join("blank"));
  // An empty file stops at decoding with EOF and does not go on to produce a list of missing
  // fields.
  EXPECT_EQ(r.error().Message(), "dorozaraz: decode " + tmp.Join("blank/dorozaraz.yaml") + ": EOF");

  r = Load(tmp.Join("typo"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("field typ not found in type dorozaraz.ParamSpec"), std::string::npos)
      << r.error().Message();
  r = Load(tmp.Join("hook"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("field hook not found in type dorozaraz.Manifest"), std::string::npos);
}

// Validates a manifest given as YAML after the fixed head.
Error ValidateText(const std::string& body) {
  // The body is written as the whole file, so a caller that needs valid metadata and entrypoints
  // must include them in the text.
  testsupport::TempDir tmp;
  tmp.WriteFile("b/dorozaraz.yaml", body);
  auto r = Load(tmp.Join("b"));
  // The loaded manifest is dropped. A default Error tests as false, which is how callers recognise
  // a valid manifest.
  return r.ok() ? Error() : r.error();
}

// Opening a FIFO for reading normally waits until a writer appears. No writer exists here, so a
// Load that opened it that way would hang the test instead of failing it.
TEST(Load, SpecialFilesRefusedWithoutBlocking) {
  testsupport::TempDir tmp;
  tmp.MakeDir("fifo");
  ASSERT_EQ(::mkfifo(tmp.Join("fifo/dorozaraz.yaml").c_str(), 0600), 0);
  auto r = Load(tmp.Join("fifo"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "dorozaraz: open manifest: open " + tmp.Join("fifo/dorozaraz.yaml") + ": not a regular file");
  // The device is passed as a direct file path, so the check must cover that route as well as a
  // file found in a directory. It would otherwise read as an empty file.
  r = Load("/dev/null");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dorozaraz: open manifest: open /dev/null: not a regular file");
}

// All problems are reported together, one per line, and the prefix appears once, before the first.
// The name in parentheses is the manifest's own, even when that name is one of the problems.
TEST(Validate, WholeMessage) {
  Error err = ValidateText("metadata:\n  name: Web\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInvalidManifest));
  EXPECT_EQ(err.Message(),
            "dorozaraz: invalid manifest (Web): metadata.name \"Web\" must match ^[a-z][a-z0-9-]*$\n"
            "metadata.version is required\n"
            "entrypoints.default is required");
}

TEST(Validate, ProblemTable) {
  // Valid by itself, so each problem a case reports comes from its extra text.
  const std::string head = "metadata:\n  name: web\n  version: 1.0.0\nentrypoints:\n  default: a.yaml\n";
  struct Case {
    std::string name, extra;
    // The strings are full lines, not fragments. A misspelt type gives two, one from the parameter
    // check and one from the schema compiler, whereas an absent type gives just the first.
    std::vector<std::string> problems;  // each must appear, and nothing else
  } cases[] = {
      {"version 1 is valid", "", {}},
      {"misspelt type", "parameters:\n  p:\n    type: strin\n",
       {"parameter \"p\": type \"strin\" is not one of string|integer|number|boolean|array|object",
        "parameters: schema does not compile: jsonschema: compile mem://zeltrane/dorozaraz/params.json: at "
        "'/properties/p/type': unknown type \"strin\""}},
      {"missing type", "parameters:\n  p: {description: x}\n",
       {"parameter \"p\": type \"\" is not one of string|integer|number|boolean|array|object"}},
      {"bad source", "parameters:\n  p: {type: string, source: vault, sensitive: true}\n",
       {"parameter \"p\": source \"vault\" must be empty or \"secret\""}},
      {"secret needs sensitive", "parameters:\n  p: {type: string, source: secret}\n",
       {"parameter \"p\": source: secret requires sensitive: true"}},
      {"secret and sensitive", "parameters:\n  p: {type: string, source: secret, sensitive: true}\n", {}},
      {"min above max", "parameters:\n  p: {type: number, min: 1000000, max: 1}\n",
       {"parameter \"p\": min (1e+06) > max (1)"}},
      {"min alone", "parameters:\n  p: {type: number, min: 5}\n", {}},
      {"bad pattern", "parameters:\n  p: {type: string, pattern: '(a'}\n",
       {"parameters: schema does not compile: jsonschema: compile mem://zeltrane/dorozaraz/params.json: at "
        "'/properties/p/pattern': invalid pattern: error parsing regexp: missing closing ): `(a`"}},
      {"deps", "dependencies:\n  requires: [web, '', '', db, db, Bad]\n  requires_before: [db]\n",
       {"dependencies.requires: \"web\" depends on itself", "dependencies.requires contains an empty name",
        "dependencies.requires contains an empty name", "dependencies.requires: \"db\" listed more than once",
        "dependencies.requires: \"Bad\" must match ^[a-z][a-z0-9-]*$"}},
      {"hooks", "hooks:\n  pre_apply: [a.yaml, '']\n", {"hooks.pre_apply[1] is an empty runbook name"}},
      {"min zeltrane version", "compatibility:\n  min_zeltrane_version: one\n",
       {"compatibility.min_zeltrane_version \"one\" is not valid semver: invalid semantic version"}},
  };
  for (const auto& c : cases) {
    std::string text = head + c.extra;
    // The head already has a metadata section, so this case replaces the text instead of adding to
    // it. The quotes make the version a YAML string and not the number 1.
    if (c.name == "version 1 is valid") text = "metadata:\n  name: web\n  version: '1'\nentrypoints:\n  default: a\n";
    Error err = ValidateText(text);
    if (c.problems.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    // A failed ASSERT leaves the whole test, so the cases after it do not run.
    ASSERT_TRUE(err) << c.name;
    std::string msg = err.Message();
    std::string prefix = "dorozaraz: invalid manifest (web): ";
    ASSERT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    std::vector<std::string> lines;
    // Splits the rest at newlines. Two newlines give three entries, and a trailing newline would
    // give an extra empty entry and fail the comparison.
    std::string rest = msg.substr(prefix.size());
    size_t start = 0;
    while (true) {
      size_t nl = rest.find('\n', start);
      lines.push_back(rest.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Sorting copies of both lists makes the order irrelevant but keeps duplicates. The "deps"
    // case depends on that: its two empty names must produce two identical lines.
    auto want = c.problems;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << c.name;
  }
}

// None of these parameters is required or has a default, so a test can supply a single one and
// leave out the rest.
Manifest ParamManifest() {
  Manifest m;
  m.Metadata.Name = "web";
  m.Metadata.Version = "1.0.0";
  m.Entrypoints.Default = "a.yaml";
  m.Parameters["port"] = ParamSpec{.Type = "integer", .Min = 1, .Max = 10};
  m.Parameters["ratio"] = ParamSpec{.Type = "number"};
  m.Parameters["on"] = ParamSpec{.Type = "boolean"};
  // The minimum of 100 is set on a string on purpose: "abc" must still pass, which shows that
  // numeric limits do not apply to text.
  m.Parameters["name"] = ParamSpec{.Type = "string", .Min = 100, .Pattern = "^[a-z]+$"};
  m.Parameters["list"] = ParamSpec{.Type = "array"};
  m.Parameters["mode"] = ParamSpec{.Type = "string", .Enum = {value::Value("a"), value::Value("b")}};
  m.Parameters["token"] = ParamSpec{.Type = "string", .Sensitive = true, .Source = "secret", .Pattern = "^t"};
  // Sensitive but not from a secret source, so its text is converted like any other and must be
  // masked when conversion fails.
  m.Parameters["pin"] = ParamSpec{.Type = "integer", .Sensitive = true};
  return m;
}

// Conversion reads integers as decimal, so "08" is 8 and not a malformed octal number, and a
// leading plus sign is accepted.
TEST(ResolveParams, Coercion) {
  Manifest m = ParamManifest();
  struct Case {
    std::string name, text;
    value::Value want;
  } ok[] = {
      {"port", "08", value::Value(8)},       {"port", "+3", value::Value(3)},
      {"ratio", "1e3", value::Value(1000.0)}, {"on", "True", value::Value(true)},
      {"on", "0", value::Value(false)},       {"name", "abc", value::Value("abc")},
      {"list", "[1,\"x\"]", value::Value(value::List{value::Value(1.0), value::Value("x")})},
  };
  for (const auto& c : ok) {
    auto r = m.ResolveParams({{c.name, c.text}});
    ASSERT_TRUE(r.ok()) << c.name << "=" << c.text << ": " << r.error().Message();
    EXPECT_TRUE(r->Values.at(c.name) == c.want) << c.name << "=" << c.text;
  }
  // These texts fail before the schema is consulted. The twenty nines exceed a signed 64-bit
  // integer and 1e400 exceeds a double, so both are refused instead of being clamped. "1.0" is
  // refused for an integer although its value is whole.
  struct Bad {
    std::string name, text, message;
  } bad[] = {
      {"port", "abc", "dorozaraz: parameter coercion failed: parameter \"port\": \"abc\" is not an integer"},
      {"port", "1.0", "dorozaraz: parameter coercion failed: parameter \"port\": \"1.0\" is not an integer"},
      {"port", "99999999999999999999", "dorozaraz: parameter coercion failed: parameter \"port\": \"99999999999999999999\" is not an integer"},
      {"ratio", "1e400", "dorozaraz: parameter coercion failed: parameter \"ratio\": \"1e400\" is not a number"},
      {"ratio", "0x10", "dorozaraz: parameter coercion failed: parameter \"ratio\": \"0x10\" is not a number"},
      {"on", "yes", "dorozaraz: parameter coercion failed: parameter \"on\": \"yes\" is not a boolean"},
      {"list", "a,b", "dorozaraz: parameter coercion failed: parameter \"list\": \"a,b\" is not valid JSON array"},
      {"pin", "12a", "dorozaraz: parameter coercion failed: parameter \"pin\": \"***\" is not an integer"},
  };
  for (const auto& c : bad) {
    auto r = m.ResolveParams({{c.name, c.text}});
    ASSERT_FALSE(r.ok()) << c.name << "=" << c.text;
    EXPECT_TRUE(r.error().Is(ErrParamCoercion));
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Calls the conversion directly to reach its branch for a type name outside the supported set.
  EXPECT_EQ(coerce("x", "float", "1").error().Message(),
            "dorozaraz: parameter coercion failed: parameter \"x\": unsupported type \"float\"");
}

// These texts do convert to numbers, but JSON has no form for them, so the failure comes from the
// encoding step. The rfind call with position 0 tests for a prefix.
TEST(ResolveParams, SpecialNumbersCannotBeEncoded) {
  Manifest m = ParamManifest();
  for (const char* t : {"NaN", "Inf", "-inf"}) {
    auto r = m.ResolveParams({{"ratio", t}});
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().Message().rfind("dorozaraz: encode params: ", 0), 0u) << r.error().Message();
  }
}

// Every value here converts, so a failure belongs to the schema. The object given for "list" shows
// the division: conversion needs valid JSON, and the schema then insists on an array. Likewise
// "11" becomes an integer before the maximum of 10 refuses it.
TEST(ResolveParams, SchemaValidation) {
  Manifest m = ParamManifest();
  struct Case {
    std::map<std::string, std::string> raw;
    std::string fragment;  // expected in the report; empty: passes
  } cases[] = {
      {{{"name", "123"}}, "pattern"},          // a string stays a string; minimum has no effect on it
      {{{"name", "abc"}}, ""},
      {{{"list", "{\"a\":1}"}}, "at '/list': type: must be array (is object)"},
      {{{"mode", "c"}}, "at '/mode': enum: must be one of \"a\", \"b\", got \"c\""},
      {{{"port", "11"}}, "at '/port': maximum: must be at most 10, got 11"},
      {{{"token", "tok-abc"}}, ""},
      {{{"token", "hunter2"}}, "at '/token': pattern: must match \"^t\", got ***"},
  };
  for (const auto& c : cases) {
    auto r = m.ResolveParams(c.raw);
    if (c.fragment.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.fragment;
    EXPECT_TRUE(r.error().Is(ErrParamValidation));
    EXPECT_NE(r.error().Message().find(c.fragment), std::string::npos) << r.error().Message();
    // The rejected token must not appear anywhere in the report, not just be masked in the
    // fragment checked above.
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
  }
  // A name the manifest does not declare gets its own message, without a schema path.
  auto unknown = m.ResolveParams({{"nope", "1"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "dorozaraz: unknown parameter: \"nope\"");
}

TEST(ResolveParams, DefaultsRequiredAndSecrets) {
  Manifest m;
  // The default is the text "8080" for an integer parameter. Raw input of that text would be
  // converted, but a default goes to the schema as it stands.
  m.Parameters["port"] = ParamSpec{.Type = "integer", .Default = value::Value("8080")};
  auto r = m.ResolveParams({});
  ASSERT_FALSE(r.ok());  // defaults are not converted
  EXPECT_NE(r.error().Message().find("at '/port': type: must be integer (is string)"), std::string::npos);

  Manifest n;
  n.Parameters["a"] = ParamSpec{.Type = "string", .Default = value::Value("x"), .Required = true};
  n.Parameters["b"] = ParamSpec{.Type = "string", .Required = true};
  n.Parameters["s"] = ParamSpec{.Type = "string", .Sensitive = true, .Source = "secret"};
  n.Parameters["k"] = ParamSpec{.Type = "string", .Sensitive = true};
  r = n.ResolveParams({});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("missing property \"b\""), std::string::npos);
  // "a" is required too, but its default satisfies the requirement, so only "b" may be named as
  // missing.
  EXPECT_EQ(r.error().Message().find("\"a\""), std::string::npos);
  r = n.ResolveParams({{"b", "y"}, {"k", "pw"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A parameter with a secret source is listed by name and gets no entry in Values. The three
  // values are the default for "a" and the supplied "b" and "k".
  EXPECT_EQ(r->Secret, std::vector<std::string>{"s"});
  EXPECT_EQ(r->Values.size(), 3u);
  EXPECT_EQ(r->Values.count("s"), 0u);
  // Redacted takes the manifest because the sensitive flags are stored there. It returns a
  // separate map, so the real value of "k" is still in Values afterwards.
  value::Map red = r->Redacted(n);
  EXPECT_EQ(red.at("k").as_string(), "***");
  EXPECT_EQ(red.at("a").as_string(), "x");
  EXPECT_EQ(red.count("s"), 0u);
  EXPECT_EQ(r->Values.at("k").as_string(), "pw");

  Manifest none;
  auto e = none.ResolveParams({});
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Values.empty());
  EXPECT_TRUE(e->Secret.empty());
}

TEST(JoinBlueprintPath, StaysInside) {
  EXPECT_EQ(*JoinBlueprintPath("/b", "hooks/a.yaml"), "/b/hooks/a.yaml");
  // Parent steps are resolved before the check, so a path may contain ".." as long as the result
  // stays below the base directory.
  EXPECT_EQ(*JoinBlueprintPath("/b", "x/../a.yaml"), "/b/a.yaml");
  EXPECT_EQ(JoinBlueprintPath("/b", "/etc/passwd").error().Message(),
            "dorozaraz: path \"/etc/passwd\" must be relative to the blueprint directory");
  EXPECT_EQ(JoinBlueprintPath("/b", "../etc/passwd").error().Message(),
            "dorozaraz: path \"../etc/passwd\" leaves the blueprint directory");
}

}  // namespace
}  // namespace zeltra::dorozaraz
