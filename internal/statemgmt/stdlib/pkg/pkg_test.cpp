/*
 * Checks the package module at two levels. The parser tests feed literal query output to the
 * readers and look at the installed flag and the version. The module tests point path_env at a set
 * of fake tools, so the fakes a test adds decide which backend is picked, and then compare diffs,
 * errors and recorded command lines. The apt fixture goes further: its scripts keep a small
 * package database, so a Check, an Apply and a Test in a row see each other's effects.
 */
#include "internal/statemgmt/stdlib/pkg/pkg.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::pkg {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("package", std::move(name)).State(std::move(state)).Params(params).Build();
}

// The version is expected only for an installed package: "rc 1.0" and "iH 1.0" both carry one, yet
// the reader must return it empty.
TEST(PkgParse, Dpkg) {
  struct Case {
    std::string out;
    bool installed;
    std::string version;
  };
  // The first word is dpkg's short status: the wanted state, then the actual one. Only an actual
  // state of "i" counts as installed, so "rc" (removed, configuration left) and "iH"
  // (half-installed) do not. A blank status means not installed and is no error.
  const Case cases[] = {
      {"ii  1.22.1-9\n", true, "1.22.1-9"},
      {"ii 1:2.3-1 \n", true, "1:2.3-1"},
      {"ii\n", true, ""},
      {"rc 1.0\n", false, ""},
      {"un \n", false, ""},
      {"iH 1.0", false, ""},
      {"  \n", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDpkgStatus("nginx", c.out);
    ASSERT_TRUE(r.ok()) << c.out << r.error().Message();
    EXPECT_EQ(r->installed, c.installed) << c.out;
    EXPECT_EQ(r->version, c.version) << c.out;
  }
  // Two separate failures: "i" is too short to hold both letters, while "iz" has the right length
  // but an unknown second letter.
  EXPECT_EQ(ParseDpkgStatus("x", "i 1.0").error().Message(), "dpkg-query: unexpected status \"i 1.0\"");
  EXPECT_EQ(ParseDpkgStatus("x", "iz 1.0").error().Message(), "dpkg-query: unknown status \"iz\" for x");
}

TEST(PkgParse, RpmApkPacman) {
  // Only the first line is the version; later lines are ignored.
  auto r = ParseRpmQuery("nginx", "1.20.1-1.el9\nextra\n");
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.version, "1.20.1-1.el9");
  // The rpm reader gets no exit code, so this text alone has to tell it that the package is
  // absent.
  EXPECT_FALSE(ParseRpmQuery("nginx", "package nginx is not installed\n").installed);
  EXPECT_FALSE(ParseRpmQuery("nginx", "").installed);

  // The first entry also starts with "py3-" but belongs to py3-lib. The reader has to pass over it
  // and take "3.11.4-r0" from the second one.
  auto a = ParseApkList("py3", "py3-lib-1.0-r0 x86_64 {py3-lib} (MIT) [installed]\npy3-3.11.4-r0 x86_64 {py3} (PSF) "
                               "[installed]\n");
  EXPECT_TRUE(a.installed);
  EXPECT_EQ(a.version, "3.11.4-r0");
  EXPECT_FALSE(ParseApkList("py3", "py3-lib-1.0-r0 x86_64 [installed]\n").installed);
  EXPECT_FALSE(ParseApkList("curl", "curl-8.0-r0 x86_64 {curl} (MIT)\n").installed) << "not marked installed";

  // Here the exit code counts too: a lone name with exit 0 is still installed, with an empty
  // version.
  auto p = ParsePacmanQuery("vim", "vim 9.0.1-1\n", 0);
  EXPECT_TRUE(p.installed);
  EXPECT_EQ(p.version, "9.0.1-1");
  auto single = ParsePacmanQuery("vim", "vim\n", 0);
  EXPECT_TRUE(single.installed);
  EXPECT_EQ(single.version, "");
  EXPECT_FALSE(ParsePacmanQuery("vim", "error: package 'vim' was not found", 1).installed);
}

TEST(PkgBackend, Selection) {
  struct Case {
    std::vector<std::string> tools;
    std::string backend;
  };
  // A backend needs its query tool as well as its installer. Without dpkg-query the second row
  // falls through apt to dnf, and without rpm the third passes over both dnf and zypper to reach
  // apk. Where several would do, dnf comes before zypper and zypper before pacman.
  const Case cases[] = {
      {{"apt-get", "dpkg-query", "dnf", "rpm"}, "apt"},
      {{"apt-get", "dnf", "rpm"}, "dnf"},
      {{"dnf", "zypper", "apk"}, "apk"},
      {{"dnf", "zypper", "rpm"}, "dnf"},
      {{"zypper", "rpm", "pacman"}, "zypper"},
      {{"pacman"}, "pacman"},
      {{"rpm"}, "undetected"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    for (const auto& t : c.tools) tools.AddRecordingTool(t);
    Options o;
    o.path_env = tools.PathEnv();
    EXPECT_EQ(BackendName(o), c.backend);
  }
}

// An apt whose package database is one file per installed package
// (content: the version) in `db`.
class AptTest : public ::testing::Test {
 protected:
  AptTest() {
    // Quoted because the path is pasted into the scripts as shell source.
    std::string q = ShellQuote(db_.path());
    // Expects the package name as the third argument. Exit 1 stands for a package that is not
    // installed, and exit 2, given for the name "broken", for a query that failed.
    tools_.AddTool("dpkg-query", "D=" + q + R"SH(
n="$3"
[ "$n" = broken ] && { echo "db locked" >&2; exit 2; }
[ -e "$D/$n" ] || { echo "dpkg-query: no packages found matching $n" >&2; exit 1; }
printf 'ii %s\n' "$(/bin/cat "$D/$n")"
)SH");
    // Logs DEBIAN_FRONTEND and the arguments, then acts on the last one. "nginx=1:1.5-2" splits
    // into the name nginx and the version 1:1.5-2; a bare "nginx" has no "=", so both halves are
    // equal and the version becomes 2.0. The log shares the database directory, but its leading
    // dot keeps it apart from valid package names.
    tools_.AddTool("apt-get", "D=" + q + R"(
echo "$DEBIAN_FRONTEND $*" >> "$D/.calls"
arg=""; for a in "$@"; do arg="$a"; done
name="${arg%%=*}"; ver="${arg#*=}"; [ "$ver" = "$arg" ] && ver="2.0"
case "$1" in
install) [ "$name" = missing ] && { echo "E: Unable to locate package missing"; exit 100; }; echo "$ver" > "$D/$name" ;;
remove) /bin/rm -f "$D/$name" ;;
esac
)");
    Options o;
    o.path_env = tools_.PathEnv();
    m_ = NewWithOptions(o);
  }
  // Holds apt-get runs only; the fake dpkg-query does not log its calls.
  std::vector<std::string> Calls() { return kit::ContentLines(db_.ReadFile(".calls")); }
  context::Context ctx_;
  TempDir db_;
  FakeTools tools_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

TEST_F(AptTest, ConvergeTable) {
  struct Case {
    std::string name, state, version, installed_version, diff, call;
  };
  // An unpinned declaration accepts whatever version is there, hence the empty diff for 1.0. With
  // a pin the text must match in full, so 1.5-2 differs from 1:1.5-2 by its epoch.
  const Case cases[] = {
      {"nginx", "installed", "", "", "package nginx not installed; want present",
       "noninteractive install -y --no-install-recommends nginx"},
      {"nginx", "installed", "", "1.0", "", ""},
      {"nginx", "installed", "1:1.5-2", "1.5-2", "version 1.5-2 → 1:1.5-2",
       "noninteractive install -y --no-install-recommends nginx=1:1.5-2"},
      {"telnet", "absent", "", "0.17", "package telnet installed (version=0.17); want absent",
       "noninteractive remove -y telnet"},
      {"telnet", "absent", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The rows share one fixture. Without this reset the second nginx row would start from the
    // package and the log that the first one left.
    testsupport::RemoveAll(db_.Join(c.name));
    ::unlink(db_.Join(".calls").c_str());
    if (!c.installed_version.empty()) db_.WriteFile(c.name, c.installed_version + "\n");
    value::Map params;
    if (!c.version.empty()) params["version"] = Value(c.version);
    auto d = Decl(c.name, c.state, params);
    auto ch = m_->Check(ctx_, &d);
    ASSERT_FALSE(ch.error) << ch.error.Message();
    EXPECT_EQ(ch.result->diff, c.diff);
    auto a = m_->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->changed, !c.diff.empty());
    EXPECT_EQ(a.result->diff, c.diff);
    EXPECT_EQ(Calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    // Apply changed the fake database, so a fresh query must now find the declared state.
    auto t = m_->Test(ctx_, &d);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_TRUE(*t) << c.diff;
  }
}

TEST_F(AptTest, Failures) {
  auto d = Decl("missing", "installed");
  auto a = m_->Apply(ctx_, &d);
  ASSERT_TRUE(a.error);
  // The fake prints this message on standard output, so the error text has to include output from
  // there too.
  EXPECT_EQ(a.error.Message(), tools_.Path("apt-get") +
                                   " install -y --no-install-recommends missing: exit 100: E: Unable to locate "
                                   "package missing");
  // A failed install still returns a result, with the diff it tried to close; a failed query,
  // below, returns none.
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "package missing not installed; want present");

  auto b = Decl("broken", "installed");
  auto ch = m_->Check(ctx_, &b);
  EXPECT_FALSE(ch.result);
  EXPECT_EQ(ch.error.Message(), "dpkg-query broken: exit status 2");
  auto ab = m_->Apply(ctx_, &b);
  EXPECT_FALSE(ab.result) << "a failed query gives no result";
}

TEST_F(AptTest, ValidationErrorsRunNothing) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  // A leading "-" would reach the tools as an option, so a name must start with a letter or digit.
  // The number 1.2 is refused as a version, not turned into text.
  const Case cases[] = {
      {"-rf", "installed", {}, "invalid package name \"-rf\" (must match ^[a-zA-Z0-9][a-zA-Z0-9._+-]*$)"},
      {"a b", "installed", {}, "invalid package name \"a b\" (must match ^[a-zA-Z0-9][a-zA-Z0-9._+-]*$)"},
      {"nginx", "absent", {{"version", Value("1.0")}}, "version cannot be set when state=absent"},
      {"nginx", "installed", {{"version", Value(1.2)}}, "version: expected string, got float64"},
      {"nginx", "installed", {{"latest", Value(true)}}, "unknown param \"latest\" (allowed: version, severity)"},
  };
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m_->Validate(&d).Message(), c.error);
    auto a = m_->Apply(ctx_, &d);
    EXPECT_FALSE(a.result);
  }
  EXPECT_TRUE(Calls().empty());
  auto ok = Decl("libstdc++6", "installed");
  EXPECT_FALSE(m_->Validate(&ok));
  auto odd = Decl("nginx", "latest");
  auto ch = m_->Check(ctx_, &odd);
  // Check reports an unknown state as a diff without an error, while Apply refuses it.
  ASSERT_FALSE(ch.error);
  EXPECT_EQ(ch.result->diff, "unknown state");
  EXPECT_EQ(m_->Apply(ctx_, &odd).error.Message(), "apply: unknown state \"latest\"");
}

TEST(PkgOtherBackends, CommandLines) {
  struct Case {
    std::vector<std::string> tools;
    std::string tool, version, install_call;
  };
  // The pin is joined differently: dnf takes name-version, zypper and apk take name=version. The
  // pacman row has no version because that backend refuses pins.
  const Case cases[] = {
      {{"dnf", "rpm"}, "dnf", "1.2-3.el9", "install -y nginx-1.2-3.el9"},
      {{"zypper", "rpm"}, "zypper", "1.2-3.1", "--non-interactive install nginx=1.2-3.1"},
      {{"apk"}, "apk", "1.2-r0", "add nginx=1.2-r0"},
      {{"pacman"}, "pacman", "", "-S --noconfirm nginx"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    for (const auto& t : c.tools) tools.AddRecordingTool(t);
    Options o;
    o.path_env = tools.PathEnv();
    auto m = NewWithOptions(o);
    value::Map params;
    if (!c.version.empty()) params["version"] = Value(c.version);
    auto d = Decl("nginx", "installed", params);
    auto a = m->Apply(context::Context(), &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    auto lines = tools.CallLines(c.tool);
    ASSERT_FALSE(lines.empty()) << c.tool;
    // The last call is compared because apk and pacman also answer the query, so their logs hold
    // it before the install.
    EXPECT_EQ(lines.back(), c.install_call);
  }
}

TEST(PkgPacman, PinIsRefusedUnlessAlreadyThere) {
  FakeTools tools;
  tools.AddRecordingTool("pacman", "vim 9.0-1\n");
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  auto same = Decl("vim", "installed", {{"version", Value("9.0-1")}});
  auto a = m->Apply(context::Context(), &same);
  ASSERT_FALSE(a.error);
  EXPECT_FALSE(a.result->changed);
  auto other = Decl("vim", "installed", {{"version", Value("9.1-1")}});
  auto b = m->Apply(context::Context(), &other);
  EXPECT_EQ(b.error.Message(),
            "pkg: pacman cannot install a specific version (Arch is a rolling release; only the repo's current "
            "version is installable) (requested vim=9.1-1)");
  // One query for each Apply and no "-S": the refusal comes after the installed version was read
  // and before anything is installed.
  EXPECT_EQ(tools.CallLines("pacman"), (std::vector<std::string>{"-Q vim", "-Q vim"})) << "nothing installed";
}

TEST(PkgApk, ListFailureIsWrapped) {
  FakeTools tools;
  tools.AddRecordingTool("apk", "", 99, " lock held \n");
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  auto d = Decl("curl", "installed");
  // The spaces and newline around the tool's message are trimmed before it joins the error.
  EXPECT_EQ(m->Check(context::Context(), &d).error.Message(), "apk list --installed curl: exit 99: lock held");
}

TEST(PkgUndetected, AbsentConvergesInstalledFails) {
  FakeTools tools;
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  // With no package manager found, "absent" counts as converged, whereas "installed" needs a tool
  // and must fail.
  auto absent = Decl("telnet", "absent");
  auto a = m->Apply(context::Context(), &absent);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->comment, "already converged");
  auto inst = Decl("nginx", "installed");
  auto b = m->Apply(context::Context(), &inst);
  EXPECT_EQ(b.error.Message(),
            "pkg: no supported package manager detected on this host (none of apt-get, dnf, zypper, apk, pacman "
            "found)");
  EXPECT_EQ(m->DriftSeverity(&absent, nullptr), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&inst, nullptr), statemgmt::DriftSeverity::Medium);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
  EXPECT_EQ(m->Name(), "package");
  EXPECT_EQ(m->Doc().examples.size(), 3u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::pkg
