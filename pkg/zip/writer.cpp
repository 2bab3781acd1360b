/*
 * Turns named contents into a zip archive in one forward pass over the output, with no seeking
 * back. Add writes a local header, the compressed data and a descriptor, and keeps an Entry in
 * memory; Close turns the kept entries into the central directory and the end record. Impl counts
 * the bytes put out, which gives each header its offset, and its broken flag stops further writing
 * once an entry is left half written. Deflater wraps one zlib stream, made anew for each entry.
 */
#include <zlib.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/format.h"
#include "pkg/zip/zip.h"

namespace zeltra::zip {

namespace {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Raw Deflate at the default level; the same input always gives the same
// output with the same zlib.
class Deflater {
 public:
  // Negative window bits make zlib emit raw Deflate, without the zlib header and trailer, which a
  // zip entry must not have.
  Deflater() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // A z_stream must not be copied plainly: zlib's state points back to it, and two copies would
  // end the same stream twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // Compresses `in` (all of it), handing every piece of output to `emit`.
  template <class Emit>
  Error Feed(std::string_view in, bool finish, Emit&& emit) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 64 * 1024> out;
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Error::New("zip: deflate failed");
      size_t n = out.size() - z_.avail_out;
      if (n > 0) ZELTRA_TRY(emit(std::string_view(out.data(), n)));
      // Z_FINISH needs repeated calls until Z_STREAM_END. Without it, spare room in out and no
      // input left mean that zlib has nothing more to hand over yet. A completely filled out may
      // hide more, so the loop goes round again; that extra call may return Z_BUF_ERROR, which
      // only says that no progress was possible.
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

struct Writer::Impl {
  byteio::Writer& out;
  uint64_t offset = 0;
  std::vector<Entry> entries;
  bool closed = false;
  bool broken = false;

  explicit Impl(byteio::Writer& w) : out(w) {}

  // A failed write may have put out part of b, so offset can no longer be relied on, and broken
  // blocks later calls of Add and Close.
  Error Put(std::string_view b) {
    Error err = out.Write(b);
    if (err) {
      broken = true;
      return err;
    }
    offset += b.size();
    return {};
  }
};

Writer::Writer(byteio::Writer& out) : impl_(std::make_unique<Impl>(out)) {}
Writer::~Writer() = default;

Error Writer::Add(std::string_view name, std::string_view content) {
  byteio::StringReader r{std::string(content)};
  return Add(name, r);
}

Error Writer::Add(std::string_view name, byteio::Reader& content) {
  Impl& w = *impl_;
  if (w.closed) return Error::New("zip: write to a closed archive");
  if (w.broken) return Error::New("zip: archive left unusable by an earlier error");
  // These checks come before the first byte goes out, so a refusal here leaves broken unset and
  // the entries already added intact.
  if (name.size() > format::kMax16) return Errorf("zip: entry name too long (%d bytes)", name.size());
  if (w.entries.size() >= format::kMax16) return ErrArchiveTooLarge;
  if (w.offset > format::kMax32) return ErrArchiveTooLarge;

  Entry e;
  e.name = std::string(name);
  e.method = kMethodDeflate;
  // Sizes and checksum follow the data; names outside ASCII are UTF-8.
  e.flags = format::kFlagDataDescriptor | (IsASCII(name) ? 0 : format::kFlagUTF8);
  e.header_offset = w.offset;

  format::Buf h;
  h.U32(format::kLocalHeaderSig);
  h.U16(format::kVersion20);
  h.U16(e.flags);
  h.U16(e.method);
  h.U16(0);  // time
  h.U16(0);  // date
  h.U32(0);  // CRC-32, in the descriptor
  h.U32(0);  // compressed size
  h.U32(0);  // size
  h.U16(static_cast<uint16_t>(name.size()));
  h.U16(0);  // no extra field
  h.Bytes(name);
  ZELTRA_TRY(w.Put(h.str()));

  Deflater d;
  if (!d.ok()) {
    w.broken = true;
    return Error::New("zip: deflate init failed");
  }
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  uint64_t size = 0;
  uint64_t written = 0;
  auto emit = [&](std::string_view piece) -> Error {
    written += piece.size();
    return w.Put(piece);
  };
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = content.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      w.broken = true;
      return n.error();
    }
    if (*n == 0) break;
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n)));
    size += *n;
    // The total is checked before the piece is compressed, since the size fields hold 32 bits.
    if (size > format::kMax32) {
      w.broken = true;
      return ErrArchiveTooLarge;
    }
    Error err = d.Feed(std::string_view(buf.data(), *n), false, emit);
    if (err) {
      w.broken = true;
      return err;
    }
  }
  Error err = d.Feed({}, true, emit);
  if (err) {
    w.broken = true;
    return err;
  }
  // Data that does not compress comes out slightly larger than it went in, so a size within the
  // limit does not bound written.
  if (written > format::kMax32) {
    w.broken = true;
    return ErrArchiveTooLarge;
  }
  e.crc32 = crc;
  e.size = size;
  e.compressed_size = written;

  format::Buf dd;
  dd.U32(format::kDataDescriptorSig);
  dd.U32(e.crc32);
  dd.U32(static_cast<uint32_t>(e.compressed_size));
  dd.U32(static_cast<uint32_t>(e.size));
  ZELTRA_TRY(w.Put(dd.str()));
  // Kept only once the descriptor is out, so the directory never lists a partial entry.
  w.entries.push_back(std::move(e));
  return {};
}

Error Writer::Close() {
  Impl& w = *impl_;
  if (w.closed) return {};
  if (w.broken) return Error::New("zip: archive left unusable by an earlier error");
  uint64_t cd_start = w.offset;
  if (cd_start > format::kMax32) return ErrArchiveTooLarge;
  format::Buf cd;
  for (const Entry& e : w.entries) {
    cd.U32(format::kCentralHeaderSig);
    cd.U16(format::kVersion20);  // made by: version 2.0 on MS-DOS, so no Unix mode
    cd.U16(format::kVersion20);  // needed to extract
    cd.U16(e.flags);
    cd.U16(e.method);
    cd.U16(0);  // time
    cd.U16(0);  // date
    cd.U32(e.crc32);
    cd.U32(static_cast<uint32_t>(e.compressed_size));
    cd.U32(static_cast<uint32_t>(e.size));
    cd.U16(static_cast<uint16_t>(e.name.size()));
    cd.U16(0);  // extra
    cd.U16(0);  // comment
    cd.U16(0);  // disk
    cd.U16(0);  // internal attributes
    cd.U32(0);  // external attributes: no permission bits
    cd.U32(static_cast<uint32_t>(e.header_offset));
    cd.Bytes(e.name);
  }
  // Taken before the end record joins the same buffer, because the size field covers the directory
  // records alone.
  uint64_t cd_size = cd.str().size();
  // The directory is still only in memory here, so a refusal writes nothing.
  if (cd_start + cd_size > format::kMax32) return ErrArchiveTooLarge;
  cd.U32(format::kEndSig);
  cd.U16(0);
  cd.U16(0);
  cd.U16(static_cast<uint16_t>(w.entries.size()));
  cd.U16(static_cast<uint16_t>(w.entries.size()));
  cd.U32(static_cast<uint32_t>(cd_size));
  cd.U32(static_cast<uint32_t>(cd_start));
  cd.U16(0);  // comment
  ZELTRA_TRY(w.Put(cd.str()));
  w.closed = true;
  return {};
}

}  // namespace zeltra::zip
