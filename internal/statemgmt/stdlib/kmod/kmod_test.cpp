/*
 * Runs the kernel module resource against a temporary directory and a shell script in place of
 * `modprobe`, so no real module or system file is touched. The script changes the same list file
 * that the code reads, which lets a test apply a declaration and then check it again for
 * convergence. Assertions look at the reply, at the log of `modprobe` arguments and at the entry
 * files. The cases cover rejected declarations, both states, drift of the entry alone and failures
 * of the host.
 */
#include "internal/statemgmt/stdlib/kmod/kmod.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::kmod {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;
using value::Value;

// Leaving out params gives a declaration without `persist`, which exercises its default of true.
Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("kernel_module", std::move(name)).State(std::move(state)).Params(params).Build();
}

// A stand-in `modprobe` that records its calls and adds or drops the
// module's line in the fake /proc/modules.
class KmodTest : public ::testing::Test {
 protected:
  KmodTest() {
    // One name is listed with underscores and one with dashes, so the tests can show that both
    // spellings are matched. Each line starts with the name and a blank, as the code's field split
    // expects.
    opts_.paths.proc_modules = root_.WriteFile("proc/modules",
                                               "nf_conntrack 176128 1 - Live 0x0\n"
                                               "snd-hda-core 110592 1 - Live 0x0\n");
    opts_.paths.modules_load_d = root_.Join("etc/modules-load.d");
    opts_.path_env = tools_.PathEnv();
    std::string mods = ShellQuote(opts_.paths.proc_modules);
    // The arguments are logged before anything else, so refused calls are recorded too. `-r`
    // filters the list into a new file and moves it back, then exits so that the final echo does
    // not add a line. The blank after `$2` in the pattern keeps longer names. The match is
    // literal: unloading `snd_hda_core` would not drop the dashed `snd-hda-core` line.
    tools_.AddTool("modprobe", "echo \"$@\" >> " + ShellQuote(root_.Join("calls")) +
                                   "\nif [ \"$1\" = -r ]; then /bin/grep -v \"^$2 \" " + mods + " > " + mods +
                                   ".new; /bin/mv " + mods + ".new " + mods + "; exit 0; fi\n"
                                   "[ \"$1\" = nosuch ] && { echo \"modprobe: FATAL: Module nosuch not found\" >&2; exit 1; }\n"
                                   "echo \"$1 16384 0 - Live 0x0\" >> " + mods + "\n");
  }
  // The log is not cleared within a test, so an expected value covers all calls made so far. It
  // reads as empty when `modprobe` has not run.
  std::string Calls() const { return root_.ReadFile("calls"); }
  // Expects the underscored form, as that is what the file name holds.
  bool Entry(const std::string& n) const { return root_.Exists("etc/modules-load.d/zeltrane-" + n + ".conf"); }

  context::Context ctx_;
  TempDir root_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(KmodTest, DecodingAndValidation) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  // Each row has a single fault, so the expected text does not depend on the order of the checks.
  // The number 1 is not accepted as a bool.
  const Case cases[] = {
      {"overlay", "present", {{"options", Value("x")}}, "unknown param \"options\" (allowed: persist, severity)"},
      {"overlay", "present", {{"persist", Value(1)}}, "persist: expected bool, got int"},
      {"over.lay", "present", {}, "invalid kernel-module name \"over.lay\" (must match ^[a-zA-Z0-9_-]+$)"},
      {"../x", "present", {}, "invalid kernel-module name \"../x\" (must match ^[a-zA-Z0-9_-]+$)"},
      {"", "present", {}, "invalid kernel-module name \"\" (must match ^[a-zA-Z0-9_-]+$)"},
      {"overlay", "loaded", {}, "invalid state \"loaded\""},
      {"overlay", "", {}, "invalid state \"\""},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.name;
    EXPECT_FALSE(m->Check(ctx_, &d).result);
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
  // None of the rejected declarations got as far as running the tool.
  EXPECT_EQ(Calls(), "");
}

// Declares the dashed spelling and expects the underscored one in the command, the file name and
// the file's content.
TEST_F(KmodTest, PresentLoadsAndWritesEntryThenConverged) {
  auto m = NewWithOptions(opts_);
  auto d = Decl("br-netfilter", "present");
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result) << c.error.Message();
  EXPECT_EQ(c.result->diff, "not loaded; want loaded; persist entry missing");
  EXPECT_EQ(m->DriftSeverity(&d, &*c.result), DriftSeverity::High);
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "not loaded; want loaded; persist entry missing");
  EXPECT_EQ(Calls(), "br_netfilter\n");
  EXPECT_EQ(root_.ReadFile("etc/modules-load.d/zeltrane-br_netfilter.conf"),
            "# managed by zeltrane-core\nbr_netfilter\n");
  // The underscored spelling is the same module and entry.
  auto same = Decl("br_netfilter", "present");
  // The script has added `br_netfilter` to the list and the entry exists, so this second run finds
  // nothing to do and the log keeps its single line.
  auto a2 = m->Apply(ctx_, &same);
  ASSERT_TRUE(a2.result);
  EXPECT_EQ(a2.result->comment, "already converged");
  EXPECT_EQ(Calls(), "br_netfilter\n");
}

// Covers drift in the boot entry alone, in both directions. The severity is Medium here, and the
// log stays empty because no live change is needed.
TEST_F(KmodTest, EntryOnlyDrifts) {
  auto m = NewWithOptions(opts_);
  // Loaded (listed with dashes), no entry: only the entry is written.
  auto d = Decl("snd_hda_core", "present");
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "persist entry missing");
  EXPECT_EQ(m->DriftSeverity(&d, &*c.result), DriftSeverity::Medium);
  ASSERT_TRUE(m->Apply(ctx_, &d).result->success);
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(Entry("snd_hda_core"));

  // Not loaded, entry on disk (any content): absent removes only the entry.
  root_.WriteFile("etc/modules-load.d/zeltrane-pcspkr.conf", "whatever\n");
  auto gone = Decl("pcspkr", "absent");
  c = m->Check(ctx_, &gone);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "persist entry present (would reload at boot)");
  EXPECT_EQ(m->DriftSeverity(&gone, &*c.result), DriftSeverity::Medium);
  ASSERT_TRUE(m->Apply(ctx_, &gone).result->success);
  EXPECT_FALSE(Entry("pcspkr"));
  EXPECT_EQ(Calls(), "");

  // An existing entry with any content counts as present.
  root_.WriteFile("etc/modules-load.d/zeltrane-nf_conntrack.conf", "hand edit\n");
  auto nf = Decl("nf_conntrack", "present");
  EXPECT_TRUE(m->Check(ctx_, &nf).result->matches);
  // With no check result to look at, the severity falls back to High.
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::High);
}

// The entry exists from the start. With `persist` false it is neither reported nor removed, though
// the module itself is unloaded.
TEST_F(KmodTest, AbsentUnloadsAndPersistFalseLeavesEntry) {
  root_.WriteFile("etc/modules-load.d/zeltrane-nf_conntrack.conf", "# managed by zeltrane-core\nnf_conntrack\n");
  auto m = NewWithOptions(opts_);
  auto keep = Decl("nf-conntrack", "absent", {{"persist", Value(false)}});
  auto c = m->Check(ctx_, &keep);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "loaded; want not loaded");
  auto a = m->Apply(ctx_, &keep);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(Calls(), "-r nf_conntrack\n");
  EXPECT_TRUE(Entry("nf_conntrack"));
  // Converged although the entry is still on disk, because this declaration does not manage it.
  EXPECT_TRUE(m->Check(ctx_, &keep).result->matches);
  // The same module with `persist` at its default does report the leftover entry.
  auto full = Decl("nf_conntrack", "absent");
  EXPECT_EQ(m->Check(ctx_, &full).result->diff, "persist entry present (would reload at boot)");
}

// Goes through a refused load, a missing tool and two kinds of unreadable module list.
TEST_F(KmodTest, HostFailures) {
  // A refused modprobe: runner error, entry untouched.
  auto m = NewWithOptions(opts_);
  auto d = Decl("nosuch", "present");
  auto a = m->Apply(ctx_, &d);
  // A result is present because the failure came while acting, after the check; its diff still
  // tells what was wanted.
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "not loaded; want loaded; persist entry missing");
  EXPECT_EQ(a.error.Message(), tools_.Path("modprobe") + " nosuch: exit 1: modprobe: FATAL: Module nosuch not found");
  // Shows the order of steps: the load failed, so no entry was written.
  EXPECT_FALSE(Entry("nosuch"));

  // Without modprobe: Check works; a load fails; an entry-only change needs no program.
  FakeTools empty;
  // A new module object is needed for the other search path, because the tool is looked up at
  // construction.
  Options none = opts_;
  none.path_env = empty.PathEnv();
  auto m2 = NewWithOptions(none);
  auto ov = Decl("overlay", "present");
  EXPECT_TRUE(m2->Check(ctx_, &ov).result);
  EXPECT_EQ(m2->Apply(ctx_, &ov).error.Message(), "kernel_module: `modprobe` binary not found on PATH");
  EXPECT_FALSE(Entry("overlay"));
  // This module is already in the list, so just its entry is missing and the lack of `modprobe`
  // does not matter.
  auto nf = Decl("nf_conntrack", "present");
  EXPECT_TRUE(m2->Apply(ctx_, &nf).result->success);
  EXPECT_TRUE(Entry("nf_conntrack"));

  // Unreadable module list.
  Options broken = opts_;
  // A missing list has to be an error; read as "not loaded" it would lead to a needless load.
  broken.paths.proc_modules = root_.Join("missing");
  auto c = NewWithOptions(broken)->Check(ctx_, &ov);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.error.Message(), "open " + root_.Join("missing") + ": no such file or directory");
  // A line beyond 64 KiB is a read failure.
  root_.WriteFile("proc/modules", std::string(70000, 'a') + "\n");
  c = m->Check(ctx_, &ov);
  EXPECT_FALSE(c.result);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(c.error.Message().rfind("scan " + opts_.paths.proc_modules + ": ", 0), 0u);
}

// Default options will do, because the documentation, name and states are built without reading
// the module list or the boot directory.
TEST(KmodDoc, Complete) {
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "System config");
  EXPECT_EQ(doc.states.size(), 2u);
  ASSERT_EQ(doc.params.size(), 1u);
  EXPECT_EQ(doc.params[0].default_value, "true");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 3u);
  EXPECT_EQ(m->Name(), "kernel_module");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::kmod
