// Zip archives: a deterministic writer and a bounded reader.
//
// The writer streams each entry through raw Deflate and records no
// modification time, no extra field and no permission bits, so the same
// names and contents written in the same order give the same bytes. Sizes
// and checksums follow each entry's data in a data descriptor, so nothing
// is held in memory but zlib's window. Archives beyond the classic format's
// limits (4 GiB, 65535 entries) are refused rather than written as zip64.
//
// The reader works on an archive held in memory: it reads the central
// directory (zip64 records included), finds entries by exact name and
// inflates one entry at a time with a cap on what it produces, so an
// archive that expands far beyond its size fails cleanly. Stored and
// Deflate entries are read; every entry's checksum and size are checked.
// ReadDirectory reads the same directory from a file without loading the
// archive, for readers that take the content from elsewhere (libarchive,
// pkg/unarchive) but the entries' order and attributes from here.
// zlib stays out of this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"

namespace zeltra::zip {

// "zip: not a valid zip file": the bytes are not an archive or an entry
// lies outside them.
inline const Error ErrFormat = Error::New("zip: not a valid zip file");
// "zip: unsupported compression algorithm".
inline const Error ErrAlgorithm = Error::New("zip: unsupported compression algorithm");
// "zip: checksum error": content that does not match its recorded CRC-32
// or size.
inline const Error ErrChecksum = Error::New("zip: checksum error");
// "zip: entry too large": an entry inflates beyond the caller's cap.
inline const Error ErrTooLarge = Error::New("zip: entry too large");
// "zip: archive too large": the writer would need zip64.
inline const Error ErrArchiveTooLarge = Error::New("zip: archive too large");
// "zip: unsafe entry": an entry that would not be a file of its own below
// the place the archive is read into.
inline const Error ErrUnsafeEntry = Error::New("zip: unsafe entry");

inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;

class Writer {
 public:
  // Writes to `out`, which must outlive the writer.
  explicit Writer(byteio::Writer& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One Deflate-compressed entry named `name` (taken as given; "/" is the
  // separator) with the rest of `content`. Errors of `content` and of the
  // output are returned as they are; after an error the archive is
  // unusable.
  Error Add(std::string_view name, byteio::Reader& content);
  Error Add(std::string_view name, std::string_view content);
  // Writes the central directory. Adding afterwards fails; a second call
  // does nothing.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Entry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  // Offset of the entry's local header in the archive.
  uint64_t header_offset = 0;
  // "Version made by" (its high byte names the system whose attributes
  // follow) and the external file attributes.
  uint16_t made_by = 0;
  uint32_t external_attributes = 0;

  // Whether the entry is a symbolic link: Unix attributes that say so.
  bool IsSymlink() const;
};

class Reader {
 public:
  // Reads the central directory of `archive`, which must stay alive and
  // unchanged as long as the reader is used. Errors wrap ErrFormat.
  static Result<Reader> Open(std::string_view archive);

  // Every entry in central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }
  // The first entry whose name equals `name` byte for byte, or nullptr.
  const Entry* Find(std::string_view name) const;
  // The content of `e`, checked against its CRC-32 and size. Content
  // beyond `max_bytes` is never produced: such an entry fails with an error
  // wrapping ErrTooLarge. Other failures wrap ErrFormat, ErrAlgorithm or
  // ErrChecksum.
  Result<std::string> Read(const Entry& e, uint64_t max_bytes) const;
  // Whether every entry is a file (or directory) of its own inside the
  // tree the archive makes, by the strict rules of pkg/extractpolicy: no
  // name that is absolute or has a ".." element, no symbolic link, no two
  // names of the same path ("a/b", "a//b/", "./a/b"). Errors wrap
  // ErrUnsafeEntry and the policy's refusal: "zip: unsafe entry: %q:
  // absolute name", "…: %q: name has a \"..\" element", "…: %q: symbolic
  // link", "…: %q: same path as %q".
  Error CheckEntries() const;

 private:
  Reader() = default;
  std::string_view data_;
  std::vector<Entry> entries_;
};

// The central directory of the archive in the file open at `fd`, which
// must allow positioned reads; nothing else of the archive is read, so a
// large archive costs only its directory. Errors wrap ErrFormat, or say
// "zip: stat: <reason>" or "zip: read: <reason>".
Result<std::vector<Entry>> ReadDirectory(int fd);

}  // namespace zeltra::zip
