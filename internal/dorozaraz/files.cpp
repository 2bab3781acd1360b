#include "internal/dorozaraz/files.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::dorozaraz {

const Error ErrLeavesBlueprint = Error::New("dorozaraz: path leaves the blueprint directory");

namespace {

// Blueprint files are YAML documents: the same limit as every other one.
constexpr size_t kMaxBlueprintFile = yaml::kMaxDocumentBytes;

Error Leaves(std::string_view rel) {
  return Error::WithCauses(textfmt::Sprintf("dorozaraz: path %q leaves the blueprint directory", rel),
                           {ErrLeavesBlueprint});
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Where an open descriptor really is, as the system names it; empty when
// /proc is not there to tell.
std::string OpenedPath(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

struct Resolved {
  std::string root;      // the blueprint directory, resolved
  std::string joined;    // lexically joined
  std::string resolved;  // every link followed
};

Result<Resolved> Resolve(std::string_view dir, std::string_view rel) {
  Resolved r;
  ZELTRA_ASSIGN_OR_RETURN(r.joined, JoinBlueprintPath(dir, rel));
  ZELTRA_ASSIGN_OR_RETURN(r.root, fsutil::RealPath(dir));
  ZELTRA_ASSIGN_OR_RETURN(r.resolved, fsutil::RealPath(r.joined));
  if (!pathutil::IsWithin(r.root, r.resolved)) return Leaves(rel);
  return r;
}

}  // namespace

Result<std::string> JoinBlueprintPath(std::string_view dir, std::string_view rel) {
  if (pathutil::IsAbs(rel)) {
    return Error::WithCauses(textfmt::Sprintf("dorozaraz: path %q must be relative to the blueprint directory", rel),
                             {ErrLeavesBlueprint});
  }
  auto joined = pathutil::JoinWithin(dir, rel);
  if (!joined.ok()) return Leaves(rel);
  return *joined;
}

Result<std::string> ResolveBlueprintPath(std::string_view dir, std::string_view rel) {
  ZELTRA_ASSIGN_OR_RETURN(Resolved r, Resolve(dir, rel));
  return r.resolved;
}

Result<std::string> ReadBlueprintFile(std::string_view dir, std::string_view rel) {
  auto r = Resolve(dir, rel);
  if (!r.ok()) {
    // A missing file reads as one: the lookup is this function's business.
    if (const auto* pe = r.error().As<fsutil::PathError>(); pe && pe->op == "stat") {
      return fsutil::NewPathError("open", pe->path, pe->err);
    }
    return r.error();
  }
  ZELTRA_ASSIGN_OR_RETURN(int fd, fsutil::OpenRegular(r->resolved));
  FdCloser closer{fd};
  // A link swapped in between the look and the open is caught here.
  std::string opened = OpenedPath(fd);
  if (!opened.empty() && !pathutil::IsWithin(r->root, opened)) return Leaves(rel);
  return fsutil::ReadAll(fd, r->resolved, kMaxBlueprintFile);
}

Result<std::string> BlueprintLinkTarget(std::string_view dir, std::string_view rel) {
  ZELTRA_ASSIGN_OR_RETURN(Resolved r, Resolve(dir, rel));
  // The walk reaches the link through real directories only, so its own
  // directory in the resolved tree is the root joined with its parent.
  std::string link_dir = pathutil::Join({r.root, pathutil::Dir(rel)});
  return pathutil::Rel(link_dir, r.resolved);
}

}  // namespace zeltra::dorozaraz
