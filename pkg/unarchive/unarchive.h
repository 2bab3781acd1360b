// Archives of the common formats, read from a file through libarchive: tar
// in its dialects (ustar, pax, GNU, old v7, sparse members), plain or
// compressed with gzip or bzip2, and zip (read through its central
// directory, any of the compression methods the library knows). Entries
// come one at a time and their content is streamed, so neither the
// archive nor an entry is held in memory.
//
// This is the one place libarchive is used; its headers stay out of this
// one. What the names of the entries may be is not decided here: an
// extractor asks pkg/extractpolicy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/extractpolicy/extractpolicy.h"

namespace zeltra::unarchive {

enum class Format { Tar, TarGzip, TarBzip2, Zip };

struct Entry {
  std::string name;  // as stored
  extractpolicy::Kind kind = extractpolicy::Kind::File;
  uint32_t perm = 0;  // permission bits (0777) as stored
  std::string link;   // a link's target (for a hard link, another entry's name)
};

class Reader {
 public:
  // Reads the archive in the file open at `fd`, which the caller keeps open
  // while the reader is used; a zip is read through its central directory,
  // so its file must allow seeking. Errors carry the library's text (a
  // damaged compressed stream, a file that is no such archive).
  static Result<std::unique_ptr<Reader>> Open(int fd, Format format);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry; nullopt at the end of the archive. The content of the
  // previous entry that was not copied is skipped. Errors carry the
  // library's text.
  Result<std::optional<Entry>> Next();

  // Copies the current entry's content into the file open at `out`
  // (`path` names it in errors): the holes of a sparse member stay holes,
  // and the file ends where the content ends. Errors: the library's text
  // for a damaged entry; "seek|write|truncate <path>: <reason>".
  Error CopyTo(int out, std::string_view path);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::unarchive
