/*
 * Runs the file-system storage on real temporary directories and compares what its methods report
 * with what is on the disk: names, contents, modes and times. The helpers turn a failed read or
 * stamp into bracketed text, so that a plain comparison shows the reason. Steps inside PutAll and
 * the age of a directory are reached through the two hooks in FilesystemOptions, one called
 * between steps and one standing in for the clock. Each test has its own directory, but the umask
 * and the working directory belong to the whole process, and some tests set them.
 */
#include "internal/registry/storage/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>

#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::registry::storage {
namespace {

using testsupport::TempDir;

const context::Context bg;

// A failed open is recorded with its message and gives null.
std::unique_ptr<Filesystem> Open(const std::string& root) {
  auto fs = NewFilesystem(root);
  EXPECT_TRUE(fs.ok()) << fs.error().Message();
  return fs.ok() ? std::move(*fs) : nullptr;
}

// An Error is true when something failed, so callers write ASSERT_FALSE for a put that must
// succeed.
Error PutText(Storage& st, std::string_view key, std::string text) {
  byteio::StringReader r(std::move(text));
  return st.Put(bg, key, r);
}

// A failure comes back as "<message>", which no expected content looks like.
std::string GetText(Storage& st, std::string_view key) {
  auto r = st.Get(bg, key);
  if (!r.ok()) return "<" + r.error().Message() + ">";
  auto all = byteio::ReadAll(**r);
  return all.ok() ? *all : "<" + all.error().Message() + ">";
}

// The mask drops the file type and keeps the permission bits; a path that cannot be read gives 0,
// a mode no test expects.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets a directory's modification time `by` back (forward, when negative):
// a minute back is as if it had not changed for a while.
void Backdate(const std::string& path, std::chrono::seconds by = std::chrono::seconds(60)) {
  // The access time is left alone. The change time cannot be set and becomes the present, which
  // does not matter for the age, as stampOf judges that by the modification time only.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - by.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An empty string already means "no stamp", so an error needs its bracketed form to be told apart
// from it.
std::string Stamp(Storage& st, std::string_view prefix) {
  auto s = st.Stamp(bg, prefix);
  return s.ok() ? *s : "<" + s.error().Message() + ">";
}

TEST(FilesystemKeys, RefusedAndAcceptedKeys) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  struct Case {
    std::string key;
    std::string error;  // "" when accepted
    std::string file;   // where an accepted key puts the object, below the root
  };
  // The key with a NUL needs its length given, or the string would end at "a" and be accepted.
  // "a/.." is refused because it cleans to ".", the root itself.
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
  // Every operation is tried on every key, so one that built its path without Resolve would show
  // up here.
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
      // The reader from Get still holds the file open; unlinking removes the name all the same.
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
  // Delete takes the file and leaves its directories: a and a/b, made for "a/./b//c", stay after c
  // is gone, while "b" lay directly in the root.
  EXPECT_EQ(tmp.List("root"), (std::vector<std::string>{"a"}));
}

TEST(Filesystem, MissingObjects) {
  TempDir tmp;
  auto fs = Open(tmp.path());
  ASSERT_FALSE(PutText(*fs, "file", "x"));
  // "nope" does not exist; "file/below" has a file where its directory
  // would be.
  for (const char* key : {"nope", "dir/nope", "file/below"}) {
    // The last key makes the system report ENOTDIR where the others give ENOENT; both must count
    // as a missing object, not as a failure.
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
    // Deleting what is not there succeeds, so a delete can be repeated.
    EXPECT_FALSE(fs->Delete(bg, key));
  }
  // A directory is no object.
  tmp.MakeDir("sub");
  // Exists asks for a regular file, so a directory that keys pass through is not taken for an
  // object.
  auto dir = fs->Exists(bg, "sub");
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(*dir);
}

TEST(Filesystem, PutReplacesWholeObjectsWithPrivateFiles) {
  TempDir tmp;
  ::umask(022);
  // With the umask at 022 the modes asked for arrive unchanged: 0750 has no bit in common with
  // 022. A stricter umask such as 077 would turn the directories into 0700 and fail the checks
  // below.
  auto fs = Open(tmp.Join("root"));
  ASSERT_FALSE(PutText(*fs, "acme/web/1.0.0/module.zip", "first"));
  ASSERT_FALSE(PutText(*fs, "acme/web/1.0.0/module.zip", "second, longer"));
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/module.zip"), "second, longer");
  EXPECT_EQ(ModeOf(tmp.Join("root/acme/web/1.0.0/module.zip")), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("root/acme/web/1.0.0")), 0750u);
  EXPECT_EQ(ModeOf(tmp.Join("root/acme")), 0750u);
  // The second put renamed its temporary file over the first object, so one entry is left.
  EXPECT_EQ(tmp.List("root/acme/web/1.0.0"), std::vector<std::string>{"module.zip"});

  auto st = fs->Stat(bg, "acme/web/1.0.0/module.zip");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, 14);
  EXPECT_FALSE(st->ModTime.IsZero());

  // A source that fails part-way leaves the old object and no temporary
  // file.
  class Failing final : public byteio::Reader {
   public:
    // The first call delivers one byte, so the temporary file already has content when the second
    // call fails.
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
  // Only Commit touches the object's own name. Put returns before it, and the temporary file goes
  // with the AtomicFile.
  Error err = fs->Put(bg, "acme/web/1.0.0/module.zip", failing);
  EXPECT_EQ(err.Message(), "storage: write: source broke");
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/module.zip"), "second, longer");
  EXPECT_EQ(tmp.List("root/acme/web/1.0.0"), std::vector<std::string>{"module.zip"});

  // Large objects go through whole.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The size is twelve of Put's 256 KiB buffers and 17 bytes more, so the last piece is a short
  // one. As 7 is odd, the pattern runs through all 256 byte values, NUL included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(PutText(*fs, "big", big));
  EXPECT_EQ(GetText(*fs, "big"), big);
}

// An object's reader has the size it had when opened, and the file to
// send it from, whose offset reading does not move.
TEST(Filesystem, GetGivesSizeAndFile) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  ASSERT_FALSE(PutText(*fs, "a/b", "0123456789"));
  auto obj = fs->Get(bg, "a/b");
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  EXPECT_EQ((*obj)->Size(), 10);
  ASSERT_GE((*obj)->Fd(), 0);
  EXPECT_EQ(*byteio::ReadAll(**obj), "0123456789");
  // The reader keeps its own offset and uses pread, so after a full read the descriptor still
  // stands at 0 and a send from it starts with the first byte.
  EXPECT_EQ(::lseek((*obj)->Fd(), 0, SEEK_CUR), 0);
  char c;
  EXPECT_EQ(::pread((*obj)->Fd(), &c, 1, 3), 1);
  EXPECT_EQ(c, '3');
  // A directory opens, but is no file to send.
  auto dir = fs->Get(bg, "a");
  // Opening a directory for reading succeeds, so Get does too; the type seen by fstat then
  // withholds size and descriptor, and the failure comes with the first read.
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ((*dir)->Fd(), -1);
  EXPECT_EQ((*dir)->Size(), -1);
  EXPECT_FALSE(byteio::ReadAll(**dir).ok());
}

TEST(Filesystem, PutAllReplacesEverythingBelowThePrefix) {
  TempDir tmp;
  ::umask(022);
  auto fs = Open(tmp.Join("root"));
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const NamedObject first[] = {{"manifest.yaml", "m1"}, {"module.zip", big}, {"module.sig", "s1"}};
  ASSERT_FALSE(fs->PutAll(bg, "acme/web/1.0.0", first));
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/module.zip"), big);
  auto keys = fs->List(bg, "acme");
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  // The order is that of the names, not of the call: module.sig was given last and comes before
  // module.zip.
  EXPECT_EQ(*keys, (std::vector<std::string>{"acme/web/1.0.0/manifest.yaml", "acme/web/1.0.0/module.sig",
                                             "acme/web/1.0.0/module.zip"}));
  EXPECT_EQ(ModeOf(tmp.Join("root/acme/web/1.0.0/module.sig")), 0600u);
  // The first two were made as missing parents; 1.0.0 is the staging directory itself, renamed,
  // and keeps the mode it was made with.
  for (const char* dir : {"root/acme", "root/acme/web", "root/acme/web/1.0.0"}) EXPECT_EQ(ModeOf(tmp.Join(dir)), 0750u);
  EXPECT_EQ(tmp.List("root/acme/web"), std::vector<std::string>{"1.0.0"});

  // What is not among the new objects goes; nothing is left beside them.
  const NamedObject second[] = {{"manifest.yaml", "m2"}, {"info.json", "{}"}};
  // The target holds files now, so a plain rename is refused and replaceDir takes its other path,
  // exchanging the two directories or moving the old one aside. The old content then sits under a
  // hidden name and is removed, which the listing of acme/web below confirms.
  ASSERT_FALSE(fs->PutAll(bg, "acme/web/1.0.0", second));
  EXPECT_EQ(tmp.List("root/acme/web/1.0.0"), (std::vector<std::string>{"info.json", "manifest.yaml"}));
  EXPECT_EQ(GetText(*fs, "acme/web/1.0.0/manifest.yaml"), "m2");
  EXPECT_EQ(tmp.List("root/acme/web"), std::vector<std::string>{"1.0.0"});

  // A file where the directory goes stays.
  tmp.WriteFile("root/acme/web/2.0.0", "in the way");
  Error err = fs->PutAll(bg, "acme/web/2.0.0", second);
  // The message goes on with the random staging name, so only its start can be compared.
  EXPECT_TRUE(err.Message().starts_with("storage: commit: rename " + tmp.Join("root/acme/web/.put-"))) << err.Message();
  EXPECT_EQ(tmp.ReadFile("root/acme/web/2.0.0"), "in the way");
  // The failure came before the commit, so the staging directory was cleaned up.
  EXPECT_EQ(tmp.List("root/acme/web"), (std::vector<std::string>{"1.0.0", "2.0.0"}));

  struct Case {
    std::string prefix;
    std::vector<NamedObject> objects;
    std::string error;
  };
  const Case refused[] = {
      {"x", {{"", "a"}}, "storage: invalid key: \"\""},
      {"x", {{".", "a"}}, "storage: invalid key: \".\""},
      {"x", {{"..", "a"}}, "storage: invalid key: \"..\""},
      {"x", {{"a/b", "a"}}, "storage: invalid key: \"a/b\""},
      {"x", {{std::string("a\0b", 3), "a"}}, "storage: invalid key: \"a\\x00b\""},
      {"x", {{".put-1", "a"}}, "storage: invalid key: \".put-1\""},
      {"x", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "storage: invalid key: \"a\""},
      {"../x", {{"a", "1"}}, "storage: invalid key: \"../x\" escapes root"},
  };
  // Names are checked first, then the prefix, and both before any directory is made. That is why
  // the root holds no "x" afterwards.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    Error e = fs->PutAll(bg, c.prefix, c.objects);
    EXPECT_TRUE(e.Is(ErrInvalidObjectKey));
    EXPECT_EQ(e.Message(), c.error);
  }
  EXPECT_EQ(tmp.List("root"), std::vector<std::string>{"acme"});
}

// Between any two steps of a PutAll, a reader (another process, or this
// one after a crash) finds the old objects or all the new ones; a step
// that fails leaves the old ones, or, once they are in place, the new.
TEST(Filesystem, PutAllStepByStep) {
  TempDir tmp;
  // A second Filesystem over the same root stands for the other process: the two share nothing but
  // the disk.
  auto reader = Open(tmp.Join("root"));
  // Keys and contents go into one string, so a mix of old and new objects would match neither
  // expected text. The keys come sorted, which keeps the text stable.
  auto contents = [&] {
    auto keys = reader->List(bg, "m");
    if (!keys.ok()) return keys.error().Message();
    std::string all;
    for (const std::string& key : *keys) all += key + "=" + GetText(*reader, key) + " ";
    return all;
  };
  const std::string old_objects = "m/1/a=old m/1/b=old ";
  const std::string new_objects = "m/1/a=new m/1/c=new ";
  const NamedObject before[] = {{"a", "old"}, {"b", "old"}};
  const NamedObject after[] = {{"a", "new"}, {"c", "new"}};

  std::vector<std::string> seen;
  std::string fail_at;
  // The hook runs inside PutAll and looks at the disk before it decides whether to fail. It refers
  // to seen and fail_at, which therefore must live as long as fs; an empty fail_at matches no
  // step.
  Filesystem fs(tmp.Join("root"), {.AfterStep = [&](std::string_view step) -> Error {
                  seen.push_back(std::string(step) + ": " + contents());
                  if (step == fail_at) return Error::New("broken after " + std::string(step));
                  return {};
                }});
  ASSERT_FALSE(fs.PutAll(bg, "m/1", before));
  // Drops the three entries of the put that only set the scene.
  seen.clear();
  ASSERT_FALSE(fs.PutAll(bg, "m/1", after));
  EXPECT_EQ(seen, (std::vector<std::string>{"staged: " + old_objects, "synced: " + old_objects,
                                            "committed: " + new_objects}));

  struct Case {
    std::string step;
    std::string left;
  };
  // After "committed" the old objects are already deleted, so there is no way back: the call
  // reports an error though the new ones are in place.
  const Case failures[] = {{"staged", old_objects}, {"synced", old_objects}, {"committed", new_objects}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.step);
    // The put that restores the old objects must run through, or the next case would start from
    // what the last one left.
    fail_at = "";
    ASSERT_FALSE(fs.PutAll(bg, "m/1", before));
    fail_at = c.step;
    EXPECT_EQ(fs.PutAll(bg, "m/1", after).Message(), "broken after " + c.step);
    EXPECT_EQ(contents(), c.left);
    // The hidden directory is gone in all three cases: the cleanup takes it before the commit, and
    // after the commit it is removed before the hook is called.
    EXPECT_EQ(tmp.List("root/m"), std::vector<std::string>{"1"});
  }
}

// A level lists its directories; its stamp stays while nothing in it
// changes, differs after any change, and is withheld while the change is
// too recent for the directory's times to tell it from the next one.
TEST(Filesystem, LevelsAndStamps) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  // A clock ahead of the file times: every change has settled by its time.
  Filesystem later(tmp.Join("root"), {.Now = [] { return timeutil::Time::NowUTC().Add(std::chrono::seconds(10)); }});
  // Of these, ".put-0123" is hidden and y lies one level too deep, so neither may appear among the
  // names.
  for (const char* dir : {"m/2.0.0", "m/1.0.0", "m/.put-0123", "m/x/y"}) tmp.MakeDir("root/" + std::string(dir));
  tmp.WriteFile("root/m/file", "x");
  // The link leads to a directory but is none itself, so it is no level.
  ASSERT_EQ(::symlink("1.0.0", tmp.Join("root/m/link").c_str()), 0);

  auto levels = fs->ListLevels(bg, "m");
  ASSERT_TRUE(levels.ok()) << levels.error().Message();
  EXPECT_EQ(levels->Names, (std::vector<std::string>{"1.0.0", "2.0.0", "x"}));
  EXPECT_EQ(levels->Stamp, "");  // just changed
  EXPECT_EQ(Stamp(*fs, "m"), "");

  Backdate(tmp.Join("root/m"));
  levels = fs->ListLevels(bg, "m");
  ASSERT_TRUE(levels.ok());
  EXPECT_NE(levels->Stamp, "");
  // Both methods use stampOf, so a stamp kept from a listing can later be compared with a fresh
  // one without listing again.
  EXPECT_EQ(Stamp(*fs, "m"), levels->Stamp);
  // The clock only decides whether a stamp is given; it is no part of the text.
  EXPECT_EQ(Stamp(later, "m"), levels->Stamp);
  // Below the level changes nothing of it.
  tmp.MakeDir("root/m/1.0.0/sub");
  tmp.WriteFile("root/m/2.0.0/info.json", "{}");
  // A directory's times change with its own entries, not with those further down. Watching a whole
  // tree takes a stamp for each level.
  EXPECT_EQ(Stamp(*fs, "m"), levels->Stamp);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The order matters: the second change removes the directory the first one added.
  const Case changes[] = {
      {"directory added", [&] { tmp.MakeDir("root/m/3.0.0"); }},
      {"directory removed", [&] { ASSERT_EQ(::rmdir(tmp.Join("root/m/3.0.0").c_str()), 0); }},
      {"file added", [&] { tmp.WriteFile("root/m/other", "y"); }},
      {"directory replaced",
       [&] {
         tmp.MakeDir("root/m/.put-new");
         // This is how PutAll replaces a version that has content. The visible names stay the
         // same, so only the stamp can tell that something changed.
         ASSERT_EQ(::renameat2(AT_FDCWD, tmp.Join("root/m/.put-new").c_str(), AT_FDCWD,
                               tmp.Join("root/m/1.0.0").c_str(), RENAME_EXCHANGE),
                   0);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // The modification time jumps from a minute ago to the present with the change, so the two
    // stamps differ even when the file system's clock advances in coarse steps.
    Backdate(tmp.Join("root/m"));
    std::string before = Stamp(later, "m");
    ASSERT_NE(before, "");
    c.change();
    // By the real clock the change is less than two seconds old; the clock ten seconds ahead sees
    // the same directory as settled.
    EXPECT_EQ(Stamp(*fs, "m"), "");
    std::string after = Stamp(later, "m");
    EXPECT_NE(after, "");
    EXPECT_NE(after, before);
  }

  // A time ahead of the clock is no settled one.
  Backdate(tmp.Join("root/m"), -std::chrono::seconds(3600));
  // The age comes out as about -3600 seconds, which is below the two-second limit like any recent
  // change.
  EXPECT_EQ(Stamp(*fs, "m"), "");
  // Nothing there, or no directory: no levels and no stamp.
  for (const char* prefix : {"missing", "m/file", "m/link"}) {
    SCOPED_TRACE(prefix);
    auto none = fs->ListLevels(bg, prefix);
    ASSERT_TRUE(none.ok()) << none.error().Message();
    EXPECT_TRUE(none->Names.empty());
    EXPECT_EQ(none->Stamp, "");
    // The link has no stamp because stampOf looks at the link itself with lstat.
    EXPECT_EQ(Stamp(*fs, prefix), "");
  }
  // The empty prefix means the root and skips Resolve, which would refuse it as a key.
  auto root = fs->ListLevels(bg, "");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Names, std::vector<std::string>{"m"});
  EXPECT_TRUE(fs->ListLevels(bg, "../up").error().Is(ErrInvalidObjectKey));
  EXPECT_TRUE(fs->Stamp(bg, "../up").error().Is(ErrInvalidObjectKey));
}

TEST(Filesystem, ListIsSortedRecursiveAndHidesTemporaryFiles) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  auto empty = fs->List(bg, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Put accepts a last name that begins with ".put-", which PutAll refuses; the object is written
  // and then stays out of every listing.
  for (const char* key : {"a/c", "a/b/x", "b/y", "a/b/.put-123abc", "ab"}) ASSERT_FALSE(PutText(*fs, key, key));
  tmp.WriteFile("root/a/.put-leftover", "half");
  // The walk drops the hidden directory before going into it, so the ordinary name inside does not
  // appear either.
  tmp.WriteFile("root/a/.put-0123abcd/manifest.yaml", "a directory of objects never put in place");
  // Following this link would bring system files into the keys; the walk takes only directories
  // and regular files.
  ASSERT_EQ(::symlink("/etc", tmp.Join("root/a/link").c_str()), 0);

  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // "a/" is cleaned to "a", so its keys get no double slash, and a prefix that is itself an object
  // lists just that object. In the full list "a/c" comes before "ab" because "/" sorts below the
  // letters.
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
  // The working directory is put back before the result is checked, so a failed check does not
  // leave later tests in a temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  // The root was resolved when the storage was made, so moving away since then does not change it.
  EXPECT_EQ((*fs)->Root(), tmp.Join("data/registry"));
  EXPECT_EQ(ModeOf(tmp.Join("data/registry")), 0750u & ~0022u);

  auto empty = NewFilesystem("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrInvalidObjectKey));
  EXPECT_EQ(empty.error().Message(), "storage: invalid key: empty root");

  tmp.WriteFile("file", "x");
  auto blocked = NewFilesystem(tmp.Join("file/sub"));
  ASSERT_FALSE(blocked.ok());
  // The message names "file" and not "file/sub": creation stops at the first parent that is no
  // directory.
  EXPECT_EQ(blocked.error().Message(), "storage: create root: mkdir " + tmp.Join("file") + ": not a directory");
}

TEST(Filesystem, HealthOfADirectoryAndOfAFile) {
  TempDir tmp;
  auto fs = Open(tmp.Join("root"));
  EXPECT_FALSE(fs->Health(bg));
  EXPECT_TRUE(tmp.List("root").empty());  // the probe file is gone again

  // rmdir takes only an empty directory. The storage remembers the root as a path, so the next
  // Health call sees whatever stands there now.
  ASSERT_EQ(::rmdir(tmp.Join("root").c_str()), 0);
  tmp.WriteFile("root", "now a file");
  EXPECT_EQ(fs->Health(bg).Message(), "storage: health: root " + tmp.Join("root") + " is not a directory");

  ASSERT_EQ(::unlink(tmp.Join("root").c_str()), 0);
  // A root that has vanished is reported and not made again; only NewFilesystem creates it.
  EXPECT_EQ(fs->Health(bg).Message(), "storage: health: stat " + tmp.Join("root") + ": no such file or directory");
}

// Root ignores permission bits, so the read-only root is a read-only mount
// in a private mount namespace.
TEST(Filesystem, HealthOfAReadOnlyRoot) {
  ZELTRA_NETNS_TEST();
  TempDir tmp;
  std::string root = tmp.MakeDir("root");
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
  // Opening succeeds on the read-only mount because the root already exists and nothing has to be
  // written. Only the probe file in Health brings the problem out.
  auto fs = Open(root);
  Error err = fs->Health(bg);
  EXPECT_EQ(err.Message(), "storage: health: not writable: open " + root + "/.health: read-only file system");
  // True means that the put failed.
  EXPECT_TRUE(PutText(*fs, "a/b", "x"));
  // The storage keeps no descriptor open between calls, so nothing of it holds the mount busy.
  ASSERT_EQ(::umount(root.c_str()), 0);
}

}  // namespace
}  // namespace zeltra::registry::storage
