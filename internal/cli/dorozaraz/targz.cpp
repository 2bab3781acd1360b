/*
 * Streams a gzip-compressed tar archive to a file descriptor. For each entry the caller uses
 * WriteHeader and then Write until the announced size is reached; Close ends the archive and must
 * be called, since the destructor only frees the compressor. WriteHeader and Close first finish
 * the entry before them, using the byte counts kept in Impl. Headers, contents and padding pass
 * through Emit, which compresses and writes them. Values that do not fit the fixed ustar fields go
 * into a pax record ahead of the entry.
 */
#include "internal/cli/dorozaraz/targz.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::dorozaraz {

namespace {

// Tar works in units of this size: a header fills one block, and contents are padded to a whole
// number of them.
constexpr size_t kBlock = 512;

// Octal digits filling a field with its final NUL; false when the value
// needs more digits than the field holds.
bool PutOctal(char* field, size_t width, uint64_t v) {
  // For v=8 and width 8 the digits "10" become "0000010" and a NUL. Width 8 holds values up to
  // 2097151, width 12 up to 8589934591. A value that is too large leaves the field untouched.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v);
  if (digits.size() > width - 1) return false;
  std::string padded(width - 1 - digits.size(), '0');
  padded += digits;
  std::memcpy(field, padded.data(), width - 1);
  field[width - 1] = '\0';
  return true;
}

// Writes no NUL and does not clear the rest, so the field must be zeroed beforehand; a string of
// exactly width bytes fills it completely.
bool PutString(char* field, size_t width, std::string_view s) {
  if (s.size() > width) return false;
  std::memcpy(field, s.data(), s.size());
  return true;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    // NUL is refused as well, because it would end a header field early.
    if (c >= 0x80 || c == 0) return false;
  }
  return true;
}

// Splits a long name into ustar's prefix (up to 155 bytes) and name (up to
// 100) at a slash.
bool SplitUSTARPath(std::string_view p, std::string* prefix, std::string* name) {
  if (p.size() <= 100) {
    prefix->clear();
    *name = std::string(p);
    return true;
  }
  // 256 is the most the two fields can carry: 155, the slash, which is not stored, and 100.
  if (p.size() > 256) return false;
  // Searches backwards from the last position where the prefix still fits. A path of 120 bytes
  // with its last slash at index 60 gives a prefix of 60 bytes and a name of 59.
  size_t i = p.size() > 156 ? 155 : p.size() - 1;
  size_t slash = p.rfind('/', i);
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view pre = p.substr(0, slash), nm = p.substr(slash + 1);
  if (pre.size() > 155 || nm.empty() || nm.size() > 100) return false;
  *prefix = std::string(pre);
  *name = std::string(nm);
  return true;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t size = key.size() + value.size() + 3;  // blank, '=', newline
  size_t total = size;
  // The length at the front of a record counts its own digits, so it is recomputed until it
  // settles. With key "path" and a value of 91 bytes, size is 98: total goes from 98 to 100, then
  // to 101 because of the third digit, and stays there.
  while (true) {
    size_t n = total;
    size_t digits = 0;
    do {
      ++digits;
      n /= 10;
    } while (n);
    if (size + digits == total) break;
    total = size + digits;
  }
  return std::to_string(total) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

struct TarGzWriter::Impl {
  // Borrowed: the writer never closes it.
  int fd;
  z_stream zs{};
  bool zinit = false;
  int64_t remaining = 0;  // content still due for the current entry
  int64_t written = 0;    // content written for the current entry
  bool closed = false;
};

TarGzWriter::TarGzWriter(int fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  // Adding 16 to the window bits makes zlib write a gzip header and trailer. A constructor cannot
  // return an Error, so a failed start is kept in zinit and reported by the first Emit.
  impl_->zinit = deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

TarGzWriter::~TarGzWriter() {
  if (impl_->zinit) deflateEnd(&impl_->zs);
}

Error TarGzWriter::Emit(std::string_view data) {
  if (!impl_->zinit) return Error::New("bundle: gzip: cannot start the compressor");
  z_stream& zs = impl_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  unsigned char out[65536];
  // A full output buffer may mean that more is waiting, so the loop goes on until a round leaves
  // room. Without a flush, zlib may keep data back until Close.
  do {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    if (deflate(&zs, Z_NO_FLUSH) == Z_STREAM_ERROR) return Error::New("bundle: gzip: compression failed");
    size_t n = sizeof out - zs.avail_out;
    const unsigned char* p = out;
    // write may take fewer bytes than offered, and a signal may interrupt it; both continue where
    // they stopped.
    while (n > 0) {
      ssize_t w = ::write(impl_->fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("write", "bundle", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  } while (zs.avail_in > 0 || zs.avail_out == 0);
  return {};
}

Error TarGzWriter::FinishEntry() {
  if (impl_->remaining != 0) {
    return textfmt::Errorf("bundle: entry content short by %d bytes", static_cast<long long>(impl_->remaining));
  }
  // 700 bytes need 324 of padding. The outer remainder turns 512 into 0 when the content already
  // ends on a block boundary.
  size_t pad = static_cast<size_t>((kBlock - impl_->written % kBlock) % kBlock);
  // Cleared so that finishing the same entry twice adds no second padding.
  impl_->written = 0;
  if (pad) return Emit(std::string(pad, '\0'));
  return {};
}

Error TarGzWriter::WriteHeader(const TarHeader& h) {
  ZELTRA_TRY(FinishEntry());
  std::vector<std::pair<std::string, std::string>> pax;
  char block[kBlock];
  std::memset(block, 0, sizeof block);
  std::string prefix, name;
  // The shortened name is still written to the block for readers that ignore pax records; others
  // take the full path from the record.
  if (!IsASCII(h.name) || !SplitUSTARPath(h.name, &prefix, &name)) {
    pax.emplace_back("path", h.name);
    name = h.name.substr(0, 100);
    prefix.clear();
  }
  PutString(block + 0, 100, name);
  PutOctal(block + 100, 8, h.mode & 07777);
  if (!PutOctal(block + 108, 8, h.uid)) pax.emplace_back("uid", std::to_string(h.uid));
  if (!PutOctal(block + 116, 8, h.gid)) pax.emplace_back("gid", std::to_string(h.gid));
  if (!PutOctal(block + 124, 12, static_cast<uint64_t>(h.size))) pax.emplace_back("size", std::to_string(h.size));
  // A negative time has no plain octal form, so the field is set to zero and the real value goes
  // into the record.
  if (h.mtime < 0 || !PutOctal(block + 136, 12, static_cast<uint64_t>(h.mtime))) {
    pax.emplace_back("mtime", std::to_string(h.mtime));
    PutOctal(block + 136, 12, 0);
  }
  block[156] = h.type;
  if (!IsASCII(h.linkname) || !PutString(block + 157, 100, h.linkname)) {
    pax.emplace_back("linkpath", h.linkname);
    PutString(block + 157, 100, h.linkname.substr(0, 100));
  }
  // The literal is split because "\000" would be read as a single octal escape. Eight bytes cover
  // the magic with its NUL and the version "00".
  std::memcpy(block + 257, "ustar\0" "00", 8);
  if (!IsASCII(h.uname) || !PutString(block + 265, 32, h.uname)) pax.emplace_back("uname", h.uname);
  if (!IsASCII(h.gname) || !PutString(block + 297, 32, h.gname)) pax.emplace_back("gname", h.gname);
  PutOctal(block + 329, 8, 0);
  PutOctal(block + 337, 8, 0);
  PutString(block + 345, 155, prefix);

  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    TarHeader x;
    // For "a/b/c" the record's entry is named "a/b/PaxHeaders.0/c".
    std::string base = h.name.substr(h.name.rfind('/') == std::string::npos ? 0 : h.name.rfind('/') + 1);
    std::string dir = h.name.rfind('/') == std::string::npos ? "" : h.name.substr(0, h.name.rfind('/') + 1);
    x.name = (dir + "PaxHeaders.0/" + base).substr(0, 100);
    char xb[kBlock];
    std::memset(xb, 0, sizeof xb);
    PutString(xb + 0, 100, IsASCII(x.name) ? x.name : "PaxHeaders.0/entry");
    PutOctal(xb + 100, 8, 0644);
    PutOctal(xb + 108, 8, 0);
    PutOctal(xb + 116, 8, 0);
    PutOctal(xb + 124, 12, records.size());
    PutOctal(xb + 136, 12, 0);
    // Type x applies to the next entry only, so this header and its records must come directly
    // before the block they extend.
    xb[156] = 'x';
    std::memcpy(xb + 257, "ustar\0" "00", 8);
    std::memset(xb + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : xb) sum += c;
    PutOctal(xb + 148, 7, sum);
    xb[155] = ' ';
    ZELTRA_TRY(Emit(std::string_view(xb, kBlock)));
    ZELTRA_TRY(Emit(records));
    size_t pad = (kBlock - records.size() % kBlock) % kBlock;
    if (pad) ZELTRA_TRY(Emit(std::string(pad, '\0')));
  }
  // The checksum is summed with its own field as blanks, after all other fields are set. It is
  // stored as six digits, a NUL and a blank; the largest sum, 512 times 255, fits in six.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  PutOctal(block + 148, 7, sum);
  block[155] = ' ';
  ZELTRA_TRY(Emit(std::string_view(block, kBlock)));
  // Only regular files carry content; for other types any Write with data is refused.
  impl_->remaining = h.type == '0' ? h.size : 0;
  impl_->written = 0;
  return {};
}

Error TarGzWriter::Write(std::string_view data) {
  // Checked before anything is counted or emitted, so a refused call leaves the entry as it was.
  if (static_cast<int64_t>(data.size()) > impl_->remaining) return Error::New("bundle: entry content too long");
  impl_->remaining -= static_cast<int64_t>(data.size());
  impl_->written += static_cast<int64_t>(data.size());
  return Emit(data);
}

Error TarGzWriter::Close() {
  if (impl_->closed) return {};
  // Set at the first call, so a later one writes no second ending.
  impl_->closed = true;
  ZELTRA_TRY(FinishEntry());
  // Two zero blocks mark the end of a tar archive.
  ZELTRA_TRY(Emit(std::string(2 * kBlock, '\0')));
  if (!impl_->zinit) return Error::New("bundle: gzip: cannot start the compressor");
  z_stream& zs = impl_->zs;
  zs.next_in = nullptr;
  zs.avail_in = 0;
  unsigned char out[65536];
  int rc;
  // Z_FINISH drains what the compressor still holds and adds the gzip trailer; it has to be
  // repeated until zlib reports the end of the stream.
  do {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) return Error::New("bundle: gzip: compression failed");
    size_t n = sizeof out - zs.avail_out;
    const unsigned char* p = out;
    while (n > 0) {
      ssize_t w = ::write(impl_->fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("write", "bundle", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  } while (rc != Z_STREAM_END);
  return {};
}

}  // namespace zeltra::cli::dorozaraz
