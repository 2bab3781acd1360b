// An input a user names (a file, a pipe, /dev/stdin, a process
// substitution) read through once and afterwards read again at any offset:
// for a writer that must announce an input's length and digest before it
// sends the bytes, without holding them in memory. A regular file is read
// again where it lies. Anything else cannot be read twice, so it is copied,
// as it is read, into an unnamed temporary file (CreateUnnamedFile) that
// goes with the object. Memory use does not grow with the input.
//
//   digest::Sha256 sha;
//   ZELTRA_ASSIGN_OR_RETURN(auto in, fsutil::RereadableInput::Open(path, limit,
//                               [&](std::string_view block) { sha.Update(block); }));
//   ... announce in->size() and sha.HexDigest(), then ReadAt the parts ...
//   ZELTRA_TRY(in->CheckUnchanged());
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::fsutil {

class RereadableInput {
 public:
  // The size of the blocks Open reads and hands on.
  static constexpr size_t kBlockSize = size_t{1} << 20;

  // Opens `path` as OpenNamedInput does (a regular file or a pipe; a
  // device or a directory is refused; a pipe is waited on, with SIGINT and
  // SIGTERM ending the program meanwhile) and reads it to its end, handing
  // every byte to `each` in order, in blocks of at most kBlockSize (a
  // regular file is read a few blocks ahead on other threads meanwhile;
  // `each` runs on the caller's). A regular file whose size the system
  // reports as 0 (a /proc file, whose content is made as it is read) is
  // copied like a pipe. Errors: OpenNamedInput's; "read <path>:
  // reason"; "read <path>: file too large" (EFBIG) as soon as the input
  // holds more than `max_bytes`; CreateUnnamedFile's errors and "write
  // temporary copy of <path>: reason" for a copy.
  static Result<std::unique_ptr<RereadableInput>> Open(std::string_view path, int64_t max_bytes,
                                                       const std::function<void(std::string_view block)>& each);
  ~RereadableInput();
  RereadableInput(const RereadableInput&) = delete;
  RereadableInput& operator=(const RereadableInput&) = delete;

  // The number of bytes Open read.
  int64_t size() const { return size_; }
  // Whether the bytes were copied (the input was no regular file).
  bool copied() const { return copied_; }

  // Fills `buf` with the bytes from `offset` on; they must lie within
  // size(). Errors: "read <path>: reason"; "read <path>: file changed
  // while it was read" when a regular file no longer holds them. Several
  // threads may read at once.
  Error ReadAt(int64_t offset, std::span<char> buf) const;

  // For a regular file read where it lies: "read <path>: file changed
  // while it was read" when its size, modification time or change time is
  // no longer what it was when Open began, so bytes read again may differ
  // from those handed to `each`. A copy cannot change: no error.
  Error CheckUnchanged() const;

 private:
  RereadableInput() = default;

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool copied_ = false;
  struct stat opened_ {};
};

}  // namespace zeltra::fsutil
