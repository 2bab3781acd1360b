// Hostile programs and resource limits: nesting, stack room, memory, the
// release of modules, and script text in messages.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/starlark/starlark.h"

namespace zeltra::starlark {
namespace {

// Runs fn on a thread whose stack is `size` bytes.
void OnStack(size_t size, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t t;
  // The heap copy belongs to the new thread, which deletes it after the call, so the closure stays
  // valid whatever happens to this frame's own variables.
  auto* call = new std::function<void()>(fn);
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return nullptr;
      },
      call);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  // Joining makes this synchronous. Callers depend on that: they pass lambdas that capture locals
  // by reference and read the outcome as soon as OnStack returns.
  pthread_join(t, nullptr);
}

// Sources run with these options can use top-level loops, rebind globals and recurse. The
// recursion tests need the last switch, since they must reach the depth limit instead of being
// refused for recursing at all. The memory tests pass a plain FileOptions() and keep their loops
// inside functions.
FileOptions Lenient() {
  FileOptions o;
  o.allow_while = true;
  o.allow_toplevel_control = true;
  o.allow_global_reassign = true;
  o.allow_recursion = true;
  return o;
}

// The repr of global `r`, or the error text.
std::string Outcome(const std::string& src, FileOptions opts = Lenient(), uint64_t memory_limit = 0) {
  Thread th("t");
  // Printed text is dropped, so a case that prints large values does not flood the test log.
  th.print = [](Thread&, std::string_view) {};
  // Zero means that no limit is set here and the Thread keeps its default.
  if (memory_limit) th.SetMemoryLimit(memory_limit);
  auto r = ExecFile(th, "t.star", src, {}, opts);
  // The "error: " prefix keeps failures apart from results. Callers that look at the bare message
  // strip exactly these 7 characters.
  if (!r.ok()) return "error: " + r.error().Message();
  auto it = r->find("r");
  // A script that defines no global r gives "ok". A string in r would come back with its quotes,
  // because this is the repr, which is why the cases mostly store numbers.
  return it == r->end() ? "ok" : it->second.Repr();
}

// The separator goes between copies only: Repeat("1", 3, "+") gives "1+1+1", three terms and two
// operators. With n of zero the result is empty.
std::string Repeat(const std::string& s, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += sep;
    out += s;
  }
  return out;
}

// Only a prefix is compared, so a row such as "error: t.star:1:" fixes the file and line of the
// failure but neither the column nor the wording.
struct ShapeCase {
  const char* name;
  std::string src;
  std::string want;  // a prefix of the outcome
};

// Input whose shape would drive a recursive walk as deep as the input is
// long. Each fails with the interpreter's error (or runs, where the shape is
// walked without recursion) on a 2 MiB stack as on the main thread's.
std::vector<ShapeCase> HostileShapes() {
  // The nesting is made by a loop at run time, so the source itself is short and shallow. The
  // parser has nothing to refuse here, and the depth is first met by whatever walks the value:
  // hashing, comparing or printing it.
  const std::string deep_tuple = "def deep(n):\n  t = ()\n  for i in range(n):\n    t = (t,)\n  return t\n";
  const std::string deep_list = "def deep(n):\n  t = []\n  for i in range(n):\n    t = [t]\n  return t\n";
  std::string elifs = "def f(x):\n  if x == 0:\n    return 0\n";
  // Together with the first branch this tests x against 0 to 19999. Calling f(19999) matches the
  // very last elif, so the whole chain is parsed and then walked to its end before 19999 comes
  // back.
  for (int i = 1; i < 20000; ++i) elifs += "  elif x == " + std::to_string(i) + ":\n    return " + std::to_string(i) + "\n";
  elifs += "  else:\n    return -1\nr = f(19999)\n";
  // One comprehension with 5000 for clauses, each looping over a single element. The work at run
  // time would be tiny; only the nesting of the clauses is large.
  std::string comp = "r = [0 " + Repeat("for a in [1] ", 5000) + "]\n";
  return {
      {"operator chain", "r = " + Repeat("1", 40000, "+") + "\n", "error: t.star:1:"},
      {"and chain", "a = True\nr = " + Repeat("a", 40000, " and ") + "\n", "error: t.star:2:"},
      {"call chain", "def f():\n  return f\nr = f" + Repeat("()", 40000) + "\n", "error: t.star:3:"},
      {"index chain", "l = []\nl.append(l)\nr = l" + Repeat("[0]", 40000) + "\n", "error: t.star:3:"},
      {"attribute chain", "r = ''" + Repeat(".upper", 40000) + "\n", "error: t.star:1:"},
      {"brackets", "r = " + std::string(40000, '[') + std::string(40000, ']') + "\n", "error: t.star:1:"},
      {"negations", "r = " + Repeat("not ", 40000) + "True\n", "error: t.star:1:"},
      {"comprehension clauses", comp, "error: t.star:1:"},
      {"elif chain", elifs, "19999"},
      {"newlines in brackets", "r = (\n" + std::string(1000000, '\n') + "1)\n", "1"},
      {"hash of nested tuple", deep_tuple + "r = {deep(80000): 1}\n", "error: hash exceeded maximum recursion depth"},
      {"equality of nested lists", deep_list + "r = deep(80000) == deep(80000)\n",
       "error: comparison exceeded maximum recursion depth"},
      {"order of nested lists", deep_list + "r = deep(80000) < deep(80000)\n",
       "error: comparison exceeded maximum recursion depth"},
      {"text of nested lists", deep_list + "r = len(str(deep(80000))) > 0\n", "True"},
      {"unbounded recursion", "def f(n):\n  return f(n + 1)\nr = f(0)\n", "error: maximum recursion depth exceeded"},
  };
}

TEST(StarlarkLimits, HostileShapesFailCleanly) {
  for (const auto& c : HostileShapes()) {
    std::string main_thread = Outcome(c.src);
    // An outcome shorter than the wanted prefix is compared whole and so fails. The message is cut
    // to 200 characters because outcomes can be very long.
    EXPECT_EQ(main_thread.substr(0, c.want.size()), c.want) << c.name << ": " << main_thread.substr(0, 200);
    std::string small_stack;
    // 2 << 20 is 2 MiB. The string starts empty for each case, so a thread that never ran shows as
    // a mismatch instead of repeating an earlier outcome.
    OnStack(size_t{2} << 20, [&] { small_stack = Outcome(c.src); });
    EXPECT_EQ(small_stack.substr(0, c.want.size()), c.want) << c.name << ": " << small_stack.substr(0, 200);
  }
  // The rows for syntax shapes check only the position of the error, so one of them is checked
  // here for its reason too.
  EXPECT_NE(Outcome("r = " + Repeat("1", 40000, "+") + "\n").find("nesting too deep"), std::string::npos);
}

// The interpreter's errors for running out of stack.
bool OutOfStackError(const std::string& got) {
  const std::string nesting = "expression or block nesting too deep";
  // The recursion error has to match whole, while the nesting error is matched by its ending
  // because a source position comes before it. The size test must come first: for a shorter string
  // the unsigned subtraction would wrap and compare would throw std::out_of_range.
  return got == "error: maximum recursion depth exceeded" ||
         (got.size() > nesting.size() && got.compare(got.size() - nesting.size(), nesting.size(), nesting) == 0);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBigFrames = true;  // instrumented frames take several times the stack
#else
constexpr bool kBigFrames = false;
#endif

// The deepest nesting the parser accepts and the deepest recursion the call
// limit accepts, alone and together. On the main thread they run; on small
// stacks they run or stop with the interpreter's error, never a signal.
TEST(StarlarkLimits, DeepestAcceptedNestingNeverCrashes) {
  // 1999 ones joined by 1998 plus signs, so the sum equals the number of terms.
  const std::string deepest_chain = "r = " + Repeat("1", 1999, "+") + "\n";
  // 120 lists, one inside the other. The outermost holds a single element, the next list, so len
  // gives 1.
  const std::string deep_brackets = "r = len(" + std::string(120, '[') + std::string(120, ']') + ")\n";
  // f(1990) recurses down to f(0), which is 1991 calls alive at once, and every level but the last
  // adds 1.
  const std::string recursion = "def f(n):\n  return 0 if n == 0 else 1 + f(n - 1)\nr = f(1990)\n";
  // The 300 ones less 299 still add 1 per level, so the result stays 1990. The sum is the left
  // operand and is evaluated before the next call, so near the bottom it needs its stack room on
  // top of nearly all the recursion's frames.
  const std::string recursion_with_deep_expressions =
      "def f(n):\n  return 0 if n == 0 else (" + Repeat("1", 300, "+") + ") - 299 + f(n - 1)\nr = f(1990)\n";
  struct Case {
    std::string src;
    std::string result;
  } cases[] = {
      {deepest_chain, "1999"},
      {deep_brackets, "1"},
      {recursion, "1990"},
      {recursion_with_deep_expressions, "1990"},
  };
  for (const auto& c : cases) {
    std::string got = Outcome(c.src);
    // Only builds with large frames may run out of room on the main thread. Elsewhere the exact
    // result is required, so a limit that became too strict would fail here.
    if (kBigFrames && got != c.result) {
      EXPECT_TRUE(OutOfStackError(got)) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.src.substr(0, 80);
    }
    // 2 MiB, 1 MiB and 512 KiB. How far each program gets depends on the frame sizes of the build,
    // so either the right result or an out-of-stack error is accepted. A real overflow would end
    // the whole test process.
    for (size_t stack : {size_t{2} << 20, size_t{1} << 20, size_t{512} << 10}) {
      OnStack(stack, [&] { got = Outcome(c.src); });
      if (got != c.result) {
        EXPECT_TRUE(OutOfStackError(got)) << stack << " " << got << " " << c.src.substr(0, 80);
      }
    }
  }
  // Unbounded recursion on a small stack runs as far as the room allows.
  std::string got;
  OnStack(size_t{2} << 20, [&] { got = Outcome("def f(n):\n  return f(n + 1)\nr = f(0)\n"); });
  // Compared whole, so the nesting error that OutOfStackError also accepts does not pass here:
  // running out of room through calls must be reported as recursion.
  EXPECT_EQ(got, "error: maximum recursion depth exceeded");
}

TEST(StarlarkLimits, MemoryLimitCountsSmallValues) {
  // 16 << 20 is 16777216 bytes. Each program below tries to keep a million small values alive,
  // which leaves under 17 bytes for each one with its place in the container. Values too small to
  // be charged individually would slip past the limit.
  const uint64_t limit = uint64_t{16} << 20;
  const std::string want = "memory limit of " + std::to_string(limit) + " bytes exceeded";
  const char* programs[] = {
      "def f():\n  return [(a,) for a in range(1000000)]\nr = f()\n",
      "def f():\n  return [str(a) for a in range(1000000)]\nr = f()\n",
      "def f():\n  return [{a: a} for a in range(1000000)]\nr = f()\n",
      "def f():\n  return [[a] for a in range(1000000)]\nr = f()\n",
      "def f():\n  return [set([a]) for a in range(1000000)]\nr = f()\n",
      "def f():\n  return [lambda: a for a in range(1000000)]\nr = f()\n",
      "def mk(a):\n  def g():\n    return a\n  return g\ndef f():\n  return [mk(a) for a in range(1000000)]\nr = f()\n",
      "def f():\n  d = {}\n  for a in range(1000000):\n    d[a] = (a, a)\n  return d\nr = f()\n",
      "def f():\n  l = []\n  for a in range(1000000):\n    l.append(range(a))\n  return l\nr = f()\n",
  };
  for (const char* src : programs) {
    std::string got = Outcome(src, FileOptions(), limit);
    // The wording is searched for within the message because other text may stand before or after
    // it.
    EXPECT_NE(got.substr(0, 200).find(want), std::string::npos) << src << got.substr(0, 200);
  }
  // Under the limit, the same kind of program runs.
  EXPECT_EQ(Outcome("def f():\n  return len([(a,) for a in range(10000)])\nr = f()\n", FileOptions(), limit), "10000");
}

// ---- every growth counts against the memory limit ----

constexpr uint64_t kGrowthLimit = uint64_t{16} << 20;

// Whether msg is the interpreter's refusal under kGrowthLimit, in either of
// its two wordings, after the name of the built-in that was refused.
bool MemoryLimitError(const std::string& msg) {
  // The limit is written out as digits and has to change together with kGrowthLimit. The first
  // wording reports what is held plus what was wanted; the second is for a single value larger
  // than the whole limit.
  static const std::regex want(
      "(?:[a-z_]+: )?(?:memory limit of 16777216 bytes exceeded \\([0-9]+ bytes held by values, [0-9]+ more "
      "wanted\\)|value of [0-9]+ bytes exceeds the memory limit of 16777216 bytes)");
  // regex_match needs the entire text to fit the pattern, so a leading "error: " must be removed
  // first, and a message with a source position in front is not accepted.
  return std::regex_match(msg, want);
}

struct GrowthCase {
  const char* name;
  // Only the first "{n}" is replaced, so the size may appear once, as the argument of f. Other
  // braces in a script, such as {} or '{0}', are left alone.
  const char* src;     // "{n}" stands for the size
  // This size guards against overcharging. For "list *", 800000 elements must fit in 16777216
  // bytes, so an element may cost at most about 20 bytes.
  int64_t under;       // a size that fits under kGrowthLimit
  // Usually a length that proves the value was built in full. For "join", 6000 strings of 1000
  // characters and 5999 commas make 6005999. For "repr", each string gains two quotes, and 5999
  // separators of two characters and two brackets are added: 6012000 + 11998 + 2 = 6024000.
  const char* result;  // r at that size
  // A size far beyond the limit, so that growth it missed would show in
  // the process's memory.
  int64_t over;
};

// Each program outgrows the limit by one kind of growth: what it holds
// before that growth fits.
const GrowthCase kGrowthCases[] = {
    {"dict insert", "def f(n):\n  d = {}\n  for i in range(n):\n    d[i] = i\n  return len(d)\nr = f({n})\n", 100000,
     "100000", 10000000},
    {"dict comprehension", "def f(n):\n  return len({i: i for i in range(n)})\nr = f({n})\n", 100000, "100000",
     10000000},
    {"dict copy",
     "a = {i: i for i in range(50000)}\ndef f(n):\n  return len([dict(a) for i in range(n)])\nr = f({n})\n", 2, "2",
     200},
    {"dict update",
     "a = {i: i for i in range(50000)}\ndef f(n):\n  l = []\n  for i in range(n):\n    d = {}\n"
     "    d.update(a)\n    l.append(d)\n  return len(l)\nr = f({n})\n",
     2, "2", 200},
    {"dict union",
     "a = {i: i for i in range(50000)}\ndef f(n):\n  return len([a | {} for i in range(n)])\nr = f({n})\n", 2, "2",
     200},
    {"dict setdefault",
     "def f(n):\n  d = {}\n  for i in range(n):\n    d.setdefault(i, i)\n  return len(d)\nr = f({n})\n", 100000,
     "100000", 10000000},
    {"set add", "def f(n):\n  s = set()\n  for i in range(n):\n    s.add(i)\n  return len(s)\nr = f({n})\n", 100000,
     "100000", 10000000},
    {"set of a range", "def f(n):\n  return len(set(range(n)))\nr = f({n})\n", 100000, "100000", 10000000},
    {"set union", "def f(n):\n  return len(set(range(n)) | set(range(n, 2 * n)))\nr = f({n})\n", 25000, "50000",
     5000000},
    {"set union method", "def f(n):\n  return len(set(range(n)).union(range(n, 2 * n)))\nr = f({n})\n", 25000, "50000",
     5000000},
    {"list append", "def f(n):\n  l = []\n  for i in range(n):\n    l.append(i)\n  return len(l)\nr = f({n})\n", 400000,
     "400000", 10000000},
    {"list insert", "def f(n):\n  l = []\n  for i in range(n):\n    l.insert(len(l), i)\n  return len(l)\nr = f({n})\n",
     400000, "400000", 10000000},
    {"list comprehension", "def f(n):\n  return len([i for i in range(n)])\nr = f({n})\n", 400000, "400000", 10000000},
    {"list extend", "def f(n):\n  l = []\n  l.extend(range(n))\n  return len(l)\nr = f({n})\n", 400000, "400000",
     10000000},
    {"list +=", "def f(n):\n  l = []\n  l += range(n)\n  return len(l)\nr = f({n})\n", 400000, "400000", 10000000},
    {"list +", "def f(n):\n  l = list(range(n))\n  return len(l + l + l)\nr = f({n})\n", 150000, "450000", 2000000},
    {"list *", "def f(n):\n  return len([0] * n)\nr = f({n})\n", 800000, "800000", 10000000},
    {"tuple *", "def f(n):\n  return len((0,) * n)\nr = f({n})\n", 400000, "400000", 10000000},
    {"slice", "def f(n):\n  l = list(range(n))\n  return len(l[::-1] + l[::2])\nr = f({n})\n", 200000, "300000",
     2000000},
    {"list()", "def f(n):\n  return len(list(range(n)))\nr = f({n})\n", 800000, "800000", 10000000},
    {"tuple()", "def f(n):\n  return len(tuple(range(n)))\nr = f({n})\n", 400000, "400000", 10000000},
    {"sorted", "def f(n):\n  return len(sorted(range(n), reverse=True))\nr = f({n})\n", 250000, "250000", 10000000},
    {"reversed", "def f(n):\n  return len(reversed(range(n)))\nr = f({n})\n", 800000, "800000", 10000000},
    {"enumerate", "def f(n):\n  return len(enumerate(range(n)))\nr = f({n})\n", 100000, "100000", 10000000},
    {"zip", "def f(n):\n  return len(zip(range(n), range(n)))\nr = f({n})\n", 80000, "80000", 10000000},
    {"call with *args", "def g(*a):\n  return len(a)\ndef f(n):\n  return g(*range(n))\nr = f({n})\n", 400000, "400000",
     10000000},
    {"dict items", "def f(n):\n  return len({i: i for i in range(n)}.items())\nr = f({n})\n", 60000, "60000", 1000000},
    {"dict values", "def f(n):\n  d = {i: i for i in range(n)}\n  return len(d.values() + d.keys())\nr = f({n})\n",
     100000, "200000", 1000000},
    {"split", "def f(n):\n  return len(('a,' * n).split(','))\nr = f({n})\n", 100000, "100001", 4000000},
    {"rsplit", "def f(n):\n  return len(('a,' * n).rsplit(','))\nr = f({n})\n", 100000, "100001", 4000000},
    {"split on spaces", "def f(n):\n  return len(('a ' * n).split())\nr = f({n})\n", 100000, "100000", 4000000},
    {"splitlines", "def f(n):\n  return len(('a\\n' * n).splitlines())\nr = f({n})\n", 100000, "100000", 4000000},
    {"codepoints", "def f(n):\n  return len(list(('ab' * n).codepoints()))\nr = f({n})\n", 50000, "100000", 2000000},
    {"elems", "def f(n):\n  return len(list(('ab' * n).elems()))\nr = f({n})\n", 200000, "400000", 4000000},
    {"partition",
     "def f(n):\n  s = 'x' * n + ','\n  return len(s.partition(',')[0] + s.rpartition(',')[0])\n"
     "r = f({n})\n",
     2500000, "5000000", 6000000},
    {"replace", "def f(n):\n  return len(('a' * n).replace('a', 'bbbb'))\nr = f({n})\n", 1500000, "6000000", 6000000},
    {"join", "def f(n):\n  return len(','.join(['x' * 1000] * n))\nr = f({n})\n", 6000, "6005999", 100000},
    {"format", "def f(n):\n  return len(('{0}' * n).format('x' * 1000))\nr = f({n})\n", 6000, "6000000", 100000},
    {"% formatting", "def f(n):\n  return len(('%s' * n) % tuple(['x' * 1000] * n))\nr = f({n})\n", 6000, "6000000",
     100000},
    {"repr", "def f(n):\n  return len(repr(['x' * 1000] * n))\nr = f({n})\n", 6000, "6024000", 100000},
    {"str", "def f(n):\n  return len(str([('x' * 1000,)] * n))\nr = f({n})\n", 6000, "6042000", 100000},
    {"print", "def f(n):\n  print(['x' * 1000] * n)\n  return n\nr = f({n})\n", 6000, "6000", 100000},
    {"string +", "def f(n):\n  s = 'x'\n  for i in range(n):\n    s = s + s\n  return len(s)\nr = f({n})\n", 22,
     "4194304", 30},
    {"string *", "def f(n):\n  return len('ab' * n)\nr = f({n})\n", 6000000, "12000000", 100000000},
    {"string slice", "def f(n):\n  return len(('ab' * n)[::-1])\nr = f({n})\n", 3000000, "6000000", 6000000},
    {"upper", "def f(n):\n  return len(('ab' * n).upper())\nr = f({n})\n", 3000000, "6000000", 6000000},
    {"bytes *", "def f(n):\n  return len(b'ab' * n)\nr = f({n})\n", 6000000, "12000000", 100000000},
    {"str of bytes", "def f(n):\n  return len(str(b'\\xff' * n))\nr = f({n})\n", 1800000, "5400000", 6000000},
};

// The 3 is the length of "{n}". A source without the placeholder makes find return npos, and
// replace then throws std::out_of_range.
std::string WithSize(const char* src, int64_t n) {
  std::string s = src;
  return s.replace(s.find("{n}"), 3, std::to_string(n));
}

TEST(StarlarkLimits, EveryGrowthCountsAgainstTheMemoryLimit) {
  for (const auto& c : kGrowthCases) {
    // The program must succeed at the smaller size first, which shows that the refusal below comes
    // from the size and not from a mistake in the script.
    EXPECT_EQ(Outcome(WithSize(c.src, c.under), FileOptions(), kGrowthLimit), c.result) << c.name;
    std::string got = Outcome(WithSize(c.src, c.over), FileOptions(), kGrowthLimit);
    // The prefix test runs first and guarantees at least 7 characters, so substr(7) cannot throw
    // on a short result such as a number.
    EXPECT_TRUE(got.rfind("error: ", 0) == 0 && MemoryLimitError(got.substr(7)))
        << c.name << ": " << got.substr(0, 300);
  }
}

// The limit bounds what is held at once, not what was ever made: programs
// that make and drop far more than the limit run.
TEST(StarlarkLimits, ShortLivedValuesDoNotAddUp) {
  // Each program makes much more in total than it holds at once. The join case builds strings of
  // 1000 * 100 + 999 = 100999 characters 2000 times, 201998000 in all, about twelve times the
  // limit. In the split case the trailing comma adds an empty piece, so each pass counts 10001.
  const struct {
    const char* src;
    const char* result;
  } cases[] = {
      {"def f():\n  n = 0\n  for i in range(2000):\n    n += len({j: j for j in range(1000)})\n  return n\nr = f()\n",
       "2000000"},
      {"def f():\n  n = 0\n  for i in range(200):\n    n += len(('a,' * 10000).split(','))\n  return n\nr = f()\n",
       "2000200"},
      {"def f():\n  n = 0\n  for i in range(2000):\n    n += len(','.join(['x' * 100] * 1000))\n  return n\nr = f()\n",
       "201998000"},
      {"def f():\n  n = 0\n  for i in range(200):\n    n += len(sorted(list(range(10000)) + [i]))\n  return n\nr = "
       "f()\n",
       "2000200"},
  };
  // Any bytes still charged after a value is dropped would pile up from pass to pass and turn the
  // expected number into a memory-limit error.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.src, FileOptions(), kGrowthLimit), c.result) << c.src;
}

// The process's peak resident size so far, in bytes.
int64_t PeakRss() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, hence the factor. The value is a high-water mark that never
  // falls, so a large block shows up even if it was freed at once.
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

// In a child process: runs c at its size over the limit and exits 0 when it
// was refused with the memory-limit error before the process grew by
// `bound` bytes.
[[noreturn]] void RefusedWithin(const GrowthCase& c, int64_t bound) {
  // Taken before the script runs, so that the process's own start-up is not counted as growth.
  const int64_t before = PeakRss();
  std::string got = Outcome(WithSize(c.src, c.over), FileOptions(), kGrowthLimit);
  const int64_t grown = PeakRss() - before;
  // The death test captures this stderr output and shows it when the child fails, which is the
  // only way to see the figures from outside.
  std::fprintf(stderr, "%s: %s; the peak grew by %lld bytes\n", c.name, got.substr(0, 200).c_str(),
               static_cast<long long>(grown));
  bool refused = got.rfind("error: ", 0) == 0 && MemoryLimitError(got.substr(7));
  // Both conditions matter: a program refused with the right error still fails if memory was taken
  // first. _Exit ends the child without running static destructors or exit handlers.
  std::_Exit(refused && grown < bound ? 0 : 1);
}

// A refused growth never allocated first: the process grows by little more
// than the limit whatever the program asked for.
TEST(StarlarkLimitsDeathTest, RefusedGrowthStaysNearTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // Instrumented blocks carry red zones, and freed ones wait in quarantine
  // instead of being reused.
  const int64_t bound = 4 * static_cast<int64_t>(kGrowthLimit);
#else
  // 32 MiB: the 16 MiB a script may fill, and as much again for other memory. The "string *" case
  // asks for 200000000 characters at its larger size, so allocating before checking would go far
  // past this.
  const int64_t bound = 2 * static_cast<int64_t>(kGrowthLimit);
#endif
  // In this style gtest starts the test binary afresh for the child instead of just forking, so
  // the child does not carry on with the memory of the tests that ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every case needs a process of its own, because the peak cannot be reset: a large early case
  // would hide the growth of later ones.
  for (const auto& c : kGrowthCases) EXPECT_EXIT(RefusedWithin(c, bound), ::testing::ExitedWithCode(0), "") << c.name;
}

// In a child process whose allocations fail before the interpreter's limit is
// reached: exits 0 when the failure came back as the interpreter's error.
[[noreturn]] void RunOutOfAddressSpace() {
  rlimit lim{};
  // 1 GiB of address space. The limit stays in the child process, so the other tests are not
  // affected by it.
  lim.rlim_cur = lim.rlim_max = rlim_t{1} << 30;
  setrlimit(RLIMIT_AS, &lim);
  Thread th("oom");
  // 1 TiB, 1024 times the address space, so the interpreter's own accounting cannot refuse first
  // and the failure has to come from the allocator.
  th.SetMemoryLimit(uint64_t{1} << 40);
  auto r = ExecFile(th, "oom.star", "def f():\n  return [(a,) for a in range(100000000)]\nr = f()\n", {});
  // The message is compared whole. A memory-limit error, a crash or an uncaught exception does not
  // count as a pass.
  std::_Exit(!r.ok() && r.error().Message() == "out of memory" ? 0 : 1);
}

TEST(StarlarkLimitsDeathTest, AllocationFailureIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory: a process held to 1 GiB of address space "
                  "cannot run at all";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfAddressSpace(), ::testing::ExitedWithCode(0), "");
}

// Runs src, drops everything it made, and tells whether the process total of
// live values went back to where it was.
struct ReleaseCase {
  const char* name;
  const char* src;
  // Handed to ExecFile. False leaves the module's globals mutable, so cycles among unfrozen values
  // have to be released as well.
  bool freeze;
};

TEST(StarlarkModules, ValuesAreReleasedWhenNothingHoldsThem) {
  const ReleaseCase cases[] = {
      {"list holding itself", "x = [1]\nx.append(x)\nd = {'self': x}\n", true},
      {"functions and globals", "n = [1, 2]\ndef f(a = n):\n  return g(a)\ndef g(a):\n  return len(a) + len(n)\nr = f()\n",
       true},
      {"closure over a global", "def mk():\n  k = {'a': 'b'}\n  return lambda: k\nc = mk()\n", true},
      {"frozen while running", "x = {'a': 'literal'}\nfreeze(x)\ny = [x]\n", true},
      {"recursive closure in a call",
       "def a():\n  acc = []\n  def b(n):\n    acc.append(n)\n    if n > 0:\n      b(n - 1)\n  b(3)\n  return acc\nr = a()\n",
       true},
      {"failing file", "x = [1]\nx.append(x)\ndef f():\n  return x\nfail('stop')\n", true},
      {"unfrozen module", "items = []\nitems.append(items)\ndef add(v):\n  items.append(v)\n", false},
      {"cycles dropped in a call",
       "def f():\n  l = []\n  l.append(l)\n  d = {}\n  d['d'] = d\n  t = ([],)\n  t[0].append(t)\n  return 1\nr = f()\n", true},
      {"cycle dropped by reassignment", "d = {}\nd['self'] = d\nd = 1\nl = [1]\nl.append(l.append)\nl = 2\n", true},
  };
  StringDict pre;
  // Lets a script freeze a value in the middle of its run, while the rest of the module is still
  // mutable. The count is checked before pos[0] is read, and the argument itself is handed back.
  pre["freeze"] = NewBuiltin("freeze", [](Thread&, const Args& a) -> Result<Value> {
    if (a.npos != 1) return Error::New("want 1 argument");
    a.pos[0].Freeze();
    return a.pos[0];
  });
  FileOptions opts = Lenient();
  opts.allow_recursion = true;
  for (const auto& c : cases) {
    // A large value too, so that a module left behind shows in any count.
    const std::string src = std::string("pad = 'x' * 8192\n") + c.src;
    // The Thread and the module result are destroyed when the lambda returns, and only a plain
    // std::string leaves it. Whatever is still alive afterwards was left behind. Script errors are
    // not checked, because one case fails on purpose and must release its values too.
    auto run = [&] {
      Thread th("m");
      auto r = ExecFile(th, "m.star", src, pre, opts, c.freeze);
      return r.ok() ? std::string() : r.error().Message();
    };
    // Things built once and kept would otherwise be missing from the baseline and look like a
    // leak.
    run();  // first use of the built-ins and method tables
    const int64_t before = Object::LiveBytes();
    // Repeating the run makes a leak add up: three modules left behind would keep at least 3 *
    // 8192 = 24576 bytes of padding.
    for (int i = 0; i < 3; ++i) run();
    EXPECT_EQ(Object::LiveBytes(), before) << c.name;
  }
  // A value kept by the host keeps its module; dropping it releases both.
  const int64_t before = Object::LiveBytes();
  // Declared outside the block so that it outlives both the Thread that ran the file and the
  // result r.
  Value kept;
  {
    Thread th("m");
    auto r = ExecFile(th, "m.star", "big = [str(i) for i in range(1000)]\ndef f():\n  return big\n", {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    kept = r->at("f");
  }
  // Only f is held, yet the 1000 strings in big must still be alive because f reads that global.
  // 32 bytes for each is a low estimate, enough to tell them from small leftovers.
  EXPECT_GT(Object::LiveBytes(), before + 1000 * 32);
  {
    // The call runs on a new Thread, as the one that loaded the module is gone. Its result dies
    // with this block, so kept is the last holder when it is cleared below.
    Thread th("call");
    auto r = Call(th, kept, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The first 11 characters cover the opening bracket and the first two strings with their
    // separators.
    EXPECT_EQ(r->Repr().substr(0, 11), "[\"0\", \"1\", ");
  }
  kept = Value();
  EXPECT_EQ(Object::LiveBytes(), before);
  // Garbage cycles made by calls into a frozen module are freed as each
  // call returns.
  {
    Thread th("m");
    auto r = ExecFile(th, "m.star", "def churn():\n  l = [[0] * 100]\n  l.append(l)\n  return len(l)\n", {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Measured with the module loaded, so the check after the loop sees only what the calls left
    // behind.
    const int64_t with_module = Object::LiveBytes();
    for (int i = 0; i < 100; ++i) {
      // The list made by churn contains itself, so dropping references alone cannot free it. The
      // returned number c is destroyed on each pass and leaves nothing in the count.
      auto c = Call(th, r->at("churn"), {});
      ASSERT_TRUE(c.ok()) << c.error().Message();
    }
    EXPECT_EQ(Object::LiveBytes(), with_module);
  }
  EXPECT_EQ(Object::LiveBytes(), before);
}

TEST(StarlarkModules, FrozenValuesSharedByThreadsOutliveTheirModuleHandle) {
  const int64_t before = Object::LiveBytes();
  Value fn;
  {
    Thread init("init");
    auto g = ExecFile(init, "s.star", "table = {'k' + str(i): [i] for i in range(100)}\ndef get(k):\n  return table[k]\n", {});
    ASSERT_TRUE(g.ok()) << g.error().Message();
    // Only the function is kept. The globals and the Thread that made them are gone before the
    // workers start, so table must live on through fn.
    fn = g->at("get");
  }
  std::vector<std::thread> workers;
  std::atomic<int> good{0};
  for (int w = 0; w < 4; ++w) {
    // w is copied because it changes as the loop goes on. fn and good are shared by reference,
    // which holds because the workers are joined before either goes away.
    workers.emplace_back([&, w] {
      // Each worker has its own interpreter Thread, and only the function and the values it
      // reaches are shared.
      Thread th("worker");
      for (int i = 0; i < 2000; ++i) {
        // 7 and 100 have no common factor, so any 100 consecutive values of i reach every key
        // once, and each worker reads every key 20 times. For w = 1 and i = 15 this is 106 % 100 =
        // 6, so key "k6" must give [6].
        int k = (i * 7 + w) % 100;
        auto r = Call(th, fn, {MakeString("k" + std::to_string(k))});
        if (r.ok() && r->Repr() == "[" + std::to_string(k) + "]") ++good;
      }
    });
  }
  // Joining comes before the count is read and before fn is dropped, so no worker can still be
  // using the value.
  for (auto& t : workers) t.join();
  EXPECT_EQ(good.load(), 4 * 2000);
  fn = Value();
  // A reference count that lost or gained an update between the threads would show here as memory
  // left over, even if all the lookups were right.
  EXPECT_EQ(Object::LiveBytes(), before);
}

TEST(StarlarkErrors, ScriptTextWithControlCharactersIsQuoted) {
  struct Case {
    // Mind the two levels of escapes. "\\x1b" reaches the script as an escape sequence that the
    // script turns into the character, while "\x1b" puts the raw byte into the source, where the
    // scanner meets it.
    const char* src;
    // Printable text, accented and Chinese letters included, appears as it is. One control
    // character, direction override or invalid byte makes the whole piece of script text quoted
    // and escaped, so that it cannot break a line or reorder the message.
    const char* want;  // the whole error message
  } cases[] = {
      {"fail('plain text', 1)", "fail: plain text 1"},
      {"fail('caf\\u00e9 \\u4e16\\u754c')", "fail: caf\u00e9 \u4e16\u754c"},
      {"fail('red\\x1b[31malert')", "fail: \"red\\x1b[31malert\""},
      {"fail('one\\ntwo')", "fail: \"one\\ntwo\""},
      {"fail('\\u202edesrever')", "fail: \"\\u202edesrever\""},
      {"fail('bad\\xffbyte')", "fail: \"bad\\xffbyte\""},
      {"int('1\\x07')", "int: invalid literal with base 10: \"1\\a\""},
      {"float('x\\ty')", "float: invalid float literal: \"x\\ty\""},
      {"getattr(1, 'a\\x1b')", "getattr: int has no .\"a\\x1b\" field or method"},
      {"'{x\\r}'.format()", "format: keyword \"x\\r\" not found"},
      {"print(**{'k\\n': 1})", "print: unexpected keyword argument \"k\\n\""},
      {"x = 1 \x1b", "t.star:1:7: unexpected input character '\\x1b'"},
      {"x\xe2\x80\xae = 1", "t.star:1:2: unexpected input character \"\\u202e\""},
      {"x = 'a\\q'", "t.star:1:5: invalid escape sequence \\q"},
      {"x = {}['a\\u202e\\u009b']", "key \"a\\u202e\\u009b\" not in dict"},
  };
  for (const auto& c : cases) {
    Thread th("t");
    auto r = ExecFile(th, "t.star", c.src, {});
    // Has to come before error() is read, and it stops the test if a source unexpectedly runs.
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_EQ(r.error().Message(), c.want) << c.src;
  }
}

}  // namespace
}  // namespace zeltra::starlark
