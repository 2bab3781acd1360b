/*
 * Provides scratch directories and scoped environment changes for tests. TempDir creates a
 * uniquely named directory, and its methods resolve relative names through Join(). Its destructor
 * calls RemoveAll(), which first opens up directory permissions and then deletes from the bottom
 * up; if that fails, mounts found below are detached and removal is tried once more. ScopedEnv
 * logs the old value before each change and replays the log backwards.
 */
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zeltra::testsupport {

namespace {

// Makes each prefix in turn: "/tmp/a/b" tries "/tmp", "/tmp/a" and "/tmp/a/b". The empty prefix
// before a leading slash is skipped. Errors are not reported here; a later open of the file shows
// them.
void MkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    // mkdir's mode is cut by the umask, so chmod sets it exactly, but only on directories made
    // just now; existing ones keep theirs.
    if (::mkdir(cur.c_str(), mode) == 0) ::chmod(cur.c_str(), mode);
  }
}

std::string Parent(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}

// Entries can be listed and unlinked only with owner rwx on their directory, so 0500 becomes 0700.
// FTW_DNR marks a directory that could not be read. Links must be left out, since chmod would
// change their target.
int MakeWritable(const char* p, const struct stat* st, int type, FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
  return 0;
}

// An entry already gone counts as removed. A nonzero return stops the walk and becomes nftw's
// result.
int RemoveOne(const char* p, const struct stat*, int type, FTW*) {
  int rc = (type == FTW_DP || type == FTW_D || type == FTW_DNR) ? ::rmdir(p) : ::unlink(p);
  if (rc != 0 && errno != ENOENT) return 1;
  return 0;
}

// Mount points at or below `root` in this process's mount namespace,
// deepest first. mountinfo escapes blanks and backslashes as \ooo.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, fsroot, raw;
    if (!(fields >> id >> parent >> devno >> fsroot >> raw)) continue;
    std::string point;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        // "\040" is octal for 32, a blank. Adding 3 here and 1 in the loop header skips the whole
        // escape.
        point += static_cast<char>(std::strtol(raw.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    // The added slash keeps "/tmp/x.1" from matching "/tmp/x.10".
    if (point == root || point.rfind(root + "/", 0) == 0) found.push_back(point);
  }
  // A nested mount point has a longer path than the one holding it, so sorting by length puts it
  // first.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

bool RemoveAll(const std::string& path) {
  struct stat st;
  // A path that does not exist counts as removed. lstat looks at a link itself, so the next line
  // unlinks it and leaves its target alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  ::nftw(path.c_str(), MakeWritable, 32, FTW_PHYS);
  return ::nftw(path.c_str(), RemoveOne, 32, FTW_PHYS | FTW_DEPTH) == 0;
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, "") {}

TempDir::TempDir(std::string_view prefix, std::string_view base_dir) {
  std::string base(base_dir);
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env && *env ? env : "/tmp";
  }
  // mkdtemp replaces the Xs in place, so this buffer ends up holding the real path.
  std::string tmpl = base + "/" + std::string(prefix) + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (RemoveAll(path_)) return;
  // Namespace tests mount file systems on their temp dirs; a mount point
  // cannot be removed, and the directory would outlive the namespace on the
  // machine. Detach what is mounted there (only ever the test's own) and
  // try again.
  std::vector<std::string> mounts = MountsUnder(path_);
  // Without mounts the failure had another cause, and a second try would not help.
  if (mounts.empty()) return;
  for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  RemoveAll(path_);
}

std::string TempDir::Join(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ + "/" + std::string(rel);
}

std::string TempDir::WriteFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string p = Join(rel);
  MkdirAll(Parent(p), 0755);
  // O_NOFOLLOW makes the open fail, and so abort, when the last component is a link. The requested
  // mode is set only after writing, free of the umask.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "TempDir: open %s: %s\n", p.c_str(), std::strerror(errno));
    std::abort();
  }
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "TempDir: write %s: %s\n", p.c_str(), std::strerror(errno));
      std::abort();
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return p;
}

std::string TempDir::MakeDir(std::string_view rel, mode_t mode) const {
  std::string p = Join(rel);
  // An existing directory is left as it is by MkdirAll, so the chmod after it applies the mode in
  // that case too.
  MkdirAll(p, mode);
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::ReadFile(std::string_view rel) const { return testsupport::ReadFile(Join(rel)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(Join(rel).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::List(std::string_view rel) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(Join(rel).c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copies the value, as the pointer from getenv may not survive the setenv or unsetenv that
  // follows.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace zeltra::testsupport
