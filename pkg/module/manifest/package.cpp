#include "pkg/module/manifest/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::module::manifest {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which other threads would see): an
// archive file gets the mode open(2) would have given it.
mode_t CurrentUmask() {
  auto status = fsutil::ReadFile("/proc/self/status", 1 << 16);
  if (status.ok()) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status->c_str() + at + 7;
      char* end = nullptr;
      unsigned long v = std::strtoul(p, &end, 8);
      if (end != p) return static_cast<mode_t>(v & 0777);
    }
  }
  return 022;
}

// Bytes of the archive into the output file.
struct OutputWriter final : byteio::Writer {
  explicit OutputWriter(fsutil::OutputFile& f) : out(f) {}
  Error Write(std::string_view data) override { return out.Write(data); }
  fsutil::OutputFile& out;
};

// Signatures and lock files travel beside a package, never inside it.
bool LeftOut(std::string_view base) {
  std::string ext = pathutil::Ext(base);
  return ext == ".sig" || ext == ".lock";
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  ZELTRA_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ReadDir(dir));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (fsutil::DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

struct Packer {
  zip::Writer& zw;
  std::string abs_root;
  std::string real_root;          // abs_root with every link followed
  std::vector<std::string> skip;  // absolute paths
  // The same files by identity (device, inode), whatever way the walk
  // reaches them.
  std::vector<std::pair<dev_t, ino_t>> skip_ids;

  // `real` is where the walk's `path` really is; the file is opened there
  // without following a link again, so one swapped in since the look
  // cannot lead the packing out of the module.
  Error AddFile(const std::string& path, const std::string& real, const std::string& rel) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fsutil::NewPathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("%s: not a regular file", path);
    auto opened = fsutil::OpenRegularNoFollow(real, O_RDONLY);
    if (!opened.ok()) {
      if (opened.error().Is(fsutil::ErrNotRegular)) return Errorf("%s: not a regular file", path);
      return fsutil::NewPathError("open", path, fsutil::ErrnoOf(opened.error()));
    }
    Fd fd(*opened);
    byteio::FdReader r(fd.get());
    return zw.Add(rel, r);
  }

  Error Walk(const std::string& path, const std::string& rel) {
    ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(path));
    for (const std::string& name : names) {
      std::string child = path + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return fsutil::NewPathError("lstat", child, errno);
      if (S_ISDIR(st.st_mode)) {
        ZELTRA_TRY(Walk(child, child_rel));
        continue;
      }
      if (LeftOut(name)) continue;
      if (std::find(skip.begin(), skip.end(), pathutil::Join({abs_root, child_rel})) != skip.end()) continue;
      if (std::find(skip_ids.begin(), skip_ids.end(), std::make_pair(st.st_dev, st.st_ino)) != skip_ids.end()) continue;
      // A link is packed as what it names only while that stays in the
      // module: a link to a key elsewhere on the host must not be published.
      ZELTRA_ASSIGN_OR_RETURN(std::string real, fsutil::RealPath(child));
      if (!pathutil::IsWithin(real_root, real)) return Errorf("%s: %w", child, ErrLinkLeavesModule);
      ZELTRA_TRY(AddFile(child, real, child_rel));
    }
    return {};
  }
};

}  // namespace

namespace {

Error PackDirSkipping(const std::string& dir, byteio::Writer& out, std::vector<std::string> skip,
                      std::vector<std::pair<dev_t, ino_t>> skip_ids = {}) {
  ZELTRA_ASSIGN_OR_RETURN(std::string abs_root, pathutil::Abs(dir));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fsutil::NewPathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fsutil::NewPathError("open", dir, ENOTDIR);
  ZELTRA_ASSIGN_OR_RETURN(std::string real_root, fsutil::RealPath(abs_root));
  zip::Writer zw(out);
  Packer p{zw, abs_root, std::move(real_root), std::move(skip), std::move(skip_ids)};
  ZELTRA_TRY(p.Walk(dir, ""));
  return zw.Close();
}

}  // namespace

Error PackDirTo(const std::string& dir, byteio::Writer& out, const std::string& skip) {
  return PackDirSkipping(dir, out, skip.empty() ? std::vector<std::string>{} : std::vector<std::string>{skip});
}

Error PackDir(const std::string& dir, const std::string& output) {
  ZELTRA_ASSIGN_OR_RETURN(std::string abs_out, pathutil::Abs(output));
  auto created = fsutil::OutputFile::Create(output, 0666 & ~CurrentUmask(), {.keep_existing_mode = true});
  if (!created.ok()) {
    // Told of by the name given, not by the temporary sibling's.
    const Error& err = created.error();
    if (const auto* aw = err.As<fsutil::AtomicWriteError>(); aw && aw->step == fsutil::AtomicStep::Create) {
      if (int e = fsutil::ErrnoOf(err)) return fsutil::NewPathError("open", output, e);
    }
    return err;
  }
  std::unique_ptr<fsutil::OutputFile> out = std::move(*created);
  OutputWriter w{*out};
  // The archive never packs itself: neither the name given, nor the file a
  // link there names, nor the sibling being written in its place.
  std::vector<std::string> skip = {abs_out};
  if (std::string target = fsutil::ResolveOutputTarget(abs_out).path; !target.empty()) skip.push_back(target);
  std::vector<std::pair<dev_t, ino_t>> skip_ids;
  struct stat st;
  if (::stat(abs_out.c_str(), &st) == 0) skip_ids.emplace_back(st.st_dev, st.st_ino);
  if (std::string temp = out->temp_path(); !temp.empty()) {
    auto abs_temp = pathutil::Abs(temp);
    skip.push_back(abs_temp.ok() ? *abs_temp : temp);
    if (::stat(temp.c_str(), &st) == 0) skip_ids.emplace_back(st.st_dev, st.st_ino);
  }
  ZELTRA_TRY(PackDirSkipping(dir, w, skip, std::move(skip_ids)));
  return out->Commit();
}

}  // namespace zeltra::module::manifest
