/*
 * Exercises the module cache against a temporary directory: storing a package and finding it
 * again, refusing bad input without leaving a trace, racing writers, and the choice of the default
 * root. Each test makes its own directory and store, so no state passes between tests. The
 * directory listings matter as much as the returned values, because they show that neither a
 * temporary file nor an empty hash directory stays behind.
 */
#include "pkg/module/cas/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/module/cas/hash.h"
#include "tests/support/tempdir.h"

namespace zeltra::module::cas {
namespace {

// Hands out a fixed string, then either the end of input or a chosen error. The number of calls
// shows whether a refused put touched its source.
class CountingReader final : public byteio::Reader {
 public:
  explicit CountingReader(std::string data, Error fail_after = {}) : data_(std::move(data)), fail_(fail_after) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ >= data_.size()) {
      // The error comes only after all the data has been delivered, so the consumer has taken
      // every byte before it learns of the failure.
      if (fail_) return fail_;
      return size_t(0);
    }
    // Copies no more than the buffer holds, so a long string is spread over several reads and pos_
    // marks where the next one starts.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  Error fail_;
};

TEST(Store, PutHasPathAndDuplicates) {
  testsupport::TempDir t;
  auto s = New(t.Join("cache/modules"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(t.Join("cache/modules").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  const std::string pkg = "PK package bytes";
  const std::string h = HashBytes(pkg);
  EXPECT_FALSE(s->Has(h));
  auto put = s->PutExpected(pkg, h);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(*put, h);
  EXPECT_TRUE(s->Has(h));
  // The prefix "sha256:" has 7 characters, so what remains is the bare digits that name the blob's
  // directory.
  std::string digits = h.substr(7);
  EXPECT_EQ(*s->Path(h), t.Join("cache/modules/" + digits + "/content"));
  EXPECT_EQ(testsupport::ReadFile(*s->Path(h)), pkg);
  ASSERT_EQ(::stat(s->Path(h)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second put of the same content keeps the first blob and leaves no
  // temporary file.
  EXPECT_EQ(*s->PutExpected(pkg, h), h);
  EXPECT_EQ(t.List("cache/modules"), (std::vector<std::string>{digits}));

  // Dropping one digit leaves 63 after a valid prefix, and Has answers a hash of the wrong length
  // with false.
  EXPECT_FALSE(s->Has("sha256:" + digits.substr(1)));
  EXPECT_TRUE(s->Path("nonsense").error().Is(ErrInvalidHash));
}

TEST(Store, RefusalsStoreNothing) {
  testsupport::TempDir t;
  auto s = New(t.path() + "/c");
  ASSERT_TRUE(s.ok());

  const std::string other = HashBytes("other");
  auto mismatch = s->PutExpected("content", other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().Is(ErrHashMismatch));
  EXPECT_EQ(mismatch.error().Message(), "cas: content hash mismatch: got " + HashBytes("content") + " want " + other);
  // The listing is empty, so a mismatch leaves not even the directory named after the wanted hash.
  EXPECT_TRUE(t.List("c").empty());

  CountingReader r("content");
  auto bad = s->PutExpected(r, "SHA256:abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrInvalidHash));
  // No read at all: the hash is refused before the source is touched, so the caller could still
  // use the reader from its start.
  EXPECT_EQ(r.reads, 0);

  const Error broken = Error::New("connection reset");
  CountingReader failing("partial", broken);
  // The expected hash is that of the very bytes delivered before the error, so only the read error
  // can make this put fail.
  auto failed = s->PutExpected(failing, HashBytes("partial"));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(broken));
  EXPECT_EQ(failed.error().Message(), "cas: write: connection reset");
  EXPECT_TRUE(t.List("c").empty());

  // A directory where the blob's file would be is no blob.
  const std::string h = HashBytes("dir");
  t.MakeDir("c/" + h.substr(7) + "/content");
  EXPECT_FALSE(s->Has(h));

  EXPECT_EQ(CheckHash("x", HashBytes("x")), Error());
  EXPECT_TRUE(CheckHash("x", HashBytes("y")).Is(ErrHashMismatch));
}

TEST(Store, ConcurrentWritersOfOneContent) {
  testsupport::TempDir t;
  auto s = New(t.Join("c"));
  ASSERT_TRUE(s.ok());
  // Large enough that the eight writers have a good chance to overlap.
  const std::string pkg(300000, 'z');
  const std::string h = HashBytes(pkg);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = s->PutExpected(pkg, h);
      // The threads only count their successes; the checks run on the main thread after the joins.
      if (r.ok() && *r == h) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(t.List("c"), (std::vector<std::string>{h.substr(7)}));
  EXPECT_EQ(t.List("c/" + h.substr(7)), (std::vector<std::string>{"content"}));
}

TEST(Store, DefaultRoot) {
  testsupport::TempDir t;
  testsupport::ScopedEnv env;
  env.Set("HOME", t.path());
  EXPECT_EQ(DefaultRoot(), t.path() + "/.zeltra/modules");
  auto s = New();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Root(), t.path() + "/.zeltra/modules");
  EXPECT_TRUE(t.Exists(".zeltra/modules"));
  env.Set("HOME", "");
  EXPECT_EQ(DefaultRoot(), ".zeltra/modules");
  env.Unset("HOME");
  // An unset HOME and an empty one give the same relative root.
  EXPECT_EQ(DefaultRoot(), ".zeltra/modules");

  // A regular file stands where a parent directory is needed, so creating the root fails whatever
  // the user's permissions.
  t.WriteFile("file", "x");
  auto blocked = New(t.Join("file/sub"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message().rfind("cas: create root: mkdir ", 0), 0u) << blocked.error().Message();
}

}  // namespace
}  // namespace zeltra::module::cas
