/*
 * Writes, reads and scans small files and creates their directories, turning failures into errors
 * or errno values that name the step that failed. ScanFile chains ReadAll and ScanLines, so a file
 * is read completely before its first line reaches the callback.
 */
#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::bootfile {

Error Write(const std::string& path, std::string_view data) {
  fsutil::AtomicOptions o;
  size_t slash = path.find_last_of('/');
  // Only the last path element goes into the pattern: /etc/a.conf gives "a.conf.*" followed by
  // kit::kTempSuffix.
  o.temp_name = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".*" + std::string(kit::kTempSuffix);
  o.fsync = true;
  Error err = fsutil::WriteFileAtomic(path, data, 0644, o);
  if (!err) return {};
  const auto* f = err.As<fsutil::AtomicWriteError>();
  if (f && f->step == fsutil::AtomicStep::Rename) return textfmt::Errorf("rename %s: %w", path, err);
  return textfmt::Errorf("write tmp: %w", err);
}

ReadOutcome ReadAll(const std::string& path, size_t max) {
  ReadOutcome r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.open_err = errno;
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.read_err = errno;
      break;
    }
    // Tested before appending, so data can pass max by up to one buffer. With max 10, a large file
    // may yield 8192 bytes; a size above max tells the caller that the file was too long.
    if (n == 0 || r.data.size() > max) break;
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

std::optional<MkdirFailure> MakeDirs(const std::string& dir) {
  size_t pos = 0;
  // Walks the growing prefixes: "/a/b" gives "" (skipped), "/a", "/a/b".
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return MkdirFailure{cur, errno};
  }
  // EEXIST above also covers a plain file, so only this check proves that the target is a
  // directory. stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MkdirFailure{dir, ENOTDIR};
  return std::nullopt;
}

Error ScanLines(std::string_view data, const std::string& path, const std::function<bool(std::string_view)>& fn) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    // Measured before trimming and without the newline, so blanks count towards the limit.
    if (end - pos > kMaxLine) return textfmt::Errorf("scan %s: %w", path, Error::New("token too long"));
    std::string_view line = kit::TrimSpace(data.substr(pos, end - pos));
    pos = end + 1;
    if (fn(line)) break;
  }
  return {};
}

Error ScanFile(const std::string& path, const std::function<bool(std::string_view)>& fn, bool missing_ok) {
  auto r = ReadAll(path);
  if (missing_ok && r.open_err == ENOENT) return {};
  if (r.open_err != 0) return textfmt::Errorf("open %s: %w", path, Error::New(fsutil::ErrnoText(r.open_err)));
  if (r.read_err != 0) return textfmt::Errorf("scan %s: %w", path, Error::New(fsutil::ErrnoText(r.read_err)));
  return ScanLines(r.data, path, fn);
}

}  // namespace zeltra::statemgmt::stdlib::common::bootfile
