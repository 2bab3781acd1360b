/*
 * Drives the module through its public interface against shell scripts that stand in for the
 * SELinux and AppArmor tools. FakeHost keeps the pretend system state in files, so a change made
 * by Apply is visible to the next Check or Test, and the scripts that change state also write
 * their command line to a log. The tests compare exact error texts, diffs, file contents and log
 * lines, so rewording a message in the module means changing it here as well.
 */
#include "internal/statemgmt/stdlib/security/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::security {
namespace {

using testsupport::FakeTools;
using testsupport::TempDir;

// Builds a declaration for the module under a fixed name; the state can be overridden to test that
// anything but present is refused.
Declaration Decl(value::Map params, std::string state = "present") {
  return testing::Decl("security", "s").State(std::move(state)).Params(params).Build();
}

// Stand-ins for the SELinux and AppArmor tools that keep their state in
// files, and a configuration file in the test's directory.
struct FakeHost {
  TempDir state;
  FakeTools tools;
  Paths paths;

  // The defaults describe a system where both the running mode and the config say enforcing, the
  // one known boolean is off, and nginx has an enforcing profile.
  FakeHost(std::string running = "Enforcing", std::string config = "SELINUX=enforcing\nSELINUXTYPE=targeted\n") {
    state.WriteFile("running", running + "\n");
    state.WriteFile("bool_httpd_can_network_connect", "off\n");
    state.WriteFile("aa.json", R"({"version":"2","profiles":{"/usr/sbin/nginx":"enforce"},"processes":{}})");
    state.WriteFile("log", "");
    // The mode 0640 differs from the 0644 that the module falls back to, so a lost permission
    // shows up in the mode test.
    paths.config = state.WriteFile("selinux/config", config, 0640);
    // Each script starts with this assignment, which is how it finds the state directory; the path
    // is quoted because it goes into shell text.
    const std::string S = "S=" + testsupport::ShellQuote(state.path()) + "\n";
    // Appends the tool's base name and its arguments. Only the tools that change something include
    // this line, so an empty log shows that nothing was changed, whatever was read.
    const std::string log = "echo \"$(/usr/bin/basename \"$0\") $*\" >> \"$S/log\"\n";
    paths.getenforce = tools.AddTool("getenforce", S + "/bin/cat \"$S/running\"\n");
    // Creating a file named fail-setenforce makes the script fail after logging but before it
    // touches the running mode. That is how a test stops Apply halfway.
    paths.setenforce = tools.AddTool("setenforce", S + log +
        "if [ -e \"$S/fail-setenforce\" ]; then echo 'setenforce: SELinux is disabled'; exit 1; fi\n"
        "case \"$1\" in 1) echo Enforcing > \"$S/running\";; 0) echo Permissive > \"$S/running\";; *) exit 2;; esac\n");
    // A boolean exists when it has a bool_ file. For an unknown name the script prints an error
    // and exits with 1.
    paths.getsebool = tools.AddTool("getsebool", S +
        "f=\"$S/bool_$1\"; [ -e \"$f\" ] || { echo \"getsebool:  Error getting active value for $1\"; exit 1; }\n"
        "echo \"$1 --> $(/bin/cat \"$f\")\"\n");
    // Refuses to run without -P, then splits its second argument at the first equals sign:
    // httpd_can_network_connect=on writes "on" to the file of that boolean.
    paths.setsebool = tools.AddTool("setsebool", S + log +
        "[ \"$1\" = -P ] || exit 2\nname=\"${2%%=*}\"; v=\"${2#*=}\"; echo \"$v\" > \"$S/bool_$name\"\n");
    // The JSON is printed before the exit code is chosen, so with aa-exit present the tool fails
    // yet still delivers a full status.
    paths.aa_status = tools.AddTool("aa-status", S + "/bin/cat \"$S/aa.json\"\n"
        "[ -e \"$S/aa-exit\" ] && exit 2; exit 0\n");
    for (const char* mode : {"enforce", "complain"}) {
      // The pointer to member picks which path to fill, so one loop body makes both tools. Each
      // script replaces the whole status with a single profile, and any other profile that was
      // listed disappears with it.
      paths.*(std::string(mode) == "enforce" ? &Paths::aa_enforce : &Paths::aa_complain) = tools.AddTool(
          std::string("aa-") + mode, S + log +
          "printf '{\"profiles\":{\"%s\":\"" + mode + "\"}}' \"$1\" > \"$S/aa.json\"\n");
    }
    paths.aa_disable = tools.AddTool("aa-disable", S + log + "printf '{\"profiles\":{}}' > \"$S/aa.json\"\n");
  }

  std::string Config() const { return state.ReadFile("selinux/config"); }
  std::string Log() const { return state.ReadFile("log"); }
};

// Gives each bad declaration to Validate, Check and Apply. Validate and Check must return the same
// text, and Apply must return no result, because all three stop while parsing.
TEST(Security, ParameterErrors) {
  struct Case {
    value::Map params;
    std::string want;
    // Stands last with a default, so only the case that tests the state has to name it.
    std::string state = "present";
  };
  // Each case is valid up to the one rule it breaks, since the first error found is the one
  // reported. The unknown-name text also lists severity, which comes from the allow-list type and
  // not from the module's own names.
  const std::vector<Case> cases = {
      {{{"mode", "enforcing"}, {"x", 1}},
       "unknown param \"x\" (allowed: mode, boolean, value, apparmor.profile, apparmor.profile_mode, severity)"},
      {{{"mode", "enforcing"}, {"boolean", "b"}}, "exactly one of mode / boolean / apparmor.profile must be set (got 2)"},
      {{}, "exactly one of mode / boolean / apparmor.profile must be set (got 0)"},
      {{{"mode", "enforcing"}, {"value", true}}, "value is only valid with boolean"},
      {{{"mode", "enforcing"}, {"apparmor.profile_mode", "enforce"}}, "apparmor.profile_mode is only valid with apparmor.profile"},
      {{{"mode", 1}}, "mode: expected string, got int"},
      {{{"boolean", "b"}}, "boolean requires value"},
      {{{"boolean", 1}, {"value", true}}, "boolean: expected string, got int"},
      {{{"boolean", "b"}, {"value", 2}}, "value: expected 0 or 1, got 2"},
      {{{"boolean", "b"}, {"value", "maybe"}}, "value: expected on/off/true/false/yes/no/1/0, got \"maybe\""},
      {{{"boolean", "b"}, {"value", 1.0}}, "value: expected a boolean, got float64"},
      {{{"apparmor.profile", "/x"}}, "apparmor.profile requires apparmor.profile_mode (enforce|complain|disable)"},
      {{{"apparmor.profile", 1}, {"apparmor.profile_mode", "enforce"}}, "apparmor.profile: expected string, got int"},
      {{{"apparmor.profile", "/x"}, {"apparmor.profile_mode", 1}}, "apparmor.profile_mode: expected string, got int"},
      {{{"mode", "enforcing"}}, "state must be \"present\" (got \"absent\") — `absent` is not supported by the security module in v1.0", "absent"},
      {{{"mode", "strict"}}, "mode: must be one of enforcing, permissive, disabled; got \"strict\""},
      {{{"boolean", " "}, {"value", true}}, "boolean: empty"},
      {{{"boolean", "9lives"}, {"value", true}}, "invalid boolean name \"9lives\""},
      {{{"apparmor.profile", " "}, {"apparmor.profile_mode", "enforce"}}, "apparmor.profile: empty"},
      {{{"apparmor.profile", "/usr/bin/my app"}, {"apparmor.profile_mode", "enforce"}},
       "invalid apparmor.profile \"/usr/bin/my app\" (a profile name / program path, no whitespace)"},
      {{{"apparmor.profile", "--dir=/tmp"}, {"apparmor.profile_mode", "enforce"}},
       "invalid apparmor.profile \"--dir=/tmp\" (a profile name / program path, no whitespace)"},
      {{{"apparmor.profile", "/x"}, {"apparmor.profile_mode", "audit"}},
       "apparmor.profile_mode: must be one of enforce, complain, disable; got \"audit\""},
  };
  FakeHost host;
  auto m = NewWith(host.paths);
  for (const auto& c : cases) {
    Declaration d = Decl(c.params, c.state);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    EXPECT_EQ(m->Check(context::Context::Background(), &d).error.Message(), c.want);
    EXPECT_FALSE(m->Apply(context::Context::Background(), &d).result.has_value());
  }
  // None of the rejected declarations reached a tool that changes the system.
  EXPECT_EQ(host.Log(), "");
  // Mixed case and surrounding spaces are accepted, because the values are normalised before they
  // are validated.
  for (auto ok : {Decl({{"mode", " Permissive "}}), Decl({{"boolean", "b"}, {"value", "Yes "}}),
                  Decl({{"apparmor.profile", " /usr/sbin/nginx "}, {"apparmor.profile_mode", "Complain"}})}) {
    EXPECT_FALSE(m->Validate(&ok)) << m->Validate(&ok).Message();
  }
}

// Runs each change from start to finish: Check reports the diff, Apply makes the change and
// returns the same diff, and a second Apply finds nothing to do.
TEST(Security, SELinuxMode) {
  auto ctx = context::Context::Background();
  struct Case {
    std::string running, config, want;
    std::string check_diff, comment, config_after, log;
  };
  // In order: going to disabled changes only the file, coming from disabled changes only the file,
  // a correct file needs only setenforce, and a full change needs both. The first case also shows
  // the blank line, indent, quotes and trailing comment disappearing from the rewritten line. The
  // last has no SELINUX= line and must fail.
  const std::vector<Case> cases = {
      {"Enforcing", "# c\n\n  SELINUX=\"enforcing\" # was\nSELINUXTYPE=targeted\n", "disabled",
       "persistent SELINUX=enforcing → disabled", "persistent updated; reboot required for runtime to go disabled",
       "# c\nSELINUX=disabled\nSELINUXTYPE=targeted\n", ""},
      {"Disabled", "SELINUX=disabled\n", "enforcing", "persistent SELINUX=disabled → enforcing",
       "persistent updated; SELinux is disabled at runtime — reboot to apply", "SELINUX=enforcing\n", ""},
      {"Enforcing", "SELINUXTYPE=targeted\nSELINUX=permissive\n", "permissive",
       "runtime SELinux mode enforcing → permissive", "applied", "SELINUXTYPE=targeted\nSELINUX=permissive\n",
       "setenforce 0\n"},
      {"Permissive", "SELINUX=permissive", "enforcing",
       "persistent SELINUX=permissive → enforcing; runtime SELinux mode permissive → enforcing", "applied",
       "SELINUX=enforcing", "setenforce 1\n"},
      {"Permissive", "SELINUXTYPE=targeted", "permissive", "persistent SELINUX=", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    FakeHost host(c.running, c.config);
    auto m = NewWith(host.paths);
    Declaration d = Decl({{"mode", c.want}});
    auto ck = m->Check(ctx, &d);
    if (c.comment.empty()) {  // no SELINUX= line: an error, not drift
      EXPECT_EQ(ck.error.Message(), "SELINUX= line not found in config");
      auto a = m->Apply(ctx, &d);
      EXPECT_TRUE(a.error);
      // The parameters were valid and the failure came while reading the system, so Apply does
      // return a result here, marked as unsuccessful.
      EXPECT_TRUE(a.result.has_value() && !a.result->success);
      continue;
    }
    ASSERT_FALSE(ck.error) << ck.error.Message();
    EXPECT_EQ(ck.result->diff, c.check_diff);
    auto a = m->Apply(ctx, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->diff, c.check_diff);
    EXPECT_EQ(a.result->comment, c.comment);
    EXPECT_EQ(host.Config(), c.config_after);
    EXPECT_EQ(host.Log(), c.log);
    struct stat st {};
    ASSERT_EQ(::stat(host.paths.config.c_str(), &st), 0);
    // The rewrite must keep the 0640 the file was created with.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Holds for the two reboot cases as well, where the running mode is still the old one: a
    // runtime difference that setenforce cannot remove does not count as drift.
    EXPECT_TRUE(*m->Test(ctx, &d));
    EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");
    // The config must be the only entry left in its directory, so a leftover temporary file would
    // fail here.
    EXPECT_EQ(host.state.List("selinux"), std::vector<std::string>{"config"});
  }

  // The runtime step fails after the file was written: the next run sees
  // only the running side.
  FakeHost host("Permissive", "SELINUX=permissive\n");
  host.state.WriteFile("fail-setenforce", "");
  auto m = NewWith(host.paths);
  Declaration d = Decl({{"mode", "enforcing"}});
  auto a = m->Apply(ctx, &d);
  EXPECT_EQ(a.error.Message(), "set runtime mode: " + host.paths.setenforce + " 1: exit 1: setenforce: SELinux is disabled");
  // The persistent difference is gone from the diff, which shows that the file was written before
  // setenforce was tried.
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "runtime SELinux mode permissive → enforcing");

  // With the config path pointed at a missing file in the test's directory, the machine's own
  // config is not read. The getenforce path is empty too, but the config is read first, so its
  // error is the one expected.
  Paths none;
  none.config = host.state.Join("missing/config");
  auto bare = NewWith(none);
  auto e = bare->Check(ctx, &d).error;
  EXPECT_TRUE(e.Is(ErrSELinuxUnavailable));
  EXPECT_EQ(e.Message(), "security: SELinux tools or config not available (" + none.config + " not found)");
}

// The steps share one FakeHost and depend on their order, since each Apply leaves state behind for
// the checks that follow.
TEST(Security, BooleansAndAppArmor) {
  auto ctx = context::Context::Background();
  FakeHost host;
  auto m = NewWith(host.paths);
  Declaration b = Decl({{"boolean", "httpd_can_network_connect"}, {"value", "Yes "}});
  EXPECT_EQ(m->Check(ctx, &b).result->diff, "httpd_can_network_connect: off → on");
  auto a = m->Apply(ctx, &b);
  ASSERT_FALSE(a.error) << a.error.Message();
  // Exactly one logged line: the Check before it read the boolean without changing anything, and
  // "Yes " was passed on as on.
  EXPECT_EQ(host.Log(), "setsebool -P httpd_can_network_connect=on\n");
  EXPECT_TRUE(*m->Test(ctx, &b));
  // The integer 0 is a valid value, so the error comes from getsebool not knowing the name and not
  // from parsing.
  Declaration unknown = Decl({{"boolean", "nope"}, {"value", 0}});
  EXPECT_EQ(m->Check(ctx, &unknown).error.Message(),
            host.paths.getsebool + " nope: exit 1: getsebool:  Error getting active value for nope");

  Declaration enforce = Decl({{"apparmor.profile", "/usr/sbin/nginx"}, {"apparmor.profile_mode", "enforce"}});
  EXPECT_TRUE(m->Check(ctx, &enforce).result->matches);
  Declaration complain = Decl({{"apparmor.profile", "/usr/sbin/nginx"}, {"apparmor.profile_mode", "complain"}});
  EXPECT_EQ(m->Check(ctx, &complain).result->diff, "apparmor /usr/sbin/nginx: enforce → complain");
  ASSERT_FALSE(m->Apply(ctx, &complain).error);
  EXPECT_TRUE(*m->Test(ctx, &complain));
  // This profile is absent from the status, which reads as unloaded: drift when enforce is wanted,
  // a match when disable is wanted.
  Declaration other = Decl({{"apparmor.profile", "/usr/bin/other"}, {"apparmor.profile_mode", "enforce"}});
  EXPECT_EQ(m->Check(ctx, &other).result->diff, "apparmor /usr/bin/other: unloaded → enforce");
  Declaration off = Decl({{"apparmor.profile", "/usr/bin/other"}, {"apparmor.profile_mode", "disable"}});
  EXPECT_TRUE(m->Check(ctx, &off).result->matches);
  // A non-zero exit with JSON on standard output is still read.
  host.state.WriteFile("aa-exit", "");
  // The status still lists nginx as complain from the Apply above; only the exit code has changed.
  EXPECT_FALSE(m->Check(ctx, &complain).error);
  host.state.WriteFile("aa.json", "not json");
  auto bad = m->Check(ctx, &complain).error;
  EXPECT_TRUE(bad.Is(ErrAppArmorUnavailable));
  EXPECT_EQ(bad.Message().rfind("security: AppArmor tools or status not available (parse aa-status json: ", 0), 0u)
      << bad.Message();

  // The config path keeps its default here, which does no harm because boolean and AppArmor
  // declarations do not read that file.
  Paths none;
  auto bare = NewWith(none);
  EXPECT_EQ(bare->Check(ctx, &enforce).error.Message(), "security: AppArmor tools or status not available (aa-status missing)");
  EXPECT_EQ(bare->Check(ctx, &b).error.Message(), "security: SELinux tools or config not available (getsebool missing)");
  EXPECT_EQ(bare->ValidStates(), std::vector<std::string>{"present"});
  EXPECT_EQ(bare->Doc().category, "SSH & security");
  // The declaration sets no severity, so High is the default; the null check result shows that the
  // module does not need one.
  EXPECT_EQ(bare->DriftSeverity(&b, nullptr), statemgmt::DriftSeverity::High);
}

// What aa-status printed, as the profile's current mode: repeated keys keep
// the last, anything but a string is no mode, and a text that is no JSON
// object is a status that is not available.
TEST(Security, AppArmorStatusDocuments) {
  // diff holds only the part after the profile name, and fails marks a status that must give an
  // error, in which case diff is not compared.
  struct Case {
    std::string status;
    std::string diff;  // when read
    bool fails = false;
  };
  // The wanted mode is complain throughout, so each readable status still leaves a difference to
  // report. In the first case a parser keeping the first of the repeated keys would see complain
  // and report no drift. The failing cases are a list, a bare string, an object followed by a
  // second one, and no text at all.
  const std::vector<Case> cases = {
      {R"({"profiles":{"/usr/sbin/nginx":"complain","/usr/sbin/nginx":"enforce"}})", "enforce → complain"},
      {R"({"profiles":{"/usr/sbin/nginx":"enforce"},"profiles":{}})", "unloaded → complain"},
      {R"({"profiles":{"/usr/sbin/nginx":1}})", "unloaded → complain"},
      {R"({"profiles":["/usr/sbin/nginx"]})", "unloaded → complain"},
      {R"({"profiles":null})", "unloaded → complain"},
      {"{}", "unloaded → complain"},
      {" {\"profiles\":{\"/usr/sbin/nginx\":\"enforce\"}}\n", "enforce → complain"},
      {"[]", "", true},
      {R"("text")", "", true},
      {R"({"profiles":{}} {})", "", true},
      {"", "", true},
  };
  auto ctx = context::Context::Background();
  FakeHost host;
  auto m = NewWith(host.paths);
  Declaration complain = Decl({{"apparmor.profile", "/usr/sbin/nginx"}, {"apparmor.profile_mode", "complain"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Replaces the status that the fake aa-status prints, so one host serves all the cases; only
    // Check runs, and nothing else writes to the file.
    host.state.WriteFile("aa.json", c.status);
    auto r = m->Check(ctx, &complain);
    if (c.fails) {
      // Unreadable output counts as AppArmor being unavailable. Only the start of the message is
      // compared, because the rest is the JSON parser's own wording.
      EXPECT_TRUE(r.error.Is(ErrAppArmorUnavailable));
      EXPECT_EQ(r.error.Message().rfind("security: AppArmor tools or status not available (parse aa-status json: ", 0),
                0u)
          << r.error.Message();
      continue;
    }
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.result->diff, "apparmor /usr/sbin/nginx: " + c.diff);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::security
