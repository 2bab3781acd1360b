// A synchronous in-memory pipe between two threads. A Write returns only
// once the reader has taken all of its bytes, so nothing is buffered and
// the writer goes at the reader's pace: a producer can feed a consumer that
// runs on its own thread (an upload, a download) through a fixed amount of
// memory. Either end can be closed with an error, which the other end then
// gets instead of waiting.
#pragma once

#include <memory>
#include <utility>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"

namespace zeltra::byteio {

// "io: read/write on closed pipe": the end used was closed, or the other
// end was closed without an error of its own.
extern const Error ErrClosedPipe;

namespace detail {
struct PipeState;
}

class PipeReader final : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  // Closes the read end with ErrClosedPipe.
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for a writer's bytes; 0 once the write end was closed without an
  // error, that error once it was closed with one.
  Result<size_t> Read(std::span<char> buf) override;
  // Waiting and later writes fail with `err` (ErrClosedPipe when empty);
  // later reads with ErrClosedPipe. The first close wins.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  // Closes the write end with ErrClosedPipe, so a reader never waits for a
  // writer that is gone.
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Waits until the reader has taken all of `data`; fails with the reader's
  // close error when the read end closes first. Writes from several threads
  // are taken one after another, never interleaved.
  Error Write(std::string_view data) override;
  // The reader gets the end of the stream after the bytes already written.
  Error Close() override;
  // The reader gets `err` (the end of the stream when empty) instead of
  // more bytes. The first close wins.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

// A new pipe: bytes written to the first come out of the second.
std::pair<std::unique_ptr<PipeWriter>, std::unique_ptr<PipeReader>> NewPipe();

}  // namespace zeltra::byteio
