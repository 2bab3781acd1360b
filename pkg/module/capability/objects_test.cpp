// The capability objects against stand-in hosts, the file system of a
// temporary directory and HTTP servers on 127.0.0.1.
#include "pkg/module/capability/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/fsutil/fsutil.h"
#include "pkg/module/capability/osfs.h"
#include "pkg/strutil/strutil.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::capability {
namespace {

using namespace std::chrono_literals;
using manifest::CapabilityConfig;
using ::testing::ElementsAre;

// A file-system host that resolves nothing: the path as given is where
// the file is. Files live in a map.
class MapFS final : public FSHost {
 public:
  Result<std::string> Resolve(const std::string& path, bool) override { return path; }
  Result<std::string> ReadFile(const std::string& path) override {
    // Counted so that a test can prove a refusal happened without any read.
    ++reads;
    auto it = files.find(path);
    if (it == files.end()) return fsutil::NewPathError("open", path, ENOENT);
    return it->second;
  }
  Result<int64_t> Stat(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return fsutil::NewPathError("stat", path, ENOENT);
    return static_cast<int64_t>(it->second.size());
  }
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    files[path] = std::string(data);
    perms[path] = perm;
    return {};
  }
  std::map<std::string, std::string> files;
  std::map<std::string, uint32_t> perms;
  int reads = 0;
};

TEST(PathScope, DenyBeforeAllowOnTheCleanedPath) {
  auto s = PathScope::New({"/data/**", "/srv/*"}, {"/data/secret/*"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct Case {
    const char* path;
    const char* error;  // empty: allowed
  } cases[] = {
      {"/data/a/b.txt", ""},
      {"/data//a/./b.txt", ""},
      {"/data/secret/x", "capability: path outside allowed scope: \"/data/secret/x\" (denied)"},
      {"/data/x/../secret/y", "capability: path outside allowed scope: \"/data/x/../secret/y\" (denied)"},
      {"/data/../etc/passwd", "capability: path outside allowed scope: \"/data/../etc/passwd\""},
      {"data/x", "capability: path outside allowed scope: \"data/x\""},
      {"/srv/a", ""},
      {"/srv/a/b", "capability: path outside allowed scope: \"/srv/a/b\""},
  };
  for (const Case& c : cases) {
    Error err = s->Check(c.path);
    // An empty expected text marks an allowed path, for which Check must return no error.
    if (*c.error == 0) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(err.Is(ErrPathOutsideScope));
    }
  }
  // A scope without patterns allows nothing; missing settings do not mean unrestricted access.
  auto none = PathScope::New({}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Check("/anything").Is(ErrPathOutsideScope));

  // The allow pattern is fine, so the error must come from the second list and carry the word
  // "deny-path". The range z-a runs backwards, which the glob compiler rejects.
  auto bad = PathScope::New({"/ok/*"}, {"/x/[z-a]"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "capability: invalid deny-path glob \"/x/[z-a]\": invalid character range z-a");
}

TEST(FileSystem, ScopeSizeAndMissingHost) {
  auto fs = std::make_shared<MapFS>();
  // The two sizes sit on either side of the limit: "1KB" is 1024 bytes, so 1024 passes and 1025
  // does not.
  fs->files["/data/small"] = std::string(1024, 'a');
  fs->files["/data/big"] = std::string(1025, 'b');
  CapabilityConfig cfg{.Paths = {"/data/**"}, .DeniedPaths = {"/data/secret/*"}, .MaxFileSize = "1KB"};
  auto r = FSRead::New(fs, cfg);
  ASSERT_TRUE(r.ok());
  auto small = (*r)->Read("/data/small");
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(small->size(), 1024u);
  // Taken after the successful read, so any later increase could only come from the refused one.
  int reads = fs->reads;
  auto big = (*r)->Read("/data/big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "capability: size limit exceeded: 1025 > 1024");
  EXPECT_TRUE(big.error().Is(ErrSizeLimitExceeded));
  EXPECT_EQ(fs->reads, reads) << "the size is checked before the file is read";
  EXPECT_TRUE((*r)->Read("/etc/passwd").error().Is(ErrPathOutsideScope));

  // A bare number is a count of bytes: four characters just fit, five are refused.
  auto w = FSWrite::New(fs, {.Paths = {"/out/*"}, .MaxFileSize = "4"});
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write("/out/f", "1234", 0600));
  EXPECT_EQ(fs->perms["/out/f"], 0600u);
  EXPECT_EQ((*w)->Write("/out/g", "12345", 0644).Message(), "capability: size limit exceeded: 5 > 4");
  // One byte is well within the limit, so only the extra directory level can cause this refusal:
  // "*" does not cross a "/".
  EXPECT_EQ((*w)->Write("/out/d/f", "1", 0644).Message(), "capability: path outside allowed scope: \"/out/d/f\"");

  // New accepts a null host; the error comes with the first call. The path used is in scope, which
  // leaves the missing host as the only reason to fail.
  auto nohost = FSRead::New(nullptr, cfg);
  ASSERT_TRUE(nohost.ok());
  auto nr = (*nohost)->Read("/data/small");
  EXPECT_EQ(nr.error().Message(), "fs.read: capability: host backend not wired");
  EXPECT_TRUE(nr.error().Is(ErrHostNotWired));
  auto nw = FSWrite::New(nullptr, cfg);
  ASSERT_TRUE(nw.ok());
  EXPECT_EQ((*nw)->Write("/data/x", "", 0644).Message(), "fs.write: capability: host backend not wired");

  // The parser's message is passed on behind the name of the setting, so the reader can tell which
  // one is wrong.
  auto badsize = FSRead::New(fs, {.MaxFileSize = "ten"});
  ASSERT_FALSE(badsize.ok());
  EXPECT_EQ(badsize.error().Message(), "fs.read max_file_size: size \"ten\": unrecognised unit or value");
}

// The real file system: links are followed before the scope is checked,
// and never followed when the file is opened.
class LinkedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. The patterns are built from
    // root and compared with resolved paths, so root has to be resolved as well or nothing would
    // match.
    auto real = fsutil::RealPath(tmp.path());
    ASSERT_TRUE(real.ok());
    root = *real;
    tmp.WriteFile("allowed/real.txt", "inside");
    tmp.WriteFile("allowed/private/key", "private");
    tmp.WriteFile("outside/secret.txt", "outside");
    // The links cover one case each: a file outside, a file inside, a denied file, a directory
    // outside, and a target outside that does not exist.
    Link(root + "/outside/secret.txt", "allowed/out.txt");
    Link(root + "/allowed/real.txt", "allowed/in.txt");
    Link(root + "/allowed/private/key", "allowed/alias");
    Link(root + "/outside", "allowed/outdir");
    Link(root + "/outside/new.txt", "allowed/dangling");
    // Both patterns cover private/key. It is the deny pattern that must win, also when the file is
    // reached through the alias link.
    cfg = {.Paths = {root + "/allowed/**"}, .DeniedPaths = {root + "/allowed/private/*"}};
  }
  void Link(const std::string& target, const std::string& rel) {
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(::symlink(target.c_str(), tmp.Join(rel).c_str()), 0) << rel;
  }

  testsupport::TempDir tmp;
  std::string root;
  CapabilityConfig cfg;
};

// Runs against the real file system host. The path allowed/alias passes the check on its text,
// resolves to allowed/private/key and is then denied. The path allowed/none is in scope, so its
// error is the host's own and not a scope refusal.
TEST_F(LinkedTree, ReadsFollowLinksOnlyWithinTheScope) {
  auto r = FSRead::New(NewOSFSHost(), cfg);
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string path;
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {root + "/allowed/real.txt", "inside", ""},
      {root + "/allowed/in.txt", "inside", ""},
      {root + "/allowed/out.txt", "", "capability: path outside allowed scope: \"" + root + "/allowed/out.txt\""},
      {root + "/allowed/outdir/secret.txt", "",
       "capability: path outside allowed scope: \"" + root + "/allowed/outdir/secret.txt\""},
      {root + "/allowed/alias", "", "capability: path outside allowed scope: \"" + root + "/allowed/alias\" (denied)"},
      {root + "/allowed/none", "", "open " + root + "/allowed/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = (*r)->Read(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      // The expected texts name the path that was asked for, never the target of the link.
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(LinkedTree, WritesNeverLeaveTheScope) {
  auto w = FSWrite::New(NewOSFSHost(), cfg);
  ASSERT_TRUE(w.ok());
  // The process umask cuts permission bits off new files, so the test fixes it at 022 to get known
  // results. The destructor restores it even when an ASSERT leaves the test early.
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask_for_this_test;
  EXPECT_FALSE((*w)->Write(root + "/allowed/new.txt", "n", 0644));
  EXPECT_FALSE((*w)->Write(root + "/allowed/private.txt", "p", 0600));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("allowed/new.txt").c_str(), &st), 0);
  // 0644 has no bits in common with the umask 022, so it arrives whole.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(tmp.Join("allowed/private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its bits.
  EXPECT_FALSE((*w)->Write(root + "/allowed/private.txt", "again", 0644));
  ASSERT_EQ(::stat(tmp.Join("allowed/private.txt").c_str(), &st), 0);
  // Still 0600 although the second write asked for 0644: the mode counts only when the file is
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.ReadFile("allowed/private.txt"), "again");

  // The file x.txt does not exist yet, so its directory is what gets resolved, and that leads out
  // of the scope.
  EXPECT_EQ((*w)->Write(root + "/allowed/outdir/x.txt", "x", 0644).Message(),
            "capability: path outside allowed scope: \"" + root + "/allowed/outdir/x.txt\"");
  EXPECT_EQ((*w)->Write(root + "/allowed/out.txt", "x", 0644).Message(),
            "capability: path outside allowed scope: \"" + root + "/allowed/out.txt\"");
  // A dangling link is where a file would be created: it is not followed.
  EXPECT_EQ((*w)->Write(root + "/allowed/dangling", "x", 0644).Message(),
            "open " + root + "/allowed/dangling: too many levels of symbolic links");
  // The refused writes must leave no trace either: no file created through a link, and the
  // existing one outside neither changed nor emptied.
  EXPECT_FALSE(tmp.Exists("outside/new.txt"));
  EXPECT_FALSE(tmp.Exists("outside/x.txt"));
  EXPECT_EQ(tmp.ReadFile("outside/secret.txt"), "outside");
}

// A hard link in the scope is the outside file itself under a second name:
// it is neither written nor emptied, whether the other name lies outside
// or inside. A file with one name is written as before.
TEST_F(LinkedTree, WritesThroughHardLinksAreRefused) {
  // Resolving a path cannot reveal a hard link, since it has no target to follow. Both scope
  // checks pass here, and the refusal has to come from the host when it opens the file.
  ASSERT_EQ(::link(tmp.Join("outside/secret.txt").c_str(), tmp.Join("allowed/hard.txt").c_str()), 0);
  tmp.WriteFile("allowed/twice.txt", "twice");
  ASSERT_EQ(::link(tmp.Join("allowed/twice.txt").c_str(), tmp.Join("allowed/twice2.txt").c_str()), 0);
  auto w = FSWrite::New(NewOSFSHost(), cfg);
  ASSERT_TRUE(w.ok());
  for (std::string name : {"hard.txt", "twice.txt"}) {
    Error err = (*w)->Write(root + "/allowed/" + name, "overwrite", 0644);
    EXPECT_EQ(err.Message(), "open " + root + "/allowed/" + name + ": file has more than one link");
    EXPECT_TRUE(err.Is(ErrMultiplyLinked)) << name;
  }
  // Checked in addition to the error, because opening with truncation would empty the file even if
  // no byte were written afterwards.
  EXPECT_EQ(tmp.ReadFile("outside/secret.txt"), "outside");
  EXPECT_EQ(tmp.ReadFile("allowed/twice.txt"), "twice");

  // With the second name gone the link count is back to one, so the same write now succeeds.
  ASSERT_EQ(::unlink(tmp.Join("allowed/twice2.txt").c_str()), 0);
  EXPECT_FALSE((*w)->Write(root + "/allowed/twice.txt", "once", 0644));
  EXPECT_EQ(tmp.ReadFile("allowed/twice.txt"), "once");
}

// A host that lets a test change the tree between the check and the open.
class RacingFS final : public FSHost {
 public:
  RacingFS(std::shared_ptr<FSHost> inner, std::function<void()> between)
      : inner_(std::move(inner)), between_(std::move(between)) {}
  // The inner host resolves first and the hook runs after it. The capability therefore approves
  // the old tree, while the later open meets the changed one.
  Result<std::string> Resolve(const std::string& path, bool create) override {
    auto r = inner_->Resolve(path, create);
    between_();
    return r;
  }
  Result<std::string> ReadFile(const std::string& path) override { return inner_->ReadFile(path); }
  Result<int64_t> Stat(const std::string& path) override { return inner_->Stat(path); }
  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    return inner_->WriteFile(path, data, perm);
  }

 private:
  std::shared_ptr<FSHost> inner_;
  std::function<void()> between_;
};

// Covers a swapped parent directory when reading and a swapped file when writing. Each RacingFS
// serves a single call, because its hook changes the tree and could not do so a second time.
TEST_F(LinkedTree, ALinkSwappedInAfterTheCheckIsRefused) {
  tmp.WriteFile("allowed/sub/f.txt", "checked");
  auto swap = [&] {
    // The directory is moved away and a link to the outside takes its name, so the approved path
    // now leads elsewhere.
    ASSERT_EQ(::rename(tmp.Join("allowed/sub").c_str(), tmp.Join("allowed/sub.old").c_str()), 0);
    Link(root + "/outside", "allowed/sub");
  };
  auto r = FSRead::New(std::make_shared<RacingFS>(NewOSFSHost(), swap), cfg);
  ASSERT_TRUE(r.ok());
  auto got = (*r)->Read(root + "/allowed/sub/f.txt");
  ASSERT_FALSE(got.ok());
  // The outside directory has no f.txt, so following the link would give "no such file". The text
  // about symbolic links shows that the open stopped at the link itself.
  EXPECT_EQ(got.error().Message(), "open " + root + "/allowed/sub/f.txt: too many levels of symbolic links");

  tmp.WriteFile("allowed/w/f.txt", "old");
  auto swap_file = [&] {
    // This time the last part of the path is replaced, not a directory above it.
    ASSERT_EQ(::unlink(tmp.Join("allowed/w/f.txt").c_str()), 0);
    Link(root + "/outside/secret.txt", "allowed/w/f.txt");
  };
  auto w = FSWrite::New(std::make_shared<RacingFS>(NewOSFSHost(), swap_file), cfg);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Write(root + "/allowed/w/f.txt", "overwrite", 0644).Message(),
            "open " + root + "/allowed/w/f.txt: too many levels of symbolic links");
  // The write must fail before it touches the link's target, so the file outside keeps its text.
  EXPECT_EQ(tmp.ReadFile("outside/secret.txt"), "outside");
}

// A FIFO or a device in the scope neither blocks a call nor feeds it
// without end, and the mode a script asks for carries permission bits only.
TEST_F(LinkedTree, OnlyRegularFilesAndPermissionBits) {
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a host that
  // opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo(tmp.Join("allowed/pipe").c_str(), 0600), 0);
  CapabilityConfig devices = cfg;
  // Puts the devices inside the scope on purpose, so that the refusal rests on the file type and
  // not on the path.
  devices.Paths.push_back("/dev/*");
  auto r = FSRead::New(NewOSFSHost(), devices);
  auto w = FSWrite::New(NewOSFSHost(), devices);
  ASSERT_TRUE(r.ok() && w.ok());
  // /dev/zero never reaches an end, and no size limit is configured here that could stop the
  // reading.
  for (const std::string& path : {root + "/allowed/pipe", std::string("/dev/zero")}) {
    auto got = (*r)->Read(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().Message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(got.error().Is(fsutil::ErrNotRegular));
  }
  // A plain open for writing would wait for a reader just as well, so the write side needs the
  // same check.
  Error err = (*w)->Write(root + "/allowed/pipe", "x", 0644);
  EXPECT_EQ(err.Message(), "open " + root + "/allowed/pipe: not a regular file");
  EXPECT_TRUE((*w)->Write("/dev/null", "x", 0644).Is(fsutil::ErrNotRegular));

  struct Umask {
    // With a umask of 0, no bit is lost to the process, and a missing one was dropped by the write
    // itself.
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } no_umask;
  struct Case {
    const char* name;
    uint32_t asked;
    // The asked mode without its first octal digit: 04755 becomes 0755, since 4, 2 and 1 in that
    // place are setuid, setgid and sticky.
    mode_t got;
  } cases[] = {{"setuid", 04755, 0755}, {"setgid", 02750, 0750}, {"sticky", 01777, 0777}, {"plain", 0640, 0640}};
  for (const Case& c : cases) {
    ASSERT_FALSE((*w)->Write(root + "/allowed/" + c.name, "x", c.asked)) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(tmp.Join(std::string("allowed/") + c.name).c_str(), &st), 0);
    // The mask 07777 keeps the special bits in view; with 0777 they would go unnoticed.
    EXPECT_EQ(st.st_mode & 07777, c.got) << c.name;
  }
}

TEST(KV, KeyCountLimit) {
  // The file size setting doubles as the limit on the number of keys, so "2" allows two.
  auto kv = KV::New({.MaxFileSize = "2"});
  ASSERT_TRUE(kv.ok());
  // An absent key gives the empty text with false, which tells it apart from a key stored with an
  // empty value.
  EXPECT_EQ((*kv)->Get("a"), std::make_pair(std::string(), false));
  EXPECT_FALSE((*kv)->Set("a", "1"));
  EXPECT_FALSE((*kv)->Set("b", "2"));
  Error third = (*kv)->Set("c", "3");
  EXPECT_EQ(third.Message(), "capability: size limit exceeded: kv key count 2");
  EXPECT_TRUE(third.Is(ErrSizeLimitExceeded));
  EXPECT_EQ((*kv)->Len(), 2u);
  // The store is full here, yet replacing a present key must work because the count does not grow.
  EXPECT_FALSE((*kv)->Set("a", "one"));
  EXPECT_EQ((*kv)->Get("a"), std::make_pair(std::string("one"), true));
  (*kv)->Delete("b");
  (*kv)->Delete("missing");
  // Deleting "b" made room for one key, while deleting "missing" changed nothing, so "c" fits and
  // the count is 2 again.
  EXPECT_FALSE((*kv)->Set("c", "3"));
  EXPECT_EQ((*kv)->Len(), 2u);
  auto unlimited = KV::New({});
  ASSERT_TRUE(unlimited.ok());
  // The default settings have no size text, which gives limit 0, and 0 is never compared with the
  // count.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE((*unlimited)->Set(std::to_string(i), "x"));
  EXPECT_EQ(KV::New({.MaxFileSize = "x"}).error().Message(), "kv max_keys: size \"x\": unrecognised unit or value");
}

TEST(RateLimit, BucketStartsFullAndRefills) {
  auto now = std::chrono::steady_clock::now();
  // The lambda holds now by reference, so the test moves time by changing the variable and never
  // has to sleep.
  auto clock = [&] { return now; };
  auto two = NewRateLimiter("2/s", clock);
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE((*two)->Allow());
  EXPECT_TRUE((*two)->Allow());
  EXPECT_FALSE((*two)->Allow());
  now += 250ms;
  // A quarter of a second at 2 per second is half a token, which is not enough.
  EXPECT_FALSE((*two)->Allow());
  now += 250ms;
  // The second quarter completes one whole token, which shows that the refused call did not throw
  // away the first half.
  EXPECT_TRUE((*two)->Allow());
  EXPECT_FALSE((*two)->Allow());
  now += 10s;  // never more than the capacity
  // Ten seconds would earn 20 tokens, but the bucket holds 2: two calls pass and the third fails.
  EXPECT_TRUE((*two)->Allow());
  EXPECT_TRUE((*two)->Allow());
  EXPECT_FALSE((*two)->Allow());

  // A count of 0 gives a capacity of 0, so even an hour of waiting adds nothing. A rate of zero
  // blocks all calls, unlike an empty text, which lifts the limit.
  auto zero = NewRateLimiter("0/m", clock);
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE((*zero)->Allow());
  now += 1h;
  EXPECT_FALSE((*zero)->Allow());
  auto none = NewRateLimiter("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

class RecordingLogger final : public Logger {
 public:
  void Log(const std::string& level, const std::string& message,
           const std::map<std::string, std::string>& fields) override {
    std::string line = level + " " + message;
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    // Joined without quoting, so the expected lines show the values just as Log passed them on.
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(Log, EmitsThroughTheHostUnderItsRate) {
  auto host = std::make_shared<RecordingLogger>();
  // At two an hour a new token takes 30 minutes, so the real clock cannot refill the bucket during
  // the test.
  auto log = Log::New(host, {.RateLimit = "2/h"});
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE((*log)->Emit("warn", "disk low", {{"pct", "93"}}));
  EXPECT_FALSE((*log)->Emit("info", "two"));
  Error third = (*log)->Emit("info", "three");
  EXPECT_EQ(third.Message(), "capability: rate limit exceeded: log");
  EXPECT_TRUE(third.Is(ErrRateLimitExceeded));
  // The third record is missing: it was refused before the host was called.
  EXPECT_THAT(host->lines, ElementsAre("warn disk low pct=93", "info two"));
  EXPECT_EQ(Log::New(host, {.RateLimit = "5"}).error().Message(), "log rate_limit: rate \"5\" must be <n>/<s|m|h>");
  // Without a host, records go to standard error; level names match
  // exactly, so "warning" is no warning there.
  auto fallback = Log::New(nullptr, {});
  ASSERT_TRUE(fallback.ok());
  ::testing::internal::CaptureStderr();
  // The logger writes to the file descriptor directly. The capture still sees it, because it
  // redirects the descriptor and not just the C++ stream.
  EXPECT_FALSE((*fallback)->Emit("debug", "to standard error", {{"k", "v w"}}));
  EXPECT_FALSE((*fallback)->Emit("warning", "careful"));
  EXPECT_FALSE((*fallback)->Emit("warn", "also"));
  EXPECT_FALSE((*fallback)->Emit("error", "bad"));
  EXPECT_FALSE((*fallback)->Emit("INFO", "upper"));
  std::vector<std::string> records;
  for (const std::string& line : strutil::SplitLines(::testing::internal::GetCapturedStderr())) {
    // The time comes first and contains no space, so cutting after the first space leaves the part
    // that is the same on every run.
    records.push_back(line.substr(line.find(' ') + 1));  // without the time
  }
  // Only values with a space are quoted. Both "warning" and "INFO" end up at level INFO, since
  // neither equals one of the known lower-case names.
  EXPECT_THAT(records, ElementsAre("level=DEBUG msg=\"to standard error\" k=\"v w\"", "level=INFO msg=careful",
                                   "level=WARN msg=also", "level=ERROR msg=bad", "level=INFO msg=upper"));
}

class RecordingExec final : public ExecHost {
 public:
  ExecResult Run(const context::Context& ctx, const ExecRequest& req) override {
    requests.push_back(req);
    // Noted during the call, because the context passed in is a derived one that is cancelled as
    // soon as Run returns.
    had_deadline = ctx.Deadline().has_value();
    return {.Stdout = "out", .Stderr = "err"};
  }
  std::vector<ExecRequest> requests;
  bool had_deadline = false;
};

TEST(Exec, AllowListEnvironmentAndTimeout) {
  auto host = std::make_shared<RecordingExec>();
  // Env names PATH again to show that the built-in entry is not doubled.
  auto e = Exec::New(host, {.Commands = {"ls"}, .WorkingDir = "/srv", .Env = {"TZ", "PATH"}, .Timeout = "5s"});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  ExecResult ok = (*e)->Run(context::Context(), "ls", {"-l"});
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Stdout, "out");
  ASSERT_EQ(host->requests.size(), 1u);
  EXPECT_EQ(host->requests[0].Dir, "/srv");
  EXPECT_THAT(host->requests[0].Args, ElementsAre("-l"));
  EXPECT_THAT(host->requests[0].Env, ElementsAre("PATH", "LANG", "TZ"));
  // The caller's context has no deadline, so this one can only come from the "5s" setting.
  EXPECT_TRUE(host->had_deadline);

  // A full path, another command and a trailing space: each differs from "ls" as text, and text is
  // all that is compared.
  for (const char* name : {"/bin/ls", "rm", "ls "}) {
    ExecResult refused = (*e)->Run(context::Context(), name, {});
    EXPECT_EQ(refused.Err.Message(), std::string("capability: command not allowed: \"") + name + "\"");
    EXPECT_TRUE(refused.Err.Is(ErrCommandNotAllowed));
  }
  // Still the one request from the start, so no refused command reached the host.
  EXPECT_EQ(host->requests.size(), 1u);

  auto nothing = Exec::New(host, {});
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE((*nothing)->Run(context::Context(), "ls", {}).Err.Is(ErrCommandNotAllowed));
  auto nohost = Exec::New(nullptr, {.Commands = {"ls"}});
  ASSERT_TRUE(nohost.ok());
  EXPECT_EQ((*nohost)->Run(context::Context(), "ls", {}).Err.Message(), "exec: capability: host backend not wired");
  EXPECT_EQ(Exec::New(host, {.Timeout = "soon"}).error().Message(), "exec timeout: time: invalid duration \"soon\"");
  // The "=" would make this an assignment and not a name, so New rejects it.
  EXPECT_EQ(Exec::New(host, {.Env = {"A=B"}}).error().Message(), "exec env: invalid variable name \"A=B\"");
}

TEST(Secrets, ScopeAndMissingHost) {
  class MapSecrets final : public SecretsHost {
   public:
    Result<value::Map> Get(const context::Context&, const std::string& path) override {
      // Returns the path it was given, so the test can see which path reached the host.
      return value::Map{{"path", value::Value(path)}};
    }
    Error Set(const context::Context&, const std::string& path, const value::Map&) override {
      written.push_back(path);
      return {};
    }
    std::vector<std::string> written;
  };
  auto host = std::make_shared<MapSecrets>();
  // No secret paths are configured, so every path is refused although a host is present.
  auto none = SecretsRead::New(host, {});
  ASSERT_TRUE(none.ok());
  auto refused = (*none)->Get(context::Context(), "app/db");
  EXPECT_EQ(refused.error().Message(), "capability: secret path outside allowed scope: \"app/db\"");
  EXPECT_TRUE(refused.error().Is(ErrSecretPathOutsideScope));

  auto r = SecretsRead::New(host, {.SecretPaths = {"app/*"}});
  ASSERT_TRUE(r.ok());
  auto got = (*r)->Get(context::Context(), "app/db");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("path").as_string(), "app/db");
  for (const char* p : {"app/db/main", "/app/db"})
    EXPECT_TRUE((*r)->Get(context::Context(), p).error().Is(ErrSecretPathOutsideScope)) << p;

  auto w = SecretsWrite::New(host, {.SecretPaths = {"app/*"}});
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Set(context::Context(), "app/x", {}));
  EXPECT_TRUE((*w)->Set(context::Context(), "other/x", {}).Is(ErrSecretPathOutsideScope));
  // The write to "other/x" is absent, so it was stopped before the host.
  EXPECT_THAT(host->written, ElementsAre("app/x"));

  auto nohost = SecretsRead::New(nullptr, {.SecretPaths = {"app/*"}});
  ASSERT_TRUE(nohost.ok());
  EXPECT_EQ((*nohost)->Get(context::Context(), "app/db").error().Message(),
            "secrets.read: capability: host backend not wired");
  // No scope is configured here, so "a" would be refused in any case; the message shows that the
  // missing host is checked first.
  auto nohost_w = SecretsWrite::New(nullptr, {});
  ASSERT_TRUE(nohost_w.ok());
  EXPECT_EQ((*nohost_w)->Set(context::Context(), "a", {}).Message(),
            "secrets.write: capability: host backend not wired");
}

// An HTTP server on 127.0.0.1 for the tests below.
class Server {
 public:
  Server() {
    srv_.Get("/ten",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
    srv_.Get("/eleven",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789A", "text/plain"); });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // Captures this and not the port, because the port is known only after the handlers have been
    // registered.
    srv_.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(port_) + "/ten", 302);
    });
    srv_.Get("/to-ten", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ten", 302); });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // Repeats method and body, so a test can see what arrived after a redirect.
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    srv_.Post("/post-moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/method", 302); });
    srv_.Post("/post-kept", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    srv_.Get("/method", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    // Runs before routing, so the hops of a redirect and unknown paths are counted too. Unhandled
    // lets the normal handler answer afterwards.
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Bound before the thread starts, so port_ is set by the time the constructor returns and is
    // not written while requests run.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Server() {
    // Must come before join, which would otherwise wait for a listening loop that does not end.
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Atomic, because the server's threads count while the test thread reads.
  std::atomic<int> requests_{0};
};

TEST(HTTP, DomainsHopsSizesAndRates) {
  Server srv;
  auto client = httpclient::NewClient();
  // With a limit of 10, "/ten" fits exactly and "/eleven" is one byte over.
  auto get = HTTPCap::New("GET", client, {.Domains = {"127.0.0.1"}, .MaxResponseSize = "10"});
  ASSERT_TRUE(get.ok()) << get.error().Message();
  struct Case {
    std::string url;
    int status;
    std::string body;   // when it succeeds
    std::string error;  // when it fails
  } cases[] = {
      {srv.URL("127.0.0.1", "/ten"), 200, "0123456789", ""},
      {srv.URL("127.0.0.1", "/missing"), 404, "not here", ""},
      {srv.URL("127.0.0.1", "/to-ten"), 200, "0123456789", ""},
      {srv.URL("127.0.0.1", "/eleven"), 200, "", "capability: size limit exceeded: 11 > 10"},
      {srv.URL("127.0.0.1", "/big"), 200, "", "capability: size limit exceeded: 11 > 10"},
      {srv.URL("localhost", "/ten"), 0, "", "capability: http domain not allowed: \"localhost\""},
      // A redirect to another host is checked like the first hop.
      {srv.URL("127.0.0.1", "/to-localhost"), 0, "", "capability: http domain not allowed: \"localhost\""},
      {srv.URL("127.0.0.1", "/loop"), 0, "", "http: stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    // Starts at -1, so an expected 0 proves that Call cleared it and did not merely leave it
    // alone.
    int status = -1;
    auto r = (*get)->Call(context::Context(), c.url, std::nullopt, &status);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
      EXPECT_EQ(r->Status, c.status) << c.url;
      EXPECT_EQ(r->Body, c.body) << c.url;
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Message(), c.error) << c.url;
      // An oversized body still reports 200, since its response had arrived. The refused redirect
      // and the endless loop report 0, because their 302 answers are not final ones.
      EXPECT_EQ(status, c.status) << c.url;
    }
  }

  // Letter case counts: the host written otherwise is another host.
  auto local = HTTPCap::New("GET", client, {.Domains = {"localhost"}});
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE((*local)->Call(context::Context(), srv.URL("localhost", "/ten"), std::nullopt).ok());
  EXPECT_EQ((*local)->Call(context::Context(), srv.URL("LOCALHOST", "/ten"), std::nullopt).error().Message(),
            "capability: http domain not allowed: \"LOCALHOST\"");
  // The same redirect that was refused above is followed here, since "local*" matches the second
  // host as well.
  auto both = HTTPCap::New("GET", client, {.Domains = {"127.0.0.*", "local*"}});
  ASSERT_TRUE(both.ok());
  auto followed = (*both)->Call(context::Context(), srv.URL("127.0.0.1", "/to-localhost"), std::nullopt);
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(followed->Body, "0123456789");

  // 302 turns a POST into a body-less GET; 307 repeats it.
  auto post = HTTPCap::New("POST", client, {.Domains = {"127.0.0.1"}, .MaxRequestSize = "8"});
  ASSERT_TRUE(post.ok());
  auto moved = (*post)->Call(context::Context(), srv.URL("127.0.0.1", "/post-moved"), "payload");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  // The space after GET is the handler's separator, followed by an empty body.
  EXPECT_EQ(moved->Body, "GET ");
  auto kept = (*post)->Call(context::Context(), srv.URL("127.0.0.1", "/post-kept"), "payload");
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // "payload" has 7 bytes and stays under the limit of 8; it arrives a second time with the method
  // unchanged.
  EXPECT_EQ(kept->Body, "POST payload");
  // Nine bytes are over the limit, so this call ends before any request is made.
  EXPECT_EQ((*post)->Call(context::Context(), srv.URL("127.0.0.1", "/echo"), "123456789").error().Message(),
            "capability: size limit exceeded: 9 > 8");

  // A refused call has used its token.
  int before = srv.requests();
  auto limited = HTTPCap::New("GET", client, {.Domains = {"127.0.0.1"}, .RateLimit = "1/h"});
  ASSERT_TRUE(limited.ok());
  // The refusal is for the domain, yet the hour's only token is gone with it.
  EXPECT_TRUE(
      (*limited)->Call(context::Context(), srv.URL("localhost", "/ten"), std::nullopt).error().Is(ErrDomainNotAllowed));
  auto second = (*limited)->Call(context::Context(), srv.URL("127.0.0.1", "/ten"), std::nullopt);
  EXPECT_EQ(second.error().Message(), "capability: rate limit exceeded: http");
  // Neither call reached the server: the first stopped at the domain check, the second at the rate
  // limit.
  EXPECT_EQ(srv.requests(), before);

  // An empty domain list allows no host at all.
  auto nodomains = HTTPCap::New("GET", client, {});
  ASSERT_TRUE(nodomains.ok());
  EXPECT_TRUE((*nodomains)
                  ->Call(context::Context(), srv.URL("127.0.0.1", "/ten"), std::nullopt)
                  .error()
                  .Is(ErrDomainNotAllowed));
  // The glob "*" takes the domain check out of play, and "x" is never contacted because the
  // missing host ends the call first.
  auto nohost = HTTPCap::New("GET", nullptr, {.Domains = {"*"}});
  ASSERT_TRUE(nohost.ok());
  EXPECT_EQ((*nohost)->Call(context::Context(), "http://x/", std::nullopt).error().Message(),
            "http: capability: host backend not wired");

  // Each entry breaks exactly one setting, so the prefix in the message must name that setting.
  struct BadCase {
    CapabilityConfig cfg;
    const char* error;
  } bad[] = {
      {{.Domains = {"[x"}}, "http: invalid domain glob \"[x\": unclosed character class"},
      {{.MaxRequestSize = "-1"}, "http max_request_size: size \"-1\" must be >= 0"},
      {{.MaxResponseSize = "KB"}, "http max_response_size: size \"KB\" has a unit but no number"},
      {{.RateLimit = "1/day"}, "http rate_limit: rate \"1/day\": unit must be s, m, or h"},
      {{.Timeout = "1d"}, "http timeout: time: unknown unit \"d\" in duration \"1d\""},
  };
  for (const BadCase& b : bad) EXPECT_EQ(HTTPCap::New("GET", client, b.cfg).error().Message(), b.error);
}

}  // namespace
}  // namespace zeltra::module::capability
