#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/backup/dest/dest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup::dest {
namespace {

// The artifact goes through the output-file rule: to a temporary sibling
// that replaces the file (or the file a link names) only when complete and
// on disk; an existing device, FIFO or /dev/stdout takes it as it is
// written, since a rename would replace the device instead.
class LocalWriter final : public ArtifactWriter {
 public:
  LocalWriter(std::string path, std::unique_ptr<fsutil::OutputFile> out) : path_(std::move(path)), out_(std::move(out)) {}

  Error Write(std::string_view data) override {
    if (!out_) return Errorf("dest: write %q: already closed", path_);
    return out_->Write(data);
  }

  Error Close() override {
    if (!out_) return {};
    std::unique_ptr<fsutil::OutputFile> out = std::move(out_);
    if (Error err = out->Commit()) return Errorf("dest: close %q: %w", path_, err);
    return {};
  }

  // Dropping the output file discards its temporary sibling.
  void Abort(const Error&) override { out_.reset(); }

 private:
  std::string path_;
  std::unique_ptr<fsutil::OutputFile> out_;
};

class FileReader final : public ArtifactReader {
 public:
  FileReader(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileReader() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Errorf("read %s: file already closed", path_);
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fsutil::NewPathError("read", path_, errno);
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ArtifactWriter>> LocalDestination::Open(const context::Context&) {
  if (Path.empty()) return Error::New("dest: LocalDestination.Path must not be empty");
  fsutil::AtomicOptions opts;
  opts.fsync_dir = true;  // the new name is made durable too
  auto out = fsutil::OutputFile::Create(Path, 0600, opts);
  if (!out.ok()) {
    // The reason, told of the path the caller named.
    const Error& e = out.error();
    if (const auto* step = e.As<fsutil::AtomicWriteError>()) {
      if (const auto* pe = step->cause.As<fsutil::PathError>()) {
        return Errorf("dest: open %q: %w", Path, fsutil::NewPathError("open", Path, pe->err));
      }
    }
    return Errorf("dest: open %q: %w", Path, e);
  }
  return std::unique_ptr<ArtifactWriter>(std::make_unique<LocalWriter>(Path, std::move(*out)));
}

Result<std::unique_ptr<ArtifactReader>> LocalSource::Open(const context::Context&) {
  if (Path.empty()) return Error::New("dest: LocalSource.Path must not be empty");
  // An artifact a user names: a regular file or a pipe (`--src <(...)`); a
  // device is refused at once, unopened.
  auto fd = fsutil::OpenNamedInput(Path);
  if (!fd.ok()) return Errorf("dest: open %q: %w", Path, fd.error());
  return std::unique_ptr<ArtifactReader>(std::make_unique<FileReader>(Path, *fd));
}

Result<std::vector<Entry>> LocalLister::List(const context::Context&) {
  if (Dir.empty()) return Error::New("dest: LocalLister.Dir must not be empty");
  auto entries = fsutil::ReadDir(Dir);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return Errorf("dest: directory %q does not exist", Dir);
    return Errorf("dest: read dir %q: %w", Dir, entries.error());
  }
  std::vector<Entry> out;
  for (const fsutil::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".tar") continue;
    auto info = fsutil::Lstat(Dir + "/" + name);
    if (!info.ok()) return Errorf("dest: stat %q: %w", name, info.error());
    if (info->IsDir()) continue;
    out.push_back(
        {name, static_cast<int64_t>(info->size), timeutil::Time::FromUnix(info->mtime.tv_sec, info->mtime.tv_nsec)});
  }
  return out;  // in name order, as ReadDir gives the names
}

}  // namespace zeltra::backup::dest
