/*
 * Checks the hostname module with a scratch name file and fake tools, and finally with the real
 * hostname program in a private namespace. The fixture starts with no tools and no name file;
 * tests add hostnamectl, hostname or neither to steer the module into one of its ways of setting
 * the name. The fake hostnamectl really updates the file, while the recording hostname only logs
 * its call, so the file's content shows which side wrote it.
 */
#include "internal/statemgmt/stdlib/hostname/hostname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::hostname {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

// The state comes last with a default because the module accepts just one, and only a single test
// passes another.
Declaration Decl(std::string name, value::Map params = {}, std::string state = "present") {
  return testing::Decl("hostname", std::move(name)).State(std::move(state)).Params(params).Build();
}

class HostnameTest : public ::testing::Test {
 protected:
  HostnameTest() {
    // Only the etc directory is created, not the file, so a test starts from "no static hostname
    // set" unless it writes one.
    opts_.paths.hostname = root_.Join("etc/hostname");
    root_.MakeDir("etc");
    opts_.path_env = tools_.PathEnv();
  }
  // A stand-in hostnamectl that stores the name in the fake file, as the
  // real one does.
  void AddHostnamectl() {
    // The module calls this as "set-hostname web01", so $2 is the name. All arguments are also
    // appended to ctl-calls, which lets a test count calls as well as read them.
    tools_.AddTool("hostnamectl", "echo \"$@\" >> " + ShellQuote(root_.Join("ctl-calls")) + "\nprintf '%s\\n' \"$2\" > " +
                                      ShellQuote(opts_.paths.hostname) + "\n");
  }
  context::Context ctx_;
  TempDir root_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(HostnameTest, Validation) {
  const std::string pat = "^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$";
  std::string label63(63, 'a'), label64(64, 'a');
  // Adds up to the limit exactly: three labels of 63, three dots and a last label of 61 give 189 +
  // 3 + 61 = 253. One more character is the first length to be refused.
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(long253.size(), 253u);
  struct Case {
    std::string name;
    value::Map params;
    std::string error;  // empty: accepted
  };
  // The expected messages show which check speaks first. 254 characters fail on the pattern,
  // whereas a 64-letter label fits the pattern and is caught by the later label check.
  const Case cases[] = {
      {"web01", {}, ""},
      {"Web01.Example.com", {}, ""},
      {long253, {}, ""},
      {label63 + ".x", {}, ""},
      {"web01", {{"severity", Value("high")}}, ""},
      {"web01", {{"name", Value("x")}}, "unknown param \"name\" (allowed: severity)"},
      {long253 + "c", {}, "invalid hostname \"" + long253 + "c\" (must match " + pat + ")"},
      {"-web", {}, "invalid hostname \"-web\" (must match " + pat + ")"},
      {".web", {}, "invalid hostname \".web\" (must match " + pat + ")"},
      {"web_01", {}, "invalid hostname \"web_01\" (must match " + pat + ")"},
      {"", {}, "invalid hostname \"\" (must match " + pat + ")"},
      {label64 + ".x", {}, "invalid hostname \"" + label64 + ".x\": label \"" + label64 + "\" exceeds 63 chars"},
      {"a..b", {}, "invalid hostname \"a..b\": empty label (consecutive or trailing dot)"},
      {"a.b.", {}, "invalid hostname \"a.b.\": empty label (consecutive or trailing dot)"},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
  }
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
}

TEST_F(HostnameTest, ReadingTheStaticName) {
  struct Case {
    std::optional<std::string> file;
    bool matches;
    std::string diff;
  };
  // A missing file and a blank one are both drift but with different wording. White space around
  // the name is ignored, its case is not.
  const Case cases[] = {
      {std::nullopt, false, "no static hostname set; want \"web01\""},
      {"", false, "hostname \"\" → \"web01\""},
      {"  \n\t", false, "hostname \"\" → \"web01\""},
      {"web01\n", true, ""},
      {"  web01  ", true, ""},
      {"WEB01\n", false, "hostname \"WEB01\" → \"web01\""},
  };
  auto m = NewWithOptions(opts_);
  auto d = Decl("web01", {}, "absent");  // the state is never read
  for (const auto& c : cases) {
    ::unlink(opts_.paths.hostname.c_str());
    // The file was removed just above, so a case without content really runs with no file instead
    // of the previous case's.
    if (c.file) root_.WriteFile("etc/hostname", *c.file);
    auto r = m->Check(ctx_, &d);
    ASSERT_TRUE(r.result) << r.error.Message();
    EXPECT_EQ(r.result->matches, c.matches);
    EXPECT_EQ(r.result->diff, c.diff);
  }
  // A directory in place of the file is a read error.
  ::unlink(opts_.paths.hostname.c_str());
  root_.MakeDir("etc/hostname");
  auto r = m->Check(ctx_, &d);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error.Message(), "read " + opts_.paths.hostname + ": is a directory");
}

TEST_F(HostnameTest, HostnamectlIsUsedWhenPresent) {
  AddHostnamectl();
  // Both tools are there, so the empty call list for hostname further down proves that hostnamectl
  // is preferred and used alone.
  tools_.AddRecordingTool("hostname");
  root_.WriteFile("etc/hostname", "old\n");
  auto m = NewWithOptions(opts_);
  auto d = Decl("web01");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "hostname \"old\" → \"web01\"");
  EXPECT_EQ(root_.ReadFile("ctl-calls"), "set-hostname web01\n");
  EXPECT_TRUE(tools_.Calls("hostname").empty());
  // The fake has stored the name in the file, so the second Apply finds it converged.
  auto again = m->Apply(ctx_, &d);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::Medium);
}

TEST_F(HostnameTest, WithoutHostnamectlWritesFileThenRunsHostname) {
  tools_.AddRecordingTool("hostname");
  auto m = NewWithOptions(opts_);
  auto d = Decl("web01.example.com");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "no static hostname set; want \"web01.example.com\"");
  EXPECT_EQ(root_.ReadFile("etc/hostname"), "web01.example.com\n");
  EXPECT_EQ(tools_.CallLines("hostname"), std::vector<std::string>{"web01.example.com"});
  // The directory may hold nothing but the name file, so a temporary file left over from writing
  // would fail here.
  EXPECT_EQ(root_.List("etc"), std::vector<std::string>{"hostname"});
  // The recording hostname changed nothing, so this passes on the file alone.
  EXPECT_TRUE(m->Test(ctx_, &d).value());
}

TEST_F(HostnameTest, FailuresAfterTheFileWasWritten) {
  // Neither tool: the file holds the new name, the error says so.
  auto m = NewWithOptions(opts_);
  auto d = Decl("web02");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  // A failed change returns both parts: a result with success = false and the diff, and the error
  // with the cause.
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "no static hostname set; want \"web02\"");
  EXPECT_EQ(a.error.Message(), "hostname: neither hostnamectl nor hostname found on PATH");
  EXPECT_EQ(root_.ReadFile("etc/hostname"), "web02\n");
  // The check reads only the file, so it matches although the running name was never set.
  EXPECT_TRUE(m->Check(ctx_, &d).result->matches);

  // A failing hostnamectl: its runner error, the file untouched.
  tools_.AddTool("hostnamectl", "echo 'Could not set static hostname: Access denied' >&2\nexit 1\n");
  auto d3 = Decl("web03");
  // m was built before hostnamectl was added, so this also shows that tools are searched for at
  // each call and not once at construction.
  a = m->Apply(ctx_, &d3);
  // The runner's error joins the command line, the exit status and what the tool printed to
  // standard error.
  EXPECT_EQ(a.error.Message(),
            tools_.Path("hostnamectl") + " set-hostname web03: exit 1: Could not set static hostname: Access denied");
  EXPECT_EQ(root_.ReadFile("etc/hostname"), "web02\n");
}

TEST(HostnameDoc, Complete) {
  // Default options are enough, since the documentation touches neither the file nor the tools.
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "System & core");
  ASSERT_EQ(doc.states.size(), 1u);
  ASSERT_EQ(doc.params.size(), 1u);
  EXPECT_EQ(doc.params[0].name, "severity");
  EXPECT_EQ(doc.examples.size(), 2u);
  EXPECT_EQ(doc.notes.size(), 3u);
  EXPECT_EQ(m->Name(), "hostname");
}

// The real `hostname` program inside a private UTS namespace.
TEST(HostnameNamespace, RealHostnameProgram) {
  ZELTRA_NETNS_TEST();
  // Stops the test before the real program can run if it is still in the machine's own namespaces,
  // where it would rename the machine.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto real = testsupport::FindTool("hostname");
  if (!real.ok()) GTEST_SKIP() << "hostname program not installed";
  TempDir root;
  FakeTools tools;
  // The wrapper is the only tool on the module's path. An installed hostnamectl therefore stays
  // out of reach, and the module has to write the file and run hostname.
  tools.AddTool("hostname", "exec " + ShellQuote(*real) + " \"$@\"\n");
  Options opts;
  opts.paths.hostname = root.Join("hostname");
  opts.path_env = tools.PathEnv();
  auto m = NewWithOptions(opts);
  context::Context ctx;
  auto d = Decl("zeltra-uts-test.example");
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  char buf[256] = {};
  // Asks the kernel for the name, independently of the file. Passing one byte less than the zeroed
  // buffer keeps the result terminated even if the name were cut short.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), "zeltra-uts-test.example");
  EXPECT_EQ(root.ReadFile("hostname"), "zeltra-uts-test.example\n");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::hostname
