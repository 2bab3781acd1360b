#include "internal/statemgmt/stdlib/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::system {
namespace {

using testsupport::FakeTools;
using testsupport::TempDir;
using value::Value;

// The label is the same in all tests because the params, not the name, select the operation.
Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("system", "label").State(std::move(state)).Params(params).Build();
}

class SystemTest : public ::testing::Test {
 protected:
  SystemTest() {
    opts_.paths.motd = etc_.Join("motd");
    opts_.paths.issue = etc_.Join("issue");
    opts_.paths.issue_net = etc_.Join("issue.net");
    opts_.paths.locale_conf = etc_.Join("locale.conf");
    opts_.path_env = tools_.PathEnv();
  }
  // Builds a new module from opts_ as it is now. A test that changes opts_ later calls this again,
  // as LocaleFailures does.
  std::unique_ptr<kit::BuiltinModule> Make() { return NewWithOptions(opts_); }
  context::Context ctx_;
  TempDir etc_;
  FakeTools tools_;
  Options opts_;
};

// Each row is refused with one exact message, which also fixes which rule wins when several could
// apply.
TEST_F(SystemTest, DecodingAndValidation) {
  struct Case {
    std::string state;
    value::Map params;
    std::string error;
  };
  // A param counts as given even when its value is empty: content "" satisfies the banner's need
  // for content, so that row gets as far as the complaint about delay. In the same way
  // reboot=false is refused for its value and not counted as missing.
  const Case cases[] = {
      {"present", {{"banner", Value("motd")}, {"locale", Value("C")}},
       "exactly one of banner / reboot / locale must be set (got 2)"},
      {"present", {}, "exactly one of banner / reboot / locale must be set (got 0)"},
      {"present", {{"motd", Value("x")}},
       "unknown param \"motd\" (allowed: banner, content, reboot, when_file, delay, locale, severity)"},
      {"absent", {{"banner", Value("motd")}}, "banner requires content (use \"\" for an empty file)"},
      {"present", {{"banner", Value("motd")}, {"content", Value(1)}}, "content: expected string, got int"},
      {"present", {{"banner", Value("motd")}, {"content", Value("")}, {"delay", Value(1)}},
       "when_file / delay are only valid with reboot"},
      {"present", {{"banner", Value("MOTD")}, {"content", Value("")}},
       "banner: must be one of motd, issue, issue_net; got \"MOTD\""},
      {"present", {{"reboot", Value(false)}},
       "reboot: must be true (false has no meaning; omit the param to skip this op)"},
      {"present", {{"reboot", Value("yes")}}, "reboot: expected bool, got string"},
      {"present", {{"reboot", Value(true)}, {"content", Value("")}}, "content is only valid with banner"},
      {"present", {{"reboot", Value(true)}, {"delay", Value(1.5)}}, "delay: expected a whole number, got 1.5"},
      {"present", {{"reboot", Value(true)}, {"delay", Value("soon")}}, "delay: expected an integer, got \"soon\""},
      {"present", {{"reboot", Value(true)}, {"delay", Value(61)}},
       "delay: must be between 0 and 60 (minutes); got 61"},
      {"present", {{"reboot", Value(true)}, {"delay", Value(-1)}},
       "delay: must be between 0 and 60 (minutes); got -1"},
      {"present", {{"reboot", Value(true)}, {"when_file", Value(" ")}}, "when_file: must be a non-empty absolute path"},
      {"present", {{"reboot", Value(true)}, {"when_file", Value("run/x")}},
       "when_file: \"run/x\" must be an absolute path"},
      {"absent", {{"reboot", Value(true)}},
       "reboot supports state=present only (got \"absent\") — to cancel a scheduled reboot use `shutdown -c` "
       "directly"},
      {"present", {{"locale", Value("C")}, {"delay", Value(1)}},
       "locale takes no auxiliary params (content/when_file/delay are for banner/reboot)"},
      {"absent", {{"locale", Value("C")}}, "locale supports state=present only (got \"absent\")"},
      {"running", {{"locale", Value("C")}}, "invalid state \"running\""},
  };
  auto m = Make();
  for (const auto& c : cases) {
    auto d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error);
    // Apply has to validate for itself. An invalid declaration gives no result at all, unlike a
    // step that fails on the host, which gives a result with success=false next to the error.
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  // Accepted forms of delay: a padded numeric string, a float with no fraction, and both ends of
  // the range. The rows above refuse the neighbours 61 and -1, and the fraction 1.5.
  for (Value delay : {Value(" 5 "), Value(5.0), Value(0), Value(60)}) {
    auto d = Decl("present", {{"reboot", Value(true)}, {"delay", delay}});
    EXPECT_FALSE(m->Validate(&d)) << m->Validate(&d).Message();
  }
}

TEST_F(SystemTest, LocaleIdentifiers) {
  auto m = Make();
  for (std::string ok : {"C", "POSIX", "en_US.UTF-8", "de", "ast", "sr_RS@latin", "en_US"}) {
    auto d = Decl("present", {{"locale", Value(ok)}});
    EXPECT_FALSE(m->Validate(&d)) << ok;
  }
  // Near misses, each wrong in one place: lower-case territory, upper-case language, a four-letter
  // language, an underscore in the codeset, a space. The empty string still counts as a given
  // locale, so it fails here and not in the "exactly one of" rule.
  for (std::string bad : {"en_us.UTF-8", "EN_US", "engl", "en_US.UTF_8", "en US", ""}) {
    auto d = Decl("present", {{"locale", Value(bad)}});
    EXPECT_EQ(m->Validate(&d).Message(), "locale: \"" + bad + "\" is not a valid POSIX locale identifier");
  }
}

TEST_F(SystemTest, Banner) {
  auto m = Make();
  struct Case {
    std::string state, content, before;  // before "-" means no file
    std::string diff;
    bool file_after;
  };
  // The diff shows sizes, but drift is decided on content: "abc" over "xyz" reports 3 → 3 bytes.
  // State absent empties an existing file instead of deleting it (6 → 0 bytes), ignores the
  // content param, and, like present with empty content, does not create a missing file.
  const Case cases[] = {
      {"present", "Authorized use only.\n", "-", "motd: 0 → 21 bytes", true},
      {"present", "Authorized use only.\n", "Authorized use only.\n", "", true},
      {"present", "abc", "xyz", "motd: 3 → 3 bytes", true},
      {"present", "", "-", "", false},
      {"absent", "ignored", "hello\n", "motd: 6 → 0 bytes", true},
      {"absent", "ignored", "-", "", false},
  };
  for (const auto& c : cases) {
    // Without this a row would inherit the file and mode left by the row before it, and "-" would
    // not mean a missing file.
    testsupport::RemoveAll(etc_.Join("motd"));
    // 0640 differs from the 0644 given to new files, so the mode check below can tell a kept mode
    // from a newly set one.
    if (c.before != "-") etc_.WriteFile("motd", c.before, 0640);
    auto d = Decl(c.state, {{"banner", Value(" motd ")}, {"content", Value(c.content)}});
    auto ch = m->Check(ctx_, &d);
    ASSERT_FALSE(ch.error) << ch.error.Message();
    EXPECT_EQ(ch.result->diff, c.diff);
    auto a = m->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    // The same diff from Apply also proves that the Check before it changed nothing; otherwise
    // Apply would find the file converged and report an empty diff.
    EXPECT_EQ(a.result->diff, c.diff);
    EXPECT_EQ(a.result->comment, c.diff.empty() ? "already converged" : "applied");
    EXPECT_EQ(etc_.Exists("motd"), c.file_after) << c.diff;
    if (c.file_after) {
      EXPECT_EQ(etc_.ReadFile("motd"), c.state == "present" ? c.content : "");
      struct stat st {};
      ASSERT_EQ(::stat(etc_.Join("motd").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.before == "-" ? 0644u : 0640u);
    }
  }
  // The last row ends without a motd, so anything still listed here was left behind by a write.
  EXPECT_EQ(etc_.List(), std::vector<std::string>{}) << "no temporary file left";
}

TEST_F(SystemTest, Reboot) {
  // Records its arguments in place of the real command, so the test can read what would have been
  // scheduled.
  tools_.AddRecordingTool("shutdown");
  std::string marker = etc_.Join("reboot-required");
  struct Case {
    int delay;
    std::string comment, arg;
  };
  const Case cases[] = {
      {0, "reboot scheduled now — the agent may not deliver this result before kernel kill", "-r now"},
      {1, "reboot scheduled in 1 minute", "-r +1"},
      {5, "reboot scheduled in 5 minutes", "-r +5"},
  };
  auto m = Make();
  auto none = Decl("present", {{"reboot", Value(true)}, {"when_file", Value(marker)}});
  auto c0 = m->Check(ctx_, &none);
  ASSERT_FALSE(c0.error);
  EXPECT_TRUE(c0.result->matches) << "no marker and no probe: nothing to do";
  EXPECT_EQ(m->Apply(ctx_, &none).result->comment, "already converged");
  etc_.MakeDir("reboot-required");  // any kind of file counts
  for (const auto& c : cases) {
    auto d = Decl("present", {{"reboot", Value(true)}, {"when_file", Value(marker)}, {"delay", Value(c.delay)}});
    auto ch = m->Check(ctx_, &d);
    ASSERT_FALSE(ch.error);
    EXPECT_EQ(ch.result->diff, "reboot required (marker " + marker + " present)");
    // Scheduling does not remove the marker, so each row finds the reboot still required and
    // schedules again.
    auto a = m->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->comment, c.comment);
    EXPECT_EQ(a.result->diff, "scheduled reboot (marker " + marker + ")");
    // Calls pile up over the rows; the last one belongs to this row. Delay 0 becomes "now", other
    // values become "+N" minutes.
    EXPECT_EQ(tools_.CallLines("shutdown").back(), c.arg);
  }
  EXPECT_EQ(m->DriftSeverity(&none, nullptr), statemgmt::DriftSeverity::High);
}

TEST_F(SystemTest, RebootProbeAndMissingShutdown) {
  std::string marker = etc_.Join("absent-marker");
  // The tool exits with the number held in the "code" file, so the test can change the probe's
  // answer between calls without replacing the tool.
  tools_.AddTool("needs-restarting", "exit \"$(/bin/cat " + testsupport::ShellQuote(etc_.Join("code")) + ")\"\n");
  // Present only to show that it is not called while needs-restarting can be found.
  tools_.AddRecordingTool("dnf");
  auto m = Make();
  auto d = Decl("present", {{"reboot", Value(true)}, {"when_file", Value(marker)}});
  // With the marker missing, the probe's exit code decides: 0 means no reboot, 1 means reboot
  // required, and anything else is an error, not a guess.
  etc_.WriteFile("code", "0");
  EXPECT_TRUE(m->Check(ctx_, &d).result->matches);
  etc_.WriteFile("code", "1");
  EXPECT_EQ(m->Check(ctx_, &d).result->diff, "reboot required (marker " + marker + " present)");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.error.Message(), "schedule reboot: system: the shutdown binary was not found on PATH");
  etc_.WriteFile("code", "2");
  EXPECT_EQ(m->Check(ctx_, &d).error.Message(), tools_.Path("needs-restarting") + " -r: unexpected exit 2");
  EXPECT_TRUE(tools_.Calls("dnf").empty());

  // With only dnf on the path, the probe falls back to its needs-restarting subcommand, and exit 1
  // again means drift.
  FakeTools only_dnf;
  only_dnf.AddRecordingTool("dnf", "", 1);
  Options o = opts_;
  o.path_env = only_dnf.PathEnv();
  auto m2 = NewWithOptions(o);
  EXPECT_FALSE(m2->Check(ctx_, &d).result->matches);
  EXPECT_EQ(only_dnf.CallLines("dnf"), std::vector<std::string>{"needs-restarting -r"});
}

TEST(SystemLocaleText, ParseAndRewrite) {
  // The first active LANG line wins. Comment lines, indentation, quotes and a trailing comment are
  // dropped, and LC_ALL does not stand in for LANG.
  EXPECT_EQ(ParseLangValue("# LANG=fr_FR\n\n  LANG=\"en_US.UTF-8\" # default\nLANG=de_DE\n"), "en_US.UTF-8");
  EXPECT_EQ(ParseLangValue("LC_ALL=C\n"), "");
  struct Case {
    std::string in, out;
  };
  // An existing LANG line is replaced where it stands; otherwise one is appended, after adding a
  // newline if the text lacks one. The last row shows that a blank line and indentation before
  // LANG go with the replaced line, while a missing final newline stays missing.
  const Case cases[] = {
      {"", "LANG=C\n"},
      {"LC_TIME=C", "LC_TIME=C\nLANG=C\n"},
      {"LC_TIME=C\n", "LC_TIME=C\nLANG=C\n"},
      {"#LANG=fr\nLANG=\"de_DE\"\nLC_TIME=C\n", "#LANG=fr\nLANG=C\nLC_TIME=C\n"},
      {"A=1\n\n  LANG=de\nB=2", "A=1\nLANG=C\nB=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLangValue(c.in, "C"), c.out) << c.in;
}

TEST_F(SystemTest, LocaleApply) {
  tools_.AddRecordingTool("localectl");
  etc_.WriteFile("locale.conf", "LANG=\"en_US.UTF-8\"\nLC_TIME=C\n", 0600);
  auto m = Make();
  auto same = Decl("present", {{"locale", Value("en_US.UTF-8")}});
  // The file holds the value in quotes and the declaration does not; they must compare equal, or
  // the module would never converge on such a file.
  EXPECT_TRUE(m->Check(ctx_, &same).result->matches);
  auto d = Decl("present", {{"locale", Value("de_DE.UTF-8")}});
  auto a = m->Apply(ctx_, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "locale: en_US.UTF-8 → de_DE.UTF-8");
  EXPECT_EQ(etc_.ReadFile("locale.conf"), "LANG=de_DE.UTF-8\nLC_TIME=C\n");
  struct stat st {};
  ASSERT_EQ(::stat(etc_.Join("locale.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Apply does both: it rewrites the LANG line in the file, keeping other lines and the mode, and
  // passes the new value to localectl.
  EXPECT_EQ(tools_.CallLines("localectl"), std::vector<std::string>{"set-locale LANG=de_DE.UTF-8"});
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::Low);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);

  testsupport::RemoveAll(etc_.Join("locale.conf"));
  auto unset = m->Check(ctx_, &d);
  EXPECT_EQ(unset.result->diff, "locale: <unset> → de_DE.UTF-8");
}

TEST_F(SystemTest, LocaleFailures) {
  tools_.AddRecordingTool("localectl", "Failed to set locale", 1);
  auto m = Make();
  auto d = Decl("present", {{"locale", Value("C")}});
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  // The diff stays empty although the file was written before localectl failed; the error alone
  // tells what happened.
  EXPECT_TRUE(a.result->diff.empty());
  EXPECT_EQ(a.error.Message(),
            "write locale: localectl: " + tools_.Path("localectl") + " set-locale LANG=C: exit 1: Failed to set locale");
  EXPECT_EQ(etc_.ReadFile("locale.conf"), "LANG=C\n") << "the file is already written";

  // A directory in place of the file makes the read fail for a reason other than absence. Check
  // must then return an error, not report the locale as <unset>.
  etc_.MakeDir("locale-dir");
  opts_.paths.locale_conf = etc_.Join("locale-dir");
  auto m2 = Make();
  auto r = m2->Check(ctx_, &d);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error.Message(), "read " + etc_.Join("locale-dir") + ": read " + etc_.Join("locale-dir") +
                                   ": is a directory");
}

TEST_F(SystemTest, Doc) {
  auto doc = Make()->Doc();
  EXPECT_EQ(doc.category, "System & core");
  ASSERT_EQ(doc.params.size(), 6u);
  // Params are looked up by position: 3 is when_file and 4 is delay, in the order of the allowed
  // list quoted in the validation messages.
  EXPECT_EQ(doc.params[3].default_value, "/var/run/reboot-required");
  EXPECT_EQ(doc.params[4].default_value, "1");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 5u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::system
