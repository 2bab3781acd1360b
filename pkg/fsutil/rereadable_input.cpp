#include "pkg/fsutil/rereadable_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

Result<std::unique_ptr<RereadableInput>> RereadableInput::Open(
    std::string_view path, int64_t max_bytes, const std::function<void(std::string_view block)>& each) {
  std::unique_ptr<RereadableInput> in(new RereadableInput());
  in->path_ = std::string(path);
  Fd src;
  ZELTRA_ASSIGN_OR_RETURN(src.fd, OpenNamedInput(in->path_));
  if (::fstat(src.fd, &in->opened_) != 0) {
    int e = errno;
    return NewPathError("stat", in->path_, e);
  }
  // A file that says it is empty may still hold what is made as it is read.
  const bool in_place = S_ISREG(in->opened_.st_mode) && in->opened_.st_size > 0;
  if (in_place && in->opened_.st_size > max_bytes) return NewPathError("read", in->path_, EFBIG);
  Fd copy;
  std::string copy_name;
  if (!in_place) {
    ZELTRA_ASSIGN_OR_RETURN(copy.fd, CreateUnnamedFile());
    copy_name = "temporary copy of " + in->path_;
  }
  std::unique_ptr<char[]> buf(new char[kBlockSize]);
  for (;;) {
    ssize_t n = ::read(src.fd, buf.get(), kBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return NewPathError("read", in->path_, e);
    }
    if (n == 0) break;
    if (n > max_bytes - in->size_) return NewPathError("read", in->path_, EFBIG);
    const std::string_view block(buf.get(), static_cast<size_t>(n));
    if (copy.fd >= 0) ZELTRA_TRY(WriteAll(copy.fd, block, copy_name));
    each(block);
    in->size_ += n;
  }
  in->copied_ = !in_place;
  in->fd_ = in_place ? src.release() : copy.release();
  return in;
}

RereadableInput::~RereadableInput() {
  if (fd_ >= 0) ::close(fd_);
}

Error RereadableInput::ReadAt(int64_t offset, std::span<char> buf) const {
  ZELTRA_ASSIGN_OR_RETURN(size_t n, ReadFullAt(fd_, buf, offset, path_));
  if (n < buf.size()) return Error::New("read " + path_ + ": file changed while it was read");
  return {};
}

Error RereadableInput::CheckUnchanged() const {
  if (copied_) return {};
  struct stat now;
  if (::fstat(fd_, &now) != 0) {
    int e = errno;
    return NewPathError("stat", path_, e);
  }
  if (size_ != opened_.st_size || now.st_size != opened_.st_size || !sameTime(now.st_mtim, opened_.st_mtim) ||
      !sameTime(now.st_ctim, opened_.st_ctim)) {
    return Error::New("read " + path_ + ": file changed while it was read");
  }
  return {};
}

}  // namespace zeltra::fsutil
