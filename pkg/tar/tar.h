// Tar archives, written and read as streams, optionally gzip-compressed.
//
// The writer emits plain POSIX ustar headers and adds a pax extended header
// only for a value ustar cannot hold (a long or non-ASCII name or link
// target, a long owner name, a large size or id, a negative time, and
// sub-second times when asked for). Entry names are written exactly as
// given: directories get no trailing slash added.
//
// The reader takes ustar, pax (path, linkpath, size, ids, names and mtime
// records honoured) and GNU long names, verifies every header's checksum and
// refuses a truncated archive or a header that does not parse, instead of
// guessing. Neither side holds an archive or an entry in memory; zlib stays
// out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::tar {

// Entry type flags.
inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';

struct Header {
  std::string name;
  char type = kTypeRegular;
  uint32_t mode = 0;  // permission bits (07777)
  uint64_t uid = 0;
  uint64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t size = 0;  // content length; only regular files carry content
  int64_t mtime = 0;  // seconds since the epoch
  // Sub-second part of mtime, 0 to 999999999. The writer records it only
  // with WriterOptions::subsecond_times; the reader fills it from a pax
  // mtime record.
  int32_t mtime_nsec = 0;
  std::string linkname;

  friend bool operator==(const Header&, const Header&) = default;
};

// Where a writer puts its bytes: called with every piece in order; an error
// stops the writer. A backup can stream into an encryptor or an uploader.
using Sink = std::function<Error(std::string_view data)>;

// Where a reader takes its bytes from: fills up to `n` bytes of `buf` and
// returns how many; 0 only at the end of the input.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// A sink writing to a file descriptor the caller keeps; failures read
// "write <name>: <reason>".
Sink FdSink(int fd, std::string name);
// A source reading from a file descriptor the caller keeps; failures read
// "read <name>: <reason>".
Source FdSource(int fd, std::string name);

struct WriterOptions {
  // Compress the whole stream with gzip (a .tar.gz).
  bool gzip = false;
  // Keep Header::mtime_nsec (in a pax record); by default times are whole
  // seconds and such an entry stays plain ustar.
  bool subsecond_times = false;
};

class Writer {
 public:
  explicit Writer(Sink sink, WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry: a regular file, a directory or a symbolic link. The
  // previous regular file must have received all of its content.
  Error WriteHeader(const Header& h);
  // Content of the current regular file; exactly its size in total.
  Error Write(std::string_view data);
  // Pads the last entry, writes the end-of-archive blocks and ends the gzip
  // stream. The sink stays open. A second call does nothing.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whole-archive failures, wrapped with the detail: Is() tells a damaged
// archive from an input that could not be read.
inline const Error ErrTruncated = Error::New("tar: unexpected end of archive");
inline const Error ErrInvalidHeader = Error::New("tar: invalid header");

struct ReaderOptions {
  // The input is a gzip stream (a .tar.gz).
  bool gzip = false;
  // Largest pax extended header or GNU long name accepted, in bytes: these
  // are held in memory, so an archive cannot make the reader allocate at will.
  int64_t max_extended_header = 1 << 20;
};

class Reader {
 public:
  explicit Reader(Source source, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, its pax and GNU long-name records applied; nullopt at
  // the end of the archive. Content of the previous entry that was not read
  // is skipped. Pax and GNU meta entries are never returned; every other
  // type is, so the caller decides what to skip. An old-style regular file
  // (type '\0' or '7') comes back as kTypeRegular.
  Result<std::optional<Header>> Next();
  // Up to `n` bytes of the current entry's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::tar
