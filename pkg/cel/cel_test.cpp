/*
 * Drives the expression library through its public calls and compares outcomes as text. Most cases
 * sit in tables of an expression and its expected string, and small helpers fold a value, a
 * compile error or an evaluation error into one such string. Env holds options and declarations,
 * Compile yields a Program, and Eval runs it against an Activation, so a test declares first,
 * compiles next and binds values before evaluating. The later tests shrink the budgets or the
 * thread's stack to prove that runaway expressions end in an error. The last ones cover sharing a
 * program between threads, conversion to and from native JSON values, and the command-line tool
 * run as a separate process.
 */
#include "pkg/cel/cel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/json/json.h"
#include "pkg/stackguard/stackguard.h"
#include "tests/support/program.h"

namespace zeltra::cel {
namespace {

// Evaluates an unchecked expression with no bindings; errors come back as
// "error: <text>".
std::string EvalText(std::string_view expr, const Activation& act = Activation(), bool check = true) {
  // The check parameter defaults to true, so a call with the expression alone goes through Compile
  // and must satisfy the type checker; passing false selects CompileUnchecked. Nothing is declared
  // in this Env, so a checked expression can use just its own literals, functions and macro
  // variables.
  Env env;
  auto p = check ? env.Compile(expr) : env.CompileUnchecked(expr);
  // The two prefixes keep the phases apart: "compile: " means no program was produced, "error: "
  // means the program ran and failed. A row expecting "error: division by zero" therefore also
  // proves that the expression passed the checker.
  if (!p.ok()) return "compile: " + p.error().Message();
  auto v = p->Eval(act);
  if (!v.ok()) return "error: " + v.error().Message();
  return DebugString(*v);
}

// Holds string literals by pointer. Comparisons by content still work, because the other side of
// each EXPECT_EQ is a std::string.
struct Case {
  const char* expr;
  const char* want;
};

// Runs with the checker on, which is why several rows wrap an operand in dyn(): it defers the
// choice of overload to run time. For example dyn(1) == 1u evaluates to true, while the checker
// test below shows a declared int compared with 1u being refused.
TEST(CelEval, LanguageTable) {
  // Some rows need working out. In 1 + 2 * 3 - 4 / 2 % 3, division and modulus go left to right, 4
  // / 2 = 2 and 2 % 3 = 2, giving 1 + 6 - 2 = 5. For 13 February getDayOfYear counts from zero, 31
  // + 13 - 1 = 43, as do getMonth and getDayOfMonth, while getDate counts from one. The longest
  // duration accepted, 2562047h47m16.854775807s, is the largest signed 64-bit count of
  // nanoseconds.
  const Case cases[] = {
      // literals
      {"42", "42"},
      {"-42", "-42"},
      {"0x1F", "31"},
      {"7u", "7u"},
      {"0xFFu", "255u"},
      {"2.5", "2.5"},
      {"1e3", "1000"},
      {".5", "0.5"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"'a\\tb'", "\"a\\tb\""},
      {"r'a\\tb'", "\"a\\\\tb\""},
      {"'''two\nlines'''", "\"two\\nlines\""},
      {"\"\\u00e9\" == 'é'", "true"},
      {"b'\\xff'", "b\"\\xff\""},
      {"null", "null"},
      {"[1, 'a', true]", "[1, \"a\", true]"},
      {"{'k': 1, 2: 'v'}", "{\"k\": 1, 2: \"v\"}"},
      {"[1, 2, 3,]", "[1, 2, 3]"},
      // precedence and operators
      {"1 + 2 * 3 - 4 / 2 % 3", "5"},
      {"(1 + 2) * 3", "9"},
      {"true ? 1 : 2", "1"},
      {"false || true && false", "false"},
      {"!true || !!true", "true"},
      {"'ab' + 'cd'", "\"abcd\""},
      {"[1] + [2]", "[1, 2]"},
      {"b'a' + b'b'", "b\"ab\""},
      {"3u - 1u", "2u"},
      {"7 % -3", "1"},
      {"-7 / 2", "-3"},
      {"2.0 / 0.0", "+Inf"},
      // relations, heterogeneous numbers
      {"1 < 2 && 2 <= 2 && 3 > 2 && 3 >= 3", "true"},
      {"1 < 2u && 1.5 > 1 && 2u <= 2.0", "true"},
      {"dyn(1) == 1u && dyn(1u) == 1.0 && dyn(2.0) == 2", "true"},
      {"dyn(1) == 'a'", "false"},
      {"'a' < 'b' && b'a' < b'b' && false < true", "true"},
      {"[1, 2] == [1, 2] && {'a': 1} == {'a': 1} && [1] != [2]", "true"},
      {"0.0/0.0 == 0.0/0.0", "false"},
      {"2 in [1, 2] && 'a' in {'a': 1} && !(3 in [1, 2])", "true"},
      {"dyn(2.0) in [1, 2]", "true"},
      {"dyn({1: 'x'})[1u]", "\"x\""},
      {"dyn({1: 'x'})[1.0]", "\"x\""},
      // errors absorbed by the logical operators
      {"false && (1 / 0 > 0)", "false"},
      {"(1 / 0 > 0) && false", "false"},
      {"true || (1 / 0 > 0)", "true"},
      {"(1 / 0 > 0) || true", "true"},
      {"true && (1 / 0 > 0)", "error: division by zero"},
      {"[1, 0].exists(x, 1 / x == 1)", "true"},
      {"[0, 1].all(x, 1 / x > 5)", "false"},
      {"[1, 0].all(x, 1 / x > 0)", "error: division by zero"},
      // run-time errors
      {"9223372036854775807 + 1", "error: return error for overflow"},
      {"-9223372036854775807 - 2", "error: return error for overflow"},
      {"9223372036854775807 * 2", "error: return error for overflow"},
      {"0u - 1u", "error: return error for overflow"},
      {"-(-9223372036854775807 - 1)", "error: return error for overflow"},
      {"1 / 0", "error: division by zero"},
      {"1 % 0", "error: modulus by zero"},
      {"{'a': 1}['b']", "error: no such key: b"},
      {"{'a': 1}.b", "error: no such key: b"},
      {"[1, 2][2]", "error: index out of range: 2 (list size 2)"},
      {"dyn(1) + 'a'", "error: no such overload: _+_(int, string)"},
      {"dyn('a') < 1", "error: no such overload: _<_(string, int)"},
      {"{'a': 1, 'a': 2}", "error: Failed with repeated key: \"a\""},
      {"int(1e30)", "error: integer out of range"},
      {"uint(-1)", "error: unsigned integer out of range"},
      {"int(18446744073709551615u)", "error: integer out of range"},
      // macros
      {"has({'a': 1}.a) && !has({'a': 1}.b)", "true"},
      {"[1, 2, 3].all(x, x > 0)", "true"},
      {"[1, 2, 3].exists(x, x > 2)", "true"},
      {"[1, 2, 3].exists_one(x, x > 1)", "false"},
      {"[1, 2, 3].exists_one(x, x > 2)", "true"},
      {"[1, 2, 3].map(x, x * x)", "[1, 4, 9]"},
      {"[1, 2, 3].map(x, x % 2 == 1, x * 10)", "[10, 30]"},
      {"[1, 2, 3].filter(x, x != 2)", "[1, 3]"},
      {"{'a': 1, 'b': 2}.map(k, k)", "[\"a\", \"b\"]"},
      {"[[1, 2], [3]].map(l, l.map(x, x + 1))", "[[2, 3], [4]]"},
      {"[1, 2].map(x, [3, 4].map(y, x * y))", "[[3, 4], [6, 8]]"},
      // strings
      {"size('héllo') == 5 && size(b'h\\xc3\\xa9') == 3 && 'abc'.size() == 3", "true"},
      {"'hello'.contains('ell') && 'hello'.startsWith('he') && 'hello'.endsWith('lo')", "true"},
      {"'hello'.matches('^h.*o$') && matches('abc', 'b') && !'abc'.matches('^b')", "true"},
      {"'abc'.matches('(')", "error: error parsing regexp: missing closing ): `(`"},
      // conversions
      {"int('-12') + int(3u) + int(2.9) + int(-2.9)", "-9"},
      {"uint('12') + uint(3) + uint(2.5)", "17u"},
      {"double('1.5') + double(1) + double(2u)", "4.5"},
      {"string(12) + string(3u) + string(1.5) + string(true) + string(b'x')", "\"1231.5truex\""},
      {"bytes('é')", "b\"\\xc3\\xa9\""},
      {"bool('true') && !bool('false')", "true"},
      {"int('x')", "error: cannot convert string 'x' to int"},
      {"string(b'\\xff')", "error: invalid UTF-8 in bytes, cannot convert to string"},
      {"type(1) == int && type('a') == string && type([]) == list && type({}) == map", "true"},
      {"type(null) == null_type && type(int) == type && type(1u) == uint", "true"},
      {"dyn([1]) + [2]", "[1, 2]"},
      // timestamps and durations
      {"timestamp('2009-02-13T23:31:30Z')", "timestamp(\"2009-02-13T23:31:30Z\")"},
      {"int(timestamp('2009-02-13T23:31:30Z'))", "1234567890"},
      {"timestamp(1234567890) == timestamp('2009-02-13T23:31:30Z')", "true"},
      {"string(timestamp('2009-02-13T23:31:30.5+01:00'))", "\"2009-02-13T22:31:30.5Z\""},
      {"timestamp('2009-02-13T23:31:30Z').getFullYear()", "2009"},
      {"timestamp('2009-02-13T23:31:30Z').getMonth()", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfYear()", "43"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfMonth()", "12"},
      {"timestamp('2009-02-13T23:31:30Z').getDate()", "13"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfWeek()", "5"},
      {"timestamp('2009-02-13T23:31:30.123Z').getMilliseconds()", "123"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('Australia/Sydney')", "10"},
      {"timestamp('2009-02-13T23:31:30Z').getDate('Australia/Sydney')", "14"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('-02:30')", "21"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('Mars/Base')", "error: unknown time zone Mars/Base"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('+1333333333333:00')",
       "error: invalid time zone offset '+1333333333333:00'"},
      {"duration('1h30m')", "duration(\"5400s\")"},
      {"duration('1.5s') + duration('500ms')", "duration(\"2s\")"},
      {"duration('-90s').getMinutes()", "-1"},
      {"duration('3730s').getHours()", "1"},
      {"timestamp('2009-02-13T23:00:00Z') + duration('1h') == timestamp('2009-02-14T00:00:00Z')", "true"},
      {"timestamp('2009-02-13T23:00:00Z') - timestamp('2009-02-13T22:00:00Z')", "duration(\"3600s\")"},
      {"timestamp('2009-02-13T23:00:00Z') < timestamp('2009-02-14T00:00:00Z')", "true"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: timestamp out of range"},
      {"duration('320000000000s')", "error: duration out of range"},
      {"duration('1d')", "error: invalid duration: '1d'"},
      // Texts beyond the range are errors, checked before any arithmetic
      // could wrap them around into range.
      {"duration('340282366920938463463374607432s')", "error: duration out of range"},
      {"duration('340282366920938463463374607432s') < duration('1s')", "error: duration out of range"},
      {"duration('-340282366920938463463374607432s')", "error: duration out of range"},
      {"duration('99999999999999999999999999999999999999999999h')", "error: duration out of range"},
      {"duration('2562048h')", "error: duration out of range"},
      {"duration('2562047h47m16.854775807s')", "duration(\"9223372036.854775807s\")"},
      {"duration('2562047h47m16.854775808s')", "error: duration out of range"},
      {"duration('-2562047h47m16.854775808s')", "duration(\"-9223372036.854775808s\")"},
      {"duration('9223372036854775807ns') + duration('1ns')", "error: duration out of range"},
      {"duration('1h99999999999999999999999999999x')", "error: invalid duration: '1h99999999999999999999999999999x'"},
      {"duration('0.000000000000000000000000000001s')", "duration(\"0s\")"},
      {"timestamp('yesterday')",
       "error: invalid timestamp: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"yesterday\" as \"2006\""},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each failing
  // row together with its expression.
  for (const auto& c : cases) {
    EXPECT_EQ(EvalText(c.expr), c.want) << c.expr;
  }
}

// Pins the whole message, including the caret line, where the number of dots is the column less
// one. Columns count code points: in 'é' + # the bad character is at column 7 although é takes two
// bytes. An unexpected end of input is reported one past the last character, so "1 +" gives column
// 4.
TEST(CelCompile, SyntaxErrorsPointAtTheColumn) {
  const Case cases[] = {
      {"1 +", "ERROR: <input>:1:4: Syntax error: unexpected end of input\n | 1 +\n | ...^"},
      {"a.b(", "ERROR: <input>:1:5: Syntax error: unexpected end of input\n | a.b(\n | ....^"},
      {"x == 1 &&\n  y = 2",
       "ERROR: <input>:2:5: Syntax error: unexpected '=' (did you mean '=='?)\n |   y = 2\n | ....^"},
      {"'abc", "ERROR: <input>:1:1: Syntax error: unterminated string literal\n | 'abc\n | ^"},
      {"[1, 2", "ERROR: <input>:1:6: Syntax error: expected ']', found end of input\n | [1, 2\n | .....^"},
      {"9223372036854775808", "ERROR: <input>:1:1: Syntax error: invalid int literal\n | 9223372036854775808\n | ^"},
      {"[1].all(1, true)", "ERROR: <input>:1:9: Syntax error: argument must be a simple name\n | [1].all(1, true)\n | ........^"},
      {"has(a)", "ERROR: <input>:1:5: Syntax error: invalid argument to has() macro\n | has(a)\n | ....^"},
      {"if", "ERROR: <input>:1:1: Syntax error: reserved identifier 'if'\n | if\n | ^"},
      {"'é' + #", "ERROR: <input>:1:7: Syntax error: unexpected character '#'\n | 'é' + #\n | ......^"},
      {"'\\q'", "ERROR: <input>:1:2: Syntax error: invalid escape sequence\n | '\\q'\n | .^"},
      {"T{a: 1}", "ERROR: <input>:1:2: Syntax error: message construction is not supported\n | T{a: 1}\n | .^"},
  };
  // One Env serves the whole table. Compile is const, so a failed compilation leaves nothing
  // behind that could affect the next row.
  Env env;
  for (const auto& c : cases) {
    auto p = env.Compile(c.expr);
    // This must stop the test rather than merely record a failure, because the next line reads the
    // error and a successful result has none to compare.
    ASSERT_FALSE(p.ok()) << c.expr;
    EXPECT_EQ(p.error().Message(), c.want) << c.expr;
  }
}

// Every issue quotes its line: a long line is quoted 200 code points wide
// around the column, so that the message grows with the number of issues,
// not with that times the line's length.
TEST(CelCompile, IssuesOnALongLineQuoteItAroundTheColumn) {
  // The part of the message shared by the cases, from the end of the position up to the bar that
  // precedes the quoted source line.
  const std::string undeclared = ": undeclared reference to 'nope' (in container '')\n | ";
  std::string zeros, accents;
  // Each round adds three characters, so zeros is 300 characters long and pushes whatever follows
  // it beyond the 200 that are quoted.
  for (int i = 0; i < 100; ++i) zeros += ", 0";
  // 300 code points but 600 bytes, which tells a window measured in code points from one measured
  // in bytes.
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  // "[0" and zeros fill offsets 0 to 301, then comes ", nope", so the name starts at offset 304,
  // column 305. The expected window runs from 204 to 404 with the name in its middle. The caret
  // sits behind 103 dots: three for the leading "..." and 100 for the offset within the window.
  const std::string middle = "[0" + zeros + ", nope" + zeros + "]";  // 'nope' at code point 304 of 609
  const std::string start = "[nope" + zeros + "]";
  // Near the end of a line the window moves left to stay 200 wide. It covers code points 110 to
  // 309: 192 accents of two bytes and the eight ASCII characters that close the expression, hence
  // the byte arithmetic in the expected text. The caret offset is 305 - 110 = 195, plus three dots
  // for the leading "...".
  const std::string wide = "['" + accents + "', nope]";  // 'nope' at code point 305 of 310
  struct {
    std::string expr, want;
  } cases[] = {
      {middle, "ERROR: <input>:1:305" + undeclared + "..." + middle.substr(204, 200) + "...\n | " +
                   std::string(103, '.') + "^"},
      {start, "ERROR: <input>:1:2" + undeclared + start.substr(0, 200) + "...\n | .^"},
      {wide, "ERROR: <input>:1:306" + undeclared + "..." + wide.substr(wide.size() - 8 - 2 * 192) + "\n | " +
                 std::string(3 + 195, '.') + "^"},
      {"[0" + zeros + ",\n  nope]", "ERROR: <input>:2:3" + undeclared + "  nope]\n | ..^"},
  };
  Env env;
  for (const auto& c : cases) {
    auto p = env.Compile(c.expr);
    ASSERT_FALSE(p.ok()) << c.expr;
    EXPECT_EQ(p.error().Message(), c.want) << c.expr;
  }

  // Builds one line of about 6,000 characters with 2,001 undeclared names. Quoting it in full for
  // each issue would take some 12 million characters, against the bound of about one million
  // checked below.
  std::string many = "[a";
  for (int i = 0; i < 2000; ++i) many += ", a";
  many += "]";
  auto p = env.Compile(many);
  ASSERT_FALSE(p.ok());
  const std::string msg = p.error().Message();
  size_t issues = 0;
  // Counts the message headers. The source consists of brackets, commas, spaces and the letter a,
  // so a quoted line can't contain the searched text and inflate the count.
  for (size_t at = msg.find("ERROR: <input>:1:"); at != std::string::npos; at = msg.find("ERROR: <input>:1:", at + 1))
    ++issues;
  EXPECT_EQ(issues, 2001u) << "every issue is still reported";
  EXPECT_LT(msg.size(), 2001u * 500) << "each issue quotes at most 200 code points and as many dots";
}

// Two tables share one set of declarations: expressions that must compile to a given static type,
// then expressions the checker must refuse with an exact message.
TEST(CelCompile, CheckerTypesAndRefusals) {
  Env env;
  // Declare returns an Error that tests true when something went wrong, so ASSERT_FALSE here means
  // the declaration succeeded.
  ASSERT_FALSE(env.Declare("resource", Type::Map(Type::String(), Type::Dyn())));
  ASSERT_FALSE(env.Declare("action", Type::String()));
  ASSERT_FALSE(env.Declare("n", Type::Int()));
  ASSERT_FALSE(env.Declare("tags", Type::List(Type::String())));
  // Repeating the very same type is refused too; a declaration is not treated as harmless because
  // it agrees with the earlier one. The rows below that use n still see an int.
  EXPECT_TRUE(env.Declare("n", Type::Int())) << "a second declaration must fail";
  // The less obvious rows show how types are joined. Elements of different types make a list(dyn).
  // An empty list takes its element type from its surroundings, so [[], [1]] is list(list(int))
  // and [] + tags is list(string), while [] alone stays list(dyn). Adding an int to a dyn field
  // gives int, because the overload found fixes the result.
  const Case types[] = {
      {"action == 'deploy'", "bool"},
      {"resource.kind == 'job'", "bool"},
      {"has(resource.kind) && resource.kind == 'job'", "bool"},
      {"1 + 1", "int"},
      {"resource.enabled", "dyn"},
      {"resource.count + 1", "int"},
      {"tags", "list(string)"},
      {"tags.map(t, size(t))", "list(int)"},
      {"tags.filter(t, t != '')", "list(string)"},
      {"tags[0]", "string"},
      {"{'a': n}", "map(string, int)"},
      {"[1, 'a']", "list(dyn)"},
      {"type(n)", "type(int)"},
      {"n > 1 ? 'a' : 'b'", "string"},
      {"timestamp('2020-01-01T00:00:00Z') - duration('1h')", "google.protobuf.Timestamp"},
      {"dyn(n)", "dyn"},
      {"[]", "list(dyn)"},
      {"{}", "map(dyn, dyn)"},
      {"[[], [1]]", "list(list(int))"},
      {"[] + tags", "list(string)"},
      {"{'a': 1}.transformMap(k, v, v > 0, string(v))", "map(string, string)"},
      {"tags.transformList(i, t, i)", "list(int)"},
  };
  for (const auto& c : types) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.ok()) << c.expr << ": " << p.error().Message();
    EXPECT_EQ(p->output_type().Name(), c.want) << c.expr;
    EXPECT_TRUE(p->checked());
  }
  // The expected columns show which part of an expression a refusal points at: the operator in n +
  // 'a', the method name in action.contains(1), the dot in n.f, and the range expression in
  // n.all(x, x).
  const Case refusals[] = {
      {"nope == 1", "ERROR: <input>:1:1: undeclared reference to 'nope' (in container '')\n | nope == 1\n | ^"},
      {"n + 'a'",
       "ERROR: <input>:1:3: found no matching overload for '_+_' applied to '(int, string)'\n | n + 'a'\n | ..^"},
      {"action.contains(1)",
       "ERROR: <input>:1:8: found no matching overload for 'contains' applied to 'string.(int)'\n | "
       "action.contains(1)\n | .......^"},
      {"n && true",
       "ERROR: <input>:1:3: found no matching overload for '_&&_' applied to '(int, bool)'\n | n && true\n | ..^"},
      {"n.f", "ERROR: <input>:1:2: type 'int' does not support field selection\n | n.f\n | .^"},
      {"n.all(x, x)",
       "ERROR: <input>:1:1: expression of type 'int' cannot be range of a comprehension (must be list, map, or "
       "dynamic)\n | n.all(x, x)\n | ^"},
      {"f(1)", "ERROR: <input>:1:1: undeclared reference to 'f' (in container '')\n | f(1)\n | ^"},
      {"n == 1u",
       "ERROR: <input>:1:3: found no matching overload for '_==_' applied to '(int, uint)'\n | n == 1u\n | ..^"},
  };
  for (const auto& c : refusals) {
    auto p = env.Compile(c.expr);
    ASSERT_FALSE(p.ok()) << c.expr;
    EXPECT_EQ(p.error().Message(), c.want) << c.expr;
  }
  // Every issue is reported, one block each.
  auto p = env.Compile("x + y");
  ASSERT_FALSE(p.ok());
  // Comparing the full text also fixes the layout: blocks follow the source order, a single
  // newline separates them, and none trails the last one.
  EXPECT_EQ(p.error().Message(),
            "ERROR: <input>:1:1: undeclared reference to 'x' (in container '')\n | x + y\n | ^\n"
            "ERROR: <input>:1:5: undeclared reference to 'y' (in container '')\n | x + y\n | ....^");
}

// Evaluates the same compiled programs against a filled and an empty resource map, to show the
// difference between reading a missing key and testing for it first.
TEST(CelEval, PolicyStyleInputAndMissingKeys) {
  Env env;
  ASSERT_FALSE(env.Declare("resource", Type::Map(Type::String(), Type::Dyn())));
  // With numbers_as_float the literal 3 for replicas is decoded as a floating-point number, which
  // is what the numeric comparison at the end of this test depends on.
  auto doc = json::Decode(R"({"kind": "job", "replicas": 3, "labels": {"team": "a"}})", {.numbers_as_float = true});
  ASSERT_TRUE(doc.ok());
  Activation with_kind;
  with_kind.Bind("resource", FromJSONNative(*doc));
  Activation empty;
  // The variable is still bound here, to a map without entries. The failure below is thus a
  // missing key and not a missing variable.
  empty.Bind("resource", FromJSONNative(value::Value::MakeMap()));

  auto strict = env.Compile("resource.kind == 'job'");
  ASSERT_TRUE(strict.ok());
  auto v = strict->Eval(with_kind);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->bool_value());
  // The checker can't catch this, since resource is declared as map(string, dyn) and its keys are
  // not part of the type.
  auto missing = strict->Eval(empty);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no such key: kind");

  auto guarded = env.Compile("has(resource.kind) && resource.kind == 'job'");
  ASSERT_TRUE(guarded.ok());
  // has() yields false for the absent key, which makes the whole && false; the selection on the
  // right would fail by itself, as the strict program just did.
  auto g = guarded->Eval(empty);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->bool_value());

  // JSON numbers arrive as doubles and still compare with int literals.
  auto num = env.Compile("resource.replicas == 3 && resource.replicas > 2 && resource.labels.team == 'a'");
  ASSERT_TRUE(num.ok());
  auto n = num->Eval(with_kind);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_TRUE(n->bool_value());
}

// Without the checker, names and functions are looked up while evaluating, so mistakes that
// Compile would refuse turn into evaluation errors here.
TEST(CelEval, UncheckedProgramsResolveAtRunTime) {
  Activation act;
  // Both readings of a.b.c are available: a variable with that full dotted name, and field c of
  // the map bound as a.b. The longest bound name must win, so "long" is expected and not "short".
  act.Bind("a.b.c", Value::String("long"));
  act.Bind("a.b", Value::Map({{Value::String("c"), Value::String("short")}}));
  EXPECT_EQ(EvalText("a.b.c", act, false), "\"long\"");
  EXPECT_EQ(EvalText("x", act, false), "error: undeclared reference to 'x' (in container '')");
  // An unresolved name is an ordinary evaluation error, so || absorbs it when its other side is
  // true, just as it absorbs a division by zero.
  EXPECT_EQ(EvalText("x || true", act, false), "true");
  EXPECT_EQ(EvalText("f_unknown(1)", act, false), "error: unbound function: f_unknown");
  EXPECT_EQ(EvalText("[17, 'pancakes']", act, false), "[17, \"pancakes\"]");
}

// Nesting comes in several shapes, and each must meet the same limit of 250: brackets, prefix
// operators, chains of a left-associative operator, and parentheses inside a macro argument.
TEST(CelLimits, DeepNestingIsRefusedNotOverflowed) {
  Env env;
  for (const std::string& expr :
       {std::string(1000, '(') + "1" + std::string(1000, ')'), std::string(50000, '!') + "true",
        std::string(50000, '-') + "1", std::string(300, '[') + std::string(300, ']'), [] {
          // The text of this sum has no brackets, but + groups to the left, so each further term
          // puts the tree one level deeper; 20,000 terms exceed the limit although the source
          // looks flat.
          std::string s = "1";
          for (int i = 0; i < 20000; ++i) s += " + 1";
          return s;
        }(),
        "[1].all(x, " + std::string(400, '(') + "true" + std::string(400, ')') + ")"}) {
    auto p = env.Compile(expr);
    ASSERT_FALSE(p.ok());
    // Searches for the wording instead of comparing whole messages, because the reported position
    // differs from one shape to the next.
    EXPECT_NE(p.error().Message().find("expression nesting exceeds the limit of 250"), std::string::npos)
        << p.error().Message().substr(0, 200);
  }
  // Long && / || chains are balanced, so they stay within the limit.
  std::string chain = "true";
  // This gives 2,001 operands. Split in halves they need about 11 levels, as 2^11 is 2,048,
  // whereas grouping to the left as + does would need 2,000 and be refused.
  for (int i = 0; i < 2000; ++i) chain += " && true";
  auto p = env.Compile(chain);
  ASSERT_TRUE(p.ok()) << p.error().Message().substr(0, 200);
  EXPECT_TRUE(p->Eval(Activation())->bool_value());

  // The limit is measured on the source text in bytes; the expression below has 13 including its
  // spaces, and the error points at its start.
  Env small(Options{.max_source_size = 10});
  auto big = small.Compile("1 + 2 + 3 + 4");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "ERROR: <input>:1:1: expression size 13 exceeds the limit of 10\n | 1 + 2 + 3 + 4\n | ^");
}

// A count of zero or less gives an empty string, since the loop body never runs.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Compiles and evaluates with the options; the value's text or the error.
std::string CompileAndEval(const std::string& expr, const Options& opts = Options()) {
  // Unlike EvalText this takes options and binds no variables. Of a compile error it keeps the
  // first line alone, which drops the quoted source and caret; a message without a newline would
  // be kept whole, because find then returns npos.
  Env env(opts);
  auto p = env.Compile(expr);
  if (!p.ok()) return "compile: " + p.error().Message().substr(0, p.error().Message().find('\n'));
  auto v = p->Eval(Activation());
  if (!v.ok()) return "error: " + v.error().Message();
  return DebugString(*v);
}

// The shift gives 2 MiB, which stackguard's factor then multiplies. The tests below run their
// expressions on threads with this much stack.
constexpr size_t kSmallStack = stackguard::kStackScale * (2 << 20);

// The deepest expressions the limits accept evaluate on a 2 MiB stack (in an
// optimised build) as on the main thread.
TEST(CelLimits, DeepestAcceptedExpressionsRunOnASmallStack) {
  // The counts sit just under the default limit of 250: 248 repetitions leave room for the
  // innermost literal or name. The shapes load different recursive paths, among them nested
  // conditionals, a chain of 120 macros, and an equality that has to descend through 124 lists on
  // both sides.
  const std::string exprs[] = {
      Repeat("(", 248) + "1" + Repeat(")", 248),
      Repeat("[", 248) + "1" + Repeat("]", 248) + Repeat("[0]", 1),
      "1" + Repeat(" + 1", 248),
      Repeat("false ? 0 : ", 248) + "1",
      "[1]" + Repeat(".map(x, [x])", 120) + ".size()",
      Repeat("[", 124) + "1" + Repeat("]", 124) + " == " + Repeat("[", 124) + "1" + Repeat("]", 124),
      Repeat("-", 248) + "1",
  };
  for (const auto& e : exprs) {
    std::string main_thread = CompileAndEval(e);
    // Without this check a row refused by the limit would give the same compile error on both
    // threads, and the comparison below would pass without having evaluated anything.
    EXPECT_EQ(main_thread.rfind("compile:", 0), std::string::npos) << main_thread.substr(0, 200);
    std::string small;
    // The lambda writes to a local variable by reference and the result is read straight
    // afterwards, so this relies on the call returning after the thread has finished its work.
    ASSERT_TRUE(stackguard::OnNewThread(kSmallStack, [&] { small = CompileAndEval(e); }));
    EXPECT_EQ(small, main_thread) << e.substr(0, 40);
  }
}

// With the nesting limit raised past what a thread's stack can hold, the
// parser, checker and evaluator stop with an error instead of overflowing.
TEST(CelLimits, NestingBeyondTheStackIsAnError) {
  // Both limits have to be raised. The shortest bracketed source here has 100,001 bytes, one more
  // than the default size limit, so with max_depth alone the size check would refuse it and the
  // stack measurement would not be exercised.
  const Options deep{.max_depth = 1000000, .max_source_size = 10000000};
  const std::string exprs[] = {
      Repeat("(", 50000) + "1" + Repeat(")", 50000),
      Repeat("[", 50000) + "1" + Repeat("]", 50000),
      "1" + Repeat(" + 1", 50000),
      Repeat("!", 50000) + "true",
  };
  for (const auto& e : exprs) {
    std::string small;
    ASSERT_TRUE(stackguard::OnNewThread(kSmallStack, [&] { small = CompileAndEval(e, deep); }));
    // The error may come from parsing, checking or evaluating, depending on which runs out of
    // stack first, so the text is searched for regardless of its prefix.
    EXPECT_NE(small.find("expression nesting exceeds the stack available"), std::string::npos) << small.substr(0, 200);
  }
}

// The cost budget charges only a share of what strings and lists cost, so
// memory has a budget of its own: growth by doubling, by comprehensions or
// by copying stops at it.
TEST(CelLimits, MemoryLimitStopsRunawayGrowth) {
  // 16 << 20 is 16,777,216, the number expected in the messages below.
  const Options opts{.max_memory_bytes = 16 << 20};
  Env env(opts);
  ASSERT_FALSE(env.Declare("s", Type::String()));
  Activation act;
  // The bound string of 1 MiB doesn't count against the budget by itself, as activation values are
  // exempt. The copies made by bytes(s) and string(...) do.
  act.Bind("s", Value::String(std::string(1 << 20, 'x')));
  const std::string hundred = [] {
    std::string l = "[";
    // Produces the source text "[1,2,...,100]", with a comma before each number but the first.
    for (int i = 1; i <= 100; ++i) l += (i > 1 ? "," : "") + std::to_string(i);
    return l + "]";
  }();
  // The first rows double a value 40 times: 16 bytes reach 16 MiB after 20 doublings, so the chain
  // can't finish. The nested comprehensions keep up to a million elements, 100 * 100 * 100, and
  // the last two rows keep a hundred copies of the 1 MiB string.
  const std::string exprs[] = {
      "['0123456789abcdef']" + Repeat(".map(a, a + a)", 40) + ".size()",
      "[b'0123456789abcdef']" + Repeat(".map(a, a + a)", 40) + ".size()",
      "[[1, 2, 3, 4, 5, 6, 7, 8]]" + Repeat(".map(a, a + a)", 40) + ".size()",
      hundred + ".map(a, " + hundred + ".map(b, " + hundred + ".map(c, a + b + c))).size()",
      hundred + ".transformList(i, a, " + hundred + ".transformMap(j, b, " + hundred + ".filter(c, c > 0))).size()",
      hundred + ".map(x, bytes(s)).size()",
      hundred + ".map(x, string(bytes(s))).size()",
  };
  for (const auto& e : exprs) {
    auto p = env.Compile(e);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto v = p->Eval(act);
    ASSERT_FALSE(v.ok()) << e.substr(0, 60);
    // The identity check ties the failure to the memory budget, so a stop by the cost budget would
    // not pass for it. The next line then fixes the wording and the configured number.
    EXPECT_TRUE(v.error().Is(ErrMemoryLimit)) << e.substr(0, 60);
    EXPECT_EQ(v.error().Message(), "operation cancelled: evaluation memory exceeds the limit of 16777216 bytes");
  }
  // The default budget holds too, before the cost budget would.
  EXPECT_EQ(CompileAndEval("['0123456789abcdef']" + Repeat(".map(a, a + a)", 40) + ".size()"),
            "error: operation cancelled: evaluation memory exceeds the limit of 268435456 bytes");
  // Below the budget nothing changes, and every evaluation counts afresh.
  auto fine = env.Compile("['0123456789abcdef']" + Repeat(".map(a, a + a)", 10) + "[0].size()");
  ASSERT_TRUE(fine.ok());
  // Repeats one program to show that usage isn't carried over from run to run. Ten doublings of 16
  // bytes give 16 * 1,024 = 16,384, which is the expected 16 << 10.
  for (int i = 0; i < 3; ++i) {
    auto v = fine->Eval(act);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->int_value(), 16 << 10);
  }
}

// The memory budget is on what an evaluation holds, not on all it ever
// made: lists and strings built and dropped at every step of nested macros
// are given back, while the same values kept still stop at the budget.
TEST(CelLimits, MemoryLimitCountsWhatIsHeld) {
  Env env(Options{.max_memory_bytes = 16 << 20});
  ASSERT_FALSE(env.Declare("small", Type::List(Type::Int())));
  ASSERT_FALSE(env.Declare("big", Type::List(Type::Int())));
  ASSERT_FALSE(env.Declare("s", Type::String()));
  std::vector<Value> small, big;
  for (int i = 0; i < 100; ++i) small.push_back(Value::Int(i));
  for (int i = 0; i < 3000; ++i) big.push_back(Value::Int(i));
  Activation act;
  act.Bind("small", Value::List(std::move(small)));
  act.Bind("big", Value::List(std::move(big)));
  // 8 KiB, so s + s makes a 16 KiB string. 10,000 of them come to about 160 MB, ten times the
  // budget, if none is freed.
  act.Bind("s", Value::String(std::string(8 << 10, 's')));
  const std::string kOverBudget = "error: operation cancelled: evaluation memory exceeds the limit of 16777216 bytes";
  // Hides the Case declared at the top. Owning strings are needed because kOverBudget is a
  // std::string and can't initialise a const char* member.
  struct Case {
    std::string expr, want;
  };
  // The rows form pairs over the same inner expressions. Under all() a result is dropped once its
  // predicate has been decided, while map() stores it in the outer list, so big + [x, y] fits in
  // the first case and exceeds the budget in the second.
  const Case cases[] = {
      // 10,000 lists of 3,002 elements made (1.4 GB), one at a time.
      {"small.all(x, small.all(y, size(big + [x, y]) == 3002))", "true"},
      // 100 times a list of 100 lists (49 MB in all).
      {"small.all(x, small.map(y, small.map(z, z + y)).size() == 100)", "true"},
      // 10,000 texts of 16 KiB (160 MB).
      {"small.all(x, small.all(y, size(s + s) == 16384))", "true"},
      // The same values kept.
      {"small.map(x, small.map(y, big + [x, y])).size()", kOverBudget},
      {"small.map(x, small.map(y, s + s)).size()", kOverBudget},
  };
  for (const Case& c : cases) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto v = p->Eval(act);
    EXPECT_EQ(v.ok() ? DebugString(*v) : "error: " + v.error().Message(), c.want) << c.expr;
  }
}

// Values that hold the previous one twice, `depth` times over: 2^depth
// leaves in a few dozen lists. Comparing two of them built apart charges
// every list it meets to the cost budget and ends there, however long the
// walk would be.
TEST(CelLimits, ComparingSharedValuesIsCharged) {
  // Each map step wraps the previous value in a list that contains it twice. Depth 0 gives [1],
  // depth 1 gives [[1], [1]], and depth 2 gives [[[1], [1]], [[1], [1]]]. The final [0] removes
  // the outer list that served just to carry the macro.
  auto tower = [](int depth) { return "[[1]]" + Repeat(".map(a, [a, a])", depth) + "[0]"; };
  // Both strings are the same source text, but each occurrence builds its own lists when
  // evaluated, so the two sides are equal without being the same object. A depth of 24 means 2^24,
  // about 16.8 million leaves, far above the budget of 100,000.
  const std::string t = tower(24), u = tower(24);
  // The four forms reach the comparison by different routes: directly, negated, through membership
  // in a list, and from inside an enclosing list. Each has to charge for the walk.
  const std::string exprs[] = {t + " == " + u, t + " != " + u, t + " in [" + u + "]", "[" + t + "] == [" + u + "]"};
  for (const std::string& e : exprs) {
    EXPECT_EQ(CompileAndEval(e, Options{.cost_limit = 100000}),
              "error: operation cancelled: evaluation cost exceeds the limit of 100000")
        << e.substr(e.size() - 40);
  }
  // The default budget ends a walk over 2^60 leaves too.
  EXPECT_EQ(CompileAndEval(tower(60) + " == " + tower(60)),
            "error: operation cancelled: evaluation cost exceeds the limit of 10000000");
  // Small values compare as before.
  EXPECT_EQ(CompileAndEval(tower(4) + " == " + tower(4)), "true");
  EXPECT_EQ(CompileAndEval("[[1, [2]], {'a': [3]}] == [[1, [2]], {'a': [3]}]"), "true");
  // The sides differ in one number deep inside a map within a list, so the walk has to descend
  // through both kinds of container to find it.
  EXPECT_EQ(CompileAndEval("[[1, [2]], {'a': [3]}] != [[1, [2]], {'a': [4]}]"), "true");
}

TEST(CelLimits, CostLimitStopsRunawayEvaluation) {
  Env env(Options{.cost_limit = 100000});
  // Exponential work: each level multiplies the list walks.
  auto p = env.Compile(
      "[1,2,3,4,5,6,7,8,9,10].all(a, [1,2,3,4,5,6,7,8,9,10].all(b, [1,2,3,4,5,6,7,8,9,10].all(c, "
      "[1,2,3,4,5,6,7,8,9,10].all(d, [1,2,3,4,5,6,7,8,9,10].all(e, a + b + c + d + e > 0)))))");
  // Five nested macros over ten elements reach the innermost sum 10^5 = 100,000 times, and each
  // visit costs several steps, so the budget must run out. All numbers are positive, so no all()
  // can end early with false.
  ASSERT_TRUE(p.ok()) << p.error().Message();
  uint64_t cost = 0;
  // This overload fills in cost even when the evaluation fails, which the bound below needs:
  // spending may exceed the limit by one step at most.
  auto v = p->Eval(Activation(), context::Context(), cost);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrCostLimit));
  EXPECT_EQ(v.error().Message(), "operation cancelled: evaluation cost exceeds the limit of 100000");
  EXPECT_LE(cost, 100001u);

  // A stop is not absorbed by a short-circuiting operator.
  auto absorbed = env.Compile(
      "[1,2,3,4,5,6,7,8,9,10].all(a, [1,2,3,4,5,6,7,8,9,10].all(b, [1,2,3,4,5,6,7,8,9,10].all(c, "
      "[1,2,3,4,5,6,7,8,9,10].all(d, [1,2,3,4,5,6,7,8,9,10].all(e, a > 0))))) || true");
  ASSERT_TRUE(absorbed.ok());
  // An ordinary error on the left would be absorbed by || true, as the language table shows. A
  // budget stop has to come through, or an expression could hide its own runaway part.
  auto a = absorbed->Eval(Activation());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(ErrCostLimit));

  // Comparing large values is charged by their size, so a quadratic walk
  // over a big input stops too.
  Env big_env(Options{.cost_limit = 100000});
  ASSERT_FALSE(big_env.Declare("l", Type::List(Type::Int())));
  // Comparing the list with itself once per element means 5,000 * 5,000 = 25 million element
  // pairs. Having the same value on both sides doesn't exempt the comparison from being charged.
  std::vector<Value> items(5000, Value::Int(1));
  Activation big;
  big.Bind("l", Value::List(std::move(items)));
  auto quad = big_env.Compile("l.all(x, l == l)");
  ASSERT_TRUE(quad.ok());
  auto q = quad->Eval(big);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Is(ErrCostLimit));

  // Growing strings are charged by their length.
  auto grow = env.Compile("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20].map(x, 'x' + 'y').size() > 0");
  // Twenty concatenations of two short strings stay well inside the 100,000 steps of this Env, so
  // here the evaluation has to succeed.
  ASSERT_TRUE(grow.ok());
  EXPECT_TRUE(grow->Eval(Activation()).ok());
}

TEST(CelLimits, CancelledContextInterrupts) {
  Env env;
  auto p = env.Compile("[1,2,3].all(x, x > 0)");
  ASSERT_TRUE(p.ok());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelling before Eval starts keeps the outcome independent of timing, and it shows that even
  // an evaluation of three short iterations notices the cancelled context.
  cancel();
  auto v = p->Eval(Activation(), ctx);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(context::Canceled));
  EXPECT_EQ(v.error().Message(), "operation interrupted: context canceled");
}

// One Program is evaluated by eight threads at the same time, each with its own Activation, which
// is the sharing that the header promises.
TEST(CelEval, ProgramsAreSharedAcrossThreads) {
  Env env;
  ASSERT_FALSE(env.Declare("n", Type::Int()));
  auto p = env.Compile("[1, 2, 3].map(x, x * n).exists(y, y == n * 3)");
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed: threads write to separate elements. The element
  // type matters, as std::vector<bool> packs its elements into shared bytes and concurrent writes
  // would then collide.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads are running. The program
    // and the counters are captured by reference and stay alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Activation act;
        // n changes with each round and differs between threads, so values leaking from one
        // evaluation into another could show up as a wrong answer. By itself the expression is
        // true for each n used: the mapped list is [n, 2n, 3n] and contains n * 3.
        act.Bind("n", Value::Int(t + i));
        auto v = p->Eval(act);
        if (v.ok() && v->bool_value()) ++ok[static_cast<size_t>(t)];
      }
    });
  }
  // The counters may be read only after the joins; before them the threads could still be writing.
  for (auto& th : threads) th.join();
  for (int c : ok) EXPECT_EQ(c, 200);
}

TEST(CelValue, NativeRoundTrip) {
  auto doc = json::Decode(R"({"a": [1, 2.5, "x", null, true], "b": {"c": 18446744073709551615}})");
  ASSERT_TRUE(doc.ok());
  // The largest unsigned 64-bit number doesn't fit a signed one, so it has to arrive as a uint,
  // visible as the u suffix in the debug text. The suffix disappears again in the JSON.
  Value v = FromNative(*doc);
  EXPECT_EQ(DebugString(v), "{\"a\": [1, 2.5, \"x\", null, true], \"b\": {\"c\": 18446744073709551615u}}");
  auto back = ToNative(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*json::Encode(*back), R"({"a":[1,2.5,"x",null,true],"b":{"c":18446744073709551615}})");
  // These kinds have no JSON counterpart and come out as strings: bytes in base64, so "hi" becomes
  // aGk=, the half second after the epoch as an RFC 3339 time, 1,500,000,000 nanoseconds as 1.5s,
  // and a type as its name.
  auto special = ToNative(Value::List({Value::Bytes("hi"), Value::Timestamp(0, 500000000), Value::Duration(1500000000),
                                       Value::Type("int")}));
  ASSERT_TRUE(special.ok());
  EXPECT_EQ(*json::Encode(*special), R"(["aGk=","1970-01-01T00:00:00.5Z","1.5s","int"])");
  // An error value has no native form, so the conversion itself must fail instead of producing
  // some placeholder.
  EXPECT_FALSE(ToNative(Value::Error("boom")).ok());
}

// The status starts at -1, which is neither of the two exit codes the tool returns, so a result
// that was never filled in can't be mistaken for a finished run.
struct ToolRun {
  std::string out;
  int status = -1;
};

// Runs cel-eval; it writes either a result or an error, so standard output
// and error are read as one text.
ToolRun RunTool(const std::vector<std::string>& args) {
  auto r = testsupport::RunProgram(testsupport::ToolPath("cel-eval"), args);
  // Joining the two streams loses nothing, because a run of the tool writes to one of them alone;
  // the exit status tells which kind of text it was.
  return {r.out + r.err, r.code};
}

TEST(CelEvalTool, PrintsJSONOrTheErrorWithStatusOne) {
  struct ToolCase {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Bindings are declared as dyn, so x.missing passes the checker and fails while evaluating. The
  // uint 1u prints as a plain 1, since JSON has no suffix. The row without arguments reaches the
  // usage text.
  const ToolCase cases[] = {
      {{"x.n * 2", R"({"x": {"n": 21}})"}, "42\n", 0},
      {{"[b'hi', duration('90s'), {'k': 1u}]"}, "[\"aGk=\",\"90s\",{\"k\":1}]\n", 0},
      {{"x.missing", R"({"x": {}})"}, "no such key: missing\n", 1},
      {{"1 +"}, "ERROR: <input>:1:4: Syntax error: unexpected end of input\n | 1 +\n | ...^\n", 1},
      {{"x", "[1]"}, "bindings: must be a JSON object\n", 1},
      {{}, "usage: cel-eval EXPR [BINDINGS_JSON]\n", 1},
  };
  for (const auto& c : cases) {
    ToolRun r = RunTool(c.args);
    // The check for empty arguments is needed by the usage row, where args[0] would read past the
    // end of the vector.
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace zeltra::cel
