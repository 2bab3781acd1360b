#include "pkg/byteio/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zeltra::byteio {

const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace detail {

struct PipeState {
  std::mutex write_mu;  // one Write at a time
  std::mutex mu;
  std::condition_variable cv;
  // The bytes of the Write in progress that the reader has not taken.
  const char* data = nullptr;
  size_t len = 0;
  bool write_closed = false;
  Error write_err;  // what the reader gets at the end; empty: end of stream
  bool read_closed = false;
  Error read_err;  // what writers get
};

}  // namespace detail

PipeReader::~PipeReader() { CloseWithError({}); }

Result<size_t> PipeReader::Read(std::span<char> buf) {
  detail::PipeState& s = *s_;
  std::unique_lock<std::mutex> l(s.mu);
  if (buf.empty() && !s.read_closed) return size_t{0};
  s.cv.wait(l, [&] { return s.len > 0 || s.write_closed || s.read_closed; });
  if (s.read_closed) return ErrClosedPipe;
  if (s.len > 0) {
    size_t n = std::min(buf.size(), s.len);
    std::memcpy(buf.data(), s.data, n);
    s.data += n;
    s.len -= n;
    if (s.len == 0) s.cv.notify_all();
    return n;
  }
  if (s.write_err) return s.write_err;
  return size_t{0};
}

void PipeReader::CloseWithError(Error err) {
  detail::PipeState& s = *s_;
  std::lock_guard<std::mutex> l(s.mu);
  if (s.read_closed) return;
  s.read_closed = true;
  s.read_err = err ? err : ErrClosedPipe;
  s.cv.notify_all();
}

PipeWriter::~PipeWriter() { CloseWithError(ErrClosedPipe); }

Error PipeWriter::Write(std::string_view data) {
  detail::PipeState& s = *s_;
  std::lock_guard<std::mutex> wl(s.write_mu);
  std::unique_lock<std::mutex> l(s.mu);
  if (s.write_closed) return ErrClosedPipe;
  if (s.read_closed) return s.read_err;
  if (data.empty()) return {};
  s.data = data.data();
  s.len = data.size();
  s.cv.notify_all();
  s.cv.wait(l, [&] { return s.len == 0 || s.read_closed || s.write_closed; });
  // The reader copies under the lock, so nothing points into `data` once
  // this returns, whatever happened.
  bool taken = s.len == 0;
  s.data = nullptr;
  s.len = 0;
  if (taken) return {};
  return s.read_closed ? s.read_err : ErrClosedPipe;
}

Error PipeWriter::Close() {
  CloseWithError({});
  return {};
}

void PipeWriter::CloseWithError(Error err) {
  detail::PipeState& s = *s_;
  std::lock_guard<std::mutex> l(s.mu);
  if (s.write_closed) return;
  s.write_closed = true;
  s.write_err = err;
  s.cv.notify_all();
}

std::pair<std::unique_ptr<PipeWriter>, std::unique_ptr<PipeReader>> NewPipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_unique<PipeWriter>(s), std::make_unique<PipeReader>(s)};
}

}  // namespace zeltra::byteio
