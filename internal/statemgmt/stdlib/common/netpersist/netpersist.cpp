/*
 * Builds the paths and texts of the boot files, and compares, writes and removes them on disk.
 * NetdevPersist sits on top of the free functions: its drift methods only read, while Write and
 * Remove change files, and each picks its file set from the backend field. Networkd spreads one
 * link over a .netdev file plus a stub and a drop-in per member; netplan uses a single document.
 * DropinSlug ties the drop-ins together, so that they can later be found without the member list.
 */
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

using textfmt::Errorf;

bool ValidInterfaceName(std::string_view name) {
  // Linux stores an interface name in 16 bytes including the terminating NUL, which leaves 15
  // characters.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// "auto" is valid here, but the NetdevPersist methods refuse it, so it has to be turned into a
// concrete backend, as DetectBackend returns, before it reaches them.
bool ValidBackend(std::string_view name) { return name == kNetworkd || name == kNetplan || name == kAuto; }

std::string DetectBackend(const Dirs& dirs) {
  struct stat st {};
  if (::stat(dirs.netplan.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::string(kNetplan);
  return std::string(kNetworkd);
}

namespace {

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Shell-pattern metacharacters of a literal part escaped with "\".
std::string GlobEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Error SysErr(int err) { return Error::New(fsutil::ErrnoText(err)); }

// Creates missing parents first by recursion. A directory that already exists returns before the
// chmod, so its mode is left as it was; only directories made here are forced to 0755.
Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysErr(ENOTDIR);
  }
  std::string parent = pathutil::Dir(dir);
  if (parent != dir) ZELTRA_TRY(MkdirAll(parent));
  // EEXIST counts as success, which covers another process creating the directory after the stat
  // above.
  if (::mkdir(dir.c_str(), 0755) != 0) return errno == EEXIST ? Error() : SysErr(errno);
  // networkd reads its directory as an unprivileged user: the mode must not
  // depend on the umask.
  if (::chmod(dir.c_str(), 0755) != 0) return SysErr(errno);
  return {};
}

// Compares byte for byte, so a trailing space is drift. A missing file is drift even when the
// wanted text is empty.
Result<bool> FileDrift(const std::string& path, std::string_view want) {
  ZELTRA_ASSIGN_OR_RETURN(FileContent f, Read(path));
  return !f.present || f.content != want;
}

Error Unsupported(std::string_view backend) { return Errorf("unsupported persist backend %q", backend); }

}  // namespace

std::string NetworkPath(const Dirs& dirs, std::string_view iface) {
  return pathutil::Join({dirs.networkd, Cat({"10-zeltra-", iface, ".network"})});
}

std::string NetdevPath(const Dirs& dirs, std::string_view name) {
  return pathutil::Join({dirs.networkd, Cat({"10-zeltra-", name, ".netdev"})});
}

std::string NetplanPath(const Dirs& dirs, std::string_view iface) {
  return pathutil::Join({dirs.netplan, Cat({"90-zeltra-", iface, ".yaml"})});
}

std::string NetworkDropinPath(const Dirs& dirs, std::string_view iface, std::string_view slug) {
  return pathutil::Join({dirs.networkd, Cat({"10-zeltra-", iface, ".network.d"}), Cat({slug, ".conf"})});
}

std::string NetplanRoutePath(const Dirs& dirs, std::string_view slug) {
  return pathutil::Join({dirs.netplan, Cat({"90-zeltra-route-", slug, ".yaml"})});
}

std::string NetplanDevicePath(const Dirs& dirs, std::string_view kind, std::string_view name) {
  return pathutil::Join({dirs.netplan, Cat({"90-zeltra-", kind, "-", name, ".yaml"})});
}

std::string MinimalBase(std::string_view iface) { return Cat({kHeader, "[Match]\n", "Name=", iface, "\n"}); }

std::string RenderNetdev(std::string_view name, std::string_view kind, std::string_view section) {
  return Cat({kHeader, "[NetDev]\n", "Name=", name, "\n", "Kind=", kind, "\n", section});
}

std::string RenderEnslave(std::string_view key, std::string_view value) {
  return Cat({kHeader, "[Network]\n", key, "=", value, "\n"});
}

Result<FileContent> Read(const std::string& path) {
  auto r = fsutil::ReadFile(path);
  if (!r.ok()) {
    // The default value has present false, which keeps a missing file distinct from an empty one.
    if (fsutil::IsNotExist(r.error())) return FileContent{};
    return Errorf("read %s: %w", path, r.error());
  }
  return FileContent{std::move(*r), true};
}

Error Write(const std::string& path, std::string_view content) {
  std::string dir = pathutil::Dir(path);
  if (Error err = MkdirAll(dir)) return Errorf("mkdir %s: %w", dir, err);
  return kit::WriteFileNet(path, content, 0644);
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %w", path, SysErr(errno));
  }
  return {};
}

Error RemoveMatching(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    ::globfree(&g);
    return {};
  }
  if (rc != 0) {
    ::globfree(&g);
    return Errorf("glob %s: %w", pattern, Error::New(rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  // Copies the paths out first, because globfree releases the strings that gl_pathv points to and
  // the loop below still needs them.
  std::vector<std::string> matches(g.gl_pathv, g.gl_pathv + g.gl_pathc);  // sorted by glob
  ::globfree(&g);
  for (const auto& m : matches) ZELTRA_TRY(Remove(m));
  return {};
}

std::string NetdevPersist::DropinSlug() const { return Cat({"zeltra-", kind, "-", name}); }

std::string NetdevPersist::DropinGlob() const {
  // Only the "*" in the middle may act as a wildcard. A directory such as "/tmp/a[1]" becomes
  // "/tmp/a\[1\]" and is matched literally. The slug holds the kind, so the drop-ins of a bridge
  // named bond0 are not matched for a bond of that name.
  return GlobEscape(pathutil::Clean(dirs.networkd)) + "/10-zeltra-*.network.d/" + GlobEscape(DropinSlug()) + ".conf";
}

// Stops at the first difference, so a true result does not say which file differs.
Result<bool> NetdevPersist::PresentDrift() const {
  if (backend == kNetplan) return FileDrift(NetplanDevicePath(dirs, kind, name), netplan);
  if (backend != kNetworkd) return Unsupported(backend);
  ZELTRA_ASSIGN_OR_RETURN(bool drift, FileDrift(NetdevPath(dirs, name), netdev));
  if (drift) return true;
  for (const auto& e : enslave) {
    ZELTRA_ASSIGN_OR_RETURN(drift, FileDrift(NetworkDropinPath(dirs, e.iface, DropinSlug()), e.body));
    if (drift) return true;
    ZELTRA_ASSIGN_OR_RETURN(FileContent stub, Read(NetworkPath(dirs, e.iface)));
    // networkd applies a .network.d drop-in only together with its .network file, so without the
    // stub the member would not be attached at boot.
    if (!stub.present) return true;
  }
  return false;
}

Error NetdevPersist::Write() const {
  // The qualifier is needed: inside this class a plain Write names the member function, which
  // hides the free one.
  if (backend == kNetplan) return netpersist::Write(NetplanDevicePath(dirs, kind, name), netplan);
  if (backend != kNetworkd) return Unsupported(backend);
  ZELTRA_TRY(netpersist::Write(NetdevPath(dirs, name), netdev));
  for (const auto& e : enslave) {
    std::string stub_path = NetworkPath(dirs, e.iface);
    ZELTRA_ASSIGN_OR_RETURN(FileContent stub, Read(stub_path));
    // An existing .network file may belong to someone else or carry the member's own settings, so
    // it is never overwritten here. A failure partway leaves the earlier files in place, and
    // calling Write again goes through the whole set once more.
    if (!stub.present) ZELTRA_TRY(netpersist::Write(stub_path, MinimalBase(e.iface)));
    ZELTRA_TRY(netpersist::Write(NetworkDropinPath(dirs, e.iface, DropinSlug()), e.body));
  }
  return {};
}

// Needs only dirs, backend, kind and name. The enslave list is not consulted, so drop-ins of
// members no longer declared are found too.
Result<bool> NetdevPersist::AbsentDrift() const {
  if (backend == kNetplan) {
    ZELTRA_ASSIGN_OR_RETURN(FileContent f, Read(NetplanDevicePath(dirs, kind, name)));
    return f.present;
  }
  if (backend != kNetworkd) return Unsupported(backend);
  ZELTRA_ASSIGN_OR_RETURN(FileContent f, Read(NetdevPath(dirs, name)));
  if (f.present) return true;
  std::string pattern = DropinGlob();
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // The count is taken before globfree and only on success; no match leaves it at 0, which means
  // nothing is left over.
  size_t n = rc == 0 ? g.gl_pathc : 0;
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return Errorf("glob %s: %w", pattern, Error::New(rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  return n > 0;
}

Error NetdevPersist::Remove() const {
  if (backend == kNetplan) return netpersist::Remove(NetplanDevicePath(dirs, kind, name));
  if (backend != kNetworkd) return Unsupported(backend);
  // If this fails, the drop-ins are not touched. Files already gone count as removed, so Remove
  // can be repeated after a partial failure.
  ZELTRA_TRY(netpersist::Remove(NetdevPath(dirs, name)));
  return RemoveMatching(DropinGlob());
}

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
