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

// The archive written inside the module through a link: neither the link,
// nor its file, nor the file being written goes into the archive; the link
// stays and its file keeps its mode.
TEST(Package, OutputThroughALinkInsideTheModule) {
  testsupport::TempDir t;
  t.WriteFile("mod/manifest.yaml", "m\n");
  t.WriteFile("mod/dist/hello.zip", "old", 0640);
  ASSERT_EQ(::symlink("dist/hello.zip", t.Join("mod/current.zip").c_str()), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("mod/current.zip")));
  struct stat st;
  ASSERT_EQ(::lstat(t.Join("mod/current.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(t.Join("mod/dist/hello.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(t.ReadFile("mod/dist/hello.zip")), std::vector<std::string>{"manifest.yaml"});
  EXPECT_EQ(t.List("mod/dist"), std::vector<std::string>{"hello.zip"});
}

// The module reached through a link, the archive written inside it
// through a link that names its file by another path: the file replaced
// and the one being written are known by identity, whatever path leads to
// them.
TEST(Package, OutputInsideAModuleReachedThroughALink) {
  testsupport::TempDir t;
  t.WriteFile("real/manifest.yaml", "m\n");
  t.WriteFile("real/dist/hello.zip", "old");
  ASSERT_EQ(::symlink("real", t.Join("mod").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("real/dist/hello.zip").c_str(), t.Join("real/current.zip").c_str()), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("mod/current.zip")));
  EXPECT_EQ(Names(t.ReadFile("real/dist/hello.zip")), std::vector<std::string>{"manifest.yaml"});
  EXPECT_EQ(t.List("real/dist"), std::vector<std::string>{"hello.zip"});
}

TEST(Package, LinksAndSpecialFiles) {
  testsupport::TempDir t;
  t.WriteFile("mod/manifest.yaml", "m\n");
  t.WriteFile("mod/data/inside.txt", "inside content\n");
  ASSERT_EQ(::symlink(t.Join("mod/data/inside.txt").c_str(), t.Join("mod/link.txt").c_str()), 0);
  ASSERT_FALSE(PackDir(t.Join("mod"), t.Join("out.zip")));
  auto archive = t.ReadFile("out.zip");
  auto r = zip::Reader::Open(archive);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->Find("link.txt"), nullptr);
  EXPECT_EQ(*r->Read(*r->Find("link.txt"), 1024), "inside content\n");

  ASSERT_EQ(::mkfifo(t.Join("mod/pipe").c_str(), 0600), 0);
  Error err = PackDir(t.Join("mod"), t.Join("out.zip"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), t.Join("mod/pipe") + ": not a regular file");

  err = PackDir(t.Join("missing"), t.Join("out2.zip"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + t.Join("missing") + ": no such file or directory");
}

// A link is packed as the file it leads to only while that file lies in
// the module directory: a link to a key elsewhere on the host is refused,
// whichever way it leaves (absolute, relative, through a second link or a
// linked directory), and so is a linked directory outside.
TEST(Package, LinksLeavingTheModuleAreRefused) {
  testsupport::TempDir t;
  t.WriteFile("host/id_key", "PRIVATE KEY\n");
  t.WriteFile("real/manifest.yaml", "m\n");
  t.WriteFile("real/lib/a.star", "A = 1\n");
  // The module is reached through a link of its own.
  ASSERT_EQ(::symlink("real", t.Join("mod").c_str()), 0);
  struct Case {
    std::string name;
    std::string target;
    std::string packed;  // the entry's content when the link is packed
    std::string error;   // when refused
  } cases[] = {
      {"abs.star", t.Join("real/lib/a.star"), "A = 1\n", ""},
      {"rel.star", "lib/a.star", "A = 1\n", ""},
      {"through-parent.star", "../real/lib/a.star", "A = 1\n", ""},
      {"through-module-link.star", t.Join("mod/lib/a.star"), "A = 1\n", ""},
      {"key", t.Join("host/id_key"), "", t.Join("mod/key") + ": link leaves the module directory"},
      {"key-rel", "../host/id_key", "", t.Join("mod/key-rel") + ": link leaves the module directory"},
      {"key-chained", "hop.lock", "", t.Join("mod/key-chained") + ": link leaves the module directory"},
      {"hostdir", t.Join("host"), "", t.Join("mod/hostdir") + ": link leaves the module directory"},
      {"libdir", "lib", "", t.Join("mod/libdir") + ": not a regular file"},
      {"dangling", "none", "", "stat " + t.Join("mod/dangling") + ": no such file or directory"},
  };
  // A lock file is never packed: only the link through it is.
  ASSERT_EQ(::symlink(t.Join("host/id_key").c_str(), t.Join("real/hop.lock").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), t.Join("real/" + c.name).c_str()), 0);
    Error err = PackDir(t.Join("mod"), t.Join("out.zip"));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      auto archive = t.ReadFile("out.zip");
      auto r = zip::Reader::Open(archive);
      ASSERT_TRUE(r.ok());
      ASSERT_NE(r->Find(c.name), nullptr);
      EXPECT_EQ(*r->Read(*r->Find(c.name), 1024), c.packed);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(err.Is(ErrLinkLeavesModule), c.error.ends_with(ErrLinkLeavesModule.Message()));
      ASSERT_EQ(::unlink(t.Join("real/" + c.name).c_str()), 0);
    }
  }
  EXPECT_EQ(Names(t.ReadFile("out.zip")),
            (std::vector<std::string>{"abs.star", "lib/a.star", "manifest.yaml", "rel.star", "through-module-link.star",
                                      "through-parent.star"}));
}

}  // namespace
}  // namespace zeltra::module::manifest
