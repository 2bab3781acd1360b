#include "pkg/fsutil/rereadable_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pipeline/pipeline.h"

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

// Up to kBlockSize bytes from `fd` into `buf`; 0 at the end.
Result<size_t> readSome(int fd, char* buf, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, RereadableInput::kBlockSize);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      int e = errno;
      return NewPathError("read", path, e);
    }
  }
}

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
  // Takes a block read: checks the limit, copies it and hands it on.
  auto take = [&](std::string_view block) -> Error {
    if (static_cast<int64_t>(block.size()) > max_bytes - in->size_) return NewPathError("read", in->path_, EFBIG);
    if (copy.fd >= 0) ZELTRA_TRY(WriteAll(copy.fd, block, copy_name));
    each(block);
    in->size_ += static_cast<int64_t>(block.size());
    return {};
  };
  if (in_place) {
    // A regular file is read a few blocks ahead, on other threads, while
    // `each` takes the one before: block k holds the bytes from k ×
    // kBlockSize, and the first one cut short by the end is the last. (A
    // read of a pipe may wait for ever, and such a thread could not be
    // stopped: a pipe is read on this one.)
    struct readBlock {
      std::unique_ptr<char[]> buf{new char[kBlockSize]};
      size_t n = 0;
    };
    static const Error end = Error::New("end of input");
    Error err = pipeline::InOrder<readBlock>(
        std::numeric_limits<int64_t>::max(), {.workers = 2, .window = 4},
        [&](int64_t k, readBlock& b) -> Error {
          ZELTRA_ASSIGN_OR_RETURN(b.n, ReadFullAt(src.fd, std::span<char>(b.buf.get(), kBlockSize),
                                                  k * static_cast<int64_t>(kBlockSize), in->path_));
          return {};
        },
        [&](int64_t, readBlock& b) -> Error {
          if (b.n > 0) ZELTRA_TRY(take(std::string_view(b.buf.get(), b.n)));
          return b.n < kBlockSize ? end : Error();
        });
    if (err != end) return err;
  } else {
    std::unique_ptr<char[]> buf(new char[kBlockSize]);
    for (;;) {
      ZELTRA_ASSIGN_OR_RETURN(size_t n, readSome(src.fd, buf.get(), in->path_));
      if (n == 0) break;
      ZELTRA_TRY(take(std::string_view(buf.get(), n)));
    }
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
