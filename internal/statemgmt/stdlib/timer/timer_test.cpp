#include "internal/statemgmt/stdlib/timer/timer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::timer {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("systemd_timer", std::move(name)).State(std::move(state)).Params(params).Build();
}

const std::string kBackupUnit =
    "# Managed by zeltrane-core. Do not edit.\n"
    "[Unit]\n"
    "Description=Nightly backup\n"
    "\n"
    "[Timer]\n"
    "OnCalendar=*-*-* 02:00:00\n"
    "Persistent=true\n"
    "Unit=backup.service\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

value::Map Backup() {
  return {{"on_calendar", Value("*-*-* 02:00:00")},
          {"persistent", Value(true)},
          {"description", Value("Nightly backup")}};
}

// A stand-in systemctl: a unit exists when its file is in the unit
// directory; enabled/active are marker files in the state directory.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() {
    opts_.paths.unit_dir = root_.Join("etc/systemd/system");
    opts_.path_env = tools_.PathEnv();
    std::string st = ShellQuote(root_.MakeDir("state"));
    tools_.AddTool("systemctl", "echo \"$@\" >> " + st + "/calls\n"
                                "case \"$1\" in\n"
                                "daemon-reload) exit 0;;\n"
                                "enable) /bin/touch " + st + "/enabled." + "\"$3\" " + st + "/active.\"$3\";;\n"
                                "disable) /bin/rm -f " + st + "/enabled.\"$3\" " + st + "/active.\"$3\";;\n"
                                "show) if [ -f " + ShellQuote(opts_.paths.unit_dir) + "/\"$2\" ]; then\n"
                                "    echo LoadState=loaded\n"
                                "    [ -f " + st + "/active.\"$2\" ] && echo ActiveState=active || echo ActiveState=inactive\n"
                                "    [ -f " + st + "/enabled.\"$2\" ] && echo UnitFileState=enabled || echo UnitFileState=disabled\n"
                                "  else echo LoadState=not-found; fi;;\n"
                                "*) exit 2;;\nesac\n");
  }
  std::string Calls() const { return root_.ReadFile("state/calls"); }
  void ClearCalls() { root_.WriteFile("state/calls", ""); }
  std::string Unit(const std::string& u) const { return root_.ReadFile("etc/systemd/system/" + u); }

  context::Context ctx_;
  TempDir root_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(TimerTest, DecodingAndValidation) {
  const std::string pat = "^[a-zA-Z0-9_.@:-]+$";
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  const Case cases[] = {
      {"b", "present", {{"OnCalendar", Value("x")}},
       "unknown param \"OnCalendar\" (allowed: on_calendar, service, persistent, description, enable, severity)"},
      {"b", "present", {{"on_calendar", Value(5)}}, "on_calendar: expected string, got int"},
      {"b", "present", {{"service", Value(true)}}, "service: expected string, got bool"},
      {"b", "present", {{"persistent", Value("yes")}}, "persistent: expected bool, got string"},
      {"b", "present", {{"description", Value(1.5)}}, "description: expected string, got float64"},
      {"b", "present", {{"enable", Value("no")}}, "enable: expected bool, got string"},
      {"back up", "present", {{"on_calendar", Value("daily")}}, "invalid timer name \"back up\" (must match " + pat + ")"},
      {"-b", "absent", {}, "invalid timer name \"-b\" (must match " + pat + ")"},
      {"b", "absent", {{"service", Value("")}}, "state=absent cannot carry attribute params: [service]"},
      {"b", "absent", {{"persistent", Value(false)}, {"on_calendar", Value("x")}},
       "state=absent cannot carry attribute params: [on_calendar persistent]"},
      {"b", "present", {{"on_calendar", Value("  ")}}, "state=present requires on_calendar"},
      {"b", "present", {}, "state=present requires on_calendar"},
      {"b", "present", {{"on_calendar", Value("daily\nweekly")}}, "on_calendar must be a single line"},
      {"b", "present", {{"on_calendar", Value("daily")}, {"service", Value("a b")}},
       "invalid service unit \"a b\" (must match " + pat + ")"},
      {"b", "present", {{"on_calendar", Value("daily")}, {"description", Value("x\r")}},
       "description must be a single line"},
      {"b", "stopped", {}, "invalid state \"stopped\""},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  EXPECT_EQ(Calls(), "");
  auto ok = Decl("b", "absent", {{"enable", Value(false)}, {"severity", Value("low")}});
  EXPECT_FALSE(m->Validate(&ok));
}

TEST_F(TimerTest, NewTimerIsWrittenEnabledAndStarted) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("backup", "present", Backup());
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  EXPECT_EQ(c.result->diff, "timer unit backup.timer missing");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "wrote backup.timer + enabled+started");
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(Unit("backup.timer"), kBackupUnit);
  EXPECT_EQ(Calls(),
            "daemon-reload\nshow backup.timer -p LoadState -p ActiveState -p UnitFileState\nenable --now backup.timer\n");
  EXPECT_EQ(root_.List("etc/systemd/system").size(), 1u);
  ClearCalls();
  auto again = m->Apply(ctx_, &d);
  ASSERT_TRUE(again.result) << again.error.Message();
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_TRUE(m->Test(ctx_, &d).value());

  // Defaults: service and description from the name, no Persistent line.
  auto plain = Decl("rotate", "present", {{"on_calendar", Value(" daily")}, {"service", Value("")}});
  ASSERT_TRUE(m->Apply(ctx_, &plain).result);
  EXPECT_EQ(Unit("rotate.timer"),
            "# Managed by zeltrane-core. Do not edit.\n[Unit]\nDescription=Zeltrane-managed timer rotate\n\n[Timer]\n"
            "OnCalendar= daily\nUnit=rotate.service\n\n[Install]\nWantedBy=timers.target\n");
}

TEST_F(TimerTest, DriftOfContentAndOfState) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("backup", "present", Backup());
  ASSERT_TRUE(m->Apply(ctx_, &d).result);
  // A hand edit: rewritten and reloaded; already enabled and active.
  root_.WriteFile("etc/systemd/system/backup.timer", kBackupUnit + "# edited\n");
  EXPECT_EQ(m->Check(ctx_, &d).result->diff, "timer unit backup.timer content differs");
  ClearCalls();
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "wrote backup.timer");
  EXPECT_EQ(Unit("backup.timer"), kBackupUnit);
  EXPECT_EQ(Calls(), "daemon-reload\nshow backup.timer -p LoadState -p ActiveState -p UnitFileState\n");

  // Matching file, timer disabled: only switched on.
  ::unlink(root_.Join("state/enabled.backup.timer").c_str());
  EXPECT_EQ(m->Check(ctx_, &d).result->diff, "timer backup.timer: enabled=false active=true; want enabled+active");
  a = m->Apply(ctx_, &d);
  EXPECT_EQ(a.result->diff, "enabled+started backup.timer");

  // enable: false wants it disabled and inactive.
  auto off = Decl("backup", "present", Backup());
  off.params["enable"] = Value(false);
  EXPECT_EQ(m->Check(ctx_, &off).result->diff,
            "timer backup.timer: enabled=true active=true; want disabled+inactive");
  a = m->Apply(ctx_, &off);
  EXPECT_EQ(a.result->diff, "disabled+stopped backup.timer");
  EXPECT_TRUE(m->Check(ctx_, &off).result->matches);
}

TEST_F(TimerTest, AbsentDisablesRemovesAndReloads) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("backup", "present", Backup());
  ASSERT_TRUE(m->Apply(ctx_, &d).result);
  auto gone = Decl("backup", "absent");
  EXPECT_EQ(m->Check(ctx_, &gone).result->diff, "timer unit backup.timer present; want absent");
  EXPECT_EQ(m->DriftSeverity(&gone, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::Medium);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);

  // A failing disable keeps the file.
  FakeTools failing;
  failing.AddTool("systemctl", "echo 'Failed to disable unit: Access denied' >&2\nexit 1\n");
  Options fo = opts_;
  fo.path_env = failing.PathEnv();
  auto a = NewWithOptions(fo)->Apply(ctx_, &gone);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "");
  EXPECT_EQ(a.error.Message(), "disable timer backup.timer: " + failing.Path("systemctl") +
                                   " disable --now backup.timer: exit 1: Failed to disable unit: Access denied");
  EXPECT_TRUE(root_.Exists("etc/systemd/system/backup.timer"));

  ClearCalls();
  a = m->Apply(ctx_, &gone);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "removed timer unit backup.timer");
  EXPECT_FALSE(root_.Exists("etc/systemd/system/backup.timer"));
  EXPECT_EQ(Calls(), "disable --now backup.timer\ndaemon-reload\n");
  EXPECT_EQ(m->Apply(ctx_, &gone).result->comment, "already converged");
}

TEST_F(TimerTest, StatusAndSystemdFailures) {
  root_.WriteFile("etc/systemd/system/backup.timer", kBackupUnit);
  // A warning line on the combined output breaks the reading.
  FakeTools warn;
  warn.AddTool("systemctl", "echo 'Warning: the unit file changed on disk' >&2\necho LoadState=loaded\n");
  Options wo = opts_;
  wo.path_env = warn.PathEnv();
  auto d = Decl("backup", "present", Backup());
  auto c = NewWithOptions(wo)->Check(ctx_, &d);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.error.Message(), "systemctl show: unexpected line \"Warning: the unit file changed on disk\"");

  FakeTools broken;
  broken.AddTool("systemctl", "echo 'Failed to connect to bus' >&2\nexit 1\n");
  Options bo = opts_;
  bo.path_env = broken.PathEnv();
  c = NewWithOptions(bo)->Check(ctx_, &d);
  EXPECT_EQ(c.error.Message(), "systemctl show backup.timer: " + broken.Path("systemctl") +
                                   " show backup.timer -p LoadState -p ActiveState -p UnitFileState: exit 1: Failed "
                                   "to connect to bus");

  // Without systemctl: the file is never read; present drifts, absent matches.
  FakeTools empty;
  Options none = opts_;
  none.path_env = empty.PathEnv();
  auto m = NewWithOptions(none);
  EXPECT_EQ(m->Check(ctx_, &d).result->diff, "timer unit backup.timer missing");
  auto a = m->Apply(ctx_, &d);
  EXPECT_EQ(a.error.Message(), "systemd_timer: systemd not found on this host (systemctl not on PATH)");
  auto gone = Decl("backup", "absent");
  EXPECT_TRUE(m->Check(ctx_, &gone).result->matches);
  EXPECT_EQ(Unit("backup.timer"), kBackupUnit);
}

TEST(TimerDoc, Complete) {
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "Scheduled tasks");
  EXPECT_EQ(doc.states.size(), 2u);
  ASSERT_EQ(doc.params.size(), 5u);
  EXPECT_TRUE(doc.params[0].required);
  EXPECT_EQ(doc.params[4].default_value, "true");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 5u);
  EXPECT_EQ(m->Name(), "systemd_timer");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::timer
