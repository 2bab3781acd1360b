/*
 * Builds a tar archive as a stream, optionally gzip-compressed, and hands the bytes to a caller's
 * sink. An entry is a WriteHeader call followed by Write calls that add up to the declared size;
 * the next WriteHeader, or Close, pads that content to a block boundary. Values that do not fit
 * the fixed ustar fields go into a pax header placed just before the entry. Emit remembers the
 * first sink or compressor failure, and later calls return it. Close must be called to write the
 * end marker.
 */
#include <zlib.h>

#include <cstring>
#include <utility>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/tar/format.h"
#include "pkg/tar/tar.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::tar {

namespace {

using format::kBlock;

// Octal digits filling a field with its final NUL; false (and the field
// untouched) when the value needs more digits than the field holds.
bool PutOctal(char* field, size_t width, uint64_t v) {
  // Digits are built from the low end, and the do-while gives zero one digit. Mode 0644 in an
  // 8-byte field becomes 0000644 plus the NUL; the largest value that fits there is 2097151.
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

bool PutOctal(char* block, format::Field f, uint64_t v) { return PutOctal(block + f.off, f.len, v); }

bool PutString(char* block, format::Field f, std::string_view s) {
  // Text may fill the field with no NUL after it. Shorter text gets no terminator here, so the
  // block must have been zeroed first.
  if (s.size() > f.len) return false;
  std::memcpy(block + f.off, s.data(), s.size());
  return true;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0) return false;
  }
  return true;
}

// Splits a long name into ustar's prefix (up to 155 bytes) and name (up to
// 100) at a slash.
bool SplitUSTARPath(std::string_view p, std::string* prefix, std::string* name) {
  if (p.size() <= format::kName.len) {
    prefix->clear();
    *name = std::string(p);
    return true;
  }
  if (p.size() > format::kPrefix.len + 1 + format::kName.len) return false;
  size_t i = p.size() > 156 ? 155 : p.size() - 1;
  // Taking the last slash at or before index 155 keeps the prefix within its limit and the name as
  // short as possible. A 200-byte path with slashes at 90 and 140 splits into 140 and 59 bytes.
  size_t slash = p.rfind('/', i);
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view pre = p.substr(0, slash), nm = p.substr(slash + 1);
  if (pre.size() > format::kPrefix.len || nm.empty() || nm.size() > format::kName.len) return false;
  *prefix = std::string(pre);
  *name = std::string(nm);
  return true;
}

// "<length> <key>=<value>\n", the length counting its own digits.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t size = key.size() + value.size() + 3;  // blank, '=', newline
  size_t total = size;
  // The digits can lengthen the number itself, so this repeats until the total agrees with its own
  // length. A size of 98 goes through 98, 100 and 101.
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

// Seconds and nanoseconds as a pax time: "-1.5" is half a second before
// -1, i.e. seconds -2 and nanoseconds 500000000.
std::string PaxTime(int64_t sec, int32_t nsec) {
  if (nsec == 0) return std::to_string(sec);
  bool negative = sec < 0;
  if (negative) {
    // The fields count forward from a negative second, the text counts back from zero. Second -1
    // with 250000000 ns becomes 0 and 750000000, printed as -0.75; the sign needs its own flag
    // because a whole part of 0 has none.
    ++sec;
    nsec = 1000000000 - nsec;
  }
  std::string frac = std::to_string(nsec);
  // Leading zeros carry the scale: 5000000 ns becomes 005000000 and, once trimmed, .005.
  frac.insert(0, 9 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  std::string whole = std::to_string(negative ? -sec : sec);
  return (negative ? "-" : "") + whole + "." + frac;
}

// Writes six digits, a NUL and a blank, the usual tar layout. Call it after the other fields are
// set, since a later change to the block makes the sum stale.
void SealChecksum(char* block) {
  PutOctal(block + format::kChecksum.off, format::kChecksum.len - 1, format::Checksum(block));
  block[format::kChecksum.off + format::kChecksum.len - 1] = ' ';
}

// Runs before any byte of the entry is emitted, so a refused header leaves the writer usable.
Error CheckHeader(const Header& h, const WriterOptions& opts) {
  if (h.type != kTypeRegular && h.type != kTypeDir && h.type != kTypeSymlink) {
    return Errorf("tar: %q: cannot write an entry of type %q", h.name, std::string(1, h.type));
  }
  if (h.name.empty()) return Error::New("tar: entry with an empty name");
  for (std::string_view s : {std::string_view(h.name), std::string_view(h.linkname), std::string_view(h.uname),
                             std::string_view(h.gname)}) {
    if (s.find('\0') != std::string_view::npos) return Errorf("tar: %q: NUL byte in a header field", h.name);
  }
  if (h.size < 0) return Errorf("tar: %q: negative size %d", h.name, h.size);
  if (opts.subsecond_times && (h.mtime_nsec < 0 || h.mtime_nsec > 999999999)) {
    return Errorf("tar: %q: nanoseconds %d out of range", h.name, h.mtime_nsec);
  }
  return {};
}

}  // namespace

Sink FdSink(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view data) { return fsutil::WriteAll(fd, data, name); };
}

struct Writer::Impl {
  Sink sink;
  WriterOptions opts;
  // Zero-filled, which selects zlib's own allocator. zlib keeps a pointer back to this struct, so
  // it must not move once initialised.
  z_stream zs{};
  bool zinit = false;
  int64_t remaining = 0;  // content still due for the current entry
  int64_t written = 0;    // content written for the current entry
  bool closed = false;
  Error failed;  // once the stream is broken, every later call says why

  Error Emit(std::string_view data);
  Error Deflate(std::string_view data, int flush);
  Error FinishEntry();
  Error Header(const tar::Header& h);
};

Writer::Writer(Sink sink, WriterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->opts = options;
  if (options.gzip) {
    // Adding 16 to the window bits asks zlib for a gzip wrapper. If this fails, zinit stays false
    // and the first Deflate reports it.
    impl_->zinit =
        deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
}

// Frees the compressor but flushes nothing, so an archive without Close has no end marker.
Writer::~Writer() {
  if (impl_->zinit) deflateEnd(&impl_->zs);
}

Error Writer::Impl::Deflate(std::string_view data, int flush) {
  if (!zinit) return Error::New("tar: gzip: cannot start the compressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  unsigned char out[65536];
  int rc;
  do {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    // Z_BUF_ERROR is tolerated, as it only means that no progress was possible, for example on
    // empty input. A full output buffer may hide pending output, so the loop goes round again;
    // Z_FINISH runs until the stream ends.
    rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Error::New("tar: gzip: compression failed");
    size_t n = sizeof out - zs.avail_out;
    if (n > 0) ZELTRA_TRY(sink(std::string_view(reinterpret_cast<const char*>(out), n)));
  } while (flush == Z_FINISH ? rc != Z_STREAM_END : (zs.avail_in > 0 || zs.avail_out == 0));
  return {};
}

Error Writer::Impl::Emit(std::string_view data) {
  if (failed) return failed;
  Error err = opts.gzip ? Deflate(data, Z_NO_FLUSH) : sink(data);
  // After a failed write the position in the stream is unknown, so the error is kept for good.
  if (err) failed = err;
  return err;
}

Error Writer::Impl::FinishEntry() {
  // Not recorded in failed, so after a refused WriteHeader the missing content can still be
  // written.
  if (remaining != 0) return Errorf("tar: entry content short by %d bytes", remaining);
  int64_t pad = format::Padding(written);
  // Reset before emitting, so the same entry is not padded twice. Content of 700 bytes gets 324
  // zeros.
  written = 0;
  if (pad) return Emit(std::string(static_cast<size_t>(pad), '\0'));
  return {};
}

Error Writer::Impl::Header(const tar::Header& h) {
  std::vector<std::pair<std::string, std::string>> pax;
  // Directories and symlinks carry no content, whatever size the caller set, so a non-empty Write
  // after them is refused.
  int64_t size = h.type == kTypeRegular ? h.size : 0;
  char block[kBlock];
  std::memset(block, 0, sizeof block);
  std::string prefix, name;
  if (!IsASCII(h.name) || !SplitUSTARPath(h.name, &prefix, &name)) {
    pax.emplace_back("path", h.name);
    name = h.name.substr(0, format::kName.len);
    prefix.clear();
  }
  PutString(block, format::kName, name);
  PutOctal(block, format::kMode, h.mode & 07777);
  if (!PutOctal(block, format::kUid, h.uid)) pax.emplace_back("uid", std::to_string(h.uid));
  if (!PutOctal(block, format::kGid, h.gid)) pax.emplace_back("gid", std::to_string(h.gid));
  if (!PutOctal(block, format::kSize, static_cast<uint64_t>(size))) pax.emplace_back("size", std::to_string(size));
  bool subsecond = opts.subsecond_times && h.mtime_nsec != 0;
  if (h.mtime < 0 || subsecond || !PutOctal(block, format::kMtime, static_cast<uint64_t>(h.mtime))) {
    pax.emplace_back("mtime", PaxTime(h.mtime, subsecond ? h.mtime_nsec : 0));
    // The condition above may have skipped PutOctal, so it is tried here. A time of 10.5 s stores
    // 10 in the block; a negative or too large one stores 0.
    if (h.mtime < 0 || !PutOctal(block, format::kMtime, static_cast<uint64_t>(h.mtime))) {
      PutOctal(block, format::kMtime, 0);
    }
  }
  block[format::kTypeFlag] = h.type;
  if (!IsASCII(h.linkname) || !PutString(block, format::kLinkname, h.linkname)) {
    pax.emplace_back("linkpath", h.linkname);
    PutString(block, format::kLinkname, h.linkname.substr(0, format::kLinkname.len));
  }
  std::memcpy(block + format::kMagic.off, format::kMagicPosix.data(), format::kMagic.len);
  if (!IsASCII(h.uname) || !PutString(block, format::kUname, h.uname)) pax.emplace_back("uname", h.uname);
  if (!IsASCII(h.gname) || !PutString(block, format::kGname, h.gname)) pax.emplace_back("gname", h.gname);
  PutOctal(block, format::kDevMajor, 0);
  PutOctal(block, format::kDevMinor, 0);
  PutString(block, format::kPrefix, prefix);

  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    // Named after the entry, as other writers do, so an old reader that
    // extracts it as a file leaves something recognisable.
    size_t slash = h.name.rfind('/');
    std::string base = slash == std::string::npos ? h.name : h.name.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "" : h.name.substr(0, slash + 1);
    // The entry a/b.txt gives a/PaxHeaders.0/b.txt, cut to the field's length.
    std::string xname = (dir + "PaxHeaders.0/" + base).substr(0, format::kName.len);
    char xb[kBlock];
    std::memset(xb, 0, sizeof xb);
    PutString(xb, format::kName, IsASCII(xname) ? xname : "PaxHeaders.0/entry");
    PutOctal(xb, format::kMode, 0644);
    PutOctal(xb, format::kUid, 0);
    PutOctal(xb, format::kGid, 0);
    PutOctal(xb, format::kSize, records.size());
    PutOctal(xb, format::kMtime, 0);
    xb[format::kTypeFlag] = 'x';
    std::memcpy(xb + format::kMagic.off, format::kMagicPosix.data(), format::kMagic.len);
    SealChecksum(xb);
    ZELTRA_TRY(Emit(std::string_view(xb, kBlock)));
    ZELTRA_TRY(Emit(records));
    int64_t pad = format::Padding(static_cast<int64_t>(records.size()));
    if (pad) ZELTRA_TRY(Emit(std::string(static_cast<size_t>(pad), '\0')));
  }
  // Sent after the pax blocks, because a header of type x describes the entry that follows it.
  SealChecksum(block);
  ZELTRA_TRY(Emit(std::string_view(block, kBlock)));
  remaining = size;
  written = 0;
  return {};
}

Error Writer::WriteHeader(const tar::Header& h) {
  if (impl_->failed) return impl_->failed;
  if (impl_->closed) return Error::New("tar: write after close");
  ZELTRA_TRY(CheckHeader(h, impl_->opts));
  ZELTRA_TRY(impl_->FinishEntry());
  return impl_->Header(h);
}

Error Writer::Write(std::string_view data) {
  if (impl_->failed) return impl_->failed;
  if (impl_->closed) return Error::New("tar: write after close");
  // Oversized data is refused whole, before any of it is emitted, so the entry can still be
  // completed.
  if (static_cast<int64_t>(data.size()) > impl_->remaining) return Error::New("tar: entry content too long");
  ZELTRA_TRY(impl_->Emit(data));
  impl_->remaining -= static_cast<int64_t>(data.size());
  impl_->written += static_cast<int64_t>(data.size());
  return {};
}

Error Writer::Close() {
  if (impl_->failed) return impl_->failed;
  if (impl_->closed) return {};
  // Set before the work below, so no further entry gets in even if a step fails.
  impl_->closed = true;
  ZELTRA_TRY(impl_->FinishEntry());
  ZELTRA_TRY(impl_->Emit(std::string(2 * kBlock, '\0')));
  if (!impl_->opts.gzip) return {};
  // Drains what zlib still holds and writes the gzip trailer. This bypasses Emit, so the failure
  // is stored here.
  Error err = impl_->Deflate({}, Z_FINISH);
  if (err) impl_->failed = err;
  return err;
}

}  // namespace zeltra::tar
