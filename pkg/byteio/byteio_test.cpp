/*
 * Checks the stream helpers against sources that deliver in small pieces, fail at once or pull for
 * themselves. Each data test builds a known byte pattern, sends it through a helper and compares
 * the whole result, so lost, repeated or reordered bytes show up. The last test replaces the
 * in-memory ends with a real pipe, which brings in blocking and system errors.
 */
#include "pkg/byteio/byteio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace zeltra::byteio {
namespace {

// Hands out at most `step` bytes per call, as pipes and sockets do.
class Trickle final : public Reader {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A step of 0 would look like the end of the stream, so the tests pass at least 1.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

class Failing final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Error::New("disk on fire"); }
};

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 and byte 256 is 1. A
// block that is dropped or swapped therefore changes the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(ByteIO, ReadFullGathersShortReadsAndStopsAtTheEnd) {
  struct Case {
    // With step 7 and want 100, fourteen reads give 98 bytes and the last is cut to the 2 still
    // free. The last two cases end before the buffer is full.
    size_t size, step, want;
  } cases[] = {{1000, 7, 100}, {1000, 1000, 1000}, {50, 3, 100}, {0, 1, 10}};
  for (const auto& c : cases) {
    std::string data = Pattern(c.size);
    Trickle r(data, c.step);
    std::string buf(c.want, '\0');
    auto n = ReadFull(r, buf);
    ASSERT_TRUE(n.ok());
    size_t expect = std::min(c.size, c.want);
    EXPECT_EQ(*n, expect) << c.size << "/" << c.step;
    EXPECT_EQ(buf.substr(0, expect), data.substr(0, expect));
  }
}

TEST(ByteIO, ReadAllAndCopyMoveEveryByte) {
  std::string data = Pattern(1'000'003);
  Trickle r1(data, 4093);
  auto all = ReadAll(r1);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, data);

  Trickle r2(data, 70000);
  StringWriter w;
  auto n = Copy(w, r2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(w.str(), data);
}

// The size a stream is expected to have only sizes the first buffer: a
// stream longer or shorter than that is read whole all the same.
TEST(ByteIO, ReadAllWithAnExpectedSize) {
  struct Case {
    size_t size, expected, step;
  };
  // For {1000, 10, 3} the 11-byte buffer fills after reads of 3, 3, 3 and 2, then grows to 65536.
  // For {200000, 100000, 4093} it grows from 100001 to 200002, which leaves room to see the end.
  const Case cases[] = {
      {1000, 1000, 7}, {1000, 1000, 5000}, {1000, 10, 3}, {1000, 5000, 64}, {0, 10, 1}, {200000, 100000, 4093},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " expected " + std::to_string(c.expected));
    std::string data = Pattern(c.size);
    Trickle r(data, c.step);
    auto all = ReadAll(r, c.expected);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, data);
  }
}

// A writer that pulls from the reader itself.
class Puller final : public Writer, public ReaderFrom {
 public:
  Error Write(std::string_view d) override {
    written += d;
    return {};
  }
  Result<uint64_t> ReadFrom(Reader& r) override {
    ++pulls;
    auto all = ReadAll(r);
    if (!all.ok()) return all.error();
    pulled += *all;
    return all->size();
  }
  std::string written, pulled;
  int pulls = 0;
};

TEST(ByteIO, CopyLetsAReaderFromPullTheData) {
  std::string data = Pattern(300000);
  Trickle r(data, 1000);
  Puller p;
  auto n = Copy(p, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(p.pulls, 1);
  EXPECT_EQ(p.pulled, data);
  // Stays empty because Copy hands over to ReadFrom before it would write anything itself.
  EXPECT_EQ(p.written, "");
}

TEST(ByteIO, ReaderErrorsPassThrough) {
  Failing f;
  StringWriter w;
  EXPECT_EQ(Copy(w, f).error().Message(), "disk on fire");
  EXPECT_EQ(ReadAll(f).error().Message(), "disk on fire");
  std::string buf(4, '\0');
  EXPECT_FALSE(ReadFull(f, buf).ok());
}

TEST(ByteIO, StringWriterRefusesUseAfterClose) {
  StringWriter w;
  ASSERT_TRUE(w.Write("ab").ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_FALSE(w.Write("c").ok());
  EXPECT_FALSE(w.Close().ok());
  EXPECT_EQ(w.str(), "ab");
}

TEST(ByteIO, FileDescriptorsCarryAStreamThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data = Pattern(3 << 20);  // larger than a pipe buffer
  // The pattern does not fit in the pipe, so the write blocks until this thread reads; on one
  // thread it would hang. Closing the write end afterwards is what lets ReadAll see the end of the
  // stream.
  std::thread writer([&] {
    FdWriter w(fds[1]);
    EXPECT_TRUE(w.Write(data).ok());
    ::close(fds[1]);
  });
  FdReader r(fds[0]);
  auto got = ReadAll(r);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, data);

  FdWriter bad(-1);
  EXPECT_EQ(bad.Write("x").Message(), "write: bad file descriptor");
  FdReader none(-1);
  char c;
  EXPECT_EQ(none.Read(std::span<char>(&c, 1)).error().Message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace zeltra::byteio
