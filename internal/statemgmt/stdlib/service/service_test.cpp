/*
 * Runs the real module against fake init tools, shell scripts placed on a private search path, and
 * checks diffs, results and the exact commands issued. The systemd tests share a fixture whose
 * fake systemctl keeps unit state in marker files, so an Apply changes what the next lookup sees.
 * The OpenRC, sysvinit and backend-selection tests build their own tools and, where needed, their
 * own host directories. A last test covers severity and documentation, which need no tools.
 */
#include "internal/statemgmt/stdlib/service/service.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::service {
namespace {

using testsupport::FakeTools;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("service", std::move(name)).State(std::move(state)).Params(params).Build();
}

// A systemctl that keeps each unit's state as marker files in `state`:
// <unit>.exists, <unit>.active, <unit>.enabled, <unit>.masked; every call is
// appended to state/calls.
std::string FakeSystemctl(const std::string& state) {
  // Beyond the markers above, <unit>.fail makes `start` exit 1 before it writes the active marker.
  // `masked` is tested before `exists`, so it wins when both are there, while the active and
  // enabled lines are still printed from their markers. The warning on standard error goes out
  // with every `show`, so a lookup that mixed it into the parsed output would be noticed.
  return "S=" + testsupport::ShellQuote(state) + R"(
echo "$*" >> "$S/calls"
u="$2"
case "$1" in
show)
  if [ -e "$S/$u.masked" ]; then echo LoadState=masked
  elif [ -e "$S/$u.exists" ]; then echo LoadState=loaded
  else echo LoadState=not-found; fi
  if [ -e "$S/$u.active" ]; then echo ActiveState=active; else echo ActiveState=inactive; fi
  if [ -e "$S/$u.enabled" ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
  echo "warning on stderr" >&2
  ;;
start) [ -e "$S/$u.fail" ] && { echo "Job for $u failed." >&2; exit 1; }; : > "$S/$u.active" ;;
stop) /bin/rm -f "$S/$u.active" ;;
enable) : > "$S/$u.enabled" ;;
disable) /bin/rm -f "$S/$u.enabled" ;;
esac
)";
}

// Each test gets a fresh instance, hence empty state and an empty call log. `m_` is declared last
// and so destroyed first, while the directories its tools live in still exist.
class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest() {
    tools_.AddTool("systemctl", FakeSystemctl(state_.path()));
    Options o;
    o.path_env = tools_.PathEnv();
    m_ = NewWithOptions(o);
  }
  // Adds markers and removes none, so a test that reuses a unit name has to delete the old ones
  // itself.
  void Unit(const std::string& u, bool active, bool enabled) {
    state_.WriteFile(u + ".exists", "");
    if (active) state_.WriteFile(u + ".active", "");
    if (enabled) state_.WriteFile(u + ".enabled", "");
  }
  // The logged calls without the `show` lookups, in the order they ran, leaving those that change
  // something.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const auto& l : kit::ContentLines(state_.ReadFile("calls"))) {
      if (l.rfind("show", 0) != 0) out.push_back(l);
    }
    return out;
  }
  context::Context ctx_;
  TempDir state_;
  FakeTools tools_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

// Takes each case through Check, Apply and Test. In the third row both axes differ, so the diff
// has two parts joined by "; " and the actions are start, then enable. In the first row nothing
// differs and no action may run, although the unit is not enabled, because `enable` was not
// declared.
TEST_F(SystemdTest, DiffsAndConvergence) {
  struct Case {
    bool active, enabled;
    std::string state;
    value::Map params;
    std::string diff;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {true, false, "running", {}, "", {}},
      {true, false, "running", {{"enable", Value(true)}}, "enabled false → true", {"enable web"}},
      {false, false, "running", {{"enable", Value(true)}}, "active false → true; enabled false → true",
       {"start web", "enable web"}},
      {true, true, "stopped", {{"enable", Value(false)}}, "active true → false; enabled true → false",
       {"stop web", "disable web"}},
      {true, true, "stoped", {}, "active true → false", {"stop web"}},  // a misspelt state means stopped
  };
  for (const auto& c : cases) {
    // Emptied per case, so that Actions sees this case's calls alone.
    state_.WriteFile("calls", "");
    // Clears what the previous case's Apply left behind; Unit would otherwise add to it.
    for (auto f : {"web.active", "web.enabled"}) ::unlink(state_.Join(f).c_str());
    Unit("web", c.active, c.enabled);
    auto d = Decl("web", c.state, c.params);
    auto ch = m_->Check(ctx_, &d);
    ASSERT_FALSE(ch.error) << ch.error.Message();
    EXPECT_EQ(ch.result->matches, c.diff.empty());
    EXPECT_EQ(ch.result->diff, c.diff);
    auto a = m_->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.result->success);
    EXPECT_EQ(a.result->changed, !c.diff.empty());
    EXPECT_EQ(a.result->diff, c.diff);
    EXPECT_EQ(a.result->comment, c.diff.empty() ? "already converged" : "applied");
    // Check has already run by now, so this also proves that Check itself issues nothing but
    // lookups.
    EXPECT_EQ(Actions(), c.actions) << c.diff;
    // Reads the markers the fake changed during Apply, so it passes only if the actions really
    // removed the difference.
    auto t = m_->Test(ctx_, &d);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(*t) << c.diff;
  }
}

// The markers say active and enabled, yet the mask overrides both. Wanting `enable: false`
// therefore gives no second reason, and wanting "running" gives a start with no disable after it.
TEST_F(SystemdTest, MaskedUnitExistsButIsInactiveAndDisabled) {
  Unit("db", true, true);
  state_.WriteFile("db.masked", "");
  auto d = Decl("db", "running", {{"enable", Value(false)}});
  auto ch = m_->Check(ctx_, &d);
  ASSERT_FALSE(ch.error) << ch.error.Message();
  EXPECT_EQ(ch.result->diff, "active false → true");
  auto a = m_->Apply(ctx_, &d);
  EXPECT_EQ(Actions(), std::vector<std::string>{"start db"});
}

// "stopped" is included because a missing unit must not pass for one that is already stopped.
TEST_F(SystemdTest, MissingUnitFailsForEveryState) {
  for (std::string st : {"running", "stopped"}) {
    auto d = Decl("ghost", st);
    auto ch = m_->Check(ctx_, &d);
    EXPECT_FALSE(ch.result);
    EXPECT_EQ(ch.error.Message(), "service: unit not found on this host (install the package first): ghost");
    auto a = m_->Apply(ctx_, &d);
    ASSERT_TRUE(a.result) << "the failed apply still reports its duration";
    EXPECT_FALSE(a.result->success);
    EXPECT_TRUE(a.result->diff.empty());
    EXPECT_EQ(a.error.Message(), ch.error.Message());
  }
  EXPECT_TRUE(Actions().empty());
}

// The start fails on the .fail marker, so `enable app` must not appear in the log. The result
// still carries the full diff of both axes, because it was computed before any action ran.
TEST_F(SystemdTest, FailedStartLeavesEnablementAlone) {
  Unit("app", false, false);
  state_.WriteFile("app.fail", "");
  auto d = Decl("app", "running", {{"enable", Value(true)}});
  auto a = m_->Apply(ctx_, &d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), tools_.Path("systemctl") + " start app: exit 1: Job for app failed.");
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "active false → true; enabled false → true");
  EXPECT_EQ(Actions(), std::vector<std::string>{"start app"});
}

// Covers a wrong type, an unknown key, and names with a space, a slash and a leading dash.
// Validate and Apply must give the same text.
TEST_F(SystemdTest, DecodingAndNameErrorsRunNothing) {
  struct Case {
    std::string name;
    value::Map params;
    std::string error;
  };
  const Case cases[] = {
      {"web", {{"enable", Value("yes")}}, "enable: expected bool, got string"},
      {"web", {{"restart", Value(true)}}, "unknown param \"restart\" (allowed: enable, severity)"},
      {"my service", {}, "invalid service name \"my service\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
      {"../etc", {}, "invalid service name \"../etc\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
      {"--now", {}, "invalid service name \"--now\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
  };
  for (const auto& c : cases) {
    auto d = Decl(c.name, "running", c.params);
    EXPECT_EQ(m_->Validate(&d).Message(), c.error);
    auto a = m_->Apply(ctx_, &d);
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.error.Message(), c.error);
  }
  // The fake creates this file on its first call, so its absence proves that not even a lookup was
  // made.
  EXPECT_FALSE(state_.Exists("calls"));
  auto ok = Decl("getty@tty1.service", "running");
  EXPECT_FALSE(m_->Validate(&ok));
}

// The fake exits 3 with padded text on standard error; the expected message shows the padding
// trimmed. The recorded call also pins the exact arguments of the query.
TEST(ServiceSystemd, ShowFailureIsWrapped) {
  FakeTools tools;
  tools.AddRecordingTool("systemctl", "", 3, "  bus down \n");
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  auto d = Decl("web", "running");
  auto ch = m->Check(context::Context(), &d);
  EXPECT_EQ(ch.error.Message(), "systemctl show web: exit 3: bus down");
  EXPECT_EQ(tools.CallLines("systemctl"),
            std::vector<std::string>{"show web -p LoadState -p ActiveState -p UnitFileState"});
}

// Rows go from the most tools to none. The third has rc-service without rc-update and so falls
// through to chkconfig; the fifth has both enablement tools but no `service`, which leaves nothing
// usable.
TEST(ServiceBackend, Selection) {
  struct Case {
    std::vector<std::string> tools;
    std::string backend;
  };
  const Case cases[] = {
      {{"systemctl", "rc-service", "rc-update", "service", "chkconfig"}, "systemd"},
      {{"rc-service", "rc-update", "service", "chkconfig"}, "openrc"},
      {{"rc-service", "service", "chkconfig", "update-rc.d"}, "sysvinit-chkconfig"},
      {{"service", "update-rc.d"}, "sysvinit-update-rc.d"},
      {{"chkconfig", "update-rc.d"}, "undetected"},
      {{}, "undetected"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    for (const auto& t : c.tools) tools.AddRecordingTool(t);
    Options o;
    o.path_env = tools.PathEnv();
    EXPECT_EQ(BackendName(o), c.backend);
  }
}

// With no tools to find, the answer is the not-found error, even for a service that is wanted
// stopped.
TEST(ServiceUndetected, EveryServiceIsMissing) {
  FakeTools tools;
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  auto d = Decl("web", "stopped");
  auto ch = m->Check(context::Context(), &d);
  EXPECT_EQ(ch.error.Message(), "service: unit not found on this host (install the package first): web");
}

TEST(ServiceOpenrc, LookupAndActions) {
  FakeTools tools;
  TempDir state;
  // Knows foo and bar, of which only bar is running. Other calls, such as start and stop, fall
  // through both tests and exit 0.
  tools.AddTool("rc-service", "S=" + testsupport::ShellQuote(state.path()) + R"(
echo "rc-service $*" >> "$S/calls"
if [ "$1" = --exists ]; then [ "$2" = foo ] || [ "$2" = bar ]; exit $?; fi
if [ "$2" = status ]; then [ "$1" = bar ]; exit $?; fi
)");
  // The listing has "foobar" but not "foo", so a prefix match would wrongly report foo as enabled.
  // The "local" line has nothing after its bar.
  tools.AddTool("rc-update", "S=" + testsupport::ShellQuote(state.path()) + R"(
echo "rc-update $*" >> "$S/calls"
if [ "$1" = show ]; then echo "  foobar | default"; echo "  bar | default"; echo " local |"; fi
)");
  Options o;
  o.path_env = tools.PathEnv();
  auto m = NewWithOptions(o);
  context::Context ctx;
  auto foo = Decl("foo", "running", {{"enable", Value(true)}});
  auto ch = m->Check(ctx, &foo);
  ASSERT_FALSE(ch.error) << ch.error.Message();
  EXPECT_EQ(ch.result->diff, "active false → true; enabled false → true") << "foobar must not count as foo";
  auto bar = Decl("bar", "stopped", {{"enable", Value(false)}});
  auto chb = m->Check(ctx, &bar);
  ASSERT_FALSE(chb.error);
  EXPECT_EQ(chb.result->diff, "active true → false; enabled true → false");
  // Drops the calls made by the two Checks, so the log holds what the Applies did.
  state.WriteFile("calls", "");
  ASSERT_FALSE(m->Apply(ctx, &foo).error);
  ASSERT_FALSE(m->Apply(ctx, &bar).error);
  auto calls = kit::ContentLines(state.ReadFile("calls"));
  std::vector<std::string> actions;
  for (const auto& c : calls) {
    // Filters out the three kinds of lookup call; what remains is two actions for each service.
    if (c.find("status") == std::string::npos && c.find("--exists") == std::string::npos &&
        c.find("show") == std::string::npos) {
      actions.push_back(c);
    }
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"rc-service foo start", "rc-update add foo default",
                                               "rc-service bar stop", "rc-update del bar default"}));
  auto ghost = Decl("ghost", "stopped");
  EXPECT_EQ(m->Check(ctx, &ghost).error.Message(),
            "service: unit not found on this host (install the package first): ghost");
}

// Both halves use the same init scripts. The first reads enablement from the links, the second
// from a chkconfig listing.
TEST(ServiceSysv, UpdateRcdLinksAndChkconfigListing) {
  TempDir root;
  root.WriteFile("init.d/foo", "#!/bin/sh\n", 0755);
  root.WriteFile("init.d/baz", "#!/bin/sh\n", 0755);
  root.MakeDir("init.d/adir");
  // One start link, at level 3, is enough to make foo enabled. The two links below must not count
  // for baz: one is a stop link and the other belongs to "bazz".
  root.WriteFile("rc3.d/S20foo", "");
  root.WriteFile("rc2.d/K20baz", "");
  root.WriteFile("rc2.d/S20bazz", "");
  {
    FakeTools tools;
    // Exits 0 for `foo status` and 3 for everything else, so an unneeded stop of baz would make
    // its Apply fail.
    tools.AddTool("service", "[ \"$2\" = status ] && [ \"$1\" = foo ] && exit 0; exit 3\n");
    tools.AddRecordingTool("update-rc.d");
    Options o;
    o.path_env = tools.PathEnv();
    o.paths.initd_dir = root.Join("init.d");
    o.paths.etc_dir = root.path();
    auto m = NewWithOptions(o);
    context::Context ctx;
    auto foo = Decl("foo", "running", {{"enable", Value(true)}});
    auto r = m->Check(ctx, &foo);
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_TRUE(r.result->matches) << r.result->diff;
    auto baz = Decl("baz", "stopped", {{"enable", Value(true)}});
    r = m->Check(ctx, &baz);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.result->diff, "enabled false → true");
    ASSERT_FALSE(m->Apply(ctx, &baz).error);
    EXPECT_EQ(tools.CallLines("update-rc.d"), std::vector<std::string>{"baz enable"});
    auto dir = Decl("adir", "stopped");
    EXPECT_FALSE(m->Check(ctx, &dir).result) << "a directory is no init script";
  }
  {
    FakeTools tools;
    tools.AddTool("service", "exit 3\n");
    // For foo the first line has "3:on" and settles it; the contradicting second line must be
    // ignored. For baz the "bazz" line comes first and must be skipped.
    tools.AddTool("chkconfig", R"(
case "$2" in
foo) echo "foo 0:off 1:off 2:off 3:on 4:off 5:off 6:off"; echo "foo 3:off" ;;
baz) echo "bazz 3:on"; echo "baz 0:off 1:off 2:off 3:off 4:off 5:off 6:off" ;;
esac
)");
    Options o;
    o.path_env = tools.PathEnv();
    o.paths.initd_dir = root.Join("init.d");
    o.paths.etc_dir = root.path();
    auto m = NewWithOptions(o);
    context::Context ctx;
    auto foo = Decl("foo", "stopped", {{"enable", Value(true)}});
    auto r = m->Check(ctx, &foo);
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_TRUE(r.result->matches) << r.result->diff;
    auto baz = Decl("baz", "stopped", {{"enable", Value(true)}});
    r = m->Check(ctx, &baz);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.result->diff, "enabled false → true");
  }
}

// Calls DriftSeverity directly with hand-made results, as it works from the diff text and does no
// lookup. The first expectation shows that a null declaration gives Medium even when the diff
// reports running drift.
TEST(ServiceSeverity, RunningDriftIsHigh) {
  Options o;
  o.path_env = "";
  auto m = NewWithOptions(o);
  auto d = Decl("web", "running");
  ModuleCheckResult active{false, "active false → true; enabled false → true"};
  ModuleCheckResult enabled{false, "enabled false → true"};
  ModuleCheckResult empty{true, ""};
  EXPECT_EQ(m->DriftSeverity(nullptr, &active), statemgmt::DriftSeverity::Medium);
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&d, &empty), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&d, &active), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&d, &enabled), statemgmt::DriftSeverity::Medium);
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "System & core");
  EXPECT_EQ(doc.states.size(), 2u);
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"running", "stopped"}));
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::service
