/*
 * Drives the Rego compiler and evaluator through Prepare and Eval and compares what comes back,
 * mostly the JSON of one value or the exact error text, with literals. Tables of cases feed
 * parameterized suites by way of RunRego; later tests call Prepare directly because they need
 * options, a context, a thread with a chosen stack or the identity of an error. Stack and memory
 * limits are tested from both sides, with work that must be refused and work that must still
 * succeed. The last fixture runs the rego-eval program on files in a temporary directory.
 */
#include "pkg/rego/rego.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <pthread.h>

#include "pkg/json/json.h"
#include "pkg/rego/internal.h"
#include "pkg/stackguard/stackguard.h"
#include "tests/support/program.h"

namespace zeltra::rego {
namespace {

using ::testing::HasSubstr;

// Evaluates `query` over one module and returns the JSON of the first
// expression of the first result, "undefined" for no result, or the error.
std::string RunRego(const std::string& module, const std::string& query, const std::string& input = "{}") {
  std::vector<ModuleSource> mods;
  // An empty module text means no module at all, not an empty file, which would fail for want of a
  // package line. The built-in cases use this to evaluate a bare query.
  if (!module.empty()) mods.push_back({"test.rego", module});
  auto q = Prepare(query, mods);
  if (!q.ok()) return "error: " + q.error().Message();
  auto in = FromJSON(input);
  // A failure here is a mistake in the case's input text, so it gets a wording of its own that
  // cannot be taken for an evaluation error.
  if (!in.ok()) return "bad input";
  auto rs = q->Eval(*in);
  if (!rs.ok()) return "error: " + rs.error().Message();
  // An undefined query is a successful evaluation with no rows, not an error. A query for a rule
  // whose value is false still gives a row, so `data.t.a` with a false default yields "false",
  // while the failing comparison `1 > 2` yields "undefined".
  if (rs->empty()) return "undefined";
  // Looks at one value and drops other rows and bindings, so a case with several solutions has to
  // gather them in a set or an array. For the query `x := 1 + 1` this is the value of the
  // expression, true, and not the 2 bound to x.
  auto j = ToJSON((*rs)[0].expressions[0]);
  return j.ok() ? *j : "error: " + j.error().Message();
}

// Two lines that go before a case's rules. Rules may begin with imports of their own, since they
// follow directly on the import here.
const char* kHead = "package t\nimport rego.v1\n";

// One row for LanguageTest or BuiltinTest. The members are plain pointers to string literals, so
// gtest can copy rows into its parameter list and print them after the table's initialization
// without any ownership concerns.
struct Case {
  // Becomes part of the gtest test name, so it has to be unique within its suite and made of
  // letters, digits and underscores.
  const char* name;
  const char* rules;  // after the package line
  const char* query;
  const char* input;
  // Compared as text with RunRego's result: compact JSON, the word undefined, or a text starting
  // with "error: ". JSON has no sets, so a set is written here as an array in value order.
  const char* want;
};

class LanguageTest : public ::testing::TestWithParam<Case> {};

TEST_P(LanguageTest, Evaluates) {
  const Case& c = GetParam();
  // Empty rules skip kHead as well; otherwise the module would hold a package with no rules
  // instead of being absent. Failures print the rules so that a broken case can be read without
  // looking it up.
  std::string module = c.rules[0] ? std::string(kHead) + c.rules : "";
  EXPECT_EQ(RunRego(module, c.query, c.input), c.want) << c.rules;
}

// Sets print sorted and without duplicates: input [3,1,1] plus "z" gives [1,3,"z"]. Division keeps
// fractions, so 7 / 2 is 3.5, while 6 / 3 prints as the whole number 2. The ordering case shows
// the order of types as null, boolean, number, string, array, object, set, which is why the last
// item [1] there is the set {1} and not the array. Failed built-in calls such as to_number("x") or
// 1 / 0 make the rule undefined rather than failing the evaluation.
const Case kLanguage[] = {
    // rules of every kind
    {"default_used", "default allow := false\nallow if input.x == 1", "data.t.allow", "{\"x\":2}", "false"},
    {"complete_true", "default allow := false\nallow if input.x == 1", "data.t.allow", "{\"x\":1}", "true"},
    {"undefined_rule", "p if input.x == 1", "data.t.p", "{}", "undefined"},
    {"value_rule", "p := 7", "data.t.p", "{}", "7"},
    {"incremental", "p if input.x == 1\np if input.y == 1", "data.t.p", "{\"y\":1}", "true"},
    {"partial_set", "s contains x if some x in input.a\ns contains \"z\"", "data.t.s", "{\"a\":[3,1,1]}", "[1,3,\"z\"]"},
    {"partial_object", "o[k] := v if some k, v in input.m", "data.t.o", "{\"m\":{\"a\":1,\"b\":2}}", "{\"a\":1,\"b\":2}"},
    {"function_multi_def", "f(x) := \"neg\" if x < 0\nf(x) := \"pos\" if x > 0\nf(0) := \"zero\"", "[data.t.f(-1), data.t.f(0), data.t.f(5)]", "{}", "[\"neg\",\"zero\",\"pos\"]"},
    {"function_true_body", "big(x) if x > 10", "data.t.big(11)", "{}", "true"},
    {"function_undefined", "big(x) if x > 10", "data.t.big(1)", "{}", "undefined"},
    {"function_destructure", "first([a, _]) := a", "data.t.first([4, 5])", "{}", "4"},
    {"else_chain", "grade := \"a\" if input.s > 90 else := \"b\" if input.s > 80 else := \"c\"", "data.t.grade", "{\"s\":85}", "\"b\""},
    {"else_last", "grade := \"a\" if input.s > 90 else := \"b\" if input.s > 80 else := \"c\"", "data.t.grade", "{\"s\":1}", "\"c\""},
    {"function_else", "f(x) := 1 if x == \"a\" else := 2", "[data.t.f(\"a\"), data.t.f(\"b\")]", "{}", "[1,2]"},
    {"package_document", "a := 1\nb contains 2\nf(x) := x", "data.t", "{}", "{\"a\":1,\"b\":[2]}"},
    {"other_package_undefined", "a := 1", "data.other", "{}", "undefined"},
    {"false_query_value", "default a := false", "data.t.a", "{}", "false"},
    {"false_call_in_query", "", "1 > 2", "{}", "undefined"},
    {"rule_refs_rule", "a := 2\nb := a * 3", "data.t.b", "{}", "6"},
    // expressions
    {"not_undefined", "p if not input.missing", "data.t.p", "{}", "true"},
    {"not_false", "p if not input.f", "data.t.p", "{\"f\":false}", "true"},
    {"not_true", "p if not input.f", "data.t.p", "{\"f\":true}", "undefined"},
    {"false_is_failure", "p if input.f", "data.t.p", "{\"f\":false}", "undefined"},
    {"some_in_key_value", "p contains k if { some k, v in input.m; v > 1 }", "data.t.p", "{\"m\":{\"a\":1,\"b\":2}}", "[\"b\"]"},
    {"in_operator", "p if \"b\" in input.a", "data.t.p", "{\"a\":[\"a\",\"b\"]}", "true"},
    {"in_object_values", "p if 2 in {\"x\": 2}", "data.t.p", "{}", "true"},
    {"every_true", "p if every x in input.a { x > 0 }", "data.t.p", "{\"a\":[1,2]}", "true"},
    {"every_false", "p if every x in input.a { x > 1 }", "data.t.p", "{\"a\":[1,2]}", "undefined"},
    {"every_empty", "p if every x in [] { x > 1 }", "data.t.p", "{}", "true"},
    {"every_key_value", "p if every k, v in {\"a\": \"a\"} { k == v }", "data.t.p", "{}", "true"},
    {"assign_destructure", "p := y if [_, y] := [1, 2]", "data.t.p", "{}", "2"},
    {"unify_object", "p := x if { {\"a\": x} = input }", "data.t.p", "{\"a\":9}", "9"},
    {"unify_both_sides", "p := [x, y] if [x, 2] = [1, y]", "data.t.p", "{}", "[1,2]"},
    {"ref_iteration", "p contains i if input.a[i] == \"x\"", "data.t.p", "{\"a\":[\"x\",\"y\",\"x\"]}", "[0,2]"},
    {"reorder_for_safety", "p := x if { x > 1; x := input.n }", "data.t.p", "{\"n\":3}", "3"},
    {"wildcard", "p if input.a[_] == 2", "data.t.p", "{\"a\":[1,2]}", "true"},
    {"array_compr", "p := [x * 2 | some x in input.a]", "data.t.p", "{\"a\":[1,2]}", "[2,4]"},
    {"set_compr", "p := {x | some x in input.a}", "data.t.p", "{\"a\":[2,1,2]}", "[1,2]"},
    {"object_compr", "p := {k: v | some k, v in input.m; v > 1}", "data.t.p", "{\"m\":{\"a\":1,\"b\":2}}", "{\"b\":2}"},
    {"compr_closure", "p := [y | some y in input.a; y > n] if n := 1", "data.t.p", "{\"a\":[1,2,3]}", "[2,3]"},
    {"arith", "p := [1 + 2 * 3, 7 / 2, 6 / 3, 7 % 3, -2 - 1]", "data.t.p", "{}", "[7,3.5,2,1,-3]"},
    {"int_float_equal", "p if 1 == 1.0", "data.t.p", "{}", "true"},
    {"set_ops", "p := [({1, 2} | {3}), {1, 2} & {2, 3}, {1, 2} - {1}]", "data.t.p", "{}", "[[1,2,3],[2],[2]]"},
    {"ordering", "p := sort([{1}, {\"a\": 1}, [1], \"s\", 2, true, null])", "data.t.p", "{}", "[null,true,2,\"s\",[1],{\"a\":1},[1]]"},
    {"comparison_across_types", "p if null < false", "data.t.p", "{}", "true"},
    {"raw_string", "p := `a\\nb`", "data.t.p", "{}", "\"a\\\\nb\""},
    {"string_escapes", "p := \"\\u00e9\\t\"", "data.t.p", "{}", "\"é\\t\""},
    {"set_literal", "p := {3, 1, 1}", "count(data.t.p)", "{}", "2"},
    {"empty_set", "p := set()", "data.t.p", "{}", "[]"},
    {"object_non_string_keys", "p := {1: \"a\"}[1]", "data.t.p", "{}", "\"a\""},
    {"import_alias", "import input.resource as r\np := r.kind", "data.t.p", "{\"resource\":{\"kind\":\"job\"}}", "\"job\""},
    {"import_future_keywords", "import future.keywords.in\np if 1 in [1]", "data.t.p", "{}", "true"},
    {"if_single_expression", "p := 1 if input.x", "data.t.p", "{\"x\":true}", "1"},
    {"multiline_expression", "p := x if {\n x := 1 +\n 2\n}", "data.t.p", "{}", "3"},
    {"semicolons", "p if { input.a == 1; input.b == 2 }", "data.t.p", "{\"a\":1,\"b\":2}", "true"},
    {"builtin_error_undefined", "p := to_number(\"x\")", "data.t.p", "{}", "undefined"},
    {"div_zero_undefined", "p := 1 / 0", "data.t.p", "{}", "undefined"},
    {"type_error_undefined", "p := 1 + \"a\"", "data.t.p", "{}", "undefined"},
    {"call_output_arg", "p := n if count([1, 2], n)", "data.t.p", "{}", "2"},
    {"query_only", "", "x := 1 + 1", "{}", "true"},
    {"partial_set_membership", "deny contains \"a\" if true\np if deny[\"a\"]", "data.t.p", "{}", "true"},
    {"partial_object_lookup", "o[k] := 1 if some k in [\"x\"]\np := o.x", "data.t.p", "{}", "1"},
    {"not_function", "f(x) if x > 1\np if not f(0)", "data.t.p", "{}", "true"},
    {"function_calls_function", "f(x) := g(x) + 1\ng(x) := x * 10", "data.t.f(2)", "{}", "21"},
    {"every_outer_var", "p if { n := 0; every x in input.a { x > n } }", "data.t.p", "{\"a\":[1]}", "true"},
    {"some_index_value", "p := [i | some i, x in [\"a\", \"b\"]; x == \"b\"]", "data.t.p", "{}", "[1]"},
    {"bound_key_lookup", "p := input.m[k] if k := \"b\"", "data.t.p", "{\"m\":{\"b\":4}}", "4"},
    {"count_of_missing", "p if count(input.a) > 0", "data.t.p", "{}", "undefined"},
    {"compare_two_missing", "p if input.x == input.y", "data.t.p", "{}", "undefined"},
    {"float_literal", "p := [1e3, 2.50, -0.5]", "data.t.p", "{}", "[1000,2.5,-0.5]"},
    {"set_of_objects", "p := {{\"a\": 1}, {\"a\": 1}}", "count(data.t.p)", "{}", "1"},
    {"nested_comprehension", "p := [[y | some y in x] | some x in input.a]", "data.t.p", "{\"a\":[[1],[2,3]]}", "[[1],[2,3]]"},
    {"ref_on_call", "p := object.get({\"a\": {\"b\": 1}}, \"a\", {}).b", "data.t.p", "{}", "1"},
    {"ref_on_literal", "p := [10, 20][1]", "data.t.p", "{}", "20"},
    {"query_comparison", "default allow := false", "data.t.allow == false", "{}", "true"},
    {"else_no_match_default", "default r := 0\nr := 1 if input.x else := 2 if input.y", "data.t.r", "{}", "0"},
    {"default_function", "default f(_) := \"none\"\nf(x) := \"one\" if x == 1", "[data.t.f(1), data.t.f(2)]", "{}", "[\"one\",\"none\"]"},
    {"unify_ref_var", "p contains x if input.a[_] = x", "data.t.p", "{\"a\":[2,1]}", "[1,2]"},
    {"membership_with_key", "p if \"k\", 1 in {\"k\": 1}", "data.t.p", "{}", "true"},
    {"data_package_iteration", "p := 1", "[k | data.t[k]]", "{}", "[\"p\"]"},
    {"not_with_comprehension", "p if not count([x | x := input.a[_]; x > 5]) > 0", "data.t.p", "{\"a\":[1]}", "true"},
    {"input_absent_key", "p := input.resource", "data.t.p", "{\"resource\":null}", "null"},
};

// Naming instances after the case instead of its index lets one case be run with a filter such as
// Rego/LanguageTest.Evaluates/else_chain, and keeps names stable when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Rego, LanguageTest, ::testing::ValuesIn(kLanguage),
                         [](const auto& info) { return std::string(info.param.name); });

// A rule that reads its own package's whole document depends on itself.
TEST(Rego, RuleReadingItsOwnPackageIsRecursive) {
  // Rule p iterates over data.t, and p is itself a member of data.t, so its value would have to
  // exist before it is computed. The reference has a variable key, which means the compiler must
  // count it as depending on the whole package.
  auto q = Prepare("data.t", {{"r.rego", "package t\na := 1\np := {k | data.t[k]}"}});
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.error().Message(), HasSubstr("rego_recursion_error: rule data.t.p is recursive"));
}

// Strings count code points, not bytes: "héllo" has length 5 though é takes two bytes in UTF-8.
// The extreme range runs from -9e18 to 9e18, a distance of 1.8e19 that does not fit in int64, and
// must still give its three values. Adding 1 to the largest int64 moves to floating point and
// prints 9223372036854775808. In the time cases, adding one month to 1 March moves the clock by 31
// days, 2678400 seconds, from 1740821400 to 1743499800.
const Case kBuiltins[] = {
    {"count", "", "[count([1,2]), count({\"a\":1}), count(\"héllo\"), count({1})]", "{}", "[2,1,5,1]"},
    {"sum_product_max_min", "", "[sum([1,2.5]), product({2,3}), max([1,3,2]), min([\"b\",\"a\"])]", "{}", "[3.5,6,3,\"a\"]"},
    {"max_empty", "", "max([])", "{}", "undefined"},
    {"numbers", "", "[abs(-2), ceil(1.2), floor(1.8), round(2.5), numbers.range(3, 1), to_number(\"4.5\")]", "{}", "[2,2,1,3,[3,2,1],4.5]"},
    {"format_int", "", "[format_int(255, 16), format_int(-5, 2), format_int(3.7, 10)]", "{}", "[\"ff\",\"-101\",\"3\"]"},
    {"format_int_out_of_range", "", "format_int(1e30, 10)", "{}", "undefined"},
    {"strings", "", "[concat(\",\", [\"a\",\"b\"]), lower(\"AB\"), upper(\"ab\"), replace(\"aaa\",\"a\",\"b\"), split(\"a.b\",\".\")]", "{}", "[\"a,b\",\"ab\",\"AB\",\"bbb\",[\"a\",\"b\"]]"},
    {"string_tests", "", "[contains(\"abc\",\"b\"), startswith(\"abc\",\"ab\"), endswith(\"abc\",\"bc\"), indexof(\"abc\",\"c\"), indexof(\"abc\",\"z\")]", "{}", "[true,true,true,2,-1]"},
    {"substring_trim", "", "[substring(\"hello\", 1, 3), substring(\"hello\", 2, -1), trim(\"xxaxx\",\"x\"), trim_space(\" a \"), trim_prefix(\"abc\",\"a\"), trim_suffix(\"abc\",\"c\")]", "{}", "[\"ell\",\"llo\",\"a\",\"a\",\"bc\",\"ab\"]"},
    {"strings_family", "", "[strings.reverse(\"abc\"), strings.count(\"aXbX\", \"X\"), strings.replace_n({\"a\":\"1\",\"b\":\"2\"}, \"ab\"), strings.any_prefix_match(\"abc\", [\"x\",\"a\"])]", "{}", "[\"cba\",2,\"12\",true]"},
    {"sprintf", "", "sprintf(\"%s has %d items (%v) %.2f\", [\"x\", 3, [1, \"a\"], 1.5])", "{}", "\"x has 3 items ([1, \\\"a\\\"]) 1.50\""},
    {"sprintf_many_args", "", "sprintf(\"%d%d%d%d%d%d%d%d%d%d\", [0,1,2,3,4,5,6,7,8,9])", "{}", "\"0123456789\""},
    {"sprintf_bad_verb", "", "sprintf(\"%d\", [\"x\"])", "{}", "\"%!d(string=x)\""},
    {"substring_huge_length", "", "substring(\"abc\", 1, 9223372036854775807)", "{}", "\"bc\""},
    {"code_points", "", "[substring(\"héllo\", 1, 3), substring(\"héllo\", 9, 1), substring(\"héllo\", 1, 0), strings.reverse(\"héllo\"), trim(\"éxaéx\", \"éx\"), trim_left(\"ééa\", \"é\"), trim_right(\"aéé\", \"é\"), trim(\"éé\", \"é\")]", "{}", "[\"éll\",\"\",\"\",\"olléh\",\"a\",\"a\",\"a\",\"\"]"},
    {"code_point_splits", "", "[split(\"hé\", \"\"), replace(\"hé\", \"\", \"-\"), indexof_n(\"éaéaéa\", \"a\"), indexof_n(\"aaa\", \"aa\")]", "{}", "[[\"h\",\"é\"],\"-h-é-\",[1,3,5],[0,1]]"},
    {"json_nesting_limit", "", "[json.is_valid(\"[[[\\\"]]]]]]\\\"]]]\"), count(json.unmarshal(\"[\\\"[[[[\\\"]\"))]", "{}", "[true,1]"},
    {"range_extremes", "", "numbers.range_step(-9000000000000000000, 9000000000000000000, 9000000000000000000)", "{}", "[-9000000000000000000,0,9000000000000000000]"},
    {"time_out_of_range_undefined", "", "time.date(1e30)", "{}", "undefined"},
    {"overflow_to_infinity_undefined", "", "1e308 * 10", "{}", "undefined"},
    {"int_overflow_becomes_float", "", "9223372036854775807 + 1", "{}", "9223372036854775808"},
    {"regex", "", "[regex.match(\"^a+$\", \"aaa\"), regex.match(\"b\", \"abc\"), regex.is_valid(\"(\"), regex.is_valid(\"a\")]", "{}", "[true,true,false,true]"},
    {"regex_invalid_undefined", "", "regex.match(\"(\", \"a\")", "{}", "undefined"},
    {"glob", "", "[glob.match(\"*.github.com\", [], \"api.github.com\"), glob.match(\"*.github.com\", [], \"a.b.github.com\"), glob.match(\"**.github.com\", [], \"a.b.github.com\"), glob.match(\"a?c\", null, \"abc\"), glob.match(\"{x,y}z\", null, \"yz\"), glob.match(\"[a-c]d\", null, \"bd\")]", "{}", "[true,false,true,true,true,true]"},
    {"types", "", "[is_number(1), is_string(\"a\"), is_boolean(true), is_array([]), is_set(set()), is_object({}), is_null(null), type_name({1})]", "{}", "[true,true,true,true,true,true,true,\"set\"]"},
    {"object_get", "", "[object.get({\"a\":1}, \"a\", 0), object.get({\"a\":1}, \"b\", 0), object.get({\"a\":{\"b\":2}}, [\"a\",\"b\"], 0)]", "{}", "[1,0,2]"},
    {"object_family", "", "[object.remove({\"a\":1,\"b\":2}, [\"a\"]), object.union({\"a\":{\"x\":1}}, {\"a\":{\"y\":2}}), object.filter({\"a\":1,\"b\":2}, {\"b\"}), object.keys({\"a\":1}), object.subset({\"a\":1,\"b\":2}, {\"a\":1})]", "{}", "[{\"b\":2},{\"a\":{\"x\":1,\"y\":2}},{\"b\":2},[\"a\"],true]"},
    {"object_union_n", "", "object.union_n([{\"a\":1},{\"b\":2},{\"a\":3}])", "{}", "{\"a\":3,\"b\":2}"},
    {"array_family", "", "[array.concat([1],[2]), array.slice([1,2,3,4], 1, 3), array.reverse([1,2])]", "{}", "[[1,2],[2,3],[2,1]]"},
    {"union_intersection", "", "[union({{1},{2}}), intersection({{1,2},{2,3}})]", "{}", "[[1,2],[2]]"},
    {"json", "", "[json.marshal({\"a\":[1]}), json.unmarshal(\"{\\\"b\\\":true}\"), json.is_valid(\"{\"), json.is_valid(\"[]\")]", "{}", "[\"{\\\"a\\\":[1]}\",{\"b\":true},false,true]"},
    {"base64", "", "[base64.encode(\"hello\"), base64.decode(\"aGVsbG8=\"), base64.is_valid(\"a\"), base64.is_valid(\"aGk=\")]", "{}", "[\"aGVsbG8=\",\"hello\",false,true]"},
    {"time", "", "[time.parse_rfc3339_ns(\"2025-03-01T09:30:00Z\"), time.date(1740821400000000000), time.clock(1740821400000000000), time.weekday(1740821400000000000)]", "{}", "[1740821400000000000,[2025,3,1],[9,30,0],\"Saturday\"]"},
    {"time_zone", "", "time.clock([1740821400000000000, \"Europe/Berlin\"])", "{}", "[10,30,0]"},
    {"time_add_date_duration", "", "[time.add_date(1740821400000000000, 0, 1, 0), time.parse_duration_ns(\"1m30s\"), time.format(0)]", "{}", "[1743499800000000000,90000000000,\"1970-01-01T00:00:00Z\"]"},
    {"time_now", "", "time.now_ns() > 0", "{}", "true"},
    {"semver", "", "[semver.is_valid(\"1.2.3-rc.1\"), semver.is_valid(\"v1.2.3\"), semver.compare(\"1.2.3\", \"1.10.0\"), semver.compare(\"1.0.0\", \"1.0.0-rc.1\")]", "{}", "[true,false,-1,1]"},
};

class BuiltinTest : public ::testing::TestWithParam<Case> {};
TEST_P(BuiltinTest, Evaluates) {
  const Case& c = GetParam();
  // The module is passed as "" so every query here runs without modules and has to be complete in
  // itself.
  EXPECT_EQ(RunRego("", c.query, c.input), c.want) << c.query;
}
INSTANTIATE_TEST_SUITE_P(Rego, BuiltinTest, ::testing::ValuesIn(kBuiltins),
                         [](const auto& info) { return std::string(info.param.name); });

// One row for the compile or evaluation error suites. There is no input member: these cases run
// with RunRego's default of an empty object.
struct ErrCase {
  const char* name;
  const char* module;
  const char* query;
  // Written without the "error: " that RunRego puts in front; the suites add it before comparing.
  const char* want;  // exact text
};

class CompileErrorTest : public ::testing::TestWithParam<ErrCase> {};
TEST_P(CompileErrorTest, Refused) {
  const ErrCase& c = GetParam();
  EXPECT_EQ(RunRego(c.module, c.query), std::string("error: ") + c.want);
}

const ErrCase kCompileErrors[] = {
    {"parse_error_line", "package p\n\nallow if {\n  x := \n}\n", "data.p",
     "1 error occurred: test.rego:5: rego_parse_error: unexpected } token"},
    {"parse_missing_if", "package p\nallow { true }\n", "data.p",
     "1 error occurred: test.rego:2: rego_parse_error: `if` keyword is required before rule body"},
    {"parse_no_package", "allow := true\n", "data.p",
     "1 error occurred: test.rego:1: rego_parse_error: unexpected ident token: expected package"},
    {"parse_unterminated_string", "package p\nx := \"abc\n", "data.p",
     "1 error occurred: test.rego:2: rego_parse_error: non-terminated string"},
    {"unsafe_var", "package p\nallow if { x > 1 }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var x is unsafe"},
    {"unsafe_head", "package p\nv := y if { true }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var y is unsafe"},
    {"unsafe_negation", "package p\nallow if { not input.a[x] }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var x is unsafe"},
    {"unsafe_in_comprehension", "package p\np if { y := [x | x := z]; count(y) > 0 }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var z is unsafe"},
    {"unsafe_in_every", "package p\np if { every x in [1] { x > w } }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var w is unsafe"},
    {"unsafe_some_domain", "package p\np if { some x in xs; x > 1 }\n", "data.p",
     "1 error occurred: test.rego:2: rego_unsafe_var_error: var xs is unsafe"},
    {"undefined_function", "package p\nallow if foo(1)\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: undefined function foo"},
    {"http_send_absent", "package p\nallow if http.send({\"url\": \"http://x\"})\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: undefined function http.send"},
    {"net_absent", "package p\nallow if net.lookup_ip_addr(\"example.com\")\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: undefined function net.lookup_ip_addr"},
    {"net_cidr_absent", "package p\nallow if net.cidr_contains(\"10.0.0.0/8\", \"10.1.1.1\")\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: undefined function net.cidr_contains"},
    {"opa_runtime_absent", "package p\nr := opa.runtime()\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: undefined function opa.runtime"},
    {"arity", "package p\nallow if count(1, 2, 3)\n", "data.p",
     "1 error occurred: test.rego:2: rego_type_error: count: arity mismatch: have 3 arguments, want 1"},
    {"user_function_arity", "package p\nf(x) := x\nallow if f(1, 2, 3)\n", "data.p",
     "1 error occurred: test.rego:3: rego_type_error: f: arity mismatch: have 3 arguments, want 1"},
    {"assigned_twice", "package p\nallow if { x := 1; x := 2 }\n", "data.p",
     "1 error occurred: test.rego:2: rego_compile_error: var x assigned above"},
    {"recursion", "package p\na if b\nb if a\n", "data.p",
     "1 error occurred: test.rego:2: rego_recursion_error: rule data.p.a is recursive: data.p.a -> data.p.b -> data.p.a"},
    {"conflicting_kinds", "package p\nf(x) := 1\nf := 2\n", "data.p",
     "1 error occurred: test.rego:3: rego_type_error: conflicting rules data.p.f found"},
    {"two_defaults", "package p\ndefault a := 1\ndefault a := 2\n", "data.p",
     "1 error occurred: test.rego:3: rego_type_error: multiple default rules data.p.a found"},
    {"several_errors", "package p\na if x\nb if y\n", "data.p",
     "2 errors occurred:\ntest.rego:2: rego_unsafe_var_error: var x is unsafe\ntest.rego:3: rego_unsafe_var_error: var y is unsafe"},
    {"with_unsupported", "package p\na if input.x with input as {}\n", "data.p",
     "1 error occurred: test.rego:2: rego_parse_error: with keyword is not supported"},
};
INSTANTIATE_TEST_SUITE_P(Rego, CompileErrorTest, ::testing::ValuesIn(kCompileErrors),
                         [](const auto& info) { return std::string(info.param.name); });

class EvalErrorTest : public ::testing::TestWithParam<ErrCase> {};
// The modules here compile, so the expected texts lack the "1 error occurred" opening of compile
// errors and come from Eval.
TEST_P(EvalErrorTest, Fails) {
  const ErrCase& c = GetParam();
  EXPECT_EQ(RunRego(c.module, c.query), std::string("error: ") + c.want);
}
const ErrCase kEvalErrors[] = {
    {"complete_conflict", "package p\nx := 1\nx := 2\n", "data.p.x",
     "test.rego:3: eval_conflict_error: complete rules must not produce multiple outputs"},
    {"complete_conflict_iteration", "package p\nx := v if some v in [1, 2]\n", "data.p.x",
     "test.rego:2: eval_conflict_error: complete rules must not produce multiple outputs"},
    {"object_conflict", "package p\no[k] := v if { k := \"a\"; some v in [1, 2] }\n", "data.p.o",
     "test.rego:2: eval_conflict_error: object keys must be unique"},
    {"function_conflict", "package p\nf(x) := 1\nf(x) := 2\n", "data.p.f(0)",
     "test.rego:3: eval_conflict_error: functions must not produce multiple outputs for same inputs"},
    // A range beyond the memory limit is the evaluation's failure, not an
    // undefined call that a rule would take for false.
    {"range_beyond_memory", "package p\nx if count(numbers.range(1, 100000000)) > 0\n", "data.p.x",
     "eval_internal_error: evaluation exceeds the memory limit of 268435456 bytes"},
    {"range_step_beyond_memory", "", "numbers.range_step(-9000000000000000000, 9000000000000000000, 1)",
     "eval_internal_error: evaluation exceeds the memory limit of 268435456 bytes"},
};
INSTANTIATE_TEST_SUITE_P(Rego, EvalErrorTest, ::testing::ValuesIn(kEvalErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rego, SeveralModulesShareAPackageWithTheirOwnImports) {
  // The alias v means input.x in the first file and input.y in the second, while p is one rule
  // spread over both. If imports leaked between files of a package, p would hold one value instead
  // of two. The second file also refers to a package defined only in the third, so the order of
  // the sources must not matter.
  auto q = Prepare("data.a.p", {{"one.rego", "package a\nimport input.x as v\np contains v\n"},
                                {"two.rego", "package a\nimport input.y as v\np contains v\nq := data.b.r\n"},
                                {"three.rego", "package b\nr := 5\n"}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto rs = q->Eval(*FromJSON("{\"x\":1,\"y\":2}"));
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 1u);
  // ToString writes Rego syntax, so the set appears in braces; ToJSON would have written [1,2] and
  // hidden whether it is a set or an array.
  EXPECT_EQ(ToString((*rs)[0].expressions[0]), "{1, 2}");
}

TEST(Rego, ConflictFreeWhenValuesAgree) {
  // The counterpart of the complete_conflict case: two definitions conflict only when their values
  // differ, so both may succeed as long as they agree.
  EXPECT_EQ(RunRego("package p\nx := 1\nx := 1\n", "data.p.x"), "1");
}

TEST(Rego, DeadlineInterruptsLongEvaluation) {
  // Four nested ranges of a million elements each would run for ages.
  auto q = Prepare("data.p.n", {{"loop.rego",
                                 "package p\nn := count([1 | some a in numbers.range(1, 1000000); some b in "
                                 "numbers.range(1, 1000000); some c in numbers.range(1, 1000000); a + b + c < 0])\n"}});
  // The sum of three numbers from 1 upward is at least 3, so the condition a + b + c < 0 never
  // holds and the comprehension stays empty. Its result therefore does not grow towards the memory
  // limit, and what ends the loop is the deadline.
  ASSERT_TRUE(q.ok()) << q.error().Message();
  // Made after Prepare, so the 50 milliseconds are spent on evaluation and not on compiling.
  auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::milliseconds(50));
  auto rs = q->Eval(Value::MakeObject({}), ctx);
  cancel();
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_cancel_error: caller cancelled query execution");
  // The message is the same for a timeout and a cancel; callers tell them apart by the cause. The
  // error therefore has to match both ErrCancelled and the context's own error, here
  // DeadlineExceeded.
  EXPECT_TRUE(rs.error().Is(ErrCancelled));
  EXPECT_TRUE(rs.error().Is(context::DeadlineExceeded));
}

TEST(Rego, CancelledContextFailsAtOnce) {
  auto q = Prepare("data.p.x", {{"p.rego", "package p\nx := 1\n"}});
  ASSERT_TRUE(q.ok());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before Eval is called. The policy is a single constant and could finish before a
  // periodic check came round, so the context has to be looked at early, not only after some
  // amount of work.
  cancel();
  auto rs = q->Eval(Value::MakeObject({}), ctx);
  ASSERT_FALSE(rs.ok());
  EXPECT_TRUE(rs.error().Is(context::Canceled));
}

TEST(Rego, DeepNestingIsRefusedByTheParser) {
  // The brackets are never closed. The nesting error must come first, at the limit of 250, and not
  // after the parser has descended to the end of the text.
  std::string deep(100000, '[');
  auto q = Prepare("data.p", {{"deep.rego", "package p\nx := " + deep}});
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.error().Message(), HasSubstr("deep.rego:2: rego_parse_error: nesting exceeds the limit of 250"));
  // Queries go through the same limit as modules. Here there is no module, so the text alone has
  // to trigger it.
  auto q2 = Prepare(std::string(100000, '('), {});
  ASSERT_FALSE(q2.ok());
  EXPECT_THAT(q2.error().Message(), HasSubstr("rego_parse_error: nesting exceeds the limit"));
}

TEST(Rego, VeryLongBodyStopsWithAnErrorNotACrash) {
  std::string body;
  // With input.a equal to 1 every line holds and evaluation goes on to the next. A line that
  // failed would end the body at once and the stack would never fill.
  for (int i = 0; i < 100000; ++i) body += "  input.a == 1\n";
  auto q = Prepare("data.p.x", {{"long.rego", "package p\nx if {\n" + body + "}\n"}});
  // Compiling has to succeed: the text is long but flat, so the parser's nesting limit does not
  // apply, and the refusal is expected from Eval.
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto in = FromJSON("{\"a\":1}");
  auto rs = q->Eval(*in);
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_internal_error: evaluation nested too deeply");
}

// A thread with a small stack gets the same error rather than an overflow.
TEST(Rego, SmallThreadStackStopsWithError) {
  std::string body;
  // 5000 lines are enough here. A 512 KiB stack leaves about 105 bytes for each of them, less than
  // nested evaluation calls take, whereas the 100000 lines of the test above are meant for a
  // normal stack.
  for (int i = 0; i < 5000; ++i) body += "  input.a == 1\n";
  auto q = Prepare("data.p.x", {{"long.rego", "package p\nx if {\n" + body + "}\n"}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  // A pthread start routine takes one void pointer, so the query to run and the place for its
  // result travel together. The job lives on this test's stack and stays valid because the thread
  // is joined before the test ends.
  struct Job {
    const PreparedQuery* q;
    std::string result;
  } job{&*q, ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 512 << 10 is 524288 bytes. A raw pthread is used because std::thread offers no way to choose
  // the stack size.
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  // The lambda captures nothing, which is what lets it convert to the function
                  // pointer pthread_create wants; all it needs comes in through p.
                  auto* j = static_cast<Job*>(p);
                  auto rs = j->q->Eval(*FromJSON("{\"a\":1}"));
                  j->result = rs.ok() ? "ok" : rs.error().Message();
                  return nullptr;
                },
                &job),
            0);
  // The result is written by the other thread, so it may be read only after this join.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result, "eval_internal_error: evaluation nested too deeply");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  // Reserving up front avoids regrowing the string over as many as 100000 appends. n must not be
  // negative, since it is cast to an unsigned size here.
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Prepares and evaluates `query` over one module; "ok: <json>" for the
// first expression of the first result, "undefined", or the error.
std::string PrepareAndRun(const std::string& module, const std::string& query, const Options& opts = Options()) {
  // The module is always named m.rego, the name that expected error texts in the tests below have
  // to carry. Errors get no prefix here; instead a value is marked with "ok: ", so a result string
  // can never be mistaken for an error text.
  auto q = Prepare(query, {{"m.rego", module}}, opts);
  if (!q.ok()) return q.error().Message();
  // Runs without any input document, so a module that mentions input sees it as undefined.
  auto rs = q->EvalNoInput();
  if (!rs.ok()) return rs.error().Message();
  if (rs->empty()) return "undefined";
  auto j = ToJSON((*rs)[0].expressions[0]);
  return j.ok() ? "ok: " + *j : j.error().Message();
}

// Runs fn on a thread whose whole stack is `bytes`.
template <class F>
void OnStack(size_t bytes, F&& fn) {
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the test. The caller's result string then stays empty and its own comparison fails too.
  // Callers read variables captured by fn as soon as this returns, so fn must have finished by
  // then.
  ASSERT_TRUE(stackguard::OnNewThread(bytes, fn));
}

constexpr size_t kSmallStack = 2 << 20;

// Every walk of the compiler recurses once per operand of a chain of
// operators, however the chain is written; a chain longer than the stack
// can walk is refused with an error on any thread, never a crash.
TEST(Rego, LongOperatorChainsAreRefusedNotACrash) {
  struct Chain {
    const char* name;
    std::string first, op;
  };
  // The operators differ in precedence and node kind, so that no single code path can hide a
  // missing check. The minus chain uses input.a as operand to cover references as well as
  // constants.
  const Chain chains[] = {
      {"plus", "1", " + 1"},     {"times", "1", " * 1"},       {"union", "{1}", " | {1}"},
      {"intersect", "{1}", " & {1}"}, {"equal", "1", " == 1"}, {"member", "1", " in [1]"},
      {"minus_ref", "input.a", " - input.a"},
  };
  for (const auto& c : chains) {
    // The chain has no brackets, so the parser's nesting limit never sees it, yet 100001 operands
    // make an expression tree about 100000 levels deep. Walking that tree is what has to be
    // refused.
    const std::string mod = "package p\nx := " + c.first + Repeat(c.op, 100000) + "\n";
    const std::string want = "1 error occurred: m.rego:2: rego_compile_error: expression nested too deeply to compile";
    EXPECT_EQ(PrepareAndRun(mod, "data.p.x"), want) << c.name;
    std::string small;
    // The expected text is the same on 2 MiB as on the test's own thread, so the refusal may not
    // depend on which thread compiles.
    OnStack(kSmallStack, [&] { small = PrepareAndRun(mod, "data.p.x"); });
    EXPECT_EQ(small, want) << c.name;
  }
  // The same chain in a query.
  auto q = Prepare("x := 1" + Repeat(" + 1", 100000), {});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "1 error occurred: 1: rego_compile_error: expression nested too deeply to compile");
}

// What the limits accept runs on a 2 MiB stack as on the main thread.
TEST(Rego, DeepestAcceptedModulesRunOnASmallStack) {
  struct Case {
    const char* name;
    std::string module, query, want;
  };
  std::string arrays = Repeat("[", 124) + "1" + Repeat("]", 124);
  std::string parens = Repeat("(", 124) + "1" + Repeat(")", 124);
  // Each level is an array comprehension whose single value is the next level, so the result is 60
  // arrays nested in one another, each with one element, and count gives 1.
  std::string compr = Repeat("[y | y := ", 60) + "1" + Repeat("]", 60);
  // One "a" plus 249 times ".a" makes exactly 250 parts, the longest path accepted. The check
  // after the loop appends one more to reach 251.
  std::string path = "a" + Repeat(".a", 249);
  const Case cases[] = {
      {"nested_arrays", "package p\nx := " + arrays + "\n", "data.p.x", "ok: " + arrays},
      {"nested_parens", "package p\nx := " + parens + "\n", "data.p.x", "ok: 1"},
      {"nested_comprehensions", "package p\nx := count(" + compr + ")\n", "data.p.x", "ok: 1"},
      {"long_package_path", "package " + path + "\nx := 1\n", "data." + path, "ok: {\"x\":1}"},
      // json.unmarshal takes documents nested up to 1000 levels; deeper
      // ones (json itself reads 10000) make the call undefined.
      {"document_within_reach",
       "package p\nx := count(json.unmarshal(\"" + Repeat("[", 999) + Repeat("]", 999) + "\"))\n", "data.p.x",
       "ok: 1"},
      {"deep_document", "package p\nx := json.unmarshal(\"" + Repeat("[", 9999) + Repeat("]", 9999) + "\")\n",
       "data.p.x", "undefined"},
  };
  for (const auto& c : cases) {
    // Each case runs first on the test's thread and then on 2 MiB. If just the second comparison
    // fails, the accepted limits have outgrown the small stack rather than the language being
    // broken.
    EXPECT_EQ(PrepareAndRun(c.module, c.query), c.want) << c.name;
    std::string small;
    OnStack(kSmallStack, [&] { small = PrepareAndRun(c.module, c.query); });
    EXPECT_EQ(small, c.want) << c.name;
  }
  // One part more than the limit is refused before anything walks it.
  EXPECT_EQ(PrepareAndRun("package " + path + ".a\nx := 1\n", "data.p.x"),
            "1 error occurred: m.rego:1: rego_parse_error: path exceeds the limit of 250 parts");
}

// A module that needs more stack than a thread has ends in an error there,
// and runs where there is room.
TEST(Rego, TooDeepForTheThreadIsAnError) {
  // The first 1 plus 3000 more gives 3001. The chain is long enough to exhaust 2 MiB and short
  // enough to finish on a large stack, so a change in frame sizes may call for another number.
  const std::string mod = "package p\nx := 1" + Repeat(" + 1", 3000) + "\n";
  std::string small, big;
  OnStack(kSmallStack, [&] { small = PrepareAndRun(mod, "data.p.x"); });
  // Compiling or evaluating, whichever runs out first (that depends on the
  // build's frame sizes).
  EXPECT_THAT(small, ::testing::AnyOf("eval_internal_error: evaluation nested too deeply",
                                      "1 error occurred: m.rego:2: rego_compile_error: expression nested too deeply "
                                      "to compile"));
  // Both sizes have to be raised: the thread gets 64 MiB, and max_stack_bytes allows 48 MiB of it
  // to be used. Keeping the option below the real size leaves 16 MiB for frames outside the
  // budget.
  OnStack(size_t{64} << 20, [&] { big = PrepareAndRun(mod, "data.p.x", Options{.max_stack_bytes = 48 << 20}); });
  EXPECT_EQ(big, "ok: 3001");
}

// Rules s0..sN where each is built from the one before by `step` (with
// PREV for it), and x := `result` over the last.
std::string Ladder(const std::string& first, const std::string& step, int n, const std::string& result) {
  // For example, Ladder("[1]", "[PREV, PREV]", 2, "count(LAST)") gives r0 := [1], r1 := [r0, r0],
  // r2 := [r1, r1] and x := count(r2). The package is p, so tests query data.p.x.
  std::string mod = "package p\nr0 := " + first + "\n";
  for (int i = 1; i <= n; ++i) {
    std::string s = step, prev = "r" + std::to_string(i - 1);
    // Replaces until no placeholder is left, since a step may use the previous rule more than
    // once. The loop ends because the inserted name, such as r3, does not contain the placeholder
    // itself.
    for (size_t at; (at = s.find("PREV")) != std::string::npos;) s.replace(at, 4, prev);
    mod += "r" + std::to_string(i) + " := " + s + "\n";
  }
  std::string r = result;
  for (size_t at; (at = r.find("LAST")) != std::string::npos;) r.replace(at, 4, "r" + std::to_string(n));
  return mod + "x := " + r + "\n";
}

// An evaluation that makes ever more values stops at its memory limit
// with an error, however it makes them: growing texts, multiplying
// comprehensions, or values shared so often that printing or returning
// them expands them beyond the limit.
TEST(Rego, MemoryLimitStopsRunawayEvaluation) {
  struct Case {
    const char* name;
    std::string module;
  };
  // A Rego string literal, quotes included, holding 16 characters. Doubled by concatenation it
  // reaches 16 MiB after 20 steps and 256 MiB after 24, so a ladder of 40 steps is far beyond
  // either limit.
  const std::string kBlock = "\"0123456789abcdef\"";
  // The shared cases need little memory to build: 40 steps make 40 small arrays, each naming the
  // one before twice. Written out, r40 would hold 2^40 copies of r0, so the limit has to be
  // applied to the expanded size when a value is encoded, printed or returned. The shared_result
  // case makes no text at all and must fail on handing back the result.
  const Case cases[] = {
      {"concat_doubling", Ladder(kBlock, "concat(\"\", [PREV, PREV])", 40, "count(LAST)")},
      {"sprintf_doubling", Ladder(kBlock, "sprintf(\"%s%s\", [PREV, PREV])", 40, "count(LAST)")},
      {"replace_growth", Ladder(kBlock, "replace(PREV, \"\", \"ab\")", 40, "count(LAST)")},
      {"sprintf_widths", "package p\nx := count(sprintf(\"" + Repeat("%1000000d", 100) + "\", [1]))\n"},
      {"cartesian_array",
       "package p\nx := count([[i, j] | some i in numbers.range(1, 100000); some j in numbers.range(1, 100000)])\n"},
      {"cartesian_set",
       "package p\nx := count({i * 100000 + j | some i in numbers.range(1, 100000); some j in numbers.range(1, 100000)})\n"},
      {"cartesian_object",
       "package p\nx := count({k: 1 | some i in numbers.range(1, 100000); some j in numbers.range(1, 100000); "
       "k := sprintf(\"%d-%d\", [i, j])})\n"},
      {"partial_set", "package p\ns contains [i, j] if { some i in numbers.range(1, 100000); some j in numbers.range(1, 100000) }\n"
                      "x := count(s)\n"},
      {"shared_marshal", Ladder("[1, 2, 3, 4]", "[PREV, PREV]", 40, "count(json.marshal(LAST))")},
      {"shared_print", Ladder("[1, 2, 3, 4]", "[PREV, PREV]", 40, "count(sprintf(\"%v\", [LAST]))")},
      {"shared_result", Ladder("[1, 2, 3, 4]", "[PREV, PREV]", 40, "LAST")},
      {"shared_strings", Ladder(kBlock, "[PREV, PREV]", 40, "count(json.marshal(LAST))")},
  };
  const Options opts{.max_memory_bytes = 16 << 20};
  for (const auto& c : cases) {
    // Compiling must succeed for every case, as the modules are small; the growth happens only
    // during evaluation.
    auto q = Prepare("data.p.x", {{"m.rego", c.module}}, opts);
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    auto rs = q->EvalNoInput();
    ASSERT_FALSE(rs.ok()) << c.name;
    EXPECT_EQ(rs.error().Message(), "eval_internal_error: evaluation exceeds the memory limit of 16777216 bytes")
        << c.name;
    // Callers can recognize this failure by ErrMemoryLimit without parsing the message, which
    // contains the configured number of bytes.
    EXPECT_TRUE(rs.error().Is(ErrMemoryLimit)) << c.name;
  }
  // The default limit holds as well.
  auto q = Prepare("data.p.x", {{"m.rego", cases[0].module}});
  ASSERT_TRUE(q.ok());
  auto rs = q->EvalNoInput();
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_internal_error: evaluation exceeds the memory limit of 268435456 bytes");
}

// Below the limit everything works as before, repeated evaluations included:
// the count starts afresh every time.
TEST(Rego, WorkWithinTheMemoryLimitSucceeds) {
  const Options opts{.max_memory_bytes = 16 << 20};
  struct Case {
    const char* name;
    std::string module, want;
  };
  // The JSON text of [1] doubled into [[1],[1]] twelve times over.
  size_t marshalled = 3;
  // [1] is 3 characters long, and an array of two copies adds two brackets and a comma: 3, 9, 21
  // and so on. Twelve rounds give 24573, the length expected from json.marshal.
  for (int i = 0; i < 12; ++i) marshalled = 2 * marshalled + 3;
  // The doubling case starts from 2 characters and doubles 16 times, giving 131072, which is 2 <<
  // 16. Half of the 50000 numbers are even, hence 25000. A reversed text starts with "o" instead
  // of "h" and so differs from the original, while reversing it twice has to restore it.
  const Case cases[] = {
      {"range", "package p\nx := count(numbers.range(1, 100000))\n", "ok: 100000"},
      {"doubling", Ladder("\"ab\"", "concat(\"\", [PREV, PREV])", 16, "count(LAST)"), "ok: " + std::to_string(2 << 16)},
      {"comprehension", "package p\nx := count([i | some i in numbers.range(1, 50000); i % 2 == 0])\n", "ok: 25000"},
      {"shared", Ladder("[1]", "[PREV, PREV]", 12, "count(json.marshal(LAST))"), "ok: " + std::to_string(marshalled)},
      {"reverse", Ladder("\"héllo\"", "concat(\"\", [PREV, PREV])", 16, "strings.reverse(LAST) == LAST"), "ok: false"},
      {"reverse_twice", Ladder("\"héllo\"", "concat(\"\", [PREV, PREV])", 16, "strings.reverse(strings.reverse(LAST)) == LAST"),
       "ok: true"},
  };
  for (const auto& c : cases) {
    auto q = Prepare("data.p.x", {{"m.rego", c.module}}, opts);
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    // Evaluates the same prepared query three times. Charges left over from one round would reduce
    // the room for the next.
    for (int i = 0; i < 3; ++i) {
      auto rs = q->EvalNoInput();
      ASSERT_TRUE(rs.ok()) << c.name << ": " << rs.error().Message();
      ASSERT_EQ(rs->size(), 1u);
      EXPECT_EQ("ok: " + *ToJSON((*rs)[0].expressions[0]), c.want) << c.name;
    }
  }
}

// The limit is on what an evaluation holds, not on all it ever made: values
// built and dropped over and over (ranges, comprehensions, objects, texts
// encoded and thrown away) are given back, while values kept (in a list,
// a set, a rule) still count until the limit stops them.
TEST(Rego, MemoryLimitCountsWhatIsHeld) {
  const Options opts{.max_memory_bytes = 16 << 20};
  struct Case {
    const char* name;
    std::string module, want;
  };
  // Starts with "error: " because the loop below builds its comparison string that way; the
  // error's own message does not contain it.
  const std::string kOverLimit = "error: eval_internal_error: evaluation exceeds the memory limit of 16777216 bytes";
  // Each range case makes 500 ranges of 5000 numbers, 2500000 values in all. Kept together they
  // would have less than 7 bytes each under 16 MiB, which is too little, while one range at a time
  // fits easily. The dropped and kept cases do nearly the same work and differ in whether the
  // inner value survives its iteration, so together they show that memory is given back on release
  // and not merely left uncounted.
  const Case cases[] = {
      // About 100 MB made in all, 200 KB at a time.
      {"ranges_dropped",
       "package p\nx := count([1 | some i in numbers.range(1, 500); count(numbers.range(1, 5000)) == 5000])\n", "500"},
      {"comprehensions_dropped",
       "package p\nx if { every i in numbers.range(1, 500) { count([j | some j in numbers.range(1, 5000)]) == 5000 } "
       "}\n",
       "true"},
      {"objects_dropped",
       "package p\nx := count([1 | some i in numbers.range(1, 500); count({j: j | some j in numbers.range(1, 2000)}) "
       "== 2000])\n",
       "500"},
      {"encodings_dropped",
       "package p\nx := count([1 | some i in numbers.range(1, 2000); count(json.marshal(numbers.range(1, 1000))) > "
       "0])\n",
       "2000"},
      // The same values kept: 100 MB held.
      {"ranges_kept", "package p\nx := count([numbers.range(1, 5000) | some i in numbers.range(1, 500)])\n",
       kOverLimit},
      {"objects_kept",
       "package p\nx := count({i: {j: j | some j in numbers.range(1, 2000)} | some i in numbers.range(1, 500)})\n",
       kOverLimit},
      {"rules_kept",
       "package p\nr(n) := numbers.range(n, n + 5000)\nx := count([1 | some i in numbers.range(1, 500); r(i)]) + "
       "count(s)\n"
       "s contains r(i) if some i in numbers.range(1, 500)\n",
       kOverLimit},
  };
  for (const auto& c : cases) {
    auto q = Prepare("data.p.x", {{"m.rego", c.module}}, opts);
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    auto rs = q->EvalNoInput();
    // Folds success and failure into one string, so a case needs a single expected text whichever
    // way it is meant to end.
    std::string got;
    if (!rs.ok()) {
      got = "error: " + rs.error().Message();
      EXPECT_TRUE(rs.error().Is(ErrMemoryLimit)) << c.name;
    } else {
      ASSERT_EQ(rs->size(), 1u) << c.name;
      got = *ToJSON((*rs)[0].expressions[0]);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// With a memory limit out of reach, a range still has a largest size, and
// reaching it is an error too.
TEST(Rego, RangeTooLargeIsAnError) {
  // From 0 to 20000000 there are 20000001 numbers. SIZE_MAX takes the memory limit out of play, so
  // what refuses the call is the range's own size check.
  auto q = Prepare("data.p.x", {{"m.rego", "package p\nx if count(numbers.range(0, 20000000)) > 0\n"}},
                   Options{.max_memory_bytes = SIZE_MAX});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto rs = q->EvalNoInput();
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_internal_error: numbers.range: range too large");
  // The message names the function instead of a byte count, but the error keeps the same identity,
  // so a caller testing for ErrMemoryLimit handles both.
  EXPECT_TRUE(rs.error().Is(ErrMemoryLimit));
}

// Two arrays that each hold the previous one twice, `depth` times over:
// 2^depth leaves in a few dozen values. Built separately, so that no part
// of one is shared with the other.
Value Tower(int depth, const Value& leaf) {
  // With depth 2 and leaf L the steps are L, then [L, L], then [[L, L], [L, L]]. Depth 0 returns
  // the leaf unchanged.
  Value v = leaf;
  for (int i = 0; i < depth; ++i) v = Value::MakeArray({v, v});
  return v;
}

// Walks over values (comparing, ordering, inserting into a set, printing,
// encoding, measuring) count what they visit and look at the evaluation's
// context as they go: a walk over a value far larger than its memory ends
// with the evaluation's cancel error instead of running for ages.
TEST(Rego, LongWalksOverSharedValuesSeeTheContext) {
  const int kDepth = 20;  // a million leaves: long enough to pass many looks
  const Value leaf = Value::MakeArray({Value::Int(1)});
  // At depth 20 each tower stands for 2^20, or 1048576, leaves. Equal contents matter: a
  // difference near the front would end a comparison before it had visited enough to look at the
  // context.
  const Value a = Tower(kDepth, leaf), b = Tower(kDepth, leaf);
  struct Case {
    const char* name;
    std::function<void()> walk;
  };
  // The order case puts the towers first and unequal numbers after them, so the answer is known
  // only once the towers have been compared to the end. The set and object cases need two equal
  // entries, because adding the second is what compares it with the first. Results are discarded,
  // since each walk is expected to throw.
  const Case cases[] = {
      {"equal", [&] { (void)(a == b); }},
      {"order",
       [&] {
         (void)(Value::MakeArray({a, Value::Int(1)}) < Value::MakeArray({b, Value::Int(2)}));
       }},
      {"set",
       [&] {
         (void)Value::MakeSet({a, b});
       }},
      {"object",
       [&] {
         (void)Value::MakeObject({{a, Value::Int(1)}, {b, Value::Int(2)}});
       }},
      {"print", [&] { (void)ToString(a); }},
      {"encode", [&] { (void)ToJSON(a); }},
      {"measure", [&] { internal::CheckExpandedSize(a); }},
  };
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before any walk begins, so the first look at the context ends it and the test does
  // not depend on timing.
  cancel();
  for (const auto& c : cases) {
    // The walks take no budget as an argument; constructing this object is what places them inside
    // an evaluation, and its destructor at the end of each round takes them out again. SIZE_MAX
    // rules out the memory limit, which leaves cancellation as the expected way to stop.
    internal::EvalBudget budget(SIZE_MAX, nullptr, &ctx);
    try {
      c.walk();
      // Reaching this line means the walk visited everything without looking at the context.
      ADD_FAILURE() << c.name << ": the walk ran to its end";
    } catch (const internal::Halt& h) {
      // Halt is thrown through the walk and carries the error in err. Its text and causes match
      // what Eval returns as a failed result in the deadline tests.
      EXPECT_EQ(h.err.Message(), "eval_cancel_error: caller cancelled query execution") << c.name;
      EXPECT_TRUE(h.err.Is(ErrCancelled)) << c.name;
      EXPECT_TRUE(h.err.Is(context::Canceled)) << c.name;
    }
  }
  // Outside an evaluation nothing is looked at, and values sharing their
  // contents compare equal without a walk.
  EXPECT_TRUE(Tower(8, leaf) == Tower(8, leaf));
  EXPECT_TRUE(a == a);
}

// The same through the evaluator: a policy comparing two such values, or
// collecting them into a set, ends at its deadline with the cancel error.
TEST(Rego, DeadlineStopsOneLongOperation) {
  std::string a = "[1]", b = "[1]";
  // Each call of d doubles its argument, so 60 of them describe 2^60 copies of [1] in a few
  // hundred characters of source. Both values are built by calls of their own, so a quick check
  // for shared contents at the top cannot settle the comparison.
  for (int i = 0; i < 60; ++i) a = "d(" + a + ")", b = "d(" + b + ")";
  const std::string head = "package p\nd(x) := [x, x]\n";
  // Each module spends its time inside one operation: an equality, a set insertion or a built-in
  // call. Checking the context only between expressions would not stop them.
  const std::string modules[] = {
      head + "x if { a := " + a + "; b := " + b + "; a == b }\n",
      head + "x if { a := " + a + "; b := " + b + "; count({a, b}) == 1 }\n",
      head + "x if { a := " + a + "; b := " + b + "; object.subset(a, b) }\n",
  };
  for (const auto& m : modules) {
    auto q = Prepare("data.p.x", {{"m.rego", m}});
    ASSERT_TRUE(q.ok()) << q.error().Message();
    auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::milliseconds(50));
    auto rs = q->EvalNoInput(ctx);
    cancel();
    // The modules start alike and differ at their end, so the last 40 characters are what
    // identifies the failing one.
    ASSERT_FALSE(rs.ok()) << m.substr(m.size() - 40);
    EXPECT_EQ(rs.error().Message(), "eval_cancel_error: caller cancelled query execution");
    EXPECT_TRUE(rs.error().Is(context::DeadlineExceeded));
  }
}

// Ordering a long body whose first expression waits for its last stays
// fast: every expression is looked at again only when a variable it waits
// for is bound.
TEST(Rego, ReverseOrderedLongBodyCompiles) {
  std::string body = "  v0 > 0\n";
  const int n = 20000;
  // Produces v0 := v1, v1 := v2 and so on, with v20000 := 1 added last. Only that last line can
  // run at first, so the compiler has to turn the whole body round. Rescanning all waiting lines
  // for every step would take about 200 million looks.
  for (int i = 0; i < n; ++i) body += "  v" + std::to_string(i) + " := v" + std::to_string(i + 1) + "\n";
  body += "  v" + std::to_string(n) + " := 1\n";
  // Only compiling is tested here. The larger stack budget keeps that limit out of the way of a
  // body with 20000 lines.
  auto q = Prepare("data.p.x", {{"rev.rego", "package p\nx if {\n" + body + "}\n"}}, Options{.max_stack_bytes = 64 << 20});
  ASSERT_TRUE(q.ok()) << q.error().Message();
}

// One wide expression waiting on thousands of variables bound one by one
// would be looked at thousands of times; the compile budget stops it.
TEST(Rego, CompileBudgetStopsHostileOrdering) {
  const int n = 25000;
  std::string body = "  y := [";
  for (int i = 0; i < n; ++i) body += (i ? ", v" : "v") + std::to_string(i);
  body += "]\n";
  // The variables are bound after the array that uses them, so the array keeps waiting until the
  // last one. Looking through its 25000 elements after each of 25000 bindings would mean 625
  // million steps.
  for (int i = 0; i < n; ++i) body += "  v" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  auto q = Prepare("data.p.x", {{"wide.rego", "package p\nx if {\n" + body + "}\n"}});
  ASSERT_FALSE(q.ok());
  // The budget belongs to the whole compilation and not to one rule, so this error carries no file
  // or line.
  EXPECT_EQ(q.error().Message(), "1 error occurred: rego_compile_error: policy too complex to compile");
}

// A long chain of rules is checked for recursion without deep recursion of
// the compiler, and evaluated until the stack budget runs out.
TEST(Rego, LongRuleChain) {
  std::string mod = "package p\n";
  const int n = 30000;
  // Each rule refers to the next, from r0 up to r30000, which is 1. The dependency path is as long
  // as the module, so a recursive search for cycles would need 30000 nested calls.
  for (int i = 0; i < n; ++i) mod += "r" + std::to_string(i) + " := r" + std::to_string(i + 1) + "\n";
  mod += "r" + std::to_string(n) + " := 1\n";
  auto q = Prepare("data.p.r0", {{"chain.rego", mod}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto rs = q->EvalNoInput();
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_internal_error: evaluation nested too deeply");
  // Closing the chain into a loop is reported as recursion.
  mod += "r" + std::to_string(n + 1) + " := r0\n";
  // Turns the end of the chain from r30000 := 1 into r30000 := r30001, and since r30001 refers to
  // r0 the chain closes. The replacement searches from the end, where that definition stands.
  mod.replace(mod.rfind("r" + std::to_string(n) + " := 1"), std::string("r" + std::to_string(n) + " := 1").size(),
              "r" + std::to_string(n) + " := r" + std::to_string(n + 1));
  auto q2 = Prepare("data.p.r0", {{"chain.rego", mod}});
  ASSERT_FALSE(q2.ok());
  // Checks just the start of the reported path, as the full cycle has more than 30000 names.
  EXPECT_THAT(q2.error().Message(), HasSubstr("rego_recursion_error: rule data.p.r0 is recursive: data.p.r0 -> data.p.r1"));
}

// Array literals and patterns of many elements are evaluated one frame per
// element: a very wide one stops with the stack error, not an overflow.
TEST(Rego, WideLiteralsStopWithAnError) {
  const int n = 100000;
  std::string lit = "[";
  // References are used rather than constants, so each element has to be looked up during
  // evaluation and the array cannot be treated as a finished value.
  for (int i = 0; i < n; ++i) lit += i ? ", input.a" : "input.a";
  lit += "]";
  auto q = Prepare("data.p.x", {{"wide.rego", "package p\nx := count(" + lit + ")\ny if " + lit + " = input.b\n"}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto rs = q->Eval(*FromJSON("{\"a\":1}"));
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().Message(), "eval_internal_error: evaluation nested too deeply");
  // Uses the literal as a pattern instead of a value. Unification is a separate path through the
  // evaluator and needs the same guard.
  auto q2 = Prepare("data.p.y", {{"wide.rego", "package p\ny if " + lit + " = input.b\n"}});
  ASSERT_TRUE(q2.ok()) << q2.error().Message();
  // As long as the pattern, with each element equal to input.a, so that matching continues element
  // by element. A different length or value could end it early and miss the limit.
  Array b(n, Value::Int(1));
  Object in;
  in.emplace(Value::String("a"), Value::Int(1));
  in.emplace(Value::String("b"), Value::MakeArray(b));
  auto rs2 = q2->Eval(Value::MakeObject(in));
  ASSERT_FALSE(rs2.ok());
  EXPECT_EQ(rs2.error().Message(), "eval_internal_error: evaluation nested too deeply");
}

TEST(Rego, ValueOrderingAndConversion) {
  // Listed in the expected order with at least one value of each type. Numbers are compared by
  // value across integers and floats, so 0.5 lies between -1 and 2.
  std::vector<Value> ordered = {Value(), Value::Bool(false), Value::Bool(true), Value::Int(-1), Value::Float(0.5),
                                Value::Int(2), Value::String("a"), Value::MakeArray({Value::Int(1)}),
                                Value::MakeObject({{Value::String("a"), Value::Int(1)}}), Value::MakeSet({Value::Int(1)})};
  // Compares neighbours in both directions, which also catches a comparison that answers the same
  // whichever way it is asked. The bound is written i + 1 < size() so that nothing is subtracted
  // from an unsigned size.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(Compare(ordered[i], ordered[i + 1]), 0) << ToString(ordered[i]) << " vs " << ToString(ordered[i + 1]);
    EXPECT_GT(Compare(ordered[i + 1], ordered[i]), 0);
  }
  EXPECT_EQ(Value::Int(1), Value::Float(1.0));
  // An empty set needs its own spelling, because {} in Rego is the empty object.
  EXPECT_EQ(ToString(Value::MakeSet({})), "set()");
  EXPECT_EQ(ToString(Value::MakeObject({{Value::Int(1), Value::String("x")}})), "{1: \"x\"}");
  auto doc = json::Decode(R"({"a":[1,2.5,"x",null,true],"b":{}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(ToNative(FromNative(*doc)), *doc);
  // The native value type has no set here, so a set turns into a list in value order: 2 and 1 come
  // out as 1, 2.
  EXPECT_EQ(ToNative(Value::MakeSet({Value::Int(2), Value::Int(1)})), value::Value(value::List{1, 2}));
  // Whole numbers decoded as floats behave as integers.
  EXPECT_TRUE(FromNative(value::Value(3.0)).is_int());
  // A float read as an integer is cut to the range, never converted out of it.
  struct IntCase {
    double f;
    int64_t want;
  };
  // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. The literal
  // 9223372036854775807.0 is rounded to 2^63 as a double, one above INT64_MAX, and converting that
  // directly would be undefined behaviour in C++. The lower bound -2^63 is exact and passes
  // unchanged.
  for (const IntCase& c : {IntCase{2.9, 2}, IntCase{-2.9, -2}, IntCase{1e30, INT64_MAX}, IntCase{-1e30, INT64_MIN},
                           IntCase{9223372036854775807.0, INT64_MAX}, IntCase{-9223372036854775808.0, INT64_MIN}})
    EXPECT_EQ(Value::Float(c.f).int_value(), c.want) << c.f;
}

TEST(Rego, QueryBindingsAndTexts) {
  // The query iterates over the array: i = 0 gives x = 1, which fails x > 1 and leaves no row,
  // while i = 1 and i = 2 give x = 2 and x = 3. Each row repeats the source text of both
  // expressions.
  auto q = Prepare("x := input.a[i]; x > 1", {});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto rs = q->Eval(*FromJSON("{\"a\":[1,2,3]}"));
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(ResultSetJSON(*rs),
            R"([{"expressions":[{"value":true,"text":"x := input.a[i]"},{"value":true,"text":"x > 1"}],"bindings":{"i":1,"x":2}},)"
            R"({"expressions":[{"value":true,"text":"x := input.a[i]"},{"value":true,"text":"x > 1"}],"bindings":{"i":2,"x":3}}])");
}

TEST(Rego, UndefinedInputAndNoResults) {
  auto q = Prepare("input.x", {});
  ASSERT_TRUE(q.ok());
  // A reference into an absent input is undefined and not an error, so the evaluation succeeds
  // with no rows, and the result set prints as an empty list.
  auto rs = q->EvalNoInput();
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->empty());
  EXPECT_EQ(ResultSetJSON(*rs), "[]");
}

TEST(Rego, DecisionObjectFromValueInput) {
  const char* policy = R"(package zeltrane.policy
import rego.v1

default allow := false

allow if input.action == "read"

violations contains "too many replicas" if input.resource.replicas > 3
violations contains {"rule": "replicas", "severity": "CRITICAL", "path": "spec.replicas"} if input.resource.replicas > 3
warnings := ["check labels"] if not input.resource.labels
)";
  auto q = Prepare("data.zeltrane.policy", {{"p1.rego", policy}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  // Builds the input as a native value instead of a Rego one, which goes through another form of
  // Eval than the tests using FromJSON.
  value::Value in = value::Value::MakeMap();
  in.set("action", "write");
  value::Value res = value::Value::MakeMap();
  // Given as a float; the policy's comparison with the integer 3 has to work all the same.
  res.set("replicas", 5.0);
  in.set("resource", res);
  in.set("context", nullptr);
  auto rs = q->Eval(in);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  auto j = json::Encode(ToNative((*rs)[0].expressions[0]));
  // The action is "write", so allow falls back to its default. The string comes before the object
  // in violations because strings order before objects, and the object's keys are sorted too. The
  // labels are missing, which makes the negated condition of warnings true.
  EXPECT_EQ(*j,
            R"({"allow":false,"violations":["too many replicas",{"path":"spec.replicas","rule":"replicas","severity":"CRITICAL"}],"warnings":["check labels"]})");
}

TEST(Rego, PreparedQueryIsSharedByThreads) {
  auto q = Prepare("data.p.allow", {{"p.rego", "package p\nimport rego.v1\ndefault allow := false\nallow if input.n % 2 == 0\n"}});
  ASSERT_TRUE(q.ok());
  std::vector<std::thread> threads;
  // The threads count failures here instead of using test macros, and the count is checked once
  // after all of them have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every call gets an input of its own, so results mixed up between threads would show. For
        // t = 1 and i = 2, n is 3 and the default false is expected.
        Object o;
        o.emplace(Value::String("n"), Value::Int(t + i));
        auto rs = q->Eval(Value::MakeObject(o));
        // The checks run in this order because the row may be read only once the result is known
        // to be good and to have one row.
        if (!rs.ok() || rs->size() != 1 || (*rs)[0].expressions[0] != Value::Bool((t + i) % 2 == 0)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Mutated policies (bytes replaced, dropped or duplicated by a fixed seed)
// either fail to compile or evaluate to a result or an error: never a
// crash or a hang.
TEST(Rego, MutatedModulesNeverCrash) {
  const std::string seed = R"(package p
import rego.v1
default allow := false
allow if { some x in input.a; x > 1; not input.b[x] }
v contains {"m": sprintf("%v", [k])} if { some k, _ in input.o; startswith(k, "a") }
f(x) := y if y := [z | some z in x; z != 2] else := []
o := {k: count(v) | some k, v in input.o}
e if every q in input.a { q >= 0 }
g := glob.match("a.*", ["."], "a.b")
)";
  // Mostly characters with a meaning in Rego, so that edits tend to damage the structure of the
  // policy and not just its names.
  const char alphabet[] = "{}[]()|&=:.,;\"`_ax1-+*/%<>! \n#";
  // The standard fixes the output of mt19937 for a given seed, so every run tries the same texts
  // and a failure can be repeated.
  std::mt19937 rng(12345);
  auto input = FromJSON(R"({"a":[1,2,3],"b":{"2":true},"o":{"ab":[1],"b":{}}})");
  ASSERT_TRUE(input.ok());
  int compiled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // The array's size includes the terminating zero byte; subtracting 1 keeps it out of the
          // choice.
          text[at] = alphabet[rng() % (sizeof(alphabet) - 1)];
          break;
        case 1:
          text.erase(at, 1 + rng() % 4);
          break;
        default:
          // Copies 1 to 8 bytes and puts the copy in front of the original. Near the end of the
          // text both substr and the erase above stop at the last byte, so the lengths need no
          // check.
          text.insert(at, text.substr(at, 1 + rng() % 8));
      }
      // The next edit takes a remainder by the size, so the text must never become empty.
      if (text.empty()) text = "x";
    }
    auto q = Prepare("data.p", {{"m.rego", text}});
    if (!q.ok()) {
      // The exact error depends on the edit, so it is enough that the refusal comes with an error
      // text.
      EXPECT_THAT(q.error().Message(), HasSubstr("error"));
      continue;
    }
    ++compiled;
    // Edits can turn a harmless loop into a long one. The deadline bounds each evaluation, and
    // either outcome is accepted as long as Eval returns.
    auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::milliseconds(200));
    (void)q->Eval(*input, ctx);
    cancel();
  }
  // Keeps the test meaningful: if no edited text compiled, the evaluator would not have been
  // tested at all.
  EXPECT_GT(compiled, 0);
}

// The feature table of the closing note: every family the policies rely
// on is present, and the network and runtime families are absent.
TEST(Rego, FeatureTable) {
  auto names = BuiltinNames();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const char* n : {"count", "sum", "product", "max", "min", "sort", "abs", "ceil", "floor", "round", "numbers.range",
                        "to_number", "format_int", "concat", "contains", "startswith", "endswith", "lower", "upper",
                        "replace", "split", "sprintf", "substring", "trim", "trim_space", "indexof", "strings.reverse",
                        "regex.match", "regex.is_valid", "glob.match", "is_number", "is_string", "is_boolean",
                        "is_array", "is_set", "is_object", "is_null", "type_name", "object.get", "object.remove",
                        "object.union", "object.union_n", "object.filter", "object.keys", "object.subset",
                        "array.concat", "array.slice", "array.reverse", "union", "intersection", "json.marshal",
                        "json.unmarshal", "json.is_valid", "base64.encode", "base64.decode", "base64.is_valid",
                        "time.now_ns", "time.parse_rfc3339_ns", "time.date", "time.clock", "time.weekday",
                        "time.add_date", "time.parse_duration_ns", "time.format", "semver.is_valid", "semver.compare"}) {
    EXPECT_TRUE(has(n)) << n;
  }
  for (const auto& n : names) {
    // Calling rfind with position 0 can match only at the start of the name, so comparing with 0
    // tests for a prefix.
    EXPECT_FALSE(n.rfind("http.", 0) == 0 || n.rfind("net.", 0) == 0 || n.rfind("opa.runtime", 0) == 0) << n;
  }
}

// Gives each test a fresh directory for its policy and input files and runs the rego-eval program
// on them, which covers argument handling, output and the exit code.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random number together with the process id keeps test processes running at the same time
    // out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("rego-eval-" + std::to_string(rd()) + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the tool is started.
    std::ofstream(p) << text;
    return p.string();
  }
  // rego-eval writes either the result set or the error: standard output
  // and error are read as one text.
  int RunTool(const std::vector<std::string>& args, std::string& out) {
    auto r = testsupport::RunProgram(testsupport::ToolPath("rego-eval"), args);
    out = r.out + r.err;
    // The exit code is returned separately from the text: 0 for a printed result set and 1 for a
    // failure.
    return r.code;
  }
  std::filesystem::path dir_;
};

TEST_F(ToolTest, PrintsResultSet) {
  auto mod = Write("p.rego", "package p\nimport rego.v1\nallow if input.user == \"alice\"\n");
  auto in = Write("in.json", "{\"user\":\"alice\"}");
  std::string out;
  EXPECT_EQ(RunTool({mod, "data.p.allow", in}, out), 0);
  // The query binds no variables, so the row has no bindings member. The final line break comes
  // from the tool and not from ResultSetJSON.
  EXPECT_EQ(out, "[{\"expressions\":[{\"value\":true,\"text\":\"data.p.allow\"}]}]\n");
}

TEST_F(ToolTest, PrintsErrorAndExitsOne) {
  auto mod = Write("bad.rego", "package p\nallow if http.send({})\n");
  std::string out;
  EXPECT_EQ(RunTool({mod, "data.p.allow"}, out), 1);
  // The tool passes the path from its command line as the module's name, so the error shows the
  // full temporary path. Prepare fails first, so leaving out the input argument makes no
  // difference.
  EXPECT_EQ(out, "1 error occurred: " + mod + ":2: rego_type_error: undefined function http.send\n");
}

}  // namespace
}  // namespace zeltra::rego
