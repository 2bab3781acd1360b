/*
 * Restores a backup artifact in three stages: readAndCheck, plan and apply, run in that order by
 * RestoreManager::Restore. The first reads the stream once, hashing and possibly spooling the
 * entries, and compares them with the manifest. The second pairs the selected components with
 * their restorers and loads the configuration files, so that a missing restorer is found before
 * anything is changed. The third feeds the spooled bodies to the restorers. The stages share one
 * Checked value, which owns the manifest and the spool directory and must outlive the plan built
 * from it.
 */
#include "internal/backup/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/tar/tar.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup {

const Error ErrIntegrity = Error::New("backup: integrity check failed");
const Error ErrManifestMissing = Error::New("backup: manifest.json missing from artifact");
const Error ErrSchemaIncompatible = Error::New("backup: schema incompatible");
const Error ErrTargetPopulated = Error::New("backup: target cluster is populated (pass Force=true to override)");

namespace {

// manifest.json is decoded from memory; nothing a backup writes comes
// near this.
constexpr int64_t kMaxManifest = int64_t{64} << 20;

// What was measured while reading one entry. Size and digest come from the body bytes that
// arrived, not from the tar header, and are later compared with the manifest.
struct Stored {
  int64_t size = 0;
  std::string sha256;
  int spool = -1;  // index of the spooled copy, -1 when not kept
};

// A private directory for the entries' bodies, removed with everything in
// it when it goes.
class Spool {
 public:
  ~Spool() {
    // dir_ stays empty until Make succeeds, so a spool that was never made removes nothing.
    if (!dir_.empty()) (void)fsutil::RemoveTree(dir_);
  }
  Error Make(const std::string& base) {
    std::string root = base;
    if (root.empty()) {
      const char* t = std::getenv("TMPDIR");
      root = t && *t ? t : "/tmp";
    }
    std::string tmpl = root + "/zeltra-restore-XXXXXX";
    // mkdtemp overwrites the X's in place and creates the directory with mode 0700, so the real
    // name is in tmpl only after this call.
    if (!::mkdtemp(tmpl.data())) return fsutil::NewPathError("mkdtemp", tmpl, errno);
    dir_ = tmpl;
    return {};
  }
  // Files are named by entry number, not by the name in the archive, so an entry called "../x"
  // cannot choose where its body lands.
  std::string Path(int index) const { return dir_ + "/" + std::to_string(index); }
  // A new file for entry `index`, opened for writing.
  Result<int> Create(int index) const {
    std::string p = Path(index);
    // O_EXCL and O_NOFOLLOW make the open fail if something already has that name, rather than
    // write into it.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fsutil::NewPathError("open", p, errno);
    return fd;
  }

 private:
  std::string dir_;
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The match is exact and case-sensitive. A component with any other name is never selected, though
// its entry still goes through the integrity check.
bool Selection::has(std::string_view name) const {
  if (name == "storage") return storage;
  if (name == "jetstream") return jetstream;
  if (name == "etcd") return etcd;
  if (name == "config") return config;
  if (name == "secrets") return secrets;
  if (name == "cluster") return cluster;
  return false;
}

Selection SelectAll() { return Selection{true, true, true, true, true, true}; }

// This and the similar options capture the shared pointer by value, so the restorer lives as long
// as the option or the manager built from it.
RestoreOption WithStorageRestore(std::shared_ptr<StorageRestore> r) {
  return [r](restoreOpts& o) { o.storage = r; };
}
RestoreOption WithJetStreamRestore(std::shared_ptr<JetStreamRestore> r) {
  return [r](restoreOpts& o) { o.jetstream = r; };
}
RestoreOption WithEtcdRestore(std::shared_ptr<EtcdRestore> r) {
  return [r](restoreOpts& o) { o.etcd = r; };
}
RestoreOption WithConfigRestore(std::shared_ptr<ConfigRestore> r) {
  return [r](restoreOpts& o) { o.config = r; };
}
RestoreOption WithSecretsRestore(std::shared_ptr<SecretsRestore> r) {
  return [r](restoreOpts& o) { o.secrets = r; };
}
RestoreOption WithClusterRestore(std::shared_ptr<ClusterRestore> r) {
  return [r](restoreOpts& o) { o.cluster = r; };
}
RestoreOption WithClusterDetector(std::shared_ptr<ClusterDetector> d) {
  return [d](restoreOpts& o) { o.detector = d; };
}
RestoreOption WithRestoreLogger(std::shared_ptr<logging::Logger> logger) {
  return [logger](restoreOpts& o) {
    if (logger) o.logger = logger;
  };
}
RestoreOption WithSpoolDir(std::string dir) {
  return [dir](restoreOpts& o) { o.spoolDir = dir; };
}

Result<std::unique_ptr<RestoreManager>> NewRestoreManager(std::vector<RestoreOption> opts) {
  restoreOpts o;
  o.logger = DefaultLogger();
  // Options run in the order given, so a later one overrides an earlier one for the same field. An
  // empty std::function is skipped because calling it would throw.
  for (const RestoreOption& fn : opts) {
    if (fn) fn(o);
  }
  return std::make_unique<RestoreManager>(std::move(o));
}

namespace {

// What reading and checking leave behind: the manifest, every regular entry
// with its spooled body, and the spool that holds the bodies.
struct Checked {
  Manifest manifest;
  std::map<std::string, Stored, std::less<>> entries;
  std::unique_ptr<Spool> spool;
};

// Reads the whole artifact, spooling the entries' bodies when anything is
// selected, then checks the manifest, the entries and the guard. A
// cancelled context stops the reading at the next read of the artifact,
// and the spool goes with the error.
Result<Checked> readAndCheck(const context::Context& ctx, byteio::Reader& r, const RestoreRequest& req,
                             const restoreOpts& opts) {
  // ---- reading the entries ----
  const bool keep = req.Select.any();
  Checked out;
  // The object is made even when nothing is selected, but it gets a directory only through Make.
  // It sits on the heap, so the reference below stays good when Checked is moved.
  out.spool = std::make_unique<Spool>();
  Spool& spool = *out.spool;
  if (keep) {
    if (Error e = spool.Make(opts.spoolDir)) return Errorf("backup: read artifact: spool: %w", e);
  }
  auto& entries = out.entries;
  std::optional<std::string> manifest_text;
  // The tar reader and the final drain both go through this function, which is how a cancellation
  // is noticed between any two reads.
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    if (Error e = ctx.Err()) return e;
    return r.Read(std::span<char>(buf, n));
  };
  // Wrapped in a lambda so that its many failure returns meet at one place, where the "read
  // artifact" prefix is added.
  Error read_err = [&]() -> Error {
    tar::Reader tr(read);
    std::string buf(256 << 10, '\0');
    // The index counts skipped entries too, so spool file numbers can have gaps but never repeat.
    for (int index = 0;; ++index) {
      auto next = tr.Next();
      if (!next.ok()) return Errorf("tar next: %w", next.error());
      if (!*next) break;
      const tar::Header& h = **next;
      // Directories and other special entries are passed over before they are recorded, so they
      // count neither as duplicates nor as unexpected entries.
      if (h.type != tar::kTypeRegular) continue;
      // Components are looked up by path later, so one name must stand for exactly one body.
      if (entries.count(h.name)) return Errorf("%w: duplicate tar entry %q", ErrIntegrity, h.name);
      const bool is_manifest = h.name == kManifestName;
      const int64_t limit = is_manifest ? kMaxManifest : kMaxEntrySize;
      // The size claimed in the header is refused before any of the body is read or written.
      if (h.size > limit) return Errorf("%w: entry %q exceeds %d bytes", ErrIntegrity, h.name, limit);
      Stored st;
      std::optional<Fd> body;
      if (keep && !is_manifest) {
        auto fd = spool.Create(index);
        if (!fd.ok()) return Errorf("tar body %q: %w", h.name, fd.error());
        // Built in place: a temporary Fd would close the descriptor when it was destroyed.
        body.emplace(*fd);
        st.spool = index;
      }
      std::string held;
      digest::Sha256 sha;
      while (true) {
        auto n = tr.Read(buf.data(), buf.size());
        if (!n.ok()) return Errorf("tar body %q: %w", h.name, n.error());
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        st.size += static_cast<int64_t>(*n);
        // The count of bytes received is tested before the chunk is hashed, held or written, so no
        // more than the limit is kept whatever the header said.
        if (st.size > limit) return Errorf("%w: entry %q exceeds %d bytes", ErrIntegrity, h.name, limit);
        sha.Update(chunk);
        if (is_manifest) held.append(chunk);
        if (body) {
          if (Error e = fsutil::WriteAll(body->fd, chunk, spool.Path(index)))
            return Errorf("tar body %q: %w", h.name, e);
        }
      }
      st.sha256 = sha.HexDigest();
      // The manifest may stand anywhere in the archive. Its text is only held here and is decoded
      // once the whole stream has been read.
      if (is_manifest) manifest_text = std::move(held);
      entries.emplace(h.name, st);
    }
    // What follows the end of the archive is read too, so that a stream
    // that authenticates its end (an encrypted one) is checked whole.
    while (true) {
      auto n = read(buf.data(), buf.size());
      if (!n.ok()) return Errorf("after the end of the archive: %w", n.error());
      if (*n == 0) return {};
    }
  }();
  // Returning here destroys `out`, and with it the spool directory and the bodies written so far.
  if (read_err) return Errorf("backup: read artifact: %w", read_err);

  // ---- the manifest ----
  if (!manifest_text) return ErrManifestMissing;
  auto decoded = DecodeManifest(*manifest_text);
  if (!decoded.ok()) return Errorf("backup: parse manifest: %w", decoded.error());
  out.manifest = std::move(*decoded);
  const Manifest& m = out.manifest;
  // Tested before the component list is used, since another format could give those fields a
  // different meaning. A manifest without the field fails too: its version reads as 0.
  if (m.FormatVersion != kFormatVersion) {
    return Errorf("%w: artifact format %d, supported %d", ErrSchemaIncompatible, m.FormatVersion,
                  static_cast<int64_t>(kFormatVersion));
  }

  // ---- integrity ----
  std::map<std::string, bool, std::less<>> expected{{std::string(kManifestName), true}};
  // This loop proves that what the manifest lists is in the archive; the loop after it proves the
  // reverse. Together they leave no component without an entry and no entry without a component,
  // the manifest itself excepted.
  for (const ComponentEntry& c : m.Components) {
    auto it = entries.find(c.Path);
    if (it == entries.end()) return Errorf("%w: %s entry %q missing from tar", ErrIntegrity, c.Name, c.Path);
    expected[c.Path] = true;
    // Compared before the digest, so that a cut or grown body is reported with both sizes, for
    // example tar=5 manifest=6.
    if (it->second.size != c.Size) {
      return Errorf("%w: %s size mismatch (tar=%d manifest=%d)", ErrIntegrity, c.Name, it->second.size, c.Size);
    }
    // A plain string comparison: the same digest written in upper case in the manifest does not
    // match.
    if (it->second.sha256 != c.SHA256Hex) return Errorf("%w: %s SHA-256 mismatch", ErrIntegrity, c.Name);
  }
  for (const auto& [name, st] : entries) {
    if (!expected.count(name)) return Errorf("%w: unexpected tar entry %q", ErrIntegrity, name);
  }

  // ---- the guard ----
  if (opts.detector && !req.Force) {
    // Asked only once the artifact has proved whole, and asked even when nothing is selected.
    // Force skips the question itself, not just its answer.
    auto populated = opts.detector->IsPopulated(ctx);
    if (!populated.ok()) return Errorf("backup: detect populated: %w", populated.error());
    if (*populated) return ErrTargetPopulated;
  }
  return out;
}

// One component handed to the restorer that reads it as a stream.
struct StreamStep {
  // Points into the manifest held by Checked, so that manifest must not be moved or changed until
  // the plan has run.
  const ComponentEntry* component;
  std::function<Error(const context::Context&, byteio::Reader&)> restore;
};

// Everything a restore will do, settled before the first restorer runs:
// the streamed components in manifest order, then the configuration batch
// with its bodies already read.
struct Plan {
  std::vector<StreamStep> streams;
  std::vector<ConfigFile> config;
  std::shared_ptr<ConfigRestore> config_restore;
};

// The stream restorers have no common base class, only a Restore of the same shape. The template
// binds any of them to the one function type that StreamStep stores.
template <class R>
Error addStream(Plan& p, const ComponentEntry& c, const std::shared_ptr<R>& restorer, const char* not_wired) {
  if (!restorer) return Error::New(not_wired);
  p.streams.push_back(
      {&c, [restorer](const context::Context& ctx, byteio::Reader& in) { return restorer->Restore(ctx, in); }});
  return {};
}

// A selected component without its restorer fails the plan, so that a
// restore that cannot be carried out whole restores nothing.
Result<Plan> plan(const Checked& checked, const RestoreRequest& req, const restoreOpts& opts) {
  Plan p;
  const Manifest& m = checked.manifest;
  for (const ComponentEntry& c : m.Components) {
    // Configuration is left to the second pass, because its files go to the restorer as one batch
    // rather than one stream each.
    if (!req.Select.has(c.Name) || c.Name == "config") continue;
    if (c.Name == "storage") {
      ZELTRA_TRY(addStream(p, c, opts.storage, "backup: storage selected but no StorageRestore wired"));
    }
    if (c.Name == "jetstream") {
      ZELTRA_TRY(addStream(p, c, opts.jetstream, "backup: jetstream selected but no JetStreamRestore wired"));
    }
    if (c.Name == "etcd") {
      ZELTRA_TRY(addStream(p, c, opts.etcd, "backup: etcd selected but no EtcdRestore wired"));
    }
    if (c.Name == "secrets") {
      ZELTRA_TRY(addStream(p, c, opts.secrets, "backup: secrets selected but no SecretsRestore wired"));
    }
    if (c.Name == "cluster") {
      ZELTRA_TRY(addStream(p, c, opts.cluster, "backup: cluster selected but no ClusterRestore wired"));
    }
  }
  // The bodies are read here rather than in apply, so that an unreadable configuration file stops
  // the restore before the first restorer has run.
  if (!req.Select.config) return p;
  for (const ComponentEntry& c : m.Components) {
    if (c.Name != "config") continue;
    if (!opts.config) return Error::New("backup: config selected but no ConfigRestore wired");
    ConfigFile f;
    // Under the prefix the subdirectory is kept: "components/config/sub/x.yaml" becomes
    // "sub/x.yaml". Elsewhere only the last element is: "elsewhere/dir/y.yaml/" becomes "y.yaml".
    f.Name = c.Path.starts_with(kConfigPrefix) ? c.Path.substr(kConfigPrefix.size()) : pathutil::Base(c.Path);
    // The lookup is not tested because readAndCheck has already found an entry for each component
    // path.
    auto body = fsutil::ReadFile(checked.spool->Path(checked.entries.find(c.Path)->second.spool),
                                 static_cast<size_t>(kMaxEntrySize));
    if (!body.ok()) return Errorf("backup: restore config: %w", body.error());
    f.Body = std::move(*body);
    p.config.push_back(std::move(f));
  }
  // Left null when the artifact holds no configuration, so the restorer is not called with an
  // empty list.
  if (!p.config.empty()) p.config_restore = opts.config;
  return p;
}

// Runs the plan; the first failure ends it, and what was restored before
// stays restored.
Error apply(const context::Context& ctx, const Checked& checked, const Plan& p) {
  for (const StreamStep& step : p.streams) {
    const ComponentEntry& c = *step.component;
    // Tested before each step, so a cancellation during one restorer keeps the next from starting.
    if (Error e = ctx.Err()) return Errorf("backup: restore %s: %w", c.Name, e);
    std::string path = checked.spool->Path(checked.entries.find(c.Path)->second.spool);
    // Opened afresh for each step, so the restorer reads its body from the first byte.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errorf("backup: restore %s: %w", c.Name, fsutil::NewPathError("open", path, errno));
    Fd held(fd);
    byteio::FdReader in(held.fd);
    if (Error e = step.restore(ctx, in)) return Errorf("backup: restore %s: %w", c.Name, e);
  }
  // The configuration batch runs after the streamed components, wherever its entries stand in the
  // manifest.
  if (p.config_restore) {
    if (Error e = ctx.Err()) return Errorf("backup: restore config: %w", e);
    if (Error e = p.config_restore->Restore(ctx, p.config)) return Errorf("backup: restore config: %w", e);
  }
  return {};
}

}  // namespace

Result<Manifest> RestoreManager::Restore(const context::Context& ctx, byteio::Reader* r, const RestoreRequest& req) {
  if (!r) return Error::New("backup: Restore: reader must not be nil");
  ZELTRA_ASSIGN_OR_RETURN(Checked checked, readAndCheck(ctx, *r, req, opts_));
  ZELTRA_ASSIGN_OR_RETURN(Plan p, plan(checked, req, opts_));
  // If this or planning fails, the return destroys `checked`, which removes the spool on that path
  // as well.
  ZELTRA_TRY(apply(ctx, checked, p));
  // The plaintext goes before anything else can fail or stop the process.
  checked.spool.reset();
  const Manifest& m = checked.manifest;
  opts_.logger->Info(ctx, "backup: restore complete",
                     {{"components", static_cast<int64_t>(m.Components.size())},
                      {"cluster_name", m.ClusterName},
                      {"format_version", m.FormatVersion}});
  // Moved out last, because the log call above still reads it through `m`.
  return std::move(checked.manifest);
}

}  // namespace zeltra::backup
