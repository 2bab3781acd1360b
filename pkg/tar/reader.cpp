#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/tar/format.h"
#include "pkg/tar/tar.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::tar {

namespace {

using format::kBlock;

std::string_view FieldText(const char* block, format::Field f) {
  std::string_view s(block + f.off, f.len);
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// A numeric field: octal digits, possibly led by blanks or NULs and ended
// by NULs or blanks (all empty reads as 0), or the base-256 form GNU tar
// uses for values octal cannot hold (high bit of the first byte set, the
// next bit the sign).
bool ParseNumeric(const char* block, format::Field f, int64_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + f.off);
  if (p[0] & 0x80) {
    // Two's complement over the field, the marker bit taken away from a
    // positive value (a negative one starts with all bits set anyway).
    bool negative = p[0] & 0x40;
    auto byte = [&](size_t i) -> unsigned char {
      return i == 0 && !negative ? static_cast<unsigned char>(p[0] & 0x7f) : p[i];
    };
    unsigned char ext = negative ? 0xff : 0x00;
    size_t first = f.len > 8 ? f.len - 8 : 0;
    for (size_t i = 0; i < first; ++i) {
      if (byte(i) != ext) return false;  // beyond 64 bits
    }
    uint64_t v = negative ? ~uint64_t{0} : 0;
    for (size_t i = first; i < f.len; ++i) v = (v << 8) | byte(i);
    int64_t sv = static_cast<int64_t>(v);
    if ((sv < 0) != negative) return false;
    *out = sv;
    return true;
  }
  size_t i = 0;
  while (i < f.len && (p[i] == ' ' || p[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < f.len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 3)) return false;
    v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
  }
  for (; i < f.len; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A pax time, "<seconds>[.<fraction>]" with an optional minus sign.
bool ParsePaxTime(std::string_view s, int64_t* sec, int32_t* nsec) {
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  bool negative = !whole.empty() && whole[0] == '-';
  uint64_t w = 0;
  if (!ParseUnsigned(negative ? whole.substr(1) : whole, &w)) return false;
  if (w > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 1) return false;
  int64_t ns = 0;
  for (size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return false;
    if (i < 9) ns = ns * 10 + (frac[i] - '0');
  }
  if (dot != std::string_view::npos && frac.empty()) return false;
  for (size_t i = frac.size(); i < 9; ++i) ns *= 10;
  int64_t whole_sec = static_cast<int64_t>(w);
  if (!negative) {
    *sec = whole_sec;
    *nsec = static_cast<int32_t>(ns);
  } else if (ns == 0) {
    *sec = -whole_sec;
    *nsec = 0;
  } else {
    *sec = -whole_sec - 1;
    *nsec = static_cast<int32_t>(1000000000 - ns);
  }
  return true;
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Types that never carry content, whatever their size field says.
bool HeaderOnly(char type) {
  return type == kTypeHardLink || type == kTypeSymlink || type == kTypeChar || type == kTypeBlock ||
         type == kTypeDir || type == kTypeFifo;
}

// Overrides collected from pax and GNU long-name entries for the entry that
// follows them.
struct Pending {
  std::optional<std::string> path, linkpath, uname, gname;
  std::optional<int64_t> size, mtime;
  std::optional<int32_t> mtime_nsec;
  std::optional<uint64_t> uid, gid;
  bool any = false;
};

}  // namespace

Source FdSource(int fd, std::string name) {
  return [fd, name = std::move(name)](char* buf, size_t n) -> Result<size_t> {
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fsutil::NewPathError("read", name, errno);
    }
  };
}

struct Reader::Impl {
  Source source;
  ReaderOptions opts;
  // Decompression.
  z_stream zs{};
  bool zinit = false;
  bool member_end = false;  // the current gzip member is complete
  bool input_eof = false;
  std::vector<unsigned char> in;
  // Position in the tar stream (after decompression) for messages.
  int64_t offset = 0;
  int64_t remaining = 0;  // content of the current entry not yet read
  int64_t padding = 0;    // padding after it
  bool done = false;
  Error failed;

  // Up to n bytes of the tar stream; 0 only at its end.
  Result<size_t> Raw(char* buf, size_t n);
  Result<size_t> Inflate(char* buf, size_t n);
  // One step of the decompressor: possibly no output, never past the end
  // of the current gzip member.
  Result<size_t> InflateOnce(char* buf, size_t n);
  // More compressed input once the last has been used up.
  Error Refill();
  // Exactly n bytes, or fewer only at the end of the stream.
  Result<size_t> Full(char* buf, size_t n);
  Error Skip(int64_t n);
  // The content of a meta entry, at most the configured size.
  Result<std::string> ReadMeta(int64_t size, int64_t at, std::string_view what);
  Error ParsePax(std::string_view records, int64_t at, Pending* p, bool global);
  Error Drain();
  Result<std::optional<Header>> Next();
  Error Fail(Error e) {
    failed = e;
    return e;
  }
};

Reader::Reader(Source source, ReaderOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  impl_->opts = options;
  if (options.gzip) {
    impl_->zinit = inflateInit2(&impl_->zs, 15 + 16) == Z_OK;
    impl_->in.resize(65536);
  }
}

Reader::~Reader() {
  if (impl_->zinit) inflateEnd(&impl_->zs);
}

Error Reader::Impl::Refill() {
  if (zs.avail_in != 0 || input_eof) return {};
  ZELTRA_ASSIGN_OR_RETURN(size_t got, source(reinterpret_cast<char*>(in.data()), in.size()));
  if (got > in.size()) return Error::New("tar: the source returned more than asked for");
  zs.next_in = in.data();
  zs.avail_in = static_cast<uInt>(got);
  if (got == 0) input_eof = true;
  return {};
}

Result<size_t> Reader::Impl::InflateOnce(char* buf, size_t n) {
  if (!zinit) return Error::New("tar: gzip: cannot start the decompressor");
  ZELTRA_TRY(Refill());
  zs.next_out = reinterpret_cast<Bytef*>(buf);
  zs.avail_out = static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
  uInt before = zs.avail_out;
  int rc = inflate(&zs, Z_NO_FLUSH);
  size_t produced = before - zs.avail_out;
  if (rc == Z_STREAM_END) {
    member_end = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return Errorf("tar: gzip: %s", zs.msg ? zs.msg : "corrupt compressed data");
  } else if (produced == 0 && input_eof && zs.avail_in == 0) {
    return Errorf("%w: the gzip stream ends early", ErrTruncated);
  }
  return produced;
}

Result<size_t> Reader::Impl::Inflate(char* buf, size_t n) {
  while (true) {
    if (member_end) {
      // Another gzip member may follow (concatenated .gz files).
      ZELTRA_TRY(Refill());
      if (zs.avail_in == 0) return size_t{0};
      inflateReset(&zs);
      member_end = false;
    }
    ZELTRA_ASSIGN_OR_RETURN(size_t got, InflateOnce(buf, n));
    if (got > 0) return got;
  }
}

Result<size_t> Reader::Impl::Raw(char* buf, size_t n) {
  ZELTRA_ASSIGN_OR_RETURN(size_t got, opts.gzip ? Inflate(buf, n) : source(buf, n));
  if (got > n) return Error::New("tar: the source returned more than asked for");
  offset += static_cast<int64_t>(got);
  return got;
}

Result<size_t> Reader::Impl::Full(char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    ZELTRA_ASSIGN_OR_RETURN(size_t got, Raw(buf + have, n - have));
    if (got == 0) break;
    have += got;
  }
  return have;
}

Error Reader::Impl::Skip(int64_t n) {
  char scratch[65536];
  while (n > 0) {
    ZELTRA_ASSIGN_OR_RETURN(size_t got, Raw(scratch, static_cast<size_t>(std::min<int64_t>(n, sizeof scratch))));
    if (got == 0) return Errorf("%w: %d bytes missing at offset %d", ErrTruncated, n, offset);
    n -= static_cast<int64_t>(got);
  }
  return {};
}

Result<std::string> Reader::Impl::ReadMeta(int64_t size, int64_t at, std::string_view what) {
  if (size > opts.max_extended_header) {
    return Errorf("%w at offset %d: %s of %d bytes exceeds the limit of %d bytes", ErrInvalidHeader, at, what, size,
                  opts.max_extended_header);
  }
  std::string data(static_cast<size_t>(size), '\0');
  ZELTRA_ASSIGN_OR_RETURN(size_t got, Full(data.data(), data.size()));
  if (got < data.size()) return Errorf("%w: %s cut short at offset %d", ErrTruncated, what, offset);
  ZELTRA_TRY(Skip(format::Padding(size)));
  return data;
}

Error Reader::Impl::ParsePax(std::string_view records, int64_t at, Pending* p, bool global) {
  auto bad = [&](std::string_view why) { return Errorf("%w at offset %d: pax record: %s", ErrInvalidHeader, at, why); };
  while (!records.empty()) {
    size_t sp = records.find(' ');
    if (sp == std::string_view::npos) return bad("no length");
    int64_t len = 0;
    if (!ParseDecimal(records.substr(0, sp), &len) || len <= static_cast<int64_t>(sp) + 1 ||
        len > static_cast<int64_t>(records.size())) {
      return bad("bad length");
    }
    std::string_view rec = records.substr(sp + 1, static_cast<size_t>(len) - sp - 1);
    records.remove_prefix(static_cast<size_t>(len));
    if (rec.back() != '\n') return bad("not ended by a newline");
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad("no key");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // Global records would apply to every later entry; none of the keys
    // honoured here is worth that, so they are checked for form only.
    if (global) continue;
    if (key.starts_with("GNU.sparse.")) {
      return Errorf("%w at offset %d: sparse files are not supported", ErrInvalidHeader, at);
    }
    // An empty value cancels the record, leaving the header's own field.
    auto text = [&](std::optional<std::string>* slot) -> Error {
      if (value.find('\0') != std::string_view::npos) return bad("NUL byte in " + std::string(key));
      if (value.empty()) {
        slot->reset();
      } else {
        *slot = std::string(value);
      }
      return {};
    };
    if (key == "path") {
      ZELTRA_TRY(text(&p->path));
    } else if (key == "linkpath") {
      ZELTRA_TRY(text(&p->linkpath));
    } else if (key == "uname") {
      ZELTRA_TRY(text(&p->uname));
    } else if (key == "gname") {
      ZELTRA_TRY(text(&p->gname));
    } else if (key == "size") {
      int64_t v = 0;
      if (value.empty()) {
        p->size.reset();
      } else if (!ParseDecimal(value, &v) || v < 0) {
        return bad("bad size");
      } else {
        p->size = v;
      }
    } else if (key == "uid" || key == "gid") {
      uint64_t v = 0;
      auto& slot = key == "uid" ? p->uid : p->gid;
      if (value.empty()) {
        slot.reset();
      } else if (!ParseUnsigned(value, &v)) {
        return bad("bad " + std::string(key));
      } else {
        slot = v;
      }
    } else if (key == "mtime") {
      int64_t sec = 0;
      int32_t nsec = 0;
      if (value.empty()) {
        p->mtime.reset();
        p->mtime_nsec.reset();
      } else if (!ParsePaxTime(value, &sec, &nsec)) {
        return bad("bad mtime");
      } else {
        p->mtime = sec;
        p->mtime_nsec = nsec;
      }
    }
    // Other keys (atime, ctime, charset, vendor records) change nothing
    // this reader reports.
  }
  p->any = true;
  return {};
}

Error Reader::Impl::Drain() {
  // The rest of a gzip stream (tar's record padding) is read so that its
  // checksum and length are verified: a damaged .tar.gz is not taken as
  // sound because the damage lies after the end-of-archive blocks.
  if (!opts.gzip) return {};
  char scratch[65536];
  while (!member_end) ZELTRA_TRY(InflateOnce(scratch, sizeof scratch));
  return {};
}

Result<std::optional<Header>> Reader::Impl::Next() {
  ZELTRA_TRY(Skip(remaining + padding));
  remaining = padding = 0;
  Pending pending;
  char block[kBlock];
  while (true) {
    int64_t at = offset;
    ZELTRA_ASSIGN_OR_RETURN(size_t got, Full(block, kBlock));
    if (got == 0 && !pending.any) return Errorf("%w: no end-of-archive marker", ErrTruncated);
    if (got < kBlock) return Errorf("%w: header cut short at offset %d", ErrTruncated, at);
    if (AllZero(block, kBlock)) {
      if (pending.any) return Errorf("%w at offset %d: extended header without its entry", ErrInvalidHeader, at);
      // The end is marked by two zero blocks; tolerate a writer that stopped
      // after one, but not data after a lone zero block.
      ZELTRA_ASSIGN_OR_RETURN(got, Full(block, kBlock));
      if (got != 0 && (got < kBlock || !AllZero(block, kBlock))) {
        return Errorf("%w at offset %d: data after a zero block", ErrInvalidHeader, at + static_cast<int64_t>(kBlock));
      }
      ZELTRA_TRY(Drain());
      return std::optional<Header>();
    }
    int64_t stored = 0;
    if (!ParseNumeric(block, format::kChecksum, &stored) ||
        (static_cast<uint64_t>(stored) != format::Checksum(block) && stored != format::SignedChecksum(block))) {
      return Errorf("%w at offset %d: checksum mismatch", ErrInvalidHeader, at);
    }
    std::string_view magic(block + format::kMagic.off, format::kMagic.len);
    bool posix = magic.substr(0, 6) == format::kMagicPosix.substr(0, 6);
    bool gnu = magic == format::kMagicGnu;
    if (!posix && !gnu && !AllZero(magic.data(), magic.size())) {
      return Errorf("%w at offset %d: unknown format", ErrInvalidHeader, at);
    }
    Header h;
    int64_t mode = 0, uid = 0, gid = 0, mtime = 0;
    auto numeric = [&](format::Field f, int64_t* v, std::string_view what) -> Error {
      if (!ParseNumeric(block, f, v)) return Errorf("%w at offset %d: bad %s field", ErrInvalidHeader, at, what);
      return {};
    };
    ZELTRA_TRY(numeric(format::kMode, &mode, "mode"));
    ZELTRA_TRY(numeric(format::kUid, &uid, "uid"));
    ZELTRA_TRY(numeric(format::kGid, &gid, "gid"));
    ZELTRA_TRY(numeric(format::kSize, &h.size, "size"));
    ZELTRA_TRY(numeric(format::kMtime, &mtime, "mtime"));
    if (h.size < 0 || uid < 0 || gid < 0 || mode < 0) {
      return Errorf("%w at offset %d: negative number", ErrInvalidHeader, at);
    }
    h.type = block[format::kTypeFlag];
    if (h.type == 'x' || h.type == 'g') {
      ZELTRA_ASSIGN_OR_RETURN(std::string records, ReadMeta(h.size, at, "pax header"));
      ZELTRA_TRY(ParsePax(records, at, &pending, h.type == 'g'));
      continue;
    }
    if (h.type == 'L' || h.type == 'K') {
      ZELTRA_ASSIGN_OR_RETURN(std::string long_name, ReadMeta(h.size, at, "long name"));
      long_name = long_name.substr(0, long_name.find('\0'));
      // A pax record read earlier wins over a GNU long name.
      auto& slot = h.type == 'L' ? pending.path : pending.linkpath;
      if (!slot) slot = std::move(long_name);
      pending.any = true;
      continue;
    }
    h.mode = static_cast<uint32_t>(mode & 07777);
    h.uid = static_cast<uint64_t>(uid);
    h.gid = static_cast<uint64_t>(gid);
    h.mtime = mtime;
    h.name = std::string(FieldText(block, format::kName));
    if (posix) {
      std::string_view prefix = FieldText(block, format::kPrefix);
      if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
    }
    h.linkname = std::string(FieldText(block, format::kLinkname));
    if (posix || gnu) {
      h.uname = std::string(FieldText(block, format::kUname));
      h.gname = std::string(FieldText(block, format::kGname));
    }
    if (pending.path) h.name = *pending.path;
    if (pending.linkpath) h.linkname = *pending.linkpath;
    if (pending.uname) h.uname = *pending.uname;
    if (pending.gname) h.gname = *pending.gname;
    if (pending.uid) h.uid = *pending.uid;
    if (pending.gid) h.gid = *pending.gid;
    if (pending.size) h.size = *pending.size;
    if (pending.mtime) h.mtime = *pending.mtime;
    if (pending.mtime_nsec) h.mtime_nsec = *pending.mtime_nsec;
    // Old archives mark a regular file with a NUL; contiguous files are
    // regular files to everyone who does not know the distinction.
    if (h.type == '\0' || h.type == '7') h.type = kTypeRegular;
    if (h.type == 'S') return Errorf("%w at offset %d: sparse files are not supported", ErrInvalidHeader, at);
    if (HeaderOnly(h.type)) h.size = 0;
    if (h.name.empty()) return Errorf("%w at offset %d: empty name", ErrInvalidHeader, at);
    remaining = h.size;
    padding = format::Padding(h.size);
    return std::optional<Header>(std::move(h));
  }
}

Result<std::optional<Header>> Reader::Next() {
  if (impl_->failed) return impl_->failed;
  if (impl_->done) return std::optional<Header>();
  auto r = impl_->Next();
  if (!r.ok()) return impl_->Fail(r.error());
  if (!*r) impl_->done = true;
  return r;
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  if (impl_->failed) return impl_->failed;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), impl_->remaining));
  if (n == 0) return size_t{0};
  auto got = impl_->Raw(buf, n);
  if (!got.ok()) return impl_->Fail(got.error());
  if (*got == 0) {
    return impl_->Fail(Errorf("%w: entry content cut short, %d bytes missing", ErrTruncated, impl_->remaining));
  }
  impl_->remaining -= static_cast<int64_t>(*got);
  return *got;
}

}  // namespace zeltra::tar
