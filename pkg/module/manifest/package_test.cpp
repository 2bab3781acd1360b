#include "pkg/module/manifest/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/zip/zip.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::manifest {
namespace {

std::vector<std::string> Names(const std::string& archive) {
  auto r = zip::Reader::Open(archive);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& e : r->Entries()) out.push_back(e.name);
  }
  return out;
}

void Tree(const testsupport::TempDir& t) {
  t.WriteFile("mod/manifest.yaml", "name: acme/hello\n");
  t.WriteFile("mod/main.star", "def main(input):\n    return {}\n");
  t.WriteFile("mod/lib/a.star", "A = 1\n");
  t.WriteFile("mod/a/z.star", "Z = 1\n");
  t.WriteFile("mod/a.txt", "text\n");
  t.WriteFile("mod/.hidden", "h\n");
  t.WriteFile("mod/module.lock", "schema_version: 1\n");
  t.WriteFile("mod/module.sig", "{}");
  t.WriteFile("mod/notes.txt.sig", "{}");
  t.WriteFile("mod/.lock", "x");
  t.WriteFile("mod/sub/x.lock", "x");
}

TEST(Package, WalkOrderAndWhatIsLeftOut) {
  testsupport::TempDir t;
  Tree(t);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("out.zip")));
  std::string archive = t.ReadFile("out.zip");
  EXPECT_EQ(Names(archive),
            (std::vector<std::string>{".hidden", "a/z.star", "a.txt", "lib/a.star", "main.star", "manifest.yaml"}));
  auto r = zip::Reader::Open(archive);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->Read(*r->Find("main.star"), kMaxEntrypointBytes), "def main(input):\n    return {}\n");
}

TEST(Package, ReproducibleAndBlindToTimesAndModes) {
  testsupport::TempDir t;
  Tree(t);
  // Built inside the module directory: the second build must not pack the
  // first one's output.
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("mod/hello-1.0.0.zip")));
  std::string first = t.ReadFile("mod/hello-1.0.0.zip");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::chmod(t.Join("mod/main.star").c_str(), 0600), 0);
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.Join("mod/a.txt").c_str(), times, 0), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("mod/hello-1.0.0.zip")));
  EXPECT_TRUE(t.ReadFile("mod/hello-1.0.0.zip") == first);
  // Packed from outside, the archive left inside is just another file.
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("elsewhere.zip")));
  EXPECT_TRUE(t.ReadFile("elsewhere.zip") != first);
  ASSERT_EQ(::unlink(t.Join("mod/hello-1.0.0.zip").c_str()), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("elsewhere.zip")));
  EXPECT_TRUE(t.ReadFile("elsewhere.zip") == first);

  t.WriteFile("mod/a.txt", "changed\n");
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("elsewhere.zip")));
  EXPECT_TRUE(t.ReadFile("elsewhere.zip") != first);
}

TEST(Package, LinksAndSpecialFiles) {
  testsupport::TempDir t;
  t.WriteFile("outside.txt", "outside content\n");
  t.WriteFile("mod/manifest.yaml", "m\n");
  ASSERT_EQ(::symlink(t.Join("outside.txt").c_str(), t.Join("mod/link.txt").c_str()), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("out.zip")));
  auto archive = t.ReadFile("out.zip");
  auto r = zip::Reader::Open(archive);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("link.txt"), nullptr);
  EXPECT_EQ(*r->Read(*r->Find("link.txt"), 1024), "outside content\n");

  ASSERT_EQ(::mkfifo(t.Join("mod/pipe").c_str(), 0600), 0);
  Error err = PackDir(t.Join("mod"), t.Join("out.zip"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), t.Join("mod/pipe") + ": not a regular file");

  err = PackDir(t.Join("missing"), t.Join("out2.zip"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + t.Join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace zeltra::module::manifest
