/*
 * Stores content under its SHA-256, as a file named content in a directory named by the digits. A
 * put writes to a temporary file in the root, hashing as it goes, then syncs, closes, compares the
 * hash and renames the file into place. Until the rename nothing appears at the final path, so
 * readers don't find a half-written package there. New creates the root, which must exist before a
 * put can open its temporary file.
 */
#include "pkg/module/cas/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/ids/ids.h"
#include "pkg/module/cas/hash.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::cas {

std::string DefaultRoot() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".zeltra/modules";
  return std::string(home) + "/.zeltra/modules";
}

Error CheckHash(std::string_view data, std::string_view expected) {
  std::string got = HashBytes(data);
  if (got != expected) return Errorf("%w: got %s want %s", ErrHashMismatch, got, expected);
  return {};
}

Result<Store> New(std::string root) {
  if (root.empty()) root = DefaultRoot();
  if (Error err = fsutil::MkdirAll(root, 0750)) return Errorf("cas: create root: %w", err);
  return Store(std::move(root));
}

Result<std::string> Store::Path(std::string_view hash) const {
  ZELTRA_ASSIGN_OR_RETURN(std::string digits, ParseHash(hash));
  return root_ + "/" + digits + "/content";
}

// A malformed hash counts as absent, and so does a digest directory without a regular content
// file, which a failed rename can leave behind.
bool Store::Has(std::string_view hash) const {
  auto p = Path(hash);
  if (!p.ok()) return false;
  struct stat st;
  return ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> Store::PutExpected(std::string_view data, std::string_view expected) const {
  byteio::StringReader r{std::string(data)};
  return PutExpected(r, expected);
}

Result<std::string> Store::PutExpected(byteio::Reader& src, std::string_view expected) const {
  ZELTRA_ASSIGN_OR_RETURN(std::string want_digits, ParseHash(expected));
  (void)want_digits;

  std::string tmp;
  int fd = -1;
  // Only a name collision (EEXIST) is retried, with a fresh random name, up to ten times; other
  // errors end the loop at once.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = root_ + "/.put-" + ids::RandomHex(8);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Errorf("cas: temp: %w", fsutil::NewPathError("open", tmp, errno));
  auto discard = [&](int open_fd) {
    if (open_fd >= 0) ::close(open_fd);
    ::unlink(tmp.c_str());
  };

  digest::Sha256 h;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = src.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      discard(fd);
      return Errorf("cas: write: %w", n.error());
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    h.Update(piece);
    if (Error err = fsutil::WriteAll(fd, piece, tmp)) {
      discard(fd);
      return Errorf("cas: write: %w", err);
    }
  }
  // Syncing before the rename keeps the final name from pointing at data that has not reached the
  // disk.
  if (::fsync(fd) != 0) {
    Error err = fsutil::NewPathError("sync", tmp, errno);
    discard(fd);
    return Errorf("cas: sync: %w", err);
  }
  if (::close(fd) != 0) {
    Error err = fsutil::NewPathError("close", tmp, errno);
    // The descriptor must not be closed twice, even after a failed close, so from here on discard
    // only unlinks.
    discard(-1);
    return Errorf("cas: close: %w", err);
  }

  std::string got = std::string(kHashPrefix) + h.HexDigest();
  if (got != expected) {
    discard(-1);
    return Errorf("%w: got %s want %s", ErrHashMismatch, got, expected);
  }
  if (Has(got)) {
    discard(-1);
    return got;
  }
  std::string dir = root_ + "/" + got.substr(kHashPrefix.size());
  if (Error err = fsutil::MkdirAll(dir, 0750)) {
    discard(-1);
    return Errorf("cas: mkdir: %w", err);
  }
  std::string dest = dir + "/content";
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    // Saved first because the unlink in discard and the stat in Has may overwrite errno.
    int e = errno;
    discard(-1);
    // Another writer may have stored the same content meanwhile.
    if (Has(got)) return got;
    return Errorf("cas: commit: %w", fsutil::NewLinkError("rename", tmp, dest, e));
  }
  return got;
}

}  // namespace zeltra::module::cas
