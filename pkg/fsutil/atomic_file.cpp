#include "pkg/fsutil/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "pkg/ids/ids.h"

namespace zeltra::fsutil {

// Flushes a file that Commit will flush to the disk (fdatasync) each time
// another kStep bytes have been written, on a thread of its own, so that
// the data and the device's cache are on their way while the rest is
// written and Commit's flush has only the end left to wait for. The first
// failure is kept for Commit: a flush failure is reported only once.
class AtomicFile::Flusher {
 public:
  static constexpr int64_t kStep = int64_t{32} << 20;

  Flusher(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { run(); }) {}
  ~Flusher() { (void)Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // `total` bytes have been written so far.
  void Wrote(int64_t total) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_ = total;
    }
    cv_.notify_one();
  }

  // Waits for the thread to end; the first flush failure, if any.
  Error Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || written_ - synced_ >= kStep; });
      if (stopping_) return;
      const int64_t upto = written_;
      lock.unlock();
      const int rc = ::fdatasync(fd_);
      const int e = errno;
      lock.lock();
      if (rc != 0) {
        err_ = NewPathError("sync", path_, e);
        return;
      }
      synced_ = upto;
    }
  }

  const int fd_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;
  int64_t synced_ = 0;
  bool stopping_ = false;
  Error err_;
  std::thread thread_;  // last: it starts once the rest is made
};

namespace detail {
// Whether the file open at `fd` has another owner or group (fsutil.cpp).
bool NeedsChown(int fd, const Owner& owner);
}  // namespace detail

using detail::NeedsChown;

namespace {

Error StepFailure(AtomicStep step, const std::string& temp_path, Error cause) {
  std::string msg = cause.Message();
  return Error::WithPayload(std::move(msg), AtomicWriteError{step, temp_path, cause}, cause);
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir + name;  // dir keeps its trailing slash
}

}  // namespace

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(std::string_view path_view, mode_t mode,
                                                       const AtomicOptions& opts) {
  std::unique_ptr<AtomicFile> f(new AtomicFile());
  f->path_ = std::string(path_view);
  f->opts_ = opts;
  size_t slash = f->path_.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : f->path_.substr(0, slash + 1);
  f->base_ = slash == std::string::npos ? f->path_ : f->path_.substr(slash + 1);
  if (f->base_.empty() || f->base_ == "." || f->base_ == "..") {
    return StepFailure(AtomicStep::Create, "", NewPathError("open", f->path_, EISDIR));
  }

  mode &= 07777;
  std::optional<Owner> owner = opts.owner;
  if (opts.keep_existing_mode || opts.keep_existing_owner) {
    struct stat st;
    if (::stat(f->path_.c_str(), &st) == 0) {
      if (opts.keep_existing_mode) mode = st.st_mode & 0777;
      if (opts.keep_existing_owner && !owner) owner = Owner{st.st_uid, st.st_gid};
    }
  }

  const bool fixed = !opts.temp_name.empty() && opts.temp_name.find('*') == std::string::npos;
  auto make_name = [&]() -> std::string {
    std::string hex = ids::RandomHex(8);
    if (opts.temp_name.empty()) return "." + f->base_ + "." + hex + opts.temp_suffix;
    std::string n = opts.temp_name;
    size_t star = n.rfind('*');
    if (star != std::string::npos) n.replace(star, 1, hex);
    return n;
  };

  f->temp_name_ = make_name();
  f->temp_path_ = JoinDir(dir, f->temp_name_);
  // Every step works relative to the directory, so a directory renamed
  // meanwhile cannot send the rename elsewhere.
  f->dirfd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f->dirfd_ < 0) {
    int e = errno;
    return StepFailure(AtomicStep::Create, f->temp_path_, NewPathError("open", f->temp_path_, e));
  }
  bool removed_leftover = false;
  for (int attempt = 0; attempt < 16 && f->fd_ < 0; ++attempt) {
    if (attempt > 0 && !fixed) {
      f->temp_name_ = make_name();
      f->temp_path_ = JoinDir(dir, f->temp_name_);
    }
    // O_EXCL never follows a link at the name, dangling or not.
    f->fd_ = ::openat(f->dirfd_, f->temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f->fd_ >= 0) break;
    int e = errno;
    if (e != EEXIST) return StepFailure(AtomicStep::Create, f->temp_path_, NewPathError("open", f->temp_path_, e));
    if (!fixed) continue;
    struct stat st;
    if (!removed_leftover && ::fstatat(f->dirfd_, f->temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      // A leftover of an interrupted write.
      removed_leftover = true;
      if (::unlinkat(f->dirfd_, f->temp_name_.c_str(), 0) == 0 || errno == ENOENT) continue;
    }
    break;
  }
  if (f->fd_ < 0) {
    return StepFailure(AtomicStep::Create, f->temp_path_, NewPathError("open", f->temp_path_, EEXIST));
  }
  // Owner first: a change of owner may clear set-id bits that chmod sets.
  if (owner && NeedsChown(f->fd_, *owner) && ::fchown(f->fd_, owner->uid, owner->gid) != 0) {
    int e = errno;
    return f->Fail(AtomicStep::Chown, NewPathError("chown", f->temp_path_, e));
  }
  if (::fchmod(f->fd_, mode) != 0) {
    int e = errno;
    return f->Fail(AtomicStep::Chmod, NewPathError("chmod", f->temp_path_, e));
  }
  return f;
}

AtomicFile::~AtomicFile() {
  Discard();
  if (dirfd_ >= 0) ::close(dirfd_);
}

Error AtomicFile::Fail(AtomicStep step, Error cause) {
  Discard();
  err_ = StepFailure(step, temp_path_, std::move(cause));
  return err_;
}

void AtomicFile::Discard() {
  if (done_) return;
  done_ = true;
  flusher_.reset();  // before the file it flushes is closed
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (dirfd_ >= 0 && !temp_name_.empty()) ::unlinkat(dirfd_, temp_name_.c_str(), 0);
}

Error AtomicFile::Write(std::string_view data) {
  if (err_) return err_;
  if (done_) return Error::New("write " + temp_path_ + ": the file was " + (committed_ ? "committed" : "discarded"));
  if (Error err = WriteAll(fd_, data, temp_path_)) return Fail(AtomicStep::Write, err);
  written_ += static_cast<int64_t>(data.size());
  // A long file that Commit will flush is handed to the disk as it is
  // written, so that the flush finds little left to wait for: its writing
  // is started every few megabytes, and a thread flushes it every few tens
  // (Commit reports that thread's failure).
  if (opts_.fsync && written_ - flushing_ >= kWriteBehind) {
    (void)::sync_file_range(fd_, flushing_, written_ - flushing_, SYNC_FILE_RANGE_WRITE);
    flushing_ = written_;
    if (!flusher_ && !noFlusher_ && written_ >= Flusher::kStep) {
      try {
        flusher_ = std::make_unique<Flusher>(fd_, temp_path_);
      } catch (const std::system_error&) {
        noFlusher_ = true;  // Commit's flush does it all
      }
    }
    if (flusher_) flusher_->Wrote(written_);
  }
  return {};
}

Error AtomicFile::Commit() {
  if (err_ || committed_) return err_;
  if (done_) return Error::New("commit " + path_ + ": the file was discarded");
  if (flusher_) {
    Error err = flusher_->Stop();
    flusher_.reset();
    if (err) return Fail(AtomicStep::Sync, err);
  }
  if (opts_.fsync && ::fsync(fd_) != 0) {
    int e = errno;
    return Fail(AtomicStep::Sync, NewPathError("sync", temp_path_, e));
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    return Fail(AtomicStep::Close, NewPathError("close", temp_path_, e));
  }
  if (::renameat(dirfd_, temp_name_.c_str(), dirfd_, base_.c_str()) != 0) {
    int e = errno;
    return Fail(AtomicStep::Rename, NewLinkError("rename", temp_path_, path_, e));
  }
  done_ = true;
  committed_ = true;
  if (opts_.fsync_dir && ::fsync(dirfd_) != 0) {
    int e = errno;
    std::string dir = path_.substr(0, path_.size() - base_.size());
    // The new content is in place; only its durability is in doubt.
    err_ = StepFailure(AtomicStep::SyncDir, temp_path_, NewPathError("sync", dir.empty() ? "." : dir, e));
    return err_;
  }
  return {};
}

}  // namespace zeltra::fsutil
