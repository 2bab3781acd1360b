/*
 * Has the module mount and unmount a real tmpfs with the system's tools, inside a private mount
 * namespace and with the fstab file in a temporary directory. Unlike a run with fake tools, this
 * shows that Lookup recognises the mount in the kernel's own table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/stdlib/mount/mount.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::mount {
namespace {

using testsupport::TempDir;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("mount", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Real mount(8) of a tmpfs, inside a private mount namespace, with the
// table at a temporary path.
TEST(MountNamespace, RealTmpfs) {
  ZELTRA_NETNS_TEST();
  // readlink does not add a terminating NUL. The zeroed arrays and the limit of sizeof - 1 keep
  // both strings terminated.
  char self[256] = {}, init[256] = {};
  ASSERT_GT(::readlink("/proc/self/ns/mnt", self, sizeof self - 1), 0);
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  // If the link of process 1 cannot be read, the comparison is left out and the test goes on.
  if (::readlink("/proc/1/ns/mnt", init, sizeof init - 1) > 0) {
    ASSERT_STRNE(self, init);
  }
  auto mount_bin = testsupport::FindTool("mount");
  auto umount_bin = testsupport::FindTool("umount");
  if (!mount_bin.ok() || !umount_bin.ok()) GTEST_SKIP() << "mount tools are not installed";
  TempDir dir;
  HostPaths hp{dir.Join("fstab"), "/proc/mounts"};
  auto m = NewWith(hp, Tools{*mount_bin, *umount_bin});
  context::Context ctx = context::Context::Background();
  std::string mp = dir.Join("mnt/tmp");
  Declaration d = Decl(mp, "mounted", {{"device", "zeltratest"}, {"fstype", "tmpfs"}, {"opts", "size=1m,mode=0700"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "updated fstab entry and mounted " + mp);
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  Declaration gone = Decl(mp, "absent");
  auto r = m->Apply(ctx, &gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "unmounted " + mp + " and removed its fstab entry");
  EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
  // The table held just this one entry, so nothing remains after its removal.
  EXPECT_EQ(dir.ReadFile("fstab"), "");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::mount
