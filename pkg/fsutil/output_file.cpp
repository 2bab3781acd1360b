#include "pkg/fsutil/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {

Result<std::unique_ptr<OutputFile>> OutputFile::Create(std::string_view path_view, mode_t mode,
                                                       const AtomicOptions& opts) {
  std::unique_ptr<OutputFile> f(new OutputFile());
  f->path_ = std::string(path_view);
  if (Result<FileInfo> lst = Lstat(f->path_); lst.ok()) {
    // What the path names in the end, links followed; a link that names
    // nothing gets nothing created behind it.
    Result<FileInfo> st = lst->IsSymlink() ? Stat(f->path_) : lst;
    if (!st.ok()) return st.error();
    if (st->IsDir()) return NewPathError("open", f->path_, EISDIR);
  }
  OutputTarget target = ResolveOutputTarget(f->path_);
  if (target.in_place) {
    // Truncated, so a regular file reached through /proc (a redirected
    // /dev/stdout) holds exactly the output; devices ignore it.
    int fd = ::open(f->path_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      return NewPathError("open", f->path_, e);
    }
    f->fd_ = fd;
    return f;
  }
  ZELTRA_ASSIGN_OR_RETURN(f->atomic_, AtomicFile::Create(target.path, mode, opts));
  return f;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OutputFile::Write(std::string_view data) {
  if (atomic_) return atomic_->Write(data);
  if (fd_ < 0) return Error::New("write " + path_ + ": the file was closed");
  return WriteAll(fd_, data, path_);
}

Error OutputFile::Commit() {
  if (atomic_) return atomic_->Commit();
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  closed_ = true;
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    return NewPathError("close", path_, e);
  }
  return {};
}

Error WriteOutputFile(std::string_view path, std::string_view data, mode_t mode, const AtomicOptions& opts) {
  ZELTRA_ASSIGN_OR_RETURN(std::unique_ptr<OutputFile> out, OutputFile::Create(path, mode, opts));
  ZELTRA_TRY(out->Write(data));
  return out->Commit();
}

}  // namespace zeltra::fsutil
