/*
 * Exercises the group module first against a scratch group file with fake tools, then against the
 * real tools under private mounts. GroupTest points Options at a temporary file and a temporary
 * tool directory; a test then adds the fakes it needs, and which ones exist decides the backend
 * the module picks. The recording fakes log their arguments and leave the group file alone, so
 * table cases do not build on each other's changes. The last two tests belong together: one runs
 * real changes on an overlay of /etc, the other looks for traces in the visible file.
 */
#include "internal/statemgmt/stdlib/group/group.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::group {
namespace {

using testsupport::FakeTools;
using testsupport::ReadFile;
using testsupport::TempDir;
using value::Value;

// Compares the machine's account files before and after a test that runs
// the real tools. Only the outer run (in the machine's namespaces) checks:
// the inner run sees its own overlay.
class HostFilesGuard {
 public:
  // Outside the machine's own namespaces nothing is saved, so the destructor's loop has no entries
  // and compares nothing.
  HostFilesGuard() : active_(testsupport::InHostNetworkNamespace()) {
    if (active_) {
      for (const char* f : {"/etc/group"}) saved_.emplace_back(f, ReadFile(f));
    }
  }
  // Being a destructor, this also runs when the test body returns early through a failed ASSERT or
  // a skip.
  ~HostFilesGuard() {
    for (const auto& [f, content] : saved_) EXPECT_EQ(ReadFile(f), content) << f << " changed";
  }

 private:
  bool active_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("group", std::move(name)).State(std::move(state)).Params(params).Build();
}

class GroupTest : public ::testing::Test {
 protected:
  GroupTest() {
    // dev with GID 1500 is the existing group that most cases compare with, and weird has a GID
    // that is not a number. Lookups of ops pass over the weird line and still report a plain
    // missing group, so a bad line may fail only its own lookup.
    opts_.paths.group = files_.WriteFile("group", "# local groups\nroot:x:0:\ndev:x:1500:alice\nweird:x:abc:\n");
    // Limits the tool search to the fake directory. Until a test adds a tool there the backend is
    // "undetected", whatever the machine has installed.
    opts_.path_env = tools_.PathEnv();
  }
  context::Context ctx_;
  TempDir files_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(GroupTest, DecodingAndValidation) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  // The cases also fix the order of the checks: absent with gid -1 reports the negative number,
  // not the attribute that absent cannot carry, so values are judged before the state. 2147483648
  // is one more than the largest signed 32-bit integer, 2147483647.
  const Case cases[] = {
      {"dev", "present", {{"members", Value("a")}}, "unknown param \"members\" (allowed: gid, system, severity)"},
      {"dev", "present", {{"gid", Value("1500")}}, "gid: expected integer, got string"},
      {"dev", "present", {{"gid", Value(1500.5)}}, "gid: expected integer, got 1500.5"},
      {"dev", "present", {{"system", Value(1)}}, "system: expected bool, got int"},
      {"Dev", "present", {}, "invalid group name \"Dev\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
      {"-g", "present", {}, "invalid group name \"-g\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
      {"dev", "absent", {{"gid", Value(-1)}}, "gid: must be non-negative, got -1"},
      {"dev", "absent", {{"gid", Value(2147483648LL)}}, "gid: out of range, got 2147483648"},
      {"dev", "absent", {{"gid", Value(5)}}, "state=absent cannot carry attribute params: [gid]"},
      {"dev", "absent", {{"gid", Value(5)}, {"system", Value(true)}},
       "state=absent cannot carry attribute params: [gid system]"},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error);
    // Apply has to reject the same declarations by itself, with no result at all, since a caller
    // may not have run Validate first.
    EXPECT_FALSE(m->Apply(ctx_, &d).result);
  }
  // system=false is accepted with absent, while system=true is listed above as a carried
  // attribute.
  auto ok = Decl("dev", "absent", {{"system", Value(false)}});
  EXPECT_FALSE(m->Validate(&ok));
  // A float with no fraction counts as an integer: 1500.0 is accepted and equals dev's GID, where
  // 1500.5 was refused above.
  auto whole = Decl("dev", "present", {{"gid", Value(1500.0)}});
  auto r = m->Check(ctx_, &whole);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(r.result->matches);
}

TEST_F(GroupTest, ShadowConverge) {
  tools_.AddRecordingTool("groupadd");
  tools_.AddRecordingTool("groupmod");
  tools_.AddRecordingTool("groupdel");
  // addgroup is present too, so the test shows that groupadd wins when both tool sets are found.
  tools_.AddRecordingTool("addgroup");
  ASSERT_EQ(BackendName(opts_), "shadow");
  auto m = NewWithOptions(opts_);
  struct Case {
    std::string name, state;
    value::Map params;
    std::string diff;
  };
  // An empty diff stands for "no drift", and the loop derives the expected changed flag from it.
  // The first case shows that system is no ground for drift on a group that exists. The absent
  // case still reports gid=1500 after the change to 1600, because the fake groupmod did not edit
  // the file.
  const Case cases[] = {
      {"dev", "present", {{"system", Value(true)}}, ""},
      {"dev", "present", {{"gid", Value(1600)}}, "gid 1500 → 1600"},
      {"ops", "present", {{"gid", Value(1700)}, {"system", Value(true)}}, "group ops missing; want present"},
      {"app", "present", {}, "group app missing; want present"},
      {"dev", "absent", {}, "group dev exists (gid=1500); want absent"},
      {"ops", "absent", {}, ""},
      {"dev", "gone", {}, "unknown state"},
  };
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    auto ch = m->Check(ctx_, &d);
    ASSERT_FALSE(ch.error) << ch.error.Message();
    EXPECT_EQ(ch.result->diff, c.diff);
    auto a = m->Apply(ctx_, &d);
    // An unknown state is drift to Check but an error to Apply, so this case has to leave the loop
    // before the assertion that Apply succeeded.
    if (c.state == "gone") {
      EXPECT_EQ(a.error.Message(), "apply: unknown state \"gone\"");
      continue;
    }
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->changed, !c.diff.empty());
  }
  // Calls appear in table order: ops with both options, then app with its bare name. Neither the
  // converged dev case nor ops/absent may add a call to any of these lists.
  EXPECT_EQ(tools_.CallLines("groupadd"), (std::vector<std::string>{"--gid 1700 --system ops", "app"}));
  EXPECT_EQ(tools_.CallLines("groupmod"), std::vector<std::string>{"--gid 1600 dev"});
  EXPECT_EQ(tools_.CallLines("groupdel"), std::vector<std::string>{"dev"});
  EXPECT_TRUE(tools_.Calls("addgroup").empty());
}

TEST_F(GroupTest, BusyboxAndUndetected) {
  {
    FakeTools bb;
    bb.AddRecordingTool("addgroup");
    bb.AddRecordingTool("delgroup");
    // Works on a copy, so opts_ keeps pointing at the tool directory without tools that the second
    // half of the test needs.
    Options o = opts_;
    o.path_env = bb.PathEnv();
    ASSERT_EQ(BackendName(o), "busybox");
    auto m = NewWithOptions(o);
    auto add = Decl("ops", "present", {{"gid", Value(1700)}, {"system", Value(true)}});
    ASSERT_FALSE(m->Apply(ctx_, &add).error);
    EXPECT_EQ(bb.CallLines("addgroup"), std::vector<std::string>{"-g 1700 -S ops"});
    auto mod = Decl("dev", "present", {{"gid", Value(1)}});
    auto r = m->Apply(ctx_, &mod);
    EXPECT_EQ(r.error.Message(),
              "group: changing an existing group's GID is unavailable on BusyBox (no groupmod); install the shadow "
              "package or recreate the group");
    // The refused GID change returns a result next to the error, so the caller still learns which
    // drift was left: 1500 to 1.
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->diff, "gid 1500 → 1");
    auto del = Decl("dev", "absent");
    ASSERT_FALSE(m->Apply(ctx_, &del).error);
    EXPECT_EQ(bb.CallLines("delgroup"), std::vector<std::string>{"dev"});
  }
  ASSERT_EQ(BackendName(opts_), "undetected");
  auto m = NewWithOptions(opts_);
  // With no toolchain at all, a declaration that already holds still succeeds. The backend matters
  // only once something has to change, as the ops/present case below shows.
  auto present = Decl("dev", "present");
  EXPECT_EQ(m->Apply(ctx_, &present).result->comment, "already converged");
  auto missing = Decl("ops", "absent");
  EXPECT_EQ(m->Apply(ctx_, &missing).result->comment, "already converged");
  auto add = Decl("ops", "present");
  EXPECT_EQ(m->Apply(ctx_, &add).error.Message(),
            "group: no supported group toolchain detected on this host (neither shadow-utils groupadd nor BusyBox "
            "addgroup found)");
  // The severity follows the declared state, high for absent, and a null declaration must fall
  // back to medium.
  EXPECT_EQ(m->DriftSeverity(&missing, nullptr), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
  EXPECT_EQ(m->Doc().notes.size(), 5u);
}

TEST_F(GroupTest, ReadErrors) {
  auto m = NewWithOptions(opts_);
  auto weird = Decl("weird", "present");
  EXPECT_EQ(m->Check(ctx_, &weird).error.Message(),
            "parse gid for \"weird\": strconv.ParseInt: parsing \"abc\": invalid syntax");
  // A group file that cannot be opened has to be an error. Read as "no such group", it would make
  // absent look converged and present try to create the group.
  opts_.paths.group = files_.Join("missing");
  auto m2 = NewWithOptions(opts_);
  auto d = Decl("dev", "present");
  EXPECT_EQ(m2->Check(ctx_, &d).error.Message(),
            "lookup group \"dev\": open " + files_.Join("missing") + ": no such file or directory");
  EXPECT_FALSE(m2->Apply(ctx_, &d).result);
}

TEST(GroupReal, ShadowToolsConvergeInsidePrivateMounts) {
  HostFilesGuard host_files;
  ZELTRA_NETNS_TEST();
  const std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (kit::FindTool("groupadd", path).empty()) GTEST_SKIP() << "no groupadd here";
  TempDir dir;
  // An overlay needs its upper and work directories on one file system, so both are made on this
  // fresh tmpfs. It has to be mounted before MakeDir, or it would hide them.
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m"), 0);
  std::string upper = dir.MakeDir("upper"), work = dir.MakeDir("work");
  // From here on writes to /etc land in the upper directory. The options below keep the default
  // /etc/group, which is the same file the real tools edit.
  ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, ("lowerdir=/etc,upperdir=" + upper + ",workdir=" + work).c_str()),
            0);
  Options o;
  o.path_env = path;
  auto m = NewWithOptions(o);
  context::Context ctx;
  auto d = Decl("zltgrp", "present", {{"gid", Value(34567)}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  // Unlike the fakes, the real groupadd has changed the file, so the second Apply must read the
  // new entry and find nothing to do.
  auto again = m->Apply(ctx, &d);
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.result->changed);
  auto moved = Decl("zltgrp", "present", {{"gid", Value(34568)}});
  auto mv = m->Apply(ctx, &moved);
  ASSERT_FALSE(mv.error) << mv.error.Message();
  EXPECT_EQ(mv.result->diff, "gid 34567 → 34568");
  auto gone = Decl("zltgrp", "absent");
  ASSERT_FALSE(m->Apply(ctx, &gone).error);
  auto t = m->Test(ctx, &gone);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(*t);
}

// Whatever process ran the real test above (ctest runs each test on its
// own), the group it created exists only in its private overlay.
TEST(GroupReal, HostGroupFileNeverGetsTheTestGroup) {
  const std::string group = ReadFile("/etc/group");
  // Two searches cover every position: the newline form finds the group on any later line, and
  // rfind from index 0 finds it only at the very start of the file.
  EXPECT_EQ(group.find("\nzltgrp:"), std::string::npos);
  EXPECT_NE(group.rfind("zltgrp:", 0), 0u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::group
