/*
 * Drives the module test runner end to end: a fixture lays out a module in a temporary directory,
 * the runner is called on it, and the report is flattened to one string per result, so that a
 * single comparison checks order, names and outcomes together. The manifest, entry script and test
 * files must be written before the run. The capability tests also read back the audit file, which
 * lies beside the module directory and not in it. One test leaves the runner out and checks the
 * audit line format alone; the last two cover runs that cannot start and which value wins when
 * names collide.
 */
#include "pkg/module/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no module in it.
class RunnerTest : public ::testing::Test {
 protected:
  // Writes only the manifest and the entry script, so a second call replaces those two and leaves
  // the test files in place. Both `capabilities` and `limits` are pasted in as they are: each must
  // be a complete top-level YAML block that ends in a newline, or empty.
  void Module(const std::string& capabilities = "", const std::string& limits = "",
              const std::string& main = "def main(input):\n  return {'n': input.get('n', 0)}\n") {
    tmp.WriteFile("mod/manifest.yaml",
                  "name: acme/t\nversion: 0.2.0\ntype: starlark\nentrypoint: main.star\n" + capabilities + limits);
    tmp.WriteFile("mod/main.star", main);
  }
  void TestFile(const std::string& name, const std::string& src) { tmp.WriteFile("mod/" + name, src); }
  // Passes no hosts, so file access is real while HTTP has no backend; the tests below rely on
  // both.
  zeltra::Result<Report> Run(Config cfg = {}, const std::string& level = "", const std::string& output = "",
                             const context::Context& ctx = context::Context()) {
    return testing::Run(ctx, tmp.Join("mod"), cfg, level, output);
  }
  // "file/name: passed" or "file/name: <last line of the error>".
  static std::vector<std::string> Lines(const Report& r) {
    std::vector<std::string> out;
    for (const TestResult& t : r.Results) {
      std::string head = t.File + "/" + t.Name + ": ";
      if (t.Passed) {
        out.push_back(head + "passed");
      } else {
        // A failing test's message holds a whole traceback, of which only the last line is kept.
        // Without a newline rfind gives npos, and npos + 1 wraps to 0, so a one-line message is
        // kept whole.
        const std::string& m = t.Err.Message();
        out.push_back(head + m.substr(m.rfind('\n') + 1));
      }
    }
    return out;
  }

  testsupport::TempDir tmp;
};

TEST_F(RunnerTest, FindsTestsAndCountsThem) {
  // A module without test files is a successful run with an empty report, not an error.
  Module();
  auto empty = Run();
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->Passed, 0);
  EXPECT_EQ(empty->Failed, 0);
  EXPECT_TRUE(empty->Results.empty());

  // Of the five globals only three count as tests: test_x has the prefix but is not callable, and
  // helper is callable but lacks the prefix. The lambda test_y qualifies. helper also shows that
  // the entry script's main can be reached from a test file.
  TestFile("b_test.star",
           "test_x = 42\n"
           "test_y = lambda: None\n"
           "def helper():\n  return main({'n': 2})\n"
           "def test_main():\n  assert.eq({'n': 2}, helper())\n"
           "def test_fails():\n  assert.eq(1, 2, 'sum')\n");
  // Written after b_test.star yet expected before it, so the order must come from the names.
  TestFile("a_test.star", "def test_prints():\n  print('one')\n  print('two', 2)\n  print('three')\n");
  // test_never is already defined when the division fails, but a file whose top level fails gives
  // one "<compile>" result and none of its functions run.
  TestFile("c_test.star", "def test_never():\n  pass\nx = 1 // 0\n");
  // Neither this file, which lacks the _test.star ending, nor the one in the subdirectory may be
  // picked up; both would fail and show in the report.
  TestFile("nested.star", "def test_not_a_test_file():\n  assert.fail()\n");
  tmp.WriteFile("mod/sub/d_test.star", "def test_below():\n  assert.fail()\n");
  // Names of test files that are none: a FIFO is refused, not waited on.
  ASSERT_EQ(::mkfifo(tmp.Join("mod/d_test.star").c_str(), 0600), 0);
  // A directory with a matching name is reported as a failed read instead of being skipped.
  tmp.MakeDir("mod/e_test.star");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(Lines(*r), ElementsAre("a_test.star/test_prints: passed",
                                     "b_test.star/test_fails: Error: sum: assert.eq: want 1, got 2",
                                     "b_test.star/test_main: passed", "b_test.star/test_y: passed",
                                     "c_test.star/<compile>: moduletest: test file failed: floored division by zero",
                                     "d_test.star/<read>: moduletest: test file failed: open " +
                                         tmp.Join("mod/d_test.star") + ": not a regular file",
                                     "e_test.star/<read>: moduletest: test file failed: open " +
                                         tmp.Join("mod/e_test.star") + ": not a regular file"));
  // Passed are test_prints, test_main and test_y. Failed are test_fails and the one result each of
  // c_test, d_test and e_test, so files that cannot run count as failures too.
  EXPECT_EQ(r->Passed, 3);
  EXPECT_EQ(r->Failed, 4);
  EXPECT_TRUE(r->Results[5].Err.Is(ErrTestFileFailed));
  // One entry per print call, with its arguments joined by a space: print('two', 2) gives "two 2".
  EXPECT_THAT(r->Results[0].Logs, ElementsAre("one", "two 2", "three"));
  // Checks the start of the full message, which Lines cuts away.
  EXPECT_THAT(r->Results[1].Err.Message(), StartsWith("moduletest: test failed: Traceback (most recent call last):\n"));
  EXPECT_TRUE(r->Results[1].Err.Is(ErrTestFailed));
  EXPECT_TRUE(r->Results[4].Err.Is(ErrTestFileFailed));
  EXPECT_FALSE(r->Results[0].Err);
}

// The numbers are padded to two digits so that name order equals numeric order; with test_2 and
// test_10 the results would no longer line up with the list below.
TEST_F(RunnerTest, Assertions) {
  Module();
  // Cases worth knowing: in test_06 a dict is searched by key, the empty string is found in a
  // string, and a list item is matched by equality. In test_16 the values are equal, yet a msg
  // that is not a string still fails the call. An empty msg, as in test_20, is accepted.
  TestFile("assert_test.star",
           "def test_01():\n  assert.eq('a', 'b')\n"
           "def test_02():\n  assert.ne(1, 1)\n"
           "def test_03():\n  assert.true(0)\n"
           "def test_04():\n  assert.false('x', 'flag')\n"
           "def test_05():\n  assert.contains('abc', 'd')\n"
           "def test_06():\n  assert.contains({'a': 1}, 'a')\n  assert.contains('abc', '')\n  assert.contains([1, "
           "(2,)], (2,))\n"
           "def test_07():\n  assert.contains(3, 1)\n"
           "def test_08():\n  assert.contains('abc', 1)\n"
           "def test_09():\n  assert.contains([1, 2], 3)\n"
           "def test_10():\n  assert.fail()\n"
           "def test_11():\n  assert.fail('boom')\n"
           "def test_12():\n  assert.fails(1)\n"
           "def test_13():\n  assert.fails(lambda: 1)\n"
           "def test_14():\n  assert.fails(lambda: 1 // 0)\n"
           "def test_15():\n  assert.eq()\n"
           "def test_16():\n  assert.eq(1, 1, msg = 3)\n"
           "def test_17():\n  assert.eq('<assert>', str(assert))\n  assert.eq('assert', type(assert))\n"
           "  assert.eq(['contains', 'eq', 'fail', 'fails', 'false', 'ne', 'true'], dir(assert))\n"
           "def test_18():\n  return {assert: 1}\n"
           "def test_19():\n  assert.nope()\n"
           "def test_20():\n  assert.eq(1, 1, '')\n  assert.contains('abc', 'bc', 'why')\n");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A caller's message goes in front of the assertion's name ("flag: assert.false: ..."), except
  // with assert.fail, where it takes the place of the default text after the name.
  std::vector<std::string> want = {
      "assert_test.star/test_01: Error: assert.eq: want \"a\", got \"b\"",
      "assert_test.star/test_02: Error: assert.ne: both 1",
      "assert_test.star/test_03: Error: assert.true: 0 is falsy",
      "assert_test.star/test_04: Error: flag: assert.false: \"x\" is truthy",
      "assert_test.star/test_05: Error: assert.contains: \"d\" not in \"abc\"",
      "assert_test.star/test_06: passed",
      "assert_test.star/test_07: Error: assert.contains: int is not iterable",
      "assert_test.star/test_08: Error: assert.contains: string container needs a string item",
      "assert_test.star/test_09: Error: assert.contains: 3 not found in [1, 2]",
      "assert_test.star/test_10: Error: assert.fail: explicit failure",
      "assert_test.star/test_11: Error: assert.fail: boom",
      "assert_test.star/test_12: Error: assert.fails: argument is not callable",
      "assert_test.star/test_13: Error: assert.fails: expected the call to fail, but it succeeded",
      "assert_test.star/test_14: passed",
      "assert_test.star/test_15: Error: assert.eq: missing argument for want",
      "assert_test.star/test_16: Error: assert.eq: for parameter msg: got int, want string",
      "assert_test.star/test_17: passed",
      "assert_test.star/test_18: Error: unhashable: assert",
      "assert_test.star/test_19: Error: assert has no .nope field or method (did you mean .ne?)",
      "assert_test.star/test_20: passed",
  };
  EXPECT_EQ(Lines(*r), want);
}

TEST_F(RunnerTest, StepLimitTimeOutAndCancellation) {
  // Far more iterations than the default limit of 100000000 steps, so the loop cannot finish by
  // itself in any of the three runs; what differs is which bound stops it first.
  const std::string loop = "def test_loop():\n  n = 0\n  for i in range(1000000000):\n    n += 1\n";
  Module("", "limits:\n  timeout: 200ms\n");
  TestFile("loop_test.star", loop + "def test_after():\n  pass\n");
  // 1000 steps are used up long before the manifest's 200 ms, so the step limit is what gets
  // reported.
  auto steps = Run({.MaxSteps = 1000});
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->Results.size(), 2u);
  EXPECT_EQ(steps->Results[1].Err.Message(), "moduletest: test exceeded step limit");
  EXPECT_TRUE(steps->Results[0].Passed) << "a test after another's failure still runs";

  // Now the default step limit applies, and the case holds only while 200 ms pass before 100000000
  // steps are done. Keep the time-out short if it is changed.
  auto timed = Run();
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(timed->Results[1].Err.Message(), "moduletest: test timed out");
  // Only the lower bound is checked, as the time needed to stop beyond it depends on the machine.
  EXPECT_GE(timed->Results[1].Duration, 200ms);

  // The run's own end: the running test and every later one end with it.
  Module();
  // The manifest has just been rewritten without limits, so no time-out can end the loop before
  // the cancellation does.
  TestFile("loop_test.star", loop + "def test_m_after():\n  pass\n");
  TestFile("z_test.star", "def test_z():\n  n = 0\n  for i in range(1000000000):\n    n += 1\n");
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // The init-capture gives the thread its own copy of the function; a structured binding cannot be
  // captured by its plain name before C++20.
  std::thread canceller([cancel = cancel] {
    // Long enough for the run to have started its first test, and short enough to come before the
    // default step limit.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = Run({}, "", "", ctx);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole program.
  canceller.join();
  // Cancelling does not make the run itself fail; it shows up in the results, and tests that come
  // later are still listed.
  ASSERT_TRUE(cancelled.ok());
  ASSERT_EQ(cancelled->Results.size(), 3u);
  EXPECT_EQ(cancelled->Results[1].Err, context::Canceled);  // test_loop
  EXPECT_EQ(cancelled->Results[2].Err, context::Canceled);  // test_z
}

TEST_F(RunnerTest, CapabilitiesAreSharedAndAudited) {
  // The resolved path is used in the manifest's pattern and in the script alike, so a symbolic
  // link on the way to the temporary directory cannot make the two differ.
  std::string root = *fsutil::RealPath(tmp.path());
  tmp.WriteFile("data/in.txt", "data");
  // Every domain is allowed so that the HTTP call gets past the domain check and fails for want of
  // a backend.
  Module("capabilities:\n  kv: {}\n  fs.read:\n    paths: ['" + root + "/data/**']\n  http.get:\n    domains: ['*']\n");
  // The digits fix the order: test_2_get reads what test_1_set stored, which works only if the
  // tests of a run share one store.
  TestFile("kv_test.star",
           "def test_1_set():\n  kv.set('k', 'v')\n"
           "def test_2_get():\n  assert.eq('v', kv.get('k'))\n"
           "def test_3_read():\n  assert.eq('data', fs.read('" +
               root +
               "/data/in.txt'))\n"
               "def test_4_outside():\n  fs.read('/etc/hostname')\n"
               "def test_5_http():\n  http.get('http://127.0.0.1:1/')\n");
  std::string audit = tmp.Join("audit.jsonl");
  // The line already there shows that the audit file is appended to, not truncated.
  tmp.WriteFile("audit.jsonl", "earlier\n");
  auto r = Run({}, "failure", audit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(Lines(*r), ElementsAre("kv_test.star/test_1_set: passed", "kv_test.star/test_2_get: passed",
                                     "kv_test.star/test_3_read: passed",
                                     "kv_test.star/test_4_outside: Error: read: capability: path outside allowed "
                                     "scope: \"/etc/hostname\"",
                                     "kv_test.star/test_5_http: Error: get: http: capability: host backend not wired"));
  std::string text = tmp.ReadFile("audit.jsonl");
  std::vector<std::string> lines;
  // Splits at newlines: "earlier\n" gives at = 0 and nl = 7, and the next line starts at 8. Text
  // after the last newline would be dropped.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // The earlier line plus the two refused calls; the three successful calls are left out at level
  // "failure".
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "earlier");
  // The whole line must match, and duration_ms is followed directly by the closing brace, so a
  // details key would fail the match.
  std::regex shape(
      "\\{\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",\"module\":\"acme/t\",\"version\":"
      "\"0\\.2\\.0\",\"capability\":\"(fs\\.read|http\\.get)\",\"operation\":\"(read|get)\",\"success\":false,"
      "\"duration_ms\":\\d+\\}");
  EXPECT_TRUE(std::regex_match(lines[1], shape)) << lines[1];
  EXPECT_NE(lines[1].find("\"fs.read\""), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[2], shape)) << lines[2];
  EXPECT_NE(lines[2].find("\"http.get\""), std::string::npos);

  // Every call with level "all".
  std::string all = tmp.Join("all.jsonl");
  ASSERT_TRUE(Run({}, "all", all).ok());
  std::string every = tmp.ReadFile("all.jsonl");
  // Five calls were made, one per test, and each is one line whether it succeeded or not.
  EXPECT_EQ(std::count(every.begin(), every.end(), '\n'), 5);
}

// The module's code uses the names a run gives it; its tests can call it,
// and those calls are audited too.
TEST_F(RunnerTest, ModuleCodeKeepsItsRunNames) {
  std::string root = *fsutil::RealPath(tmp.path());
  tmp.WriteFile("data/in.txt", "data");
  // The entry script uses the flat names (log, kv_set, fs_read), while the tests below mix them
  // with the namespaces.
  Module("capabilities:\n  fs.read:\n    paths: ['" + root + "/data/*']\n  log: {}\n  kv: {}\n", "",
         "def main(input):\n  log('info', 'reading')\n  kv_set('last', input['path'])\n"
         "  return {'text': fs_read(input['path'])}\n");
  // The two forms differ in what they return: kv.get gives the bare value, kv_get a pair of the
  // value and True. In test_refused main logs and stores the path before the read is refused, so
  // those two calls are audited as well.
  TestFile("main_test.star",
           "def test_main():\n  assert.eq({'text': 'data'}, main({'path': '" + root +
               "/data/in.txt'}))\n"
               "  assert.eq('" +
               root +
               "/data/in.txt', kv.get('last'))\n"
               "  assert.eq(('" +
               root +
               "/data/in.txt', True), kv_get('last'))\n"
               "def test_log_both_ways():\n  log.warn('as a namespace', n = 1)\n  log('error', 'as a function')\n"
               "  assert.eq('capability.log', type(log))\n"
               "def test_refused():\n  assert.fails(lambda: main({'path': '/etc/hostname'}))\n");
  std::string audit = tmp.Join("audit.jsonl");
  auto r = Run({}, "all", audit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(Lines(*r), ElementsAre("main_test.star/test_log_both_ways: passed", "main_test.star/test_main: passed",
                                     "main_test.star/test_refused: passed"));
  std::vector<std::string> calls;
  std::string text = tmp.ReadFile("audit.jsonl");
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto v = json::Decode(text.substr(at, nl - at));
    ASSERT_TRUE(v.ok());
    // Gives "kv set" for a success and "fs.read read failed" for a failure.
    calls.push_back(v->find("capability")->as_string() + " " + v->find("operation")->as_string() +
                    (v->find("success")->as_bool() ? "" : " failed"));
  }
  // In name order: two records from test_log_both_ways, five from test_main and three from
  // test_refused. The flat and the namespace form of a call leave the same capability and
  // operation, as the two "kv get" entries show.
  EXPECT_THAT(calls, ElementsAre("log warn", "log error", "log info", "kv set", "fs.read read", "kv get", "kv get",
                                 "log info", "kv set", "fs.read read failed"));
}

TEST(AuditLine, KeysInOrderAndMilliseconds) {
  audit::Entry e;
  // One nanosecond short of 892 ms: the expected .891 shows that the fraction is cut off and not
  // rounded.
  e.Timestamp = timeutil::Time::Date(2026, 3, 4, 5, 6, 7, 891999999);
  e.Module = "acme/<t>";
  e.Version = "1.0.0";
  e.Capability = "fs.read";
  e.Operation = "denied";
  // Cut off in the same way, so 2.999999 ms is written as 2.
  e.Duration = 2999999ns;
  e.Details = std::map<std::string, std::string>{{"requested_operation", "read"}};
  EXPECT_EQ(AuditLine(e),
            "{\"timestamp\":\"2026-03-04T05:06:07.891Z\",\"module\":\"acme/\\u003ct\\u003e\",\"version\":\"1.0.0\","
            "\"capability\":\"fs.read\",\"operation\":\"denied\",\"success\":false,\"duration_ms\":2,"
            "\"details\":{\"requested_operation\":\"read\"}}");
  // Without details the key is missing altogether, not present with an empty object.
  e.Details.reset();
  e.Success = true;
  // A whole second still gets its three digits, .000.
  e.Timestamp = timeutil::Time::Date(2026, 3, 4, 5, 6, 7);
  EXPECT_EQ(AuditLine(e),
            "{\"timestamp\":\"2026-03-04T05:06:07.000Z\",\"module\":\"acme/\\u003ct\\u003e\",\"version\":\"1.0.0\","
            "\"capability\":\"fs.read\",\"operation\":\"denied\",\"success\":true,\"duration_ms\":2}");
}

TEST_F(RunnerTest, RunsThatCannotStart) {
  // Each case's setup starts from an empty module directory and brings it to the state that must
  // stop the run.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string level, output;
    std::string error;  // prefix
    Error sentinel;
  } cases[] = {
      {"no manifest", [] {}, "", "", "moduletest: invalid module manifest: open ", ErrInvalidManifest},
      {"invalid manifest", [&] { tmp.WriteFile("mod/manifest.yaml", "name: x\n"); }, "", "",
       "moduletest: invalid module manifest: manifest: name \"x\" must be namespaced", ErrInvalidManifest},
      {"bad capability settings", [&] { Module("capabilities:\n  fs.read:\n    paths: ['[z-a]']\n"); }, "", "",
       "moduletest: invalid module manifest: capability \"fs.read\": ", ErrInvalidManifest},
      {"no entry script",
       [&] {
         // Writes a complete module first and then removes the script, so the manifest is valid
         // and only the entry script is missing.
         Module();
         ::unlink(tmp.Join("mod/main.star").c_str());
       },
       "", "", "moduletest: entrypoint compile failed: open ", ErrEntrypointCompile},
      {"failing entry script", [&] { Module("", "", "x = 1 // 0\n"); }, "", "",
       "moduletest: entrypoint compile failed: ", ErrEntrypointCompile},
      {"bad audit level", [&] { Module(); }, "bogus", "",
       "moduletest: invalid audit option: level \"bogus\" (want all|failure)", ErrInvalidAuditOption},
      {"audit file that cannot be opened", [&] { Module(); }, "all", "/nonexistent/dir/audit.jsonl",
       "moduletest: invalid audit option: open /nonexistent/dir/audit.jsonl: no such file or directory",
       ErrInvalidAuditOption},
  };
  for (const Case& c : cases) {
    // Clears what the case before left behind; otherwise "no entry script", for one, could find an
    // old main.star.
    testsupport::RemoveAll(tmp.Join("mod"));
    tmp.MakeDir("mod");
    c.setup();
    auto r = Run({}, c.level, c.output);
    ASSERT_FALSE(r.ok()) << c.name;
    // Compared as a prefix because some messages go on with a path or a reason from the layer
    // below; the sentinel check after it covers the error's identity.
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.name;
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.name;
  }
}

TEST_F(RunnerTest, NamesTestFilesSee) {
  // Entry globals replace built-ins of the same name; assert replaces both.
  Module("capabilities:\n  kv: {}\n", "", "def main(input):\n  return 1\nkv = 'shadowed'\nassert = 'lost'\n");
  // The string shows that the entry script's kv replaced the capability. That assert.eq can be
  // called at all shows that the script's assert = 'lost' did not replace the runner's object.
  TestFile("names_test.star", "def test_names():\n  assert.eq('shadowed', kv)\n  assert.eq(1, main({}))\n");
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(Lines(*r), ElementsAre("names_test.star/test_names: passed"));
}

}  // namespace
}  // namespace zeltra::module::testing
