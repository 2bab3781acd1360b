// The disk module with the real file-system tools, on an image file in a
// tmpfs mounted over /dev inside a private mount namespace (so the image
// has a /dev path without any loop device).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/statemgmt/stdlib/disk/disk.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::disk {
namespace {

std::string Tool(const char* name) {
  auto r = testsupport::FindTool(name);
  return r.ok() ? *r : "";
}

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("disk", "img").State(std::move(state)).Params(params).Build();
}

TEST(DiskNamespace, RealExt4FormatGrowAndWipe) {
  ZELTRA_NETNS_TEST();
  char self[256] = {}, init[256] = {};
  ASSERT_GT(::readlink("/proc/self/ns/mnt", self, sizeof self - 1), 0);
  // unshare made the network and mount namespaces together: a private
  // network namespace means a private mount namespace too.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  if (::readlink("/proc/1/ns/mnt", init, sizeof init - 1) > 0) {
    ASSERT_STRNE(self, init) << "refusing to mount over /dev in the machine's mount namespace";
  }
  Tools t;
  t.blkid = Tool("blkid");
  t.wipefs = Tool("wipefs");
  t.dumpe2fs = Tool("dumpe2fs");
  t.resize2fs = Tool("resize2fs");
  t.mkfs["ext4"] = Tool("mkfs.ext4");
  if (t.blkid.empty() || t.wipefs.empty() || t.dumpe2fs.empty() || t.resize2fs.empty() || t.mkfs["ext4"].empty()) {
    GTEST_SKIP() << "e2fsprogs / util-linux tools are not installed";
  }
  // blkid keeps a cache of device types in the machine's /run/blkid, shared
  // by every namespace and keyed by path. The module probes devices with
  // -p, which neither reads nor writes it, but the make-file-system tools
  // link the same library: each run gets a cache of its own, so the
  // machine's never gains an entry.
  testsupport::TempDir cache_dir;
  testsupport::ScopedEnv env;
  env.Set("BLKID_FILE", cache_dir.Join("blkid.tab"));
  // An image file is no block device, so its size comes from a stand-in.
  testsupport::FakeTools fakes;
  t.blockdev = fakes.AddTool("blockdev", "/usr/bin/stat -c %s \"$2\"\n");

  testsupport::TempDir stage;
  ASSERT_EQ(::mount("zeltra-dev", stage.path().c_str(), "tmpfs", 0, "size=256m,mode=0755"), 0) << strerror(errno);
  for (const char* node : {"null", "zero", "urandom"}) {
    std::string p = stage.path() + "/" + node;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::mount((std::string("/dev/") + node).c_str(), p.c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  ASSERT_EQ(::mount(stage.path().c_str(), "/dev", nullptr, MS_MOVE, nullptr), 0) << strerror(errno);

  const std::string img = "/dev/zeltra-disk.img";
  int fd = ::open(img.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);
  ::close(fd);

  auto m = NewWith(t);
  auto ctx = context::Context::Background();
  Declaration fmt = Decl("present", {{"device", img}, {"fstype", "ext4"}, {"mkfs_options", value::List{"-q"}}});
  EXPECT_EQ(m->Check(ctx, &fmt).result->diff, img + ": <none> → ext4");
  auto a = m->Apply(ctx, &fmt);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(m->Check(ctx, &fmt).result->matches);

  Declaration grow = Decl("present", {{"device", img}, {"fstype", "ext4"}, {"resize_fs", true}});
  EXPECT_TRUE(m->Check(ctx, &grow).result->matches);
  ASSERT_EQ(::truncate(img.c_str(), 64 << 20), 0);
  EXPECT_EQ(m->Check(ctx, &grow).result->diff, img + ": ext4 does not fill the device → grow");
  auto g = m->Apply(ctx, &grow);
  ASSERT_FALSE(g.error) << g.error.Message();
  EXPECT_EQ(g.result->comment, "resized");
  EXPECT_TRUE(m->Check(ctx, &grow).result->matches);

  Declaration xfs = Decl("present", {{"device", img}, {"fstype", "xfs"}});
  auto refused = m->Apply(ctx, &xfs);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error.Message().find("re-formatting would destroy data"), std::string::npos);

  Declaration wipe = Decl("absent", {{"device", img}, {"force", true}});
  auto w = m->Apply(ctx, &wipe);
  ASSERT_FALSE(w.error) << w.error.Message();
  EXPECT_EQ(w.result->diff, img + ": ext4 → <none>");
  EXPECT_TRUE(m->Check(ctx, &wipe).result->matches);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::disk
