/*
 * Runs the language package resource against shell scripts that play pip, npm and gem, so nothing
 * is installed on the host. The scripts keep their packages as files in a temporary directory,
 * which lets an install in one step be seen by the query in the next. A shared log of command
 * lines shows which changes were requested. Further tests cover rejected declarations, the choice
 * between `pip` and `pip3`, and tools that are missing or cannot start.
 */
#include "internal/statemgmt/stdlib/langpkg/langpkg.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::langpkg {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

// The declaration's name is fixed to `label`, since the package name comes from the parameters.
Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("langpkg", "label").State(std::move(state)).Params(params).Build();
}

// An empty version leaves the key out altogether, so the declaration has no pin.
value::Map P(std::string name, std::string manager, std::string version = "") {
  value::Map m{{"name", Value(name)}, {"manager", Value(manager)}};
  if (!version.empty()) m["version"] = Value(version);
  return m;
}

TEST(Langpkg, DecodingAndValidation) {
  struct Case {
    std::string state;
    value::Map params;
    std::string error;
  };
  // The row with a numeric name also lacks a manager, which shows that types are checked before
  // required values. `-e` and `.hidden` fail on their first character.
  const Case cases[] = {
      {"present", {{"name", Value("x")}, {"manager", Value("pip")}, {"pin", Value("1")}},
       "unknown param \"pin\" (allowed: name, manager, version, severity)"},
      {"present", {{"name", Value(1)}}, "name: expected string, got int"},
      {"present", {{"name", Value("x")}, {"manager", Value(true)}}, "manager: expected string, got bool"},
      {"installed", P("x", "pip"), "invalid state \"installed\""},
      {"present", P("  ", "pip"), "name: required"},
      {"present", P("-e", "pip"), "name: \"-e\" contains unsupported characters"},
      {"present", P(".hidden", "npm"), "name: \".hidden\" contains unsupported characters"},
      {"present", P("x", " "), "manager: required (one of gem, npm, pip)"},
      {"present", P("x", "cargo"), "manager: \"cargo\" is not supported (allowed: gem, npm, pip)"},
      {"present", P("x", "pip", ">=1.0"), "version: \">=1.0\" contains unsupported characters"},
      {"present", P("x", "pip", "1.0 2"), "version: \"1.0 2\" contains unsupported characters"},
      {"present", P("x", "npm", "^1.2"), "version: \"^1.2\" contains unsupported characters"},
      {"absent", P("x", "gem", "1.0"),
       "version is only valid with state=present (absent removes any/all versions)"},
  };
  // No manager is on this search path, so the errors in the table must come from parsing and not
  // from a tool lookup.
  FakeTools tools;
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  for (const auto& c : cases) {
    auto d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error);
    EXPECT_FALSE(m->Apply(context::Context(), &d).result);
  }
  // Validate returns an empty error when all is well, hence EXPECT_FALSE. The rows show a scoped
  // name with gem, and blanks and capitals that are normalized away.
  for (auto ok : {P("@types/node", "gem"), P("x", " PIP ", " 1.0~rc1 ")}) {
    auto d = Decl("present", ok);
    EXPECT_FALSE(m->Validate(&d)) << m->Validate(&d).Message();
  }
  // Valid this time, so both calls get as far as the missing binary. Check has no result then, but
  // Apply does.
  auto d = Decl("present", P("x", "pip"));
  EXPECT_EQ(m->Check(context::Context(), &d).error.Message(), "langpkg: the pip binary was not found on PATH");
  auto a = m->Apply(context::Context(), &d);
  ASSERT_TRUE(a.result) << "a failed query still reports the duration";
  EXPECT_EQ(a.error.Message(), "langpkg: the pip binary was not found on PATH");
}

// Stateful managers: each keeps installed packages as files <name> holding
// the version in a directory of its own.
class LangpkgTest : public ::testing::Test {
 protected:
  LangpkgTest() {
    std::string q = ShellQuote(db_.path());
    // Installed as `pip3` alone, so the pip cases depend on the fallback. `gunicorn==21.2.0` is
    // split into name and version at `==`; without it the version becomes 9.9. An empty package
    // file leaves out the `Version:` line. For uninstall the name is `$3`, because `-y` comes
    // before it.
    tools_.AddTool("pip3", "D=" + q + R"SH(
echo "pip3 $*" >> "$D/calls"
case "$1" in
show) [ -e "$D/pip-$2" ] || { echo "WARNING: Package(s) not found: $2" >&2; exit 1; }
      echo "Name: $2"; v="$(/bin/cat "$D/pip-$2")"; [ -n "$v" ] && echo "Version: $v"; echo "Location: /x" ;;
install) n="${2%%==*}"; v="${2#*==}"; [ "$v" = "$2" ] && v=9.9; echo "$v" > "$D/pip-$n" ;;
uninstall) /bin/rm -f "$D/pip-$3" ;;
esac
)SH");
    // The name is `$3` in all three commands, after `-g`. Its slash is replaced for the file name,
    // so `@types/node` is kept in `npm-@types_node`. A missing package prints `{}` and exits with
    // 1. Removing `stuck` fails with 243 to give the error path something to report.
    tools_.AddTool("npm", "D=" + q + R"SH(
echo "npm $*" >> "$D/calls"
f="$D/npm-$(echo "$3" | /usr/bin/tr / _)"
case "$1" in
list) if [ -e "$f" ]; then printf '{"dependencies":{"%s":{"version":"%s"}}}\n' "$3" "$(/bin/cat "$f")"; else echo '{}'; exit 1; fi ;;
install) echo 1.0.0 > "$f" ;;
uninstall) [ "$3" = stuck ] && { echo "npm ERR! EACCES"; exit 243; }; /bin/rm -f "$f" ;;
esac
)SH");
    // Prints the heading that the parser has to skip. The last `exit 0` makes a listing without
    // the gem succeed, so its absence has to be read from the output. An install overwrites the
    // version file, which turns `2.4.1, 2.3.0` into `2.3.0`.
    tools_.AddTool("gem", "D=" + q + R"SH(
echo "gem $*" >> "$D/calls"
case "$1" in
list) echo "*** LOCAL GEMS ***"; echo; [ -e "$D/gem-$3" ] && echo "$3 ($(/bin/cat "$D/gem-$3"))" ;;
install) v=2.0; [ "$3" = -v ] && v="$4"; echo "$v" > "$D/gem-$2" ;;
uninstall) /bin/rm -f "$D/gem-$3" ;;
esac
exit 0
)SH");
    Options o;
    o.path_env = tools_.PathEnv();
    m_ = NewWithOptions(o);
  }
  // Reads the log and deletes it, so each call returns what has run since the one before. The
  // result of unlink is ignored because the log may not exist yet.
  std::vector<std::string> Calls() {
    auto lines = kit::ContentLines(db_.ReadFile("calls"));
    ::unlink(db_.Join("calls").c_str());
    return lines;
  }
  context::Context ctx_;
  TempDir db_;
  FakeTools tools_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

// The rows share one set of packages and build on each other, so their order matters: the first
// installs gunicorn, which is why the second finds nothing to do, and the bundler rows go from two
// versions to one to none.
TEST_F(LangpkgTest, ConvergeAcrossManagers) {
  db_.WriteFile("gem-bundler", "2.4.1, 2.3.0\n");
  // An empty file makes pip report a package without a version, which a pin of 1.0 must treat as
  // different.
  db_.WriteFile("pip-noversion", "");
  struct Case {
    std::string state;
    value::Map params;
    std::string check_diff, apply_diff;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"present", P("gunicorn", "pip", "21.2.0"), "pip package \"gunicorn\" not installed → install",
       "pip package \"gunicorn\": <none> → 21.2.0", {"pip3 install gunicorn==21.2.0"}},
      {"present", P("gunicorn", "pip"), "", "", {}},
      {"present", P("noversion", "pip", "1.0"), "pip package \"noversion\": <none> → 1.0",
       "pip package \"noversion\": <none> → 1.0", {"pip3 install noversion==1.0"}},
      {"present", P("@types/node", "npm"), "npm package \"@types/node\" not installed → install",
       "npm package \"@types/node\": <none> → <latest>", {"npm install -g @types/node"}},
      {"present", P("@types/node", "npm"), "", "", {}},
      {"present", P("bundler", "gem", "2.3.0"), "gem package \"bundler\": 2.4.1 → 2.3.0",
       "gem package \"bundler\": 2.4.1 → 2.3.0", {"gem install bundler -v 2.3.0"}},
      {"absent", P("bundler", "GEM"), "gem package \"bundler\" installed (2.3.0); want absent",
       "removed gem package \"bundler\" (2.3.0)", {"gem uninstall -aIx bundler"}},
      {"absent", P("bundler", "gem"), "", "", {}},
  };
  for (const auto& c : cases) {
    auto d = Decl(c.state, c.params);
    auto ch = m_->Check(ctx_, &d);
    ASSERT_FALSE(ch.error) << ch.error.Message();
    EXPECT_EQ(ch.result->diff, c.check_diff);
    // Throws away the queries made by Check, so the log below belongs to Apply.
    Calls();
    auto a = m_->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->changed, !c.actions.empty());
    EXPECT_EQ(a.result->diff, c.apply_diff);
    EXPECT_EQ(a.result->comment, c.actions.empty() ? "already converged" : "applied");
    std::vector<std::string> actions;
    for (const auto& l : Calls()) {
      // Queries are filtered out by their `show` and `list` words, which leaves just the commands
      // that change something.
      if (l.find(" show ") == std::string::npos && l.find(" list ") == std::string::npos) actions.push_back(l);
    }
    EXPECT_EQ(actions, c.actions) << c.check_diff;
  }
}

// The script refuses to remove this package. The reply must be unsuccessful and have no diff, and
// the error must carry the command, its exit code and its output.
TEST_F(LangpkgTest, FailedUninstallCarriesNoDiff) {
  db_.WriteFile("npm-stuck", "3.0.0\n");
  auto d = Decl("absent", P("stuck", "npm"));
  auto a = m_->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_TRUE(a.result->diff.empty());
  EXPECT_EQ(a.error.Message(),
            "uninstall npm package \"stuck\": " + tools_.Path("npm") + " uninstall -g stuck: exit 243: npm ERR! EACCES");
  EXPECT_EQ(m_->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::High);
  // Without a declaration the severity drops to Medium.
  EXPECT_EQ(m_->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
}

// Has both names on the path first, then a pip that vanishes after the lookup.
TEST(LangpkgTools, PipPreferredOverPip3AndStartFailureIsAnError) {
  FakeTools tools;
  tools.AddRecordingTool("pip", "Name: flask\nVersion: 3.0.0\n");
  tools.AddRecordingTool("pip3");
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  auto d = Decl("present", P("flask", "pip", "3.0.0"));
  auto r = m->Check(context::Context(), &d);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(r.result->matches);
  // An empty log for `pip3` proves that the fallback was not used.
  EXPECT_TRUE(tools.Calls("pip3").empty());

  // A pip that exists at lookup time but cannot be started.
  FakeTools broken;
  std::string pip = broken.AddTool("pip", "exit 0\n");
  Options ob;
  ob.path_env = broken.PathEnv();
  auto mb = NewWithOptions(ob);
  // Deleting the script after construction leaves the module with a stored path that no longer
  // leads to a program.
  ASSERT_EQ(::unlink(pip.c_str()), 0);
  auto rb = mb->Check(context::Context(), &d);
  ASSERT_TRUE(rb.error);
  EXPECT_FALSE(rb.result);
  // The message names the full command; the system's own wording after it is left open.
  EXPECT_NE(rb.error.Message().find(pip + " show flask: "), std::string::npos) << rb.error.Message();
  auto ab = mb->Apply(context::Context(), &d);
  EXPECT_TRUE(ab.error) << "a query that did not run must not lead to an install";
}

// Needs no package manager, because the documentation is built from fixed text.
TEST(LangpkgDoc, Complete) {
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "Files & VCS");
  EXPECT_EQ(doc.params.size(), 3u);
  EXPECT_TRUE(doc.params[0].required);
  EXPECT_EQ(doc.examples.size(), 2u);
  EXPECT_EQ(doc.notes.size(), 4u);
  EXPECT_EQ(m->Name(), "langpkg");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::langpkg
