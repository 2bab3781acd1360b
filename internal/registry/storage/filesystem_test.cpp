#include "internal/registry/storage/filesystem.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::registry::storage {
namespace {

using testsupport::TempDir;

const context::Context bg;

std::unique_ptr<Filesystem> Open(const std::string& root) {
  auto fs = NewFilesystem(root);
  EXPECT_TRUE(fs.ok()) << fs.error().Message();
  return fs.ok() ? std::move(*fs) : nullptr;
}

Error PutText(Storage& st, std::string_view key, std::string text) {
  byteio::StringReader r(std::move(text));
  return st.Put(bg, key, r);
}

std::string GetText(Storage& st, std::string_view key) {
  auto r = st.Get(bg, key);
  if (!r.ok()) return "<" + r.error().Message() + ">";
  auto all = byteio::ReadAll(**r);
  return all.ok() ? *all : "<" + all.error().Message() + ">";
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FilesystemKeys, RefusedAndAcceptedKeys) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  struct Case {
    std::string key;
    std::string error;  // "" when accepted
    std::string file;   // where an accepted key puts the object, below the root
  };
  const Case cases[] = {
      {"", "storage: invalid key: \"\"", ""},
      {"/etc/passwd", "storage: invalid key: \"/etc/passwd\"", ""},
      {std::string("a\0b", 3), "storage: invalid key: \"a\\x00b\"", ""},
      {"a/../../x", "storage: invalid key: \"a/../../x\" escapes root", ""},
      {"..", "storage: invalid key: \"..\" escapes root", ""},
      {".", "storage: invalid key: \".\" escapes root", ""},
      {"a/..", "storage: invalid key: \"a/..\" escapes root", ""},
      {"a/./b//c", "", "a/b/c"},
      {"a/../b", "", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Error put = PutText(*fs, c.key, "data");
    auto get = fs->Get(bg, c.key);
    auto exists = fs->Exists(bg, c.key);
    auto stat = fs->Stat(bg, c.key);
    auto list = fs->List(bg, c.key);
    if (c.error.empty()) {
      ASSERT_FALSE(put) << put.Message();
      EXPECT_EQ(tmp.ReadFile("root/" + c.file), "data");
      EXPECT_TRUE(get.ok());
      EXPECT_TRUE(exists.ok() && *exists);
      EXPECT_TRUE(stat.ok());
      EXPECT_FALSE(fs->Delete(bg, c.key));
      EXPECT_FALSE(tmp.Exists("root/" + c.file));
      continue;
    }
    std::vector<Error> errs = {put, get.error(), exists.error(), stat.error(), fs->Delete(bg, c.key)};
    // The empty prefix lists the whole root.
    if (!c.key.empty()) errs.push_back(list.error());
    for (const Error& err : errs) {
      EXPECT_TRUE(err.Is(ErrInvalidObjectKey)) << err.Message();
      if (c.key.find('\0') == std::string::npos) {
        EXPECT_EQ(err.Message(), c.error);
      }
    }
  }
  // Nothing was written outside the root or at it.
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"root"});
  EXPECT_EQ(tmp.List("root"), (std::vector<std::string>{"a"}));
}

TEST(Filesystem, MissingObjects) {
  TempDir tmp;
  auto fs = Open(tmp.path());
  ASSERT_FALSE(PutText(*fs, "file", "x"));
  // "nope" does not exist; "file/below" has a file where its directory
  // would be.
  for (const char* key : {"nope", "dir/nope", "file/below"}) {
    SCOPED_TRACE(key);
    auto get = fs->Get(bg, key);
    ASSERT_FALSE(get.ok());
    EXPECT_TRUE(get.error().Is(ErrObjectNotFound));
    EXPECT_EQ(get.error().Message(), std::string("storage: object does not exist: ") + key);
    auto stat = fs->Stat(bg, key);
    ASSERT_FALSE(stat.ok());
    EXPECT_TRUE(stat.error().Is(ErrObjectNotFound));
    auto exists = fs->Exists(bg, key);
    ASSERT_TRUE(exists.ok()) << exists.error().Message();
    EXPECT_FALSE(*exists);
    EXPECT_FALSE(fs->Delete(bg, key));
  }
  // A directory is no object.
  tmp.MakeDir("sub");
  auto dir = fs->Exists(bg, "sub");
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(*dir);
}

TEST(Filesystem, PutReplacesWholeObjectsWithPrivateFiles) {
  TempDir tmp;
  ::umask(022);
  auto fs = Open(tmp.Join("root"));
  ASSERT_FALSE(PutText(*fs, "acme/web/1.0.0/module.zip", "first"));
  ASSERT_FALSE(PutText(*fs, "acme/web/1.0.0/module.zip", "second, longer"));
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/module.zip"), "second, longer");
  EXPECT_EQ(ModeOf(tmp.Join("root/acme/web/1.0.0/module.zip")), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("root/acme/web/1.0.0")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("root/acme")), 0750u);
  EXPECT_EQ(tmp.List("root/acme/web/1.0.0"), std::vector<std::string>{"module.zip"});

  auto st = fs->Stat(bg, "acme/web/1.0.0/module.zip");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, 14);
  EXPECT_FALSE(st->ModTime.IsZero());

  // A source that fails part-way leaves the old object and no temporary
  // file.
  class Failing final : public byteio::Reader {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      if (calls_++ == 0) {
        buf[0] = 'x';
        return size_t{1};
      }
      return Error::New("source broke");
    }

   private:
    int calls_ = 0;
  } failing;
  Error err = fs->Put(bg, "acme/web/1.0.0/module.zip", failing);
  EXPECT_EQ(err.Message(), "storage: write: source broke");
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/module.zip"), "second, longer");
  EXPECT_EQ(tmp.List("root/acme/web/1.0.0"), std::vector<std::string>{"module.zip"});

  // Large objects go through whole.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(PutText(*fs, "big", big));
  EXPECT_EQ(GetText(*fs, "big"), big);
}

TEST(Filesystem, ListIsSortedRecursiveAndHidesTemporaryFiles) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  auto empty = fs->List(bg, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  for (const char* key : {"a/c", "a/b/x", "b/y", "a/b/.put-123abc", "ab"}) ASSERT_FALSE(PutText(*fs, key, key));
  tmp.WriteFile("root/a/.put-leftover", "half");
  ASSERT_EQ(::symlink("/etc", tmp.Join("root/a/link").c_str()), 0);

  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a", {"a/b/x", "a/c"}}, {"a/", {"a/b/x", "a/c"}}, {"a/b", {"a/b/x"}},       {"", {"a/b/x", "a/c", "ab", "b/y"}},
      {"a/c", {"a/c"}},        {"missing", {}},          {"a/missing/deeper", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto keys = fs->List(bg, c.prefix);
    ASSERT_TRUE(keys.ok()) << keys.error().Message();
    EXPECT_EQ(*keys, c.keys);
  }
  auto bad = fs->List(bg, "../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrInvalidObjectKey));
}

TEST(Filesystem, NewFilesystemMakesRelativeRootsAbsolute) {
  TempDir tmp;
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto fs = NewFilesystem("data/registry");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  EXPECT_EQ((*fs)->Root(), tmp.Join("data/registry"));
  EXPECT_EQ(ModeOf(tmp.Join("data/registry")), 0750u & ~0022u);

  auto empty = NewFilesystem("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrInvalidObjectKey));
  EXPECT_EQ(empty.error().Message(), "storage: invalid key: empty root");

  tmp.WriteFile("file", "x");
  auto blocked = NewFilesystem(tmp.Join("file/sub"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message(), "storage: create root: mkdir " + tmp.Join("file") + ": not a directory");
}

TEST(Filesystem, HealthOfADirectoryAndOfAFile) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  EXPECT_FALSE(fs->Health(bg));
  EXPECT_TRUE(tmp.List("root").empty());  // the probe file is gone again

  ASSERT_EQ(::rmdir(tmp.Join("root").c_str()), 0);
  tmp.WriteFile("root", "now a file");
  EXPECT_EQ(fs->Health(bg).Message(), "storage: health: root " + tmp.Join("root") + " is not a directory");

  ASSERT_EQ(::unlink(tmp.Join("root").c_str()), 0);
  EXPECT_EQ(fs->Health(bg).Message(), "storage: health: stat " + tmp.Join("root") + ": no such file or directory");
}

// Root ignores permission bits, so the read-only root is a read-only mount
// in a private mount namespace.
TEST(Filesystem, HealthOfAReadOnlyRoot) {
  ZELTRA_NETNS_TEST();
  TempDir tmp;
  std::string root = tmp.MakeDir("root");
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
  auto fs = Open(root);
  Error err = fs->Health(bg);
  EXPECT_EQ(err.Message(), "storage: health: not writable: open " + root + "/.health: read-only file system");
  EXPECT_TRUE(PutText(*fs, "a/b", "x"));
  ASSERT_EQ(::umount(root.c_str()), 0);
}

}  // namespace
}  // namespace zeltra::registry::storage
