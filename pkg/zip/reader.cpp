#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "pkg/extractpolicy/extractpolicy.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/format.h"
#include "pkg/zip/zip.h"

namespace zeltra::zip {

namespace {

Error Bad(std::string_view detail) { return Errorf("%w: %s", ErrFormat, detail); }

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// What finding the directory needs of an archive: its size, its last bytes
// (where the end record lies, with room for the longest comment and the
// zip64 locator before it), and any other range on demand.
struct Bytes {
  uint64_t size = 0;
  std::string_view tail;
  // Up to `n` bytes from `offset` (fewer only at the end of the archive).
  std::function<Result<std::string_view>(uint64_t offset, size_t n)> at;
};

// How much of its end an archive's directory is looked for in.
constexpr size_t kTailLen = format::kEndLen + format::kMax16 + format::kEnd64LocatorLen;

// The end-of-central-directory record nearest the end (it may be followed
// by a comment of up to 64 KiB), with its zip64 form when the classic one
// points there.
Result<Directory> FindDirectory(const Bytes& d) {
  if (d.size < format::kEndLen) return Bad("too short");
  const uint64_t base = d.size - d.tail.size();  // where the tail begins
  uint64_t lowest = d.size >= format::kEndLen + format::kMax16 ? d.size - format::kEndLen - format::kMax16 : 0;
  for (uint64_t pos = d.size - format::kEndLen + 1; pos-- > lowest;) {
    format::View v(d.tail.substr(pos - base));
    if (v.U32() != format::kEndSig) continue;
    v.U16();  // this disk
    v.U16();  // directory's disk
    v.U16();  // entries on this disk
    uint64_t entries = v.U16();
    uint64_t size = v.U32();
    uint64_t offset = v.U32();
    uint16_t comment = v.U16();
    if (pos + format::kEndLen + comment > d.size) continue;
    Directory dir{entries, size, offset};
    bool zip64 = entries == format::kMax16 || size == format::kMax32 || offset == format::kMax32;
    if (zip64 && pos >= format::kEnd64LocatorLen && pos - format::kEnd64LocatorLen >= base) {
      format::View loc(d.tail.substr(pos - format::kEnd64LocatorLen - base));
      if (loc.U32() == format::kEnd64LocatorSig) {
        loc.U32();  // disk
        uint64_t at = loc.U64();
        if (at > d.size) return Bad("zip64 record outside the archive");
        ZELTRA_ASSIGN_OR_RETURN(std::string_view record, d.at(at, format::kEnd64Len));
        format::View e64(record);
        if (e64.U32() != format::kEnd64Sig) return Bad("zip64 record not found");
        e64.U64();  // record size
        e64.U16();  // made by
        e64.U16();  // needed
        e64.U32();  // disk
        e64.U32();  // directory's disk
        e64.U64();  // entries on this disk
        dir.entries = e64.U64();
        dir.size = e64.U64();
        dir.offset = e64.U64();
        if (!e64.ok()) return Bad("zip64 record truncated");
      }
    }
    if (dir.offset > d.size || dir.size > d.size - dir.offset) return Bad("central directory outside the archive");
    return dir;
  }
  return Bad("no end of central directory");
}

// Applies the zip64 extended-information field to the values that were
// saturated in the fixed part of a central-directory record.
bool ApplyZip64(std::string_view extra, Entry* e, bool big_size, bool big_csize, bool big_offset) {
  format::View v(extra);
  while (v.remaining() >= 4) {
    uint16_t id = v.U16();
    uint16_t len = v.U16();
    std::string_view body = v.Bytes(len);
    if (!v.ok()) return false;
    if (id != format::kZip64ExtraID) continue;
    format::View f(body);
    if (big_size) e->size = f.U64();
    if (big_csize) e->compressed_size = f.U64();
    if (big_offset) e->header_offset = f.U64();
    return f.ok();
  }
  return !(big_size || big_csize || big_offset);
}

// The records of the central directory `cd` that `dir` describes.
Result<std::vector<Entry>> ParseDirectory(std::string_view cd, const Directory& dir) {
  format::View v(cd);
  // Each record takes at least its fixed part: a count beyond that is a lie
  // that must not size an allocation.
  if (dir.entries > dir.size / format::kCentralHeaderLen) return Bad("entry count exceeds the central directory");
  std::vector<Entry> entries;
  entries.reserve(dir.entries);
  for (uint64_t i = 0; i < dir.entries; ++i) {
    if (v.U32() != format::kCentralHeaderSig) return Bad("bad central directory record");
    Entry e;
    e.made_by = v.U16();
    v.U16();  // needed
    e.flags = v.U16();
    e.method = v.U16();
    v.U16();  // time
    v.U16();  // date
    e.crc32 = v.U32();
    e.compressed_size = v.U32();
    e.size = v.U32();
    uint16_t name_len = v.U16();
    uint16_t extra_len = v.U16();
    uint16_t comment_len = v.U16();
    v.U16();  // disk
    v.U16();  // internal attributes
    e.external_attributes = v.U32();
    e.header_offset = v.U32();
    e.name = std::string(v.Bytes(name_len));
    std::string_view extra = v.Bytes(extra_len);
    v.Bytes(comment_len);
    if (!v.ok()) return Bad("truncated central directory");
    if (!ApplyZip64(extra, &e, e.size == format::kMax32, e.compressed_size == format::kMax32,
                    e.header_offset == format::kMax32)) {
      return Bad("bad zip64 field");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Up to `n` bytes of `fd` from `offset`, fewer only where the file ends.
Result<std::string> ReadAt(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("zip: read: %s", std::strerror(errno));
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

}  // namespace

Result<Reader> Reader::Open(std::string_view archive) {
  Bytes bytes{archive.size(), archive,
              [archive](uint64_t offset, size_t n) -> Result<std::string_view> { return archive.substr(offset, n); }};
  ZELTRA_ASSIGN_OR_RETURN(Directory dir, FindDirectory(bytes));
  Reader r;
  r.data_ = archive;
  ZELTRA_ASSIGN_OR_RETURN(r.entries_, ParseDirectory(archive.substr(dir.offset, dir.size), dir));
  return r;
}

Result<std::vector<Entry>> ReadDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("zip: stat: %s", std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t tail_len = std::min<uint64_t>(size, kTailLen);
  ZELTRA_ASSIGN_OR_RETURN(std::string tail, ReadAt(fd, size - tail_len, tail_len));
  if (tail.size() != tail_len) return Bad("archive shorter than its size");
  std::string record;
  Bytes bytes{size, tail, [&](uint64_t offset, size_t n) -> Result<std::string_view> {
                ZELTRA_ASSIGN_OR_RETURN(record, ReadAt(fd, offset, n));
                return std::string_view(record);
              }};
  ZELTRA_ASSIGN_OR_RETURN(Directory dir, FindDirectory(bytes));
  ZELTRA_ASSIGN_OR_RETURN(std::string cd, ReadAt(fd, dir.offset, dir.size));
  return ParseDirectory(cd, dir);
}

bool Entry::IsSymlink() const {
  // Unix and macOS keep the file's mode in the high half.
  const int system = made_by >> 8;
  if (system != format::kSystemUnix && system != format::kSystemMacOS) return false;
  return ((external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

Error Reader::CheckEntries() const {
  extractpolicy::Policy policy;
  for (const Entry& e : entries_) {
    auto admitted = policy.Admit(e.name, e.IsSymlink() ? extractpolicy::Kind::SymbolicLink : extractpolicy::Kind::File);
    if (!admitted.ok()) return Errorf("%w: %w", ErrUnsafeEntry, admitted.error());
  }
  return {};
}

const Entry* Reader::Find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

Result<std::string> Reader::Read(const Entry& e, uint64_t max_bytes) const {
  if (e.header_offset > data_.size()) return Bad("entry outside the archive");
  format::View h(data_.substr(e.header_offset));
  if (h.U32() != format::kLocalHeaderSig) return Bad("bad local header");
  h.Bytes(22);
  uint16_t name_len = h.U16();
  uint16_t extra_len = h.U16();
  if (!h.ok()) return Bad("truncated local header");
  uint64_t start = e.header_offset + format::kLocalHeaderLen + name_len + extra_len;
  if (start > data_.size() || e.compressed_size > data_.size() - start) return Bad("entry data outside the archive");
  std::string_view raw = data_.substr(start, e.compressed_size);
  if (e.size > max_bytes) return Errorf("%w: %q over %d bytes", ErrTooLarge, e.name, max_bytes);

  std::string out;
  if (e.method == kMethodStore) {
    out = std::string(raw);
  } else if (e.method == kMethodDeflate) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error::New("zip: inflate init failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(std::min<uint64_t>(raw.size(), UINT32_MAX));
    uint64_t fed = z.avail_in;
    std::array<char, 64 * 1024> buf;
    int rc = Z_OK;
    Error err;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < raw.size()) {
        z.avail_in = static_cast<uInt>(std::min<uint64_t>(raw.size() - fed, UINT32_MAX));
        fed += z.avail_in;
      }
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      size_t n = buf.size() - z.avail_out;
      if (out.size() + n > max_bytes) {
        err = Errorf("%w: %q over %d bytes", ErrTooLarge, e.name, max_bytes);
        break;
      }
      out.append(buf.data(), n);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed >= raw.size()) {
        err = Errorf("%w: %q: deflate data ends early", ErrFormat, e.name);
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = Errorf("%w: %q: corrupt deflate data", ErrFormat, e.name);
        break;
      }
    }
    inflateEnd(&z);
    if (err) return err;
  } else {
    return Errorf("%w: %q uses method %d", ErrAlgorithm, e.name, static_cast<int>(e.method));
  }
  if (out.size() > max_bytes) return Errorf("%w: %q over %d bytes", ErrTooLarge, e.name, max_bytes);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), 0));
  for (size_t off = 0; off < out.size();) {
    size_t n = std::min<size_t>(out.size() - off, UINT32_MAX);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(out.data() + off), static_cast<uInt>(n)));
    off += n;
  }
  if (out.size() != e.size || crc != e.crc32) return Errorf("%w: %q", ErrChecksum, e.name);
  return out;
}

}  // namespace zeltra::zip
