/*
 * Moves bytes between readers and writers in loops that rest on one convention: 0 bytes read into
 * a buffer with room is the end of the stream. A short read therefore just means another turn, and
 * the first error ends the loop. The string and descriptor classes supply the two ends, the latter
 * hiding interrupted calls from the loops.
 */
#include "pkg/byteio/byteio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeltra::byteio {
namespace {

// System error texts in lower case, as the suite prints them.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Two leading capitals are left alone; "Bad file descriptor" becomes "bad file descriptor".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::string> ReadAll(Reader& r, size_t expected) {
  std::string out;
  size_t used = 0;
  if (expected > 0) out.resize(expected + 1);
  for (;;) {
    // The span given to Read must not be empty, or its 0 would pass for the end. With expected
    // 1000 the buffer has 1001 bytes, so the spare one sees the end without growing; with no size
    // it starts at 65536 and doubles once less than 16384 is free.
    if (out.size() - used < (expected > 0 ? 1 : 16384)) out.resize(std::max<size_t>(out.size() * 2, 65536));
    auto n = r.Read(std::span<char>(out.data() + used, out.size() - used));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

Result<uint64_t> Copy(Writer& w, Reader& r) {
  if (auto* rf = dynamic_cast<ReaderFrom*>(&w)) return rf->ReadFrom(r);
  std::string buf(256 * 1024, '\0');
  uint64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    ZELTRA_TRY(w.Write(std::string_view(buf.data(), *n)));
    total += *n;
  }
}

Error StringWriter::Write(std::string_view data) {
  if (closed_) return Error::New("write to a closed writer");
  buf_.append(data);
  return {};
}

Error StringWriter::Close() {
  if (closed_) return Error::New("writer closed twice");
  closed_ = true;
  return {};
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::New("read: " + ErrnoText(errno));
  }
}

}  // namespace zeltra::byteio
