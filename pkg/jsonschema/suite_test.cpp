// Runs the published JSON Schema test cases for the keywords this
// validator implements. Groups whose schema uses any other keyword are
// skipped; the rest must all pass.
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/jsonschema/jsonschema.h"

namespace zeltra::jsonschema {
namespace {

const char* kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// Every keyword of the schema (and its sub-schemas) is one we implement.
bool Covered(const value::Value& s) {
  // A boolean schema has no keywords, so there is nothing to look up.
  if (s.is_bool()) return true;
  if (!s.is_map()) return false;
  for (const auto& [k, v] : s.as_map()) {
    if (!IsKnownKeyword(k)) return false;
    // The keys under properties are property names, not keywords, so only their values are
    // checked, each as a schema of its own.
    if (k == "properties") {
      for (const auto& [_, sub] : v.as_map()) {
        if (!Covered(sub)) return false;
      }
    } else if (k == "additionalProperties" && !Covered(v)) {
      return false;
    }
  }
  // Values of the other known keywords, such as the items of enum, are plain data and are not
  // descended into. An empty object is covered.
  return true;
}

class Suite : public ::testing::TestWithParam<const char*> {};

TEST_P(Suite, File) {
  std::string path = std::string(kSuiteDir) + "/" + GetParam() + ".json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not installed (json-schema-test-suite)";
  auto text = fsutil::ReadFile(path);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto groups = json::Decode(*text);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  // Counts the cases validated, not the groups, so that a file whose groups were all skipped
  // cannot pass unnoticed.
  int run = 0;
  for (size_t gi = 0; gi < groups->as_list().size(); ++gi) {
    const value::Value& g = groups->as_list()[gi];
    const value::Value& schema = *g.find("schema");
    if (!Covered(schema)) continue;
    Compiler c;
    ASSERT_FALSE(c.AddResource("mem://suite/" + std::to_string(gi), schema));
    auto compiled = c.Compile("mem://suite/" + std::to_string(gi));
    // Covered and Compile must agree on the keywords: a group that passes the first but is refused
    // by the second ends the test for this file.
    ASSERT_TRUE(compiled.ok()) << g.find("description")->as_string() << ": " << compiled.error().Message();
    for (const value::Value& t : g.find("tests")->as_list()) {
      bool want = t.find("valid")->as_bool();
      Error err = compiled->Validate(*t.find("data"));
      // No error means valid, hence the negation. A mismatch is recorded and the remaining cases
      // still run.
      EXPECT_EQ(!err, want) << g.find("description")->as_string() << " / " << t.find("description")->as_string()
                            << (err ? ": " + err.Message() : "");
      ++run;
    }
  }
  EXPECT_GT(run, 0) << "no group of " << path << " was covered";
}

// Each name is both a keyword and the base name of the file that File opens.
INSTANTIATE_TEST_SUITE_P(Draft7, Suite,
                         ::testing::Values("type", "properties", "additionalProperties", "required", "enum",
                                           "minimum", "maximum", "pattern"));

}  // namespace
}  // namespace zeltra::jsonschema
