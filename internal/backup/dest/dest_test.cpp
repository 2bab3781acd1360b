/*
 * These tests pin how location URIs turn into destinations, sources and listers, and how each kind
 * behaves once opened. The local tests work in a temporary directory and look at the file system
 * before and after Close, Abort or a dropped writer. The S3 tests share a fixture that starts a
 * test server with one bucket and are skipped where that server is not available. Errors are
 * mostly compared as whole messages, so a change of wording in the code has to be matched here.
 */
#include "internal/backup/dest/dest.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/digest/digest.h"
#include "tests/support/fifo.h"
#include "tests/support/s3server.h"
#include "tests/support/tempdir.h"

namespace zeltra::backup::dest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An empty config is enough for resolving, because the client that demands keys is made later, in
// Open or List.
const s3client::Config kNoKeys{};

TEST(Resolve, LocationsFromURIs) {
  struct Case {
    std::string uri;
    // What each resolver makes: "file:<path>", "s3:<bucket>|<key>", or the error.
    std::string dest, source, lister;
  };
  const Case cases[] = {
      {"", "dest: empty URI", "dest: empty URI", "dest: empty URI"},
      {"backups/a.tar", "file:backups/a.tar", "file:backups/a.tar", "file:backups/a.tar"},
      {"/var/backups/a b.tar", "file:/var/backups/a b.tar", "file:/var/backups/a b.tar", "file:/var/backups/a b.tar"},
      {"file:///var/a.tar", "file:/var/a.tar", "file:/var/a.tar", "file:/var/a.tar"},
      {"FILE://localhost/var/a.tar", "file:/var/a.tar", "file:/var/a.tar", "file:/var/a.tar"},
      {"file://db1/var/a.tar", "dest: file:// host must be empty or localhost, got \"db1\"",
       "dest: file:// host must be empty or localhost, got \"db1\"",
       "dest: file:// host must be empty or localhost, got \"db1\""},
      {"file://", "dest: file:// path must not be empty", "dest: file:// path must not be empty",
       "dest: file:// path must not be empty"},
      {"s3://bkt/nightly/a.tar", "s3:bkt|nightly/a.tar", "s3:bkt|nightly/a.tar", "s3:bkt|nightly/a.tar"},
      {"S3://bkt//double.tar", "s3:bkt|/double.tar", "s3:bkt|/double.tar", "s3:bkt|/double.tar"},
      {"s3://bkt/a%20b.tar?versionId=1#x", "s3:bkt|a b.tar", "s3:bkt|a b.tar", "s3:bkt|a b.tar"},
      {"s3://bkt", "dest: s3:// key must not be empty", "dest: s3:// source key must not be empty", "s3:bkt|"},
      {"s3://bkt/", "dest: s3:// key must not be empty", "dest: s3:// source key must not be empty", "s3:bkt|"},
      {"s3:///key", "dest: s3:// bucket must not be empty", "dest: s3:// bucket must not be empty",
       "dest: s3:// bucket must not be empty"},
      {"s3://bkt/%zz", "dest: parse \"s3://bkt/%zz\": invalid URL escape \"%zz\"",
       "dest: parse \"s3://bkt/%zz\": invalid URL escape \"%zz\"",
       "dest: parse \"s3://bkt/%zz\": invalid URL escape \"%zz\""},
      {"gs://bkt/a.tar", "dest: unsupported scheme \"gs\" (want file or s3)",
       "dest: unsupported source scheme \"gs\" (want file or s3)",
       "dest: unsupported lister scheme \"gs\" (want file or s3)"},
  };
  // Turns a result into one string, so that errors and both kinds of location fit the same table
  // column. Whatever is not local is taken to be S3, so a further kind of destination needs its
  // own branch before the last cast.
  auto describe_dest = [](Result<std::unique_ptr<Destination>> r) -> std::string {
    if (!r.ok()) return r.error().Message();
    if (auto* l = dynamic_cast<LocalDestination*>(r->get())) return "file:" + l->Path;
    auto* s = dynamic_cast<S3Destination*>(r->get());
    return "s3:" + s->Bucket + "|" + s->Key;
  };
  auto describe_source = [](Result<std::unique_ptr<Source>> r) -> std::string {
    if (!r.ok()) return r.error().Message();
    if (auto* l = dynamic_cast<LocalSource*>(r->get())) return "file:" + l->Path;
    auto* s = dynamic_cast<S3Source*>(r->get());
    return "s3:" + s->Bucket + "|" + s->Key;
  };
  // Listers keep their location under other names, Dir and Prefix, and these fill the places of
  // the path and the key.
  auto describe_lister = [](Result<std::unique_ptr<Lister>> r) -> std::string {
    if (!r.ok()) return r.error().Message();
    if (auto* l = dynamic_cast<LocalLister*>(r->get())) return "file:" + l->Dir;
    auto* s = dynamic_cast<S3Lister*>(r->get());
    return "s3:" + s->Bucket + "|" + s->Prefix;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uri);
    EXPECT_EQ(describe_dest(Resolve(tc.uri, kNoKeys)), tc.dest);
    EXPECT_EQ(describe_source(ResolveSource(tc.uri, kNoKeys)), tc.source);
    EXPECT_EQ(describe_lister(ResolveLister(tc.uri, kNoKeys)), tc.lister);
  }
}

TEST(LocalDestination, TheOldArtifactStaysUntilTheNewOneIsComplete) {
  testsupport::TempDir tmp;
  // The old file starts with mode 0644, so the 0600 found after Close must come from the new file
  // and not from the one it replaced.
  const std::string path = tmp.WriteFile("a.tar", "previous", 0644);
  context::Context ctx;
  {
    SCOPED_TRACE("aborted");
    LocalDestination d;
    d.Path = path;
    auto w = d.Open(ctx);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->Write("half of a new one"));
    // The bytes written so far are in the temporary sibling, so the path still shows the old
    // content.
    EXPECT_EQ(tmp.ReadFile("a.tar"), "previous");
    (*w)->Abort(Error::New("producer failed"));
    EXPECT_EQ(tmp.ReadFile("a.tar"), "previous");
    EXPECT_THAT(tmp.List(), ElementsAre("a.tar")) << "no temporary sibling is left";
  }
  {
    SCOPED_TRACE("dropped without close");
    LocalDestination d;
    d.Path = path;
    auto w = d.Open(ctx);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write("lost"));
    // Destroying the writer destroys the output file it owns, which discards the sibling just as
    // Abort does.
    w->reset();
    EXPECT_EQ(tmp.ReadFile("a.tar"), "previous");
    EXPECT_THAT(tmp.List(), ElementsAre("a.tar"));
  }
  {
    SCOPED_TRACE("closed");
    LocalDestination d;
    d.Path = path;
    auto w = d.Open(ctx);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write("new "));
    ASSERT_FALSE((*w)->Write("artifact"));
    // Close commits the output file; only at this point does the new content take over the path.
    ASSERT_FALSE((*w)->Close());
    EXPECT_EQ(tmp.ReadFile("a.tar"), "new artifact");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(tmp.List(), ElementsAre("a.tar"));
  }
}

// A FIFO (or a device such as /dev/null) takes the artifact as it is
// written instead of being replaced by a file; a link keeps pointing at the
// file it names, which takes the new artifact.
TEST(LocalDestination, FifosAreWrittenToAndLinksFollowed) {
  testsupport::TempDir tmp;
  context::Context ctx;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first and without blocking. A FIFO opened for writing with no reader
  // would block or fail, and this test has no second thread to supply one.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  LocalDestination d;
  d.Path = fifo;
  auto w = d.Open(ctx);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_FALSE((*w)->Write("streamed"));
  ASSERT_FALSE((*w)->Close());
  char buf[32];
  // The eight bytes wait in the pipe's buffer, so they can be read after the writer has closed.
  ssize_t n = ::read(reader, buf, sizeof(buf));
  ::close(reader);
  // A failed read returns -1, which as a size would be enormous; the guard turns it into an empty
  // string and a plain mismatch.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "streamed");
  struct stat st;
  // lstat looks at the path itself, so a regular file renamed over the FIFO would be noticed.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  tmp.WriteFile("backups/2026.tar", "previous");
  // The link's target is relative, so it resolves against the directory that holds the link.
  ASSERT_EQ(::symlink("backups/2026.tar", tmp.Join("latest.tar").c_str()), 0);
  d.Path = tmp.Join("latest.tar");
  w = d.Open(ctx);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_FALSE((*w)->Write("new artifact"));
  // Until Close, the file behind the link keeps its old content too, as with a plain path.
  EXPECT_EQ(tmp.ReadFile("backups/2026.tar"), "previous");
  ASSERT_FALSE((*w)->Close());
  ASSERT_EQ(::lstat(tmp.Join("latest.tar").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp.ReadFile("backups/2026.tar"), "new artifact");
  // The directory of the link's target is checked for leftovers as well.
  EXPECT_THAT(tmp.List("backups"), ElementsAre("2026.tar"));
}

TEST(LocalDestination, OpenFailures) {
  testsupport::TempDir tmp;
  tmp.MakeDir("adir");
  struct Case {
    std::string path, want;
  };
  // The path appears twice: once from the "dest: open" wrapper and once from the system error
  // inside it. The inner one is rebuilt with the caller's path, so the name of the temporary
  // sibling never shows in these messages.
  const Case cases[] = {
      {"", "dest: LocalDestination.Path must not be empty"},
      {tmp.Join("missing/a.tar"), "dest: open \"" + tmp.Join("missing/a.tar") + "\": open " +
                                      tmp.Join("missing/a.tar") + ": no such file or directory"},
      {tmp.Join("adir"), "dest: open \"" + tmp.Join("adir") + "\": open " + tmp.Join("adir") + ": is a directory"},
  };
  for (const Case& tc : cases) {
    LocalDestination d;
    d.Path = tc.path;
    auto w = d.Open(context::Context());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), tc.want);
  }
  // Directories and devices share one refusal. A source such as /dev/zero would never reach an end
  // if it were read.
  const Case sources[] = {
      {tmp.Join("none.tar"),
       "dest: open \"" + tmp.Join("none.tar") + "\": open " + tmp.Join("none.tar") + ": no such file or directory"},
      // Refused at once, unopened.
      {"/dev/zero", "dest: open \"/dev/zero\": open /dev/zero: not a regular file or pipe"},
      {tmp.Join("adir"),
       "dest: open \"" + tmp.Join("adir") + "\": open " + tmp.Join("adir") + ": not a regular file or pipe"},
  };
  for (const Case& tc : sources) {
    LocalSource s;
    s.Path = tc.path;
    auto r = s.Open(context::Context());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  EXPECT_EQ(LocalSource{}.Open(context::Context()).error().Message(), "dest: LocalSource.Path must not be empty");
}

// An artifact may come through a pipe (`--src <(...)`), read once its
// writer has come.
TEST(LocalSource, ReadsAPipe) {
  testsupport::TempDir tmp;
  const std::string fifo = tmp.Join("pipe.tar");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writing side is set up before Open, since a FIFO without a writer would leave this thread
  // waiting.
  testsupport::FifoWriter writer(fifo, "streamed artifact");
  LocalSource s;
  s.Path = fifo;
  auto r = s.Open(context::Context());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string got;
  // The small buffer forces several reads: 17 bytes need at least five. A read of 0 bytes marks
  // the end.
  char buf[4];
  for (;;) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "streamed artifact");
}

TEST(LocalLister, KeepsPlainTarFilesSortedByName) {
  testsupport::TempDir tmp;
  // Written out of order, so the sorted result is not just the order of creation. Of the rest,
  // "c.TAR" fails on case, "d.tar.age" has the extension ".age", and "sub.tar" passes the name
  // check but is dropped as a directory.
  tmp.WriteFile("b.tar", "bb");
  tmp.WriteFile("a.tar", "a");
  tmp.WriteFile("c.TAR", "x");
  tmp.WriteFile("d.tar.age", "x");
  tmp.WriteFile("notes.txt", "x");
  tmp.MakeDir("sub.tar");
  LocalLister l;
  l.Dir = tmp.path();
  auto list = l.List(context::Context());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a.tar");
  EXPECT_EQ((*list)[0].Size, 1);
  EXPECT_EQ((*list)[1].Name, "b.tar");
  EXPECT_EQ((*list)[1].Size, 2);
  // The age is taken as an absolute value, so a file time slightly ahead of the clock passes too.
  EXPECT_LT(std::chrono::abs(timeutil::Time::Now().Sub((*list)[1].LastModified)), std::chrono::minutes(5));

  l.Dir = tmp.Join("nope");
  EXPECT_EQ(l.List(context::Context()).error().Message(),
            "dest: directory \"" + tmp.Join("nope") + "\" does not exist");
  EXPECT_EQ(LocalLister{}.List(context::Context()).error().Message(), "dest: LocalLister.Dir must not be empty");
}

// ---- S3, against s3rver ----

class S3Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the server reports
    // a skip and not a failure.
    if (!s3_.Available()) GTEST_SKIP() << s3_.why();
    ASSERT_TRUE(s3_.Start(tmp_.Join("s3"), {"backups"})) << s3_.why();
    cfg_ = {testsupport::S3Server::kAccessKey, testsupport::S3Server::kSecretKey, "", s3_.Endpoint(), false};
  }
  // Returns the whole object, or an empty string with *err set. On success *err is left untouched,
  // so the caller passes in a clean one. A missing key gets past Open and fails in ReadAll.
  std::string Read(const std::string& key, Error* err) {
    S3Source s;
    s.Bucket = "backups";
    s.Key = key;
    s.Config = cfg_;
    auto r = s.Open(ctx_);
    if (!r.ok()) {
      *err = r.error();
      return "";
    }
    auto all = byteio::ReadAll(**r);
    if (!all.ok()) *err = all.error();
    return all.ok() ? *all : "";
  }
  // Sends the data in pieces of 1 MiB, then closes or aborts. An abort counts as success here.
  // When a piece fails, its error is returned and the writer's destructor ends the upload.
  Error Write(const std::string& key, const std::string& data, bool abort) {
    S3Destination d;
    d.Bucket = "backups";
    d.Key = key;
    d.Config = cfg_;
    auto w = d.Open(ctx_);
    if (!w.ok()) return w.error();
    for (size_t off = 0; off < data.size(); off += 1 << 20) {
      if (Error e = (*w)->Write(std::string_view(data).substr(off, 1 << 20))) return e;
    }
    if (abort) {
      (*w)->Abort(Error::New("producer failed"));
      return {};
    }
    return (*w)->Close();
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, while the directory it was started in still
  // exists.
  testsupport::S3Server s3_;
  s3client::Config cfg_;
  context::Context ctx_;
};

TEST_F(S3Locations, WriteReadListAndAbort) {
  std::string big(20 << 20, '\0');
  // The pattern repeats every 1792 bytes (7 * 256), which does not divide 1 MiB, so two
  // neighbouring pieces swapped on the way would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 / 7);
  ASSERT_FALSE(Write("nightly/big.tar", big, false));
  ASSERT_FALSE(Write("nightly/small.tar", "small", false));
  Error err;
  // Comparing digests keeps a mismatch from printing 20 MiB of data.
  EXPECT_EQ(digest::Sha256Hex(Read("nightly/big.tar", &err)), digest::Sha256Hex(big));
  EXPECT_FALSE(err) << err.Message();

  // An aborted artifact, streamed or small, leaves the previous object.
  ASSERT_FALSE(Write("nightly/small.tar", big, true));
  ASSERT_FALSE(Write("nightly/small.tar", "tiny", true));
  EXPECT_EQ(Read("nightly/small.tar", &err), "small");
  // This key has no earlier object, so an upload that survived its abort would appear as a third
  // entry in the listing.
  ASSERT_FALSE(Write("nightly/never.tar", "x", true));

  S3Lister l;
  l.Bucket = "backups";
  l.Prefix = "nightly/";
  l.Config = cfg_;
  auto list = l.List(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Names are full keys, with the prefix still in front, in ascending order.
  EXPECT_EQ((*list)[0].Name, "nightly/big.tar");
  EXPECT_EQ((*list)[0].Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ((*list)[1].Name, "nightly/small.tar");
}

TEST_F(S3Locations, FailuresShowWhereTheyHappen) {
  Error err;
  // The returned text is of no interest; only the error counts.
  Read("nightly/missing.tar", &err);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("NoSuchKey"));

  S3Destination d;
  d.Bucket = "backups";
  d.Key = "x.tar";
  // Config was left empty, so making the client fails before any upload starts, and its message
  // comes back without a "dest:" prefix.
  EXPECT_EQ(d.Open(ctx_).error().Message(), "s3client: access key and secret key are required");
  S3Lister l;
  l.Bucket = "nosuchbucket";
  l.Config = cfg_;
  auto list = l.List(ctx_);
  ASSERT_FALSE(list.ok());
  // The wrapper names the bucket only; the service's own reason follows it.
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("dest: s3 ListObjects nosuchbucket: "));
  EXPECT_THAT(list.error().Message(), HasSubstr("NoSuchBucket"));
}

TEST_F(S3Locations, AServerGoneMidUploadFailsTheWriterInsteadOfHanging) {
  S3Destination d;
  d.Bucket = "backups";
  d.Key = "lost.tar";
  d.Config = cfg_;
  auto w = d.Open(ctx_);
  ASSERT_TRUE(w.ok());
  const std::string chunk(1 << 20, 'z');
  Error failed;
  // The bound of 400 pieces ends the loop even if no Write ever reports the loss.
  for (int i = 0; i < 400 && !failed; ++i) {
    if (i == 24) s3_.Stop();  // past the first part
    // Once the upload task has failed, it closes the reading end with its error, so a Write
    // waiting on the pipe returns that error and the loop stops.
    failed = (*w)->Write(chunk);
  }
  // Close is called even after a failed Write: it collects the upload's result and joins the
  // thread.
  Error closed = (*w)->Close();
  ASSERT_TRUE(failed || closed) << "the upload cannot have succeeded";
  // Close's error is preferred; the one from Write is the fallback. Close puts "dest: s3 upload: "
  // in front, so the check looks for the client's text anywhere in the message.
  Error shown = closed ? closed : failed;
  EXPECT_THAT(shown.Message(), HasSubstr("s3client: "));
}

}  // namespace
}  // namespace zeltra::backup::dest
