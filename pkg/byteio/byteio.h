// Byte streams: the smallest reader and writer interfaces that layers which
// transform a stream (encryption, archives, uploads) pass between each other,
// so that gigabytes move through a fixed-size buffer instead of memory.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::byteio {

// Something bytes are written to. Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// A writer that must be closed to finish what it writes. Close is called
// once; writing after it fails.
class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

// Something bytes are read from. Read fills at most buf.size() bytes and
// returns how many; 0 (for a non-empty buf) means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A writer that reads a source straight into its own buffers, saving the
// intermediate buffer that Copy would otherwise fill and copy out of.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  // Reads `r` to its end; returns the number of bytes taken.
  virtual Result<uint64_t> ReadFrom(Reader& r) = 0;
};

// Reads until `buf` is full or the stream ends; returns the count read
// (less than buf.size() only at the end of the stream).
Result<size_t> ReadFull(Reader& r, std::span<char> buf);

// Reads the rest of the stream into a string. `expected`, when not 0, is
// the size the rest is expected to have: a stream of that size is then
// read into a buffer of just that (and one byte to see its end).
Result<std::string> ReadAll(Reader& r, size_t expected = 0);

// Copies the rest of `r` into `w`; returns the number of bytes copied.
// A writer that is also a ReaderFrom does the reading itself.
Result<uint64_t> Copy(Writer& w, Reader& r);

// Appends everything written to a string.
class StringWriter final : public WriteCloser {
 public:
  Error Write(std::string_view data) override;
  Error Close() override;
  const std::string& str() const { return buf_; }
  bool closed() const { return closed_; }

 private:
  std::string buf_;
  bool closed_ = false;
};

// Reads a string held by the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Writes to a file descriptor it does not own; short writes and EINTR are
// retried.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads from a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

}  // namespace zeltra::byteio
