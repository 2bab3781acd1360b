// bundle, the local library (install, update, remove) and init. Every walk
// looks at entries with lstat and opens only regular files, without
// following links and without blocking, so a crafted tree (a FIFO, a link
// to a device or outside the blueprint) is refused rather than read. A
// link that stays inside the blueprint is kept as a link, pointing at the
// same place within the bundle or the copy.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>

#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/dorozaraz/internal.h"
#include "pkg/extractpolicy/extractpolicy.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/output_file.h"
#include "pkg/ids/ids.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/tar/tar.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::dorozaraz {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

const char* KindOf(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISLNK(m)) return "symbolic link";
  return "special file";
}

struct WalkEntry {
  std::string path;  // absolute
  std::string rel;   // relative to the root, "/"-separated
  struct stat st;
};

// Returned by a visitor to leave a directory out, contents included.
const Error kSkipDir = Error::New("skip this directory");

// Depth first, names in byte order, a directory before its contents; the
// root itself is not visited. Nothing is followed.
Error Walk(const std::string& root, const std::string& rel, const std::function<Error(const WalkEntry&)>& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  ZELTRA_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ReadDir(dir));
  for (const fsutil::DirEntry& entry : entries) {
    const std::string& n = entry.name;
    WalkEntry we;
    we.rel = rel.empty() ? n : rel + "/" + n;
    we.path = root + "/" + we.rel;
    if (::lstat(we.path.c_str(), &we.st) != 0) return fsutil::NewPathError("lstat", we.path, errno);
    Error verr = visit(we);
    if (verr == kSkipDir) continue;
    if (verr) return verr;
    if (S_ISDIR(we.st.st_mode)) ZELTRA_TRY(Walk(root, we.rel, visit));
  }
  return {};
}

// A regular file opened without following a link or blocking on a FIFO
// swapped in after the walk looked at it.
Result<int> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("%s is not a regular file", path);
  }
  return fd;
}

std::string UserName(uid_t uid) {
  struct passwd pw {}, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  return "";
}

std::string GroupName(gid_t gid) {
  struct group gr {}, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) return res->gr_name;
  return "";
}

// A gzip-compressed tar of the blueprint directory, written to a temporary
// file beside `output` and renamed over it on success. Symbolic links are
// stored as links; FIFOs, devices and sockets are refused.
Error writeBundle(const std::string& dir, const std::string& output) {
  auto out_abs = pathutil::Abs(output);
  if (!out_abs.ok()) return out_abs.error();
  // The output is a file the user names: a regular file is replaced whole
  // once the bundle is complete, a link keeps pointing at its file, and a
  // pipe or a device (/dev/stdout) is written into, never renamed over.
  ZELTRA_ASSIGN_OR_RETURN(std::unique_ptr<fsutil::OutputFile> out, fsutil::OutputFile::Create(*out_abs, 0600));
  // What is being written, found again by identity when the walk meets it.
  struct stat tmp_st {};
  const std::string written = out->in_place() ? *out_abs : out->temp_path();
  bool have_written = ::stat(written.c_str(), &tmp_st) == 0;
  // A link at the output path is skipped, and so is the file it names,
  // by path and by identity (the walk may reach it by another path).
  const std::string target = fsutil::ResolveOutputTarget(*out_abs).path;
  struct stat old_st {};
  bool have_old = ::stat(out_abs->c_str(), &old_st) == 0;

  tar::Writer tw([&out](std::string_view data) { return out->Write(data); }, {.gzip = true});
  Error err = Walk(dir, "", [&](const WalkEntry& e) -> Error {
    // The bundle being written, or an older one at the output path, never
    // goes into itself.
    if ((have_written && e.st.st_dev == tmp_st.st_dev && e.st.st_ino == tmp_st.st_ino) ||
        (have_old && e.st.st_dev == old_st.st_dev && e.st.st_ino == old_st.st_ino) || e.path == *out_abs ||
        e.path == target) {
      return {};
    }
    mode_t m = e.st.st_mode;
    if (!S_ISDIR(m) && !S_ISREG(m) && !S_ISLNK(m)) {
      return Errorf("bundle: %s: refusing to pack a %s", textfmt::Printable(e.rel), KindOf(m));
    }
    tar::Header h;
    h.name = e.rel;
    h.mode = m & 07777;
    h.uid = e.st.st_uid;
    h.gid = e.st.st_gid;
    h.uname = UserName(e.st.st_uid);
    h.gname = GroupName(e.st.st_gid);
    h.mtime = e.st.st_mtim.tv_sec;
    if (S_ISDIR(m)) {
      h.type = tar::kTypeDir;
      return tw.WriteHeader(h);
    }
    if (S_ISLNK(m)) {
      auto target = dz::BlueprintLinkTarget(dir, e.rel);
      if (!target.ok()) return Errorf("bundle: %s: %w", textfmt::Printable(e.rel), target.error());
      h.type = tar::kTypeSymlink;
      h.linkname = *target;
      return tw.WriteHeader(h);
    }
    ZELTRA_ASSIGN_OR_RETURN(int content_fd, OpenRegular(e.path));
    Fd guard(content_fd);
    struct stat now {};
    ::fstat(content_fd, &now);
    h.size = now.st_size;
    ZELTRA_TRY(tw.WriteHeader(h));
    // Exactly the size the header announced, even if the file changes.
    int64_t left = h.size;
    char buf[65536];
    while (left > 0) {
      ssize_t n = ::read(content_fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("read", e.path, errno);
      }
      if (n == 0) return Errorf("bundle: %s: file shrank while being read", textfmt::Printable(e.rel));
      ZELTRA_TRY(tw.Write(std::string_view(buf, static_cast<size_t>(n))));
      left -= n;
    }
    return {};
  });
  // End the archive, then the file; keep the first error. Without a
  // Commit, a regular file at the output keeps what it had.
  Error close_err = tw.Close();
  if (!err) err = close_err;
  if (err) return err;
  return out->Commit();
}

// Copies a blueprint directory into `dst` (which must not exist):
// directories 0750, files 0600, links that stay inside the blueprint kept
// as links; special files are refused.
Error copyTree(const std::string& src, const std::string& dst) {
  ZELTRA_TRY(fsutil::MkdirAll(dst, 0750));
  // The library holding the copy (its parent) may lie inside the blueprint
  // being copied, as with the default library run from the blueprint's own
  // directory: it is never copied into itself.
  std::string lib = pathutil::Dir(pathutil::Clean(dst));
  struct stat lib_st {}, dst_st {};
  if (::stat(lib.c_str(), &lib_st) != 0) return fsutil::NewPathError("stat", lib, errno);
  if (::stat(dst.c_str(), &dst_st) != 0) return fsutil::NewPathError("stat", dst, errno);
  // What lands in the copy follows the shared extraction policy: one entry
  // per path, and a link only where it stays inside the copy.
  extractpolicy::Policy policy({.links = extractpolicy::Options::Links::Inside});
  return Walk(src, "", [&](const WalkEntry& e) -> Error {
    std::string target = dst + "/" + e.rel;
    mode_t m = e.st.st_mode;
    if (S_ISDIR(m) && ((e.st.st_dev == lib_st.st_dev && e.st.st_ino == lib_st.st_ino) ||
                       (e.st.st_dev == dst_st.st_dev && e.st.st_ino == dst_st.st_ino))) {
      return kSkipDir;
    }
    std::string to;
    if (S_ISLNK(m)) {
      auto linked = dz::BlueprintLinkTarget(src, e.rel);
      if (!linked.ok()) return Errorf("copy: %s: %w", textfmt::Printable(e.rel), linked.error());
      to = std::move(*linked);
    }
    using extractpolicy::Kind;
    const Kind kind = S_ISDIR(m) ? Kind::Directory : S_ISLNK(m) ? Kind::SymbolicLink : Kind::File;
    if (auto admitted = policy.Admit(e.rel, kind, to); !admitted.ok()) {
      return Errorf("copy: %s: %w", textfmt::Printable(e.rel), admitted.error());
    }
    if (S_ISDIR(m)) return fsutil::MkdirAll(target, 0750);
    if (S_ISLNK(m)) {
      ZELTRA_TRY(fsutil::MkdirAll(pathutil::Dir(target), 0750));
      if (::symlink(to.c_str(), target.c_str()) != 0) return fsutil::NewLinkError("symlink", to, target, errno);
      return {};
    }
    if (!S_ISREG(m)) return Errorf("copy: %s: refusing to copy a %s", textfmt::Printable(e.rel), KindOf(m));
    ZELTRA_TRY(fsutil::MkdirAll(pathutil::Dir(target), 0750));
    ZELTRA_ASSIGN_OR_RETURN(int in_fd, OpenRegular(e.path));
    Fd in(in_fd);
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fsutil::NewPathError("open", target, errno);
    char buf[65536];
    while (true) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("read", e.path, errno);
      }
      if (n == 0) break;
      ZELTRA_TRY(fsutil::WriteAll(out.fd, std::string_view(buf, static_cast<size_t>(n)), target));
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return fsutil::NewPathError("close", target, errno);
    }
    out.fd = -1;
    return {};
  });
}

std::unique_ptr<command::Command> newBundle() {
  auto c = std::make_unique<command::Command>("bundle [dir]", "Package a validated blueprint into a .tar.gz");
  c->args = command::MaximumNArgs(1);
  auto output = std::make_shared<std::string>();
  c->Flags().StringVar(output.get(), "output", "o", "", "output path (default: <name>-<version>.tar.gz)");
  c->run = [output](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, dz::Load(internal::ArgDir(args)));
    std::string out = *output;
    if (out.empty()) out = m.Metadata.Name + "-" + m.Metadata.Version + ".tar.gz";
    ZELTRA_TRY(writeBundle(m.SourcePath, out));
    cmd.out() << Sprintf("bundled %s@%s → %s\n", m.Metadata.Name, m.Metadata.Version, out);
    return {};
  };
  return c;
}

std::unique_ptr<command::Command> libInstall(const std::string& verb, bool overwrite) {
  auto c = std::make_unique<command::Command>(verb + " <src-dir>", Sprintf("%s a blueprint into the local library", verb));
  c->args = command::ExactArgs(1);
  auto library = std::make_shared<std::string>();
  c->Flags().StringVar(library.get(), "library", "", "blueprints", "local blueprint library directory");
  c->run = [library, verb, overwrite](command::Command& cmd, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(dz::Manifest m, dz::Load(args[0]));
    std::string entry = pathutil::Join({*library, m.Metadata.Name});
    struct stat st {};
    bool exists = ::lstat(entry.c_str(), &st) == 0;
    if (exists && !overwrite) return Errorf("%s already in library (use update): %s", m.Metadata.Name, entry);
    ZELTRA_TRY(fsutil::MkdirAll(pathutil::Clean(*library), 0750));
    // Copy beside the entry and swap it in whole, so a failed copy never
    // leaves a half entry or loses the old one.
    std::string tmp = pathutil::Join({*library, "." + m.Metadata.Name + ".tmp-" + ids::RandomHex(8)});
    if (Error err = copyTree(m.SourcePath, tmp)) {
      (void)fsutil::RemoveTree(tmp);
      return err;
    }
    std::string old;
    if (exists) {
      old = pathutil::Join({*library, "." + m.Metadata.Name + ".old-" + ids::RandomHex(8)});
      if (::rename(entry.c_str(), old.c_str()) != 0) {
        int e = errno;
        (void)fsutil::RemoveTree(tmp);
        return fsutil::NewLinkError("rename", entry, old, e);
      }
    }
    if (::rename(tmp.c_str(), entry.c_str()) != 0) {
      int e = errno;
      if (!old.empty()) (void)::rename(old.c_str(), entry.c_str());
      (void)fsutil::RemoveTree(tmp);
      return fsutil::NewLinkError("rename", tmp, entry, e);
    }
    if (!old.empty()) ZELTRA_TRY(fsutil::RemoveTree(old));
    cmd.out() << Sprintf("%s %s@%s → %s\n", overwrite ? "updated" : "installed", m.Metadata.Name,
                         m.Metadata.Version, entry);
    return {};
  };
  return c;
}

std::unique_ptr<command::Command> newRemove() {
  auto c = std::make_unique<command::Command>("remove <name>", "Remove a blueprint from the local library");
  c->args = command::ExactArgs(1);
  auto library = std::make_shared<std::string>();
  c->Flags().StringVar(library.get(), "library", "", "blueprints", "local blueprint library directory");
  c->run = [library](command::Command& cmd, const command::Args& args) -> Error {
    const std::string& name = args[0];
    if (!dz::ValidName(name)) return Errorf("invalid blueprint name %q: must match %s", name, dz::kNamePattern);
    std::string entry = pathutil::Join({*library, name});
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      return Errorf("%s not in library: %w", name, fsutil::NewPathError("lstat", entry, errno));
    }
    ZELTRA_TRY(fsutil::RemoveTree(entry));
    cmd.out() << Sprintf("removed %s from %s\n", name, *library);
    return {};
  };
  return c;
}

std::string ManifestText(const std::string& name) {
  return Sprintf(
      "metadata:\n"
      "  name: %s\n"
      "  version: 0.1.0\n"
      "  description: TODO describe this blueprint.\n"
      "compatibility:\n"
      "  min_zeltrane_version: 0.1.0\n"
      "  platforms:\n"
      "    - linux\n"
      "parameters:\n"
      "  app_name:\n"
      "    type: string\n"
      "    description: Logical application name.\n"
      "    default: %s\n"
      "entrypoints:\n"
      "  default: apply.yaml\n"
      "outputs:\n"
      "  summary:\n"
      "    value: \"deployed {{ .Params.app_name }}\"\n",
      name, name);
}

std::string ApplyText(const std::string& name) {
  return Sprintf(
      "metadata:\n"
      "  name: %s-apply\n"
      "  version: \"0.1\"\n"
      "\n"
      "file:\n"
      "  /etc/{{ .Params.app_name }}.marker:\n"
      "    state: present\n"
      "    content: \"{{ .Params.app_name }} deployed\\n\"\n",
      name);
}

std::string ReadmeText(const std::string& name) {
  return Sprintf(
      "# %s\n\nScaffolded by `zeltra-blueprint init`. Edit `dorozaraz.yaml`\nand `apply.yaml`, then `zeltra-blueprint "
      "validate`.\n",
      name);
}

// Creates a new file; an existing one (or a link in its place) is never
// touched.
Error CreateNew(const std::string& path, const std::string& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    if (errno == EEXIST || errno == ELOOP) return Errorf("refusing to overwrite existing %s", path);
    return fsutil::NewPathError("open", path, errno);
  }
  ZELTRA_TRY(fsutil::WriteAll(fd.fd, content, path));
  int rc = ::close(fd.fd);
  fd.fd = -1;
  if (rc != 0) return fsutil::NewPathError("close", path, errno);
  return {};
}

std::unique_ptr<command::Command> newInit() {
  auto c = std::make_unique<command::Command>("init [dir]", "Scaffold a new blueprint");
  c->args = command::MaximumNArgs(1);
  auto name_flag = std::make_shared<std::string>();
  c->Flags().StringVar(name_flag.get(), "name", "", "", "dorozaraz name (default: directory base name)");
  c->run = [name_flag](command::Command& cmd, const command::Args& args) -> Error {
    std::string dir = args.empty() ? "." : args[0];
    std::string name = *name_flag;
    if (name.empty()) {
      name = pathutil::Base(pathutil::Clean(dir));
      if (name == "." || name == "/") name = "my-blueprint";
    }
    ZELTRA_TRY(fsutil::MkdirAll(pathutil::Clean(dir), 0750));
    const std::pair<const char*, std::string> files[] = {
        {"dorozaraz.yaml", ManifestText(name)},
        {"apply.yaml", ApplyText(name)},
        {"README.md", ReadmeText(name)},
    };
    for (const auto& [file, content] : files) ZELTRA_TRY(CreateNew(pathutil::Join({dir, file}), content));
    cmd.out() << Sprintf("scaffolded blueprint %q in %s\n", name, dir);
    return {};
  };
  return c;
}

}  // namespace

void internal::AddAuthoringCommands(command::Command& root) {
  root.AddCommand(newInit());
  root.AddCommand(libInstall("install", false));
  root.AddCommand(libInstall("update", true));
  root.AddCommand(newRemove());
  root.AddCommand(newBundle());
}

}  // namespace zeltra::cli::dorozaraz
