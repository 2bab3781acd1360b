/*
 * Checks the local side of the state commands at two levels. The first tests call ParseKeyValues,
 * FormatCompile, FormatVars and ValidateCompile directly and compare exact text, blanks and line
 * ends included. The CompileCLI tests run zeltractl as a child process on files written to a
 * temporary directory and look at its exit code, stdout and stderr. A change to wording, padding
 * or key order in the output therefore shows up here as a failure.
 */
#include "internal/cli/state/local.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "internal/statemgmt/parse.h"
#include "pkg/yaml/yaml.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::state {
namespace {

// The split is at the first equals sign, so b=x=y gives b the value x=y. Keys keep their blanks,
// an empty value is allowed, and of two equal keys the later one wins, so a ends as 2.
TEST(ParseKeyValues, Rules) {
  // No pairs at all is a success that holds no map, which callers can tell apart from an empty
  // map.
  EXPECT_FALSE(ParseKeyValues({})->has_value());
  auto kv = ParseKeyValues({"a=1", "b=x=y", " c =", "a=2"});
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(**kv, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}, {" c ", ""}}));
  EXPECT_EQ(ParseKeyValues({"novalue"}).error().Message(), "expected key=value, got \"novalue\"");
  EXPECT_EQ(ParseKeyValues({"=v"}).error().Message(), "empty key in \"=v\"");
}

// The trailing blanks are part of the expected text. The state column is padded to 12 characters,
// so installed is followed by three. Of the parameters, the table shows require and watch but not
// enable or mode.
TEST(Format, CompileText) {
  auto f = statemgmt::Parse(
      "package:\n  nginx: {state: installed}\n"
      "service:\n  nginx: {state: running, enable: true, require: [{package: nginx}], watch: [{file: x}]}\n"
      "file:\n  x: {state: present, mode: '0644'}\n");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(FormatCompile("table", (*f)->declarations),
            "1. package:nginx                    state=installed   \n"
            "2. service:nginx                    state=running      require=[map[package:nginx]] watch=[map[file:x]]\n"
            "3. file:x                           state=present      \n");
  // An empty list gives no text in yaml but the word null in JSON, so JSON output still holds one
  // value.
  EXPECT_EQ(FormatCompile("yaml", {}), "");
  EXPECT_EQ(FormatCompile("json", {}), "null\n");
  // Index 2 is file:x because parsing keeps the order of the text. The quoted mode must stay the
  // string 0644, with its leading zero, and not turn into a number.
  EXPECT_EQ(FormatCompile("json", {(*f)->declarations[2]}),
            "[{\"ID\":\"file:x\",\"Module\":\"file\",\"State\":\"present\",\"Name\":\"x\",\"Params\":{\"mode\":\"0644\"}}]\n");
}

// Lines come out in key order although b is listed first. With a name given, only the bare value
// is printed, without the key.
TEST(Format, Vars) {
  value::Map vars{{"b", value::Value(value::List{value::Value("x"), value::Value(1)})},
                  {"a", value::Value("<&>")},
                  {"n", value::Value(1.5)}};
  EXPECT_EQ(*FormatVars("table", vars, ""), "a=<&>\nb=[x 1]\nn=1.5\n");
  EXPECT_EQ(*FormatVars("table", vars, "b"), "[x 1]\n");
  EXPECT_EQ(*FormatVars("json", vars, "b"), "[\"x\",1]\n");
  EXPECT_EQ(*FormatVars("json", vars, ""), "{\"a\":\"<&>\",\"b\":[\"x\",1],\"n\":1.5}\n");
  // A file without variables is passed as nullopt: JSON prints null and the table prints nothing.
  // Asking for a name that does not exist is an error instead.
  EXPECT_EQ(*FormatVars("json", std::nullopt, ""), "null\n");
  EXPECT_EQ(*FormatVars("table", std::nullopt, ""), "");
  EXPECT_EQ(FormatVars("table", vars, "zz").error().Message(), "state: variable \"zz\" not found");
}

TEST(ValidateCompile, DropsOnlyModuleAndStateFindings) {
  // The module is unknown and the declaration has no state, yet validation returns no error,
  // because compiling does not need either to be known.
  auto ok = statemgmt::Parse("no_such_module:\n  a: {}\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ValidateCompile(**ok));
  // The parser accepts the repeated key a and leaves it to validation. The second a has no state,
  // which must not add a third finding to the two expected below.
  auto bad = statemgmt::Parse("file:\n  a: {state: present, require: [{file: b}]}\n  a: {}\n");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(ValidateCompile(**bad).Message(),
            "statemgmt: validation failed (2 issues):\n"
            "  • file:a (ID): declaration appears 2 times; IDs must be unique\n"
            "  • file:a (Params.require): reference \"file:b\" not found in state file");
}

// ---- zeltractl as a process ----

using Ran = testsupport::ProgramResult;

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
// Within one test, writing the same name again is how a case replaces the previous text.
class CompileCLI : public ::testing::Test {
 protected:
  // Gives back exit code, stdout and stderr together, so a test can check that a failure left
  // stdout empty.
  Ran Run(std::vector<std::string> args) { return testsupport::RunProgram("zeltractl", std::move(args)); }
  // The returned path goes straight onto the command line.
  std::string File(const std::string& name, const std::string& text) { return dir.WriteFile(name, text); }
  testsupport::TempDir dir;
};

// The service is written first but requires the package and the file, so a correct order can't
// come from the order of the text. Names and references both contain templates, so they must be
// rendered before references are matched.
const char* kWeb =
    "variables:\n  port: 8080\n  pkg: nginx\n"
    "service:\n  '{{ .Vars.pkg }}':\n    state: running\n    port: '{{ .Vars.port }}'\n"
    "    require:\n      - package: '{{ .Vars.pkg }}'\n      - file: conf\n"
    "package:\n  '{{ .Vars.pkg }}': {state: installed}\n"
    "file:\n  conf: {state: present, content: 'listen {{ .Vars.port }}'}\n";

// The package and the file move ahead of the service that requires them and keep their own order
// from the text.
TEST_F(CompileCLI, OrderedTextAndJSON) {
  std::string f = File("web.yaml", kWeb);
  Ran text = Run({"state", "compile", f});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "1. package:nginx                    state=installed   \n"
            "2. file:conf                        state=present      \n"
            "3. service:nginx                    state=running      require=[map[package:nginx] map[file:conf]]\n");
  // The override replaces 8080 from the file. It stands after the file name here, so flags must be
  // accepted behind positional arguments.
  Ran json = Run({"state", "compile", "-o", "json", f, "--variable", "port=9090"});
  EXPECT_EQ(json.code, 0) << json.err;
  // A rendered template is text, so port appears as the string 9090 and not as a number. The
  // require list stays inside Params, with its references rendered.
  EXPECT_EQ(json.out,
            "[{\"ID\":\"package:nginx\",\"Module\":\"package\",\"State\":\"installed\",\"Name\":\"nginx\",\"Params\":{}},"
            "{\"ID\":\"file:conf\",\"Module\":\"file\",\"State\":\"present\",\"Name\":\"conf\",\"Params\":{\"content\":"
            "\"listen 9090\"}},"
            "{\"ID\":\"service:nginx\",\"Module\":\"service\",\"State\":\"running\",\"Name\":\"nginx\",\"Params\":{"
            "\"port\":\"9090\",\"require\":[{\"package\":\"nginx\"},{\"file\":\"conf\"}]}}]\n");
}

TEST_F(CompileCLI, VariableOverridesAndVarsGet) {
  std::string f = File("web.yaml", kWeb);
  // One flag may carry several pairs separated by commas, and a later flag beats an earlier one:
  // pkg goes from nginx to apache2 to httpd. The name extra is not in the file but is still added.
  Ran all = Run({"state", "vars", "get", f, "--variable", "pkg=apache2,extra=1", "--variable", "pkg=httpd"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "extra=1\npkg=httpd\nport=8080\n");
  // Arguments after the variable name are accepted and have no effect.
  Ran one = Run({"state", "vars", "get", f, "port", "ignored"});
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "8080\n");
  Ran js = Run({"state", "vars", "get", "-o", "json", f, "pkg"});
  EXPECT_EQ(js.out, "\"nginx\"\n");
  // An unknown name gives exit code 1 and a message on stderr only, so a script reading stdout
  // gets nothing.
  Ran missing = Run({"state", "vars", "get", f, "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: state: variable \"nope\" not found\n");
}

TEST_F(CompileCLI, FailuresPrintNothingOnStdout) {
  // An empty err means that the message is compared by its start only, in the else branch below.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    std::string err;
  };
  // Each text fails at a different point: includes, ordering, parsing, validation, flags and
  // rendering. In the empty name case the template renders to nothing, which leaves the ID as
  // file: with no name behind the colon.
  const Case cases[] = {
      {"includes", "includes: [base.yaml, more.yaml]\nfile:\n  a: {state: present}\n", {},
       "error: compile: includes not supported in v1.0; got [base.yaml more.yaml]\n"},
      {"cycle", "file:\n  a: {state: present, require: [{file: b}]}\n  b: {state: present, require: [{file: a}]}\n", {},
       "error: statemgmt: resolve: cycle: file:a → file:b → file:a\n"},
      {"parse", "- a\n", {}, "error: statemgmt: parse: line 1: expected a mapping at the top level, got sequence\n"},
      {"empty name", "file:\n  '{{ .Vars.n }}': {state: present}\nvariables: {n: ''}\n", {},
       "error: statemgmt: validation failed (1 issue):\n  • file: (Name): cannot be empty\n"},
      {"bad variable", "file: {}\n", {"--variable", "novalue"}, "error: --variable: expected key=value, got \"novalue\"\n"},
      {"missing fact", "file:\n  a: {state: '{{ .Facts.os }}'}\n", {},
       ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites f.yaml, so the program must finish before the next case starts.
    std::vector<std::string> args{"state", "compile", File("f.yaml", c.text)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The rest of the message is left open.
      EXPECT_EQ(r.err.rfind("error: statemgmt: render: declaration \"file:a\": State: ", 0), 0u) << r.err;
    }
  }
  // Join only builds the path, and nothing is written there, so the read itself has to fail.
  Ran none = Run({"state", "compile", dir.Join("absent.yaml")});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err.rfind("error: state: read " + dir.Join("absent.yaml") + ": ", 0), 0u) << none.err;
}

TEST_F(CompileCLI, OversizedStateFileIsRefusedNamingTheLimit) {
  // Sparse: over the limit in size, no room on disk.
  std::string f = File("huge.yaml", "");
  // One byte over the limit is the smallest size that must be refused: 32 * 1024 * 1024 + 1 =
  // 33554433, the number in the message below.
  ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(yaml::kMaxDocumentBytes) + 1), 0);
  for (const char* verb : {"compile", "vars"}) {
    SCOPED_TRACE(verb);
    std::vector<std::string> args{"state", verb};
    // vars needs its own subcommand before the file, compile does not.
    if (std::string(verb) == "vars") args.push_back("get");
    args.push_back(f);
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The path appears twice, once from the read step and once from the yaml layer that names the
    // document.
    EXPECT_EQ(r.err, "error: state: read " + f + ": yaml: " + f +
                         ": document larger than the 32 MiB limit (33554433 bytes)\n");
  }
}

// A large state file costs the compile at most 30 bytes of memory per byte
// of its text, whatever its shape: the program runs with its data limited
// to that (plus a fixed allowance for the program itself) and must still
// compile the file.
TEST_F(CompileCLI, MemoryStaysWithinThirtyBytesPerByteOfText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine count against a limit on the program's data";
#else
  // With these values the limit is 16 MiB plus 30 times 4 MiB, about 136 MiB. Raising kPerByte or
  // kProgram loosens the promise the test makes.
  constexpr size_t kSize = size_t{4} << 20;
  constexpr size_t kPerByte = 30;
  constexpr size_t kProgram = size_t{16} << 20;
  // `head`, then `item(i)` joined by `sep` until the text is kSize long,
  // then `tail`.
  auto build = [&](std::string head, const std::function<std::string(size_t)>& item, const std::string& sep,
                   const std::string& tail) {
    std::string text = std::move(head);
    size_t n = 0;
    // The separator goes in front of every item but the first, and the loop stops once the size is
    // reached, so the text passes kSize by less than one item with its separator. The final n is
    // the number of items written.
    for (; text.size() < kSize; ++n) text += (n ? sep : "") + item(n);
    return std::pair(text + tail, n);
  };
  // One letter and a comma make two bytes per list element, so the cost of each parsed value
  // weighs heavily against the size of the text.
  auto letter = [](size_t) { return std::string("a"); };
  auto key = [](size_t i) { return "k" + std::to_string(i) + ": 1"; };
  auto resource = [](size_t i) { return "  /t/" + std::to_string(i) + ": {state: present}"; };
  const std::string one = "\nfile:\n  /x: {state: present}\n";
  struct Case {
    std::string name;
    std::pair<std::string, size_t> doc;
    // The first three documents hold a single declaration and print one line. The last has one
    // declaration per item, so its count comes from build.
    size_t want_lines;  // 0: the item count
  };
  const Case cases[] = {
      {"list_of_short_texts", build("variables:\n  items: [", letter, ",", "]" + one), 1},
      {"map_of_short_entries", build("variables: {", key, ", ", "}" + one), 1},
      {"rendered_list_of_short_texts", build("file:\n  /x:\n    state: present\n    items: [", letter, ",", "]\n"), 1},
      {"map_of_resources", build("file:\n", resource, "\n", "\n"), 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string f = File(tc.name + ".yaml", tc.doc.first);
    // ulimit -d counts in units of 1024 bytes, hence the division. The head and tail are part of
    // the measured size.
    const size_t limit_kib = (kProgram + kPerByte * tc.doc.first.size()) / 1024;
    // The shell sets the limit on itself and then becomes zeltractl through exec, so the limit
    // carries over and the exit code is the program's own. The first argument after the script
    // turns into $0, the rest into $@.
    Ran r =
        testsupport::RunProgram("/bin/sh", {"-c", "ulimit -d " + std::to_string(limit_kib) + R"( && exec "$0" "$@")",
                                            testsupport::ProgramPath("zeltractl"), "state", "compile", f});
    EXPECT_EQ(r.code, 0) << "over the limit: " << r.err.substr(0, 200);
    // After a failed run the line count would only repeat the same failure.
    if (r.code != 0) continue;
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(lines, tc.want_lines ? tc.want_lines : tc.doc.second);
  }
#endif
}

TEST_F(CompileCLI, FactsAndUnknownModules) {
  // The fact is used in a declaration's name and passed through upper, so debian becomes DEBIAN.
  // The module pkgx is unknown and the state is missing, and neither stops the compile.
  std::string f = File("f.yaml", "pkgx:\n  '{{ .Facts.os | upper }}': {}\n");
  Ran r = Run({"state", "compile", f, "--fact", "os=debian"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1. pkgx:DEBIAN                      state=            \n");
  // An empty file is valid input with no declarations: success with no text, or null in JSON.
  Ran empty = Run({"state", "compile", File("e.yaml", "")});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  Ran ejson = Run({"state", "compile", "-o", "json", File("e.yaml", "")});
  EXPECT_EQ(ejson.out, "null\n");
}

TEST_F(CompileCLI, ShippedExampleCompiles) {
  // The path starts from a macro set at build time, so this test needs the source tree to be
  // present where it runs.
  Ran r = Run({"state", "compile", std::string(ZELTRA_SOURCE_DIR) + "/examples/state/web.yaml"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the first row number is looked for, which proves that something was compiled without
  // tying the test to the example's content.
  EXPECT_NE(r.out.find("1. "), std::string::npos);
}

}  // namespace
}  // namespace zeltra::cli::state
