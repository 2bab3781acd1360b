#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/fsutil/fsutil.h"
#include "pkg/yaml/yaml.h"
#include "tests/support/fifo.h"
#include "tests/support/tempdir.h"

namespace zeltra::yaml {
namespace {

// A file of `size` bytes that takes no room on disk.
std::string SparseFile(const testsupport::TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.WriteFile(name, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
  return path;
}

TEST(YamlReadFile, DocumentsOverTheLimitAreRefused) {
  testsupport::TempDir dir;
  const auto limit = static_cast<off_t>(kMaxDocumentBytes);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::string over = SparseFile(dir, "over.yaml", limit + 1);
  const std::string far = SparseFile(dir, "far.yaml", limit * 4);
  const Case cases[] = {
      // The size of a regular file is known: it is refused before any read.
      {"one byte over", over, "yaml: " + over + ": document larger than the 32 MiB limit (33554433 bytes)"},
      {"far over", far, "yaml: " + far + ": document larger than the 32 MiB limit (134217728 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrDocumentTooLarge));
  }
  // A device is never read at all: an endless stream cannot hold the
  // program up to the limit.
  auto r = ReadFile("/dev/zero");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open /dev/zero: not a regular file or pipe");
  EXPECT_TRUE(r.error().Is(fsutil::ErrNotFileOrPipe));
  // A pipe is read up to the limit, whose size nobody knows beforehand.
  const std::string fifo = dir.Join("over.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    testsupport::FifoWriter writer(fifo, std::string(kMaxDocumentBytes + 1, '#'));
    r = ReadFile(fifo);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "yaml: " + fifo + ": document larger than the 32 MiB limit");
  EXPECT_TRUE(r.error().Is(ErrDocumentTooLarge));
  {
    testsupport::FifoWriter writer(fifo, "a: 1\n");
    r = ReadFile(fifo);
  }
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "a: 1\n");
}

TEST(YamlReadFile, DocumentsUpToTheLimitAreReadAndOtherErrorsPassThrough) {
  testsupport::TempDir dir;
  auto at = ReadFile(SparseFile(dir, "at.yaml", static_cast<off_t>(kMaxDocumentBytes)));
  ASSERT_TRUE(at.ok()) << at.error().Message();
  EXPECT_EQ(at->size(), kMaxDocumentBytes);

  auto small = ReadFile(dir.WriteFile("small.yaml", "a: 1\n"));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, "a: 1\n");

  // Loaders tell a missing file from other failures by the path error.
  auto missing = ReadFile(dir.Join("absent.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().Is(ErrDocumentTooLarge));
  const auto* pe = missing.error().As<fsutil::PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "open");
  EXPECT_EQ(pe->err, ENOENT);
}

}  // namespace
}  // namespace zeltra::yaml
