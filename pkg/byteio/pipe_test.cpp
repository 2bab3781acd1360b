/*
 * Runs the two ends of the pipe on separate threads, since a write waits for its reader. The tests
 * cover the order of the bytes, the moment a write returns, and what each end gets once either is
 * closed, with or without an error. The sleeps only make the waiting state likely; the expected
 * results hold whichever thread gets there first.
 */
#include "pkg/byteio/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zeltra::byteio {
namespace {

using namespace std::chrono_literals;

// The i / 13 term breaks the 256-byte period: byte 0 is 0 and byte 256 is 19.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 13) & 0xff);
  return s;
}

// Reads until the end or an error; returns what came and the error.
std::pair<std::string, Error> Drain(Reader& r, size_t step) {
  std::string out, buf(step, '\0');
  while (true) {
    auto n = r.Read(buf);
    if (!n.ok()) return {out, n.error()};
    if (*n == 0) return {out, {}};
    out.append(buf.data(), *n);
  }
}

TEST(Pipe, CarriesEveryByteInOrderThenHowTheWriterEnded) {
  const Error broken = Error::New("producer broke");
  struct Case {
    std::string name;
    size_t write_step, read_step;
    int ending;  // 0 Close, 1 CloseWithError(broken), 2 destroyed without closing
    Error want;
  };
  const Case cases[] = {
      {"close_end_of_stream", 1000, 7, 0, {}},
      {"reader_larger_than_writes", 3, 4096, 0, {}},
      {"error_after_the_bytes", 500, 64, 1, broken},
      {"writer_gone_without_close", 500, 64, 2, ErrClosedPipe},
  };
  const std::string data = Pattern(100000);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [w, r] = NewPipe();
    // The thread owns the writer, so reset destroys it there. With ending 2 that destructor is the
    // only close and gives the reader ErrClosedPipe; after endings 0 and 1 it changes nothing, as
    // the first close wins.
    std::thread producer([&, w = std::move(w)]() mutable {
      for (size_t off = 0; off < data.size(); off += tc.write_step) {
        EXPECT_FALSE(w->Write(std::string_view(data).substr(off, tc.write_step)));
      }
      if (tc.ending == 0) {
        EXPECT_FALSE(w->Close());
      }
      if (tc.ending == 1) w->CloseWithError(broken);
      w.reset();
    });
    // Drain must come before join: the producer cannot finish until its bytes are taken, so
    // joining first would deadlock.
    auto [got, err] = Drain(*r, tc.read_step);
    producer.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(err, tc.want) << (err ? err.Message() : "no error");
  }
}

TEST(Pipe, AWriteReturnsOnlyOnceTheReaderTookAllOfIt) {
  auto [w, r] = NewPipe();
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_FALSE(w->Write("0123456789"));
    returned = true;
  });
  // A producer that starts late cannot break the next check, as the flag is still false then.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  char buf[4];
  auto n = r->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "0123");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  char rest[16];
  n = r->Read(rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(rest, *n), "456789");
  producer.join();
  EXPECT_TRUE(returned.load());
}

TEST(Pipe, ClosingTheReadEndFailsWaitingAndLaterWrites) {
  struct Case {
    std::string name;
    Error close_with, want;
  };
  const Error upload = Error::New("upload failed: connection reset");
  const Case cases[] = {
      {"with_an_error", upload, upload},
      {"without_one", {}, ErrClosedPipe},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [w, r] = NewPipe();
    // If this write starts only after the close, it finds the read end closed and returns the same
    // error, so the result does not depend on the sleep.
    auto pending = std::async(std::launch::async, [&] { return w->Write("never read"); });
    std::this_thread::sleep_for(20ms);
    r->CloseWithError(tc.close_with);
    EXPECT_EQ(pending.get(), tc.want);
    EXPECT_EQ(w->Write("more"), tc.want);
    char buf[4];
    // The end that was closed reads ErrClosedPipe even when it was closed with an error of its
    // own; that one is for writers.
    auto n = r->Read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), ErrClosedPipe);
  }
}

TEST(Pipe, WritingAfterCloseFails) {
  auto [w, r] = NewPipe();
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Write("late"), ErrClosedPipe);
  char buf[4];
  auto n = r->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace zeltra::byteio
