#include "pkg/starlark/starlark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zeltra::starlark {
namespace {

struct Run {
  Result<StringDict> r;
  std::string printed;
};

Run Exec(const std::string& src, FileOptions opts = {}, uint64_t max_steps = 0) {
  Thread th("test");
  std::string printed;
  th.print = [&](Thread&, std::string_view m) { printed += std::string(m) + "\n"; };
  if (max_steps) th.SetMaxSteps(max_steps);
  auto r = ExecFile(th, "t.star", src, {}, opts);
  return Run{std::move(r), printed};
}

std::string ErrorOf(const std::string& src, FileOptions opts = {}) {
  auto run = Exec(src, opts);
  if (run.r.ok()) return "<no error>";
  return run.r.error().Message();
}

struct ErrCase {
  const char* src;
  const char* want;  // substring of the error
};

// Each case binds `r`; its repr must equal want.
struct EvalCase {
  const char* src;
  const char* want;
};

TEST(StarlarkEval, Expressions) {
  const EvalCase cases[] = {
      {"r = 1 + 2 * 3", "7"},
      {"r = 7 // 2, -7 // 2, 7 % -3, -7 % 3", "(3, -4, -2, 2)"},
      {"r = 1 / 4", "0.25"},
      {"r = 3.0", "3.0"},
      {"r = 1e20", "1e+20"},
      {"r = 0.1 + 0.2", "0.30000000000000004"},
      {"r = 1 < 2 and not (2 < 1) or False", "True"},
      {"r = 'a' if 0 else 'b'", "\"b\""},
      {"r = [x * x for x in range(5) if x % 2 == 0]", "[0, 4, 16]"},
      {"r = {k: v for k, v in [('a', 1), ('b', 2)]}", "{\"a\": 1, \"b\": 2}"},
      {"r = [(x, y) for x in range(2) for y in 'ab'.elems()]",
       "[(0, \"a\"), (0, \"b\"), (1, \"a\"), (1, \"b\")]"},
      {"r = 'hello'[1:4], 'hello'[::-1], [1, 2, 3][-1]", "(\"ell\", \"olleh\", 3)"},
      {"r = '%s-%d-%r-%x' % ('a', 42, 'q', 255)", "\"a-42-\\\"q\\\"-ff\""},
      {"r = '{} {x} {0}'.format(1, x = 2) if False else '{} {}'.format(1, 'b')", "\"1 b\""},
      {"r = ','.join(['a', 'b']) + '|' + ' x y '.strip()", "\"a,b|x y\""},
      {"r = 'a,b,,c'.split(','), 'a b  c'.split()", "([\"a\", \"b\", \"\", \"c\"], [\"a\", \"b\", \"c\"])"},
      {"d = {'b': 1, 'a': 2}\nd['c'] = 3\nr = list(d.keys()), d.get('z', 9), len(d)", "([\"b\", \"a\", \"c\"], 9, 3)"},
      {"r = sorted([3, 1, 2], reverse = True), max(1, 5, 3), min([4, 2])", "([3, 2, 1], 5, 2)"},
      {"r = sorted(['bb', 'a', 'ccc'], key = len)", "[\"a\", \"bb\", \"ccc\"]"},
      {"r = list(enumerate('ab'.elems())), list(zip([1, 2], 'xy'.elems()))",
       "([(0, \"a\"), (1, \"b\")], [(1, \"x\"), (2, \"y\")])"},
      {"r = set([1, 2]) | set([3]), 2 in set([2])", "(set([1, 2, 3]), True)"},
      {"r = int('0x1f', 16), int('-12'), float('1.5'), str(1.0), bool([])", "(31, -12, 1.5, \"1.0\", False)"},
      {"r = type(1), type(''), type([]), type({}), type(None), type(range(1))",
       "(\"int\", \"string\", \"list\", \"dict\", \"NoneType\", \"range\")"},
      {"def f(a, b = 2, *args, c = 3, **kw):\n  return (a, b, args, c, kw)\nr = f(1, 9, 8, 7, c = 0, z = 1)",
       "(1, 9, (8, 7), 0, {\"z\": 1})"},
      {"def f(a, b):\n  return a - b\nr = f(b = 1, *[5])", "4"},
      {"def mk():\n  x = [0]\n  def inc():\n    x[0] += 1\n    return x[0]\n  return inc\ni = mk()\nr = (i(), i())", "(1, 2)"},
      {"r = (lambda x, y = 1: x + y)(2)", "3"},
      {"x = [1]\nx.append(x)\nr = x", "[1, [...]]"},
      {"r = [1, 2] + [3], (1,) * 2, 'ab' * 2", "([1, 2, 3], (1, 1), \"abab\")"},
      {"r = hash('abc'), repr(None), str(b'hi')", "(96354, \"None\", \"hi\")"},
      {"def f():\n  s = 0\n  for i in range(10):\n    if i == 3:\n      continue\n    if i == 6:\n      break\n    s += i\n  return s\nr = f()",
       "12"},
      {"a, (b, c) = 1, [2, 3]\nr = a + b + c", "6"},
      {"d = {1: 'a'}\nd[1.0] = 'b'\nr = d.get(1), len(d)", "(\"b\", 1)" /* 1 == 1.0 as keys */},
      {"r = 'x'.upper() + 'ABC'.lower() + 'hello world'.title()", "\"XabcHello World\""},
      {"r = 'abcabc'.count('b'), 'abc'.find('c'), 'a-b-c'.rsplit('-', 1), 'abc'.replace('b', 'XY')",
       "(2, 2, [\"a-b\", \"c\"], \"aXYc\")"},
  };
  for (const auto& c : cases) {
    auto run = Exec(c.src);
    ASSERT_TRUE(run.r.ok()) << c.src << "\n" << run.r.error().Message();
    auto it = run.r->find("r");
    ASSERT_NE(it, run.r->end()) << c.src;
    EXPECT_EQ(it->second.Repr(), c.want) << c.src;
  }
}

// Floats at and past the ends of the ints' range: 2^63 is one past the
// largest int, -2^63 the smallest int, 9200000000000001024 an int a float
// holds whole.
TEST(StarlarkEval, IntFloatComparisonAtTheEndsOfTheIntRange) {
  const EvalCase cases[] = {
      {"r = 9223372036854775807 < 9.223372036854776e18, 9223372036854775807 == 9.223372036854776e18", "(True, False)"},
      {"r = 9.223372036854776e18 > 9223372036854775807, 1e19 > 9223372036854775807", "(True, True)"},
      {"m = -9223372036854775807 - 1\nr = m == -9.223372036854776e18, m > -9.223372036854778e18", "(True, True)"},
      {"r = sorted([1e19, 9223372036854775807, -1e19, -9223372036854775807 - 1])",
       "[-1e+19, -9223372036854775808, 9223372036854775807, 1e+19]"},
      {"d = {9200000000000001024: 'i'}\nr = d.get(9.200000000000001024e18), 9.200000000000001024e18 in "
       "set([9200000000000001024])",
       "(\"i\", True)"},
  };
  for (const auto& c : cases) {
    auto run = Exec(c.src);
    ASSERT_TRUE(run.r.ok()) << c.src << "\n" << run.r.error().Message();
    EXPECT_EQ(run.r->at("r").Repr(), c.want) << c.src;
  }
}

// %d, %x, %X and %o of a float format the integer the float holds, exactly,
// also beyond the ints' range (2^63 and up); infinity and NaN have none.
TEST(StarlarkEval, IntegerFormatsOfFloatsBeyondTheIntRange) {
  struct Case {
    const char* expr;
    std::string want;
  };
  const Case cases[] = {
      {"'%x %X %o %d' % (255.9, 255.9, 255.9, 255.9)", "ff FF 377 255"},
      {"'%x %X %o %d' % (-255.9, -255.9, -255.9, -255.9)", "-ff -FF -377 -255"},
      {"'%x %o' % (0.5, -0.5)", "0 0"},
      {"'%x %o %d' % (9.2e18, 9.2e18, 9.2e18)", "7facf7419d980000 776547564063546000000 9200000000000000000"},
      {"'%x %o %d' % (2.0 * 4611686018427387904, 9.223372036854776e18, 9.223372036854776e18)",
       "8000000000000000 1000000000000000000000 9223372036854775808"},
      {"'%x %o %d' % (-9.223372036854776e18, -9.223372036854776e18, -9.223372036854776e18)",
       "-8000000000000000 -1000000000000000000000 -9223372036854775808"},
      {"'%x %X %o %d' % (1e19, 1e19, 1e19, 1e19)",
       "8ac7230489e80000 8AC7230489E80000 1053071060221172000000 10000000000000000000"},
      {"'%x %X %o' % (-1.5e19, -1.5e19, -1.5e19)", "-d02ab486cedc0000 -D02AB486CEDC0000 -1500525510331667000000"},
      {"'%x %o' % (1.8446744073709552e19, 1.8446744073709552e19)", "10000000000000000 2000000000000000000000"},
      {"'%x' % 1e300", "17e43c8800759c" + std::string(236, '0')},
      {"'%o' % 1e300", "137441710400035316" + std::string(315, '0')},
      {"'%X' % -1.7976931348623157e308", "-FFFFFFFFFFFFF8" + std::string(242, '0')},
  };
  for (const auto& c : cases) {
    const std::string src = std::string("r = ") + c.expr;
    auto run = Exec(src);
    ASSERT_TRUE(run.r.ok()) << src << "\n" << run.r.error().Message();
    Result<std::string> got = AsString(run.r->at("r"));
    ASSERT_TRUE(got.ok()) << src;
    EXPECT_EQ(*got, c.want) << src;
  }
  const ErrCase errors[] = {
      {"r = '%x' % float('inf')", "cannot convert float infinity to integer"},
      {"r = '%o' % float('-inf')", "cannot convert float infinity to integer"},
      {"r = '%X' % float('nan')", "cannot convert float NaN to integer"},
      {"r = '%d' % float('nan')", "cannot convert float NaN to integer"},
  };
  for (const auto& e : errors) EXPECT_NE(ErrorOf(e.src).find(e.want), std::string::npos) << e.src << ": " << ErrorOf(e.src);
}

// % and // on ints on both sides of 32 bits, with the right operand a
// literal and a variable (the two take different paths).
TEST(StarlarkEval, IntDivisionAroundThirtyTwoBits) {
  const struct {
    const char* x;
    const char* y;
    const char* mod;
    const char* div;
  } cases[] = {
      {"4294967295", "10", "5", "429496729"},
      {"4294967296", "10", "6", "429496729"},
      {"10", "4294967296", "10", "0"},
      {"9223372036854775807", "4294967295", "2147483647", "2147483648"},
      {"9223372036854775807", "7", "0", "1317624576693539401"},
      {"4294967295", "4294967295", "0", "1"},
      {"4294967296", "4294967295", "1", "1"},
      {"-7", "3", "2", "-3"},
      {"7", "-3", "-2", "-3"},
  };
  for (const auto& c : cases) {
    const std::string src = std::string("x = ") + c.x + "\ny = " + c.y + "\nr = (x % " + c.y + ", x // " + c.y +
                            ", x % y, x // y)";
    auto run = Exec(src);
    ASSERT_TRUE(run.r.ok()) << src << "\n" << run.r.error().Message();
    const std::string want = std::string("(") + c.mod + ", " + c.div + ", " + c.mod + ", " + c.div + ")";
    EXPECT_EQ(run.r->at("r").Repr(), want) << src;
  }
}

// fmt % (a, b) with a tuple display gives what the same tuple held in a
// variable gives: the text, or the same error.
TEST(StarlarkEval, PercentWithATupleDisplayMatchesATupleValue) {
  const struct {
    const char* lhs;
    const char* items;  // inside the parentheses
    const char* want;   // repr of the result, or a substring of the error
  } cases[] = {
      {"'%s-%d'", "'item', 42", "\"item-42\""},
      {"'%r|%s|%d|%x|%X|%o'", "'q', [1, 'a'], -9223372036854775807 - 1, 255, 255, -8",
       "\"\\\"q\\\"|[1, \\\"a\\\"]|-9223372036854775808|ff|FF|-10\""},
      {"'%s'", "(1, 2),", "\"(1, 2)\""},
      {"'%%%s%%'", "'x',", "\"%x%\""},
      {"'%d'", "1.9,", "\"1\""},
      {"'%s %s'", "'a',", "not enough arguments for format string"},
      {"'%s'", "'a', 'b'", "too many arguments for format string"},
      {"'%(k)s'", "'a',", "format requires a mapping"},
      {"'%d'", "'a',", "%d format requires integer: string"},
      {"'%q'", "1,", "unknown conversion %q"},
      {"3", "2,", "unknown binary op: int % tuple"},
      {"b'%s'", "1,", "unknown binary op: bytes % tuple"},
  };
  for (const auto& c : cases) {
    const std::string display = std::string("r = ") + c.lhs + " % (" + c.items + ")";
    const std::string held = std::string("t = (") + c.items + ")\nr = " + c.lhs + " % t";
    std::string outcome[2];
    int k = 0;
    for (const std::string& src : {display, held}) {
      auto run = Exec(src);
      outcome[k++] = run.r.ok() ? run.r->at("r").Repr() : run.r.error().Message();
    }
    EXPECT_NE(outcome[0].find(c.want), std::string::npos) << display << ": " << outcome[0];
    EXPECT_EQ(outcome[0], outcome[1]) << display;
  }
}

// Lookups stay right while a table grows, loses keys and takes them back:
// string and int keys, every third one deleted, then half of those
// restored with new values.
TEST(StarlarkEval, DictLookupsThroughGrowthAndDeletion) {
  const char* src = R"(
def check(n):
    d = {}
    for i in range(n):
        d["k%d" % i] = i
        d[i] = -i
    for i in range(0, n, 3):
        d.pop("k%d" % i)
        d.pop(i)
    for i in range(0, n, 6):
        d["k%d" % i] = i + n
    bad = []
    for i in range(n):
        want = None if i % 3 == 0 else i
        if i % 6 == 0:
            want = i + n
        if d.get("k%d" % i) != want or (("k%d" % i) in d) != (want != None):
            bad.append("k%d" % i)
        if d.get(i) != (None if i % 3 == 0 else -i):
            bad.append(i)
    return len(d), bad
r = check(20000)
)";
  auto run = Exec(src);
  ASSERT_TRUE(run.r.ok()) << run.r.error().Message();
  // 13333 keys left of each kind, 3334 string keys restored.
  EXPECT_EQ(run.r->at("r").Repr(), "(30000, [])");
}

// Ranges, slices and enumerate whose steps, bounds or counts reach the ends
// of the int range; m and M are the smallest and largest ints, q is 2^62.
TEST(StarlarkEval, RangesSlicesAndEnumerateAtTheEndsOfTheIntRange) {
  const std::string defs = "m = -9223372036854775807 - 1\nM = 9223372036854775807\nq = 4611686018427387904\n";
  const EvalCase cases[] = {
      {"r = 5 in range(m, M, 3), m + 3 in range(m, M, 3), 4 in range(m, M, 3), M - 1 in range(M - 1, m, m)",
       "(False, True, True, True)"},
      {"r = list(range(m, M, q)), range(m, M, q)[3], list(range(M, m, m))",
       "([-9223372036854775808, -4611686018427387904, 0, 4611686018427387904], 4611686018427387904, "
       "[9223372036854775807, -1])"},
      {"r = list(range(m, M, q)[1:3]), list(range(m + 1, M, q)[::-1]), len(range(m, M, q)[10:])",
       "([-4611686018427387904, 0], [4611686018427387905, 1, -4611686018427387903, -9223372036854775807], 0)"},
      {"r = 'abc'[1:2:M], [1, 2, 3][::M], [1, 2, 3][::m], [1, 2, 3][M:m:m], 'abc'[m:M:q]",
       "(\"b\", [1], [3], [3], \"a\")"},
      {"r = enumerate(['a'], M), enumerate(['a', 'b'], m)",
       "([(9223372036854775807, \"a\")], [(-9223372036854775808, \"a\"), (-9223372036854775807, \"b\")])"},
  };
  for (const auto& c : cases) {
    auto run = Exec(defs + c.src);
    ASSERT_TRUE(run.r.ok()) << c.src << "\n" << run.r.error().Message();
    EXPECT_EQ(run.r->at("r").Repr(), c.want) << c.src;
  }
}

TEST(StarlarkEval, Errors) {
  const ErrCase cases[] = {
      // dialect refusals
      {"def f():\n  while True:\n    pass", "while loop not allowed"},
      {"if True:\n  x = 1", "if statement not within a function"},
      {"for x in []:\n  pass", "for loop not within a function"},
      {"x = 1\nx = 2", "cannot reassign global x declared at t.star:1:1"},
      {"x = 1\nx += 2", "cannot reassign global x"},
      {"load('m.star', 'x')", "load not implemented"},
      {"print(y)", "undefined: y"},
      {"def f():\n  return f()\nf()", "function f called recursively"},
      {"def f(n):\n  return g(n)\ndef g(n):\n  return f(n)\nf(1)", "function f called recursively"},
      // runtime failures
      {"x = 9223372036854775807 + 1", "integer overflow"},
      {"x = 'x' * 10000000000", "repeat count 10000000000 too large"},
      {"x = 'x' * 300000000", "memory limit"},
      {"x = [1, 2, 3] * 1000000000", "excessive repeat (3 * 1000000000 elements)"},
      {"x = 1 // 0", "floored division by zero"},
      {"x = {[1]: 2}", "unhashable type: list"},
      {"x = [1, 2][5]", "index 5 out of range"},
      {"x = {}['k']", "key \"k\" not in dict"},
      {"def f():\n  l = [1, 2]\n  for x in l:\n    l.append(x)\nf()", "cannot append to list during iteration"},
      {"def f():\n  d = {1: 2}\n  for k in d:\n    d[3] = 4\nf()", "cannot insert into dict during iteration"},
      {"def f(a, b):\n  pass\nf()", "function f missing 2 arguments (a, b)"},
      {"def f(a):\n  pass\nf(1, a = 2)", "function f got multiple values for parameter \"a\""},
      {"def f(a):\n  pass\nf(1, 2)", "function f accepts at most 1 positional argument (2 given)"},
      {"def f(a):\n  pass\nf(b = 1)", "function f got an unexpected keyword argument b"},
      {"len(1)", "len: value of type int has no len"},
      {"'abc'.nope()", "string has no .nope field or method"},
      {"'abc'.fin('a')", "string has no .fin field or method (did you mean .find?)"},
      {"x = ' a b '.split(None, 1), ' a b '.rsplit(None, 1)\nfail(x)", "fail: ([\"a\", \"b \"], [\" a\", \"b\"])"},
      {"x = 1 + 'a'", "unknown binary op: int + string"},
      {"a, b = [1, 2, 3]", "too many values to unpack"},
      {"fail('boom', 1)", "fail: boom 1"},
      {"def f():\n  return x\n  x = 1\nf()", "local variable x referenced before assignment"},
      {"x = int('12a')", "invalid literal with base 10: 12a"},
      {"x = int('99999999999999999999')", "integer out of range"},
      // Slices of ranges that no range holds: a step past the ints' range,
      // a last element at the smallest int.
      {"x = range(0, 10, 3)[::-9223372036854775807 - 1]", "integer overflow"},
      {"x = range(-9223372036854775807 - 1, -9223372036854775807 + 9)[::-1]", "integer overflow"},
      {"x = '{99999999999999999999}'.format(1)", "format: tuple index out of range"},
      {"x = enumerate(['a', 'b'], 9223372036854775807)", "integer overflow"},
      {"x = 1 +", "t.star:1:8: got 'newline', want primary expression"},
      {"def f(:\n  pass", "want identifier"},
      {"x = 'abc\ny = 1", "t.star:1:5: unexpected newline in string"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf(c.src).find(c.want), std::string::npos) << c.src << "\n got: " << ErrorOf(c.src);
  }
}

TEST(StarlarkEval, HostileNestingFailsCleanly) {
  std::string deep_src = "x = " + std::string(5000, '[') + std::string(5000, ']');
  EXPECT_NE(ErrorOf(deep_src).find("nesting too deep"), std::string::npos);
  // Deep data is frozen and released without recursing once per level.
  auto run = Exec("def f():\n  x = []\n  for i in range(200000):\n    x = [x]\n  return x\nr = f()\n");
  ASSERT_TRUE(run.r.ok()) << run.r.error().Message();
  EXPECT_EQ(run.r->at("r").Repr().substr(0, 4), "[[[[");
}

TEST(StarlarkEval, DialectOptionsAllowWhatTheDefaultRefuses) {
  FileOptions all;
  all.allow_while = true;
  all.allow_toplevel_control = true;
  all.allow_global_reassign = true;
  all.allow_recursion = true;
  const char* src =
      "x = 0\nfor i in range(3):\n  x += i\nif x:\n  x = x * 10\n"
      "def fact(n):\n  return 1 if n <= 1 else n * fact(n - 1)\n"
      "def w():\n  n = 0\n  while n < 5:\n    n += 1\n  return n\n"
      "r = (x, fact(5), w())";
  auto run = Exec(src, all);
  ASSERT_TRUE(run.r.ok()) << run.r.error().Message();
  EXPECT_EQ(run.r->at("r").Repr(), "(30, 120, 5)");
}

TEST(StarlarkThread, FrozenGlobalsRefuseMutation) {
  Thread th("m");
  auto globals = ExecFile(th, "m.star", "items = [1]\nd = {'a': 1}\ndef add():\n  items.append(2)\ndef put():\n  d['b'] = 2\n", {});
  ASSERT_TRUE(globals.ok()) << globals.error().Message();
  struct Case {
    const char* fn;
    const char* want;
  } cases[] = {{"add", "cannot append to frozen list"}, {"put", "cannot insert into frozen hash table"}};
  for (auto& c : cases) {
    Thread call("call");
    auto r = Call(call, globals->at(c.fn), {});
    ASSERT_FALSE(r.ok()) << c.fn;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(globals->at("items").Repr(), "[1]");
}

TEST(StarlarkThread, StepBudgetStopsLoopAtExactCount) {
  // Steps: the def statement, the call statement, the call itself, the for
  // statement, then one per print; a budget of 10 lets exactly 6 prints run.
  for (uint64_t budget : {10u, 25u}) {
    Thread th("steps");
    int printed = 0;
    int limit_calls = 0;
    th.print = [&](Thread&, std::string_view) { ++printed; };
    th.SetMaxSteps(budget, [&](Thread& t) {
      ++limit_calls;
      EXPECT_EQ(t.Steps(), budget + 1);
      t.Cancel("step limit");
    });
    FileOptions opts;
    auto r = ExecFile(th, "s.star", "def f():\n  for i in range(1000000):\n    print(i)\nf()\n", {}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Starlark computation cancelled: step limit");
    EXPECT_EQ(limit_calls, 1);
    EXPECT_EQ(printed, static_cast<int>(budget) - 4);
    EXPECT_EQ(th.CancelReason(), "step limit");
  }
}

TEST(StarlarkThread, StepBudgetWithoutCallbackCancelsItself) {
  Thread th("steps");
  th.SetMaxSteps(100);
  auto r = ExecFile(th, "s.star", "def f():\n  return [i for i in range(100000)]\nx = f()\n", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Starlark computation cancelled: too many steps");
}

TEST(StarlarkThread, CancellationKeepsFirstReason) {
  Thread th("c");
  th.print = [](Thread& t, std::string_view) {
    t.Cancel("first");
    t.Cancel("second");
  };
  auto r = ExecFile(th, "c.star", "def f():\n  for i in range(10):\n    print(i)\n  return 1\nx = f()\n", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Starlark computation cancelled: first");
  EXPECT_EQ(th.CancelReason(), "first");
  EXPECT_TRUE(th.Cancelled());
}

TEST(StarlarkThread, CancellationFromAnotherThread) {
  Thread th("c");
  std::atomic<bool> started{false};
  th.print = [&](Thread&, std::string_view) { started = true; };
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    th.Cancel("timeout");
    th.Cancel("later");
  });
  FileOptions opts;
  opts.allow_while = true;
  auto r = ExecFile(th, "c.star", "def f():\n  print('go')\n  while True:\n    pass\nf()\n", {}, opts);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Starlark computation cancelled: timeout");
}

TEST(StarlarkThread, BacktraceNamesFunctionsAndPositions) {
  Thread th("bt");
  auto r = ExecFile(th, "bt.star", "def inner(x):\n  return x[3]\n\ndef outer():\n  return inner([1])\n\nouter()\n", {});
  ASSERT_FALSE(r.ok());
  const EvalError* ee = r.error().As<EvalError>();
  ASSERT_NE(ee, nullptr);
  ASSERT_EQ(ee->stack.size(), 3u);
  EXPECT_EQ(ee->stack[0].function, "<toplevel>");
  EXPECT_EQ(ee->stack[0].line, 7);
  EXPECT_EQ(ee->stack[1].function, "outer");
  EXPECT_EQ(ee->stack[1].line, 5);
  EXPECT_EQ(ee->stack[2].function, "inner");
  EXPECT_EQ(ee->stack[2].file, "bt.star");
  EXPECT_EQ(ee->stack[2].line, 2);
  EXPECT_EQ(ee->stack[2].col, 11);
  EXPECT_EQ(ee->Backtrace(),
            "Traceback (most recent call last):\n"
            "  bt.star:7:6: in <toplevel>\n"
            "  bt.star:5:15: in outer\n"
            "  bt.star:2:11: in inner\n"
            "Error: list index 3 out of range [-1:0]");
}

TEST(StarlarkThread, SyntaxErrorsCarryPosition) {
  Thread th("s");
  auto r = ExecFile(th, "s.star", "x = 1\ny = (2 +\n", {});
  ASSERT_FALSE(r.ok());
  const SyntaxError* se = r.error().As<SyntaxError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->file, "s.star");
  EXPECT_EQ(se->line, 3);
}

TEST(StarlarkThread, LocalsPrintAndHostBuiltins) {
  Thread th("h");
  th.SetLocal("ctx", std::string("value-1"));
  std::vector<std::string> lines;
  th.print = [&](Thread&, std::string_view m) { lines.emplace_back(m); };
  StringDict pre;
  pre["ctx"] = NewBuiltin("ctx", [](Thread& t, const Args&) -> Result<Value> {
    const std::any* a = t.Local("ctx");
    if (!a) return Error::New("no context");
    return MakeString(std::any_cast<std::string>(*a));
  });
  pre["add"] = NewBuiltin("add", [](Thread&, const Args& args) -> Result<Value> {
    Value a, b = Value::Int(10);
    ZELTRA_TRY(UnpackArgs("add", args, {"a", "b?"}, {&a, &b}));
    ZELTRA_ASSIGN_OR_RETURN(int64_t x, AsInt(a));
    ZELTRA_ASSIGN_OR_RETURN(int64_t y, AsInt(b));
    return Value::Int(x + y);
  });
  static const Error kHostFailure = Error::New("host failure");
  pre["boom"] = NewBuiltin("boom", [](Thread&, const Args&) -> Result<Value> { return errors::Wrap(kHostFailure, "call"); });
  auto r = ExecFile(th, "h.star", "print(ctx(), 'x', sep = '-')\nr = add(1), add(a = 1, b = 2)\n", pre);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("r").Repr(), "(11, 3)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "value-1-x");

  auto bad = ExecFile(th, "h.star", "add()\n", pre);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "add: missing argument for a");
  auto boom = ExecFile(th, "h.star", "def f():\n  boom()\nf()\n", pre);
  ASSERT_FALSE(boom.ok());
  EXPECT_EQ(boom.error().Message(), "boom: call: host failure");
  EXPECT_TRUE(boom.error().Is(kHostFailure));
  ASSERT_NE(boom.error().As<EvalError>(), nullptr);
  EXPECT_EQ(boom.error().As<EvalError>()->stack.back().function, "f");
  // Undefined names are compile errors, so a missing capability fails early.
  auto undef = ExecFile(th, "h.star", "def f():\n  http_get('x')\n", pre);
  ASSERT_FALSE(undef.ok());
  EXPECT_EQ(undef.error().Message(), "h.star:2:3: undefined: http_get");
}

TEST(StarlarkThread, HostBuiltinFailureTextsAndArgumentTypes) {
  StringDict pre;
  pre["plain"] =
      NewBuiltin("plain", [](Thread&, const Args&) -> Result<Value> { return Error::New("ctx: plain: done"); },
                 {.name_errors = false});
  pre["named"] = NewBuiltin("named", [](Thread&, const Args&) -> Result<Value> { return Error::New("done"); });
  pre["typed"] = NewBuiltin("typed", [](Thread&, const Args& args) -> Result<Value> {
    Value s, n, l;
    ZELTRA_TRY(UnpackArgs("typed", args, {"s", "n?", "l?"}, {&s, &n, &l}));
    ZELTRA_TRY(CheckArgType("typed", "s", s, "string"));
    if (!n.IsNone()) ZELTRA_TRY(CheckArgType("typed", "n", n, "int"));
    if (!l.IsNone()) ZELTRA_TRY(CheckArgType("typed", "l", l, "list"));
    return Value();
  });
  struct Case {
    const char* src;
    const char* error;  // empty: no error
  } cases[] = {
      {"plain()", "ctx: plain: done"},
      {"named()", "named: done"},
      {"typed('a', 1, [1])", ""},
      {"typed('a', l = (1,))", ""},
      {"typed(1)", "typed: for parameter s: got int, want string"},
      {"typed('a', n = 'x')", "typed: for parameter n: got string, want int"},
      {"typed('a', l = {})", "typed: for parameter l: got dict, want list"},
  };
  for (const Case& c : cases) {
    Thread th("t");
    auto r = ExecFile(th, "t.star", std::string("x = ") + c.src + "\n", pre);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.src;
      EXPECT_EQ(r.error().Message(), c.error) << c.src;
    }
  }
}

// A host value that is called like a function and has attributes too.
class Callable final : public HostValue {
 public:
  explicit Callable(bool callable) : callable_(callable) {}
  std::string Type() const override { return "callable"; }
  bool CallableHost() const override { return callable_; }
  Result<Value> CallHost(Thread&, const Args& args) override {
    if (args.npos == 0) return Error::New("callable: want an argument");
    return MakeString("called with " + args.pos[0].Repr());
  }
  bool Attr(std::string_view name, Value* out) const override {
    if (name != "size") return false;
    *out = Value::Int(3);
    return true;
  }

 private:
  bool callable_;
};

TEST(StarlarkThread, CallableHostValues) {
  StringDict pre;
  pre["c"] = Value(new Callable(true));
  pre["plain"] = Value(new Callable(false));
  struct Case {
    const char* src;
    const char* want;  // repr of r, or the error
  } cases[] = {
      {"r = c(1)", "\"called with 1\""},
      {"r = c.size", "3"},
      {"def f():\n  return c('x')\nr = f()", "\"called with \\\"x\\\"\""},
      {"r = c()", "callable: want an argument"},
      {"r = plain(1)", "invalid call of non-function (callable)"},
  };
  for (const Case& c : cases) {
    Thread th("t");
    auto r = ExecFile(th, "t.star", std::string(c.src) + "\n", pre);
    EXPECT_EQ(r.ok() ? r->at("r").Repr() : r.error().Message(), c.want) << c.src;
  }
}

TEST(StarlarkThread, LoadGoesThroughTheThreadsLoader) {
  Thread th("l");
  std::vector<std::string> asked;
  th.load = [&](Thread&, std::string_view module) -> Result<StringDict> {
    asked.emplace_back(module);
    if (module != "lib.star") return Error::New("no module " + std::string(module));
    StringDict d;
    d["answer"] = Value::Int(42);
    d["greet"] = MakeString("hi");
    return d;
  };
  auto ok = ExecFile(th, "m.star", "load('lib.star', 'answer', g = 'greet')\nr = (answer, g)\n", {});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->at("r").Repr(), "(42, \"hi\")");
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"load('lib.star', 'answr')", "load: name answr not found in module lib.star (did you mean answer?)"},
      {"load('other.star', 'x')", "cannot load other.star: no module other.star"},
      {"def f():\n  load('lib.star', 'answer')", "load statement within a function"},
  };
  for (auto& c : cases) {
    auto r = ExecFile(th, "m.star", c.src, {});
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"lib.star", "lib.star", "other.star"}));
}

TEST(StarlarkThread, UnfrozenExecutionLeavesGlobalsMutable) {
  Thread th("u");
  auto g = ExecFile(th, "u.star", "items = []\ndef add(x):\n  items.append(x)\n  return len(items)\n", {}, {},
                    /*freeze=*/false);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  auto r1 = Call(th, g->at("add"), {Value::Int(1)});
  auto r2 = Call(th, g->at("add"), {Value::Int(2)});
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r2->i(), 2);
  EXPECT_EQ(g->at("items").Repr(), "[1, 2]");
}

TEST(StarlarkThread, HostConversions) {
  EXPECT_EQ(AsInt(Value::Float(1e30)).error().Message(), "integer out of range");
  EXPECT_EQ(*AsInt(Value::Int(-5)), -5);
  EXPECT_FALSE(AsInt(MakeString("1")).ok());
  Value d = MakeDict();
  ASSERT_FALSE(DictSet(d, MakeString("k"), Value::Int(1)));
  EXPECT_EQ(d.Repr(), "{\"k\": 1}");
  d.Freeze();
  EXPECT_TRUE(DictSet(d, MakeString("j"), Value::Int(1)));
  EXPECT_EQ(*Equal(MakeList({Value::Int(1)}), MakeTuple({Value::Int(1)})), false);
  EXPECT_EQ(Value::Float(2.5).Str(), "2.5");
  Value l = MakeList();
  ASSERT_FALSE(ListAppend(l, Value::Int(1)));
  EXPECT_EQ(l.Repr(), "[1]");
  EXPECT_EQ(ListAppend(d, Value::Int(1)).Message(), "not a list");
  l.Freeze();
  EXPECT_EQ(ListAppend(l, Value::Int(2)).Message(), "cannot append to frozen list");
}

TEST(StarlarkThread, MemoryLimitIsConfigurable) {
  Thread th("mem");
  // The limit also bounds large values alive in the process; leave room for
  // whatever earlier tests in this process keep.
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(0, Object::LiveBytes())) + 10000;
  const std::string want = "memory limit of " + std::to_string(limit) + " bytes";
  th.SetMemoryLimit(limit);
  auto ok = ExecFile(th, "m.star", "def f():\n  return 'ab' * 4000\nx = f()\n", {}, {}, /*freeze=*/false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  struct Case {
    const char* src;
  } cases[] = {
      {"def f():\n  return 'ab' * 6000\nx = f()\n"},
      {"def f():\n  s = ''\n  for i in range(20000):\n    s += 'x'\n  return s\nx = f()\n"},
      {"def f():\n  l = []\n  for i in range(20000):\n    l.append(i)\n  return l\nx = f()\n"},
      {"def f():\n  return {i: i for i in range(20000)}\nx = f()\n"},
      {"def f():\n  return ','.join([str(i) for i in range(5000)])\nx = f()\n"},
      // Many values each under the limit still add up against it.
      {"def f():\n  return [str(i) * 5000 for i in range(10)]\nx = f()\n"},
  };
  for (auto& c : cases) {
    auto r = ExecFile(th, "m.star", c.src, {});
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << c.src << r.error().Message();
  }
  // A host built-in growing a script's list meets the same limit, as an
  // error it gets back.
  StringDict pre;
  pre["fill"] = NewBuiltin("fill", [](Thread&, const Args& a) -> Result<Value> {
    for (int i = 0; i < 1000000; ++i) ZELTRA_TRY(ListAppend(a.pos[0], Value::Int(i)));
    return Value();
  });
  auto r = ExecFile(th, "m.star", "def f():\n  l = []\n  fill(l)\n  return len(l)\nx = f()\n", pre);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("fill: " + want, 0), 0u) << r.error().Message();
}

// What host code holds for a thread's script counts with the script's
// values until the thread ends.
TEST(StarlarkThread, HeldMemoryCountsUntilTheThreadEnds) {
  const int64_t before = Object::LiveBytes();
  {
    Thread th("held");
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(0, before)) + (1 << 20);
    th.SetMemoryLimit(limit);
    ASSERT_FALSE(th.HoldMemory(512 << 10));
    EXPECT_EQ(Object::LiveBytes(), before + (512 << 10));
    const std::string want = "memory limit of " + std::to_string(limit) + " bytes exceeded (";
    Error refused = th.HoldMemory(768 << 10);
    EXPECT_EQ(refused.Message().rfind(want, 0), 0u) << refused.Message();
    EXPECT_EQ(Object::LiveBytes(), before + (512 << 10));
    auto r = ExecFile(th, "h.star", "def f():\n  return 'ab' * 300000\nx = f()\n", {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(Object::LiveBytes(), before);
}

TEST(StarlarkThread, FrozenModuleServesConcurrentThreads) {
  Thread init("init");
  auto g = ExecFile(init, "c.star",
                    "table = {'a': 1, 'b': 2}\nnames = ['a', 'b']\n"
                    "def main(n):\n  s = 0\n  for i in range(n):\n    s += table[names[i % 2]]\n  return s\n",
                    {});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::vector<std::thread> workers;
  std::vector<int64_t> results(4, -1);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      Thread th("worker");
      auto r = Call(th, g->at("main"), {Value::Int(1000 + w)});
      if (r.ok() && r->IsInt()) results[w] = r->i();
    });
  }
  for (auto& t : workers) t.join();
  for (int w = 0; w < 4; ++w) EXPECT_EQ(results[w], 3 * ((1000 + w) / 2) + ((1000 + w) % 2)) << w;
}

TEST(StarlarkThread, CallWithKeywordsAndUnfrozenResult) {
  Thread th("k");
  auto g = ExecFile(th, "k.star", "def main(input, scale = 1):\n  return {'v': input['a'] * scale}\n", {});
  ASSERT_TRUE(g.ok());
  Value in = MakeDict();
  ASSERT_FALSE(DictSet(in, MakeString("a"), Value::Int(4)));
  auto r = Call(th, g->at("main"), {in}, {{"scale", Value::Int(3)}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Repr(), "{\"v\": 12}");
  auto bad = Call(th, g->at("main"), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "function main missing 1 argument (input)");
}

}  // namespace
}  // namespace zeltra::starlark
