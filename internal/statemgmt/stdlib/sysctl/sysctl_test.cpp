/*
 * Exercises the sysctl module against a temporary tree. The fixture lays out a fake /proc/sys,
 * names a drop-in directory and installs a shell script as `sysctl`, then hands all three to the
 * module through its options. Tests build a declaration, call Validate, Check or Apply, and
 * compare the reply with the script's call log and the files left on disk. State carries over
 * inside a test, so the order of calls matters: what one Apply writes is what the next Check
 * reads. The namespace test at the end uses the real program and the real /proc/sys instead.
 */
#include "internal/statemgmt/stdlib/sysctl/sysctl.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/fsutil/fsutil.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::sysctl {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, value::Map params = {}, std::string state = "present") {
  return testing::Decl("sysctl", std::move(name)).State(std::move(state)).Params(params).Build();
}

// A stand-in `sysctl` that records its calls and writes "-w k=v" into the
// fake /proc/sys tree, as the real one does.
class SysctlTest : public ::testing::Test {
 protected:
  // The drop-in directory is only named here, not created. The tests thus also show that a missing
  // directory reads as a missing drop-in and that Apply creates it.
  SysctlTest() {
    opts_.paths.proc_sys = root_.MakeDir("proc/sys");
    opts_.paths.sysctl_d = root_.Join("etc/sysctl.d");
    opts_.path_env = tools_.PathEnv();
    // The script logs its arguments before it looks at them, so a call it refuses still shows up
    // in the log. It splits at the first "=": for "net.ipv4.ip_forward=1" k is
    // "net.ipv4.ip_forward" and v is "1", and tr turns k into the path net/ipv4/ip_forward. A
    // parameter without a file ends with exit 255 instead of creating one.
    tools_.AddTool("sysctl", "echo \"$@\" >> " + ShellQuote(root_.Join("calls")) +
                                 "\n[ \"$1\" = -w ] || exit 2\nkv=\"$2\"; k=\"${kv%%=*}\"; v=\"${kv#*=}\"\n"
                                 "p=" + ShellQuote(opts_.paths.proc_sys) +
                                 "/$(echo \"$k\" | /usr/bin/tr . /)\n"
                                 "[ -f \"$p\" ] || { echo \"sysctl: cannot stat $p\" >&2; exit 255; }\n"
                                 "printf '%s\\n' \"$v\" > \"$p\"\n");
    // Both seeds end in a line feed and the second uses tabs between fields, so a comparison with
    // declared text holds only after normalizing. The expected diffs below count on the start
    // value "0".
    root_.WriteFile("proc/sys/net/ipv4/ip_forward", "0\n");
    root_.WriteFile("proc/sys/net/ipv4/tcp_rmem", "4096\t131072\t6291456\n");
  }
  // The log does not exist until the script first runs; tests that expect no calls rely on a
  // missing file reading as empty text.
  std::string Calls() const { return root_.ReadFile("calls"); }
  // Takes the dotted key, because the file is named after that form even when the declaration used
  // slashes.
  std::string DropIn(const std::string& key) const { return root_.ReadFile("etc/sysctl.d/99-zeltrane-" + key + ".conf"); }

  context::Context ctx_;
  TempDir root_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(SysctlTest, DecodingAndValidation) {
  struct Case {
    std::string name;
    value::Map params;
    std::string error;
  };
  // The key "-w" consists of characters the quoted pattern allows, yet it must be refused too: on
  // a command line it would be an option, not a key. A missing, an empty and a null value share
  // one message.
  const Case cases[] = {
      {"net.ipv4.ip_forward", {{"val", Value("1")}}, "unknown param \"val\" (allowed: value, persist, severity)"},
      {"net.ipv4.ip_forward", {{"value", Value("1")}, {"persist", Value("yes")}}, "persist: expected bool, got string"},
      {"net ipv4", {{"value", Value("1")}}, "invalid sysctl key \"net ipv4\" (must match ^[a-zA-Z0-9._/-]+$)"},
      {"", {{"value", Value("1")}}, "invalid sysctl key \"\" (must match ^[a-zA-Z0-9._/-]+$)"},
      {"-w", {{"value", Value("1")}}, "invalid sysctl key \"-w\" (must match ^[a-zA-Z0-9._/-]+$)"},
      {"net.ipv4.ip_forward", {}, "value is required"},
      {"net.ipv4.ip_forward", {{"value", Value("")}}, "value is required"},
      {"net.ipv4.ip_forward", {{"value", Value()}}, "value is required"},
  };
  auto m = NewWithOptions(opts_);
  // A declaration that fails validation yields no result at all from Check and Apply. That differs
  // from a host failure, where Apply returns a result with success false.
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
    EXPECT_FALSE(m->Check(ctx_, &d).result);
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
  EXPECT_EQ(Calls(), "");
}

TEST_F(SysctlTest, NormalizeValue) {
  EXPECT_EQ(NormalizeValue("  4096\t16384 \n 4194304\n"), "4096 16384 4194304");
  EXPECT_EQ(NormalizeValue("   "), "");
  EXPECT_EQ(NormalizeValue("1"), "1");
}

TEST_F(SysctlTest, ConvergesRuntimeAndDropInThenStaysConverged) {
  auto m = NewWithOptions(opts_);
  // A number is taken as its text; the slashed key is the dotted one.
  auto d = Decl("net/ipv4/ip_forward", {{"value", Value(1)}});
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  EXPECT_FALSE(c.result->matches);
  EXPECT_EQ(c.result->diff, "runtime \"0\" → \"1\"; persist file missing");

  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->success);
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(a.result->diff, "runtime \"0\" → \"1\"; persist file missing");
  EXPECT_EQ(Calls(), "-w net.ipv4.ip_forward=1\n");
  EXPECT_EQ(DropIn("net.ipv4.ip_forward"), "# managed by zeltrane-core\nnet.ipv4.ip_forward = 1\n");
  auto info = fsutil::Stat(root_.Join("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0644u);
  EXPECT_EQ(root_.List("etc/sysctl.d").size(), 1u) << "no temporary file left";

  // The same parameter in its other spelling, dotted key and text value, must map to the same file
  // and value, so nothing is left to change.
  auto again = Decl("net.ipv4.ip_forward", {{"value", Value("1")}});
  auto a2 = m->Apply(ctx_, &again);
  ASSERT_TRUE(a2.result);
  EXPECT_FALSE(a2.result->changed);
  EXPECT_EQ(a2.result->comment, "already converged");
  EXPECT_EQ(m->Test(ctx_, &again).value(), true);
  // The log still holds the single line of the first Apply, which proves that the converged one
  // did not run the tool.
  EXPECT_EQ(Calls(), "-w net.ipv4.ip_forward=1\n");
}

TEST_F(SysctlTest, MultiFieldValuesCompareInNormalForm) {
  auto m = NewWithOptions(opts_);
  // The live value has tabs and this one has uneven blanks. Both normalize to "4096 131072
  // 6291456", so the runtime part is missing from the diff.
  auto d = Decl("net.ipv4.tcp_rmem", {{"value", Value(" 4096 131072  6291456 ")}});
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "persist file missing");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  // Set runs even though only the drop-in differed.
  EXPECT_EQ(Calls(), "-w net.ipv4.tcp_rmem=4096 131072 6291456\n");
  EXPECT_EQ(DropIn("net.ipv4.tcp_rmem"), "# managed by zeltrane-core\nnet.ipv4.tcp_rmem = 4096 131072 6291456\n");
}

TEST_F(SysctlTest, DropInReading) {
  struct Case {
    std::string content;
    std::string diff;
  };
  const Case cases[] = {
      {"# managed by zeltrane-core\nnet.ipv4.ip_forward = 0\n", ""},
      {"; c\n\n  net/ipv4/ip_forward=0  \n", ""},
      {"net.ipv4.ip_forward = 1\nnet.ipv4.ip_forward = 0\n", "persist \"1\" → \"0\""},  // first line wins
      {"other = 0\nnet.ipv4.ip_forward\n", "persist file missing"},
      {"# net.ipv4.ip_forward = 0\n", "persist file missing"},
  };
  auto m = NewWithOptions(opts_);
  // The value 0 equals the seeded live value, so each diff in the table comes from the drop-in
  // alone.
  auto d = Decl("net.ipv4.ip_forward", {{"value", Value(0)}});
  for (const auto& c : cases) {
    root_.WriteFile("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf", c.content);
    auto r = m->Check(ctx_, &d);
    ASSERT_TRUE(r.result) << r.error.Message();
    EXPECT_EQ(r.result->diff, c.diff) << c.content;
    EXPECT_EQ(r.result->matches, c.diff.empty());
  }
  // A line beyond 64 KiB is a read failure.
  root_.WriteFile("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf", std::string(70000, 'x') + "\n");
  auto r = m->Check(ctx_, &d);
  // The failure must not pass for a missing drop-in, which would give a result with a diff.
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.error.Message().find("scan " + root_.Join("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf")),
            std::string::npos);

  // persist false: the drop-in (holding another value) is neither compared nor touched.
  root_.WriteFile("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf", "net.ipv4.ip_forward = 7\n");
  auto rt = Decl("net.ipv4.ip_forward", {{"value", Value("1")}, {"persist", Value(false)}});
  auto a = m->Apply(ctx_, &rt);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "runtime \"0\" → \"1\"");
  EXPECT_EQ(DropIn("net.ipv4.ip_forward"), "net.ipv4.ip_forward = 7\n");
}

TEST_F(SysctlTest, HostFailures) {
  auto m = NewWithOptions(opts_);
  // Unknown key: a recognisable error, nothing run.
  auto unknown = Decl("net.ipv4.nope", {{"value", Value("1")}});
  auto c = m->Check(ctx_, &unknown);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.error.Message(), "sysctl: key not present in /proc/sys: net.ipv4.nope");
  EXPECT_TRUE(c.error.Is(ErrKeyNotPresent));
  // Here the declaration is valid and the host is at fault, so Apply returns both a result with
  // success false and the error.
  auto a = m->Apply(ctx_, &unknown);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.error.Message(), "sysctl: key not present in /proc/sys: net.ipv4.nope");

  // A key naming a directory is a read error.
  auto dir = Decl("net.ipv4", {{"value", Value("1")}});
  c = m->Check(ctx_, &dir);
  EXPECT_FALSE(c.result);
  // Searching backwards from index 0 can match only at the start, so this is a prefix test; the
  // system's own error text after the colon is left open.
  EXPECT_EQ(c.error.Message().rfind("read " + opts_.paths.proc_sys + "/net/ipv4: ", 0), 0u) << c.error.Message();

  // A refused `sysctl -w`: the runner's error; no drop-in written.
  tools_.AddTool("sysctl", "echo 'sysctl: permission denied on key' >&2\nexit 1\n");
  auto d = Decl("net.ipv4.ip_forward", {{"value", Value("1")}});
  a = NewWithOptions(opts_)->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "runtime \"0\" → \"1\"; persist file missing");
  EXPECT_EQ(a.error.Message(),
            tools_.Path("sysctl") + " -w net.ipv4.ip_forward=1: exit 1: sysctl: permission denied on key");
  // The running value is set before the drop-in is written, so a value the kernel refuses is not
  // left behind for the next boot.
  EXPECT_FALSE(root_.Exists("etc/sysctl.d/99-zeltrane-net.ipv4.ip_forward.conf"));

  // Without the program: Check works, Apply fails and writes nothing.
  FakeTools empty;
  Options none = opts_;
  none.path_env = empty.PathEnv();
  auto m2 = NewWithOptions(none);
  // Check reads the proc file itself and needs no program.
  EXPECT_TRUE(m2->Check(ctx_, &d).result);
  a = m2->Apply(ctx_, &d);
  EXPECT_EQ(a.error.Message(), "sysctl: `sysctl` binary not found on PATH");
  EXPECT_FALSE(root_.Exists("etc/sysctl.d"));

  // An unreadable drop-in location fails the check before anything runs.
  tools_.AddTool("sysctl", "exit 0\n");
  // A plain file can take this name only because none of the failed calls above created the
  // directory. Opening a path beneath it then fails with "not a directory", which must not be
  // taken for a missing drop-in.
  root_.WriteFile("etc/sysctl.d", "not a directory");
  a = NewWithOptions(opts_)->Apply(ctx_, &d);
  EXPECT_EQ(a.error.Message(), "open " + opts_.paths.sysctl_d + "/99-zeltrane-net.ipv4.ip_forward.conf: not a directory");
}

TEST(SysctlDoc, Complete) {
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "System config");
  EXPECT_EQ(doc.states.size(), 1u);
  ASSERT_EQ(doc.params.size(), 2u);
  EXPECT_EQ(doc.params[0].name, "value");
  EXPECT_TRUE(doc.params[0].required);
  EXPECT_EQ(doc.params[1].default_value, "true");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_FALSE(doc.notes.empty());
  EXPECT_EQ(m->Name(), "sysctl");
  EXPECT_EQ(m->ValidStates(), std::vector<std::string>{"present"});
  // The severity must be available even for a declaration that Validate would reject, here one
  // without a value and with an unsupported state, and for a null one.
  auto d = Decl("a.b", {}, "absent");
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::Medium);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
}

// The real `sysctl` on a network parameter of a private network namespace.
TEST(SysctlNamespace, RealNetParameter) {
  ZELTRA_NETNS_TEST();
  // The Apply below writes to the live kernel, so the test must stop here if it still shares the
  // host's network settings.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto bin = testsupport::FindTool("sysctl");
  if (!bin.ok()) GTEST_SKIP() << "sysctl not installed";
  TempDir root;
  Options opts;
  // Only the drop-in directory is redirected; proc_sys keeps its default, so values are read from
  // the real /proc/sys.
  opts.paths.sysctl_d = root.Join("sysctl.d");
  // The search path is the directory part of the program found, for example "/usr/sbin" for
  // "/usr/sbin/sysctl".
  opts.path_env = bin->substr(0, bin->find_last_of('/'));
  auto m = NewWithOptions(opts);
  context::Context ctx;
  auto d = Decl("net/ipv4/ip_default_ttl", {{"value", Value(77)}});
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  auto c = m->Check(ctx, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  EXPECT_TRUE(c.result->matches) << c.result->diff;
  EXPECT_EQ(root.ReadFile("sysctl.d/99-zeltrane-net.ipv4.ip_default_ttl.conf"),
            "# managed by zeltrane-core\nnet.ipv4.ip_default_ttl = 77\n");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::sysctl
