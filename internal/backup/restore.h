// Reading an artifact back: every entry checked against the manifest (its
// presence, size and SHA-256, and that nothing else is in the archive),
// the format version checked, an optional guard against a cluster that
// already holds data, then each selected component handed to its
// restorer. With nothing selected it is a pure integrity check.
//
// The artifact is read once, as a stream: entries are hashed as they pass
// and, only when something is selected, spooled to a private temporary
// directory (mode 0700, removed on every return) from which the restorers
// read.
// Memory holds the manifest and one buffer, whatever the artifact's size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/backup.h"

namespace zeltra::backup {

// Sentinels, compared with errors::Is.
extern const Error ErrIntegrity;           // "backup: integrity check failed"
extern const Error ErrManifestMissing;     // "backup: manifest.json missing from artifact"
extern const Error ErrSchemaIncompatible;  // "backup: schema incompatible"
extern const Error ErrTargetPopulated;     // "backup: target cluster is populated (pass Force=true to override)"

// The largest entry accepted: 4 GiB exactly.
inline constexpr int64_t kMaxEntrySize = int64_t{4294967296};

class StorageRestore {
 public:
  virtual ~StorageRestore() = default;
  virtual Error Restore(const context::Context& ctx, byteio::Reader& r) = 0;
};
class JetStreamRestore {
 public:
  virtual ~JetStreamRestore() = default;
  virtual Error Restore(const context::Context& ctx, byteio::Reader& r) = 0;
};
class EtcdRestore {
 public:
  virtual ~EtcdRestore() = default;
  virtual Error Restore(const context::Context& ctx, byteio::Reader& r) = 0;
};
class ConfigRestore {
 public:
  virtual ~ConfigRestore() = default;
  virtual Error Restore(const context::Context& ctx, const std::vector<ConfigFile>& files) = 0;
};
class SecretsRestore {
 public:
  virtual ~SecretsRestore() = default;
  virtual Error Restore(const context::Context& ctx, byteio::Reader& r) = 0;
};
class ClusterRestore {
 public:
  virtual ~ClusterRestore() = default;
  virtual Error Restore(const context::Context& ctx, byteio::Reader& r) = 0;
};
class ClusterDetector {
 public:
  virtual ~ClusterDetector() = default;
  virtual Result<bool> IsPopulated(const context::Context& ctx) = 0;
};

// One flag per component.
struct Selection {
  bool storage = false;
  bool jetstream = false;
  bool etcd = false;
  bool config = false;
  bool secrets = false;
  bool cluster = false;
  // The flag of the component with that name; false for any other name.
  bool has(std::string_view name) const;
  bool any() const { return storage || jetstream || etcd || config || secrets || cluster; }
};

Selection SelectAll();

struct RestoreRequest {
  bool Force = false;  // skip the populated-cluster guard
  Selection Select;
};

struct restoreOpts {
  std::shared_ptr<StorageRestore> storage;
  std::shared_ptr<JetStreamRestore> jetstream;
  std::shared_ptr<EtcdRestore> etcd;
  std::shared_ptr<ConfigRestore> config;
  std::shared_ptr<SecretsRestore> secrets;
  std::shared_ptr<ClusterRestore> cluster;
  std::shared_ptr<ClusterDetector> detector;
  std::shared_ptr<logging::Logger> logger;
  // Where the private spool directory is made; empty: $TMPDIR, else /tmp.
  std::string spoolDir;
};

using RestoreOption = std::function<void(restoreOpts&)>;

RestoreOption WithStorageRestore(std::shared_ptr<StorageRestore> r);
RestoreOption WithJetStreamRestore(std::shared_ptr<JetStreamRestore> r);
RestoreOption WithEtcdRestore(std::shared_ptr<EtcdRestore> r);
RestoreOption WithConfigRestore(std::shared_ptr<ConfigRestore> r);
RestoreOption WithSecretsRestore(std::shared_ptr<SecretsRestore> r);
RestoreOption WithClusterRestore(std::shared_ptr<ClusterRestore> r);
RestoreOption WithClusterDetector(std::shared_ptr<ClusterDetector> d);
// A null logger leaves the default in place.
RestoreOption WithRestoreLogger(std::shared_ptr<logging::Logger> logger);
RestoreOption WithSpoolDir(std::string dir);

class RestoreManager {
 public:
  explicit RestoreManager(restoreOpts opts) : opts_(std::move(opts)) {}

  // Reads the plain tar stream `r` to its end (not closing it), checks it
  // and dispatches the selected components; returns the manifest.
  // Errors: "backup: Restore: reader must not be nil"; "backup: read
  // artifact: %w" (around "tar next: %w", "tar body %q: %w", and
  // ErrIntegrity for a duplicate or over-large entry, the duplicate found
  // before its body is read); ErrManifestMissing unwrapped; "backup: parse
  // manifest: %w"; ErrSchemaIncompatible ("%w: artifact format %d,
  // supported %d"); ErrIntegrity for a missing, resized, altered or
  // unexpected entry; "backup: detect populated: %w"; ErrTargetPopulated
  // unwrapped; the restorers' "not wired" and "backup: restore <name>: %w".
  // Nothing reaches a restorer before every check has passed and every
  // selected component has its restorer. A cancelled `ctx` stops the
  // reading at its next read ("backup: read artifact: …" wrapping
  // context::Canceled) and any later step; the spool is gone by the time
  // Restore returns, whatever it returns.
  Result<Manifest> Restore(const context::Context& ctx, byteio::Reader* r, const RestoreRequest& req);

 private:
  restoreOpts opts_;
};

Result<std::unique_ptr<RestoreManager>> NewRestoreManager(std::vector<RestoreOption> opts = {});

}  // namespace zeltra::backup
