#include "pkg/fsutil/rereadable_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::TempDir;

// Bytes that differ from block to block, so that a block handed on twice
// or out of order shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// Everything `each` was handed, joined, and how many blocks it came in.
struct Seen {
  std::string bytes;
  size_t blocks = 0;
  std::function<void(std::string_view)> each() {
    return [this](std::string_view b) {
      EXPECT_LE(b.size(), RereadableInput::kBlockSize);
      bytes.append(b);
      ++blocks;
    };
  }
};

std::string readAt(const RereadableInput& in, int64_t offset, size_t n) {
  std::string out(n, '\0');
  Error err = in.ReadAt(offset, std::span<char>(out.data(), n));
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(RereadableInputTest, FilesAreReadWherePipesAreCopied) {
  TempDir tmp;
  const std::string data = pattern(2 * RereadableInput::kBlockSize + 12345);
  const std::string file = tmp.WriteFile("in.bin", data);
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, path;
    bool copied;
    std::function<void()> feed;  // writes the input, on a thread of its own
  };
  const std::vector<Case> cases = {
      {"regular file", file, false, nullptr},
      {"link to it", tmp.Join("link"), false, nullptr},
      {"fifo", fifo, true,
       [&] {
         int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_FALSE(WriteAll(fd, data, fifo));
         ::close(fd);
       }},
  };
  ASSERT_EQ(::symlink(file.c_str(), tmp.Join("link").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    if (c.feed) writer = std::thread(c.feed);
    Seen seen;
    auto in = RereadableInput::Open(c.path, int64_t{64} << 20, seen.each());
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(in.ok()) << in.error().Message();
    EXPECT_TRUE(seen.bytes == data);
    EXPECT_GE(seen.blocks, 3u);
    EXPECT_EQ((*in)->size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ((*in)->copied(), c.copied);
    for (int64_t off :
         {int64_t{0}, int64_t{1}, int64_t{RereadableInput::kBlockSize - 3}, static_cast<int64_t>(data.size()) - 7}) {
      const size_t n = std::min<size_t>(RereadableInput::kBlockSize, data.size() - static_cast<size_t>(off));
      EXPECT_TRUE(readAt(**in, off, n) == data.substr(static_cast<size_t>(off), n)) << off;
    }
    EXPECT_FALSE((*in)->CheckUnchanged());
  }
  // The copy had no name: nothing was left beside the inputs.
  EXPECT_EQ(tmp.List(), (std::vector<std::string>{"fifo", "in.bin", "link"}));
}

// A regular file, read blocks ahead, is handed on whole and in order
// whether or not its end falls on the end of a block.
TEST(RereadableInputTest, FilesOfEverySizeAreHandedOnWhole) {
  TempDir tmp;
  constexpr size_t kBlock = RereadableInput::kBlockSize;
  for (size_t n : {size_t{1}, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock, 9 * kBlock + 77}) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n);
    const std::string file = tmp.WriteFile("f" + std::to_string(n), data);
    Seen seen;
    auto in = RereadableInput::Open(file, int64_t{64} << 20, seen.each());
    ASSERT_TRUE(in.ok()) << in.error().Message();
    EXPECT_TRUE(seen.bytes == data);
    EXPECT_EQ(seen.blocks, (n + kBlock - 1) / kBlock);
    EXPECT_EQ((*in)->size(), static_cast<int64_t>(n));
    EXPECT_FALSE((*in)->copied());
  }
}

TEST(RereadableInputTest, ProcFilesAndEmptyFilesAreCopied) {
  TempDir tmp;
  Seen empty;
  auto in = RereadableInput::Open(tmp.WriteFile("empty", ""), 100, empty.each());
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ((*in)->size(), 0);
  EXPECT_EQ(empty.blocks, 0u);
  // Its size says 0, its content is made as it is read.
  Seen proc;
  in = RereadableInput::Open("/proc/self/status", 1 << 20, proc.each());
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_TRUE((*in)->copied());
  ASSERT_GT((*in)->size(), 0);
  EXPECT_EQ(readAt(**in, 0, static_cast<size_t>((*in)->size())), proc.bytes);
}

TEST(RereadableInputTest, InputsBeyondTheLimitEndInsteadOfGrowing) {
  TempDir tmp;
  const int64_t limit = 3 * RereadableInput::kBlockSize + 1;
  const std::string big = tmp.WriteFile("big", pattern(static_cast<size_t>(limit) + 1));
  const std::string exact = tmp.WriteFile("exact", pattern(static_cast<size_t>(limit)));
  // A pipe that goes on past the limit: its writer stops only once this
  // test has drained what Open left.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1], n = static_cast<size_t>(limit) * 2] {
    const std::string block(RereadableInput::kBlockSize, 'z');
    for (size_t sent = 0; sent < n; sent += block.size()) {
      if (::write(w, block.data(), block.size()) < 0) break;
    }
    ::close(w);
  });
  const std::string endless = "/dev/fd/" + std::to_string(fds[0]);
  struct Case {
    std::string path;
    std::string want;  // "" for success
  };
  for (const auto& c : std::vector<Case>{{endless, "read " + endless + ": file too large"},
                                         {big, "read " + big + ": file too large"},
                                         {exact, ""}}) {
    SCOPED_TRACE(c.path);
    Seen seen;
    auto in = RereadableInput::Open(c.path, limit, seen.each());
    if (c.want.empty()) {
      ASSERT_TRUE(in.ok()) << in.error().Message();
      EXPECT_EQ((*in)->size(), limit);
      continue;
    }
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().Message(), c.want);
    EXPECT_EQ(ErrnoOf(in.error()), EFBIG);
    EXPECT_LE(seen.bytes.size(), static_cast<size_t>(limit));
  }
  char sink[1 << 16];
  while (::read(fds[0], sink, sizeof sink) > 0) {
  }
  writer.join();
  ::close(fds[0]);
}

// Devices and directories are no inputs a user names: a device such as
// /dev/zero never ends, so it is refused before anything is read.
TEST(RereadableInputTest, DevicesAndDirectoriesAreRefusedUnread) {
  TempDir tmp;
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), tmp.path()}) {
    SCOPED_TRACE(path);
    Seen seen;
    auto in = RereadableInput::Open(path, 1 << 20, seen.each());
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().Message(), "open " + path + ": not a regular file or pipe");
    EXPECT_TRUE(errors::Is(in.error(), ErrNotFileOrPipe));
    EXPECT_EQ(seen.blocks, 0u);
  }
}

TEST(RereadableInputTest, AFileChangedAfterItWasReadIsNoticed) {
  TempDir tmp;
  const std::string data = pattern(RereadableInput::kBlockSize + 10);
  const std::string path = tmp.WriteFile("in", data);
  const std::string changed = "read " + path + ": file changed while it was read";
  {
    // An old modification time, so the change below cannot fall into the
    // same tick of the file system's clock.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    auto in = RereadableInput::Open(path, 1 << 24, [](std::string_view) {});
    ASSERT_TRUE(in.ok());
    EXPECT_FALSE((*in)->CheckUnchanged());
    // Same size, other bytes, written into the same file: only the times
    // tell.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 5), 1);
    ::close(fd);
    Error err = (*in)->CheckUnchanged();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), changed);
  }
  {
    auto in = RereadableInput::Open(path, 1 << 24, [](std::string_view) {});
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    std::string buf(20, '\0');
    Error err = (*in)->ReadAt(90, std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), changed);
  }
  auto missing = RereadableInput::Open(tmp.Join("nope"), 10, [](std::string_view) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.Join("nope") + ": no such file or directory");
}

TEST(CreateUnnamedFileTest, AFileWithoutANameForThisUserOnly) {
  TempDir tmp;
  auto fd = CreateUnnamedFile(tmp.path());
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ASSERT_FALSE(WriteAll(*fd, "set aside", "unnamed"));
  char buf[16] = {};
  EXPECT_EQ(::pread(*fd, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "set aside");
  struct stat st;
  ASSERT_EQ(::fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  EXPECT_TRUE(tmp.List().empty());
  auto bad = CreateUnnamedFile(tmp.Join("missing"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "open " + tmp.Join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace zeltra::fsutil
