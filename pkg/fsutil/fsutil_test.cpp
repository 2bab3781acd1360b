/*
 * Exercises the file-system layer against real files, links, FIFOs and descriptors, checking
 * results, exact error texts and what is left in the directory afterwards. Each test that touches
 * the disk works in its own TempDir, so its directory listings hold just what that test made.
 * Failures are checked through the message, the error number and, for atomic writes, the
 * AtomicWriteError payload that names the failed step and the temporary path. Two tests change
 * process-wide state (the umask, the file-size limit with its signal) and put it back before they
 * go on, because later tests share the process.
 */
#include "pkg/fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fsutil/atomic_file.h"
#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::TempDir;

// Uses lstat, so a link left in place of the file would show its own bits rather than its
// target's. On failure it returns 07777, a value none of the tests expects, so a missing file
// fails the comparison instead of passing by chance.
mode_t PermOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// umask(2) sets the new mask and returns the previous one, which the destructor puts back even
// when a failed ASSERT leaves the scope early. The mask belongs to the whole process, not to a
// thread.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ErrnoTextTest, LowerCaseSystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(ENOEXEC), "exec format error");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  Error e = NewPathError("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsPermission(e));
  // A two-path error carries both names in old, new order, with the same lower-case reason at the
  // end.
  EXPECT_EQ(NewLinkError("rename", "/a", "/b", EXDEV).Message(), "rename /a /b: invalid cross-device link");
  EXPECT_TRUE(IsExist(NewPathError("mkdir", "/d", EEXIST)));
}

TEST(WriteAllTest, WholeDataOrANamedError) {
  // More than a pipe holds, so the writes go through in pieces.
  std::string data;
  // The letters repeat every 23 bytes, which does not divide the block sizes in play. A lost or
  // doubled block of 4096 bytes would shift what follows by 4096 % 23 = 2 letters, so the
  // comparison at the end catches it.
  for (int i = 0; i < (1 << 20); ++i) data += static_cast<char>('a' + i % 23);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  // The reader has to run alongside the write: with nobody draining the pipe, WriteAll would block
  // as soon as the pipe was full. The small buffer makes it drain in many steps.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Error err = WriteAll(p[1], data, "pipe");
  ::close(p[1]);
  // The join returns only because the write end was closed first: that is what gives the reader
  // its end of file. It also has to come before `got` is looked at, since the thread appends to it
  // without a lock.
  reader.join();
  ::close(p[0]);
  // An Error tests true when it holds a failure, so EXPECT_FALSE on one means success throughout
  // these tests.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, data);

  TempDir tmp;
  std::string path = tmp.WriteFile("ro", "");
  // A descriptor open for reading only makes write(2) fail with EBADF at once, for root as well,
  // which a permission check on the path would not.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  err = WriteAll(fd, "x", "ro");
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write ro: bad file descriptor");
  EXPECT_EQ(ErrnoOf(err), EBADF);
}

TEST(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
  TempDir tmp;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A plain create would lose bits here: 0644 under umask 077 gives 0600, and 0755 gives 0700. The
  // passes share one target, so the later ones also show that the mode given replaces that of the
  // existing file.
  const Case cases[] = {{077, 0644}, {0, 0600}, {022, 0640}, {077, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedUmask um(c.umask);
    std::string p = tmp.Join("f");
    ASSERT_TRUE(WriteFileAtomic(p, "data", c.mode).ok());
    EXPECT_EQ(PermOf(p), c.mode);
    EXPECT_EQ(tmp.ReadFile("f"), "data");
  }
  // No temporary sibling is left behind.
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicTest, ReplacesExistingContent) {
  TempDir tmp;
  std::string p = tmp.WriteFile("conf", "old content that is longer\n", 0644);
  // The new text is shorter than the old one, so writing over the file in place without truncating
  // it would leave a visible tail. The empty write below is the extreme case: no bytes, yet the
  // content is still replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "new\n", 0644, {.temp_suffix = ".zeltrane.tmp"}).ok());
  EXPECT_EQ(tmp.ReadFile("conf"), "new\n");
  ASSERT_TRUE(WriteFileAtomic(p, "", 0644).ok());
  EXPECT_EQ(tmp.ReadFile("conf"), "");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"conf"});
}

TEST(WriteFileAtomicTest, ReadersSeeOldOrNewNeverPartial) {
  TempDir tmp;
  const std::string p = tmp.Join("data");
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  // The target must exist before the reader starts, because a failed read counts as bad. Leaving
  // out fsync keeps the 200 replacements below quick and does not alter what a concurrent reader
  // sees.
  ASSERT_TRUE(WriteFileAtomic(p, a, 0644, {.fsync = false}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = ReadFile(p);
      // Comparing with both whole strings catches a short file as well as a mix of the two
      // letters. A read that straddles a rename still gets one full version, since its open
      // descriptor stays on the old file.
      if (!r.ok() || !(*r == a || *r == b)) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Starts with b (i = 0) because a is already in place, so each rename really changes the
    // content.
    ASSERT_TRUE(WriteFileAtomic(p, i % 2 ? a : b, 0644, {.fsync = false}).ok());
  }
  // Let the reader overlap at least a few writes before stopping it.
  while (reads.load() < 20) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WriteFileAtomicTest, KeepsExistingModeWhenAsked) {
  TempDir tmp;
  std::string existing = tmp.WriteFile("keys", "k", 0600);
  // 0600 on the target wins over the 0644 passed in, so replacing a private file does not open it
  // to others.
  ASSERT_TRUE(WriteFileAtomic(existing, "k2", 0644, {.keep_existing_mode = true}).ok());
  EXPECT_EQ(PermOf(existing), 0600u);
  EXPECT_EQ(tmp.ReadFile("keys"), "k2");

  std::string fresh = tmp.Join("fresh");
  // With no target to copy from, the option has no effect and the mode given applies.
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", 0644, {.keep_existing_mode = true}).ok());
  EXPECT_EQ(PermOf(fresh), 0644u);

  // Without the option the given mode wins.
  ASSERT_TRUE(WriteFileAtomic(existing, "k3", 0640).ok());
  EXPECT_EQ(PermOf(existing), 0640u);
}

TEST(WriteFileAtomicTest, TemporaryNames) {
  TempDir tmp;
  std::string target = tmp.MakeDir("target");  // a directory: the rename fails
  struct Case {
    AtomicOptions opts;
    std::string prefix;
    std::string suffix;
    size_t random_len;
  };
  // One row for each way to name the sibling: default with a suffix, plain default, a pattern
  // whose "*" becomes the random digits, and a fixed name. The fixed name has no random part,
  // hence length 0.
  const Case cases[] = {
      {{.temp_suffix = ".zeltrane.tmp"}, ".target.", ".zeltrane.tmp", 16},
      {{}, ".target.", "", 16},
      {{.temp_name = ".target.tmp.*"}, ".target.tmp.", "", 16},
      {{.temp_name = "target.zeltra.tmp"}, "target.zeltra.tmp", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + "..." + c.suffix);
    // The rename is the step made to fail because by then the temporary file has been created and
    // written, so the error carries its full name and the clean-up has something to remove.
    Error err = WriteFileAtomic(target, "x", 0644, c.opts);
    ASSERT_TRUE(err);
    const AtomicWriteError* aw = err.As<AtomicWriteError>();
    ASSERT_NE(aw, nullptr);
    EXPECT_EQ(aw->step, AtomicStep::Rename);
    std::string name = aw->temp_path.substr(tmp.path().size() + 1);
    // For the first row this is 8 + 16 + 13 = 37 characters. Checking the length first, and
    // stopping if it is wrong, keeps the substr calls below within the name.
    ASSERT_EQ(name.size(), c.prefix.size() + c.random_len + c.suffix.size()) << name;
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
    // For the fixed name this is an empty string, in which find_first_not_of finds nothing, so the
    // check below holds for that row too.
    std::string random = name.substr(c.prefix.size(), c.random_len);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << random;
    EXPECT_EQ(err.Message(), "rename " + aw->temp_path + " " + target + ": is a directory");
    EXPECT_EQ(ErrnoOf(err), EISDIR);
    // The temporary file went with the failure.
    EXPECT_EQ(tmp.List(), std::vector<std::string>{"target"});
  }
}

TEST(WriteFileAtomicTest, MissingDirectory) {
  TempDir tmp;
  std::string p = tmp.Join("no/such/file");
  Error err = WriteFileAtomic(p, "x", 0644);
  ASSERT_TRUE(err);
  const AtomicWriteError* aw = err.As<AtomicWriteError>();
  ASSERT_NE(aw, nullptr);
  EXPECT_EQ(aw->step, AtomicStep::Create);
  // rfind with start position 0 can match only at the very beginning, so this asks whether the
  // path starts with the prefix. The random digits after it cannot be predicted, and the message
  // check takes them from the payload.
  EXPECT_EQ(aw->temp_path.rfind(tmp.Join("no/such/.file."), 0), 0u) << aw->temp_path;
  EXPECT_EQ(err.Message(), "open " + aw->temp_path + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
}

TEST(WriteFileAtomicTest, WriteFailureRemovesTemporary) {
  TempDir tmp;
  std::string p = tmp.WriteFile("big", "old", 0644);
  // A file-size limit makes the write itself fail (EFBIG) without needing a
  // full disk.
  struct sigaction ign {}, old_sa {};
  // Going over the limit raises SIGXFSZ, whose default action ends the process. Once it is
  // ignored, write(2) returns EFBIG instead.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit old_lim;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct rlimit lim = old_lim;
  // Only the soft limit is lowered, so the process may raise it again afterwards without
  // privilege. Of the 4096 bytes, the first 1024 fit and the write after that fails, which leaves
  // a partly filled temporary file to clean up.
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The limit and the signal action are restored right after this call and before any assertion on
  // its result, so a failing check cannot leave the rest of the run with a 1024-byte file limit.
  Error err = WriteFileAtomic(p, std::string(4096, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);

  ASSERT_TRUE(err);
  const AtomicWriteError* aw = err.As<AtomicWriteError>();
  ASSERT_NE(aw, nullptr);
  EXPECT_EQ(aw->step, AtomicStep::Write);
  EXPECT_EQ(err.Message(), "write " + aw->temp_path + ": file too large");
  // The outer error adds no words of its own: its text is that of the cause.
  EXPECT_EQ(aw->cause.Message(), err.Message());
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"big"});
  EXPECT_EQ(tmp.ReadFile("big"), "old");
}

TEST(WriteFileAtomicTest, LinkAtFixedTemporaryNameIsRefused) {
  TempDir tmp;
  std::string victim = tmp.WriteFile("victim", "precious", 0600);
  std::string target = tmp.Join("conf");
  ASSERT_EQ(::symlink(victim.c_str(), tmp.Join("conf.zeltrane.tmp").c_str()), 0);
  // A dangling link is refused just the same.
  ASSERT_EQ(::symlink(tmp.Join("nowhere").c_str(), tmp.Join("other.zeltrane.tmp").c_str()), 0);

  for (const std::string& name : {std::string("conf"), std::string("other")}) {
    SCOPED_TRACE(name);
    // The exclusive create fails with EEXIST on a link whether or not its target exists. Without
    // exclusivity, "conf" would overwrite the victim and "other" would create the file "nowhere".
    Error err = WriteFileAtomic(tmp.Join(name), "evil", 0644, {.temp_name = name + ".zeltrane.tmp"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "open " + tmp.Join(name + ".zeltrane.tmp") + ": file exists");
    EXPECT_FALSE(tmp.Exists(name));
  }
  // Content and mode are both checked, because a chmod through the link would do harm even if no
  // byte were written.
  EXPECT_EQ(tmp.ReadFile("victim"), "precious");
  EXPECT_EQ(PermOf(victim), 0600u);
  EXPECT_FALSE(tmp.Exists("nowhere"));
  // The links are not ours to remove.
  EXPECT_TRUE(tmp.Exists("conf.zeltrane.tmp"));
}

TEST(WriteFileAtomicTest, LeftoverFixedTemporaryIsReplaced) {
  TempDir tmp;
  // The leftover is longer than the new data (9 bytes against 5) and has wider permissions, so
  // reusing it as it stands would show in the content or in the mode.
  tmp.WriteFile("conf.zeltrane.tmp", "half-writ", 0666);
  std::string target = tmp.Join("conf");
  ASSERT_TRUE(WriteFileAtomic(target, "whole", 0600, {.temp_name = "conf.zeltrane.tmp"}).ok());
  EXPECT_EQ(tmp.ReadFile("conf"), "whole");
  EXPECT_EQ(PermOf(target), 0600u);
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"conf"});
}

TEST(WriteFileAtomicTest, OwnerIsSetWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir tmp;
  std::string p = tmp.Join("owned");
  // Numeric ids need no matching account. The owner is set together with the mode, and the mode
  // must still come out as exactly 0640.
  ASSERT_TRUE(WriteFileAtomic(p, "x", 0640, {.fsync_dir = true, .owner = Owner{65534, 65534}}).ok());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteFileAtomicTest, KeepsExistingOwnerWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir tmp;
  // Uses EXPECT rather than ASSERT because a failing ASSERT returns without a value, which a
  // lambda that returns a pair cannot do.
  auto owner_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_uid, st.st_gid);
  };
  std::string p = tmp.WriteFile("key", "old", 0600);
  // User and group differ on purpose, so mixing up the two would be noticed.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65533), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0644, {.keep_existing_mode = true, .keep_existing_owner = true}).ok());
  EXPECT_EQ(owner_of(p), std::make_pair(uid_t{65534}, gid_t{65533}));
  EXPECT_EQ(PermOf(p), 0600u);
  EXPECT_EQ(tmp.ReadFile("key"), "new");

  // The pieces writer keeps it too.
  auto f = AtomicFile::Create(p, 0644, {.keep_existing_owner = true});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE((*f)->Write("newer"));
  ASSERT_FALSE((*f)->Commit());
  EXPECT_EQ(owner_of(p), std::make_pair(uid_t{65534}, gid_t{65533}));

  // A new file belongs to whoever writes it; an explicit owner wins.
  std::string fresh = tmp.Join("fresh");
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", 0600, {.keep_existing_owner = true}).ok());
  EXPECT_EQ(owner_of(fresh), std::make_pair(::geteuid(), ::getegid()));
  // The target belongs to 65534:65533 at this point, so ending up with 0:0 shows that the explicit
  // owner was used and not the kept one.
  ASSERT_TRUE(WriteFileAtomic(p, "y", 0600, {.owner = Owner{0, 0}, .keep_existing_owner = true}).ok());
  EXPECT_EQ(owner_of(p), std::make_pair(uid_t{0}, gid_t{0}));
}

TEST(ReadFileTest, ContentLimitsAndErrors) {
  TempDir tmp;
  std::string p = tmp.WriteFile("f", "0123456789", 0644);
  auto whole = ReadFile(p);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
  EXPECT_TRUE(ReadFile(p, 10).ok());
  // The limit is inclusive: ten bytes pass with max_bytes 10 and fail with 9. The failure is an
  // error, never a cut-off string.
  auto big = ReadFile(p, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "read " + p + ": file too large");
  auto missing = ReadFile(tmp.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Whatever is not a regular file is refused before it is read: a FIFO
// with no writer would otherwise block the reader for good.
TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  std::string file = tmp.WriteFile("doc.yaml", "a: 1\n", 0644);
  std::string link = tmp.Join("link.yaml");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string fifo = tmp.Join("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string fifo_link = tmp.Join("fifo-link.yaml");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  // An empty `error` marks a path that must be read; otherwise `content` is not looked at.
  struct Case {
    std::string path;
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {file, "a: 1\n", ""},
      {link, "a: 1\n", ""},
      {fifo, "", "open " + fifo + ": not a regular file"},
      {fifo_link, "", "open " + fifo_link + ": not a regular file"},
      {tmp.path(), "", "open " + tmp.path() + ": not a regular file"},
      {"/dev/null", "", "open /dev/null: not a regular file"},
      {tmp.Join("none"), "", "open " + tmp.Join("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.content);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
    // The missing file is refused too, but as an ordinary open error: it must not match
    // ErrNotRegular, or callers could not tell "absent" from "wrong kind".
    EXPECT_EQ(errors::Is(r.error(), ErrNotRegular), c.error.find("not a regular") != std::string::npos) << c.path;
  }
  EXPECT_TRUE(IsNotExist(ReadRegularFile(tmp.Join("none")).error()));
  EXPECT_TRUE(ReadRegularFile(file, 5).ok());
  EXPECT_EQ(ReadRegularFile(file, 4).error().Message(), "read " + file + ": file too large");
}

TEST(StatTest, StatFollowsLstatDoesNot) {
  TempDir tmp;
  std::string f = tmp.WriteFile("f", "abc", 0640);
  std::string l = tmp.Join("l");
  ASSERT_EQ(::symlink(f.c_str(), l.c_str()), 0);
  // Type, permissions and size must all be those of the file behind the link: regular, 0640, 3
  // bytes.
  auto s = Stat(l);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->IsRegular());
  EXPECT_EQ(s->Perm(), 0640u);
  EXPECT_EQ(s->size, 3);
  auto ls = Lstat(l);
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(ls->IsSymlink());
  auto d = Stat(tmp.path());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->IsDir());
  auto missing = Lstat(tmp.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "lstat " + tmp.Join("none") + ": no such file or directory");
}

TEST(ResolveOutputTargetTest, RenameTargetsAndWhatIsWrittenInPlace) {
  TempDir tmp;
  // The temporary directory may itself lie behind a link. Paths reached by following links are
  // expected in resolved form under `real`, while a path that is no link is expected back just as
  // it was named.
  const std::string real = *RealPath(tmp.path());
  tmp.WriteFile("file", "x");
  tmp.MakeDir("dir");
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  // Relative link texts count from the directory that holds the link, not from the working
  // directory, so these also test that step of the resolution.
  ASSERT_EQ(::symlink("file", tmp.Join("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("to-file", tmp.Join("to-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir/new", tmp.Join("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", tmp.Join("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", tmp.Join("to-null").c_str()), 0);
  // A link to itself never resolves. The expected answer is the named path with in_place unset,
  // which leaves the write to report the problem.
  ASSERT_EQ(::symlink("loop", tmp.Join("loop").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/stdout", tmp.Join("to-stdout").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
    bool in_place;
  };
  for (const Case& c : std::vector<Case>{
           {tmp.Join("file"), tmp.Join("file"), false},
           {tmp.Join("new"), tmp.Join("new"), false},
           {tmp.Join("dir"), tmp.Join("dir"), false},
           {tmp.Join("no-dir/new"), tmp.Join("no-dir/new"), false},
           {tmp.Join("to-file"), real + "/file", false},
           {tmp.Join("to-to-file"), real + "/file", false},
           {tmp.Join("dangling"), real + "/dir/new", false},
           {tmp.Join("loop"), tmp.Join("loop"), false},
           {tmp.Join("fifo"), tmp.Join("fifo"), true},
           {tmp.Join("to-fifo"), tmp.Join("to-fifo"), true},
           {tmp.Join("to-null"), tmp.Join("to-null"), true},
           {tmp.Join("to-stdout"), tmp.Join("to-stdout"), true},
           {"/dev/null", "/dev/null", true},
           {"/dev/stdout", "/dev/stdout", true},
           {"/dev/fd/1", "/dev/fd/1", true},
       }) {
    SCOPED_TRACE(c.path);
    // When writing in place, the path stays the one named, even for a link such as to-fifo. The
    // stdout cases hold whatever stdout is during the run, since the way there through /proc is
    // enough to decide.
    OutputTarget t = ResolveOutputTarget(c.path);
    EXPECT_EQ(t.path, c.want);
    EXPECT_EQ(t.in_place, c.in_place);
  }
}

TEST(MkdirAllTest, CreatesMissingParentsAndAcceptsExistingDirectories) {
  TempDir tmp;
  std::string link = tmp.Join("link");
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), link.c_str()), 0);
  // The order matters: the second entry repeats the first to meet an existing directory, and the
  // last one creates its directory through the link.
  const std::string cases[] = {
      tmp.Join("a/b/c"),
      tmp.Join("a/b/c"),  // again: already there
      tmp.Join("d//e///"),
      tmp.path(),
      link,  // a link to a directory counts as one
      tmp.Join("link/sub"),
  };
  for (const auto& dir : cases) {
    EXPECT_FALSE(MkdirAll(dir, 0700)) << dir;
    auto st = Stat(dir);
    ASSERT_TRUE(st.ok()) << dir;
    EXPECT_TRUE(st->IsDir()) << dir;
  }
  // The parent made on the way must have the owner bits asked for as well, not just the last
  // directory. The mask leaves the group and other bits out of the comparison.
  EXPECT_EQ(Stat(tmp.Join("a/b"))->Perm() & 0700, 0700u);
  // Created as link/sub, the directory must be found in the directory the link points to.
  EXPECT_TRUE(Stat(tmp.Join("real/sub")).ok());
}

TEST(MkdirAllTest, SomethingElseInTheWayFails) {
  TempDir tmp;
  std::string file = tmp.WriteFile("f", "x", 0644);
  // Both messages name the file that is in the way, even when the path asked for lies below it.
  struct Case {
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {file, "mkdir " + file + ": not a directory"},
      {tmp.Join("f/below"), "mkdir " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    Error err = MkdirAll(c.dir, 0755);
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  }
  // A dangling link is neither a directory nor replaced.
  std::string dangling = tmp.Join("dangling");
  ASSERT_EQ(::symlink(tmp.Join("nowhere").c_str(), dangling.c_str()), 0);
  // The link leads to no directory, yet its name is taken, so the reason is "file exists" rather
  // than "not a directory".
  Error err = MkdirAll(dangling, 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dangling + ": file exists");
  EXPECT_TRUE(Lstat(dangling)->IsSymlink());
}

TEST(ReadDirTest, SortedEntriesWithTheirOwnTypes) {
  TempDir tmp;
  tmp.MakeDir("d");
  tmp.WriteFile("d/b.txt", "b");
  tmp.WriteFile("d/B.txt", "B");
  tmp.MakeDir("d/sub");
  tmp.WriteFile("d/.hidden", "");
  ASSERT_EQ(::symlink("sub", tmp.Join("d/link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", tmp.Join("d/dangling").c_str()), 0);
  auto entries = ReadDir(tmp.Join("d"));
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Byte order puts "." (0x2E) before "B" (0x42) before "b" (0x62), where a locale's order could
  // mix the cases. The indexes used below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.txt", "b.txt", "dangling", "link", "sub"}));
  EXPECT_TRUE((*entries)[1].IsRegular());
  EXPECT_TRUE((*entries)[3].IsSymlink());
  EXPECT_TRUE((*entries)[4].IsSymlink());
  // The link points to a real directory but is still reported as a link, so a caller that descends
  // by IsDir does not leave the tree through it.
  EXPECT_FALSE((*entries)[4].IsDir());
  EXPECT_TRUE((*entries)[5].IsDir());

  auto empty = ReadDir(tmp.Join("d/sub"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto missing = ReadDir(tmp.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A path that is no directory fails at the open step, so the text starts with "open" and not
  // "readdir".
  auto file = ReadDir(tmp.Join("d/b.txt"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "open " + tmp.Join("d/b.txt") + ": not a directory");
}

TEST(ReadDirTest, NamePrefixKeepsOnlyTheNamesThatBeginWithIt) {
  TempDir tmp;
  tmp.WriteFile("d/zeltra-b", "");
  tmp.WriteFile("d/zeltra-a", "");
  tmp.WriteFile("d/zeltra", "");
  tmp.WriteFile("d/other-zeltra-c", "");
  tmp.MakeDir("d/zeltra-dir");
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The prefix counts only at the start of a name, which rules out "other-zeltra-c". A name equal
  // to the prefix matches ("zeltra"), one shorter than it does not, and the empty prefix keeps all
  // the names.
  const Case cases[] = {
      {"zeltra-", {"zeltra-a", "zeltra-b", "zeltra-dir"}},
      {"zeltra", {"zeltra", "zeltra-a", "zeltra-b", "zeltra-dir"}},
      {"none-", {}},
      {"", {"other-zeltra-c", "zeltra", "zeltra-a", "zeltra-b", "zeltra-dir"}},
  };
  for (const Case& c : cases) {
    auto entries = ReadDir(tmp.Join("d"), c.prefix);
    ASSERT_TRUE(entries.ok()) << entries.error().Message();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, c.want) << c.prefix;
  }
  auto dir = ReadDir(tmp.Join("d"), "zeltra-d");
  ASSERT_TRUE(dir.ok() && dir->size() == 1);
  EXPECT_TRUE((*dir)[0].IsDir());
}

TEST(RemoveTreeTest, RemovesWithoutFollowingLinks) {
  TempDir tmp;
  std::string keep = tmp.WriteFile("outside/keep", "k", 0644);
  std::string root = tmp.Join("tree");
  tmp.WriteFile("tree/a/b/f", "x", 0644);
  tmp.WriteFile("tree/g", "y", 0600);
  // Both links inside the tree lead outside it, one to a directory and one to a file. Following
  // either would destroy `keep`, which is checked after the removal.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(keep.c_str(), tmp.Join("tree/flink").c_str()), 0);
  EXPECT_FALSE(RemoveTree(root));
  EXPECT_TRUE(IsNotExist(Lstat(root).error()));
  EXPECT_TRUE(Stat(keep).ok());

  // A link given directly is removed, not what it names; a file likewise.
  std::string link = tmp.Join("dirlink");
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), link.c_str()), 0);
  EXPECT_FALSE(RemoveTree(link));
  EXPECT_TRUE(IsNotExist(Lstat(link).error()));
  EXPECT_TRUE(Stat(keep).ok());
  // Has to come last among the uses of `keep`, since this time the file itself is removed.
  EXPECT_FALSE(RemoveTree(keep));
  EXPECT_TRUE(IsNotExist(Lstat(keep).error()));

  // Nothing there is success.
  EXPECT_FALSE(RemoveTree(tmp.Join("none")));
}

TEST(RemoveTreeTest, ErrorsNameThePathAndStep) {
  TempDir tmp;
  std::string file = tmp.WriteFile("f", "x", 0644);
  // A path below a regular file gives ENOTDIR, not ENOENT, so it does not pass as "already gone".
  // The path appears twice in the message: once for the whole removal, once for the step that
  // failed.
  Error err = RemoveTree(file + "/below");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + file + "/below: lstat " + file + "/below: not a directory");
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
}

}  // namespace
}  // namespace zeltra::fsutil
